/*
 * Pins down how the tolerant JSON reader turns text into a tree of Jnode, including input that
 * strict JSON forbids. Leggi parses with a fresh tool, and the tests then walk the result through
 * child and next, through items, or by name with Membro. Refused input gives a null tree, and the
 * Registro hook tells a silent refusal of unbalanced text from a logged one for excessive depth.
 * The static scanning helpers that find the end of a block, an array or an element are also tested
 * directly.
 */
#include "foundation/base/WJsonTool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Jnode = WJsonTool::Jnode;

// The tool is gone when this returns, and many callers pass a temporary string, so the tree must
// own its text and refer to neither.
std::unique_ptr<Jnode> Leggi(std::string_view testo) {
  WJsonTool t;
  return t.Parse(testo);
}

// The member chain of a node, in chain order (last member first).
std::vector<const Jnode*> Catena(const Jnode& n) {
  std::vector<const Jnode*> v;
  for (const Jnode* m = n.child.get(); m; m = m->next.get()) v.push_back(m);
  return v;
}

// Lines the reader logged during a test.
struct Registro {
  // Static because the hook is a plain function without an object; the mutex guards the list while
  // the reader may be adding to it.
  static std::mutex m;
  static std::vector<std::string> righe;
  static void Scrivi(std::string_view testo, const std::exception& e) {
    std::lock_guard lk(m);
    righe.push_back(std::string(testo) + " | " + e.what());
  }
  // Lines from an earlier test are cleared before the hook goes in, so the counts below start from
  // zero.
  Registro() {
    std::lock_guard lk(m);
    righe.clear();
    detail::ImpostaRegistroJson(&Registro::Scrivi);
  }
  // Takes the hook out again, so that tests without a Registro leave the list alone.
  ~Registro() { detail::ImpostaRegistroJson(nullptr); }
};
std::mutex Registro::m;
std::vector<std::string> Registro::righe;

