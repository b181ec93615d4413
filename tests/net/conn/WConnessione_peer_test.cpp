// The connection layer against `openssl s_server` with the test CA: implicit TLS, the host-name
// check, an untrusted chain, and the certificate decision hook accepting and refusing.

#include <gtest/gtest.h>

#include "net/conn/WConnessione.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace {

// `openssl s_server -rev`: sends back every line it receives reversed, and nothing else.
class SServer {
 public:
  explicit SServer(const velpeer::CaProva& ca) {
    // Dereferenced without a check: the fixture's SetUp has already required the program to be
    // present.
    auto openssl = velpeer::TrovaProgramma("openssl");
    porta_ = velpeer::PortaLibera();
    processo_ = std::make_unique<velpeer::Processo>(
        std::vector<std::string>{
        openssl->string(), "s_server", "-accept", "127.0.0.1:" + std::to_string(porta_), "-cert",
        ca.Certificato.string(), "-key", ca.Chiave.string(), "-rev", "-quiet"},
        std::map<std::string, std::string>{}, std::filesystem::path("/dev/null"));
    // Returning before the port answers would let the test connect too early and be refused.
    if (!velpeer::AttendiPorta(porta_)) throw std::runtime_error("s_server did not start");
  }
  int Porta() const { return porta_; }

 private:
  int porta_ = 0;
  std::unique_ptr<velpeer::Processo> processo_;
};

// Collects text until the wanted piece appears. The search covers everything received so far,
// because the piece may be split across two reads.
std::string LeggiFino(WConnessione& c, std::string_view fine) {
  std::string r;
  uint8_t buf[4096];
  // One deadline for the whole loop, not ten seconds for each read.
  c.ImpostaScadenza(WOrologioRete::now() + 10s);
  while (r.find(fine) == std::string::npos) {
    size_t n = c.Leggi(buf, {});
    // End of stream: the caller gets what arrived and finds the piece missing.
    if (n == 0) break;
    r.append(reinterpret_cast<char*>(buf), n);
  }
  c.ImpostaScadenza(std::nullopt);
  return r;
}

class ConnessioneTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl");
    // OpenSSL takes its trusted authorities from this variable, so it must be set before a
    // connection starts TLS. The optional delays that until the program check has been made.
    fidata_.emplace("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  }
  std::optional<veltest::VariabileAmbiente> fidata_;
};

TEST_F(ConnessioneTlsTest, ImplicitTlsEchoes) {
  SServer srv(velpeer::CaProva::Condivisa());
  WConnessione c;
  c.Connetti("localhost", srv.Porta(), {});
  c.ImpostaScadenza(WOrologioRete::now() + 10s);
  c.AvviaTls("localhost", {}, {});
  EXPECT_TRUE(c.Tls());
  std::string_view msg = "abc\n";
  c.Scrivi(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), {});
  // "abc" comes back as "cba", so finding it proves that the server decrypted the line and the
  // client decrypted the answer.
  EXPECT_NE(LeggiFino(c, "cba").find("cba"), std::string::npos);
}

TEST_F(ConnessioneTlsTest, AddressLiteralIsCheckedAgainstTheCertificate) {
  SServer srv(velpeer::CaProva::Condivisa());
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  // Without a hook a certificate that did not cover the address would throw here, so reaching the
  // next line is part of the check.
  c.AvviaTls("127.0.0.1", {}, {});
  EXPECT_EQ(c.Certificato().Errori, WErroriCertificato::Nessuno);
}

// One row of the decision table: which authority signed, which name is asked for, what the hook
// answers, and the expected outcome.
struct CasoCertificato {
  const char* nome;
  bool fidata;           // server certificate from the trusted test CA
  const char* host;      // name given to the handshake
  int risposta;          // -1: no hook, 0: hook refuses, 1: hook accepts
  bool accettato;
  WErroriCertificato errori;
};

class DecisioneCertificato : public ConnessioneTlsTest,
                             public ::testing::WithParamInterface<CasoCertificato> {};

