// JPEG and PNG bytes into image XObjects: what each kind becomes, the row filters against an
// encoder of the tests' own, and every refusal with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "render/pdfscrittura/WPdfImage.h"
#include "tests/render/pdfscrittura/ImmaginiProva.h"

namespace wpdfimage_test {

using immaginiprova::Byte;
using immaginiprova::Png;

// Writes the stream out and keeps what precedes the stream keyword, so the comparisons cover the
// keys, their order and the spacing but not the binary data.
std::string Dizionario(WPdfStream& s) {
  WPdfBuffer b;
  s.Emit(b);
  const std::string t(b.Dati().begin(), b.Dati().end());
  return t.substr(0, t.find("\nstream\n"));
}

// One refused input with the exact message and error type expected. `dati` is a copy, so each case
// owns its bytes.
struct Rifiuto {
  const char* nome;
  Byte dati;
  const char* messaggio;
  WTipoErrore tipo;
};

TEST(WPdfImage, RefusalsWithTheirMessages) {
  Png grigioTrns = immaginiprova::Motivo(0, 4, 4);
  // For grey and RGB images tRNS names one colour to be treated as transparent, 16 bits per
  // channel (2 bytes here, 6 for RGB below). Only for palettes is it a table of alpha values.
  grigioTrns.trasparenza = {0, 7};
  Png rgbTrns = immaginiprova::Motivo(2, 4, 4);
  rgbTrns.trasparenza = {0, 1, 0, 2, 0, 3};
  Png interlacciato = immaginiprova::Motivo(2, 4, 4);
  interlacciato.interlacciato = 1;
  Png rgba16 = immaginiprova::Motivo(6, 4, 4);
  rgba16.profondita = 16;
  // Doubling the depth doubles the row, so the buffer has to grow to match: 4 pixels × 4 channels
  // × 2 bytes = 32 bytes a row.
  rgba16.pixel.resize(rgba16.BytePerRiga() * 4);
  Png filtro5 = immaginiprova::Motivo(6, 4, 4);
  // PNG defines filters 0 to 4; 5 is the first invalid one.
  filtro5.filtri = {0, 5};
  Png palette4Trns = immaginiprova::Motivo(3, 4, 2);
  palette4Trns.profondita = 4;
  palette4Trns.pixel.assign(palette4Trns.BytePerRiga() * 2, 0x12);
  // The parentheses matter: 48 bytes of value 9, that is 16 entries. Braces would make a vector of
  // two bytes.
  palette4Trns.palette = Byte(48, 9);
  palette4Trns.trasparenza = {0};
  Png senzaPalette = immaginiprova::Motivo(3, 4, 4);
  Png senzaPaletteTrns = senzaPalette;
  senzaPaletteTrns.trasparenza = {0};
  Png tipo5 = immaginiprova::Motivo(2, 4, 4);
  tipo5.tipo = 5;
  tipo5.pixel.resize(tipo5.BytePerRiga() * 4);
  // Ten bytes, enough to pass the length check, so that the refusal comes from the unknown
  // signature.
  Byte gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  Png enorme = immaginiprova::Motivo(6, 2, 2);
  // Valid 2 × 2 file that the cases below patch in place. Width sits at bytes 16 to 19 and height
  // at 20 to 23, after the signature (8), chunk length (4) and chunk type (4). The IHDR checksum
  // is not recomputed, so the expected messages hold only while the size is judged without a
  // complaint about the checksum.
  Byte enormeFile = enorme.File();
  // IHDR of 0x7FFFFFFF × 0x7FFFFFFF: its decoded size does not fit any count.
  for (int i = 0; i < 8; ++i) enormeFile[16 + i] = (i % 4 == 0) ? 0x7F : 0xFF;
  // 4,096 × 4,097 RGBA: over the bound of transparent images, which are decoded in memory.
  Byte grandeTrasparente = enorme.File();
  // Big-endian 00 00 10 00 is 4,096 and 00 00 10 01 is 4,097.
  grandeTrasparente[16] = 0, grandeTrasparente[17] = 0, grandeTrasparente[18] = 0x10, grandeTrasparente[19] = 0;
  grandeTrasparente[20] = 0, grandeTrasparente[21] = 0, grandeTrasparente[22] = 0x10, grandeTrasparente[23] = 1;
  // The same size as a palette with transparency: one byte a pixel in the file, but written as a
  // colour image and a mask of four (a 133-byte file of 16,711,761 × 3 kept the fuzzer busy for a minute).
  Png paletteTrns = immaginiprova::Motivo(3, 2, 2);
  paletteTrns.palette = Byte(6, 9);
  paletteTrns.trasparenza = {0};
  Byte grandePalette = paletteTrns.File();
  grandePalette[16] = 0, grandePalette[17] = 0, grandePalette[18] = 0x10, grandePalette[19] = 0;
  grandePalette[20] = 0, grandePalette[21] = 0, grandePalette[22] = 0x10, grandePalette[23] = 1;
  Byte negativo = enorme.File();
  // Sets the sign bit of the width, which is expected to be reported as an unreadable header and
  // not as an image too large.
  negativo[16] = 0x80;
  Byte tagliatoPrimaIhdr = enorme.File();
  // Ends right after the width, so the height is absent.
  tagliatoPrimaIhdr.resize(20);
  // Start marker, one APP0 segment with an empty payload and end marker: well formed as far as it
  // goes, but with no frame header to give a size.
  Byte jpegSenzaFrame{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};

  // The type tells three situations apart: Argomento for input too short to examine, DatiNonValidi
  // for a damaged or inconsistent file, Generico for a format or size that is not handled. The
  // first case starts like a JPEG, yet with seven bytes it must be refused for its length.
  const Rifiuto casi[] = {
      {"sette byte", Byte{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0}, "WPdfImage: dati immagine vuoti o troppo corti",
       WTipoErrore::Argomento},
      {"vuoto", Byte{}, "WPdfImage: dati immagine vuoti o troppo corti", WTipoErrore::Argomento},
      {"gif", gif, "WPdfImage: formato non riconosciuto (attesi JPEG o PNG)", WTipoErrore::Generico},
      {"jpeg senza frame", jpegSenzaFrame, "WPdfImage: intestazione JPEG non interpretabile",
       WTipoErrore::DatiNonValidi},
      {"jpeg a due componenti", immaginiprova::JpegIntestazione(8, 8, 2), "WPdfImage: JPEG con 2 componenti non gestito",
       WTipoErrore::Generico},
      {"jpeg largo zero", immaginiprova::JpegIntestazione(0, 8, 3), "WPdfImage: intestazione JPEG non interpretabile",
       WTipoErrore::DatiNonValidi},
      {"grigio con tRNS", grigioTrns.File(),
       "WPdfImage: PNG con trasparenza a colore-chiave (tRNS) non gestito per questo tipo di colore",
       WTipoErrore::Generico},
      {"rgb con tRNS", rgbTrns.File(),
       "WPdfImage: PNG con trasparenza a colore-chiave (tRNS) non gestito per questo tipo di colore",
       WTipoErrore::Generico},
      {"interlacciato", interlacciato.File(), "WPdfImage: i PNG interlacciati (Adam7) non sono gestiti",
       WTipoErrore::Generico},
      {"rgba a 16 bit", rgba16.File(), "WPdfImage: i PNG con trasparenza sono gestiti solo a 8 bit per componente",
       WTipoErrore::Generico},
      {"palette a 4 bit con tRNS", palette4Trns.File(),
       "WPdfImage: i PNG con trasparenza sono gestiti solo a 8 bit per componente", WTipoErrore::Generico},
      {"filtro 5", filtro5.File(), "WPdfImage: filtro di riga PNG 5 non valido", WTipoErrore::DatiNonValidi},
      {"indicizzato senza palette", senzaPalette.File(), "WPdfImage: PNG indicizzato senza palette",
       WTipoErrore::DatiNonValidi},
      {"indicizzato con tRNS senza palette", senzaPaletteTrns.File(), "WPdfImage: PNG indicizzato senza palette",
       WTipoErrore::DatiNonValidi},
      {"tipo di colore 5", tipo5.File(), "WPdfImage: tipo di colore PNG 5 non gestito", WTipoErrore::Generico},
      {"IHDR enorme", enormeFile, "WPdfImage: immagine PNG troppo grande (2147483647 x 2147483647 pixel)",
       WTipoErrore::Generico},
      {"RGBA troppo grande", grandeTrasparente, "WPdfImage: immagine PNG troppo grande (4096 x 4097 pixel)",
       WTipoErrore::Generico},
      {"palette con tRNS troppo grande", grandePalette, "WPdfImage: immagine PNG troppo grande (4096 x 4097 pixel)",
       WTipoErrore::Generico},
      {"larghezza negativa", negativo, "WPdfImage: intestazione PNG non interpretabile", WTipoErrore::DatiNonValidi},
      {"tagliato prima dell'IHDR", tagliatoPrimaIhdr, "WPdfImage: intestazione PNG non interpretabile",
       WTipoErrore::DatiNonValidi},
  };
  for (const auto& c : casi) {
    try {
      (void)WPdfImage::FromBytes(c.dati);
      // An accepted file is recorded and the loop goes on, so one run shows every wrong case. An
      // exception of a type other than WPdfErrore is not caught here and ends the test.
      ADD_FAILURE() << c.nome << ": accepted";
    } catch (const WPdfErrore& e) {
      EXPECT_EQ(e.Messaggio(), c.messaggio) << c.nome;
      EXPECT_EQ(e.Tipo(), c.tipo) << c.nome;
    }
  }
}

// A header with a fill byte 0xFF before the frame marker.
Byte ConRiempimento(Byte b) {
  // Starts after the two bytes of the start marker and looks for FF C0, the baseline frame; any
  // other frame type leaves the bytes unchanged.
  for (size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      // The vector grows first, because push_back may move its storage and the iterators below
      // must be taken afterwards. The tail then shifts right by one, copied from the back since
      // source and destination overlap. FF C0 becomes FF FF C0, and JPEG allows such extra FF
      // bytes before a marker.
      b.push_back(0);
      std::copy_backward(b.begin() + static_cast<std::ptrdiff_t>(i), b.end() - 1, b.end());
      b[i] = 0xFF;
      break;
    }
  }
  return b;
}

