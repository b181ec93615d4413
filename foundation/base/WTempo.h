#pragma once
// Time as the stored files count it: 100-nanosecond ticks since 0001-01-01T00:00:00, a date-time with
// its kind (UTC, local, unspecified) and an instant with its offset from UTC. Local offsets come from
// the system's time zone (TZ) through localtime_r.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <stop_token>

using WTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

inline constexpr int64_t TicksPerMillisecondo = 10'000;
inline constexpr int64_t TicksPerSecondo = 10'000'000;
inline constexpr int64_t TicksPerMinuto = 600'000'000;
inline constexpr int64_t TicksPerOra = 36'000'000'000;
inline constexpr int64_t TicksPerGiorno = 864'000'000'000;
// 1970-01-01T00:00:00 in ticks.
inline constexpr int64_t TicksEpocaUnix = 621'355'968'000'000'000;
// 9999-12-31T23:59:59.9999999, the last representable tick.
inline constexpr int64_t TicksMassimi = 3'155'378'975'999'999'999;

// A civil date and time of day; Frazione is the ticks within the second (0 .. 9,999,999).
struct WDataCivile {
  int Anno = 1;
  int Mese = 1;
  int Giorno = 1;
  int Ora = 0;
  int Minuto = 0;
  int Secondo = 0;
  int32_t Frazione = 0;
  bool operator==(const WDataCivile&) const = default;
};

struct WTempo {
  static bool Bisestile(int anno) noexcept;
  static int GiorniNelMese(int anno, int mese) noexcept;  // 0 for a month outside 1..12
  // Ticks of a civil date-time; false when a field is out of range (year 1..9999, real day, ...).
  [[nodiscard]] static bool ProvaTicks(const WDataCivile& c, int64_t& ticks) noexcept;
  // As ProvaTicks, throwing WFuoriIntervallo when out of range.
  static int64_t Ticks(const WDataCivile& c);
  // The civil form of ticks (clamped to 0 .. TicksMassimi).
  static WDataCivile Civile(int64_t ticks) noexcept;
  // Day of the week, 0 = Sunday .. 6 = Saturday.
  static int GiornoSettimana(int64_t ticks) noexcept;

  static int64_t DaTimespec(const timespec& ts) noexcept;  // truncated to 100 ns
  static timespec ATimespec(int64_t ticks) noexcept;
  static int64_t DaUnixSecondi(int64_t secondi) noexcept { return TicksEpocaUnix + secondi * TicksPerSecondo; }
  static int64_t AUnixSecondi(int64_t ticks) noexcept;  // rounded down
  static int64_t DaSystemClock(std::chrono::system_clock::time_point t) noexcept;

  // Offset of the local zone from UTC, in seconds, at the given UTC instant.
  static int32_t OffsetLocale(int64_t utcTicks) noexcept;
  // UTC instant → local clock time.
  static int64_t LocaleDaUtc(int64_t utcTicks) noexcept;
  // Local clock time → UTC instant. A time skipped by a daylight-saving change (the gap) and a
  // time that occurs twice (the overlap) are both read with the zone's standard offset.
  static int64_t UtcDaLocale(int64_t localeTicks) noexcept;
  // True for a local clock time that a daylight-saving change skips.
  static bool LocaleNonValida(int64_t localeTicks) noexcept;
  // True for a local clock time that occurs twice.
  static bool LocaleAmbigua(int64_t localeTicks) noexcept;
};

enum class WTipoData : uint8_t { NonSpecificato = 0, Utc = 1, Locale = 2 };

// A date-time with its kind. Equality and order compare the ticks only (the kind is not compared).
struct WDataOra {
  int64_t Ticks = 0;
  WTipoData Tipo = WTipoData::NonSpecificato;

  static WDataOra Utc(int64_t ticks) noexcept { return {ticks, WTipoData::Utc}; }
  static WDataOra Locale(int64_t ticks) noexcept { return {ticks, WTipoData::Locale}; }
  static WDataOra AdessoUtc() noexcept;
  static WDataOra Adesso() noexcept;  // local

  // To UTC: a local or unspecified value is read as local time.
  WDataOra AUtc() const noexcept;
  // To local: a UTC or unspecified value is read as UTC.
  WDataOra ALocale() const noexcept;
  WDataCivile Civile() const noexcept { return WTempo::Civile(Ticks); }

  bool operator==(const WDataOra& o) const noexcept { return Ticks == o.Ticks; }
  std::strong_ordering operator<=>(const WDataOra& o) const noexcept { return Ticks <=> o.Ticks; }
};

// A clock time with its offset from UTC. Equality and order compare the instant.
struct WDataOraOffset {
  int64_t Ticks = 0;         // clock time at the offset
  int32_t OffsetMinuti = 0;  // -840 .. 840

  int64_t UtcTicks() const noexcept { return Ticks - int64_t(OffsetMinuti) * TicksPerMinuto; }
  static WDataOraOffset DaUtc(int64_t utcTicks, int32_t offsetMinuti) noexcept {
    return {utcTicks + int64_t(offsetMinuti) * TicksPerMinuto, offsetMinuti};
  }
  // The instant with the local zone's offset at that instant.
  static WDataOraOffset LocaleDaUtc(int64_t utcTicks) noexcept;
  static WDataOraOffset AdessoUtc() noexcept;
  static WDataOraOffset Adesso() noexcept;  // with the local offset
  WDataOraOffset ALocale() const noexcept { return LocaleDaUtc(UtcTicks()); }
  WDataOraOffset AUtc() const noexcept { return {UtcTicks(), 0}; }

  bool operator==(const WDataOraOffset& o) const noexcept { return UtcTicks() == o.UtcTicks(); }
  std::strong_ordering operator<=>(const WDataOraOffset& o) const noexcept {
    return UtcTicks() <=> o.UtcTicks();
  }
};

// Where code asks the time: the system clock, or a test's clock.
class WOrologio {
 public:
  virtual ~WOrologio() = default;
  virtual int64_t UtcTicks() const = 0;
  virtual std::chrono::steady_clock::time_point Monotono() const = 0;
  // Waits until Monotono() reaches `fino` or the token stops; false when the token stopped first.
  // This one sleeps in real time for what is left and reads the clock again; a test clock that
  // moves on its own command wakes its waiters when it moves.
  virtual bool Attendi(std::chrono::steady_clock::time_point fino, std::stop_token st) const;
  // The real clock (a process-wide instance).
  static const WOrologio& Sistema();
};

// A clock that moves only when told to; both readings advance together.
class WOrologioFinto : public WOrologio {
 public:
  explicit WOrologioFinto(int64_t utcTicks = TicksEpocaUnix) : utc_(utcTicks) {}
  int64_t UtcTicks() const override;
  std::chrono::steady_clock::time_point Monotono() const override;
  void Imposta(int64_t utcTicks);
  void Avanza(std::chrono::nanoseconds d);
  // Returns once Avanza has brought the monotonic reading to `fino`, or the token stopped.
  bool Attendi(std::chrono::steady_clock::time_point fino, std::stop_token st) const override;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable_any mosso_;
  int64_t utc_;
  std::chrono::steady_clock::duration mono_{};
};
