#pragma once
// The local mail archive of one profile: one directory per folder level, one "<id>.eml" file per
// message, and the hidden data folder ".wmail" with the record table ("tabella.log"), the id counter
// ("next.id"), the full-text index ("indice/") and the offline action log ("azioni.log").
//
// Thread-safe. Lock order: the store lock (re-entrant) first, then at most one of the record table's,
// the id counter's or the index's own locks; the action log is never used under the store lock.
// Message files are written and parsed outside the store lock, so large messages do not hold up the
// other threads (sync connections, the job runner, the watcher's timer).
//
// Mail is private: message files are created 0600 and folder directories 0700. A message file only
// ever appears under its final name once it is complete (it is written under a ".tmp-" name first),
// so an interrupted save never leaves a truncated message for reconciliation to pick up. Files and
// folders are moved with a no-replace rename: an existing file is never overwritten. Relative folder
// paths given by callers are checked: no empty, "." or ".." component, no backslash or NUL.

#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailIdCounter.h"
#include "mail/archive/WMailRecord.h"
#include "mail/archive/WMailTable.h"

class WMailIndex;
class WMailMessage;
namespace detail {
struct StampeElenco;
struct StampeNote;
}
class WOsservatoreArchivio;

// The outcome of one reconciliation.
struct WRiconciliazione {
  int32_t Aggiunti = 0;    // files that got a new record
  int32_t Modificati = 0;  // files whose content changed (record and index entry rebuilt)
  int32_t Spostati = 0;    // files found in another folder than their record said
  int32_t Rimossi = 0;     // records whose file is gone
  int32_t Totale() const noexcept { return Aggiunti + Modificati + Spostati + Rimossi; }
  // "aggiunti 1, modificati 0, spostati 0, rimossi 2"
  std::string ToString() const;
  bool operator==(const WRiconciliazione&) const = default;
};

// What the archive watcher did since it started: its passes (one per burst of events, once the
// quiet delay ran out) and the passes that reconciled the whole archive because a changed path was
// not as the store itself had left it.
struct WStatoOsservatore {
  int64_t Passate = 0;
  int64_t Riconciliazioni = 0;
  // Checks of the paths named so far, made while a long burst was still going on, so that the
  // list of paths stays short (they are not passes: the burst's pass comes after its quiet delay).
  int64_t Anticipati = 0;
  bool operator==(const WStatoOsservatore&) const = default;
};

// One message file found on disk.
struct WFileEml {
  std::string Percorso;            // absolute
  std::string Cartella;            // folder path relative to the root, "/"-joined, "" for the root
  std::string Nome;                // file name
  int64_t Dimensione = 0;
  int64_t ModificaTick = 0;        // last write, UTC ticks
};

// One message of a batch save: its bytes (which must outlive the call), server UID, flags and labels.
struct WMailDaSalvare {
  std::string_view Byte;
  uint32_t Uid = 0;
  WMailFlags Flag = WMailFlags::Nessuno;
  std::vector<std::string> Etichette;
};

class WMailStore {
 public:
  static constexpr const char* CartellaDati = ".wmail";
  // The size of a record whose batch save is still writing its file.
  static constexpr int64_t DimensioneInSospeso = -1;

  // Makes the root absolute, creates ".wmail" (and missing parents, 0700) and opens the record
  // table, the id counter, the index and the action log.
  explicit WMailStore(const std::filesystem::path& radice);
  ~WMailStore();
  WMailStore(const WMailStore&) = delete;
  WMailStore& operator=(const WMailStore&) = delete;

  const std::filesystem::path& Radice() const noexcept { return radice_; }
  WMailTable& Tabella() noexcept { return *tabella_; }
  WMailIndex& Indice() noexcept { return *indice_; }
  WMailAzioni& Azioni() noexcept { return *azioni_; }

