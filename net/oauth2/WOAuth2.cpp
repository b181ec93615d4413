/*
 * Signs a user in with OAuth 2.0 through the system browser and obtains or renews access tokens.
 * AutorizzaAsync opens loopback listeners, sends the browser to the provider, waits for the
 * redirect that carries the code, checks its state and exchanges the code. RinnovaAsync skips the
 * browser, and both end in RichiediTokenAsync, which posts the form and reads the JSON answer. The
 * waits poll the sockets together with an eventfd, so that a stop token can interrupt them. The
 * listeners must be open before the browser starts, and the state must be checked before the code
 * is used.
 */
#include "net/oauth2/WOAuth2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>

#include "foundation/app/VelApri.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WFd.h"
#include "foundation/schema/VelJson.h"
#include "net/conn/WXOAuth2.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace {

using Campi = std::vector<std::pair<std::string, std::string>>;
using Orologio = std::chrono::steady_clock;

// The wait for the browser ran out (the sign-in's own limit, not the caller's cancellation).
struct FineAttesa {};

// Null also when the member exists with another type, so callers treat a JSON null or number as if
// it were absent.
const VelJsonValore* Stringa(const VelJsonValore& v, std::string_view nome) {
  const VelJsonValore* m = v.Membro(nome);
  return m && m->Tipo == VelJsonLettore::Tipo::Stringa ? m : nullptr;
}

// "expires_in" as a signed 32-bit number of seconds; a number written as a string counts too.
std::optional<int64_t> Durata(const VelJsonValore* m) {
  // Takes an optional minus and up to ten digits, few enough for int64_t, and only then applies
  // the 32-bit range. "3600" gives 3600, while "3600.5" and "9999999999" give nothing and leave
  // the caller to its default.
  if (!m || (m->Tipo != VelJsonLettore::Tipo::Numero && m->Tipo != VelJsonLettore::Tipo::Stringa)) return std::nullopt;
  const std::string& t = m->Testo;
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size() || t.size() - i > 10) return std::nullopt;
  int64_t n = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
    n = n * 10 + (t[k] - '0');
  }
  if (i) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return n;
}

// Escaping both kinds of quotes as well makes the result usable inside attribute values, not only
// in element text.
std::string CodificaHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Minutes as a decimal number in the interface's culture ("5", "0,5").
std::string Minuti(std::chrono::milliseconds attesa) {
  // 30000 ms gives 0.5. If ICU has no formatter to offer, the fallback below drops the fraction:
  // 90000 ms is then written as "1".
  double minuti = static_cast<double>(attesa.count()) / 60000.0;
  UErrorCode stato = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(WTranslate::Cultura(), stato));
  if (U_FAILURE(stato) || !f) return std::to_string(static_cast<long long>(minuti));
  f->setGroupingUsed(false);
  f->setMaximumFractionDigits(6);
  icu::UnicodeString testo;
  f->format(minuti, testo);
  std::string out;
  testo.toUTF8String(out);
  return out;
}

// The time left in the form poll wants. A moment already past gives 0, since a negative value
// would make poll wait forever. Waits are cut at 60000 ms to fit an int, so a poll that returns 0
// does not prove that the limit was reached: callers must look at the clock again.
int Millisecondi(Orologio::time_point fino) {
  auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fino - Orologio::now()).count();
  return static_cast<int>(std::clamp<int64_t>(resta, 0, 60000));
}

