#include "mail/model/WMbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/WErrore.h"
#include "tests/mail/model/MboxProva.h"

namespace {

using velmboxprova::Crlf;
using velmboxprova::Leggi;
using velmboxprova::Tutti;

// A stream that hands out at most `passo` bytes per read, not seekable.
class FlussoAPezzi : public WMboxFlusso {
 public:
  FlussoAPezzi(std::string b, size_t passo) : b_(std::move(b)), passo_(passo) {}
  size_t Leggi(char* dove, size_t n) override {
    const size_t k = std::min({n, passo_, b_.size() - p_});
    std::memcpy(dove, b_.data() + p_, k);
    p_ += k;
    return k;
  }

 private:
  std::string b_;
  size_t passo_, p_ = 0;
};

const std::string kDue =
    "From a@b Mon Jan  1 00:00:00 2024\n"
    "Subject: uno\n"
    "\n"
    "corpo uno\n"
    "\n"
    "From c@d Tue Jan  2 00:00:00 2024\n"
    "Subject: due\n"
    "\n"
    "corpo due\n";

TEST(WMboxReader, DueMessaggiConPosizioni) {
  const auto v = Leggi(kDue);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Posizione, 0);
  EXPECT_EQ(v[0].Dati, "Subject: uno\r\n\r\ncorpo uno\r\n");
  EXPECT_EQ(v[1].Posizione, static_cast<int64_t>(kDue.find("From c@d")));
  EXPECT_EQ(v[1].Dati, "Subject: due\r\n\r\ncorpo due\r\n");
  // CR LF files give the same messages.
  const auto w = Leggi(Crlf(kDue));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Dati, v[0].Dati);
  EXPECT_EQ(w[1].Dati, v[1].Dati);
  EXPECT_EQ(w[1].Posizione, static_cast<int64_t>(Crlf(kDue).find("From c@d")));
}

TEST(WMboxReader, RipresaAlSecondoMessaggio) {
  const int64_t secondo = static_cast<int64_t>(kDue.find("From c@d"));
  const auto v = Leggi(kDue, secondo);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Posizione, secondo);
  EXPECT_EQ(v[0].Dati, "Subject: due\r\n\r\ncorpo due\r\n");

  // After the first message the reader has already scanned the "From " line of the second;
  // Consumati still points at that line, so a reader started there loses nothing.
  WMboxReader r(WMboxFlusso::Memoria(kDue));
  EXPECT_EQ(r.Consumati(), 0);
  ASSERT_TRUE(r.Prossimo().has_value());
  const int64_t fatto = r.Consumati();
  EXPECT_EQ(fatto, secondo);
  const auto ripresi = Leggi(kDue, fatto);
  ASSERT_EQ(ripresi.size(), 1u);
  EXPECT_EQ(ripresi[0], *r.Prossimo());
  EXPECT_FALSE(r.Prossimo().has_value());
  EXPECT_EQ(r.Consumati(), static_cast<int64_t>(kDue.size()));

  // Cancelled between messages: resuming at Consumati gives the rest, nothing twice.
  std::stop_source s;
  WMboxReader c(WMboxFlusso::Memoria(kDue));
  ASSERT_TRUE(c.Prossimo(s.get_token()).has_value());
  s.request_stop();
  EXPECT_THROW((void)c.Prossimo(s.get_token()), WAnnullato);
  EXPECT_EQ(c.Consumati(), secondo);
}

TEST(WMboxReader, CasiDiRighe) {
  struct Caso {
    const char* nome;
    std::string mbox;
    std::vector<std::string> messaggi;
  } casi[] = {
      {"unquoting one level",
       "From x\nA\n>From uno\n>>From due\n>>>From tre\n>Fromage\n>From\n", {"A\r\nFrom uno\r\n>From due\r\n>>From tre\r\n>Fromage\r\n>From\r\n"}},
      {"From after a non-empty line stays", "From x\nA\nFrom dentro\nB\n", {"A\r\nFrom dentro\r\nB\r\n"}},
      {"text before the first From is ignored", "spazzatura\nFrom: non delimita\n\nFrom x\nA\n", {"A\r\n"}},
      {"no From line", "Subject: x\n\ncorpo\n", {}},
      {"empty file", "", {}},
      {"last line without line feed", "From x\nA\nB", {"A\r\nB\r\n"}},
      {"two delimiters in a row: empty message skipped", "From x\nFrom y\nA\n", {"A\r\n"}},
      {"only the last empty line is removed", "From x\nA\n\n\n\nFrom y\nB\n", {"A\r\n\r\n\r\n", "B\r\n"}},
      {"\"From\" without space is not a delimiter", "From x\nA\n\nFrom\nB\n", {"A\r\n\r\nFrom\r\nB\r\n"}},
      {"one CR removed before LF", "From x\r\nA\r\r\nB\r\n", {"A\r\r\nB\r\n"}},
      {"message of one empty line", "From x\n\nFrom y\nB\n", {"\r\n", "B\r\n"}},
  };
  for (const auto& k : casi) {
    std::vector<std::string> letti;
    for (const auto& m : Leggi(k.mbox)) letti.push_back(m.Dati);
    EXPECT_EQ(letti, k.messaggi) << k.nome;
  }
}

