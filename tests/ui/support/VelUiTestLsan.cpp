// Interface test programs: fontconfig keeps its caches for the life of the process, which the leak
// checker reports at exit. These are the system library's, not the program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
