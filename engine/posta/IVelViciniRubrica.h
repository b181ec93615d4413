#pragma once
// What the contacts family asks of the rest of the mail engine: the account snapshots (one's own
// addresses are never suggested) and the special-folder family's Sent folder of an account root
// (the recipients of sent mail weigh more). The engine object fills it; a test may hand in its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"

class IVelViciniRubrica {
 public:
  virtual ~IVelViciniRubrica() = default;
  // Every account, enabled or not, in the list's order.
  virtual std::vector<std::shared_ptr<const VelAccount>> Account() = 0;
  // The folder of a special use ("\\Sent", ...) under an account root, or nothing.
  virtual std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) = 0;
};
