/*
 * Lists calendars, follows event changes through delta links and creates, updates or deletes
 * single events over Graph. Requests pass through Manda, which checks the address and attaches
 * credentials, while its callers judge the status. On the way in, Evento builds a calendar event
 * from JSON, with Tempo and Fuso bringing timed values to UTC and leaving all-day dates
 * unconverted. On the way out, Corpo writes the JSON and first has Ricorrenza translate the
 * repetition rule, which throws when it finds no matching pattern. The delta link one DeltaAsync
 * call returns can be passed to the next; without it the window is read from the start.
 */
#include "groupware/calremoto/WGraphCalendari.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>

#include <charconv>
#include <cstdio>
#include <set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WJsonBuilder.h"
#include "groupware/calendar/WCalFusi.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace wgraph_calendari {

// Scrivi indexes this table with weekday numbers reduced to 0..6, so the order fixes 0 as Sunday
// and must not change.
constexpr const char* NomiGiorni[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

std::string DueCifre(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

std::string DataTesto(int64_t muro) {
  WDataCivile c = WTempo::Civile(muro);
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", c.Anno, c.Mese, c.Giorno);
  return b;
}

// Fractions of a second are dropped, and no zone is written: callers add "Z" or a separate zone
// member.
std::string DataOraTesto(int64_t muro) {
  WDataCivile c = WTempo::Civile(muro);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto, c.Secondo);
  return b;
}

// A missing member is neither true nor false, so the function a caller picks sets the default:
// without "isAllDay" an event is timed, without "canEdit" a calendar is writable.
bool Vero(const VelJsonValore* v) { return v && v->Tipo == VelJsonLettore::Tipo::Vero; }
bool Falso(const VelJsonValore* v) { return v && v->Tipo == VelJsonLettore::Tipo::Falso; }

// "yyyy-MM-ddTHH:mm:ss" with up to seven fractional digits, as Graph writes it.
std::optional<int64_t> LeggiDataOra(std::string_view s) {
  // Reads exactly n digits and checks the length first, so a short text fails instead of being
  // read past its end.
  auto numero = [&](size_t da, size_t n, int& out) {
    if (da + n > s.size()) return false;
    out = 0;
    for (size_t i = da; i < da + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  WDataCivile c;
  // The size test stands before the separators are looked at, because the year alone proves only
  // four characters.
  if (!numero(0, 4, c.Anno) || s.size() < 10 || s[4] != '-' || !numero(5, 2, c.Mese) || s[7] != '-' ||
      !numero(8, 2, c.Giorno))
    return std::nullopt;
  size_t i = 10;
  // A bare date is accepted and leaves the time fields at their defaults. Once there is a "T",
  // hours and minutes are required, while seconds and fraction stay optional.
  if (i < s.size()) {
    if (s[i] != 'T' || !numero(11, 2, c.Ora) || s.size() < 16 || s[13] != ':' || !numero(14, 2, c.Minuto))
      return std::nullopt;
    i = 16;
    if (i < s.size() && s[i] == ':') {
      if (!numero(17, 2, c.Secondo)) return std::nullopt;
      i = 19;
      if (i < s.size() && s[i] == '.') {
        size_t cifre = 0;
        int32_t frazione = 0;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++cifre) {
          // More than seven digits are refused, which also keeps the value below ten million and
          // so inside 32 bits.
          if (cifre >= 7) return std::nullopt;
          frazione = frazione * 10 + (s[i] - '0');
        }
        if (cifre == 0) return std::nullopt;
        // Padded to seven digits so that the place value is right: ".5" is read as 5 and becomes
        // 5000000.
        for (; cifre < 7; ++cifre) frazione *= 10;
        c.Frazione = frazione;
      }
    }
  }
  // Anything left over is refused, a final "Z" included; a caller whose text carries an offset
  // must strip it first.
  if (i != s.size()) return std::nullopt;
  int64_t ticks = 0;
  // Only digits and separators have been checked so far; whether they form a real date is decided
  // here.
  if (!WTempo::ProvaTicks(c, ticks)) return std::nullopt;
  return ticks;
}

// Graph names only these five positions. For others, such as 5 or -2, the empty result makes
// Ricorrenza refuse the rule.
std::optional<std::string> Indice(int ordinale) {
  switch (ordinale) {
    case 1: return "first";
    case 2: return "second";
    case 3: return "third";
    case 4: return "fourth";
    case -1: return "last";
    default: return std::nullopt;
  }
}

// Gives the text of a JSON number: fifteen minutes is "15" and ninety seconds is "1.5". The
// conversion does not depend on the locale, so the decimal sign is a point.
std::string Minuti(int64_t ticks) {
  if (ticks % TicksPerMinuto == 0) return std::to_string(ticks / TicksPerMinuto);
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, static_cast<double>(ticks) / static_cast<double>(TicksPerMinuto));
  return std::string(b, r.ptr);
}

}  // namespace wgraph_calendari