  // The relative path of a folder, creating every missing level directory with its ".wmailfolder".
  // `primo` is the account's folder name, `livelli` the server folder's levels. Names are escaped
  // with WFolderName, so "..", "/" or NUL in a server's name stay inside one directory name. Throws
  // WArgomentoNonValido "nome di cartella vuoto" for an empty level before creating anything.
  std::string Cartella(std::string_view primo, const std::vector<std::string>& livelli = {});
  // The absolute directory of a relative folder path (the root for ""). Throws WArgomentoNonValido
  // "percorso di cartella non valido" for a path that could leave the archive.
  std::filesystem::path PercorsoAssoluto(std::string_view relativo) const;

  // Stores a new message: id and folder under the lock, file written (atomically and synced when
  // `atomico`) and parsed without it, record and index entry under it again. Returns the record.
  WMailRecord Salva(std::string_view primo, const std::vector<std::string>& livelli, std::string_view byte,
                    uint32_t uid, WMailFlags flag, bool atomico, const std::vector<std::string>& etichette = {});
  // The message Salva stored in `cartella` with `uid` during this session, while it is still there
  // under that UID: a copy the program itself put on the server (a draft saved, a sent message),
  // which a pass of that folder that listed the folder's UIDs before it was stored must not
  // download as a new message.
  std::optional<int32_t> SalvatoConUid(std::string_view cartella, uint32_t uid) const;
  // No message stored from now on gets an id below this one (ids only rise): the messages stored
  // since a moment are those whose id is at least what this gave then.
  int32_t IdSuccessivo();
  // Salva for a copy the program itself put on the server with the UID the server gave it (a draft
  // saved, a message sent). A pass of that folder may have stored the same UID from the server
  // first (it listed the folder after the copy got there): that record, when it is the same message
  // (same Message-ID), is given back and nothing is stored twice.
  WMailRecord SalvaCopiaConUid(std::string_view primo, const std::vector<std::string>& livelli, std::string_view byte,
                               uint32_t uid, WMailFlags flag, bool atomico);
  // Stores several new messages into one folder, with the guarantees of Salva but one sync of the
  // folder for the whole batch: every message first gets a pending record (Dimensione
  // DimensioneInSospeso, with its UID, flags and labels), then each file is written (and synced when
  // `atomico`) and given its final name, then the folder entry reaches the device once, and only
  // then are the records completed (in one append) and the index entries written, in the batch's
  // order; a record moved meanwhile has its file carried to the folder it went to. Ids rise in the
  // batch's order. When a message fails, the ones before it are still stored (records and index
  // entries included), the failed one leaves no record and the later ones are not attempted; the
  // error is then thrown. A message whose UID Salva stored in this folder during the session (see
  // SalvatoConUid) is left out.
  std::vector<WMailRecord> SalvaLotto(std::string_view primo, const std::vector<std::string>& livelli,
                                      std::span<const WMailDaSalvare> messaggi, bool atomico);
  // The text phrases are looked for in: the record's subject, a line feed and the index text of the
  // message file; nothing without a record or a readable file. The text callback of phrase searches
  // (the index's phrase cache holds the same words for every message the store indexed).
  std::optional<std::string> TestoFrase(int32_t id) const;
  // The message's bytes. WNonTrovato "mail <id> non in archivio" without a record. A message of a
  // batch still being stored (its record pending, its file not named yet) is read once its file is
  // there (within a minute; after that the file's absence is the failure).
  std::string Leggi(int32_t id) const;
  // The header block (blank line excluded), or the first `limite` bytes when it is longer.
  std::string LeggiIntestazioni(int32_t id, int limite) const;
  // Deletes file, record and index entry; nothing for an unknown id.
  void RimuoviMail(int32_t id);
  void ImpostaUid(int32_t id, uint32_t uid);
  void ImpostaFlag(int32_t id, WMailFlags flag);
  void ImpostaEtichette(int32_t id, const std::vector<std::string>& etichette);
  // The flags `flag` and the labels `etichette` (each when given) in one record write, made only
  // while the record still has the flags `flagPrima` and the labels `etichettePrima`: a change made
  // since they were read is kept. False when the record is gone or was changed.
  bool ImpostaSeInvariato(int32_t id, WMailFlags flagPrima, const std::vector<std::string>& etichettePrima,
                          std::optional<WMailFlags> flag, const std::optional<std::vector<std::string>>& etichette);
  // Moves the message file into the target folder without replacing a file there; the record gets
  // the target, the UID and the new last-write time. The same folder returns the record unchanged.
  // A record SalvaLotto is still completing gets the target at once and its file when completed.
  WMailRecord Sposta(int32_t id, std::string_view destinazione, uint32_t uid);
  // ImpostaFlag for several messages with one append to the record table: each pair is an id and
  // its new flags. Unknown ids and unchanged flags are passed over. Returns the records written.
  std::vector<WMailRecord> ImpostaFlagTutti(std::span<const std::pair<int32_t, WMailFlags>> flag);
  // The flag `flag` put on (`metti`) or taken off each message `ids`, read and written under the
  // store's lock, so that two changes of other flags made at once on one message both stay. Unknown
  // ids and messages already so are passed over. Returns the records written.
  std::vector<WMailRecord> CambiaFlagTutti(std::span<const int32_t> ids, WMailFlags flag, bool metti);
  // Sposta (UID 0) for several messages, with one append to the record table for all the records
  // after their files were moved (a record SalvaLotto is still completing as Sposta says). Unknown
  // ids, messages already in the target and messages whose file is gone are passed over. When a
  // file cannot be moved, the records of the files moved before it are still written, then the
  // error is thrown, or kept in `errore` when given (the records written are returned then).
  // Returns the records written, in the order of `ids`.
  std::vector<WMailRecord> SpostaTutti(std::span<const int32_t> ids, std::string_view destinazione,
                                       std::exception_ptr* errore = nullptr);
  // Renames the folder's last level (its subfolders and messages move with it); returns the new
  // relative path. A case-only change passes through a ".rinomina-" directory.
  std::string RinominaCartella(std::string_view relativo, std::string_view nuovoNome);
  // Deletes the folder with its subfolders and messages; returns the records removed. The empty
  // path (the whole archive) is refused with WArgomentoNonValido.
  int EliminaCartella(std::string_view relativo);

