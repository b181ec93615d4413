/*
 * Works out the dates, box layout, labels and pointer state of the calendar views. Times are tick
 * counts of the local wall clock with no zone attached, so moving by days is plain addition of
 * fixed 24-hour steps. For a day column the steps build on each other: DelGiorno picks the rows,
 * BloccoNelGiorno turns each into minutes, Disponi assigns columns and Rettangolo yields pixels.
 * Culture-dependent dates and times go through one per-thread cache of ICU formatters.
 * VelStatoEtichetta follows a press through movement to its release and tells a click from a drag.
 */
#include "ui/logica/VelCalendarioRegole.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>
#include <functional>
#include <map>
#include <memory>

#include "foundation/app/VelFormatoData.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WTempo.h"

const std::array<std::string_view, 8> VelCalendarioRegole::Tavolozza = {
    "#30C0E0", "#7F77DD", "#2EBD6B", "#E5484D", "#F5A524", "#E879F9", "#0EA5A4", "#8B5E3C"};

namespace velcalendarioregole {

constexpr int64_t Giorno1 = TicksPerGiorno;

// Formats a local reading as it stands: the formatter works in GMT and is handed the reading as if
// it were UTC, so no time-zone rule can shift the wall clock the user sees.
std::string Scrivi(icu::DateFormat* f, int64_t locale) {
  if (!f) return {};
  icu::UnicodeString u;
  // UDate counts milliseconds from the Unix epoch, hence the subtraction and the division. A
  // formatter that could not be built was already answered with an empty text.
  f->format(static_cast<UDate>((locale - TicksEpocaUnix) / TicksPerMillisecondo), u);
  std::string r;
  u.toUTF8String(r);
  return r;
}

icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Formatters are costly to build (a view draws hundreds of times): one per thread, culture and
// pattern, built on first use.
icu::DateFormat* Formattatore(const std::string& chiave, const std::function<icu::DateFormat*()>& crea) {
  // The map owns the formatters. A returned pointer holds only until a later call on this thread
  // clears the map, so use it at once and do not keep it.
  thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>> cache;
  // With the culture's name in the key, a language change picks new formatters instead of reusing
  // those of the old language.
  const std::string k = std::string(WTranslate::Cultura().getName()) + "\n" + chiave;
  auto it = cache.find(k);
  if (it == cache.end()) {
    // The clearing comes before the insertion, so the new entry survives it and `it` is set
    // afresh.
    if (cache.size() > 64) cache.clear();
    it = cache.emplace(k, std::unique_ptr<icu::DateFormat>(crea())).first;
    // A failed build is stored as null as well, so it is not retried on each draw; hence the test.
    // adoptTimeZone takes over ownership of the zone.
    if (it->second) it->second->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
  }
  return it->second.get();
}

}  // namespace velcalendarioregole

int64_t VelCalendarioRegole::Lunedi(int64_t giorno) {
  const int64_t d = Giorno(giorno);
  // The shift makes Monday 0 in a count where Sunday is 0: a Sunday gives (0 + 6) % 7 = 6 and goes
  // back six days, a Monday gives 0 and stays.
  return d - ((WTempo::GiornoSettimana(d) + 6) % 7) * velcalendarioregole::Giorno1;
}

int64_t VelCalendarioRegole::Sposta(VelVistaCalendario vista, int64_t giorno, int direzione) {
  const int64_t d = Giorno(giorno);
  switch (vista) {
    case VelVistaCalendario::Giorno:
      return d + direzione * velcalendarioregole::Giorno1;
    case VelVistaCalendario::Settimana:
      return d + direzione * 7 * velcalendarioregole::Giorno1;
    case VelVistaCalendario::Agenda:
      // The step is half of the 60 days that Intervallo gives the agenda, so neighbouring pages
      // overlap by 30 days.
      return d + direzione * 30 * velcalendarioregole::Giorno1;
    case VelVistaCalendario::Mese: {
      WDataCivile c = WTempo::Civile(d);
      // Months are counted through from year 0 so that a step can cross a year: January 2000 less
      // one is 24000 - 1 = 23999, which splits into 1999 and month 12.
      int mesi = c.Anno * 12 + (c.Mese - 1) + direzione;
      const int anno = mesi / 12, mese = mesi % 12 + 1;
      // A step out of the supported years leaves the view on the day it was on.
      if (anno < 1 || anno > 9999) return d;
      c.Anno = anno;
      c.Mese = mese;
      // 31 January plus one month becomes the last day of February. The original day is not
      // remembered, so stepping back from there does not return to the 31st.
      c.Giorno = std::min(c.Giorno, WTempo::GiorniNelMese(anno, mese));
      int64_t t = d;
      return WTempo::ProvaTicks(c, t) ? t : d;
    }
  }
  return d;
}

