#pragma once
// The flag set and the record of one stored message of the local archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"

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

// One stored message: immutable by use (change = copy with fields replaced, then write the copy).
struct WMailRecord {
  int32_t Id = 0;                          // archive-wide id, >= 1; also the file name
  uint32_t Uid = 0;                        // server UID, 0 when no server copy is known
  std::optional<WDataOraOffset> Data;      // the "Date" header, absent when missing or unreadable
  int64_t Dimensione = 0;                  // size of the message file in bytes
  int64_t ModificaTick = 0;                // file's last-write time, UTC ticks
  WMailFlags Flag = WMailFlags::Nessuno;
  std::string Cartella;                    // folder path relative to the archive root, "/"-joined
  std::string Da;                          // sender, address text form
  std::string Oggetto;                     // decoded subject
  std::string MessageId;                   // without angle brackets, empty when missing
  std::optional<std::string> A;            // "To" recipients joined by ", "; nothing = not yet known
  std::vector<std::string> Etichette;      // labels, normalised by the store

  // "<Id>.eml"
  std::string NomeFile() const { return std::to_string(Id) + ".eml"; }
  // NomeFile, prefixed by Cartella and "/" unless Cartella is empty.
  std::string PercorsoRelativo() const { return Cartella.empty() ? NomeFile() : Cartella + "/" + NomeFile(); }

  // Every field equal; texts ordinally; Data as the same instant (or both absent); labels as lists.
  bool operator==(const WMailRecord&) const = default;
};
