// Linked into every program of a build with packed relative relocations (cmake/VelCollegatore.cmake).
// The C library reads the packed form only from objects that say they need it, by a dependency on its
// version "GLIBC_ABI_DT_RELR"; a newer linker adds that dependency itself, this one needs a reference
// to the version's symbol. The reference is weak and never read: the loader refuses a program whose C
// library lacks the version, instead of running it with its pointers unrelocated.
extern "C" {
extern const char GLIBC_ABI_DT_RELR __attribute__((weak));
__attribute__((visibility("hidden"))) extern const void* const vel_rilocazioni_relative;
__attribute__((used)) const void* const vel_rilocazioni_relative = &GLIBC_ABI_DT_RELR;
}
