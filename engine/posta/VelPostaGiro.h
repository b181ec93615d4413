#pragma once
// Engine family: the synchronisation pass and the parallel download.
// Owns one pass over every enabled account at once (then the special-folder cache forgotten, the
// outbox, the index save and the offline actions queued meanwhile), the work of one account up to
// its download over several connections, the interruption and the suspension of synchronisation,
// the passes started in the background (their threads, stopped and joined at disposal), the
// reports of one connection and the throttled list reload.
// Locks: giriM_ guards the passes started in the background and is held only to add, let go or
// take them; ultimaRicarica_ is an atomic. The pass itself runs behind the synchronisation gate
// (one pass at a time), never holds a lock of its own across a neighbour's call or an event, and
// raises every event with no lock held.
// Core parts used: the archive, the secret store, the engine's clock, the PostaCambiata and
// Avanzamento events, the synchronisation gate, the again and queued-actions marks, the pass tally
// and the cancellation source of the running pass, the steps of the pass others provide, and the
// connection limits; its neighbours (account snapshots, status line, problem texts, connections,
// POP3, the outbox, the index alignment) through IVelViciniGiro, the mailbox families through
// IVelModificheGiro.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/VelAttivitaLunga.h"
#include "engine/posta/VelAvanzamento.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelGiro.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelModificheGiro;
class IVelSegreti;
class IVelViciniGiro;
class WErrore;
class WImapClient;
class WImapSync;
class WMailStore;
class WOrologio;
struct WImapCartella;

