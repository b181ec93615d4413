/*
 * Converts iCalendar dates, date-times and durations between text and ticks. A parsed value keeps
 * its wall-clock reading as written, with marks for date only, UTC or a TZID; no zone conversion
 * happens here. Writing uses the same marks to choose the value's form and its parameters, so a
 * value read and written again keeps its kind. Text that cannot be read is reported through the
 * return value, while an offset out of range throws.
 */
#include "groupware/calendar/WCalTempo.h"

#include <cstdio>
#include <limits>

#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calendar/WICal.h"

namespace {

// Reads exactly n digits from position da. On failure valore is left untouched.
bool Cifre(std::string_view s, size_t da, size_t n, int& valore) {
  if (da + n > s.size()) return false;
  int v = 0;
  for (size_t i = da; i < da + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  valore = v;
  return true;
}

}  // namespace

std::optional<WCalTempo> WCalTempo::Analizza(std::string_view testo, const std::optional<std::string>& tzid) {
  std::string_view t = WRifila(testo);
  if (t.empty()) return std::nullopt;
  WDataCivile c;
  // Eight characters can only be a date. The tzid argument is dropped, since a date belongs to no
  // zone.
  if (t.size() == 8) {
    if (!Cifre(t, 0, 4, c.Anno) || !Cifre(t, 4, 2, c.Mese) || !Cifre(t, 6, 2, c.Giorno)) return std::nullopt;
    int64_t ticks;
    if (!WTempo::ProvaTicks(c, ticks)) return std::nullopt;
    return WCalTempo{ticks, std::nullopt, false, true};
  }
  bool utc = false;
  // The Z goes before the length check, so the lengths below are 13 without seconds
  // ("20250310T0900") and 15 with them.
  if (t.back() == 'Z' || t.back() == 'z') {
    utc = true;
    t.remove_suffix(1);
  }
  if (t.size() != 13 && t.size() != 15) return std::nullopt;
  if (!Cifre(t, 0, 4, c.Anno) || !Cifre(t, 4, 2, c.Mese) || !Cifre(t, 6, 2, c.Giorno) || t[8] != 'T' ||
      !Cifre(t, 9, 2, c.Ora) || !Cifre(t, 11, 2, c.Minuto))
    return std::nullopt;
  if (t.size() == 15 && !Cifre(t, 13, 2, c.Secondo)) return std::nullopt;
  // Second 60 is refused, so a leap second makes the value unreadable.
  if (c.Ora > 23 || c.Minuto > 59 || c.Secondo > 59) return std::nullopt;
  int64_t ticks;
  if (!WTempo::ProvaTicks(c, ticks)) return std::nullopt;
  // A trailing Z wins over a TZID parameter, so a value does not carry both.
  return WCalTempo{ticks, utc ? std::nullopt : tzid, utc, false};
}

std::optional<WCalTempo> WCalTempo::DaProprieta(const WICalProprieta* p) {
  if (!p) return std::nullopt;
  std::optional<std::string> tzid;
  if (const std::string* z = p->Parametro("TZID")) tzid = *z;
  return Analizza(p->Valore, tzid);
}

// Gives the 15-character form that Analizza accepts, without a zone mark: callers add the Z for
// UTC. Fractions of a second are lost.
std::string WCalTesto(int64_t muro) {
  WDataCivile c = WTempo::Civile(muro);
  char b[32];
  std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02d", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto, c.Secondo);
  return b;
}

std::string WCalTempo::Valore() const {
  if (SoloData) {
    WDataCivile c = WTempo::Civile(Muro);
    char b[16];
    std::snprintf(b, sizeof b, "%04d%02d%02d", c.Anno, c.Mese, c.Giorno);
    return b;
  }
  std::string s = WCalTesto(Muro);
  if (Utc) s.push_back('Z');
  return s;
}

// VALUE=DATE and TZID exclude each other, and a UTC value gets neither because its Z already says
// it. A floating value is written without parameters.
WICalProprieta& WCalTempo::ScriviIn(WICalComponente& c, std::string_view nome) const {
  std::vector<std::pair<std::string, std::string>> parametri;
  if (SoloData)
    parametri.emplace_back("VALUE", "DATE");
  else if (Tzid && !Utc)
    parametri.emplace_back("TZID", *Tzid);
  return c.Imposta(nome, Valore(), parametri);
}

int32_t WCalMinutiScarto(int64_t secondi) {
  if (secondi > 14 * 3600 || secondi < -14 * 3600)
    throw WArgomentoNonValido("scarto dal fuso orario fuori intervallo: " + std::to_string(secondi) + " secondi");
  // Rounds to the nearest minute, halves away from zero. Division truncates towards zero, so the
  // negative side is computed on the positive amount: 2996 gives 50 and -2996 gives -50.
  int64_t m = secondi >= 0 ? (secondi + 30) / 60 : -((-secondi + 30) / 60);
  return static_cast<int32_t>(m);
}

// ---- Durations ----

std::pair<bool, int64_t> WCalDurata::Analizza(std::string_view testo) {
  std::string t = WAscii::Maiuscolo(WRifila(testo));
  if (t.empty()) return {false, 0};
  size_t i = 0;
  bool negativo = false;
  if (t[0] == '+' || t[0] == '-') {
    negativo = t[0] == '-';
    ++i;
  }
  if (i >= t.size() || t[i] != 'P') return {false, 0};
  ++i;
  int64_t somma = 0;
  int32_t numero = 0;
  bool cifre = false;
  bool tempo = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      // A number too large for 32 bits rejects the whole duration.
      if (__builtin_mul_overflow(numero, 10, &numero) || __builtin_add_overflow(numero, c - '0', &numero))
        return {false, 0};
      cifre = true;
      continue;
    }
    if (c == 'T') {
      // From here on H, M and S count as time units; before the T they add nothing, so "P1M" reads
      // as zero.
      tempo = true;
      continue;
    }
    // Each unit letter needs its own digits: "PD" is rejected.
    if (!cifre) return {false, 0};
    int64_t unita = 0;
    switch (c) {
      case 'D':
        unita = TicksPerGiorno;
        break;
      case 'W':
        unita = 7 * TicksPerGiorno;
        break;
      case 'H':
        unita = tempo ? TicksPerOra : 0;
        break;
      case 'M':
        unita = tempo ? TicksPerMinuto : 0;
        break;
      case 'S':
        unita = tempo ? TicksPerSecondo : 0;
        break;
      default:
        break;
    }
    int64_t parte;
    if (__builtin_mul_overflow(static_cast<int64_t>(numero), unita, &parte) ||
        __builtin_add_overflow(somma, parte, &somma))
      return {false, 0};
    numero = 0;
    cifre = false;
  }
  // "-P1DT2H30M" adds one day, two hours and 30 minutes, then negates the sum. The sum is not
  // negative before this, so the negation cannot overflow.
  return {true, negativo ? -somma : somma};
}