  // Labels trimmed, without empty ones, the first spelling of each (ignoring case) kept in order.
  static std::vector<std::string> Etichette(const std::vector<std::string>& etichette);
  // Same count and every label of `a` in `b`, ignoring case and order.
  static bool UgualiEtichette(const std::vector<std::string>& a, const std::vector<std::string>& b);

  // Reconciliation with the disk, under the store lock for its whole run. A file moved by hand to
  // another folder keeps its id, flags and labels but loses its server UID: that UID belongs to the
  // old folder's numbering, and keeping it would let a later sync overwrite or delete the message.
  // Files are compared with the table's columns; only a record that changes is read. Each pass keeps
  // the stamps of the folders it found (".wmail/cartelle.stato": device, inode and last change of
  // each directory, and its count of message files). With `rapida` (the start-up's pass), a folder
  // whose stamp is unchanged and that still holds as many records as it had files is not read: a
  // file added, removed, renamed or moved in or out changes its folder's stamp, but a file rewritten
  // in place does not (the watcher sees that one while the program runs). A folder directory whose
  // name is not UTF-8 (renamed by hand) is renamed first to one that is (its UTF-8 sequences kept,
  // other bytes read as Windows-1252, with the clash suffix when the name is taken), since a record's
  // folder is text: its messages are then found in it as moved.
  WRiconciliazione Riconcilia(bool rapida = false);
  // The folders the last reconciliation read and those it passed over by their stamp.
  std::pair<int, int> CartelleUltimaRiconciliazione() const;
  // The folders' stamps the last reconciliation kept, read once for a walk of the tree: a folder
  // whose directory still has its stamp (no entry added, removed or renamed in it since) has the
  // subfolders that pass found, so a folder of 100,000 messages need not be listed to learn that.
  class CartelleNote {
   public:
    // The names of the subfolders of `relativo` ("account/INBOX"), whose directory is `percorso`,
    // as the last reconciliation found them (links to folders are never among them: that pass does
    // not follow links); none when the stamp differs or was not kept.
    std::optional<std::vector<std::string>> Sottocartelle(const std::filesystem::path& percorso,
                                                          std::string_view relativo) const;

