// Colour spaces, colours from operands and image decoding of the page interpreter.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"

namespace wpdfl_colori {

// The dictionary value under the full key, else under its abbreviation.
const WPdfLValore& Chiave(const WPdfLDiz& d, std::string_view piena, std::string_view breve) {
  return d.Contiene(piena) ? d.Valore(piena) : d.Valore(breve);
}

// Truncates instead of rounding: 0.5 gives 127.5 and so 127, and only a full 1.0 reaches 255.
uint8_t Byte255(double v) { return static_cast<uint8_t>(static_cast<int>(WPdfLColore::Lim(v) * 255)); }

// Resolves the first array element before comparing, because a family name may sit behind an
// indirect reference. An empty array or a first element that is not a name matches nothing.
bool Famiglia(WPdfLDocumento& doc, const WPdfLArray& a, std::initializer_list<std::string_view> nomi) {
  if (a.empty()) return false;
  WPdfLValore primo = doc.Risolvi(a[0]);
  const WPdfLNome* n = primo.ComeNome();
  if (!n) return false;
  for (auto x : nomi)
    if (n->Testo == x) return true;
  return false;
}

// Writes one Indexed pixel: the table entry at `offset` with `t` components, black when the table
// ends before it.
void ColoreTabella(const WPdfLByte& tabella, int64_t offset, int t, uint8_t* px) {
  px[0] = px[1] = px[2] = 0;
  px[3] = 255;
  // The whole entry must fit, not just its first byte: with a 6-byte table and t = 3, offset 3 is
  // read and offset 6 leaves the pixel opaque black.
  if (offset < 0 || offset + t > static_cast<int64_t>(tabella.size())) return;
  const uint8_t* e = tabella.data() + offset;
  // Two components match no branch here and also stay black; above four, the first three are taken
  // as red, green and blue.
  if (t == 1) {
    px[0] = px[1] = px[2] = e[0];
  } else if (t == 4) {
    const WPdfLColore c = WPdfLDisegno::Cmyk(e[0] / 255.0, e[1] / 255.0, e[2] / 255.0, e[3] / 255.0);
    px[0] = Byte255(c.R);
    px[1] = Byte255(c.G);
    px[2] = Byte255(c.B);
  } else if (t >= 3) {
    px[0] = e[0];
    px[1] = e[1];
    px[2] = e[2];
  }
}

}  // namespace wpdfl_colori

WPdfLColore WPdfLDisegno::Grigio(double v) {
  const double l = WPdfLColore::Lim(v);
  return {l, l, l, 1};
}

// Plain arithmetic conversion without a colour profile: black scales what each ink leaves over, so
// c = 0.2 with k = 0.5 gives red 0.8 * 0.5 = 0.4.
WPdfLColore WPdfLDisegno::Cmyk(double c, double m, double y, double k) {
  return {WPdfLColore::Lim((1 - c) * (1 - k)), WPdfLColore::Lim((1 - m) * (1 - k)),
          WPdfLColore::Lim((1 - y) * (1 - k)), 1};
}

// Turns the operand of cs or CS, or an inline image's CS name, into a colour space. Device names
// are tested first, so a resource entry called DeviceRGB cannot replace the built-in one. An
// operand that is not a name gives a null value.
WPdfLValore WPdfLDisegno::SpazioColore(const WPdfLValore& operando, const WPdfLDiz& risorse) {
  const WPdfLNome* n = operando.ComeNome();
  if (!n) return {};
  static constexpr std::string_view kDiretti[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "G",
                                                  "RGB",        "CMYK",      "Pattern"};
  for (auto d : kDiretti)
    if (n->Testo == d) return operando;
  if (auto spazi = doc_.Diz(risorse, "ColorSpace")) {
    if (spazi->Contiene(n->Testo)) {
      WPdfLValore v = doc_.Risolvi(spazi->Valore(n->Testo));
      if (!v.Nullo()) return v;
    }
  }
  // A name that the resources lack, or that resolves to null there, is returned as it came;
  // Componenti then counts an unknown name as three components.
  return operando;
}

