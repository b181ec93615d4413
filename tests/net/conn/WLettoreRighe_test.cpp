// The shared line reader, fed whole and in small chunks, and the certificate decision rule.

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/base/WBase64.h"
#include "net/conn/WLettoreRighe.h"

namespace {

// Serves a fixed string as a WFlusso, handing out at most `pezzo` bytes per read; 0 leaves the
// caller's buffer as the only limit. Once the text is used up, Leggi returns 0, the end of the
// stream.
class FlussoMemoria : public WFlusso {
 public:
  FlussoMemoria(std::string dati, size_t pezzo) : dati_(std::move(dati)), pezzo_(pezzo) {}
  size_t Leggi(std::span<uint8_t> buf, std::stop_token) override {
    size_t n = std::min({buf.size(), dati_.size() - pos_, pezzo_ ? pezzo_ : buf.size()});
    std::memcpy(buf.data(), dati_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Scrivi(std::span<const uint8_t>, std::stop_token) override {}
  // Counts only calls that set a deadline; passing nullopt adds 0.
  void ImpostaScadenza(std::optional<WIstante> s) override { rinnovi += s.has_value(); }
  int rinnovi = 0;

 private:
  std::string dati_;
  size_t pezzo_;
  size_t pos_ = 0;
};

TEST(LettoreRighe, LinesWholeAndInChunks) {
  // A chunk of 1 splits CR from LF across two reads, so the reader must carry its state over.
  for (size_t pezzo : {0, 1, 2, 5}) {
    FlussoMemoria f("+OK pronto\r\nbare\n\r\nx\ry\r\n12345abc", pezzo);
    WLettoreRighe l(f, 16);
    EXPECT_EQ(l.LeggiRiga({}), "+OK pronto") << pezzo;
    EXPECT_EQ(l.LeggiRiga({}), "bare");
    EXPECT_EQ(l.LeggiRiga({}), "");
    EXPECT_EQ(l.LeggiRiga({}), "x\ry");
    // These bytes must follow the last line directly, even if the reader pulled them in along with
    // it.
    auto b = l.LeggiByte(5, {});
    EXPECT_EQ(std::string(b.begin(), b.end()), "12345");
    // "abc" has no terminator before the stream ends: an error, not a short line.
    EXPECT_THROW(l.LeggiRiga({}), WErroreIO);
    EXPECT_EQ(f.rinnovi, 0);  // reads never move the deadline
  }
}

TEST(LettoreRighe, LineLimit) {
  {
    // The limit leaves out the terminator: 16 letters plus CRLF make 18 bytes and still pass.
    FlussoMemoria f(std::string(16, 'a') + "\r\n", 3);
    WLettoreRighe l(f, 16);
    EXPECT_EQ(l.LeggiRiga({}).size(), 16u);
  }
  FlussoMemoria f(std::string(100, 'a'), 7);
  WLettoreRighe l(f, 16);
  try {
    l.LeggiRiga({});
    FAIL();
  } catch (const WErroreIO& e) {
    // End of stream throws the same type, so the message proves that the limit was hit.
    EXPECT_EQ(e.Messaggio(), "riga oltre 16 byte");
  }
}

TEST(DecisioneCertificato, RefusedUnlessTheHookAccepts) {
  for (auto errori : {WErroriCertificato::NonDisponibile, WErroriCertificato::NomeNonCorrispondente,
                      WErroriCertificato::CatenaNonValida}) {
    WCertificatoServer c;
    c.Errori = errori;
    EXPECT_FALSE(DecisioneCertificato(c, {}));
    EXPECT_TRUE(DecisioneCertificato(c, [](const WCertificatoServer&) { return true; }));
  }
  WCertificatoServer buono;
  EXPECT_TRUE(DecisioneCertificato(buono, {}));
  // The hook has the last word both ways: it can also refuse a certificate without errors.
  EXPECT_FALSE(DecisioneCertificato(buono, [](const WCertificatoServer&) { return false; }));
}

TEST(Base64, RoundTripAndRefusals) {
  std::string s = "any carnal pleas";
  // 16 bytes are five groups of three plus one, hence 24 characters ending in "==".
  EXPECT_EQ(CodificaBase64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), "YW55IGNhcm5hbCBwbGVhcw==");
  auto d = DecodificaBase64("YW55IGNhcm5hbCBwbGVhcw==");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), s);
  EXPECT_FALSE(DecodificaBase64("YW5"));
  EXPECT_FALSE(DecodificaBase64("Y===").has_value());
  EXPECT_FALSE(DecodificaBase64("YW!5").has_value());
  // Empty input decodes to an empty value, distinct from a refusal.
  EXPECT_TRUE(DecodificaBase64("")->empty());
}

}  // namespace
