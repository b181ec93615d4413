/*
 * Maps a VEVENT component to an event's fields and writes the fields back into the same component.
 * DaComponente keeps the component it read, and ScriviComponente replaces only the properties and
 * alarms it manages, so whatever else the component held survives an edit. The helpers for text,
 * people and date lists define how missing or unreadable values are treated. DurataOccorrenza
 * derives the length that the expansion of a series gives to its occurrences.
 */
#include "groupware/calendar/WCalEvento.h"

#include <algorithm>
#include <charconv>

#include "foundation/base/WAscii.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calendar/WCalFusi.h"

namespace {

// The start given to a component whose DTSTART is missing or unreadable, so that reading an event
// does not fail.
const WCalTempo kNessunInizio{0, std::nullopt, false, true};

// Gathers the dates of every property with this name, each of which may hold a comma-separated
// list sharing one TZID. Pieces that cannot be read are left out without affecting the others.
void Valori(const WICalComponente& c, std::string_view nome, std::vector<WCalTempo>& dove, bool saltaPeriodi) {
  for (const WICalProprieta* p : c.Tutte(nome)) {
    const std::string* tipo = p->Parametro("VALUE");
    if (saltaPeriodi && tipo && WAscii::Uguali(*tipo, "PERIOD")) continue;
    std::optional<std::string> tzid;
    if (const std::string* z = p->Parametro("TZID")) tzid = *z;
    std::string_view v = p->Valore;
    size_t i = 0;
    // The bound includes v.size() so that the final piece is handled like the rest; after it, i
    // becomes v.size() + 1 and the loop ends.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      if (auto t = WCalTempo::Analizza(v.substr(i, j - i), tzid)) dove.push_back(*t);
      i = j + 1;
    }
  }
}

// Reading and writing share this test: the alarms that DaComponente skips as tied to the end are
// the ones ScriviComponente leaves in place. A missing trigger counts as not tied to the end.
bool RelativoAllaFine(const WICalProprieta* trigger) {
  const std::string* r = trigger ? trigger->Parametro("RELATED") : nullptr;
  return r && WAscii::Uguali(*r, "END");
}

}  // namespace

WCalEvento::WCalEvento()
    : Componente(std::make_shared<WICalComponente>("VEVENT")), Inizio{0, std::nullopt, false, false} {}

std::string WCalEvento::NuovoUid() { return WCasuale::Id128() + "@velastro"; }

std::optional<std::string> WCalEvento::Testo(const WICalComponente& c, std::string_view nome) {
  const WICalProprieta* p = c.Prima(nome);
  if (!p) return std::nullopt;
  return WICal::SenzaEscape(p->Valore);
}

std::optional<WCalPersona> WCalEvento::Persona(const WICalProprieta* p) {
  if (!p) return std::nullopt;
  WCalPersona r;
  std::string_view v = p->Valore;
  // More than six characters means at least the seven of "mailto:", so removing them stays within
  // the value.
  if (v.size() > 6 && WAscii::IniziaCon(v, "mailto:")) v.remove_prefix(7);
  r.Email = std::string(WRifila(v));
  if (const std::string* cn = p->Parametro("CN")) r.Nome = *cn;
  if (const std::string* ps = p->Parametro("PARTSTAT")) r.Partecipazione = WAscii::Maiuscolo(*ps);
  if (const std::string* ruolo = p->Parametro("ROLE")) r.Ruolo = *ruolo;
  const std::string* rsvp = p->Parametro("RSVP");
  r.Rsvp = rsvp && WAscii::Uguali(*rsvp, "TRUE");
  return r;
}

// The counterpart of Persona: empty or absent details are left out, and RSVP is written only when
// true, since Persona reads its absence as false.
WICalProprieta WCalEvento::PersonaProprieta(std::string_view nome, const WCalPersona& persona) {
  WICalProprieta p(WAscii::Maiuscolo(nome), "mailto:" + persona.Email);
  if (!persona.Nome.empty()) p.ImpostaParametro("CN", persona.Nome);
  if (persona.Ruolo) p.ImpostaParametro("ROLE", *persona.Ruolo);
  if (persona.Partecipazione) p.ImpostaParametro("PARTSTAT", *persona.Partecipazione);
  if (persona.Rsvp) p.ImpostaParametro("RSVP", "TRUE");
  return p;
}

// An emptied field removes its property, so text the user cleared does not linger in the
// component.
void WCalEvento::Opzionale(WICalComponente& c, std::string_view nome, std::string_view testo) {
  if (testo.empty())
    c.TogliProprieta(nome);
  else
    c.ImpostaTesto(nome, testo);
}

