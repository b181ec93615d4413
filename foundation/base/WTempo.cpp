/*
 * Converts between 100 ns tick counts, civil dates, Unix time and local clock time, and supplies
 * the clocks that other code reads and waits on. Civil dates pass through a day count relative to
 * 1970, which is then shifted to the year 1 origin of the ticks. Going from UTC to local takes one
 * localtime_r lookup; the way back has to search, since a clock time may match no instant or two.
 * Waits compare the monotonic reading, so setting the UTC time does not end them.
 */
#include "foundation/base/WTempo.h"

#include <time.h>

#include "foundation/base/WErrore.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t GiorniDaCivile(int64_t y, unsigned m, unsigned d) noexcept {
  // Years start in March here, which puts the leap day last. 1970-01-01 becomes year 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399, not a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr void CivileDaGiorni(int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. Day 1460 is the leap day closing year 3, but 1460 /
  // 365 would already give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t GiorniEpocaUnix = 719162;  // days from 0001-01-01 to 1970-01-01

// Rounds toward minus infinity, where plain division would put the tick just before 1970 in second
// 0 instead of second -1.
int64_t FloorDiv(int64_t a, int64_t b) noexcept {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct OffsetInfo {
  int32_t offset;
  bool dst;
};

OffsetInfo InfoLocale(int64_t utcSecondi) noexcept {
  time_t t = static_cast<time_t>(utcSecondi);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return {0, false};
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_isdst > 0};
}

void AssicuraTz() noexcept {
  // localtime_r is not required to read TZ by itself, so the zone is loaded once before the first
  // lookup.
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

// Candidates for the UTC instant of a local clock time, in seconds.
struct Candidati {
  int n = 0;
  int32_t off[2]{};
  bool dst[2]{};
  OffsetInfo prima{}, dopo{};
};

// Tries the offsets in force a day before and a day after, and keeps those that still hold at the
// instant they produce. With a change from +1h to +2h at 01:00 UTC, 02:30 fits neither (n = 0);
// with the change back at 01:00 UTC, it fits both (n = 2).
Candidati CercaCandidati(int64_t localeSecondi) noexcept {
  AssicuraTz();
  Candidati c;
  c.prima = InfoLocale(localeSecondi - 86400);
  c.dopo = InfoLocale(localeSecondi + 86400);
  for (const OffsetInfo& o : {c.prima, c.dopo}) {
    // Without this, an ordinary day with one offset on both sides would count as an overlap.
    if (c.n == 1 && c.off[0] == o.offset) continue;
    OffsetInfo r = InfoLocale(localeSecondi - o.offset);
    if (r.offset == o.offset) {
      c.off[c.n] = o.offset;
      c.dst[c.n] = r.dst;
      ++c.n;
    }
  }
  return c;
}

}  // namespace

bool WTempo::Bisestile(int anno) noexcept {
  return (anno % 4 == 0 && anno % 100 != 0) || anno % 400 == 0;
}

int WTempo::GiorniNelMese(int anno, int mese) noexcept {
  static constexpr int giorni[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mese < 1 || mese > 12) return 0;
  return mese == 2 && Bisestile(anno) ? 29 : giorni[mese - 1];
}

// On false, `ticks` is left untouched. The month is checked before it is used to look up the day
// limit, and second 60 is refused.
bool WTempo::ProvaTicks(const WDataCivile& c, int64_t& ticks) noexcept {
  if (c.Anno < 1 || c.Anno > 9999 || c.Mese < 1 || c.Mese > 12) return false;
  if (c.Giorno < 1 || c.Giorno > GiorniNelMese(c.Anno, c.Mese)) return false;
  if (c.Ora < 0 || c.Ora > 23 || c.Minuto < 0 || c.Minuto > 59 || c.Secondo < 0 || c.Secondo > 59) return false;
  if (c.Frazione < 0 || c.Frazione >= TicksPerSecondo) return false;
  int64_t giorni = GiorniDaCivile(c.Anno, static_cast<unsigned>(c.Mese), static_cast<unsigned>(c.Giorno)) +
                   GiorniEpocaUnix;
  ticks = giorni * TicksPerGiorno + c.Ora * TicksPerOra + c.Minuto * TicksPerMinuto +
          c.Secondo * TicksPerSecondo + c.Frazione;
  return true;
}

