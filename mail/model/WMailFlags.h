#pragma once
// The flag set of one message, shared by the archive and the protocol clients.

#include <cstdint>

enum class WMailFlags : uint32_t {
  Nessuno = 0,
  Letto = 1,
  Risposto = 2,
  Contrassegnato = 4,
  Eliminato = 8,
  Bozza = 16,
  Inoltrato = 32,
  // Computed locally from the parsed message, never taken from a server.
  Allegati = 64,
};

constexpr WMailFlags operator|(WMailFlags a, WMailFlags b) noexcept {
  return static_cast<WMailFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr WMailFlags operator&(WMailFlags a, WMailFlags b) noexcept {
  return static_cast<WMailFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr WMailFlags operator~(WMailFlags a) noexcept {
  return static_cast<WMailFlags>(~static_cast<uint32_t>(a));
}
constexpr WMailFlags& operator|=(WMailFlags& a, WMailFlags b) noexcept { return a = a | b; }
constexpr WMailFlags& operator&=(WMailFlags& a, WMailFlags b) noexcept { return a = a & b; }
// True when every flag of `f` is set in `insieme`.
constexpr bool HaFlag(WMailFlags insieme, WMailFlags f) noexcept { return (insieme & f) == f; }
