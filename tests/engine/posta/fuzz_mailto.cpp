// Fuzz target: a mailto: address from a mail's link. Whatever the input, nothing fails, the
// addresses and the subject stay on one line, the body holds no control character but line feeds
// and tabs, and nothing grows beyond three bytes for each byte of the input (a byte that is no UTF-8
// becomes U+FFFD, and a comma between addresses ", ").

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/posta/VelMailto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string testo = "mailto:" + std::string(reinterpret_cast<const char*>(dati), n);
  const auto m = VelMailto::Analizza(testo);
  if (!m) return 0;
  for (const std::string* campo : {&m->A, &m->Cc, &m->Ccn, &m->Oggetto}) {
    if (campo->size() > 3 * testo.size()) std::abort();
    for (unsigned char c : *campo)
      if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (m->Testo.size() > 3 * testo.size()) std::abort();
  for (unsigned char c : m->Testo)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) std::abort();
  return 0;
}