// Tells how many numbers one colour or one image sample group takes. Whatever cannot be
// recognised, a null value included, counts as three, so callers always get at least a usable RGB
// reading except for an empty DeviceN list.
int WPdfLDisegno::Componenti(const WPdfLValore& spazioGrezzo) {
  WPdfLValore spazio = doc_.Risolvi(spazioGrezzo);
  if (const WPdfLNome* n = spazio.ComeNome()) {
    const std::string& t = n->Testo;
    if (t == "DeviceGray" || t == "G" || t == "CalGray") return 1;
    if (t == "DeviceCMYK" || t == "CMYK") return 4;
    return 3;
  }
  auto a = spazio.ComeArray();
  if (!a || a->empty()) return 3;
  WPdfLValore primo = doc_.Risolvi((*a)[0]);
  const WPdfLNome* n = primo.ComeNome();
  if (!n) return 3;
  const std::string& f = n->Testo;
  if (f == "DeviceN") {
    if (a->size() < 2) return 1;
    auto nomi = doc_.Risolvi((*a)[1]).ComeArray();
    if (!nomi) return 1;
    // The cap is applied while the count is still a size_t, so the narrowing to int cannot wrap on
    // a huge list.
    return static_cast<int>(std::min<size_t>(nomi->size(), kComponentiMassimi));
  }
  // An Indexed colour is a single number, the index. The width of a table entry comes from a
  // separate call on the base space, element 1 of the array.
  if (f == "CalGray" || f == "Separation" || f == "Indexed" || f == "I") return 1;
  if (f == "CalRGB" || f == "Lab") return 3;
  if (f == "ICCBased") {
    auto s = a->size() >= 2 ? doc_.Risolvi((*a)[1]).ComeFlusso() : nullptr;
    if (!s || !s->Diz) return 3;
    const int32_t nn = WPdfLDocumento::Intero(doc_.Risolvi(s->Diz->Valore("N")));
    // A profile stream with N below 2 is read as grey; larger values pass through up to the cap,
    // so 2 stays 2.
    return nn < 2 ? 1 : std::min(nn, kComponentiMassimi);
  }
  return 3;
}

// Returns the lookup table of an Indexed space, decoding it once. The cache is keyed by the
// array's address and also stores the shared pointer, which keeps the array alive so that the
// address cannot be reused by a different one.
std::shared_ptr<const WPdfLByte> WPdfLDisegno::Tabella(const std::shared_ptr<WPdfLArray>& ps) {
  const WPdfLArray& spazio = *ps;
  if (auto it = tabelle_.find(ps.get()); it != tabelle_.end()) return it->second.second;
  std::shared_ptr<const WPdfLByte> t;
  // The table is the fourth element, after the family name, the base space and the highest index,
  // and may be either a string or a stream.
  if (spazio.size() > 3) {
    WPdfLValore v = doc_.Risolvi(spazio[3]);
    if (const auto* s = v.ComeStringa()) {
      t = std::make_shared<const WPdfLByte>(s->Byte);
    } else if (auto f = v.ComeFlusso()) {
      t = std::make_shared<const WPdfLByte>(doc_.Decodifica(*f));
    }
  }
  // A missing table becomes an empty one and is cached like any other. Callers need no null check:
  // their bounds tests fail and they produce black.
  if (!t) t = std::make_shared<const WPdfLByte>();
  tabelle_[ps.get()] = {ps, t};
  return t;
}