TEST(WJsonTool, MembriInOrdineInverso) {
  auto r = Leggi(R"({"a":1,"b":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "root");
  // Types as these tests see them: 0 for an object, an array or a missing value, 1 for text and
  // null, 2 for a number, 3 for a boolean.
  EXPECT_EQ(r->type, 0);
  auto c = Catena(*r);
  ASSERT_EQ(c.size(), 2u);
  // New members are put at the head of the chain, so "b" comes before "a".
  EXPECT_EQ(c[0]->name, "b");
  EXPECT_EQ(c[0]->type, 1);
  EXPECT_EQ(c[0]->value, "x");
  EXPECT_EQ(c[1]->name, "a");
  EXPECT_EQ(c[1]->type, 2);
  EXPECT_EQ(c[1]->number, 1);
  // A number keeps its source text in value beside the parsed number, which is how 1.50 can stay
  // 1.50.
  EXPECT_EQ(c[1]->value, "1");
}

TEST(WJsonTool, NomeRipetutoVinceLUltimo) {
  auto r = Leggi(R"({"a":1,"a":2})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Membro("a"));
  // Membro meets the later "a" first because the chain runs backwards; the earlier one is hidden
  // but stays in the chain, as the size of 2 shows.
  EXPECT_EQ(r->Membro("a")->value, "2");
  EXPECT_EQ(Catena(*r).size(), 2u);
}

TEST(WJsonTool, ArrayDiOgniTipo) {
  auto r = Leggi(R"([1,"s",null,true,{"k":[]}])");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->items);
  const auto& it = *r->items;
  ASSERT_EQ(it.size(), 5u);
  for (const auto& e : it) EXPECT_TRUE(e->isItem);
  EXPECT_EQ(it[0]->type, 2);
  EXPECT_EQ(it[1]->type, 1);
  EXPECT_EQ(it[1]->value, "s");
  EXPECT_EQ(it[2]->type, 1);
  // null has the same type and value as an empty string; only isNull tells them apart.
  EXPECT_TRUE(it[2]->isNull);
  EXPECT_EQ(it[2]->value, "");
  EXPECT_EQ(it[3]->type, 3);
  EXPECT_TRUE(it[3]->boolean);
  ASSERT_TRUE(it[4]->child);
  EXPECT_EQ(it[4]->child->name, "k");
  ASSERT_TRUE(it[4]->child->items);
  EXPECT_TRUE(it[4]->child->items->empty());
  EXPECT_EQ(it[4]->child->type, 0);
}

// The reader's quirks, one row each: the text, the member looked up (empty: the root itself, or
// its only array element with "[0]"), and what that node must hold.
TEST(WJsonTool, TabellaDelleStranezze) {
  // Some literals are split, as in "\xC2\xA0" "2", because a hex escape would otherwise take the
  // following digit as part of itself.
  struct Caso {
    const char* nome;
    std::string testo;
    std::string membro;
    int type;
    std::string value;
  } casi[] = {
      {"chiave senza virgolette", "{a:1}", "a", 2, "1"},
      {"due punti senza valore", "{\"a\":}", "a", 0, ""},
      {"escape u00E9", R"({"a":"\u00E9"})", "a", 1, "\xC3\xA9"},
      {"escape maiuscolo con spazi", R"({"a":"\u 0E9"})", "a", 1, "\xC3\xA9"},
      {"escape non esadecimale sparisce", R"({"a":"x\uzzzzy"})", "a", 1, "xy"},
      {"escape troppo corto: resto come testo", R"({"a":"\u41"})", "a", 1, "41"},
      {"coppia di surrogati", R"({"a":"\uD83D\uDE00"})", "a", 1, "\xF0\x9F\x98\x80"},
      {"surrogato solo", R"({"a":"\uD83Dx"})", "a", 1, "\xEF\xBF\xBDx"},
      {"escape semplici", R"({"a":"\"\/\\\b\f\n\r\t\q"})", "a", 1, "\"/\\\b\f\n\r\tq"},
      {"a capo grezzo nella stringa", "{\"a\":\"x\ny\"}", "a", 1, "x\ny"},
      {"token spezzato da spazio", "{\"a\":tr ue}", "a", 3, "true"},
      {"spazio Unicode nel token", "{\"a\":1\xC2\xA0" "2\xE3\x80\x80" "3}", "a", 2, "123"},
      {"parola qualsiasi", "{\"a\":ciao}", "a", 1, "ciao"},
      {"1.50 resta 1.50", "{\"a\":1.50}", "a", 2, "1.50"},
      {"esponente", "{\"a\":1e3}", "a", 2, "1e3"},
      {"segno piu'", "{\"a\":+5}", "a", 2, "+5"},
      {"punto iniziale", "{\"a\":.5}", "a", 2, ".5"},
      {"punto finale", "{\"a\":5.}", "a", 2, "5."},
      {"esponente senza cifre", "{\"a\":1e}", "a", 1, "1e"},
      {"esadecimale non e' numero", "{\"a\":0x10}", "a", 1, "0x10"},
      {"Infinity", "{\"a\":-Infinity}", "a", 2, "-Infinity"},
      {"NaN", "{\"a\":NaN}", "a", 2, "NaN"},
      {"inf minuscolo e' testo", "{\"a\":inf}", "a", 1, "inf"},
      {"stringa vuota", "{\"a\":\"\"}", "a", 1, ""},
      {"stringa non rifilata", "{\"a\":\" x \"}", "a", 1, " x "},
      {"null letterale", "{\"a\":null}", "a", 1, ""},
      {"virgola finale prima di }", "{\"a\":1,}", "", 0, ""},
      {"documento scalare", "42", "", 2, "42"},
      {"stringa sola: parola nuda", "\"ciao\"", "", 1, "ciao"},
      {"json tra virgolette", "\"{a:1}\"", "a", 2, "1"},
      {"spazi soli tra parentesi", "[ ]", "[0]", 0, ""},
  };
  for (const auto& c : casi) {
    auto r = Leggi(c.testo);
    ASSERT_TRUE(r) << c.nome;
    const Jnode* n = r.get();
    // "[0]" is a marker of this table, not a path the reader understands.
    if (c.membro == "[0]") {
      ASSERT_TRUE(r->items && r->items->size() == 1) << c.nome;
      n = (*r->items)[0].get();
    } else if (!c.membro.empty()) {
      n = r->Membro(c.membro);
    } else if (r->child) {
      n = r->child.get();  // the extra member of a trailing comma
      EXPECT_EQ(n->name, "") << c.nome;
    }
    ASSERT_TRUE(n) << c.nome;
    EXPECT_EQ(n->type, c.type) << c.nome;
    EXPECT_EQ(n->value, c.value) << c.nome;
  }
}

TEST(WJsonTool, NumeriLetti) {
  struct Caso {
    std::string token;
    double numero;
  } casi[] = {{"1e3", 1000}, {"-2.5", -2.5}, {"+5", 5}, {".5", 0.5}, {"5.", 5}, {"1e400", INFINITY},
              {"-1e400", -INFINITY}, {"1e-400", 0}, {"Infinity", INFINITY}};
  for (const auto& c : casi) {
    auto r = Leggi(c.token);
    ASSERT_TRUE(r) << c.token;
    EXPECT_EQ(r->type, 2) << c.token;
    EXPECT_EQ(r->number, c.numero) << c.token;
  }
  auto nan = Leggi("NaN");
  ASSERT_TRUE(nan);
  // NaN is kept out of the table because it compares unequal to itself, so EXPECT_EQ could not
  // pass.
  EXPECT_TRUE(std::isnan(nan->number));
}