int64_t WTempo::Ticks(const WDataCivile& c) {
  int64_t t = 0;
  if (!ProvaTicks(c, t)) throw WFuoriIntervallo("data o ora fuori dall'intervallo valido");
  return t;
}

WDataCivile WTempo::Civile(int64_t ticks) noexcept {
  if (ticks < 0) ticks = 0;
  if (ticks > TicksMassimi) ticks = TicksMassimi;
  WDataCivile c;
  int64_t giorni = ticks / TicksPerGiorno;
  int64_t resto = ticks % TicksPerGiorno;
  // The day count starts at year 1, while the helper expects days from 1970.
  CivileDaGiorni(giorni - GiorniEpocaUnix, c.Anno, c.Mese, c.Giorno);
  c.Ora = static_cast<int>(resto / TicksPerOra);
  resto %= TicksPerOra;
  c.Minuto = static_cast<int>(resto / TicksPerMinuto);
  resto %= TicksPerMinuto;
  c.Secondo = static_cast<int>(resto / TicksPerSecondo);
  c.Frazione = static_cast<int32_t>(resto % TicksPerSecondo);
  return c;
}

// The Unix epoch is day 719162, and 719163 % 7 = 4, a Thursday.
int WTempo::GiornoSettimana(int64_t ticks) noexcept {
  // 0001-01-01 was a Monday.
  return static_cast<int>((FloorDiv(ticks, TicksPerGiorno) + 1) % 7);
}

int64_t WTempo::DaTimespec(const timespec& ts) noexcept {
  return TicksEpocaUnix + static_cast<int64_t>(ts.tv_sec) * TicksPerSecondo + ts.tv_nsec / 100;
}

timespec WTempo::ATimespec(int64_t ticks) noexcept {
  int64_t rel = ticks - TicksEpocaUnix;
  timespec ts{};
  // Rounding down keeps tv_nsec non-negative before 1970: one tick earlier gives tv_sec -1 and
  // tv_nsec 999,999,900.
  ts.tv_sec = static_cast<time_t>(FloorDiv(rel, TicksPerSecondo));
  ts.tv_nsec = static_cast<long>((rel - static_cast<int64_t>(ts.tv_sec) * TicksPerSecondo) * 100);
  return ts;
}

int64_t WTempo::AUnixSecondi(int64_t ticks) noexcept {
  return FloorDiv(ticks - TicksEpocaUnix, TicksPerSecondo);
}

int64_t WTempo::DaSystemClock(std::chrono::system_clock::time_point t) noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return TicksEpocaUnix + FloorDiv(ns, 100);
}

int32_t WTempo::OffsetLocale(int64_t utcTicks) noexcept {
  AssicuraTz();
  return InfoLocale(AUnixSecondi(utcTicks)).offset;
}

int64_t WTempo::LocaleDaUtc(int64_t utcTicks) noexcept {
  return utcTicks + int64_t(OffsetLocale(utcTicks)) * TicksPerSecondo;
}

int64_t WTempo::UtcDaLocale(int64_t localeTicks) noexcept {
  // Whole seconds suffice to find the offset; it is subtracted from the full ticks, so the
  // fraction survives.
  int64_t sec = AUnixSecondi(localeTicks);
  Candidati c = CercaCandidati(sec);
  int32_t off;
  if (c.n == 1) {
    off = c.off[0];
  } else if (c.n == 2) {
    // Takes the first candidate outside daylight-saving time, or the earlier offset if both are
    // inside it.
    off = !c.dst[0] ? c.off[0] : (!c.dst[1] ? c.off[1] : c.off[0]);
  } else {
    // In the gap: the standard offset, i.e. the one that is not daylight-saving time.
    off = !c.prima.dst ? c.prima.offset : (!c.dopo.dst ? c.dopo.offset : c.prima.offset);
  }
  return localeTicks - int64_t(off) * TicksPerSecondo;
}

