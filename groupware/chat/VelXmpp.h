#pragma once
// The XMPP chat service: accounts in "xmpp.json" (folder "xmpp" of the data folder), passwords in
// the secret store under "xmpp-<id>", one connection loop per active account, one conversation per
// room and per person (bare address) in the history, the user's own messages from other devices
// recorded through carbons, chat keys "xmpp|<account id>|<bare address>".
//
// Threads as in VelIrc: loops on their own threads, blocking operations for background jobs,
// `Cambiato` raised on the thread that made the change.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "groupware/chat/VelServizioChat.h"
#include "groupware/chat/WXmppClient.h"

class VelXmpp : public VelServizioChat<VelAccountXmpp, WXmppClient> {
 public:
  VelXmpp(std::filesystem::path cartella, IVelSegreti& segreti);
  ~VelXmpp() override;
  VelXmpp(const VelXmpp&) = delete;
  VelXmpp& operator=(const VelXmpp&) = delete;

  std::vector<VelChat> ComeChat() override;
  std::optional<std::string> ScriviAsync(const std::string& chiave, const std::string& testo,
                                         std::stop_token st) override;

  // Validates, tests the connection, stores the password, saves and restarts the account. None when
  // saved, else the text to show. `password`: none keeps the stored one.
  std::optional<std::string> SalvaAccountAsync(const VelAccountXmpp& account,
                                               const std::optional<std::string>& password, std::stop_token st);
  void TogliAccount(const std::string& id);
  std::shared_ptr<WXmppClient> ApriAsync(const VelAccountXmpp& account, const std::string& password,
                                         std::stop_token st);
  // Opens a room (`stanza`) or a chat with a person.
  void EntraAsync(const std::string& id, const std::string& indirizzo, bool stanza, std::stop_token st);
  void EsciAsync(const std::string& id, const std::string& indirizzo, std::stop_token st);
  std::optional<std::string> ScriviAsync(const std::string& id, const std::string& indirizzo,
                                         const std::string& testo, std::stop_token st);
  // One chat row.
  VelChat Chat(const VelAccountXmpp& account, const std::string& conversazione, std::optional<WDataOra> ultima,
               const std::string& anteprima, int32_t daLeggere);
  // Handles one message of a connection loop.
  void Arrivato(const VelAccountXmpp& account, WXmppClient& client, const WXmppMessaggio& messaggio);

 protected:
  Collegamento::Passi Passi(const std::shared_ptr<VelAccountXmpp>& account) override;

 private:
  std::set<std::string> aperte_;  // "<account id>|<bare address>", lower case
};
