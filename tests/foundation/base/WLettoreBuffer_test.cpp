// The shared line-reading core: both line-end rules and both limit rules, every input fed whole and
// in small chunks (the results must agree), exact byte counts from the same buffer, and the end of
// the source with and without a last unterminated line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/WLettoreBuffer.h"

namespace {

// A source over a string that hands out at most `pezzo` bytes per read (0: as many as fit).
WLettoreBuffer::Fonte Fonte(std::string dati, size_t pezzo, int* letture = nullptr) {
  auto pos = std::make_shared<size_t>(0);
  return [dati = std::move(dati), pezzo, pos, letture](std::span<uint8_t> buf, std::stop_token) {
    size_t n = std::min(buf.size(), dati.size() - *pos);
    if (pezzo) n = std::min(n, pezzo);
    std::memcpy(buf.data(), dati.data() + *pos, n);
    *pos += n;
    if (letture) ++*letture;
    return n;
  };
}

// Every line until the end, "!" + the rest at the end, "#" for a line past the limit.
std::vector<std::string> Righe(const std::string& dati, size_t pezzo, WRegoleRighe regole, size_t buffer = 8) {
  WLettoreBuffer l(Fonte(dati, pezzo), buffer, regole);
  std::vector<std::string> r;
  std::string riga;
  for (;;) {
    auto e = l.LeggiRiga(riga);
    if (e == WLettoreBuffer::Esito::Riga) {
      r.push_back(riga);
      continue;
    }
    r.push_back(e == WLettoreBuffer::Esito::Fine ? "!" + riga : "#");
    return r;
  }
}

using V = std::vector<std::string>;

struct CasoLettore {
  const char* nome;
  std::string dati;
  WRegoleRighe regole;
  V atteso;
};

TEST(LettoreBuffer, RegoleDiFineRigaELimiti) {
  const WRegoleRighe lf{WFineRiga::Lf, 10, false};
  const WRegoleRighe crlf{WFineRiga::CrLf, 10, false};
  const WRegoleRighe lfLargo{WFineRiga::Lf, 10, true};
  const CasoLettore casi[] = {
      {"LF: CR LF e LF soli", "a\r\nb\nc", lf, {"a", "b", "!c"}},
      {"LF: un CR solo resta nella riga", "x\ry\n\r\n", lf, {"x\ry", "", "!"}},
      {"LF: righe vuote e fine pulita", "\n\n", lf, {"", "", "!"}},
      {"CrLf: CR LF, LF e CR soli", "a\r\nb\nc\rd\r\r\n", crlf, {"a", "b", "c", "d", "", "!"}},
      {"CrLf: CR finale, poi fine", "a\r", crlf, {"a", "!"}},
      {"limite: 10 byte passano, 11 no", "0123456789\r\n0123456789a\n", lf, {"0123456789", "#"}},
      {"limite: senza fine riga", "0123456789abcdef", lf, {"#"}},
      {"limite largo: la riga finisce nel blocco", "0123456789abc\n", lfLargo, {"0123456789abc", "!"}},
      {"limite largo: oltre prima di riempire", std::string(100, 'z') + "\n", lfLargo, {"#"}},
  };
  for (const auto& c : casi) {
    // The generous rule lets a line run one buffer past the limit: only whole reads show it.
    for (size_t pezzo : c.regole.SoloPrimaDiRiempire ? std::vector<size_t>{0} : std::vector<size_t>{0, 1, 2, 3, 7}) {
      EXPECT_EQ(Righe(c.dati, pezzo, c.regole, c.regole.SoloPrimaDiRiempire ? 64 : 8), c.atteso)
          << c.nome << ", pezzi da " << pezzo;
    }
  }
}

// Exact counts copied into a span (Preleva) or appended to a vector (PrelevaIn): the same bytes,
// the LF of a CR line end passed over even when it comes in the next read.
TEST(LettoreBuffer, ByteEsattiDopoLeRighe) {
  for (const bool inVettore : {false, true})
  for (size_t pezzo : {0, 1, 3}) {
    SCOPED_TRACE(inVettore ? "PrelevaIn" : "Preleva");
    WLettoreBuffer l(Fonte("CIAO\r\n12345\r\nfine\r\n", pezzo), 4, WRegoleRighe{WFineRiga::CrLf, 100, false});
    std::string riga;
    ASSERT_EQ(l.LeggiRiga(riga), WLettoreBuffer::Esito::Riga);
    EXPECT_EQ(riga, "CIAO");
    std::string byte;
    uint8_t b[3];
    std::vector<uint8_t> v = {'>'};
    while (byte.size() < 5) {
      size_t n = 0;
      if (inVettore) {
        const size_t prima = v.size();
        n = l.PrelevaIn(v, std::min<size_t>(3, 5 - byte.size()));
        ASSERT_EQ(v.size(), prima + n);
        byte.assign(v.begin() + 1, v.end());
      } else {
        n = l.Preleva(std::span(b, std::min<size_t>(sizeof b, 5 - byte.size())));
        byte.append(reinterpret_cast<char*>(b), n);
      }
      ASSERT_GT(n, 0u);
    }
    EXPECT_EQ(byte, "12345") << pezzo;
    ASSERT_EQ(l.LeggiRiga(riga), WLettoreBuffer::Esito::Riga);
    EXPECT_EQ(riga, "") << pezzo;
    ASSERT_EQ(l.LeggiRiga(riga), WLettoreBuffer::Esito::Riga);
    EXPECT_EQ(riga, "fine") << pezzo;
    EXPECT_EQ(inVettore ? l.PrelevaIn(v, 3) : l.Preleva(std::span(b, 3)), 0u);
    EXPECT_TRUE(l.FineFonte());
  }
}

TEST(LettoreBuffer, SvuotaEInAttesa) {
  int letture = 0;
  WLettoreBuffer l(Fonte("uno\r\ndue\r\ntre\r\n", 0, &letture), 64, WRegoleRighe{WFineRiga::CrLf, 100, false});
  std::string riga;
  ASSERT_EQ(l.LeggiRiga(riga), WLettoreBuffer::Esito::Riga);
  EXPECT_EQ(letture, 1);
  EXPECT_EQ(l.InAttesa(), 10u);
  l.Svuota();
  EXPECT_EQ(l.InAttesa(), 0u);
  EXPECT_EQ(l.LeggiRiga(riga), WLettoreBuffer::Esito::Fine);
  EXPECT_EQ(riga, "");
}

}  // namespace
