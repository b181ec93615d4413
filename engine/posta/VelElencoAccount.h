#pragma once
// Account list of the mail engine: the accounts in their order, the lock that guards them and
// "accounts.json" that mirrors them. Part of the engine's shared core; the engine object and every
// family read it as immutable snapshots, and the families that change accounts hand their change
// to Cambia.
//
// Lock: m_, held only while a snapshot is copied out or while a change (with its file write) runs;
// never across the network or an event. A snapshot's records never change afterwards: a change
// builds new records and swaps them in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"

class WMailMessage;

class VelElencoAccount {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;

  // The list of the file at `file`, read with Carica.
  explicit VelElencoAccount(std::filesystem::path file);
  VelElencoAccount(const VelElencoAccount&) = delete;
  VelElencoAccount& operator=(const VelElencoAccount&) = delete;

  // Loads "accounts.json" with the engine's rule (unreadable file: throws; not JSON: ".bak", none).
  static std::vector<VelAccount> Carica(const std::filesystem::path& percorso);

  const std::filesystem::path& File() const { return file_; }

  // --- Lookups (on a snapshot) ---
  std::vector<AccountPtr> Account() const;
  AccountPtr AccountDaId(const std::string& id) const;
  // The account whose archive root (its address as a folder name) is `radice`: of two with that
  // address, the first enabled one (the one whose pass fills the folder tree), else the first.
  AccountPtr AccountDiRadice(const std::string& radice) const;
  // The mailbox an account reads, one field a line: protocol, server (trimmed, lower case), port and
  // login; for POP3 the protocol alone (any two POP3 downloads only add to local folders). Stored
  // in the record of the mailbox a folder tree holds (VelLettoreRadice): its form stays.
  static std::string Casella(const VelAccount& a);
  // Whether two accounts read one mailbox (the same Casella).
  static bool StessaCasella(const VelAccount& a, const VelAccount& b) { return Casella(a) == Casella(b); }
  // The account's name as the user gave it, else its identifier.
  static const std::string& NomeMostrato(const VelAccount& a) { return a.Nome.empty() ? a.Id : a.Nome; }
  // For an enabled account of `elenco` that shares its address with an earlier enabled one reading
  // another mailbox (a list from before an address could have only one, say a move to a new
  // provider with the same address): that earlier account. The folder tree under the address holds
  // its mail, UIDs and folder state, and a pass of the later account over the same tree would
  // replace them (and hand its queued changes to the wrong server), so the later one is kept out of
  // the pass and of the replay of queued changes. Nothing for any other account.
  static AccountPtr GemelloAltrove(const std::vector<AccountPtr>& elenco, const VelAccount& account);
  // The text the user sees for `account` kept out by `gemello` (GemelloAltrove).
  static std::string TestoGemello(const VelAccount& account, const VelAccount& gemello);
  // The enabled account to write from for a folder path (its first component), else the first
  // enabled account; nothing when none is enabled.
  AccountPtr AccountPer(const std::optional<std::string>& percorso) const;
  // The account to answer or pass on message `m` of folder `percorso` from: AccountPer of the
  // folder; of two enabled accounts with that one's address (a list from before an address could
  // have only one: the archive keeps both accounts' mail under the address, in one folder tree), the
  // one whose name the message shows beside the address (its From, else its To, else its Cc), else
  // the first.
  AccountPtr AccountDelMessaggio(const std::string& percorso, const WMailMessage& m) const;
  // (index of the account, or -1; number of accounts).
  std::pair<int32_t, int32_t> PosizioneAccount(const std::string& id) const;
  // A detached copy to edit (EtichetteSuGmail left false).
  [[nodiscard]] std::optional<VelAccount> CopiaAccount(const std::string& id) const;

  // --- Changes ---
  // Runs `cambia` under the lock on a copy of the list; when it returns true the file is written
  // from the copy, and only then does the copy become the list, so a failed write (it throws)
  // leaves list and file as they were. Gives what `cambia` returned. `cambia` may throw (nothing
  // changes) and must not call back into the list.
  bool Cambia(const std::function<bool(std::vector<AccountPtr>&)>& cambia);

 private:
  std::filesystem::path file_;
  mutable std::mutex m_;
  std::vector<AccountPtr> account_;
};
