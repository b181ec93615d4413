/*
 * Checks how the PDF tokenizer turns raw bytes into values and moves through its input. The table
 * test reads each input to its end with Tutti, renders the values with Forma and compares the
 * joined text, so token boundaries show as well as contents. The other tests cover what that text
 * cannot show: exact bytes, the integer flag, errors, nesting depth, positions and byte searches.
 */
#include "render/pdf/WPdfLAnalizzatore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/render/pdf/PdfProva.h"

namespace {

using pdfprova::Byte;

// A compact text form of a value, for comparing whole token sequences.
std::string Forma(const WPdfLValore& v) {
  if (v.Nullo()) return "null";
  if (const double* d = v.ComeNumero()) {
    char b[32];
    // %g prints 5.0 as 5, so this text cannot tell an integer from a real; NumberFlag checks that
    // difference.
    snprintf(b, sizeof b, "%g", *d);
    return b;
  }
  if (const bool* b = v.ComeBooleano()) return *b ? "true" : "false";
  if (const auto* s = v.ComeStringa()) return "(" + pdfprova::Testo(s->Byte) + ")";
  if (const auto* n = v.ComeNome()) return n->TestoForma();
  if (const auto* r = v.ComeRif()) return r->TestoForma();
  if (const auto* p = v.ComeParola()) return "'" + p->Testo + "'";
  if (auto a = v.ComeArray()) {
    std::string s = "[";
    for (const auto& e : *a) s += (s.size() > 1 ? " " : "") + Forma(e);
    return s + "]";
  }
  if (auto d = v.ComeDiz()) {
    std::string s = "<<";
    for (const auto& [k, e] : *d) s += " /" + k + " " + Forma(e);
    return s + " >>";
  }
  return "?";
}

// Leggi throws at the end of the data, so Finito is asked before each read.
std::string Tutti(const std::string& testo) {
  auto b = Byte(testo);
  WPdfLAnalizzatore a(b);
  std::string s;
  while (!a.Finito()) s += (s.empty() ? "" : " | ") + Forma(a.Leggi());
  return s;
}

struct CasoAnalizzatore {
  const char* ingresso;
  const char* atteso;
};

TEST(WPdfLAnalizzatore, TokensAndValues) {
  // Two non-negative integers and a lone R merge into one reference: 12 0 R is one token, while
  // 1.0 0 R, -1 0 R and 12 0 Rx stay three. On endobj a dictionary closes and leaves the word for
  // the next read, but an array swallows it.
  const CasoAnalizzatore casi[] = {
      {"12 0 R", "12 0 R"},
      {"12 0 Rx", "12 | 0 | 'Rx'"},
      {"1.0 0 R", "1 | 0 | 'R'"},
      {"-1 0 R", "-1 | 0 | 'R'"},
      {"12 % commento\n0 R", "12 0 R"},
      {"12 0 R/A", "12 0 R | /A"},
      {"1 0 obj", "1 | 0 | 'obj'"},
      {"+ - .", "0 | 0 | 0"},
      {"-.5", "-0.5"},
      {"1.2.3", "0"},
      {"5. 0 R", "5 | 0 | 'R'"},
      {"3e5", "3 | 'e5'"},
      {"(a(b)c)", "(a(b)c)"},
      {"(a\\)b)", "(a)b)"},
      {"(\\101\\1012)", "(AA2)"},
      {"(ab\\\ncd)", "(abcd)"},
      {"(ab\\\r\ncd)", "(abcd)"},
      {"(\\q)", "(q)"},
      {"(\\0053)", "(\0053)"},
      {"(abc", "(abc)"},
      {"<48 65 6C6C 6F>", "(Hello)"},
      {"<>", "()"},
      {"/A#42", "/AB"},
      {"/A#4G", "/A#4G"},
      {"/", "/"},
      {"/A/B", "/A | /B"},
      {"<< /A 1 /B >>", "<< /A 1 /B null >>"},
      {"<< /A 1 2 /B 3 >>", "<< /A 1 /B 3 >>"},
      {"<< /A 1 endobj", "<< /A 1 >> | 'endobj'"},
      {"<< /A 1 stream", "<< /A 1 >> | 'stream'"},
      {"<< /A 1 /A 2 >>", "<< /A 2 >>"},
      {"<< /A", "<< /A null >>"},
      {"[1 2 endobj 3", "[1 2] | 3"},
      {"[1 null 2]", "[1 null 2]"},
      {"[1 [2 [3]] <</K (v)>>]", "[1 [2 [3]] << /K (v) >>]"},
      {") > ] { }", "')' | '>' | ']' | '{' | '}'"},
      {"true false null nullx", "true | false | null | 'nullx'"},
      {"BT /F1 12 Tf ET", "'BT' | /F1 | 12 | 'Tf' | 'ET'"},
      {"[1 2", "[1 2]"},
  };
  // An octal escape takes at most three digits in PDF and C++ alike, so \0053 is byte 5 followed
  // by the character 3.
  for (const auto& c : casi) EXPECT_EQ(Tutti(c.ingresso), c.atteso) << "input: " << c.ingresso;
}

TEST(WPdfLAnalizzatore, HexadecimalOddDigit) {
  auto b = Byte("<901FA>");
  WPdfLAnalizzatore a(b);
  // The missing last digit counts as 0, so the lone A becomes 0xA0.
  EXPECT_EQ(a.Leggi().ComeStringa()->Byte, (std::vector<uint8_t>{0x90, 0x1F, 0xA0}));
}

TEST(WPdfLAnalizzatore, NumberFlag) {
  auto b = Byte("5. 7");
  WPdfLAnalizzatore a(b);
  // Starts as true so that the false after "5." must come from the call; the later true must then
  // overwrite that false.
  bool intero = true;
  EXPECT_EQ(a.LeggiNumero(intero), 5.0);
  EXPECT_FALSE(intero);
  a.SaltaSpazi();
  EXPECT_EQ(a.LeggiNumero(intero), 7.0);
  EXPECT_TRUE(intero);
}

TEST(WPdfLAnalizzatore, EndOfDataThrows) {
  auto b = Byte("   % solo un commento\n  ");
  WPdfLAnalizzatore a(b);
  EXPECT_TRUE(a.Finito());
  try {
    a.Leggi();
    FAIL() << "no exception";
  } catch (const WPdfLException& e) {
    EXPECT_EQ(e.Messaggio(), "fine dei dati");
  }
}

TEST(WPdfLAnalizzatore, DeepNestingEndsInTheReaderError) {
  for (const char* apertura : {"[", "<<", "<</A "}) {
    std::string s;
    for (int i = 0; i < 200'000; ++i) s += apertura;
    auto b = Byte(s);
    WPdfLAnalizzatore a(b);
    EXPECT_THROW(a.Leggi(), WPdfLException) << apertura;
  }
  // Nesting up to the limit still reads.
  std::string s(WPdfLAnalizzatore::kProfonditaMassima, '[');
  auto b = Byte(s);
  WPdfLAnalizzatore a(b);
  // Arrays still open when the data ends are returned as they stand, so the input needs no closing
  // brackets.
  EXPECT_TRUE(a.Leggi().ComeArray());
}

TEST(WPdfLAnalizzatore, StreamStart) {
  for (const char* fine : {"\r\n", "\n", "\r"}) {
    const std::string s = std::string("<< /Length 3 >>  stream") + fine + "abc";
    auto b = Byte(s);
    WPdfLAnalizzatore a(b);
    ASSERT_TRUE(a.Leggi().ComeDiz());
    // The last three bytes are abc, so the start must lie past the whole line ending, both bytes
    // of \r\n included.
    EXPECT_EQ(a.InizioFlusso(), static_cast<int32_t>(s.size() - 3)) << fine;
  }
  auto b = Byte("<< >> stream abc");
  WPdfLAnalizzatore a(b);
  a.Leggi();
  EXPECT_EQ(a.InizioFlusso(), 12);  // the space after "stream" is data
  auto c = Byte("<< >> 1 0 R");
  WPdfLAnalizzatore a2(c);
  a2.Leggi();
  const int32_t prima = a2.Posizione;
  EXPECT_EQ(a2.InizioFlusso(), -1);
  EXPECT_EQ(a2.Posizione, prima);
}

TEST(WPdfLAnalizzatore, InlineImageData) {
  auto b = Byte("ID \x01\x02XEI\x03\nEI Q");
  WPdfLAnalizzatore a(b);
  EXPECT_TRUE(a.Leggi().EParola("ID"));
  // The space after ID is not data, and the EI in XEI\x03 does not end it, having no white space
  // around it. The newline before the real EI is left out, and EI itself is consumed.
  EXPECT_EQ(a.DatiInLinea(), Byte("\x01\x02XEI\x03"));
  EXPECT_TRUE(a.Leggi().EParola("Q"));
  auto c = Byte("ID xyz");
  WPdfLAnalizzatore a2(c);
  a2.Leggi();
  EXPECT_EQ(a2.DatiInLinea(), Byte("xyz"));
  EXPECT_TRUE(a2.Finito());
}

TEST(WPdfLAnalizzatore, Search) {
  auto b = Byte("xxstartxref yy startxref");
  EXPECT_EQ(WPdfLAnalizzatore::Cerca(b, "startxref", 0), 2);
  EXPECT_EQ(WPdfLAnalizzatore::Cerca(b, "startxref", 3), 15);
  // The match covers bytes 2 to 10 and must fit whole before the end bound: 10 misses it, 11 finds
  // it.
  EXPECT_EQ(WPdfLAnalizzatore::Cerca(b, "startxref", -5, 10), -1);
  EXPECT_EQ(WPdfLAnalizzatore::Cerca(b, "startxref", 0, 11), 2);
  EXPECT_EQ(WPdfLAnalizzatore::CercaIndietro(b, "startxref", 1000), 15);
  EXPECT_EQ(WPdfLAnalizzatore::CercaIndietro(b, "startxref", 14), 2);
  EXPECT_EQ(WPdfLAnalizzatore::CercaIndietro(b, "startxref", 1), -1);
}

}  // namespace
