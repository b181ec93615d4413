// Reading the update list: kinds checked strictly, invalid packages skipped, addresses resolved.

#include "net/aggiornamenti/WElencoAggiornamenti.h"

#include <gtest/gtest.h>

namespace welencoaggiornamenti_test {

const std::string kBase = "https://example.test/velastro/aggiornamenti.json";
// Upper case on purpose: the parsed package is expected to hold the same 64 digits in lower case.
const std::string kSha(64, 'A');

std::string Pacchetto(const std::string& url, const std::string& piattaforma, const std::string& sha, const std::string& byte) {
  // Each argument goes in as raw JSON, so callers supply the quotes themselves and can also pass
  // null, 1.5 or a number too large.
  return R"({"url": )" + url + R"(, "piattaforma": )" + piattaforma + R"(, "sha256": )" + sha + R"(, "byte": )" + byte + "}";
}

TEST(WElencoAggiornamenti, ElencoIntero) {
  // Nine packages, each odd one carrying a single defect and a platform name that tells which, so
  // a wrongly kept entry is easy to recognise.
  std::string doc = R"({"versione": "v1.2.0-beta.3", "data": "2026-03-01T10:00:00+02:00", "extra": [1],
    "note": {"it": "novita'", "EN": "news", "en": "more news", "fr": null},
    "pacchetti": [)" +
                    Pacchetto(R"("velastro-linux-x64.tar.gz")", R"("linux-x64")", "\"" + kSha + "\"", "1000") + "," +
                    Pacchetto(R"("../altro/v.zip")", R"("linux-arm64")", "\"" + kSha + "\"", "5") + "," +
                    Pacchetto(R"("ftp://example.test/v.tar.gz")", R"("ftp")", "\"" + kSha + "\"", "5") + "," +
                    Pacchetto(R"("file:///srv/v.tar.gz")", R"("file")", "\"" + kSha + "\"", "5") + "," +
                    Pacchetto(R"("a")", R"("corto")", "\"" + kSha.substr(1) + "\"", "5") + "," +
                    Pacchetto(R"("a")", R"("zero")", "\"" + kSha + "\"", "0") + "," +
                    Pacchetto(R"("a")", R"("frazione")", "\"" + kSha + "\"", "1.5") + "," +
                    Pacchetto(R"("a")", R"("enorme")", "\"" + kSha + "\"", "9223372036854775808") + "," +
                    Pacchetto(R"(null)", R"("senza-url")", "\"" + kSha + "\"", "5") + R"(]})";
  auto e = WElencoAggiornamenti::Analizza(doc, kBase);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Versione.ToString(), "1.2.0-beta.3");
  ASSERT_TRUE(e->Data.has_value());
  EXPECT_EQ(e->Data->Tipo, WTipoData::Utc);
  // 10:00 at +02:00 becomes 08:00 UTC.
  EXPECT_EQ(e->Data->Ticks, WTempo::Ticks({2026, 3, 1, 8, 0, 0, 0}));
  // Left are the two relative addresses and the file one. Dropped are the ftp scheme, the 63-digit
  // hash, the sizes 0, 1.5 and 9223372036854775808 (one above the signed 64-bit maximum), and the
  // null address.
  ASSERT_EQ(e->Pacchetti.size(), 3u);
  EXPECT_EQ(e->Pacchetti[0], (WPacchettoAggiornamento{"linux-x64", "https://example.test/velastro/velastro-linux-x64.tar.gz",
                                                      std::string(64, 'a'), 1000}));
  // The list's own file name is removed first, then ".." climbs out of velastro.
  EXPECT_EQ(e->Pacchetti[1].Url, "https://example.test/altro/v.zip");
  EXPECT_EQ(e->Pacchetti[2].Url, "file:///srv/v.tar.gz");
  // The lookup ignores case and returns a pointer into the list's own vector, so the result is
  // usable only while the list lives.
  EXPECT_EQ(e->Per("LINUX-ARM64"), &e->Pacchetti[1]);
  EXPECT_EQ(e->Per("windows"), nullptr);
  EXPECT_EQ(e->NotePer("it"), "novita'");
  EXPECT_EQ(e->NotePer("En"), "more news");  // a later member of the same name ignoring case replaces it
  // A null note counts as present and empty, so it does not fall back to English as the absent
  // "de" does.
  EXPECT_EQ(e->NotePer("fr"), "");
  EXPECT_EQ(e->NotePer("de"), "more news");
}

TEST(WElencoAggiornamenti, DocumentiRifiutatiEAccettati) {
  struct Caso {
    std::string doc;
    bool accettato;
    size_t pacchetti;
  };
  // The line between tolerated and refused: a note, date or package list of an unusable form is
  // dropped when it is a string, an object or null as shown, while a wrong kind deeper inside, or
  // a number for the date, rejects the whole document. The version is required, and trailing
  // commas and comments are not accepted.
  const Caso casi[] = {
      {R"({"versione": "1.0"})", true, 0},
      {R"({"versione": "1.0", "pacchetti": {"url": "x"}})", true, 0},
      {R"({"versione": "1.0", "note": "testo", "data": "ieri"})", true, 0},
      {R"({"versione": "1.0", "data": null, "note": null, "pacchetti": null})", true, 0},
      {R"({"versione": "versione"})", false, 0},
      {R"({"versione": null})", false, 0},
      {R"({"versione": 1})", false, 0},
      {R"({})", false, 0},
      {R"(["1.0"])", false, 0},
      {R"({"versione": "1.0",})", false, 0},
      {R"({"versione": "1.0"} // x)", false, 0},
      {R"({"versione": "1.0", "data": 20260301})", false, 0},
      {R"({"versione": "1.0", "note": {"it": 3}})", false, 0},
      {R"({"versione": "1.0", "pacchetti": [3]})", false, 0},
      {R"({"versione": "1.0", "pacchetti": [{"byte": "5"}]})", false, 0},
      {R"({"versione": "1.0", "pacchetti": [{"url": 5}]})", false, 0},
      // A pre-release names a cache folder: only letters, digits, '-' and '.'.
      {R"({"versione": "1.0.0-../../casa"})", false, 0},
      {R"({"versione": "1.0.0-rc/1"})", false, 0},
  };
  for (const auto& c : casi) {
    auto e = WElencoAggiornamenti::Analizza(c.doc, kBase);
    EXPECT_EQ(e.has_value(), c.accettato) << c.doc;
    // A refused document has no package list to count; the acceptance check above has already
    // reported any mismatch.
    if (e) {
      EXPECT_EQ(e->Pacchetti.size(), c.pacchetti) << c.doc;
    }
  }
  auto e = WElencoAggiornamenti::Analizza(R"({"versione": "1.0", "data": "2026-03-01", "note": {"IT": "ciao"}})", kBase);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Data.has_value());
  // A date without a time is read as midnight.
  EXPECT_EQ(e->Data->Ticks, WTempo::Ticks({2026, 3, 1, 0, 0, 0, 0}));
  // With neither French nor English present, the one note there is gets used.
  EXPECT_EQ(e->NotePer("fr"), "ciao");
  // Relative addresses need an absolute list address.
  auto r = WElencoAggiornamenti::Analizza(R"({"versione": "1", "pacchetti": [)" +
                                              Pacchetto(R"("v.tar.gz")", R"("x")", "\"" + kSha + "\"", "5") + "]}",
                                          "relativo.json");
  // The document itself is still accepted; the package is dropped because its address cannot be
  // made absolute.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Pacchetti.empty());
}

}  // namespace welencoaggiornamenti_test
