#pragma once
// Engine family: mailbox changes.
// Owns the changes of stored mail the user makes (flags, moves, deletions into the Trash or for
// good), the offline action log's upkeep and its replay on the IMAP servers, the one operation on
// an account's IMAP server that the folder commands use, the mailbox changes of the rules, and
// undo: one slot for the whole engine. Every change follows one rule: the archive first, then an
// offline action only for a record with a server UID, or whose move waits in the log (flags,
// labels, a further move, a deletion for good: queued under the moved message, VelCodaAzioni::SulServer; one synced line of
// "azioni.log"), then one PostaCambiata. Ids without a record are skipped. The marks of changes under way
// (WMailAzioni::Inizia) keep a pass from putting the server's flags back over them.
// Lock: two of its own, each held only to read or swap its slot, never together, never across the
// archive, a neighbour or an event: the undo slot's and the rules' mailbox's.
// Core parts used: the archive (record table, files, the offline action log), the secret store,
// the PostaCambiata event (raised with no lock held), the synchronisation gate (undo and the replay
// run under it) and the pass's mark of actions queued while it runs; its neighbours (accounts, the
// Trash, the connections, the Gmail labels, the JMAP and Graph replay, the refused-action log)
// through IVelViciniModifiche.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelAnnullabile.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/archive/WMailRecord.h"
#include "mail/model/WMailFlags.h"

class IVelCasella;
class IVelSegreti;
class IVelViciniModifiche;
class VelCancello;
class VelCodaAzioni;
class WImapClient;
class WMailStore;

class VelPostaModifiche {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    IVelSegreti& Segreti;
    WEvento<>& PostaCambiata;
    // The synchronisation gate, and the pass's mark of actions queued while it holds the gate.
    VelCancello& SemaforoGiro;
    std::atomic<int32_t>& AzioniInAttesa;
    // The clock of the retry waits of the queued changes.
    const WOrologio* Orologio = &WOrologio::Sistema();
  };
  VelPostaModifiche(Nucleo nucleo, IVelViciniModifiche& vicini);
  VelPostaModifiche(const VelPostaModifiche&) = delete;
  VelPostaModifiche& operator=(const VelPostaModifiche&) = delete;

  // --- Changes ---
  void CambiaFlag(const std::vector<int32_t>& ids, WMailFlags flag, bool metti,
                  const std::optional<std::string>& testoAnnulla);
  // One change of the flags of a record under the rule (archive, then action with a server UID).
  bool CambiaFlagUno(const WMailRecord& r, WMailFlags flag, bool metti, VelCodaAzioni& coda);
  // Marks read every unread message whose folder is exactly `cartella`; how many.
  int32_t SegnaCartellaLetta(const std::string& cartella);
  void SegnaApertaComeLetta(int32_t id);
  // Moves messages into a folder of the same account, with undo; how many moved.
  int32_t Sposta(const std::vector<int32_t>& ids, const std::string& cartella);
  // The move alone: no undo entry, no event (the second form gathers its actions in `coda`).
  int32_t SpostaSenzaRicordare(const std::vector<int32_t>& ids, const std::string& cartella);
  int32_t SpostaSenzaRicordare(const std::vector<int32_t>& ids, const std::string& cartella, VelCodaAzioni& coda);
  // Deletes into the account's Trash, or for good from the Trash or without one; how many for good.
  int32_t Elimina(const std::vector<int32_t>& ids);
  // How many of the messages Elimina would delete for good (no side effect).
  int32_t Definitivi(const std::vector<int32_t>& ids);
  // The label actions that turn `vecchie` into `nuove` on a record with a server UID.
  void AzioniEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                       const std::vector<std::string>& nuove, VelCodaAzioni& coda);
  // Messages whose folder lies in `cartella`, subfolders included.
  int32_t MailInCartella(const std::string& cartella);

  // --- The offline action log ---
  // Rewrites the queued actions of a folder renamed from `vecchia` to `nuova` (moved to the log's end).
  void SpostaAzioni(const std::string& vecchia, const std::string& nuova);
  // Replays the queued actions now, unless a pass holds the gate (then it marks AzioniInAttesa).
  void InviaAzioniAsync(std::stop_token st);
  // The replay itself, with the gate held: every enabled account with queued actions and a secret.
  void MandaAzioniAsync(std::stop_token st);
  // Runs one operation on the account's IMAP server over a new signed-in connection: nothing on
  // success, else the user's text (missing secret, network or server failure). Other failures throw.
  std::optional<std::string> SulServerAsync(const VelAccount& account,
                                            const std::function<void(WImapClient&, std::stop_token)>& operazione,
                                            std::stop_token st);

  // --- The rules' mailbox (by default the form that also queues the offline actions) ---
  std::shared_ptr<IVelCasella> Casella();
  void ImpostaCasella(std::shared_ptr<IVelCasella> casella);

  // --- Undo: one slot for the whole engine ---
  std::vector<VelPrima> Fotografa(const std::vector<int32_t>& ids);
  void Ricorda(const std::string& testo, const std::vector<VelPrima>& stato, bool spostamento);
  void Dimentica();
  [[nodiscard]] std::optional<std::string> DaAnnullare() const;
  // Undoes the slot's change under the synchronisation gate; its text, or nothing for an empty slot.
  std::optional<std::string> AnnullaAsync(std::stop_token st);
  // Empties the slot and gives its change: an undo asked for now and made later (on another thread)
  // undoes what the slot held when it was asked for, not a change booked in between.
  [[nodiscard]] std::optional<VelAnnullabile> PrendiAnnullabile();
  // Undoes `voce` (from PrendiAnnullabile) under the synchronisation gate; its text, or nothing.
  std::optional<std::string> AnnullaAsync(std::stop_token st, std::optional<VelAnnullabile> voce);
  void AnnullaFlag(const std::vector<VelPrima>& stato);
  void AnnullaSpostamenti(const std::vector<VelPrima>& stato);

 private:
  Nucleo n_;
  IVelViciniModifiche& vicini_;
  mutable std::mutex annullaM_;
  std::optional<VelAnnullabile> annulla_;
  std::mutex casellaM_;
  std::shared_ptr<IVelCasella> casella_;
};