void Invia(int fd, std::string_view dati) {
  while (!dati.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which
    // would by default end the process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd, dati.data(), dati.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a browser that went away: nothing to do
    dati.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// The listeners of one sign-in and the event that wakes their waits on cancellation.
struct WOAuth2::Ascolto {
  WFd v4;
  // Opened only when the return host is "localhost", and left empty if that fails; the sign-in
  // then goes on with IPv4 alone.
  WFd v6;
  // An eventfd that becomes readable on cancellation. It is not read back, so it stays readable
  // and also wakes a later poll.
  WFd sveglia;
  int porta = 0;
};

WOAuth2Fornitore WOAuth2Fornitore::Google(std::string idClient, std::string segretoClient) {
  WOAuth2Fornitore f;
  f.UrlAutorizzazione = "https://accounts.google.com/o/oauth2/v2/auth";
  f.UrlToken = "https://oauth2.googleapis.com/token";
  f.Ambito = "https://mail.google.com/";
  f.IdClient = std::move(idClient);
  f.SegretoClient = std::move(segretoClient);
  // With Google these two ask for a refresh token and for the consent page at each sign-in,
  // without which a repeated sign-in may bring no refresh token.
  f.Parametri = {{"access_type", "offline"}, {"prompt", "consent"}};
  return f;
}

WOAuth2Fornitore WOAuth2Fornitore::Microsoft(std::string idClient, std::string tenant) {
  WOAuth2Fornitore f;
  const std::string base = "https://login.microsoftonline.com/" + tenant;
  f.UrlAutorizzazione = base + "/oauth2/v2.0/authorize";
  f.UrlToken = base + "/oauth2/v2.0/token";
  // offline_access is the scope that asks for a refresh token.
  f.Ambito = "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access";
  f.IdClient = std::move(idClient);
  f.Parametri = {{"prompt", "select_account"}};
  // This name also makes AutorizzaAsync try an IPv6 listener, because a browser may resolve
  // "localhost" to ::1.
  f.HostRitorno = "localhost";
  return f;
}

// A client passed in is not owned and must outlive this object; with null, one is created and kept
// in proprio_.
WOAuth2::WOAuth2(WOAuth2Fornitore fornitore, WHttp* http) : Fornitore(std::move(fornitore)), http_(http) {
  if (!http_) {
    proprio_ = std::make_unique<WHttp>();
    http_ = proprio_.get();
  }
}

WOAuth2::~WOAuth2() = default;

std::string WOAuth2::XOAuth2(std::string_view utente, std::string_view tokenAccesso) {
  // The leading "::" selects the free function; without it the method would call itself.
  return ::XOAuth2(utente, tokenAccesso);
}

bool WOAuth2::ApriBrowserDiSistema(const std::string& indirizzo) {
  try {
    // An error from the opener becomes false, so the caller has a single kind of failure to
    // handle.
    return VelApri::Url(indirizzo);
  } catch (const WErrore&) {
    return false;
  }
}

// Base64 in the alphabet for URLs, without padding: the bytes FB FF are "+/8=" in plain Base64 and
// "-_8" here.
std::string WOAuth2::Base64Url(std::string_view byte) {
  std::string s = CodificaBase64(byte);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

// Reads the middle one of the token's dot-separated parts. Undoes the URL alphabet and restores
// the padding that Base64Url strips, then looks for a name in the JSON. A missing token, bad
// Base64, bad JSON or no usable member all give nothing, so a sign-in does not fail for lack of a
// name.
std::optional<std::string> WOAuth2::IdentitaDa(const std::optional<std::string>& idToken) {
  std::string_view t = idToken ? std::string_view(*idToken) : std::string_view();
  size_t punto = t.find('.');
  if (punto == std::string_view::npos) return std::nullopt;
  std::string_view resto = t.substr(punto + 1);
  std::string carico(resto.substr(0, resto.find('.')));
  for (char& c : carico) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (carico.size() % 4) carico.push_back('=');
  auto byte = DecodificaBase64(carico);
  if (!byte) return std::nullopt;
  try {
    VelJsonValore v = VelJsonValore::Leggi(*byte);
    // The order is the preference: the first member that is a non-empty string wins.
    for (const char* nome : {"email", "preferred_username", "upn"})
      if (const VelJsonValore* m = Stringa(v, nome); m && !m->Testo.empty()) return m->Testo;
  } catch (const VelJsonErrore&) {
  }
  return std::nullopt;
}

// Sends one form to the token address and turns the answer into a token. The fields are taken by
// value because the client secret is appended to them. rinnovoAttuale is the refresh token to keep
// when the answer brings no new one.
WOAuth2Token WOAuth2::RichiediTokenAsync(Campi campi, const std::optional<std::string>& rinnovoAttuale,
                                         std::stop_token st) {
  if (Fornitore.SegretoClient && !Fornitore.SegretoClient->empty())
    campi.emplace_back("client_secret", *Fornitore.SegretoClient);
  WHttpRichiesta r;
  r.Metodo = "POST";
  r.Url = Fornitore.UrlToken;
  r.Intestazioni = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.Corpo = WUrl::CodificaModulo(campi);
  r.TempoLimite = TempoLimiteRichiesta;
  r.MaxCorpo = 1u << 20;  // a token answer is a few KB
  r.MaxRedirect = 0;      // the form carries secrets: never to another address
  WHttpRisposta risposta = http_->Esegui(r, st);

  VelJsonValore v;
  try {
    // Parsed before the status is looked at, because OAuth servers describe a refusal in JSON with
    // a 4xx status. A body that is not JSON is reported with the status, the only clue left.
    v = VelJsonValore::Leggi(risposta.Corpo);
  } catch (const VelJsonErrore&) {
    throw WOAuth2Exception("risposta del server dei token non valida (HTTP " + std::to_string(risposta.Stato) + ")");
  }
  // A 2xx answer that contains an "error" member is still treated as a refusal.
  if (risposta.Successo() && !v.Membro("error")) {
    WOAuth2Token t;
    const VelJsonValore* accesso = Stringa(v, "access_token");
    if (!accesso) throw WOAuth2Exception("access_token mancante");
    t.Accesso = accesso->Testo;
    // Only an absent member keeps the current refresh token; one that is present but not a string
    // leaves Rinnovo as it was constructed.
    if (const VelJsonValore* m = v.Membro("refresh_token")) {
      if (m->Tipo == VelJsonLettore::Tipo::Stringa) t.Rinnovo = m->Testo;
    } else {
      t.Rinnovo = rinnovoAttuale;
    }
    // One hour is assumed when the lifetime is missing or unreadable.
    int64_t durata = Durata(v.Membro("expires_in")).value_or(3600);
    if (const VelJsonValore* id = Stringa(v, "id_token")) t.Identita = IdentitaDa(id->Testo);
    // Orologio here is an object that tells the wall-clock time, not the steady_clock alias above.
    // The lifetime counts from the arrival of the answer.
    t.Scadenza = WDataOraOffset::DaUtc(Orologio->UtcTicks() + durata * TicksPerSecondo, 0);
    return t;
  }
  // Gives for example "token rifiutato (invalid_grant: expired)"; either part may be missing.
  std::string messaggio = "token rifiutato (";
  if (const VelJsonValore* e = Stringa(v, "error")) messaggio += e->Testo;
  if (const VelJsonValore* d = Stringa(v, "error_description")) messaggio += ": " + d->Testo;
  throw WOAuth2Exception(messaggio + ")");
}

// Hands the current refresh token on as the fallback too, since a server may renew the access
// token without issuing a new one.
WOAuth2Token WOAuth2::RinnovaAsync(const std::string& tokenRinnovo, std::stop_token st) {
  return RichiediTokenAsync(
      {{"grant_type", "refresh_token"}, {"refresh_token", tokenRinnovo}, {"client_id", Fornitore.IdClient}},
      tokenRinnovo, st);
}

// Works on the request line: "GET /?code=a%2Bb&state=x HTTP/1.1" gives code "a+b" and state "x". A
// line without a space or a "?" gives an empty map, which the caller answers with a 404.
std::map<std::string, std::string> WOAuth2::ParametriQuery(std::string_view riga) {
  std::map<std::string, std::string> mappa;
  size_t primo = riga.find(' ');
  if (primo == std::string_view::npos) return mappa;
  std::string_view bersaglio = riga.substr(primo + 1);
  bersaglio = bersaglio.substr(0, bersaglio.find(' '));
  size_t domanda = bersaglio.find('?');
  if (domanda == std::string_view::npos) return mappa;
  std::string_view query = bersaglio.substr(domanda + 1);
  auto decodifica = [](std::string_view s) {
    std::string t(s);
    // Must come before the percent-decoding; afterwards a "+" that was sent as "%2B" would turn
    // into a space as well.
    std::replace(t.begin(), t.end(), '+', ' ');
    return WUrl::Decodifica(t);
  };
  while (!query.empty()) {
    size_t e = query.find('&');
    std::string_view pezzo = query.substr(0, e);
    query = e == std::string_view::npos ? std::string_view() : query.substr(e + 1);
    if (pezzo.empty()) continue;
    size_t uguale = pezzo.find('=');
    // Without "=" the whole piece is the name and the value is empty. When a name is repeated, the
    // last value stays.
    std::string nome = decodifica(pezzo.substr(0, uguale));
    std::string valore = uguale == std::string_view::npos ? std::string() : decodifica(pezzo.substr(uguale + 1));
    mappa[std::move(nome)] = std::move(valore);
  }
  return mappa;
}

std::string WOAuth2::TestoAttesaScaduta(std::chrono::milliseconds attesa) {
  return "accesso non completato entro " + Minuti(attesa) + " minuti";
}

std::string WOAuth2::Pagina() const {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"font-family:sans-serif;"
         "padding:40px\"><p>" +
         CodificaHtml(TestoPagina) + "</p></body></html>";
}

// Returns the first line of the request without its CRLF. Nothing comes back when the peer hangs
// up, stays silent for AttesaRichiesta or fills 8192 bytes without a line end; the caller answers
// those with a 404 and goes on waiting. Running out of the whole sign-in time throws FineAttesa
// instead.
std::optional<std::string> WOAuth2::LeggiRichiestaAsync(int fd, Ascolto& ascolto, std::stop_token st,
                                                        Orologio::time_point scadenza) {
  const auto limite = std::min(scadenza, Orologio::now() + AttesaRichiesta);
  std::string buffer;
  buffer.reserve(8192);
  char blocco[8192];
  while (buffer.size() < 8192) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ascolto.sveglia.get(), POLLIN, 0}};
    int n = poll(p, 2, Millisecondi(limite));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) LanciaErrno(errno, "attesa del browser");
    // Tested before the clock, so a cancellation that coincides with the deadline is reported as a
    // cancellation.
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    if (n == 0 || p[1].revents) {
      // Compared before limite, which may be the same moment: the end of the sign-in must not pass
      // for a merely silent connection.
      if (Orologio::now() >= scadenza) throw FineAttesa{};
      if (Orologio::now() >= limite) return std::nullopt;  // a silent connection gets the 404
      continue;
    }
    // Asking only for the space left keeps the buffer within 8192 bytes.
    ssize_t letti = recv(fd, blocco, 8192 - buffer.size(), 0);
    if (letti < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A reset is a peer that hung up: any local program can send one, so it must not end the sign-in.
    if (letti < 0 && errno == ECONNRESET) return std::nullopt;
    if (letti < 0) LanciaErrno(errno, "lettura della richiesta del browser");
    if (letti == 0) return std::nullopt;
    size_t prima = buffer.size();
    buffer.append(blocco, static_cast<size_t>(letti));
    // Starts one byte back, because the CR may have ended the previous read and the LF may begin
    // this one.
    size_t fine = buffer.find("\r\n", prima ? prima - 1 : 0);
    if (fine != std::string::npos) return buffer.substr(0, fine);
  }
  return std::nullopt;
}