// ---------------------------------------------------------------------------------------------
// Requests

void WGraphCalendari::Controlla(const std::string& url) const {
  // Next and delta links are used as whole addresses, so they need the same check as those built
  // from Radice; otherwise a link to another server would receive the bearer token.
  if (!WCalDavClient::IndirizzoSicuro(url))
    throw WGraphException(
        WTranslate::Formatta(WTranslate::T("GraphNonSicuro", "indirizzo di Graph non sicuro (serve https): {0}"), url),
        std::nullopt);
  if (!WCalDavClient::StessaOrigine(url, Radice)) {
    auto o = WUrl::OrigineDi(url);
    throw WGraphException(WTranslate::Formatta(WTranslate::T("GraphAltroServer", "indirizzo di Graph su un altro server: {0}"),
                                               o ? o->Host : std::string("?")),
                          std::nullopt);
  }
}

// Returns the answer whatever its status, because callers differ: a read or write throws on a
// refusal, while a delete accepts 404. A null json sends neither a body nor a content type.
WHttpRisposta WGraphCalendari::Manda(const std::string& metodo, const std::string& url, const std::string* json,
                                     std::optional<std::string_view> prefer, std::stop_token st, size_t maxCorpo) {
  Controlla(url);
  auto manda = [&](const std::optional<std::string>& credenziali) {
    WHttpRichiesta r;
    r.Metodo = metodo;
    r.Url = url;
    // A followed redirect could leave the origin that Controlla has just approved.
    r.MaxRedirect = 0;
    r.MaxCorpo = maxCorpo;
    if (json) {
      r.Corpo = *json;
      r.Intestazioni.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    if (prefer) r.Intestazioni.emplace_back("Prefer", std::string(*prefer));
    if (credenziali) r.Intestazioni.emplace_back("Authorization", *credenziali);
    return Http.Esegui(r, st);
  };
  return WCalConCredenziali(Autorizzazione, st, manda);
}

VelJsonValore WGraphCalendari::GetAsync(const std::string& url, std::stop_token st,
                                        std::optional<std::string_view> prefer, size_t maxCorpo) {
  WHttpRisposta r = Manda("GET", url, nullptr, prefer, st, maxCorpo);
  if (!r.Successo())
    throw WGraphException("GET " + std::to_string(r.Stato) + WGraphHttp::Dettaglio(r.Corpo), r.Stato);
  return WGraphHttp::Json(r.Corpo);
}

VelJsonValore WGraphCalendari::InviaAsync(std::string_view metodo, const std::string& url, const std::string& json,
                                          std::stop_token st, size_t maxCorpo) {
  std::string m(metodo);
  WHttpRisposta r = Manda(m, url, &json, std::nullopt, st, maxCorpo);
  if (!r.Successo()) throw WGraphException(m + " " + std::to_string(r.Stato) + WGraphHttp::Dettaglio(r.Corpo), r.Stato);
  return WGraphHttp::Json(r.Corpo);
}

std::vector<WGraphCalendario> WGraphCalendari::CalendariAsync(std::stop_token st) {
  std::vector<WGraphCalendario> out;
  std::string url = Radice + "/me/calendars?$select=id,name,hexColor,canEdit&$top=100";
  std::set<std::string> visti;
  // Reaching the page limit here ends the loop quietly with the calendars read so far, unlike
  // DeltaAsync, which throws.
  for (int pagine = 0; pagine < Limite.Pagine; ++pagine) {
    visti.insert(url);
    VelJsonValore pagina = GetAsync(url, st, std::nullopt, Limite.Pagina);
    for (const auto& e : WGraphHttp::Valori(pagina)) {
      auto id = WGraphHttp::Testo(e, "id");
      if (!id) continue;
      WGraphCalendario c;
      c.Id = *id;
      auto colore = WGraphHttp::Testo(e, "hexColor");
      // Only a seven-character value with a leading "#" is taken, as in "#1A2B3C"; an empty or
      // other text leaves the calendar without a colour.
      if (colore && colore->size() == 7 && (*colore)[0] == '#') c.Colore = colore;
      c.Nome = WGraphHttp::Testo(e, "name").value_or(*id);
      c.Scrivibile = !wgraph_calendari::Falso(e.Membro("canEdit"));
      out.push_back(std::move(c));
    }
    auto prossimo = WGraphHttp::Testo(pagina, "@odata.nextLink");
    if (!prossimo || prossimo->empty() || visti.count(*prossimo)) break;
    url = *prossimo;
  }
  return out;
}

WGraphDelta WGraphCalendari::DeltaAsync(const std::string& calendario, const WDataOraOffset& inizio,
                                        const WDataOraOffset& fine, const std::optional<std::string>& deltaLink,
                                        std::stop_token st) {
  using namespace wgraph_calendari;
  WGraphDelta d;
  // A delta link already carries the window of the first pass, so the calendar and the two dates
  // are used only when there is none.
  std::string url = deltaLink ? *deltaLink
                              : Radice + "/me/calendars/" + WUrl::CodificaDato(calendario) +
                                    "/calendarView/delta?startDateTime=" +
                                    WUrl::CodificaDato(DataOraTesto(inizio.UtcTicks()) + "Z") +
                                    "&endDateTime=" + WUrl::CodificaDato(DataOraTesto(fine.UtcTicks()) + "Z");
  std::set<std::string> visti;
  for (int pagine = 0;; ++pagine) {
    // Throwing here discards what was gathered, so the caller never gets part of the changes as a
    // finished pass.
    if (pagine >= Limite.Pagine) throw WGraphException(WTranslate::T("GraphTroppePagineEventi", "Graph: troppe pagine di eventi"), std::nullopt);
    visti.insert(url);
    VelJsonValore pagina = GetAsync(url, st, PreferDelta, Limite.Pagina);
    for (const auto& e : WGraphHttp::Valori(pagina)) {
      auto id = WGraphHttp::Testo(e, "id");
      if (!id) continue;
      // Tested before conversion, because a removed entry may hold little more than its
      // identifier. Evento would return nothing for want of a start, and the deletion would be
      // lost.
      if (e.Membro("@removed")) {
        d.Rimossi.push_back(*id);
      } else if (auto ev = Evento(e)) {
        d.Eventi.push_back(std::move(*ev));
      }
    }
    auto prossimo = WGraphHttp::Testo(pagina, "@odata.nextLink");
    if (prossimo && !prossimo->empty() && !visti.count(*prossimo)) {
      url = *prossimo;
      continue;
    }
    // An empty or repeated next link would read the same pages for ever: the pass ends here, and
    // without a delta link when the server gave none, so that the next pass starts afresh.
    d.DeltaLink = WGraphHttp::Testo(pagina, "@odata.deltaLink");
    if (d.DeltaLink && d.DeltaLink->empty()) d.DeltaLink.reset();
    // A next link still present at this point is a repeated one, so the listing did not end
    // properly. Keeping a delta link from it could skip events that were not read.
    if (prossimo && !prossimo->empty()) d.DeltaLink.reset();
    return d;
  }
}

WGraphEvento WGraphCalendari::CreaAsync(const std::string& calendario, const WCalEvento& evento, std::stop_token st) {
  std::optional<std::string> transazione;
  // Graph uses the transaction identifier to recognise a repeated create, so sending the same
  // event again after a lost answer does not make a second one.
  if (!evento.Uid.empty()) transazione = evento.Uid;
  std::string corpo = Corpo(evento, 1, transazione);
  VelJsonValore r = InviaAsync("POST", Radice + "/me/calendars/" + WUrl::CodificaDato(calendario) + "/events", corpo,
                               st, Limite.Evento);
  auto e = Evento(r);
  if (!e) throw WGraphException(WTranslate::T("GraphSenzaEvento", "risposta di Graph senza evento"), std::nullopt);
  return std::move(*e);
}

void WGraphCalendari::AggiornaAsync(const std::string& id, const WCalEvento& evento, std::stop_token st,
                                    bool conRegola) {
  // Mode 2 makes the repetition on the server match the event, removing it when there is no rule.
  // Mode 0 leaves the member out, so the PATCH does not touch the server's repetition.
  std::string corpo = Corpo(evento, conRegola ? 2 : 0);
  (void)InviaAsync("PATCH", Radice + "/me/events/" + WUrl::CodificaDato(id), corpo, st, Limite.Evento);
}

void WGraphCalendari::EliminaAsync(const std::string& id, std::stop_token st) {
  WHttpRisposta r = Manda("DELETE", Radice + "/me/events/" + WUrl::CodificaDato(id), nullptr, std::nullopt, st,
                          Limite.Evento);
  // An event that is already gone is the result the caller wanted, so 404 counts as success.
  if (r.Successo() || r.Stato == 404) return;
  throw WGraphException("DELETE " + std::to_string(r.Stato), r.Stato);
}

// ---------------------------------------------------------------------------------------------
// Reading events

std::shared_ptr<const icu::BasicTimeZone> WGraphCalendari::Fuso(std::string_view nome) {
  // Null means UTC to Tempo, which then applies no offset. A name that neither lookup below can
  // resolve ends the same way.
  if (nome.empty() || WAscii::Uguali(nome, "UTC") || WAscii::Uguali(nome, "tzone://Microsoft/Utc")) return nullptr;
  WCalFusi fusi;
  if (auto z = fusi.Sistema(nome)) return z;
  // Outlook also writes Windows zone names ("W. Europe Standard Time").
  UErrorCode errore = U_ZERO_ERROR;
  // The Windows name is translated to an IANA one and looked up again: "W. Europe Standard Time"
  // becomes "Europe/Berlin".
  icu::UnicodeString iana;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(icu::StringPiece(nome.data(), static_cast<int32_t>(nome.size()))),
                                   nullptr, iana, errore);
  if (U_FAILURE(errore) || iana.isEmpty()) return nullptr;
  std::string id;
  iana.toUTF8String(id);
  return fusi.Sistema(id);
}

