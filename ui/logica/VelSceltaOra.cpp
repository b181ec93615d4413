/*
 * Reads a typed time strictly into minutes since midnight, then joins it with the picked date into
 * local ticks that are accepted only when they lie far enough ahead of now. The digit test has to
 * come before the conversion, which checks nothing itself. Nothing is kept between calls.
 */
#include "ui/logica/VelSceltaOra.h"

#include "foundation/app/WTranslate.h"
#include "foundation/base/WTempo.h"

namespace {

bool VelSceltaOraCifre(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int VelSceltaOraNumero(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::string_view VelSceltaOraTaglia(std::string_view s) {
  auto bianco = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && bianco(s.front())) s.remove_prefix(1);
  while (!s.empty() && bianco(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int> VelSceltaOra::Leggi(std::string_view testo) {
  const std::string_view t = VelSceltaOraTaglia(testo);
  std::string_view ore, minuti;
  const size_t sep = t.find_first_of(":.");
  if (sep != std::string_view::npos) {
    // "H:mm", "HH:mm" and "H.mm"/"HH.mm": one or two digits, the separator, exactly two digits.
    ore = t.substr(0, sep);
    minuti = t.substr(sep + 1);
    if (ore.size() < 1 || ore.size() > 2 || minuti.size() != 2) return std::nullopt;
  } else {
    // Without a separator only four characters split unambiguously: "0830" gives "08" and "30",
    // while "830" is refused.
    if (t.size() != 4) return std::nullopt;
    ore = t.substr(0, 2);
    minuti = t.substr(2);
  }
  // Also catches a second separator, as in "8:3:", whose minutes part has the right length.
  if (!VelSceltaOraCifre(ore) || !VelSceltaOraCifre(minuti)) return std::nullopt;
  const int h = VelSceltaOraNumero(ore), m = VelSceltaOraNumero(minuti);
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

VelEsitoSceltaOra VelSceltaOra::Verifica(std::optional<VelDataSemplice> data, std::string_view ora, int64_t adessoUtc) {
  const std::string nonValida = WTranslate::T("OraNonValida", "Scrivi l'ora come 08:30.");
  if (!data) return {std::nullopt, nonValida};
  const auto minuti = Leggi(ora);
  if (!minuti) return {std::nullopt, nonValida};
  WDataCivile c;
  c.Anno = data->Anno;
  c.Mese = data->Mese;
  c.Giorno = data->Giorno;
  // 510 minutes give hour 8 and minute 30.
  c.Ora = *minuti / 60;
  c.Minuto = *minuti % 60;
  int64_t locale = 0;
  if (!WTempo::ProvaTicks(c, locale)) return {std::nullopt, nonValida};
  // The comparison is made in UTC because adessoUtc is UTC, while the result stays local. A moment
  // exactly 60 s ahead is still refused.
  if (WTempo::UtcDaLocale(locale) - adessoUtc <= 60 * TicksPerSecondo)
    return {std::nullopt, WTranslate::T("OraNelPassato", "Scegli un'ora futura.")};
  return {locale, {}};
}

std::string VelSceltaOra::Scrivi(int ora, int minuto) {
  std::string s;
  // The tens digit is written even when it is zero, so hour 8 becomes "08".
  s += static_cast<char>('0' + ora / 10 % 10);
  s += static_cast<char>('0' + ora % 10);
  s += ':';
  s += static_cast<char>('0' + minuto / 10 % 10);
  s += static_cast<char>('0' + minuto % 10);
  return s;
}
