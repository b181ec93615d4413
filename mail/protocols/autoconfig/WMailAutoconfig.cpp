/*
 * Probes a mail domain through HTTPS documents and DNS records and turns the first usable answer,
 * in launch order, into WMailParametri. CercaAsync fills one Ricerca shared by six tasks: three
 * run Prova on fixed URLs, the others run DaMx, DaSrv and DaAutodiscover. Documents pass through
 * Analizza, which picks servers with MigliorServer, while hosts recognised by Microsoft are
 * answered by Microsoft365 with fixed settings. Assorbi sorts a source's failures into "no answer"
 * or an error that ends the search. CercaAsync returns only after its tasks have ended, since they
 * use the caller's HTTP client and endpoint.
 */
#include "mail/protocols/autoconfig/WMailAutoconfig.h"

#include <curl/curl.h>
#include <unicode/uchar.h>

#include <charconv>
#include <future>
#include <memory>

#include "foundation/base/WErrore.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "foundation/base/WXml.h"

namespace {

using namespace std::chrono_literals;

// Maps one code point at a time with ICU's simple case mapping, which ignores the process locale,
// so host names compare the same on every system.
std::string MinuscoloInvariante(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) WUtf16::Aggiungi(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(WUtf16::Prossimo(s, i)))));
  return out;
}

std::string MaiuscoloInvariante(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) WUtf16::Aggiungi(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(WUtf16::Prossimo(s, i)))));
  return out;
}

