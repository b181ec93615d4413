#pragma once
// The archive's full-text index: an inverted map from index keys (term and field) to the ids of the
// messages that hold them. Three files in the index folder:
//  - "termini.log": the term dictionary (WTermDict);
//  - "diretto.log": the forward log, "WLID" + int32 1, then one frame per change:
//      [int32 n][u8 kind][int32 id][varint k][k delta-coded keys][u32 FNV-1a of the n payload bytes]
//    (n counts from the kind byte to the last key; kind 1 add or re-index, 2 delete);
//  - "inverso.dat": a snapshot of the maps taken at a point of the log ("covered"), so opening
//    replays only the frames after it;
//  - "inverso.chiavi": a directory of the snapshot's posting lists written beside it, so that an
//    opening finds a list without walking the snapshot's key table: "WLIC" + int32 2, the snapshot's
//    stamp (a 64-bit hash of its size and its first and last 4,096 bytes), its size, 16 zero bytes,
//    its covered length, key count and first list's offset, a 64-bit hash of the entries and one of
//    everything before it; then per key in ascending order [u32 key][u64 offset of the list's bytes
//    in the snapshot]. Version 1 (still read) held the snapshot's inode and modification time in
//    place of the stamp and the zero bytes; it is believed by the size and time alone. Missing, damaged
//    or written for another snapshot, it is ignored and the key table walked.

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "foundation/base/WErrore.h"
#include "mail/archive/WBinario.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/index/WDocumentoIndice.h"
#include "mail/index/WMailQuery.h"
#include "mail/index/WMappaElenchi.h"
#include "mail/index/WMappaId.h"
#include "mail/index/WPostings.h"
#include "mail/index/WTermDict.h"
#include "mail/index/WTestiFrase.h"
#include "mail/model/WMailMessage.h"

// The posting lists of a mapped "inverso.dat", read when asked for: the snapshot's key table sorted
// by key, and where each list's bytes lie. A list is checked when it is decoded.
class WFotoInverso {
 public:
  struct Voce {
    uint32_t Chiave = 0;
    int32_t Conteggio = 0;
    int32_t Ultimo = 0;
    int32_t Usati = 0;
    uint64_t Inizio = 0;  // offset of the list's bytes in the file
  };
  WFileMappato Mappa;
  uint64_t Dimensione = 0;  // of the snapshot
  std::vector<Voce> Voci;   // ascending keys, no key twice (the key table walked)
  // Or, when the directory matched the snapshot: its mapping and key count (Voci stays empty).
  WFileMappato Chiavi;
  size_t NumeroChiavi = 0;
  bool DaChiavi = false;
  uint64_t Primo = 0;  // where the first list's bytes begin (with the directory)
  // The snapshot's live table when it ascends: read in place ({int32 id, int64 offset} entries, each
  // checked at opening) until a change of the index needs it in memory.
  const char* Vivi = nullptr;
  size_t NumeroVivi = 0;
  // Its last id: an id past it (each new message of a pull) is known absent without a look at the
  // table, whose pages a binary search would map one block at a time.
  int32_t UltimoVivo = 0;
  uint64_t ImprontaVivi = 0;  // the stamp of its ids (WBinario::QuotaId), summed as they are checked
  int32_t IdVivoA(size_t i) const noexcept;
  int64_t OffsetVivoA(size_t i) const noexcept;

