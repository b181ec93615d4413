// Fuzz target: reading an Autocrypt header value, and opening the bytes as a PGP/MIME message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/pgpmime/WPgpMime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view v(reinterpret_cast<const char*>(data), size);
  (void)WPgpMime::LeggiAutocrypt(v);
  (void)WPgpMime::Protetta(v);
  try {
    (void)WPgpMime::Apri(v, {}, {});
  } catch (const WErrore&) {
  }
  return 0;
}
