#pragma once
// The record of one stored message of the local archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "mail/model/WMailFlags.h"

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
