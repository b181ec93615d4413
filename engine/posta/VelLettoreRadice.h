#pragma once
// Which mailbox the folder tree of an address holds. Two accounts of one address (a list from
// before an address could have only one) may read different mailboxes (another server, port,
// protocol or login) into the one tree under the address. Such a tree records the mailbox whose
// passes fill it, in ".wmail/lettore-<root>"; when another mailbox comes to read it (the first
// account disabled, moved down the list or removed), the tree is kept as a local archive of its own,
// "<address> (<name of the account that filled it>)", with its queued changes given up, and the new
// reader starts a tree of its own. So neither mailbox's copies, UIDs, folder state or queued changes
// ever meet the other's server. A tree set aside is recorded too (".wmail/lettore-<its folder>": the
// mailbox that filled it and what it held); when that mailbox reads the address again and the tree
// is still as it was left, it takes the address's place again instead of a new tree, so switching
// back and forth leaves one tree per mailbox. A profile with one account per address never writes
// the file.

#include <memory>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"

class WMailStore;

class VelLettoreRadice {
 public:
  // Checks every address root of `elenco` (the whole list, enabled or not); runs under the pass
  // gate, before any account reads its folders or sends their queued changes. True when a tree was
  // set aside (the folder list changed). A root whose record cannot be read or written is left as it
  // is and logged.
  static bool Allinea(WMailStore& archivio, const std::vector<std::shared_ptr<const VelAccount>>& elenco);
};
