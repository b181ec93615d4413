// The editing side of the calendar service: edit models, saving with a scope, moves and deletes.

#include <algorithm>
#include <cmath>
#include <set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calservizio/VelCalendario.h"

namespace velcalendariomodifica {

// Turns stored calendar events into edit models and writes edited models back as iCalendar series.
// PerModifica or Nuovo fills a model with times read on the local clock; Salva compares it with
// the stored series and writes it for the chosen scope, while Sposta runs that same round trip
// with shifted times. An occurrence is identified by its original wall time in the master's zone,
// even after an override has moved it. Writes go through SegnaEScrivi, which marks the UIDs for
// the remote pass, and Cambiato is raised afterwards. Read-only calendars and files holding
// several UIDs are refused.
std::string Persona(const WCalPersona& p) { return p.Nome.empty() ? p.Email : p.Nome + " <" + p.Email + ">"; }

// The local reading of an event time: dates as they are, other values made absolute.
int64_t Locale(const WCalTempo& t, WCalFusi& fusi) {
  // A date has no zone, and converting it could land on the neighbouring day.
  if (t.SoloData) return t.Muro;
  return WTempo::LocaleDaUtc(t.Assoluto(&fusi).UtcTicks());
}

// Testo is filled only when Scelta is Personalizzata; for the presets the frequency alone
// describes the rule.
struct Semplificata {
  std::optional<std::string> Testo;
  VelRipetizione Scelta = VelRipetizione::Personalizzata;
};

// Reduces a stored rule to a preset when its parts agree with the master's start, otherwise keeps
// its full text. A WEEKLY rule on Monday whose start is a Monday gives OgniSettimana; the same
// rule with an interval of 2 gives Personalizzata plus text. An end date does not make a rule
// custom, because PerModifica carries it separately in FinoAttivo and FinoAl.
Semplificata Semplice(const WRecurrenceRule& r, const WCalEvento& master) {
  const WDataCivile inizio = WTempo::Civile(master.Inizio.Muro);
  const int giornoSettimana = WTempo::GiornoSettimana(master.Inizio.Muro);
  bool semplice = r.Intervallo == 1 && !r.Conteggio && r.Mesi.empty() && r.GiorniAnno.empty() && r.Posizioni.empty();
  for (int g : r.GiorniMese)
    if (g != inizio.Giorno) semplice = false;
  for (const auto& [ordinale, giorno] : r.Giorni)
    if (ordinale != 0 || giorno != giornoSettimana) semplice = false;
  Semplificata s;
  if (r.Frequenza == "DAILY")
    s.Scelta = VelRipetizione::OgniGiorno;
  else if (r.Frequenza == "WEEKLY")
    s.Scelta = VelRipetizione::OgniSettimana;
  else if (r.Frequenza == "MONTHLY")
    s.Scelta = VelRipetizione::OgniMese;
  else if (r.Frequenza == "YEARLY")
    s.Scelta = VelRipetizione::OgniAnno;
  if (semplice && s.Scelta != VelRipetizione::Personalizzata) return s;
  // The chain above may already have picked a preset from the frequency alone, so the choice is
  // put back before the text is stored.
  s.Scelta = VelRipetizione::Personalizzata;
  s.Testo = r.ToString();
  return s;
}

// The inverse of Semplice. No value means the event does not repeat. A custom rule comes from its
// text alone, so FinoAttivo and FinoAl count only for the presets, which are built without BY
// parts and take their day and time from the event's start.
std::optional<WRecurrenceRule> Regola(const VelEventoModifica& m) {
  switch (m.Ripetizione) {
    case VelRipetizione::Nessuna:
      return std::nullopt;
    case VelRipetizione::Personalizzata:
      if (!m.RegolaTesto) return std::nullopt;
      return WRecurrenceRule::Analizza(*m.RegolaTesto);
    default:
      break;
  }
  WRecurrenceRule r;
  r.Intervallo = 1;
  r.InizioSettimana = 1;
  r.Frequenza = m.Ripetizione == VelRipetizione::OgniGiorno      ? "DAILY"
                : m.Ripetizione == VelRipetizione::OgniSettimana ? "WEEKLY"
                : m.Ripetizione == VelRipetizione::OgniMese      ? "MONTHLY"
                                                                 : "YEARLY";
  if (m.FinoAttivo) r.Fino = WCalTempo::Data(m.FinoAl);
  return r;
}

void Tempi(const VelEventoModifica& m, WCalEvento& e) {
  if (m.TuttoIlGiorno) {
    e.Inizio = WCalTempo::Data(m.Inizio);
    // The end of an all-day event is exclusive, so it must fall at least one day after the start:
    // start and end both on 5 March are stored as 5 to 6 March.
    e.Fine = WCalInizioGiorno(m.Fine) > WCalInizioGiorno(m.Inizio) ? WCalTempo::Data(m.Fine) : WCalTempo::Data(WCalInizioGiorno(m.Inizio) + TicksPerGiorno);
  } else {
    // Model times are local readings, so they are stored with the local zone, whatever zone the
    // event had before. Sposta relies on this when it puts local values into the new master's
    // frame.
    const std::string fuso = VelCalendario::FusoLocale();
    e.Inizio = WCalTempo{m.Inizio, fuso, false, false};
    // An end before the start is raised to the start, giving an event of zero length.
    e.Fine = WCalTempo{std::max(m.Fine, m.Inizio), fuso, false, false};
  }
}

// Copies the editable fields over an event and leaves its UID, rule, sequence, exclusions and
// RECURRENCE-ID alone; callers set those themselves.
void Campi(WCalEvento& e, const VelEventoModifica& m) {
  e.Titolo = std::string(WRifila(m.Titolo));
  e.Luogo = std::string(WRifila(m.Luogo));
  e.Descrizione = m.Note;
  Tempi(m, e);
  // Tempi has just set an explicit end, and iCalendar does not allow DTEND and DURATION together.
  e.Durata.reset();
  e.Avvisi.clear();
  e.AvvisiSonori.clear();
  std::vector<VelAvviso> avvisi;
  std::set<int32_t> visti;
  // The first reminder for a given minute wins together with its sound flag; negative minutes are
  // dropped. Minutes 10, 60, 10, -5 become 60, 10 after the sort.
  for (const auto& a : m.Avvisi)
    if (a.Minuti >= 0 && visti.insert(a.Minuti).second) avvisi.push_back(a);
  std::stable_sort(avvisi.begin(), avvisi.end(), [](const VelAvviso& x, const VelAvviso& y) { return x.Minuti > y.Minuti; });
  for (const auto& a : avvisi) {
    const int64_t scarto = int64_t(a.Minuti) * TicksPerMinuto;
    e.Avvisi.push_back(scarto);
    if (a.Suono) e.AvvisiSonori.insert(scarto);
  }
  e.Colore = VelCalendario::ColoreValido(m.Colore ? std::optional<std::string_view>(*m.Colore) : std::nullopt);
}

// Ends the rule just before the occurrence at `istante`, a wall time in the master's zone. COUNT
// goes because a rule may not carry it together with UNTIL. Overrides from that point on are left
// to the caller to remove.
void Tronca(WCalEvento& master, int64_t istante, WCalFusi& fusi) {
  if (!master.Regola) return;
  master.Regola->Conteggio.reset();
  if (master.Inizio.SoloData) {
    // UNTIL is inclusive, so cutting an all-day series at 10 March sets it to 9 March.
    master.Regola->Fino = WCalTempo::Data(WCalInizioGiorno(istante) - TicksPerGiorno);
  } else {
    WCalTempo t = master.Inizio;
    t.Muro = istante;
    // A timed series needs UNTIL in UTC. One second before the occurrence is enough: a cut at
    // 09:00 ends the rule at 08:59:59 of the same day, expressed in UTC.
    master.Regola->Fino = WCalTempo{t.Assoluto(&fusi).UtcTicks() - TicksPerSecondo, std::nullopt, true, false};
  }
}

// A recurrence time of the old frame moved by `delta` (local time) into the new master's frame.
WCalTempo Sposta(const WCalTempo& t, int64_t delta, WCalFusi& fusi, const WCalTempo& nuovoInizio) {
  // If either side is a date the result is a date, so the moved value has the same form as the
  // starts the rule will generate.
  if (t.SoloData || nuovoInizio.SoloData) return WCalTempo::Data(WCalInizioGiorno(t.Muro) + delta);
  WCalTempo r = nuovoInizio;
  // The old value may be in another zone; it is read on the local clock first, because the new
  // master's start is stored in the local zone.
  r.Muro = Locale(t, fusi) + delta;
  return r;
}

bool Scrivibile(const std::shared_ptr<const WCalSerie>& s) {
  return s && !(s->Calendario && s->Calendario->SoloLettura) && !s->UidMultipli;
}

}  // namespace velcalendariomodifica

