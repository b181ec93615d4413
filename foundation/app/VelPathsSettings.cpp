// The folder rules that depend on the settings.

#include <algorithm>

#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WUtf16.h"

namespace {
// White space as the settings window can produce it (ASCII and the common Unicode spaces).
bool Vuota(const std::string& s) {
  std::u16string u = WUtf16::DaUtf8(s);
  return std::all_of(u.begin(), u.end(), [](char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  });
}
}  // namespace

std::string VelPaths::CartellaArchivio(const VelSettings& settings) {
  auto c = settings.CartellaArchivio();
  if (c && !Vuota(*c)) return *c;
  return CartellaDatiPredefinita() + "/posta";
}

VelPercorsiBackup VelPaths::Backup(const VelSettings& settings) {
  const std::string dati = CartellaDatiPredefinita();
  const std::string config = CartellaConfig();
  return VelPercorsiBackup{CartellaArchivio(settings), dati + "/calendario", config + "/settings.json",
                           config + "/accounts.json", dati};
}
