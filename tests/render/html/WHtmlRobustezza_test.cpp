// Hostile documents: deep nesting, huge tables and lists, absurd sizes. Each must parse, style and
// lay out without overflowing the stack, in time linear in its size, and without handing the
// measurer a size it cannot draw.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/html/WHtmlLayout.h"
#include "tests/render/html/MisuratoreFinto.h"

namespace {

// A fake measurer that also checks every style it is asked about.
class MisuratoreSevero : public velhtmltest::MisuratoreFinto {
 public:
  using MisuratoreFinto::MisuratoreFinto;
  // The style is checked first and the question then goes to the base class unchanged, so the
  // layout gets the same measures as with the plain fake.
  double Larghezza(std::string_view t, const WStile& s) override {
    Controlla(s);
    return MisuratoreFinto::Larghezza(t, s);
  }
  double Ascendente(const WStile& s) override {
    Controlla(s);
    return MisuratoreFinto::Ascendente(s);
  }
  // Counted rather than asserted on the spot, so a bad document gives one failure in Tutto and not
  // one for each measured word.
  int cattivi = 0;

 private:
  // The ranges are written positively and then negated so that NaN, which fails every comparison,
  // is counted as bad too.
  void Controlla(const WStile& s) {
    if (!(s.DimensioneFont > 0 && s.DimensioneFont <= 1000) || !(s.Interlinea >= 0 && s.Interlinea <= 100)) ++cattivi;
  }
};

// What is kept of a layout once the document and its drawings are gone. finiti starts true and can
// only be lowered.
struct Esito {
  size_t disegni = 0;
  double larghezza = 0, altezza = 0;
  bool finiti = true;
};

// Runs the full chain: parse, compute the styles, lay out with the strict measurer. The
// expectation inside is not fatal, so the caller always gets a result to check. The images map
// names to natural sizes and is moved into the measurer.
Esito Tutto(const std::string& html, double larghezza = 800, std::map<std::string, std::pair<double, double>> img = {}) {
  auto d = WHtmlParser::Analizza(html);
  WStile radice;
  radice.Display = WDisplay::Blocco;
  auto stili = WCss::Calcola(d, radice);
  MisuratoreSevero m(std::move(img));
  auto r = WHtmlLayout::Impagina(d, stili, m, larghezza, 12);
  // The input can run to megabytes, so only its start goes into the message.
  EXPECT_EQ(m.cattivi, 0) << html.substr(0, 200);
  Esito e;
  e.disegni = r.Disegni.size();
  e.larghezza = r.Larghezza;
  e.altezza = r.Altezza;
  // One infinite or NaN coordinate in one drawing is enough to turn the flag false for good.
  for (const auto& x : r.Disegni) e.finiti = e.finiti && std::isfinite(x->X) && std::isfinite(x->Y) && std::isfinite(x->L) && std::isfinite(x->A);
  e.finiti = e.finiti && std::isfinite(r.Larghezza) && std::isfinite(r.Altezza);
  return e;
}

// n must not be negative, because the cast in reserve would turn it into an enormous size. Zero
// gives an empty string.
std::string Ripeti(const std::string& s, int n) {
  std::string r;
  r.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The text after the open tags must still be drawn, so a layout that avoids deep nesting by
// dropping the content fails as well.
TEST(WHtmlRobustezza, CentomilaAnnidati) {
  {
    auto e = Tutto(Ripeti("<div>", 100000) + "testo");
    EXPECT_TRUE(e.finiti);
    EXPECT_GT(e.disegni, 0u);
  }
  for (const char* apertura : {"<div style='padding:1px;border:1px solid red'>", "<span>"}) {
    auto e = Tutto(Ripeti(apertura, 20000) + "testo");
    EXPECT_TRUE(e.finiti) << apertura;
    EXPECT_GT(e.disegni, 0u) << apertura;
  }
  for (const char* apertura : {"<blockquote>", "<li>", "<a href=x><b>", "<ul><li><table><tr><td>"}) {
    auto e = Tutto(Ripeti(apertura, 20000) + "testo");
    EXPECT_TRUE(e.finiti) << apertura;
    EXPECT_GT(e.disegni, 0u) << apertura;
  }
}

TEST(WHtmlRobustezza, DirezioniMiste) {
  // Deep isolates broken by many line breaks, one huge word that changes direction at every
  // character, a long line of words of both directions, and overrides that never close.
  const std::string casi[] = {
      Ripeti("<span dir=rtl>", 20000) + Ripeti("\u05D0 x<br>", 20000),
      "<p dir=rtl>" + Ripeti("a\u05D0", 200000) + "</p>",
      "<p>" + Ripeti("abc \u05D0\u05D1 12 ", 50000) + "</p>",
      Ripeti("<bdo dir=rtl>a \u0627<bdi>1 ", 20000),
  };
  // The page is a million units wide, so that the long mixed lines are not simply broken into
  // short ones.
  for (const auto& html : casi) {
    auto e = Tutto(html, 1e6);
    EXPECT_TRUE(e.finiti) << html.substr(0, 60);
    EXPECT_GT(e.disegni, 0u) << html.substr(0, 60);
  }
}

TEST(WHtmlRobustezza, TabelleAnnidate) {
  auto e = Tutto(Ripeti("<table border=1><tr><td>x", 20000) + "fondo");
  EXPECT_TRUE(e.finiti);
  EXPECT_GT(e.disegni, 0u);
}

TEST(WHtmlRobustezza, MigliaiaDiCelleColspan50) {
  // 2,000 cells of 50 columns each make the 100,000 columns of a row.
  std::string riga = "<tr>" + Ripeti("<td colspan=50>c", 2000) + "</tr>";
  auto e = Tutto("<table>" + Ripeti(riga, 5) + "<tr><td>a<td colspan=99>b</table>");
  EXPECT_TRUE(e.finiti);
  // 100,000 columns: the table widens the document far beyond the page.
  EXPECT_GT(e.larghezza, 100000);
}

// Does not use Tutto because it needs the drawings themselves. Counting starts at 3, so the last
// of 100,000 items is 3 + 99,999 = 100,002.
TEST(WHtmlRobustezza, CentomilaVociNumerate) {
  auto d = WHtmlParser::Analizza("<ol start=3>" + Ripeti("<li>x", 100000) + "</ol>");
  WStile radice;
  auto stili = WCss::Calcola(d, radice);
  velhtmltest::MisuratoreFinto m;
  auto r = WHtmlLayout::Impagina(d, stili, m, 800, 12);
  // Overwritten by every marker, so it ends as the last one in drawing order.
  std::string ultimo;
  for (const auto& x : r.Disegni)
    if (x->Tipo == WTipoDisegno::Marcatore) ultimo = static_cast<const WMarcatoreDisegno&>(*x).Testo;
  EXPECT_EQ(ultimo, "100002.");
}

TEST(WHtmlRobustezza, DimensioniEstreme) {
  // Three nested 1000% sizes multiply the font by 1,000, and 600 steps of larger or smaller grow
  // or shrink it geometrically. The strict measurer still demands a size above 0 and at most 1000.
  const std::string casi[] = {
      "<p style='font-size:0'>a</p>",
      "<p style='font-size:-5px'>a</p>",
      "<p style='font-size:1e308%'>a</p>",
      "<div style='font-size:1000%'>" "<div style='font-size:1000%'><div style='font-size:1000%'>a</div></div></div>",
      "<p style='line-height:-3'>a</p><p style='line-height:1e300'>b</p>",
      "<div style='width:1e300px;margin:1e300px;padding:-4px'>a</div>",
      "<div style='width:10000px;margin-left:10000px;border:10000px solid red'>a</div>",
      "<div style='width:-50%'>a</div><div style='width:1e20%'>b</div>",
      "<table width=1e300 border=1e300 cellspacing=99999999999 cellpadding=-7><tr><td width=-5>a</table>",
      "<font size=99999999999999>a</font><font size=-99999>b</font>",
      "<img src=enorme><img src=piatta><img src=alta><img src=zero><img src=nan width=1e9 height=1e9>",
      "<img src=enorme style='max-width:0'><img src=alta width=0 height=1e4>",
      Ripeti("<div style='font-size:larger'>", 600),
      Ripeti("<div style='font-size:smaller'>", 600),
  };
  // Natural sizes as a broken image might report them: huge, extremely flat or tall, zero, and not
  // even numbers.
  std::map<std::string, std::pair<double, double>> img{{"enorme", {1e12, 1e12}}, {"piatta", {1e9, 1e-9}},
                                                     {"alta", {1, 1e9}}, {"zero", {0, 0}}, {"nan", {NAN, INFINITY}}};
  for (const std::string& c : casi) {
    // The x lands inside whatever the row leaves open, so the 600 nested divs have text to measure
    // at their extreme size.
    std::string html = c + "x";
    auto e = Tutto(html, 800, img);
    EXPECT_TRUE(e.finiti) << html.substr(0, 120);
  }
  // The page width itself may be zero, negative, huge or NaN; the layout must still give finite
  // numbers.
  for (double larghezza : {0.0, -100.0, 1e300, static_cast<double>(NAN)}) EXPECT_TRUE(Tutto("<p>a b c</p>", larghezza).finiti) << larghezza;
}

TEST(WHtmlRobustezza, TagApertiSenzaFine) {
  // Unclosed elements stay open to the end; unbalanced end tags do nothing.
  auto e = Tutto(Ripeti("<p><b><i><u>", 30000) + Ripeti("</div></td></li>", 30000));
  EXPECT_TRUE(e.finiti);
}

}  // namespace
