/*
 * Turns a mail into a pre-filled event edit. Evento chooses the start with Quando, gets a new edit
 * from the calendar service for that half hour, then writes the results of Titolo and Descrizione
 * over it. The calendar id is the caller's choice, for which CalendarioPredefinito offers a
 * default.
 */
#include "groupware/calservizio/VelAgendaMail.h"

#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"

std::optional<std::string> VelAgendaMail::CalendarioPredefinito(const std::vector<VelCalendarioVista>& righe) {
  for (const auto& r : righe)
    if (r.Visibile && !r.SoloLettura) return r.Id;
  if (!righe.empty()) return righe.front().Id;
  return std::nullopt;
}

int64_t VelAgendaMail::Quando(int64_t data) {
  // Dropping the time of day and adding one day gives the next midnight, so the slot is never on
  // the day of `data`: Friday 15:30 becomes Saturday 00:00, and the loop then moves it to Monday.
  int64_t giorno = data - data % TicksPerGiorno + TicksPerGiorno;
  while (WTempo::GiornoSettimana(giorno) == 6 || WTempo::GiornoSettimana(giorno) == 0) giorno += TicksPerGiorno;
  return giorno + 9 * TicksPerOra;
}

std::string VelAgendaMail::Titolo(const VelMailAgenda& mail, bool rivedere) {
  const std::string oggetto(WRifila(mail.Oggetto));
  // A mail whose subject is blank after trimming is named by its sender.
  return (rivedere ? WTranslate::T("AgendaRivedere", "Rivedere") : WTranslate::T("AgendaRispondere", "Rispondere")) +
         ": " + (oggetto.empty() ? mail.Mittente : oggetto);
}

std::string VelAgendaMail::DataCompleta(int64_t locale) {
  std::unique_ptr<icu::DateFormat> f(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kFull, icu::DateFormat::kShort, WTranslate::Cultura()));
  if (!f) return {};
  // The reading is already local: format it as a UTC instant in a UTC formatter.
  f->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  // ICU counts milliseconds from 1970, so the ticks are first moved to that epoch; fractions of a
  // millisecond are dropped.
  const double ms = static_cast<double>((locale - TicksEpocaUnix) / TicksPerMillisecondo);
  icu::UnicodeString u;
  f->format(ms, u);
  std::string s;
  u.toUTF8String(s);
  return s;
}

std::string VelAgendaMail::Descrizione(const VelMailAgenda& mail) {
  std::string d = WTranslate::T("DaDuePunti", "Da:") + " " + mail.Mittente;
  if (mail.Data) d += "\n" + WTranslate::T("DataDuePunti", "Data:") + " " + DataCompleta(*mail.Data);
  d += "\n" + WTranslate::T("OggettoDuePunti", "Oggetto:") + " " + mail.Oggetto;
  return d;
}

VelEventoModifica VelAgendaMail::Evento(VelCalendario& servizio, std::string_view idCalendario,
                                        const VelMailAgenda& mail, bool rivedere, int64_t adesso) {
  const int64_t inizio = Quando(adesso);
  VelEventoModifica m = servizio.Nuovo(idCalendario, inizio, true, inizio + 30 * TicksPerMinuto, false);
  m.Titolo = Titolo(mail, rivedere);
  m.Note = Descrizione(mail);
  return m;
}