   private:
    friend class WMailStore;
    std::shared_ptr<const detail::StampeNote> note_;
  };
  CartelleNote LeggiCartelleNote() const;
  // Indexes the records the index lacks and drops index entries without a record; progress gets
  // (done, total) every 64 messages and at the end. Returns the records that were missing. A term
  // dictionary whose bytes no longer match its table's checks empties the index first, so that every
  // record is indexed again.
  int AllineaIndice(const std::function<void(int, int)>& progresso = {}, std::stop_token stop = {});
  // Indexes again, in place, the records of these ids from their files (an id without a record or
  // a file is passed over), with progress as AllineaIndice gives it; returns the records indexed.
  int IndicizzaDiNuovo(std::span<const int32_t> ids, const std::function<void(int, int)>& progresso = {},
                       std::stop_token stop = {});
  // Sets Allegati on records the index knows to have attachments; returns the records changed.
  int CompletaAllegati();
  // Fills A where it is nothing, from the first 64 KiB of each file; returns the records changed.
  int CompletaDestinatari(std::stop_token stop = {});
  // Watches the archive tree; `ritardoMs` after the last of a burst of changes the timer thread
  // checks the changed paths against what the store itself wrote there (its own saves, moves,
  // deletions and folder changes are no news), reconciles when one differs and, for a non-empty
  // result, calls `richiamo` (on that thread; it must not stop the watcher or dispose the store,
  // which wait for that thread). Replaces a running watcher.
  void AvviaOsservazione(std::function<void(const WRiconciliazione&)> richiamo, int ritardoMs);
  void FermaOsservazione();
  WStatoOsservatore StatoOsservatore() const;
  // The message of the last failed watcher-started reconciliation.
  std::optional<std::string> UltimoErrore() const;

  // Every message file under the root outside ".wmail", sorted by full path.
  std::vector<WFileEml> ElencoEml() const;
  // The id a file name stands for: "<digits>.eml" with a value above 0, in canonical form (no leading
  // zero).
  static std::optional<int32_t> IdDaNome(std::string_view nome);
  // A new file keeps the id of its name only below this bound; above it, it gets a new id like any
  // foreign name, so that one file cannot raise the counter to the end of the id range.
  static constexpr int32_t IdMassimoDaNome = 1'000'000'000;

  // Stops the watcher, closes the table and the index (which saves it). Idempotent.
  void Dispose();

  // Test hook: runs after a saved message's file is complete, before its record is written.
  std::function<void(const std::filesystem::path&)> DopoScrittura;
  // Test hook: runs on the writing thread as ImpostaFlag, ImpostaEtichette or ImpostaSeInvariato
  // begins, before the store's lock is taken (another writer may change the message in it).
  std::function<void(int32_t id)> PrimaDiImpostare;