std::string VelCalendario::Stato(std::string_view p) {
  if (p == "ACCEPTED") return WTranslate::T("PartAccettato", "accettato");
  if (p == "DECLINED") return WTranslate::T("PartRifiutato", "rifiutato");
  if (p == "TENTATIVE") return WTranslate::T("PartForse", "forse");
  if (p == "NEEDS-ACTION") return WTranslate::T("PartInAttesa", "in attesa");
  return WAscii::Minuscolo(p);
}

// Without `fineData` the value of `fine` is ignored: an all-day event lasts to the next midnight,
// a timed one an hour, so 14:00 ends at 15:00. The default reminder is added to timed events only.
VelEventoModifica VelCalendario::Nuovo(std::string_view idCalendario, int64_t inizio, bool fineData, int64_t fine,
                                       bool tuttoIlGiorno) {
  VelEventoModifica m;
  m.Calendario = std::string(idCalendario);
  m.Inizio = inizio;
  m.Fine = fineData ? fine
           : tuttoIlGiorno ? WCalInizioGiorno(inizio) + TicksPerGiorno
                           : inizio + TicksPerOra;
  m.TuttoIlGiorno = tuttoIlGiorno;
  if (!tuttoIlGiorno)
    if (auto p = PromemoriaPredefinito()) m.Avvisi.push_back({*p, false});
  return m;
}

