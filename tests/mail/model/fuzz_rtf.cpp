// Fuzz target: compressed RTF. The input is decompressed (as given, and under a forced "LZFu"
// header so that the dictionary code is always reached), then read as RTF in both modes.

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/base/WErrore.h"
#include "mail/model/WRtfCompresso.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  try {
    (void)WRtf::Decomprimi(in);
  } catch (const WFormatoNonValido&) {
  }
  std::string lz = in;
  if (lz.size() < 16) lz.resize(16, '\0');
  std::memcpy(lz.data() + 8, "LZFu", 4);
  const std::string rtf = WRtf::Decomprimi(lz);
  (void)WRtf::Html(rtf);
  (void)WRtf::Html(in);
  (void)WRtf::Estrai(in, false);
  (void)WRtf::Estrai(in, true);
  return 0;
}
