/*
 * Checks an HTML layout end to end: text is parsed, styled from a block root and laid out, and the
 * resulting draw items are printed as lines and compared with literals. Impagina builds the page,
 * Riga and Elenco print its items, and OrdineVisivo reduces them to words in the order seen on the
 * page. A fake measurer gives a code point 10 pixels, so expected coordinates can be worked out by
 * hand. Some cases call the layout directly, because they share one document, its styles and a
 * store of measured widths between several runs.
 */
#include "render/html/WHtmlLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "foundation/base/WUtf16.h"
#include "tests/render/html/MisuratoreFinto.h"

using velhtmltest::MisuratoreFinto;

namespace {

// A parsed, styled and laid-out document, kept together (items refer to the styles).
struct Pagina {
  // Members are destroyed in reverse order, so the layout in ris goes before the styles and the
  // document it was built from.
  WHtmlDocumento doc;
  WMappaStili stili;
  WHtmlImpaginato ris;
};

// larghezza is the page width and margine the blank around the content, so the defaults leave 600
// - 24 = 576 pixels for a line. immagini maps a source to its natural width and height; a source
// missing from it is laid out as an unavailable image. The measurer lives only for this call, so
// the result has to be readable without it.
Pagina Impagina(const std::string& html, double larghezza = 600, double margine = 12,
                std::map<std::string, std::pair<double, double>> immagini = {}) {
  Pagina p;
  p.doc = WHtmlParser::Analizza(html);
  WStile radice;
  radice.Display = WDisplay::Blocco;
  p.stili = WCss::Calcola(p.doc, radice);
  MisuratoreFinto m(std::move(immagini));
  p.ris = WHtmlLayout::Impagina(p.doc, p.stili, m, larghezza, margine);
  return p;
}

// Rounds to three decimals and lets the stream drop trailing zeros: 71.0909 prints as 71.091 and
// 70.0 as 70. The stream's default of six significant digits applies as well, so 1234.567 would
// print as 1234.57 and large coordinates are compared less finely.
std::string N(double v) {
  std::ostringstream o;
  o << std::round(v * 1000) / 1000;
  return o.str();
}

// One draw item as one line: kind, rectangle and what it shows.
std::string Riga(const WDisegno& d0) {
  const WDisegno* d = &d0;
  std::string rett = N(d->X) + "," + N(d->Y) + " " + N(d->L) + "x" + N(d->A);
  // Tipo picks the derived type for the cast. static_cast checks nothing at run time, so a new
  // kind of item needs its own case with the matching type.
  switch (d->Tipo) {
    case WTipoDisegno::Testo: {
      auto& t = static_cast<const WTestoDisegno&>(*d);
      return "T '" + t.Testo + "' " + rett + (t.Link ? " ->" + *t.Link : "") + "\n";
    }
    case WTipoDisegno::Immagine: {
      auto& i = static_cast<const WImmagineDisegno&>(*d);
      // A trailing " ?" marks an image that is unavailable but still takes up its place.
      return "I " + i.Sorgente + " " + rett + (i.Disponibile ? "" : " ?") + "\n";
    }
    case WTipoDisegno::Marcatore:
      return "M '" + static_cast<const WMarcatoreDisegno&>(*d).Testo + "' " + rett + "\n";
    case WTipoDisegno::Rettangolo: {
      auto& q = static_cast<const WRettangoloDisegno&>(*d);
      char c[16];
      std::snprintf(c, sizeof c, "%08X", q.Colore);
      // A positive thickness prints as a border, "B" with the thickness and the sides value;
      // anything else prints as a fill, "F". The colour has eight hex digits, so opaque red reads
      // FFFF0000.
      return std::string(q.Spessore > 0 ? "B" + N(q.Spessore) + "/" + std::to_string(q.Lati) : "F") + " " + c + " " + rett + "\n";
    }
  }
  // Reached only when Tipo holds none of the four kinds; such an item adds nothing to the list.
  return {};
}

// Every draw item as one line.
std::string Elenco(const WHtmlImpaginato& r) {
  std::string out;
  // Keeps the order of Disegni, so a comparison also fixes the order of the items: a block's fill
  // comes before its text and its border after it.
  for (const auto& d : r.Disegni) out += Riga(*d);
  return out;
}

// Line height and text top of a 14-pixel line with factor 1.35 and the fake ascent of 12:
// 18.9 high, baseline 13.05 below the line's top, text box 1.05 below it.
TEST(WHtmlLayout, CasiDiBase) {
  // "one two" starts at 12 + 14 (the paragraph's margin) + 1.05 = 27.05 and is 7 x 10 = 70 wide.
  // For merged margins, the second paragraph is at 12 + 14 + 18.9 + 14 + 1.05 = 59.95, with one 14
  // between the two lines and not two. A page of 84 leaves 60 for a line: "ab cd" takes 50, and
  // adding " ef" would need 80, so "ef" wraps. In a list the text starts 32 further in, at 44, and
  // the marker ends 6 before it: 18 + 20 = 38.
  struct Caso {
    const char* nome;
    std::string html;
    double larghezza;
    std::string atteso;
  } casi[] = {
      {"una parola dopo l'altra", "<p>one two</p>", 600, "T 'one two' 12,27.05 70x16.8\n"},
      {"stile diverso", "<p>one <b>two</b></p>", 600, "T 'one' 12,27.05 30x16.8\nT 'two' 52,27.05 30x16.8\n"},
      {"margini fusi", "<p>a</p><p>b</p>", 600, "T 'a' 12,27.05 10x16.8\nT 'b' 12,59.95 10x16.8\n"},
      {"testo div testo", "a<div style='margin:5px 0'>b</div>c", 600,
       "T 'a' 12,13.05 10x16.8\nT 'b' 12,36.95 10x16.8\nT 'c' 12,60.85 10x16.8\n"},
      {"nbsp", "a&nbsp;b c", 600, "T 'a b c' 12,13.05 50x16.8\n"},
      {"a capo", "<p>ab cd ef</p>", 84, "T 'ab cd' 12,27.05 50x16.8\nT 'ef' 12,45.95 20x16.8\n"},
      {"parola lunga", "<p>a bcdefghijk</p>", 84, "T 'a' 12,27.05 10x16.8\nT 'bcdefghijk' 12,45.95 100x16.8\n"},
      {"pre", "<pre>a\tb\nc  d</pre>", 60, "T 'a    b' 12,27.05 60x16.8\nT 'c  d' 12,45.95 40x16.8\n"},
      {"elenco numerato", "<ol start=5><li>a<li>b</ol>", 600,
       "M '5.' 18,26 20x18.9\nT 'a' 44,27.05 10x16.8\nM '6.' 18,44.9 20x18.9\nT 'b' 44,45.95 10x16.8\n"},
      {"elenco puntato", "<ul><li>a</ul>", 600, "M '\xE2\x80\xA2' 28,26 10x18.9\nT 'a' 44,27.05 10x16.8\n"},
      {"centro", "<div style='text-align:center;width:300px'>abcdefghij</div>", 600, "T 'abcdefghij' 112,13.05 100x16.8\n"},
      {"centro troppo largo", "<div style='text-align:center;width:30px'>abcdefghij</div>", 600,
       "T 'abcdefghij' 12,13.05 100x16.8\n"},
      {"destra", "<p align=right>ab</p>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"link su blocco", "<a href=x><div>t</div></a>", 600, "T 't' 12,13.05 10x16.8 ->x\n"},
      {"sfondo e bordo", "<div style='background:red;border:2px solid blue;padding:3px'>t</div>", 600,
       "F FFFF0000 12,12 576x28.9\nT 't' 17,18.05 10x16.8\nB2/15 FF0000FF 12,12 576x28.9\n"},
      {"display none", "<p>a</p><div style='display:none;margin:50px'>x</div><p>b</p>", 600,
       "T 'a' 12,27.05 10x16.8\nT 'b' 12,59.95 10x16.8\n"},
      {"parola e immagine", "word <img src=i.png>", 600, "T 'word' 12,20 40x16.8\nI i.png 52,12 20x20\n"},
      {"immagine e parola", "<img src=i.png> word", 600, "I i.png 12,12 20x20\nT 'word' 42,20 40x16.8\n"},
      {"alt e parola", "a <img alt=x>b", 600, "T 'a' 12,13.05 10x16.8\nT '[x]' 32,13.05 30x16.8\nT 'b' 62,13.05 10x16.8\n"},
      {"larghezza minima", "<div style='background:red'></div><div style='background:blue'>x</div>", 50,
       "F FFFF0000 12,12 40x0\nF FF0000FF 12,12 40x18.9\nT 'x' 12,13.05 10x16.8\n"},
  };
  // Other numbers in the table: centring gives 12 + (300 - 100) / 2 = 112, but a text wider than
  // its box stays at the left edge. With a 20-pixel image the line's baseline is the image's
  // bottom, 32, so the word's top is 32 - 12 = 20. A blank before an image takes no room (image at
  // 52), while one after it does (word at 32 + 10 = 42). On a page of 50 the content width stops
  // shrinking at 40, although only 26 would be left.
  for (const auto& c : casi) {
    auto p = Impagina(c.html, c.larghezza, 12, {{"i.png", {20, 20}}});
    EXPECT_EQ(Elenco(p.ris), c.atteso) << c.nome << ": " << c.html;
  }
}

// Right-to-left blocks: lines start at the right edge and pieces run leftwards from it; the start
// side is the default alignment; "سلام" and "دنيا" are four code points (40 pixels) each.
TEST(WHtmlLayout, DirezioneDaDestra) {
  // The right edge of the content is 600 - 12 = 588, so the nine code points of the first case
  // start at 588 - 90 = 498. On the page of 84 the edge is 72, which puts "ab cd" at 22 and "ef"
  // at 52. A right-to-left list indents from the right: the text ends at 588 - 32 = 556 and the
  // marker starts 6 beyond it, at 562, growing rightwards when it has more digits.
  struct Caso {
    const char* nome;
    std::string html;
    double larghezza;
    std::string atteso;
  } casi[] = {
      {"paragrafo rtl", "<p dir=rtl>سلام دنيا</p>", 600, "T 'سلام دنيا' 498,27.05 90x16.8\n"},
      {"rtl maiuscolo", "<p dir=' RTL '>ab</p>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"ltr resta a sinistra", "<p dir=ltr>ab</p>", 600, "T 'ab' 12,27.05 20x16.8\n"},
      {"text-align vince", "<p dir=rtl style='text-align:left'>ab</p>", 600, "T 'ab' 12,27.05 20x16.8\n"},
      {"align vince", "<p dir=rtl align=left>ab</p>", 600, "T 'ab' 12,27.05 20x16.8\n"},
      {"start rtl", "<p dir=rtl style='text-align:start'>ab</p>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"end rtl", "<p dir=rtl style='text-align:end'>ab</p>", 600, "T 'ab' 12,27.05 20x16.8\n"},
      {"end ltr", "<p style='text-align:end'>ab</p>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"centro rtl", "<p dir=rtl align=center>ab</p>", 600, "T 'ab' 290,27.05 20x16.8\n"},
      {"css direction", "<p style='direction:rtl'>ab</p>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"auto arabo", "<p dir=auto>123 سلام abc</p>", 600,
       "T '123' 558,27.05 30x16.8\nT 'سلام' 508,27.05 40x16.8\nT 'abc' 468,27.05 30x16.8\n"},
      {"auto latino", "<p dir=auto>abc سلام</p>", 600, "T 'abc' 12,27.05 30x16.8\nT 'سلام' 52,27.05 40x16.8\n"},
      {"auto senza lettere", "<div dir=rtl><p dir=auto>123 !</p></div>", 600, "T '123 !' 12,27.05 50x16.8\n"},
      {"auto salta un figlio con dir", "<p dir=auto><span dir=ltr>abc</span> سلام</p>", 600,
       "T 'abc' 558,27.05 30x16.8\nT 'سلام' 508,27.05 40x16.8\n"},
      {"auto salta script e style", "<p dir=auto><style>p{}</style>سلام</p>", 600, "T 'سلام' 548,27.05 40x16.8\n"},
      {"body rtl", "<body dir=rtl><p>ab</p></body>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"html rtl", "<html dir=rtl><body><p>ab</p></body></html>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"ltr dentro rtl", "<html dir=rtl><body><p dir=ltr>ab</p><p>cd</p></body></html>", 600,
       "T 'ab' 12,27.05 20x16.8\nT 'cd' 568,59.95 20x16.8\n"},
      {"dir sconosciuto eredita", "<div dir=rtl><p dir=xyz>ab</p></div>", 600, "T 'ab' 568,27.05 20x16.8\n"},
      {"allineamento ereditato vince", "<div style='text-align:left'><p dir=rtl>ab</p></div>", 600,
       "T 'ab' 12,27.05 20x16.8\n"},
      {"stili diversi da destra", "<p dir=rtl>سلام <b>دنيا</b></p>", 600,
       "T 'سلام' 548,27.05 40x16.8\nT 'دنيا' 498,27.05 40x16.8\n"},
      {"a capo da destra", "<p dir=rtl>ab cd ef</p>", 84, "T 'ab cd' 22,27.05 50x16.8\nT 'ef' 52,45.95 20x16.8\n"},
      {"immagine da destra", "<p dir=rtl>ab <img src=i.png></p>", 600, "T 'ab' 568,34 20x16.8\nI i.png 548,26 20x20\n"},
      {"elenco puntato rtl", "<ul dir=rtl><li>ab</ul>", 600, "M '\xE2\x80\xA2' 562,26 10x18.9\nT 'ab' 536,27.05 20x16.8\n"},
      {"elenco numerato rtl", "<ol dir=rtl><li>ab<li>cd</ol>", 600,
       "M '1.' 562,26 20x18.9\nT 'ab' 536,27.05 20x16.8\nM '2.' 562,44.9 20x18.9\nT 'cd' 536,45.95 20x16.8\n"},
      {"voce rtl in elenco ltr", "<ul><li dir=rtl>ab</ul>", 600, "M '\xE2\x80\xA2' 594,26 10x18.9\nT 'ab' 568,27.05 20x16.8\n"},
      {"citazione rtl", "<blockquote dir=rtl>ab</blockquote>", 600, "T 'ab' 546,20.05 20x16.8\n"},
      {"tabella rtl", "<table dir=rtl cellspacing=0 cellpadding=0><tr><td>a<td>b</table>", 600,
       "T 'a' 42,13.05 10x16.8\nT 'b' 22,13.05 10x16.8\n"},
      {"tabella rtl con bordi", "<table dir=rtl border=1 cellspacing=0 cellpadding=0><tr><td>a<td>bb<br>cc</table>", 600,
       "T 'a' 56,24.5 10x16.8\nT 'bb' 24,15.05 20x16.8\nT 'cc' 24,33.95 20x16.8\n"
       "B1/15 FFC0C0C0 13,13 32x39.8\nB1/15 FFC0C0C0 45,13 22x39.8\nB1/15 FFC0C0C0 12,12 56x41.8\n"},
      {"tabella in un blocco rtl", "<div dir=rtl><table cellspacing=0 cellpadding=0><tr><td>a<td>b</table></div>", 600,
       "T 'a' 578,13.05 10x16.8\nT 'b' 558,13.05 10x16.8\n"},
      {"blocco stretto a destra", "<div dir=rtl><div style='width:100px;background:red'>ab</div></div>", 600,
       "F FFFF0000 488,12 100x18.9\nT 'ab' 568,13.05 20x16.8\n"},
  };
  // With dir=auto the first letter decides and digits do not count: "123 سلام abc" runs from the
  // right, and "123 !" runs from the left even inside a right-to-left block. An explicit or
  // inherited text-align beats the default start side. A table's own dir reverses its columns but
  // leaves the table at the left edge; a right-to-left parent both reverses them and moves the
  // table to the right.
  for (const auto& c : casi) {
    auto p = Impagina(c.html, c.larghezza, 12, {{"i.png", {20, 20}}});
    EXPECT_EQ(Elenco(p.ris), c.atteso) << c.nome << ": " << c.html;
  }
}

// The words of a layout in the order they stand on the page: lines top to bottom (" / " between
// them), words by their left edge. Each text item's words are placed from its left edge, or from
// its right edge when it runs right to left (10 pixels a code point, 10 a blank).
std::string OrdineVisivo(const WHtmlImpaginato& r) {
  // One word with the top of its text item and its computed left edge.
  struct Parola {
    double y, x;
    std::string testo;
  };
  std::vector<Parola> parole;
  for (const auto& d : r.Disegni) {
    if (d->Tipo != WTipoDisegno::Testo) continue;
    const auto& t = static_cast<const WTestoDisegno&>(*d);
    double corsa = 0;
    size_t a = 0;
    // The bound includes size() so that the last word is handled without a blank after it. For
    // "one two": a = 0, f = 3; then a = 4 and f is clamped from npos to 7; then a = 8 ends the
    // loop.
    while (a <= t.Testo.size()) {
      size_t f = std::min(t.Testo.find(' ', a), t.Testo.size());
      const std::string w = t.Testo.substr(a, f - a);
      // Widths come from characters and not bytes: "אבג" is six bytes of UTF-8 but 30 pixels.
      const double l = 10.0 * static_cast<double>(WUtf16::Lunghezza(w));
      // In a right-to-left item the first word ends at the right edge. For "אבג דהו" at 518, 70
      // wide, the edge is 588: the first word starts at 588 - 0 - 30 = 558 and the second at 588 -
      // 40 - 30 = 518.
      if (!w.empty()) parole.push_back({t.Y, t.DaDestra ? t.X + t.L - corsa - l : t.X + corsa, w});
      // Advances for empty words too, so a run of several blanks keeps its full width.
      corsa += l + 10;
      a = f + 1;
    }
  }
  // Tops within half a pixel count as one line. This is a consistent ordering only while tops are
  // either nearly equal or clearly apart, as here, where lines are 18.9 high. Words at the same
  // place keep their reading order.
  std::stable_sort(parole.begin(), parole.end(), [](const Parola& a, const Parola& b) {
    return std::fabs(a.y - b.y) > 0.5 ? a.y < b.y : a.x < b.x;
  });
  std::string out;
  for (size_t i = 0; i < parole.size(); ++i) {
    // Uses the same half-pixel threshold as the sort, so the " / " marks agree with the lines it
    // formed.
    if (i > 0) out += std::fabs(parole[i].y - parole[i - 1].y) > 0.5 ? " / " : " ";
    out += parole[i].testo;
  }
  return out;
}

// Lines that mix directions: the levels come from the whole paragraph across elements of different
// styles, lines break in logical order and each line is then put in visual order.
TEST(WHtmlLayout, OrdineBidirezionale) {
  // The Arabic and Hebrew literals are compared as stored, and the stored order of atteso is left
  // to right on the page. An editor that applies bidirectional display may show these lines in
  // another order, so edit them by stored order and not by appearance.
  struct Caso {
    const char* nome;
    std::string html;
    double larghezza;
    std::string atteso;  // words from left to right
  } casi[] = {
      {"latino in rtl tra stili", "<p dir=rtl>مرحبا <b>Hello</b> world</p>", 600, "Hello world مرحبا"},
      {"arabo in ltr tra stili", "<p>Hello <b>عالم</b> سلام end</p>", 600, "Hello سلام عالم end"},
      {"ebraico in ltr", "<p>one <i>אבג</i> דהו two</p>", 600, "one דהו אבג two"},
      {"numero in rtl", "<p dir=rtl>سعر <b>100</b> دولار</p>", 600, "دولار 100 سعر"},
      {"numeri separati da bianchi", "<p dir=rtl>عدد 1 <b>2</b> 3</p>", 600, "3 2 1 عدد"},
      {"numero dopo latino", "<p>abc <b>123</b> אבג</p>", 600, "abc 123 אבג"},
      {"numero tra ebraico in ltr", "<p>אבג <b>123</b> דהו</p>", 600, "דהו 123 אבג"},
      {"punto esclamativo in rtl", "<p dir=rtl>Hello <b>world</b>!</p>", 600, "! Hello world"},
      {"span senza isolamento", "<p>User <span>إيان</span>: 3 posts</p>", 600, "User 3 : إيان posts"},
      {"bdi isola", "<p>User <bdi>إيان</bdi>: 3 posts</p>", 600, "User إيان : 3 posts"},
      {"dir isola", "<p>User <span dir=rtl>إيان</span>: 3 posts</p>", 600, "User إيان : 3 posts"},
      {"css isolate", "<p>User <span style='unicode-bidi:isolate'>إيان</span>: 3 posts</p>", 600,
       "User إيان : 3 posts"},
      {"bdo", "<p><bdo dir=rtl>abc def</bdo> ghi</p>", 600, "def abc ghi"},
      {"css bidi-override", "<p><span style='unicode-bidi:bidi-override;direction:rtl'>abc def</span> ghi</p>", 600,
       "def abc ghi"},
      {"bdo ltr in rtl", "<p dir=rtl><bdo dir=ltr>אבג דהו</bdo> זחט</p>", 600, "זחט אבג דהו"},
      {"css embed", "<p>abc <span style='unicode-bidi:embed;direction:rtl'>1 2</span></p>", 600, "abc 2 1"},
      {"direction senza unicode-bidi", "<p>abc <span style='direction:rtl'>1 2</span></p>", 600, "abc 1 2"},
      {"a capo in ordine logico", "<p dir=rtl>אבג def ghi דהו</p>", 104, "def אבג / דהו ghi"},
      {"a capo in un isolamento", "<p><span dir=rtl>אבג def<br>ghi דהו</span></p>", 600, "def אבג / דהו ghi"},
      {"parola mista ltr", "<p>abcאבג</p>", 600, "abc אבג"},
      {"parola mista rtl", "<p dir=rtl>abcאבג</p>", 600, "אבג abc"},
      {"plaintext", "<p style='unicode-bidi:plaintext'>אבג def</p>", 600, "def אבג"},
      {"blocco forzato", "<div style='unicode-bidi:bidi-override;direction:rtl'>abc def<br>ghi jkl</div>", 600,
       "def abc / jkl ghi"},
      {"blocco isolato", "<div style='unicode-bidi:isolate'>abc def</div>", 600, "abc def"},
      {"pre con ebraico", "<pre dir=rtl>abc אבג\ndef</pre>", 600, "אבג abc / def"},
      {"cella rtl", "<table cellspacing=0 cellpadding=0><tr><td dir=rtl>שלום <b>world</b> ok</table>", 600,
       "world ok שלום"},
  };
  // Digits take their place from the text around them: in "User إيان: 3 posts" the 3 joins the
  // Arabic run and lands to its left, unless bdi, dir or unicode-bidi:isolate closes that run off.
  // direction on a span without unicode-bidi changes nothing ("abc 1 2"), while embed reverses the
  // numbers ("abc 2 1"). Breaking comes before reordering: on a page of 104, with 80 for a line,
  // "אבג def" takes 70 and " ghi" no longer fits, so "ghi דהו" forms the second line and is then
  // reversed by itself.
  for (const auto& c : casi) {
    auto p = Impagina(c.html, c.larghezza);
    // Prints the full item list on a mismatch, since the word order alone does not show which
    // coordinate moved.
    EXPECT_EQ(OrdineVisivo(p.ris), c.atteso) << c.nome << ": " << c.html << "\n" << Elenco(p.ris);
  }
}

// What the reordering keeps: the pieces' places add up to the line (no gap, no overlap), draw items
// stay in reading order, a run of one direction is one item, and each item knows its direction.
TEST(WHtmlLayout, OrdineBidirezionaleVoci) {
  // First case, from the right edge 588: the Arabic word takes 538 to 588, a blank leads to 528,
  // "world" takes 478 to 528 and "Hello" 418 to 468. "Hello" is still listed before "world",
  // because items keep reading order and only their X changes.
  struct Caso {
    const char* nome;
    std::string html;
    std::string atteso;
  } casi[] = {
      {"rtl con latino", "<p dir=rtl>مرحبا <b>Hello</b> world</p>",
       "T 'مرحبا' 538,27.05 50x16.8 <\nT 'Hello' 418,27.05 50x16.8\nT 'world' 478,27.05 50x16.8\n"},
      {"ltr con arabo", "<p>Hello <b>عالم</b> سلام end</p>",
       "T 'Hello' 12,27.05 50x16.8\nT 'عالم' 122,27.05 40x16.8 <\nT 'سلام' 72,27.05 40x16.8 <\nT 'end' 172,27.05 30x16.8\n"},
      {"una corsa sola", "<p dir=rtl>אבג דהו</p>", "T 'אבג דהו' 518,27.05 70x16.8 <\n"},
      {"immagine tra parole rtl", "<p dir=rtl>אבג <img src=i.png> דהו</p>",
       "T 'אבג' 558,34 30x16.8 <\nI i.png 538,26 20x20\nT 'דהו' 498,34 30x16.8 <\n"},
      {"link diviso", "<p>a <a href=x>אבג <b>דהו</b></a></p>",
       "T 'a' 12,27.05 10x16.8\nT 'אבג' 72,27.05 30x16.8 < ->x\nT 'דהו' 32,27.05 30x16.8 < ->x\n"},
  };
  for (const auto& c : casi) {
    auto p = Impagina(c.html, 600, 12, {{"i.png", {20, 20}}});
    std::string out;
    for (const auto& d : p.ris.Disegni) {
      std::string r = Riga(*d);
      // Adds " <" to items that run right to left. It goes before the link part if there is one,
      // otherwise before the newline that ends what Riga returns, hence size() - 1.
      if (d->Tipo == WTipoDisegno::Testo && static_cast<const WTestoDisegno&>(*d).DaDestra) {
        const size_t f = r.find(" ->");
        r.insert(f == std::string::npos ? r.size() - 1 : f, " <");
      }
      out += r;
    }
    EXPECT_EQ(out, c.atteso) << c.nome << ": " << c.html;
  }
  // How each text item follows the one before it in reading order, however far apart they stand.
  struct Seguito {
    // The expected string holds one Segue value per text item. In these cases 2 means the item
    // follows after a blank and 1 that it joins directly: in "abcאבג <b>d</b>e" the Hebrew joins
    // "abc" (1), "d" comes after a blank (2) and "e" joins "d" (1). The first item has 0, and so
    // do items on lines that needed no reordering.
    std::string html;
    std::string atteso;
  } seguiti[] = {
      {"<p dir=rtl>مرحبا <b>Hello</b> world</p>", "0 2 2"},
      {"<p>abcאבג <b>d</b>e</p>", "0 1 2 1"},
      {"<p>User <bdi>إيان</bdi>: 3</p>", "0 2 1"},
      {"<p>one two</p><p>three <b>four</b></p>", "0 0 0"},  // nothing to reorder: their places tell
  };
  for (const auto& c : seguiti) {
    auto q = Impagina(c.html);
    std::string out;
    for (const auto& d : q.ris.Disegni)
      if (d->Tipo == WTipoDisegno::Testo) out += (out.empty() ? "" : " ") + std::to_string(static_cast<const WTestoDisegno&>(*d).Segue);
    EXPECT_EQ(out, c.atteso) << c.html;
  }
  // A link whose words the line reverses still reads as its whole text.
  auto p = Impagina("<p>a <a href=x>אבג <b>דהו</b></a></p>");
  // The two styles split the link into two areas. The second one, further left on the page, is
  // used for the query, so the text must come from reading order and not from X.
  ASSERT_EQ(p.ris.Aree.size(), 2u);
  EXPECT_EQ(WHtmlLayout::TestoLink(p.ris, p.ris.Aree[1]), "אבג דהו");
  // Pieces of one word that the line puts side by side leftwards join without a blank.
  auto q = Impagina("<p dir=rtl><a href=x><b>אבג</b>דהו</a></p>");
  ASSERT_EQ(q.ris.Aree.size(), 2u);
  // Confirms the premise of the next check: the second piece really stands to the left of the
  // first, so joining by position would give the wrong word.
  EXPECT_LT(q.ris.Aree[1].X, q.ris.Aree[0].X);
  EXPECT_EQ(WHtmlLayout::TestoLink(q.ris, q.ris.Aree[0]), "אבגדהו");
}

TEST(WHtmlLayout, Documento) {
  auto vuoto = Impagina("");
  EXPECT_EQ(vuoto.ris.Larghezza, 600);
  // Nothing but the top and bottom page margins, 12 + 12.
  EXPECT_EQ(vuoto.ris.Altezza, 24);
  EXPECT_TRUE(vuoto.ris.Disegni.empty());
  // The first top margin and the last bottom margin count inside the container.
  EXPECT_DOUBLE_EQ(Impagina("<p>one two</p>").ris.Altezza, 24 + 14 + 18.9 + 14);
  // Two breaks make two lines: the last one ends the second line and does not open a third.
  EXPECT_DOUBLE_EQ(Impagina("<p><br><br></p>").ris.Altezza, 24 + 14 + 2 * 18.9 + 14);
  // A word wider than the line widens the document.
  EXPECT_EQ(Impagina("<p>a bcdefghijk</p>", 84).ris.Larghezza, 12 + 100 + 12);
  // A background on the html element wins over the one on body, and a body tag found inside a div
  // gives the page no background.
  EXPECT_EQ(Impagina("<html><body bgcolor=#eeeeee>x").ris.Sfondo, 0xFFEEEEEEu);
  EXPECT_EQ(Impagina("<html bgcolor=red><body bgcolor=#eeeeee>x").ris.Sfondo, 0xFFFF0000u);
  EXPECT_FALSE(Impagina("<div><body bgcolor=#eeeeee>x").ris.Sfondo);
}

TEST(WHtmlLayout, Immagini) {
  // Natural sizes, chosen as edge cases next to an ordinary image: one of a single pixel, one of
  // extreme width and one with a negative width.
  std::map<std::string, std::pair<double, double>> img{{"g", {800, 600}}, {"p", {1, 1}}, {"e", {1e9, 1}}, {"n", {-5, 7}}};
  struct Caso {
    std::string html;
    std::string atteso;
  } casi[] = {
      {"<img src=g>", "I g 12,12 400x300\n"},
      {"<img src=g width=200>", "I g 12,12 200x150\n"},
      {"<img src=g height=60>", "I g 12,12 80x60\n"},
      {"<img src=g style='max-width:100px'>", "I g 12,12 100x75\n"},
      {"<img src=nope alt=' Logo '>", "T '[Logo]' 12,13.05 60x16.8\n"},
      {"<img src=nope>", ""},
      {"<img src=nope width=30 height=20>", "I nope 12,12 30x20 ?\n"},
      {"<img src=p>", ""},
      {"<img src=e>", "I e 12,12 400x0\n"},
      {"<img src=n alt=n>", "T '[n]' 12,13.05 30x16.8\n"},
      {"<a href=u><img src=g alt=A></a>", "I g 12,12 400x300\n"},
  };
  // 424 - 24 leaves 400 pixels, so the 800x600 image shrinks to 400x300. One given dimension fixes
  // the other by proportion: height 60 gives width 80. The image 1e9 wide also shrinks to 400, and
  // its height, 400 / 1e9, prints as 0. An unavailable image is replaced by its trimmed alt text
  // in brackets, by an empty place if it has a width and height, or by nothing. The negative size
  // falls back to the alt text, and the single pixel draws nothing.
  for (const auto& c : casi) {
    auto p = Impagina(c.html, 424, 12, img);
    EXPECT_EQ(Elenco(p.ris), c.atteso) << c.html;
  }
  // An image inside a link makes a clickable area as well, and its alt text serves as the area's
  // text.
  auto p = Impagina("<a href=u><img src=g alt=A></a>", 424, 12, img);
  ASSERT_EQ(p.ris.Aree.size(), 1u);
  EXPECT_EQ(p.ris.Aree[0].Href, "u");
  EXPECT_EQ(p.ris.Aree[0].Testo, "A");
}

TEST(WHtmlLayout, AreeDeiLink) {
  auto p = Impagina("<p>go <a href='http://x/'>to the</a> page</p>");
  ASSERT_EQ(p.ris.Aree.size(), 1u);
  const WLinkArea& a = p.ris.Aree[0];
  EXPECT_EQ(a.Href, "http://x/");
  EXPECT_EQ(a.Testo, "to the");
  // Left margin, the two letters of "go" and one blank. The area covers just the linked words,
  // without the blanks on either side, hence six characters and 60 pixels.
  EXPECT_EQ(a.X, 12 + 20 + 10);
  EXPECT_EQ(a.L, 60);
}

// The text a link shows, whichever of its areas is asked: pieces in other styles and on other lines
// are one text; another link with the same target is not part of it.
TEST(WHtmlLayout, TestoDiTuttoIlLink) {
  std::map<std::string, std::pair<double, double>> img{{"g", {20, 10}}};
  struct Caso {
    // The links are split in different ways: by bold or coloured pieces, by wrapping inside an
    // 80-pixel paragraph, and by an image whose alt text counts as part of the text. The last case
    // puts two links with the same target side by side.
    const char* html;
    double larghezza;
    std::string atteso;  // for every area of the first link
  } casi[] = {
      {"<a href='https://evil.example/'><b>banca</b>.example</a>", 600, "banca.example"},
      {"<a href='https://evil.example/'>https://<span style='color:red'>banca</span><i>.example</i>/conto</a>", 600,
       "https://banca.example/conto"},
      {"<a href='https://evil.example/'><b>vai</b> su banca.example</a>", 600, "vai su banca.example"},
      {"<p style='width:80px'><a href='u'>uno due tre quattro</a></p>", 600, "uno due tre quattro"},
      {"<a href='u'><img src=g alt=Logo> banca.example</a>", 600, "Logo banca.example"},
      {"<a href='u'>banca.example</a><a href='u'><b> ciao</b></a>", 600, "banca.example"},
  };
  for (const auto& c : casi) {
    auto p = Impagina(c.html, c.larghezza, 12, img);
    // Fatal on purpose: the next line reads the first area.
    ASSERT_FALSE(p.ris.Aree.empty()) << c.html;
    // Ancora identifies the link an area came from. Href cannot do that, since two separate links
    // may share a target.
    const void* prima = p.ris.Aree[0].Ancora;
    for (const auto& a : p.ris.Aree)
      if (a.Ancora == prima) {
        // Asks through each area of the first link in turn, because the answer must not depend on
        // which piece was chosen.
        EXPECT_EQ(WHtmlLayout::TestoLink(p.ris, a), c.atteso) << c.html << " @" << a.Testo;
      }
  }
  auto doppio = Impagina("<a href='u'>banca.example</a><a href='u'><b> ciao</b></a>");
  ASSERT_EQ(doppio.ris.Aree.size(), 2u);
  // Both links point to "u", so different anchors are what keeps their texts apart; the blank at
  // the start of " ciao" is dropped from the answer.
  EXPECT_NE(doppio.ris.Aree[0].Ancora, doppio.ris.Aree[1].Ancora);
  EXPECT_EQ(WHtmlLayout::TestoLink(doppio.ris, doppio.ris.Aree[1]), "ciao");
}

// The temporary page lives until the end of the full expression, long enough for Elenco to copy
// what it prints into the returned string.
std::string Tab(const std::string& html, double larghezza = 600) { return Elenco(Impagina(html, larghezza, 12).ris); }

TEST(WHtmlTabelle, Casi) {
  // A text column prefers 10 pixels more than its text, so "b" without padding or spacing starts
  // at 12 + 20 = 32. With a width of 600 and three gaps of 2, 594 pixels are shared 100 : 300,
  // giving 148.5 and 445.5. In little room, 200 - 6 = 194 must hold two minimums of 40; the
  // remaining 114 is shared by how far each column's preferred width exceeds its minimum, 100 - 40
  // = 60 and 200 - 40 = 160. The first gets 40 + 114 x 60 / 220 = 71.091.
  struct Caso {
    const char* nome;
    std::string html;
    double larghezza;
    std::string atteso;
  } casi[] = {
      {"senza righe", "<table bgcolor=red><caption>c</caption></table>", 600, ""},
      {"righe senza celle", "<table bgcolor=red><tr></tr></table>", 600, ""},
      // Cells 2 apart, padded 1: "a" at 12 + 2 + 1, "b" after a column of 10 + 2 padding and 2 spacing.
      {"predefiniti", "<table><tr><td>a<td>b</table>", 600, "T 'a' 15,16.05 10x16.8\nT 'b' 39,16.05 10x16.8\n"},
      {"senza spazi", "<table cellspacing=0 cellpadding=0><tr><td>a<td>b</table>", 600,
       "T 'a' 12,13.05 10x16.8\nT 'b' 32,13.05 10x16.8\n"},
      {"spazi illeggibili", "<table cellspacing=x><tr><td>a<td>b</table>", 600,
       "T 'a' 15,16.05 10x16.8\nT 'b' 39,16.05 10x16.8\n"},
      {"148.5 e 445.5",
       "<table width=600 cellpadding=0><tr><td bgcolor=red><img src=a width=100 height=5>"
       "<td bgcolor=blue><img src=b width=300 height=5></table>",
       1000, "F FFFF0000 14,14 148.5x5\nI a 14,14 100x5 ?\nF FF0000FF 164.5,14 445.5x5\nI b 164.5,14 300x5 ?\n"},
      {"406", "<table cellpadding=0 bgcolor=red><tr><td><img src=a width=100 height=5><td><img src=b width=300 height=5></table>",
       1024, "F FFFF0000 12,12 406x9\nI a 14,14 100x5 ?\nI b 116,14 300x5 ?\n"},
      {"minimi in poco spazio",
       "<table cellpadding=0><tr><td bgcolor=red>aaaa bbbb<td bgcolor=blue>cccc dddd eeee ffff</table>", 224,
       "F FFFF0000 14,14 71.091x37.8\nT 'aaaa' 14,15.05 40x16.8\nT 'bbbb' 14,33.95 40x16.8\n"
       "F FF0000FF 87.091,14 122.909x37.8\nT 'cccc dddd' 87.091,15.05 90x16.8\nT 'eeee ffff' 87.091,33.95 90x16.8\n"},
      {"50%", "<table width=50% bgcolor=red><tr><td>x</table>", 824, "F FFFF0000 12,12 400x24.9\nT 'x' 15,16.05 10x16.8\n"},
      {"colonna fissa",
       "<table width=400 cellpadding=0><tr><td width=100 bgcolor=red>a<td bgcolor=blue>b</table>", 600,
       "F FFFF0000 14,14 100x18.9\nT 'a' 14,15.05 10x16.8\nF FF0000FF 116,14 294x18.9\nT 'b' 116,15.05 10x16.8\n"},
      {"colonna 25%",
       "<table width=406 cellpadding=0><tr><td width=25% bgcolor=red>a<td bgcolor=blue>b</table>", 600,
       "F FFFF0000 14,14 100x18.9\nT 'a' 14,15.05 10x16.8\nF FF0000FF 116,14 300x18.9\nT 'b' 116,15.05 10x16.8\n"},
      {"colspan", "<table cellpadding=0 cellspacing=0><tr><td colspan=0>a<td>b<tr><td colspan=2 bgcolor=red>c</table>", 600,
       "T 'a' 12,13.05 10x16.8\nT 'b' 32,13.05 10x16.8\nF FFFF0000 12,30.9 40x18.9\nT 'c' 12,31.95 10x16.8\n"},
      {"cella nascosta", "<table cellpadding=0 cellspacing=0><tr><td style='display:none'>a<td>b<td>c</table>", 600,
       "T 'b' 12,13.05 10x16.8\nT 'c' 32,13.05 10x16.8\n"},
      {"bordo",
       "<table border=1 cellspacing=0 cellpadding=0><tr><td>a<td>bb<br>cc</table>", 600,
       "T 'a' 14,24.5 10x16.8\nT 'bb' 36,15.05 20x16.8\nT 'cc' 36,33.95 20x16.8\n"
       "B1/15 FFC0C0C0 35,13 32x39.8\nB1/15 FFC0C0C0 13,13 22x39.8\nB1/15 FFC0C0C0 12,12 56x41.8\n"},
      {"valign top", "<table cellspacing=0 cellpadding=0><tr><td valign=top>a<td>b<br>c</table>", 600,
       "T 'a' 12,13.05 10x16.8\nT 'b' 32,13.05 10x16.8\nT 'c' 32,31.95 10x16.8\n"},
      {"vertical-align vince su valign",
       "<table cellspacing=0 cellpadding=0><tr><td valign=top style='vertical-align:bottom'>a<td>b<br>c</table>", 600,
       "T 'a' 12,31.95 10x16.8\nT 'b' 32,13.05 10x16.8\nT 'c' 32,31.95 10x16.8\n"},
      {"testo e caption ignorati", "<table cellspacing=0 cellpadding=0><caption>cap</caption>zz<tr><td rowspan=2>a</table>", 600,
       "T 'a' 12,13.05 10x16.8\n"},
      {"tabella annidata",
       "<table cellspacing=0 cellpadding=0 bgcolor=red><tr><td><table><tr><td>ab<td>cde</table></table>", 600,
       "F FFFF0000 12,12 78x24.9\nT 'ab' 15,16.05 20x16.8\nT 'cde' 48,16.05 30x16.8\n"},
      {"riga con sfondo", "<table cellspacing=0 cellpadding=0><tr bgcolor=red><td>a</table>", 600,
       "F FFFF0000 12,12 20x18.9\nT 'a' 12,13.05 10x16.8\n"},
  };
  // More of the arithmetic: a fixed column of 100 in a table of 400 leaves 400 - 6 - 100 = 294 for
  // the other, and 25% is taken of the 400 left after the gaps in a table of 406. A colspan of 0
  // counts as 1, and a hidden cell takes no column. A one-line cell beside a two-line one is
  // centred by default, (37.8 - 18.9) / 2 = 9.45 lower, which puts "a" at 24.5 in the bordered
  // table.
  for (const auto& c : casi) EXPECT_EQ(Tab(c.html, c.larghezza), c.atteso) << c.nome << ": " << c.html;
}

TEST(WHtmlTabelle, CentrataELink) {
  // Centred by its parent's alignment when narrower than the space; a table without a width takes
  // the whole space as its box and so stays at the left edge.
  auto p = Impagina("<center><table width=100 bgcolor=red><tr><td><a href=u>x</a></table></center>", 624);
  // Centred in 600 pixels: 12 + (600 - 100) / 2 = 262, and the text 3 further in for spacing and
  // padding.
  EXPECT_EQ(Elenco(p.ris), "F FFFF0000 262,12 100x24.9\nT 'x' 265,16.05 10x16.8 ->u\n");
  EXPECT_EQ(Elenco(Impagina("<center><table bgcolor=red><tr><td>x</table></center>", 624).ris),
            "F FFFF0000 12,12 26x24.9\nT 'x' 15,16.05 10x16.8\n");
  // Link areas move with the content of a vertically centred cell.
  auto q = Impagina("<table cellspacing=0 cellpadding=0><tr><td><a href=u>x</a><td>b<br>c</table>");
  ASSERT_EQ(q.ris.Aree.size(), 1u);
  // 13.05 is the text top of an uncentred line; half of the 18.9 the other cell is taller by is
  // 9.45.
  EXPECT_DOUBLE_EQ(q.ris.Aree[0].Y, 13.05 + 9.45);
}

}  // namespace

namespace {

TEST(WHtmlLayout, MisureConservateTraLeLarghezze) {
  const std::string html =
      "<table border=1><tr><td>alpha beta<td><table><tr><td>gamma<td>delta epsilon</table></tr></table>"
      "<ul><li>zeta eta theta</ul><p>iota <img src=g> kappa</p>";
  auto d = WHtmlParser::Analizza(html);
  WStile radice;
  radice.Display = WDisplay::Blocco;
  auto stili = WCss::Calcola(d, radice);
  velhtmltest::MisuratoreFinto m({{"g", {300, 100}}});
  // Handed to several layouts so that widths measured in one can serve the next. The stored widths
  // may save work but must not change a result, which is why runs with and without it are
  // compared.
  WHtmlMisure memoria;
  // Returns to 600 at the end, to show that the narrower runs left nothing behind that alters a
  // wide layout.
  for (double larghezza : {600.0, 180.0, 90.0, 600.0}) {
    auto conMemoria = WHtmlLayout::Impagina(d, stili, m, larghezza, 12, &memoria);
    auto senza = WHtmlLayout::Impagina(d, stili, m, larghezza, 12);
    EXPECT_EQ(Elenco(conMemoria), Elenco(senza)) << larghezza;
    EXPECT_EQ(conMemoria.Larghezza, senza.Larghezza);
  }
  // Kept widths serve only their own document: another one is measured afresh.
  auto d2 = WHtmlParser::Analizza("<table><tr><td>x</table>");
  auto stili2 = WCss::Calcola(d2, radice);
  // Passes the store still filled from the first document, without clearing it in between.
  EXPECT_EQ(Elenco(WHtmlLayout::Impagina(d2, stili2, m, 600, 12, &memoria)), Elenco(WHtmlLayout::Impagina(d2, stili2, m, 600, 12)));
  // After clearing, the first document is laid out again at a width not used before, so the
  // emptied store has to fill itself once more.
  memoria.Svuota();
  EXPECT_EQ(Elenco(WHtmlLayout::Impagina(d, stili, m, 300, 12, &memoria)), Elenco(WHtmlLayout::Impagina(d, stili, m, 300, 12)));
}

}  // namespace

namespace {

TEST(WHtmlLayout, FormaTestualeDeiPezzi) {
  // The pieces hold pointers to these strings, so the strings are declared first and outlive them.
  std::string href = "x", src = "i.png";
  WHtmlLayout::Pezzo p;
  p.Testo = "a";
  p.Link = &href;
  // Tipo was not set, so a new piece is a word by default. The text form starts with the kind and
  // then lists the fields that belong to it.
  EXPECT_EQ(p.ToString(), "Parola { Stile = WStile, Link = x, Testo = a, SpazioPrima = False }");
  WHtmlLayout::Pezzo i;
  i.Tipo = WHtmlLayout::TipoPezzo::Immagine;
  i.Sorgente = &src;
  i.L = 400;
  i.A = 18.9;
  // The unset Link prints as nothing, and so does the empty Alt, which leaves two blanks before
  // the closing brace.
  EXPECT_EQ(i.ToString(), "Immagine { Stile = WStile, Link = , Sorgente = i.png, L = 400, A = 18.9, Disponibile = False, Alt =  }");
  WHtmlLayout::Pezzo c;
  c.Tipo = WHtmlLayout::TipoPezzo::ACapo;
  // A line break has no fields of its own, so only the shared style and link appear.
  EXPECT_EQ(c.ToString(), "ACapo { Stile = WStile, Link =  }");
}

}  // namespace

// A layout asked to fill only the top of the page stops below it; what it drew above is exactly
// what the whole layout draws there (column widths included, which the last row decides here).
TEST(WHtmlLayout, TheFirstScreenIsTheHeadOfTheWholeLayout) {
  // 200 short rows and one wide last row. The last row sets the column widths, so a layout that
  // stops early still has to measure rows it does not draw.
  std::string tabella = "<table border=1 style=\"background:#eee\">";
  for (int i = 0; i < 200; ++i) tabella += "<tr><td>riga " + std::to_string(i) + "</td><td><a href=\"x\">vai</a></td></tr>";
  tabella += "<tr><td>l'ultima riga, la più larga di tutte</td><td>fine</td></tr></table>";
  std::string paragrafi = "<div style=\"background:#abc;padding:4px\"><ol>";
  for (int i = 0; i < 300; ++i) paragrafi += "<li>voce " + std::to_string(i) + " con qualche parola</li>";
  paragrafi += "</ol></div><p>dopo</p>";
  struct Caso {
    const char* nome;
    std::string html;
    // fino is the height the layout is asked to fill, and completo tells whether the whole
    // document is expected to fit within it.
    double fino;
    bool completo;
  } casi[] = {
      {"a long table", tabella, 300, false},
      {"a table under a heading, stopping soon", "<h1>Titolo</h1>" + tabella, 120, false},
      {"a list in a coloured block", paragrafi, 250, false},
      {"a short document", "<p>una riga</p><p>due</p>", 300, true},
  };
  for (const auto& c : casi) {
    // Adds the case name to failures in this pass, since the checks below do not print it.
    SCOPED_TRACE(c.nome);
    WHtmlDocumento doc = WHtmlParser::Analizza(c.html);
    WStile radice;
    radice.Display = WDisplay::Blocco;
    WMappaStili stili = WCss::Calcola(doc, radice);
    MisuratoreFinto m;
    WHtmlMisure memoria;
    // Runs first, so the store is filled by a layout that stopped early and the full one after it
    // has to cope with that.
    const WHtmlImpaginato parte = WHtmlLayout::Impagina(doc, stili, m, 500, 12, &memoria, c.fino);
    // The whole layout after it reuses what the first one measured.
    const WHtmlImpaginato tutto = WHtmlLayout::Impagina(doc, stili, m, 500, 12, &memoria);
    MisuratoreFinto m2;
    // A fresh measurer and no store give the reference: the full layout must not be affected by
    // what the partial one left in memoria.
    EXPECT_EQ(Elenco(WHtmlLayout::Impagina(doc, stili, m2, 500, 12)), Elenco(tutto));
    EXPECT_TRUE(tutto.Completo);
    EXPECT_EQ(parte.Completo, c.completo);
    if (c.completo) {
      // When everything fits, the partial layout is the whole one, so the checks on stopping do
      // not apply.
      EXPECT_EQ(Elenco(parte), Elenco(tutto));
      continue;
    }
    EXPECT_GE(parte.Altezza, c.fino);
    // Shows that it really stopped early. The table has 201 rows of at least 18.9 pixels, more
    // than 3798 in total, so a quarter is far above the 300 asked for.
    EXPECT_LT(parte.Altezza, tutto.Altezza / 4);
    // Equal widths and background even though the rest was not drawn: both belong to the whole
    // document.
    EXPECT_EQ(parte.Larghezza, tutto.Larghezza);
    EXPECT_EQ(parte.Sfondo, tutto.Sfondo);
    const std::string intero = Elenco(tutto);
    // Counts the items really compared, because the loop skips some rectangles.
    size_t sopra = 0;
    for (const auto& d : parte.Disegni) {
      // Blocks that hold the rest end where the layout stopped; everything else is as in the whole.
      if (d->Tipo == WTipoDisegno::Rettangolo && d->Y + d->A >= parte.Altezza - 30) continue;
      ++sopra;
      // Looks for the printed line anywhere in the full list, so it checks the item's content and
      // place but not its position in the order.
      EXPECT_NE(intero.find(Riga(*d)), std::string::npos) << Riga(*d);
    }
    // Without this the test could pass with next to nothing compared, for example if the
    // rectangles were skipped and no text was drawn.
    EXPECT_GT(sopra, 2u);
    for (const auto& a : parte.Aree) {
      const bool trovata = std::any_of(tutto.Aree.begin(), tutto.Aree.end(), [&](const WLinkArea& b) {
        // Exact comparison of coordinates, without the rounding of N: above the stopping point
        // both runs must arrive at identical values.
        return a.Href == b.Href && a.X == b.X && a.Y == b.Y && a.L == b.L && a.A == b.A;
      });
      EXPECT_TRUE(trovata) << a.Href << " " << a.Y;
    }
  }
}
