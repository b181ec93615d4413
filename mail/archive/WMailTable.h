#pragma once
// The archive's record table: every WMailRecord, made durable by appending frames to the
// log "tabella.log" (header "WMTB" + int32 version 1; frames [int32 n][u8 kind][n payload][u32 FNV-1a
// over kind and payload], kind 1 = record written, 2 = record deleted). Loading replays the frames and
// resumes after damaged bytes at the next good frame: only a torn last append is cut away; any other
// damage keeps a copy of the file beside it ("tabella.log.danneggiato"), is logged, and the file is
// rewritten from the records its good frames hold.
//
// So that opening need not replay and decode every frame, closing writes a snapshot of the records
// beside the log, "tabella.dat", once enough frames came after the last one: "WMTS" + int32 3, the
// log's length it covers (int64), a 64-bit hash of the log's last bytes before that length (up to
// 4,096), the record count (int32), the folder count (int32), the smallest Dimensione of the records
// (int64), the offset of the columns (uint64), the stamp of the records' ids (uint64, the sum of
// their WBinario::QuotaId; the second form, int32 2, is the same without it and is still read), the
// folders (7-bit length and UTF-8 each), then the
// 64-bit hashes of the directory's pieces and of the columns' pieces (1,024 records each), and a
// 64-bit hash of everything before it (the head). Then a directory of the records in ascending id
// order (per record 32 bytes: id int32, folder number uint32, Dimensione int64, offset uint64 and
// length uint32 of its payload, and the low 32 bits of the payload's 64-bit hash), zeros up to a
// multiple of 8, the columns (per record 40 bytes: id int32, folder number uint32, flags uint32, date
// present and A known one byte each, two zero bytes, the date's UTC ticks, Dimensione and the write
// time int64 each), then the payloads (those of kind-1 frames). Opening maps it and checks the head's
// hash and the directory's pieces; the columns are checked when they are first read, a payload when
// it is decoded. The first snapshots ("WMTS" + int32 1) have no columns and no pieces: one hash of
// the header, the folders and the directory follows the directory; they are still read (their
// columns built from the payloads), and closing writes the snapshot again in the new form. The log stays
// the authority: a snapshot that is missing, damaged or does not match the log is ignored, and a
// payload or column found damaged sends the table back to replaying its whole log; closing then
// writes a new snapshot. A sound snapshot whose log was cut below its end, emptied, removed or
// damaged before its end is where the records come back from: its records and the frames the log
// still holds after it make the new log (the old one copied aside).
//
// In memory: the records the opening replayed from the log, decoded; the snapshot's, read where they
// lie; and those written since opening only as the places of their frames in the log (read back and
// checked by the frame's checksum when asked for), so that a long pull holds a few bytes a message.
// Past a budget of such records (MemoriaColonne), a write writes the snapshot again without waiting for
// closing, and maps it: the records and their columns are then read where they lie in it, and only
// those written after it are held (a long pull holds at most the budget).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WMailRecord.h"
#include "mail/model/WMailFlags.h"

// What a load of the log's bytes gives: the records and the length of the valid prefix.
struct WCaricamentoTabella {
  std::unordered_map<int32_t, WMailRecord> Record;
  std::unordered_set<int32_t> Eliminati;  // ids whose last frame deleted them
  size_t LunghezzaValida = 0;  // 0 when the header is missing or wrong
  size_t Frame = 0;            // good frames replayed
  // Bad bytes before the end, or a damaged header in front of frames: the file is not just a torn
  // last append and must be copied aside before it is rewritten.
  bool Danneggiato = false;
  bool CodaStrappata = false;  // a partly written last frame was dropped
  uint64_t ByteSaltati = 0;    // damaged bytes passed over
  std::string Motivo;          // what was wrong, for the log
  int32_t IdMassimo = 0;       // the largest id a good frame names (written or deleted)
};

// A record kept in the mapped "tabella.dat": where its payload lies and the fields opening needs.
struct WVoceFotoTabella {
  int32_t Id = 0;
  uint32_t Cartella = 0;  // number in the snapshot's folder list
  int64_t Dimensione = 0;
  uint64_t Inizio = 0;
  uint32_t Lunghezza = 0;
  uint32_t Controllo = 0;  // low 32 bits of the payload's hash
  bool Tolta = false;      // replaced or deleted since the snapshot
};