TEST(WPdfImage, JpegHeaders) {
  const struct {
    const char* nome;
    Byte dati;
    const char* spazio;
    // True where the inks are expected to be inverted through /Decode: four components together
    // with the Adobe marker. The same CMYK header without the marker must not get it.
    bool decode;
  } casi[] = {
      {"grigio", immaginiprova::JpegIntestazione(33, 17, 1), "DeviceGray", false},
      {"rgb progressivo", immaginiprova::JpegIntestazione(33, 17, 3, 0xC2), "DeviceRGB", false},
      {"cmyk Adobe", immaginiprova::JpegIntestazione(33, 17, 4, 0xC0, true), "DeviceCMYK", true},
      {"cmyk senza Adobe", immaginiprova::JpegIntestazione(33, 17, 4), "DeviceCMYK", false},
      {"byte di riempimento", ConRiempimento(immaginiprova::JpegIntestazione(33, 17, 3)), "DeviceRGB", false},
  };
  for (const auto& c : casi) {
    auto img = WPdfImage::FromBytes(c.dati);
    EXPECT_EQ(img->Width, 33) << c.nome;
    EXPECT_EQ(img->Height, 17) << c.nome;
    EXPECT_EQ(img->ColorSpace, c.spazio) << c.nome;
    // The JPEG goes into the PDF byte for byte, fill byte included, since DCTDecode takes the file
    // as it is.
    EXPECT_EQ(img->Data, c.dati) << c.nome;
    WPdfWriter w;
    img->Build(w);
    // The keys are compared as one string, so their order is part of what is checked.
    const std::string atteso = std::string("<</Type /XObject /Subtype /Image /Width 33 /Height 17 /BitsPerComponent 8 "
                                           "/ColorSpace /") +
                               c.spazio + (c.decode ? " /Decode [1 0 1 0 1 0 1 0]" : "") +
                               " /Filter /DCTDecode /Length " + std::to_string(c.dati.size()) + ">>";
    EXPECT_EQ(Dizionario(*img->Stream), atteso) << c.nome;
    EXPECT_EQ(img->Stream->Data, c.dati) << c.nome;
  }
}