  size_t Numero() const noexcept { return DaChiavi ? NumeroChiavi : Voci.size(); }
  // Entry i in key order. From the directory, the snapshot's own entry for the list must name the
  // same key and fit the file, and the entry before it must hold a smaller key whose list ends where
  // this entry begins, else WFotoInversoGuasta.
  Voce VoceA(size_t i) const;
  // Entry i of the directory as its own snapshot entry confirms it, not yet checked against its
  // neighbours; WFotoInversoGuasta when it does not match.
  Voce VoceDirectory(size_t i) const;
  // Where a walk reads the snapshot's and the directory's bytes: through these readers when given
  // (see WLetturaInAvanti), else in the mappings.
  struct Letture {
    WLetturaInAvanti* Foto = nullptr;
    WLetturaInAvanti* Chiavi = nullptr;
  };
  // VoceA for a walk in key order, given the entry before (checked already; null for the first).
  Voce VoceSeguente(size_t i, const Voce* prima, Letture& l) const;
  std::optional<Voce> Trova(uint32_t chiave) const;
  // The list's ids; false when its bytes do not decode to exactly its count of ascending ids ending
  // at its last one.
  [[nodiscard]] bool Decodifica(const Voce& v, WIds& ids) const;
  // Checks the list as Decodifica does and starts `e` on its bytes, left in the mapping (which must
  // outlive `e`).
  [[nodiscard]] bool Prendi(const Voce& v, WElencoPosting& e) const;
  // The largest key, once the last entry was checked against the file's end (keys above it are
  // absent without a search).
  std::optional<uint32_t> UltimaChiave;
  // Counts a use of the mapping by a change of the index (a list taken, a live id looked up): now and
  // then its pages are released, so that those a long run of changes met do not pile up until the
  // next snapshot. Under the index's write lock.
  void Usato() const noexcept;
  // Trova finds a key of the directory through the key of every kPassoCampione-th entry, read
  // once, and one stretch of entries read through the descriptor: the halving over the mapped
  // directory touched a page in each of a dozen places, and each touch maps the page cache's
  // whole block around it.
  static constexpr size_t kPassoCampione = 256;

 private:
  const std::vector<uint32_t>& Campione() const;
  mutable uint64_t usi_ = 0;
  mutable std::once_flag campioneFatto_;
  mutable std::vector<uint32_t> campione_;
};

// A posting list of the mapped snapshot that does not decode: the index is rebuilt from its log.
class WFotoInversoGuasta : public WDatiNonValidi {
 public:
  using WDatiNonValidi::WDatiNonValidi;
};

// The three maps of the index. The posting lists live in `Inverso` once read or changed; until then
// those of a mapped snapshot stay in `Foto`.
struct WStatoIndice {
  WMappaElenchi Inverso;                     // key -> posting list
  std::shared_ptr<const WFotoInverso> Foto;              // lists not yet in Inverso
  // The live documents: id -> offset of its last add frame. While ViviInFoto, the snapshot's live
  // table (read in place) holds them and Vivi only the changes since: an offset for an id added or
  // re-indexed, kTolto for an id of the table no longer live. Otherwise Vivi holds them all.
  WMappaId Vivi;
  WMappaId Eliminati;  // deleted since the last compaction
  bool ViviInFoto = false;
  static constexpr int64_t kTolto = -1;
  // Bytes of the lists in memory beyond their fixed cost (copied from the snapshot or grown since),
  // as far as they are counted: what ByteInMemoria adds to the lists' count.
  size_t ByteElenchi = 0;
  // About what the lists in memory take: a fixed cost for each (its entry and its slots; a coding of
  // up to WBytePosting::kInterni bytes lies in the entry) and the bytes counted in ByteElenchi.
  static constexpr size_t kCostoElenco = 72;
  size_t ByteInMemoria() const noexcept { return Inverso.size() * kCostoElenco + ByteElenchi; }
  void Svuota() {
    Inverso.clear();
    ByteElenchi = 0;
    Foto.reset();
    Vivi.clear();
    ViviInFoto = false;
    viviNuovi_ = 0;
    viviTolti_ = 0;
    improntaCambi_ = 0;
    Eliminati.clear();
  }
  size_t NumeroVivi() const noexcept;
  // The offset of a live document's add frame, or nothing.
  std::optional<int64_t> OffsetVivo(int32_t id) const;
  // Makes id live with its add frame at `offset`.
  void ImpostaVivo(int32_t id, int64_t offset);
  // Makes id no longer live; gives the offset it had, or nothing when it was not live.
  std::optional<int64_t> TogliVivo(int32_t id);
  // The stamp of the live ids (the sum of their WBinario::QuotaId).
  uint64_t ImprontaVivi() const noexcept;
  // Calls f(id, offset) for every live document (in ascending ids while ViviInFoto).
  template <class F>
  void PerOgniVivo(F&& f) const {
    if (!ViviInFoto) {
      for (const auto& [id, offset] : Vivi) f(id, offset);
      return;
    }
    // The changes in ascending ids, merged with the table's entries.
    std::vector<std::pair<int32_t, int64_t>> cambi;
    cambi.reserve(Vivi.size());
    for (const auto& [id, offset] : Vivi) cambi.emplace_back(id, offset);
    std::sort(cambi.begin(), cambi.end());
    size_t j = 0;
    // The table is read through once, beside the mapping (see WLetturaInAvanti): its pages do not
    // enter this process.
    WLetturaInAvanti lettura(Foto->Mappa);
    const auto tavolo = static_cast<uint64_t>(Foto->Vivi - Foto->Mappa.Dati());
    constexpr size_t kVoce = 12, kVociLette = WLetturaInAvanti::kCapacita / kVoce;
    std::string_view letti;
    for (size_t i = 0; i < Foto->NumeroVivi; ++i) {
      if (i % kVociLette == 0) {
        const size_t n = std::min(kVociLette, Foto->NumeroVivi - i) * kVoce;
        letti = lettura.Leggi(tavolo + i * kVoce, n);
        if (letti.size() != n) throw WFotoInversoGuasta("inverso.dat accorciato durante la lettura");
      }
      const char* voce = letti.data() + i % kVociLette * kVoce;
      const int32_t id = WBinario::LeggiI32(voce);
      for (; j < cambi.size() && cambi[j].first < id; ++j)
        if (cambi[j].second != kTolto) f(cambi[j].first, cambi[j].second);
      if (j < cambi.size() && cambi[j].first == id) {
        if (cambi[j].second != kTolto) f(id, cambi[j].second);
        ++j;
        continue;
      }
      f(id, static_cast<int64_t>(WBinario::LeggiU64(voce + 4)));
    }
    for (; j < cambi.size(); ++j)
      if (cambi[j].second != kTolto) f(cambi[j].first, cambi[j].second);
  }
  // The list of a key, to change: from memory, else copied from the snapshot, else a new one
  // (with `crea`) or nullptr. Throws WFotoInversoGuasta when the snapshot's list is damaged.
  WElencoPosting* Elenco(uint32_t chiave, bool crea);
  // The ids of a key's list (empty when there is none). Throws WFotoInversoGuasta as above.
  WIds Ids(uint32_t chiave) const;
  // Calls f(key, count, last, bytes, more bytes) for every list, in ascending key order: the list's
  // coding is the first bytes followed by the second (those of a list in memory that begins in the
  // snapshot; empty otherwise).
  void PerOgniElenco(
      const std::function<void(uint32_t, int32_t, int32_t, std::string_view, std::string_view)>& f) const;

