#pragma once
// Finds an account's IMAP and SMTP settings from its e-mail address alone. Six sources are asked at
// once (three places that may hold a config-v1.1.xml document, the domain's MX records looked up in
// the public ISP database, RFC 6186 SRV records, and the DNS markers of hosted Exchange); the first
// source in that fixed order that knows the domain wins, even when a later one answered first.
// The documents are fetched over HTTPS only (redirects included) and from public addresses only.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/dns/WDns.h"
#include "net/http/WHttp.h"
#include "foundation/schema/WImapSicurezza.h"

struct WXmlElemento;

struct WMailParametri {
  std::string ServerImap;
  int32_t PortaImap = 0;
  WImapSicurezza SicurezzaImap = WImapSicurezza::Tls;
  std::string ServerSmtp;
  int32_t PortaSmtp = 0;
  WImapSicurezza SicurezzaSmtp = WImapSicurezza::Tls;
  std::string Utente;
  std::string Fonte;
  std::optional<std::string> Fornitore;
  bool OAuth2 = false;
  bool operator==(const WMailParametri&) const = default;
};

// The fixed endpoints of the search: configuration, not code.
struct WMailAutoconfigEndpoint {
  std::string BaseIspdb = "https://autoconfig.thunderbird.net";
  std::string DominioConsumer = "outlook.com";
  std::string DominioServizio365 = "onmicrosoft.com";
  std::string InclusioneSpf365 = "spf.protection.outlook.com";
  std::string ServerImap365 = "outlook.office365.com";
  std::string ServerSmtp365 = "smtp.office365.com";
  // The addresses the probes may reach, also after a redirect: the domain is typed by the user and
  // its DNS is outside data, so loopback and private networks are refused. Tests allow loopback.
  std::function<bool(const sockaddr*, socklen_t)> ConsentiIndirizzo = &WHttp::IndirizzoPubblico;
};

struct WMailAutoconfig {
  using FonteMx = std::function<std::vector<WDnsMx>(const std::string&)>;
  using FonteSrv = std::function<std::vector<WDnsSrv>(const std::string&)>;
  using FonteCname = std::function<std::optional<std::string>(const std::string&)>;
  using FonteTxt = std::function<std::vector<std::string>(const std::string&)>;
  using Avanzamento = std::function<void(const std::string&)>;

  // The search. Missing DNS sources use the system resolver under the caller's token. The
  // progress callback gets one text as each source starts (the first six on the calling thread,
  // later ones possibly from other threads). Returns nullopt when no source knows the domain or
  // the address has no usable "@". Known failures of a source count as "not known"; others end the
  // search with that failure.
  static std::optional<WMailParametri> CercaAsync(WHttp& http, std::string_view indirizzo, FonteMx mx = {},
                                                  FonteSrv srv = {}, Avanzamento avanzamento = {},
                                                  std::stop_token st = {}, FonteCname cname = {}, FonteTxt txt = {},
                                                  const WMailAutoconfigEndpoint& endpoint = {});

  // Reads one config-v1.1.xml document; nullopt when it has no usable IMAP server.
  [[nodiscard]] static std::optional<WMailParametri> Analizza(std::string_view documento, std::string_view indirizzo,
                                                std::string_view fonte);
  static const WXmlElemento* MigliorServer(const WXmlElemento& provider, std::string_view elemento,
                                           std::string_view tipo);
  static int Peso(std::optional<std::string_view> socketType);
  static WImapSicurezza Sicurezza(std::optional<std::string_view> socketType);
  static std::optional<std::string> DominioBase(std::string_view host);
  static bool Microsoft(std::string_view host, const WMailAutoconfigEndpoint& endpoint = {});
  static WMailParametri Microsoft365(std::string_view utente, std::string_view fonte,
                                     const WMailAutoconfigEndpoint& endpoint = {});
};