std::optional<WCalTempo> WGraphCalendari::Tempo(const VelJsonValore* dtz, bool giornoIntero) {
  if (!dtz) return std::nullopt;
  auto testo = WGraphHttp::Testo(*dtz, "dateTime");
  if (!testo) return std::nullopt;
  auto muro = wgraph_calendari::LeggiDataOra(*testo);
  if (!muro) return std::nullopt;
  // An all-day value is a date, not an instant. Shifting it by a zone offset could move it to the
  // day before or after, so the zone is ignored.
  if (giornoIntero) return WCalTempo::Data(*muro);
  int64_t secondi = *muro - *muro % TicksPerSecondo;
  WCalTempo t;
  t.Utc = true;
  auto zona = Fuso(WGraphHttp::Testo(*dtz, "timeZone").value_or(""));
  int64_t utc = secondi;
  // The offset is that of the zone at this wall time, in seconds: 10:00 in a zone one hour ahead
  // of UTC gives 09:00.
  if (zona) utc -= int64_t(WCalFusi::ScartoSistema(*zona, secondi)) * TicksPerSecondo;
  // Taking off the offset can push a reading near either end of the calendar out of range.
  if (utc < 0 || utc > TicksMassimi) return std::nullopt;
  t.Muro = utc;
  return t;
}