 private:
  // The position of id in the snapshot's live table, or its length.
  size_t NelTavolo(int32_t id) const noexcept;
  // While ViviInFoto: the changes' ids live and not in the table, the table's ids no longer live,
  // and the sum of the stamp's shares they add (those taken away subtracted).
  size_t viviNuovi_ = 0;
  size_t viviTolti_ = 0;
  uint64_t improntaCambi_ = 0;
};

class WLettoreBinario;

// The directory of a snapshot being written ("inverso.chiavi"), streamed: its entries go to a
// temporary sibling as the snapshot's lists are written (behind room for the header), and
// Concludi, once the snapshot is in place, writes the header the entries and the snapshot make and
// renames it over the directory. Dropped without Concludi (or when it fails), the temporary file
// is removed and the old directory stays.
class WScritturaChiavi {
 public:
  explicit WScritturaChiavi(std::filesystem::path destinazione);
  ~WScritturaChiavi();
  WScritturaChiavi(const WScritturaChiavi&) = delete;
  WScritturaChiavi& operator=(const WScritturaChiavi&) = delete;
  // One entry, in the snapshot's order, of `elenchi` in all. A failure to write is kept for Concludi.
  void Voce(size_t elenchi, uint32_t chiave, uint64_t offset);
  // Throws WErrore when the directory could not be written (the old one then stays).
  void Concludi(const std::filesystem::path& foto, int64_t coperto);

