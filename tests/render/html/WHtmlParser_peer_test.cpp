// The sanitiser checked against an HTML5 parser: every case of an adversarial corpus is parsed here
// and by python3-html5lib (data/oracolo_html.py). The oracle confirms that the input really holds
// something active (as an HTML5 browser would build it), then checks our tree, our tree written out
// as HTML and parsed again by html5lib, and our list of remote references.

#include <gtest/gtest.h>

#include <string>

#include "foundation/base/WJsonBuilder.h"
#include "render/html/WHtmlParser.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

// This is an array rather than a pointer because the markup holds a NUL byte right after the
// opening quote of the href. sizeof sees the whole array, so sizeof kNul - 1 in the corpus drops
// just the terminator and keeps the inner NUL. A std::string built from a plain const char* would
// stop at that byte and lose the rest of the link.
const char kNul[] = "<a href=\"\0javascript:alert(1)\">x</a>";

// One corpus row. The flag speaks about the input, not about our output, and the markup is a
// std::string so that it carries its own length and can hold the NUL of kNul.
struct CasoParser {
  bool avversario;  // html5lib must find something active in the input
  std::string html;
};

// The raw strings need the ~ delimiter because a closing parenthesis followed by a quote, as after
// alert(1), would otherwise end the literal. Ordinary literals are used where a real control byte
// or line break must reach the parser. False only lifts the demand that html5lib finds something
// active; the row is parsed and written to the JSON like the others. The split script row is false
// because an HTML5 tokenizer takes the second less-than sign as part of the tag name, so no script
// element starts there.
const CasoParser kCorpus[] = {
    // Schemes in mixed case, with entities, control characters and blanks.
    {true, R"~(<a href="JaVaScRiPt:alert(1)">x</a>)~"},
    {true, R"~(<a href=" &#14;javascript:alert(1)">x</a>)~"},
    {true, R"~(<a href="jav&#x09;ascript:alert(1)">x</a>)~"},
    {true, R"~(<a href="jav&Tab;ascript:alert(1)">x</a>)~"},
    {true, R"~(<a href="javascript&colon;alert(1)">x</a>)~"},
    {true, R"~(<a href="&#106avascript:alert(1)">x</a>)~"},
    {true, R"~(<a href="&#x6A;&#x61;&#x76;&#x61;script:alert(1)">x</a>)~"},
    {true, "<a href=\"java\x01script:alert(1)\">x</a>"},
    {true, "<a href=\"java\nscript:alert(1)\">x</a>"},
    {true, "<a href=\"java\rscript:alert(1)\">x</a>"},
    {true, R"~(<a href="javas&#99;ript:alert(1)">x</a>)~"},
    {true, R"~(<a href="javas&#0000099ript:alert(1)">x</a>)~"},
    {true, R"~(<a href="&NewLine;javascript:alert(1)">x</a>)~"},
    {true, R"~(<a href="jAvAsCrIpT&colon;alert&lpar;1&rpar;">x</a>)~"},
    {true, R"~(<a href="  &#x20;javascript:alert(1)">x</a>)~"},
    {true, R"~(<a href=vbscript:msgbox(1)>x</a>)~"},
    {true, R"~(<a href="DaTa:TeXt/HtMl,<script>alert(1)</script>">x</a>)~"},
    {true, R"~(<a href=" data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">x</a>)~"},
    {true, R"~(<img src="data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+">)~"},
    {true, R"~(<img srcset="x.png 1x, javascript:alert(1) 2x">)~"},
    {true, R"~(<table background="javascript:alert(1)"><tr><td>x</table>)~"},
    {false, std::string(kNul, sizeof kNul - 1)},
    // Event handlers.
    {true, R"~(<img src=x onerror=alert(1)>)~"},
    {true, R"~(<img/onerror=alert(1) src=x>)~"},
    {true, R"~(<img src=x ONERROR=alert(1)>)~"},
    {true, R"~(<body onload=alert(1)>x)~"},
    {true, R"~(<details open ontoggle=alert(1)>)~"},
    {true, R"~(<marquee onstart=alert(1)>x</marquee>)~"},
    {true, R"~(<img src=x:alert(1) onerror=eval(src)>)~"},
    // Scripts, frames, plug-ins, nested and unterminated.
    {true, R"~(<script>alert(1)</script>)~"},
    {false, R"~(<scr<script>ipt>alert(1)</scr</script>ipt>)~"},
    {true, R"~(<ScRiPt SRC=//evil/x.js></sCrIpT>)~"},
    {true, R"~(<script>alert(1))~"},
    {true, R"~(<iframe src="javascript:alert(1)"></iframe>)~"},
    {true, R"~(<iframe srcdoc="<script>alert(1)</script>">)~"},
    {true, R"~(<iframe><iframe></iframe><img src=x onerror=alert(1)></iframe>)~"},
    {true, R"~(<object><object></object><script>alert(1)</script></object>)~"},
    {true, R"~(<object data="javascript:alert(1)">)~"},
    {true, R"~(<embed src="javascript:alert(1)">)~"},
    {true, R"~(<applet code=x>)~"},
    {true, R"~(<frameset onload=alert(1)>)~"},
    {true, R"~(<template><script>alert(1)</script></template>)~"},
    {true, R"~(<select><option><script>alert(1)</script></select>)~"},
    {true, R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)~"},
    {true, R"~(<!--> <script>alert(1)</script> -->)~"},
    {true, R"~(<!---> <script>alert(1)</script> -->)~"},
    {true, R"~(<p>a<!-- x --!><script>alert(1)</script>)~"},
    {true, R"~(<textarea></textarea><script>alert(1)</script>)~"},
    {true, R"~(<title></title><img src=x onerror=alert(1)>)~"},
    {true, R"~(<style></style><script>alert(1)</script>)~"},
    // SVG and MathML.
    {true, R"~(<svg><script>alert(1)</script></svg>)~"},
    {true, R"~(<svg onload=alert(1)>)~"},
    {true, R"~(<svg><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>)~"},
    {true, R"~(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>)~"},
    {true, R"~(<math href="javascript:alert(1)">x</math>)~"},
    {true, R"~(<svg><style><img src=x onerror=alert(1)></style></svg>)~"},
    {true, R"~(<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">)~"},
    // Forms and image inputs.
    {true, R"~(<form action="javascript:alert(1)"><input type=submit></form>)~"},
    {true, R"~(<form><input type=image src=http://t/x.png></form>)~"},
    {true, R"~(<button formaction=javascript:alert(1)>x</button>)~"},
    {true, R"~(<form id=f></form><button form=f formaction=javascript:alert(1)>x</button>)~"},
    {true, R"~(<input type=image src=http://t/i.png formaction=javascript:alert(1)>)~"},
    {true, R"~(<isindex action=javascript:alert(1) type=image>)~"},
    {true, R"~(<keygen autofocus onfocus=alert(1)>)~"},
    {true, R"~(<textarea><script>alert(1)</script></textarea>x<input value=y>)~"},
    // Base, refresh, linked style sheets.
    {true, R"~(<base href="javascript:alert(1)//"><a href=x>x</a>)~"},
    {true, R"~(<meta http-equiv="refresh" content="0;url=javascript:alert(1)">)~"},
    {true, R"~(<link rel=stylesheet href="http://evil/x.css">)~"},
    // Media.
    {true, R"~(<video poster=javascript:alert(1)><source src=x></video>)~"},
    {true, R"~(<audio src=x onerror=alert(1)>)~"},
    // CSS url() and expression().
    {true, R"~(<div style="background:url(javascript:alert(1))">x</div>)~"},
    {true, R"~(<div style="width: expression(alert(1))">x</div>)~"},
    {true, R"~(<div style="background:url('java\73 cript:alert(1)')">x</div>)~"},
    {true, R"~(<div style="x:expression\28 alert(1)\29">x</div>)~"},
    {true, R"~(<div style="x:expr/**/ession(alert(1))">x</div>)~"},
    {true, R"~(<div style="behavior:url(x.htc)">x</div>)~"},
    {true, R"~(<div style="-moz-binding:url(http://evil/x.xml#x)">x</div>)~"},
    {true, R"~(<p style="background:url(&quot;javascript:alert(1)&quot;)">x</p>)~"},
    {true, R"~(<p style="background:&#117;rl(javascript:alert(1))">x</p>)~"},
    {true, R"~(<p style="background-image:url(data:text/html,x)">x</p>)~"},
    {true, R"~(<style>@import 'javascript:alert(1)';</style>)~"},
    {true, R"~(<style>p{color:red} body{background:url("data:text/html,x")} i{color:blue}</style>)~"},
    {true, R"~(<style>p{x:expression(alert(1))}</style>)~"},
    {true, R"~(<style>p{background:url(ja\vascript:alert(1))}</style>)~"},
    {true, R"~(<style>p{x:1</style><script>alert(1)</script>)~"},
    // Remote references that must be reported.
    {false, R"~(<img src="http://tracker/p.gif" width=1 height=1>)~"},
    {false, R"~(<div style="background-image:url(//cdn/x.png)">x</div><table background=http://x/bg.png><tr><td>y</table>)~"},
    {false, R"~(<a href=https://x/y>x</a><a href="&#x2F;&#x2F;evil.com/z">z</a>)~"},
    {false, R"~(<img src="HTTP:\\evil.com/x.png"><img srcset="http://s/1.png 1x,http://s/2.png 2x">)~"},
    {false, R"~(<style>@import url(http://s/a.css); p{background:url( 'https://s/b.png' )}</style><blockquote cite=http://s/q>q</blockquote>)~"},
    {false, R"~(<a href="data:image/png;base64,AAA">x</a><img src=cid:abc>)~"},
};

// Appends one node and its whole subtree to out as a JSON object, depth first. A text node has the
// single key testo; an element has tag, attr and figli. A b element with title t around the text x
// becomes {"tag":"b","attr":[["title","t"]],"figli":[{"testo":"x"}]}. The oracle script reads
// these keys, so a renamed key has to change there too.
void DumpNodo(const WHtmlNodo& n, std::string& out) {
  out += '{';
  // Text nodes are finished here, so Testo is dereferenced only after EsTesto has said yes, and
  // the element part below never sees a text node.
  if (n.EsTesto()) {
    out += "\"testo\":";
    WJsonBuilder::AppendQuoted(out, *n.Testo);
    out += '}';
    return;
  }
  out += "\"tag\":";
  WJsonBuilder::AppendQuoted(out, n.Tag);
  // Attributes go out as an array of name and value pairs, not as a JSON object, so their order
  // survives and a name that came twice would still be visible to the oracle.
  out += ",\"attr\":[";
  for (size_t i = 0; i < n.Attributi.size(); ++i) {
    if (i) out += ',';
    out += '[';
    WJsonBuilder::AppendQuoted(out, n.Attributi[i].first);
    out += ',';
    WJsonBuilder::AppendQuoted(out, n.Attributi[i].second);
    out += ']';
  }
  out += "],\"figli\":[";
  // The comma is written before every child but the first, which keeps the array valid for zero,
  // one or more children.
  for (size_t i = 0; i < n.Figli.size(); ++i) {
    if (i) out += ',';
    // The recursion goes as deep as the tree. That suits this corpus, whose rows nest only a few
    // levels.
    DumpNodo(*n.Figli[i], out);
  }
  out += "]}";
}

// All rows travel in one JSON file to one Python run, so the interpreter and html5lib are loaded
// once for the comparison. The price is that a failing row does not show up as its own assertion:
// the script's output, printed by the checks at the end, has to tell which one it was.
TEST(WHtmlParserPeer, SanificazioneControllataDaHtml5lib) {
  std::string controllo;
  // A bare import is the cheapest way to learn whether html5lib can be used. Its exit code goes to
  // the macro before the corpus is touched, so a missing peer is not mistaken for a wrong tree.
  const int rc0 = velpeer::Esegui({"/usr/bin/python3", "-c", "import html5lib"}, &controllo);
  VEL_RICHIEDI_PEER(rc0 == 0, "python3-html5lib");

  std::string json = "[";
  for (size_t i = 0; i < std::size(kCorpus); ++i) {
    const auto& c = kCorpus[i];
    // The document stays alive for the whole iteration, because the tree, the sheets and the
    // remote references below are all taken from this one parse.
    auto d = WHtmlParser::Analizza(c.html);
    // The line break puts each row at the start of its own line in casi.json, which makes a single
    // case easy to find by eye.
    if (i) json += ",\n";
    json += "{\"avversario\":";
    json += c.avversario ? "true" : "false";
    json += ",\"html\":";
    // The untouched input goes beside our result, so the oracle builds its own tree from the same
    // text we parsed.
    WJsonBuilder::AppendQuoted(json, c.html);
    json += ",\"albero\":";
    DumpNodo(*d.Radice, json);
    // Style sheets need a list of their own because a style element leaves no node in the tree;
    // without it the oracle would not see what was kept of the CSS.
    json += ",\"fogli\":[";
    for (size_t k = 0; k < d.Fogli.size(); ++k) {
      if (k) json += ',';
      WJsonBuilder::AppendQuoted(json, d.Fogli[k]);
    }
    json += "],\"remoti\":[";
    // The references are collected from the parsed document, not from the raw markup, so they
    // describe what is left after the parse.
    auto r = WHtmlParser::RiferimentiRemoti(d);
    for (size_t k = 0; k < r.size(); ++k) {
      if (k) json += ',';
      // Only the address is passed on. The kind of reference is not compared here but in the
      // RiferimentiRemoti test of WHtmlParser_test.cpp.
      WJsonBuilder::AppendQuoted(json, r[k].Url);
    }
    json += "]}";
  }
  json += "]";
  // The folder object has to stay in scope until the script has read casi.json, so it belongs to
  // the test body and not to a narrower block.
  veltest::CartellaTemporanea tmp;
  veltest::ScriviFile(tmp / "casi.json", json);
  std::string uscita;
  // The script gets the path of the JSON file as its only argument, and what it prints comes back
  // in uscita.
  const int rc = velpeer::Esegui(
      {"/usr/bin/python3", (veltest::Sorgenti() / "tests/render/html/data/oracolo_html.py").string(),
       (tmp / "casi.json").string()},
      &uscita);
  EXPECT_EQ(rc, 0) << uscita;
  // Exit code 0 alone would also come from a script that ended before looking at any row, so its
  // closing summary is required as well. The wording must match what the script prints, down to
  // the blank after the colon.
  EXPECT_NE(uscita.find("casi controllati: "), std::string::npos) << uscita;
}

}  // namespace
