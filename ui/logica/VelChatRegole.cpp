/*
 * Turns typed text, recipient lists, message times and article numbers into values ready to show
 * or store. Each function works from its arguments alone and keeps no state, so calls need no
 * particular order. ServerNewsValido builds on Porta, whose 0 doubles as the failure result. Two
 * functions turn over a list once while building a joined text or a row of day marks, and
 * PiuRecentePrima serves as a sort comparison.
 */
#include "ui/logica/VelChatRegole.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "engine/posta/VelTestiPosta.h"
#include "mail/model/WMailAddress.h"

int32_t VelChatRegole::Porta(std::string_view testo) {
  std::string_view t = WRifila(testo);
  bool negativo = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negativo = t.front() == '-';
    t.remove_prefix(1);
  }
  // The empty test is needed because all_of is true for an empty range: a box holding only "-"
  // would otherwise pass. A second sign, as in "+-5", fails the digit test.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  int64_t n = 0;
  for (char c : t) {
    n = n * 10 + (c - '0');
    // The bound is one above the int32 maximum so that "-2147483648" survives until the sign is
    // applied; "2147483648" also gets through here and is refused by the range check below.
    // Stopping early keeps a long run of digits from overflowing the 64-bit sum.
    if (n > int64_t{std::numeric_limits<int32_t>::max()} + 1) return 0;
  }
  if (negativo) n = -n;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(n);
}

std::optional<std::string> VelChatRegole::PortaIrc(std::string_view attuale, bool tls) {
  // The comparison is exact, so a default port typed with a space beside it counts as the user's
  // own and stays.
  if (attuale != "6697" && attuale != "6667" && !attuale.empty()) return std::nullopt;
  return std::string(tls ? "6697" : "6667");
}

std::optional<std::string> VelChatRegole::PortaNews(std::string_view attuale, int sicurezza) {
  if (attuale != "563" && attuale != "119" && !attuale.empty()) return std::nullopt;
  // A negative choice is treated like 0 and also gives "563".
  return std::string(sicurezza <= 0 ? "563" : "119");
}

std::optional<int32_t> VelChatRegole::ServerNewsValido(std::string_view host, std::string_view porta) {
  if (WRifila(host).empty()) return std::nullopt;
  // "0" and a text that is not a number both read as 0, and 0 is refused.
  const int32_t n = Porta(porta);
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

bool VelChatRegole::JidValido(std::string_view testo) {
  const size_t at = testo.find('@');
  // Only the first "@" is tested: "a@" passes, while "@a@b" is refused despite its later "@".
  return at != std::string_view::npos && at != 0;
}

bool VelChatRegole::StanzaMatrixValida(std::string_view testo) {
  return !testo.empty() && (testo.front() == '#' || testo.front() == '!') && testo.find(':') != std::string_view::npos;
}

bool VelChatRegole::IndirizzoTeamsValido(std::string_view testo) { return testo.find('@') != std::string_view::npos; }

std::vector<std::string> VelChatRegole::IndirizziNuovaChat(std::string_view testo) {
  std::vector<std::string> out;
  size_t i = 0;
  // Blanks separate too, so a display name typed before an address becomes a piece of its own and
  // is dropped for lacking "@". Repeated addresses are kept.
  auto separatore = [](char c) { return c == ',' || c == ';' || WAscii::Spazio(c); };
  while (i < testo.size()) {
    while (i < testo.size() && separatore(testo[i])) ++i;
    size_t j = i;
    while (j < testo.size() && !separatore(testo[j])) ++j;
    const std::string_view pezzo = WRifila(testo.substr(i, j - i));
    if (!pezzo.empty() && pezzo.find('@') != std::string_view::npos) out.emplace_back(pezzo);
    i = j;
  }
  return out;
}

std::string VelChatRegole::DestinatariReali(std::string_view elenco) {
  const auto indirizzi = WMailAddress::Elenco(elenco);
  // When parsing finds no address, the text itself is shown rather than an empty recipient line.
  if (indirizzi.empty()) return veltestiposta::InUnaRiga(elenco);
  std::string out;
  for (const auto& a : indirizzi) {
    if (!out.empty()) out += ", ";
    out += veltestiposta::InUnaRiga(a.Indirizzo);
    const std::string nome = veltestiposta::InUnaRiga(a.Nome);
    if (!nome.empty()) out += " (" + nome + ")";
  }
  return out;
}

std::string VelChatRegole::AltriPartecipanti(const std::vector<std::string>& partecipanti,
                                             const std::vector<std::string>& mieiIndirizzi) {
  std::string out;
  for (const auto& p : partecipanti) {
    const icu::UnicodeString up = icu::UnicodeString::fromUTF8(p);
    const bool mio = std::any_of(mieiIndirizzi.begin(), mieiIndirizzi.end(), [&](const std::string& m) {
      // Default case folding does not depend on the interface language and covers letters beyond
      // ASCII. The participant is still shown in its original spelling.
      return up.caseCompare(icu::UnicodeString::fromUTF8(m), U_FOLD_CASE_DEFAULT) == 0;
    });
    if (mio) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::vector<std::optional<int64_t>> VelChatRegole::RigheGiorno(const std::vector<std::optional<WDataOra>>& date) {
  std::vector<std::optional<int64_t>> out(date.size());
  std::optional<int64_t> precedente;
  for (size_t i = 0; i < date.size(); ++i) {
    // An undated message leaves `precedente` alone: dates of Monday, none, Monday give a single
    // line, before the first.
    if (!date[i]) continue;
    const int64_t t = date[i]->Ticks;
    // Ticks count from 0001-01-01, so the floor of a day is a plain division for every valid time.
    const int64_t giorno = (t >= 0 ? t : t - (TicksPerGiorno - 1)) / TicksPerGiorno * TicksPerGiorno;
    if (!precedente || *precedente != giorno) out[i] = giorno;
    precedente = giorno;
  }
  return out;
}

int64_t VelChatRegole::ArticoliGruppo(int64_t primo, int64_t ultimo) {
  // Hostile servers may report any pair; the difference is taken without overflow.
  if (ultimo < primo) return 0;
  const uint64_t d = static_cast<uint64_t>(ultimo) - static_cast<uint64_t>(primo);
  // Adding 1 to a difference equal to the int64 maximum would overflow, so the count stops there.
  // An ordinary pair such as 10 and 14 gives 4 + 1 = 5.
  if (d >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d) + 1;
}

bool VelChatRegole::PiuRecentePrima(const std::optional<WDataOra>& a, const std::optional<WDataOra>& b) {
  // Two missing times, like two equal ones, give false in both directions, which the strict
  // ordering of std::sort requires.
  if (!a) return b.has_value();
  if (!b) return false;
  return a->Ticks > b->Ticks;
}
