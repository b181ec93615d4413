/*
 * Turns ISO date text into UTC ticks and back. Reading moves one cursor through the trimmed text,
 * fills a civil date field by field, has WTempo::ProvaTicks convert it and then takes the zone
 * offset off. Writing goes the other way through WTempo::Civile. Malformed text, or text left over
 * after the zone, gives nullopt and not a partial result.
 */
#include "groupware/chat/VelChatTempo.h"

#include <cstdio>

#include "foundation/base/WTempo.h"

namespace velchattempo {
namespace {

// Takes exactly `quante` digits; `pos` and `valore` change only on success.
bool Cifre(std::string_view s, size_t& pos, size_t quante, int& valore) {
  if (pos + quante > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < quante; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += quante;
  valore = v;
  return true;
}

bool Spazio(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace
}  // namespace velchattempo

std::optional<int64_t> VelChatTempo::LeggiIso(std::string_view s) {
  using velchattempo::Cifre;
  while (!s.empty() && velchattempo::Spazio(s.front())) s.remove_prefix(1);
  while (!s.empty() && velchattempo::Spazio(s.back())) s.remove_suffix(1);
  WDataCivile c;
  size_t p = 0;
  // Each bound test stands before its s[p++], so a text that ends early, such as "2024-05", fails
  // without reading past the end.
  if (!Cifre(s, p, 4, c.Anno) || p >= s.size() || s[p++] != '-' || !Cifre(s, p, 2, c.Mese) || p >= s.size() ||
      s[p++] != '-' || !Cifre(s, p, 2, c.Giorno))
    return std::nullopt;
  int64_t offsetMinuti = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!Cifre(s, p, 2, c.Ora) || p >= s.size() || s[p++] != ':' || !Cifre(s, p, 2, c.Minuto)) return std::nullopt;
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!Cifre(s, p, 2, c.Secondo)) return std::nullopt;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        size_t inizio = p;
        int64_t frazione = 0;
        int cifre = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          // Keeps seven decimal places: ".5" is padded below to 5000000, and digits from the
          // eighth on are passed over without rounding.
          if (cifre < 7) {
            frazione = frazione * 10 + (s[p] - '0');
            ++cifre;
          }
          ++p;
        }
        if (p == inizio) return std::nullopt;
        while (cifre < 7) {
          frazione *= 10;
          ++cifre;
        }
        c.Frazione = static_cast<int32_t>(frazione);
      }
    }
    if (p < s.size()) {
      char z = s[p];
      if (z == 'Z' || z == 'z') {
        ++p;
      } else if (z == '+' || z == '-') {
        ++p;
        int oh = 0, om = 0;
        if (!Cifre(s, p, 2, oh)) return std::nullopt;
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size() && !Cifre(s, p, 2, om)) return std::nullopt;
        if (oh > 14 || om > 59) return std::nullopt;
        offsetMinuti = (z == '-' ? -1 : 1) * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  if (c.Ora == 24 && c.Minuto == 0 && c.Secondo == 0 && c.Frazione == 0) return std::nullopt;
  int64_t ticks = 0;
  if (!WTempo::ProvaTicks(c, ticks)) return std::nullopt;
  // A zone ahead of UTC is subtracted: 12:00+02:00 becomes 10:00 UTC. The range is checked
  // afterwards because the shift can push a valid date below zero or past TicksMassimi.
  ticks -= offsetMinuti * TicksPerMinuto;
  if (ticks < 0 || ticks > TicksMassimi) return std::nullopt;
  return ticks;
}

std::string VelChatTempo::ScriviIso(int64_t utcTicks) {
  WDataCivile c = WTempo::Civile(utcTicks);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto,
                c.Secondo);
  return buf;
}