std::string WCalDurata::Scrivi(int64_t durata) {
  std::string s;
  uint64_t v;
  if (durata < 0) {
    s.push_back('-');
    // Negating as unsigned also works for the lowest int64_t, whose positive counterpart does not
    // fit in int64_t.
    v = uint64_t(0) - static_cast<uint64_t>(durata);
  } else {
    v = static_cast<uint64_t>(durata);
  }
  v -= v % TicksPerSecondo;
  s.push_back('P');
  uint64_t giorni = v / TicksPerGiorno;
  uint64_t resto = v % TicksPerGiorno;
  if (giorni > 0) s += std::to_string(giorni) + "D";
  // The T is written only when a time part follows: two days give "P2D" and 90 minutes give
  // "PT1H30M". Zero needs at least one unit, so it becomes "PT0S".
  if (resto > 0 || v == 0) {
    s.push_back('T');
    uint64_t ore = resto / TicksPerOra, minuti = resto % TicksPerOra / TicksPerMinuto,
             secondi = resto % TicksPerMinuto / TicksPerSecondo;
    if (ore > 0) s += std::to_string(ore) + "H";
    if (minuti > 0) s += std::to_string(minuti) + "M";
    if (secondi > 0 || v == 0) s += std::to_string(secondi) + "S";
  }
  return s;
}
