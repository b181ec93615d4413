// The connection layer against scripted servers on loopback: plain reads and writes, deadlines,
// cancellation, closing from another thread, and STARTTLS (the TLS side played by OpenSSL in the
// test itself, with the test CA).

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "net/conn/WConnessione.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace {

std::string LeggiTutto(WConnessione& c, size_t quanti, std::stop_token st = {}) {
  std::string r;
  uint8_t buf[4096];
  while (r.size() < quanti) {
    size_t n = c.Leggi(std::span(buf, std::min(sizeof buf, quanti - r.size())), st);
    if (n == 0) break;
    r.append(reinterpret_cast<char*>(buf), n);
  }
  return r;
}

void Scrivi(WConnessione& c, std::string_view s) {
  c.Scrivi(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), {});
}

// Server side of TLS over an accepted socket, with the test CA's server certificate.
struct TlsServer {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  explicit TlsServer(int fd) {
    const auto& ca = velpeer::CaProva::Condivisa();
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, ca.Certificato.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, ca.Chiave.c_str(), SSL_FILETYPE_PEM);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  bool Accetta() { return SSL_accept(ssl) == 1; }
  void Invia(std::string_view s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }
  ~TlsServer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

class ConnessioneTest : public ::testing::Test {
 protected:
  ConnessioneTest() : fidata_("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string()) {}
  veltest::VariabileAmbiente fidata_;
};

TEST_F(ConnessioneTest, PlainReadWrite) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    c.Invia("ciao\r\n");
    if (auto r = c.LeggiRiga()) c.Invia("eco " + *r + "\r\n");
  });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  EXPECT_EQ(LeggiTutto(c, 6), "ciao\r\n");
  Scrivi(c, "prova\r\n");
  EXPECT_EQ(LeggiTutto(c, 12), "eco prova\r\n");
  EXPECT_FALSE(c.Tls());
}

TEST_F(ConnessioneTest, EndOfStreamReadsZero) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) { c.Invia("x"); });
  WConnessione c;
  c.Connetti("localhost", srv.Porta(), {});
  EXPECT_EQ(LeggiTutto(c, 10), "x");
}

TEST_F(ConnessioneTest, RefusedConnectionIsNetworkError) {
  int porta = 0;
  { velpeer::ServerFinto srv([](velpeer::Canale&) {}); porta = srv.Porta(); }
  WConnessione c;
  try {
    c.Connetti("127.0.0.1", porta, {});
    FAIL() << "connected to a closed port";
  } catch (const WErrore& e) {
    EXPECT_EQ(e.Tipo(), WTipoErrore::Rete) << e.Messaggio();
  }
}

TEST_F(ConnessioneTest, DeadlineEndsSilentReadAsTimeout) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) { c.AttendiChiusura(); });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  c.ImpostaScadenza(WOrologioRete::now() + 200ms);
  auto inizio = WOrologioRete::now();
  uint8_t b[16];
  EXPECT_THROW(c.Leggi(b, {}), WTempoScaduto);
  EXPECT_GE(WOrologioRete::now() - inizio, 190ms);
  EXPECT_LT(WOrologioRete::now() - inizio, 5s);
}

TEST_F(ConnessioneTest, DeadlineEndsAReadThatNeverBlocks) {
  // The server streams without pause, so a read never has to wait: the deadline must still end it.
  // The stream stops on its own after a while, so a broken deadline fails the test instead of
  // hanging it.
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    const std::string blocco(16384, 'x');
    auto fine = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < fine)
      if (!c.Invia(blocco)) return;
  });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  c.ImpostaScadenza(WOrologioRete::now() + 200ms);
  uint8_t b[4096];
  try {
    // Reading slower than the server writes keeps the socket full: no read ever waits.
    while (c.Leggi(b, {}) > 0) std::this_thread::sleep_for(1ms);
    FAIL() << "the stream ended before the deadline did";
  } catch (const WTempoScaduto&) {
  }
  c.Chiudi();
}

