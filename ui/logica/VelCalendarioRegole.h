#pragma once
// The calendar tab's rules without the toolkit: the periods of the four views and their steps, the
// occurrences a day shows, the side-by-side layout of overlapping events in a day column, where a
// dragged event lands, the event editor's time box and its next reminder, the reminder pop-up's
// when-line, the press/drag state of an event chip, and the dates written in the interface culture.
//
// Times are local readings in ticks (WTempo); a "day" is the reading at its 00:00. Every function is
// pure and may be called from any thread; the formatting ones read WTranslate's culture.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groupware/calservizio/VelCalendario.h"

enum class VelVistaCalendario : int32_t { Giorno = 0, Settimana = 1, Mese = 2, Agenda = 3 };

// One event box of a day column: its start and end minute within the day.
struct VelBloccoGiorno {
  double Minuti = 0;
  double Fine = 0;
};

// Where an event box goes: column `Colonna` of the `Colonne` columns of its cluster.
struct VelPostoGiorno {
  int Colonna = 0;
  int Colonne = 1;
  bool operator==(const VelPostoGiorno&) const = default;
};

struct VelRettangoloEvento {
  double X = 0, Y = 0, Larghezza = 0, Altezza = 0;
  bool operator==(const VelRettangoloEvento&) const = default;
};

class VelCalendarioRegole {
 public:
  static constexpr double PixelPerOra = 48;
  static constexpr double PixelPerMinuto = 0.8;
  static constexpr double AltezzaGiorno = 1152;
  // Pixels the pointer must move, across or down, before a pressed chip drags.
  static constexpr int SogliaTrascinamento = 6;
  // The calendar palette, given in turn to new calendars and offered as event colours.
  static const std::array<std::string_view, 8> Tavolozza;

  // --- periods ---
  static int64_t Giorno(int64_t ticks) { return ticks - ticks % TicksPerGiornoLocale; }
  // The Monday on or before the day.
  static int64_t Lunedi(int64_t giorno);
  // The day one step away (direzione −1 or +1): a day, a week, a month (day clamped to the target
  // month's length) or 30 days.
  static int64_t Sposta(VelVistaCalendario vista, int64_t giorno, int direzione);
  // The period shown around the day: [start, end).
  static std::pair<int64_t, int64_t> Intervallo(VelVistaCalendario vista, int64_t giorno);
  // The view named by a stored setting: the member name ("Mese") or number ("2"), case-sensitive;
  // the week for anything else.
  static VelVistaCalendario VistaDaTesto(std::string_view testo);
  static std::string NomeVista(VelVistaCalendario vista);
  // Minutes of the day rounded up to a multiple of 30 (an exact half hour stays).
  static int ProssimaMezzOra(int64_t adessoLocale);
  // Start proposed by "Nuovo evento": today at the next half hour, another day at 9:00.
  static int64_t InizioNuovoEvento(int64_t giorno, int64_t adessoLocale);
  // A timed occurrence of 24 hours or more, drawn in the all-day row.
  static bool Lungo(const VelOccorrenza& o);

  // --- contents ---
  // The occurrences that touch the day (GiornoInizio ≤ day ≤ GiornoFine), all-day first, then by
  // start, keeping the list's order otherwise.
  static std::vector<VelOccorrenza> DelGiorno(const std::vector<VelOccorrenza>& righe, int64_t giorno);
  // The box of a timed (not long) occurrence in the day's column, or none when it does not meet the
  // day: from max(0, start) to max(min(end, 1440), start + 20) minutes.
  static std::optional<VelBloccoGiorno> BloccoNelGiorno(const VelOccorrenza& o, int64_t giorno);
  // Column and column count of each box, in the order given: sorted by start (longer first on equal
  // starts), split into clusters of boxes that overlap in a chain, first-fit columns per cluster.
  static std::vector<VelPostoGiorno> Disponi(const std::vector<VelBloccoGiorno>& blocchi);
  // The box's place in a column `larghezza` pixels wide.
  static VelRettangoloEvento Rettangolo(const VelBloccoGiorno& b, const VelPostoGiorno& p, double larghezza);
  // The start minute where a timed chip lands: the pointer's minute less the grip, rounded to a
  // quarter hour (halves to even), kept within 0..1425.
  static int MinutoDiArrivo(double minutoSotto, double presa);
  // The half hour under a vertical position in a day column: floor(y / 24) × 30.
  static int MezzOraSotto(double y);

