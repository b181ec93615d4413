#pragma once
// Random values from OpenSSL's secure generator, for anything an outsider must not guess (ids on the
// wire, temporary names, keys, nonces). OpenSSL reseeds its generator in a forked child, so parent
// and child never draw the same values. A generator that cannot deliver throws WErrore
// "generatore casuale non disponibile".

#include <cstddef>
#include <cstdint>
#include <string>

struct WCasuale {
  // Fills n bytes at dati.
  static void Riempi(void* dati, size_t n);
  // n random bytes.
  static std::string Byte(size_t n);
  // Uniform over [minimo, massimo] (both included; minimo <= massimo).
  static uint32_t Intero(uint32_t minimo, uint32_t massimo);
  // A random 128-bit identifier as 32 lower-case hex digits, without separators (the "N" form).
  static std::string Id128();
  // The lower-case hex form of n random bytes (2n digits).
  static std::string Esadecimale(size_t byte);
};
