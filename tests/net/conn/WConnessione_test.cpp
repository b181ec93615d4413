// The connection layer against scripted servers on loopback: plain reads and writes, deadlines,
// cancellation, closing from another thread, a TLS peer that resets mid-write, and STARTTLS (the
// TLS side played by OpenSSL in the test itself, with the test CA).

#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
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

// Server side of TLS over an accepted socket, with the test CA's server certificate (or with the
// certificate and key given).
struct TlsServer {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  explicit TlsServer(int fd, X509* cert = nullptr, EVP_PKEY* chiave = nullptr) {
    const auto& ca = velpeer::CaProva::Condivisa();
    ctx = SSL_CTX_new(TLS_server_method());
    if (cert) {
      SSL_CTX_use_certificate(ctx, cert);
      SSL_CTX_use_PrivateKey(ctx, chiave);
    } else {
      SSL_CTX_use_certificate_chain_file(ctx, ca.Certificato.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, ca.Chiave.c_str(), SSL_FILETYPE_PEM);
    }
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

// The connections of the process share the trust store read once, yet each connection trusts what
// the store's file holds when it starts: another file named, or the same file rewritten.
TEST_F(ConnessioneTest, TrustFollowsTheAuthoritiesFileOfEachConnection) {
  auto leggi = [](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto scrivi = [](const std::filesystem::path& p, const std::string& testo) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << testo;
  };
  const std::string nostra = leggi(velpeer::CaProva::Condivisa().Ca);
  const std::string altra = leggi(velpeer::CaProva::NonAttendibile().Ca);
  veltest::CartellaTemporanea dir;
  const auto fidate = dir.Percorso() / "autorita.pem";
  struct Passo {
    const char* nome;
    std::filesystem::path file;
    std::string contenuto;  // written to `file` first, when not empty
    WErroriCertificato atteso;
  } passi[] = {
      {"the test CA's file", velpeer::CaProva::Condivisa().Ca, "", WErroriCertificato::Nessuno},
      {"another file, with another authority", fidate, altra, WErroriCertificato::CatenaNonValida},
      {"the same file, rewritten with both", fidate, altra + nostra, WErroriCertificato::Nessuno},
      {"the same file, back to the other alone", fidate, altra, WErroriCertificato::CatenaNonValida},
  };
  for (const auto& passo : passi) {
    SCOPED_TRACE(passo.nome);
    if (!passo.contenuto.empty()) scrivi(passo.file, passo.contenuto);
    veltest::VariabileAmbiente fidata("SSL_CERT_FILE", passo.file.string());
    velpeer::ServerFinto srv([](velpeer::Canale& c) {
      TlsServer tls(c.Fd());
      if (tls.Accetta()) tls.Invia("ok\r\n");
      c.AttendiChiusura();
    });
    WConnessione c;
    c.ImpostaScadenza(WOrologioRete::now() + 30s);
    c.Connetti("localhost", srv.Porta(), {});
    c.AvviaTls("localhost", [](const WCertificatoServer&) { return true; }, {});
    EXPECT_EQ(c.Certificato().Errori, passo.atteso);
    EXPECT_EQ(LeggiTutto(c, 4), "ok\r\n");
  }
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

TEST_F(ConnessioneTest, TlsPeerThatResetsMidWriteFailsTheWritesInsteadOfKillingTheProcess) {
  // The server takes ten bytes of a long request and resets the connection (RST, no TLS close).
  // The write under way then fails with ECONNRESET, and every later one on the same connection
  // reaches a socket that gives EPIPE: each must be an error of that write (with SIGPIPE ignored,
  // as the program's entry and the tests' main do), never the end of the process.
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    TlsServer tls(c.Fd());
    if (!tls.Accetta()) return;
    char buf[10];
    for (int letti = 0; letti < 10;) {
      const int n = SSL_read(tls.ssl, buf + letti, 10 - letti);
      if (n <= 0) return;
      letti += n;
    }
    const linger subito{1, 0};
    setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &subito, sizeof subito);
    c.Chiudi();
  });
  WConnessione c;
  c.Connetti("localhost", srv.Porta(), {});
  c.AvviaTls("localhost", {}, {});
  const std::string blocco(1 << 20, 'x');
  std::vector<std::string> errori;
  // The kernel takes what fits in its buffers before the reset arrives; a few megabytes later the
  // writes fail.
  for (int i = 0; i < 256 && errori.size() < 3; ++i) {
    try {
      Scrivi(c, blocco);
    } catch (const WErroreIO& e) {
      errori.push_back(e.Messaggio());
    }
  }
  ASSERT_EQ(errori.size(), 3u) << "the writes after the reset did not fail";
  for (const auto& e : errori) EXPECT_EQ(e.rfind("scrittura TLS fallita: ", 0), 0u) << e;
  // Reading the dead connection is an error or its end, too.
  uint8_t buf[16];
  try {
    EXPECT_EQ(c.Leggi(buf, {}), 0u);
  } catch (const WErroreIO&) {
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

// --- Name resolution under the deadline and the token ---

// A name resolution that hangs until the test lets it go, then answers 127.0.0.1.
struct RisoluzioneSospesa {
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline bool libera = false;
  static inline int entrate = 0;
  static int Risolvi(const char*, const char* servizio, const addrinfo* hints, addrinfo** lista) {
    {
      std::unique_lock l(m);
      ++entrate;
      cv.notify_all();
      cv.wait(l, [] { return libera; });
    }
    return getaddrinfo("127.0.0.1", servizio, hints, lista);
  }
  static void AttendiEntrate(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entrate >= n; });
  }
  static void Libera() {
    std::lock_guard l(m);
    libera = true;
    cv.notify_all();
  }
};

