#pragma once
// The term dictionary: every distinct indexed term gets a small id in order of first appearance.
// Kept whole in memory and in the append-only file "termini.log" (no header; per term its UTF-8
// byte length as a varint, then the bytes; the id is the entry's position from 0). The terms the
// file held at loading stay in it, mapped, and are read where they lie (an entry's offset each);
// terms added since lie back to back in one buffer; an open-addressing table of ids finds both, so
// loading a large dictionary makes no allocation or copy per term.
//
// Beside the file, "termini.posti" keeps the table of a former session, so that the first lookup
// after opening hashes no term the table already holds: header (little-endian) "WLTP", version 1,
// the length and the number of entries of termini.log it covers, the table's slot count (a power of
// two), a 64-bit hash of those bytes of termini.log, one of the slots and one of the header so far;
// then the slots, 8 bytes each (id + 1 in the low half, 0 = empty; the term's 32-bit hash in the high
// half). It is believed only while both hashes match, the entries it covers end where a whole entry
// of the file ends and every slot names a covered term; anything else (missing, damaged, cut, or
// written for other bytes) and the terms are hashed as without it. Terms the file holds past the
// covered length are hashed into the table at opening. Written (replaced whole) when terms were added,
// by SalvaPosti and at closing.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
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
  // Writes "termini.posti" for every term in the file when terms were added since it was last read
  // or written (after handing the buffer to the operating system); nothing otherwise.
  void SalvaPosti();
  // Whether the table at opening came from "termini.posti" (for tests and measurements).
  bool PostiLetti() const;
  // Flushes the buffer, writes "termini.posti" when terms were added, and closes the file.
  // Idempotent.
  void Dispose();

  // Reads a whole file held in memory.
  static WCaricamentoTermini Carica(std::string_view file);
  // The number of whole entries a loading of the file keeps, without building anything.
  static size_t ContaVoci(std::string_view file);
  // The bytes of "termini.posti" for the first `termini` entries of a dictionary file and the slots.
  static std::string ScritturaPosti(std::string_view file, uint32_t termini, std::span<const uint64_t> posti);
  static std::filesystem::path PercorsoPosti(const std::filesystem::path& dizionario);

 private:
  void ScaricaSenzaLock();
  // A term added since loading (id >= base_).
  std::u16string_view Vista(uint32_t id) const noexcept {
    return {testo_.data() + inizi_[id - base_], static_cast<size_t>(inizi_[id - base_ + 1] - inizi_[id - base_])};
  }
  // A term of the file: its UTF-8 bytes in the mapping (id < base_).
  std::string_view VistaFile(uint32_t id) const noexcept;
  bool Uguale(uint32_t id, std::u16string_view termine) const;
  // Takes the table from "termini.posti" when it fits the loaded bytes; gives the terms it covers.
  size_t ProvaPosti(std::string_view dati);
  void SalvaPostiSenzaLock();
  // Makes the table writable (copied out of the mapping) and points slot_ at it.
  void Scrivibili();
  std::u16string TermineSenzaLock(uint32_t id) const;
  size_t Conta() const noexcept { return base_ + inizi_.size() - 1; }
  // The slot holding the term, or the empty slot where it would go.
  size_t Posto(std::u16string_view termine) const { return Posto(termine, Hash(termine)); }
  size_t Posto(std::u16string_view termine, uint32_t hash) const;
  // Places an id known to be absent from the table.
  void Inserisci(uint32_t id, uint32_t hash) noexcept;
  static uint64_t Slot(uint32_t id, uint32_t hash) noexcept { return uint64_t(hash) << 32 | (id + 1); }
  // The hash of a term's UTF-16 units, and the same from its UTF-8 bytes.
  static uint32_t Hash(std::u16string_view termine) noexcept;
  static uint32_t HashUtf8(std::string_view termine);
  // Appends the term with the next id and maps the term to it (a later copy of a term replaces the
  // earlier one in the table; both keep their ids).
  uint32_t Accoda(std::u16string_view termine, uint32_t hash);
  void Ingrandisci();

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  WFileMappato mappa_;              // the file as loaded
  std::vector<uint32_t> voci_;      // offset of each loaded entry (its length varint) in the file
  uint32_t base_ = 0;               // terms loaded from the file
  std::u16string testo_;            // the terms added since, by id, back to back
  std::vector<uint32_t> inizi_{0};  // start of each of them in testo_, and its end after the last
  // The table: per slot id + 1 (0 = empty) and the term's hash; a power of two long. Read through
  // slot_, which points into the mapped "termini.posti" until the first change copies it to posti_.
  std::vector<uint64_t> posti_;
  WFileMappato mappaPosti_;
  const uint64_t* slot_ = nullptr;
  size_t numeroSlot_ = 0;
  WFileLog file_;
  uint64_t lunghezza_ = 0;          // bytes of the file handed to the system
  size_t coperti_ = 0;              // terms that "termini.posti" holds as last read or written
  bool postiLetti_ = false;
  std::string buffer_;
  std::vector<uint32_t> ordinati_;  // ids sorted by term; empty = to rebuild
  std::vector<std::u16string> perPrefisso_;  // the terms by id, built for the first prefix search
  bool sporco_ = false;
};
