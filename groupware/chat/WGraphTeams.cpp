/*
 * Reads and writes Teams chats: a method builds a Graph path or JSON body, sends it through the
 * WGraphHttp that Http() makes from the current settings, and turns the answer into plain
 * structures. ChatAsync and MessaggiAsync follow the next-page links and pass each element to
 * LeggiChat or LeggiMessaggio, leaving out those that give none. The identifier returned by
 * ChatConAsync or found in a WTeamsChat is what MessaggiAsync and ScriviAsync take. No reading
 * position is kept between calls: the caller passes it as `dopoUtc`.
 */
#include "groupware/chat/WGraphTeams.h"

#include <algorithm>
#include <set>

#include "foundation/app/WTranslate.h"
#include "groupware/chat/VelChatTempo.h"
#include "groupware/chat/VelChatTesto.h"
#include "mail/model/WHtmlText.h"
#include "net/http/WUrl.h"

namespace velgraphteams {
namespace {

using Tipo = VelJsonLettore::Tipo;

// Accepts null and returns null for a missing or non-object member, so lookups can be nested:
// without "from", the search for "user" also ends in null.
const VelJsonValore* Oggetto(const VelJsonValore* e, std::string_view nome) {
  if (!e || e->Tipo != Tipo::Oggetto) return nullptr;
  const VelJsonValore* v = e->Membro(nome);
  return v && v->Tipo == Tipo::Oggetto ? v : nullptr;
}

std::optional<std::string> Testo(const VelJsonValore* e, std::string_view nome) {
  if (!e) return std::nullopt;
  return WGraphHttp::Testo(*e, nome);
}

// A missing time and an unreadable one both give none, and the caller picks the substitute.
std::optional<WDataOraOffset> Data(const VelJsonValore& e, std::string_view nome) {
  auto t = WGraphHttp::Testo(e, nome);
  if (!t) return std::nullopt;
  auto ticks = VelChatTempo::LeggiIso(*t);
  if (!ticks) return std::nullopt;
  return WDataOraOffset::DaUtc(*ticks, 0);
}

}  // namespace
}  // namespace velgraphteams

int64_t WGraphTeams::Ora() const { return Adesso ? Adesso() : WDataOra::AdessoUtc().Ticks; }

std::pair<std::string, std::string> WGraphTeams::IoAsync(std::stop_token st) {
  VelJsonValore io = Http().GetAsync("/me?$select=id,mail,userPrincipalName", st);
  std::string id = WGraphHttp::Testo(io, "id").value_or("");
  std::string indirizzo = WGraphHttp::Testo(io, "mail").value_or(WGraphHttp::Testo(io, "userPrincipalName").value_or(""));
  return {id, indirizzo};
}

std::optional<WTeamsChat> WGraphTeams::LeggiChat(const VelJsonValore& e) {
  auto id = WGraphHttp::Testo(e, "id");
  if (!id) return std::nullopt;
  WTeamsChat c;
  c.Id = *id;
  c.Argomento = WGraphHttp::Testo(e, "topic");
  c.Tipo = WGraphHttp::Testo(e, "chatType").value_or("group");
  // Stays an empty list, not a null pointer, when Graph sends no members.
  auto membri = std::make_shared<std::vector<WTeamsMembro>>();
  if (const VelJsonValore* m = e.Membro("members"); m && m->Tipo == velgraphteams::Tipo::Array)
    for (const auto& x : m->Elementi) {
      auto nome = WGraphHttp::Testo(x, "displayName");
      // Members without a display name are left out, which keeps the rule that Nome is never
      // empty.
      if (nome && !nome->empty()) membri->push_back({WGraphHttp::Testo(x, "userId"), *nome});
    }
  c.Membri = std::move(membri);
  c.Aggiornata = velgraphteams::Data(e, "lastUpdatedDateTime");
  return c;
}

std::vector<WTeamsChat> WGraphTeams::ChatAsync(int32_t massimo, std::stop_token st) {
  WGraphHttp http = Http();
  std::vector<WTeamsChat> r;
  std::set<std::string> visti;
  // Graph is asked for 1 to 50 chats a page, and the result is not cut to `massimo`: with 120 and
  // full pages of readable chats, reading stops after the third page and returns 150.
  std::string percorso = "/me/chats?$expand=members&$top=" + std::to_string(std::clamp(massimo, 1, 50));
  for (int pagina = 0; pagina < kPagineMassime; ++pagina) {
    VelJsonValore doc = http.GetAsync(percorso, st);
    for (const auto& e : WGraphHttp::Valori(doc))
      if (auto c = LeggiChat(e)) r.push_back(std::move(*c));
    auto prossima = WGraphHttp::Testo(doc, "@odata.nextLink");
    // An empty or repeated link would ask for the same page for ever.
    if (!prossima || prossima->empty() || !visti.insert(*prossima).second) break;
    if (static_cast<int32_t>(r.size()) >= massimo) break;
    percorso = *prossima;
  }
  return r;
}

