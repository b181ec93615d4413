/*
 * Turns task calls into Graph JSON requests and the answers back into the calendar's task model.
 * Listings go through Pagine, which follows next links and hands each entry to a conversion, while
 * writes build their JSON in Corpo. Both end in InviaAsync, which checks the address, adds
 * credentials through the hook and throws on a refused status. An update reads the task first,
 * because that answer decides whether the write may go ahead and whether the notes are sent.
 */
#include "groupware/calremoto/WGraphAttivita.h"

#include <cstdio>
#include <set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WGraphCalendari.h"
#include "mail/model/WHtmlText.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

// "yyyy-MM-ddTHH:mm:ss[.fffffff]" as Graph writes its readings (WGraphCalendari.cpp).
namespace wgraph_calendari {
std::optional<int64_t> LeggiDataOra(std::string_view s);
}

namespace wgraph_attivita {

// A missing member, a JSON null and a value of another type all give null, so callers need a
// single test before reading inside.
const VelJsonValore* Oggetto(const VelJsonValore& e, std::string_view nome) {
  const VelJsonValore* v = e.Tipo == VelJsonLettore::Tipo::Oggetto ? e.Membro(nome) : nullptr;
  return v && v->Tipo == VelJsonLettore::Tipo::Oggetto ? v : nullptr;
}

// An instant with an offset ("Z", "+hh:mm", "-hh:mm"); without one the reading is UTC.
std::optional<WDataOraOffset> IstanteConOffset(std::string_view s) {
  int32_t offset = 0;
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.remove_suffix(1);
  } else if (s.size() > 16 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':') {
    std::string_view o = s.substr(s.size() - 5);
    auto cifra = [](char c) { return c >= '0' && c <= '9'; };
    if (!cifra(o[0]) || !cifra(o[1]) || !cifra(o[3]) || !cifra(o[4])) return std::nullopt;
    // For "+05:30" this is (0 * 10 + 5) * 60 + 3 * 10 + 0 = 330 minutes; a leading minus turns it
    // into -330.
    offset = ((o[0] - '0') * 10 + (o[1] - '0')) * 60 + (o[3] - '0') * 10 + (o[4] - '0');
    if (offset > 14 * 60) return std::nullopt;
    if (s[s.size() - 6] == '-') offset = -offset;
    s.remove_suffix(6);
  }
  auto muro = wgraph_calendari::LeggiDataOra(s);
  if (!muro) return std::nullopt;
  return WDataOraOffset{*muro, offset};
}

// Drops the time of day, since a due date is sent as midnight of its day.
std::string Giorno(int64_t muro) {
  WDataCivile c = WTempo::Civile(muro);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT00:00:00", c.Anno, c.Mese, c.Giorno);
  return b;
}

std::string Stringa(std::string_view testo) {
  std::string s = "\"";
  VelJsonScrittore::Sfuggi(s, testo);
  s += '"';
  return s;
}

}  // namespace wgraph_attivita

WGraphAttivita::WGraphAttivita(WHttp& http) : Http(http), Radice(WGraphCalendari::RadiceGraph) {}

WGraphException WGraphAttivita::Errore(int32_t stato, std::string_view corpo) {
  return WGraphException("To Do: " + std::to_string(stato) + " " + std::string(WUtf16::Taglia(corpo, 300)), stato);
}

