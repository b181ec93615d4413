#pragma once
// White space as the stored texts and stack texts count it: the Unicode White_Space code points
// (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Trimming never splits a code point.

#include <string_view>

bool WSpazioBianco(char32_t cp) noexcept;
// The text without white space at its start.
std::string_view WRifilaInizio(std::string_view s) noexcept;
// The text without white space at its end.
std::string_view WRifilaFine(std::string_view s) noexcept;
// The text without white space at either end.
std::string_view WRifila(std::string_view s) noexcept;
