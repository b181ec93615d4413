/*
 * Runs blocking HTTP requests on libcurl, each on a fresh easy handle, while a share handle made
 * by the first request carries DNS entries, TLS sessions and connections from one to the next.
 * Esegui checks the request, sets the options, performs the transfer and translates its outcome.
 * During the transfer libcurl calls back into the functions at the top, which fill the response,
 * enforce the size cap and ask the caller's hooks. They can only tell libcurl to abort, so they
 * record the reason in a Trasferimento, which Esegui reads afterwards to choose between an answer
 * and an exception.
 */
#include "net/http/WHttp.h"

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

// One flag for the whole process, since curl_global_init concerns the library and not a single
// WHttp.
std::once_flag gInitCurl;

// A line break inside a header or method would end its line early and start another one in the
// request.
bool HaCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool Ipv4Pubblico(uint32_t a) {
  uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  if (b0 == 0 || b0 == 10 || b0 == 127) return false;
  // The top two bits of b1 are 01 exactly for 64 to 127.
  if (b0 == 100 && (b1 & 0xC0) == 64) return false;   // 100.64.0.0/10
  if (b0 == 169 && b1 == 254) return false;           // link-local
  if (b0 == 172 && (b1 & 0xF0) == 16) return false;   // 172.16.0.0/12
  if (b0 == 192 && b1 == 168) return false;
  if (b0 == 192 && b1 == 0 && ((a >> 8) & 0xFF) == 0) return false;  // 192.0.0.0/24
  if (b0 == 198 && (b1 & 0xFE) == 18) return false;   // benchmarking 198.18.0.0/15
  if (b0 >= 224) return false;                        // multicast and reserved
  return true;
}

// What one transfer needs in libcurl's callbacks.
struct Trasferimento {
  const WHttpRichiesta* richiesta = nullptr;
  std::stop_token st;
  WHttpRisposta* risposta = nullptr;
  // Body bytes accepted so far, also when they went to Ricevi and not into Corpo.
  size_t ricevuti = 0;
  // These four flags say which callback stopped the transfer and why; libcurl's own result code
  // does not tell those reasons apart.
  bool troppoGrande = false;
  bool fermatoDalChiamante = false;
  bool indirizzoRifiutato = false;
  bool corpoRifiutato = false;
  // Borrowed from Esegui, so that Intestazione can ask for the status in the middle of the
  // transfer.
  CURL* curl = nullptr;
};

// The unnamed size argument is always 1 in libcurl, so n is the number of bytes. Returning
// anything but n aborts the transfer. A chunk that would pass the cap is refused whole: with
// MaxCorpo 100 and 90 received, 10 more bytes fit and 11 do not.
size_t Scrivi(char* dati, size_t, size_t n, void* ud) {
  auto* t = static_cast<Trasferimento*>(ud);
  // Counted after decoding: a small compressed body cannot inflate past the cap.
  if (n > t->richiesta->MaxCorpo - std::min(t->ricevuti, t->richiesta->MaxCorpo)) {
    t->troppoGrande = true;
    return 0;
  }
  t->ricevuti += n;
  // With a Ricevi hook the body is streamed to the caller and Corpo stays empty.
  if (t->richiesta->Ricevi) {
    if (!t->richiesta->Ricevi(std::string_view(dati, n))) {
      t->fermatoDalChiamante = true;
      return 0;
    }
  } else {
    t->risposta->Corpo.append(dati, n);
  }
  return n;
}

