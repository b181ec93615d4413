// Fuzz target for the local channel's line reader: any byte stream must come apart into lines that
// hold no line-end character and that, joined, give back the input without its "\r" and "\n".

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/base/WCanaleLocale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  int fd = memfd_create("righe", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t scritti = 0;
  while (scritti < n) {
    ssize_t w = write(fd, dati + scritti, n - scritti);
    if (w <= 0) break;
    scritti += static_cast<size_t>(w);
  }
  lseek(fd, 0, SEEK_SET);
  WLettoreRigheLocali l(std::make_shared<WDescrittore>(fd, true));
  std::string unite;
  size_t righe = 0;
  while (auto r = l.LeggiRiga()) {
    if (r->find_first_of("\r\n") != std::string::npos) std::abort();
    unite += *r;
    if (++righe > n + 1) std::abort();
  }
  std::string atteso;
  for (size_t i = 0; i < n; ++i)
    if (dati[i] != '\r' && dati[i] != '\n') atteso += static_cast<char>(dati[i]);
  if (unite != atteso) std::abort();
  // The number of lines: one per line end ("\r\n" counting once), plus a last one without an end.
  size_t attese = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dati[i] == '\n' || (dati[i] == '\r' && !(i + 1 < n && dati[i + 1] == '\n'))) ++attese;
  }
  if (n > 0 && dati[n - 1] != '\n' && dati[n - 1] != '\r') ++attese;
  if (righe != attese) std::abort();
  return 0;
}
