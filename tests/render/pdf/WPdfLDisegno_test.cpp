/*
 * Feeds small content streams to WPdfLDisegno and checks which calls reach a recording surface and
 * what state is left. A test passes PDF operators, with optional resources and extra objects, to
 * Contenuto, which builds a one-page file and hands it to Esegui. Esegui opens the document,
 * interprets the page and copies the final state into an Esito. The tests then filter the recorded
 * calls by kind with DiTipo and compare counts, coordinates, colours and matrices.
 */
#include "render/pdf/WPdfLDisegno.h"

#include <gtest/gtest.h>

#include <string>

#include "render/pdf/WPdfLDocumento.h"
#include "tests/render/pdf/DisegnoProva.h"

namespace wpdfl_disegno_test {

using disegnoprova::Pagina;
using disegnoprova::TelaProva;

// Runs a page and keeps what the interpreter asked of the surface.
struct Esito {
  TelaProva Tela;
  WPdfLDisegno::Stato Stato;
  WPdfLMatrice Tm;
  int Operatori = 0;
  size_t Pila = 0;
};

// The interpreter and the document are locals, so the values a test looks at are copied into the
// result before both are destroyed.
Esito Esegui(const std::string& file) {
  const auto byte = pdfprova::Byte(file);
  WPdfLDocumento doc(byte);
  auto pagina = doc.PrimaPagina();
  EXPECT_TRUE(pagina.has_value());
  Esito e;
  WPdfLDisegno d(doc, e.Tela);
  d.Pagina(*pagina);
  e.Stato = d.StatoCorrente();
  e.Tm = d.MatriceTesto();
  e.Operatori = d.Operatori();
  e.Pila = d.Pila();
  return e;
}

// The first entry of `altri` becomes object 5 and the rest follow in order, which is why the
// resource strings in the tests refer to 5 0 R.
Esito Contenuto(const std::string& c, const std::string& risorse = "",
                const std::vector<std::string>& altri = {}) {
  return Esegui(Pagina(c, risorse, "/MediaBox [0 0 200 200]", altri));
}

const std::string kFont = "/Font << /F1 5 0 R >>";
const std::string kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// The "n" operators alone use up the whole allowance, so the rectangle, the fill and the form call
// behind them must leave no trace. No Salva call means that the form was not even entered.
TEST(WPdfLDisegno, OperatorCapCountsThePageAndItsForms) {
  std::string c;
  c.reserve(2'000'010 * 2);
  for (int i = 0; i < WPdfLDisegno::kOperatoriMassimi; ++i) c += "n\n";
  c += "0 0 10 10 re f /X1 Do\n";
  auto e = Contenuto(c, "/XObject << /X1 5 0 R >>",
                     {disegnoprova::Flusso("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "0 0 5 5 re f")});
  EXPECT_EQ(e.Operatori, WPdfLDisegno::kOperatoriMassimi);
  EXPECT_TRUE(e.Tela.DiTipo("Riempi").empty());
  EXPECT_TRUE(e.Tela.DiTipo("Salva").empty());
}

// Form i is object 4 + i and calls object 5 + i after its own fill. The chain therefore gives one
// fill per level entered, and twelve fills show that the thirteenth level was refused while the
// outer twelve still closed properly.
TEST(WPdfLDisegno, ThirteenthNestedFormIsSkipped) {
  std::vector<std::string> forme;
  for (int i = 1; i <= 13; ++i) {
    const std::string r = i < 13 ? "/Resources << /XObject << /X " + std::to_string(5 + i) + " 0 R >> >>" : "";
    forme.push_back(disegnoprova::Flusso("/Subtype /Form /BBox [0 0 200 200] " + r,
                                         "0 0 1 1 re f" + std::string(i < 13 ? " /X Do" : "")));
  }
  auto e = Contenuto("/X Do", "/XObject << /X 5 0 R >>", forme);
  EXPECT_EQ(e.Tela.DiTipo("Riempi").size(), 12u);
  EXPECT_EQ(e.Tela.DiTipo("Salva").size(), 12u);
  EXPECT_EQ(e.Tela.DiTipo("Ripristina").size(), 12u);
  EXPECT_EQ(e.Pila, 0u);
}

// The first Q brings back the gray and the identity matrix. The second finds nothing saved and
// must not be passed on, since the surface has seen only one Salva.
TEST(WPdfLDisegno, UnbalancedRestoreIsIgnored) {
  auto e = Contenuto("0.5 g q 1 0 0 rg 2 0 0 2 0 0 cm Q Q");
  EXPECT_EQ(e.Stato.Riempimento, (WPdfLColore{0.5, 0.5, 0.5, 1}));
  EXPECT_EQ(e.Stato.Ctm, WPdfLMatrice::Identita());
  EXPECT_EQ(e.Tela.DiTipo("Ripristina").size(), 1u);
}

// A q beyond the limit saves nothing, but the matching Q operators still arrive. The oldest saved
// state holds the identity, so emptying the stack must end there, even though 5000 doublings would
// exceed the range of a double.
TEST(WPdfLDisegno, SavedStatesAreBounded) {
  std::string c;
  for (int i = 0; i < 5000; ++i) c += "q 2 0 0 2 0 0 cm ";
  for (int i = 0; i < 5000; ++i) c += "Q ";
  c += "0 0 1 1 re f";
  auto e = Contenuto(c);
  EXPECT_EQ(e.Tela.DiTipo("Salva").size(), WPdfLDisegno::kStatiSalvati);
  EXPECT_EQ(e.Tela.DiTipo("Ripristina").size(), WPdfLDisegno::kStatiSalvati);
  EXPECT_EQ(e.Stato.Ctm, WPdfLMatrice::Identita());
  EXPECT_EQ(e.Pila, 0u);
}

// Three saves are expected: one made around the form and two by its own q operators. The form has
// no Q, so its end must undo all three, or the red fill and the scale by 3 would leak into the
// page.
TEST(WPdfLDisegno, FormDropsTheStatesItLeavesSaved) {
  auto e = Contenuto("/X Do 0 0 1 1 re f", "/XObject << /X 5 0 R >>",
                     {disegnoprova::Flusso("/Subtype /Form", "q q 3 0 0 3 0 0 cm 1 0 0 rg")});
  EXPECT_EQ(e.Tela.DiTipo("Salva").size(), 3u);
  EXPECT_EQ(e.Tela.DiTipo("Ripristina").size(), 3u);
  EXPECT_EQ(e.Stato.Ctm, WPdfLMatrice::Identita());
  EXPECT_EQ(e.Stato.Riempimento, WPdfLColore::Nero());
  EXPECT_EQ(e.Pila, 0u);
}

// Of the 1004 numbers before re, the first is a 7, so x is 7 and not 1.
TEST(WPdfLDisegno, ExtraOperandsAreNotKept) {
  std::string c;
  for (int i = 0; i < 1000; ++i) c += "7 ";
  c += "1 2 3 4 re f";
  auto e = Contenuto(c);
  auto f = e.Tela.DiTipo("Riempi");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Percorso.Coordinate[0], 7);  // the first operands count, as always
}

// The v operator uses the current point as its first control point, hence 10 20 appears twice. The
// last curve has no m of its own: the current point 10 10 outlives the S before it and becomes the
// start of the new path.
TEST(WPdfLDisegno, CurvesStartFromTheCurrentPoint) {
  auto e = Contenuto("10 20 m 30 40 50 60 v S 0 0 m 10 10 l S 1 1 2 2 3 3 c S");
  auto t = e.Tela.DiTipo("Traccia");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Percorso.Comandi, "MC");
  EXPECT_EQ(t[0].Percorso.Coordinate, (std::vector<double>{10, 20, 10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(t[2].Percorso.Comandi, "MC");
  EXPECT_EQ(t[2].Percorso.Coordinate[0], 10);
  EXPECT_EQ(t[2].Percorso.Coordinate[1], 10);
}

// The second "W n" has an empty path and must not produce a clip, which would hide everything.
// Only the two rectangles count, the second with the even-odd rule of W*.
TEST(WPdfLDisegno, PendingClipTakesEffectAtTheNextPaint) {
  auto e = Contenuto("0 0 100 100 re W n W n 0 0 5 5 re W* f");
  auto r = e.Tela.DiTipo("Ritaglia");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Percorso.Comandi, "MLLLZ");
  EXPECT_FALSE(r[0].PariDispari);
  EXPECT_TRUE(r[1].PariDispari);
  EXPECT_TRUE(e.Tela.DiTipo("Riempi").size() == 1u);
  // The fill comes before the clip of the same operator.
  EXPECT_EQ(e.Tela.Chiamate[e.Tela.Chiamate.size() - 2].Tipo, "Riempi");
}

// The width reaches the surface already scaled: 0.5 x 2 = 1. A width of 0 stays 0 after scaling
// and is raised to 0.1.
TEST(WPdfLDisegno, LineWidthFollowsTheMatrixWithAFloor) {
  auto e = Contenuto("2 0 0 2 0 0 cm 0.5 w 0 0 m 1 1 l S 0 w 0 0 m 1 1 l S");
  auto t = e.Tela.DiTipo("Traccia");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_DOUBLE_EQ(t[0].Larghezza, 1.0);
  EXPECT_DOUBLE_EQ(t[1].Larghezza, 0.1);
}

// The alpha is set before the colour, so rg must replace only the colour components and keep the
// 0.5. The stroke alpha is held apart and does not touch the fill.
TEST(WPdfLDisegno, ExtGStateAlphaScalesTheFill) {
  auto e = Contenuto("/G gs 0 0 1 rg 0 0 5 5 re f", "/ExtGState << /G << /ca 0.5 /CA 0.25 /LW 3 >> >>");
  auto f = e.Tela.DiTipo("Riempi");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Colore, (WPdfLColore{0, 0, 1, 0.5}));
  EXPECT_EQ(e.Stato.Spessore, 3);
  EXPECT_EQ(e.Stato.AlfaTratto, 0.25);
}

// T* moves down by the leading: 5 - 12 = -7. The matrix can still be read after ET.
TEST(WPdfLDisegno, TextMatrixOperators) {
  auto e = Contenuto("BT 1 0 0 1 5 5 Tm 12 TL T* ET");
  EXPECT_EQ(e.Tm.e, 5);
  EXPECT_EQ(e.Tm.f, -7);
}

// F9 is not in the resources. Selecting it must clear F1 instead of leaving it active, or the text
// would appear in the wrong font.
TEST(WPdfLDisegno, MissingFontDrawsAndMovesNothing) {
  auto e = Contenuto("BT /F1 10 Tf /F9 10 Tf (abc) Tj ET", kFont, {kHelvetica});
  EXPECT_TRUE(e.Tela.DiTipo("Glifo").empty());
  EXPECT_EQ(e.Tm, WPdfLMatrice::Identita());
  EXPECT_EQ(e.Stato.Carattere, nullptr);
}

TEST(WPdfLDisegno, TJMovesByThousandthsOfTheFontSize) {
  auto e = Contenuto("BT /F1 10 Tf [(A) -1000 (B)] TJ ET", kFont, {kHelvetica});
  auto g = e.Tela.DiTipo("Glifo");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Testo, "A");
  // Helvetica's A is 667 thousandths wide: B starts 6.67 + 10 units to the right.
  EXPECT_NEAR(g[1].Matrice.e - g[0].Matrice.e, 16.67, 1e-9);
  // The glyph width is given for a font size of 1, so the size of 10 is found only in the matrix.
  EXPECT_NEAR(g[0].Larghezza, 0.667, 1e-12);
}

// Helvetica's space is 278 thousandths wide, which gives 2.78 at size 10, and character and word
// spacing are added on top. Rendering mode 3 hides the glyphs, but A and B must still advance by
// 6.67 each.
TEST(WPdfLDisegno, SpacesAndInvisibleTextAdvanceWithoutDrawing) {
  auto e = Contenuto("BT /F1 10 Tf 2 Tc 3 Tw ( ) Tj ET", kFont, {kHelvetica});
  EXPECT_TRUE(e.Tela.DiTipo("Glifo").empty());
  EXPECT_NEAR(e.Tm.e, 2.78 + 2 + 3, 1e-9);
  auto f = Contenuto("BT /F1 10 Tf 3 Tr (AB) Tj ET", kFont, {kHelvetica});
  EXPECT_TRUE(f.Tela.DiTipo("Glifo").empty());
  EXPECT_NEAR(f.Tm.e, 6.67 + 6.67, 1e-9);
}

// Size, 50% scaling and rise give [5 0 0 10 0 4]. Moving by 7 8 gives [5 0 0 10 7 12], and
// doubling by the page matrix gives [10 0 0 20 14 24].
TEST(WPdfLDisegno, GlyphMatrixCombinesSizeScalingRiseTextMatrixAndCtm) {
  auto e = Contenuto("2 0 0 2 0 0 cm BT /F1 10 Tf 50 Tz 4 Ts 7 8 Td (A) Tj ET", kFont, {kHelvetica});
  auto g = e.Tela.DiTipo("Glifo");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Matrice, (WPdfLMatrice{10, 0, 0, 20, 14, 24}));
}

// Glyphs and fills that collapse to nothing are still sent to the surface, so both counts include
// the degenerate ones.
TEST(WPdfLDisegno, ZeroFontSizeAndSingularMatrixDoNotStopThePage) {
  auto e = Contenuto("BT /F1 0 Tf (A) Tj ET q 0 0 0 0 0 0 cm 0 0 1 1 re f Q 0 0 1 1 re f BT /F1 9 Tf (B) Tj ET",
                     kFont, {kHelvetica});
  EXPECT_EQ(e.Tela.DiTipo("Glifo").size(), 2u);
  EXPECT_EQ(e.Tela.DiTipo("Riempi").size(), 2u);
}

// The unclosed array breaks off the form's content, yet the page must go on with its own red and
// its own matrix. The clip shows that the form matrix applies to the box too: 50 x 2 = 100.
TEST(WPdfLDisegno, FormRestoresStateAfterALexerError) {
  auto e = Contenuto("1 0 0 rg /X Do 0 0 1 1 re f", "/XObject << /X 5 0 R >>",
                     {disegnoprova::Flusso("/Subtype /Form /BBox [0 0 50 50] /Matrix [2 0 0 2 0 0]",
                                           "0 1 0 rg 3 0 0 3 0 0 cm 0 0 1 1 re f [ (unterminated")});
  auto f = e.Tela.DiTipo("Riempi");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Colore, (WPdfLColore{0, 1, 0, 1}));
  EXPECT_EQ(f[0].Percorso.Coordinate[4], 6);  // (1, 0) under [3] x [2]
  EXPECT_EQ(f[1].Colore, (WPdfLColore{1, 0, 0, 1}));
  EXPECT_EQ(f[1].Percorso.Coordinate[4], 1);
  EXPECT_EQ(e.Tela.DiTipo("Salva").size(), e.Tela.DiTipo("Ripristina").size());
  auto r = e.Tela.DiTipo("Ritaglia");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Percorso.Coordinate, (std::vector<double>{0, 0, 100, 0, 100, 100, 0, 100}));
}

// The palette has entries 0 and 1, so index -1 is out of range. The closing rg sets the colour
// again, so what is checked is that the page keeps running after each bad operator.
TEST(WPdfLDisegno, BadOperandsDropOnlyTheirOperator) {
  // A NaN-free but wrong-kind operand set, a negative Indexed index, and huge numbers.
  auto e = Contenuto("/Foo cm (x) w /I cs -1 sc 1e300 1e300 m 1e300 0 l S 1 0 0 rg 0 0 1 1 re f",
                     "/ColorSpace << /I [/Indexed /DeviceRGB 1 <FF0000 00FF00>] >>");
  auto t = e.Tela.DiTipo("Traccia");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(e.Tela.DiTipo("Riempi").size(), 1u);
  EXPECT_EQ(e.Stato.Riempimento, (WPdfLColore{1, 0, 0, 1}));
}

}  // namespace wpdfl_disegno_test