TEST(WMboxReader, PezziPiccoliEGrandiDannoLoStessoRisultato) {
  // Lines that cross the 1 MiB block boundary, one of them several blocks long.
  std::string mbox = "From a\nX: " + std::string(WMboxReader::DimensioneBlocco - 20, 'a') + "\n\n" +
                     std::string(3 * WMboxReader::DimensioneBlocco + 7, 'b') + "\n\nFrom b\nY\n";
  const auto intero = Leggi(mbox);
  ASSERT_EQ(intero.size(), 2u);
  for (size_t passo : {size_t(1) << 20, size_t(4093), size_t(1)}) {
    if (passo == 1) mbox = "From a\n>From x\r\nA\n\nFrom b\nY";  // byte by byte on a short file
    WMboxReader a(WMboxFlusso::Memoria(mbox));
    WMboxReader b(std::make_unique<FlussoAPezzi>(mbox, passo));
    EXPECT_EQ(Tutti(a), Tutti(b)) << passo;
    EXPECT_EQ(a.Consumati(), static_cast<int64_t>(mbox.size()));
    EXPECT_EQ(b.Consumati(), static_cast<int64_t>(mbox.size()));
  }
}

TEST(WMboxReader, LimiteContatoSulMessaggio) {
  // The limit counts the message as built, CR LF line ends and the empty line before the next
  // delimiter included (it is removed only at the end): "A\r\nBB\r\n\r\n" is 9 bytes.
  for (size_t limite : {size_t(9), size_t(8)}) {
    WMboxReader r(WMboxFlusso::Memoria("From x\nA\nBB\n\nFrom y\nC\n"));
    r.Limite = limite;
    const auto v = Tutti(r);
    if (limite == 9) {
      ASSERT_EQ(v.size(), 2u);
      EXPECT_EQ(v[0].Dati, "A\r\nBB\r\n");
      EXPECT_EQ(r.Scartati(), 0);
    } else {
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0].Dati, "C\r\n");
      EXPECT_EQ(v[0].Posizione, 13);
      EXPECT_EQ(r.Scartati(), 1);
    }
  }
}

// A generated stream: a message of just over 200 MiB, then a small one.
class FlussoGrande : public WMboxFlusso {
 public:
  size_t Leggi(char* dove, size_t n) override {
    size_t k = 0;
    while (k < n && !(fase_ == 3)) {
      if (fase_ == 0) {
        const std::string_view t = "From grande\n";
        const size_t c = std::min(n - k, t.size() - p_);
        std::memcpy(dove + k, t.data() + p_, c);
        k += c;
        p_ += c;
        if (p_ == t.size()) fase_ = 1, p_ = 0;
      } else if (fase_ == 1) {
        // 1023 'x' and LF: 1025 bytes per line once built with CR LF.
        const size_t righe = WMboxReader::LimitePredefinito / 1025 + 1;
        const size_t totale = righe * 1024;
        const size_t c = std::min(n - k, totale - p_);
        for (size_t i = 0; i < c; ++i) dove[k + i] = ((p_ + i) % 1024 == 1023) ? '\n' : 'x';
        k += c;
        p_ += c;
        if (p_ == totale) fase_ = 2, p_ = 0;
      } else {
        const std::string_view t = "\nFrom piccolo\nSubject: dopo\n";
        const size_t c = std::min(n - k, t.size() - p_);
        std::memcpy(dove + k, t.data() + p_, c);
        k += c;
        p_ += c;
        if (p_ == t.size()) fase_ = 3;
      }
    }
    return k;
  }

 private:
  int fase_ = 0;
  size_t p_ = 0;
};

TEST(WMboxReader, MessaggioOltre200MiBScartato) {
  WMboxReader r(std::make_unique<FlussoGrande>());
  const auto v = Tutti(r);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Dati, "Subject: dopo\r\n");
  EXPECT_EQ(r.Scartati(), 1);
}

TEST(WMboxReader, AnnullamentoEErrori) {
  std::stop_source s;
  WMboxReader r(WMboxFlusso::Memoria(kDue));
  ASSERT_TRUE(r.Prossimo(s.get_token()).has_value());
  s.request_stop();
  EXPECT_THROW((void)r.Prossimo(s.get_token()), WAnnullato);
  EXPECT_THROW((void)WMboxFlusso::File("/non/esiste/mbox"), WNonTrovato);
}

}  // namespace