// The records' directory of the mapped "tabella.dat", read in place (32 bytes an entry, ascending
// ids): no copy of it is made. It is checked a piece (1,024 entries) at a time, the first time a
// piece is read: the piece's hash in the snapshot's head, then each entry's fields (ids ascending
// from the previous piece's last, a folder number of the list, a payload inside the file). The
// readers below read only checked pieces; a piece that fails leaves them false or nothing, and the
// table then reads its log instead. Which entries were replaced or deleted since is kept beside it,
// a bit each.
// Looks folder names up by view, without a copy.
struct WHashTesto {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class WVociFotoTabella {
 public:
  class Iteratore {
   public:
    Iteratore(const WVociFotoTabella* v, size_t i) : v_(v), i_(i) {}
    WVoceFotoTabella operator*() const { return (*v_)[i_]; }
    Iteratore& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iteratore& o) const { return i_ == o.i_; }

   private:
    const WVociFotoTabella* v_;
    size_t i_;
  };
  // What checks a piece: the hashes of the pieces (uint64 each), the snapshot's length, where its
  // payloads begin and its number of folders.
  struct Controllo {
    const char* HashPezzi = nullptr;  // null: the entries alone are checked (their hash was)
    uint64_t Dimensione = 0;
    uint64_t InizioPayload = 0;
    size_t Cartelle = 0;
  };
  static constexpr size_t VociPezzo = 1024;
  void Apri(const char* voci, size_t numero, const Controllo& controllo) {
    voci_ = voci;
    numero_ = numero;
    tolte_.assign(numero, false);
    controllo_ = controllo;
    buoni_.assign((numero + VociPezzo - 1) / VociPezzo, 0);
    controllati_ = 0;
    ultimo_ = 0;
  }
  void clear() noexcept {
    voci_ = nullptr;
    numero_ = 0;
    std::vector<bool>().swap(tolte_);
    std::vector<uint8_t>().swap(buoni_);
    ultimo_ = 0;
  }
  // Whether piece p (of entry p * VociPezzo on) is sound; checked once.
  bool PezzoBuono(size_t p) const noexcept { return buoni_[p] || ControllaPezzi(p, p + 1); }
  // Whether every piece is sound (those not checked yet hashed side by side): before a pass over the
  // whole directory.
  bool TuttiBuoni() const noexcept { return ControllaPezzi(0, buoni_.size()); }
  // How many pieces were checked so far (each is read whole then).
  size_t Controllati() const noexcept { return controllati_; }
  size_t size() const noexcept { return numero_; }
  bool empty() const noexcept { return numero_ == 0; }
  WVoceFotoTabella operator[](size_t i) const noexcept;
  // Entry i from its 32 bytes `e` read elsewhere (through the file's descriptor, beside the mapping);
  // where the entries begin in the mapping.
  WVoceFotoTabella Da(size_t i, const char* e) const noexcept;
  const char* Inizio() const noexcept { return voci_; }
  int32_t IdA(size_t i) const noexcept;
  int64_t DimensioneA(size_t i) const noexcept;
  bool ToltaA(size_t i) const noexcept { return tolte_[i]; }
  // The position of the entry of `id`, or size(), reading only pieces found sound; nothing when a
  // piece it had to read is damaged.
  std::optional<size_t> Posizione(int32_t id) const noexcept;
  void Togli(size_t i) { tolte_[i] = true; }
  Iteratore begin() const { return {this, 0}; }
  Iteratore end() const { return {this, numero_}; }

 private:
  bool ControllaPezzi(size_t da, size_t a) const noexcept;
  bool VociBuone(size_t p) const noexcept;

  const char* voci_ = nullptr;
  size_t numero_ = 0;
  std::vector<bool> tolte_;
  Controllo controllo_;
  mutable std::vector<uint8_t> buoni_;  // per piece: 1 once checked and sound
  mutable size_t controllati_ = 0;
  // The last entry's id, read once its piece is found sound (0 not yet, -1 its piece is damaged):
  // a record written after the snapshot (each of a pull's) has a higher id, and is told absent
  // without a search through the mapping, which would bring in and check the pieces on its way.
  mutable int64_t ultimo_ = 0;
};

