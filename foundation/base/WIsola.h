#pragma once
// Bidirectional isolation of the names and addresses the interface shows inside other text: each
// name and each address between U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, so
// a Latin address in an Arabic line (or an Arabic name in a Latin one) keeps its own order and its
// brackets stay around it. Only for what is shown: stored and sent data never carry the marks.

#include <algorithm>
#include <string>
#include <string_view>

namespace velisola {

inline constexpr std::string_view kInizio = "\xE2\x81\xA8";  // U+2068
inline constexpr std::string_view kFine = "\xE2\x81\xA9";    // U+2069

// The text without the direction controls a sender can write into a name, a subject or a file
// name: the embeddings and overrides U+202A..U+202E and the isolates U+2066..U+2069. An override
// turns the text after it around, inside an isolate too ("fattura", U+202E, "fdp.exe" reads as a
// PDF; a name written backwards reads as an address it does not contain), and an isolate of its
// own would close the one put around it. The marks that only lean neutral characters (U+200E,
// U+200F) stay.
inline std::string SenzaDirezioni(std::string_view testo) {
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i) {
    if (static_cast<unsigned char>(testo[i]) == 0xE2 && i + 2 < testo.size()) {
      const auto b = static_cast<unsigned char>(testo[i + 1]), d = static_cast<unsigned char>(testo[i + 2]);
      if ((b == 0x80 && d >= 0xAA && d <= 0xAE) || (b == 0x81 && d >= 0xA6 && d <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    r += testo[i];
  }
  return r;
}

// The text, without its own direction controls, between the two marks; an empty text stays empty.
inline std::string Isola(std::string_view testo) {
  if (testo.empty()) return {};
  std::string r;
  r.reserve(testo.size() + kInizio.size() + kFine.size());
  r.append(kInizio).append(SenzaDirezioni(testo)).append(kFine);
  return r;
}

inline std::string_view Rifila(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One "Name <address>": the name and the address each isolated; anything else isolated whole.
inline std::string IsolaIndirizzo(std::string_view voce) {
  voce = Rifila(voce);
  const size_t apre = voce.rfind('<');
  if (voce.size() < 2 || voce.back() != '>' || apre == std::string_view::npos) return Isola(voce);
  const std::string_view nome = Rifila(voce.substr(0, apre));
  const std::string_view indirizzo = voce.substr(apre + 1, voce.size() - apre - 2);
  std::string r = nome.empty() ? std::string() : Isola(nome) + " ";
  return r + "<" + Isola(indirizzo) + ">";
}

// The items of a list of addresses as a header writes it, split at the commas outside quotes and
// angle brackets: visita(item) for each, in order, blanks around them kept (an empty item too).
template <class F>
void PerOgniIndirizzo(std::string_view elenco, F&& visita) {
  bool virgolette = false, angolo = false;
  size_t inizio = 0;
  for (size_t i = 0; i < elenco.size(); ++i) {
    const char c = elenco[i];
    if (c == '\\' && virgolette) {
      ++i;
    } else if (c == '"') {
      virgolette = !virgolette;
    } else if (!virgolette && c == '<') {
      angolo = true;
    } else if (!virgolette && c == '>') {
      angolo = false;
    } else if (!virgolette && !angolo && c == ',') {
      visita(elenco.substr(inizio, i - inizio));
      inizio = i + 1;
    }
  }
  visita(elenco.substr(std::min(inizio, elenco.size())));
}

// A list of addresses as a header writes it: each item isolated as above, joined again with ", ".
inline std::string IsolaIndirizzi(std::string_view elenco) {
  std::string r;
  bool prima = true;
  PerOgniIndirizzo(elenco, [&](std::string_view voce) {
    if (Rifila(voce).empty()) return;
    if (!prima) r += ", ";
    prima = false;
    r += IsolaIndirizzo(voce);
  });
  return r;
}

}  // namespace velisola
