#pragma once
// What the chat-over-mail family asks of the rest of the mail engine: the account snapshots, the
// special-folder family's Sent folder, the reading family's opened messages, the sending family's
// encryption check and send path, and the mailbox change that marks messages read. The engine
// object fills it; a test may hand in its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelInvio.h"
#include "foundation/schema/VelRecordAccount.h"

class VelMessaggioVista;
class WMailMessage;

class IVelViciniChat {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  virtual ~IVelViciniChat() = default;
  // Every account, enabled or not, in the list's order.
  virtual std::vector<AccountPtr> Account() = 0;
  virtual AccountPtr AccountDaId(const std::string& id) = 0;
  // The enabled account to write from for a folder path, else the first enabled one; null for none.
  virtual AccountPtr AccountPer(const std::optional<std::string>& cartella) = 0;
  // The account to answer message `m` of folder `cartella` from (of two enabled accounts of one
  // address, the one the message names).
  virtual AccountPtr AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) = 0;
  // The account's Sent folder (its user's choice, the server's mark or the usual name), or nothing.
  virtual std::optional<std::string> CartellaInviata(const VelAccount& account) = 0;
  // The stored message parsed with its protection removed; the archive's errors propagate.
  virtual WMailMessage Apri(int32_t id) = 0;
  // The opened message from the read cache (built and cached when missing).
  virtual std::shared_ptr<VelMessaggioVista> Leggi(int32_t id) = 0;
  // Whether the draft can go out encrypted to every recipient.
  virtual bool PuoCifrare(const VelBozza& bozza) = 0;
  virtual VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) = 0;
  // Marks the messages read (with the server change queued).
  virtual void SegnaLette(const std::vector<int32_t>& ids) = 0;
};