// Maps Graph's response words to iCalendar participation states. The organizer counts as accepted,
// and an unknown word gives nothing rather than a guessed state.
std::optional<std::string> WGraphCalendari::Partecipazione(const std::optional<std::string>& r) {
  if (!r) return std::nullopt;
  if (*r == "accepted" || *r == "organizer") return "ACCEPTED";
  if (*r == "declined") return "DECLINED";
  if (*r == "tentativelyAccepted") return "TENTATIVE";
  if (*r == "notResponded" || *r == "none") return "NEEDS-ACTION";
  return std::nullopt;
}

std::optional<WGraphEvento> WGraphCalendari::Evento(const VelJsonValore& e) {
  using namespace wgraph_calendari;
  if (e.Tipo != VelJsonLettore::Tipo::Oggetto) return std::nullopt;
  auto id = WGraphHttp::Testo(e, "id");
  if (!id) return std::nullopt;
  bool tuttoIlGiorno = Vero(e.Membro("isAllDay"));
  auto inizio = Tempo(e.Membro("start"), tuttoIlGiorno);
  // Identifier and start are the only required members; the others fall back to empty or default
  // values.
  if (!inizio) return std::nullopt;
  auto ev = std::make_shared<WCalEvento>();
  ev->Uid = "graph-" + *id;
  ev->Titolo = WGraphHttp::Testo(e, "subject").value_or("");
  if (const VelJsonValore* luogo = e.Membro("location")) ev->Luogo = WGraphHttp::Testo(*luogo, "displayName").value_or("");
  if (const VelJsonValore* corpo = e.Membro("body")) {
    ev->Descrizione = std::string(WAscii::Rifila(WGraphHttp::Testo(*corpo, "content").value_or("")));
  } else {
    // The preview stands in only when the answer has no "body" member; a body with empty content
    // gives an empty description.
    ev->Descrizione = WGraphHttp::Testo(e, "bodyPreview").value_or("");
  }
  ev->Inizio = *inizio;
  // A missing or unreadable end leaves this empty, and the event is still returned.
  ev->Fine = Tempo(e.Membro("end"), tuttoIlGiorno);
  // Cancellation is tested first, so a cancelled event that is also shown as tentative reads as
  // cancelled.
  if (Vero(e.Membro("isCancelled"))) {
    ev->Stato = "CANCELLED";
  } else if (WGraphHttp::Testo(e, "showAs") == "tentative") {
    ev->Stato = "TENTATIVE";
  } else {
    ev->Stato = "CONFIRMED";
  }
  auto persona = [](const VelJsonValore& indirizzo) {
    WCalPersona p;
    p.Nome = WGraphHttp::Testo(indirizzo, "name").value_or("");
    p.Email = WGraphHttp::Testo(indirizzo, "address").value_or("");
    return p;
  };
  // The nested type test keeps Membro from being called on a null or non-object organizer.
  if (const VelJsonValore* org = e.Membro("organizer"))
    if (const VelJsonValore* ind = org->Tipo == VelJsonLettore::Tipo::Oggetto ? org->Membro("emailAddress") : nullptr)
      ev->Organizzatore = persona(*ind);
  if (const VelJsonValore* part = e.Membro("attendees"); part && part->Tipo == VelJsonLettore::Tipo::Array) {
    for (const auto& a : part->Elementi) {
      if (a.Tipo != VelJsonLettore::Tipo::Oggetto) continue;
      const VelJsonValore* ind = a.Membro("emailAddress");
      if (!ind) continue;
      WCalPersona p = persona(*ind);
      if (const VelJsonValore* stato = a.Membro("status"))
        p.Partecipazione = Partecipazione(WGraphHttp::Testo(*stato, "response"));
      ev->Partecipanti.push_back(std::move(p));
    }
  }
  // The minutes alone do not make an alert, since Graph can report them while the reminder is off.
  // A value that is not a 32-bit integer adds none.
  if (Vero(e.Membro("isReminderOn"))) {
    const VelJsonValore* m = e.Membro("reminderMinutesBeforeStart");
    int32_t minuti = 0;
    if (m && m->Tipo == VelJsonLettore::Tipo::Numero && WAscii::Intero32(m->Testo, minuti))
      ev->Avvisi.push_back(int64_t(minuti) * TicksPerMinuto);
  }
  WGraphEvento g;
  g.Id = *id;
  g.ChangeKey = WGraphHttp::Testo(e, "changeKey");
  g.SerieId = WGraphHttp::Testo(e, "seriesMasterId");
  g.Evento = std::move(ev);
  return g;
}

