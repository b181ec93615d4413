#pragma once
// Random values from the kernel's secure generator (getrandom), for anything an outsider must not
// guess (ids on the wire, temporary names, keys, nonces). Every draw asks the kernel, so a forked
// child never repeats its parent's values, and the generator needs no library: a process that draws
// them does not map OpenSSL for it. A generator that cannot deliver throws WErrore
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