 private:
  void Svuota();
  std::filesystem::path destinazione_, temporaneo_;
  int fd_ = -1;
  int errore_ = 0;
  std::string pezzo_;
  size_t voci_ = 0, attese_ = 0;
  uint64_t primo_ = 0;
  std::optional<WBinario::Hash64InPezzi> hash_;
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
  std::vector<uint32_t> Vettore(const WMailMessage& messaggio) { return Vettore(Documento(messaggio)); }
  std::vector<uint32_t> Vettore(const WDocumentoIndice& documento);
  // The fields of a parsed message that the index reads (attachments, not inline parts).
  static WDocumentoIndice Documento(const WMailMessage& messaggio);
  // The same with the message's index text already taken (WMailMessage::TestoPerIndice).
  static WDocumentoIndice Documento(const WMailMessage& messaggio, std::string testoPerIndice);
  // Indexes or re-indexes a document (keys strictly ascending, id >= 1). The phrase cache forgets
  // the document's words.
  void Aggiungi(int32_t id, std::span<const uint32_t> chiavi);
  // The same, keeping the document's phrase words (ParoleFrase) in the phrase cache, which is
  // written before the forward log: a failure leaves the index as it was.
  void Aggiungi(int32_t id, std::span<const uint32_t> chiavi, std::string_view paroleFrase);
  // The coded words of the text phrases are looked for in: the subject, a line feed and the
  // message's index text (what the store's text callback gives). Takes no index lock.
  std::string ParoleFrase(std::string_view oggetto, std::string_view testoPerIndice);
  // Vettore(documento) and ParoleFrase(oggetto, testoPerIndice) at once, for a document that
  // Documento made from that index text. The body's words are split once for both, and each phrase
  // word keeps its term beside it (see WTestiFrase::CodificaConNote), so a body word already met is
  // looked up once instead of twice. Takes no index lock.
  std::pair<std::vector<uint32_t>, std::string> VettoreEParole(const WDocumentoIndice& documento,
                                                               std::string_view oggetto,
                                                               std::string_view testoPerIndice);
  WTestiFrase& Frasi() noexcept { return *frasi_; }
  // Marks a live document deleted; does nothing for other ids.
  void Elimina(int32_t id);
  // Writes "inverso.dat" atomically (not synced); nothing when the file already holds the maps.
  // The posting lists held in memory are then read from it (ElenchiInMemoria() is 0 after a save
  // that nothing changed beside), and the dictionary's table is written last.
  void Salva();
  // What the posting lists held in memory may take before they go to the snapshot: once an add
  // leaves more, "inverso.dat" is written and mapped again, and the lists are read from it, so that
  // a long run of adds (a first pull, an import) holds a bounded part of the index in memory.
  size_t MemoriaElenchi = size_t{1} << 20;
  // The posting lists held in memory (for tests and measurements).
  size_t ElenchiInMemoria() const;
  // The live documents' entries held in memory: all of them, or beside the snapshot's table only
  // those changed since it was written (for tests and measurements).
  size_t ViviInMemoria() const;
  // Empties the maps, the log, the dictionary and the snapshot.
  void Svuota();
  std::vector<int32_t> Id() const;
  // Whether the snapshot's lists were found through "inverso.chiavi" at opening (for tests and
  // measurements).
  bool FotoDaChiavi() const;
  // Whether the live documents are exactly these ids (given without repeats).
  bool StessiId(std::span<const int32_t> ids) const;
  // The stamp of the live documents' ids (the sum of their WBinario::QuotaId): equal to the record
  // table's WMailTable::ImprontaId when both hold the same ids.
  uint64_t ImprontaId() const;
  int Conteggio() const;
  // The largest term id a key of a non-empty posting list names, nothing for an empty index. When it
  // is not below the dictionary's count, the dictionary lost terms that the index still uses.
  std::optional<uint32_t> TermineMassimo() const;
  // Saves (ignoring a failure) and closes. Idempotent.
  void Dispose();

  // The ids in a key's posting list (deleted ids included), for searching.
  WIds Documenti(uint32_t chiave) const;
  bool Eliminato(int32_t id) const;
  uint64_t Modifiche() const noexcept { return modifiche_.load(); }
  // The term dictionary, read at its first use.
  WTermDict& Termini() const;
  // The number of terms.
  size_t ConteggioTermini() const;
  const std::filesystem::path& Cartella() const noexcept { return cartella_; }

