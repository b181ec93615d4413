/*
 * Turns fax-coded bits into packed 1-bit rows, one row per pass of the loop in Decodifica. The
 * loop deals with end-of-line codes and picks one- or two-dimensional coding, then Decodificatore
 * looks up run lengths and paints black runs into cur_. The finished row is packed into the output
 * and swapped into ref_, because a two-dimensional row is coded as differences from the row above.
 * Each row therefore needs the order clear, decode, write, swap.
 */
#include "render/pdf/WPdfLCcitt.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace {

struct Codice {
  std::string_view bit;
  // Values below 64 end a run; values from 64 up are make-up parts that need a further code after
  // them.
  int16_t run;
};

// ITU-T T.4, tables 2 and 3: terminating and make-up codes of each colour.
constexpr Codice kBianchi[] = {
    {"00110101", 0},   {"000111", 1},     {"0111", 2},       {"1000", 3},       {"1011", 4},
    {"1100", 5},       {"1110", 6},       {"1111", 7},       {"10011", 8},      {"10100", 9},
    {"00111", 10},     {"01000", 11},     {"001000", 12},    {"000011", 13},    {"110100", 14},
    {"110101", 15},    {"101010", 16},    {"101011", 17},    {"0100111", 18},   {"0001100", 19},
    {"0001000", 20},   {"0010111", 21},   {"0000011", 22},   {"0000100", 23},   {"0101000", 24},
    {"0101011", 25},   {"0010011", 26},   {"0100100", 27},   {"0011000", 28},   {"00000010", 29},
    {"00000011", 30},  {"00011010", 31},  {"00011011", 32},  {"00010010", 33},  {"00010011", 34},
    {"00010100", 35},  {"00010101", 36},  {"00010110", 37},  {"00010111", 38},  {"00101000", 39},
    {"00101001", 40},  {"00101010", 41},  {"00101011", 42},  {"00101100", 43},  {"00101101", 44},
    {"00000100", 45},  {"00000101", 46},  {"00001010", 47},  {"00001011", 48},  {"01010010", 49},
    {"01010011", 50},  {"01010100", 51},  {"01010101", 52},  {"00100100", 53},  {"00100101", 54},
    {"01011000", 55},  {"01011001", 56},  {"01011010", 57},  {"01011011", 58},  {"01001010", 59},
    {"01001011", 60},  {"00110010", 61},  {"00110011", 62},  {"00110100", 63},
    {"11011", 64},     {"10010", 128},    {"010111", 192},   {"0110111", 256},  {"00110110", 320},
    {"00110111", 384}, {"01100100", 448}, {"01100101", 512}, {"01101000", 576}, {"01100111", 640},
    {"011001100", 704},  {"011001101", 768},  {"011010010", 832},  {"011010011", 896},
    {"011010100", 960},  {"011010101", 1024}, {"011010110", 1088}, {"011010111", 1152},
    {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344}, {"011011011", 1408},
    {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

constexpr Codice kNeri[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},
    {"011", 4},           {"0011", 5},          {"0010", 6},          {"00011", 7},
    {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},
    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27},
    {"000011001100", 28}, {"000011001101", 29}, {"000001101000", 30}, {"000001101001", 31},
    {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43},
    {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51},
    {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54}, {"000000100111", 55},
    {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63},
    {"0000001111", 64},    {"000011001000", 128},  {"000011001001", 192},  {"000001011011", 256},
    {"000000110011", 320}, {"000000110100", 384},  {"000000110101", 448},  {"0000001101100", 512},
    {"0000001101101", 576},  {"0000001001010", 640},  {"0000001001011", 704},
    {"0000001001100", 768},  {"0000001001101", 832},  {"0000001110010", 896},
    {"0000001110011", 960},  {"0000001110100", 1024}, {"0000001110101", 1088},
    {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472},
    {"0000001011010", 1536}, {"0000001011011", 1600}, {"0000001100100", 1664},
    {"0000001100101", 1728},
};