// libcurl calls this once for each header line, status line and closing blank line included, with
// the line end still attached. As in Scrivi, a return other than n aborts.
size_t Intestazione(char* dati, size_t, size_t n, void* ud) {
  auto* t = static_cast<Trasferimento*>(ud);
  std::string_view riga(dati, n);
  while (!riga.empty() && (riga.back() == '\n' || riga.back() == '\r')) riga.remove_suffix(1);
  if (riga.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue): only the last one's headers count.
    t->risposta->Intestazioni.clear();
    return n;
  }
  if (riga.empty()) {
    // The end of one response's headers. A redirect that will be followed, and a 1xx interim
    // answer, are not the final response.
    if (!t->richiesta->PrimaDelCorpo) return n;
    long stato = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &stato);
    if (stato < 200) return n;
    // A 3xx without Location cannot be followed, so it counts as final and the hook is asked about
    // it.
    if (stato >= 300 && stato < 400 && t->richiesta->MaxRedirect > 0 && t->risposta->Intestazione("Location"))
      return n;
    // The hook sees status and headers before any of the body. Its refusal aborts the transfer,
    // yet Esegui returns that as a normal answer marked SenzaCorpo.
    if (!t->richiesta->PrimaDelCorpo(static_cast<int>(stato), t->risposta->Intestazioni)) {
      t->corpoRifiutato = true;
      return 0;
    }
    return n;
  }
  auto due = riga.find(':');
  if (due == std::string_view::npos) return n;
  std::string_view nome = riga.substr(0, due), valore = riga.substr(due + 1);
  while (!valore.empty() && (valore.front() == ' ' || valore.front() == '\t')) valore.remove_prefix(1);
  while (!valore.empty() && (valore.back() == ' ' || valore.back() == '\t')) valore.remove_suffix(1);
  // Repeated headers are all kept, in order of arrival.
  t->risposta->Intestazioni.emplace_back(std::string(nome), std::string(valore));
  return n;
}

// A non-zero return aborts the transfer. libcurl also calls this while no data moves, so a stop
// request ends a stalled request too.
int Avanzamento(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Trasferimento*>(ud);
  return t->st.stop_requested() ? 1 : 0;
}

curl_socket_t ApriSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Trasferimento*>(ud);
  // Asked with the resolved address, before any connection is made to it. After a refusal libcurl
  // may try the host's next address; if that one works, the flag has no effect, because Esegui
  // reads it only after a failure.
  if (t->richiesta->Consenti && !t->richiesta->Consenti(&a->addr, a->addrlen)) {
    t->indirizzoRifiutato = true;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the socket from being inherited by programs this process starts.
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Runs before every request, also on a reused connection and after each redirect: the guard must
// see the address actually in use, not only the ones opened for this request.
int PrimaDellaRichiesta(void* ud, char* ipServer, char*, int portaServer, int) {
  auto* t = static_cast<Trasferimento*>(ud);
  if (!t->richiesta->Consenti) return CURL_PREREQFUNC_OK;
  // libcurl gives the address as text here, so it is turned back into the binary form that
  // Consenti also gets from ApriSocket.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ipServer, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(portaServer));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ipServer, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(portaServer));
    len = sizeof(sockaddr_in6);
  }
  // An address that parses as neither family leaves len at 0 and is refused.
  if (len == 0 || !t->richiesta->Consenti(reinterpret_cast<sockaddr*>(&ss), len)) {
    t->indirizzoRifiutato = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// A setting libcurl refuses (an unknown protocol name, an option this libcurl lacks, no memory)
// must stop the request: going on would run it without the protocol list, the certificate check
// or the address guard that the caller relies on.
void Controlla(CURLcode e, const char* opzione) {
  // The code is the number as text, for example "CURLE_48", the form that SenzaRisposta and
  // CertificatoRifiutato compare.
  if (e != CURLE_OK)
    throw WHttpException(std::string("impossibile preparare la richiesta HTTP (") + opzione + "): " + curl_easy_strerror(e),
                         "CURLE_" + std::to_string(static_cast<int>(e)));
}

void Controlla(CURLSHcode e, const char* opzione) {
  if (e != CURLSHE_OK)
    throw WHttpException(std::string("impossibile preparare il client HTTP (") + opzione + "): " + curl_share_strerror(e));
}

// The option's name goes into the error text. curl_easy_setopt is variadic, so the value must
// already have the type the option expects: long for numbers (hence 1L and the casts), curl_off_t
// for the large ones, otherwise a pointer.
#define VEL_CURL(c, opzione, valore) Controlla(curl_easy_setopt(c, opzione, valore), #opzione)

}  // namespace

// libcurl keeps this object's address as the user data of the lock functions, so it must not move
// or die before the share handle.
struct WHttp::Stato {
  CURLSH* condiviso = nullptr;  // made by the first request
  // Guards the making of condiviso.
  std::mutex prepara;
  // One mutex for each kind of shared data, indexed by curl_lock_data.
  std::mutex blocchi[CURL_LOCK_DATA_LAST];

  // The access kind is ignored: readers lock out one another as well.
  static void Blocca(CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Stato*>(ud)->blocchi[d].lock();
  }
  static void Sblocca(CURL*, curl_lock_data d, void* ud) { static_cast<Stato*>(ud)->blocchi[d].unlock(); }
};

WHttp::WHttp() : WHttp(Opzioni{}) {}

// Makes no libcurl call, so building a client does not yet load the library.
WHttp::WHttp(Opzioni opzioni) : opzioni_(std::move(opzioni)), stato_(std::make_unique<Stato>()) {}

// Returns the share handle, building it on the first call. The handle is stored only once fully
// configured; after a failure condiviso stays null and the next request tries again.
void* WHttp::Condiviso() {
  std::lock_guard l(stato_->prepara);
  if (stato_->condiviso) return stato_->condiviso;
  std::call_once(gInitCurl, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLSH* sh = curl_share_init();
  // Also reached when libcurl could not be loaded, as curl_share_init then returns null.
  if (!sh) throw WHttpException(WTranslate::T("HttpClientNonPronto", "impossibile preparare il client HTTP"));
  try {
    Controlla(curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Stato::Blocca), "CURLSHOPT_LOCKFUNC");
    Controlla(curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Stato::Sblocca), "CURLSHOPT_UNLOCKFUNC");
    Controlla(curl_share_setopt(sh, CURLSHOPT_USERDATA, stato_.get()), "CURLSHOPT_USERDATA");
    // Each request has its own easy handle, so without these three it would resolve, connect and
    // negotiate TLS from scratch.
    Controlla(curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), "CURLSHOPT_SHARE");
    Controlla(curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION), "CURLSHOPT_SHARE");
    Controlla(curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT), "CURLSHOPT_SHARE");
  } catch (...) {
    curl_share_cleanup(sh);
    throw;
  }
  stato_->condiviso = sh;
  return sh;
}

