#pragma once
// The mirror of an IMAP account's folders in the local archive, over one signed-in connection.
//
// Each server folder has a local twin: the directory the store gives for the account's folder name
// followed by the server name's levels, holding a small ".wmailimap" file (server name, special use,
// delimiter, the UIDVALIDITY seen last, the highest UID stored). A folder is synchronised in three
// steps the engine drives: PreparaCartellaAsync (EXAMINE, UIDVALIDITY check, UID SEARCH of the new
// UIDs, batches), ScaricaLottoAsync (one batch downloaded and stored; the batches of one plan may run
// on several connections at once, each with its own WImapSync) and ConcludiCartellaAsync (highest
// UID saved, flags and labels realigned, copies of vanished messages removed).
// ApplicaAzioniAsync replays the account's queued offline actions before the folders are synced.
//
// Threads: one WImapSync serves one connection and one task at a time; the plan's own mutex guards
// what several downloaders share. Events are raised on the task that runs the step. The one thread
// of its own is the download of the next batch that ScaricaLottoAsync may begin while it stores the
// current one; every other step waits for that download first.
//
// Failures: every IMAP failure (WImapException, time-out, connection, cancellation) propagates out
// of the step that met it; the state file's highest UID moves only at conclusion, so a pass that
// stops half-way is resumed by the next one without downloading anything twice. A message the
// server does not deliver although its answer ends OK holds the highest UID below it (and keeps the
// CONDSTORE shortcut from being written), so later passes ask for it until it arrives or goes; one
// still missing after GiriMancanti passes (counted in ".wmailimapmancanti") no longer holds the
// highest UID nor the shortcut, with a log line, but is still asked for once on every later pass
// (one search and one fetch for all such messages of the folder), until it arrives, is found
// stored, or the server no longer lists it.

#include <cstdint>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailRecord.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/imap/WImapTettoByte.h"

class WMailStore;
struct WMailAzione;

// The result of one folder's pass.
struct WImapEsitoSync {
  std::string Cartella;     // the folder's server name
  int32_t Nuovi = 0;        // messages stored as new
  int32_t Flag = 0;         // flag changes plus label changes applied to local copies
  int32_t Tolti = 0;        // local copies removed because their message is gone
  uint32_t UidValidity = 0;
  uint32_t Ultimo = 0;      // highest UID stored locally after the pass
  bool Riscaricata = false; // the UIDVALIDITY had changed and the local copies were dropped
  // New messages the server left out of its answers (or gave without UID or body) although asked
  // for twice: the folder's highest UID stays below the first of them, so the next pass asks again.
  int32_t Mancanti = 0;
  // Of those, the ones missing for GiriMancanti passes in a row or more: no longer waited for (the
  // highest UID and the flags of the messages above them move on), still asked for on every pass.
  int32_t NonPiuAttesi = 0;

  bool Cambiamenti() const noexcept { return Nuovi > 0 || Flag > 0 || Tolti > 0 || Riscaricata; }
  // "INBOX: 3 nuovi, 1 flag, 0 tolti" (+ ", 2 non consegnati dal server") (+ ", 1 non piu' attesi")
  // (+ " (UIDVALIDITY cambiato: cartella riscaricata)")
  std::string ToString() const;
  bool operator==(const WImapEsitoSync&) const = default;
};