// Any name is 127.0.0.1.
int RisolviLocale(const char*, const char* servizio, const addrinfo* hints, addrinfo** lista) {
  return getaddrinfo("127.0.0.1", servizio, hints, lista);
}

struct RisolutoreProva {
  explicit RisolutoreProva(WConnessione::Risolutore r) { WConnessione::ImpostaRisolutore(r); }
  ~RisolutoreProva() { WConnessione::ImpostaRisolutore(nullptr); }
};

TEST_F(ConnessioneTest, NameResolutionEndsAtTheDeadlineAndAtTheStop) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) { c.AttendiChiusura(); });
  {
    RisolutoreProva r(&RisoluzioneSospesa::Risolvi);
    // The resolution never answers before the deadline: a time-out, not a hang.
    WConnessione c;
    c.ImpostaScadenza(WOrologioRete::now() + 50ms);
    EXPECT_THROW(c.Connetti("lento.example", srv.Porta(), {}), WTempoScaduto);

    // The stop reaches a resolution under way, and is a cancellation.
    WConnessione d;
    d.ImpostaScadenza(WOrologioRete::now() + 1h);
    std::stop_source ss;
    std::thread ferma([&] {
      RisoluzioneSospesa::AttendiEntrate(2);
      ss.request_stop();
    });
    EXPECT_THROW(d.Connetti("lento.example", srv.Porta(), ss.get_token()), WAnnullato);
    ferma.join();

    // So does Chiudi from another thread.
    WConnessione e;
    std::thread chiudi([&] {
      RisoluzioneSospesa::AttendiEntrate(3);
      e.Chiudi();
    });
    EXPECT_THROW(e.Connetti("lento.example", srv.Porta(), {}), WErroreIO);
    chiudi.join();
  }
  // The abandoned resolutions end on their own once the system answers; nothing is left behind.
  RisoluzioneSospesa::Libera();
  for (int i = 0; i < 10000 && WConnessione::RisoluzioniInCorso() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(WConnessione::RisoluzioniInCorso(), 0u);
  // A resolution that answers in time connects as before.
  WConnessione f;
  EXPECT_NO_THROW(f.Connetti("localhost", srv.Porta(), {}));
}

TEST_F(ConnessioneTest, UnknownNameIsANetworkError) {
  WConnessione c;
  try {
    c.Connetti("nome-inesistente.invalid", 25, {});
    FAIL();
  } catch (const WErroreRete& e) {
    EXPECT_EQ(e.Messaggio().rfind("impossibile risolvere il nome nome-inesistente.invalid: ", 0), 0u) << e.Messaggio();
  }
}

// A name that TLS cannot carry (SNI allows at most 255 bytes) must not fall back to a handshake
// without the name to check.
TEST_F(ConnessioneTest, HostNameTlsCannotUseRefusesTheHandshake) {
  RisolutoreProva r(&RisolviLocale);
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    TlsServer tls(c.Fd());
    tls.Accetta();
    c.AttendiChiusura();
  });
  const std::string lungo = std::string(300, 'a') + ".example";
  WConnessione c;
  c.ImpostaScadenza(WOrologioRete::now() + 30s);
  c.Connetti(lungo, srv.Porta(), {});
  try {
    c.AvviaTls(lungo, [](const WCertificatoServer&) { return true; }, {});
    FAIL() << "handshake without the server name";
  } catch (const WErroreIO& e) {
    EXPECT_NE(e.Messaggio().find("nome del server non utilizzabile"), std::string::npos) << e.Messaggio();
  }
  EXPECT_FALSE(c.Tls() && c.Certificato().Der.size() > 0);
}