// Picks the event to show: the override of the requested occurrence if there is one, else the
// master, else the first override of a file without a master. No value comes back for an unknown
// or empty series.
std::optional<VelEventoModifica> VelCalendario::PerModifica(std::string_view idCalendario, std::string_view uid,
                                                            bool perOccorrenza, int64_t istante) {
  namespace vm = velcalendariomodifica;
  auto serie = store_.Serie(idCalendario, uid);
  if (!serie || serie->Eventi.empty()) return std::nullopt;
  WCalFusi fusi = serie->Fusi();
  auto master = serie->Master();
  std::shared_ptr<const WCalEvento> sorgente;
  if (perOccorrenza)
    for (const auto& e : serie->Eventi)
      if (e->IdRicorrenza && e->IdRicorrenza->Muro == istante) {
        sorgente = e;
        break;
      }
  if (!sorgente) sorgente = master ? master : serie->Eventi.front();
  const WCalEvento& s = *sorgente;
  // Only an occurrence generated by the master takes its start from `istante`; an override has its
  // own start, which may have been moved.
  const bool daIstante = sorgente == master && perOccorrenza;

  VelEventoModifica m;
  const int64_t durata = WCalEvento::DurataOccorrenza(s, &fusi);
  if (s.Inizio.SoloData) {
    m.Inizio = WCalInizioGiorno(daIstante ? istante : s.Inizio.Muro);
  } else {
    // `istante` is a wall time in the master's zone, so only the wall part is replaced and the
    // offset is worked out for that day. An occurrence at 09:00 in a zone one hour ahead of this
    // computer shows as 08:00.
    WCalTempo t = s.Inizio;
    if (daIstante) t.Muro = istante;
    m.Inizio = vm::Locale(t, fusi);
  }
  m.Calendario = std::string(idCalendario);
  m.Uid = serie->Uid;
  m.Titolo = s.Titolo;
  m.Luogo = s.Luogo;
  m.Note = s.Descrizione;
  m.Fine = m.Inizio + durata;
  m.TuttoIlGiorno = s.Inizio.SoloData;
  std::vector<int64_t> avvisi = s.Avvisi;
  std::stable_sort(avvisi.begin(), avvisi.end(), std::greater<>());
  // The model holds whole minutes, so 90 seconds becomes 2. The sound flag is looked up with the
  // unrounded offset, the key under which it is stored.
  for (int64_t a : avvisi)
    m.Avvisi.push_back({static_cast<int32_t>(std::llround(static_cast<double>(a) / TicksPerMinuto)),
                        s.AvvisiSonori.contains(a)});
  m.Colore = s.Colore ? ColoreValido(*s.Colore) : std::nullopt;
  if (s.Organizzatore) m.Organizzatore = vm::Persona(*s.Organizzatore);
  for (const auto& p : s.Partecipanti)
    m.Partecipanti.push_back(vm::Persona(p) + (p.Partecipazione ? " · " + Stato(*p.Partecipazione) : std::string()));
  m.SoloLettura = (serie->Calendario && serie->Calendario->SoloLettura) || serie->UidMultipli;
  // Recurrence is judged on the master, not on the event shown, so an overridden occurrence still
  // offers the scopes of its series.
  const bool conRegola = master && master->Regola;
  m.Ricorrente = conRegola;
  m.Occorrenza = conRegola && perOccorrenza;
  // Keeps the original instant, not the displayed start: Salva finds the override and the cut
  // point by it.
  m.OccorrenzaInizio = m.Occorrenza ? istante : 0;
  if (conRegola) {
    const auto sem = vm::Semplice(*master->Regola, *master);
    m.RegolaTesto = sem.Testo;
    m.Ripetizione = sem.Scelta;
    if (const auto& fino = master->Regola->Fino) {
      const int64_t u = fino->SoloData ? fino->Muro : fino->Utc ? WTempo::LocaleDaUtc(fino->Muro) : fino->Muro;
      const int64_t v = master->Inizio.SoloData ? master->Inizio.Muro : vm::Locale(master->Inizio, fusi);
      m.FinoAttivo = true;
      // UNTIL carries a time while the model shows only a last day. If that time is earlier than
      // the start's time of day, the occurrence of that day is already out: with a 09:00 start and
      // UNTIL 20 March 08:59:59 the last day shown is 19 March. This is the form Tronca leaves
      // behind.
      const bool stessoGiorno = fino->SoloData || master->Inizio.SoloData ||
                                u - WCalInizioGiorno(u) >= v - WCalInizioGiorno(v);
      m.FinoAl = stessoGiorno ? WCalInizioGiorno(u) : WCalInizioGiorno(u) - TicksPerGiorno;
    }
  }
  return m;
}