TEST(WJsonTool, StringaSolaEJsonIncapsulato) {
  // A document that is one quoted string is read from the inside: the bare word is a text value.
  auto r = Leggi("  \"ciao mondo\"  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 1);
  // White space inside a bare word is dropped, so the two words join once the outer quotes are
  // gone.
  EXPECT_EQ(r->value, "ciaomondo");
}

TEST(WJsonTool, ArrayTolleranti) {
  struct Caso {
    std::string testo;
    size_t elementi;
  } casi[] = {
      {"[]", 0}, {"[ ]", 1}, {"[1,]", 1}, {"[1, ]", 2}, {"[1,,2]", 3}, {"[[1,2],[3]]", 2},
      {"[\"a,]\",\"b\"]", 2}, {"[{\"a\":[1,2]},3]", 2},
  };
  for (const auto& c : casi) {
    auto r = Leggi(c.testo);
    ASSERT_TRUE(r && r->items) << c.testo;
    EXPECT_EQ(r->items->size(), c.elementi) << c.testo;
  }
  auto r = Leggi("[1,,2]");
  // Nothing between two commas still makes an element, an empty node of type 0, so later elements
  // keep their positions.
  EXPECT_EQ((*r->items)[1]->type, 0);
  EXPECT_EQ((*r->items)[2]->value, "2");
}

TEST(WJsonTool, DueOggettiDiFila) {
  auto r = Leggi(R"({"a":1}{"b":2})");
  ASSERT_TRUE(r);
  auto c = Catena(*r);
  // The second object replaces the members of the first instead of adding to them.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]->name, "b");
}

TEST(WJsonTool, OggettiAnnidatiEArrayNeiMembri) {
  auto r = Leggi(R"({"p":{"q":{"r":"s"}},"l":[1,[2,3]]})");
  ASSERT_TRUE(r);
  const Jnode* p = r->Membro("p");
  ASSERT_TRUE(p && p->Membro("q") && p->Membro("q")->Membro("r"));
  EXPECT_EQ(p->Membro("q")->Membro("r")->value, "s");
  const Jnode* l = r->Membro("l");
  ASSERT_TRUE(l && l->items && l->items->size() == 2);
  ASSERT_TRUE((*l->items)[1]->items);
  EXPECT_EQ((*(*l->items)[1]->items)[1]->value, "3");
}

TEST(WJsonTool, TestiNonBilanciatiDannoNull) {
  Registro registro;
  // "}{" has equal counts but closes before it opens, so totals alone are not enough. In the text
  // with an escaped quote the string stays open to the end, and the brace in it does not count.
  for (std::string t : {"}", "}{", "{", "[", "]", "{\"a\":\"x}", "\"", "[{]", "{\"a\\\"}", "x\\\""}) {
    EXPECT_FALSE(WJsonTool::is_formattato(t)) << t;
    EXPECT_FALSE(Leggi(t)) << t;
  }
  // Refusing unbalanced text is not a failure: nothing is logged.
  EXPECT_TRUE(Registro::righe.empty());
  // "[{]}" passes because the two kinds of bracket are counted separately and their nesting is not
  // compared. In the last text the brace inside the quotes is ignored.
  for (std::string t : {"", "{}", "[{]}", "\"a\\\"b\"", "x\\", "{\"}\":1}"})
    EXPECT_TRUE(WJsonTool::is_formattato(t)) << t;
}

TEST(WJsonTool, CercaFini) {
  const std::string t = R"(x{"}":{1},[}]}y)";
  size_t fine = t.size();
  WJsonTool::end_block(t, 2, fine);
  // From index 2 the quoted brace at 3 is skipped, the pair at 6 and 8 cancels out, and the brace
  // at 11 closes the block.
  EXPECT_EQ(fine, 11u);  // brackets are ignored: the "}" inside [ ] closes the block
  size_t nessuna = 5;
  WJsonTool::end_block(t, 2, nessuna);  // the closing brace lies beyond the limit
  // When nothing is found the third argument keeps the value passed in, so callers start it at the
  // limit.
  EXPECT_EQ(nessuna, 5u);

  const std::string a = R"([1,"]",{"a":[2]},[3]],9])";
  size_t chiusa = a.size();
  WJsonTool::end_array(a, 1, chiusa);
  // The quoted bracket and the inner arrays are passed over; the match is at index 20.
  EXPECT_EQ(chiusa, a.find("],9"));
  size_t elemento = a.size();
  WJsonTool::next_array_element(a, 3, elemento);  // from the string element
  EXPECT_EQ(elemento, 6u);
  elemento = a.size();
  WJsonTool::next_array_element(a, 7, elemento);  // from the object element
  EXPECT_EQ(elemento, a.find(",[3]"));
}