class VelPostaGiro {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    IVelSegreti& Segreti;
    const WOrologio& Orologio;
    WEvento<>& PostaCambiata;
    WEvento<const std::optional<VelAvanzamento>&>& Avanzamento;
    VelCancello& SemaforoGiro;
    // Run the accounts once more; offline actions queued while the pass ran.
    std::atomic<int32_t>& AncoraUnGiro;
    std::atomic<int32_t>& AzioniInAttesa;
    VelAvanzamentoGiro& ProgressoGiro;
    VelSorgenteAnnullamento& AnnullamentoGiro;
    VelPassiGiro& Passi;
    // The most connections of one download: Gmail accounts, the others.
    const std::atomic<int32_t>& ConnessioniGmail;
    const std::atomic<int32_t>& ConnessioniAltri;
    // The most message bytes one account's download holds between network and store.
    const std::atomic<int64_t>& ByteInScarico;
  };
  VelPostaGiro(Nucleo nucleo, IVelViciniGiro& vicini, IVelModificheGiro& modifiche);
  VelPostaGiro(const VelPostaGiro&) = delete;
  VelPostaGiro& operator=(const VelPostaGiro&) = delete;

  // --- Pass progress ---
  // The progress reporter of one IMAP connection of an account.
  class AvanzamentoCartella {
   public:
    AvanzamentoCartella(VelPostaGiro& giro, const VelAccount& account)
        : giro_(giro), id_(account.Id), indirizzo_(account.Indirizzo) {}
    // One folder's report: status line, tally, progress event, and now and then a list reload.
    void Aggiorna(const std::string& cartella, int32_t fatti, int32_t totale);
    // An offline action the server refused: one log line.
    void AzioneScartata(const std::string& testo) const;

   private:
    VelPostaGiro& giro_;
    std::string id_;
    std::string indirizzo_;
  };
  // Whether the message list may be reloaded now: at most once every 3 seconds for the whole
  // engine; of several callers at the same moment exactly one gets true.
  [[nodiscard]] bool ProntaRicarica();
  static constexpr int64_t IntervalloRicaricaMs = 3000;
  // The folder synchronisation of one signed-in IMAP connection of the account, reporting its
  // progress to the pass tally and its discarded offline actions to the log. The family and
  // `client` must outlive it.
  std::unique_ptr<WImapSync> NuovaSync(const VelAccount& account, WImapClient& client);

  // --- Synchronisation gate ---
  // Interrupts the running pass, waits for the gate and holds it until the result is released
  // (importers, archive upkeep); logs "sincronizzazione sospesa" and, on release, "... ripresa".
  std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st = {});

  // --- Synchronisation pass ---
  // One pass over every enabled account, then the outbox, the index save and the queued actions.
  // Only one pass runs at a time: when the gate is taken, `ancora` marks the running pass to run
  // its accounts once more, otherwise the status text says a pass is under way; either way the
  // call returns at once. A stop of `st` ends the pass with WAnnullato; an interruption
  // (InterrompiSincronizzazione, a suspension) ends it normally with its status text.
  void SincronizzaTuttoAsync(std::stop_token st, bool ancora);
  // Starts SincronizzaTuttoAsync on a thread of its own and returns at once (IDLE listeners,
  // account and folder changes); a failure nobody waits for is logged. FermaGiri stops and waits
  // for these passes.
  void AvviaSincronizzazione(bool ancora);
  // Starts the sending of the queued changes (IVelModificheGiro::InviaAzioniAsync) the same way.
  void AvviaInvioAzioni();
  // At disposal: the passes started in the background are stopped and joined; none starts
  // afterwards. Idempotent.
  void FermaGiri();
  // Cancels the running pass and the running index alignment, if any; returns at once.
  void InterrompiSincronizzazione();
  // The work of one account in a pass.
  void SincronizzaAsync(const VelAccount& account, std::stop_token st);
  // Whether a listed folder is a view that is never downloaded (\All, \Important, \Flagged).
  static bool Virtuale(const WImapCartella& cartella);
  // Removes the local copy of such a folder: its own messages, and its directory when it has no
  // sub-folder. True when a message was removed.
  bool TogliCopiaLocale(const VelAccount& account, const WImapCartella& cartella);

  // The download of one IMAP account's folders over several connections (VelPostaScarico.cpp).
  // The work of every listed folder is cut into items in one queue (folder checks, batches,
  // conclusions) that several connections of the account take: the pass's own connection first,
  // more while the queued work needs them, up to the limit (at most 3 while only checks and
  // conclusions wait). A connection that breaks hands its item back to the others; an item that
  // broke three connections is given up and the download then fails. A server refusal of single
  // messages (NO or BAD on a connection that stays up) skips those messages with a log line: the
  // folder concludes below them, so the next pass asks for them again.
  // The message bytes held between network and store stay under one ceiling (ByteInScarico) for
  // all the connections together, and so does the number of batches held at once (one for each
  // connection and one more): a batch's FETCH waits for room, any connection fetches its next batch
  // ahead only when it fits, and the batches are cut small enough for every connection to hold two.
  class ScaricoAccount {
   public:
    // `massimo`: the most connections, the pass's included (below 2 counts as 1).
    ScaricoAccount(VelPostaGiro& giro, const VelAccount& account, std::string segreto, int32_t massimo,
                   std::stop_token st);
    ~ScaricoAccount();
    ScaricoAccount(const ScaricoAccount&) = delete;
    ScaricoAccount& operator=(const ScaricoAccount&) = delete;

    // Brings the folders in step over the pass's signed-in connection (`client`, with its `sync`)
    // and the extra ones it opens; returns when no work is left. Fails with the last network
    // failure (or WErroreIO "scaricamento non finito") when work is left undone, with WAnnullato
    // when stopped, and with any other failure a connection met. The extra connections are closed
    // on return.
    void EseguiAsync(WImapClient& client, WImapSync& sync, const std::vector<WImapCartella>& cartelle);
    // Messages stored as new (after EseguiAsync).
    int32_t Nuovi() const;

    // Whether a failure means the connection is broken: IMAP and OAuth2 failures, time-outs, I/O,
    // socket and certificate failures. Cancellations and everything else are not.
    static bool Rete(const WErrore& errore);

   private:
    struct Stato;
    std::unique_ptr<Stato> s_;
  };

 private:
  Nucleo n_;
  IVelViciniGiro& vicini_;
  IVelModificheGiro& modifiche_;

  // Monotonic milliseconds of the last list reload the pass asked for (0: never).
  std::atomic<int64_t> ultimaRicarica_{0};
  // Passes started by AvviaSincronizzazione, each on a thread of its own; FermaGiri stops and
  // joins them.
  std::mutex giriM_;
  std::vector<std::unique_ptr<VelAttivitaLunga>> giri_;
  bool giriChiusi_ = false;
};
