/*
 * Checks how WPdfLDocumento opens a PDF, finds its first page and decodes streams, using files
 * assembled in memory. Most tests build objects with Pdf, close the file with a cross-reference
 * table and trailer, and then damage or extend the text before opening it. The page box often
 * serves as the witness: each competing definition of a page gets a different size, so the box
 * tells which one the reader chose. Other tests expect an exception and compare its message, or
 * look at single objects, the trailer or the byte counter.
 */
#include "render/pdf/WPdfLDocumento.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/render/pdf/PdfProva.h"

namespace {

using pdfprova::Byte;
using pdfprova::Pdf;
using pdfprova::Testo;

// Returns the message of the exception thrown on opening, or an empty string when the file opens.
std::string Messaggio(const std::string& file) {
  auto b = Byte(file);
  try {
    WPdfLDocumento d(b);
  } catch (const WPdfLException& e) {
    return e.Messaggio();
  }
  return "";
}

// One page with the given page-node and page entries, content "q Q".
std::string UnaPagina(const std::string& nodo, const std::string& pagina) {
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // `nodo` goes into the parent node, where the page can inherit it, and `pagina` into the page
  // itself. A test can thus set the same key on both levels and see which one counts.
  p.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 " + nodo + " >>");
  p.Oggetto(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R " + pagina + " >>");
  p.Flusso(4, "", "q Q");
  return p.Chiudi("/Root 1 0 R");
}

TEST(WPdfLDocumento, FirstPageBoxAndRotation) {
  struct Caso {
    std::string nodo, pagina;
    std::array<double, 4> box;
    int rotazione;
  };
  // A box that is missing, empty or only 0.5 wide falls back to 612 x 792, and swapped corners are
  // put in order. Rotations are reduced to 0 to 270, so -90 gives 270 and 450 gives 90, while 45
  // is not a multiple of 90 and gives 0. In the last case the string counts as 0, the fifth
  // element is ignored, and the page's box wins over the inherited one.
  const Caso casi[] = {
      {"/MediaBox [0 0 595 842]", "", {0, 0, 595, 842}, 0},
      {"", "", {0, 0, 612, 792}, 0},
      {"", "/MediaBox [0 0 0 0]", {0, 0, 612, 792}, 0},
      {"", "/MediaBox [612 792 0 0]", {0, 0, 612, 792}, 0},
      {"", "/MediaBox [0 0 0.5 100]", {0, 0, 612, 792}, 0},
      {"/CropBox [10 20 300 400]", "/MediaBox [0 0 595 842]", {10, 20, 300, 400}, 0},
      {"/Rotate -90", "", {0, 0, 612, 792}, 270},
      {"/Rotate 90", "/Rotate 450", {0, 0, 612, 792}, 90},
      {"", "/Rotate 45", {0, 0, 612, 792}, 0},
      {"/Rotate 180 /MediaBox [0 0 200 300]", "/MediaBox [(x) 0 100 5 (y)]", {0, 0, 100, 5}, 180},
  };
  for (const auto& c : casi) {
    const std::string f = UnaPagina(c.nodo, c.pagina);
    auto b = Byte(f);
    WPdfLDocumento d(b);
    auto p = d.PrimaPagina();
    ASSERT_TRUE(p) << c.nodo << " | " << c.pagina;
    EXPECT_EQ(p->Box, c.box) << c.nodo << " | " << c.pagina;
    EXPECT_EQ(p->Rotazione, c.rotazione) << c.nodo << " | " << c.pagina;
    EXPECT_EQ(Testo(p->Contenuto), "q Q");
    EXPECT_TRUE(p->Risorse);
  }
}

TEST(WPdfLDocumento, Header) {
  const std::string f = UnaPagina("", "");
  // After 1020 spaces the four bytes %PDF end exactly at byte 1024, and one more space puts them
  // past that limit. The offsets in the table were computed before the spaces were added, so the
  // file has to open although all of them are shifted.
  EXPECT_EQ(Messaggio(std::string(1020, ' ') + f), "");
  EXPECT_EQ(Messaggio(std::string(1021, ' ') + f), "non e' un PDF");
  EXPECT_EQ(Messaggio("ciao"), "non e' un PDF");
}

TEST(WPdfLDocumento, IncrementalUpdateWinsAndOldTrailerKeysStay) {
  std::string base = UnaPagina("", "/MediaBox [0 0 100 100]");
  // The insertion point lies after the objects and the table, so no recorded offset changes. The
  // update's trailer has no /Info, so the final check can succeed only if keys from the older
  // trailer are kept.
  base.insert(base.rfind(" >>\nstartxref"), " /Info 9 0 R");
  Pdf u(base);
  u.Oggetto(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 200 300] >>");
  const std::string f = u.Chiudi("/Root 1 0 R", pdfprova::UltimoXref(base));
  auto b = Byte(f);
  WPdfLDocumento d(b);
  EXPECT_EQ(d.PrimaPagina()->Box, (std::array<double, 4>{0, 0, 200, 300}));
  EXPECT_TRUE(d.Trailer().Valore("Info").ComeRif());
}

TEST(WPdfLDocumento, PrevLoopsReadEachSectionOnce) {
  std::string base = UnaPagina("", "/MediaBox [0 0 100 100]");
  const long primo = pdfprova::UltimoXref(base);
  // The first section points to itself.
  std::string uno = base;
  // The added key comes after the start of the section, so `primo` still points to it and the
  // section names itself as its predecessor.
  uno.insert(uno.rfind(" >>\nstartxref"), " /Prev " + std::to_string(primo));
  auto b1 = Byte(uno);
  EXPECT_TRUE(WPdfLDocumento(b1).PrimaPagina());
  // Two sections pointing at each other.
  std::string due = base;
  // The second section's offset is known only once the update is built, so ten placeholder
  // characters hold its place.
  due.insert(due.rfind(" >>\nstartxref"), " /Prev XXXXXXXXXX");
  Pdf u(due);
  u.Oggetto(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 200 300] >>");
  std::string f = u.Chiudi("/Root 1 0 R", primo);
  char cifre[16];
  // Padding to ten digits keeps the length equal to the placeholder's, so no offset after it
  // moves.
  snprintf(cifre, sizeof cifre, "%010ld", pdfprova::UltimoXref(f));
  f.replace(f.find("XXXXXXXXXX"), 10, cifre);
  auto b2 = Byte(f);
  WPdfLDocumento d(b2);
  // The chain starts at the second section, so its page definition is the one that counts, even
  // though the loop leads back to it.
  EXPECT_EQ(d.PrimaPagina()->Box, (std::array<double, 4>{0, 0, 200, 300}));
}

TEST(WPdfLDocumento, BrokenCrossReferenceOpensThroughTheRebuild) {
  const std::string buono = UnaPagina("", "/MediaBox [0 0 100 100]");
  // A wrong startxref offset.
  std::string sbagliato = buono;
  const size_t p = sbagliato.rfind("startxref\n") + 10;
  // The real section lies behind four objects, far beyond offset 17, so the reader finds no table
  // there and has to scan the file for objects.
  sbagliato.replace(p, sbagliato.find('\n', p) - p, "17");
  // A last section cut short (and no startxref at all).
  const std::string troncato = buono.substr(0, buono.rfind("xref\n") + 12);
  // The same object defined twice: the later definition wins.
  std::string doppio = troncato;
  doppio.insert(doppio.rfind("xref\n"),
                "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 50 60] >>\nendobj\n");
  for (const auto& [nome, f] : {std::pair{"startxref", sbagliato}, std::pair{"troncato", troncato}}) {
    auto b = Byte(f);
    WPdfLDocumento d(b);
    EXPECT_EQ(d.PrimaPagina()->Box, (std::array<double, 4>{0, 0, 100, 100})) << nome;
  }
  auto b = Byte(doppio);
  WPdfLDocumento d(b);
  EXPECT_EQ(d.PrimaPagina()->Box, (std::array<double, 4>{0, 0, 50, 60}));
}

TEST(WPdfLDocumento, OversizedObjectNumbersAreSkippedByTheRebuild) {
  std::string f = UnaPagina("", "/MediaBox [0 0 100 100]");
  f = f.substr(0, f.rfind("xref\n"));
  // 2147483648 is one more than the largest 32-bit signed integer, and the other number is far
  // larger. Neither may wrap round to a valid object number or stop the scan before the page is
  // found.
  f += "99999999999 0 obj\n(junk)\nendobj\n2147483648 0 obj\n(junk)\nendobj\n";
  auto b = Byte(f);
  WPdfLDocumento d(b);
  EXPECT_TRUE(d.PrimaPagina());
}

TEST(WPdfLDocumento, CatalogOnlyInsideAnObjectStream) {
  const std::string o1 = "<< /Type /Catalog /Pages 2 0 R >>\n";
  const std::string o2 = "<< /Type /Pages /Kids [3 0 R] >>";
  // The stream's header lists pairs of object number and offset, counted from /First. Object 1
  // starts at 0 and object 2 right after the text of object 1.
  const std::string testa = "1 0 2 " + std::to_string(o1.size()) + " ";
  Pdf p;
  p.Flusso(5, "/Type /ObjStm /N 2 /First " + std::to_string(testa.size()) + " /Filter /FlateDecode",
           pdfprova::Deflate(testa + o1 + o2));
  p.Oggetto(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 20] >>");
  // With no table and no trailer, the reader has to find the stream by scanning and then look
  // inside it for the catalog.
  std::string f = p.Corpo();  // no cross-reference data, no trailer
  auto b = Byte(f);
  WPdfLDocumento d(b);
  ASSERT_TRUE(d.Radice());
  EXPECT_EQ(d.PrimaPagina()->Box, (std::array<double, 4>{0, 0, 10, 20}));
}

TEST(WPdfLDocumento, StreamLengthWrongOrIndirectAndLoading) {
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(2, "<< /Type /Page /Contents [4 0 R 5 0 R 6 0 R] >>");
  // This length refers to the very object being loaded, so it cannot be resolved and the data has
  // to end at "endstream". The line break before that word is not part of the data.
  p.Oggetto(4, "<< /Length 4 0 R >>\nstream\nself\r\nendstream");
  // 999 runs far past this stream's own end, so the stated length has to be rejected in favour of
  // "endstream".
  p.Oggetto(5, "<< /Length 999 >>\nstream\nlungo\nendstream");
  p.Oggetto(6, "<< /Length 7 0 R >>\nstream\nindiretto\nendstream");
  // "indiretto" has nine bytes, so this length is correct, but its object comes later in the file
  // than the stream that needs it.
  p.Oggetto(7, "9");
  auto b = Byte(p.Chiudi("/Root 1 0 R"));
  WPdfLDocumento d(b);
  // The page joins its streams with a line break after each one, which keeps the last token of one
  // from merging with the first of the next.
  EXPECT_EQ(Testo(d.PrimaPagina()->Contenuto), "self\nlungo\nindiretto\n");
}

// Each stream names the next stream as its length, so following the references by plain recursion
// would nest 20,000 loads. No length is a number, so each stream ends at its "endstream", also
// when loading starts in the middle of the chain.
TEST(WPdfLDocumento, LongChainsOfIndirectLengthsDoNotExhaustTheStack) {
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(2, "<< /Type /Page /Contents 10 0 R >>");
  const int n = 20'000;
  for (int i = 0; i < n; ++i)
    p.Oggetto(10 + i, "<< /Length " + std::to_string(11 + i) + " 0 R >>\nstream\nx" +
                          std::to_string(i) + "\nendstream");
  auto b = Byte(p.Chiudi("/Root 1 0 R"));
  WPdfLDocumento d(b);
  EXPECT_EQ(Testo(d.PrimaPagina()->Contenuto), "x0");
  EXPECT_EQ(Testo(d.Oggetto(10 + n / 2).ComeFlusso()->Dati), "x" + std::to_string(n / 2));
}

TEST(WPdfLDocumento, PageTreeShapes) {
  {
    Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // The first kid is a string and not a page node. The search does not move on to the valid
    // second kid, so no page is found.
    p.Oggetto(2, "<< /Type /Pages /Kids [(x) 3 0 R] >>");
    p.Oggetto(3, "<< /Type /Page >>");
    auto b = Byte(p.Chiudi("/Root 1 0 R"));
    EXPECT_FALSE(WPdfLDocumento(b).PrimaPagina());
  }
  // The page lies below `livelli` nested nodes. Ten levels are followed, while 65 exceed the depth
  // limit and give no page.
  for (int livelli : {10, 65}) {
    Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    for (int i = 0; i < livelli; ++i)
      p.Oggetto(2 + i, "<< /Type /Pages /Kids [" + std::to_string(3 + i) + " 0 R] >>");
    p.Oggetto(2 + livelli, "<< /Type /Page /Rotate 90 >>");
    auto b = Byte(p.Chiudi("/Root 1 0 R"));
    EXPECT_EQ(WPdfLDocumento(b).PrimaPagina().has_value(), livelli < 64) << livelli;
  }
  {
    // A reference cycle in the page tree gives no page and ends.
    Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.Oggetto(2, "<< /Type /Pages /Kids [2 0 R] >>");
    auto b = Byte(p.Chiudi("/Root 1 0 R"));
    EXPECT_FALSE(WPdfLDocumento(b).PrimaPagina());
  }
}

TEST(WPdfLDocumento, ObjectStreamCycleGivesNull) {
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(2, "<< /Type /Page >>");
  std::string f = p.Corpo();
  // An xref stream that puts object 9 inside object stream 9, and 8 inside 9.
  std::string righe;
  // Writes one entry of four bytes to match /W [1 2 1]: the type, a two-byte field with the high
  // byte first, and one last byte. An offset must therefore stay below 65536.
  auto riga = [&](int t, int a, int c) {
    righe += static_cast<char>(t);
    righe += static_cast<char>(a >> 8);
    righe += static_cast<char>(a & 0xFF);
    righe += static_cast<char>(c);
  };
  riga(1, static_cast<int>(f.find("1 0 obj")), 0);
  riga(1, static_cast<int>(f.find("2 0 obj")), 0);
  riga(2, 9, 0);
  riga(2, 9, 1);
  const size_t xref = f.size();
  // /Index [1 2 8 2] assigns the four entries to objects 1 and 2 and then to 8 and 9.
  f += "10 0 obj\n<< /Type /XRef /Size 11 /Index [1 2 8 2] /W [1 2 1] /Root 1 0 R /Length " +
       std::to_string(righe.size()) + " >>\nstream\n" + righe + "\nendstream\nendobj\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  auto b = Byte(f);
  WPdfLDocumento d(b);
  // Reading 8 needs stream 9, and reading 9 needs 9 itself. Both must come back as null without
  // endless recursion, and the page, which does not depend on them, must still load.
  EXPECT_TRUE(d.Oggetto(8).Nullo());
  EXPECT_TRUE(d.Oggetto(9).Nullo());
  EXPECT_TRUE(d.PrimaPagina());
}

TEST(WPdfLDocumento, HybridFileReadsItsCrossReferenceStream) {
  // Object 2 lives only in an object stream that the classic table does not know; object 3 is in
  // both, and the classic table's own entry wins.
  const std::string o2 = "<< /Type /Pages /Kids [3 0 R] >>\n";
  const std::string o3 = "<< /Type /Page /MediaBox [0 0 999 999] >>";
  const std::string testa = "2 0 3 " + std::to_string(o2.size()) + " ";
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
  p.Flusso(5, "/Type /ObjStm /N 2 /First " + std::to_string(testa.size()), testa + o2 + o3);
  std::string& corpo = p.Corpo();
  const size_t xrefStm = corpo.size();
  // The explicit length of 8 is needed because the data contains zero bytes, at which a plain C
  // string would end. The two entries place objects 2 and 3 in stream 5, at positions 0 and 1.
  const std::string righe("\x02\x00\x05\x00\x02\x00\x05\x01", 8);
  corpo += "6 0 obj\n<< /Type /XRef /Size 7 /W [1 2 1] /Index [2 2] /Length 8 >>\nstream\n" + righe +
           "\nendstream\nendobj\n";
  auto b = Byte(p.Chiudi("/Root 1 0 R /XRefStm " + std::to_string(xrefStm)));
  WPdfLDocumento d(b);
  auto pagina = d.PrimaPagina();
  ASSERT_TRUE(pagina);
  // A width of 100 and not 999 shows that the table's entry for object 3 was kept, while the page
  // could only be reached through object 2 from the stream.
  EXPECT_EQ(pagina->Box, (std::array<double, 4>{0, 0, 100, 100}));
  // The cross-reference stream's dictionary is not merged into the trailer.
  EXPECT_FALSE(d.Trailer().Contiene("W"));
}

// Each file fails at a different step: no catalog, an /Encrypt that is not a dictionary, an
// unknown security handler, and a standard one without its /U entry. The messages must differ so
// that the cause can be told apart.
TEST(WPdfLDocumento, OpeningFailures) {
  EXPECT_EQ(Messaggio("%PDF-1.4\n1 0 obj\n<< /Type /Pages >>\nendobj\n"), "catalogo non trovato");
  std::string cifrato = UnaPagina("", "");
  cifrato.insert(cifrato.rfind(" >>\nstartxref"), " /Encrypt (x)");
  EXPECT_EQ(Messaggio(cifrato), "PDF cifrato");
  std::string altro = UnaPagina("", "");
  altro.insert(altro.rfind(" >>\nstartxref"), " /Encrypt << /Filter /Altro >>");
  EXPECT_EQ(Messaggio(altro), "cifratura non standard");
  std::string senzaU = UnaPagina("", "");
  senzaU.insert(senzaU.rfind(" >>\nstartxref"),
                " /Encrypt << /Filter /Standard /V 1 /R 2 /O (x) /P -4 >>");
  EXPECT_EQ(Messaggio(senzaU), "cifratura senza /U");
}

TEST(WPdfLDocumento, DecodedBytesBudget) {
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(2, "<< /Type /Page /Contents 3 0 R >>");
  p.Flusso(3, "/Filter /FlateDecode", pdfprova::Deflate(std::string(4 << 20, 'a')));
  auto b = Byte(p.Chiudi("/Root 1 0 R"));
  WPdfLLimiti limiti;
  // The limit is 1 MiB and the stream expands to 4 MiB, although its compressed form is tiny.
  // Going over the limit must throw and not return shortened data.
  limiti.BudgetDecodificati = 1 << 20;
  WPdfLDocumento d(b, limiti);
  auto f = d.Oggetto(3).ComeFlusso();
  ASSERT_TRUE(f);
  try {
    (void)d.Decodifica(*f);
    FAIL() << "no exception";
  } catch (const WPdfLException& e) {
    EXPECT_EQ(e.Messaggio(), "troppi dati decodificati");
  }
  WPdfLDocumento largo(b);
  EXPECT_EQ(largo.Decodifica(*f).size(), size_t{4} << 20);
  // The counter adds up decoded bytes, so after one call it equals the size of that result: 4 x
  // 1048576 = 4194304.
  EXPECT_EQ(largo.Decodificati(), size_t{4} << 20);
}

TEST(WPdfLDocumento, IntegerConversionSaturates) {
  // Converting a double outside the target's range to an integer is undefined in C++, so such
  // values have to be clamped first.
  EXPECT_EQ(WPdfLDocumento::Intero(WPdfLValore::Numero(1e300)), INT32_MAX);
  EXPECT_EQ(WPdfLDocumento::Intero(WPdfLValore::Numero(-1e300)), INT32_MIN);
  // Fractions are cut towards zero, so -2.9 gives -2 and not -3.
  EXPECT_EQ(WPdfLDocumento::Intero(WPdfLValore::Numero(-2.9)), -2);
  // A name is not parsed as a number even if it looks like one, and gives 0.
  EXPECT_EQ(WPdfLDocumento::Intero(WPdfLValore::Nome("5")), 0);
  // The second argument is returned when the value is not a number, here a default-constructed
  // one.
  EXPECT_EQ(WPdfLDocumento::Numero(WPdfLValore(), 3.5), 3.5);
}

}  // namespace