// Writes the model and returns the UID of the series it was saved under. The scope matters only
// when the model is an occurrence of a series with a rule; in other cases the stored event is
// edited as a whole.
std::string VelCalendario::Salva(const VelEventoModifica& m, VelAmbito ambito) {
  namespace vm = velcalendariomodifica;
  Rifiuta(m.Calendario);
  std::shared_ptr<const WCalSerie> serie;
  if (m.Uid) serie = store_.Serie(m.Calendario, *m.Uid);
  // A model without UID, or whose series is no longer in the store, is saved as a new event under
  // a fresh UID.
  if (!serie || serie->Eventi.empty()) {
    WCalEvento e;
    vm::Campi(e, m);
    e.Regola = vm::Regola(m);
    e.Uid = WCalEvento::NuovoUid();
    // Copied first, because the event is moved away inside the write.
    const std::string uid = e.Uid;
    SegnaEScrivi(m.Calendario, uid, false, [&] { store_.SalvaSerie(m.Calendario, {std::move(e)}, {}); });
    Cambiato.Solleva();
    return uid;
  }
  if (serie->UidMultipli) throw VelCalendarioErrore(TestoNonModificabile());

  WCalFusi fusi = serie->Fusi();
  std::vector<WCalEvento> eventi = serie->Copie();
  // `im` is the index of the master, the event without RECURRENCE-ID; an index equal to the size
  // means there is none.
  size_t im = eventi.size();
  for (size_t i = 0; i < eventi.size(); ++i)
    if (!eventi[i].IdRicorrenza) {
      im = i;
      break;
    }
  const bool senzaMaster = im == eventi.size();
  if (senzaMaster) im = 0;
  const std::string uid = eventi[im].Uid;

  if (!senzaMaster && eventi[im].Regola && m.Occorrenza) {
    if (ambito == VelAmbito::SoloQuesta) {
      // An earlier override of the same occurrence goes first, or two events would share one
      // RECURRENCE-ID.
      std::erase_if(eventi, [&](const WCalEvento& e) { return e.IdRicorrenza && e.IdRicorrenza->Muro == m.OccorrenzaInizio; });
      // Looked up again because the erase may have shifted the events, leaving `im` stale. The
      // reference is not used after the push_back below, which may reallocate.
      const WCalEvento& master = *std::find_if(eventi.begin(), eventi.end(), [](const WCalEvento& e) { return !e.IdRicorrenza; });
      WCalEvento o;
      o.Uid = master.Uid;
      // The RECURRENCE-ID takes the master's zone and form, so that it matches the start the rule
      // generates even if the edit gives the occurrence another time or type.
      o.IdRicorrenza = WCalTempo{m.OccorrenzaInizio, master.Inizio.Tzid, master.Inizio.Utc, master.Inizio.SoloData};
      o.Sequenza = master.Sequenza + 1;
      vm::Campi(o, m);
      eventi.push_back(std::move(o));
      SegnaEScrivi(m.Calendario, uid, false, [&] { store_.SalvaSerie(m.Calendario, std::move(eventi), serie->FusiDefiniti); });
      Cambiato.Solleva();
      return uid;
    }
    if (ambito == VelAmbito::QuestaESuccessive) {
      // A rule with COUNT keeps, in the new series, only the occurrences that were still to come.
      std::optional<int32_t> conteggio = eventi[im].Regola->Conteggio, resto;
      if (conteggio) {
        // Has to run before Tronca, which clears the count. Espandi receives only the rule, so
        // occurrences the user removed still use up the count. With COUNT 10 and three occurrences
        // before this one, 7 remain; the result is never below 1.
        const auto prima = WRecurrence::Espandi(*eventi[im].Regola, eventi[im].Inizio.Muro, m.OccorrenzaInizio, *conteggio);
        resto = std::max<int32_t>(*conteggio - static_cast<int32_t>(prima.size()), 1);
      }
      vm::Tronca(eventi[im], m.OccorrenzaInizio, fusi);
      // Overrides from the cut on belong to occurrences the old rule no longer gives; they are not
      // carried into the new series.
      std::erase_if(eventi, [&](const WCalEvento& e) { return e.IdRicorrenza && e.IdRicorrenza->Muro >= m.OccorrenzaInizio; });
      WCalEvento nuovo;
      vm::Campi(nuovo, m);
      nuovo.Regola = vm::Regola(m);
      if (nuovo.Regola && m.Ripetizione == VelRipetizione::Personalizzata && nuovo.Regola->Conteggio) {
        // A count equal to the old one is taken as untouched and replaced by the remainder.
        if (nuovo.Regola->Conteggio == conteggio)
          nuovo.Regola->Conteggio = resto;
        // A count the user wrote anew counts from this occurrence on.
      }
      nuovo.Uid = WCalEvento::NuovoUid();
      const std::string nuovoUid = nuovo.Uid;
      // The series cut short and the one that takes its place are written as one change: a kill
      // in between would lose the occurrences from this one on, or show them twice.
      std::vector<WCalendarStore::ParteModifica> parti;
      parti.push_back({m.Calendario, uid, std::move(eventi), serie->FusiDefiniti});
      std::vector<WCalEvento> seguito;
      seguito.push_back(std::move(nuovo));
      parti.push_back({m.Calendario, nuovoUid, std::move(seguito), {}});
      SegnaEScrivi({{m.Calendario, uid, false}, {m.Calendario, nuovoUid, false}},
                   [&] { store_.SalvaInsieme(std::move(parti)); });
      Cambiato.Solleva();
      // The caller gets the UID of the shortened series, not that of the new one.
      return uid;
    }
  }

  if (senzaMaster) {
    // A file of overrides only (an invitation to one occurrence): the edit changes that override and
    // the file stays a set of overrides.
    WCalEvento& o = eventi[im];
    // Campi leaves the RECURRENCE-ID as it is, so the event goes on replacing the same occurrence.
    vm::Campi(o, m);
    o.Sequenza += 1;
    SegnaEScrivi(m.Calendario, uid, false, [&] { store_.SalvaSerie(m.Calendario, std::move(eventi), serie->FusiDefiniti); });
    Cambiato.Solleva();
    return uid;
  }

  WCalEvento& master = eventi[im];
  // A copy, because editing the whole series through one occurrence needs the series' own start in
  // place of the occurrence's.
  VelEventoModifica modello = m;
  bool spostata = true;
  bool cambioTipo = false;
  int64_t delta = 0;
  // Kept before Campi overwrites the master; the date-only exclusions below need the old time of
  // day.
  const WCalTempo inizioPrima = master.Inizio;
  if (m.Occorrenza && master.Regola) {
    // The occurrence is read again as stored, so that the user's change can be measured as a
    // difference. Writing its date straight into the master would drop the occurrences before it.
    auto salvato = PerModifica(m.Calendario, uid, true, m.OccorrenzaInizio);
    if (salvato) {
      delta = m.Inizio - salvato->Inizio;
      const int64_t durata = m.Fine - m.Inizio;
      cambioTipo = m.TuttoIlGiorno != salvato->TuttoIlGiorno;
      spostata = delta != 0 || durata != salvato->Fine - salvato->Inizio || cambioTipo;
      // The master moves by the same difference. If the series starts on 2 March at 09:00 and the
      // occurrence of 16 March is moved to 10:00, the difference is one hour and the new start is
      // 2 March at 10:00.
      int64_t inizio = (master.Inizio.SoloData ? master.Inizio.Muro : vm::Locale(master.Inizio, fusi)) + delta;
      if (m.TuttoIlGiorno) inizio = WCalInizioGiorno(inizio);
      modello.Inizio = inizio;
      modello.Fine = inizio + durata;
    }
  } else {
    // The series edited as a whole: its start moves by the difference to the stored start.
    const int64_t prima = master.Inizio.SoloData ? master.Inizio.Muro : vm::Locale(master.Inizio, fusi);
    cambioTipo = m.TuttoIlGiorno != master.Inizio.SoloData;
    delta = m.Inizio - prima;
    spostata = delta != 0 || cambioTipo;
  }
  vm::Campi(master, modello);
  master.Regola = vm::Regola(modello);
  master.Sequenza += 1;
  // After a change between timed and all-day, or once the rule is gone, the old RECURRENCE-IDs and
  // exclusions have no matching occurrences left, so they are dropped.
  if (spostata && (cambioTipo || !master.Regola)) {
    std::erase_if(eventi, [](const WCalEvento& e) { return e.IdRicorrenza.has_value(); });
    // Only events without RECURRENCE-ID are left, so the front is the master.
    eventi.front().Escluse.clear();
  } else if (spostata && delta != 0) {
    // A moved series keeps the occurrences the user removed or changed: every EXDATE and every
    // override's RECURRENCE-ID (and its own times) move by the same amount.
    WCalEvento& mm = *std::find_if(eventi.begin(), eventi.end(), [](const WCalEvento& e) { return !e.IdRicorrenza; });
    WCalTempo vecchio = inizioPrima;
    for (auto& x : mm.Escluse) {
      WCalTempo base = x;
      // An exclusion may be a bare date in a timed series. It first gets the old start's time of
      // day: 9 March in a series at 09:00 becomes 9 March 09:00, and only then is it moved.
      if (x.SoloData && !vecchio.SoloData) {
        base = vecchio;
        base.Muro = WCalInizioGiorno(x.Muro) + (vecchio.Muro - WCalInizioGiorno(vecchio.Muro));
      }
      x = vm::Sposta(base, delta, fusi, mm.Inizio);
    }
    for (auto& e : eventi) {
      if (!e.IdRicorrenza) continue;
      e.IdRicorrenza = vm::Sposta(*e.IdRicorrenza, delta, fusi, mm.Inizio);
      // Read before the start changes, since the override's own start and end define it; the end
      // is rebuilt from it below.
      const int64_t durata = WCalEvento::DurataOccorrenza(e, &fusi);
      // A date-only override stays a date: the dummy date passed as the frame forces that branch
      // of Sposta, even when the master is timed.
      e.Inizio = vm::Sposta(e.Inizio, delta, fusi, e.Inizio.SoloData ? WCalTempo::Data(0) : mm.Inizio);
      e.Fine = e.Inizio;
      e.Fine->Muro += durata;
      e.Durata.reset();
    }
  }
  SegnaEScrivi(m.Calendario, uid, false, [&] { store_.SalvaSerie(m.Calendario, std::move(eventi), serie->FusiDefiniti); });
  Cambiato.Solleva();
  return uid;
}

