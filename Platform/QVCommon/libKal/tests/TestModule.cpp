// A loadable module for the module-loading tests.

extern "C" __attribute__((visibility("default"))) int QvKalTestModuleAnswer() { return 42; }