// ---------------------------------------------------------------------------------------------
// Writing events

void WGraphCalendari::ScriviTempo(WJsonBuilder& j, std::string_view nome, int64_t muroUtc) {
  // Labels the value as UTC without converting it: timed callers must convert first, and all-day
  // callers pass midnight of the date itself.
  j.addStartObjectName(nome);
  j.addStringObject("dateTime", wgraph_calendari::DataOraTesto(muroUtc));
  j.addStringObject("timeZone", "UTC");
  j.addEndObject();
}

// Translates a rule into a Graph pattern or throws. Parts that cannot be expressed are refused
// rather than dropped, because a simplified rule would put the series on other days on the server.
// Without a rule the result is empty.
std::optional<WGraphCalendari::ScritturaRicorrenza> WGraphCalendari::Ricorrenza(
    const std::optional<WRecurrenceRule>& regola, int64_t inizio) {
  if (!regola) return std::nullopt;
  const WRecurrenceRule& r = *regola;
  auto rifiuta = [&r]() -> std::optional<ScritturaRicorrenza> {
    throw WGraphException(WTranslate::Formatta(WTranslate::T("GraphRipetizioneNonRappresentabile",
                                                             "regola di ripetizione non rappresentabile in Microsoft 365: {0}"),
                                               r.ToString()),
                          std::nullopt);
  };
  ScritturaRicorrenza s;
  // Graph needs an interval of at least 1, so 0 or a negative value is written as 1.
  s.Intervallo = r.Intervallo < 2 ? 1 : r.Intervallo;
  s.InizioSettimana = r.InizioSettimana;
  s.Inizio = inizio;
  if (r.Fino) s.Fino = r.Fino->Muro;
  if (r.Conteggio) s.Conteggio = r.Conteggio;
  const WDataCivile civile = WTempo::Civile(inizio);
  bool ordinali = false;
  // Each entry pairs an ordinal with a weekday: BYDAY=2MO has ordinal 2 and plain MO has 0. One
  // non-zero ordinal is enough to rule out the daily and weekly patterns.
  for (const auto& g : r.Giorni) ordinali |= g.first != 0;
  if (!r.GiorniAnno.empty()) return rifiuta();

  // The days of a relative pattern: every BYDAY with one ordinal, or plain BYDAY with one BYSETPOS.
  auto relativo = [&]() -> bool {
    // Accepts two spellings: BYDAY=2TU gives "second" with Tuesday, and BYDAY=MO,TU,WE,TH,FR with
    // BYSETPOS=-1 gives "last" over five days. BYDAY=1MO,3WE fails, because a Graph pattern has
    // one index for all its days.
    if (r.Giorni.empty()) return false;
    if (!r.GiorniMese.empty()) return false;
    int ordinale = 0;
    if (ordinali) {
      if (!r.Posizioni.empty()) return false;
      ordinale = r.Giorni[0].first;
      for (const auto& g : r.Giorni)
        if (g.first != ordinale) return false;
    } else {
      if (r.Posizioni.size() != 1) return false;
      ordinale = r.Posizioni[0];
    }
    auto i = wgraph_calendari::Indice(ordinale);
    if (!i) return false;
    s.Indice = i;
    for (const auto& g : r.Giorni) s.Giorni.push_back(g.second);
    return true;
  };

  if (r.Frequenza == "DAILY") {
    if (!r.Mesi.empty() || !r.GiorniMese.empty() || !r.Posizioni.empty() || ordinali) return rifiuta();
    if (r.Giorni.empty()) {
      s.Tipo = "daily";
    } else {
      // Every day restricted to some weekdays is a weekly pattern on those days.
      if (s.Intervallo != 1) return rifiuta();
      s.Tipo = "weekly";
      for (const auto& g : r.Giorni) s.Giorni.push_back(g.second);
    }
  } else if (r.Frequenza == "WEEKLY") {
    if (!r.Mesi.empty() || !r.GiorniMese.empty() || !r.Posizioni.empty() || ordinali) return rifiuta();
    s.Tipo = "weekly";
    if (r.Giorni.empty()) {
      // A weekly rule without BYDAY repeats on the weekday of its start, which Graph needs spelled
      // out.
      s.Giorni.push_back(WTempo::GiornoSettimana(inizio));
    } else {
      for (const auto& g : r.Giorni) s.Giorni.push_back(g.second);
    }
  } else if (r.Frequenza == "MONTHLY" || r.Frequenza == "YEARLY") {
    const bool annuale = r.Frequenza == "YEARLY";
    // Graph's monthly patterns have no month filter, and its yearly ones hold a single month, so
    // both limits are checked before a month is chosen.
    if (!annuale && !r.Mesi.empty()) return rifiuta();
    if (r.Mesi.size() > 1) return rifiuta();
    s.Mese = r.Mesi.empty() ? civile.Mese : r.Mesi[0];
    if (!r.Giorni.empty()) {
      if (!relativo()) return rifiuta();
      s.Tipo = annuale ? "relativeYearly" : "relativeMonthly";
    } else {
      if (!r.Posizioni.empty() || r.GiorniMese.size() > 1) return rifiuta();
      // A negative day such as -1, the last of the month, has no counterpart in "dayOfMonth" and
      // is refused.
      if (!r.GiorniMese.empty() && (r.GiorniMese[0] < 1 || r.GiorniMese[0] > 31)) return rifiuta();
      // Without BYMONTHDAY the day comes from the start: a yearly rule starting on 15 March, with
      // no month of its own, gives day 15 and month 3.
      s.GiornoMese = r.GiorniMese.empty() ? civile.Giorno : r.GiorniMese[0];
      s.Tipo = annuale ? "absoluteYearly" : "absoluteMonthly";
    }
  } else {
    // Other frequencies, such as HOURLY, have no Graph pattern.
    return rifiuta();
  }
  return s;
}

