/*
 * Connects to a JMAP server, turns trees of method calls into POST requests, and moves raw
 * messages up and down as blobs. ConnettiAsync must come first: it settles the Authorization
 * value, and LeggiSessione fills the account id, the addresses and the limits that the later calls
 * read. A method call is built with WJmapNodo and Chiamata, written out by ChiamaAsync, and its
 * answer is parsed by Json, screened by ControllaErrori and picked apart with Risposta, Lista and
 * Testo. All HTTP traffic, blobs included, goes through InviaRichiestaAsync, which decides whether
 * credentials may be sent and turns an unsuccessful status into a WJmapException.
 */
#include "mail/protocols/jmap/WJmapClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <unordered_map>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WUtf16.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace wjmapclient {

// These names serve twice: as keys looked up in the session document and as entries of the "using"
// list, so both places must keep the same spelling.
constexpr std::string_view kCore = "urn:ietf:params:jmap:core";
constexpr std::string_view kMail = "urn:ietf:params:jmap:mail";
constexpr std::string_view kInvio = "urn:ietf:params:jmap:submission";
// Most values (objects, arrays, strings, numbers, ...) one answer may hold. A page of 500 listed
// messages has a few thousand; the cap keeps a hostile answer from costing gigabytes as a tree.
constexpr size_t kMaxValori = 2'000'000;

// Two names under which a server may offer Blob/get. LeggiSessione tries them in this order, and
// the one found is the one later sent in "using".
constexpr std::string_view kBlob = "urn:ietf:params:jmap:blob";
constexpr std::string_view kBlobCyrus = "https://cyrusimap.org/ns/jmap/blob";

// A positive integer limit of a capability object, or `altrimenti`.
size_t Limite(const VelJsonValore& capacita, std::string_view nome, size_t altrimenti) {
  // A capability that is not an object, a missing member or a non-number all leave the caller's
  // default in force.
  if (capacita.Tipo != VelJsonLettore::Tipo::Oggetto) return altrimenti;
  const VelJsonValore* v = capacita.Membro(nome);
  if (!v || v->Tipo != VelJsonLettore::Tipo::Numero) return altrimenti;
  try {
    VelJsonLettore l(v->Testo);
    // The number is kept as text in the tree, so it is read again here with the bounds 1 to
    // INT64_MAX. When the reader throws, the default stands, and so a limit of 0 is not taken
    // over.
    const int64_t n = l.LeggiIntero(1, INT64_MAX);
    return static_cast<size_t>(n);
  } catch (const VelJsonErrore&) {
    return altrimenti;
  }
}

// The static object lets Lista return a reference even when there is no array to refer to; a local
// vector would be gone by the time the caller loops over it.
const std::vector<VelJsonValore>& Vuoto() {
  static const std::vector<VelJsonValore> vuoto;
  return vuoto;
}

// At most the number of values the text can hold: every value but the first follows a "[", a ","
// or a ":" outside strings.
size_t StimaValori(std::string_view t) {
  size_t n = 1;
  bool stringa = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (stringa) {
      // Skips the escaped character, so that \" does not end the string and the separators after
      // it are not counted as structure.
      if (c == '\\') ++i;
      else if (c == '"') stringa = false;
    } else if (c == '"') {
      stringa = true;
    } else if (c == '[' || c == ',' || c == ':') {
      ++n;
    }
  }
  return n;
}

void SostituisciTutti(std::string& s, std::string_view da, std::string_view a) {
  // The search resumes after the inserted text, so a replacement that contains `da` (such as "~"
  // to "~0") is not replaced again. `da` must not be empty: it would match at each position and
  // the loop would not end.
  for (size_t p = s.find(da); p != std::string::npos; p = s.find(da, p + a.size())) s.replace(p, da.size(), a);
}