// Drops the root dot of DNS names: "mx.example.com." gives "mx.example.com". The result is a view
// into the argument, so callers that keep it copy it into a string.
std::string_view SenzaPunti(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool FinisceCon(std::string_view s, std::string_view fine) {
  return s.size() >= fine.size() && s.substr(s.size() - fine.size()) == fine;
}

// Decimal integer with optional surrounding white space and a leading sign.
std::optional<int32_t> Intero(std::string_view s) {
  s = WRifila(s);
  // std::from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "993x" gives nothing, and so does a number outside 32 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns nothing only when the child is absent. A child that is present but empty gives an empty
// string, so a caller's value_or default does not apply to it.
std::optional<std::string> TestoFiglio(const WXmlElemento& e, std::string_view nome) {
  const WXmlElemento* f = e.Figlio(nome);
  if (!f) return std::nullopt;
  return f->Testo;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty.
void SostituisciTutti(std::string& s, std::string_view da, std::string_view a) {
  size_t p = 0;
  while ((p = s.find(da, p)) != std::string::npos) {
    s.replace(p, da.size(), a);
    p += a.size();
  }
}

// Only parses the URL, with no network access. A handle that cannot be allocated counts as an
// invalid URL.
bool UrlValido(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// The failures that mean "this source does not know" rather than "the search is broken".
template <class F>
std::optional<WMailParametri> Assorbi(F&& f, bool sorgenteHttp) {
  try {
    return f();
  } catch (const WErrore& e) {
    switch (e.Tipo()) {
      // Cancellation and timeout mean "no answer" for both kinds of source. The two groups below
      // are mirror images: what an HTTP probe absorbs, a DNS source rethrows, and the reverse.
      case WTipoErrore::Annullato:
      case WTipoErrore::TempoScaduto:
        return std::nullopt;
      case WTipoErrore::Http:
      case WTipoErrore::OperazioneNonValida:
        if (sorgenteHttp) return std::nullopt;
        throw;
      case WTipoErrore::Rete:
      case WTipoErrore::IO:
      case WTipoErrore::Argomento:
        if (!sorgenteHttp) return std::nullopt;
        throw;
      default:
        throw;
    }
  }
}

// State shared by the tasks of one search through a shared_ptr. It is filled before the first task
// starts and only read afterwards, apart from the stop source, which is made for use across
// threads. The http and endpoint pointers are borrowed from the caller.
struct Ricerca {
  WHttp* http = nullptr;
  std::string dominio;
  std::string indirizzo;
  WMailAutoconfig::FonteMx mx;
  WMailAutoconfig::FonteSrv srv;
  WMailAutoconfig::FonteCname cname;
  WMailAutoconfig::FonteTxt txt;
  WMailAutoconfig::Avanzamento avanzamento;
  // A stop source of its own, because the search must be able to stop the HTTP probes itself once
  // it has a winner, not only when the caller cancels.
  std::stop_source fermo;
  const WMailAutoconfigEndpoint* endpoint = nullptr;

  // Takes no lock, and DaMx and DaAutodiscover call it from their own threads, so the callback
  // must cope with overlapping calls.
  void Avanza(const std::string& testo) const {
    if (avanzamento) avanzamento(testo);
  }

  // One probe: the progress text has already been given.
  std::optional<WMailParametri> Prova(const std::string& url, const std::string& fonte) const {
    // This check sits outside Assorbi, so for the three direct probes a malformed address ends the
    // search. When DaMx calls Prova, its own Assorbi decides.
    if (!UrlValido(url)) throw WFormatoNonValido("indirizzo non valido: " + url);
    return Assorbi(
        [&]() -> std::optional<WMailParametri> {
          WHttpRichiesta r;
          r.Url = url;
          // CercaAsync waits for every task, so these limits on time and body size (1u << 20 is
          // 1,048,576) also bound how long one probe can hold up the answer.
          r.TempoLimite = 8s;
          r.MaxCorpo = 1u << 20;
          // Only over TLS, redirects included, and never towards this machine or its network.
          r.Protocolli = "https";
          r.Consenti = endpoint->ConsentiIndirizzo;
          WHttpRisposta risposta = http->Esegui(r, fermo.get_token());
          // A status such as 404 just means that this place holds no document.
          if (!risposta.Successo()) return std::nullopt;
          return WMailAutoconfig::Analizza(risposta.Corpo, indirizzo, fonte);
        },
        true);
  }

  // Looks up the domain's mail provider in the ISP database. For example.org with MX
  // "mx1.provider.net" the base is "provider.net", and the URL ends in "/v1.1/provider.net".
  std::optional<WMailParametri> DaMx() const {
    return Assorbi(
        [&]() -> std::optional<WMailParametri> {
          for (const auto& r : mx(dominio)) {
            auto base = WMailAutoconfig::DominioBase(r.Server);
            // An MX inside the domain itself is skipped because CercaAsync already sends that same
            // ISPDB query as a direct probe.
            if (!base || *base == dominio) continue;
            Avanza("ISPDB del server di posta (" + *base + ")");
            auto p = Prova(endpoint->BaseIspdb + "/v1.1/" + *base, "ISPDB del server di posta (" + *base + ")");
            // Only the first usable MX base is asked. If the database does not know it, the
            // remaining records are not tried.
            if (!p) return std::nullopt;
            // For a Microsoft base the fixed settings replace those just read from the database.
            if (WMailAutoconfig::Microsoft(*base, *endpoint))
              return WMailAutoconfig::Microsoft365(indirizzo, "MX -> ISPDB " + *base, *endpoint);
            p->Fonte = "MX -> ISPDB " + *base;
            return p;
          }
          return std::nullopt;
        },
        false);
  }

  // Asks for the implicit TLS service names first and falls back to the STARTTLS ones. IMAP is
  // required; SMTP is optional. The first record of each answer is used without sorting, so the
  // order given by the source decides.
  std::optional<WMailParametri> DaSrv() const {
    return Assorbi(
        [&]() -> std::optional<WMailParametri> {
          bool imaps = true;
          auto imap = srv("_imaps._tcp." + dominio);
          if (imap.empty()) {
            imaps = false;
            imap = srv("_imap._tcp." + dominio);
          }
          if (imap.empty()) return std::nullopt;
          bool submissions = true;
          auto smtp = srv("_submissions._tcp." + dominio);
          if (smtp.empty()) {
            submissions = false;
            smtp = srv("_submission._tcp." + dominio);
          }
          WMailParametri p;
          p.ServerImap = std::string(SenzaPunti(imap.front().Destinazione));
          p.PortaImap = imap.front().Porta;
          // The security follows from which service name answered, not from the port number in the
          // record.
          p.SicurezzaImap = imaps ? WImapSicurezza::Tls : WImapSicurezza::StartTls;
          if (!smtp.empty()) {
            p.ServerSmtp = std::string(SenzaPunti(smtp.front().Destinazione));
            p.PortaSmtp = smtp.front().Porta;
            p.SicurezzaSmtp = submissions ? WImapSicurezza::Tls : WImapSicurezza::StartTls;
          } else {
            // With no SMTP record the server name stays empty, and only the port and security get
            // defaults.
            p.PortaSmtp = 465;
            p.SicurezzaSmtp = WImapSicurezza::Tls;
          }
          p.Utente = indirizzo;
          p.Fonte = "SRV del dominio";
          return p;
        },
        false);
  }

  // Tries three clues from strongest to weakest: the autodiscover CNAME, the autodiscover SRV
  // record, then SPF. Any SRV record settles the matter, so SPF is read only when there is none.
  std::optional<WMailParametri> DaAutodiscover() const {
    return Assorbi(
        [&]() -> std::optional<WMailParametri> {
          auto c = cname("autodiscover." + dominio);
          if (c && WMailAutoconfig::Microsoft(*c, *endpoint))
            return WMailAutoconfig::Microsoft365(indirizzo, "Autodiscover (CNAME)", *endpoint);
          auto s = srv("_autodiscover._tcp." + dominio);
          if (!s.empty()) {
            std::string t(SenzaPunti(s.front().Destinazione));
            if (WMailAutoconfig::Microsoft(t, *endpoint))
              return WMailAutoconfig::Microsoft365(indirizzo, "Autodiscover (SRV)", *endpoint);
            // A target outside Microsoft's domains is taken as an Exchange server run elsewhere.
            // The same host is assumed for IMAP and SMTP, with the usual ports, because the record
            // names only the autodiscover service.
            WMailParametri p;
            p.ServerImap = t;
            p.PortaImap = 993;
            p.SicurezzaImap = WImapSicurezza::Tls;
            p.ServerSmtp = t;
            p.PortaSmtp = 587;
            p.SicurezzaSmtp = WImapSicurezza::StartTls;
            p.Utente = indirizzo;
            p.Fonte = "Autodiscover (SRV)";
            p.Fornitore = "Microsoft Exchange";
            return p;
          }
          Avanza("SPF del dominio");
          std::string inclusione = MinuscoloInvariante(endpoint->InclusioneSpf365);
          for (const auto& t : txt(dominio)) {
            // "v=spf1" has six characters, so a shorter record cannot match.
            if (WUtf16::Lunghezza(t) < 6) continue;
            std::string m = MinuscoloInvariante(t);
            // With the default endpoint, "v=spf1 include:spf.protection.outlook.com -all" matches.
            // Both sides are in lower case, and the host may stand anywhere in the record.
            if (m.rfind("v=spf1", 0) == 0 && m.find(inclusione) != std::string::npos)
              return WMailAutoconfig::Microsoft365(indirizzo, "SPF del dominio", *endpoint);
          }
          return std::nullopt;
        },
        false);
  }
};

}  // namespace

// Rank for MigliorServer, where lower is better. A plain, unknown or missing type ranks last but
// can still be chosen.
int WMailAutoconfig::Peso(std::optional<std::string_view> socketType) {
  if (!socketType) return 2;
  std::string s = MaiuscoloInvariante(*socketType);
  if (s == "SSL") return 0;
  if (s == "STARTTLS") return 1;
  return 2;
}

// A missing or unknown type becomes TLS, so an unencrypted connection is used only when the
// document says PLAIN.
WImapSicurezza WMailAutoconfig::Sicurezza(std::optional<std::string_view> socketType) {
  if (!socketType) return WImapSicurezza::Tls;
  std::string s = MaiuscoloInvariante(*socketType);
  if (s == "STARTTLS") return WImapSicurezza::StartTls;
  if (s == "PLAIN") return WImapSicurezza::Nessuna;
  return WImapSicurezza::Tls;
}

// Returns a pointer into the provider's tree, valid only as long as that tree, or null when no
// element has exactly this type.
const WXmlElemento* WMailAutoconfig::MigliorServer(const WXmlElemento& provider, std::string_view elemento,
                                                   std::string_view tipo) {
  const WXmlElemento* scelto = nullptr;
  int pesoScelto = 0;
  for (const WXmlElemento* e : provider.FigliDi(elemento)) {
    auto t = e->Attributo("type");
    if (!t || *t != tipo) continue;
    auto st = TestoFiglio(*e, "socketType");
    int p = Peso(st ? std::optional<std::string_view>(*st) : std::nullopt);
    // The strict comparison keeps the earlier element on a tie. Servers listed as PLAIN, STARTTLS,
    // SSL weigh 2, 1, 0, so the third wins; of two SSL servers the first does.
    if (!scelto || p < pesoScelto) {
      scelto = e;
      pesoScelto = p;
    }
  }
  return scelto;
}

std::optional<WMailParametri> WMailAutoconfig::Analizza(std::string_view documento, std::string_view indirizzo,
                                                        std::string_view fonte) {
  auto radice = WXml::Leggi(documento);
  if (!radice) return std::nullopt;
  const WXmlElemento* provider = radice->Cerca("emailProvider");
  if (!provider) return std::nullopt;
  const WXmlElemento* in = MigliorServer(*provider, "incomingServer", "imap");
  if (!in) return std::nullopt;
  // Only the IMAP server is mandatory. Without an SMTP server the document still counts, with port
  // 465, TLS and an empty server name.
  const WXmlElemento* out = MigliorServer(*provider, "outgoingServer", "smtp");
  WMailParametri p;
  // One oauth2 entry among the IMAP server's methods is enough; the SMTP server's methods are not
  // consulted.
  for (const WXmlElemento* a : in->FigliDi("authentication"))
    if (MinuscoloInvariante(WRifila(a->Testo)) == "oauth2") p.OAuth2 = true;
  // The view points into the optional passed in. The calls below pass a temporary, which lives
  // until Sicurezza has returned, so the view must not be stored.
  auto opzionale = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  p.ServerImap = TestoFiglio(*in, "hostname").value_or("");
  auto portaImap = TestoFiglio(*in, "port");
  // A missing or unreadable port gives 993, whatever the socket type says.
  p.PortaImap = portaImap ? Intero(*portaImap).value_or(993) : 993;
  p.SicurezzaImap = Sicurezza(opzionale(TestoFiglio(*in, "socketType")));
  if (out) {
    p.ServerSmtp = TestoFiglio(*out, "hostname").value_or("");
    auto portaSmtp = TestoFiglio(*out, "port");
    p.PortaSmtp = portaSmtp ? Intero(*portaSmtp).value_or(465) : 465;
    p.SicurezzaSmtp = Sicurezza(opzionale(TestoFiglio(*out, "socketType")));
  } else {
    p.PortaSmtp = 465;
    p.SicurezzaSmtp = WImapSicurezza::Tls;
  }
  // Without a username element the full address is the login.
  std::string utente = TestoFiglio(*in, "username").value_or("%EMAILADDRESS%");
  std::string locale(indirizzo), dominio;
  if (auto at = indirizzo.find('@'); at != std::string_view::npos && at > 0) {
    locale = std::string(indirizzo.substr(0, at));
    dominio = std::string(indirizzo.substr(at + 1));
  }
  SostituisciTutti(utente, "%EMAILADDRESS%", indirizzo);
  SostituisciTutti(utente, "%EMAILLOCALPART%", locale);
  SostituisciTutti(utente, "%EMAILDOMAIN%", dominio);
  p.Utente = std::move(utente);
  p.Fonte = std::string(fonte);
  p.Fornitore = TestoFiglio(*provider, "displayName");
  return p;
}

// Estimates the registrable domain from the labels alone, without a public suffix list:
// "mx1.example.com." gives "example.com". A name of one label gives nothing.
std::optional<std::string> WMailAutoconfig::DominioBase(std::string_view host) {
  std::string h = MinuscoloInvariante(SenzaPunti(host));
  std::vector<std::string> parti;
  size_t i = 0;
  for (;;) {
    size_t j = h.find('.', i);
    parti.push_back(h.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parti.size() < 2) return std::nullopt;
  size_t n = parti.size();
  static const char* secondi[] = {"co", "com", "org", "net", "ac", "gov"};
  bool tre = false;
  // Three labels are kept only for a two-letter ending after a listed second level.
  // "mx.example.co.uk" has "uk" and "co", so it gives "example.co.uk" rather than "co.uk".
  if (n >= 3 && WUtf16::Lunghezza(parti[n - 1]) == 2)
    for (const char* s : secondi)
      if (parti[n - 2] == s) tre = true;
  if (tre) return parti[n - 3] + "." + parti[n - 2] + "." + parti[n - 1];
  return parti[n - 2] + "." + parti[n - 1];
}

// The added dot makes the suffix match whole labels, so "myoutlook.com" does not pass for
// "outlook.com". Only the host is lowered, so the endpoint's domains must be in lower case.
bool WMailAutoconfig::Microsoft(std::string_view host, const WMailAutoconfigEndpoint& endpoint) {
  std::string h = MinuscoloInvariante(SenzaPunti(host));
  return h == endpoint.DominioConsumer || FinisceCon(h, "." + endpoint.DominioConsumer) ||
         FinisceCon(h, "." + endpoint.DominioServizio365);
}

// Builds the answer from the endpoint without asking any server; fonte records which clue led
// here.
WMailParametri WMailAutoconfig::Microsoft365(std::string_view utente, std::string_view fonte,
                                             const WMailAutoconfigEndpoint& endpoint) {
  WMailParametri p;
  p.ServerImap = endpoint.ServerImap365;
  p.PortaImap = 993;
  p.SicurezzaImap = WImapSicurezza::Tls;
  p.ServerSmtp = endpoint.ServerSmtp365;
  p.PortaSmtp = 587;
  p.SicurezzaSmtp = WImapSicurezza::StartTls;
  p.Utente = std::string(utente);
  p.Fonte = std::string(fonte);
  p.Fornitore = "Microsoft 365";
  p.OAuth2 = true;
  return p;
}

// Blocks the calling thread until all six tasks have finished, in spite of its name.
std::optional<WMailParametri> WMailAutoconfig::CercaAsync(WHttp& http, std::string_view indirizzo, FonteMx mx,
                                                          FonteSrv srv, Avanzamento avanzamento, std::stop_token st,
                                                          FonteCname cname, FonteTxt txt,
                                                          const WMailAutoconfigEndpoint& endpoint) {
  auto at = indirizzo.rfind('@');
  // Both sides of the last "@" must be non-empty.
  if (at == std::string_view::npos || at == 0 || at + 1 == indirizzo.size()) return std::nullopt;
  auto r = std::make_shared<Ricerca>();
  r->http = &http;
  r->dominio = MinuscoloInvariante(WRifila(indirizzo.substr(at + 1)));
  r->indirizzo = std::string(indirizzo);
  r->avanzamento = std::move(avanzamento);
  r->endpoint = &endpoint;
  // The default DNS source holds the caller's token: lookups under way run to their end.
  r->mx = mx ? std::move(mx) : FonteMx([st](const std::string& n) { return WDns::MxAsync(n, std::nullopt, st); });
  r->srv = srv ? std::move(srv) : FonteSrv([st](const std::string& n) { return WDns::SrvAsync(n, std::nullopt, st); });
  r->cname = cname ? std::move(cname)
                   : FonteCname([st](const std::string& n) { return WDns::CnameAsync(n, std::nullopt, st); });
  r->txt = txt ? std::move(txt) : FonteTxt([st](const std::string& n) { return WDns::TxtAsync(n, std::nullopt, st); });
  // If the caller's token is already stopped, this runs at once and the probes start with a
  // stopped token.
  std::stop_callback collega(st, [r] { r->fermo.request_stop(); });

  const std::string& d = r->dominio;
  struct Sonda {
    std::string url, fonte;
  };
  // The order of these entries, followed by MX, SRV and Autodiscover below, is the order of
  // preference.
  const Sonda sonde[] = {
      {"https://autoconfig." + d + "/mail/config-v1.1.xml", "autoconfig del dominio"},
      {"https://" + d + "/.well-known/autoconfig/mail/config-v1.1.xml", "well-known del dominio"},
      {endpoint.BaseIspdb + "/v1.1/" + d, "ISPDB di Mozilla"},
  };
  std::vector<std::future<std::optional<WMailParametri>>> fonti;
  for (const auto& s : sonde) {
    r->Avanza(s.fonte);
    // The async policy forces a thread for each source; the default one could defer the work until
    // get() and make the sources run in turn. The probe is captured by value because s belongs to
    // the loop.
    fonti.push_back(std::async(std::launch::async, [r, s] { return r->Prova(s.url, s.fonte); }));
  }
  r->Avanza("MX del dominio");
  fonti.push_back(std::async(std::launch::async, [r] { return r->DaMx(); }));
  r->Avanza("SRV del dominio");
  fonti.push_back(std::async(std::launch::async, [r] { return r->DaSrv(); }));
  r->Avanza("Autodiscover del dominio");
  fonti.push_back(std::async(std::launch::async, [r] { return r->DaAutodiscover(); }));

  // Stops the probes, then collects the futures not yet read; get() leaves a future invalid, so
  // those already read are skipped. Cancellations are expected after the stop and ignored, and the
  // first other failure is returned.
  auto attendiTutte = [&] {
    r->fermo.request_stop();
    std::exception_ptr primo;
    for (auto& f : fonti) {
      if (!f.valid()) continue;
      try {
        f.get();
      } catch (const WAnnullato&) {
      } catch (...) {
        if (!primo) primo = std::current_exception();
      }
    }
    return primo;
  };

  std::optional<WMailParametri> vincitore;
  try {
    for (auto& f : fonti) {
      vincitore = f.get();
      if (vincitore) break;
    }
  } catch (...) {
    // The failure that broke the loop is saved first and wins over whatever the remaining tasks
    // report.
    auto e = std::current_exception();
    attendiTutte();
    std::rethrow_exception(e);
  }
  // Even with a winner in hand, a failure other than cancellation in a later source is rethrown.
  if (auto e = attendiTutte()) std::rethrow_exception(e);
  return vincitore;
}
