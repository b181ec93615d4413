// Fuzz target: a part body decoded a piece at a time must equal its one-shot decoding. The first
// byte picks the transfer encoding and the piece sizes; the rest is the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/model/WMimeCharset.h"
#include "mail/model/WMimeFlusso.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t scelta = data[0];
  const std::string_view corpo(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* codifica = scelta % 3 == 0 ? "base64" : scelta % 3 == 1 ? "quoted-printable" : "8bit";
  std::string intero;
  if (scelta % 3 == 0) WMimeDecoder::Base64In(intero, corpo.data(), corpo.size());
  else if (scelta % 3 == 1) WMimeDecoder::QuotedPrintableIn(intero, corpo.data(), corpo.size(), false);
  else intero.assign(corpo);
  WMimeFlusso f(codifica);
  std::string pezzi;
  const size_t passo = 1 + scelta / 3 % 17;
  for (size_t i = 0; i < corpo.size(); i += passo) f.Aggiungi(corpo.substr(i, passo), pezzi);
  f.Fine(pezzi);
  if (pezzi != intero) std::abort();
  return 0;
}
