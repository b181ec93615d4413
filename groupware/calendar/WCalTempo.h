#pragma once
// iCalendar DATE and DATE-TIME values as written (a wall-clock reading plus how to read it) and
// DURATION values. Wall-clock readings and durations are counts of 100-nanosecond ticks (readings
// from 0001-01-01 00:00); an absolute instant is a WDataOraOffset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/WTempo.h"

class WICalComponente;
class WICalProprieta;
class WCalFusi;

struct WCalTempo {
  int64_t Muro = 0;                 // reading to the second, no zone attached
  std::optional<std::string> Tzid;  // none for UTC values and dates
  bool Utc = false;
  bool SoloData = false;

  bool operator==(const WCalTempo&) const = default;

  // The value of a text, or none (blank, unreadable, fractions, offsets, out-of-range fields).
  // tzid is attached to zoned date-times only.
  static std::optional<WCalTempo> Analizza(std::string_view testo, const std::optional<std::string>& tzid = {});
  // None for a missing property; otherwise its value read with its TZID parameter.
  static std::optional<WCalTempo> DaProprieta(const WICalProprieta* p);
  static WCalTempo Data(int64_t muro) { return {muro - muro % TicksPerGiorno, std::nullopt, false, true}; }

  // "yyyyMMdd" for a date, "yyyyMMdd'T'HHmmss" (and "Z" for UTC) otherwise.
  std::string Valore() const;
  // Writes the value as the only property of that name (VALUE=DATE or TZID as needed).
  WICalProprieta& ScriviIn(WICalComponente& c, std::string_view nome) const;

  // The absolute instant: UTC values as UTC, zoned values through fusi (when given: a repeated
  // reading is its first occurrence, a skipped one takes the offset before the gap, whether the zone
  // is defined in the object or known to the system), everything else in the local zone (a repeated
  // local time counts as standard, a skipped one gets the standard offset). An offset with seconds is rounded to the minute; an offset beyond 14 hours either way
  // throws WArgomentoNonValido.
  WDataOraOffset Assoluto(WCalFusi* fusi) const;
};

struct WCalDurata {
  // (success, ticks); on failure the duration is zero. A sum beyond the range of a duration fails.
  static std::pair<bool, int64_t> Analizza(std::string_view testo);
  // The DURATION text ("PT0S", "P1D", "-PT15M", ...); fractions of a second are dropped.
  static std::string Scrivi(int64_t durata);
};

// "yyyyMMdd'T'HHmmss" of a reading (digits only, culture-invariant).
std::string WCalTesto(int64_t muro);
// An offset in seconds as an instant's whole minutes: rounded to the nearest minute; throws
// WArgomentoNonValido beyond 14 hours either way.
int32_t WCalMinutiScarto(int64_t secondi);
