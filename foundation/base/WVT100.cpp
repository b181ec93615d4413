/*
 * Formats the given numbers into terminal escape sequences, passing them through unchanged.
 */
#include "foundation/base/WVT100.h"

#include <fmt/format.h>

std::string WVT100::V100_attribute(int n) { return fmt::format("\x1b[{}m", n); }

std::string WVT100::V100_FGColor_24bit(int r, int g, int b) {
  return fmt::format("\x1b[38;2;{};{};{}m", r, g, b);
}
