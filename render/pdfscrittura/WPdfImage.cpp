/*
 * Turns JPEG or PNG bytes into the data and settings of a PDF image, then into stream objects.
 * FromBytes picks a reader by signature; the reader walks the segments or chunks, refuses what it
 * cannot handle and fills a WPdfImage. FromPng either passes the joined IDAT bytes on with
 * predictor settings, or inflates them, undoes the row filters with Unfilter, splits colour from
 * alpha and deflates both. Build turns these fields into dictionaries and moves the data out, so
 * they must be complete before its first call.
 */
#include "render/pdfscrittura/WPdfImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wpdfimage_locali {

using G = WPdfErrore::Genere;

[[noreturn]] void Rifiuta(G genere, std::string messaggio) { throw WPdfErrore(genere, std::move(messaggio)); }

// The caller must make sure that p + 1 is inside b. The result is 0 to 65535: bytes 01 2C give
// 300.
int Be16(std::span<const uint8_t> b, size_t p) { return (b[p] << 8) | b[p + 1]; }

// Colour samples per pixel of a PNG colour type, 0 for an unknown type.
int Campioni(int tipo) {
  // The 0 for an unknown type makes the row size below come out as 1 byte; FromPng then refuses
  // the type in its final switch.
  switch (tipo) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

}  // namespace wpdfimage_locali