  // Searching (WMailIndexCerca.cpp). The ids matching the query, newest (largest) first, at most
  // `limite`, each below `sotto` when given. `filtro` answers the query's folder, account, date and
  // read filters; `testo` gives the text phrases are looked for in (nothing drops the id). Both run
  // under the read lock: they must not index, delete or compact. The token is checked every 1,024
  // candidate positions (WAnnullato). Phrases are tested only when `testo` is given; they are tested
  // on the words the phrase cache holds for a document, and `testo` is asked only for documents the
  // cache lacks (its answer is then kept in the cache). So `testo` must give the same text that
  // ParoleFrase was given at indexing.
  using FiltroId = std::function<bool(int32_t)>;
  using TestoId = std::function<std::optional<std::string>(int32_t)>;
  WIds Cerca(const WMailQuery& query, int limite, std::optional<int32_t> sotto = std::nullopt,
             const FiltroId& filtro = {}, const TestoId& testo = {}, std::stop_token stop = {}) const;
  // Ascending ids of the documents holding the term (deleted ones included).
  WIds IdDelTermine(const WTermineQuery& termine) const;
  // True when the words of the text (stop words kept, at least two units each, the same split as
  // phrase words) hold the phrase consecutively.
  static bool ContieneFrase(std::string_view testo, const std::vector<std::string>& frase);
  static constexpr int PrefissoMassimo = 5000;

  // Compaction (WMailIndexCompatta.cpp). Due at 200 or more deleted documents and deleted x 20 at
  // least the live count.
  bool DaCompattare() const;
  // Rewrites the log beside searches and indexing; the write lock is held only for the swap. Gives
  // the number of deleted documents dropped: 0 when not due, when another one runs, or when the
  // index changed meanwhile (the new log is then thrown away).
  int CompattaSeServe();
  // Rewrites the log in place under the write lock, then saves the snapshot.
  void Compatta();
  // Nanoseconds the last CompattaSeServe held the write lock for its swap (for the compaction log).
  int64_t UltimoScambioNs() const noexcept { return scambioNs_.load(); }
  // Test hook: runs between the unlocked rewrite and the swap of CompattaSeServe.
  std::function<void()> PrimaDelloScambio;
  static constexpr int MinimoEliminati = 200;

  // The byte forms and loaders, public for tests and the fuzz targets.
  static std::string Intestazione();
  static std::string Fotogramma(uint8_t tipo, int32_t id, std::span<const uint32_t> chiavi);
  // The keys of a frame payload (from the kind byte on); false when they cannot be decoded.
  static bool ChiaviDelPayload(std::string_view payload, std::vector<uint32_t>& chiavi);
  // Replays the frames of a whole log held in memory from `inizio`; returns where it stopped.
  static size_t Rileggi(std::string_view log, size_t inizio, WStatoIndice& stato);
  // Loads a snapshot into the maps; gives its covered length, or nothing (maps cleared) when the
  // snapshot is missing, foreign, damaged, or covers more than `lunghezzaLog` bytes.
  [[nodiscard]] static std::optional<int64_t> CaricaFotografia(std::string_view dati, int64_t lunghezzaLog, WStatoIndice& stato);
  // The same for the file, mapped: the live and deleted tables are read, the posting lists are left
  // in the file (their key table only is read) and checked when they are used.
  [[nodiscard]] static std::optional<int64_t> MappaFotografia(const std::filesystem::path& file, int64_t lunghezzaLog,
                                                              WStatoIndice& stato);
  // With `chiavi`, the directory's entries are appended to it (for ScritturaChiavi).
  static std::string ScritturaFotografia(int64_t coperto, const WStatoIndice& stato, std::string* chiavi = nullptr);
  // The same bytes handed to `scrivi` a piece at a time (of up to about 64 KiB, or a long list's
  // bytes as they lie), as they are made; with `voce`, each list's key and offset as its entry is
  // made (with the count of lists).
  static void ScriviFotografia(int64_t coperto, const WStatoIndice& stato,
                               const std::function<void(size_t, uint32_t, uint64_t)>& voce,
                               const std::function<void(std::string_view)>& scrivi);
  // The directory of a snapshot just written to `file` (whose entries ScritturaFotografia gave), or
  // nothing when the file cannot be read back; with `soloTesta`, only what comes before the entries.
  static std::optional<std::string> ScritturaChiavi(const std::filesystem::path& file, int64_t coperto,
                                                    std::string_view voci, bool soloTesta = false);
  // Only the directory's header, from its entries' count, first offset and Hash64.
  static std::optional<std::string> TestaChiavi(const std::filesystem::path& file, int64_t coperto, size_t numero,
                                                uint64_t primo, uint64_t hashVoci);