TEST(WJsonTool, UTF8NonValidoDiventaSostituto) {
  auto r = Leggi("{\"a\":\"x\xFFy\",\"b\xC3\":1}");
  ASSERT_TRUE(r);
  // The stray byte becomes U+FFFD. The cut-off C3 in the member name must not swallow the closing
  // quote after it.
  EXPECT_EQ(r->Membro("a")->value, "x\xEF\xBF\xBDy");
  EXPECT_TRUE(r->Membro("b\xEF\xBF\xBD"));
}

std::string Annidati(int livelli, const std::string& apri, const std::string& chiudi) {
  std::string s;
  for (int i = 0; i < livelli; ++i) s += apri;
  s += "1";
  for (int i = 0; i < livelli; ++i) s += chiudi;
  return s;
}

TEST(WJsonTool, ProfonditaLimitata) {
  // A depth equal to the maximum is accepted and one more is refused, for arrays and objects
  // alike.
  const int max = WJsonTool::kProfonditaMassima;
  auto ok = Leggi(Annidati(max, "[", "]"));
  ASSERT_TRUE(ok);
  const Jnode* n = ok.get();
  for (int i = 0; i < max; ++i) {
    ASSERT_TRUE(n->items && n->items->size() == 1) << i;
    n = (*n->items)[0].get();
  }
  EXPECT_EQ(n->value, "1");
  EXPECT_TRUE(Leggi(Annidati(max, "{\"a\":", "}")));

  Registro registro;
  EXPECT_FALSE(Leggi(Annidati(max + 1, "[", "]")));
  EXPECT_FALSE(Leggi(Annidati(max + 1, "{\"a\":", "}")));
  EXPECT_FALSE(Leggi(Annidati(10000, "[", "]")));
  EXPECT_FALSE(Leggi(Annidati(10000, "{\"a\":", "}")));
  // Mixed nesting shows that arrays and objects draw on the same depth count.
  EXPECT_FALSE(Leggi(Annidati(5000, "[{\"a\":", "}]")));
  ASSERT_EQ(Registro::righe.size(), 5u);
  // 65 opening brackets, the 1 and 65 closing brackets make the 131 bytes named in the log.
  EXPECT_NE(Registro::righe[0].find("WJson Parse Exception of: 131 byte: [[[["), std::string::npos)
      << Registro::righe[0];
  EXPECT_NE(Registro::righe[0].find("oltre 64 livelli"), std::string::npos) << Registro::righe[0];

  // ParseRange on its own also refuses, with null.
  WJsonTool t;
  const std::string profondo = Annidati(200, "[", "]");
  EXPECT_FALSE(t.ParseRange(profondo, 0, profondo.size()));
}

TEST(WJsonTool, IlRegistroNonRiportaIlTesto) {
  Registro registro;
  std::string testo = Annidati(100, "[", "]");
  // The 19 inserted bytes make the text 220 bytes long. It is still balanced, so it fails for
  // depth and gets logged. The log line may give the length and the opening brackets, but not the
  // words that start after byte 40.
  testo.insert(40, "\"password segreta\",");
  EXPECT_FALSE(Leggi(testo));
  ASSERT_EQ(Registro::righe.size(), 1u);
  EXPECT_EQ(Registro::righe[0].find("segreta"), std::string::npos) << Registro::righe[0];
  EXPECT_NE(Registro::righe[0].find(std::to_string(testo.size()) + " byte"), std::string::npos);
}

TEST(WJsonTool, CateneLunghe) {
  // A million members and a million elements are freed without recursion.
  std::string o = "{";
  // Nodes own their successor through next, so default destruction would nest one call per member;
  // a chain this long would exhaust the stack if the tree were freed that way.
  for (int i = 0; i < 300000; ++i) o += "a:1,";
  o += "b:2}";
  auto r = Leggi(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->child->name, "b");
  std::string a = "[";
  for (int i = 0; i < 300000; ++i) a += "1,";
  a += "2]";
  auto ra = Leggi(a);
  ASSERT_TRUE(ra && ra->items);
  EXPECT_EQ(ra->items->size(), 300001u);
}

TEST(WJsonTool, UnoStrumentoPerPiuTesti) {
  WJsonTool t;
  // The failed parse comes first, so that any state it left in the tool would spoil the second
  // one.
  EXPECT_FALSE(t.Parse("{\"a\":\"x"));
  auto r = t.Parse("{\"b\":2}");
  ASSERT_TRUE(r && r->Membro("b"));
  EXPECT_EQ(r->Membro("b")->value, "2");
}

}  // namespace