// Requests must have ended by now, since libcurl does not free a share handle still in use. The
// cleanup runs before stato_ is destroyed because it still takes the locks.
WHttp::~WHttp() {
  if (stato_ && stato_->condiviso) curl_share_cleanup(stato_->condiviso);
}

// Gives the first match only. A header present without a value gives an empty string, not nullopt.
std::optional<std::string> WHttpRisposta::Intestazione(std::string_view nome) const {
  for (const auto& [n, v] : Intestazioni)
    if (WAscii::Uguali(n, nome)) return v;
  return std::nullopt;
}

WHttpRisposta WHttp::Get(std::string url, std::stop_token st, std::chrono::milliseconds tempoLimite) {
  WHttpRichiesta r;
  r.Url = std::move(url);
  r.TempoLimite = tempoLimite;
  return Esegui(r, st);
}

// Blocks until the transfer ends. An HTTP error status is an ordinary answer here; exceptions
// stand for an invalid request, a transfer that failed or a cancellation.
WHttpRisposta WHttp::Esegui(const WHttpRichiesta& richiesta, std::stop_token st) {
  if (HaCrLf(richiesta.Url) || HaCrLf(richiesta.Metodo))
    throw WArgomentoNonValido("richiesta HTTP non valida: a capo nell'indirizzo o nel metodo");
  // A colon in the name would move the point where name and value are split.
  for (const auto& [n, v] : richiesta.Intestazioni)
    if (HaCrLf(n) || HaCrLf(v) || n.find(':') != std::string::npos || n.empty())
      throw WArgomentoNonValido("intestazione HTTP non valida: " + n);
  if (st.stop_requested()) throw WAnnullato("operazione annullata");

  // Comes before curl_easy_init because it is what runs curl_global_init.
  CURLSH* const condiviso = static_cast<CURLSH*>(Condiviso());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) throw WHttpException(WTranslate::T("HttpRichiestaNonPronta", "impossibile preparare la richiesta HTTP"));
  WHttpRisposta risposta;
  Trasferimento t;
  t.richiesta = &richiesta;
  t.st = st;
  t.risposta = &risposta;
  t.curl = h.get();

  curl_slist* intestazioni = nullptr;
  // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would remove
  // the header.
  for (const auto& [n, v] : richiesta.Intestazioni)
    intestazioni = curl_slist_append(intestazioni, (n + (v.empty() ? ";" : ": " + v)).c_str());
  // libcurl does not copy its lists, so this guard and the two below keep them alive through
  // curl_easy_perform and free them on every way out, exceptions included.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guardiaInt(intestazioni, &curl_slist_free_all);
  curl_slist* risolvi = nullptr;
  for (const auto& r : opzioni_.Risolvi) risolvi = curl_slist_append(risolvi, r.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guardiaRis(risolvi, &curl_slist_free_all);
  curl_slist* connetti = nullptr;
  for (const auto& r : opzioni_.ConnettiA) connetti = curl_slist_append(connetti, r.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guardiaCon(connetti, &curl_slist_free_all);

  CURL* c = h.get();
  VEL_CURL(c, CURLOPT_URL, richiesta.Url.c_str());
  VEL_CURL(c, CURLOPT_SHARE, condiviso);
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  VEL_CURL(c, CURLOPT_NOSIGNAL, 1L);
  VEL_CURL(c, CURLOPT_USERAGENT, opzioni_.UserAgent.c_str());
  const std::string& protocolli = richiesta.Protocolli ? *richiesta.Protocolli : opzioni_.Protocolli;
  VEL_CURL(c, CURLOPT_PROTOCOLS_STR, protocolli.c_str());
  // The same list holds for redirects, so an answer cannot lead to a protocol the request itself
  // may not use.
  VEL_CURL(c, CURLOPT_REDIR_PROTOCOLS_STR, protocolli.c_str());
  VEL_CURL(c, CURLOPT_FOLLOWLOCATION, richiesta.MaxRedirect > 0 ? 1L : 0L);
  // Negative values become 0, because libcurl reads -1 as no limit.
  VEL_CURL(c, CURLOPT_MAXREDIRS, static_cast<long>(std::max(richiesta.MaxRedirect, 0)));
  VEL_CURL(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  VEL_CURL(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opzioni_.TempoConnessione.count()));
  // A request without its own limit takes the client's; if that is zero too, no overall limit is
  // set.
  const auto limite = richiesta.TempoLimite.count() > 0 ? richiesta.TempoLimite : opzioni_.TempoRichiesta;
  if (limite.count() > 0) VEL_CURL(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limite.count()));
  VEL_CURL(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate carry the host's name; the option above checks its chain.
  VEL_CURL(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opzioni_.FileCa) VEL_CURL(c, CURLOPT_CAINFO, opzioni_.FileCa->c_str());
  if (risolvi) VEL_CURL(c, CURLOPT_RESOLVE, risolvi);
  // Changes only where the connection goes: the URL's host still serves for the Host header and
  // the certificate check.
  if (connetti) VEL_CURL(c, CURLOPT_CONNECT_TO, connetti);
  if (intestazioni) VEL_CURL(c, CURLOPT_HTTPHEADER, intestazioni);
  if (richiesta.Corpo) {
    // The body is not copied, so richiesta must stay unchanged during the call. The explicit size
    // lets it contain zero bytes. Setting the fields also turns the request into a POST, which the
    // method choice below builds on.
    VEL_CURL(c, CURLOPT_POSTFIELDS, richiesta.Corpo->data());
    VEL_CURL(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(richiesta.Corpo->size()));
  }
  if (richiesta.Metodo == "GET" && !richiesta.Corpo) {
    VEL_CURL(c, CURLOPT_HTTPGET, 1L);
  } else if (richiesta.Metodo == "HEAD") {
    VEL_CURL(c, CURLOPT_NOBODY, 1L);
  } else if (richiesta.Metodo != "POST") {
    // Replaces only the method word, so a PATCH with a body is sent like a POST under another
    // name.
    VEL_CURL(c, CURLOPT_CUSTOMREQUEST, richiesta.Metodo.c_str());
  }
  VEL_CURL(c, CURLOPT_WRITEFUNCTION, &Scrivi);
  VEL_CURL(c, CURLOPT_WRITEDATA, &t);
  VEL_CURL(c, CURLOPT_HEADERFUNCTION, &Intestazione);
  VEL_CURL(c, CURLOPT_HEADERDATA, &t);
  // The progress function is called only with this set to 0.
  VEL_CURL(c, CURLOPT_NOPROGRESS, 0L);
  VEL_CURL(c, CURLOPT_XFERINFOFUNCTION, &Avanzamento);
  VEL_CURL(c, CURLOPT_XFERINFODATA, &t);
  VEL_CURL(c, CURLOPT_OPENSOCKETFUNCTION, &ApriSocket);
  VEL_CURL(c, CURLOPT_OPENSOCKETDATA, &t);
  VEL_CURL(c, CURLOPT_PREREQFUNCTION, &PrimaDellaRichiesta);
  VEL_CURL(c, CURLOPT_PREREQDATA, &t);
  // Starts empty, so that after a failure an empty text means libcurl left no detail.
  char errore[CURL_ERROR_SIZE] = {0};
  VEL_CURL(c, CURLOPT_ERRORBUFFER, errore);

  CURLcode rc = curl_easy_perform(c);
  // The abort was the hook's wish and not an error. If a stop was requested as well, the
  // cancellation below wins.
  if (rc != CURLE_OK && t.corpoRifiutato && !st.stop_requested()) {
    long stato = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &stato);
    risposta.Stato = static_cast<int>(stato);
    risposta.SenzaCorpo = true;
    char* finale = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &finale) == CURLE_OK && finale) risposta.UrlFinale = finale;
    return risposta;
  }
  if (rc != CURLE_OK) {
    // The recorded reasons come before rc, which for these aborts would only report a general
    // write or connection error.
    if (t.troppoGrande)
      throw WHttpException(
          WTranslate::Formatta(WTranslate::T("HttpTroppoGrande", "risposta HTTP troppo grande (oltre {0} byte)"),
                               std::to_string(richiesta.MaxCorpo)),
          "CURLE_WRITE_ERROR");
    // A Ricevi hook that returned false is reported as a cancellation, like a stopped token.
    if (st.stop_requested() || t.fermatoDalChiamante) throw WAnnullato("operazione annullata");
    if (t.indirizzoRifiutato)
      throw WHttpException(WTranslate::Formatta(WTranslate::T("HttpIndirizzoNonPermesso",
                                                              "indirizzo non permesso per questa richiesta: {0}"),
                                                richiesta.Url),
                           "CURLE_COULDNT_CONNECT");
    // Covers the connection limit as well as the whole-request limit.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      throw WTempoScaduto(WTranslate::T("HttpTempoScaduto", "tempo scaduto per la richiesta HTTP"));
    std::string dettaglio = errore[0] ? errore : curl_easy_strerror(rc);
    if (rc == CURLE_TOO_MANY_REDIRECTS) dettaglio = WTranslate::T("HttpTroppiRinvii", "troppi reindirizzamenti");
    std::string codice = "CURLE_" + std::to_string(static_cast<int>(rc));
    if (rc == CURLE_TOO_MANY_REDIRECTS) codice = "CURLE_TOO_MANY_REDIRECTS";
    throw WHttpException(WTranslate::Formatta(WTranslate::T("HttpFallita", "richiesta HTTP fallita: {0}"), dettaglio),
                         codice);
  }
  long stato = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &stato);
  risposta.Stato = static_cast<int>(stato);
  char* finale = nullptr;
  // The address after redirects. The text belongs to the easy handle and must not be freed here.
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &finale) == CURLE_OK && finale) risposta.UrlFinale = finale;
  return risposta;
}