// Appends to `out` and calls itself for nested values, so the call depth follows the depth of the
// tree. The output has no white space, and members keep the order of Membri.
void Scrivi(const VelJsonValore& v, std::string& out) {
  using T = VelJsonLettore::Tipo;
  switch (v.Tipo) {
    case T::Oggetto: {
      out.push_back('{');
      bool primo = true;
      for (const auto& [k, m] : v.Membri) {
        if (!primo) out.push_back(',');
        primo = false;
        out.push_back('"');
        // Keys are escaped like string values, since they may be ids or other text that did not
        // come from this program.
        VelJsonScrittore::Sfuggi(out, k);
        out += "\":";
        Scrivi(m, out);
      }
      out.push_back('}');
      break;
    }
    case T::Array: {
      out.push_back('[');
      bool primo = true;
      for (const auto& e : v.Elementi) {
        if (!primo) out.push_back(',');
        primo = false;
        Scrivi(e, out);
      }
      out.push_back(']');
      break;
    }
    case T::Stringa:
      out.push_back('"');
      VelJsonScrittore::Sfuggi(out, v.Testo);
      out.push_back('"');
      break;
    case T::Numero:
      // The number's text is copied as it stands, so large or fractional numbers lose no digits in
      // a conversion.
      out += v.Testo;
      break;
    case T::Vero:
      out += "true";
      break;
    case T::Falso:
      out += "false";
      break;
    case T::Null:
      out += "null";
      break;
  }
}

// Decides by the text alone, with no name lookup: a name other than localhost that resolves to
// this machine is not accepted. An IPv6 loopback must arrive in its brackets, as IndirizzoSicuro
// passes it.
bool HostLocale(std::string host) {
  host = WAscii::Minuscolo(host);
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

}  // namespace wjmapclient

// ----- Tree builders -----

VelJsonValore WJmapNodo::Oggetto(std::vector<std::pair<std::string, VelJsonValore>> membri) {
  VelJsonValore v;
  v.Tipo = VelJsonLettore::Tipo::Oggetto;
  v.Membri = std::move(membri);
  return v;
}

VelJsonValore WJmapNodo::Array(std::vector<VelJsonValore> elementi) {
  VelJsonValore v;
  v.Tipo = VelJsonLettore::Tipo::Array;
  v.Elementi = std::move(elementi);
  return v;
}

VelJsonValore WJmapNodo::Stringa(std::string_view testo) {
  VelJsonValore v;
  v.Tipo = VelJsonLettore::Tipo::Stringa;
  v.Testo = std::string(testo);
  return v;
}

VelJsonValore WJmapNodo::Intero(int64_t valore) {
  VelJsonValore v;
  v.Tipo = VelJsonLettore::Tipo::Numero;
  v.Testo = std::to_string(valore);
  return v;
}

VelJsonValore WJmapNodo::Bool(bool valore) {
  VelJsonValore v;
  v.Tipo = valore ? VelJsonLettore::Tipo::Vero : VelJsonLettore::Tipo::Falso;
  // Scrivi looks at Tipo alone; Booleano is set as well so that code reading the flag sees the
  // same value.
  v.Booleano = valore;
  return v;
}

// Relies on a default-constructed VelJsonValore having Tipo Null.
VelJsonValore WJmapNodo::Null() { return VelJsonValore{}; }

// ----- Connecting -----

std::string WJmapClient::UrlSessione(std::string_view host) {
  // A host such as " mail.example:8443/ " loses its outer blanks and final slashes before the
  // well-known path is added. Text that already starts with a scheme is taken as the complete
  // session address and keeps its path.
  std::string_view t = WAscii::Rifila(host);
  if (WAscii::IniziaCon(t, "http://") || WAscii::IniziaCon(t, "https://")) return std::string(t);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return "https://" + std::string(t) + "/.well-known/jmap";
}

// The order matters: the session is fetched with explicitly passed credentials, the pair that
// worked is stored, and only then can IdentitaAsync send a request, because ChiamaAsync relies on
// the stored value.
void WJmapClient::ConnettiAsync(std::string_view host, std::string_view utente, std::string_view segreto,
                                std::stop_token st) {
  const std::string url = UrlSessione(host);
  const std::string basic = "Basic " + CodificaBase64(std::string(utente) + ":" + std::string(segreto));
  const std::string bearer = "Bearer " + std::string(segreto);
  std::string corpo;
  try {
    corpo = GetAsync(url, basic, st, MaxJson);
    Autorizzazione = basic;
  } catch (const WJmapException& e) {
    // Stato is empty for failures without an HTTP status, and an empty optional differs from both
    // numbers, so transport errors and stops are passed on rather than tried again with Bearer.
    if (e.Stato() != 401 && e.Stato() != 403) throw;
    corpo = GetAsync(url, bearer, st, MaxJson);
    Autorizzazione = bearer;
  }
  // The address asked for is handed over too, because relative addresses in the session are
  // completed from it.
  LeggiSessione(Json(corpo), url);
  if (!PuoInviare) return;
  try {
    IdentitaAsync(st);
  } catch (const WJmapException& e) {
    // The session offers sending but this account does not have it (a server whose relay is
    // down says so): the account is still usable for mail, without sending.
    if (e.Tipo() != "accountNotSupportedByMethod") throw;
    PuoInviare = false;
    Identita.clear();
  }
}

