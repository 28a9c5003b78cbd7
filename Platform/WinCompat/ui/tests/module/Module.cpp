// A module of its own for the resource tests: its address names it.
extern "C" __attribute__((visibility("default"))) const void* QvUiTestModuleAnchor() {
    return reinterpret_cast<const void*>(&QvUiTestModuleAnchor);
}
