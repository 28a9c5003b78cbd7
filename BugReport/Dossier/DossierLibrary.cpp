// The library's own source: libDossier.so is the whole of qv_dossier, and
// needs nothing at load time (its static objects are set up by the run
// time).
