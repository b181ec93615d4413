#pragma once
// Date-times as the chat protocols and the histories write them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VelChatTempo {
  // Reads "yyyy-MM-dd", then "T" or a space, "HH:mm", optional ":ss" and fraction, and an optional
  // zone ("Z", "+hh:mm", "+hhmm", "+hh"); a value without zone counts as UTC. Surrounding white space
  // is allowed. The UTC instant in ticks, or none.
  [[nodiscard]] static std::optional<int64_t> LeggiIso(std::string_view testo);
  // "yyyy-MM-ddTHH:mm:ssZ" of a UTC instant (fractions dropped).
  static std::string ScriviIso(int64_t utcTicks);
};