// The fixed fields of one record, kept in the table's columns: what filters, counts, the order of
// search hits and reconciliation read of many records, without decoding them.
struct WColonnaRecord {
  int32_t Id = 0;
  uint32_t Cartella = 0;  // the folder's number (see WMailTable::PerOgniColonna)
  WMailFlags Flag = WMailFlags::Nessuno;
  bool ConData = false;  // Data is present
  bool ConA = false;     // A is known
  int64_t DataUtc = 0;   // Data's UTC ticks when present
  int64_t Dimensione = 0;
  int64_t ModificaTick = 0;
  // The record's Data as an instant (offset 0), nothing when absent.
  std::optional<WDataOraOffset> Data() const {
    return ConData ? std::optional<WDataOraOffset>(WDataOraOffset::DaUtc(DataUtc, 0)) : std::nullopt;
  }
  bool operator==(const WColonnaRecord&) const = default;
};

// What a reader of WMailTable::ConColonne decided for each folder number, made once for each list
// of folder names it is handed (the stretches of one reading come with one or two lists).
template <class T>
class WPerCartella {
 public:
  template <class F>
  const std::vector<T>& Per(std::span<const std::string> cartelle, F&& decidi) {
    for (auto& [dati, n, v] : fatte_)
      if (dati == cartelle.data() && n == cartelle.size()) return v;
    auto& v = std::get<2>(fatte_.emplace_back(cartelle.data(), cartelle.size(), std::vector<T>(cartelle.size())));
    for (size_t i = 0; i < cartelle.size(); ++i) v[i] = decidi(cartelle[i]);
    return v;
  }

 private:
  std::vector<std::tuple<const std::string*, size_t, std::vector<T>>> fatte_;
};

// The places in the log of records written since opening, by id, with the number of each one's
// folder: a sorted flat table of 16 bytes an entry (ids of a pull come in ascending order, so each is
// appended), with removed entries marked and dropped in bulk. The subset of a map's interface the
// record table uses; iteration in ascending ids.
class WPostiNelLog {
 public:
  static constexpr uint64_t kTolto = UINT64_MAX;  // never a place (frames lie below 2^40 - 1)
  class Iteratore {
   public:
    Iteratore(const WPostiNelLog* t, size_t i) : t_(t), i_(i) { Salta(); }
    std::pair<int32_t, uint64_t> operator*() const { return {t_->voci_[i_].Id, t_->voci_[i_].Posto()}; }
    Iteratore& operator++() {
      ++i_;
      Salta();
      return *this;
    }
    bool operator==(const Iteratore& o) const { return i_ == o.i_; }

   private:
    void Salta() {
      while (i_ < t_->voci_.size() && t_->voci_[i_].Posto() == kTolto) ++i_;
    }
    const WPostiNelLog* t_;
    size_t i_;
  };
  Iteratore begin() const { return {this, 0}; }
  Iteratore end() const { return {this, voci_.size()}; }
  size_t size() const noexcept { return voci_.size() - tolti_; }
  bool empty() const noexcept { return size() == 0; }
  void clear() noexcept {
    std::vector<Voce>().swap(voci_);
    tolti_ = 0;
  }
  std::optional<uint64_t> Posto(int32_t id) const noexcept {
    const size_t i = Cerca(id);
    if (i == voci_.size() || voci_[i].Posto() == kTolto) return std::nullopt;
    return voci_[i].Posto();
  }
  bool contains(int32_t id) const noexcept { return Posto(id).has_value(); }
  uint64_t at(int32_t id) const {
    const auto p = Posto(id);
    if (!p) throw std::out_of_range("id assente");
    return *p;
  }
  void insert_or_assign(int32_t id, uint64_t posto, uint32_t cartella = 0) {
    if (voci_.empty() || voci_.back().Id < id) {
      // Grown by a quarter at a time: a long pull's table is never twice what it holds.
      if (voci_.size() == voci_.capacity()) voci_.reserve(voci_.size() + voci_.size() / 4 + 256);
      voci_.push_back(Voce::Di(id, posto, cartella));
      return;
    }
    const auto it = std::lower_bound(voci_.begin(), voci_.end(), id, [](const Voce& v, int32_t x) { return v.Id < x; });
    if (it != voci_.end() && it->Id == id) {
      if (it->Posto() == kTolto) --tolti_;
      *it = Voce::Di(id, posto, cartella);
      return;
    }
    if (voci_.size() == voci_.capacity()) {
      const auto i = it - voci_.begin();
      voci_.reserve(voci_.size() + voci_.size() / 4 + 256);
      voci_.insert(voci_.begin() + i, Voce::Di(id, posto, cartella));
      return;
    }
    voci_.insert(it, Voce::Di(id, posto, cartella));
  }
  // Calls visita(id, folder number) for every entry, in ascending ids.
  template <class F>
  void OgniCartella(F&& visita) const {
    for (const Voce& v : voci_)
      if (v.Posto() != kTolto) visita(v.Id, v.Cartella);
  }
  // Whether the places ascend with the ids (as a pull's appends lay them down).
  bool PostiInOrdine() const noexcept {
    uint64_t prima = 0;
    for (const Voce& v : voci_) {
      if (v.Posto() == kTolto) continue;
      if (v.Posto() < prima) return false;
      prima = v.Posto();
    }
    return true;
  }
  size_t erase(int32_t id) noexcept {
    const size_t i = Cerca(id);
    if (i == voci_.size() || voci_[i].Posto() == kTolto) return 0;
    voci_[i] = Voce::Di(id, kTolto, 0);
    ++tolti_;
    if (tolti_ > 1024 && tolti_ * 2 > voci_.size()) {
      std::erase_if(voci_, [](const Voce& v) { return v.Posto() == kTolto; });
      tolti_ = 0;
    }
    return 1;
  }