// Missing mail account or API address is fatal; missing download and upload addresses stay empty,
// and missing limits keep the values the fields already have.
void WJmapClient::LeggiSessione(const VelJsonValore& sessione, std::string_view urlSessione) {
  if (const VelJsonValore* p = sessione.Tipo == VelJsonLettore::Tipo::Oggetto ? sessione.Membro("primaryAccounts")
                                                                                 : nullptr) {
    if (auto id = Testo(*p, wjmapclient::kMail)) AccountId = *id;
  }
  if (AccountId.empty())
    throw WJmapException(WTranslate::T("JmapSenzaPosta", "il server JMAP non ha un account di posta"));
  auto api = Testo(sessione, "apiUrl");
  if (!api) throw WJmapException("sessione JMAP senza apiUrl");
  UrlApi = Assoluto(*api, urlSessione);
  UrlDownload = Assoluto(Testo(sessione, "downloadUrl").value_or(""), urlSessione);
  UrlUpload = Assoluto(Testo(sessione, "uploadUrl").value_or(""), urlSessione);
  // A string apiUrl was found above, which Testo gives only for an object, so a member lookup on
  // the session is valid here.
  const VelJsonValore* capacita = sessione.Membro("capabilities");
  if (!capacita || capacita->Tipo != VelJsonLettore::Tipo::Oggetto) capacita = nullptr;
  // Only the presence of the capability counts, not its value. ConnettiAsync may still set this
  // back to false when the account itself refuses.
  PuoInviare = capacita && capacita->Membro(wjmapclient::kInvio);
  // Cleared before the early return, so a session without capabilities cannot keep a Blob/get name
  // from an earlier reading.
  CapacitaBlob.reset();
  if (!capacita) return;
  if (const VelJsonValore* core = capacita->Membro(wjmapclient::kCore)) {
    MaxOggettiGet = wjmapclient::Limite(*core, "maxObjectsInGet", MaxOggettiGet);
    MaxRichiesta = wjmapclient::Limite(*core, "maxSizeRequest", MaxRichiesta);
  }
  for (std::string_view c : {wjmapclient::kBlob, wjmapclient::kBlobCyrus})
    if (capacita->Membro(c)) {
      CapacitaBlob = std::string(c);
      break;
    }
}

// Completes a relative address from the root of the session's server, not from the session's path:
// both "/api" and "api" on a session at host h:8443 give the same scheme and host followed by
// "/api". An empty address stays empty, so a missing one is not turned into the server's root.
std::string WJmapClient::Assoluto(std::string_view url, std::string_view urlSessione) {
  if (url.empty() || WAscii::IniziaCon(url, "http")) return std::string(url);
  size_t inizio = urlSessione.find("://");
  // Searching from inizio + 3 skips the "://" itself; otherwise its first slash would be taken as
  // the end of the host.
  size_t fine = inizio == std::string_view::npos ? urlSessione.size() : urlSessione.find_first_of("/?#", inizio + 3);
  std::string base(urlSessione.substr(0, fine == std::string_view::npos ? urlSessione.size() : fine));
  if (url.front() != '/') base.push_back('/');
  return base + std::string(url);
}

// Null "ids" asks for every identity of the account. The list is emptied first, so repeated calls
// do not add duplicates, and an entry without a string id is left out because a submission could
// not refer to it.
void WJmapClient::IdentitaAsync(std::stop_token st) {
  Identita.clear();
  VelJsonValore argomenti = WJmapNodo::Oggetto({{"accountId", WJmapNodo::Stringa(AccountId)}, {"ids", WJmapNodo::Null()}});
  VelJsonValore risposta =
      ChiamaAsync(WJmapNodo::Array({Chiamata("Identity/get", std::move(argomenti), "i")}), st, wjmapclient::kInvio);
  for (const VelJsonValore& e : Lista(Risposta(risposta, "i"), "list")) {
    if (auto id = Testo(e, "id")) Identita.push_back({*id, Testo(e, "email").value_or("")});
  }
}

// ----- Requests -----

