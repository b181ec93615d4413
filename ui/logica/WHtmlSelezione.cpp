/*
 * Turns pointer positions into text positions, and a pair of positions into text or highlight
 * rectangles. Pezzi gathers the text items of the layout as borrowed pointers, so the layout must
 * outlive the list, and a position is an index into that list plus an offset. Punto picks the
 * nearest piece and leaves a hit inside it to Carattere, which searches over the widths that
 * Prefisso measures. Testo and Riquadri cut the selection with the same helper, so the copied text
 * and the highlight cover the same units.
 */
#include "ui/logica/WHtmlSelezione.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>

#include "foundation/base/WUtf16.h"

namespace {

// The fallback style is static because the caller gets a reference that must stay valid after the
// return.
const WStile& WHtmlSelezioneStile(const WTestoDisegno& p) {
  static const WStile predefinito;
  return p.Stile ? *p.Stile : predefinito;
}

// Capped before the cast, since offsets are int32_t and a larger length would turn negative.
int32_t WHtmlSelezioneLunghezza(const WTestoDisegno& p) {
  return static_cast<int32_t>(std::min<size_t>(WUtf16::Lunghezza(p.Testo), INT32_MAX));
}

// Combining marks, apostrophes and underscores are not in the list and end a word: in "don't" the
// word is "don" or "t".
bool WHtmlSelezioneDiParola(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

bool WHtmlSelezioneBianco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool WHtmlSelezioneFinisceBianco(const std::string& s) {
  if (s.empty()) return false;
  if (WHtmlSelezioneBianco(s.back())) return true;
  // U+00A0 and the other Unicode blanks
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  // Nothing but continuation bytes: there is no lead byte to decode from.
  if (i == 0) return false;
  // s[i - 1] is the lead byte. For a text ending in U+00A0 (C2 A0) the loop steps over A0 and
  // decoding starts at C2.
  size_t pos = i - 1;
  char32_t cp = WUtf16::Prossimo(s, pos);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool WHtmlSelezioneIniziaBianco(const std::string& s) {
  if (s.empty()) return false;
  size_t pos = 0;
  return u_isUWhiteSpace(static_cast<UChar32>(WUtf16::Prossimo(s, pos)));
}

}  // namespace

WPezziTesto WHtmlSelezione::Pezzi(const WHtmlImpaginato& impaginato) {
  WPezziTesto r;
  for (const auto& d : impaginato.Disegni)
    if (d->Tipo == WTipoDisegno::Testo) r.push_back(static_cast<const WTestoDisegno*>(d.get()));
  return r;
}

double WHtmlSelezione::Prefisso(const WTestoDisegno& pezzo, IWMisuratore& m, int32_t n) {
  if (n <= 0) return 0;
  return m.Larghezza(WUtf16::Taglia(pezzo.Testo, static_cast<size_t>(n)), WHtmlSelezioneStile(pezzo));
}

// Each piece is scored by its distance from the point, zero along an axis on which the point lies
// within the piece. None comes back only for an empty list; a point far outside still gets the
// closest end of a piece.
std::optional<WPuntoTesto> WHtmlSelezione::Punto(const WPezziTesto& pezzi, IWMisuratore& m, double x, double y) {
  if (pezzi.empty()) return std::nullopt;
  size_t migliore = 0;
  double punteggio = INFINITY;
  for (size_t i = 0; i < pezzi.size(); ++i) {
    const auto& p = *pezzi[i];
    const double dy = (y >= p.Y && y <= p.Y + p.A) ? 0 : std::min(std::fabs(y - p.Y), std::fabs(y - (p.Y + p.A)));
    const double dx = (x >= p.X && x <= p.X + p.L) ? 0 : std::min(std::fabs(x - p.X), std::fabs(x - (p.X + p.L)));
    // A piece on the pointer's line but 500 units to the side scores 500, one that lies 1 unit
    // above the pointer scores 10,000, so the line wins.
    const double s = dy * 10000 + dx;
    // Strictly less: of two pieces with equal scores the earlier one stays.
    if (s < punteggio) {
      punteggio = s;
      migliore = i;
    }
  }
  const auto& p = *pezzi[migliore];
  const auto indice = static_cast<int32_t>(migliore);
  // A right-to-left piece starts at its right edge.
  if (x <= p.X) return WPuntoTesto{indice, p.DaDestra ? WHtmlSelezioneLunghezza(p) : 0};
  if (x >= p.X + p.L) return WPuntoTesto{indice, p.DaDestra ? 0 : WHtmlSelezioneLunghezza(p)};
  return WPuntoTesto{indice, Carattere(p, m, x - p.X)};
}

// Binary search for the largest offset whose prefix is no wider than x, then a choice between that
// boundary and the next. It relies on widths that do not shrink as the prefix grows.
int32_t WHtmlSelezione::Carattere(const WTestoDisegno& pezzo, IWMisuratore& m, double x) {
  const int32_t n = WHtmlSelezioneLunghezza(pezzo);
  if (pezzo.DaDestra) x = pezzo.L - x;  // its text runs leftwards from the right edge
  int32_t basso = 0, alto = n;
  while (basso < alto) {
    // Rounded up so that mezzo is above basso. With basso 3 and alto 4 it tests 4; rounding down
    // would test 3 and "basso = mezzo" would loop forever.
    const int32_t mezzo = basso + (alto - basso + 1) / 2;
    if (Prefisso(pezzo, m, mezzo) <= x)
      basso = mezzo;
    else
      alto = mezzo - 1;
  }
  if (basso < n) {
    const double w0 = Prefisso(pezzo, m, basso), w1 = Prefisso(pezzo, m, basso + 1);
    // With boundaries at 10 and 18, x = 15 moves on to 18 and x = 13 stays at 10; the exact
    // middle, 14, stays too.
    if (x - w0 > w1 - x) return basso + 1;
  }
  return basso;
}

namespace {

// A half-open range [da, a) of UTF-16 units in one piece; it may be empty.
struct WHtmlSelezioneTratto {
  size_t indice;
  int32_t da, a;
};

// The per-piece ranges between a and b, in order.
std::vector<WHtmlSelezioneTratto> WHtmlSelezioneTratti(const WPezziTesto& pezzi, WPuntoTesto a, WPuntoTesto b) {
  std::vector<WHtmlSelezioneTratto> r;
  if (pezzi.empty()) return r;
  const WPuntoTesto inizio = a.CompareTo(b) <= 0 ? a : b;
  const WPuntoTesto fine = a.CompareTo(b) <= 0 ? b : a;
  // The 64-bit counter cannot overflow when fine.Pezzo is INT32_MAX, and the second bound stops
  // positions that lie past the list.
  for (int64_t i = std::max<int32_t>(inizio.Pezzo, 0); i <= fine.Pezzo && i < static_cast<int64_t>(pezzi.size());
       ++i) {
    const auto n = WHtmlSelezioneLunghezza(*pezzi[static_cast<size_t>(i)]);
    // From (1, 3) to (3, 2) this gives piece 1 from 3 to its end, piece 2 whole, and piece 3 from
    // 0 to 2.
    const int32_t da = i == inizio.Pezzo ? std::clamp(inizio.Offset, 0, n) : 0;
    const int32_t al = i == fine.Pezzo ? std::clamp(fine.Offset, 0, n) : n;
    r.push_back({static_cast<size_t>(i), da, al});
  }
  return r;
}

}  // namespace

// Pieces with an empty range still count for the separators: a selection that ends at offset 0 of
// the next line ends in "\n" when Segue is 0 there.
std::string WHtmlSelezione::Testo(const WPezziTesto& pezzi, WPuntoTesto a, WPuntoTesto b) {
  std::string r;
  const WTestoDisegno* prima = nullptr;
  for (const auto& t : WHtmlSelezioneTratti(pezzi, a, b)) {
    const auto& p = *pezzi[t.indice];
    if (prima) {
      const double mezzo = prima->Y + prima->A * 0.5;
      // The next piece in reading order stands to the right, or to the left on a line whose
      // direction changes (right-to-left text, a word of the other direction inside a line).
      const bool destra = p.X >= prima->X + prima->L - 0.5;
      const bool sinistra = p.X + p.L <= prima->X + 0.5;
      // The middle of the previous piece must fall within this one's height, so pieces of
      // different heights can still share a line.
      const bool stessaRiga = mezzo > p.Y && mezzo < p.Y + p.A && (destra || sinistra);
      if (p.Segue != 0) {
        // The layout knows what lies between them in the text, wherever the line put them.
        if (p.Segue == 2 && !WHtmlSelezioneFinisceBianco(r) && !WHtmlSelezioneIniziaBianco(p.Testo)) r += ' ';
      } else if (!stessaRiga) {
        r += '\n';
      } else {
        const double spazio = destra ? p.X - (prima->X + prima->L) : prima->X - (p.X + p.L);
        // With a font size of 16, a gap of 20 gives a tab, a gap of 4 a space and a gap of 0.5
        // nothing.
        if (spazio > WHtmlSelezioneStile(*prima).DimensioneFont)
          r += '\t';
        else if (spazio > 1 && !WHtmlSelezioneFinisceBianco(r) && !WHtmlSelezioneIniziaBianco(p.Testo))
          r += ' ';
      }
    }
    if (t.da < t.a) r += WUtf16::Sottostringa(p.Testo, static_cast<size_t>(t.da), static_cast<size_t>(t.a - t.da));
    prima = &p;
  }
  return r;
}

std::vector<WRiquadroSelezione> WHtmlSelezione::Riquadri(const WPezziTesto& pezzi, WPuntoTesto a, WPuntoTesto b,
                                                         IWMisuratore& m) {
  std::vector<WRiquadroSelezione> r;
  for (const auto& t : WHtmlSelezioneTratti(pezzi, a, b)) {
    if (t.da >= t.a) continue;
    const auto& p = *pezzi[t.indice];
    const double x0 = t.da == 0 ? 0 : Prefisso(p, m, t.da);
    // A range that reaches the end takes the layout's own width, so the highlight closes exactly
    // at the piece's edge.
    const double x1 = t.a == WHtmlSelezioneLunghezza(p) ? p.L : Prefisso(p, m, t.a);
    // Measured from the start of the text: the right edge for a right-to-left piece.
    if (p.DaDestra) {
      // For X 100, L 50, x0 10 and x1 30 the rectangle starts at 120 and is 20 wide.
      r.push_back({p.X + p.L - x1, p.Y, x1 - x0, p.A});
    } else {
      r.push_back({p.X + x0, p.Y, x1 - x0, p.A});
    }
  }
  return r;
}

// Grows the range from the offset in both directions within one piece, so a word split over two
// pieces is found only in part. An index outside the list returns the position unchanged, twice.
std::pair<WPuntoTesto, WPuntoTesto> WHtmlSelezione::Parola(const WPezziTesto& pezzi, WPuntoTesto p) {
  if (p.Pezzo < 0 || static_cast<size_t>(p.Pezzo) >= pezzi.size()) return {p, p};
  const std::u16string t = WUtf16::DaUtf8(pezzi[static_cast<size_t>(p.Pezzo)]->Testo);
  const auto n = static_cast<int32_t>(std::min<size_t>(t.size(), INT32_MAX));
  int32_t inizio = std::clamp(p.Offset, 0, n), fine = inizio;
  // Code point before / at an offset, stepping over whole surrogate pairs.
  while (inizio > 0) {
    int32_t i = inizio;
    UChar32 c;
    // The macro moves i, a copy: inizio follows only once the character has proved part of the
    // word.
    U16_PREV(t.data(), 0, i, c);
    if (!WHtmlSelezioneDiParola(c)) break;
    inizio = i;
  }
  while (fine < n) {
    int32_t i = fine;
    UChar32 c;
    U16_NEXT(t.data(), i, n, c);
    if (!WHtmlSelezioneDiParola(c)) break;
    fine = i;
  }
  return {WPuntoTesto{p.Pezzo, inizio}, WPuntoTesto{p.Pezzo, fine}};
}

std::pair<WPuntoTesto, WPuntoTesto> WHtmlSelezione::Tutto(const WPezziTesto& pezzi) {
  if (pezzi.empty()) return {WPuntoTesto{0, 0}, WPuntoTesto{0, 0}};
  return {WPuntoTesto{0, 0},
          WPuntoTesto{static_cast<int32_t>(pezzi.size() - 1), WHtmlSelezioneLunghezza(*pezzi.back())}};
}