 private:
  struct Voce {
    int32_t Id;
    uint32_t Basso, Alto;  // the place's halves
    uint32_t Cartella;
    uint64_t Posto() const noexcept { return uint64_t{Alto} << 32 | Basso; }
    static Voce Di(int32_t id, uint64_t posto, uint32_t cartella) noexcept {
      return {id, static_cast<uint32_t>(posto), static_cast<uint32_t>(posto >> 32), cartella};
    }
  };
  size_t Cerca(int32_t id) const noexcept {
    const auto it = std::lower_bound(voci_.begin(), voci_.end(), id, [](const Voce& v, int32_t x) { return v.Id < x; });
    return it != voci_.end() && it->Id == id ? static_cast<size_t>(it - voci_.begin()) : voci_.size();
  }
  std::vector<Voce> voci_;  // ascending ids
  size_t tolti_ = 0;        // entries marked removed
};

class WMailTable {
 public:
  static constexpr uint8_t TipoScritto = 1;
  static constexpr uint8_t TipoEliminato = 2;
  // The memory that records written or replayed since the snapshot may hold (their places and
  // columns, ByteFuoriFoto a record) before a write writes the snapshot again; an eighth of the
  // snapshot's records may always be held, so that a large table is not written again too often.
  // (About 4,700 records: a pull of 20,000 messages writes the snapshot four times and holds a
  // quarter of a MiB of them instead of a whole one.)
  size_t MemoriaColonne = size_t{256} << 10;
  static constexpr size_t ByteFuoriFoto = sizeof(WColonnaRecord) + 16;
  // The bytes of the log read at a time when the snapshot is written (the records written since it
  // are read back from the log, in ascending ids). Tests lower it.
  size_t BloccoFoto = size_t{128} << 10;
  // How many times the snapshot was written before closing (for tests and benches).
  size_t FotoDurante() const;
  // The bytes of the log read back to write the snapshots so far (for tests and benches).
  uint64_t ByteLogPerFoto() const;
  // How many records' columns are held in memory beside the snapshot's read in place (for tests and
  // benches): a reader of the columns during a pull leaves no copy of them behind.
  size_t ColonneTenute() const;
  // The bytes of the snapshot that a pass over many records (a folder's ids, its records, the
  // check of the directory or of the columns) reads between two releases of the pages it read:
  // such a pass, made by every synchronisation of a folder, leaves no more than that of the file
  // in the process (what is read again later comes back from the page cache).
  static constexpr uint64_t ByteTraRilasci = uint64_t{256} << 10;

  // Opens or creates the log (and its folder), loads it, cuts a damaged tail, and keeps the file
  // open at its end. Throws the errno's kind when the file cannot be opened.
  explicit WMailTable(std::filesystem::path percorso);
  ~WMailTable();
  WMailTable(const WMailTable&) = delete;
  WMailTable& operator=(const WMailTable&) = delete;