WPdfLColore WPdfLDisegno::DaIndice(const std::shared_ptr<WPdfLArray>& ps, int64_t indice) {
  // When this is reached from a colour operator, Esegui catches the exception before the
  // assignment happens, so the earlier colour stays in force.
  if (indice < 0) throw WFuoriIntervallo("indice di colore negativo");
  const WPdfLArray& spazio = *ps;
  auto tabella = Tabella(ps);
  const int c = spazio.size() > 1 ? Componenti(spazio[1]) : 3;
  // Entries lie end to end: index 2 over a three-component base starts at byte 6 and needs a table
  // of at least 9 bytes.
  const int64_t inizio = indice * c;
  if (static_cast<int64_t>(tabella->size()) < inizio + c) return WPdfLColore::Nero();
  const uint8_t* e = tabella->data() + inizio;
  if (c == 1) return Grigio(e[0] / 255.0);
  if (c == 4) return Cmyk(e[0] / 255.0, e[1] / 255.0, e[2] / 255.0, e[3] / 255.0);
  if (c < 3) return WPdfLColore::Nero();
  return {e[0] / 255.0, e[1] / 255.0, e[2] / 255.0, 1};
}

// Converts the operands of sc, scn, SC and SCN to RGB. Families needing special treatment are
// handled first; the rest go by component count alone, with N supplying 0 for missing operands.
WPdfLColore WPdfLDisegno::Colore(const WPdfLValore& spazioGrezzo, const std::vector<WPdfLValore>& o) {
  WPdfLValore spazio = doc_.Risolvi(spazioGrezzo);
  if (auto a = spazio.ComeArray(); a && !a->empty()) {
    WPdfLValore primo = doc_.Risolvi((*a)[0]);
    if (const WPdfLNome* n = primo.ComeNome()) {
      const std::string& f = n->Testo;
      if ((f == "Indexed" || f == "I") && a->size() > 3) {
        const double v = N(o, 0);
        // Clamped before the cast, since converting a double outside the int64_t range is
        // undefined. Very negative values become -1, which DaIndice rejects, while -0.5 truncates
        // to the valid index 0.
        const int64_t indice = v >= 1e15 ? static_cast<int64_t>(1e15) : v <= -1e15 ? -1 : static_cast<int64_t>(v);
        return DaIndice(a, indice);
      }
      // A tint measures ink, so it runs opposite to grey: tint 0 is white and tint 1 is black. For
      // DeviceN only the first colorant counts, and the tint function is not evaluated.
      if (f == "Separation" || f == "DeviceN") return Grigio(1 - N(o, 0));
      // Patterns are not painted; a fixed light grey takes their place.
      if (f == "Pattern") return Grigio(0.85);
      // Only lightness is used: L = 50 gives mid grey whatever a and b are.
      if (f == "Lab") return Grigio(N(o, 0) / 100);
    }
  }
  if (spazio.ENome("Pattern")) return Grigio(0.85);
  switch (Componenti(spazio)) {
    case 1: return Grigio(N(o, 0));
    case 4: return Cmyk(N(o, 0), N(o, 1), N(o, 2), N(o, 3));
    default:
      return {WPdfLColore::Lim(N(o, 0)), WPdfLColore::Lim(N(o, 1)), WPdfLColore::Lim(N(o, 2)), 1};
  }
}

// Gives the colour in force right after cs or CS. All-zero operands would be white in CMYK, and so
// would a zero tint, hence k = 1 for the former and a tint of 1 for the latter; both come out
// black.
WPdfLColore WPdfLDisegno::ColoreIniziale(const WPdfLValore& spazioGrezzo) {
  WPdfLValore spazio = doc_.Risolvi(spazioGrezzo);
  if (Componenti(spazio) == 4) return Cmyk(0, 0, 0, 1);
  double t = 0;
  if (auto a = spazio.ComeArray(); a && wpdfl_colori::Famiglia(doc_, *a, {"Separation", "DeviceN"})) t = 1;
  return Colore(spazio, {WPdfLValore::Numero(t), WPdfLValore::Numero(0), WPdfLValore::Numero(0)});
}

