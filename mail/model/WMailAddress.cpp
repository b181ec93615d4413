/*
 * Reads address lists leniently. Elenco has Dividi cut the text at its commas, removes group
 * labels and semicolons from each piece, and passes the rest to Una, which separates address and
 * name; Uno takes the first result. The structure is read from the raw text and the name is
 * decoded last, so a comma or bracket hidden in an encoded name cannot split anything.
 */
#include "mail/model/WMailAddress.h"

#include <algorithm>

#include "mail/model/WMimeHeaders.h"
#include "mail/model/WMimeTesto.h"

using detail::Trim;

namespace {

// Position of the first `c` standing outside double quotes (backslash escapes honoured inside).
size_t FuoriVirgolette(std::string_view s, char c) noexcept {
  bool virgolette = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Jumps over the escaped character, so that \" does not close the quoted name.
    if (virgolette && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') virgolette = !virgolette;
    else if (!virgolette && s[i] == c) return i;
  }
  return std::string_view::npos;
}

// Calls f(piece) for each piece of the list cut at commas outside quotes, <...> and (...).
template <class F>
void Dividi(std::string_view s, F&& f) {
  bool virgolette = false;
  int angolari = 0, tonde = 0;
  size_t inizio = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (virgolette) {
      if (c == '\\') ++i;
      else if (c == '"') virgolette = false;
      continue;
    }
    switch (c) {
      case '"': virgolette = true; break;
      case '<': ++angolari; break;
      case '(': ++tonde; break;
      // A stray closing bracket must not take the count below zero, or the commas after it would
      // no longer separate.
      case '>': if (angolari > 0) --angolari; break;
      case ')': if (tonde > 0) --tonde; break;
      case ',':
        if (angolari == 0 && tonde == 0) {
          f(s.substr(inizio, i - inizio));
          inizio = i + 1;
        }
        break;
      default: break;
    }
  }
  // The last piece is passed on even when it is empty, as after a final comma; Elenco discards it.
  f(s.substr(std::min(inizio, s.size())));
}

}  // namespace

std::string WMailAddress::ToString() const {
  // The name goes out as it is, for reading. WMailComposer::Indirizzo is the one that quotes and
  // encodes it for a header.
  if (Nome.empty()) return Indirizzo;
  std::string s;
  s.reserve(Nome.size() + Indirizzo.size() + 3);
  s += Nome;
  s += " <";
  s += Indirizzo;
  s += '>';
  return s;
}

std::optional<WMailAddress> WMailAddress::Una(std::string_view pezzo) {
  std::string_view indirizzo, nome;
  if (const size_t lt = FuoriVirgolette(pezzo, '<'); lt != std::string_view::npos) {
    nome = pezzo.substr(0, lt);
    // Without a ">" the address runs to the end of the piece: "Anna <a@b" still gives "a@b".
    const size_t gt = pezzo.find('>', lt + 1);
    indirizzo = pezzo.substr(lt + 1, gt == std::string_view::npos ? std::string_view::npos : gt - lt - 1);
  } else if (const size_t ap = FuoriVirgolette(pezzo, '('); ap != std::string_view::npos) {
    indirizzo = pezzo.substr(0, ap);
    // The last ")" is taken, so "a@b (Anna (casa))" gives the name "Anna (casa)".
    const size_t ch = pezzo.rfind(')');
    nome = pezzo.substr(ap + 1, ch == std::string_view::npos || ch < ap ? std::string_view::npos : ch - ap - 1);
  } else {
    indirizzo = pezzo;
  }
  indirizzo = Trim(indirizzo);
  if (!indirizzo.empty() && (indirizzo.front() == '"' || indirizzo.back() == '"')) {
    while (!indirizzo.empty() && indirizzo.front() == '"') indirizzo.remove_prefix(1);
    while (!indirizzo.empty() && indirizzo.back() == '"') indirizzo.remove_suffix(1);
    indirizzo = Trim(indirizzo);
  }
  if (indirizzo.empty()) return std::nullopt;

  WMailAddress a;
  a.Indirizzo = std::string(indirizzo);
  nome = Trim(nome);
  if (!nome.empty()) {
    // Quotes go before decoding, so an encoded word inside quotes is decoded too, and quotes that
    // come out of the decoding stay in the name.
    const std::string tolto = WMimeHeaders::TogliVirgolette(nome);
    const std::string decodificato = WMimeHeaders::DecodificaParole(tolto);
    const std::string_view n = Trim(decodificato);
    if (!detail::UgualeIgnoraCaso(n, a.Indirizzo)) a.Nome = std::string(n);
  }
  return a;
}

std::vector<WMailAddress> WMailAddress::Elenco(std::string_view testo) {
  std::vector<WMailAddress> out;
  if (detail::SoloSpazi(testo)) return out;
  Dividi(testo, [&](std::string_view pezzo) {
    pezzo = Trim(pezzo);
    const size_t duepunti = FuoriVirgolette(pezzo, ':');
    if (duepunti != std::string_view::npos) {
      const size_t lt = FuoriVirgolette(pezzo, '<');
      // In "Amici: a@b, c@d;" the first piece loses "Amici:" and the last one its ";". A colon
      // after an "@" or a "<" belongs to the address and is not a group label.
      if ((lt == std::string_view::npos || duepunti < lt) &&
          pezzo.substr(0, duepunti).find('@') == std::string_view::npos)
        pezzo = Trim(pezzo.substr(duepunti + 1));
    }
    while (!pezzo.empty() && pezzo.back() == ';') pezzo.remove_suffix(1);
    pezzo = Trim(pezzo);
    if (pezzo.empty()) return;
    if (auto a = Una(pezzo)) out.push_back(std::move(*a));
  });
  return out;
}

std::optional<WMailAddress> WMailAddress::Uno(std::string_view testo) {
  std::optional<WMailAddress> primo;
  // Elenco is cheap, and the first piece may be empty or an empty group: take its first result.
  auto tutti = Elenco(testo);
  if (!tutti.empty()) primo = std::move(tutti.front());
  return primo;
}