  std::optional<WMailRecord> Trova(int32_t id) const;
  // A copy of every record, in no particular order.
  std::vector<WMailRecord> Tutti() const;
  // A copy of the records the predicate accepts (called under the table's lock: it must not call
  // back into the table), in no particular order.
  std::vector<WMailRecord> Dove(const std::function<bool(const WMailRecord&)>& scelta) const;
  // The ids of every record, ascending.
  std::vector<int32_t> Id() const;
  // The records whose Dimensione is `dimensione`, in no particular order.
  std::vector<WMailRecord> ConDimensione(int64_t dimensione) const;
  // The ids of the records the predicate accepts, ascending, without copying any record (the
  // predicate runs under the table's lock: it must not call back into the table).
  std::vector<int32_t> IdDove(const std::function<bool(const WMailRecord&)>& scelta) const;
  // The ids of the records whose folder the predicate accepts, ascending. The predicate runs once
  // per distinct folder (under the table's lock), then a compact column of ids and folders is
  // scanned: the fast form of a folder filter.
  std::vector<int32_t> IdInCartelle(const std::function<bool(std::string_view)>& scelta) const;
  int Conteggio() const;
  // The ids of the records written since the table was opened that carried UID `uid` when they were
  // written, ascending, without reading any record (a record written since with another UID, or
  // removed, may be among them: its record tells).
  std::vector<int32_t> IdScrittiConUid(uint32_t uid) const;
  // False once more records were written with a UID since opening than IdScrittiConUid remembers
  // (the oldest are forgotten, so that a pull does not keep one entry per message): a caller then
  // looks in the records themselves.
  bool ScrittiConUidTutti() const;
  // Appends a kind-1 frame, then stores the record under its Id. On an I/O failure the map keeps the
  // previous record and the failure propagates. A Data that cannot be stored (offset beyond ±14 hours,
  // instant outside years 1 to 9999) throws WArgomentoNonValido and writes nothing.
  void Scrivi(const WMailRecord& record);
  // Scrivi for several records with one append of all their frames, in order. Every record is checked
  // first: one that cannot be stored throws WArgomentoNonValido and nothing is written. On an I/O
  // failure the map keeps the previous records and the failure propagates (a torn append keeps, at
  // the next opening, the whole frames before the tear, as separate writes would).
  void ScriviTutti(std::span<const WMailRecord> record);
  // Appends a kind-2 frame and then removes the record; an id without a record changes nothing.
  void Elimina(int32_t id);
  // Writes out the pending header (if any), writes the snapshot when due (then reads the records
  // from it, holding none of them), and closes the log. Idempotent.
  void Dispose();
  // How many records are still read from the snapshot (not replaced since opening, not decoded into
  // memory by a full scan).
  size_t InFotografia() const;
  // How many records are held decoded in memory: those read from the log at opening, and every
  // record once a pass over all of them decoded the snapshot's. Records written since opening are
  // read back from the log where their frames lie, not held.
  size_t Decodificati() const;
  // Whether this opening found damage (a copy was kept and the log rewritten).
  bool Danneggiata() const noexcept { return danneggiato_; }
  // Whether "tabella.log" is still where it was opened (false once the archive was moved or removed).
  // WGiaChiuso after Dispose.
  bool AlSuoPosto() const;
  // The largest id with a record, 0 when there is none.
  int32_t IdMassimo() const;
  // The largest id the table ever held, deleted ones included (at least IdMassimo): the log's
  // frames name it, and when only a deleted record held it and the frames that show it are about to
  // be left behind (by a snapshot, or a rewrite of the log) a deletion frame of it is kept in the log.
  int32_t IdUsato() const;
  // The stamp of the ids with a record (the sum of their WBinario::QuotaId), when it is known without
  // reading every id: kept in the snapshot, then followed through the records written and deleted
  // since. Nothing while a snapshot of an earlier form (without it) is in use.
  std::optional<uint64_t> ImprontaId() const;

  // ---- Reading records in place (WMailTableVisita.cpp): for passes over many records that need a
  // few fields of each, without a copy of every record. The visitor runs under the table's lock and
  // must not call back into the table; the record it gets lives only for the call. ----
  // Every record, in no particular order (that of Tutti()).
  void PerOgni(const std::function<void(const WMailRecord&)>& visita) const;
  // The records of `ids` that exist, in the order of `ids` (an id given twice is visited twice).
  void PerOgni(std::span<const int32_t> ids, const std::function<void(const WMailRecord&)>& visita) const;