// Reads sample i of the row that begins at byte `riga`, returning 0 past the end of the data or
// for an unsupported depth. For 16 bits only the first, high byte is read, so the result fits 0 to
// 255.
int WPdfLDisegno::Campione(std::span<const uint8_t> dati, size_t riga, int64_t i, int bit) {
  size_t p;
  switch (bit) {
    case 8: p = riga + static_cast<size_t>(i); return p < dati.size() ? dati[p] : 0;
    case 16: p = riga + 2 * static_cast<size_t>(i); return p < dati.size() ? dati[p] : 0;
    case 1: case 2: case 4: {
      p = riga + static_cast<size_t>(i * bit / 8);
      if (p >= dati.size()) return 0;
      // Samples are packed from the high bit down. With 2 bits and i = 5 the bit position is 10:
      // byte 1, shift 8 - 2 - 2 = 4, mask 3.
      const int spostamento = 8 - static_cast<int>((i * bit) % 8) - bit;
      return (dati[p] >> spostamento) & ((1 << bit) - 1);
    }
    default: return 0;
  }
}

// Builds a drawable image from an XObject stream or from inline bytes, accepting full and
// abbreviated keys. An empty result means that nothing is to be drawn. The result depends on the
// current fill colour when the image is a stencil mask.
std::optional<WPdfLImmagine> WPdfLDisegno::Immagine(const WPdfLDiz& diz, const WPdfLFlusso* flusso,
                                                    const WPdfLByte* inLinea) {
  using wpdfl_colori::Chiave;
  ControllaScadenza();  // decoding one image can take long: none starts past the deadline
  const int64_t w = WPdfLDocumento::Intero(doc_.Risolvi(Chiave(diz, "Width", "W")));
  int64_t h = WPdfLDocumento::Intero(doc_.Risolvi(Chiave(diz, "Height", "H")));
  if (w <= 0 || h <= 0 || w * h > kPixelImmagine) return std::nullopt;

  std::string nonApplicato;
  WPdfLByte dati;
  if (flusso) dati = doc_.Decodifica(*flusso, &nonApplicato);
  else if (inLinea) dati = *inLinea;
  // JPEG data is passed on still compressed, with the dictionary's size and no pixels filled in.
  if (nonApplicato == "DCTDecode" || nonApplicato == "DCT") {
    WPdfLImmagine img;
    img.Jpeg = std::make_shared<const WPdfLByte>(std::move(dati));
    img.Larghezza = static_cast<int>(w);
    img.Altezza = static_cast<int>(h);
    return img;
  }
  // Some other filter was left unapplied, so the bytes are not samples.
  if (!nonApplicato.empty()) return std::nullopt;

  const WPdfLValore vm = doc_.Risolvi(Chiave(diz, "ImageMask", "IM"));
  const bool maschera = vm.ComeBooleano() && *vm.ComeBooleano();
  // A stencil mask has one bit per pixel, whatever depth the dictionary gives.
  int64_t bit = 1;
  if (!maschera) {
    bit = WPdfLDocumento::Intero(doc_.Risolvi(Chiave(diz, "BitsPerComponent", "BPC")));
    if (bit == 0) bit = 8;
  }
  // Other depths have no meaningful sample layout: such an image is not drawn.
  if (bit != 1 && bit != 2 && bit != 4 && bit != 8 && bit != 16) return std::nullopt;
  WPdfLValore spazio;
  if (!maschera) spazio = doc_.Risolvi(Chiave(diz, "ColorSpace", "CS"));
  std::shared_ptr<WPdfLArray> indicizzato;
  if (auto a = spazio.ComeArray(); a && a->size() > 3 && wpdfl_colori::Famiglia(doc_, *a, {"Indexed", "I"}))
    indicizzato = a;
  const int64_t n = (maschera || indicizzato) ? 1 : Componenti(spazio);
  bool inverti = false;
  // Only the direction of the first Decode pair matters: [1 0] inverts, while other ranges have no
  // effect.
  if (auto d = doc_.Risolvi(diz.Valore("Decode")).ComeArray(); d && d->size() >= 2)
    inverti = WPdfLDocumento::Numero(doc_.Risolvi((*d)[1]), 0) < WPdfLDocumento::Numero(doc_.Risolvi((*d)[0]), 0);

  // Each row is padded to a whole byte: 10 one-bit pixels take (10 + 7) / 8 = 2 bytes.
  const int64_t rigaByte = (w * n * bit + 7) / 8;
  const auto lunghezza = static_cast<int64_t>(dati.size());
  // Short data keeps its complete rows: 1000 bytes at 30 per row give 33 rows. Without one full
  // row there is no image. The loops below rely on every remaining row being present.
  if (lunghezza < h * rigaByte) {
    if (lunghezza < rigaByte) return std::nullopt;
    h = lunghezza / rigaByte;
  }
  // The pixel budget is shared by the whole page and charged with the reduced height, only once
  // the image is accepted.
  if (pixelPagina_ + w * h > kPixelPagina) return std::nullopt;
  pixelPagina_ += w * h;
  // For 16 bits the divisor is 255 because Campione returns just the high byte.
  const int massimo = bit <= 8 ? (1 << bit) - 1 : 255;
  const int b = static_cast<int>(bit);

  std::shared_ptr<const WPdfLByte> tabella;
  int t = 3;
  if (indicizzato) {
    tabella = Tabella(indicizzato);
    t = Componenti((*indicizzato)[1]);
  }

  WPdfLImmagine img;
  img.Larghezza = static_cast<int>(w);
  img.Altezza = static_cast<int>(h);
  img.Pixel.assign(static_cast<size_t>(w * h * 4), 0);
  uint8_t* out = img.Pixel.data();
  const std::span<const uint8_t> d(dati);
  const WPdfLColore& f = stato_.Riempimento;
  const uint8_t fr = wpdfl_colori::Byte255(f.R), fg = wpdfl_colori::Byte255(f.G), fb = wpdfl_colori::Byte255(f.B);
  auto valore = [&](size_t u, int64_t i) {
    double p = Campione(d, u, i, b) / static_cast<double>(massimo);
    return inverti ? 1 - p : p;
  };
  for (int64_t r = 0; r < h; ++r) {
    const auto u = static_cast<size_t>(r * rigaByte);
    uint8_t* px = out + r * w * 4;
    if (!maschera && !indicizzato && !inverti && b == 8 && (n == 1 || n == 3)) {
      // The common cases, without the per-sample arithmetic.
      const uint8_t* s = dati.data() + u;
      if (n == 1) {
        for (int64_t j = 0; j < w; ++j, px += 4) {
          px[0] = px[1] = px[2] = s[j];
          px[3] = 255;
        }
      } else {
        for (int64_t j = 0; j < w; ++j, px += 4, s += 3) {
          px[0] = s[0];
          px[1] = s[1];
          px[2] = s[2];
          px[3] = 255;
        }
      }
      continue;
    }
    for (int64_t j = 0; j < w; ++j, px += 4) {
      if (maschera) {
        const int s = Campione(d, u, j, 1);
        px[0] = fr;
        px[1] = fg;
        px[2] = fb;
        // A 0 sample paints and a 1 is transparent; an inverted Decode swaps them.
        px[3] = s == (inverti ? 1 : 0) ? 255 : 0;
      } else if (indicizzato) {
        wpdfl_colori::ColoreTabella(*tabella, static_cast<int64_t>(Campione(d, u, j, b)) * t, t, px);
      } else {
        const double p0 = valore(u, n * j);
        if (n == 1) {
          px[0] = px[1] = px[2] = static_cast<uint8_t>(static_cast<int>(p0 * 255));
        } else if (n == 4) {
          const WPdfLColore c = Cmyk(p0, valore(u, n * j + 1), valore(u, n * j + 2), valore(u, n * j + 3));
          px[0] = wpdfl_colori::Byte255(c.R);
          px[1] = wpdfl_colori::Byte255(c.G);
          px[2] = wpdfl_colori::Byte255(c.B);
        } else {
          px[0] = static_cast<uint8_t>(static_cast<int>(p0 * 255));
          px[1] = n > 1 ? static_cast<uint8_t>(static_cast<int>(valore(u, n * j + 1) * 255)) : 0;
          px[2] = n > 2 ? static_cast<uint8_t>(static_cast<int>(valore(u, n * j + 2) * 255)) : 0;
        }
        px[3] = 255;
      }
    }
  }
  // A stencil mask already carries its transparency in the alpha bytes, so a soft mask is applied
  // only to ordinary images.
  if (!maschera) {
    if (auto sm = doc_.Risolvi(diz.Valore("SMask")).ComeFlusso())
      Trasparenza(*sm, img.Pixel, img.Larghezza, img.Altezza);
  }
  return img;
}

