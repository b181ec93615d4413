/*
 * Talks to a Matrix homeserver with JSON over HTTP and turns sync answers into rooms, names,
 * members, invitations and messages. A sign-in call comes first, because it sets Server, Token and
 * Utente, which the later calls read. Requests other than discovery pass through ChiamaAsync,
 * which adds the token, waits out rate limits and turns refusals into exceptions. For a sync,
 * Leggi walks the answer and hands joined rooms to Stanza, which gives events to Stato and
 * collects the messages, while invitations go to Invitante.
 */
#include "groupware/chat/WMatrixClient.h"

#include <algorithm>

#include "foundation/base/WAttesa.h"
#include "foundation/base/WTempo.h"
#include "net/http/WUrl.h"

namespace velmatrixclient {
namespace {

using Tipo = VelJsonLettore::Tipo;

std::string SenzaBarre(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Eventi returns a reference, so its "nothing" case needs a vector that outlives the call.
const std::vector<VelJsonValore>& Vuoto() {
  static const std::vector<VelJsonValore> v;
  return v;
}

// The elements of the "events" array of an object, nothing otherwise.
const std::vector<VelJsonValore>& Eventi(const VelJsonValore* e) {
  if (!e || e->Tipo != Tipo::Oggetto) return Vuoto();
  const VelJsonValore* a = e->Membro("events");
  return a && a->Tipo == Tipo::Array ? a->Elementi : Vuoto();
}

// Takes whole numbers of at most 18 digits, which always fit int64_t, so stoll cannot overflow.
// "-50" gives -50; "1.5", "1e3" and a lone "-" give nothing.
std::optional<int64_t> Intero(const VelJsonValore* v) {
  if (!v || v->Tipo != Tipo::Numero || v->Testo.empty()) return std::nullopt;
  const std::string& t = v->Testo;
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  return std::stoll(t);
}

// The result carries its own quotes, so callers join it into a body without adding any. Text from
// the user must pass through here, or a quote in it would break the JSON.
std::string Json(std::string_view s) {
  std::string r;
  VelJsonScrittore w(r);
  w.Stringa(s);
  return r;
}

}  // namespace
}  // namespace velmatrixclient

int64_t WMatrixClient::Ora() const { return Adesso ? Adesso() : WDataOra::AdessoUtc().Ticks; }

bool WMatrixClient::IndirizzoAmmesso(std::string_view base) { return WUrl::CredenzialiAmmesse(base); }

// Server is assigned after the check, so a refused address leaves the former one in place.
void WMatrixClient::ImpostaServer(const std::string& base) {
  std::string s = velmatrixclient::SenzaBarre(base);
  if (!IndirizzoAmmesso(s))
    throw WMatrixException("indirizzo del server Matrix non ammesso (serve https): " + s);
  Server = s;
}

// Splits at the first colon, so a port stays with the domain: "@a:h:8448" gives "h:8448". "@:h"
// has no local part and "@a:" no domain, and both give nothing.
std::optional<std::string> WMatrixClient::Dominio(std::string_view u) {
  if (u.empty() || u[0] != '@') return std::nullopt;
  size_t due = u.find(':');
  if (due == std::string_view::npos || due <= 1 || due >= u.size() - 1) return std::nullopt;
  return std::string(u.substr(due + 1));
}

// Absent members, members of another type and a null or non-object parent all give nothing, so
// callers can chain lookups without checking each step.
std::optional<std::string> WMatrixClient::Testo(const VelJsonValore* e, std::string_view membro) {
  if (!e || e->Tipo != velmatrixclient::Tipo::Oggetto) return std::nullopt;
  const VelJsonValore* v = e->Membro(membro);
  if (!v || v->Tipo != velmatrixclient::Tipo::Stringa) return std::nullopt;
  return v->Testo;
}

VelJsonValore WMatrixClient::ChiamaAsync(const std::string& metodo, const std::string& percorso,
                                         const std::optional<std::string>& corpo, std::stop_token st, bool conToken,
                                         size_t maxCorpo) {
  // The count starts at 0 and a retry needs it below 3, so at most four requests go out; a fourth
  // 429 is thrown like other refusals.
  for (int tentativi = 0;; ++tentativi) {
    WHttpRichiesta r;
    r.Metodo = metodo;
    r.Url = Server + percorso;
    r.MaxCorpo = maxCorpo;
    // With no redirects allowed, the token and the password stay with the host that ImpostaServer
    // accepted.
    r.MaxRedirect = 0;
    r.TempoLimite = TempoLimite;
    if (corpo) {
      r.Corpo = *corpo;
      r.Intestazioni.emplace_back("Content-Type", "application/json");
    }
    if (conToken) r.Intestazioni.emplace_back("Authorization", "Bearer " + Token);
    WHttpRisposta risposta = http_.Esegui(r, st);
    // An empty body is read as an empty object, so an answer without content is not taken for
    // broken JSON.
    VelJsonValore doc = VelJsonValore::Leggi(risposta.Corpo.empty() ? std::string_view("{}") : risposta.Corpo);
    if (risposta.Successo()) return doc;
    auto codice = Testo(&doc, "errcode");
    auto errore = Testo(&doc, "error");
    int64_t dopo = 2000;
    if (doc.Tipo == velmatrixclient::Tipo::Oggetto)
      if (auto v = velmatrixclient::Intero(doc.Membro("retry_after_ms"))) dopo = *v;
    if (risposta.Stato == 429 && tentativi < 3) {
      // The server's wait is held between half a second and 30 seconds: 100 becomes 500 and 60000
      // becomes 30000. Without a usable value it is 2000.
      auto attesa = std::chrono::milliseconds(std::clamp<int64_t>(dopo, 500, 30000));
      if (Attendi)
        Attendi(attesa, st);
      else if (!WDormi(st, attesa))
        throw WAnnullato("operazione annullata");
      // A replaced Attendi may return normally after a stop, so the token is checked again before
      // the next request.
      if (st.stop_requested()) throw WAnnullato("operazione annullata");
      continue;
    }
    std::string m = metodo + " " + std::to_string(risposta.Stato);
    if (codice) m += ": " + *codice;
    if (errore) m += " " + *errore;
    throw WMatrixException(m, codice, risposta.Stato);
  }
}

// The fallback is the server name itself under https. It is returned for an unsuccessful status,
// an answer without a usable base_url, a base that is not https and errors on the way.
std::string WMatrixClient::TrovaServerAsync(WHttp& http, const std::string& nomeServer, std::stop_token st) {
  std::string riserva = "https://" + nomeServer;
  try {
    WHttpRichiesta r;
    r.Url = "https://" + nomeServer + "/.well-known/matrix/client";
    r.MaxCorpo = kCorpo;
    r.Protocolli = "https";
    WHttpRisposta risposta = http.Esegui(r, st);
    if (!risposta.Successo()) return riserva;
    VelJsonValore doc = VelJsonValore::Leggi(risposta.Corpo);
    const VelJsonValore* hs = doc.Tipo == velmatrixclient::Tipo::Oggetto ? doc.Membro("m.homeserver") : nullptr;
    auto base = Testo(hs, "base_url");
    if (!base || base->empty()) return riserva;
    std::string s = velmatrixclient::SenzaBarre(*base);
    // A discovered base that is not https would send the password and the token in clear.
    return WUrl::OrigineDi(s) && WUrl::OrigineDi(s)->Schema == "https" ? s : riserva;
  } catch (const WAnnullato&) {
    // A cancellation goes up when the caller asked for it; otherwise it counts as a failed
    // discovery.
    if (st.stop_requested()) throw;
    return riserva;
  } catch (const WErrore&) {
    return riserva;
  }
}

std::string WMatrixClient::AccediAsync(const std::string& base, const std::string& utente,
                                       const std::string& password, const std::string& dispositivo,
                                       std::stop_token st) {
  // Comes before the request, so a refused address throws before the password is sent.
  ImpostaServer(base);
  std::string corpo = "{\"type\":\"m.login.password\",\"identifier\":{\"type\":\"m.id.user\",\"user\":" +
                      velmatrixclient::Json(utente) + "},\"password\":" + velmatrixclient::Json(password) +
                      ",\"initial_device_display_name\":" + velmatrixclient::Json(dispositivo) + "}";
  VelJsonValore doc = ChiamaAsync("POST", "/_matrix/client/v3/login", corpo, st, false);
  auto token = Testo(&doc, "access_token");
  if (!token) throw WMatrixException("risposta di accesso senza token");
  Token = *token;
  // Stato and Invitante compare Utente with full user ids, so the server's user_id is preferred to
  // the name typed at log-in.
  Utente = Testo(&doc, "user_id").value_or(utente);
  return Token;
}

void WMatrixClient::UsaTokenAsync(const std::string& base, const std::string& token, std::stop_token st) {
  ImpostaServer(base);
  // Must be set before the call, because ChiamaAsync reads Token for the header. The whoami answer
  // then supplies the user id.
  Token = token;
  VelJsonValore doc = ChiamaAsync("GET", "/_matrix/client/v3/account/whoami", std::nullopt, st);
  Utente = Testo(&doc, "user_id").value_or("");
}

void WMatrixClient::EsciAsync(std::stop_token st) {
  ChiamaAsync("POST", "/_matrix/client/v3/logout", "{}", st);
  // Reached when the server accepted the log-out; a failure throws earlier and keeps the token.
  Token.clear();
}

// Without `since` the server sends an initial sync. `attesa` is how long the server may hold the
// request open, in milliseconds, and `limite` caps the timeline events per room.
WMatrixSync WMatrixClient::SyncAsync(const std::optional<std::string>& since, std::chrono::milliseconds attesa,
                                     int limite, std::stop_token st) {
  std::string percorso = "/_matrix/client/v3/sync?timeout=" + std::to_string(attesa.count()) + "&filter=" +
                         WUrl::CodificaDato("{\"room\":{\"timeline\":{\"limit\":" + std::to_string(limite) + "}}}");
  if (since) percorso += "&since=" + WUrl::CodificaDato(*since);
  VelJsonValore doc = ChiamaAsync("GET", percorso, std::nullopt, st, true, kCorpoSync);
  WMatrixSync s;
  Leggi(doc, since, s);
  return s;
}

void WMatrixClient::Leggi(const VelJsonValore& doc, const std::optional<std::string>& since, WMatrixSync& s) const {
  using velmatrixclient::Tipo;
  // If the answer has no next_batch, the former position is kept, so the next sync resumes from
  // there rather than starting over.
  s.Since = Testo(&doc, "next_batch").value_or(since.value_or(""));
  const VelJsonValore* stanze = doc.Tipo == Tipo::Oggetto ? doc.Membro("rooms") : nullptr;
  if (!stanze || stanze->Tipo != Tipo::Oggetto) return;
  if (const VelJsonValore* join = stanze->Membro("join"); join && join->Tipo == Tipo::Oggetto)
    for (const auto& [id, valore] : join->Membri)
      if (valore.Tipo == Tipo::Oggetto) Stanza(id, valore, s);
  if (const VelJsonValore* inv = stanze->Membro("invite"); inv && inv->Tipo == Tipo::Oggetto)
    for (const auto& [id, valore] : inv->Membri) s.Inviti[id] = Invitante(valore);
  if (const VelJsonValore* leave = stanze->Membro("leave"); leave && leave->Tipo == Tipo::Oggetto)
    for (const auto& [id, valore] : leave->Membri) s.Lasciate.push_back(id);
}

void WMatrixClient::Stanza(const std::string& stanza, const VelJsonValore& valore, WMatrixSync& s) const {
  using velmatrixclient::Tipo;
  // Lists the room even when nothing names it, and leaves a name already read untouched.
  s.Stanze.try_emplace(stanza, std::nullopt);
  // State goes before the timeline because it describes the room before those events; a rename in
  // the timeline then replaces the older name.
  for (const auto& e : velmatrixclient::Eventi(valore.Membro("state")))
    if (e.Tipo == Tipo::Oggetto) Stato(stanza, e, s);
  for (const auto& e : velmatrixclient::Eventi(valore.Membro("timeline"))) {
    if (e.Tipo != Tipo::Oggetto) continue;
    // State changes can also arrive in the timeline. Stato ignores the types it does not know, so
    // messages pass through it without effect.
    Stato(stanza, e, s);
    std::string tipo = Testo(&e, "type").value_or("");
    if (tipo != "m.room.message" && tipo != "m.room.encrypted") continue;
    auto id = Testo(&e, "event_id");
    auto mittente = Testo(&e, "sender");
    if (!id || !mittente) continue;
    WMatrixMessaggio m;
    m.Stanza = stanza;
    m.Id = *id;
    m.Mittente = *mittente;
    auto ts = velmatrixclient::Intero(e.Membro("origin_server_ts"));
    // The bound is tested in milliseconds, before multiplying, so the ticks can neither overflow
    // nor pass TicksMassimi. A missing, negative or too large time is replaced by the current one.
    m.Ora = ts && *ts >= 0 && *ts < (TicksMassimi - TicksEpocaUnix) / TicksPerMillisecondo
                ? TicksEpocaUnix + *ts * TicksPerMillisecondo
                : Ora();
    // An encrypted event is still reported, with empty text and the flag set, so the reader learns
    // that something was written.
    if (tipo == "m.room.encrypted") {
      m.Cifrato = true;
    } else {
      const VelJsonValore* contenuto = e.Membro("content");
      auto corpo = Testo(contenuto, "body");
      if (!corpo) continue;
      std::string tipoMsg = Testo(contenuto, "msgtype").value_or("m.text");
      m.Testo = *corpo;
      // For files, images and the like the body is just a caption or file name, so the address of
      // the content is added in brackets.
      if (tipoMsg != "m.text" && tipoMsg != "m.notice" && tipoMsg != "m.emote")
        if (auto url = Testo(contenuto, "url")) m.Testo += " (" + *url + ")";
      m.Azione = tipoMsg == "m.emote";
    }
    s.Messaggi.push_back(std::move(m));
  }
}

// Applies one state event to the room's entry, and does nothing for an event without content.
// Callers pass objects, since Membro is called without a type check.
void WMatrixClient::Stato(const std::string& stanza, const VelJsonValore& e, WMatrixSync& s) const {
  const VelJsonValore* contenuto = e.Membro("content");
  if (!contenuto) return;
  std::string tipo = Testo(&e, "type").value_or("");
  if (tipo == "m.room.name") {
    auto nome = Testo(contenuto, "name");
    if (nome && !nome->empty()) s.Stanze[stanza] = *nome;
  } else if (tipo == "m.room.canonical_alias") {
    auto alias = Testo(contenuto, "alias");
    auto it = s.Stanze.find(stanza);
    // An alias fills in while the room has no name, whereas m.room.name overwrites. The name
    // therefore wins whichever of the two comes first.
    if (alias && !alias->empty() && (it == s.Stanze.end() || !it->second)) s.Stanze[stanza] = *alias;
  } else if (tipo == "m.room.member") {
    auto membro = Testo(&e, "state_key");
    if (!membro) return;
    auto nome = Testo(contenuto, "displayname");
    if (nome && !nome->empty()) s.Nomi[*membro] = *nome;
    // The user's own display name is recorded above, but the user is kept out of the member list.
    if (*membro == Utente) return;
    if (Testo(contenuto, "membership").value_or("") == "join") {
      auto& lista = s.Membri[stanza];
      // The same member can appear in both state and timeline, so a repeat is not added again.
      if (std::find(lista.begin(), lista.end(), *membro) == lista.end()) lista.push_back(*membro);
    }
  }
}

// The inviter is the sender of the membership event whose state_key is the signed-in user. Other
// members' events are skipped, and with Utente empty nothing can match, so the result is "".
std::string WMatrixClient::Invitante(const VelJsonValore& valore) const {
  if (valore.Tipo != velmatrixclient::Tipo::Oggetto) return "";
  for (const auto& e : velmatrixclient::Eventi(valore.Membro("invite_state"))) {
    if (Testo(&e, "type").value_or("") != "m.room.member") continue;
    if (Testo(&e, "state_key").value_or("") != Utente || Utente.empty()) continue;
    if (auto mittente = Testo(&e, "sender")) return *mittente;
  }
  return "";
}

std::string WMatrixClient::EntraAsync(const std::string& stanza, std::stop_token st) {
  // Encoding is needed because an alias starts with "#", which would otherwise cut the path off as
  // a fragment.
  VelJsonValore doc = ChiamaAsync("POST", "/_matrix/client/v3/join/" + WUrl::CodificaDato(stanza), "{}", st);
  return Testo(&doc, "room_id").value_or(stanza);
}

void WMatrixClient::LasciaAsync(const std::string& stanza, std::stop_token st) {
  ChiamaAsync("POST", "/_matrix/client/v3/rooms/" + WUrl::CodificaDato(stanza) + "/leave", "{}", st);
}

std::string WMatrixClient::ConversazioneAsync(const std::string& utente, std::stop_token st) {
  VelJsonValore doc = ChiamaAsync("POST", "/_matrix/client/v3/createRoom",
                                  "{\"is_direct\":true,\"preset\":\"private_chat\",\"invite\":[" +
                                      velmatrixclient::Json(utente) + "]}",
                                  st);
  auto id = Testo(&doc, "room_id");
  // Without an id the caller would have no room to write to, so this is a failure and not an empty
  // result.
  if (!id) throw WMatrixException("stanza non creata");
  return *id;
}

std::string WMatrixClient::ScriviAsync(const std::string& stanza, const std::string& testo, bool azione,
                                       std::stop_token st) {
  // The time separates runs of the program and the atomic counter separates calls within one tick:
  // at tick 5 the first two ids are "vel5.1" and "vel5.2". The id is built once, outside
  // ChiamaAsync, so a retry after 429 repeats it and the server can recognise the same message.
  std::string transazione = "vel" + std::to_string(Ora()) + "." + std::to_string(++transazioni_);
  VelJsonValore doc = ChiamaAsync(
      "PUT", "/_matrix/client/v3/rooms/" + WUrl::CodificaDato(stanza) + "/send/m.room.message/" + transazione,
      "{\"msgtype\":\"" + std::string(azione ? "m.emote" : "m.text") + "\",\"body\":" + velmatrixclient::Json(testo) +
          "}",
      st);
  return Testo(&doc, "event_id").value_or("");
}