 private:
  // The keys of document `id`'s add frame at `offset`; WDatiNonValidi when it is not one.
  std::vector<uint32_t> LeggiVettore(int64_t offset, int32_t id) const;
  // The same, and when the frame is damaged the keys whose lists hold the id (every list is read).
  // Throws WFotoInversoGuasta when a list of the snapshot is damaged.
  std::vector<uint32_t> ChiaviDi(int64_t offset, int32_t id) const;
  // The way back from a damaged snapshot or frame: the maps rebuilt from the whole log (under the
  // write lock).
  void RileggiTuttoSenzaLock(std::string_view motivo);
  // The snapshot's header and its live and deleted tables; the covered length, or nothing (maps
  // cleared).
  // With `inPosto`, a live table in ascending id order is left in the bytes (named in `inPosto`).
  static std::optional<int64_t> LeggiTestaFotografia(WLettoreBinario& l, int64_t lunghezzaLog, WStatoIndice& stato,
                                                     WFotoInverso* inPosto = nullptr);
  static bool ProvaChiavi(const std::filesystem::path& file, const struct stat& st, int64_t coperto, int32_t chiavi,
                          uint64_t tabella, WFotoInverso& foto);
  WIds CercaSenzaLock(const WMailQuery& query, int limite, std::optional<int32_t> sotto, const FiltroId& filtro,
                      const TestoId& testo, std::stop_token stop) const;
  // Runs f under the read lock; when a snapshot list turns out damaged, rebuilds from the log and
  // runs it again.
  template <class F>
  auto ConLettura(F&& f) const;
  // Vettore, with the body's keys appended by `corpo` when given.
  std::vector<uint32_t> VettoreCon(const WDocumentoIndice& documento,
                                   const std::function<void(std::vector<uint32_t>&)>& corpo);
  void AggiungiConFrase(int32_t id, std::span<const uint32_t> chiavi, const std::string_view* paroleFrase);
  WIds IdDelTermineSenzaLock(const WTermineQuery& termine) const;
  int CompattaFuoriDalLock();
  int64_t ScriviFotogramma(uint8_t tipo, int32_t id, std::span<const uint32_t> chiavi);
  // Salva's work, under a lock the caller holds; with `posti`, the dictionary's table too.
  void SalvaSenzaLock(bool posti);
  // Writes the snapshot and maps it in place of the lists in memory (under the write lock). A
  // failure is logged and leaves the lists in memory.
  void ScaricaElenchiSenzaLock();

  std::filesystem::path cartella_;
  mutable std::shared_mutex lock_;
  WStatoIndice stato_;
  mutable WFileLog log_;
  int64_t lunghezzaLog_ = 0;
  mutable std::mutex fileM_;
  // Held while the snapshot and its directory are written (saves run beside one another under the
  // read lock, and the directory's temporary file has one name).
  std::mutex salvaM_;
  mutable std::unique_ptr<WTermDict> termini_;
  mutable std::mutex terminiM_;
  std::unique_ptr<WTestiFrase> frasi_;
  // What the phrase cache's notes (VettoreEParole) were made with: the stop words and the epoch of
  // the dictionary (moved on by every emptying). Under noteM_, taken before the phrase cache's locks.
  std::mutex noteM_;
  std::shared_ptr<const WInsiemeParole> noteVuote_;
  uint64_t noteEpoca_ = 0;
  std::atomic<uint64_t> epocaTermini_{0};
  // The notes whose key the body being read (giro_) has added: an open-addressing set of
  // giro_ << 32 | note, where an entry of an earlier body is free, so that it is sized by a body's
  // distinct words rather than by the dictionary. vistiN_ counts the body's entries.
  std::vector<uint64_t> visti_;
  size_t vistiN_ = 0;
  uint32_t giro_ = 0;
  std::atomic<uint64_t> modifiche_{0};
  // The value of modifiche_ that "inverso.dat" matches; no value while it matches none.
  static constexpr uint64_t kFotoNessuna = UINT64_MAX;
  std::atomic<uint64_t> fotoAl_{kFotoNessuna};
  // The live ids in ascending order as of modifiche_ == viviAl_, for queries without terms.
  mutable std::mutex viviM_;
  mutable std::vector<int32_t> viviOrdinati_;
  mutable uint64_t viviAl_ = kFotoNessuna;
  bool chiuso_ = false;
  std::atomic<int32_t> compattando_{0};
  std::atomic<int64_t> scambioNs_{0};
};