// Serves connections one at a time until one brings a "code" or "error" parameter, and returns its
// parameters. Whatever else arrives, such as a browser's request for an icon, gets a 404 and the
// wait continues. The state is not judged here but in AutorizzaAsync.
std::map<std::string, std::string> WOAuth2::AttendiRitornoAsync(Ascolto& ascolto, std::stop_token st,
                                                                Orologio::time_point scadenza) {
  for (;;) {
    pollfd p[3] = {{ascolto.sveglia.get(), POLLIN, 0}, {ascolto.v4.get(), POLLIN, 0}, {ascolto.v6.get(), POLLIN, 0}};
    // The IPv6 entry is last so that it can be left out of the poll when that listener is not
    // open.
    nfds_t quanti = static_cast<bool>(ascolto.v6) ? 3 : 2;
    int n = poll(p, quanti, Millisecondi(scadenza));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) LanciaErrno(errno, "attesa del browser");
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    if (Orologio::now() >= scadenza) throw FineAttesa{};
    for (nfds_t i = 1; i < quanti; ++i) {
      if (!p[i].revents) continue;
      // The listeners do not block, so a connection that vanished after poll gives EAGAIN instead
      // of a hang. The accepted socket is left blocking, which Invia relies on: it would take
      // EAGAIN for a browser that went away.
      WFd conn(accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!static_cast<bool>(conn)) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        LanciaErrno(errno, "attesa del browser");
      }
      std::optional<std::string> riga = LeggiRichiestaAsync(conn.get(), ascolto, st, scadenza);
      auto mappa = riga ? ParametriQuery(*riga) : std::map<std::string, std::string>{};
      const bool risposta = mappa.count("code") || mappa.count("error");
      const std::string corpo = risposta ? Pagina() : std::string();
      const std::string testa =
          std::string(risposta ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
          "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(corpo.size()) +
          "\r\nConnection: close\r\n\r\n";
      Invia(conn.get(), testa);
      Invia(conn.get(), corpo);
      // Ends the sending side, so the browser sees the end of the answer.
      shutdown(conn.get(), SHUT_WR);
      if (risposta) {
        VelLog::Info("accesso OAuth2: il browser è tornato");
        return mappa;
      }
      VelLog::Info("accesso OAuth2: richiesta senza risposta di accesso (404)");
    }
  }
}

