#pragma once
// The one word splitter and folder of the system: every word that is stored or searched goes
// through it, so both sides fold the same way. Works on UTF-16 code units: a word character is a
// unit of category Lu, Ll, Lt, Lm, Lo or Nd; surrogate units are skipped (neither join nor end a
// word); every other unit ends a word. Chinese and Japanese write without spaces, so a run of their
// word units (Han ideographs with the iteration marks, Hiragana, Katakana with the prolonged sound
// mark, halfwidth Katakana; see Cjk) is cut from the letters around it and given as its overlapping
// pairs of units ("会議の予定": 会議 議の の予 予定); a run of one unit is a word of one unit.
// Folding below U+0250 is one table lookup (lower case, then the first unit of the canonical
// decomposition when it is a word character below U+0250, plus five entries set by hand); from
// U+0250 up it is the simple lower-case mapping only.
//
// All members are static and thread-safe. The tables are constant data written by the build from
// ICU (mail/index/genera): a process pages in only the parts its text touches.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mail/model/WMailAddress.h"

struct WHashU16 {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>{}(s); }
};
using WInsiemeParole = std::unordered_set<std::u16string, WHashU16, std::equal_to<>>;

class WTokenizer {
 public:
  static constexpr int LunghezzaMassima = 64;        // units of a kept word
  static constexpr size_t IndirizzoMassimo = 128;    // units of a whole-address token

  static char16_t Normalizza(char16_t c) noexcept { return tabelle_.piega[c]; }
  static std::u16string Normalizza(std::u16string_view s);
  static bool CarattereParola(char16_t c) noexcept { return tabelle_.parola[c]; }
  // A word unit of the scripts written without spaces: Han (U+3400-4DBF, U+4E00-9FFF, the
  // compatibility ideographs U+F900-FAFF, the marks 々 〆 〻 〼), Hiragana and Katakana (U+3040-30FF,
  // U+31F0-31FF, the repeat marks U+3031-3035) and halfwidth Katakana (U+FF66-FF9F). Punctuation
  // such as 。、「」・ is no word unit anyway. Hangul writes with spaces and is not among them.
  static bool Cjk(char16_t c) noexcept {
    if (c < 0x3005 || !tabelle_.parola[c]) return false;
    if (c >= 0x4E00) return c <= 0x9FFF || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
    return c <= 0x3006 || (c >= 0x3031 && c <= 0x3035) || c == 0x303B || c == 0x303C || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0x31F0 && c <= 0x31FF) || c >= 0x3400;
  }
  // The splitter's version: 2 since runs of Cjk units are cut into pairs (1 kept such a run whole).
  static constexpr int Versione = 2;
  // True for a term that this splitter never gives but version 1 did: word units only (surrogates
  // allowed), holding a Cjk unit, and not one or two Cjk units alone.
  static bool DiVersionePrecedente(std::u16string_view termine) noexcept;
  // White space by Unicode's White_Space property (the units an address is trimmed of).
  static bool Spazio(char16_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
  }

  // Calls emetti(std::u16string_view) for each folded word of 1 to 64 units, in order. A word of 65
  // or more units is dropped whole (a run of Cjk units, given as pairs, never is); words shorter
  // than `minimo`, and stop words when `togliVuote`, are not emitted. The view is valid only during
  // the call.
  template <class F>
  static void PerParola(std::u16string_view testo, bool togliVuote, int minimo, F&& emetti);

  // Appends the words to `dest` (a list or a set).
  static void Parole(std::u16string_view testo, std::vector<std::u16string>& dest, bool togliVuote, int minimo);
  static void Parole(std::u16string_view testo, WInsiemeParole& dest, bool togliVuote, int minimo);
  // The words, minimum length 2.
  static std::vector<std::u16string> Parole(std::u16string_view testo, bool togliVuote);
  // UTF-8 in and out, minimum length 2.
  static std::vector<std::string> Parole(std::string_view testoUtf8, bool togliVuote);

  // Replaces the active stop words: the built-in set, plus the words of `aggiungi`, minus the words
  // of `togli` (split with stop words kept, minimum 2). Published in one step.
  static void ImpostaVuote(const std::vector<std::string>& aggiungi, const std::vector<std::string>& togli);
  static bool Vuota(std::u16string_view parola);
  // The active stop words; a new set (another pointer) whenever ImpostaVuote replaces them.
  static std::shared_ptr<const WInsiemeParole> VuoteCorrenti() { return VuoteAttive(); }
  // The 142 built-in stop words, in their documented order.
  static const std::vector<std::u16string>& VuoteIncorporate();

  // Appends the index tokens of one address: the whole trimmed, folded address (2 to 128 units), the
  // local part (when it has 2+ units and holds . _ - or +), the domain (2+ units), the words of the
  // address (stop words kept), the words of the display name (stop words left out).
  static void Indirizzo(std::u16string_view indirizzo, std::u16string_view nome, std::vector<std::u16string>& dest);
  static void Indirizzo(std::string_view indirizzoUtf8, std::string_view nomeUtf8, std::vector<std::u16string>& dest);
  static void Indirizzo(const WMailAddress& indirizzo, std::vector<std::u16string>& dest) {
    Indirizzo(indirizzo.Indirizzo, indirizzo.Nome, dest);
  }

  // True when the words of the text (stop words kept, minimum 1) hold the phrase words consecutively.
  static bool ContieneFrase(std::u16string_view testo, const std::vector<std::u16string>& frase);

  // Nothing to build: the tables are constant data (kept for the callers that warm them up).
  static void CreaTabella() {}

  struct Tabelle_ {
    char16_t piega[65536];
    bool parola[65536];
  };
  static const Tabelle_& Tabelle() noexcept { return tabelle_; }

 private:
  static const Tabelle_ tabelle_;  // written by the build (vel_genera_tabelle_parole)
  static std::shared_ptr<const WInsiemeParole> VuoteAttive();
  // Gives the pairs of the run of Cjk units from `i` (surrogates skipped; a run of one unit as
  // itself); returns the position of the unit that ends the run.
  template <class F>
  [[gnu::noinline]] static size_t CoppieCjk(std::u16string_view testo, size_t i, int minimo,
                                            const WInsiemeParole* vuote, F& emetti);
};

