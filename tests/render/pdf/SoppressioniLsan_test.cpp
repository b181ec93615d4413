// Fontconfig loses a few bytes once, while it parses the system's configuration: not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