  // ---- The columns (at the first use: read where they lie in the snapshot, their hashes checked
  // then, or built from the records in memory and the fixed fields of the snapshot's payloads; kept
  // in step by every write) ----
  // Every record's columns, ascending ids, with its folder's name. The visitor runs under the lock
  // and must not call back into the table. A folder's number means the same folder for as long as
  // the table is open, so a caller may keep what it decided for a number.
  void PerOgniColonna(const std::function<void(const WColonnaRecord&, std::string_view cartella)>& visita) const;
  // The columns of the records of `ids` that exist, in the order of `ids`.
  void PerOgniColonna(std::span<const int32_t> ids,
                      const std::function<void(const WColonnaRecord&, std::string_view cartella)>& visita) const;
  // The columns of one record, or nothing.
  std::optional<WColonnaRecord> Colonna(int32_t id) const;
  // The columns in place, for passes that want no call per record: every entry in ascending ids,
  // those of removed records included with Cartella == ColonnaTolta, and the folder names by
  // number. In one piece where they lie in one run (the snapshot's in place, or all in memory);
  // else, while records written since lie beside the snapshot, a stretch at a time (runs in place
  // where they can be, else merged in a buffer): `leggi` is called once per stretch, in ascending
  // ids, and at least once. Each stretch comes with the names its numbers mean, which may differ
  // from one stretch to the next (WPerCartella keeps a reader's decisions for each list). Under the
  // lock, as PerOgniColonna.
  static constexpr uint32_t ColonnaTolta = UINT32_MAX;
  void ConColonne(const std::function<void(std::span<const WColonnaRecord> colonne,
                                           std::span<const std::string> cartelle)>& leggi) const;

  // The byte forms, public for tests and the fuzz target.
  static std::string Intestazione();
  static std::string CodificaRecord(const WMailRecord& r);
  // Nothing when the payload cannot be decoded (ends inside a field, offset beyond ±14 h, ...).
  [[nodiscard]] static std::optional<WMailRecord> DecodificaRecord(std::string_view payload);
  static std::string Frame(uint8_t tipo, std::string_view payload);
  // Frames after the snapshot from which closing writes a new one.
  static constexpr uint64_t FrameFoto = 256;
  // Replays a whole log held in memory.
  static WCaricamentoTabella Carica(std::string_view file);

