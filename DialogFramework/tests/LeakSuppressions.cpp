// fontconfig keeps its configuration and language caches for the life of the
// process; the leak checker of sanitizer builds sees them as leaks at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