TEST_P(DecisioneCertificato, Table) {
  const auto& caso = GetParam();
  // The second authority is not the one named in SSL_CERT_FILE, so its chain cannot be verified.
  SServer srv(caso.fidata ? velpeer::CaProva::Condivisa() : velpeer::CaProva::NonAttendibile());
  WConnessione c;
  // Connects by address in every case, so names such as mail.example.org are never resolved and
  // matter to the handshake alone.
  c.Connetti("127.0.0.1", srv.Porta(), {});
  std::optional<WCertificatoServer> visto;
  WConvalidaCertificato hook;
  // With -1 the hook stays empty, and the outcome then rests on the certificate's errors alone.
  if (caso.risposta >= 0) {
    hook = [&](const WCertificatoServer& cert) {
      // Copied, because the reference is only known to be good during the call.
      visto = cert;
      return caso.risposta == 1;
    };
  }
  try {
    c.AvviaTls(caso.host, hook, {});
    EXPECT_TRUE(caso.accettato) << caso.nome;
  } catch (const WErroreCertificato& e) {
    EXPECT_FALSE(caso.accettato) << caso.nome << ": " << e.Messaggio();
    EXPECT_EQ(e.Errori(), caso.errori) << caso.nome;
  }
  // The errors stay readable on the connection after a refusal, and also after the hook accepted
  // the certificate in spite of them.
  EXPECT_EQ(c.Certificato().Errori, caso.errori) << caso.nome;
  // The hook is consulted even for a valid certificate, which is how the second row can refuse one
  // without errors.
  if (caso.risposta >= 0) {
    ASSERT_TRUE(visto.has_value()) << caso.nome;
    EXPECT_EQ(visto->Errori, caso.errori);
    EXPECT_EQ(visto->Host, caso.host);
    EXPECT_FALSE(visto->Der.empty());
  }
}

constexpr auto kNome = WErroriCertificato::NomeNonCorrispondente;
constexpr auto kCatena = WErroriCertificato::CatenaNonValida;
constexpr auto kNessuno = WErroriCertificato::Nessuno;

// Tests are named by index because the descriptions contain spaces and commas, which test names do
// not allow.
INSTANTIATE_TEST_SUITE_P(
    Casi, DecisioneCertificato,
    ::testing::Values(
        CasoCertificato{"valid, no hook", true, "localhost", -1, true, kNessuno},
        CasoCertificato{"valid, hook refuses", true, "localhost", 0, false, kNessuno},
        CasoCertificato{"wrong name, no hook", true, "mail.example.org", -1, false, kNome},
        CasoCertificato{"wrong name, hook accepts", true, "mail.example.org", 1, true, kNome},
        CasoCertificato{"untrusted, no hook", false, "localhost", -1, false, kCatena},
        CasoCertificato{"untrusted, hook accepts", false, "localhost", 1, true, kCatena},
        CasoCertificato{"untrusted and wrong name", false, "altro.example", -1, false, kNome | kCatena}),
    [](const auto& p) { return std::to_string(p.index); });

TEST_F(ConnessioneTlsTest, CancellationDuringTlsRead) {
  SServer srv(velpeer::CaProva::Condivisa());
  WConnessione c;
  c.Connetti("localhost", srv.Porta(), {});
  c.AvviaTls("localhost", {}, {});
  std::stop_source ss;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ss.request_stop();
  });
  uint8_t b[64];
  // The loop discards whatever may arrive first, so that the exception is the only way out.
  EXPECT_THROW(
      {
        for (;;) c.Leggi(b, ss.get_token());
      },
      WAnnullato);
  // Joined before the stop source and the thread go out of scope; destroying a joinable thread
  // would end the process.
  t.join();
  // The cancelled connection is still usable: the next silent read ends with a time-out, not with
  // the earlier cancellation.
  c.ImpostaScadenza(WOrologioRete::now() + 150ms);
  EXPECT_THROW(
      {
        for (;;) c.Leggi(b, {});
      },
      WTempoScaduto);
}

}  // namespace
