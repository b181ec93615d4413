/*
 * Draws random bytes from the kernel through getrandom. The other methods all rest on Riempi,
 * which either fills the whole buffer or throws, so no caller gets a partly filled result.
 */
#include "foundation/base/WCasuale.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>

#include "foundation/base/WErrore.h"

void WCasuale::Riempi(void* dati, size_t n) {
  auto* p = static_cast<unsigned char*>(dati);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    const ssize_t letti = ::getrandom(p, n, 0);
    if (letti < 0) {
      if (errno == EINTR) continue;
      throw WErrore("generatore casuale non disponibile");
    }
    p += letti;
    n -= static_cast<size_t>(letti);
  }
}

std::string WCasuale::Byte(size_t n) {
  std::string b(n, '\0');
  Riempi(b.data(), n);
  return b;
}

uint32_t WCasuale::Intero(uint32_t minimo, uint32_t massimo) {
  if (minimo > massimo) throw WArgomentoNonValido("intervallo casuale vuoto");
  // In 64 bits the full range 0 to 4294967295 has width 4294967296; in 32 bits it would wrap to 0
  // and the remainder below would divide by zero.
  const uint64_t ampiezza = uint64_t(massimo) - minimo + 1;
  const uint64_t spazio = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
  // Draws above the largest multiple of the width are thrown away, so that no value is favoured.
  const uint64_t limite = spazio - spazio % ampiezza;
  // For 1 to 6 the width is 6 and limite is 4294967292, so the four highest draws are repeated; a
  // draw of 4294967291 leaves 5 and returns 6.
  for (;;) {
    uint32_t v = 0;
    Riempi(&v, sizeof v);
    if (v < limite) return static_cast<uint32_t>(minimo + v % ampiezza);
  }
}

std::string WCasuale::Esadecimale(size_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string b = Byte(byte);
  std::string s;
  s.reserve(byte * 2);
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::string WCasuale::Id128() { return Esadecimale(16); }
