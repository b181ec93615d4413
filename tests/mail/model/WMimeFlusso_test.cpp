// The piecewise transfer decoding against the one-shot one: every cut of tricky inputs, one byte
// at a time, and random pieces of long bodies.

#include "mail/model/WMimeFlusso.h"

#include <gtest/gtest.h>

#include "mail/model/WMimeCharset.h"

namespace wmimeflusso_test {

// Gives the expected output that the pieces are compared with. A coding other than base64 and
// quoted-printable passes through unchanged, which is what the "7bit" case relies on.
std::string UnaVolta(const std::string& codifica, const std::string& s) {
  std::string out;
  if (codifica == "base64") WMimeDecoder::Base64In(out, s.data(), s.size());
  else if (codifica == "quoted-printable") WMimeDecoder::QuotedPrintableIn(out, s.data(), s.size(), false);
  else out = s;
  return out;
}

// The cuts are absolute offsets and must be non-decreasing and no greater than s.size(): t - da is
// unsigned, and substr throws past the end. Equal cuts feed an empty piece, so {2, 2} on "QUJD"
// sends "QU", "" and "JD". All calls append to one string, and Fine comes last because input may
// end in the middle of a group or escape.
std::string APezzi(const std::string& codifica, const std::string& s, const std::vector<size_t>& tagli) {
  WMimeFlusso f(codifica);
  std::string out;
  size_t da = 0;
  for (size_t t : tagli) {
    f.Aggiungi(std::string_view(s).substr(da, t - da), out);
    da = t;
  }
  f.Aggiungi(std::string_view(s).substr(da), out);
  f.Fine(out);
  return out;
}

}  // namespace wmimeflusso_test

TEST(WMimeFlusso, OgniTaglioComeLaDecodificaIntera) {
  namespace t = wmimeflusso_test;
  const std::vector<std::pair<std::string, std::string>> casi = {
      {"base64", "QUJD\r\nREVG\r\n"},
      {"base64", "QU*JD\r\nR\tE!V\r\nG=dopo Zm9v"},
      {"base64", "QUJDR"},
      {"base64", "QUJDRA"},
      {"base64", "QUJDREU="},
      {"base64", "Q\r\nU\r\nJ\r\nD\r\n"},
      {"base64", ""},
      {"quoted-printable", "perch=C3=A8 =\r\nsoft=3D\r\n"},
      {"quoted-printable", "=4=41= \r\n== =\r=ZZ=\r\nfine="},
      {"quoted-printable", "a=\n=4\n=\r\r\n= \t \r\nb=  "},
      {"quoted-printable", "= = = = =41=   x"},
      {"quoted-printable", "==41=\r"},
      {"quoted-printable", "riga senza fine =4"},
      {"7bit", "copiato =41 tale e quale\r\n"},
  };
  for (const auto& [codifica, s] : casi) {
    SCOPED_TRACE(codifica + ": " + s);
    const std::string atteso = t::UnaVolta(codifica, s);
    // With a == b, or a cut at either end, some of the three pieces are empty.
    for (size_t a = 0; a <= s.size(); ++a)
      for (size_t b = a; b <= s.size(); ++b) ASSERT_EQ(t::APezzi(codifica, s, {a, b}), atteso) << a << "," << b;
    std::vector<size_t> uno;
    for (size_t i = 1; i < s.size(); ++i) uno.push_back(i);
    EXPECT_EQ(t::APezzi(codifica, s, uno), atteso);
  }
}

TEST(WMimeFlusso, CorpiLunghiAPezziCasuali) {
  namespace t = wmimeflusso_test;
  // The fixed seed repeats the same sequence on each run, so the round number in a failure message
  // is enough to reproduce it.
  uint32_t seme = 5;
  auto caso = [&] {
    seme = seme * 1664525u + 1013904223u;
    return seme >> 8;
  };
  const std::string alfabeto = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n \t=0123456789ABCDEF*";
  for (int giro = 0; giro < 40; ++giro) {
    std::string s(2000 + caso() % 3000, ' ');
    // Index 65 is '\r', so even rounds draw letters, digits, "+/=" and '\r', while odd rounds add
    // '\n', blanks, '*' and more '=' signs.
    for (auto& c : s) c = alfabeto[caso() % (giro % 2 ? alfabeto.size() : 66)];
    for (const char* codifica : {"base64", "quoted-printable"}) {
      std::vector<size_t> tagli;
      for (size_t i = caso() % 50; i < s.size(); i += 1 + caso() % 300) tagli.push_back(i);
      ASSERT_EQ(t::APezzi(codifica, s, tagli), t::UnaVolta(codifica, s)) << codifica << " " << giro;
    }
  }
}
