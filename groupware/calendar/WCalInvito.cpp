/*
 * Parses a calendar text into its events, method and time zones, and works from that state to
 * answer or display the invitation. Analizza yields an object only when it has at least one event,
 * which Evento needs and the reply and the display record rely on. The reply is built as a
 * separate calendar around the main event, while marking an answer changes the invitation's own
 * events in place.
 */
#include "groupware/calendar/WCalInvito.h"

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calendar/WICal.h"

namespace {
constexpr const char* kProdidInvito = "-//Orvesi Ingegneria//Velastro//IT";
}

WCalInvito::WCalInvito() : Calendario(std::make_shared<WICalComponente>("VCALENDAR")) {}

std::optional<WCalInvito> WCalInvito::Analizza(std::string_view testo) {
  auto radici = WICal::Analizza(testo);
  std::shared_ptr<WICalComponente> cal;
  for (const auto& r : radici)
    if (WAscii::Uguali(r->Nome, "VCALENDAR")) {
      cal = r;
      break;
    }
  if (!cal) return std::nullopt;
  WCalInvito inv;
  inv.Calendario = cal;
  for (const auto& ev : cal->FigliDi("VEVENT")) {
    WCalEvento e = WCalEvento::DaComponente(ev);
    // Events without a UID are dropped, since a reply identifies its event by UID.
    if (!e.Uid.empty()) inv.Eventi.push_back(std::move(e));
  }
  if (inv.Eventi.empty()) return std::nullopt;
  // Trimmed and upper-cased so that Descrivi can compare it directly with "REPLY"; a missing
  // METHOD counts as PUBLISH.
  inv.Metodo = WAscii::Maiuscolo(WRifila(WCalEvento::Testo(*cal, "METHOD").value_or("PUBLISH")));
  inv.Fusi = WCalFusi::Da(*cal);
  return inv;
}

const WCalEvento& WCalInvito::Evento() const {
  for (const auto& e : Eventi)
    if (!e.IdRicorrenza) return e;
  // Reached when each event is an exception to a series. at() throws std::out_of_range if there
  // are no events.
  return Eventi.at(0);
}

std::string WCalInvito::Risposta(const WCalInvito& invito, std::string_view indirizzo,
                                 const std::optional<std::string>& nome, std::string_view risposta,
                                 std::optional<int64_t> stamp) {
  WICalComponente cal("VCALENDAR");
  cal.Imposta("VERSION", "2.0");
  cal.ImpostaTesto("PRODID", kProdidInvito);
  cal.Imposta("METHOD", "REPLY");
  // The zone components are shared with the invitation, not copied, so they must not be changed
  // through cal.
  for (const auto& z : invito.Calendario->FigliDi("VTIMEZONE")) cal.Figli.push_back(z);
  const WCalEvento& e = invito.Evento();
  auto ev = std::make_shared<WICalComponente>("VEVENT");
  ev->ImpostaTesto("UID", e.Uid);
  ev->Imposta("DTSTAMP", WCalTesto(stamp ? *stamp : WOrologio::Sistema().UtcTicks()) + "Z");
  e.Inizio.ScriviIn(*ev, "DTSTART");
  if (e.Fine) e.Fine->ScriviIn(*ev, "DTEND");
  // Present when the main event is a single occurrence of a series; it ties the answer to that
  // occurrence.
  if (e.IdRicorrenza) e.IdRicorrenza->ScriviIn(*ev, "RECURRENCE-ID");
  ev->Imposta("SEQUENCE", std::to_string(e.Sequenza));
  ev->ImpostaTesto("SUMMARY", e.Titolo);
  if (e.Organizzatore) {
    std::vector<std::pair<std::string, std::string>> p;
    if (!e.Organizzatore->Nome.empty()) p.emplace_back("CN", e.Organizzatore->Nome);
    ev->Imposta("ORGANIZER", "mailto:" + e.Organizzatore->Email, p);
  }
  std::vector<std::pair<std::string, std::string>> p{{"PARTSTAT", std::string(risposta)}};
  if (nome && !nome->empty()) p.emplace_back("CN", *nome);
  // The address is the value itself: line breaks in it would end the line, so they go.
  std::string indirizzoPulito;
  // The unsigned cast matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // turn into spaces.
  for (char c : indirizzo) indirizzoPulito.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  ev->Imposta("ATTENDEE", "mailto:" + indirizzoPulito, p);
  // Every TZID written has its definition: one the invitation lacked comes from the system.
  for (const WCalTempo* t : {&e.Inizio, e.Fine ? &*e.Fine : nullptr, e.IdRicorrenza ? &*e.IdRicorrenza : nullptr}) {
    // Skips the values that ScriviIn writes without a TZID parameter: dates and UTC readings.
    if (!t || !t->Tzid || t->Utc || t->SoloData) continue;
    bool definito = false;
    for (const auto& z : cal.FigliDi("VTIMEZONE"))
      if (auto tzid = WCalEvento::Testo(*z, "TZID"); tzid && WAscii::Uguali(*tzid, *t->Tzid)) definito = true;
    if (!definito)
      if (auto z = WCalFusi::Definizione(*t->Tzid, t->Muro)) cal.Figli.push_back(std::move(z));
  }
  // Added last, so the zone definitions come before the event that refers to them.
  cal.Figli.push_back(std::move(ev));
  return WICal::Scrivi(cal);
}

