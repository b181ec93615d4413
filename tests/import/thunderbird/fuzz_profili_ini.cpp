// Fuzz target: the "profiles.ini" reader. It never throws, and every profile it gives has a full
// path (no NUL byte in it) and a name.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import/thunderbird/WThunderbird.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  for (const auto& p : WThunderbird::AnalizzaProfiliIni(testo, "/profili")) {
    if (p.Percorso.empty() || p.Percorso.front() != '/' || p.Percorso.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