VelJsonValore WGraphAttivita::InviaAsync(std::string_view metodo, const std::string& url,
                                         const std::optional<std::string>& corpo, std::stop_token st,
                                         size_t maxCorpo) {
  if (!WCalDavClient::IndirizzoSicuro(url))
    throw WGraphException(
        WTranslate::Formatta(WTranslate::T("ToDoNonSicuro", "indirizzo di To Do non sicuro (serve https): {0}"), url),
        std::nullopt);
  // The address may be a next link taken from an answer, and the request will carry the account's
  // bearer token, so the origin is compared before any credentials are asked for.
  if (!WCalDavClient::StessaOrigine(url, Radice)) {
    auto o = WUrl::OrigineDi(url);
    throw WGraphException(WTranslate::Formatta(WTranslate::T("ToDoAltroServer", "indirizzo di To Do su un altro server: {0}"),
                                               o ? o->Host : std::string("?")),
                          std::nullopt);
  }
  // The request is built afresh on each call, so a retry after a 401 carries only the new
  // Authorization value.
  auto manda = [&](const std::optional<std::string>& credenziali) {
    WHttpRichiesta r;
    r.Metodo = std::string(metodo);
    r.Url = url;
    // Following no redirect keeps the origin check above valid for the server actually contacted.
    r.MaxRedirect = 0;
    r.MaxCorpo = maxCorpo;
    if (corpo) {
      r.Corpo = *corpo;
      r.Intestazioni.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    if (credenziali) r.Intestazioni.emplace_back("Authorization", *credenziali);
    return Http.Esegui(r, st);
  };
  WHttpRisposta r = WCalConCredenziali(Autorizzazione, st, manda);
  if (!r.Successo()) throw Errore(r.Stato, r.Corpo);
  return WGraphHttp::Json(r.Corpo);
}

template <class F>
void WGraphAttivita::Pagine(std::string url, std::stop_token st, F&& perElemento) {
  std::set<std::string> visti;
  for (int pagine = 0;; ++pagine) {
    // Running into the page limit throws instead of returning a listing cut short as if it were
    // complete.
    if (pagine >= Limite.Pagine) throw WGraphException(WTranslate::T("ToDoTroppePagine", "To Do: troppe pagine"), std::nullopt);
    // Recorded before the next link is looked at, so a page that links to itself is caught too.
    visti.insert(url);
    VelJsonValore pagina = InviaAsync("GET", url, std::nullopt, st, Limite.Pagina);
    for (const auto& e : WGraphHttp::Valori(pagina)) perElemento(e);
    auto prossimo = WGraphHttp::Testo(pagina, "@odata.nextLink");
    // An empty or repeated link would ask for the same pages for ever.
    if (!prossimo || prossimo->empty() || visti.count(*prossimo)) break;
    url = *prossimo;
  }
}

std::vector<WToDoElenco> WGraphAttivita::ElenchiAsync(std::stop_token st) {
  std::vector<WToDoElenco> out;
  Pagine(Radice + "/me/todo/lists", st, [&](const VelJsonValore& e) {
    auto id = WGraphHttp::Testo(e, "id");
    // A list without an identifier could not be addressed by later calls, so it is skipped.
    if (!id) return;
    out.push_back({*id, WGraphHttp::Testo(e, "displayName").value_or(*id)});
  });
  return out;
}

std::vector<WCalAttivita> WGraphAttivita::AttivitaAsync(const std::string& elenco, std::stop_token st) {
  std::vector<WCalAttivita> out;
  Pagine(Radice + "/me/todo/lists/" + WUrl::CodificaDato(elenco) + "/tasks?$top=100", st,
         [&](const VelJsonValore& e) {
           if (auto a = Attivita(e)) out.push_back(std::move(*a));
         });
  return out;
}

std::string WGraphAttivita::Indirizzo(const std::string& elenco, const std::string& id) const {
  std::string_view t = id;
  // On an identifier shorter than five characters substr returns what there is, so no length test
  // is needed.
  if (t.substr(0, 5) == "todo:") t.remove_prefix(5);
  return Radice + "/me/todo/lists/" + WUrl::CodificaDato(elenco) + "/tasks/" + WUrl::CodificaDato(t);
}

WCalAttivita WGraphAttivita::CreaAsync(const std::string& elenco, const WCalAttivita& attivita, std::stop_token st) {
  VelJsonValore r = InviaAsync("POST", Radice + "/me/todo/lists/" + WUrl::CodificaDato(elenco) + "/tasks",
                               Corpo(attivita), st, Limite.Attivita);
  auto a = Attivita(r);
  // The POST has succeeded by now, but without an identifier the caller could not address the new
  // task, so the call fails.
  if (!a) throw WGraphException(WTranslate::T("GraphSenzaAttivita", "risposta di Graph senza attivita'"), std::nullopt);
  return std::move(*a);
}

void WGraphAttivita::AggiornaAsync(const std::string& elenco, const WCalAttivita& attivita, std::stop_token st) {
  const std::string url = Indirizzo(elenco, attivita.Uid);
  VelJsonValore attuale = InviaAsync("GET", url, std::nullopt, st, Limite.Attivita);
  // A conflict needs both a different version text and a different field. If the server's version
  // moved on but title, notes, state, due date and priority already equal the edit, the write goes
  // ahead.
  auto server = Attivita(attuale);
  // Changed on the server since the version this edit started from, and differently: the server
  // has no condition of its own to refuse the write, so the read does it.
  if (server && attivita.Versione && server->Versione && *server->Versione != *attivita.Versione &&
      (server->Titolo != attivita.Titolo || server->Note != attivita.Note || server->Fatta != attivita.Fatta ||
       server->Scadenza != attivita.Scadenza || server->Priorita != attivita.Priorita))
    throw WGraphException("attività cambiata anche sul server", 412);
  // The server's notes are compared as plain text, so an HTML body whose text equals the edit
  // counts as unchanged. When the copy could not be converted, the notes are sent.
  const bool conNote = !server || server->Note != attivita.Note;
  InviaAsync("PATCH", url, Corpo(attivita, conNote), st, Limite.Attivita);
}

void WGraphAttivita::EliminaAsync(const std::string& elenco, const std::string& id, std::stop_token st) {
  try {
    InviaAsync("DELETE", Indirizzo(elenco, id), std::nullopt, st, Limite.Attivita);
  } catch (const WGraphException& e) {
    if (e.Stato() != 404) throw;
  }
}

std::optional<WCalAttivita> WGraphAttivita::Attivita(const VelJsonValore& e) {
  using namespace wgraph_attivita;
  auto id = WGraphHttp::Testo(e, "id");
  if (!id) return std::nullopt;
  WCalAttivita a;
  a.Uid = "todo:" + *id;
  a.Titolo = WGraphHttp::Testo(e, "title").value_or("");
  a.Fatta = WGraphHttp::Testo(e, "status") == std::optional<std::string>("completed");
  auto importanza = WGraphHttp::Testo(e, "importance");
  // High becomes 1, low becomes 9, and normal or a missing value becomes 0. Corpo maps these three
  // back to the same words.
  a.Priorita = importanza == std::optional<std::string>("high") ? 1 : importanza == std::optional<std::string>("low") ? 9 : 0;
  if (const VelJsonValore* corpo = Oggetto(e, "body")) {
    if (auto contenuto = WGraphHttp::Testo(*corpo, "content")) {
      // A body written as HTML (the To Do apps do) is kept as its text, so that sending the notes
      // back as text never turns the markup into visible tags.
      auto tipo = WGraphHttp::Testo(*corpo, "contentType");
      std::string testo = tipo && WAscii::Uguali(*tipo, "html") ? WHtmlText::ToPlain(*contenuto) : *contenuto;
      a.Note = std::string(WRifila(testo));
    }
  }
  if (const VelJsonValore* scadenza = Oggetto(e, "dueDateTime")) {
    if (auto testo = WGraphHttp::Testo(*scadenza, "dateTime")) {
      // The time zone beside the reading is not consulted: the day is kept as written, so
      // "2024-03-05T17:30:00" becomes midnight of 5 March.
      if (auto muro = wgraph_calendari::LeggiDataOra(*testo)) a.Scadenza = *muro - *muro % TicksPerGiorno;
    }
  }
  if (auto testo = WGraphHttp::Testo(e, "lastModifiedDateTime")) {
    if (auto m = IstanteConOffset(*testo)) a.Modificata = *m;
    // Kept as the raw text even when it does not parse as an instant, because AggiornaAsync
    // compares versions by text.
    a.Versione = *testo;
  }
  return a;
}

std::string WGraphAttivita::Corpo(const WCalAttivita& a, bool conNote) {
  using namespace wgraph_attivita;
  std::string s = "{\"title\":" + Stringa(a.Titolo);
  if (conNote) s += ",\"body\":{\"content\":" + Stringa(a.Note) + ",\"contentType\":\"text\"}";
  s += ",\"status\":";
  s += a.Fatta ? "\"completed\"" : "\"notStarted\"";
  s += ",\"importance\":";
  // Priorities 1 to 4 are high and those above 5 are low; 0 (none) and 5 (the middle) are both
  // normal.
  s += a.Priorita >= 1 && a.Priorita <= 4 ? "\"high\"" : a.Priorita > 5 ? "\"low\"" : "\"normal\"";
  s += ",\"dueDateTime\":";
  // An explicit null makes an update remove a due date; a PATCH that left the member out would
  // keep the old one.
  if (a.Scadenza)
    s += "{\"dateTime\":\"" + Giorno(*a.Scadenza) + "\",\"timeZone\":\"UTC\"}";
  else
    s += "null";
  s += "}";
  return s;
}