// Names are compared exactly, letter case included, so callers pass them in upper case.
void WCalEvento::TogliProprieta(WICalComponente& c, const std::vector<std::string_view>& nomi) {
  std::erase_if(c.Proprieta, [&](const WICalProprieta& p) {
    return std::find(nomi.begin(), nomi.end(), std::string_view(p.Nome)) != nomi.end();
  });
}

// The component is shared, not copied: a later ScriviComponente on this event changes the object
// the caller passed in.
WCalEvento WCalEvento::DaComponente(std::shared_ptr<WICalComponente> vevent) {
  WCalEvento e;
  e.Componente = std::move(vevent);
  const WICalComponente& c = *e.Componente;
  e.Uid = Testo(c, "UID").value_or("");
  e.Titolo = Testo(c, "SUMMARY").value_or("");
  e.Luogo = Testo(c, "LOCATION").value_or("");
  e.Descrizione = Testo(c, "DESCRIPTION").value_or("");
  e.Inizio = WCalTempo::DaProprieta(c.Prima("DTSTART")).value_or(kNessunInizio);
  e.Fine = WCalTempo::DaProprieta(c.Prima("DTEND"));
  e.IdRicorrenza = WCalTempo::DaProprieta(c.Prima("RECURRENCE-ID"));
  if (const WICalProprieta* d = c.Prima("DURATION")) {
    auto [ok, durata] = WCalDurata::Analizza(d->Valore);
    if (ok) e.Durata = durata;
  }
  if (const WICalProprieta* r = c.Prima("RRULE")) e.Regola = WRecurrenceRule::Analizza(r->Valore);
  if (auto s = Testo(c, "SEQUENCE")) {
    std::string_view t = WRifila(*s);
    // from_chars rejects a leading plus sign, so it is removed first. The whole text must then be
    // a number: "+3" gives 3, while "3x" or an overflowing value gives 0.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    e.Sequenza = ec == std::errc() && p == t.data() + t.size() && !t.empty() ? v : 0;
  }
  // Upper case matters here: the expansion compares the status with "CANCELLED" exactly.
  if (auto s = Testo(c, "STATUS")) e.Stato = WAscii::Maiuscolo(*s);
  e.Organizzatore = Persona(c.Prima("ORGANIZER"));
  if (auto colore = Testo(c, "COLOR")) {
    std::string_view t = WRifila(*colore);
    if (!t.empty()) e.Colore = std::string(t);
  }
  Valori(c, "EXDATE", e.Escluse, false);
  Valori(c, "RDATE", e.Aggiunte, true);
  // Persona returns nothing only for a null pointer, which is why its result is dereferenced
  // directly.
  for (const WICalProprieta* p : c.Tutte("ATTENDEE")) e.Partecipanti.push_back(*Persona(p));
  for (const auto& allarme : c.FigliDi("VALARM")) {
    const WICalProprieta* trigger = allarme->Prima("TRIGGER");
    if (!trigger || RelativoAllaFine(trigger)) continue;
    auto [ok, durata] = WCalDurata::Analizza(trigger->Valore);
    // INT64_MIN has no positive counterpart, so it is refused before the sign change below.
    if (!ok || durata == INT64_MIN) continue;
    // Avvisi holds how long before the start an alarm fires: a trigger of -PT15M becomes a
    // positive fifteen minutes, and one after the start becomes negative.
    int64_t scarto = -durata;
    // One alarm is kept for each lead time; the first decides whether it sounds, because a repeat
    // is skipped before its ACTION is read.
    if (std::find(e.Avvisi.begin(), e.Avvisi.end(), scarto) != e.Avvisi.end()) continue;
    e.Avvisi.push_back(scarto);
    auto azione = Testo(*allarme, "ACTION");
    if (azione && WAscii::Uguali(*azione, "AUDIO")) e.AvvisiSonori.insert(scarto);
  }
  return e;
}

