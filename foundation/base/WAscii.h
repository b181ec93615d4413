#pragma once
// ASCII-only text helpers for protocol words (header names, commands, keywords, host names):
// letters outside A-Z/a-z are never folded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // Space, tab, CR, LF, vertical tab or form feed.
  static constexpr bool Spazio(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  }
  // s without ASCII white space (Spazio) at either end; for protocol words. Text meant for people
  // is trimmed by WRifila (foundation/base/WSpazi.h), which knows the Unicode white space.
  static constexpr std::string_view Rifila(std::string_view s) noexcept {
    while (!s.empty() && Spazio(s.front())) s.remove_prefix(1);
    while (!s.empty() && Spazio(s.back())) s.remove_suffix(1);
    return s;
  }
  // The words of s between spaces (runs of spaces give no empty words), as views into s.
  static std::vector<std::string_view> Parole(std::string_view s) {
    std::vector<std::string_view> r;
    size_t i = 0;
    while (i < s.size()) {
      size_t f = s.find(' ', i);
      if (f == std::string_view::npos) f = s.size();
      if (f > i) r.push_back(s.substr(i, f - i));
      i = f + 1;
    }
    return r;
  }
  // True when a begins with b, ignoring ASCII letter case.
  static constexpr bool IniziaCon(std::string_view a, std::string_view b) noexcept {
    return a.size() >= b.size() && Uguali(a.substr(0, b.size()), b);
  }
  // A text of ASCII digits only (no sign, no spaces, not empty) whose value fits a 32-bit signed
  // integer; false otherwise.
  [[nodiscard]] static constexpr bool Intero32(std::string_view s, int32_t& out) noexcept {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      if (v > INT32_MAX) return false;
    }
    out = static_cast<int32_t>(v);
    return true;
  }
};