 private:
  // Appends the frame (after the pending repairs and header); gives the frame's offset in the log.
  uint64_t Accoda(uint8_t tipo, std::string_view payload);
  // Records written since opening: where their frames lie in the log, offset << kBitLunghezza |
  // payload length. A payload of kBitLunghezza bits or more, or a frame beyond 2^40 bytes, is held
  // decoded in record_ instead.
  static constexpr int kBitLunghezza = 24;
  static constexpr uint64_t kMascheraLunghezza = (uint64_t{1} << kBitLunghezza) - 1;
  // Keeps a record just written at `frame` (the offset of its frame in the log) as its place there.
  void NelLog(const WMailRecord& record, uint64_t frame, size_t lunghezzaPayload);
  // Record `id`, whose frame lies at `posto` (of nelLog_), read back and checked by the frame's
  // checksum; nothing when it does not check (the caller goes back to the whole log).
  std::optional<WMailRecord> DalLog(int32_t id, uint64_t posto) const;
  // Visits every record once: those decoded, then those in the log (in the log's order). A frame of
  // the log found damaged sends the table back to its whole log (RicaricaDalLog), and the records
  // not visited yet are visited from there: then it gives true (the snapshot is dropped too).
  bool OgniRecord(const std::function<void(const WMailRecord&)>& visita) const;
  // Decodes the records in the log into record_ (before the log is written again from record_).
  void NelLogInMemoria() const;
  // Maps "tabella.dat" when it matches the log; gives the log length it covers, or 0. A snapshot that
  // is sound in itself but does not match the log is left mapped, with `diverso` set.
  uint64_t CaricaFoto(uint64_t lunghezzaLog, bool& diverso);
  // The way back from a log cut below the snapshot, emptied, removed or damaged before the snapshot's
  // end: the snapshot's records, then the log's frames after it, written as a new log (the damaged
  // one copied aside) and logged with what could not be recovered. False (snapshot dropped, nothing
  // written) when the log is sound on its own.
  bool RecuperaDallaFoto(uint64_t lunghezzaLog, bool esiste);
  // False when nothing was written (the log too short, a record that no longer reads back).
  bool ScriviFoto();
  // After a write: the snapshot written again and mapped when the records outside it pass the
  // budget; a failure to write it leaves things as they were, and is tried again a budget later.
  void FotoSeOltre();
  // Maps the snapshot just written, covering the whole log, in place of the records held.
  void RiapriFoto();
  // A record of the snapshot that nothing replaced since, or nothing.
  // (A damaged piece of the directory sends the table back to its log: nothing then, and the records
  // are in record_.)
  std::optional<WVoceFotoTabella> InFoto(int32_t id) const;
  WMailRecord DallaFoto(const WVoceFotoTabella& v) const;
  bool Integra(const WVoceFotoTabella& v) const noexcept;
  // The way back from a damaged payload: every record from the whole log, the snapshot dropped.
  void RicaricaDalLog() const;
  // Marks the snapshot's entry of `id` replaced or deleted; false (nothing marked) when a piece of the
  // directory that the lookup read is damaged.
  [[nodiscard]] bool TogliDallaFoto(int32_t id) noexcept;
  // The same for a change being made: a damaged piece sends the table back to its log, which holds
  // the change already.
  void TogliDallaFotoOppureRicarica(int32_t id);
  // Before a pass over the snapshot's whole directory: false when a piece is damaged, after the
  // table went back to its log.
  bool DirectoryIntera() const;
  // Decodes the snapshot's records into the map, for the operations that read every record (the
  // first of them pays what opening saved).
  void Materializza() const;
  // Keeps the columns in step with record_ (under m_): the record's fields, or gone. Nothing while
  // the columns are not built: their first reader builds them.
  void AggiornaColonna(int32_t id, const WMailRecord* record);
  void RicostruisciColonna() const;
  // Lets the columns held go (their next reader builds them again): before the snapshot is written,
  // which makes its columns from the payloads.
  void LasciaColonne() const;
  void ColonnePronte() const {
    if (!colonnaPronta_) RicostruisciColonna();
  }
  uint32_t NumeroCartella(std::string_view cartella) const;
  // Visits the columns of every record (built) in ascending ids: those read in place in the
  // snapshot (not replaced since, their folders numbered as the table's) merged with those held.
  template <class F>
  void OgniColonna(F&& visita) const;
  // visita(position, columns) for each of the snapshot's columns of `foto` (in place), read beside
  // the mapping.
  template <class F>
  void OgniColonnaFoto(F&& visita, std::span<const WColonnaRecord> foto) const;
  // Whether the columns are a single run in memory or in place, as ConColonne hands them out.
  bool ColonneInUnPezzo() const noexcept;
  // Hands the columns out as runs in place, the snapshot's (with its folder list) between those held
  // in memory (with the table's), when every entry of the snapshot replaced or removed since is
  // hidden by one held; false (nothing handed out) otherwise.
  bool ColonneAccantoInPosto(const std::function<void(std::span<const WColonnaRecord> colonne,
                                                      std::span<const std::string> cartelle)>& leggi) const;
  // Unmaps the snapshot and forgets it (its folder list too unless told not to).
  void LasciaFoto(bool cartelle = true) const noexcept;
  // Copies columns read in place (merged with those held) into memory: before the snapshot is
  // unmapped, or for a reader that wants them in one piece.
  void ColonneInMemoria() const;
  // The snapshot's columns when it has sound ones, checked (their hashes, ids and fields) the first
  // time; nothing when it has none. False when they are damaged.
  bool ColonneDellaFoto(std::span<const WColonnaRecord>& colonne) const;
  // Whether the snapshot's column entries da..a (of the columns at `byte`) hold what the program
  // writes: ids ascending from `prima` (left at the last), known folders, flags of a byte 0 or 1.
  bool ColonneCredibili(const char* byte, size_t da, size_t a, int32_t& prima) const;
  // The columns of `id` (built), or nothing.
  std::optional<WColonnaRecord> VoceDi(int32_t id) const;
  // Whether the snapshot's columns read in place name the records of its directory: their first
  // and last ids, and those of every entry replaced or deleted since (which the columns skip by the
  // directory's marks).
  bool ColonneAllineate(std::span<const WColonnaRecord> foto) const;
  // IdInCartelle without building the columns, while they are not built (during a pull, after each
  // snapshot written on the way): the snapshot's columns in place, the folder numbers kept with
  // the places of the records written since, and the records decoded. False (nothing given) where
  // the snapshot has no columns to read in place or they do not check: the columns answer then.
  bool IdInCartelleSenzaColonne(const std::function<bool(std::string_view)>& scelta, std::vector<int32_t>& v) const;

