#pragma once
// RRULE values and their expansion. The expansion works in wall-clock readings (ticks from
// 0001-01-01, as WCalTempo.Muro), one day at a time, and is lazy: WRecurrence hands out one start
// per call. Supported: YEARLY, MONTHLY, WEEKLY, DAILY with INTERVAL, COUNT, UNTIL, BYMONTH,
// BYMONTHDAY, BYYEARDAY, BYDAY (with ordinals), BYSETPOS and WKST; every start keeps the time of
// day of the first start; any other frequency yields the first start alone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groupware/calendar/WCalTempo.h"

class WRecurrenceRule {
 public:
  std::string Frequenza = "DAILY";
  int32_t Intervallo = 1;
  std::optional<int32_t> Conteggio;
  std::optional<WCalTempo> Fino;
  std::vector<int> Mesi;
  std::vector<int> GiorniMese;
  std::vector<int> GiorniAnno;
  std::vector<std::pair<int, int>> Giorni;  // (ordinal, weekday 0 = Sunday)
  std::vector<int> Posizioni;
  int InizioSettimana = 1;  // Monday

  static constexpr std::array<const char*, 7> Sigle{"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

  // The rule of an RRULE text, or none when it has no FREQ part.
  static std::optional<WRecurrenceRule> Analizza(std::string_view testo);
  std::string ToString() const;

  bool operator==(const WRecurrenceRule&) const = default;
};

// One expansion. Construct with the rule, the first start S, the exclusive end E, the maximum M and
// an optional inclusive limit L (without L, the rule's UNTIL: for a date the end of that day).
//
// Window start (optional, `da`): starts before it are not handed out and do not count toward M
// (COUNT still counts them); for a rule without COUNT the periods that end before it are skipped
// without being walked. The first start S is always handed out (when before E and not after L), so
// a maximum of 1 still gives the first start of a series.
//
// Periods stop before leaving year 9999, and after 5000 periods in a row without a candidate day.
class WRecurrence {
 public:
  WRecurrence(const WRecurrenceRule& regola, int64_t inizio, int64_t fine, int64_t massimo,
              std::optional<int64_t> limite = std::nullopt, std::optional<int64_t> da = std::nullopt);

  // The lazy sequence of starts as a list (for callers that want them all).
  static std::vector<int64_t> Espandi(const WRecurrenceRule& regola, int64_t inizio, int64_t fine, int64_t massimo,
                                      std::optional<int64_t> limite = std::nullopt,
                                      std::optional<int64_t> da = std::nullopt);

  // The next start; false when the sequence has ended.
  bool Prossimo(int64_t& inizio);

  // Whether a day (a reading at midnight) belongs to the rule, given the working lists.
  static bool Passa(int64_t giorno, const WRecurrenceRule& regola, const std::vector<int>& mesi,
                    const std::vector<int>& giorniMese, const std::vector<std::pair<int, int>>& giorni);

 private:
  bool NuovoPeriodo();
  bool AvanzaPeriodo();

  WRecurrenceRule regola_;
  int64_t s_, e_, m_;
  std::optional<int64_t> l_, da_;
  int64_t conteggio_ = 0;  // starts counted toward COUNT
  int64_t prodotti_ = 0;   // starts counted toward the maximum
  int stato_ = 0;          // 0 first start pending, 1 periods, 2 ended
  int64_t oraDelGiorno_ = 0;
  int64_t periodo_ = 0;      // first day of the period (day number)
  int anno_ = 1, mese_ = 1;  // of the period, for YEARLY and MONTHLY
  int64_t vuoti_ = 0;
  bool esaurito_ = false;
  std::vector<int> mesi_, giorniMese_;
  std::vector<std::pair<int, int>> giorni_;
  std::vector<int64_t> candidati_;
  size_t prossimo_ = 0;
};
