#pragma once
// The term dictionary: every distinct indexed term gets a small id in order of first appearance.
// Kept whole in memory and in the append-only file "termini.log" (no header; per term its UTF-8
// byte length as a varint, then the bytes; the id is the entry's position from 0). The terms the
// file held at loading stay in it, mapped, and are read where they lie (an entry's offset each);
// terms added since lie back to back in one buffer; an open-addressing table of ids finds both, so
// loading a large dictionary makes no allocation or copy per term.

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
  // A term added since loading (id >= base_).
  std::u16string_view Vista(uint32_t id) const noexcept {
    return {testo_.data() + inizi_[id - base_], static_cast<size_t>(inizi_[id - base_ + 1] - inizi_[id - base_])};
  }
  // A term of the file: its UTF-8 bytes in the mapping (id < base_).
  std::string_view VistaFile(uint32_t id) const noexcept;
  bool Uguale(uint32_t id, std::u16string_view termine) const;
  uint64_t HashDi(uint32_t id) const;
  std::u16string TermineSenzaLock(uint32_t id) const;
  size_t Conta() const noexcept { return base_ + inizi_.size() - 1; }
  // The slot holding the term, or the empty slot where it would go.
  size_t Posto(std::u16string_view termine) const { return Posto(termine, Hash(termine)); }
  size_t Posto(std::u16string_view termine, uint64_t hash) const;
  // The hash of a term's UTF-16 units, and the same from its UTF-8 bytes.
  static uint64_t Hash(std::u16string_view termine) noexcept;
  static uint64_t HashUtf8(std::string_view termine);
  // Appends the term with the next id and maps the term to it (a later copy of a term replaces the
  // earlier one in the table; both keep their ids).
  uint32_t Accoda(std::u16string_view termine);
  void Ingrandisci();

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  WFileMappato mappa_;              // the file as loaded
  std::vector<uint32_t> voci_;      // offset of each loaded entry (its length varint) in the file
  uint32_t base_ = 0;               // terms loaded from the file
  std::u16string testo_;            // the terms added since, by id, back to back
  std::vector<uint32_t> inizi_{0};  // start of each of them in testo_, and its end after the last
  std::vector<uint32_t> posti_;     // id + 1 per slot, 0 = empty; a power of two long
  WFileLog file_;
  std::string buffer_;
  std::vector<uint32_t> ordinati_;  // ids sorted by term; empty = to rebuild
  std::vector<std::u16string> perPrefisso_;  // the terms by id, built for the first prefix search
  bool sporco_ = false;
};