VelJsonValore WJmapClient::ChiamaAsync(const VelJsonValore& invocazioni, std::stop_token st,
                                       std::optional<std::string_view> capacita) {
  std::string corpo = "{\"using\":[\"";
  corpo += wjmapclient::kCore;
  corpo += "\",\"";
  corpo += wjmapclient::kMail;
  corpo += '"';
  if (capacita) {
    corpo += ",\"";
    VelJsonScrittore::Sfuggi(corpo, *capacita);
    corpo += '"';
  }
  corpo += "],\"methodCalls\":";
  wjmapclient::Scrivi(invocazioni, corpo);
  corpo += '}';
  WHttpRichiesta r;
  r.Metodo = "POST";
  r.Url = UrlApi;
  r.Corpo = std::move(corpo);
  r.Intestazioni.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.MaxCorpo = MaxJson;
  // nullopt makes InviaRichiestaAsync use the credentials stored while connecting.
  VelJsonValore risposta = Json(InviaRichiestaAsync(r, st, std::nullopt));
  ControllaErrori(risposta);
  return risposta;
}

// One failed call fails the whole batch, even when others in it succeeded; those may already have
// taken effect on the server. Each entry is an array of name, arguments and call id, and entries
// too short to be read are passed over.
void WJmapClient::ControllaErrori(const VelJsonValore& risposta) {
  for (const VelJsonValore& e : Lista(risposta, "methodResponses")) {
    if (e.Tipo != VelJsonLettore::Tipo::Array || e.Elementi.size() < 2) continue;
    const VelJsonValore& nome = e.Elementi[0];
    if (nome.Tipo != VelJsonLettore::Tipo::Stringa || nome.Testo != "error") continue;
    std::string tipo = Testo(e.Elementi[1], "type").value_or("error");
    std::string messaggio = "JMAP: " + tipo;
    if (auto d = Testo(e.Elementi[1], "description")) messaggio += " (" + *d + ")";
    // The message is finished before `tipo` is moved into the exception, where callers read it to
    // tell one refusal from another.
    throw WJmapException(std::move(messaggio), std::move(tipo));
  }
}

VelJsonValore WJmapClient::Chiamata(std::string_view metodo, VelJsonValore argomenti, std::string_view id) {
  return WJmapNodo::Array({WJmapNodo::Stringa(metodo), std::move(argomenti), WJmapNodo::Stringa(id)});
}

// Matches on the call id, not the method name, and gives the first match. The reference points
// into `risposta`, which must therefore outlive it: keep the answer in a variable, not a
// temporary.
const VelJsonValore& WJmapClient::Risposta(const VelJsonValore& risposta, std::string_view id) {
  for (const VelJsonValore& e : Lista(risposta, "methodResponses")) {
    if (e.Tipo == VelJsonLettore::Tipo::Array && e.Elementi.size() >= 3 &&
        e.Elementi[2].Tipo == VelJsonLettore::Tipo::Stringa && e.Elementi[2].Testo == id)
      return e.Elementi[1];
  }
  throw WJmapException("risposta JMAP senza il metodo " + std::string(id));
}

VelJsonValore WJmapClient::Elenco(const std::vector<std::string>& testi) {
  std::vector<VelJsonValore> v;
  v.reserve(testi.size());
  for (const auto& t : testi) v.push_back(WJmapNodo::Stringa(t));
  return WJmapNodo::Array(std::move(v));
}

std::string WJmapClient::Puntatore(std::string_view testo) {
  std::string s(testo);
  // "~" has to go first: "a/b~c" becomes "a/b~0c" and then "a~1b~0c". In the other order the "~"
  // of a fresh "~1" would itself be escaped to "~01".
  wjmapclient::SostituisciTutti(s, "~", "~0");
  wjmapclient::SostituisciTutti(s, "/", "~1");
  return s;
}

// A missing member, one of another type and an element that is no object all give nothing, so
// callers can use it on unchecked server data; an empty string is still a value.
std::optional<std::string> WJmapClient::Testo(const VelJsonValore& elemento, std::string_view nome) {
  if (elemento.Tipo != VelJsonLettore::Tipo::Oggetto) return std::nullopt;
  const VelJsonValore* m = elemento.Membro(nome);
  if (!m || m->Tipo != VelJsonLettore::Tipo::Stringa) return std::nullopt;
  return m->Testo;
}