TEST(WPdfImage, OpaquePngKeepsItsCompressedData) {
  Png p = immaginiprova::Motivo(2, 13, 9);
  // Three IDAT chunks, whose contents must come out joined into one stream.
  p.pezzi = 3;
  auto img = WPdfImage::FromBytes(p.File());
  EXPECT_EQ(img->Data, p.Idat());
  WPdfWriter w;
  img->Build(w);
  // The data is neither inflated nor compressed again, so its rows still begin with their PNG
  // filter bytes. Predictor 15 tells the PDF reader to undo them, and for that it needs the
  // channels, the depth and the row width.
  EXPECT_EQ(Dizionario(*img->Stream),
            "<</Type /XObject /Subtype /Image /Width 13 /Height 9 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
            "/DecodeParms <</Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns 13>> /Filter /FlateDecode /Length " +
                std::to_string(p.Idat().size()) + ">>");
  EXPECT_EQ(w.Oggetti().size(), 1u);

  // A 4-bit palette of 16 entries.
  Png q;
  q.tipo = 3;
  q.profondita = 4;
  q.larghezza = 5;
  q.altezza = 2;
  // Five 4-bit pixels need 20 bits, so each row takes three bytes and the last nibble is padding:
  // indices 0 to 4, then 15 down to 11.
  q.pixel = {0x01, 0x23, 0x40, 0xFE, 0xDC, 0xB0};
  for (int i = 0; i < 16; ++i) q.palette.insert(q.palette.end(), {uint8_t(i * 16), uint8_t(255 - i), 0xAB});
  auto pal = WPdfImage::FromBytes(q.File());
  WPdfWriter w2;
  pal->Build(w2);
  // /Indexed takes the highest index, 15, and not the number of entries. /Colors is 1 because each
  // pixel stores one index.
  EXPECT_EQ(Dizionario(*pal->Stream),
            "<</Type /XObject /Subtype /Image /Width 5 /Height 2 /BitsPerComponent 4 /ColorSpace [/Indexed /DeviceRGB "
            "15 <" + WPdfFmt::Hex(q.palette) +
                ">] /DecodeParms <</Predictor 15 /Colors 1 /BitsPerComponent 4 /Columns 5>> /Filter /FlateDecode "
                "/Length " + std::to_string(q.Idat().size()) + ">>");

  // A PNG cut inside its second IDAT chunk keeps the data read before it.
  Png r = immaginiprova::Motivo(0, 40, 40);
  r.pezzi = 2;
  Byte f = r.File();
  const Byte z = r.Idat();
  // Removes the 12 bytes of the closing IEND chunk and then half the length of the second IDAT.
  // With 101 compressed bytes the chunks hold 51 and 50, so 12 + 25 bytes go: IEND, the 4-byte
  // checksum of the IDAT and its last 21 data bytes.
  f.resize(f.size() - 12 - (z.size() - (z.size() + 1) / 2) / 2);
  auto tagliata = WPdfImage::FromBytes(f);
  // The incomplete chunk is dropped whole: in the same example the first 51 bytes are kept.
  EXPECT_EQ(tagliata->Data, Byte(z.begin(), z.begin() + static_cast<std::ptrdiff_t>((z.size() + 1) / 2)));
}