// Replaces the alpha of each pixel with the soft mask's samples, or leaves all pixels as they are
// when the mask does not fit. There is no rescaling, so widths must be equal; a taller mask is
// accepted and its extra rows ignored, which also suits an image cut to its complete rows.
void WPdfLDisegno::Trasparenza(const WPdfLFlusso& maschera, std::vector<uint8_t>& pixel, int larghezza,
                               int altezza) {
  if (!maschera.Diz) return;
  const WPdfLDiz& d = *maschera.Diz;
  if (WPdfLDocumento::Intero(doc_.Risolvi(d.Valore("Width"))) != larghezza) return;
  if (WPdfLDocumento::Intero(doc_.Risolvi(d.Valore("Height"))) < altezza) return;
  if (WPdfLDocumento::Intero(doc_.Risolvi(d.Valore("BitsPerComponent"))) != 8) return;
  std::string nonApplicato;
  const WPdfLByte dati = doc_.Decodifica(maschera, &nonApplicato);
  const size_t pixelTotali = static_cast<size_t>(larghezza) * static_cast<size_t>(altezza);
  if (!nonApplicato.empty() || dati.size() < pixelTotali) return;
  for (size_t k = 0; k < pixelTotali; ++k) pixel[k * 4 + 3] = dati[k];
}

