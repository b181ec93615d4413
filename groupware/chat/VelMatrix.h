#pragma once
// The Matrix chat service: accounts in "matrix.json" (folder "matrix" of the data folder), the
// access token (never the password) in the secret store under "matrix-<id>", one long-poll sync
// loop per active account with its position in "<id>.since", rooms, invitations and timeline
// messages turned into histories and chat rows, chat keys "matrix|<account id>|<room id>".
//
// Threads as in the other chat services. One HTTP client serves every Matrix client of the service.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "groupware/chat/VelServizioChat.h"
#include "groupware/chat/WMatrixClient.h"

class VelMatrix : public VelServizioChat<VelAccountMatrix, WMatrixClient> {
 public:
  // `http`: the HTTP client to share (not owned); null makes one of the service's own.
  VelMatrix(std::filesystem::path cartella, IVelSegreti& segreti, WHttp* http = nullptr);
  ~VelMatrix() override;
  VelMatrix(const VelMatrix&) = delete;
  VelMatrix& operator=(const VelMatrix&) = delete;

  std::chrono::milliseconds AttesaSync{std::chrono::seconds(30)};

  std::vector<VelChat> ComeChat() override;
  std::optional<std::string> ScriviAsync(const std::string& chiave, const std::string& testo,
                                         std::stop_token st) override;

  // None when saved, else the text to show. `password`: none or "" uses the stored token.
  std::optional<std::string> SalvaAccountAsync(const VelAccountMatrix& account,
                                               const std::optional<std::string>& password, std::stop_token st);
  void TogliAccountAsync(const std::string& id, std::stop_token st);
  std::optional<std::string> EntraAsync(const std::string& id, const std::string& stanza, std::stop_token st);
  std::optional<std::string> ScriviAPersonaAsync(const std::string& id, const std::string& utente,
                                                 std::stop_token st);
  void EsciAsync(const std::string& id, const std::string& stanza, std::stop_token st);
  std::optional<std::string> ScriviAsync(const std::string& id, const std::string& stanza, const std::string& testo,
                                         std::stop_token st);
  // Applies one sync result (`nessunaPosizione`: the sync had no position; `prima`: the first sync
  // of this connection).
  void Arrivato(const std::string& id, const std::string& io, const WMatrixSync& sync, bool nessunaPosizione,
                bool prima);
  std::string NomeDi(const std::string& utente);
  std::filesystem::path FileSince(const std::string& id) const { return cartella_ / (id + ".since"); }
  // The invitations of the account not yet answered (room → who invited): a sync resumed from the
  // saved position does not give them again.
  std::filesystem::path FileInviti(const std::string& id) const { return cartella_ / (id + ".inviti"); }

 protected:
  Collegamento::Passi Passi(const std::shared_ptr<VelAccountMatrix>& account) override;

 private:
  // Logs the session of `token` out (whoami, then logout); a failure is only logged.
  void EsciDallaSessione(const std::string& server, const std::string& token, std::stop_token st);
  // Writes FileInviti of the account from inviti_ (caller holds m_); a failed write is logged.
  void ScriviInviti(const std::string& id);

  std::unique_ptr<WHttp> proprio_;
  WHttp& http_;
  std::map<std::string, std::string> nomi_;
  std::map<std::string, std::vector<std::string>> membri_;  // "<id>|<room>"
  std::map<std::string, std::string> inviti_;               // "<id>|<room>" → inviter
};
