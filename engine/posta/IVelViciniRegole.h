#pragma once
// What the rule family asks of the rest of the mail engine: the account a folder writes from (the
// condition on the account), the special-folder family's folder of a use under an account root
// (the Trash action) and the mailbox changes the actions make without undo entries. The engine
// object fills it; a test may hand in its own.

#include <memory>
#include <optional>
#include <string>

#include "foundation/schema/VelRecordAccount.h"

class IVelCasella;

class IVelViciniRegole {
 public:
  virtual ~IVelViciniRegole() = default;
  // The enabled account to write from for a folder, else the first enabled one, else nothing.
  virtual std::shared_ptr<const VelAccount> AccountPer(const std::string& cartella) = 0;
  // The folder of a special use ("\\Trash", ...) under an account root, or nothing.
  virtual std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) = 0;
  // The mailbox changes of rules: flags, moves and labels of one message, no undo entry.
  virtual std::shared_ptr<IVelCasella> Casella() = 0;
};
