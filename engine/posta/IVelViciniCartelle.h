#pragma once
// What the folder family asks of the rest of the mail engine: the account snapshots, the account of
// a folder path and its problem text, the special-folder family's map of a root and its cache, the
// snooze family's hidden messages and rows, the message list's row texts, the mailbox changes (the
// one operation on an IMAP server, the queued actions of a renamed folder), the JMAP and Graph
// folder commands and map, and the pass after a folder command. The engine object fills it; a test
// may hand in its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelCartelleSpeciali.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordStato.h"
#include "mail/archive/WMailRecord.h"

class WImapClient;

class IVelViciniCartelle {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  virtual ~IVelViciniCartelle() = default;
  virtual std::vector<AccountPtr> Account() = 0;
  // The account of a folder path's root, or null.
  virtual AccountPtr AccountDi(std::string_view percorso) = 0;
  // The account's last problem text (in memory only), or nothing.
  virtual std::optional<std::string> Problema(const std::string& idAccount) = 0;
  // The special folders of a root from its folder directories (cached), and forgetting the cache.
  virtual VelMappaSpeciali MappaSpeciali(const std::string& radice, const std::vector<VelVoceCartella>& voci) = 0;
  virtual void DimenticaCartelleSpeciali() = 0;
  // Whether a message is snoozed, and the snoozed messages as list rows.
  virtual bool Posticipata(int32_t id) = 0;
  virtual std::vector<RigaMessaggio> MessaggiPosticipati() = 0;
  // The texts of a list row (Da, Oggetto, A, Etichette) from its record.
  virtual void TestiDi(const WMailRecord& record, RigaMessaggio& riga) = 0;
  // One operation on the account's IMAP server over a new signed-in connection (nothing: done).
  virtual std::optional<std::string> SulServerAsync(const VelAccount& account,
                                                    const std::function<void(WImapClient&, std::stop_token)>& operazione,
                                                    std::stop_token st) = 0;
  // Rewrites the queued actions of a folder renamed from `vecchia` to `nuova`.
  virtual void SpostaAzioni(const std::string& vecchia, const std::string& nuova) = 0;
  // Whether JMAP and Graph folder commands are available, and one of them (account, parent path,
  // folder path, new name): nothing on success, else the user's text.
  virtual bool CartelleRemoteDisponibili() = 0;
  virtual std::optional<std::string> CartellaRemotaAsync(const VelAccount& account,
                                                         const std::optional<std::string>& padre,
                                                         const std::optional<std::string>& cartella,
                                                         const std::optional<std::string>& nome, std::stop_token st) = 0;
  // After a JMAP or Graph folder was renamed locally: its folder-id map follows.
  virtual void RinominaCartelleRemote(const VelAccount& account, const std::string& vecchia, const std::string& nuova) = 0;
  // The synchronisation pass after a folder was created or renamed.
  virtual void GiroDopoCartella(std::stop_token st) = 0;
};