void WGraphCalendari::ScritturaRicorrenza::Scrivi(WJsonBuilder& j) const {
  using namespace wgraph_calendari;
  j.addStartObjectName("recurrence");
  j.addStartObjectName("pattern");
  j.addStringObject("type", Tipo);
  j.addIntObject("interval", Intervallo);
  auto giorni = [&]() {
    j.addStartArray("daysOfWeek");
    // The double remainder brings negative numbers into the table as well: 7 becomes 0 and -1
    // becomes 6.
    for (int g : Giorni) j.addStringItem(NomiGiorni[((g % 7) + 7) % 7]);
    j.addEndArray();
  };
  // Each type gets only the members that belong to it; Ricorrenza may have filled others, such as
  // the month of a monthly rule, and those are left out.
  if (Tipo == "weekly") {
    giorni();
    j.addStringObject("firstDayOfWeek", NomiGiorni[((InizioSettimana % 7) + 7) % 7]);
  } else if (Tipo == "absoluteMonthly") {
    j.addIntObject("dayOfMonth", GiornoMese);
  } else if (Tipo == "absoluteYearly") {
    j.addIntObject("dayOfMonth", GiornoMese);
    j.addIntObject("month", Mese);
  } else if (Tipo == "relativeMonthly") {
    giorni();
    j.addStringObject("index", Indice.value_or("first"));
  } else if (Tipo == "relativeYearly") {
    giorni();
    j.addStringObject("index", Indice.value_or("first"));
    j.addIntObject("month", Mese);
  }
  j.addEndObject();
  j.addStartObjectName("range");
  j.addStringObject("startDate", DataTesto(Inizio));
  // An end date wins over a count when a rule carries both, since the range has a single type.
  // Only the day of the end is written.
  if (Fino) {
    j.addStringObject("type", "endDate");
    j.addStringObject("endDate", DataTesto(*Fino));
  } else if (Conteggio) {
    j.addStringObject("type", "numbered");
    j.addIntObject("numberOfOccurrences", *Conteggio);
  } else {
    j.addStringObject("type", "noEnd");
  }
  j.addEndObject();
  j.addEndObject();
}