// The end is exclusive: it is the first midnight after the range, and TitoloPeriodo takes a day
// off to name the last one.
std::pair<int64_t, int64_t> VelCalendarioRegole::Intervallo(VelVistaCalendario vista, int64_t giorno) {
  const int64_t d = Giorno(giorno);
  switch (vista) {
    case VelVistaCalendario::Giorno:
      return {d, d + velcalendarioregole::Giorno1};
    case VelVistaCalendario::Settimana: {
      const int64_t l = Lunedi(d);
      return {l, l + 7 * velcalendarioregole::Giorno1};
    }
    case VelVistaCalendario::Mese: {
      WDataCivile c = WTempo::Civile(d);
      c.Giorno = 1;
      const int64_t l = Lunedi(WTempo::Ticks(c));
      // Six full weeks fit any month: 31 days starting on a Sunday need 6 + 31 = 37 cells, more
      // than five weeks hold. The grid thus keeps one size.
      return {l, l + 42 * velcalendarioregole::Giorno1};
    }
    case VelVistaCalendario::Agenda:
      return {d, d + 60 * velcalendarioregole::Giorno1};
  }
  return {d, d + velcalendarioregole::Giorno1};
}

VelVistaCalendario VelCalendarioRegole::VistaDaTesto(std::string_view testo) {
  static constexpr std::array<std::string_view, 4> nomi = {"Giorno", "Settimana", "Mese", "Agenda"};
  // Accepts the name or the index, so "Mese" and "2" give the same view. The index is cast to the
  // enum, so `nomi` must keep the order of its values. Case matters, and unknown text gives the
  // week.
  for (size_t i = 0; i < nomi.size(); ++i)
    if (testo == nomi[i] || testo == std::to_string(i)) return static_cast<VelVistaCalendario>(i);
  return VelVistaCalendario::Settimana;
}

// These names are fixed and not translated, so that VistaDaTesto can read them back under any
// language.
std::string VelCalendarioRegole::NomeVista(VelVistaCalendario vista) {
  switch (vista) {
    case VelVistaCalendario::Giorno:
      return "Giorno";
    case VelVistaCalendario::Settimana:
      return "Settimana";
    case VelVistaCalendario::Mese:
      return "Mese";
    case VelVistaCalendario::Agenda:
      return "Agenda";
  }
  return "Settimana";
}

int VelCalendarioRegole::ProssimaMezzOra(int64_t adessoLocale) {
  const int64_t nelGiorno = adessoLocale - Giorno(adessoLocale);
  const int64_t mezzora = 30 * TicksPerMinuto;
  // Rounds up, with an exact half hour left alone: 10:05 gives 630 and 10:30 gives 630 too. After
  // 23:30 the result is 1440, so InizioNuovoEvento then lands on the next midnight.
  return static_cast<int>(((nelGiorno + mezzora - 1) / mezzora) * 30);
}

int64_t VelCalendarioRegole::InizioNuovoEvento(int64_t giorno, int64_t adessoLocale) {
  const int64_t d = Giorno(giorno);
  if (d == Giorno(adessoLocale)) return d + ProssimaMezzOra(adessoLocale) * TicksPerMinuto;
  return d + 9 * TicksPerOra;
}

bool VelCalendarioRegole::Lungo(const VelOccorrenza& o) {
  // Exactly 24 hours already counts as long. BloccoNelGiorno gives such events no box among the
  // hours, though DelGiorno still lists them.
  return !o.TuttoIlGiorno && o.Fine - o.Inizio >= 24 * TicksPerOra;
}

