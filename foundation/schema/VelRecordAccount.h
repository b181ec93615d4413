#pragma once
// One mail account as "accounts.json" stores it, and the file's reader and writer. The mail engine
// owns the account's behaviour; this is its stored form. No secret is ever kept here: the password
// or the OAuth tokens live in the secret store under ChiaveSegreto() (and ChiaveSegretoSmtp() for a
// separate SMTP password).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/schema/VelJson.h"
#include "foundation/schema/WImapSicurezza.h"

enum class VelProtocollo : int32_t { Imap = 0, Pop3 = 1, Graph = 2, Jmap = 3 };
enum class VelAutenticazione : int32_t { Password = 0, Google = 1, Microsoft = 2 };

struct VelAccount {
  // A new account: a fresh identifier of 32 hexadecimal digits, IMAP over TLS on 993, SMTP over
  // TLS on 465, active, leaving mail on the server.
  VelAccount();

  std::string Id;
  std::string Nome;
  std::string Indirizzo;
  std::string ServerImap;
  int32_t PortaImap = 993;
  WImapSicurezza Sicurezza = WImapSicurezza::Tls;
  std::string Utente;
  VelAutenticazione Autenticazione = VelAutenticazione::Password;
  bool Attivo = true;
  bool EtichetteSuGmail = false;
  VelProtocollo Protocollo = VelProtocollo::Imap;
  bool LasciaSulServer = true;
  int32_t GiorniSulServer = 0;
  // Host name in lower case → SHA-256 fingerprint (64 upper-case hex digits) accepted by the user.
  VelMappa<std::string> CertificatiAccettati;
  std::string ServerSmtp;
  int32_t PortaSmtp = 465;
  WImapSicurezza SicurezzaSmtp = WImapSicurezza::Tls;
  std::string UtenteSmtp;
  // Special use ("\Sent", "\Drafts", "\Trash", "\Junk") → folder path below the account's root.
  VelMappa<std::string> CartelleSpeciali;
  // None: the settings' signature; an empty text: no signature.
  std::optional<std::string> FirmaPropria;
  // The user allowed the password (or token) to go to a server reached without TLS. Off by
  // default: credentials are never sent in clear unless this is set.
  bool CredenzialiSenzaTls = false;

  // ---- never stored ----
  int32_t IndiceSicurezza() const { return static_cast<int32_t>(Sicurezza); }
  void ImpostaIndiceSicurezza(int32_t v) { Sicurezza = static_cast<WImapSicurezza>(v); }
  int32_t IndiceSicurezzaSmtp() const { return static_cast<int32_t>(SicurezzaSmtp); }
  void ImpostaIndiceSicurezzaSmtp(int32_t v) { SicurezzaSmtp = static_cast<WImapSicurezza>(v); }
  std::string ChiaveSegreto() const { return "account-" + Id; }
  std::string ChiaveSegretoSmtp() const { return "account-" + Id + "-smtp"; }
  bool Remoto() const { return Protocollo == VelProtocollo::Graph || Protocollo == VelProtocollo::Jmap; }
  std::string CartellaArchivio() const { return Indirizzo; }
  std::string Descrizione() const { return Nome.empty() ? Indirizzo : Nome + " <" + Indirizzo + ">"; }

  bool operator==(const VelAccount&) const = default;
};

// "accounts.json".
struct VelAccounts {
  // The accounts held by the file, in their order. A missing file or a null root gives none; a file
  // that is not a list of accounts is copied to "<percorso>.bak" (overwriting) and gives none.
  static std::vector<VelAccount> Carica(const std::filesystem::path& percorso);
  // Replaces the file with the accounts in their order, atomically and flushed to disk.
  static void Salva(const std::filesystem::path& percorso, const std::vector<VelAccount>& accounts);
};

template <>
struct VelEnum<WImapSicurezza> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Tls", 0}, {"StartTls", 1}, {"Nessuna", 2}}};
};
template <>
struct VelEnum<VelProtocollo> {
  static constexpr std::array<VelVoceEnum, 4> Voci{{{"Imap", 0}, {"Pop3", 1}, {"Graph", 2}, {"Jmap", 3}}};
};
template <>
struct VelEnum<VelAutenticazione> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Password", 0}, {"Google", 1}, {"Microsoft", 2}}};
};

template <>
struct VelDescrizione<VelAccount> {
  using A = VelAccount;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Id", &A::Id), VelCampo("Nome", &A::Nome), VelCampo("Indirizzo", &A::Indirizzo),
      VelCampo("ServerImap", &A::ServerImap), VelCampo("PortaImap", &A::PortaImap),
      VelCampo("Sicurezza", &A::Sicurezza), VelCampo("Utente", &A::Utente),
      VelCampo("Autenticazione", &A::Autenticazione), VelCampo("Attivo", &A::Attivo),
      VelCampo("EtichetteSuGmail", &A::EtichetteSuGmail), VelCampo("Protocollo", &A::Protocollo),
      VelCampo("LasciaSulServer", &A::LasciaSulServer), VelCampo("GiorniSulServer", &A::GiorniSulServer),
      VelCampo("CertificatiAccettati", &A::CertificatiAccettati), VelCampo("ServerSmtp", &A::ServerSmtp),
      VelCampo("PortaSmtp", &A::PortaSmtp), VelCampo("SicurezzaSmtp", &A::SicurezzaSmtp),
      VelCampo("UtenteSmtp", &A::UtenteSmtp), VelCampo("CartelleSpeciali", &A::CartelleSpeciali),
      VelCampo("FirmaPropria", &A::FirmaPropria), VelCampo("CredenzialiSenzaTls", &A::CredenzialiSenzaTls));
};