bool WTempo::LocaleNonValida(int64_t localeTicks) noexcept {
  return CercaCandidati(AUnixSecondi(localeTicks)).n == 0;
}

bool WTempo::LocaleAmbigua(int64_t localeTicks) noexcept {
  return CercaCandidati(AUnixSecondi(localeTicks)).n == 2;
}

WDataOra WDataOra::AdessoUtc() noexcept { return Utc(WTempo::DaSystemClock(std::chrono::system_clock::now())); }

WDataOra WDataOra::Adesso() noexcept { return AdessoUtc().ALocale(); }

WDataOra WDataOra::AUtc() const noexcept {
  if (Tipo == WTipoData::Utc) return *this;
  return Utc(WTempo::UtcDaLocale(Ticks));
}

WDataOra WDataOra::ALocale() const noexcept {
  if (Tipo == WTipoData::Locale) return *this;
  return Locale(WTempo::LocaleDaUtc(Ticks));
}

WDataOraOffset WDataOraOffset::LocaleDaUtc(int64_t utcTicks) noexcept {
  // Seconds in the zone's offset are dropped, but DaUtc builds the clock time from the same
  // minutes, so the instant stays exact.
  return DaUtc(utcTicks, WTempo::OffsetLocale(utcTicks) / 60);
}

WDataOraOffset WDataOraOffset::AdessoUtc() noexcept { return {WDataOra::AdessoUtc().Ticks, 0}; }

WDataOraOffset WDataOraOffset::Adesso() noexcept { return LocaleDaUtc(WDataOra::AdessoUtc().Ticks); }

namespace {
class OrologioSistema final : public WOrologio {
 public:
  int64_t UtcTicks() const override { return WTempo::DaSystemClock(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point Monotono() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

bool WOrologio::Attendi(std::chrono::steady_clock::time_point fino, std::stop_token st) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  for (;;) {
    // Tested before the time, so a stopped token wins even when `fino` has passed.
    if (st.stop_requested()) return false;
    const auto ora = Monotono();
    if (ora >= fino) return true;
    // Nothing notifies `cv`: only the time or the token ends this wait.
    cv.wait_for(l, st, fino - ora, [] { return false; });
  }
}

const WOrologio& WOrologio::Sistema() {
  // Never destroyed: a thread still running while the process exits (a worker's last job) may read
  // the clock after the static objects' destructors have run.
  static const OrologioSistema* const istanza = new OrologioSistema;
  return *istanza;
}

int64_t WOrologioFinto::UtcTicks() const {
  std::lock_guard g(m_);
  return utc_;
}

std::chrono::steady_clock::time_point WOrologioFinto::Monotono() const {
  std::lock_guard g(m_);
  return std::chrono::steady_clock::time_point(mono_);
}

// Leaves mono_ alone: waiters wake, find their deadline no nearer and sleep on.
void WOrologioFinto::Imposta(int64_t utcTicks) {
  {
    std::lock_guard g(m_);
    utc_ = utcTicks;
  }
  mosso_.notify_all();
}

void WOrologioFinto::Avanza(std::chrono::nanoseconds d) {
  {
    std::lock_guard g(m_);
    utc_ += d.count() / 100;
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Notifies after the lock is released, so that a woken waiter can take m_ at once.
  mosso_.notify_all();
}

bool WOrologioFinto::Attendi(std::chrono::steady_clock::time_point fino, std::stop_token st) const {
  std::unique_lock l(m_);
  // The wait releases m_ while asleep, which lets Avanza move the clock. It returns the
  // condition's final value, so a deadline already reached gives true even with a stopped token.
  return mosso_.wait(l, st, [&] { return std::chrono::steady_clock::time_point(mono_) >= fino; });
}