std::vector<VelOccorrenza> VelCalendarioRegole::DelGiorno(const std::vector<VelOccorrenza>& righe, int64_t giorno) {
  const int64_t d = Giorno(giorno);
  std::vector<VelOccorrenza> r;
  // Both ends are inclusive, so an event over several days is listed on each of them.
  for (const auto& o : righe)
    if (o.GiornoInizio <= d && d <= o.GiornoFine) r.push_back(o);
  std::stable_sort(r.begin(), r.end(), [](const VelOccorrenza& a, const VelOccorrenza& b) {
    if (a.TuttoIlGiorno != b.TuttoIlGiorno) return a.TuttoIlGiorno;
    return a.Inizio < b.Inizio;
  });
  return r;
}

std::optional<VelBloccoGiorno> VelCalendarioRegole::BloccoNelGiorno(const VelOccorrenza& o, int64_t giorno) {
  const int64_t d = Giorno(giorno);
  if (o.TuttoIlGiorno || Lungo(o)) return std::nullopt;
  // The end is exclusive: an event that stops at midnight gets no box on the following day. One
  // from 23:00 to 01:00 gets 1380 to 1440 on the first day and 0 to 60 on the second.
  if (!(o.Inizio < d + velcalendarioregole::Giorno1 && d < o.Fine)) return std::nullopt;
  const double inizio = std::max(0.0, static_cast<double>(o.Inizio - d) / TicksPerMinuto);
  const double fine = static_cast<double>(o.Fine - d) / TicksPerMinuto;
  // A box lasts at least 20 minutes so that it stays visible, and Disponi lays out with this
  // widened end. The minimum wins over the end of the day: 23:50 to 23:55 gives 1430 to 1450.
  return VelBloccoGiorno{inizio, std::max(std::min(fine, 1440.0), inizio + 20)};
}

// Sorts indexes rather than boxes, so posti[n] belongs to blocchi[n] in the caller's order. For
// 0–60, 30–90 and 60–120 the columns are 0, 1 and 0: the third box starts before the running end
// of 90, so it joins the cluster, and reuses the column that ended at 60. All three get Colonne 2.
std::vector<VelPostoGiorno> VelCalendarioRegole::Disponi(const std::vector<VelBloccoGiorno>& blocchi) {
  std::vector<size_t> ordine(blocchi.size());
  for (size_t i = 0; i < ordine.size(); ++i) ordine[i] = i;
  std::stable_sort(ordine.begin(), ordine.end(), [&](size_t a, size_t b) {
    if (blocchi[a].Minuti != blocchi[b].Minuti) return blocchi[a].Minuti < blocchi[b].Minuti;
    // Of two boxes with the same start the longer is placed first and so takes the column further
    // left.
    return blocchi[a].Fine > blocchi[b].Fine;
  });
  std::vector<VelPostoGiorno> posti(blocchi.size());
  size_t i = 0;
  std::vector<double> colonne;  // end of the last box of each column of the current cluster
  while (i < ordine.size()) {
    // One cluster: the boxes that start before the running end of the boxes before them.
    size_t j = i;
    double fineCluster = blocchi[ordine[i]].Fine;
    colonne.clear();
    for (; j < ordine.size(); ++j) {
      const auto& b = blocchi[ordine[j]];
      // The first box is let in without a test. If it had no length it would otherwise break at
      // once, j would stay equal to i and the outer loop would never move on.
      if (j > i && !(b.Minuti < fineCluster)) break;
      fineCluster = std::max(fineCluster, b.Fine);
      // Looks for the leftmost column whose last box has ended; a box that ends exactly where this
      // one starts does not block it.
      size_t c = 0;
      while (c < colonne.size() && colonne[c] > b.Minuti) ++c;
      if (c == colonne.size()) colonne.push_back(b.Fine);
      else colonne[c] = b.Fine;
      posti[ordine[j]].Colonna = static_cast<int>(c);
    }
    // The number of columns is known only once the cluster is closed, and its boxes share it so
    // that their widths agree.
    for (size_t k = i; k < j; ++k) posti[ordine[k]].Colonne = static_cast<int>(colonne.size());
    i = j;
  }
  return posti;
}

