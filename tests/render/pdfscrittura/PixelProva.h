#pragma once
// Raw pictures for the streaming page writer and what our PDF reader finds in a file of such
// pages: the page count, each page's decoded content and its one image (size, colour space, the
// stream's length entry beside the bytes stored, and the decoded RGB samples).

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "render/pdf/WPdfLDocumento.h"
#include "render/pdfscrittura/WPdfFlussoPagine.h"

namespace pixelprova {

struct Immagine {
  int larghezza = 0, altezza = 0;
  size_t passo = 0;
  WPdfFlussoPagine::Pixel formato = WPdfFlussoPagine::Pixel::Rgb;
  std::vector<uint8_t> dati;

  // The colour of pixel (x, y) as R, G, B.
  std::array<uint8_t, 3> Colore(int x, int y) const {
    const uint8_t* p = dati.data() + static_cast<size_t>(y) * passo;
    if (formato == WPdfFlussoPagine::Pixel::Rgb) return {p[3 * x], p[3 * x + 1], p[3 * x + 2]};
    uint32_t v;
    std::memcpy(&v, p + 4 * static_cast<size_t>(x), 4);
    return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  }
  void Imposta(int x, int y, std::array<uint8_t, 3> c) {
    uint8_t* p = dati.data() + static_cast<size_t>(y) * passo;
    if (formato == WPdfFlussoPagine::Pixel::Rgb) {
      std::memcpy(p + 3 * x, c.data(), 3);
    } else {
      // Any top byte: the writer ignores it.
      const uint32_t v = 0x5A000000u | (uint32_t{c[0]} << 16) | (uint32_t{c[1]} << 8) | c[2];
      std::memcpy(p + 4 * static_cast<size_t>(x), &v, 4);
    }
  }
  // The samples as the PDF must hold them: packed R, G, B, rows top first.
  std::vector<uint8_t> Rgb() const {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(larghezza) * altezza * 3);
    for (int y = 0; y < altezza; ++y)
      for (int x = 0; x < larghezza; ++x) {
        const auto c = Colore(x, y);
        out.insert(out.end(), c.begin(), c.end());
      }
    return out;
  }
  WPdfFlussoPagine::Immagine Vista() const { return {dati.data(), larghezza, altezza, passo, formato}; }

  static Immagine Vuota(int l, int a, WPdfFlussoPagine::Pixel f) {
    Immagine i;
    i.larghezza = l;
    i.altezza = a;
    i.formato = f;
    // 32-bit rows carry some padding, as Qt's may.
    i.passo = f == WPdfFlussoPagine::Pixel::Rgb ? 3 * static_cast<size_t>(l) : 4 * static_cast<size_t>(l) + 12;
    i.dati.assign(i.passo * static_cast<size_t>(a), 0xEE);
    return i;
  }
  // Blocks of `lato` pixels, each of its own colour.
  static Immagine Blocchi(int l, int a, WPdfFlussoPagine::Pixel f, int lato) {
    Immagine i = Vuota(l, a, f);
    for (int y = 0; y < a; ++y)
      for (int x = 0; x < l; ++x) {
        const int bx = x / lato, by = y / lato;
        i.Imposta(x, y, {static_cast<uint8_t>((bx * 37 + by * 11) % 256), static_cast<uint8_t>((by * 23 + 40) % 256),
                         static_cast<uint8_t>((bx * by * 13 + 90) % 256)});
      }
    return i;
  }
  static Immagine Rumore(int l, int a) {
    Immagine i = Vuota(l, a, WPdfFlussoPagine::Pixel::Rgb);
    std::mt19937 caso(11);
    for (auto& b : i.dati) b = static_cast<uint8_t>(caso());
    return i;
  }
};

// One image as stored in the file.
struct ImmagineLetta {
  int larghezza = 0, altezza = 0, bit = 0;
  std::string colore;
  int64_t lunghezza = -1;   // the Length entry, followed when indirect
  size_t memorizzati = 0;   // the bytes between "stream" and "endstream"
  std::vector<uint8_t> rgb;  // decoded
  bool zlibIntegro = false;  // one whole zlib stream whose check value matches, nothing after it
};

// Whether the bytes are exactly one zlib stream whose Adler-32 matches what it decodes to.
inline bool ZlibIntegro(const std::vector<uint8_t>& dati) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<uint8_t> scarto(65'536);
  z.next_in = const_cast<Bytef*>(dati.data());
  z.avail_in = static_cast<uInt>(dati.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = scarto.data();
    z.avail_out = static_cast<uInt>(scarto.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  const bool integro = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return integro;
}

// The pages of a file in page order, each with its content and the image its resources name.
struct Letti {
  int pagine = 0;
  std::vector<std::string> contenuti;
  std::vector<ImmagineLetta> immagini;
  std::array<double, 4> box{};

  explicit Letti(std::string_view file) {
    const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    WPdfLDocumento d(b);
    const auto radice = d.Radice();
    if (!radice) return;
    const auto albero = d.Diz(*radice, "Pages");
    if (!albero) return;
    pagine = WPdfLDocumento::Intero(albero->Valore("Count"));
    const auto figli = d.Risolvi(albero->Valore("Kids")).ComeArray();
    if (!figli) return;
    for (const auto& f : *figli) {
      const auto pagina = d.Risolvi(f).ComeDiz();
      if (!pagina) continue;
      if (const auto mb = d.Risolvi(pagina->Valore("MediaBox")).ComeArray(); mb && mb->size() == 4)
        for (size_t i = 0; i < 4; ++i) box[i] = WPdfLDocumento::Numero((*mb)[i], 0);
      if (const auto c = d.Risolvi(pagina->Valore("Contents")).ComeFlusso()) {
        const auto t = d.Decodifica(*c);
        contenuti.emplace_back(t.begin(), t.end());
      }
      const auto risorse = d.Diz(*pagina, "Resources");
      const auto xobj = risorse ? d.Diz(*risorse, "XObject") : nullptr;
      if (!xobj) continue;
      for (const auto& [nome, v] : *xobj) {
        const auto fl = d.Risolvi(v).ComeFlusso();
        if (!fl) continue;
        ImmagineLetta i;
        i.larghezza = WPdfLDocumento::Intero(fl->Diz->Valore("Width"));
        i.altezza = WPdfLDocumento::Intero(fl->Diz->Valore("Height"));
        i.bit = WPdfLDocumento::Intero(fl->Diz->Valore("BitsPerComponent"));
        if (const auto* cs = fl->Diz->Valore("ColorSpace").ComeNome()) i.colore = cs->Testo;
        if (const auto l = d.Risolvi(fl->Diz->Valore("Length")); l.ComeNumero()) i.lunghezza = WPdfLDocumento::Intero(l);
        i.memorizzati = fl->Dati.size();
        i.zlibIntegro = ZlibIntegro(fl->Dati);
        std::string nonApplicato;
        i.rgb = d.Decodifica(*fl, &nonApplicato);
        EXPECT_EQ(nonApplicato, "") << nome;
        immagini.push_back(std::move(i));
      }
    }
  }
};

}  // namespace pixelprova