// --- Why a certificate is refused ---

using Chiave = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `cn` (also its DNS name) valid from `da` to `fino` seconds from now, signed by
// `emittente` (itself when null).
Cert FaiCertificato(EVP_PKEY* chiave, long da, long fino, X509* emittente, EVP_PKEY* chiaveEmittente,
                    const std::string& cn = "localhost") {
  Cert x(X509_new(), &X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), da);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), fino);
  X509_set_pubkey(x.get(), chiave);
  X509_NAME* nome = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), emittente ? X509_get_subject_name(emittente) : nome);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, emittente ? emittente : x.get(), x.get(), nullptr, nullptr, 0);
  const std::string nomeDns = "DNS:" + cn;
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, nomeDns.c_str());
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x.get(), emittente ? chiaveEmittente : chiave, EVP_sha256());
  return x;
}

TEST_F(ConnessioneTest, RefusalTellsWhyTheCertificateIsNotTrusted) {
  // The test's TLS server may still write after the client refused and hung up.
  signal(SIGPIPE, SIG_IGN);
  const auto& ca = velpeer::CaProva::Condivisa();
  Chiave chiave(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  FILE* f = fopen((ca.Cartella / "ca.key").c_str(), "r");
  ASSERT_TRUE(f);
  Chiave chiaveCa(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  fclose(f);
  f = fopen(ca.Ca.c_str(), "r");
  ASSERT_TRUE(f);
  Cert certCa(PEM_read_X509(f, nullptr, nullptr, nullptr), &X509_free);
  fclose(f);
  ASSERT_TRUE(chiave && chiaveCa && certCa);
  Chiave altra(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Cert altraCa = FaiCertificato(altra.get(), -3600, 86400, nullptr, nullptr, "ca-sconosciuta.example");

  const long giorno = 86400;
  struct Caso {
    const char* nome;
    Cert cert;
    WMotiviCatena motivi;
    std::string messaggio;  // after "certificato del server localhost non accettato: "
  };
  Caso casi[] = {
      {"autofirmato", FaiCertificato(chiave.get(), -giorno, giorno, nullptr, nullptr), WMotiviCatena::Autofirmato,
       "il certificato è autofirmato"},
      {"emittente sconosciuto", FaiCertificato(chiave.get(), -giorno, giorno, altraCa.get(), altra.get()),
       WMotiviCatena::EmittenteSconosciuto, "il certificato non è emesso da un'autorità riconosciuta"},
      {"scaduto", FaiCertificato(chiave.get(), -10 * giorno, -2 * giorno, certCa.get(), chiaveCa.get()),
       WMotiviCatena::Scaduto, "il certificato è scaduto il "},
      {"non ancora valido", FaiCertificato(chiave.get(), 2 * giorno, 10 * giorno, certCa.get(), chiaveCa.get()),
       WMotiviCatena::NonAncoraValido, "il certificato non è ancora valido"},
  };
  for (auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    X509* cert = caso.cert.get();
    velpeer::ServerFinto srv([&](velpeer::Canale& c) {
      TlsServer tls(c.Fd(), cert, chiave.get());
      tls.Accetta();
      c.AttendiChiusura();
    });
    // The decision sees OpenSSL's reasons.
    WConnessione c;
    c.ImpostaScadenza(WOrologioRete::now() + 30s);
    c.Connetti("127.0.0.1", srv.Porta(), {});
    std::optional<WCertificatoServer> visto;
    c.AvviaTls("localhost",
               [&](const WCertificatoServer& certificato) {
                 visto = certificato;
                 return true;
               },
               {});
    ASSERT_TRUE(visto);
    EXPECT_EQ(visto->Errori, WErroriCertificato::CatenaNonValida);
    EXPECT_EQ(visto->Motivi, caso.motivi);
    EXPECT_FALSE(visto->CodiciVerifica.empty());
    // The validity period as the certificate states it (the cases above span 2 or 8 days).
    const int64_t durata = visto->ValidoFino - visto->ValidoDal;
    EXPECT_TRUE(durata == 2 * giorno || durata == 8 * giorno) << durata;
    EXPECT_EQ(SpiegaCertificato(*visto).rfind(caso.messaggio, 0), 0u) << SpiegaCertificato(*visto);

    // Without a decision, the refusal carries the reason.
    velpeer::ServerFinto srv2([&](velpeer::Canale& c2) {
      TlsServer tls(c2.Fd(), cert, chiave.get());
      tls.Accetta();
      c2.AttendiChiusura();
    });
    WConnessione d;
    d.ImpostaScadenza(WOrologioRete::now() + 30s);
    d.Connetti("127.0.0.1", srv2.Porta(), {});
    try {
      d.AvviaTls("localhost", {}, {});
      FAIL();
    } catch (const WErroreCertificato& e) {
      const std::string inizio = "certificato del server localhost non accettato: " + caso.messaggio;
      EXPECT_EQ(e.Messaggio().rfind(inizio, 0), 0u) << e.Messaggio();
    }
  }
}

TEST(SpiegaCertificato, ReasonsInOrder) {
  WCertificatoServer c;
  EXPECT_EQ(SpiegaCertificato(c), "");
  c.Errori = WErroriCertificato::NomeNonCorrispondente | WErroriCertificato::CatenaNonValida;
  c.Motivi = WMotiviCatena::Scaduto | WMotiviCatena::Autofirmato;
  c.ValidoFino = 1714521600;  // 2024-05-01 00:00 UTC
  EXPECT_EQ(SpiegaCertificato(c),
            "il certificato è intestato a un altro nome; il certificato è scaduto il 01/05/2024; il certificato è "
            "autofirmato");
  c = WCertificatoServer{};
  c.Errori = WErroriCertificato::CatenaNonValida;
  c.Motivi = WMotiviCatena::Altro;
  c.DettaglioErrori = "certificate signature failure";
  EXPECT_EQ(SpiegaCertificato(c), "catena non attendibile (certificate signature failure)");
  c = WCertificatoServer{};
  c.Errori = WErroriCertificato::NonDisponibile;
  EXPECT_EQ(SpiegaCertificato(c), "il server non ha presentato un certificato");
}

// The reasons are shown to the user inside the window's texts: in the interface's language.
TEST(SpiegaCertificato, ReasonsInTheInterfacesLanguage) {
  struct Lingua {
    explicit Lingua(const char* codice) {
      WTranslate::Imposta(codice, [](std::string_view c) { return VelLingua::File(c); });
    }
    ~Lingua() {
      WTranslate::Imposta("it", [](std::string_view c) { return VelLingua::File(c); });
    }
  };
  WCertificatoServer c;
  c.Errori = WErroriCertificato::NomeNonCorrispondente | WErroriCertificato::CatenaNonValida;
  c.Motivi = WMotiviCatena::Autofirmato | WMotiviCatena::Revocato | WMotiviCatena::Altro;
  const struct {
    const char* lingua;
    std::string atteso;
  } casi[] = {
      {"it",
       "il certificato è intestato a un altro nome; il certificato è autofirmato; il certificato è stato revocato; "
       "catena non attendibile"},
      {"en",
       "the certificate is issued to another name; the certificate is self-signed; the certificate has been "
       "revoked; untrusted chain"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Lingua l(caso.lingua);
    EXPECT_EQ(SpiegaCertificato(c), caso.atteso);
  }
  Lingua l("ar");
  EXPECT_EQ(ChiusaDallAltraParte(), "أغلق الطرف الآخر الاتصال");
}

// The day a certificate ran out is written as the interface's culture writes a date (its order, its
// digits), the year in full.
TEST(SpiegaCertificato, TheExpiryDayInTheCulturesForm) {
  struct Lingua {
    explicit Lingua(const char* codice) {
      WTranslate::Imposta(codice, [](std::string_view c) { return VelLingua::File(c); });
    }
    ~Lingua() {
      WTranslate::Imposta("it", [](std::string_view c) { return VelLingua::File(c); });
    }
  };
  WCertificatoServer c;
  c.Errori = WErroriCertificato::CatenaNonValida;
  c.Motivi = WMotiviCatena::Scaduto;
  c.ValidoFino = 1714564800;  // 2024-05-01 12:00 UTC
  const struct {
    const char* lingua;
    std::string atteso;
  } casi[] = {
      {"it", "il certificato è scaduto il 01/05/2024"},
      {"en", "the certificate expired on 5/1/2024"},
      {"de", "das Zertifikat ist am 01.05.2024 abgelaufen"},
      {"ar", "انتهت صلاحية الشهادة في ١\u200f/٥\u200f/٢٠٢٤"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Lingua l(caso.lingua);
    EXPECT_EQ(SpiegaCertificato(c), caso.atteso);
  }
}

}  // namespace
