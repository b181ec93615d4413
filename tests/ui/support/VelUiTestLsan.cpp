// Interface test programs: fontconfig keeps its caches for the life of the process, which the leak
// checker reports at exit. These are the system library's, not the program's. On the xcb platform
// (tests under Xvfb) the accessibility bridge's D-Bus connection does the same.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