// Moves a row by `spostamento` ticks through PerModifica and Salva. No value means done or nothing
// to do; otherwise the text says why it was refused. For a recurring row the original instant is
// passed, not the displayed one, so an already moved occurrence is found again.
std::optional<std::string> VelCalendario::Sposta(const VelOccorrenza& riga, int64_t spostamento, VelAmbito ambito) {
  if (riga.SoloLettura) return TestoSoloLettura();
  if (spostamento == 0) return std::nullopt;
  auto m = PerModifica(riga.Calendario, riga.Uid, riga.Ricorrente, riga.Ricorrente ? riga.Originale : 0);
  if (!m) return TestoEventoNonTrovato();
  if (m->SoloLettura) return TestoSoloLettura();
  m->Inizio += spostamento;
  m->Fine += spostamento;
  try {
    // A row that does not recur has no scopes, so the whole event is saved.
    Salva(*m, riga.Ricorrente ? ambito : VelAmbito::Tutte);
  } catch (const VelCalendarioErrore&) {
    return TestoSoloLettura();
  }
  return std::nullopt;
}

std::optional<std::string> VelCalendario::SpostaInCalendario(std::string_view sorgente, std::string_view uid,
                                                             std::string_view destinazione) {
  // With equal calendars the removal below would aim at the very series just written.
  if (sorgente == destinazione) return std::nullopt;
  auto dest = store_.Calendario(destinazione);
  if (!dest) return TestoEventoNonTrovato();
  auto src = store_.Calendario(sorgente);
  if (dest->SoloLettura || (src && src->SoloLettura)) return TestoSoloLettura();
  auto serie = store_.Serie(sorgente, uid);
  if (!serie) return TestoEventoNonTrovato();
  if (!velcalendariomodifica::Scrivibile(serie)) return TestoSoloLettura();
  // Written in the new calendar and removed from the old one as one change: a kill in between
  // would leave the series in both.
  std::vector<WCalendarStore::ParteModifica> parti;
  parti.push_back({std::string(destinazione), std::string(uid), serie->Copie(), serie->FusiDefiniti});
  // The part with no events is the removal from the old calendar; its mark below is accordingly a
  // deletion, while the destination's is a write.
  parti.push_back({std::string(sorgente), std::string(uid), {}, {}});
  SegnaEScrivi({{std::string(destinazione), std::string(uid), false}, {std::string(sorgente), std::string(uid), true}},
               [&] { store_.SalvaInsieme(std::move(parti)); });
  Cambiato.Solleva();
  return std::nullopt;
}

