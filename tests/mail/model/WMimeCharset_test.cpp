/*
 * Checks how mail bytes become UTF-8 text and how the two transfer encodings are undone. Trova
 * resolves a charset label as mail writes it and Decodifica converts accordingly; when the label
 * is unknown, or the bytes contradict a UTF-8 label, the text is guessed from the bytes. The
 * Base64 and quoted-printable decoders are expected to return what they can from damaged input.
 * The last test runs the conversion on several threads at once.
 */
#include "mail/model/WMimeCharset.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>


namespace {

std::string B(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(WMimeCharset, IndovinaEDecodifica) {
  struct Caso {
    const char* nome;
    std::string byte;
    const char* charset;
    std::string atteso;
  } casi[] = {
      {"utf-8 valido", "\xC3\xA8", "", "\xC3\xA8"},
      {"byte singolo come 1252", "\xE8", "", "\xC3\xA8"},
      {"1252 etichettato utf-8", "caf\xE9 \x80", "utf-8", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"latin-1 vero", "caf\xE9 \x80", "iso-8859-1", "caf\xC3\xA9 \xC2\x80"},
      {"alias latin1", "\xE9", "Latin1", "\xC3\xA9"},
      {"UTF8 maiuscolo", "\xC3\xA8", "UTF8", "\xC3\xA8"},
      {"tra virgolette", "\xC3\xA8", "\"utf-8\"", "\xC3\xA8"},
      {"suffisso di lingua", "\xC3\xA8", "utf-8*en", "\xC3\xA8"},
      {"unknown-8bit indovina", "\xE8", "unknown-8bit", "\xC3\xA8"},
      {"x-user-defined indovina", "\xC3\xA8", "x-user-defined", "\xC3\xA8"},
      {"charset sconosciuto indovina", "\xE8", "x-non-esiste", "\xC3\xA8"},
      {"koi8-r", "\xC1", "koi8-r", "\xD0\xB0"},
      {"iso-8859-15 euro", "\xA4", "ISO-8859-15", "\xE2\x82\xAC"},
      {"windows-1250", "\x9A", "windows-1250", "\xC5\xA1"},
      {"shift_jis", "\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
      {"gb2312 via alias", "\xC4\xE3", "gb2312", "\xE4\xBD\xA0"},
      {"bom utf-8 resta", "\xEF\xBB\xBFx", "", "\xEF\xBB\xBFx"},
      {"surrogato non valido", "\xED\xA0\x80", "", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"1252 non definiti", "\x81\x8D", "windows-1252", "\xC2\x81\xC2\x8D"},
      {"vuoto", "", "utf-8", ""},
  };
  // Guessing takes valid UTF-8 as it is and reads the rest as Windows-1252, so 80 becomes the euro
  // sign under a wrong utf-8 label but stays the control U+0080 under iso-8859-1. ED A0 80 would
  // encode a surrogate, which UTF-8 forbids, so its three bytes become three characters.
  for (const auto& c : casi)
    EXPECT_EQ(WMimeCharset::Decodifica(c.byte, c.charset), c.atteso) << c.nome;
  EXPECT_EQ(WMimeCharset::Indovina(std::string_view("\xE8")), "\xC3\xA8");
}

TEST(WMimeCharset, Trova) {
  // Blank labels and placeholders such as unknown resolve to nothing, like a name that does not
  // exist; Decodifica then guesses from the bytes.
  EXPECT_FALSE(WMimeCharset::Trova("").has_value());
  EXPECT_FALSE(WMimeCharset::Trova("   ").has_value());
  EXPECT_FALSE(WMimeCharset::Trova("unknown").has_value());
  EXPECT_FALSE(WMimeCharset::Trova("default").has_value());
  EXPECT_FALSE(WMimeCharset::Trova("no-such-charset").has_value());
  EXPECT_EQ(WMimeCharset::Trova("UTF8")->Genere, WCharset::Tipo::Utf8);
  EXPECT_EQ(WMimeCharset::Trova("unicode-1-1-utf-8")->Genere, WCharset::Tipo::Utf8);
  // Quotes are stripped and the language suffix after the asterisk is cut before the lookup.
  EXPECT_EQ(WMimeCharset::Trova("'utf-8*it'")->Genere, WCharset::Tipo::Utf8);
  EXPECT_EQ(WMimeCharset::Trova("cp1252")->Genere, WCharset::Tipo::Windows1252);
  EXPECT_EQ(WMimeCharset::Trova("iso_8859-1")->Genere, WCharset::Tipo::Latin1);
  EXPECT_EQ(WMimeCharset::Trova("us-ascii")->Genere, WCharset::Tipo::Ascii);
  EXPECT_TRUE(WMimeCharset::Trova("ISO-2022-JP").has_value());
  EXPECT_TRUE(WMimeCharset::Trova("big5").has_value());
  EXPECT_EQ(WMimeCharset::Trova("latin-1"), WMimeCharset::Trova("ISO-8859-1"));
}

// The four charsets answered without ICU's alias table carry the canonical names ICU gives them,
// and equal what ICU answers for another alias of theirs.
TEST(WMimeCharset, NotiComeIcu) {
  const struct {
    const char* nome;
    const char* alias;  // another name ICU resolves to the same charset
    WCharset::Tipo genere;
  } casi[] = {
      {"UTF-8", "ibm-1208", WCharset::Tipo::Utf8},
      {"us-ascii", "ANSI_X3.4-1968", WCharset::Tipo::Ascii},
      {"ISO-8859-1", "ISO_8859-1:1987", WCharset::Tipo::Latin1},
      {"Windows-1252", "cp1252", WCharset::Tipo::Windows1252},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto noto = WMimeCharset::Trova(c.nome);
    const auto perAlias = WMimeCharset::Trova(c.alias);
    ASSERT_TRUE(noto && perAlias);
    UErrorCode e = U_ZERO_ERROR;
    const char* icu = ucnv_getCanonicalName(c.nome, "IANA", &e);
    ASSERT_TRUE(U_SUCCESS(e) && icu);
    EXPECT_STREQ(noto->Nome, icu);
    EXPECT_EQ(noto->Genere, c.genere);
    EXPECT_EQ(*noto, *perAlias);
  }
}

TEST(WMimeDecoder, Base64) {
  const char* pulito = "VGhlIHF1aWNrIGJyb3duIGZveA==";
  const struct {
    const char* nome;
    const char* testo;
  } varianti[] = {
      {"pulito", pulito},
      {"a capo", "VGhlIHF1aWNr\r\nIGJyb3duIGZveA==\r\n"},
      {"spazi", "VGhl IHF1 aWNr IGJy b3du IGZv eA=="},
      {"senza uguali", "VGhlIHF1aWNrIGJyb3duIGZveA"},
      {"spazzatura", "VGhl*IHF1~aWNr\x01IGJyb3duIGZveA"},
  };
  // Characters outside the alphabet are skipped and missing padding is tolerated, so the variants
  // decode to the same 19 bytes.
  for (const auto& v : varianti)
    EXPECT_EQ(B(WMimeDecoder::Base64(v.testo, strlen(v.testo))), "The quick brown fox") << v.nome;
  // Six characters carry 36 bits: four bytes, and the last four bits are dropped.
  EXPECT_EQ(B(WMimeDecoder::Base64("QUJDRE", 6)), "ABCD");
  EXPECT_EQ(B(WMimeDecoder::Base64("QUJDR", 5)), "ABC");  // a lone fifth character carries no byte
  EXPECT_EQ(B(WMimeDecoder::Base64("QQ==QUJD", 8)), "A");  // text after the first "=" is ignored
  // A null pointer is accepted when the length is zero.
  EXPECT_TRUE(WMimeDecoder::Base64(nullptr, 0).empty());
  EXPECT_TRUE(WMimeDecoder::Base64("", 0).empty());
}

TEST(WMimeDecoder, QuotedPrintable) {
  const struct {
    const char* nome;
    std::string testo;
    bool intestazione;
    std::string atteso;
  } casi[] = {
      {"3D maiuscolo", "a=3Db", false, "a=b"},
      {"3d minuscolo", "a=3db", false, "a=b"},
      {"a capo morbido crlf", "ab=\r\ncd", false, "abcd"},
      {"a capo morbido lf", "ab=\ncd", false, "abcd"},
      {"a capo morbido con spazi", "ab= \t\r\ncd", false, "abcd"},
      {"uguale finale", "abc=", false, "abc"},
      {"uguale spazio lettera", "a= b", false, "a= b"},
      {"uguale non esadecimale", "a=zz", false, "a=zz"},
      {"una cifra finale", "a=4", false, "a=4"},
      {"sottolineato in intestazione", "a_b", true, "a b"},
      {"sottolineato nel corpo", "a_b", false, "a_b"},
      {"righe e spazi finali copiati", "a \r\nb\t", false, "a \r\nb\t"},
      {"vuoto", "", false, ""},
  };
  // An equals sign that starts neither a soft line break nor two hex digits is kept as written:
  // a=zz, a=4 and "a= b" come out unchanged, while one that is the very last character is dropped.
  // The underscore means a space only in the header form.
  for (const auto& c : casi)
    EXPECT_EQ(B(WMimeDecoder::QuotedPrintable(c.testo.data(), c.testo.size(), c.intestazione)), c.atteso)
        << c.nome;
}

}  // namespace

#include <thread>

namespace {

// Converters are cached per thread: concurrent decoding under many charsets gives every thread the
// same results as one thread alone.
TEST(WMimeCharset, ThreadConcorrenti) {
  const std::pair<std::string, const char*> casi[] = {
      {"\xC1\xC2", "koi8-r"}, {"\x82\xA0", "shift_jis"}, {"\xA4", "iso-8859-15"},
      {"\x9A", "windows-1250"}, {"\xC4\xE3", "gb2312"}, {"\xE8", "utf-8"}};
  std::vector<std::string> attesi;
  for (const auto& [b, cs] : casi) attesi.push_back(WMimeCharset::Decodifica(b, cs));
  std::vector<std::thread> fili;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> errori(8, 0);
  // t is captured by value because the loop changes it while threads run; the vectors, captured by
  // reference, outlive the threads because these are joined below.
  for (int t = 0; t < 8; ++t)
    fili.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Starting at t shifts the threads against each other: neighbouring threads use different
        // charsets at the same step, and each thread changes charset at every iteration.
        const size_t k = static_cast<size_t>(i + t) % std::size(casi);
        if (WMimeCharset::Decodifica(casi[k].first, casi[k].second) != attesi[k]) ++errori[static_cast<size_t>(t)];
      }
    });
  // The counters may be read only after the join, and the assertions run on the test's own thread.
  for (auto& f : fili) f.join();
  for (int e : errori) EXPECT_EQ(e, 0);
}

}  // namespace