// ITU-T T.4, table 3 (extended make-up codes), shared by both colours.
constexpr Codice kEstesi[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048}, {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// The longest code in the tables has 13 bits. It also sizes the index below, so a longer code
// would need a larger value here.
constexpr int kBitMassimi = 13;

// A code of up to 13 bits indexed directly by its length and bits: the run length, or -1.
struct Tabella {
  // The length must be part of the index because leading zeros count: white 0111, 00111 and 000111
  // all have the value 7 but mean runs of 2, 10 and 1.
  std::array<int16_t, (kBitMassimi + 1) << kBitMassimi> run;
  // There is no range check: lunghezza must be at most 13 and bit must fit in that many bits.
  int16_t Trova(uint32_t bit, int lunghezza) const {
    return run[(static_cast<size_t>(lunghezza) << kBitMassimi) | bit];
  }
};

struct Tabelle {
  Tabella bianco, nero;
};

// Black 011 has the value 3 and length 3, so it lands at 3 * 8192 + 3 = 24579 with run 4.
void Aggiungi(Tabella& t, const Codice& c) {
  uint32_t bit = 0;
  for (char ch : c.bit) bit = (bit << 1) | (ch == '1' ? 1u : 0u);
  t.run[(c.bit.size() << kBitMassimi) | bit] = c.run;
}

// Built on the first call and never freed, so the reference each decoder keeps stays valid.
const Tabelle& LeTabelle() {
  static const Tabelle* tabelle = [] {
    auto* t = new Tabelle;
    // The fill must come before the codes and cannot be 0, since 0 is a real run length.
    t->bianco.run.fill(-1);
    t->nero.run.fill(-1);
    for (const auto& c : kBianchi) Aggiungi(t->bianco, c);
    for (const auto& c : kNeri) Aggiungi(t->nero, c);
    for (const auto& c : kEstesi) {
      Aggiungi(t->bianco, c);
      Aggiungi(t->nero, c);
    }
    return t;
  }();
  return *tabelle;
}

// State of one image: the read position, the row being decoded and the row above it, with one byte
// per pixel, 1 for black. Both rows start white, which gives the first two-dimensional row the
// all-white reference that T.4 and T.6 assume.
class Decodificatore {
 public:
  Decodificatore(std::span<const uint8_t> dati, int32_t larghezza)
      : bit_(dati), w_(larghezza), t_(LeTabelle()),
        ref_(static_cast<size_t>(larghezza), 0), cur_(static_cast<size_t>(larghezza), 0) {}

  WPdfLCcitt::Bit bit_;

  // A run length, or -1.
  int Codice(const Tabella& t) {
    // No code is the beginning of another, so bits can be added one at a time and the first match
    // is the whole code.
    uint32_t codice = 0;
    for (int l = 1; l <= kBitMassimi; ++l) {
      // Checked before each read, because the zeros supplied past the end could otherwise complete
      // a code that the data does not hold.
      if (bit_.Finito()) return -1;
      codice = (codice << 1) | bit_.Leggi(1);
      const int16_t r = t.Trova(codice, l);
      if (r >= 0) return r;
    }
    return -1;
  }

  // Adds make-up codes until a terminating code arrives: white 11011 (64) then 0111 (2) gives 66.
  // A run of exactly 64 still needs the code for 0 after it.
  int Tratto(bool nero) {
    const Tabella& t = nero ? t_.nero : t_.bianco;
    int64_t totale = 0;
    for (;;) {
      const int r = Codice(t);
      if (r < 0) return -1;
      totale += r;
      // Keeps the sum within int however many make-up codes follow. The cap is far beyond the
      // widest row, so callers still clip the run at the right edge.
      if (totale > 1'000'000) totale = 1'000'000;
      if (r < 64) return static_cast<int>(totale);
    }
  }

  // Paints the half-open range from da to a. White needs no work because Pulisci has cleared the
  // row, and an empty or reversed range paints nothing.
  void Segna(int32_t da, int32_t a, bool nero) {
    if (!nero) return;
    da = std::max(da, 0);
    a = std::min(a, w_);
    if (da < a) std::fill(cur_.begin() + da, cur_.begin() + a, uint8_t{1});
  }

  // Runs alternate from white, so a row that begins with black starts with a white run of 0.
  bool Riga1D() {
    int32_t col = 0;
    bool nero = false;
    while (col < w_) {
      const int run = Tratto(nero);
      // A row that breaks after some columns is kept with its remainder white; a failure at column
      // 0 means there is no row and ends the image.
      if (run < 0) return col > 0;
      const int32_t fine = static_cast<int32_t>(std::min<int64_t>(int64_t{col} + run, w_));
      Segna(col, fine, nero);
      col = fine;
      nero = !nero;
    }
    return true;
  }

  // The changing elements of the reference row: their columns, black and white in turn.
  void Cambi() {
    // Pixels 0001110000 give the list 3, 6. Comparison starts from white, so a black first pixel
    // gives a change at column 0.
    cambi_.clear();
    uint8_t prima = 0;
    for (int32_t c = 0; c < w_; ++c) {
      if (ref_[static_cast<size_t>(c)] != prima) {
        cambi_.push_back(c);
        prima = ref_[static_cast<size_t>(c)];
      }
    }
  }

  // Finds the first change strictly right of pos that turns to the colour nero, or w_ if there is
  // none. With changes 3 and 6, Cambio(3, false) is 6, while Cambio(3, true) skips the 6 and gives
  // the row width.
  int32_t Cambio(int32_t pos, bool nero) const {
    auto it = std::upper_bound(cambi_.begin(), cambi_.end(), pos);
    size_t i = static_cast<size_t>(it - cambi_.begin());
    // Changes alternate, the first one (index 0) to black.
    if (i < cambi_.size() && ((i % 2 == 0) != nero)) ++i;
    return i < cambi_.size() ? cambi_[i] : w_;
  }

  // Decodes a row against ref_. With width 10 and reference changes 3 and 6, the bits 1, 011, 1
  // put the changes at 3, 7 and 10, so columns 3 to 6 become black.
  bool Riga2D() {
    Cambi();
    // Starts left of the row so that a reference change at column 0 can still be found by the
    // strict search in Cambio.
    int32_t a0 = -1;
    bool nero = false;
    while (a0 < w_) {
      const int32_t b1 = Cambio(a0, !nero);
      const int32_t b2 = b1 >= w_ ? w_ : Cambio(b1, nero);
      // Only the search needs -1; painting and run lengths count from column 0, so this must
      // follow the two lookups.
      if (a0 < 0) a0 = 0;
      int32_t a1;
      if (bit_.Leggi(1)) {
        a1 = b1;
      } else if (bit_.Leggi(1)) {
        // The bit after 01 gives the side: 011 is one column right of b1, 010 one column left. The
        // two- and three-column codes below work the same way.
        a1 = bit_.Leggi(1) ? std::min(b1 + 1, w_) : std::max(b1 - 1, 0);
      } else if (bit_.Leggi(1)) {
        // Code 001 is followed by two explicit runs, the current colour first. After the pair the
        // colour is the same again, so nero is left alone.
        const int r1 = Tratto(nero);
        if (r1 < 0) return false;
        const int32_t m = static_cast<int32_t>(std::min<int64_t>(int64_t{a0} + r1, w_));
        Segna(a0, m, nero);
        const int r2 = Tratto(!nero);
        if (r2 < 0) return false;
        const int32_t e = static_cast<int32_t>(std::min<int64_t>(int64_t{m} + r2, w_));
        Segna(m, e, !nero);
        a0 = e;
        continue;
      } else if (bit_.Leggi(1)) {
        // Code 0001 passes over a reference run that has no counterpart here: the current colour
        // goes on to b2 and does not change.
        Segna(a0, b2, nero);
        a0 = b2;
        continue;
      } else if (bit_.Leggi(1)) {
        a1 = bit_.Leggi(1) ? std::min(b1 + 2, w_) : std::max(b1 - 2, 0);
      } else if (bit_.Leggi(1)) {
        a1 = bit_.Leggi(1) ? std::min(b1 + 3, w_) : std::max(b1 - 3, 0);
      } else {
        // Six zero bits match no mode. Reads past the end give zeros, so exhausted data ends up
        // here and the loop cannot run forever.
        return false;
      }
      Segna(a0, a1, nero);
      a0 = a1;
      nero = !nero;
    }
    return true;
  }

  void Scrivi(std::vector<uint8_t>& uscita, bool neroUno) const {
    const size_t byte = (static_cast<size_t>(w_) + 7) / 8;
    const size_t inizio = uscita.size();
    uscita.resize(inizio + byte, 0);
    // A bit is set where the pixel equals this value, so neroUno false writes white as 1 and black
    // as 0.
    const uint8_t uno = neroUno ? 1 : 0;
    for (size_t b = 0; b < byte; ++b) {
      uint8_t v = 0;
      for (int k = 0; k < 8; ++k) {
        const size_t col = b * 8 + static_cast<size_t>(k);
        // Padding columns count as white: a white row of width 10 gives FF FF with neroUno false
        // and 00 00 with it true.
        const uint8_t pixel = col < static_cast<size_t>(w_) ? cur_[col] : 0;
        if (pixel == uno) v |= static_cast<uint8_t>(0x80 >> k);
      }
      uscita[inizio + b] = v;
    }
  }

  void Pulisci() { std::fill(cur_.begin(), cur_.end(), uint8_t{0}); }
  // Swaps buffers without copying. cur_ then holds an older row, which is why Pulisci must run
  // before the next decode.
  void Scambia() { std::swap(ref_, cur_); }

 private:
  int32_t w_;
  const Tabelle& t_;
  std::vector<uint8_t> ref_, cur_;
  std::vector<int32_t> cambi_;
};

}  // namespace