// Deletes one occurrence, the rest of a series from an occurrence on, or everything. The first two
// keep the series and rewrite it; without a rule, or with the scope Tutte, the whole series goes.
// An unknown UID is ignored without an error.
void VelCalendario::Elimina(std::string_view idCalendario, std::string_view uid, bool perOccorrenza, int64_t istante,
                            VelAmbito ambito) {
  namespace vm = velcalendariomodifica;
  Rifiuta(idCalendario);
  auto serie = store_.Serie(idCalendario, uid);
  if (!serie) return;
  if (serie->UidMultipli) throw VelCalendarioErrore(TestoNonModificabile());
  std::vector<WCalEvento> eventi = serie->Copie();
  auto master = std::find_if(eventi.begin(), eventi.end(), [](const WCalEvento& e) { return !e.IdRicorrenza; });
  if (master != eventi.end() && master->Regola && perOccorrenza && ambito != VelAmbito::Tutte) {
    WCalFusi fusi = serie->Fusi();
    if (ambito == VelAmbito::SoloQuesta) {
      // The rule would generate the occurrence again, so it is excluded, in the master's zone and
      // form so that the two match.
      master->Escluse.push_back(WCalTempo{istante, master->Inizio.Tzid, master->Inizio.Utc, master->Inizio.SoloData});
      // An override is an event of its own, so the exclusion alone would leave it in the file.
      std::erase_if(eventi, [&](const WCalEvento& e) { return e.IdRicorrenza && e.IdRicorrenza->Muro == istante; });
    } else {
      vm::Tronca(*master, istante, fusi);
      std::erase_if(eventi, [&](const WCalEvento& e) { return e.IdRicorrenza && e.IdRicorrenza->Muro >= istante; });
    }
    // The mark is a write, not a deletion, because the series still exists and its new text has to
    // reach the server.
    SegnaEScrivi(idCalendario, uid, false, [&] { store_.SalvaSerie(idCalendario, std::move(eventi), serie->FusiDefiniti); });
  } else {
    SegnaEScrivi(idCalendario, uid, true, [&] { store_.EliminaSerie(idCalendario, uid); });
  }
  Cambiato.Solleva();
}