 private:
  friend class WOsservatoreArchivio;
  std::string TrovaOCrea(const std::filesystem::path& padre, std::string_view nome);
  // The record of a message to read, once its file is there (see Leggi). WNonTrovato without one.
  WMailRecord DaLeggere(int32_t id) const;
  // The record of a message file, as Salva builds it (flags, UID and labels left empty).
  WMailRecord Registra(int32_t id, std::string_view cartella, const std::filesystem::path& file,
                       std::string_view byte) const;
  WMailRecord& ConAllegati(WMailRecord& r, const WMailMessage& m) const;
  // Indexes the message with its phrase words (`oggetto` is the record's subject).
  void Indicizza(int32_t id, const WMailMessage& m, std::string_view oggetto);
  // The keys and the phrase words of a message, computed without any lock.
  std::pair<std::vector<uint32_t>, std::string> VociIndice(const WMailMessage& m, std::string_view oggetto);
  // One pass of the watcher over the paths its events named (`tutto`: events were lost).
  void EseguiDaOsservatore(const std::function<void(const WRiconciliazione&)>& richiamo,
                           const std::vector<std::string>& toccati, bool tutto);
  // True when the path (absolute) is as the store left it, as far as reconciliation could tell:
  // a message file with its record in that folder, size and last write; a folder whose message
  // files all are; nothing where no record expects a file. Caller holds the store lock.
  bool ComeLasciato(const std::string& percorso) const;
  // The check of a burst's paths so far, while the burst goes on (takes the store lock): true when
  // every one is as the store left it; false, a failure included, when the burst's pass must
  // reconcile the whole archive.
  bool ComeLasciatiPerOra(const std::vector<std::string>& toccati);
  // Completes or drops the pending records a killed batch save left (run at opening).
  void ConcludiInSospeso();
  // Realigns the index when its ids differ from the table's (run at opening).
  void AllineaSeDiverge();
  // Throws WNonTrovato when the root, ".wmail" or "tabella.log" is no longer where it was opened.
  void ControllaRadice() const;
  // The message files; with `temporanei`, also the temporary files of message saves with their
  // last-write ticks.
  std::vector<WFileEml> Elenco(std::vector<std::pair<std::filesystem::path, int64_t>>* temporanei) const;
  // The same walk, with the folder stamps of reconciliation.
  std::vector<WFileEml> Elenco(std::vector<std::pair<std::filesystem::path, int64_t>>* temporanei,
                               detail::StampeElenco* stampe) const;
  // A new id that no record and no file in `cartella` holds yet (looked up through `cartellaFd`, the
  // folder's open descriptor, when given).
  int32_t NuovoId(const std::filesystem::path& cartella, int cartellaFd = -1);

  std::filesystem::path radice_;
  std::filesystem::path dati_;
  mutable std::recursive_mutex lock_;
  std::unique_ptr<WMailTable> tabella_;
  std::unique_ptr<WMailIdCounter> contatore_;
  std::unique_ptr<WMailIndex> indice_;
  std::unique_ptr<WMailAzioni> azioni_;
  std::map<std::string, std::string> cacheCartelle_;
  std::mutex osservazioneM_;
  std::unique_ptr<WOsservatoreArchivio> osservatore_;
  WStatoOsservatore statoOsservatore_;  // under the store lock
  // Ids whose file Salva or SalvaLotto is writing before their record is complete (store lock).
  std::set<int32_t> inScrittura_;
  WMailRecord SalvaUno(std::string_view primo, const std::vector<std::string>& livelli, std::string_view byte,
                       uint32_t uid, WMailFlags flag, bool atomico, const std::vector<std::string>& etichette,
                       bool copiaPropria);
  std::optional<int32_t> SalvatoConUidSottoLock(std::string_view cartella, uint32_t uid) const;
  // The record of `cartella` with `uid` and that Message-ID, if any (store lock).
  std::optional<WMailRecord> StessaCopiaConUid(const std::string& cartella, uint32_t uid,
                                               const std::string& messageId) const;
  // What Salva stored with a UID, by folder and UID (store lock).
  std::map<std::pair<std::string, uint32_t>, int32_t> salvatiConUid_;
  mutable std::mutex erroreM_;
  std::optional<std::string> ultimoErrore_;
  bool chiuso_ = false;
  // The opening could not complete the pending records (no room on the disk): reconciliation does.
  bool inSospesoDaConcludere_ = false;
  int64_t aperturaTick_ = 0;            // when the store was opened, UTC ticks
  std::pair<int, int> ultimeCartelle_;  // under the store lock
};