// Updates the event as well as the component: a missing component or UID is created and stays in
// `e`, so writing again keeps the same UID. The pointer returned is the event's own component,
// which the next write changes in place.
std::shared_ptr<WICalComponente> WCalEvento::ScriviComponente(WCalEvento& e, std::optional<int64_t> stamp) {
  if (!e.Componente) e.Componente = std::make_shared<WICalComponente>("VEVENT");
  WICalComponente& c = *e.Componente;
  if (e.Uid.empty()) e.Uid = NuovoUid();
  c.ImpostaTesto("UID", e.Uid);
  c.Imposta("DTSTAMP", WCalTesto(stamp ? *stamp : WOrologio::Sistema().UtcTicks()) + "Z");
  c.ImpostaTesto("SUMMARY", e.Titolo);
  Opzionale(c, "LOCATION", e.Luogo);
  Opzionale(c, "DESCRIPTION", e.Descrizione);
  e.Inizio.ScriviIn(c, "DTSTART");
  // iCalendar allows an end or a duration but not both. Both are removed first, so switching from
  // one to the other leaves no stale value; the end wins if both are set.
  TogliProprieta(c, {"DTEND", "DURATION"});
  if (e.Fine)
    e.Fine->ScriviIn(c, "DTEND");
  else if (e.Durata)
    c.Imposta("DURATION", WCalDurata::Scrivi(*e.Durata));
  // Several of these are appended below, one property per value, so the old ones must go first or
  // each write would add another set.
  TogliProprieta(c, {"RRULE", "EXDATE", "RDATE", "ATTENDEE", "ORGANIZER", "RECURRENCE-ID"});
  if (e.Regola) c.Imposta("RRULE", e.Regola->ToString());
  // Appends instead of using Imposta because the same name occurs once per date. A UTC value gets
  // no TZID, as its own form already fixes the instant.
  auto aggiungi = [&](const WCalTempo& t, const char* nome) {
    WICalProprieta p(nome, t.Valore());
    if (t.SoloData)
      p.ImpostaParametro("VALUE", "DATE");
    else if (t.Tzid && !t.Utc)
      p.ImpostaParametro("TZID", *t.Tzid);
    c.Proprieta.push_back(std::move(p));
  };
  for (const auto& t : e.Escluse) aggiungi(t, "EXDATE");
  for (const auto& t : e.Aggiunte) aggiungi(t, "RDATE");
  if (e.IdRicorrenza) e.IdRicorrenza->ScriviIn(c, "RECURRENCE-ID");
  if (e.Sequenza > 0)
    c.Imposta("SEQUENCE", std::to_string(e.Sequenza));
  else
    c.TogliProprieta("SEQUENCE");
  if (e.Stato)
    c.ImpostaTesto("STATUS", *e.Stato);
  else
    c.TogliProprieta("STATUS");
  if (e.Organizzatore) c.Proprieta.push_back(PersonaProprieta("ORGANIZER", *e.Organizzatore));
  for (const auto& p : e.Partecipanti) c.Proprieta.push_back(PersonaProprieta("ATTENDEE", p));
  if (e.Colore && !e.Colore->empty())
    c.ImpostaTesto("COLOR", *e.Colore);
  else
    c.TogliProprieta("COLOR");
  // Alarms not tied to the end are rebuilt from Avvisi, so the old ones are removed to keep them
  // from doubling at every write.
  std::erase_if(c.Figli, [](const std::shared_ptr<WICalComponente>& f) {
    return f && WAscii::Uguali(f->Nome, "VALARM") && !RelativoAllaFine(f->Prima("TRIGGER"));
  });
  for (int64_t scarto : e.Avvisi) {
    auto allarme = std::make_shared<WICalComponente>("VALARM");
    allarme->Imposta("ACTION", e.AvvisiSonori.count(scarto) ? "AUDIO" : "DISPLAY");
    allarme->ImpostaTesto("DESCRIPTION", e.Titolo);
    // The sign is turned back: a lead of fifteen minutes is written as a trigger of minus fifteen.
    // INT64_MIN cannot be negated, so the largest value takes its place.
    allarme->Imposta("TRIGGER", WCalDurata::Scrivi(scarto == INT64_MIN ? INT64_MAX : -scarto));
    c.Figli.push_back(std::move(allarme));
  }
  return e.Componente;
}

// The end takes precedence over the duration. With neither, an all-day event lasts one day and a
// timed one is a point in time; a negative duration counts as zero.
int64_t WCalEvento::DurataOccorrenza(const WCalEvento& e, WCalFusi* fusi) {
  if (!e.Fine) {
    if (e.Durata) return std::max<int64_t>(*e.Durata, 0);
    return e.Inizio.SoloData ? TicksPerGiorno : 0;
  }
  if (e.Inizio.SoloData) {
    // Whole days are counted from the date readings, without zones or clock changes, and the end
    // day is exclusive: 3 March to 5 March gives two days.
    int64_t giorni = e.Fine->Muro / TicksPerGiorno - e.Inizio.Muro / TicksPerGiorno;
    return (giorni < 0 ? 1 : giorni) * TicksPerGiorno;
  }
  // Subtracting instants gives the time really elapsed: 23:00 to 05:00 on a night when the clocks
  // go forward one hour is five hours, not six.
  int64_t d = e.Fine->Assoluto(fusi).UtcTicks() - e.Inizio.Assoluto(fusi).UtcTicks();
  return std::max<int64_t>(d, 0);
}
