#pragma once
// The term dictionary: every distinct indexed term gets a small id in order of first appearance.
// Kept whole in memory and in the append-only file "termini.log" (no header; per term its UTF-8
// byte length as a varint, then the bytes; the id is the entry's position from 0).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail/archive/WFileArchivio.h"
#include "mail/index/WTokenizer.h"

struct WCaricamentoTermini {
  std::vector<std::u16string> Termini;  // by id
  size_t LunghezzaValida = 0;
};

class WTermDict {
 public:
  static constexpr size_t DimensioneBuffer = 65536;

  // Creates the folder when missing, opens and loads the file, cuts a damaged tail.
  explicit WTermDict(std::filesystem::path percorso);
  ~WTermDict();
  WTermDict(const WTermDict&) = delete;
  WTermDict& operator=(const WTermDict&) = delete;

  std::optional<uint32_t> Trova(std::u16string_view termine) const;
  // The id of the term, added (to memory and to the write buffer) when new. Throws
  // WOperazioneNonValida "dizionario pieno" once 2^30 terms exist, WArgomentoNonValido for "".
  uint32_t Ottieni(std::u16string_view termine);
  // Hands the buffered entries to the operating system (no sync to the device).
  void Scarica();
  // Ids of the terms that begin with the prefix, at most `alMassimo`, the smallest terms first
  // (ordinal UTF-16 order).
  std::vector<uint32_t> ConPrefisso(std::u16string_view prefisso, int alMassimo);
  // Forgets every term and empties the file; the next term gets id 0.
  void Svuota();
  size_t Conteggio() const;
  // The term of an id (empty when out of range).
  std::u16string Termine(uint32_t id) const;
  // Flushes the buffer and closes the file. Idempotent.
  void Dispose();

  // Reads a whole file held in memory.
  static WCaricamentoTermini Carica(std::string_view file);

 private:
  void ScaricaSenzaLock();

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  std::unordered_map<std::u16string, uint32_t, WHashU16, std::equal_to<>> mappa_;
  std::vector<const std::u16string*> termini_;  // by id; points at the map's keys
  WFileLog file_;
  std::string buffer_;
  std::vector<uint32_t> ordinati_;  // ids sorted by term; empty = to rebuild
  bool sporco_ = false;
};
