#pragma once
// The chat services' account files, each in its own folder of the data folder: "irc/irc.json",
// "xmpp/xmpp.json", "matrix/matrix.json", "teams/teams.json". Every record is written with its
// computed keys last (the secret-store key, the name shown, the room nick); those keys are skipped
// on reading and computed again at the next write. No secret is ever written here.

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/schema/VelJson.h"

struct VelServerIrc {
  VelServerIrc();  // a fresh identifier of 10 hexadecimal digits, port 6697 over TLS, active
  std::string Id;
  std::string Nome;
  std::string Host;
  int32_t Porta = 6697;
  bool Tls = true;
  std::string Nick;
  std::string NomeReale;
  std::string UtenteSasl;
  bool ConPassword = false;
  std::vector<std::string> Canali;
  bool Attivo = true;
  std::string ChiaveSegreto() const { return "irc-" + Id; }
  // The name shown to the user: "Nome", else "Host".
  std::string Mostra() const { return Nome.empty() ? Host : Nome; }
  bool operator==(const VelServerIrc&) const = default;
};

struct VelAccountXmpp {
  VelAccountXmpp();  // a fresh identifier of 10 hexadecimal digits, active
  std::string Id;
  std::string Jid;
  std::string Server;
  int32_t Porta = 0;  // below 1: 5222, or 5223 with TlsDiretto
  bool TlsDiretto = false;
  std::string Nick;
  std::vector<std::string> Stanze;
  bool Attivo = true;
  std::string ChiaveSegreto() const { return "xmpp-" + Id; }
  // The nick in rooms: "Nick", else the part of "Jid" before its first "@" (all of it without one).
  std::string NickStanze() const { return !Nick.empty() ? Nick : Jid.substr(0, Jid.find('@')); }
  bool operator==(const VelAccountXmpp&) const = default;
};

struct VelAccountMatrix {
  VelAccountMatrix();  // a fresh identifier of 10 hexadecimal digits, active
  std::string Id;
  std::string Utente;
  std::string Server;
  // Room identifier → the room's name (or alias, or the empty text); keys compare exactly.
  VelMappa<std::string> Stanze;
  std::vector<std::string> Dirette;
  bool Attivo = true;
  std::string ChiaveSegreto() const { return "matrix-" + Id; }
  bool operator==(const VelAccountMatrix&) const = default;
};

struct VelAccountTeams {
  VelAccountTeams();  // a fresh identifier of 10 hexadecimal digits, active
  std::string Id;
  std::string Indirizzo;
  std::string IdUtente;
  bool Attivo = true;
  std::string ChiaveSegreto() const { return "teams-" + Id; }
  bool operator==(const VelAccountTeams&) const = default;
};

// Readers and writers of the four files (the services' Leggi and Scrivi; the service holds its
// lock around them). A missing file or a null root gives no accounts; a file that cannot be read or
// is not a valid list leaves the log line "<file> illeggibile: si riparte vuoti (<kind>)" and gives
// no accounts, the file left as it is. Writes are atomic and flushed.
struct VelFileChat {
  static std::vector<VelServerIrc> LeggiIrc(const std::filesystem::path& percorso);
  static std::vector<VelAccountXmpp> LeggiXmpp(const std::filesystem::path& percorso);
  static std::vector<VelAccountMatrix> LeggiMatrix(const std::filesystem::path& percorso);
  static std::vector<VelAccountTeams> LeggiTeams(const std::filesystem::path& percorso);
  static void Scrivi(const std::filesystem::path& percorso, const std::vector<VelServerIrc>& lista);
  static void Scrivi(const std::filesystem::path& percorso, const std::vector<VelAccountXmpp>& lista);
  static void Scrivi(const std::filesystem::path& percorso, const std::vector<VelAccountMatrix>& lista);
  static void Scrivi(const std::filesystem::path& percorso, const std::vector<VelAccountTeams>& lista);
};

template <>
struct VelDescrizione<VelServerIrc> {
  using R = VelServerIrc;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Id", &R::Id), VelCampo("Nome", &R::Nome), VelCampo("Host", &R::Host), VelCampo("Porta", &R::Porta),
      VelCampo("Tls", &R::Tls), VelCampo("Nick", &R::Nick), VelCampo("NomeReale", &R::NomeReale),
      VelCampo("UtenteSasl", &R::UtenteSasl), VelCampo("ConPassword", &R::ConPassword),
      VelCampo("Canali", &R::Canali), VelCampo("Attivo", &R::Attivo),
      VelCalcolato("ChiaveSegreto", &R::ChiaveSegreto), VelCalcolato("Mostra", &R::Mostra));
};
template <>
struct VelDescrizione<VelAccountXmpp> {
  using R = VelAccountXmpp;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Id", &R::Id), VelCampo("Jid", &R::Jid), VelCampo("Server", &R::Server), VelCampo("Porta", &R::Porta),
      VelCampo("TlsDiretto", &R::TlsDiretto), VelCampo("Nick", &R::Nick), VelCampo("Stanze", &R::Stanze),
      VelCampo("Attivo", &R::Attivo), VelCalcolato("ChiaveSegreto", &R::ChiaveSegreto),
      VelCalcolato("NickStanze", &R::NickStanze));
};
template <>
struct VelDescrizione<VelAccountMatrix> {
  using R = VelAccountMatrix;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Id", &R::Id), VelCampo("Utente", &R::Utente), VelCampo("Server", &R::Server),
      VelCampo("Stanze", &R::Stanze), VelCampo("Dirette", &R::Dirette), VelCampo("Attivo", &R::Attivo),
      VelCalcolato("ChiaveSegreto", &R::ChiaveSegreto));
};
template <>
struct VelDescrizione<VelAccountTeams> {
  using R = VelAccountTeams;
  static constexpr auto Campi =
      std::make_tuple(VelCampo("Id", &R::Id), VelCampo("Indirizzo", &R::Indirizzo), VelCampo("IdUtente", &R::IdUtente),
                      VelCampo("Attivo", &R::Attivo), VelCalcolato("ChiaveSegreto", &R::ChiaveSegreto));
};
