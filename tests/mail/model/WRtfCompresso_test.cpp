/*
 * Checks the reading of compressed RTF and the extraction of HTML or plain text from it. Streams
 * are either spelled out byte by byte, with small helpers for raw bytes and header fields, or
 * produced by a compressor kept here, so that a round trip can be compared with its input.
 * Damaged, truncated and oversized headers pin down where the reader must throw and where it must
 * return what it has. The later tests feed RTF source straight to the extraction, without the
 * compression layer.
 */
#include "mail/model/WRtfCompresso.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "foundation/base/WErrore.h"

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error. Appending one byte
// at a time keeps zero bytes, which a C string literal would end at.
std::string Byte(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Appends v least significant byte first whatever the machine's own order, as the header fields
// need: 100 becomes 64 00 00 00.
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A small LZFu compressor for the tests: greedy longest matches against the same 4096-byte
// dictionary the reader keeps, written independently of the reader.
std::string Comprimi(std::string_view dati, bool marcaFine = true) {
  // Must equal the reader's starting dictionary byte for byte, because even the first token may
  // refer back into it.
  static const std::string kIniziale =
      "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
      "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
      "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
  std::array<unsigned char, 4096> diz{};
  std::memcpy(diz.data(), kIniziale.data(), kIniziale.size());
  size_t wp = kIniziale.size();
  std::string corpo, gruppo;
  unsigned char controllo = 0;
  int bit = 0;
  // The control byte stands before its tokens, but its bits are known only once the tokens are
  // chosen. They therefore wait in gruppo until eight are collected or the input ends.
  auto chiudiGruppo = [&] {
    corpo += static_cast<char>(controllo);
    corpo += gruppo;
    gruppo.clear();
    controllo = 0;
    bit = 0;
  };
  size_t i = 0;
  while (i < dati.size()) {
    size_t migliore = 0, offMigliore = 0;
    for (size_t off = 0; off < 4096; ++off) {
      // A reference to the write position is the end marker, so it cannot be used for a real
      // match.
      if (off == wp) continue;
      // Simulate the byte-by-byte copy (the source may run into bytes this copy writes).
      std::array<unsigned char, 4096> d = diz;
      size_t w = wp, n = 0;
      // The length field has four bits and holds the length less 2, so a match covers 2 to 17
      // bytes.
      while (n < 17 && i + n < dati.size()) {
        const unsigned char b = d[(off + n) & 4095];
        if (b != static_cast<unsigned char>(dati[i + n])) break;
        // Storing the byte before the next comparison lets a match outrun its source: after a
        // single 'q', a copy from one byte back can supply 17 more.
        d[w] = b;
        w = (w + 1) & 4095;
        ++n;
      }
      if (n > migliore) migliore = n, offMigliore = off;
      if (migliore == 17) break;
    }
    // A reference costs two bytes and cannot express a shorter length, so a single matching byte
    // goes out as a literal.
    if (migliore >= 2) {
      // Twelve bits of offset, then four of length: offset 7 with length 4 gives 0x0072. It is
      // stored high byte first, unlike the header fields.
      const unsigned ref = static_cast<unsigned>(offMigliore << 4 | (migliore - 2));
      gruppo += static_cast<char>(ref >> 8);
      gruppo += static_cast<char>(ref & 0xFF);
      controllo |= static_cast<unsigned char>(1u << bit);
      for (size_t k = 0; k < migliore; ++k) {
        // Must copy one byte at a time, moving wp along, so that an overlapping source sees the
        // bytes just written, as in the simulation above.
        diz[wp] = diz[(offMigliore + k) & 4095];
        wp = (wp + 1) & 4095;
      }
      i += migliore;
    } else {
      gruppo += dati[i];
      diz[wp] = static_cast<unsigned char>(dati[i]);
      wp = (wp + 1) & 4095;
      ++i;
    }
    if (++bit == 8) chiudiGruppo();
  }
  if (marcaFine) {
    // The end marker is a reference whose offset equals the write position. For empty input that
    // is 207, or 0x0CF, stored as 0C F0.
    const unsigned ref = static_cast<unsigned>(wp << 4);
    gruppo += static_cast<char>(ref >> 8);
    gruppo += static_cast<char>(ref & 0xFF);
    controllo |= static_cast<unsigned char>(1u << bit);
    // The loop flushes at eight tokens, so at most seven bits are in use here and the marker
    // always fits in the current group.
    ++bit;
  }
  if (bit > 0) chiudiGruppo();
  std::string s;
  // The size field counts what follows it: the other 12 header bytes and the body. In the first
  // example below, 49 bytes in total give 45, or 0x2d.
  Le32(s, static_cast<uint32_t>(corpo.size() + 12));
  Le32(s, static_cast<uint32_t>(dati.size()));
  s += "LZFu";
  // The checksum is left at zero, so the round trips rely on a reader that does not reject a
  // mismatch.
  Le32(s, 0);
  return s + corpo;
}

TEST(WRtf, EsempiDelFormato) {
  // The two worked examples of the compressed RTF format, checked by hand.
  const std::string semplice =
      Byte({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7,
            0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20,
            0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f,
            0xa0});
  // Control byte 03 marks two references: 000a copies 12 bytes from offset 0, "{\rtf1\ansi\", and
  // 0072 copies "ansi" from offset 7. The final 0fa0 points at 250, which is 207 plus the 43 bytes
  // written.
  EXPECT_EQ(WRtf::Decomprimi(semplice), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
  // A reference that reads the bytes it is writing: "WXYZ" repeated.
  const std::string ripetuto = Byte({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2,
                                     0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e,
                                     0x7d, 0x01, 0x0e, 0xb0});
  // Reference 0d6e means offset 214 and length 16. Only four bytes exist there when the copy
  // starts at 218, so the rest come from the copy itself.
  EXPECT_EQ(WRtf::Decomprimi(ripetuto), "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}");
}

// Fifteen bytes are one short of a header. Sixteen pass the length check and fail on the type, and
// "lzfu" shows that the type is compared with its case.
TEST(WRtf, IntestazioniErrate) {
  struct Caso {
    std::string in, messaggio;
  } casi[] = {
      {std::string(15, 'x'), "RTF compresso troppo corto"},
      {"", "RTF compresso troppo corto"},
      {std::string(16, '\0'), "RTF compresso: tipo sconosciuto"},
      {std::string(8, '\0') + "lzfu" + std::string(4, '\0'), "RTF compresso: tipo sconosciuto"},
  };
  for (const auto& k : casi) {
    try {
      (void)WRtf::Decomprimi(k.in);
      // Without this a call that returns normally would let the case pass. It does not end the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "no failure for " << k.messaggio;
    } catch (const WFormatoNonValido& e) {
      EXPECT_EQ(e.Messaggio(), k.messaggio);
    }
  }
}

// "MELA" marks data stored uncompressed. The raw size caps the result, while the compressed size
// of 0 has no effect here.
TEST(WRtf, Mela) {
  std::string s;
  Le32(s, 0);
  Le32(s, 100);
  s += "MELA";
  Le32(s, 0);
  EXPECT_EQ(WRtf::Decomprimi(s + "abc"), "abc");  // raw size beyond the data: only what is there
  std::string t;
  Le32(t, 0);
  Le32(t, 2);
  t += "MELA";
  Le32(t, 0);
  EXPECT_EQ(WRtf::Decomprimi(t + "abc"), "ab");
  std::string u;
  Le32(u, 0);
  // An unsigned reading would behave like the 100 above and return "abc". The empty result pins
  // the signed one, -1.
  Le32(u, 0xFFFFFFFF);  // negative
  u += "MELA";
  Le32(u, 0);
  EXPECT_EQ(WRtf::Decomprimi(u + "abc"), "");
}

TEST(WRtf, AndataERitorno) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 g(7);
  std::vector<std::string> testi = {
      "",
      "a",
      "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\par ciao\\par}",
      std::string(5000, 'q'),
  };
  std::string casuale;
  // The literal has 14 characters and its terminator, so the remainder of 15 also draws zero
  // bytes. At 20000 bytes the 4096-byte dictionary wraps several times.
  for (int i = 0; i < 20000; ++i) casuale += "{}\\abcdefgh \r\n"[g() % 15];
  testi.push_back(casuale);
  std::string binario;
  for (int i = 0; i < 3000; ++i) binario += static_cast<char>(g());
  testi.push_back(binario);
  for (const auto& t : testi) EXPECT_EQ(WRtf::Decomprimi(Comprimi(t)), t) << t.size();
}

TEST(WRtf, FlussiTroncatiEFineAnticipata) {
  const std::string testo = "{\\rtf1 Lorem ipsum dolor sit amet, lorem ipsum dolor sit amet}";
  const std::string c = Comprimi(testo);
  // Every truncation gives a prefix of the text, never a failure.
  for (size_t n = 16; n < c.size(); ++n) {
    const std::string r = WRtf::Decomprimi(c.substr(0, n));
    EXPECT_EQ(r, testo.substr(0, r.size())) << n;
  }
  // A declared size shorter than the data ends it there; below 13 there is no data at all.
  std::string corto = c;
  corto[0] = 12;
  corto[1] = corto[2] = corto[3] = 0;
  EXPECT_EQ(WRtf::Decomprimi(corto), "");
  // Without an end marker the data simply runs out.
  EXPECT_EQ(WRtf::Decomprimi(Comprimi(testo, false)), testo);
  // The end marker stops the stream even when more input follows.
  std::string dopo = c + std::string("\x00zzzzzzzz", 9);
  // The declared size must take in the nine appended bytes. Otherwise it would stop the reader
  // first and the end marker would go untested.
  const uint32_t n = static_cast<uint32_t>(dopo.size() - 4);
  std::memcpy(dopo.data(), &n, 4);
  EXPECT_EQ(WRtf::Decomprimi(dopo), testo);
}

TEST(WRtf, Origine) {
  EXPECT_EQ(WRtf::Html("{\\rtf1\\ansi\\fromhtml1 \\deff0{\\*\\htmltag64 <p>}ciao{\\*\\htmltag72 </p>}}"),
            std::optional<std::string>("<p>ciao</p>"));
  EXPECT_EQ(WRtf::Html("{\\rtf1\\ansi\\fromtext \\deff0 ciao}"), std::nullopt);
  // The marker counts only in the header, before any text.
  EXPECT_EQ(WRtf::Html("{\\rtf1\\ansi\\deff0 ciao \\fromhtml1}"), std::nullopt);
  EXPECT_EQ(WRtf::Html("{\\rtf"), std::nullopt);
  EXPECT_EQ(WRtf::Html("{\\rtf2\\fromhtml1}"), std::nullopt);
  // Line breaks between header words are passed over; the tenth token is the last one looked at.
  EXPECT_TRUE(WRtf::Html("{\\rtf1\r\n\\ansi\r\n\\fromhtml1 x}").has_value());
  // "{" and "\\rtf1" are the first two tokens.
  EXPECT_TRUE(WRtf::Html("{\\rtf1\\a\\b\\c\\d\\e\\f\\g\\fromhtml1 x}").has_value());
  // Two opening tokens and seven words make \fromhtml1 the tenth token; the eighth word pushes it
  // to eleventh, out of reach.
  EXPECT_FALSE(WRtf::Html("{\\rtf1\\a\\b\\c\\d\\e\\f\\g\\h\\fromhtml1 x}").has_value());
}

TEST(WRtf, TestoSemplice) {
  struct Caso {
    const char* nome;
    std::string rtf, testo;
  } casi[] = {
      {"par and tab", "{\\rtf1 uno\\par due\\tab tre\\line quattro}", "uno\r\ndue\ttre\r\nquattro"},
      {"skipped destinations",
       "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\stylesheet{x}}{\\*\\generator y;}"
       "{\\pict 0a0b}{\\field{\\*\\fldinst HYPERLINK \"u\"}{\\fldrslt visibile}}fine}",
       "visibilefine"},
      {"hex under the default code page", "{\\rtf1 caff\\'e8}", "caffè"},
      {"hex after ansicpg1251", "{\\rtf1\\ansi\\ansicpg1251 \\'e8}", "и"},
      {"u with fallback", "{\\rtf1 \\u8364?x}", "€x"},
      {"uc0 keeps the question mark", "{\\rtf1\\uc0 \\u8364?}", "€?"},
      {"uc2 skips a hex escape and a char", "{\\rtf1\\uc2 \\u8364\\'80?x}", "€x"},
      {"negative u", "{\\rtf1 \\u-3913 ?}", "\uF0B7"},
      {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\U0001F600"},
      {"fcharset font", "{\\rtf1{\\fonttbl{\\f1\\fcharset204 Arial Cyr;}}\\f1 \\'c4\\'e0}", "Да"},
      {"cpg font", "{\\rtf1{\\fonttbl{\\f2\\cpg1253 Greek;}}\\f2 \\'e1}", "α"},
      {"font without charset uses the default", "{\\rtf1\\ansicpg1250{\\fonttbl{\\f0 A;}}\\f0 \\'9a}", "š"},
      {"group restores the code page", "{\\rtf1{\\fonttbl{\\f1\\fcharset204 C;}}{\\f1 \\'e8}\\'e8}", "иè"},
      {"escaped characters", "{\\rtf1 a\\{b\\}c\\\\d}", "a{b}c\\d"},
      {"symbols", "{\\rtf1 a\\~b\\-c\\_d\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote}",
       "a\u00A0bc\u00ADd—–•‘’“”"},
      {"unmatched braces", "}}{\\rtf1 a}}b{", "ab"},
      {"bad hex escape", "{\\rtf1 a\\'zzb}", "a'zzb"},
      {"unknown star group", "{\\rtf1{\\*\\unknownword secret}ok}", "ok"},
      {"trailing backslash", "{\\rtf1 a\\", "a\\"},
      {"line break control symbol", "{\\rtf1 a\\\nb}", "a\r\nb"},
      {"unknown code page falls back to Latin-1", "{\\rtf1\\ansicpg99999 \\'e8}", "è"},
  };
  // With false the RTF is read as plain text, without unwrapping embedded HTML.
  for (const auto& k : casi) EXPECT_EQ(WRtf::Estrai(k.rtf, false), k.testo) << k.nome;
}

TEST(WRtf, HtmlIncapsulato) {
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
      "{\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}\\htmlrtf {\\f0 solo rtf}\\htmlrtf0 "
      "{\\*\\htmltag64 <p>}caff\\'e8\\~e {\\*\\htmltag84 &amp;}\\htmlrtf &\\htmlrtf0 "
      "{\\*\\htmltag72 </p>}\\htmlrtf \\par\\htmlrtf0 {\\*\\htmltag58 </body>}}";
  // Text between \htmlrtf and \htmlrtf0 is dropped, since the htmltag groups already carry its
  // HTML form, and \~ becomes an entity.
  EXPECT_EQ(WRtf::Html(rtf), std::optional<std::string>("<html><body><p>caffè&nbsp;e &amp;</p></body>"));
  // The plain reading keeps both forms, hence "&amp;" followed by "&", and \~ stays a real
  // no-break space.
  EXPECT_EQ(WRtf::Estrai(rtf, false), "<html><body>solo rtf<p>caffè\u00A0e &amp;&</p>\r\n</body>");
}

TEST(WRtf, CodePagine) {
  // Pairs of font charset and Windows code page. Charsets 0 and 2 both lead to 1252.
  const std::pair<int, int> tabella[] = {{77, 10000}, {128, 932}, {129, 949}, {134, 936}, {136, 950},
                                          {161, 1253}, {162, 1254}, {163, 1258}, {177, 1255}, {178, 1256},
                                          {186, 1257}, {204, 1251}, {222, 874},  {238, 1250}, {0, 1252},
                                          {2, 1252}};
  for (auto [cs, cp] : tabella) EXPECT_EQ(WRtf::CodePagina(cs), cp) << cs;
  // Multi-byte code pages through ICU.
  EXPECT_EQ(WRtf::Estrai("{\\rtf1\\ansicpg932 \\'82\\'a0}", false), "あ");
  EXPECT_EQ(WRtf::Estrai("{\\rtf1\\ansicpg936 \\'c4\\'e3}", false), "你");
  EXPECT_EQ(WRtf::Estrai("{\\rtf1\\ansicpg949 \\'b0\\'a1}", false), "가");
  // The second byte, 0x41, is also ASCII "A". The two escapes must be joined before conversion or
  // the character would split.
  EXPECT_EQ(WRtf::Estrai("{\\rtf1\\ansicpg950 \\'a7\\'41}", false), "你");
  EXPECT_EQ(WRtf::Estrai("{\\rtf1{\\fonttbl{\\f0\\fcharset77 M;}}\\f0 \\'8e}", false), "é");
  EXPECT_EQ(WRtf::Estrai("{\\rtf1{\\fonttbl{\\f0\\fcharset222 T;}}\\f0 \\'a1}", false), "ก");
}

}  // namespace