std::vector<std::string> WJmapClient::Chiavi(const VelJsonValore& elemento, std::string_view nome) {
  std::vector<std::string> chiavi;
  if (elemento.Tipo != VelJsonLettore::Tipo::Oggetto) return chiavi;
  const VelJsonValore* m = elemento.Membro(nome);
  if (!m || m->Tipo != VelJsonLettore::Tipo::Oggetto) return chiavi;
  for (const auto& [k, v] : m->Membri)
    if (v.Tipo == VelJsonLettore::Tipo::Vero) chiavi.push_back(k);
  return chiavi;
}

// The reference lives as long as `elemento`, or for the whole program when it is the shared empty
// list.
const std::vector<VelJsonValore>& WJmapClient::Lista(const VelJsonValore& elemento, std::string_view nome) {
  if (elemento.Tipo != VelJsonLettore::Tipo::Oggetto) return wjmapclient::Vuoto();
  const VelJsonValore* m = elemento.Membro(nome);
  if (!m || m->Tipo != VelJsonLettore::Tipo::Array) return wjmapclient::Vuoto();
  return m->Elementi;
}

// A set request can succeed as a whole while single ids are refused, which ControllaErrori does
// not see. Absence from the map counts as no failure reported, not as proof that the id was
// processed.
void WJmapClient::ControllaSet(const VelJsonValore& argomenti, std::string_view mappa, std::string_view id,
                               std::optional<std::string_view> accettato) {
  if (argomenti.Tipo != VelJsonLettore::Tipo::Oggetto) return;
  const VelJsonValore* m = argomenti.Membro(mappa);
  if (!m || m->Tipo != VelJsonLettore::Tipo::Oggetto) return;
  const VelJsonValore* voce = m->Membro(id);
  if (!voce) return;
  std::string tipo = Testo(*voce, "type").value_or("error");
  if (accettato && tipo == *accettato) return;
  std::string messaggio = "JMAP: " + tipo;
  if (auto d = Testo(*voce, "description")) messaggio += " (" + *d + ")";
  throw WJmapException(std::move(messaggio), std::move(tipo));
}

// Only describes and does not throw, so it can be used while composing another error's message. A
// field that is absent becomes empty text.
std::string WJmapClient::Motivo(const VelJsonValore& argomenti, std::string_view mappa, std::string_view chiave) {
  if (argomenti.Tipo != VelJsonLettore::Tipo::Oggetto) return "?";
  const VelJsonValore* m = argomenti.Membro(mappa);
  if (!m || m->Tipo != VelJsonLettore::Tipo::Oggetto) return "?";
  const VelJsonValore* voce = m->Membro(chiave);
  if (!voce) return "?";
  return Testo(*voce, "type").value_or("") + " " + Testo(*voce, "description").value_or("");
}

// ----- Blobs -----

std::string WJmapClient::CaricaAsync(std::string_view messaggio, std::stop_token st) {
  std::string url = UrlUpload;
  // Server and account ids are encoded before they enter the address, since they may hold
  // characters that would change its structure.
  wjmapclient::SostituisciTutti(url, "{accountId}", WUrl::CodificaDato(AccountId));
  WHttpRichiesta r;
  r.Metodo = "POST";
  r.Url = std::move(url);
  r.Corpo = std::string(messaggio);
  r.Intestazioni.emplace_back("Content-Type", "message/rfc822");
  // The limit applies to the answer, a small JSON object, not to the uploaded message.
  r.MaxCorpo = MaxJson;
  auto blob = Testo(Json(InviaRichiestaAsync(r, st, std::nullopt)), "blobId");
  if (!blob) throw WJmapException("upload senza blobId");
  return *blob;
}

std::string WJmapClient::ScaricaAsync(std::string_view blobId, std::stop_token st) {
  std::string url = UrlDownload;
  wjmapclient::SostituisciTutti(url, "{accountId}", WUrl::CodificaDato(AccountId));
  wjmapclient::SostituisciTutti(url, "{blobId}", WUrl::CodificaDato(blobId));
  // The template asks for a file name, but the bytes come back to the caller in memory, so a fixed
  // name will do.
  wjmapclient::SostituisciTutti(url, "{name}", "messaggio.eml");
  wjmapclient::SostituisciTutti(url, "{type}", WUrl::CodificaDato("message/rfc822"));
  return GetAsync(url, std::nullopt, st, MaxScaricato);
}