TEST(WPdfImage, TransparentPngBecomesColourAndSoftMask) {
  // Type 6 is RGB with alpha, four samples a pixel; type 4 is grey with alpha, two samples.
  for (int tipo : {6, 4}) {
    Png p = immaginiprova::Motivo(tipo, 11, 7);
    auto img = WPdfImage::FromBytes(p.File());
    const size_t pixel = 11 * 7;
    const int campioni = tipo == 6 ? 4 : 2;
    Byte colore, alfa;
    for (size_t i = 0; i < pixel; ++i) {
      // All samples but the last are colour, and the last is alpha. The two lists are what the
      // image and its mask should hold.
      for (int k = 0; k < campioni - 1; ++k) colore.push_back(p.pixel[i * campioni + k]);
      alfa.push_back(p.pixel[i * campioni + campioni - 1]);
    }
    ASSERT_TRUE(img->SMaskData.has_value());
    // Compared after inflating, as the compressed bytes depend on zlib and its settings while the
    // pixels do not.
    EXPECT_EQ(WPdfStream::Inflate(img->Data), colore) << tipo;
    EXPECT_EQ(WPdfStream::Inflate(*img->SMaskData), alfa) << tipo;
    WPdfWriter w;
    img->Build(w);
    // The mask must have its number before the image is written, because the image's dictionary
    // refers to it as /SMask 1 0 R.
    ASSERT_EQ(w.Oggetti().size(), 2u);
    // The soft mask is registered first.
    EXPECT_EQ(w.Oggetti()[1], img->Stream);
    auto maschera = std::dynamic_pointer_cast<WPdfStream>(w.Oggetti()[0]);
    ASSERT_TRUE(maschera);
    EXPECT_EQ(Dizionario(*maschera),
              "<</Type /XObject /Subtype /Image /Width 11 /Height 7 /BitsPerComponent 8 /ColorSpace /DeviceGray "
              "/Filter /FlateDecode /Length " + std::to_string(maschera->Data.size()) + ">>");
    // No /DecodeParms here, unlike the opaque images: separating colour from alpha means undoing
    // the row filters, and the new streams hold bare samples.
    EXPECT_EQ(Dizionario(*img->Stream), std::string("<</Type /XObject /Subtype /Image /Width 11 /Height 7 "
                                                    "/BitsPerComponent 8 /ColorSpace /") +
                                            (tipo == 6 ? "DeviceRGB" : "DeviceGray") +
                                            " /Filter /FlateDecode /SMask 1 0 R /Length " +
                                            std::to_string(img->Stream->Data.size()) + ">>");
  }

  // Palette with tRNS: the palette colours, alpha from the table (255 past its end), black for
  // an index past the palette.
  Png q;
  q.tipo = 3;
  q.larghezza = 4;
  q.altezza = 1;
  // The last index, 3, is past the three palette entries, and indices 2 and 3 are past the two
  // alpha values.
  q.pixel = {0, 1, 2, 3};
  q.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  q.trasparenza = {0, 128};
  auto img = WPdfImage::FromBytes(q.File());
  // Pixel 0 takes the first entry with alpha 0, pixel 1 the second with 128 and pixel 2 the third
  // with 255. Pixel 3 has neither colour nor alpha, so it comes out black and opaque.
  EXPECT_EQ(WPdfStream::Inflate(img->Data), (Byte{10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0}));
  EXPECT_EQ(WPdfStream::Inflate(*img->SMaskData), (Byte{0, 128, 255, 255}));
  EXPECT_EQ(img->ColorSpace, "DeviceRGB");
  // Once expanded to RGB the image must carry no palette or predictor settings, or they would
  // describe data in another layout.
  EXPECT_FALSE(img->Palette.has_value());
  EXPECT_EQ(img->PredictorColors, 0);
}

