#pragma once
// The term dictionary: every distinct indexed term gets a small id in order of first appearance.
// Kept in the append-only file "termini.log" (no header; per term its UTF-8 byte length as a
// varint, then the bytes; the id is the entry's position from 0). The file stays mapped and its terms
// are read where they lie, those of the loading through an offset each, those added since through the
// offset of every 16th of them (the others are walked to); only the entries not yet handed to the
// system are held in memory. An open-addressing table of ids finds both: in memory 4 bytes a slot,
// the id + 1 in the bits below the slot count and the high bits of the term's hash above them (a
// larger table hashes its terms again from the file). The mapping's pages are let go each time
// MemoriaTermini bytes were added, so a long run of new terms does not keep the whole file resident.
//
// Beside the file, "termini.posti" keeps the table of a former session, so that an opening neither
// walks the file nor hashes a term the table already holds. Version 2, little-endian:
// "WLTP", int32 2, the length L of termini.log it covers (u64), the number T of entries it covers
// (u32), the slot count S (u32, a power of two), a 64-bit hash of the checks below, 8 zero bytes and
// a 64-bit hash of the 40 bytes before it; then the body: the S slots, 8 bytes each (id + 1 in the low
// half, 0 = empty; the term's 32-bit hash in the high half), and T + 1 offsets (u32) of the entries
// in termini.log (the last is L); then the checks: a 64-bit hash of each 4,096-byte block of
// termini.log below L, then one of each 4,096-byte block of the body. An opening checks the header
// and the checks (a few kilobytes) and the last covered entry; every other block of the body and of
// termini.log is checked the first time a lookup reads it. A block of the body that does not match,
// or a slot or offset that no lookup could have written (an empty id part, an id beyond the terms, a
// slot that its term's lookup would not reach), drops the table: the terms are then read and hashed
// from termini.log as without one. A block of termini.log that does not match marks the dictionary
// damaged (Danneggiato): its terms are found by their table hash alone until the index is rebuilt.
// Version 3 (written now) has the same header, body and checks, with the slots replaced by the
// table's entries in ascending order (hash << 32 | id + 1, one per distinct term; the slot count is
// then their number E), so that two sorted tables merge into one without either being held whole.
// A lookup finds the entry's block by a search over the first entry of each block (each read when
// first needed, and confirmed when its block is read), reads the block (not through the mapping),
// checks it, and searches it. Once the table in memory passes MemoriaPosti bytes, the table is
// written and read back this way, and only the terms added since are held in memory (their own
// small table); the pages of the file's offsets read by lookups are let go every RilascioPosti
// blocks. A table that does not hold (a
// block, an entry out of order or naming no covered term) drops as version 2's does; version 2 is
// still read.
// Version 1 (still read): the same header with the hashes of the covered bytes and of the slots in
// place of the checks' hash, then the slots only; believed only while both hashes match and every
// slot is sound. Terms the file holds past L are hashed into the table at opening. Written (replaced
// whole) when terms were added, by SalvaPosti, at closing and past MemoriaPosti; never over a
// damaged dictionary.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  // Bytes added to the file after which the pages of its mapping are let go (they are read again from
  // the system's cache when a lookup touches them).
  static inline size_t MemoriaTermini = size_t{1} << 19;
  // Terms added since loading per kept offset (the others are walked to from it).
  static constexpr uint32_t PassoAncore = 16;
  // Bytes of the table in memory past which it is written to "termini.posti" and read from there,
  // the terms added later held in a table of their own.
  static inline size_t MemoriaPosti = size_t{1} << 17;
  // Blocks of the written table read by lookups after which the pages of its file that they mapped
  // (the offsets of the terms compared) are let go.
  static constexpr uint32_t RilascioPosti = 16;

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
  // Whether the table read from "termini.posti" is the one in use (false without one, and once it
  // was dropped as damaged; for tests and measurements).
  bool PostiLetti() const;
  // Whether bytes of "termini.log" were found changed since the table covering them was written (or
  // an older table's hash of them no longer matched): the index built on it must be rebuilt.
  bool Danneggiato() const;
  // Checks every block of "termini.log" that the table covers; gives Danneggiato().
  bool Verifica();
  // Flushes the buffer, writes "termini.posti" when terms were added, and closes the file.
  // Idempotent.
  void Dispose();

  // Reads a whole file held in memory.
  static WCaricamentoTermini Carica(std::string_view file);
  // The number of whole entries a loading of the file keeps, without building anything.
  static size_t ContaVoci(std::string_view file);
  // The bytes of "termini.posti" for the first `termini` entries of a dictionary file (`file` holds
  // the bytes they cover) and the slots.
  static std::string ScritturaPosti(std::string_view file, uint32_t termini, std::span<const uint64_t> posti);
  // The same in the sorted form (version 3) from the table's entries (any order; empty slots skipped).
  static std::string ScritturaOrdinata(std::string_view file, uint32_t termini, std::vector<uint64_t> voci);
  // The same from the offsets of the entries (termini + 1 of them, the last the covered length) and
  // the hashes of the file's blocks.
  static std::string ScritturaPosti(uint64_t coperta, uint32_t termini, std::span<const uint64_t> posti,
                                    std::span<const uint32_t> voci, std::span<const uint64_t> blocchi);
  // The same bytes handed to `scrivi` a piece at a time, as they are made.
  static void ScriviPosti(uint64_t coperta, uint32_t termini, std::span<const uint64_t> posti,
                          std::span<const uint32_t> voci, std::span<const uint64_t> blocchi,
                          const std::function<void(std::string_view)>& scrivi);
  // The hash of each 4,096-byte block of the bytes (the last one shorter).
  static std::vector<uint64_t> HashBlocchi(std::string_view dati);
  static constexpr size_t Blocco = 4096;
  static std::filesystem::path PercorsoPosti(const std::filesystem::path& dizionario);

 private:
  // Fills out[0 .. a - da) with the slots (or the offsets) da .. a of the table to write.
  using Riempi64 = std::function<void(size_t da, size_t a, uint64_t* out)>;
  using Riempi32 = std::function<void(size_t da, size_t a, uint32_t* out)>;
  static void ScriviPostiDa(uint64_t coperta, uint32_t termini, size_t numeroPosti, const Riempi64& posti,
                            size_t numeroVoci, const Riempi32& voci, std::span<const uint64_t> blocchi,
                            const std::function<void(std::string_view)>& scrivi, int versione = 2);
  static std::vector<uint32_t> OffsetVoci(std::string_view file, uint32_t termini);
  // The sorted table's entry for the term (its id), or nothing; a lookup that drops the table says
  // so through ricostruzioni_.
  std::optional<uint32_t> CercaOrdinati(std::u16string_view termine, uint32_t hash);
  // `svelti`: through the few terms found last (kept from the first such lookup on; for writers,
  // which meet the same terms again and again).
  std::optional<uint32_t> Cerca(std::u16string_view termine, uint32_t hash, bool svelti);
  // Writes the table and reads it back as the sorted one, the in-memory table emptied.
  void Riversa();
  // Ids held by the table in memory.
  size_t InTabella() const noexcept { return Conta() - (ordinati3_ ? terminiTabella_ : 0); }
  void ScaricaSenzaLock();
  // Maps the file and loads it (with the table of "termini.posti" when it fits); cuts a damaged tail.
  void CaricaDalFile();
  // The UTF-8 bytes of a term added since loading (id >= base_), and where its entry ends in the file.
  std::string_view Vista(uint32_t id) const noexcept;
  std::string_view Vista(uint32_t id, uint64_t& inizio, uint64_t& fine) const noexcept;
  // The entry of an added term beginning at `p` in the file (or in the buffer past lunghezza_);
  // p moves past it. Empty when the bytes there are not a whole entry.
  std::string_view VoceAggiunta(uint64_t& p) const noexcept;
  // A term of the file (id < base_): its UTF-8 bytes in the mapping, once the blocks holding it are
  // checked; false when they do not match (the dictionary is then damaged).
  bool VoceFile(uint32_t id, std::string_view& termine);
  // Where entry `id` of the file begins and ends; false when the table's offsets were dropped meanwhile
  // (ask again) or the entry is unknown.
  bool Estremi(uint32_t id, uint64_t& inizio, uint64_t& fine);
  bool Uguale(uint32_t id, std::u16string_view termine);
  // The version 2 table when it fits the file: gives the terms it covers (0: not taken). `versione`
  // tells a version 1 file.
  size_t ProvaPosti(std::string_view dati, int& versione);
  size_t ProvaPostiV1(std::string_view dati);
  void SalvaPostiSenzaLock();
  // Reads every term of the loading through checked blocks once (false: one of them is damaged, or the
  // table read was dropped meanwhile and rebuilt); afterwards no reading of them drops the table.
  bool VerificaVoci();
  // The term's full hash, from its bytes (false: a damaged entry of the file).
  bool HashDi(uint32_t id, uint32_t& hash);
  // Makes the table writable: the table read from "termini.posti" becomes one in memory.
  void Scrivibili();
  // The same, with `numero` slots (at least the table's).
  void Compatta(size_t numero);
  std::u16string TermineSenzaLock(uint32_t id);
  size_t Conta() const noexcept { return base_ + nuovi_; }
  // The slot holding the term, or the empty slot where it would go.
  size_t Posto(std::u16string_view termine) { return Posto(termine, Hash(termine)); }
  size_t Posto(std::u16string_view termine, uint32_t hash);
  // Slot i as id + 1 in the low half (0 = empty) and the hash bits it keeps in the high half, once its
  // block is checked; false when the table was dropped meanwhile (start again).
  bool Leggi(size_t i, uint64_t& v);
  uint64_t Valore(size_t i) const noexcept;
  // The bits of a hash that a slot keeps.
  uint32_t Alta(uint32_t hash) const noexcept { return compatti_ ? hash & ~static_cast<uint32_t>(numeroSlot_ - 1) : hash; }
  void Metti(size_t i, uint32_t id, uint32_t hash) noexcept {
    posti_[i] = (hash & ~static_cast<uint32_t>(numeroSlot_ - 1)) | (id - PrimoInTabella() + 1);
  }
  // The first id the table in memory can hold (it keeps them from there, below its slot count).
  uint32_t PrimoInTabella() const noexcept { return ordinati3_ ? terminiTabella_ : 0; }
  // An empty table in memory of `numero` slots.
  void NuovaTabella(size_t numero);
  // Checks block b of the table's body or of termini.log (once each).
  bool ControllaCorpo(size_t b);
  bool ControllaCorpo(size_t b, const char* dati);  // the same, the block's bytes read into `dati`
  bool ControllaLog(size_t b);
  // Checks every block of slots still as read (false: the table was dropped and rebuilt).
  bool ControllaSlot();
  // Drops the table read from "termini.posti": every term hashed again from the file.
  void Scarta(const std::string& motivo);
  void Ricostruisci();
  void SegnaDanno(uint64_t da, uint64_t a);
  // Places an id known to be absent from the table (false: the table was rebuilt with it).
  bool Inserisci(uint32_t id, uint32_t hash);
  // Places a term of the file, replacing an earlier id of the same term.
  void InserisciDalFile(uint32_t id);
  static uint64_t Slot(uint32_t id, uint32_t hash) noexcept { return uint64_t(hash) << 32 | (id + 1); }
  // The hash of a term's UTF-16 units, and the same from its UTF-8 bytes.
  static uint32_t Hash(std::u16string_view termine) noexcept;
  static uint32_t HashUtf8(std::string_view termine);
  // Appends the term with the next id and maps the term to it (a later copy of a term replaces the
  // earlier one in the table; both keep their ids).
  uint32_t Accoda(std::string_view utf8, uint32_t hash);
  void Ingrandisci();
  void Azzera();
  WTermDict& Io() const noexcept { return const_cast<WTermDict&>(*this); }

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  // The file, mapped once over the largest length it may reach (address space only): the terms
  // added since loading are read from it too.
  WFileMappato mappa_;
  uint64_t caricata_ = 0;           // its bytes of whole entries at loading
  uint32_t base_ = 0;               // terms loaded from the file
  // Offsets of the loaded entries: those below vociDa_ in the table's mapping (offsetPosti_, read
  // through checked blocks), the others in voci_ (voci_[id - vociDa_]), found by walking the file.
  uint32_t vociDa_ = 0;
  const char* offsetPosti_ = nullptr;
  std::vector<uint32_t> voci_;
  // The terms added since: how many, and where every PassoAncore-th of them begins in the file.
  uint32_t nuovi_ = 0;
  std::vector<uint32_t> ancore_;
  // The table, a power of two long. Until the first change it is the one mapped from "termini.posti"
  // (slot_: per slot id + 1 in the low half, 0 = empty, and the term's 32-bit hash in the high half);
  // then it lies in posti_, 4 bytes a slot (compatti_).
  std::vector<uint32_t> posti_;
  bool compatti_ = false;
  std::vector<uint64_t> copiaPosti_;  // the slots read, where the byte order differs from the file's
  WFileMappato mappaPosti_;
  const uint64_t* slot_ = nullptr;
  size_t numeroSlot_ = 0;
  // The checks of a version 2 table: the body (slots, then offsets) in the mapping with a hash per
  // block, and the hashes of termini.log's blocks below copertaLog_. Per block 0 = not checked yet,
  // 1 = good, 2 = damaged.
  const char* corpo_ = nullptr;
  size_t lunghezzaCorpo_ = 0;
  std::vector<uint64_t> hashCorpo_;
  std::vector<uint8_t> statoCorpo_;
  bool slotDaControllare_ = false;  // slot_ holds the table's slots as read, checked block by block
  // The sorted table (version 3) in the mapping: slotTabella_ entries from corpo_, covering the ids
  // below terminiTabella_ (the table in memory then holds only the later ones), and the first entry
  // of each of its blocks, read when a search first needs it.
  const char* ordinati3_ = nullptr;
  std::vector<uint64_t> primi_;
  uint32_t lettiOrdinati_ = 0;  // blocks read since its pages were let go
  // In front of the sorted table: the last term found there in each of a few slots (by hash).
  struct Svelto {
    uint32_t Hash = 0;
    uint32_t Id = 0;
    uint8_t Lunghezza = 0;  // 0: empty
    char16_t Unita[31] = {};
  };
  static constexpr size_t kSvelti = 2048;
  std::unique_ptr<Svelto[]> svelti_;
  // A descriptor of the file of the sorted table, the last block read through it and which one.
  int fdPosti_ = -1;
  std::unique_ptr<char[]> bloccoOrdinati_;
  size_t bloccoLetto_ = SIZE_MAX;
  bool LeggiPosti(uint64_t offset, char* dove, size_t n) const noexcept;  // exactly n bytes
  void ChiudiPosti() noexcept;
  // Lets go of the table read from "termini.posti" (its body, checks, sorted entries and caches).
  void LasciaTabellaLetta() noexcept;
  bool vociVerificate_ = false;     // every loaded entry was read through checked blocks
  uint32_t terminiTabella_ = 0;     // terms the table read covers
  size_t slotTabella_ = 0;          // and its slot count
  uint64_t ricostruzioni_ = 0;      // tables rebuilt (a lookup under way starts again)
  std::vector<uint64_t> hashLog_;
  std::vector<uint8_t> statoLog_;
  uint64_t copertaLog_ = 0;
  WFileLog file_;
  uint64_t lunghezza_ = 0;          // bytes of the file handed to the system
  uint64_t rilasciata_ = 0;         // its length when the mapping's pages were last let go
  size_t coperti_ = 0;              // terms that "termini.posti" holds as last read or written
  bool postiLetti_ = false;
  bool postiPrimaForma_ = false;  // the table read is of the first form: the next save writes it again
  bool danneggiato_ = false;
  std::string buffer_;
  std::vector<uint32_t> ordinati_;  // ids sorted by term; empty = to rebuild
  std::vector<std::u16string> perPrefisso_;  // the terms by id, built for the first prefix search
  bool sporco_ = false;
};