template <class F>
size_t WTokenizer::CoppieCjk(std::u16string_view testo, size_t i, int minimo, const WInsiemeParole* vuote,
                             F& emetti) {
  const Tabelle_& t = Tabelle();
  auto manda = [&](const char16_t* p, size_t lunghezza) {
    const std::u16string_view w(p, lunghezza);
    if (!vuote || !vuote->contains(w)) emetti(w);
  };
  char16_t coppia[2];
  size_t unita = 0;
  for (; i < testo.size(); ++i) {
    const char16_t d = testo[i];
    if (d >= 0xD800 && d <= 0xDFFF) continue;
    if (d < 0x3005 || !Cjk(d)) break;
    coppia[1] = t.piega[d];
    if (unita > 0 && minimo <= 2) manda(coppia, 2);
    coppia[0] = coppia[1];
    ++unita;
  }
  if (unita == 1 && minimo <= 1) manda(coppia, 1);
  return i;
}

template <class F>
void WTokenizer::PerParola(std::u16string_view testo, bool togliVuote, int minimo, F&& emetti) {
  const Tabelle_& t = Tabelle();
  std::shared_ptr<const WInsiemeParole> vuote;
  if (togliVuote) vuote = VuoteAttive();
  char16_t parola[LunghezzaMassima];
  int n = 0;
  bool troppoLunga = false;
  auto chiudi = [&] {
    if (n > 0 && !troppoLunga && n >= minimo) {
      const std::u16string_view p(parola, static_cast<size_t>(n));
      if (!vuote || !vuote->contains(p)) emetti(p);
    }
    n = 0;
    troppoLunga = false;
  };
  for (size_t i = 0; i < testo.size(); ++i) {
    const char16_t c = testo[i];
    if (t.parola[c]) {
      if (c >= 0x3005 && Cjk(c)) [[unlikely]] {
        chiudi();
        // The unit that ends the run is taken by this loop.
        i = CoppieCjk(testo, i, minimo, vuote.get(), emetti) - 1;
        continue;
      }
      if (n < LunghezzaMassima)
        parola[n++] = t.piega[c];
      else
        troppoLunga = true;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    } else {
      chiudi();
    }
  }
  chiudi();
}