VelRettangoloEvento VelCalendarioRegole::Rettangolo(const VelBloccoGiorno& b, const VelPostoGiorno& p, double larghezza) {
  // A width of 204 with two columns gives w = 100, so the boxes span 2–100 and 102–200. The max
  // prevents a division by zero.
  const double w = (larghezza - 4) / std::max(1, p.Colonne);
  return {p.Colonna * w + 2, b.Minuti * PixelPerMinuto + 1, std::max(10.0, w - 2),
          std::max(18.0, (b.Fine - b.Minuti) * PixelPerMinuto - 2)};
}

int64_t VelCalendarioRegole::ArrotondaPari(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

int VelCalendarioRegole::MinutoDiArrivo(double minutoSotto, double presa) {
  // nearbyint follows the default rounding mode, which rounds halves to even.
  const double q = std::nearbyint((minutoSotto - presa) / 15.0) * 15.0;
  // The last start allowed is 1425, or 23:45. With minutoSotto 617 and presa 20 the difference 597
  // snaps to 600.
  return static_cast<int>(std::clamp(q, 0.0, 1425.0));
}

// A half hour takes 24 pixels, so y = 50 gives 60. The result is not limited to the day: a y above
// the top gives a negative minute.
int VelCalendarioRegole::MezzOraSotto(double y) { return static_cast<int>(std::floor(y / 24.0)) * 30; }

std::optional<int> VelCalendarioRegole::LeggiOra(std::string_view testo) {
  auto bianco = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!testo.empty() && bianco(testo.front())) testo.remove_prefix(1);
  while (!testo.empty() && bianco(testo.back())) testo.remove_suffix(1);
  std::string t(testo);
  std::replace(t.begin(), t.end(), '.', ':');
  // Three or four characters without a separator are split before the last two: "930" becomes
  // "9:30" and "1545" becomes "15:45". One or two digits are left to be read as an hour.
  if ((t.size() == 3 || t.size() == 4) && t.find(':') == std::string::npos) t.insert(t.size() - 2, ":");
  auto cifre = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t due = t.find(':');
  std::string_view ore = due == std::string::npos ? std::string_view(t) : std::string_view(t).substr(0, due);
  std::string_view minuti = due == std::string::npos ? std::string_view() : std::string_view(t).substr(due + 1);
  if (ore.empty() || ore.size() > 2 || !cifre(ore)) return std::nullopt;
  // A separator calls for exactly two digits after it, so "9:" and "9:5" are refused; a second
  // colon fails the digit test. These checks also ensure that stoi cannot throw.
  if (due != std::string::npos && (minuti.size() != 2 || !cifre(minuti))) return std::nullopt;
  const int h = std::stoi(std::string(ore));
  const int m = minuti.empty() ? 0 : std::stoi(std::string(minuti));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

int VelCalendarioRegole::ProssimoAnticipo(const std::vector<int>& righe, const std::vector<int>& offerti) {
  if (righe.empty()) return 15;
  const int massimo = *std::max_element(righe.begin(), righe.end());
  // Takes the first offer above the largest one in use, which is the nearest only if `offerti` is
  // ascending. With 15 and 60 in use and 30, 60 and 1440 offered, it is 1440. Failing that, the
  // first unused offer is taken.
  for (int o : offerti)
    if (o > massimo) return o;
  for (int o : offerti)
    if (std::find(righe.begin(), righe.end(), o) == righe.end()) return o;
  return 15;
}

std::string VelCalendarioRegole::Quando(const VelOccorrenza& o, int64_t adessoLocale) {
  // Negative once the event has started, which then falls under "adesso".
  const double x = static_cast<double>(o.Inizio - adessoLocale) / TicksPerMinuto;
  const int64_t oggi = Giorno(adessoLocale), giorno = Giorno(o.Inizio);
  std::string quale;
  if (giorno == oggi + velcalendarioregole::Giorno1) quale = WTranslate::T("Domani", "domani");
  else if (giorno != oggi) quale = Formatta(o.Inizio, "EEE d MMM");
  std::string r;
  if (o.TuttoIlGiorno) {
    r = quale.empty() ? "" : quale + " · ";
    r += WTranslate::T("TuttoIlGiorno", "Tutto il giorno");
  } else {
    std::string guida;
    if (x < 1) guida = WTranslate::T("OraOra", "adesso");
    else if (x < 90) guida = WTranslate::P("TraMinuti", ArrotondaPari(x), "tra {0} minuto", "tra {0} minuti");
    else if (giorno == oggi) guida = WTranslate::P("TraOre", ArrotondaPari(x / 60), "tra {0} ora", "tra {0} ore");
    else guida = quale;
    r = guida + " · " + OraInvariante(o.Inizio);
  }
  if (o.Luogo && !o.Luogo->empty()) r += " · " + *o.Luogo;
  return r;
}

int VelCalendarioRegole::BandaPriorita(int32_t priorita) {
  if (priorita == 0) return 0;
  if (priorita >= 1 && priorita <= 4) return 1;
  if (priorita == 5) return 5;
  if (priorita >= 6 && priorita <= 9) return 9;
  return 0;
}

int32_t VelCalendarioRegole::PrioritaDaSalvare(int32_t memorizzata, int banda) {
  // Keeps the finer stored value while its band is unchanged: a stored 3 with band 1 stays 3, and
  // choosing band 5 writes 5.
  return BandaPriorita(memorizzata) == banda ? memorizzata : banda;
}

// The order of the fields is fixed by the pattern; only the names in it follow the culture. The
// builder runs just on a cache miss, and the "s" keeps patterns apart from the skeletons kept
// under "k".
std::string VelCalendarioRegole::Formatta(int64_t locale, std::string_view schema) {
  return velcalendarioregole::Scrivi(
      velcalendarioregole::Formattatore("s" + std::string(schema),
                                        [&]() -> icu::DateFormat* {
                                          UErrorCode e = U_ZERO_ERROR;
                                          auto* f = new icu::SimpleDateFormat(velcalendarioregole::U(schema),
                                                                              WTranslate::Cultura(), e);
                                          if (U_FAILURE(e)) {
                                            delete f;
                                            return nullptr;
                                          }
                                          return f;
                                        }),
      locale);
}

std::string VelCalendarioRegole::FormattaScheletro(int64_t locale, std::string_view scheletro) {
  return velcalendarioregole::Scrivi(
      velcalendarioregole::Formattatore("k" + std::string(scheletro),
                                        [&]() -> icu::DateFormat* {
                                          UErrorCode e = U_ZERO_ERROR;
                                          std::unique_ptr<icu::DateTimePatternGenerator> g(
                                              icu::DateTimePatternGenerator::createInstance(WTranslate::Cultura(), e));
                                          if (U_FAILURE(e) || !g) return nullptr;
                                          // A skeleton only says which fields are wanted; their
                                          // order and punctuation are chosen here for the culture.
                                          // The generator is needed just for this step and goes
                                          // away once the pattern is known.
                                          const icu::UnicodeString schema =
                                              g->getBestPattern(velcalendarioregole::U(scheletro), e);
                                          if (U_FAILURE(e)) return nullptr;
                                          auto* f = new icu::SimpleDateFormat(schema, WTranslate::Cultura(), e);
                                          if (U_FAILURE(e)) {
                                            delete f;
                                            return nullptr;
                                          }
                                          return f;
                                        }),
      locale);
}

std::string VelCalendarioRegole::DataLunga(int64_t locale) {
  return velcalendarioregole::Scrivi(velcalendarioregole::Formattatore("D", [] {
    return icu::DateFormat::createDateInstance(icu::DateFormat::kFull, WTranslate::Cultura());
  }), locale);
}

std::string VelCalendarioRegole::DataCorta(int64_t locale) {
  return velcalendarioregole::Scrivi(velcalendarioregole::Formattatore("d", [] {
    // release hands the formatter to the cache, which becomes its owner.
    return velformatodata::Breve(false).release();
  }), locale);
}

std::string VelCalendarioRegole::OraCorta(int64_t locale) {
  // The short time shows the hour and the minute only: each minute of the day is formatted once per
  // culture and thread (a week of chips asks for it thousands of times).
  thread_local std::string cultura;
  thread_local std::vector<std::string> testi;
  const icu::Locale attuale = WTranslate::Cultura();
  // After a culture change all 1440 slots are emptied, or times in the old style would keep
  // showing.
  if (cultura != attuale.getName()) {
    cultura = attuale.getName();
    testi.assign(static_cast<size_t>(TicksPerGiorno / TicksPerMinuto), std::string());
  }
  // The second modulo keeps the index from going negative for ticks below zero.
  const int64_t nelGiorno = ((locale % TicksPerGiorno) + TicksPerGiorno) % TicksPerGiorno;
  std::string& testo = testi[static_cast<size_t>(nelGiorno / TicksPerMinuto)];
  // An empty slot means not formatted yet. Seconds are cut from the time first, so the text does
  // not depend on which moment of the minute was asked for.
  if (testo.empty())
    testo = velcalendarioregole::Scrivi(velcalendarioregole::Formattatore("t", [] {
      return icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, WTranslate::Cultura());
    }), locale - nelGiorno % TicksPerMinuto);
  return testo;
}