// Handles everything after BI: the key and value pairs up to ID, then the raw bytes. It must
// consume the data from the caller's reader, otherwise Esegui would go on to parse image bytes as
// operators.
void WPdfLDisegno::ImmagineInLinea(WPdfLAnalizzatore& lex, const std::shared_ptr<WPdfLDiz>& risorse) {
  auto diz = std::make_shared<WPdfLDiz>();
  while (!lex.Finito()) {
    WPdfLValore v = lex.Leggi();
    if (v.EParola("ID")) break;
    if (const WPdfLNome* chiave = v.ComeNome()) {
      if (lex.Finito()) break;
      WPdfLValore valore = lex.Leggi();
      // A key directly followed by ID has no value and is dropped.
      if (valore.EParola("ID")) break;
      diz->Imposta(chiave->Testo, std::move(valore));
    }
  }
  WPdfLByte dati = lex.DatiInLinea();
  if (const WPdfLNome* cs = diz->Valore("CS").ComeNome()) {
    static constexpr std::string_view kDiretti[] = {"DeviceRGB", "DeviceGray", "DeviceCMYK", "RGB",
                                                    "G",         "CMYK",       "I"};
    // Only names outside this list are looked up in the resources; the replacement is stored back
    // so that Immagine sees the real space.
    if (std::find(std::begin(kDiretti), std::end(kDiretti), cs->Testo) == std::end(kDiretti))
      diz->Imposta("CS", SpazioColore(diz->Valore("CS"), *risorse));
  }
  std::optional<WPdfLImmagine> img;
  if (diz->Contiene("F") || diz->Contiene("Filter")) {
    WPdfLFlusso flusso{diz, std::move(dati)};
    img = Immagine(*diz, &flusso, nullptr);
  } else {
    img = Immagine(*diz, nullptr, &dati);
  }
  if (img) tela_.Immagine(*img, stato_.Ctm);
}