// The length is checked before each cast, and a null pointer, a short address or another family
// counts as not public.
bool WHttp::IndirizzoPubblico(const sockaddr* a, socklen_t len) {
  if (!a) return false;
  if (a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return Ipv4Pubblico(ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr));
  }
  if (a->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& x = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    const uint8_t* b = x.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&x) || IN6_IS_ADDR_V4COMPAT(&x)) {
      uint32_t v4 = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
      return Ipv4Pubblico(v4);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&x) || IN6_IS_ADDR_LOOPBACK(&x)) return false;
    if (b[0] == 0xFF) return false;                      // multicast
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // old site-local
    // The mask drops the lowest bit, so both FC and FD match.
    if ((b[0] & 0xFE) == 0xFC) return false;             // unique local
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {  // NAT64
      uint32_t v4 = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
      return Ipv4Pubblico(v4);
    }
    return true;
  }
  return false;
}

// Compares the exact text of the code. A refused address carries "CURLE_COULDNT_CONNECT" and not
// "CURLE_7", so it gives false here, and a timeout is a WTempoScaduto instead.
bool WHttpException::SenzaRisposta() const {
  static constexpr std::string_view codici[] = {"CURLE_5", "CURLE_6", "CURLE_7", "CURLE_35", "CURLE_52", "CURLE_55", "CURLE_56"};
  return std::find(std::begin(codici), std::end(codici), codice_) != std::end(codici);
}

bool WHttpException::CertificatoRifiutato() const {
  static constexpr std::string_view codici[] = {"CURLE_60", "CURLE_83", "CURLE_91"};
  return std::find(std::begin(codici), std::end(codici), codice_) != std::end(codici);
}
