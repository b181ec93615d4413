#pragma once
// What the sender-check family asks of the rest of the mail engine: the account snapshots (one's
// own addresses are never suspected), the contacts family's address pool (the known
// correspondents), the reading family's door to a stored message, the account a folder writes
// from, and the sending family's path for an unsubscribe mail. The engine object fills it; a test
// may hand in its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelContatto.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordUscita.h"
#include "mail/model/WMailMessage.h"

class IVelViciniMittenti {
 public:
  virtual ~IVelViciniMittenti() = default;
  // Every account, enabled or not, in the list's order.
  virtual std::vector<std::shared_ptr<const VelAccount>> Account() = 0;
  // The ranked address pool of the contacts (a new pointer whenever it was built again).
  virtual std::shared_ptr<const std::vector<VelContatto>> Rubrica() = 0;
  // The stored message, opened for reading (its errors propagate).
  virtual WMailMessage Apri(int32_t id) = 0;
  // The enabled account to write from for a folder, else the first enabled one, else nothing.
  virtual std::shared_ptr<const VelAccount> AccountPer(const std::string& cartella) = 0;
  // The account to write about message `m` of folder `cartella` from: AccountPer, and of two
  // accounts with its address the one whose name the message shows.
  virtual std::shared_ptr<const VelAccount> AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) = 0;
  // Sends the unsubscribe mail: nothing when sent, queued or held back, else the refusal's text.
  virtual std::optional<std::string> InviaDisiscrizione(const VelBozza& bozza, std::stop_token st) = 0;
};
