// The writer's objects, formatting and serialiser, checked byte by byte against the rules of the
// format: number and name forms, string forms, dictionaries, streams, the cross-reference table
// and the trailer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "render/pdfscrittura/WPdfObj.h"

namespace wpdfobj_test {

// Pins the exact bytes that the PDF object writer produces. Single objects are emitted into a
// fresh buffer through Scritto and compared as text, while the last test builds whole files with
// WPdfWriter and follows the cross-reference table back to the objects. The writer hands out
// object numbers in the order objects first reach it, so the expected references depend on the
// order of the Register, Ref and Build calls.
std::string Testo(const WPdfByte& b) { return {b.begin(), b.end()}; }

// True when every char of s is a digit or an uppercase hexadecimal digit (with `esadecimale`).
bool Cifre(std::string_view s, bool esadecimale = false) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (esadecimale && c >= 'A' && c <= 'F'))) return false;
  // An empty string fails, so a missing field cannot pass as a run of digits.
  return !s.empty();
}

// Takes a mutable object because Emit may change it: a stream comes out with its Data compressed
// in place, which the stream test reads afterwards.
std::string Scritto(WPdfObj& o) {
  WPdfBuffer b;
  o.Emit(b);
  return Testo(b.Dati());
}

TEST(WPdfFmt, Numbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers are rounded to four decimals and lose trailing zeros: 841.8897637795276 gives
  // 841.8898, and 0.99999 carries up to 1. What rounds to zero also loses its sign, and large
  // values such as 2e9 are written out in full because PDF has no exponent form. NaN and the
  // infinities become 0.
  const struct {
    double v;
    const char* atteso;
  } casi[] = {{612, "612"},
              {-5, "-5"},
              {0, "0"},
              {-0.0, "0"},
              {841.8897637795276, "841.8898"},
              {0.5669291338, "0.5669"},
              {1e-5, "0"},
              {-0.00001, "0"},
              {2.5, "2.5"},
              {-2.25, "-2.25"},
              {1'500'000'000.5, "1500000000.5"},
              {2e9, "2000000000"},
              {999'999'999, "999999999"},
              {0.99999, "1"},
              {nan, "0"},
              {inf, "0"},
              {-inf, "0"}};
  for (const auto& c : casi) EXPECT_EQ(WPdfFmt::Num(c.v), c.atteso) << c.v;
}

TEST(WPdfFmt, NamesHexAndStrings) {
  EXPECT_EQ(WPdfFmt::Name("Im1"), "/Im1");
  EXPECT_EQ(WPdfFmt::Name("A B"), "/A#20B");
  EXPECT_EQ(WPdfFmt::Name("a-b+c_d.e#/"), "/a-b+c_d.e#23#2F");
  // The escape holds the character's code point, not its UTF-8 bytes: C3 A8 is U+00E8, hence #E8.
  EXPECT_EQ(WPdfFmt::Name("\xC3\xA8"), "/#E8");
  EXPECT_EQ(WPdfFmt::Name("\xE2\x82\xAC"), "/#20AC");
  const uint8_t b[] = {0x00, 0x0F, 0xAB, 0xFF};
  EXPECT_EQ(WPdfFmt::Hex(b), "000FABFF");

  // Parentheses and backslashes delimit or escape a literal string, so each gets a backslash of
  // its own.
  EXPECT_EQ(WPdfFmt::TextString("Oggetto (prova)"), "(Oggetto \\(prova\\))");
  EXPECT_EQ(WPdfFmt::TextString("a\\b"), "(a\\\\b)");
  EXPECT_EQ(WPdfFmt::TextString(""), "()");
  // One character outside ASCII turns the whole string into hexadecimal UTF-16BE behind the FEFF
  // mark, so even the plain C becomes 0043. The tab and line feed below force the same form
  // although they are ASCII.
  EXPECT_EQ(WPdfFmt::TextString("Caff\xC3\xA8"), "<FEFF004300610066006600E8>");
  EXPECT_EQ(WPdfFmt::TextString("a\tb"), "<FEFF006100090062>");
  EXPECT_EQ(WPdfFmt::TextString("a\nb"), "<FEFF0061000A0062>");
  // A character outside the basic plane is written as its surrogate pair.
  EXPECT_EQ(WPdfFmt::TextString("\xF0\x9F\x98\x80"), "<FEFFD83DDE00>");
  WPdfStr s("Fattura n. 12");
  EXPECT_EQ(Scritto(s), "(Fattura n. 12)");
}

TEST(WPdfObj, DictionariesArraysAndReferences) {
  WPdfWriter w;
  auto a = std::make_shared<WPdfDict>();
  auto b = std::make_shared<WPdfDict>();
  auto pagine = std::make_shared<WPdfDict>();
  w.Register(a);
  w.Register(b);
  WPdfDict d;
  // Ref registers its target on the spot: a and b already hold 1 and 2, so pagine gets 3 and the
  // reference reads 3 0 R.
  d.SetName("Type", "Page").Set("Parent", w.Ref(pagine));
  EXPECT_EQ(pagine->Number, 3);
  EXPECT_EQ(Scritto(d), "<</Type /Page /Parent 3 0 R>>");
  // Setting a key again keeps its place.
  d.SetNum("Type", 2.5);
  EXPECT_EQ(Scritto(d), "<</Type 2.5 /Parent 3 0 R>>");
  WPdfDict vuoto;
  EXPECT_EQ(Scritto(vuoto), "<<>>");
  WPdfArr arr;
  EXPECT_EQ(Scritto(arr), "[]");
  arr.AddNum(0).AddNum(0.5).Add(std::make_shared<WPdfRaw>("<00FF>")).Add(std::make_shared<WPdfStr>("x"));
  EXPECT_EQ(Scritto(arr), "[0 0.5 <00FF> (x)]");

  // Registering twice keeps the first number.
  w.Register(a);
  EXPECT_EQ(a->Number, 1);
  EXPECT_EQ(w.Oggetti().size(), 3u);

  auto sciolto = std::make_shared<WPdfDict>();
  // Built directly instead of through the writer's Ref, the reference leaves its target without a
  // number, and emitting it must throw rather than write a reference that leads nowhere.
  WPdfRef r(sciolto);
  try {
    Scritto(r);
    FAIL() << "reference to an unregistered object written";
  } catch (const WPdfErrore& e) {
    EXPECT_EQ(e.Messaggio(), "WPdfRef: oggetto non registrato nel writer");
    EXPECT_EQ(e.Tipo(), WTipoErrore::OperazioneNonValida);
  }
}

TEST(WPdfStream, CompressionLengthAndEncodedData) {
  WPdfStream vuoto;
  // The line breaks after "stream" and before "endstream" are not data, so Length stays 0 although
  // two of them appear.
  EXPECT_EQ(Scritto(vuoto), "<</Length 0>>\nstream\n\nendstream");

  std::string testo;
  // 200 copies of a 16-byte line make 3200 very repetitive bytes, so the compressed data is sure
  // to be shorter, as the size check below needs.
  for (int i = 0; i < 200; ++i) testo += "0 0 m 10 10 l S\n";
  WPdfStream s;
  s.Dict.SetName("Type", "XObject");
  // A deliberately wrong length, which emission must replace with the real one.
  s.Dict.SetNum("Length", 99);
  s.SetText(testo);
  const std::string out = Scritto(s);
  // Copied only after Scritto, because emitting is what compresses Data.
  const WPdfByte dati = s.Data;
  ASSERT_LT(dati.size(), testo.size());
  // "Length" keeps its place and counts the compressed bytes.
  EXPECT_EQ(out.substr(0, out.find("\nstream\n")),
            "<</Type /XObject /Length " + std::to_string(dati.size()) + " /Filter /FlateDecode>>");
  EXPECT_EQ(Testo(WPdfStream::Inflate(dati)), testo);
  EXPECT_EQ(out.substr(out.size() - 10), "\nendstream");
  // Written again, the prepared stream is not compressed twice.
  EXPECT_EQ(Scritto(s), out);

  WPdfStream piatto;
  piatto.Compress = false;
  piatto.SetText("BT ET");
  EXPECT_EQ(Scritto(piatto), "<</Length 5>>\nstream\nBT ET\nendstream");

  WPdfStream codificato;
  // Data handed over already encoded keeps its bytes: Compress is switched off, only the given
  // filter is named, and Length is 3.
  codificato.SetEncodedData({1, 2, 3}, "DCTDecode");
  EXPECT_EQ(Scritto(codificato), std::string("<</Filter /DCTDecode /Length 3>>\nstream\n\x01\x02\x03\nendstream"));
  EXPECT_FALSE(codificato.Compress);
}

TEST(WPdfStream, InflateBoundsAndErrors) {
  WPdfByte grande(300'000);
  for (size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<uint8_t>(i * 31 / 7);
  const WPdfByte z = WPdfStream::Deflate(grande);
  // zlib header with the default level.
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0x9C);
  EXPECT_EQ(WPdfStream::Inflate(z), grande);
  // The second argument caps the output: the result is cut at 1000 bytes and nothing is thrown.
  EXPECT_EQ(WPdfStream::Inflate(z, 1000).size(), 1000u);
  // A cut stream gives what it holds.
  const WPdfByte meta(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
  const WPdfByte parte = WPdfStream::Inflate(meta);
  EXPECT_LT(parte.size(), grande.size());
  EXPECT_TRUE(std::equal(parte.begin(), parte.end(), grande.begin()));
  // The zlib header is valid, but the low three bits of 0xFF announce a final block of the
  // reserved type 3. Unlike a cut stream, this has to throw.
  try {
    (void)WPdfStream::Inflate(WPdfByte{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF});
    FAIL() << "corrupt data inflated";
  } catch (const WPdfErrore& e) {
    EXPECT_EQ(e.Tipo(), WTipoErrore::DatiNonValidi);
  }
  EXPECT_TRUE(WPdfStream::Inflate(WPdfStream::Deflate({})).empty());
}

TEST(WPdfWriter, FileLayout) {
  WPdfWriter w;
  auto catalogo = std::make_shared<WPdfDict>();
  auto info = std::make_shared<WPdfDict>();
  info->Set("Title", std::make_shared<WPdfStr>("t"));
  std::vector<std::shared_ptr<WPdfDict>> altri;
  // These take numbers 1 to 4 and the stream below takes 5, so Build gives the catalogue 6 and the
  // information dictionary 7.
  for (int i = 0; i < 4; ++i) {
    altri.push_back(std::make_shared<WPdfDict>());
    altri.back()->SetNum("N", i);
    w.Register(altri.back());
  }
  auto flusso = std::make_shared<WPdfStream>();
  flusso->Compress = false;
  flusso->SetText("abc");
  w.Register(flusso);
  catalogo->SetName("Type", "Catalog").Set("Altro", w.Ref(altri[0]));
  const std::string f = Testo(w.Build(catalogo, info));

  // Nine bytes of version line, then a comment of four bytes above 127, which marks the file as
  // binary for tools that would otherwise treat it as text.
  EXPECT_EQ(f.substr(0, 15), "%PDF-1.4\n\x25\xE2\xE3\xCF\xD3\n");
  EXPECT_EQ(catalogo->Number, 6);
  EXPECT_EQ(info->Number, 7);
  ASSERT_NE(f.rfind("\nxref\n"), std::string::npos);
  // The added 1 skips the line break, so the offset points at the x of xref, which is what
  // startxref must hold.
  const size_t xref = f.rfind("\nxref\n") + 1;
  const size_t sx = f.find("startxref\n", xref);
  ASSERT_NE(sx, std::string::npos);
  EXPECT_EQ(std::stoul(f.substr(sx + 10)), xref);
  EXPECT_EQ(f.substr(f.size() - 6), "%%EOF\n");
  // Subsection header, then eight entries of 20 bytes, the first one free.
  ASSERT_EQ(f.compare(xref, 9, "xref\n0 8\n"), 0);
  const size_t voci = xref + 9;
  EXPECT_EQ(f.substr(voci, 20), "0000000000 65535 f \n");
  for (int i = 1; i <= 7; ++i) {
    const std::string v = f.substr(voci + 20 * static_cast<size_t>(i), 20);
    ASSERT_TRUE(Cifre(v.substr(0, 10)) && v.substr(10) == " 00000 n \n") << v;
    const size_t off = std::stoul(v.substr(0, 10));
    // Each offset must lead to that object's own header; the 7 is the length of " 0 obj\n" after
    // the number.
    EXPECT_EQ(f.compare(off, std::to_string(i).size() + 7, std::to_string(i) + " 0 obj\n"), 0) << i;
  }
  const size_t trailer = voci + 160;
  EXPECT_EQ(f.compare(trailer, 8, "trailer\n"), 0);
  const std::string coda = f.substr(trailer, sx - trailer);
  const std::string testa = "trailer\n<< /Size 8 /Root 6 0 R /Info 7 0 R /ID [<";
  // Two identifiers of 32 digits, the 3 characters between them and the 6 that close the trailer.
  ASSERT_EQ(coda.size(), testa.size() + 32 + 3 + 32 + 6) << coda;
  EXPECT_EQ(coda.substr(0, testa.size()), testa);
  const std::string id = coda.substr(testa.size(), 32);
  EXPECT_TRUE(Cifre(id, true)) << id;
  EXPECT_EQ(coda.substr(testa.size() + 32), "> <" + id + ">] >>\n");
  // Version 4 and the standard variant, in the identifier's own byte order.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89AB").find(id[16]), std::string::npos);
  EXPECT_NE(f.find("1 0 obj\n<</N 0>>\nendobj\n"), std::string::npos);
  EXPECT_NE(f.find("5 0 obj\n<</Length 3>>\nstream\nabc\nendstream\nendobj\n"), std::string::npos);
  EXPECT_NE(f.find("6 0 obj\n<</Type /Catalog /Altro 1 0 R>>\nendobj\n"), std::string::npos);

  // Two files never share an identifier.
  WPdfWriter w2;
  // Without an information dictionary the trailer has no Info entry, and the catalogue alone gives
  // Size 2, counting the free entry.
  const std::string f2 = Testo(w2.Build(std::make_shared<WPdfDict>(), nullptr));
  EXPECT_NE(f2.find("trailer\n<< /Size 2 /Root 1 0 R /ID [<"), std::string::npos);
  EXPECT_EQ(f2.find(id), std::string::npos);
}

}  // namespace wpdfobj_test