std::string VelCalendarioRegole::OraInvariante(int64_t locale) {
  const WDataCivile c = WTempo::Civile(locale);
  char b[8];
  // The remainders bound each number to at most three characters, sign included, so the text fits
  // the eight bytes with its terminator.
  std::snprintf(b, sizeof b, "%02d:%02d", c.Ora % 100, c.Minuto % 100);
  return b;
}

std::string VelCalendarioRegole::Maiuscola(std::string_view testo) {
  if (testo.empty()) return {};
  icu::UnicodeString u = velcalendarioregole::U(testo);
  // Moves by a whole code point, so a first character made of two UTF-16 units is not split.
  const int32_t fine = u.moveIndex32(0, 1);
  icu::UnicodeString primo = u.tempSubString(0, fine);
  // Upper case depends on the culture, as with the Turkish i, and may lengthen the text, which is
  // why the result is joined anew.
  primo.toUpper(WTranslate::Cultura());
  icu::UnicodeString r = primo + u.tempSubString(fine);
  std::string s;
  r.toUTF8String(s);
  return s;
}

std::string VelCalendarioRegole::TitoloPeriodo(VelVistaCalendario vista, int64_t giorno) {
  const auto [inizio, fine] = Intervallo(vista, giorno);
  switch (vista) {
    case VelVistaCalendario::Giorno:
      return Maiuscola(DataLunga(giorno));
    case VelVistaCalendario::Settimana: {
      const int64_t ultimo = fine - velcalendarioregole::Giorno1;
      // The year is that of the last day, so a week from December into January carries only the
      // new one.
      return MeseGiorno(inizio) + " – " + MeseGiorno(ultimo) + " " + Formatta(ultimo, "yyyy");
    }
    case VelVistaCalendario::Mese:
      // Uses `giorno` and not `inizio`, because the grid may begin in the month before.
      return Maiuscola(AnnoMese(giorno));
    case VelVistaCalendario::Agenda:
      return WTranslate::T("VistaAgenda", "Agenda");
  }
  return {};
}