  // --- event editor ---
  // Minutes of a time written in the time box: "9", "09", "9:30", "9.30", "930", "0930", "14:05";
  // none for anything else and for 24:00 or later.
  static std::optional<int> LeggiOra(std::string_view testo);
  // Lead time of a reminder row added with the button, given the minutes of the existing rows and
  // the offered choices in order.
  static int ProssimoAnticipo(const std::vector<int>& righe, const std::vector<int>& offerti);

  // --- reminders ---
  // "tra 15 minuti · 10:00 · Sala", "domani · 08:30", "Tutto il giorno"...
  static std::string Quando(const VelOccorrenza& o, int64_t adessoLocale);
  // Banker's rounding of a non-negative value.
  static int64_t ArrotondaPari(double x);

  // --- tasks ---
  // The band of a stored priority: 0 none, 1 high (1..4), 5 medium, 9 low (6..9); none for other
  // values, which the card keeps as they are.
  static int BandaPriorita(int32_t priorita);
  // The priority to store after the card chose `banda`: the stored value while its band is still
  // the chosen one.
  static int32_t PrioritaDaSalvare(int32_t memorizzata, int banda);

  // --- culture formats (WTranslate::Cultura) ---
  // A local reading in an ICU pattern ("EEE d MMM").
  static std::string Formatta(int64_t locale, std::string_view schema);
  // A local reading through a skeleton ("MMMMd", "yMMMM"): the culture's own pattern for it.
  static std::string FormattaScheletro(int64_t locale, std::string_view scheletro);
  static std::string DataLunga(int64_t locale);    // the culture's full date
  static std::string DataCorta(int64_t locale);    // the culture's short date
  static std::string OraCorta(int64_t locale);     // the culture's short time
  // The label of hour `ora` (0..23) in the day grid's first column: the culture's short time of its
  // full hour, in the culture's digits, as the events' own times are written.
  static std::string EtichettaOra(int ora) { return OraCorta(TicksEpocaUnix + ora * TicksPerOra); }
  static std::string MeseGiorno(int64_t locale) { return FormattaScheletro(locale, "MMMMd"); }
  static std::string AnnoMese(int64_t locale) { return FormattaScheletro(locale, "yMMMM"); }
  static std::string OraInvariante(int64_t locale);  // "HH:mm"
  // The first character upper-cased in the interface culture, the rest unchanged.
  static std::string Maiuscola(std::string_view testo);
  // The title of the period shown.
  static std::string TitoloPeriodo(VelVistaCalendario vista, int64_t giorno);

 private:
  static constexpr int64_t TicksPerGiornoLocale = 864'000'000'000;
};

// The press/drag state of one event chip: idle → armed (left press) → dragging (6 pixels across or
// down) → idle (release or lost capture). Positions are in one fixed frame (the calendar view's).
class VelStatoEtichetta {
 public:
  enum class Esito { Nulla, Apri, Sposta };

  bool Armata() const { return armata_; }
  bool Trascina() const { return trascina_; }

  // A left press: armed, not dragging, no target.
  void Premi(double x, double y);
  // A move: true when the chip is (now) dragging and the drop target must be asked.
  bool Muovi(double x, double y);
  // The drop target's answer during a drag.
  void Bersaglio(std::optional<int64_t> istante) { bersaglio_ = istante; }
  std::optional<int64_t> BersaglioAttuale() const { return bersaglio_; }
  // A release: Apri after a press that never dragged, Sposta after a drag onto a target other than
  // `inizio` (the span is BersaglioAttuale − inizio), else Nulla. Back to idle.
  Esito Rilascia(int64_t inizio);
  // The capture ended without a release: back to idle, nothing done.
  void PerdiCattura();

 private:
  bool armata_ = false;
  bool trascina_ = false;
  double x0_ = 0, y0_ = 0;
  std::optional<int64_t> bersaglio_;
};
