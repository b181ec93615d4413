/*
 * Checks the CSS engine from selector and declaration parsing up to computed styles. Most cases go
 * through Stile, which parses a small HTML text, computes the styles under a fixed root style and
 * returns the one of the element with a given id. Colours are written as 0xAARRGGBB, and a result
 * of 0xFF202020, the default text colour, shows that no colour rule took effect. The last two
 * cases use very long selectors and very deep trees to check that matching and traversal cope with
 * size.
 */
#include "render/html/WCss.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "render/html/WHtmlParser.h"

namespace {

// Starts from the defaults, so an element that nothing else styles shows font size 14 and colour
// 0xFF202020.
WStile Radice() {
  WStile s;
  s.Display = WDisplay::Blocco;
  return s;
}

// Uses its own stack instead of recursion, because one case searches a tree 100000 levels deep.
// Children are popped last first, so ids should be unique within a test's HTML.
const WHtmlNodo* Trova(const WHtmlNodo& n, std::string_view id) {
  std::vector<const WHtmlNodo*> pila{&n};
  while (!pila.empty()) {
    const WHtmlNodo* x = pila.back();
    pila.pop_back();
    if (const std::string* v = x->Attributo("id"); v && *v == id) return x;
    for (const auto& f : x->Figli) pila.push_back(f.get());
  }
  return nullptr;
}

// The computed style of the element with id "t" (or the given id).
WStile Stile(const std::string& html, std::string_view id = "t") {
  auto d = WHtmlParser::Analizza(html);
  auto m = WCss::Calcola(d, Radice());
  const WHtmlNodo* n = Trova(*d.Radice, id);
  // EXPECT does not stop the test, so a missing element is reported with its HTML and a default
  // style is returned instead of following a null pointer.
  EXPECT_NE(n, nullptr) << html;
  if (!n) return {};
  const WStile* s = m.Trova(*n);
  EXPECT_NE(s, nullptr) << html;
  return s ? *s : WStile{};
}

TEST(WStile, PredefinitiEredita) {
  WStile s;
  EXPECT_EQ(s.DimensioneFont, 14);
  EXPECT_EQ(s.Interlinea, 1.35);
  EXPECT_EQ(s.Colore, 0xFF202020u);
  EXPECT_EQ(s.Display, WDisplay::Inline);
  EXPECT_EQ(s.Allineamento, WAllineamento::Sinistra);
  EXPECT_EQ(s.SpessoreBordo, 0);
  // One bit for each side, all four set. Later cases show 4 for the bottom and 8 for the left.
  EXPECT_EQ(s.LatiBordo, 15);
  EXPECT_EQ(s.ColoreBordo, 0xFFC0C0C0u);
  EXPECT_FALSE(s.Sfondo || s.Larghezza || s.LarghezzaPercento || s.Altezza || s.LarghezzaMassima);

  // Every value set here differs from its default, so the checks below can tell an inherited
  // property from a reset one. Text properties pass to the child; background, border, margin,
  // display and vertical alignment do not.
  WStile p;
  p.Sfondo = 0xFF000000;
  p.SpessoreBordo = 2;
  p.MargineSopra = 5;
  p.Display = WDisplay::Blocco;
  p.AllineamentoVerticale = "top";
  p.DimensioneFont = 20;
  p.Colore = 0xFF112233;
  p.Grassetto = p.Corsivo = p.Sottolineato = p.Barrato = p.Monospazio = p.Pre = true;
  p.Famiglia = "serif";
  p.Allineamento = WAllineamento::Destra;
  p.Interlinea = 2;
  WStile f = WStile::Eredita(p);
  EXPECT_FALSE(f.Sfondo);
  EXPECT_EQ(f.SpessoreBordo, 0);
  EXPECT_EQ(f.MargineSopra, 0);
  EXPECT_EQ(f.Display, WDisplay::Inline);
  EXPECT_FALSE(f.AllineamentoVerticale);
  EXPECT_EQ(f.DimensioneFont, 20);
  EXPECT_EQ(f.Colore, 0xFF112233u);
  EXPECT_TRUE(f.Grassetto && f.Corsivo && f.Sottolineato && f.Barrato && f.Monospazio && f.Pre);
  EXPECT_EQ(f.Famiglia, "serif");
  EXPECT_EQ(f.Allineamento, WAllineamento::Destra);
  EXPECT_EQ(f.Interlinea, 2);
}

TEST(WStile, ChiaveTesto) {
  WStile s;
  s.Corsivo = true;
  s.Famiglia = "serif";
  EXPECT_EQ(s.ChiaveTesto(), "14|FalseTrueFalse|serif");
  // Colour, underline and strike-through do not take part in the key, so styles that differ only
  // in these share it.
  WStile a, b;
  b.Colore = 1;
  b.Sottolineato = b.Barrato = true;
  EXPECT_EQ(a.ChiaveTesto(), b.ChiaveTesto());
  // Sizes are rounded in the key: 14.04 falls together with 14, while 16.8 keeps its decimal.
  b.DimensioneFont = 14.04;
  EXPECT_EQ(b.ChiaveTesto(), "14|FalseFalseFalse|");
  b.DimensioneFont = 16.8;
  EXPECT_EQ(b.ChiaveTesto(), "16.8|FalseFalseFalse|");
}

TEST(WCss, Cascata) {
  const std::string foglio = "<style>p{color:red} .x{color:blue} #y{color:green}</style>";
  // The three rules stand in rising specificity, tag, class, id. This element matches all of them
  // and the id rule wins; the next one has no matching id rule and takes the class colour.
  EXPECT_EQ(Stile(foglio + "<p id=y class=x>", "y").Colore, 0xFF008000u);
  EXPECT_EQ(Stile(foglio + "<p id=t class=x>").Colore, 0xFF0000FFu);
  // With equal specificity the later rule wins, unless an earlier one is marked !important, as in
  // the next check.
  EXPECT_EQ(Stile("<style>p{color:red} p{color:blue}</style><p id=t>").Colore, 0xFF0000FFu);
  EXPECT_EQ(Stile("<style>p{color:red !important} p{color:blue}</style><p id=t>").Colore, 0xFF0000FFu);
  // A style attribute beats even an id selector, whereas a presentational attribute such as
  // bgcolor loses to a plain tag rule.
  EXPECT_EQ(Stile("<style>#t{color:red}</style><p id=t style='color:blue'>").Colore, 0xFF0000FFu);
  EXPECT_EQ(Stile("<style>p{background:#fff}</style><p id=t bgcolor=red>").Sfondo, 0xFFFFFFFFu);
  // The nested braces of the @media block must not swallow the rule that follows it.
  EXPECT_EQ(Stile("<style>@media screen { p { color: red } } p{color:blue}</style><p id=t>").Colore, 0xFF0000FFu);
  // An @-rule without a block takes the following rule with it, so the paragraph keeps the default
  // colour.
  EXPECT_EQ(Stile("<style>@charset x; p{color:red}</style><p id=t>").Colore, 0xFF202020u);
  // The second comment is never closed; it runs to the end of the sheet without harming the rule
  // before it.
  EXPECT_EQ(Stile("<style>/* p{color:red} */ p{color:blue} /* x</style><p id=t>").Colore, 0xFF0000FFu);
  EXPECT_EQ(Stile("<style><!-- p{color:blue} --></style><p id=t>").Colore, 0xFF0000FFu);
  // Classes split at the space character only and compared with case.
  EXPECT_EQ(Stile("<style>.a.b{color:red}</style><p id=t class='b  a'>").Colore, 0xFFFF0000u);
  EXPECT_EQ(Stile("<style>.A{color:red}</style><p id=t class='a'>").Colore, 0xFF202020u);
}

TEST(WCss, Combinatori) {
  // Each row pairs a selector with a document and says whether the element with id t must turn
  // red. Text between siblings does not count for "+", but another element does. Selectors with a
  // pseudo-class, an attribute test, "*" or a dangling combinator match nothing, and in a comma
  // list such a member drops out alone.
  struct Caso {
    const char* foglio;
    const char* html;
    bool colpito;
  } casi[] = {
      {"div p", "<div><span><p id=t>", true},
      {"div p", "<p id=t>", false},
      {"div > p", "<div><p id=t>", true},
      {"div > p", "<div><span><p id=t>", false},
      {"h1 + p", "<h1>a</h1>text<p id=t>", true},
      {"h1 + p", "<h1>a</h1><b>x</b><p id=t>", false},
      {"h1 ~ p", "<h1>a</h1><b>x</b><p id=t>", true},
      {"h1~p", "<p id=t><h1>a</h1>", false},
      {"a:hover", "<a id=t>", false},
      {"[type=x]", "<a id=t type=x>", false},
      {"*", "<a id=t>", false},
      {"a::before", "<a id=t>", false},
      {"a, b:hover", "<a id=t>", true},
      {"div.", "<div id=t>", false},
      {"> a", "<a id=t>", false},
      {"a >", "<a id=t>", false},
      {"div.x#t", "<div id=t class=x>", true},
      {"body div > p.c ~ span", "<body><div><p class=c>x</p><i></i><span id=t>", true},
  };
  for (const auto& c : casi) {
    std::string html = std::string("<style>") + c.foglio + "{color:red}</style>" + c.html;
    EXPECT_EQ(Stile(html).Colore == 0xFFFF0000u, c.colpito) << c.foglio << " | " << c.html;
  }
}

TEST(WCss, Selettori) {
  // The result describes the rightmost compound; what stands to its left hangs off Precedente.
  auto r = WCss::Selettore("div.a > p#x.b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tag, "p");
  EXPECT_EQ(r->Id, "x");
  EXPECT_EQ(r->Classi, std::vector<std::string>{"b"});
  // One id counts 100, two classes 10 each and two tags 1 each: 100 + 20 + 2 = 122. The part
  // before the combinator alone gives 10 + 1 = 11.
  EXPECT_EQ(r->Specificita, 122);
  EXPECT_EQ(r->Combinatore, '>');
  ASSERT_TRUE(r->Precedente);
  EXPECT_EQ(r->Precedente->Tag, "div");
  EXPECT_EQ(r->Precedente->Specificita, 11);
  auto d0 = WHtmlParser::Analizza("<p id=x class='b  c'>");
  // CorrispondeQui looks at this one compound only: the paragraph has no div.a parent and still
  // matches.
  EXPECT_TRUE(WCss::CorrispondeQui(*r, *d0.Radice->Figli[0]));
  EXPECT_FALSE(WCss::CorrispondeQui(*WCss::Selettore("p.B"), *d0.Radice->Figli[0]));
  // The empty member and b:hover are dropped, which leaves a, c, d and e. Ordine runs on across
  // both sheets, so e gets 3.
  auto regole = WCss::Foglio({"a, , b:hover, c {x:y} d{}", "e{z:w}"});
  ASSERT_EQ(regole.size(), 4u);
  EXPECT_EQ(regole[0]->Ordine, 0);
  EXPECT_EQ(regole[1]->Tag, "c");
  EXPECT_EQ(regole[1]->Ordine, 1);
  EXPECT_EQ(regole[3]->Ordine, 3);
  EXPECT_EQ(regole[3]->Dichiarazioni->at(0).second, "w");
  // Names are trimmed and lower-cased, pieces without a name or a colon are dropped, and the later
  // color replaces the first. The !IMPORTANT mark is recognised in capitals and removed from the
  // value.
  auto d = WCss::Dichiarazioni(" Color : red ; :x; y; color: blue !IMPORTANT; margin:0;;");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (std::pair<std::string, std::string>{"color", "blue"}));
  EXPECT_EQ(d[1].first, "margin");
}

TEST(WCss, Proprieta) {
  // The parent fixes the font size at 14, so percentages and em values have a known base.
  auto con = [](const std::string& css, const std::string& extra = "") {
    return Stile("<div style='font-size:14px'>" + extra + "<p id=t style='" + css + "'>");
  };
  EXPECT_TRUE(con("font-weight: 600").Grassetto);
  EXPECT_TRUE(con("font-weight: bolder").Grassetto);
  // Numeric weights count as bold from 600, not at 500. Keywords are compared with case, so BOLD
  // has no effect.
  EXPECT_FALSE(con("font-weight: 500").Grassetto);
  EXPECT_FALSE(con("font-weight: normal").Grassetto);
  EXPECT_FALSE(con("font-weight: BOLD").Grassetto);
  {
    WStile s = con("margin: 10px auto");
    EXPECT_EQ(s.MargineSopra, 10);
    EXPECT_EQ(s.MargineSotto, 10);
    // An auto margin counts as 0 on its side and is remembered in MargineAuto.
    EXPECT_EQ(s.MargineDestro, 0);
    EXPECT_EQ(s.MargineSinistro, 0);
    EXPECT_TRUE(s.MargineAuto);
  }
  EXPECT_EQ(con("margin-top: -5px").MargineSopra, 0);
  // em refers to the element's own font size, here inherited as 16: 2 x 16 = 32.
  EXPECT_EQ(Stile("<div style='font-size:16px'><p id=t style='margin-top:2em'>").MargineSopra, 32);
  EXPECT_EQ(con("font-size: 200%").DimensioneFont, 28);
  // Absolute sizes are held between 6 and 96.
  EXPECT_EQ(con("font-size: 2px").DimensioneFont, 6);
  EXPECT_EQ(con("font-size: 500px").DimensioneFont, 96);
  EXPECT_DOUBLE_EQ(con("font-size: larger").DimensioneFont, 16.8);
  EXPECT_DOUBLE_EQ(con("font-size: smaller").DimensioneFont, 14 * 0.83);
  EXPECT_EQ(con("font-size: x-large").DimensioneFont, 24);
  // Zero, negative and runaway sizes never reach the measurer.
  EXPECT_EQ(con("font-size: 0%").DimensioneFont, 14);
  EXPECT_EQ(con("font-size: -50%").DimensioneFont, 14);
  // A percentage has a higher ceiling than a pixel size: 1000 instead of 96.
  EXPECT_EQ(con("font-size: 1e300%").DimensioneFont, 1000);
  // A plain zero is raised to the minimum of 6, while a negative size or NaN is ignored and the
  // inherited 14 stays.
  EXPECT_EQ(con("font-size: 0").DimensioneFont, 6);
  EXPECT_EQ(con("font-size: -3px").DimensioneFont, 14);
  EXPECT_EQ(con("font-size: NaN").DimensioneFont, 14);
  EXPECT_EQ(con("font: italic bold 20px/30px Arial").DimensioneFont, 20);
  EXPECT_TRUE(con("font: italic bold 20px/30px Arial").Corsivo);
  // Interlinea is a factor, so a pixel height is divided by the font size: 21 / 14 = 1.5.
  EXPECT_DOUBLE_EQ(con("line-height: 21px").Interlinea, 1.5);
  EXPECT_DOUBLE_EQ(con("line-height: 150%").Interlinea, 1.5);
  EXPECT_DOUBLE_EQ(con("line-height: 1.5").Interlinea, 1.5);
  EXPECT_DOUBLE_EQ(con("line-height: normal").Interlinea, 1.35);
  EXPECT_DOUBLE_EQ(con("line-height: -2").Interlinea, 1.35);
  EXPECT_DOUBLE_EQ(con("line-height: 1e9").Interlinea, 100);
  EXPECT_EQ(con("color: #abc").Colore, 0xFFAABBCCu);
  // Half of 255 is 127.5, which is cut to 127, or 0x7F.
  EXPECT_EQ(con("color: rgb(100%, 50%, 0)").Colore, 0xFFFF7F00u);
  // The alpha value is dropped and the colour stays opaque.
  EXPECT_EQ(con("color: rgba(1,2,3,0.5)").Colore, 0xFF010203u);
  EXPECT_EQ(con("color: RED").Colore, 0xFFFF0000u);
  EXPECT_EQ(con("color: #abcd").Colore, 0xFF202020u);
  // Components are clamped to 0..255 and an unreadable one counts as 0: 300 becomes 255, while -4
  // and x become 0.
  EXPECT_EQ(con("color: rgb(300,-4,x)").Colore, 0xFFFF0000u);
  {
    WStile s = con("border: 1px solid #000; border-bottom: none");
    // Removing the bottom side clears its bit: 15 - 4 = 11. Thickness and colour are left alone.
    EXPECT_EQ(s.LatiBordo, 11);
    EXPECT_EQ(s.SpessoreBordo, 1);
    EXPECT_EQ(s.ColoreBordo, 0xFF000000u);
  }
  {
    WStile s = con("border-left: 10px dotted blue");
    EXPECT_EQ(s.LatiBordo, 8);
    // Thickness is capped, so 10px becomes 4.
    EXPECT_EQ(s.SpessoreBordo, 4);
    EXPECT_EQ(s.ColoreBordo, 0xFF0000FFu);
  }
  // Neither none here nor transparent in the next check clears a background set at a lower level
  // of the cascade. Within one declaration list, as in the check after that, a later transparent
  // does.
  EXPECT_EQ(Stile("<p id=t bgcolor=red style='background: none'>").Sfondo, 0xFFFF0000u);
  EXPECT_EQ(Stile("<style>p{background:red} #t{background:transparent}</style><p id=t>").Sfondo, 0xFFFF0000u);
  EXPECT_FALSE(con("background: red; background-color: transparent").Sfondo);
  EXPECT_EQ(con("background: url(x.png) #fff no-repeat").Sfondo, 0xFFFFFFFFu);
  {
    WStile s = con("font-family: Courier New");
    EXPECT_TRUE(s.Monospazio);
    EXPECT_EQ(s.Famiglia, "mono");
  }
  EXPECT_EQ(con("font-family: Times New Roman").Famiglia, "serif");
  // The name contains "serif" but must not be taken for it; the family stays unset.
  EXPECT_FALSE(con("font-family: sans-serif").Famiglia);
  // An explicit proportional font takes away the monospace that pre brings by default.
  EXPECT_FALSE(Stile("<pre id=t style='font-family: Arial'>").Monospazio);
  EXPECT_EQ(con("width: 50%").LarghezzaPercento, 50);
  // A later pixel width also clears the earlier percentage, so the two are not set together.
  EXPECT_FALSE(con("width: 50%; width: 120px").LarghezzaPercento);
  EXPECT_EQ(con("width: 50%; width: 120px").Larghezza, 120);
  EXPECT_FALSE(con("width: -50%").LarghezzaPercento);
  // With three values the second serves both left and right, and the third is the bottom.
  EXPECT_EQ(con("padding: 1px 2px 3px").PaddingSinistro, 2);
  EXPECT_EQ(con("padding: 1px 2px 3px").PaddingSotto, 3);
  EXPECT_EQ(con("display: none").Display, WDisplay::Nascosto);
  EXPECT_EQ(con("display: flex").Display, WDisplay::Blocco);
  // An unknown keyword leaves the paragraph's own block display in place.
  EXPECT_EQ(con("display: weird").Display, WDisplay::Blocco);
  EXPECT_EQ(con("text-align: center").Allineamento, WAllineamento::Centro);
  EXPECT_EQ(con("vertical-align: Bottom ").AllineamentoVerticale, "bottom");
  EXPECT_TRUE(con("white-space: pre-wrap").Pre);
  // 3 x 14 = 42.
  EXPECT_EQ(con("max-width: 3em").LarghezzaMassima, 42);
  // An oversized height is treated as not given, not clamped.
  EXPECT_EQ(con("height: 1e5").Altezza, std::nullopt);
}

TEST(WCss, PredefinitiEAttributi) {
  EXPECT_EQ(Stile("<div style='font-size:14px'><font id=t size=+1>").DimensioneFont, 18);
  EXPECT_EQ(Stile("<font id=t size=7>").DimensioneFont, 48);
  // Sizes below the scale land on its smallest step, 10, and so does the relative -9 further down.
  // A malformed +-1 is ignored and the size stays 14.
  EXPECT_EQ(Stile("<font id=t size=0>").DimensioneFont, 10);
  EXPECT_EQ(Stile("<font id=t size=+-1>").DimensioneFont, 14);
  EXPECT_EQ(Stile("<font id=t size=-9>").DimensioneFont, 10);
  EXPECT_EQ(Stile("<font id=t color=navy face=Georgia>").Colore, 0xFF000080u);
  EXPECT_EQ(Stile("<font id=t color=navy face=Georgia>").Famiglia, "serif");
  {
    WStile s = Stile("<h1 id=t>");
    EXPECT_EQ(s.DimensioneFont, 28);
    EXPECT_TRUE(s.Grassetto);
    // The margin is computed from the surrounding size of 14, not from the heading's own 28.
    EXPECT_DOUBLE_EQ(s.MargineSopra, 14 * 1.34);
    EXPECT_EQ(s.Display, WDisplay::Blocco);
  }
  EXPECT_EQ(Stile("<ul id=t>").PaddingSinistro, 32);
  EXPECT_EQ(Stile("<li id=t>").Display, WDisplay::VoceElenco);
  EXPECT_EQ(Stile("<th id=t>").Allineamento, WAllineamento::Centro);
  EXPECT_EQ(Stile("<a id=t href=x>").Colore, 0xFF1A66CCu);
  // Without href the element is not a link and keeps the normal text colour.
  EXPECT_EQ(Stile("<a id=t>").Colore, 0xFF202020u);
  EXPECT_EQ(Stile("<hr id=t>").Sfondo, 0xFFC8C8C8u);
  EXPECT_TRUE(Stile("<table id=t align=center>").MargineAuto);
  EXPECT_EQ(Stile("<p id=t align=RIGHT>").Allineamento, WAllineamento::Destra);
  EXPECT_EQ(Stile("<table id=t border=2 width=50%>").SpessoreBordo, 2);
  EXPECT_EQ(Stile("<table id=t border=2 width=50%>").LarghezzaPercento, 50);
  EXPECT_EQ(Stile("<table id=t border=-2>").SpessoreBordo, 0);
  EXPECT_EQ(Stile("<img id=t width=20 height=10>").Altezza, 10);
  // The height attribute is honoured on img, as checked above, but not on td.
  EXPECT_FALSE(Stile("<td id=t height=10>").Altezza);
  EXPECT_EQ(Stile("<td id=t bgcolor='#00ff00'>").Sfondo, 0xFF00FF00u);
}

TEST(WCss, SelettoreLungoSuAlberoProfondo) {
  // Every compound of the chain meets many candidates (300 div ancestors above the b, 150 below),
  // but the chain needs 200 divs between p and b and cannot match: without memoised matching the
  // search backtracks over every choice of ancestors. The sibling chain likewise finds 100 i
  // siblings for its 60 i compounds, but no u before them.
  std::string html = "<style>b";
  for (int i = 0; i < 200; ++i) html += " div";
  html += " p{color:red} u ~ ";
  for (int i = 0; i < 60; ++i) html += "i ~ ";
  html += "p{color:red}</style>";
  for (int i = 0; i < 300; ++i) html += "<div>";
  html += "<b>";
  for (int i = 0; i < 150; ++i) html += "<div>";
  for (int i = 0; i < 100; ++i) html += "<i></i>";
  html += "<p id=t>";
  // The default colour proves that neither long rule matched.
  EXPECT_EQ(Stile(html).Colore, 0xFF202020u);
  // The same chain one div shorter than what lies below the b does match.
  std::string corta = "<style>b";
  // There are exactly as many div compounds here as divs between b and p, so each compound has a
  // single place where it can fit.
  for (int i = 0; i < 150; ++i) corta += " div";
  corta += " p{color:red}</style>";
  for (int i = 0; i < 300; ++i) corta += "<div>";
  corta += "<b>";
  for (int i = 0; i < 150; ++i) corta += "<div>";
  corta += "<p id=t>";
  EXPECT_EQ(Stile(corta).Colore, 0xFFFF0000u);
}

TEST(WCss, CentomilaAnnidati) {
  std::string html = "<style>div div p{color:red}</style>";
  // Parsing, style computation, the search in Trova and the release of the tree all meet this
  // depth, so one call-stack frame per level in any of them could exhaust the stack.
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "<p id=t>x";
  EXPECT_EQ(Stile(html).Colore, 0xFFFF0000u);
}

}  // namespace