std::optional<WTeamsMessaggio> WGraphTeams::LeggiMessaggio(const VelJsonValore& e, int64_t adessoUtc) {
  auto id = WGraphHttp::Testo(e, "id");
  if (!id) return std::nullopt;
  // Only a type that is present and different is refused; an element without "messageType" is read
  // as a normal message.
  if (auto tipo = WGraphHttp::Testo(e, "messageType"); tipo && *tipo != "message") return std::nullopt;
  if (WGraphHttp::Testo(e, "deletedDateTime")) return std::nullopt;
  WTeamsMessaggio m;
  m.Id = *id;
  const VelJsonValore* utente = velgraphteams::Oggetto(velgraphteams::Oggetto(&e, "from"), "user");
  // A message without a user as sender leaves `utente` null, and both author fields become empty.
  m.Autore = velgraphteams::Testo(utente, "displayName").value_or("");
  m.AutoreId = velgraphteams::Testo(utente, "id").value_or("");
  const VelJsonValore* corpo = velgraphteams::Oggetto(&e, "body");
  m.Testo = velgraphteams::Testo(corpo, "content").value_or("");
  std::string tipo = VelChatTesto::Minuscolo(velgraphteams::Testo(corpo, "contentType").value_or(""));
  // Whatever is not declared as "text", a missing type included, is treated as HTML and reduced to
  // trimmed plain text; declared text keeps its spacing.
  if (tipo != "text") m.Testo = VelChatTesto::Rifila(WHtmlText::ToPlain(m.Testo));
  m.Ora = velgraphteams::Data(e, "createdDateTime").value_or(WDataOraOffset::DaUtc(adessoUtc, 0));
  return m;
}

std::vector<WTeamsMessaggio> WGraphTeams::MessaggiAsync(const std::string& chat, int32_t quanti, std::stop_token st,
                                                       std::optional<int64_t> dopoUtc) {
  WGraphHttp http = Http();
  std::string percorso =
      "/me/chats/" + WUrl::CodificaDato(chat) + "/messages?$top=" + std::to_string(std::clamp(quanti, 1, 50));
  std::vector<WTeamsMessaggio> r;  // newest first while reading
  std::set<std::string> idVisti, linkVisti;
  // Read once, so the undated messages of one call share the same time.
  int64_t adesso = Ora();
  for (int pagina = 0; pagina < kPagineMessaggi; ++pagina) {
    VelJsonValore doc = http.GetAsync(percorso, st);
    std::optional<int64_t> piuVecchio;
    for (const auto& e : WGraphHttp::Valori(doc)) {
      auto m = LeggiMessaggio(e, adesso);
      if (!m) continue;
      int64_t t = m->Ora.UtcTicks();
      // Measured before the duplicate test, so repeated messages also count when deciding whether
      // to go further back.
      if (!piuVecchio || t < *piuVecchio) piuVecchio = t;
      // Pages may shift while new messages arrive: a message already read is not taken twice.
      if (idVisti.insert(m->Id).second) r.push_back(std::move(*m));
    }
    // Without `dopoUtc` one page is enough. With 100, a page reaching back to 150 asks for the
    // next; one reaching 90 stops, and its messages older than 100 are still returned. A page with
    // no readable message does not stop the reading.
    if (!dopoUtc || (piuVecchio && *piuVecchio <= *dopoUtc)) break;
    auto prossima = WGraphHttp::Testo(doc, "@odata.nextLink");
    if (!prossima || prossima->empty() || !linkVisti.insert(*prossima).second) break;
    percorso = *prossima;
  }
  // Callers get the oldest first, while the pages were collected newest first.
  std::reverse(r.begin(), r.end());
  return r;
}

std::optional<std::string> WGraphTeams::ScriviAsync(const std::string& chat, const std::string& testo,
                                                    std::stop_token st) {
  VelJsonValore doc = Http().JsonAsync(
      "POST", "/chats/" + WUrl::CodificaDato(chat) + "/messages",
      "{\"body\":{\"contentType\":\"text\",\"content\":" + WGraphHttp::Stringa(testo) + "}}", st);
  return WGraphHttp::Testo(doc, "id");
}

std::string WGraphTeams::ChatConAsync(const std::string& io, const std::string& indirizzo, std::stop_token st) {
  auto membro = [&](const std::string& x) {
    return "{\"@odata.type\":\"#microsoft.graph.aadUserConversationMember\",\"roles\":[\"owner\"],"
           "\"user@odata.bind\":" +
           WGraphHttp::Stringa(Base + "/users('" + x + "')") + "}";
  };
  std::string doppio;
  for (char c : indirizzo) doppio += c == '\'' ? std::string("''") : std::string(1, c);
  VelJsonValore doc =
      Http().JsonAsync("POST", "/chats", "{\"chatType\":\"oneOnOne\",\"members\":[" + membro(io) + "," + membro(doppio) + "]}", st);
  auto id = WGraphHttp::Testo(doc, "id");
  // Without an identifier the caller would have no chat to write to, so the answer counts as a
  // failure.
  if (!id) throw WGraphException(WTranslate::T("GraphSenzaChat", "risposta di Graph senza chat"), std::nullopt);
  return *id;
}