// Runs the whole interactive sign-in and blocks until it ends. suggerimento, when not empty, goes
// to the provider as the account to propose. Throws WOAuth2Exception for a refusal, a wrong state,
// a time-out or a browser that does not open, and WAnnullato when st stops the wait.
WOAuth2Token WOAuth2::AutorizzaAsync(const std::optional<std::string>& suggerimento, std::stop_token st) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // 32 random bytes become 43 characters. The challenge is the hash of those characters, not of
  // the raw bytes, because the characters are what is later sent as code_verifier.
  const std::string verificatore = Base64Url(WCasuale::Byte(32));
  SHA256(reinterpret_cast<const unsigned char*>(verificatore.data()), verificatore.size(), digest);
  const std::string sfida = Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  const std::string stato = Base64Url(WCasuale::Byte(16));

  Ascolto ascolto;
  ascolto.v4 = WFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!static_cast<bool>(ascolto.v4)) LanciaErrno(errno, "apertura della porta di ritorno");
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a4;
  // The port is left at 0, so the system picks a free one, and getsockname then reads it back into
  // a4.
  if (bind(ascolto.v4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
      listen(ascolto.v4.get(), SOMAXCONN) != 0 ||
      getsockname(ascolto.v4.get(), reinterpret_cast<sockaddr*>(&a4), &len) != 0)
    LanciaErrno(errno, "apertura della porta di ritorno");
  ascolto.porta = ntohs(a4.sin_port);
  if (Fornitore.HostRitorno == "localhost") {
    WFd v6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int uno = 1;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<uint16_t>(ascolto.porta));
    // IPv6 is a bonus: any failure here, such as a disabled protocol or a port already taken on
    // ::1, is passed over. It must use the IPv4 port, since the redirect address names only one.
    if (static_cast<bool>(v6) && setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &uno, sizeof uno) == 0 &&
        bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && listen(v6.get(), SOMAXCONN) == 0)
      ascolto.v6 = std::move(v6);
  }
  ascolto.sveglia = WFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!static_cast<bool>(ascolto.sveglia)) LanciaErrno(errno, "attesa del browser");

  // Kept for the exchange at the end: OAuth requires the same redirect_uri there as in the
  // authorization request.
  const std::string ritorno = "http://" + Fornitore.HostRitorno + ":" + std::to_string(ascolto.porta) + "/";
  Campi query = {{"response_type", "code"},
                 {"client_id", Fornitore.IdClient},
                 {"redirect_uri", ritorno},
                 {"scope", Fornitore.Ambito},
                 {"state", stato},
                 {"code_challenge", sfida},
                 {"code_challenge_method", "S256"}};
  if (suggerimento && !suggerimento->empty()) query.emplace_back("login_hint", *suggerimento);
  for (const auto& p : Fornitore.Parametri) query.push_back(p);
  // The "?" is added unconditionally, so UrlAutorizzazione must not contain a query of its own.
  std::string pagina = Fornitore.UrlAutorizzazione + "?";
  for (size_t i = 0; i < query.size(); ++i) {
    if (i) pagina += '&';
    pagina += WUrl::CodificaDato(query[i].first) + "=" + WUrl::CodificaDato(query[i].second);
  }

  VelLog::Info("accesso OAuth2: in attesa del browser su " + ritorno);
  if (!ApriBrowser(pagina)) throw WOAuth2Exception("impossibile aprire il browser per l'accesso");

  std::map<std::string, std::string> parametri;
  {
    const int sveglia = ascolto.sveglia.get();
    // If st is already stopped, this runs at once and the first poll returns immediately. The
    // enclosing block matters: the callback is gone before the descriptor closes, so it cannot
    // write to a number that has been reused.
    std::stop_callback svegliaAllaFine(st, [sveglia] {
      uint64_t uno = 1;
      (void)!write(sveglia, &uno, sizeof uno);
    });
    try {
      // The time allowed starts only after the browser has been asked to open.
      parametri = AttendiRitornoAsync(ascolto, st, Orologio::now() + AttesaMassima);
    } catch (const FineAttesa&) {
      throw WOAuth2Exception(TestoAttesaScaduta(AttesaMassima));
    }
  }
  ascolto = Ascolto{};  // the listeners close before the code exchange

  // The state is checked before anything else the redirect says: any local program can reach the
  // listener, and only the browser that went through the provider knows the state.
  auto s = parametri.find("state");
  const bool statoGiusto = s != parametri.end() && s->second == stato;
  // An error with the wrong state is not quoted; it falls through to the state failure below.
  if (auto e = parametri.find("error"); e != parametri.end() && statoGiusto) {
    std::string messaggio = "accesso negato: " + e->second;
    if (auto d = parametri.find("error_description"); d != parametri.end() && !d->second.empty())
      messaggio += " (" + d->second + ")";
    throw WOAuth2Exception(messaggio);
  }
  if (!statoGiusto) throw WOAuth2Exception("il parametro state non corrisponde: accesso annullato per sicurezza");
  auto c = parametri.find("code");
  if (c == parametri.end() || c->second.empty()) throw WOAuth2Exception("nessun codice di autorizzazione ricevuto");
  // The verifier proves that this exchange comes from whoever began the sign-in. There is no
  // earlier refresh token to fall back on, hence nullopt.
  return RichiediTokenAsync({{"grant_type", "authorization_code"},
                             {"code", c->second},
                             {"redirect_uri", ritorno},
                             {"client_id", Fornitore.IdClient},
                             {"code_verifier", verificatore}},
                            std::nullopt, st);
}
