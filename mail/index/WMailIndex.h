#pragma once
// The archive's full-text index: an inverted map from index keys (term and field) to the ids of the
// messages that hold them. Three files in the index folder:
//  - "termini.log": the term dictionary (WTermDict);
//  - "diretto.log": the forward log, "WLID" + int32 1, then one frame per change:
//      [int32 n][u8 kind][int32 id][varint k][k delta-coded keys][u32 FNV-1a of the n payload bytes]
//    (n counts from the kind byte to the last key; kind 1 add or re-index, 2 delete);
//  - "inverso.dat": a snapshot of the maps taken at a point of the log ("covered"), so opening
//    replays only the frames after it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail/archive/WFileArchivio.h"
#include "mail/index/WDocumentoIndice.h"
#include "mail/index/WPostings.h"
#include "mail/index/WTermDict.h"

// The three maps of the index.
struct WStatoIndice {
  std::unordered_map<uint32_t, WElencoPosting> Inverso;  // key -> posting list
  std::unordered_map<int32_t, int64_t> Vivi;             // id -> offset of its last add frame
  std::unordered_map<int32_t, int64_t> Eliminati;        // deleted since the last compaction
  void Svuota() {
    Inverso.clear();
    Vivi.clear();
    Eliminati.clear();
  }
};

class WMailIndex {
 public:
  using Elenco = WElencoPosting;
  static constexpr uint8_t TipoAggiunta = 1;
  static constexpr uint8_t TipoEliminazione = 2;
  static constexpr size_t TestoMassimo = 262144;  // UTF-16 units of the text that are indexed
  static constexpr const char16_t* MarcaAllegato = u"\x01" u"allegato";

  // Creates the folder, opens the dictionary and the log, loads the snapshot and replays the tail.
  explicit WMailIndex(std::filesystem::path cartella);
  ~WMailIndex();
  WMailIndex(const WMailIndex&) = delete;
  WMailIndex& operator=(const WMailIndex&) = delete;

  // The ascending keys of a message; gives new terms their ids. Takes no index lock.
  std::vector<uint32_t> Vettore(const WDocumentoIndice& documento);
  // Indexes or re-indexes a document (keys strictly ascending, id >= 1).
  void Aggiungi(int32_t id, std::span<const uint32_t> chiavi);
  // Marks a live document deleted; does nothing for other ids.
  void Elimina(int32_t id);
  // Writes "inverso.dat" atomically (not synced).
  void Salva();
  // Empties the maps, the log, the dictionary and the snapshot.
  void Svuota();
  std::vector<int32_t> Id() const;
  int Conteggio() const;
  // Saves (ignoring a failure) and closes. Idempotent.
  void Dispose();

  // The ids in a key's posting list (deleted ids included), for searching.
  WIds Documenti(uint32_t chiave) const;
  bool Eliminato(int32_t id) const;
  uint64_t Modifiche() const noexcept { return modifiche_.load(); }
  WTermDict& Termini() noexcept { return *termini_; }
  const std::filesystem::path& Cartella() const noexcept { return cartella_; }

  // The byte forms and loaders, public for tests and the fuzz targets.
  static std::string Intestazione();
  static std::string Fotogramma(uint8_t tipo, int32_t id, std::span<const uint32_t> chiavi);
  // The keys of a frame payload (from the kind byte on); false when they cannot be decoded.
  static bool ChiaviDelPayload(std::string_view payload, std::vector<uint32_t>& chiavi);
  // Replays the frames of a whole log held in memory from `inizio`; returns where it stopped.
  static size_t Rileggi(std::string_view log, size_t inizio, WStatoIndice& stato);
  // Loads a snapshot into the maps; gives its covered length, or nothing (maps cleared) when the
  // snapshot is missing, foreign, damaged, or covers more than `lunghezzaLog` bytes.
  static std::optional<int64_t> CaricaFotografia(std::string_view dati, int64_t lunghezzaLog, WStatoIndice& stato);
  static std::string ScritturaFotografia(int64_t coperto, const WStatoIndice& stato);

 private:
  std::vector<uint32_t> LeggiVettore(int64_t offset);
  int64_t ScriviFotogramma(uint8_t tipo, int32_t id, std::span<const uint32_t> chiavi);

  std::filesystem::path cartella_;
  mutable std::shared_mutex lock_;
  WStatoIndice stato_;
  WFileLog log_;
  int64_t lunghezzaLog_ = 0;
  std::mutex fileM_;
  std::unique_ptr<WTermDict> termini_;
  std::atomic<uint64_t> modifiche_{0};
  bool chiuso_ = false;
};