uint32_t WPdfImage::ReadU32(std::span<const uint8_t> b, size_t pos) {
  // The bytes are widened to unsigned before the shift, since a first byte of 0x80 or more would
  // not fit a signed int. The caller guarantees four readable bytes.
  return (uint32_t{b[pos]} << 24) | (uint32_t{b[pos + 1]} << 16) | (uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

WPdfByte WPdfImage::Slice(std::span<const uint8_t> b, size_t inizio, size_t lunghezza) {
  // Makes a copy without checking the range; FromPng tests the chunk's length first.
  return WPdfByte(b.begin() + static_cast<std::ptrdiff_t>(inizio),
                  b.begin() + static_cast<std::ptrdiff_t>(inizio + lunghezza));
}

// Picks the neighbour nearest to a + b - c, where a is left, b above and c above left. With 50, 60
// and 52 the estimate is 58, the distances are 8, 2 and 6, and b wins. Ties go to a, then b; the
// PNG encoder used the same order, so changing it would corrupt pixels.
int WPdfImage::Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

std::shared_ptr<WPdfImage> WPdfImage::FromBytes(std::span<const uint8_t> dati) {
  using wpdfimage_locali::G;
  if (dati.size() < 8) wpdfimage_locali::Rifiuta(G::Argomento, "WPdfImage: dati immagine vuoti o troppo corti");
  if (dati[0] == 0xFF && dati[1] == 0xD8) return FromJpeg(dati);
  if (dati[0] == 0x89 && dati[1] == 'P' && dati[2] == 'N' && dati[3] == 'G') return FromPng(dati);
  wpdfimage_locali::Rifiuta(G::NonGestito, "WPdfImage: formato non riconosciuto (attesi JPEG o PNG)");
}

// Walks the markers up to the first frame header, which holds the size and component count; the
// compressed samples are not looked at.
std::shared_ptr<WPdfImage> WPdfImage::FromJpeg(std::span<const uint8_t> dati) {
  using wpdfimage_locali::G;
  // These stay 0 when no complete frame header turns up, which the size test after the walk
  // refuses.
  int precisione = 0, altezza = 0, larghezza = 0, componenti = 0;
  // Reflects an Adobe segment met before the frame header, where the walk ends, and matters only
  // for four components.
  bool adobe = false;
  size_t p = 2;
  while (p + 4 <= dati.size()) {
    // Bytes that do not begin a marker are skipped one at a time until the next FF.
    if (dati[p] != 0xFF) {
      ++p;
      continue;
    }
    const uint8_t m = dati[p + 1];
    if (m == 0xFF) {
      // A fill byte before the marker.
      ++p;
    } else if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      // These markers stand alone, with no length field after them.
      p += 2;
    } else if (m < 0xC0 || m >= 0xD0 || m == 0xC4 || m == 0xC8 || m == 0xCC) {
      // An APP14 "Adobe" segment says that four-component data is stored inverted.
      if (m == 0xEE && p + 9 <= dati.size() && std::memcmp(&dati[p + 4], "Adobe", 5) == 0) adobe = true;
      // The length counts its own two bytes but not the marker's: a length of 16 moves on by 18.
      // Even a length of 0 moves p forward, so the walk ends.
      p += static_cast<size_t>(wpdfimage_locali::Be16(dati, p + 2)) + 2;
    } else {
      // From the marker on come 2 bytes of marker, 2 of length, 1 of precision, 2 of height, 2 of
      // width and 1 of component count, 10 in all. Height comes before width.
      if (p + 10 <= dati.size()) {
        precisione = dati[p + 4];
        altezza = wpdfimage_locali::Be16(dati, p + 5);
        larghezza = wpdfimage_locali::Be16(dati, p + 7);
        componenti = dati[p + 9];
      }
      break;
    }
  }
  if (larghezza <= 0 || altezza <= 0)
    wpdfimage_locali::Rifiuta(G::DatiNonValidi, "WPdfImage: intestazione JPEG non interpretabile");
  auto img = std::make_shared<WPdfImage>();
  switch (componenti) {
    case 1: img->ColorSpace = "DeviceGray"; break;
    case 3: img->ColorSpace = "DeviceRGB"; break;
    case 4:
      img->ColorSpace = "DeviceCMYK";
      img->InvertedCmyk = adobe;
      break;
    default:
      wpdfimage_locali::Rifiuta(G::NonGestito,
                                "WPdfImage: JPEG con " + std::to_string(componenti) + " componenti non gestito");
  }
  // The whole file is copied, so the caller's bytes are not needed afterwards.
  img->Data.assign(dati.begin(), dati.end());
  img->Filter = "DCTDecode";
  img->BitsPerComponent = precisione;
  img->Width = larghezza;
  img->Height = altezza;
  return img;
}

std::shared_ptr<WPdfImage> WPdfImage::FromPng(std::span<const uint8_t> dati) {
  using wpdfimage_locali::G;
  int32_t larghezza = 0, altezza = 0;
  int profondita = 0, tipo = 0, interlacciato = 0;
  std::optional<WPdfByte> palette, trasparenza;
  // Where the IDAT chunks lie; their data is joined once the walk knows its size.
  std::vector<std::pair<size_t, size_t>> pezzi;
  size_t p = 8;
  while (p + 8 <= dati.size()) {
    // Lengths of 2^31 and above, which PNG forbids, turn negative here and stop the walk.
    const int32_t lunghezza = static_cast<int32_t>(ReadU32(dati, p));
    if (lunghezza < 0) break;
    const size_t inizio = p + 8;
    const size_t n = static_cast<size_t>(lunghezza);
    // Subtracting from the size avoids an overflow in inizio + n; the loop condition ensures
    // inizio is not past the end. A cut-off chunk ends the walk, keeping what was read before it.
    if (n > dati.size() - inizio) break;
    const uint8_t* t = &dati[p + 4];
    if (std::memcmp(t, "IHDR", 4) == 0) {
      // The 13 bytes are width, height, depth, colour type, compression, filter and interlacing. A
      // shorter chunk leaves the size at 0, to be refused below.
      if (n >= 13) {
        larghezza = static_cast<int32_t>(ReadU32(dati, inizio));
        altezza = static_cast<int32_t>(ReadU32(dati, inizio + 4));
        profondita = dati[inizio + 8];
        tipo = dati[inizio + 9];
        interlacciato = dati[inizio + 12];
      }
    } else if (std::memcmp(t, "PLTE", 4) == 0) {
      palette = Slice(dati, inizio, n);
    } else if (std::memcmp(t, "tRNS", 4) == 0) {
      trasparenza = Slice(dati, inizio, n);
    } else if (std::memcmp(t, "IDAT", 4) == 0) {
      // The chunks are slices of one zlib stream, cut anywhere, so they have to be joined in file
      // order.
      pezzi.emplace_back(inizio, n);
    } else if (std::memcmp(t, "IEND", 4) == 0) {
      break;
    }
    // The CRC may be missing at the very end: the walk then stops on the next round.
    p = inizio + n + 4;
  }
  if (larghezza <= 0 || altezza <= 0)
    wpdfimage_locali::Rifiuta(G::DatiNonValidi, "WPdfImage: intestazione PNG non interpretabile");
  size_t totale = 0;
  for (const auto& [inizio, n] : pezzi) totale += n;
  WPdfByte idat;
  idat.reserve(totale);
  for (const auto& [inizio, n] : pezzi)
    idat.insert(idat.end(), dati.begin() + static_cast<std::ptrdiff_t>(inizio),
                dati.begin() + static_cast<std::ptrdiff_t>(inizio + n));
  if (interlacciato != 0)
    wpdfimage_locali::Rifiuta(G::NonGestito, "WPdfImage: i PNG interlacciati (Adam7) non sono gestiti");
  // A palette needs at least one entry to be one.
  if (palette && palette->size() < 3) palette.reset();
  const int campioni = wpdfimage_locali::Campioni(tipo);
  const int64_t bitRiga = int64_t{larghezza} * campioni * profondita;
  // One filter byte plus the samples rounded up to whole bytes: 10 pixels of a 4-bit palette take
  // 40 bits, so 1 + 5 = 6 bytes.
  const int64_t perRiga = 1 + (bitRiga + 7) / 8;
  const bool trasparente = tipo == 4 || tipo == 6 || (tipo == 3 && trasparenza);
  // A transparent image is written as a colour image and a mask: its limit counts those bytes, which
  // for a palette (one byte a pixel) are four times what the file's rows hold.
  const int64_t perPixelScritto = tipo == 4 ? 2 : 4;
  // Dividing the limit by the height avoids a product that could overflow. For 10000 rows the
  // opaque limit allows 26843 bytes a row: 8-bit RGB passes at 8947 pixels (26842 bytes) and is
  // refused at 8948 (26845).
  if (perRiga > (trasparente ? kPngTrasparenteMassimo : kPngMassimo) / altezza ||
      (trasparente && int64_t{larghezza} * perPixelScritto > kPngTrasparenteMassimo / altezza))
    wpdfimage_locali::Rifiuta(G::NonGestito, "WPdfImage: immagine PNG troppo grande (" + std::to_string(larghezza) +
                                                 " x " + std::to_string(altezza) + " pixel)");

  auto img = std::make_shared<WPdfImage>();
  img->Width = larghezza;
  img->Height = altezza;
  img->Filter = "FlateDecode";
  if (trasparente) {
    // The splitting below takes one byte per sample, which also lets campioni serve as Unfilter's
    // bytes per pixel.
    if (profondita != 8)
      wpdfimage_locali::Rifiuta(G::NonGestito,
                                "WPdfImage: i PNG con trasparenza sono gestiti solo a 8 bit per componente");
    if (tipo == 3 && !palette) wpdfimage_locali::Rifiuta(G::DatiNonValidi, "WPdfImage: PNG indicizzato senza palette");
    const WPdfByte grezzi =
        Unfilter(WPdfStream::Inflate(idat, static_cast<size_t>(perRiga * altezza)), larghezza, altezza, campioni);
    const size_t pixel = static_cast<size_t>(larghezza) * static_cast<size_t>(altezza);
    const int colori = tipo == 4 ? 1 : 3;
    WPdfByte colore(pixel * static_cast<size_t>(colori));
    WPdfByte alfa(pixel);
    const uint8_t* s = grezzi.data();
    uint8_t* c = colore.data();
    if (tipo == 4) {
      for (size_t i = 0; i < pixel; ++i, s += 2) {
        c[i] = s[0];
        alfa[i] = s[1];
      }
    } else if (tipo == 6) {
      for (size_t i = 0; i < pixel; ++i, s += 4, c += 3) {
        c[0] = s[0];
        c[1] = s[1];
        c[2] = s[2];
        alfa[i] = s[3];
      }
    } else {
      const WPdfByte& pal = *palette;
      const WPdfByte& trn = *trasparenza;
      for (size_t i = 0; i < pixel; ++i, c += 3) {
        const size_t k = s[i];
        // An index needs three full bytes in the palette: with 12 bytes, index 3 passes and index
        // 4 leaves the zeros the vector was created with.
        if (pal.size() >= 3 * k + 3) {
          c[0] = pal[3 * k];
          c[1] = pal[3 * k + 1];
          c[2] = pal[3 * k + 2];
        }  // else black, as made
        // tRNS may list fewer entries than the palette; the remaining ones are opaque.
        alfa[i] = k < trn.size() ? trn[k] : 255;
      }
    }
    img->ColorSpace = tipo == 4 ? "DeviceGray" : "DeviceRGB";
    // The row filters are gone from these samples, so PredictorColors stays 0 and Build declares
    // no predictor.
    img->Data = WPdfStream::Deflate(colore);
    img->SMaskData = WPdfStream::Deflate(alfa);
    img->BitsPerComponent = 8;
    return img;
  }
  if (trasparenza && (tipo == 0 || tipo == 2))
    wpdfimage_locali::Rifiuta(
        G::NonGestito, "WPdfImage: PNG con trasparenza a colore-chiave (tRNS) non gestito per questo tipo di colore");
  switch (tipo) {
    case 0:
      img->ColorSpace = "DeviceGray";
      img->PredictorColors = 1;
      break;
    case 2:
      img->ColorSpace = "DeviceRGB";
      img->PredictorColors = 3;
      break;
    case 3:
      if (!palette) wpdfimage_locali::Rifiuta(G::DatiNonValidi, "WPdfImage: PNG indicizzato senza palette");
      img->ColorSpace = "DeviceRGB";
      // An indexed space has at most 256 entries.
      img->PaletteEntries = static_cast<int>(std::min<size_t>(palette->size() / 3, 256));
      // Drops an incomplete entry and those past 256, so the table matches the declared count: 10
      // bytes become 3 entries in 9 bytes.
      palette->resize(static_cast<size_t>(img->PaletteEntries) * 3);
      img->Palette = std::move(palette);
      // The filters ran over the indices, one per pixel, and not over the three colour components
      // they stand for.
      img->PredictorColors = 1;
      break;
    default:
      wpdfimage_locali::Rifiuta(G::NonGestito, "WPdfImage: tipo di colore PNG " + std::to_string(tipo) + " non gestito");
  }
  img->Data = std::move(idat);
  img->BitsPerComponent = profondita;
  return img;
}

// Each input row is a filter byte and riga samples, each output row only the samples: 2 pixels of
// 3 bytes are read at offsets 0, 7, 14 and written at 0, 6, 12. Rows are rebuilt in place from top
// to bottom, as the filters refer to finished bytes on the left and above.
WPdfByte WPdfImage::Unfilter(std::span<const uint8_t> dati, int larghezza, int altezza, int bytePerPixel) {
  const size_t bpp = static_cast<size_t>(std::max(bytePerPixel, 0));
  const size_t riga = static_cast<size_t>(std::max(larghezza, 0)) * bpp;
  const size_t righe = static_cast<size_t>(std::max(altezza, 0));
  WPdfByte out(riga * righe);
  const size_t n = dati.size();
  size_t pos = 0;
  for (size_t y = 0; y < righe; ++y, pos += riga + 1) {
    if (pos >= n) break;  // rows that start past the end stay 0
    const int filtro = dati[pos];
    uint8_t* r = out.data() + y * riga;
    const uint8_t* su = y > 0 ? r - riga : nullptr;
    // A row cut short keeps zeros after its last byte, and the filter then runs over the full
    // width.
    const size_t disponibili = std::min(riga, n - pos - 1);
    std::memcpy(r, &dati[pos + 1], disponibili);
    switch (filtro) {
      case 0:
        break;
      case 1:
        // The first pixel has no left neighbour and stays as it is. Sums wrap at 256, as in the
        // encoder: 200 + 100 gives 44.
        for (size_t x = bpp; x < riga; ++x) r[x] = static_cast<uint8_t>(r[x] + r[x - bpp]);
        break;
      case 2:
        // Above the first row everything counts as 0, so this filter changes nothing there.
        if (su)
          for (size_t x = 0; x < riga; ++x) r[x] = static_cast<uint8_t>(r[x] + su[x]);
        break;
      case 3:
        for (size_t x = 0; x < riga; ++x) {
          const int a = x >= bpp ? r[x - bpp] : 0;
          const int b = su ? su[x] : 0;
          // The sum is taken as an int before halving: 200 and 101 give 150, where a byte sum
          // would have wrapped.
          r[x] = static_cast<uint8_t>(r[x] + ((a + b) >> 1));
        }
        break;
      case 4:
        for (size_t x = 0; x < riga; ++x) {
          const int a = x >= bpp ? r[x - bpp] : 0;
          const int b = su ? su[x] : 0;
          const int c = su && x >= bpp ? su[x - bpp] : 0;
          // At the edges the missing neighbours are 0, so the choice falls to the left byte in the
          // first row and to the byte above in the first pixel.
          r[x] = static_cast<uint8_t>(r[x] + Paeth(a, b, c));
        }
        break;
      default:
        throw WPdfErrore(WPdfErrore::Genere::DatiNonValidi,
                         "WPdfImage: filtro di riga PNG " + std::to_string(filtro) + " non valido");
    }
  }
  return out;
}

void WPdfImage::Build(WPdfWriter& w) {
  // On a repeated call the data has already moved into the streams, so the existing ones are
  // registered and nothing is built again.
  if (Stream) {
    if (SMaskStream) w.Register(SMaskStream);
    w.Register(Stream);
    return;
  }
  auto s = std::make_shared<WPdfStream>();
  WPdfDict& d = s->Dict;
  d.SetName("Type", "XObject").SetName("Subtype", "Image").SetNum("Width", Width).SetNum("Height", Height);
  d.SetNum("BitsPerComponent", BitsPerComponent);
  if (Palette) {
    auto cs = std::make_shared<WPdfArr>();
    cs->Add(std::make_shared<WPdfName>("Indexed")).Add(std::make_shared<WPdfName>("DeviceRGB"));
    // An indexed space states its highest index, not its count: 4 entries give 3, followed by 24
    // hex digits.
    cs->AddNum(PaletteEntries - 1).Add(std::make_shared<WPdfRaw>("<" + WPdfFmt::Hex(*Palette) + ">"));
    d.Set("ColorSpace", cs);
  } else {
    d.SetName("ColorSpace", ColorSpace);
  }
  if (InvertedCmyk) {
    auto dec = std::make_shared<WPdfArr>();
    // Four pairs of 1 0 reverse the range of each CMYK component, undoing the inverted storage.
    for (int i = 0; i < 4; ++i) dec->AddNum(1).AddNum(0);
    d.Set("Decode", dec);
  }
  if (PredictorColors > 0) {
    auto parm = std::make_shared<WPdfDict>();
    // Predictor 15 means that each row names its own PNG filter. Colours, depth and columns must
    // match the IDAT data, since the reader derives the row length from them: 100 pixels of 8-bit
    // RGB make 1 + 300 bytes.
    parm->SetNum("Predictor", 15).SetNum("Colors", PredictorColors).SetNum("BitsPerComponent", BitsPerComponent);
    parm->SetNum("Columns", Width);
    d.Set("DecodeParms", parm);
  }
  s->SetEncodedData(std::move(Data), Filter);
  // Leaves the moved-from buffer in a known, empty state.
  Data.clear();
  if (SMaskData) {
    auto m = std::make_shared<WPdfStream>();
    m->Dict.SetName("Type", "XObject").SetName("Subtype", "Image").SetNum("Width", Width).SetNum("Height", Height);
    m->Dict.SetNum("BitsPerComponent", 8).SetName("ColorSpace", "DeviceGray");
    m->SetEncodedData(std::move(*SMaskData), "FlateDecode");
    SMaskData->clear();
    // The mask is made before the image is registered, so that the image's dictionary already
    // refers to it.
    d.Set("SMask", w.Ref(m));
    SMaskStream = m;
  }
  w.Register(s);
  // Remembering the stream is what sends later calls down the short path at the top.
  Stream = s;
}
