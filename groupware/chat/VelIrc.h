#pragma once
// The IRC chat service: server accounts in "irc.json" (folder "irc" of the data folder), passwords
// in the secret store under "irc-<id>", one connection loop per active server, one conversation per
// channel and per private partner in the history, chat keys "irc|<server id>|<channel or nick>".
//
// Threads: the loops run on threads of their own; every other call may come from any thread.
// Operations that talk to a server block: call them from background jobs. `Cambiato` is raised on
// the thread that made the change.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/app/IVelSegreti.h"
#include "foundation/schema/VelRecordChat.h"
#include "groupware/chat/IVelFonteChat.h"
#include "groupware/chat/VelCronologiaChat.h"
#include "groupware/chat/WIrcClient.h"

// One IRC conversation as the IRC window lists it.
struct VelConversazioneIrc {
  std::string ServerId;
  std::string Destinatario;
  std::string NomeServer;
  std::optional<WDataOra> Ultima;  // local time
  std::string Anteprima;
  int32_t DaLeggere = 0;
  bool operator==(const VelConversazioneIrc&) const = default;
};

class VelIrc : public IVelFonteChat {
 public:
  VelIrc(std::filesystem::path cartella, IVelSegreti& segreti);
  ~VelIrc() override;
  VelIrc(const VelIrc&) = delete;
  VelIrc& operator=(const VelIrc&) = delete;

  // Settings read when a connection starts (tests shorten them).
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(30)};
  std::function<void(const std::string&)> Registro;             // log lines; unset: the application log
  std::function<bool(std::stop_token, std::chrono::seconds)> Attesa;  // unset: a real wait
  std::function<int64_t()> Adesso;                              // UTC ticks; unset: the system clock

  // IVelFonteChat
  WEvento<>& Cambiato() override { return cambiato_; }
  const std::string& Prefisso() const override { return prefisso_; }
  std::vector<VelChat> ComeChat() override;
  std::vector<VelMessaggioChat> Messaggi(const std::string& chiave) override;
  bool SegnaLetta(const std::string& chiave) override;
  std::optional<std::string> ScriviAsync(const std::string& chiave, const std::string& testo,
                                         std::stop_token st) override;
  // Stops every connection, all at once (each leave bounded by 2 s).
  void Dispose() override;

  std::vector<VelServerIrc> Leggi();
  void Scrivi();
  // A copy of the server list (the records are shared with the loops).
  std::vector<std::shared_ptr<VelServerIrc>> Server();
  VelStatoIrc Stato(const std::string& id);
  void AvviaTutti();
  void Avvia(const std::shared_ptr<VelServerIrc>& server);
  void Ferma(const std::string& id);
  std::shared_ptr<WIrcClient> Client(const std::string& id);
  std::shared_ptr<VelServerIrc> DaId(const std::string& id);
  [[nodiscard]] static bool DaChiave(const std::string& chiave, std::string& id, std::string& conversazione);

  // Validates, tests the connection, stores the password, saves and restarts the server. None when
  // saved, else the text to show. `password`: none keeps the stored one, "" removes it.
  std::optional<std::string> SalvaServerAsync(const VelServerIrc& server, const std::optional<std::string>& password,
                                              std::stop_token st);
  void TogliServer(const std::string& id);
  // A connected, signed-in client for the server.
  std::shared_ptr<WIrcClient> ApriAsync(const VelServerIrc& server, const std::optional<std::string>& password,
                                        std::stop_token st);
  void EntraAsync(const std::string& id, const std::string& nome, std::stop_token st);
  void EsciAsync(const std::string& id, const std::string& nome, std::stop_token st);
  std::optional<std::string> ScriviAsync(const std::string& id, const std::string& destinatario,
                                         const std::string& testo, std::stop_token st);
  std::vector<VelConversazioneIrc> Conversazioni();
  // Handles one message of a connection loop.
  void Arrivato(const VelServerIrc& server, WIrcClient& client, const WIrcMessaggio& messaggio);

  // A channel name: longer than one character and starting with "#", "&", "+" or "!".
  static bool Canale(std::string_view nome);
  // The stored text of a CTCP ACTION ("* nick rest"), else the text unchanged.
  static std::string Azione(const std::string& testo, const std::string& nick);

  VelCronologiaChat& Cronologia() { return cronologia_; }

 private:
  using Collegamento = VelCollegamentoChat<WIrcClient>;
  void Log(const std::string& riga);
  int64_t Ora();
  std::filesystem::path File() const { return cartella_ / "irc.json"; }

  std::string prefisso_ = "irc|";
  std::filesystem::path cartella_;
  IVelSegreti& segreti_;
  std::recursive_mutex m_;
  std::vector<std::shared_ptr<VelServerIrc>> server_;
  std::map<std::string, std::unique_ptr<Collegamento>> collegamenti_;
  std::set<std::string> aperte_;
  VelCronologiaChat cronologia_;
  WEvento<> cambiato_;
};
