#pragma once
// The IRC chat service: server accounts in "irc.json" (folder "irc" of the data folder), passwords
// in the secret store under "irc-<id>", one connection loop per active server, one conversation per
// channel and per private partner in the history, chat keys "irc|<server id>|<channel or nick>";
// the nick each private partner last came under in "nick.json" beside "irc.json" (rewritten
// atomically when one changes), so that a reply after a restart names it as the server sent it.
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
#include "groupware/chat/VelServizioChat.h"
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

class VelIrc : public VelServizioChat<VelServerIrc, WIrcClient> {
 public:
  VelIrc(std::filesystem::path cartella, IVelSegreti& segreti);
  ~VelIrc() override;
  VelIrc(const VelIrc&) = delete;
  VelIrc& operator=(const VelIrc&) = delete;

  // IVelFonteChat (Messaggi, SegnaLetta, Dispose and the frame's operations come from the base)
  std::vector<VelChat> ComeChat() override;
  std::optional<std::string> ScriviAsync(const std::string& chiave, const std::string& testo,
                                         std::stop_token st) override;

  // The account snapshot under its IRC name.
  std::vector<std::shared_ptr<VelServerIrc>> Server() { return Account(); }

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
  // The text without the mIRC-style formatting codes other clients put in it: bold (0x02),
  // colour (0x03 with up to two digits, and a comma with up to two more), hex colour (0x04 with up
  // to six hex digits, and a comma with six more), reset (0x0F), monospace (0x11), reverse (0x16),
  // italic (0x1D), strike-through (0x1E) and underline (0x1F). Nothing else changes.
  static std::string SenzaFormattazione(std::string_view testo);
  // A stored text as a conversation shows it: a CTCP request other than ACTION (kept with its
  // U+0001 marks, "\x01VERSION\x01") reads "Richiesta CTCP VERSION", its parameters after the
  // command; any other text unchanged.
  static std::string Mostrato(const std::string& testo);

  // The history's messages, CTCP requests shown as Mostrato gives them.
  std::vector<VelMessaggioChat> Messaggi(const std::string& chiave) override;

 protected:
  Collegamento::Passi Passi(const std::shared_ptr<VelServerIrc>& server) override;

 private:
  std::set<std::string> aperte_;  // "<server id>|<name>", exact
  // The nick of a private conversation as the server last sent it, by the history's key: the
  // history keeps the name lower-cased with its control bytes made spaces, and a reply must name
  // the nick byte for byte. Kept in FileNick; guarded by m_.
  std::map<std::string, std::string> nick_;
  std::filesystem::path FileNick() const { return cartella_ / "nick.json"; }
  void ScriviNick();  // caller holds m_; a failed write is logged
};