TEST(WPdfImage, UnfilterAndPaeth) {
  // Paeth: ties go to the left, then up.
  EXPECT_EQ(WPdfImage::Paeth(10, 10, 10), 10);
  EXPECT_EQ(WPdfImage::Paeth(5, 9, 7), 7);   // p = 7: c wins
  EXPECT_EQ(WPdfImage::Paeth(3, 0, 1), 3);   // p = 2: a and c tie, a wins
  EXPECT_EQ(WPdfImage::Paeth(0, 3, 1), 3);   // p = 2: b and c tie, b wins
  EXPECT_EQ(WPdfImage::Paeth(1, 3, 0), 3);   // p = 4: b closest
  // Missing rows stay 0; a short row counts its missing bytes as 0.
  const Byte dati{1, 5, 5, 5, 2, 1};
  // Row one uses filter 1, adding the byte to the left: 5, 10, 15. Row two uses filter 2, adding
  // the byte above, and has just one byte: 1 + 5 = 6, then 0 + 10 and 0 + 15. Row three is absent
  // and stays 0.
  EXPECT_EQ(WPdfImage::Unfilter(dati, 3, 3, 1), (Byte{5, 10, 15, 6, 10, 15, 0, 0, 0}));
  // Big-endian, and with the top bit set, so a signed byte widened by mistake would show.
  EXPECT_EQ(WPdfImage::ReadU32(Byte{0x89, 0x50, 0x4E, 0x47}, 0), 0x89504E47u);
  EXPECT_EQ(WPdfImage::Slice(Byte{1, 2, 3, 4}, 1, 2), (Byte{2, 3}));
}

}  // namespace wpdfimage_test
