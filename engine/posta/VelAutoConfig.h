#pragma once
// Server parameters for an e-mail address: the built-in provider table and the guess from the
// domain (`Indovina`), the network autoconfiguration front (`CercaAsync`), and the provider-specific
// host tests (`EMicrosoft`, `EGmail`) that the engine's failure texts rely on.
//
// The provider table and the mail domains are configuration (`VelDominiPosta`): the defaults are the
// real providers; tests install their own with `ImpostaDomini`. Everything here may be called from
// any thread; the configuration is swapped whole, never changed in place.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/WTranslate.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/WImapSicurezza.h"
#include "mail/protocols/autoconfig/WMailAutoconfig.h"

class WHttp;

// Server parameters found or guessed for an address; value equality over every member.
struct VelParametriServer {
  std::string Fornitore;  // provider name; "" for a guess
  std::string ServerImap;
  int32_t Porta = 993;
  WImapSicurezza Sicurezza = WImapSicurezza::Tls;
  VelAutenticazione Autenticazione = VelAutenticazione::Password;
  std::string Nota;  // shown under the parameters
  std::string ServerSmtp;
  int32_t PortaSmtp = 465;
  WImapSicurezza SicurezzaSmtp = WImapSicurezza::Tls;
  std::optional<std::string> Utente;  // only from the network search

  int32_t IndiceSicurezza() const { return static_cast<int32_t>(Sicurezza); }
  // "VelParametriServer { Fornitore = ..., ..., IndiceSicurezza = 0 }"
  std::string ToString() const;
  bool operator==(const VelParametriServer&) const = default;
};

// One row of the built-in provider table.
struct VelFornitorePosta {
  std::string Fornitore;
  std::vector<std::string> Domini;  // e-mail domains, lower case
  std::string ServerImap;
  int32_t Porta = 993;
  WImapSicurezza Sicurezza = WImapSicurezza::Tls;
  VelAutenticazione Autenticazione = VelAutenticazione::Password;
  WTesto Nota{"", ""};  // translated once, when the table is first used
  std::string ServerSmtp;
  int32_t PortaSmtp = 465;
  WImapSicurezza SicurezzaSmtp = WImapSicurezza::Tls;
};

// The mail domains that switch provider-specific behaviour, and the provider table.
struct VelDominiPosta {
  std::string Microsoft365 = "office365.com";  // Microsoft 365 mail domain (host suffix)
  std::string MicrosoftConsumer = "outlook.com";  // Microsoft's consumer mail domain
  std::string Gmail = "gmail.com";  // Gmail mail domain (host suffix)
  std::vector<std::string> DominiGoogle{"gmail.com", "googlemail.com"};
  std::vector<VelFornitorePosta> Fornitori = TabellaPredefinita();

  // The six real providers: Gmail, Outlook.com, Libero, Tiscali, Yahoo, iCloud.
  static std::vector<VelFornitorePosta> TabellaPredefinita();
};

struct VelAutoConfig {
  // The configuration in force (the defaults until ImpostaDomini).
  static std::shared_ptr<const VelDominiPosta> Domini();
  // Replaces the configuration; the provider notes are translated again on next use.
  static void ImpostaDomini(VelDominiPosta domini);

  // The provider row of the address's domain (trimmed, lower case), else a guess "imap.<domain>" on
  // 993 with TLS and "smtp.<domain>" on 465 with TLS; both names empty when there is no "@".
  static VelParametriServer Indovina(std::string_view indirizzo);
  // True when Indovina finds a built-in provider.
  static bool Noto(std::string_view indirizzo);
  // The host belongs to Microsoft's mail service: ends with the Microsoft 365 domain, ends with
  // "." + the consumer domain, or is the consumer domain (ignoring case).
  static bool EMicrosoft(std::string_view host);
  // The host ends with the Gmail mail domain (ignoring case, no dot required).
  static bool EGmail(std::string_view host);

  // The network search (WMailAutoconfig) for the trimmed address, with `http` or this front's own
  // client, and the given lookups (null: the program's resolver). Logs its progress as
  // "configurazione automatica: <text>". Nothing when no source knows the domain. Failures other
  // than "not known" and cancellation reach the caller.
  [[nodiscard]] static std::optional<VelParametriServer> CercaAsync(
      std::string_view indirizzo, WHttp* http = nullptr, WMailAutoconfig::FonteMx mx = {},
      WMailAutoconfig::FonteSrv srv = {}, std::stop_token st = {}, WMailAutoconfig::FonteCname cname = {},
      WMailAutoconfig::FonteTxt txt = {}, const WMailAutoconfigEndpoint& endpoint = {});
  // The record a network result gives (also for callers that ran the search themselves).
  static VelParametriServer DaRete(const WMailParametri& trovato);
};

// The member name of a sign-in kind ("Password", "Google", "Microsoft"), else its number.
std::string VelTestoAutenticazione(VelAutenticazione a);
// The domain of an address: the text after the last "@", trimmed and lower-cased; "" without "@".
std::string VelDominioIndirizzo(std::string_view indirizzo);
// Ordinal comparison ignoring case (Unicode simple case folding), as addresses are compared.
bool VelUgualiIgnorandoMaiuscole(std::string_view a, std::string_view b);
// True when `testo` ends with `fine`, ignoring case.
bool VelFinisceConIgnorandoMaiuscole(std::string_view testo, std::string_view fine);
