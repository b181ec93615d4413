// The BER reader and DER writer: lengths, indefinite forms, constructed strings, identifiers, times
// and the limits that keep hostile input bounded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/smime/WDer.h"

namespace der_test {

WDerByte H(const std::string& hex) {
  WDerByte r;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    r.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return r;
}

TEST(Der, IndefiniteLengthsAndConstructedStrings) {
  // SEQUENCE (indefinite) { OCTET STRING constructed (indefinite) { "ab", { "c" } }, INTEGER 5 }
  const WDerByte b = H("3080" "2480" "04026162" "2480" "040163" "0000" "0000" "020105" "0000");
  WDerLettore r(b);
  WDerLettore s = r.Entra(WDerTag::Sequenza);
  EXPECT_TRUE(r.Fine());
  EXPECT_EQ(s.Stringa(WDerTag::Ottetti), (WDerByte{'a', 'b', 'c'}));
  EXPECT_EQ(s.InteroPiccolo(), 5);
  EXPECT_TRUE(s.Fine());
}

TEST(Der, MalformedInputThrowsTheReadersError) {
  const std::vector<std::string> casi = {
      "30",            // no length
      "3005020101",    // content shorter than the length
      "0480",          // indefinite primitive
      "3080020101",    // no end-of-contents
      "3085ffffffffff",  // length field too wide
      "06028180",      // OID truncated
  };
  for (const auto& c : casi) {
    const WDerByte b = H(c);
    EXPECT_THROW(
        {
          WDerLettore r(b);
          if (r.ProssimoTag() == WDerTag::Oid) {
            (void)r.Oid();
          } else if (r.ProssimoTag() == WDerTag::Ottetti) {
            (void)r.Stringa(WDerTag::Ottetti);
          } else {
            WDerLettore s = r.Entra(WDerTag::Sequenza);
            while (!s.Fine()) s.Salta();
          }
        },
        WDerException)
        << c;
  }
}

TEST(Der, DeepIndefiniteNestingIsRefusedWithoutRecursion) {
  WDerByte b;
  for (int i = 0; i < 100000; ++i) {
    b.push_back(0x30);
    b.push_back(0x80);
  }
  for (int i = 0; i < 100000; ++i) {
    b.push_back(0);
    b.push_back(0);
  }
  WDerLettore r(b);
  EXPECT_THROW(r.Salta(), WDerException);
  // Nested constructed strings deeper than the limit as well.
  WDerByte s;
  for (int i = 0; i < 200; ++i) {
    s.push_back(0x24);
    s.push_back(0x80);
  }
  for (int i = 0; i < 200; ++i) {
    s.push_back(0);
    s.push_back(0);
  }
  WDerLettore r2(s);
  EXPECT_THROW((void)r2.Stringa(WDerTag::Ottetti), WDerException);
}

TEST(Der, ObjectIdentifiersBothWays) {
  const std::vector<std::pair<std::string, std::string>> casi = {
      {"1.2.840.113549.1.7.2", "2a864886f70d010702"},
      {"2.16.840.1.101.3.4.1.42", "60864801650304012a"},
      {"1.3.14.3.2.26", "2b0e03021a"},
      {"2.999.3", "883703"},
  };
  for (const auto& [testo, hex] : casi) {
    EXPECT_EQ(WDerScrittore::CodificaOid(testo), H(hex)) << testo;
    WDerScrittore w;
    w.Oid(testo);
    const WDerByte b = w.Finito();
    WDerLettore r(b);
    EXPECT_EQ(r.Oid(), testo);
  }
}

TEST(Der, TimesReadAsUnixSeconds) {
  const std::vector<std::pair<std::string, int64_t>> casi = {
      {"170d3234303232393132333435365a", 1709210096},        // UTCTime 240229123456Z
      {"170d3439313233313233353935395a", 2524607999},        // 2049-12-31 23:59:59
      {"170d3530303130313030303030305a", -631152000},        // 1950-01-01
      {"180f32303330303130313030303030305a", 1893456000},    // GeneralizedTime 2030
  };
  for (size_t i = 0; i < casi.size(); ++i) {
    const WDerByte b = H(casi[i].first);
    WDerLettore r(b);
    EXPECT_EQ(r.Tempo(), casi[i].second) << casi[i].first;
  }
  WDerScrittore w;
  w.UtcTime(1709210096);
  EXPECT_EQ(w.Finito(), H("170d3234303232393132333435365a"));
}

TEST(Der, WriterSortsSetOfAndEncodesIntegers) {
  WDerScrittore w;
  w.Apri(WDerTag::Insieme);
  w.Intero(300);
  w.Intero(-1);
  w.Intero(0);
  w.InteroSenzaSegno(std::vector<uint8_t>{0x00, 0x80});
  w.ChiudiInsiemeOrdinato();
  EXPECT_EQ(w.Finito(), H("310e" "020100" "0201ff" "02020080" "0202012c"));
}

TEST(Der, LongLengths) {
  WDerScrittore w;
  w.Ottetti(std::vector<uint8_t>(300, 7));
  const WDerByte b = w.Finito();
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[1], 0x82);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(b[3], 0x2c);
  WDerLettore r(b);
  EXPECT_EQ(r.Stringa(WDerTag::Ottetti).size(), 300u);
}

}  // namespace der_test
