#pragma once
// The offline actions of one mailbox change, gathered while the archive is written and appended to
// the action log a block at a time (one write per block instead of per message). Flag and label
// changes write the archive before the actions that follow it, so a killed process leaves at most
// one block of them without their actions (the next pass gives those messages the server's state
// back); moves and deletions queue all their actions first (see VelPostaModifiche). The log is synced to the device once, when the change ends
// (Scarica), not after every block; what is still gathered goes to the log when the change ends,
// also when it ends with a failure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/archive/WMailAzioni.h"

class VelCodaAzioni {
 public:
  // Messages whose archive changes may precede their actions at most (a block).
  static constexpr size_t Blocco = 256;

  // Begun as a change of the log (WMailAzioni::Inizia, no ids) until the gathered actions are in it:
  // a replay that gives moved mail its new UID waits for it before it looks for what follows the move.
  explicit VelCodaAzioni(WMailAzioni& log) : log_(log), cambio_(log.Inizia({})) {}
  // The same, with the messages `ids` marked as being changed (WMailAzioni::Inizia) until the
  // gathered actions are in the log: a pass meanwhile leaves their flags and labels alone.
  VelCodaAzioni(WMailAzioni& log, std::vector<int32_t> ids) : log_(log), cambio_(log.Inizia(std::move(ids))) {}
  ~VelCodaAzioni() noexcept;
  VelCodaAzioni(const VelCodaAzioni&) = delete;
  VelCodaAzioni& operator=(const VelCodaAzioni&) = delete;

  void Metti(WMailAzione azione) { azioni_.push_back(std::move(azione)); }
  // One message's changes are done: the gathered actions go to the log every Blocco messages.
  void FineMessaggio() {
    if (++messaggi_ >= Blocco) Accoda(false);
  }
  // A block of messages written to the archive together is done: its actions go to the log now
  // (a block holds at most Blocco messages).
  void FineBlocco() { Accoda(false); }
  // Appends what is gathered now and syncs the log (also the blocks appended before).
  void Scarica() { Accoda(true); }

  // The server message a change of `r` is queued under: its own folder and UID; for mail without
  // a UID whose move to its folder still waits in the log, the moved message (the move's folder
  // and UID), which the replay carries to the server's copy; nothing otherwise. The log's moves
  // are read once per change, at the first message that needs them.
  std::optional<std::pair<std::string, uint32_t>> SulServer(const WMailRecord& r);

 private:
  void Accoda(bool sincronizza);

  WMailAzioni& log_;
  WMailAzioni::Cambio cambio_;  // ends after the destructor's last append
  std::vector<WMailAzione> azioni_;
  size_t messaggi_ = 0;
  bool daSincronizzare_ = false;  // blocks appended without a sync
  std::optional<std::map<int32_t, WMailAzione>> mosse_;  // the log's last move of each archive id
};

class WMailStore;

// Deletes the messages `ids` here for good (file, record, index entry), each id once, the server's
// deletions of those it knows queued in `coda` first (see SulServer). Returns how many went; `finora`,
// when given, follows the count as it grows, also when a failure ends the deletion: the deletions of
// the copies still here then leave the log and the failure is thrown.
int32_t VelEliminaPerSempre(WMailStore& archivio, const std::vector<int32_t>& ids, VelCodaAzioni& coda,
                            int32_t* finora = nullptr);
