#pragma once
// ASCII-only text helpers for protocol words (header names, commands, keywords, host names):
// letters outside A-Z/a-z are never folded.

#include <string>
#include <string_view>

struct WAscii {
  static constexpr char Minuscola(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
  static constexpr char Maiuscola(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
  // Equal ignoring ASCII letter case.
  static constexpr bool Uguali(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (Minuscola(a[i]) != Minuscola(b[i])) return false;
    return true;
  }
  static std::string Minuscolo(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Minuscola(c);
    return r;
  }
  static std::string Maiuscolo(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Maiuscola(c);
    return r;
  }
  // True when a begins with b, ignoring ASCII letter case.
  static constexpr bool IniziaCon(std::string_view a, std::string_view b) noexcept {
    return a.size() >= b.size() && Uguali(a.substr(0, b.size()), b);
  }
};