void VelStatoEtichetta::Premi(double x, double y) {
  armata_ = true;
  trascina_ = false;
  x0_ = x;
  y0_ = y;
  // A target left from an earlier drag must not count for this press.
  bersaglio_.reset();
}

bool VelStatoEtichetta::Muovi(double x, double y) {
  if (!armata_) return false;
  // Each axis is compared on its own. Once the drag has begun the distance no longer matters, so
  // coming back to the start does not turn it into a click again.
  if (!trascina_ && std::abs(x - x0_) < VelCalendarioRegole::SogliaTrascinamento &&
      std::abs(y - y0_) < VelCalendarioRegole::SogliaTrascinamento)
    return false;
  trascina_ = true;
  return true;
}

VelStatoEtichetta::Esito VelStatoEtichetta::Rilascia(int64_t inizio) {
  Esito e = Esito::Nulla;
  if (armata_ && !trascina_) e = Esito::Apri;
  else if (armata_ && trascina_ && bersaglio_ && *bersaglio_ != inizio) e = Esito::Sposta;
  armata_ = false;
  trascina_ = false;
  return e;
}

// With both flags down, a release that still arrives gives Nulla, so a lost capture neither opens
// nor moves the event.
void VelStatoEtichetta::PerdiCattura() {
  armata_ = false;
  trascina_ = false;
  bersaglio_.reset();
}