TEST_F(ConnessioneTest, CancellationWakesReadAndIsNotATimeout) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) { c.AttendiChiusura(); });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  // A deadline far away: the stop must win, and be reported as cancellation.
  c.ImpostaScadenza(WOrologioRete::now() + 30s);
  std::stop_source ss;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ss.request_stop();
  });
  uint8_t b[16];
  auto inizio = WOrologioRete::now();
  EXPECT_THROW(c.Leggi(b, ss.get_token()), WAnnullato);
  EXPECT_LT(WOrologioRete::now() - inizio, 5s);
  t.join();
  // A stale wake-up left in the event descriptor must not disturb the next wait.
  c.ImpostaScadenza(WOrologioRete::now() + 100ms);
  EXPECT_THROW(c.Leggi(b, {}), WTempoScaduto);
}

TEST_F(ConnessioneTest, CloseFromAnotherThreadFailsTheReadUnderWay) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) { c.AttendiChiusura(); });
  auto c = std::make_shared<WConnessione>();
  c->Connetti("127.0.0.1", srv.Porta(), {});
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    c->Chiudi();
  });
  uint8_t b[16];
  try {
    c->Leggi(b, {});
    FAIL() << "read survived the close";
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "connessione chiusa");
  }
  t.join();
  EXPECT_THROW(Scrivi(*c, "x"), WErroreIO);
}

TEST_F(ConnessioneTest, StartTlsUpgradesAPlainConnection) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    c.Invia("pronto\r\n");
    if (c.LeggiRiga() != "STARTTLS") return;
    c.Invia("via\r\n");
    TlsServer tls(c.Fd());
    if (!tls.Accetta()) return;
    tls.Invia("sicuro\r\n");
    c.AttendiChiusura();
  });
  WConnessione c;
  c.Connetti("localhost", srv.Porta(), {});
  EXPECT_EQ(LeggiTutto(c, 8), "pronto\r\n");
  Scrivi(c, "STARTTLS\r\n");
  EXPECT_EQ(LeggiTutto(c, 5), "via\r\n");
  c.AvviaTls("localhost", {}, {});
  EXPECT_TRUE(c.Tls());
  EXPECT_EQ(c.Certificato().Errori, WErroriCertificato::Nessuno);
  EXPECT_EQ(c.Certificato().Soggetto, "/CN=localhost");
  EXPECT_EQ(c.Certificato().ImprontaSha256.size(), 64u);
  EXPECT_EQ(LeggiTutto(c, 8), "sicuro\r\n");
}

TEST_F(ConnessioneTest, StartTlsRefusesBytesInjectedBeforeTheHandshake) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    c.Invia("via\r\nINIETTATO\r\n");
    c.AttendiChiusura();
  });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  EXPECT_EQ(LeggiTutto(c, 5), "via\r\n");
  ASSERT_TRUE(c.AttendiLeggibile({}, WOrologioRete::now() + 5s));
  try {
    c.AvviaTls("localhost", [](const WCertificatoServer&) { return true; }, {});
    FAIL() << "handshake started over injected bytes";
  } catch (const WErroreIO& e) {
    EXPECT_NE(e.Messaggio().find("dati inattesi"), std::string::npos) << e.Messaggio();
  }
}

TEST_F(ConnessioneTest, HandshakeHonoursDeadline) {
  // A server that accepts TCP and never answers the ClientHello.
  velpeer::ServerFinto srv([](velpeer::Canale& c) { c.AttendiChiusura(); });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  c.ImpostaScadenza(WOrologioRete::now() + 200ms);
  EXPECT_THROW(c.AvviaTls("localhost", {}, {}), WTempoScaduto);
}

TEST_F(ConnessioneTest, WaitForReadableEndsAtItsOwnTime) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    c.LeggiRiga();
    c.Invia("dopo\r\n");
    c.AttendiChiusura();
  });
  WConnessione c;
  c.Connetti("127.0.0.1", srv.Porta(), {});
  EXPECT_FALSE(c.AttendiLeggibile({}, WOrologioRete::now() + 100ms));
  Scrivi(c, "vai\r\n");
  EXPECT_TRUE(c.AttendiLeggibile({}, WOrologioRete::now() + 5s));
  EXPECT_TRUE(c.DatiInAttesa());
}

}  // namespace