// Works in two passes: grouped Blob/get requests fill what they can and mark it in `avuti`, then
// whatever is unmarked is downloaded singly. Results are stored by index, so the order asked is
// kept and the same id given twice is filled twice.
std::vector<std::string> WJmapClient::ScaricaLottoAsync(const std::vector<std::pair<std::string, int64_t>>& blob,
                                                        std::stop_token st) {
  std::vector<std::string> byte(blob.size());
  // A separate flag is needed because an empty string in `byte` could also be a blob that arrived
  // with no bytes.
  std::vector<bool> avuti(blob.size(), false);
  if (CapacitaBlob) {
    // An answer carries each blob base64-coded (4/3 of its size) plus its id: a request asks for
    // no more than fits half of MaxJson, and for no more ids than the server reads at once or than
    // its largest request holds.
    const size_t budget = MaxJson / 2;
    // At least 1, so that a group can always take an entry and the outer loop moves on.
    const size_t maxId = std::max<size_t>(1, std::min<size_t>(MaxOggettiGet, 1000));
    size_t i = 0;
    while (i < blob.size()) {
      std::vector<size_t> gruppo;
      // `stima` follows the size of the answer and `richiesta` that of the request, which starts
      // at 256 bytes as an allowance for the envelope around the ids.
      size_t stima = 0, richiesta = 256;
      for (; i < blob.size() && gruppo.size() < maxId; ++i) {
        const size_t dim = blob[i].second > 0 ? static_cast<size_t>(blob[i].second) : 0;
        // Each 3 bytes become 4 characters; the 8 covers the last partial group and some JSON
        // around it, and the id is counted twice as a margin. A 3000-byte blob with a 10-character
        // id costs 4000 + 8 + 20 = 4028.
        const size_t costo = dim / 3 * 4 + 8 + blob[i].first.size() * 2;
        if (dim == 0 || costo > budget) continue;  // unknown or too large: downloaded alone
        // Break leaves `i` on this blob, so it opens the next group. The first blob of a group
        // skips the test: were it refused too, the loop would stay on it for ever. The 3 stands
        // for two quotes and a comma.
        if (!gruppo.empty() && (stima + costo > budget || richiesta + blob[i].first.size() + 3 > MaxRichiesta)) break;
        gruppo.push_back(i);
        stima += costo;
        richiesta += blob[i].first.size() + 3;
      }
      // A group is empty only when the inner loop has run through to the last blob, so this also
      // ends the outer loop.
      if (gruppo.empty()) continue;
      std::vector<VelJsonValore> ids;
      ids.reserve(gruppo.size());
      for (size_t k : gruppo) ids.push_back(WJmapNodo::Stringa(blob[k].first));
      VelJsonValore argomenti = WJmapNodo::Oggetto({{"accountId", WJmapNodo::Stringa(AccountId)},
                                                    {"ids", WJmapNodo::Array(std::move(ids))},
                                                    {"properties", Elenco({"data:asBase64"})}});  // "id" comes always (some servers refuse it asked)
      VelJsonValore risposta =
          ChiamaAsync(WJmapNodo::Array({Chiamata("Blob/get", std::move(argomenti), "b")}), st, *CapacitaBlob);
      // The views point into `risposta`, which lives until the end of this round; no base64 text
      // is copied.
      std::unordered_map<std::string_view, std::string_view> dati;
      for (const VelJsonValore& e : Lista(Risposta(risposta, "b"), "list")) {
        if (e.Tipo != VelJsonLettore::Tipo::Oggetto) continue;
        const VelJsonValore* id = e.Membro("id");
        const VelJsonValore* d = e.Membro("data:asBase64");
        if (id && d && id->Tipo == VelJsonLettore::Tipo::Stringa && d->Tipo == VelJsonLettore::Tipo::Stringa)
          dati.emplace(id->Testo, d->Testo);
      }
      for (size_t k : gruppo) {
        auto d = dati.find(blob[k].first);
        // Left unmarked rather than treated as an error: the single download below either gets the
        // blob or reports why it cannot.
        if (d == dati.end()) continue;
        auto decodificato = DecodificaBase64(d->second);
        // The expected size came from the caller and may be wrong, so the limit is checked again
        // on the real bytes.
        if (!decodificato || decodificato->size() > MaxScaricato) continue;  // fetched alone below
        byte[k] = std::move(*decodificato);
        avuti[k] = true;
      }
    }
  }
  for (size_t k = 0; k < blob.size(); ++k)
    if (!avuti[k]) byte[k] = ScaricaAsync(blob[k].first, st);
  return byte;
}

