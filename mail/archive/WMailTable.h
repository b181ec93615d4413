#pragma once
// The archive's record table: every WMailRecord in memory, made durable by appending frames to the
// log "tabella.log" (header "WMTB" + int32 version 1; frames [int32 n][u8 kind][n payload][u32 FNV-1a
// over kind and payload], kind 1 = record written, 2 = record deleted). Loading replays the frames and
// cuts the file back to the end of the last good one.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WMailRecord.h"

// What a load of the log's bytes gives: the records and the length of the valid prefix.
struct WCaricamentoTabella {
  std::unordered_map<int32_t, WMailRecord> Record;
  size_t LunghezzaValida = 0;  // 0 when the header is missing or wrong
  size_t Frame = 0;            // good frames replayed
};

class WMailTable {
 public:
  static constexpr uint8_t TipoScritto = 1;
  static constexpr uint8_t TipoEliminato = 2;

  // Opens or creates the log (and its folder), loads it, cuts a damaged tail, and keeps the file
  // open at its end. Throws the errno's kind when the file cannot be opened.
  explicit WMailTable(std::filesystem::path percorso);
  ~WMailTable();
  WMailTable(const WMailTable&) = delete;
  WMailTable& operator=(const WMailTable&) = delete;

  std::optional<WMailRecord> Trova(int32_t id) const;
  // A copy of every record, in no particular order.
  std::vector<WMailRecord> Tutti() const;
  int Conteggio() const;
  // Appends a kind-1 frame, then stores the record under its Id. On an I/O failure the map keeps the
  // previous record and the failure propagates. A Data that cannot be stored (offset beyond ±14 hours,
  // instant outside years 1 to 9999) throws WArgomentoNonValido and writes nothing.
  void Scrivi(const WMailRecord& record);
  // Appends a kind-2 frame and then removes the record; an id without a record changes nothing.
  void Elimina(int32_t id);
  // Writes out the pending header (if any) and closes the log. Idempotent.
  void Dispose();

  // The byte forms, public for tests and the fuzz target.
  static std::string Intestazione();
  static std::string CodificaRecord(const WMailRecord& r);
  // Nothing when the payload cannot be decoded (ends inside a field, offset beyond ±14 h, ...).
  static std::optional<WMailRecord> DecodificaRecord(std::string_view payload);
  static std::string Frame(uint8_t tipo, std::string_view payload);
  // Replays a whole log held in memory.
  static WCaricamentoTabella Carica(std::string_view file);

 private:
  void Accoda(uint8_t tipo, std::string_view payload);

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  std::unordered_map<int32_t, WMailRecord> record_;
  WFileLog file_;
  std::string inSospeso_;  // header not yet handed to the system
};
