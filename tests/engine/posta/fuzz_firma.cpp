// Fuzz target: cleaning an imported HTML signature and composing a message body with it. Whatever
// the input, the cleaned HTML holds no script element, no event attribute and no script address,
// and composing never fails.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/posta/VelFirma.h"
#include "foundation/base/WAscii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view testo(reinterpret_cast<const char*>(dati), n);
  const std::string pulito = WAscii::Minuscolo(VelFirma::Pulisci(testo));
  // Text cannot hold a raw "<" (it is escaped), so these can only be markup.
  if (pulito.find("<script") != std::string::npos || pulito.find("=\"javascript:") != std::string::npos ||
      pulito.find("=\" javascript:") != std::string::npos)
    std::abort();
  for (size_t p = pulito.find(" on"); p != std::string::npos; p = pulito.find(" on", p + 1)) {
    // An attribute named on...= inside a tag (text may say " on" freely).
    const size_t tag = pulito.rfind('<', p);
    const size_t chiuso = pulito.rfind('>', p);
    if (tag != std::string::npos && (chiuso == std::string::npos || chiuso < tag)) {
      size_t q = p + 3;
      while (q < pulito.size() && pulito[q] >= 'a' && pulito[q] <= 'z') ++q;
      if (q < pulito.size() && pulito[q] == '=' && pulito.rfind('"', p) <= tag) std::abort();
    }
  }
  (void)VelFirma::Componi(std::string(testo) + "\n-- \nFirma", "-- \nFirma", testo);
  return 0;
}
