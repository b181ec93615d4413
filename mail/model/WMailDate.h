#pragma once
// Dates of "Date" headers: tolerant reading (RFC 5322 with the obsolete forms real mail carries,
// then a general fallback for ISO 8601 and similar texts) and the RFC 5322 form for writing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/WTempo.h"

struct WMailDate {
  // The date of a header value, or nothing when the text is empty or neither reading succeeds.
  // Never fails. Numeric zones beyond ±14 hours and unknown zone names count as UTC.
  [[nodiscard]] static std::optional<WDataOraOffset> Analizza(std::string_view testo);

  // The RFC 5322 text of a date: "ddd, dd MMM yyyy HH:mm:ss +hhmm", the clock time at the value's
  // own offset, English names.
  static std::string DataIntestazione(const WDataOraOffset& data);
  // The numeric zone of an offset in minutes: a sign ("-" only when negative) and four digits.
  static std::string Fuso(int32_t offsetMinuti);
};