  static constexpr uint32_t kColonnaTolta = ColonnaTolta;
  // Cartella is kColonnaTolta once the record is gone.
  using VoceColonna = WColonnaRecord;

  // The repairs of the file that an opening found due, made by the first write (an opening needs no
  // free space): the rewrite of a damaged log from the records in memory (after a copy of it, with
  // this reason), and the cut of a torn last append.
  void Ripara();
  void RiparaOppureRinvia();
  // IdMassimo under the lock already held.
  int32_t IdMassimoInterno() const;
  // After a snapshot: the deletion frame of the largest id ever held, when no record holds it, so
  // that the log's frames after the snapshot still show it (a failure is logged, and the next
  // snapshot tries again).
  void SegnaIdUsato();

  mutable std::mutex m_;
  std::filesystem::path percorso_;
  std::string riparazione_;
  int64_t tagliaA_ = -1;
  mutable std::unordered_map<int32_t, WMailRecord> record_;
  mutable WPostiNelLog nelLog_;  // see NelLog; never an id of record_
  // The last records written with a UID since opening, (UID, id), the oldest overwritten first (see
  // IdScrittiConUid): a fixed size however long the pull.
  static constexpr size_t kScrittiConUid = 4096;
  std::vector<std::pair<uint32_t, int32_t>> scrittiConUid_;
  size_t prossimoConUid_ = 0;
  bool scrittiConUidTolti_ = false;
  void ScrittoConUid(const WMailRecord& record);
  // A descriptor of the log of its own (a dup of file_'s, kept after Dispose) for reading nelLog_.
  int lettura_ = -1;
  // Ascending ids, once built (colonnaPronta_): every record's, or, while the snapshot's are read in
  // place, those of the records outside the snapshot.
  mutable std::vector<VoceColonna> colonna_;
  // The snapshot's columns read in place, in the order of its directory (an entry replaced or deleted
  // since is marked there), and the table's number of each of the snapshot's folders.
  mutable std::span<const WColonnaRecord> colonnaFoto_;
  mutable bool colonnaInFoto_ = false;
  mutable std::vector<uint32_t> fotoNumeri_;
  size_t fotoDurante_ = 0;       // snapshots written before closing
  uint64_t byteLogFoto_ = 0;     // bytes of the log read back for them
  size_t fotoRinviataA_ = 0;     // after a failed one: the records outside it at the next try
  mutable bool colonnaPronta_ = false;
  mutable size_t tolte_ = 0;                  // entries of colonna_ marked gone
  mutable std::vector<std::string> cartelle_;
  mutable std::vector<std::string> fotoCartelle_;  // the snapshot's folder list
  // Of a snapshot with columns: where they start (0 without), and the head's hashes of their pieces;
  // whether they were checked whole (ColonneDellaFoto) since it was mapped.
  mutable uint64_t fotoColonne_ = 0;
  mutable bool fotoColonneBuone_ = false;
  mutable const char* fotoHashColonne_ = nullptr;
  mutable int64_t fotoDimensioneMinima_ = INT64_MIN;  // no record of the snapshot is smaller
  // The stamp of the snapshot's ids (third form), and the sum of the shares of its entries replaced or
  // deleted since.
  mutable std::optional<uint64_t> fotoImpronta_;
  mutable uint64_t fotoImprontaTolte_ = 0;
  bool fotoPrimaForma_ = false;  // the snapshot opened is of the first form (no columns)
  // The snapshot's records not replaced since: their payloads stay in the mapped file.
  mutable WFileMappato foto_;
  mutable WVociFotoTabella fotoVoci_;
  mutable size_t fotoVive_ = 0;
  mutable uint64_t frameDopoFoto_ = 0;  // frames of the log after the snapshot (all of them without one)
  mutable std::unordered_map<std::string, uint32_t, WHashTesto, std::equal_to<>> numeroCartella_;
  WFileLog file_;
  std::string inSospeso_;  // header not yet handed to the system
  bool danneggiato_ = false;
  mutable int32_t idUsato_ = 0;  // see IdUsato: the largest id of a frame read or written
};
