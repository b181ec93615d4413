/*
 * Converts HTML fragments to plain text and compares the exact result, covering block spacing,
 * skipped elements, character references and broken markup. Each row is independent and goes
 * through the single call at the end.
 */
#include "mail/model/WHtmlText.h"

#include <gtest/gtest.h>

namespace {

// Line breaks are capped at one blank line, so three <br> give "\n\n", and blank lines at either
// edge vanish. A "<" not followed by something tag-like stays text, as in "1<2". An unclosed
// script, comment or quoted attribute swallows the rest of the input.
TEST(WHtmlText, ToPlain) {
  // References are decoded without being parsed again as tags, so "&lt;b&gt;" ends as a visible
  // "<b>". Unknown names and surrogates such as "&#xD800;" stay as written.
  const struct {
    const char* nome;
    const char* html;
    const char* atteso;
  } casi[] = {
      {"due paragrafi", "<p>a</p><p>b</p>", "a\n\nb"},
      {"a capo", "uno<br>due", "uno\ndue"},
      {"tre a capo", "uno<br><br><br>due", "uno\n\ndue"},
      {"elenco", "<ul><li>uno</li><li>due</li></ul>", "- uno\n\n- due"},
      {"celle", "<table><tr><td>a</td><td>b</td><th>c</th></tr></table>", "a b c"},
      {"stile e script", "x<style>p{color:red}</style>y<SCRIPT type=\"a\">var a='</b>';</script >z", "xyz"},
      {"script non chiuso", "prima<script>alert(1)<p>dopo", "prima"},
      {"chiusura con altro nome", "a<script>b</scripts>c</script>d", "ad"},
      {"commento", "a<!-- <p>b</p> -->c", "ac"},
      {"commento non chiuso", "a<!-- b <p>c", "a"},
      {"doctype e istruzione", "<!DOCTYPE html><?xml version=\"1.0\"?>a", "a"},
      {"collegamento e immagine", "<a href=\"http://x/?a>b\">testo</a><img src='y>z'>", "testo"},
      {"minore letterale", "3 < 5 e 1<2 </ x", "3 < 5 e 1<2 </ x"},
      {"tag come testo", "&lt;b&gt;grassetto&lt;/b&gt;", "<b>grassetto</b>"},
      {"spazio unificatore", "a&nbsp;b a\xC2\xA0" "b", "a b a b"},
      {"spazi e a capo del sorgente", "a  \r\n\t   b", "a b"},
      {"maiuscole", "<P>a</P><BR><Li>b", "a\n\n- b"},
      {"riferimenti numerici", "&#232;&#xE8;&#XE8;&eacute;&apos;&amp;&bogus;&#xD800;&#;", "\xC3\xA8\xC3\xA8\xC3\xA8\xC3\xA9'&&bogus;&#xD800;&#;"},
      {"vuoto", "", ""},
      {"solo markup", "<div><p></p></div>", ""},
      {"tag non chiuso", "a<b title=\"x>", "a"},
      {"righe vuote ai bordi", "<div><div>a</div></div>\n\n<p>\n</p>", "a"},
      {"blocchi annidati", "<h1>T</h1><blockquote>q</blockquote><pre>p</pre><hr>f", "T\n\nq\n\np\n\nf"},
  };
  // The source is printed beside the case name because a mismatch in white space alone is hard to
  // place.
  for (const auto& c : casi) EXPECT_EQ(WHtmlText::ToPlain(c.html), c.atteso) << c.nome << ": " << c.html;
}

}  // namespace