// The batches a folder's new messages are downloaded in, newest first and each ascending, cut as
// WImapSync::Lotti cuts them, held in little memory: the new UIDs as runs of consecutive UIDs (a
// first pass's are mostly a single run, however large the folder) or, where the runs would take
// more, as a plain array; each batch as the position of its lowest UID among them, with the bytes
// the server reported for it. A batch's UIDs are made when asked for. Read-only once made: any
// number of threads may read it at once.
class WImapLotti {
 public:
  struct Byte {
    int64_t Tutti = 0;    // the bytes of the whole batch
    int64_t Massimo = 0;  // of its largest message
  };
  class const_iterator {
   public:
    using value_type = std::vector<uint32_t>;
    using reference = std::vector<uint32_t>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    const_iterator() = default;
    const_iterator(const WImapLotti* l, size_t i) : l_(l), i_(i) {}
    std::vector<uint32_t> operator*() const { return (*l_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto c = *this;
      ++i_;
      return c;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const WImapLotti* l_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::vector<uint32_t>;

  WImapLotti() = default;
  // `nuovi` ascending, `dimensioni` their sizes in the same order (missing ones count 0).
  WImapLotti(const std::vector<uint32_t>& nuovi, const std::vector<int64_t>& dimensioni, size_t massimoMessaggi,
             int64_t massimoByte);

  size_t size() const noexcept { return inizi_.size(); }
  bool empty() const noexcept { return inizi_.empty(); }
  // The UIDs of batch i, ascending.
  std::vector<uint32_t> operator[](size_t i) const;
  std::vector<uint32_t> front() const { return (*this)[0]; }
  std::vector<uint32_t> back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The lowest UID of batch i and how many it holds.
  uint32_t Primo(size_t i) const { return Uid(inizi_[i]); }
  size_t Messaggi(size_t i) const { return Fine(i) - inizi_[i]; }
  // Whether `lotto` is batch i exactly.
  bool Uguale(size_t i, const std::vector<uint32_t>& lotto) const;
  const Byte& ByteDi(size_t i) const { return byte_[i]; }
  // Every UID of every batch.
  size_t Totale() const noexcept { return totale_; }
  // The heap bytes this holds (for tests and measurements).
  size_t ByteTenuti() const noexcept {
    return serie_.capacity() * sizeof(Serie) + uid_.capacity() * sizeof(uint32_t) +
           inizi_.capacity() * sizeof(uint32_t) + byte_.capacity() * sizeof(Byte);
  }
  bool operator==(const std::vector<std::vector<uint32_t>>& altri) const;

 private:
  struct Serie {
    uint32_t Primo;      // its lowest UID
    uint32_t Posizione;  // the position of that UID among all
  };
  uint32_t Uid(size_t posizione) const;
  size_t Fine(size_t i) const { return i == 0 ? totale_ : inizi_[i - 1]; }
  std::vector<Serie> serie_;
  std::vector<uint32_t> uid_;    // every UID, when runs would take more
  std::vector<uint32_t> inizi_;  // batch by batch, the newest first: the position of its lowest UID
  std::vector<Byte> byte_;       // batch by batch
  size_t totale_ = 0;
};

// The plan of one folder's pass: made by PreparaCartellaAsync, handed to the other two steps.
// Not copyable (it owns the mutex its downloaders share).
struct WImapPianoCartella {
  WImapCartella Cartella;
  std::string Percorso;                 // the local folder's relative path
  std::filesystem::path FileStato;      // absolute path of its ".wmailimap"
  WImapStatoCartella StatoCartella;     // what EXAMINE returned
  WImapEsitoSync Esito;                 // being filled; guarded by Mutex
  uint32_t Ultimo = 0;                  // highest local UID when the pass began (0 after a reset)
  uint32_t UltimoNuovo = 0;             // highest new UID, 0 when none
  // UID-0 local copies by Message-ID (several may share one); guarded by Mutex. A copy is bound to a
  // server message only when its size matches too, and then leaves the map: one file, one UID.
  std::multimap<std::string, WMailRecord> InAttesa;
  // Newest batch first, each ascending, with the bytes the server reported for each; read-only
  // once the plan is made.
  WImapLotti Lotti;
  std::filesystem::path FileModifiche;          // absolute path of its ".wmailimapmod"
  // The server reported nothing changed since the last complete comparison (CONDSTORE): nothing is
  // fetched or compared, no record read.
  bool Invariata = false;
  // Only flags can have changed, since this mod-sequence (CONDSTORE): only those messages are
  // fetched. 0: every message is compared.
  uint64_t CambiatiDopo = 0;
  bool EtichettePrima = false;                  // with CambiatiDopo: some server message had labels
  uint32_t UltimoTrovato = 0;                   // highest UID the search answered above Ultimo
  bool Cercato = false;  // that search ran: the server held no UID above UltimoTrovato (and Ultimo)
  // The UIDs above Ultimo the copies here had before that search (given back by a replay's move),
  // ascending: a copy the program stores with a UID while the pass runs (a draft saved, a message
  // sent) is not among them.
  std::vector<uint32_t> SopraPrima;
  // New UIDs asked for twice that the server did not deliver (or once, for a late one); guarded
  // by Mutex.
  std::set<uint32_t> Mancanti;
  // What ".wmailimapmancanti" held when the pass began (for this UIDVALIDITY), and whether it was there.
  std::map<uint32_t, int> MancantiPrima;
  bool FileMancanti = false;
  // The UIDs at or below Ultimo the server withheld for GiriMancanti passes or more that it still
  // lists and that have no local copy: asked for again in this pass's batches, each once. One leaves
  // the set when it is stored; guarded by Mutex.
  std::set<uint32_t> Tardivi;
  int32_t Totale = 0;
  int32_t Scaricati = 0;                // guarded by Mutex
  std::unique_ptr<std::mutex> Mutex = std::make_unique<std::mutex>();
};

class WImapSync {
 public:
  static constexpr const char* NomeFileStato = ".wmailimap";
  static constexpr const char* NomeFileModifiche = ".wmailimapmod";
  static constexpr const char* NomeFileMancanti = ".wmailimapmancanti";
  // Passes in a row a new UID the server does not deliver holds the folder back; after them it is
  // only asked for again on each pass.
  static constexpr int GiriMancanti = 3;
  static constexpr size_t LottoMassimoMessaggi = 50;
  static constexpr int64_t LottoMassimoByte = 4'194'304;

  // The content of one state file; all nothing and 0 when the file is missing.
  struct Stato {
    std::optional<std::string> Nome;
    std::optional<std::string> Uso;
    std::optional<std::string> Delimitatore;
    uint32_t Validita = 0;
    uint32_t Ultimo = 0;
    bool operator==(const Stato&) const = default;
  };

  // What the server reported of a folder (EXAMINE with CONDSTORE) when a pass began that then
  // compared its messages with nothing pending locally: kept beside the state file, in
  // ".wmailimapmod", so that the next pass finding the same values (and the same highest stored
  // UID) need not compare again. A cache only: missing, damaged or not matching, the full comparison
  // runs; it is removed before a queued action of the folder leaves the log.
  struct Modifiche {
    uint32_t Validita = 0;
    uint32_t UidNext = 0;
    int32_t Esistenti = 0;
    uint64_t ModSeq = 0;
    uint32_t Ultimo = 0;      // the state file's highest UID
    bool Etichette = false;   // some server message had labels
    bool operator==(const Modifiche&) const = default;
  };
  // Nothing when the file is missing or damaged in any way (checked by its last line).
  static std::optional<Modifiche> LeggiModifiche(const std::filesystem::path& file);
  // Replaces the file whole, synced.
  static void ScriviModifiche(const std::filesystem::path& file, const Modifiche& m);
  // Removes the local folder's file, the removal made durable; never fails on a missing file.
  static void DimenticaModifiche(const std::filesystem::path& cartella);

  // The new UIDs the server did not deliver, each with the passes in a row it was missing, kept
  // beside the state file for one UIDVALIDITY: "uidvalidity=V" then "U N" lines. Missing,
  // damaged lines or another UIDVALIDITY: nothing (each counts from the start again).
  static std::map<uint32_t, int> LeggiMancanti(const std::filesystem::path& file, uint32_t validita);
  // Replaces the file whole, synced; removes it when `mancanti` is empty.
  static void ScriviMancanti(const std::filesystem::path& file, uint32_t validita,
                             const std::map<uint32_t, int>& mancanti);

  // --- State files and folder mapping (static) ---
  static Stato LeggiStato(const std::filesystem::path& file);
  // Replaces the file whole, synced. A name or delimiter holding CR or LF would split its line and
  // corrupt the file: it is refused with WArgomentoNonValido and the old file stays.
  // The text ScriviStato writes.
  static std::string TestoStato(const std::optional<std::string>& nome, const std::optional<std::string>& uso,
                                const std::optional<std::string>& delimitatore, uint32_t validita, uint32_t ultimo);
  static void ScriviStato(const std::filesystem::path& file, const std::optional<std::string>& nome,
                          const std::optional<std::string>& uso, const std::optional<std::string>& delimitatore,
                          uint32_t validita, uint32_t ultimo);
  // The file's lines (LF, CR LF or CR ends); I/O failures are retried up to 6 reads while the file
  // exists (sleeps 20, 40, 80, 160, 320 ms).
  static std::vector<std::string> LeggiRighe(const std::filesystem::path& file);
  // Name ("" for nothing), special use and delimiter of a local folder's state file.
  static WImapInfoCartella InfoCartella(const std::filesystem::path& cartella);
  // Creates the directory when missing; writes a state file for a local-only folder only when the
  // directory has none.
  static void SegnaCartellaLocale(const std::filesystem::path& cartella, const std::optional<std::string>& uso);
  // The local twin of a folder the server lists, before its first pass: the directory and a state
  // file with the server's name, special use and delimiter (no UIDVALIDITY, nothing stored), made
  // only when the directory has no state file yet; true when made. A name holding CR or LF is
  // refused as ScriviStato refuses it.
  static bool SegnaCartellaServer(const std::filesystem::path& cartella, const WImapCartella& server);

  // Batches of `nuovi` (ascending) by their sizes: walked from the highest UID down, a batch closes
  // at `massimoMessaggi` UIDs or when the next size would take it above `massimoByte`; each batch
  // ascending, the newest first. A UID without a size counts 0 bytes.
  static std::vector<std::vector<uint32_t>> Lotti(const std::vector<uint32_t>& nuovi,
                                                  const std::map<uint32_t, int64_t>& dimensioni,
                                                  size_t massimoMessaggi = LottoMassimoMessaggi,
                                                  int64_t massimoByte = LottoMassimoByte);
  // The same with the sizes given in the order of `nuovi` (missing ones count 0).
  static std::vector<std::vector<uint32_t>> Lotti(const std::vector<uint32_t>& nuovi,
                                                  const std::vector<int64_t>& dimensioni,
                                                  size_t massimoMessaggi = LottoMassimoMessaggi,
                                                  int64_t massimoByte = LottoMassimoByte);
  // The bytes a download of `lotto` (one batch of the plan, or part of one) may bring, by the
  // sizes the server reported: the batch's whole, or for part of it at most its largest message
  // each. 0 when the plan holds no sizes for it.
  static int64_t ByteAttesi(const WImapPianoCartella& piano, const std::vector<uint32_t>& lotto);

  // --- One connection's synchronisation ---
  // `account`: the account's folder name in the archive (the first level of its local folders).
  // The client and the store must outlive this object.
  WImapSync(WImapClient& client, WMailStore& store, std::string account);

  // Set by the engine for Gmail accounts: Gmail label → local label, local label → Gmail label.
  std::function<std::string(const std::string&)> EtichettaDaGmail;
  std::function<std::string(const std::string&)> EtichettaPerGmail;
  // The ceiling on the message bytes the account's downloads hold between network and store,
  // shared with its other connections (set by the engine; nothing: no ceiling). Every batch takes
  // its share before its FETCH goes out and gives it back once stored; the next batch is fetched
  // ahead only when its share fits at once. Must outlive the downloads; set between steps only.
  WImapTettoByte* Tetto = nullptr;
  // Most bytes (by the reported sizes) and most messages of one batch a plan is cut into.
  int64_t LottoByte = LottoMassimoByte;
  size_t LottoMessaggi = LottoMassimoMessaggi;

  // (server name, new messages handled so far, their total)
  WEvento<const std::string&, int32_t, int32_t> Avanzamento;
  // The text of each offline action given up: "<Tipo> uid <Uid> in <Cartella>: <reason>".
  WEvento<const std::string&> AzioneScartata;
  // The folders (archive paths, in the order met) where the last ApplicaAzioniAsync gave up an
  // action the server refused or kept failing, so that the user is told once for the replay.
  std::vector<std::string> CartelleScartate;
  // The clock of the retry waits (set by the engine; the system's by default). Must outlive this.
  const WOrologio* Orologio = &WOrologio::Sistema();

  bool ConGmail() const;
  // The labels of a server message: keywords, then (on Gmail) its Gmail labels mapped to local
  // names, duplicates (ignoring case) dropped.
  std::vector<std::string> EtichetteServer(const std::vector<std::string>& parole,
                                           const std::vector<std::string>& gmail) const;

  WImapPianoCartella PreparaCartellaAsync(const WImapCartella& cartella, std::stop_token st);
  // Downloads `lotto` and stores it. A UID of the batch the answer leaves out (or gives without its
  // UID or its body) is asked for once more on this connection; one still missing then joins the
  // plan's Mancanti, and the conclusion keeps the folder's highest UID below it. A late one (of the
  // plan's Tardivi) is asked for once only. With a `prossimo` batch of the same plan, that batch's download
  // begins on this connection as soon as this one's is complete and runs while this one is stored;
  // the next call with exactly that batch and plan takes it (a call with another batch leaves it
  // for later, or with a ceiling drops it, since nothing is held while waiting for room; the other
  // steps, FermaAnticipo and the destructor drop it). At most two batches are held at once. The downloaded bytes are only memory until their batch is stored, so a kill at any
  // point loses nothing that was stored. The plan must outlive the download begun for it; its
  // failure is thrown by the call that takes it.
  void ScaricaLottoAsync(WImapPianoCartella& piano, const std::vector<uint32_t>& lotto, std::stop_token st,
                         const std::vector<uint32_t>& prossimo = {});
  WImapEsitoSync ConcludiCartellaAsync(WImapPianoCartella& piano, std::stop_token st);
  // Waits for a batch download begun by ScaricaLottoAsync and drops it. Never fails.
  void FermaAnticipo() noexcept;
  ~WImapSync();

  // Replays the account's queued offline actions folder by folder; returns how many left the log
  // (applied or discarded). A refusal the server may lift later ([UNAVAILABLE], [INUSE], [LIMIT],
  // [SERVERBUG], [OVERQUOTA]) of a command keeps its actions queued, counted and waiting
  // (WMailAzione::Rinviata), with the folder's later actions on the same messages; the others still
  // go. An action that has failed so TentativiMassimi times is given up; another refusal discards
  // only the actions it answered, and the folder's others still go. A folder whose UIDVALIDITY
  // changed since its state file was written, or that the server opens read-only, has its actions
  // discarded unsent, as has a flag or keyword change outside the folder's PERMANENTFLAGS (the
  // server would answer OK and keep nothing). Each discarded action is told (AzioneScartata).
  // Actions queued after a move under the moved UID (flags, labels, a further move, a deletion for
  // good) follow the server's copy: queued again under its new UID and replayed in the same run.
  int ApplicaAzioniAsync(std::stop_token st);

  // The discard text of an action.
  static std::string TestoScarto(const WMailAzione& azione, const std::string& motivo);

 private:
  struct Anticipo;
  void ApriAsync(WImapPianoCartella& piano, std::stop_token st);
  // With a ceiling, `quota` holds the batch's share on return.
  std::vector<WImapMessaggio> ScaricaAsync(WImapPianoCartella& piano, const std::vector<uint32_t>& lotto,
                                           std::stop_token st, WImapTettoByte::Quota& quota);
  // Waits for the download under way, if any (it stays, complete, for a later call).
  void AttendiAnticipo() noexcept;
  // Aligns the local copies' flags and labels with the server's and removes the copies of vanished
  // messages; with piano.CambiatiDopo, of the messages changed since (or, when their labels leave
  // the outcome open, of all of them). The values a later pass may trust when they hold; nothing
  // when copies were left alone for queued actions.
  std::optional<Modifiche> AllineaFlagAsync(WImapPianoCartella& piano, uint32_t ultimo, std::stop_token st);
  std::set<uint32_t> UidInSospeso(const std::string& percorso);
  // Applies one series of like actions; for a move, returns the server's new UID of each moved UID
  // and gives in `seguito` the flag changes the copies need, queued in the log.
  std::map<uint32_t, uint32_t> ApplicaGruppoAsync(const std::vector<WMailAzione>& gruppo, std::stop_token st,
                                                  std::vector<WMailAzione>& seguito);
  // After a move's series (`mappa`: the server's new UID of each moved UID): its copies still here
  // in the source under the moved UID go to the target, without a UID.
  void PortaCopieRimaste(const std::vector<WMailAzione>& serie, const std::map<uint32_t, uint32_t>& mappa);
  // `delServer`: the server refused them (their folder joins CartelleScartate); otherwise no server
  // copy was known to send them to.
  void Scarta(const std::vector<WMailAzione>& azioni, const std::string& motivo, std::vector<WMailAzione>& fatte,
              bool delServer = true);
  // The moves among `azioni` that the server refused: each moved copy still waiting for its server
  // copy (at the target, UID 0) goes back to the folder and UID the server keeps the mail under.
  void RimettiSpostate(const std::vector<WMailAzione>& azioni);
  // Sends the flag and label actions queued under the old UID of mail whose move is done to the
  // record's folder and UID, or, while the copy waits for a move on, to that move's source; in
  // `tutte` and in the log.
  void Riporta(std::vector<WMailAzione>& tutte, const std::string& conto);
  // Takes the actions queued after a move under a moved UID out of `gruppo` (from `da`) and queues
  // them again under the server copy's UID in `destinazione`; returns those queued again.
  std::vector<WMailAzione> Segui(std::vector<WMailAzione>& gruppo, size_t da, const std::string& destinazione,
                                 const std::map<uint32_t, uint32_t>& spostati, std::vector<WMailAzione>& fatte);
  // The same for the actions of the moved mail queued in `cartella` under a moved UID after the
  // replay read the log (those not among `letti`, the folder's actions it read): queued again for
  // the server's copy and taken out of the log now; returns those queued again.
  std::vector<WMailAzione> SeguiArrivate(const std::string& cartella, const std::multiset<WMailAzione>& letti,
                                         const std::vector<WMailAzione>& serie, const std::string& destinazione,
                                         const std::map<uint32_t, uint32_t>& spostati);
  std::string PercorsoAccount();

  WImapClient& client_;
  WMailStore& store_;
  std::string account_;
  std::unique_ptr<Anticipo> anticipo_;  // the next batch, downloading or downloaded
};
