#pragma once
// The local zone's offset for many instants in a row, asked of the zone once per day.

#include <cstdint>

// The local zone's offset for many instants in a row (a folder's dates, newest first): a UTC day
// whose first and last second have the same offset gives it to every instant in it, so the zone is
// asked twice per day rather than once per instant; a day with a change is asked instant by
// instant. One per thread (it keeps the last day asked).
class WFusoLocale {
 public:
  // As WTempo::LocaleDaUtc.
  int64_t LocaleDaUtc(int64_t utcTicks) noexcept;

 private:
  int64_t giorno_ = INT64_MIN;
  int32_t offset_ = 0;
  bool uniforme_ = false;
};
