#pragma once
// The term dictionary: every distinct indexed term gets a small id in order of first appearance.
// Kept whole in memory and in the append-only file "termini.log" (no header; per term its UTF-8
// byte length as a varint, then the bytes; the id is the entry's position from 0). In memory the
// terms lie back to back in one buffer, found through an open-addressing table of ids, so loading
// a large dictionary makes no allocation per term.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // The number of whole entries a loading of the file keeps, without building anything.
  static size_t ContaVoci(std::string_view file);

 private:
  void ScaricaSenzaLock();
  std::u16string_view Vista(uint32_t id) const noexcept {
    return {testo_.data() + inizi_[id], static_cast<size_t>(inizi_[id + 1] - inizi_[id])};
  }
  size_t Conta() const noexcept { return inizi_.size() - 1; }
  // The slot holding the term, or the empty slot where it would go.
  size_t Posto(std::u16string_view termine) const noexcept;
  // Appends the term with the next id and maps the term to it (a later copy of a term replaces the
  // earlier one in the table; both keep their ids).
  uint32_t Accoda(std::u16string_view termine);
  void Ingrandisci();

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  std::u16string testo_;            // every term, by id, back to back
  std::vector<uint32_t> inizi_{0};  // start of each term in testo_, and its end after the last
  std::vector<uint32_t> posti_;     // id + 1 per slot, 0 = empty; a power of two long
  WFileLog file_;
  std::string buffer_;
  std::vector<uint32_t> ordinati_;  // ids sorted by term; empty = to rebuild
  bool sporco_ = false;
};
