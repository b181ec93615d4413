#pragma once
// Terminal colour sequences (VT100/ANSI) for the log's console copy. Pure functions.

#include <string>

struct WVT100 {
  // ESC "[" n "m": 0 resets, 1 is bright, 31 red, 33 yellow.
  static std::string V100_attribute(int n);
  // ESC "[38;2;" r ";" g ";" b "m": a 24-bit foreground colour.
  static std::string V100_FGColor_24bit(int r, int g, int b);
};