// ----- HTTP -----

std::string WJmapClient::GetAsync(const std::string& url, const std::optional<std::string>& autorizzazione,
                                  std::stop_token st, size_t massimo) {
  WHttpRichiesta r;
  r.Metodo = "GET";
  r.Url = url;
  r.MaxCorpo = massimo;
  return InviaRichiestaAsync(r, st, autorizzazione);
}

bool WJmapClient::IndirizzoSicuro(std::string_view url) {
  if (WAscii::IniziaCon(url, "https://")) return true;
  if (!WAscii::IniziaCon(url, "http://")) return false;
  std::string_view autorita = url.substr(7);
  autorita = autorita.substr(0, autorita.find_first_of("/?#"));
  // What stands before the last "@" is user information. Keeping it would let a name like
  // "localhost" placed there pass for the host.
  if (size_t chiocciola = autorita.rfind('@'); chiocciola != std::string_view::npos)
    autorita = autorita.substr(chiocciola + 1);
  std::string_view host = autorita;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host contains colons, so it is cut after "]" instead: "[::1]:8080" gives
    // "[::1]".
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return wjmapclient::HostLocale(std::string(host));
}

std::string WJmapClient::InviaRichiestaAsync(WHttpRichiesta& richiesta, std::stop_token st,
                                             const std::optional<std::string>& autorizzazione) {
  // Removes any earlier Authorization header, compared without regard to the caller's spelling of
  // it, so that the request carries at most the one added below.
  std::erase_if(richiesta.Intestazioni, [](const auto& h) { return WAscii::Uguali(h.first, "Authorization"); });
  // Credentials passed in win over the stored ones; ConnettiAsync needs this while it is still
  // trying which kind the server accepts.
  const std::optional<std::string>& valore = autorizzazione ? autorizzazione : Autorizzazione;
  if (valore) {
    // Credentials never travel in clear, nor follow a redirect to plain http elsewhere.
    if (!richiesta.Url.empty() && !IndirizzoSicuro(richiesta.Url))
      throw WJmapException(
          WTranslate::T("JmapSenzaHttps", "il server JMAP non usa https: le credenziali non vengono inviate"));
    // A request that starts on https is restricted to https throughout; plain http is allowed only
    // for one that began at a loopback address.
    richiesta.Protocolli = WAscii::IniziaCon(richiesta.Url, "https://") ? "https" : "http,https";
    richiesta.Intestazioni.emplace_back("Authorization", *valore);
  }
  WHttpRisposta risposta = Http.Esegui(richiesta, st);
  // A member is not moved implicitly on return; the explicit move spares a copy of a body that may
  // be many megabytes.
  if (risposta.Successo()) return std::move(risposta.Corpo);
  std::string messaggio = richiesta.Metodo + " " + std::to_string(risposta.Stato);
  if (!risposta.Corpo.empty()) {
    // 200 UTF-16 units never take more than 800 bytes.
    std::string testo = WUtf16::Ripulisci(std::string_view(risposta.Corpo).substr(0, 800));
    messaggio += ": " + std::string(WUtf16::Taglia(testo, 200));
  }
  // The status goes along because ConnettiAsync decides from 401 or 403 whether to try Bearer.
  // There is no JMAP type, as this is an HTTP failure.
  throw WJmapException(std::move(messaggio), std::nullopt, risposta.Stato);
}

VelJsonValore WJmapClient::Json(std::string_view byte) {
  // The estimate must come before parsing: the size limit on the body alone would still admit a
  // short text that expands into a very large tree.
  if (wjmapclient::StimaValori(byte) > wjmapclient::kMaxValori)
    throw WJmapException(WTranslate::T("JmapTroppiValori", "risposta JMAP non leggibile: troppi valori"));
  try {
    return VelJsonValore::Leggi(byte);
  } catch (const VelJsonErrore& e) {
    // Parser errors are turned into WJmapException, so callers handle a malformed answer like the
    // client's other failures.
    throw WJmapException(
        WTranslate::Formatta(WTranslate::T("JmapIllegibile", "risposta JMAP non leggibile: {0}"), e.Messaggio()));
  }
}

// Uses the same writer as ChiamaAsync, so the text is exactly what would be sent for this tree.
std::string WJmapClient::Serializza(const VelJsonValore& valore) {
  std::string s;
  wjmapclient::Scrivi(valore, s);
  return s;
}
