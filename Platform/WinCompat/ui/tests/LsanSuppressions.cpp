// The window layer's test programs run under LeakSanitizer in the asan
// preset. fontconfig and Cairo keep caches for the life of the process
// (configuration, languages, faces), and SDL's D-Bus connection lives as
// long; it would report them at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n";
}
