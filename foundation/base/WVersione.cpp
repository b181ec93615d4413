/*
 * Parses version texts and orders the results. Prova strips the text down to its numeric fields
 * and keeps the pre-release as text; CompareTo splits that text again at each comparison, using
 * the same Dividi and Numero helpers.
 */
#include "foundation/base/WVersione.h"

#include <vector>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"

namespace wversione {

bool Numero(std::string_view s, int32_t& out) { return WAscii::Intero32(s, out); }

// Empty pieces are kept, so "1..2" gives three, and an empty text gives one. The views point into
// s, which must outlive them.
std::vector<std::string_view> Dividi(std::string_view s) {
  std::vector<std::string_view> pezzi;
  size_t inizio = 0;
  for (;;) {
    size_t p = s.find('.', inizio);
    if (p == std::string_view::npos) {
      pezzi.push_back(s.substr(inizio));
      return pezzi;
    }
    pezzi.push_back(s.substr(inizio, p - inizio));
    inizio = p + 1;
  }
}

}  // namespace wversione

std::optional<WVersione> WVersione::Prova(std::string_view testo) {
  using namespace wversione;
  std::string_view s = WRifila(testo);
  if (s.empty()) return std::nullopt;
  if (s[0] == 'v' || s[0] == 'V') s.remove_prefix(1);
  // The build part goes first because it may hold a '-' itself: in "1.0.0+a-b" that would
  // otherwise start a pre-release.
  if (size_t piu = s.find('+'); piu != std::string_view::npos) s = s.substr(0, piu);
  WVersione v;
  if (size_t meno = s.find('-'); meno != std::string_view::npos) {
    v.PreRilascio = std::string(s.substr(meno + 1));
    s = s.substr(0, meno);
  }
  auto pezzi = Dividi(s);
  if (pezzi.empty() || pezzi.size() > 3) return std::nullopt;
  int32_t* campi[] = {&v.Maggiore, &v.Minore, &v.Patch};
  // Fields without a piece stay 0, so "v1.4" becomes 1.4.0.
  for (size_t i = 0; i < pezzi.size(); ++i)
    if (!Numero(pezzi[i], *campi[i])) return std::nullopt;
  return v;
}

WVersione WVersione::ProvaOZero(std::string_view testo) { return Prova(testo).value_or(WVersione{}); }

int WVersione::CompareTo(const WVersione& o) const {
  using namespace wversione;
  if (Maggiore != o.Maggiore) return Maggiore < o.Maggiore ? -1 : 1;
  if (Minore != o.Minore) return Minore < o.Minore ? -1 : 1;
  if (Patch != o.Patch) return Patch < o.Patch ? -1 : 1;
  if (PreRilascio.empty() && o.PreRilascio.empty()) return 0;
  // With equal numbers, a release follows its own pre-releases.
  if (PreRilascio.empty()) return 1;
  if (o.PreRilascio.empty()) return -1;
  auto a = Dividi(PreRilascio), b = Dividi(o.PreRilascio);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int32_t na = 0, nb = 0;
    bool ea = Numero(a[i], na), eb = Numero(b[i], nb);
    // Numeric pieces compare by value, so beta.2 precedes beta.15; a numeric piece precedes a
    // textual one.
    if (ea && eb) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (ea) {
      return -1;
    } else if (eb) {
      return 1;
    } else if (int c = WUtf16::Confronta(a[i], b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared pieces are equal, so the shorter list comes first: beta before beta.1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

std::string WVersione::ToString() const {
  std::string s = std::to_string(Maggiore) + "." + std::to_string(Minore) + "." + std::to_string(Patch);
  if (!PreRilascio.empty()) s += "-" + PreRilascio;
  return s;
}