// Works on the parsed fields, exceptions of a series included; the components get the new answer
// only when WCalEvento::ScriviComponente is called. The returned reference is valid as long as
// invito is.
std::vector<WCalEvento>& WCalInvito::ConStato(WCalInvito& invito, std::string_view indirizzo,
                                              std::string_view risposta) {
  for (auto& e : invito.Eventi) {
    bool trovato = false;
    for (auto& p : e.Partecipanti)
      if (WAscii::Uguali(p.Email, indirizzo)) {
        p.Partecipazione = std::string(risposta);
        p.Rsvp = false;
        trovato = true;
        break;
      }
    // An address that is not on the list is added as a new participant with an empty name.
    if (!trovato)
      e.Partecipanti.push_back(WCalPersona{"", std::string(indirizzo), std::string(risposta), std::nullopt, false});
    if (e.Componente) e.Componente->TogliProprieta("METHOD");
  }
  return invito.Eventi;
}

VelInvito WCalInvito::Descrivi(int32_t allegato, std::optional<std::string> mioIndirizzo,
                               std::optional<std::string> mioStato) {
  const WCalEvento& e = Evento();
  VelInvito v;
  v.Allegato = allegato;
  v.Metodo = Metodo;
  v.Uid = e.Uid;
  v.Titolo = e.Titolo;
  v.TuttoIlGiorno = e.Inizio.SoloData;
  // WCalEvento marks a missing start as the date 0001-01-01, which is tick 0. Start and end then
  // stay unset and no false date is shown.
  const bool senzaInizio = e.Inizio.SoloData && e.Inizio.Muro == 0;
  if (!senzaInizio) {
    // An all-day date is kept as it is, because a zone conversion could move it to another day. A
    // timed start goes through UTC: 10:00 at +0200 is 08:00 UTC, shown as 09:00 where the local
    // offset is +0100.
    v.Inizio = e.Inizio.SoloData ? e.Inizio.Muro : WTempo::LocaleDaUtc(e.Inizio.Assoluto(&Fusi).UtcTicks());
    v.Fine = *v.Inizio + WCalEvento::DurataOccorrenza(e, &Fusi);
  }
  v.Luogo = e.Luogo;
  if (e.Organizzatore)
    v.Organizzatore = e.Organizzatore->Nome.empty() ? e.Organizzatore->Email
                                                    : e.Organizzatore->Nome + " <" + e.Organizzatore->Email + ">";
  v.MioIndirizzo = std::move(mioIndirizzo);
  // NEEDS-ACTION means no answer yet, so it is reported as no status.
  if (mioStato && !WAscii::Uguali(*mioStato, "NEEDS-ACTION")) v.MioStato = std::move(mioStato);
  v.Ricorrente = e.Regola.has_value();
  auto risposte = std::make_shared<std::vector<std::string>>();
  if (Metodo == "REPLY")
    for (const auto& p : e.Partecipanti)
      risposte->push_back((p.Nome.empty() ? p.Email : p.Nome) + ": " + p.Partecipazione.value_or("?"));
  // Set for other methods too, as an empty list, so the pointer in the record is not null.
  v.Risposte = std::move(risposte);
  return v;
}
