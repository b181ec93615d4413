/*
 * Checks the JSON text that WJsonBuilder appends step by step. Values and closed containers leave
 * a comma behind, and closing the enclosing container drops the last one, so callers need not know
 * which member comes last. The tests look at single operations first, then at a whole document,
 * and finally at the helpers for escaping, comma removal and number text.
 */
#include "foundation/base/WJsonBuilder.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

TEST(WJsonBuilder, OgniOperazioneAggiungeIlSuoTesto) {
  struct Caso {
    const char* nome;
    std::function<void(WJsonBuilder&)> passi;
    // Mostly fragments, not whole documents: a value added on its own still has its trailing
    // comma.
    std::string atteso;
  } casi[] = {
      {"documento vuoto", [](WJsonBuilder& b) { b.addStartJson(); b.addEndJson(); }, "{}"},
      {"oggetto con nome vuoto", [](WJsonBuilder& b) { b.addStartObjectName("n"); b.addEndObject(); }, "\"n\":{},"},
      {"array vuoto", [](WJsonBuilder& b) { b.addStartArray("n"); b.addEndArray(); }, "\"n\":[],"},
      {"oggetto senza nome", [](WJsonBuilder& b) { b.addStartObject(); }, "{"},
      {"testo", [](WJsonBuilder& b) { b.addStringObject("a", "x"); }, "\"a\":\"x\","},
      {"testo vuoto", [](WJsonBuilder& b) { b.addStringObject("a", ""); }, "\"a\":\"\","},
      {"grezzo", [](WJsonBuilder& b) { b.addRawObject("r", "[1,{\"k\":null}]"); }, "\"r\":[1,{\"k\":null}],"},
      {"grezzo vuoto", [](WJsonBuilder& b) { b.addRawObject("r", ""); }, "\"r\":,"},
      {"intero minimo", [](WJsonBuilder& b) { b.addIntObject("i", INT32_MIN); }, "\"i\":-2147483648,"},
      {"intero massimo", [](WJsonBuilder& b) { b.addIntObject("i", INT32_MAX); }, "\"i\":2147483647,"},
      {"zero", [](WJsonBuilder& b) { b.addIntObject("i", 0); }, "\"i\":0,"},
      {"booleani", [](WJsonBuilder& b) { b.addBoolObject("t", true); b.addBoolObject("f", false); },
       "\"t\":true,\"f\":false,"},
      {"voce", [](WJsonBuilder& b) { b.addStringItem("v"); }, "\"v\","},
      {"nome con escape", [](WJsonBuilder& b) { b.addIntObject("a\"b", 1); }, "\"a\\\"b\":1,"},
      {"fine documento senza virgola", [](WJsonBuilder& b) { b.Buffer() = "{\"a\":1"; b.addEndJson(); },
       "{\"a\":1}"},
  };
  for (const auto& c : casi) {
    WJsonBuilder b;
    c.passi(b);
    EXPECT_EQ(b.ToString(), c.atteso) << c.nome;
  }
}

TEST(WJsonBuilder, DocumentoCompleto) {
  WJsonBuilder b;
  b.Buffer() = "";
  b.addStartJson();
  b.addStringObject("nome", "Anna");
  b.addIntObject("n", -3);
  b.addStartObjectName("dentro");
  b.addBoolObject("ok", true);
  // The text ends in {"ok":true, at this point; closing drops that comma and adds its own after
  // the brace, giving {"ok":true}, for the next member.
  b.addEndObject();
  b.addStartArray("lista");
  b.addStartObject();
  b.addIntObject("x", 1);
  b.addEndObject();
  b.addStartObject();
  // Closing right after opening finds no comma to drop and must leave the brace alone.
  b.addEndObject();
  b.addEndArray();
  b.addStartArray("testi");
  b.addStringItem("a");
  b.addStringItem("b");
  b.addEndArray();
  // Drops the comma left by the array and, unlike addEndObject, adds none, as nothing follows the
  // document.
  b.addEndJson();
  EXPECT_EQ(b.ToString(),
            "{\"nome\":\"Anna\",\"n\":-3,\"dentro\":{\"ok\":true},\"lista\":[{\"x\":1},{}],"
            "\"testi\":[\"a\",\"b\"]}");
}

TEST(WJsonBuilder, Escape) {
  struct Caso {
    const char* nome;
    // A std::string carries its length, so the NUL case holds one real character; a C string would
    // end there.
    std::string testo;
    std::string atteso;
  } casi[] = {
      {"virgolette, barra inversa, tab, carattere 1", std::string("\"\\\t\x01", 4), "\\\"\\\\\\t\\u0001"},
      {"controlli con nome", "\b\n\f\r", "\\b\\n\\f\\r"},
      {"tab verticale maiuscolo", "\x0B", "\\u000B"},
      {"unita' separatrice", "\x1F", "\\u001F"},
      {"NUL", std::string(1, '\0'), "\\u0000"},
      {"barra, DEL e non ASCII copiati", "/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"byte non valido diventa U+FFFD", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"U+FFFD vero resta", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"vuoto", "", ""},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(WJsonBuilder::EscapeJsonString(c.testo), c.atteso) << c.nome;
    // Starting from "x" shows that AppendQuoted adds to the text instead of replacing it; an empty
    // input gives x"".
    std::string q = "x";
    WJsonBuilder::AppendQuoted(q, c.testo);
    EXPECT_EQ(q, "x\"" + c.atteso + "\"") << c.nome;
  }
}

TEST(WJsonBuilder, RimuoviVirgola) {
  struct Caso {
    std::string prima;
    std::string dopo;
  } casi[] = {
      {"", ""},
      {"a,", "a"},
      {"a", "a"},
      {"a,\r\n", "a\r\n"},
      {"a,\n", "a\n"},
      {"a,\r", "a\r"},
      {"a,\n\n", "a,\n\n"},   // only one line end is stepped over
      {"a,,", "a,"},
      {",", ""},
      {"\r\n", "\r\n"},
  };
  // At most one comma goes, and a single line end after it is kept: "a,\r\n" becomes "a\r\n" and
  // "a,," becomes "a,". Empty text and a bare line end test the lower bound of the search.
  for (const auto& c : casi) {
    std::string s = c.prima;
    WJsonBuilder::removeComma(s);
    // PrintToString shows line ends as escapes, so a failing case can be told from the others.
    EXPECT_EQ(s, c.dopo) << "input: " << testing::PrintToString(c.prima);
  }
}

TEST(WJsonBuilder, NumeriEBooleani) {
  // The magnitude of INT32_MIN does not fit in an int32, so a conversion that negates first would
  // overflow.
  EXPECT_EQ(WJsonBuilder::IntToInvariant(INT32_MIN), "-2147483648");
  // Digits must come without group separators, which JSON does not allow in numbers.
  EXPECT_EQ(WJsonBuilder::IntToInvariant(1234567), "1234567");
  EXPECT_STREQ(WJsonBuilder::BoolToJson(true), "true");
  EXPECT_STREQ(WJsonBuilder::BoolToJson(false), "false");
}

}  // namespace
