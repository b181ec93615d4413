/*
 * Feeds short HTML strings to WHtmlParser and compares the outcome with exact expected values. The
 * tree tests pass the document from Analizza to Dump, which turns it into one line of text: a tag,
 * its attributes in square brackets, its children in round ones, and text in quotes. Other tests
 * call the URL and CSS checks directly, or read the sheets, remote references, indices and parent
 * links of a parsed document. The last ones use very large or malformed input to pin down the
 * depth limit, the cost of skipping and the repair of bad UTF-8. Each test parses its own input,
 * so their order does not matter.
 */
#include "render/html/WHtmlParser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/render/html/DumpHtml.h"

using velhtmltest::Dump;

namespace {

// A row of the tree table: nome serves only the failure message, and atteso is the exact Dump
// text, blanks included.
struct CasoAlbero {
  const char* nome;
  std::string html;
  std::string atteso;
};

// Covers implied end tags, removed elements, attribute syntax, entities and raw text. An empty
// expectation means that no node is left, as for a lone style element. A removed element may take
// its content along, like script and iframe, or leave it in place: form and input vanish but the
// text Hi stays in the div.
TEST(WHtmlParser, AlberiDaiCasi) {
  // Some rows need a second look. An li end tag inside a table cell does not reach the li outside
  // the table, so it is ignored and y and z join into one text. Nested iframes are counted, so x,
  // after the inner end tag, is still removed. Numeric entities accept a blank or a plus sign, so
  // 66 and 67 give B and C, while -1, the surrogate D800 and 110000, one past the last code point,
  // stay as typed. So does an amp entity without its semicolon.
  const CasoAlbero casi[] = {
      {"vuoto", "", ""},
      {"p implicito", "<p>a<p>b", R"(p("a") p("b"))"},
      {"div chiude p", "<p>a<div>b</div>", R"(p("a") div("b"))"},
      {"p dentro li", "<ul><li>x<p>y", R"(ul(li("x" p("y"))))"},
      {"li implicito", "<ul><li>a<li>b</ul>", R"(ul(li("a") li("b")))"},
      {"righe e celle", "<table><tr><td>a<td>b<tr><td>c</table>", R"(table(tr(td("a") td("b")) tr(td("c"))))"},
      {"li non attraversa table", "<li>x<table><tr><td>y</li>z", R"(li("x" table(tr(td("yz")))))"},
      {"script", "<script>var s='</b>';</script>ok", R"("ok")"},
      {"script maiuscole", "<ScRiPt>x</SCRIPT>ok", R"("ok")"},
      {"style senza nodo", "<style>p{color:red}</style>", ""},
      {"iframe annidati", "<iframe><iframe></iframe>x</iframe>y", R"("y")"},
      {"frame senza chiusura", "<frame src=a>rest", ""},
      {"form ignorato", "<div><form><input name=q>Hi</form></div>", R"(div("Hi"))"},
      {"div autochiuso", "<div/>text", R"(div "text")"},
      {"br", "<br/><br>", "br br"},
      {"on*", "<b onclick=x ONMOUSEOVER=y title=t>", "b[title=t]"},
      {"primo attributo vince", "<b title=a title=b>", "b[title=a]"},
      {"virgolette con >", "<a title='x>y' href=z>", "a[title=x>y href=z]"},
      {"fine tag a ><", "<a title='x><b>", "a[title=x](b)"},
      {"entita", "a &amp; b &lt;c&gt; &unknown; &#65;&#x42; &amp", R"("a & b <c> &unknown; AB &amp")"},
      {"entita decimali con spazi", "&# 66 ;&#+67;&#-1;&#xD800;&#x110000;&thetasym;&thetasyms;",
       "\"BC&#-1;&#xD800;&#x110000;\xcf\x91&thetasyms;\""},
      {"& prima del ;", "a&b&amp;c", R"("a&b&c")"},
      {"esadecimale con zeri", "&#x0000000041;&#X;&#xG1;&#0000066;", R"("A&#X;&#xG1;B")"},
      {"o:p", "<o:p>x</o:p>", R"(o:p("x"))"},
      {"< come testo", "a < b and 1 <2", R"("a < b and 1 <2")"},
      {"dichiarazioni e commenti", "<!DOCTYPE html><?xml x?><!-- c -->a<!---->b", R"("ab")"},
      {"commento non chiuso", "a<!-- b <p>c", R"("a")"},
      {"testo grezzo non chiuso", "a<xmp>b<p>c", R"("a")"},
      {"chiusura senza apertura", "a</div>b</p>", R"("ab")"},
      {"tr implicito", "<table><tr><td>a<tr><td>b", R"(table(tr(td("a")) tr(td("b"))))"},
      {"dt dd", "<dl><dt>a<dd>b<dt>c</dl>", R"(dl(dt("a") dd("b") dt("c")))"},
      {"tbody", "<table><thead><tr><td>a<tbody><tr><td>b</table>", R"(table(thead(tr(td("a"))) tbody(tr(td("b")))))"},
      {"select prefisso", "<select><selection>x</select></selection>y", R"("y")"},
      {"nome non lettera", "<1a>b</ 1>", R"("<1a>b</ 1>")"},
      {"nome unicode", "<Äb-1>x</äb-1>y", R"(äb-1("x") "y")"},
      {"tag non chiuso da <", "<b title=x<i>y", R"(b[title=x](i("y")))"},
      {"valore non quotato e =", "<a x= y z=>", "a[x=y z=]"},
      {"= senza nome", "<a =x y>", "a[x= y=]"},
  };
  // The expectation is not fatal, so one wrong row does not hide the rows after it.
  for (const auto& c : casi) {
    EXPECT_EQ(Dump(WHtmlParser::Analizza(c.html)), c.atteso) << c.nome << ": " << c.html;
  }
}

// Sheets are collected in document order, whatever the case of the tag, and an end tag with a
// blank before its bracket still closes. The last style is never closed and yields its text up to
// the end of the input.
TEST(WHtmlParser, FogliETestoGrezzo) {
  auto d = WHtmlParser::Analizza("<style>p{color:red}</style><STYLE>b{x:&amp;}</style >x<style>q{}");
  // Fatal on purpose: with fewer sheets the indexing below would read past the end of the vector.
  ASSERT_EQ(d.Fogli.size(), 3u);
  EXPECT_EQ(d.Fogli[0], "p{color:red}");
  // Style content is raw text, so the entity is kept letter by letter and not decoded.
  EXPECT_EQ(d.Fogli[1], "b{x:&amp;}");
  EXPECT_EQ(d.Fogli[2], "q{}");
  EXPECT_EQ(Dump(d), R"("x")");
}

// A refused value costs the element that one attribute; the element and its text remain.
TEST(WHtmlParser, UrlPericolosi) {
  // A link with a doubly encoded letter is refused too: one decoding leaves a numeric entity for
  // j, which a second reading would turn into a script link. One bad candidate drops the whole
  // srcset. Among data addresses the png image passes, while svg and text/html do not. In the CSS
  // rows \72 is the escape for r, so the split word reads expression. The copy entity without a
  // semicolon, before an equals sign, stays literal and the link survives.
  const struct {
    std::string html;
    std::string atteso;
  } casi[] = {
      {"<a href=' JaVaScRiPt:alert(1)'>x</a>", R"(a("x"))"},
      {"<a href='java&#9;script:alert(1)'>x</a>", R"(a("x"))"},
      {"<a href=vbscript:x>x</a>", R"(a("x"))"},
      {"<img src=data:image/png;base64,AAAA>", "img[src=data:image/png;base64,AAAA]"},
      {"<a href=data:text/html,x>x</a>", R"(a("x"))"},
      {"<img src='data:image/svg+xml,<svg onload=alert(1)>'>", "img"},
      // Left literal by the HTML 4 decoding, but an HTML5 browser reads them as script links.
      {"<a href='javascript&colon;alert(1)'>x</a>", R"(a("x"))"},
      {"<a href='java&Tab;script:alert(1)'>x</a>", R"(a("x"))"},
      {"<a href='&#106avascript:alert(1)'>x</a>", R"(a("x"))"},
      {"<a href='&#x6A&#x61vascript:alert(1)'>x</a>", R"(a("x"))"},
      {"<a href='&amp;#106;avascript:alert(1)'>x</a>", R"(a("x"))"},
      {"<img srcset='a.png 1x, javascript:alert(1) 2x'>", "img"},
      {"<img srcset='a.png 1x, data:image/png;base64,AA== 2x'>", "img[srcset=a.png 1x, data:image/png;base64,AA== 2x]"},
      {"<a xlink:href=javascript:x formaction=javascript:y poster=vbscript:z>", "a"},
      {"<a href='http://x/?a=1&copy=2'>x</a>", R"(a[href=http://x/?a=1&copy=2]("x"))"},
      {"<p style='background:url(javascript:alert(1))'>x", R"(p("x"))"},
      {"<p style='width:expression(alert(1))'>x", R"(p("x"))"},
      {"<p style='width:exp\\72 ession(alert(1))'>x", R"(p("x"))"},
      {"<p style='width:expr/**/ession(alert(1))'>x", R"(p("x"))"},
      {"<p style='color:red'>x", R"(p[style=color:red]("x"))"},
  };
  for (const auto& c : casi) EXPECT_EQ(Dump(WHtmlParser::Analizza(c.html)), c.atteso) << c.html;
}

// Only the offending parts of a sheet are cut out: the red and blue rules around them must
// survive, so dropping the whole sheet would fail here.
TEST(WHtmlParser, FogliConContenutoAttivo) {
  auto d = WHtmlParser::Analizza(
      "<style>p{color:red} b{background:url('javascript:alert(1)')} i{color:blue}"
      " @import 'data:text/css,x'; u{x:expression(1)}</style>");
  ASSERT_EQ(d.Fogli.size(), 1u);
  // The filtered sheet is put through the detector again, which also covers the import and the
  // expression that have no find of their own below.
  EXPECT_FALSE(WHtmlParser::CssPericoloso(d.Fogli[0]));
  EXPECT_NE(d.Fogli[0].find("p{color:red}"), std::string::npos);
  EXPECT_NE(d.Fogli[0].find("i{color:blue}"), std::string::npos);
  EXPECT_EQ(d.Fogli[0].find("javascript"), std::string::npos);
}

// Blanks and control characters do not hide the scheme, not even U+0085, given here as its two
// UTF-8 bytes. A data address without a media type is refused, a gif image is accepted, and a
// scheme name further inside an address does not count.
TEST(WHtmlParser, Pericoloso) {
  EXPECT_TRUE(WHtmlParser::Pericoloso(" JAVASCRIPT:x"));
  EXPECT_TRUE(WHtmlParser::Pericoloso("java\x01script:x"));
  EXPECT_TRUE(WHtmlParser::Pericoloso("java\xc2\x85script:x"));  // U+0085
  EXPECT_TRUE(WHtmlParser::Pericoloso("data:,x"));
  EXPECT_TRUE(WHtmlParser::Pericoloso("DATA:IMAGE/SVG+XML;base64,x"));
  EXPECT_FALSE(WHtmlParser::Pericoloso("data:image/gif;base64,R0lG"));
  EXPECT_FALSE(WHtmlParser::Pericoloso("https://x/javascript:"));
  EXPECT_FALSE(WHtmlParser::Pericoloso(""));
}

// Leading blanks and letter case are ignored, but both slashes are required: http:/x is not
// remote, whereas //x is, since it takes its scheme from the page.
TEST(WHtmlParser, Remota) {
  EXPECT_TRUE(WHtmlParser::Remota("  HTTP://x"));
  EXPECT_TRUE(WHtmlParser::Remota("https://x"));
  EXPECT_TRUE(WHtmlParser::Remota("//x"));
  EXPECT_FALSE(WHtmlParser::Remota("http:/x"));
  EXPECT_FALSE(WHtmlParser::Remota("cid:x"));
  EXPECT_FALSE(WHtmlParser::Remota("data:image/png,x"));
}

TEST(WHtmlParser, ImmaginiRemote) {
  auto d = WHtmlParser::Analizza(
      "<img src=' http://a/x.png '><p><img src='http://a/x.png'></p>"
      "<img src=http://t/p.gif width=1px height=1><img src=cid:z><img src=data:image/png,x>"
      "<img src=http://b/y.png width=1><img src=HTTPS://c/z.png width=3 height=1>");
  EXPECT_EQ(WHtmlParser::ImmaginiRemote(d),
            (std::vector<std::string>{"http://a/x.png", "http://b/y.png", "HTTPS://c/z.png"}));
}

// Unlike ImmaginiRemote, this list keeps the 1 by 1 image. Mail, cid and relative addresses are
// left out, ftp is reported as a link, and the escaped u\72l must be recognised as url.
TEST(WHtmlParser, RiferimentiRemoti) {
  auto d = WHtmlParser::Analizza(
      "<style>@import 'http://s/a.css'; p{background:url( \"http://s/b.png\" )}</style>"
      "<body background=//s/c.png><a href=https://s/d>x</a><a href=mailto:x@y>m</a>"
      "<img srcset='http://s/e.png 1x, f.png 2x'><p style='background:u\\72l(http://s/g.png)'>"
      "<img src=http://t/p.gif width=1 height=1><a href=ftp://s/h>f</a><a href=cid:x>c</a>");
  // The order is part of the contract: references from the tree come first, in document order,
  // then those from the sheets, where the url() background precedes the import although the import
  // is written first.
  std::vector<WRiferimentoRemoto> atteso = {
      {WTipoRiferimento::Sfondo, "//s/c.png"},         {WTipoRiferimento::Collegamento, "https://s/d"},
      {WTipoRiferimento::Immagine, "http://s/e.png"},  {WTipoRiferimento::Sfondo, "http://s/g.png"},
      {WTipoRiferimento::Immagine, "http://t/p.gif"},  {WTipoRiferimento::Collegamento, "ftp://s/h"},
      {WTipoRiferimento::Sfondo, "http://s/b.png"},    {WTipoRiferimento::Foglio, "http://s/a.css"},
  };
  EXPECT_EQ(WHtmlParser::RiferimentiRemoti(d), atteso);
}

// Indices follow document order and text nodes count too: root 0, div 1, a 2, b 3, c 4, d 5, hence
// six nodes.
TEST(WHtmlParser, NodiIndiciEPadri) {
  auto d = WHtmlParser::Analizza("<div>a<b>c</b></div>d");
  EXPECT_EQ(d.NumeroNodi, 6u);
  const WHtmlNodo& div = *d.Radice->Figli[0];
  EXPECT_EQ(div.Indice, 1u);
  EXPECT_EQ(div.Padre, d.Radice.get());
  EXPECT_EQ(div.Figli[1]->Indice, 3u);
  EXPECT_EQ(d.Radice->Figli[1]->Indice, 5u);
  EXPECT_EQ(div.ToString(), "<div>");
  EXPECT_EQ(div.Figli[0]->ToString(), "\"a\"");
}

// Beyond the depth limit no element is lost; it just stops being opened as a parent. The node
// count shows this: 100,000 divs, the text and the root.
TEST(WHtmlParser, ProfonditaLimitata) {
  std::string html;
  const int n = 100000;
  for (int i = 0; i < n; ++i) html += "<div>";
  html += "x";
  auto d = WHtmlParser::Analizza(html);
  EXPECT_EQ(d.NumeroNodi, static_cast<size_t>(n) + 2);
  size_t profondita = 0;
  const WHtmlNodo* p = d.Radice.get();
  // A loop rather than recursion, following first children down to the first node without any.
  while (!p->Figli.empty()) {
    p = p->Figli[0].get();
    ++profondita;
  }
  // The deeper elements sit side by side (empty) in the deepest open one, the text after them.
  EXPECT_EQ(profondita, WHtmlParser::ProfonditaMassima + 1);
  // p is the first empty div below the deepest open one, so its siblings are the divs past the
  // limit plus the text. With a limit of 10 that would be 99,990 divs and one text, 99,991 in all.
  EXPECT_EQ(p->Padre->Figli.size(), n - WHtmlParser::ProfonditaMassima + 1);
  EXPECT_TRUE(p->Padre->Figli.back()->EsTesto());
}

// The single end tag closes only the innermost of 200,000 iframes, so ok is still inside the
// others and nothing is left.
TEST(WHtmlParser, SaltiLineari) {
  // Many nested removed start tags with one far end tag: the skip stays linear.
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<iframe>";
  html += "</iframe>ok";
  EXPECT_EQ(Dump(WHtmlParser::Analizza(html)), "");
  std::string e;
  // Each ampersand could start a search for the one far semicolon, which would make the work
  // quadratic. None of them forms an entity, so the text keeps its length.
  for (int i = 0; i < 200000; ++i) e += "&x";
  e += ";";
  EXPECT_EQ(WHtmlParser::Decodifica(e).size(), e.size());
}

// FF can never occur in UTF-8, and C3 is a lead byte without its continuation. Each becomes
// U+FFFD, and the less-than sign after C3 is not swallowed, so the b element still closes.
TEST(WHtmlParser, Utf8NonValido) {
  auto d = WHtmlParser::Analizza("a\xff<b>\xc3</b>");
  EXPECT_EQ(Dump(d), "\"a\xef\xbf\xbd\" b(\"\xef\xbf\xbd\")");
}

}  // namespace
