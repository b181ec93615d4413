/*
 * Converts UTC ticks to local ticks, keeping the last day's offset between calls.
 */
#include "foundation/base/WFusoLocale.h"

#include "foundation/base/WTempo.h"

int64_t WFusoLocale::LocaleDaUtc(int64_t utcTicks) noexcept {
  int64_t giorno = utcTicks / TicksPerGiorno;
  // Division truncates toward zero; this makes it a floor, so tick -1 falls in day -1, not 0.
  if (utcTicks % TicksPerGiorno < 0) --giorno;
  if (giorno != giorno_) {
    giorno_ = giorno;
    const int64_t inizio = giorno * TicksPerGiorno;
    offset_ = WTempo::OffsetLocale(inizio);
    uniforme_ = WTempo::OffsetLocale(inizio + TicksPerGiorno - TicksPerSecondo) == offset_;
  }
  return uniforme_ ? utcTicks + int64_t(offset_) * TicksPerSecondo : WTempo::LocaleDaUtc(utcTicks);
}
