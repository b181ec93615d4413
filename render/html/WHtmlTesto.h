#pragma once
// Text helpers shared by the parser and the style engine (internal to render/html).

#include <string>
#include <string_view>

#include "foundation/base/WSpazi.h"

namespace htmldetail {

// Unicode white space at byte position i (n receives the code point's length in bytes).
bool Spazio(std::string_view s, size_t i, size_t& n);
// s without leading and trailing Unicode white space: the foundation's one trim.
inline std::string_view Rifila(std::string_view s) { return WRifila(s); }
// s folded to lower case code point by code point (culture-independent simple mapping).
std::string Minuscolo(std::string_view s);

}  // namespace htmldetail
