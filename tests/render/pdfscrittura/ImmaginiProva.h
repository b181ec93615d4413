#pragma once
// Small PNG and JPEG files made by the tests themselves: PNGs from given pixels with chosen row
// filters, split IDAT chunks and extra chunks; JPEG headers with chosen frames and markers.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace immaginiprova {

using Byte = std::vector<uint8_t>;

inline void U32(Byte& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline void Chunk(Byte& b, const char* tipo, const Byte& dati) {
  U32(b, static_cast<uint32_t>(dati.size()));
  Byte corpo(tipo, tipo + 4);
  corpo.insert(corpo.end(), dati.begin(), dati.end());
  b.insert(b.end(), corpo.begin(), corpo.end());
  U32(b, static_cast<uint32_t>(crc32(0, corpo.data(), static_cast<uInt>(corpo.size()))));
}

inline Byte Zlib(const Byte& dati) {
  uLongf n = compressBound(static_cast<uLong>(dati.size()));
  Byte out(n);
  compress2(out.data(), &n, dati.data(), static_cast<uLong>(dati.size()), 9);
  out.resize(n);
  return out;
}

inline int PaethProva(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

struct Png {
  int larghezza = 0;
  int altezza = 0;
  int profondita = 8;
  int tipo = 2;
  int interlacciato = 0;
  Byte pixel;        // rows of packed samples, without filter bytes
  Byte palette;      // PLTE, when not empty
  Byte trasparenza;  // tRNS, when not empty
  int pezzi = 1;     // IDAT chunks the data is split into
  // Filter of row y: filtri[y % size]; a value above 4 is written as it is (over unfiltered data).
  std::vector<int> filtri{0};

  int BytePerPixel() const {
    const int campioni = tipo == 0 ? 1 : tipo == 2 ? 3 : tipo == 3 ? 1 : tipo == 4 ? 2 : 4;
    return std::max(1, campioni * profondita / 8);
  }
  size_t BytePerRiga() const {
    const int campioni = tipo == 0 ? 1 : tipo == 2 ? 3 : tipo == 3 ? 1 : tipo == 4 ? 2 : 4;
    return (static_cast<size_t>(larghezza) * campioni * profondita + 7) / 8;
  }

  // The filtered rows (what IDAT compresses).
  Byte Righe() const {
    const size_t r = BytePerRiga();
    const size_t bpp = static_cast<size_t>(BytePerPixel());
    Byte out;
    for (int y = 0; y < altezza; ++y) {
      const int f = filtri[static_cast<size_t>(y) % filtri.size()];
      out.push_back(static_cast<uint8_t>(f));
      const uint8_t* riga = &pixel[static_cast<size_t>(y) * r];
      const uint8_t* su = y > 0 ? riga - r : nullptr;
      for (size_t x = 0; x < r; ++x) {
        const int a = x >= bpp ? riga[x - bpp] : 0;
        const int b = su ? su[x] : 0;
        const int c = su && x >= bpp ? su[x - bpp] : 0;
        int v = riga[x];
        if (f == 1) v -= a;
        if (f == 2) v -= b;
        if (f == 3) v -= (a + b) / 2;
        if (f == 4) v -= PaethProva(a, b, c);
        out.push_back(static_cast<uint8_t>(v));
      }
    }
    return out;
  }

  Byte Idat() const { return Zlib(Righe()); }

  Byte File() const {
    Byte b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Byte ihdr;
    U32(ihdr, static_cast<uint32_t>(larghezza));
    U32(ihdr, static_cast<uint32_t>(altezza));
    ihdr.push_back(static_cast<uint8_t>(profondita));
    ihdr.push_back(static_cast<uint8_t>(tipo));
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(static_cast<uint8_t>(interlacciato));
    Chunk(b, "IHDR", ihdr);
    Chunk(b, "tEXt", Byte{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'});
    if (!palette.empty()) Chunk(b, "PLTE", palette);
    if (!trasparenza.empty()) Chunk(b, "tRNS", trasparenza);
    const Byte z = Idat();
    const size_t passo = (z.size() + static_cast<size_t>(pezzi) - 1) / static_cast<size_t>(pezzi);
    for (size_t i = 0; i < z.size(); i += passo)
      Chunk(b, "IDAT", Byte(z.begin() + static_cast<std::ptrdiff_t>(i),
                            z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), i + passo))));
    Chunk(b, "IEND", {});
    return b;
  }
};

// An 8-bit image of the given type whose samples follow a pattern that exercises every filter.
inline Png Motivo(int tipo, int larghezza, int altezza) {
  Png p;
  p.tipo = tipo;
  p.larghezza = larghezza;
  p.altezza = altezza;
  const size_t r = p.BytePerRiga();
  p.pixel.resize(r * static_cast<size_t>(altezza));
  for (int y = 0; y < altezza; ++y)
    for (size_t x = 0; x < r; ++x)
      p.pixel[static_cast<size_t>(y) * r + x] = static_cast<uint8_t>((x * 7 + static_cast<size_t>(y) * 13 + x * y) & 0xFF);
  p.filtri = {0, 1, 2, 3, 4};
  return p;
}

// A JPEG header: SOI, APP0, an optional APP14 "Adobe" segment, a DQT, the frame marker with the
// given size and components, and a short scan. Only the header is meaningful.
inline Byte JpegIntestazione(int larghezza, int altezza, int componenti, uint8_t sof = 0xC0, bool adobe = false,
                             int precisione = 8) {
  Byte b{0xFF, 0xD8};
  Byte app0{0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  b.insert(b.end(), app0.begin(), app0.end());
  if (adobe) {
    Byte app14{0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2};
    b.insert(b.end(), app14.begin(), app14.end());
  }
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x01});
  b.push_back(0xFF);
  b.push_back(sof);
  const int lunghezza = 8 + 3 * componenti;
  b.push_back(static_cast<uint8_t>(lunghezza >> 8));
  b.push_back(static_cast<uint8_t>(lunghezza));
  b.push_back(static_cast<uint8_t>(precisione));
  b.push_back(static_cast<uint8_t>(altezza >> 8));
  b.push_back(static_cast<uint8_t>(altezza));
  b.push_back(static_cast<uint8_t>(larghezza >> 8));
  b.push_back(static_cast<uint8_t>(larghezza));
  b.push_back(static_cast<uint8_t>(componenti));
  for (int i = 0; i < componenti; ++i) b.insert(b.end(), {static_cast<uint8_t>(i + 1), 0x11, 0});
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
  return b;
}

}  // namespace immaginiprova