uint32_t WPdfLCcitt::Bit::Guarda(int n) const {
  if (n <= 0) return 0;
  uint32_t v = 0;
  // The bit count is 64-bit so that large inputs do not overflow it. Position 10, for example, is
  // byte 1 shifted right by 5.
  const uint64_t totale = static_cast<uint64_t>(dati_.size()) * 8;
  for (int i = 0; i < n; ++i) {
    const uint64_t p = pos_ + static_cast<uint64_t>(i);
    const uint32_t b = p < totale ? (dati_[p >> 3] >> (7 - (p & 7))) & 1u : 0u;
    v = (v << 1) | b;
  }
  return v;
}

std::vector<uint8_t> WPdfLCcitt::Decodifica(std::span<const uint8_t> dati, int32_t k,
                                            int32_t colonne, int32_t righe, bool allineaByte,
                                            bool neroUno, size_t limite) {
  if (colonne <= 0 || colonne > 65536) colonne = 1728;
  const size_t byteRiga = (static_cast<size_t>(colonne) + 7) / 8;
  std::vector<uint8_t> uscita;
  // Capped by limite so that a huge row count does not reserve more than the output may hold.
  uscita.reserve(std::min(limite, byteRiga * static_cast<size_t>(std::max(righe, 1))));
  Decodificatore d(dati, colonne);
  int64_t fatte = 0;
  while ((righe <= 0 || fatte < righe) && !d.bit_.Finito()) {
    if (uscita.size() + byteRiga > limite) break;
    bool dueD;
    if (k >= 0) {
      // Alignment comes before the end-of-line test, since those codes are looked for at the
      // position where the row starts. A 12-bit value of 1 is such a code, and several in a row
      // are skipped.
      if (allineaByte) d.bit_.Allinea();
      while (d.bit_.Guarda(12) == 1) d.bit_.Leggi(12);
      // In mixed coding a tag bit precedes each row: 1 for one-dimensional, 0 for two-dimensional.
      // With K = 0 it must not be read, or the row would lose its first bit.
      dueD = k > 0 && d.bit_.Leggi(1) == 0;
    } else {
      // The Group 4 end mark starts with an end-of-line code, which no row can begin with.
      if (d.bit_.Guarda(12) == 1) break;
      dueD = true;
    }
    d.Pulisci();
    if (!(dueD ? d.Riga2D() : d.Riga1D())) break;
    d.Scrivi(uscita, neroUno);
    ++fatte;
    // Group 4 aligns after the row, so the end-mark test in the next pass looks at the right bit.
    if (k < 0 && allineaByte) d.bit_.Allinea();
    d.Scambia();
  }
  return uscita;
}