// The mode selects what happens to the repetition: 0 leaves it out, 1 writes a rule if there is
// one, and 2 also writes null when there is none. An event with IdRicorrenza, a single occurrence,
// never gets the member.
std::string WGraphCalendari::Corpo(const WCalEvento& e, int ricorrenza, const std::optional<std::string>& transactionId) {
  // The rule is checked first, so that nothing is built for an event that cannot be sent.
  std::optional<ScritturaRicorrenza> regola;
  if (ricorrenza != 0 && !e.IdRicorrenza) regola = Ricorrenza(e.Regola, e.Inizio.Muro);
  WJsonBuilder j;
  j.addStartJson();
  j.addStringObject("subject", e.Titolo);
  j.addStartObjectName("body");
  j.addStringObject("contentType", "text");
  j.addStringObject("content", e.Descrizione);
  j.addEndObject();
  j.addStartObjectName("location");
  j.addStringObject("displayName", e.Luogo);
  j.addEndObject();
  j.addBoolObject("isAllDay", e.Inizio.SoloData);
  if (e.Inizio.SoloData) {
    int64_t inizio = e.Inizio.Muro - e.Inizio.Muro % TicksPerGiorno;
    // The end of an all-day event is exclusive and must be at least one day after the start. An
    // event on 5 March whose end is missing or also 5 March is sent as 5 to 6 March.
    int64_t fine = inizio + TicksPerGiorno;
    if (e.Fine) {
      int64_t f = e.Fine->Muro - e.Fine->Muro % TicksPerGiorno;
      if (f > inizio) fine = f;
    }
    ScriviTempo(j, "start", inizio);
    ScriviTempo(j, "end", fine);
  } else {
    WCalFusi fusi;
    int64_t inizio = e.Inizio.Assoluto(&fusi).UtcTicks();
    // One hour is the default; an explicit end takes precedence over a duration. A start at 09:00
    // UTC with neither ends at 10:00.
    int64_t fine = inizio + TicksPerOra;
    if (e.Fine) {
      fine = e.Fine->Assoluto(&fusi).UtcTicks();
    } else if (e.Durata) {
      fine = inizio + *e.Durata;
    }
    ScriviTempo(j, "start", inizio);
    ScriviTempo(j, "end", fine);
  }
  j.addBoolObject("isReminderOn", !e.Avvisi.empty());
  // Graph holds one reminder per event, so only the first alert is sent.
  if (!e.Avvisi.empty()) j.addRawObject("reminderMinutesBeforeStart", wgraph_calendari::Minuti(e.Avvisi[0]));
  if (regola) {
    regola->Scrivi(j);
  } else if (ricorrenza == 2 && !e.IdRicorrenza) {
    // A PATCH keeps members it does not mention, so the null is what turns a series back into a
    // single event.
    j.addRawObject("recurrence", "null");
  }
  if (transactionId) j.addStringObject("transactionId", *transactionId);
  j.addEndJson();
  return j.ToString();
}
