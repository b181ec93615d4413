/*
 * Exercises the HTTP client against a local Python server, both plain and over TLS, plus a few
 * checks that need no server. Each test builds a request, runs it through the client and looks at
 * the answer or at the exception type and text. The limits on size, time, redirects, protocols and
 * addresses are driven just past their edge, and some also just inside it. The interface language
 * is shared by the whole process, so the test that changes it must put it back. The last test runs
 * in a child process, because whether libcurl is loaded can only be judged before any request.
 */
#include "net/http/WHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerHttp.h"
#include "tests/support/VelTest.h"

namespace {

using namespace std::chrono_literals;

// The server is held by pointer because it may be started only after the check that its Python
// modules are there. The client is one per test, so requests within a test share its connection
// pool.
class WHttpProva : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
    server_ = std::make_unique<velpeer::ServerHttp>();
    ASSERT_TRUE(server_->Pronto());
  }
  std::unique_ptr<velpeer::ServerHttp> server_;
  WHttp http_;
};

TEST_F(WHttpProva, RisposteIntestazioniERedirect) {
  auto r = http_.Get(server_->Url("/ok"));
  EXPECT_EQ(r.Stato, 200);
  EXPECT_EQ(r.Corpo, "ciao");
  EXPECT_EQ(r.Intestazione("x-prova"), "uno");
  EXPECT_EQ(http_.Get(server_->Url("/404")).Stato, 404);
  EXPECT_EQ(http_.Get(server_->Url("/gzip")).Corpo, "compresso");

  // The path counts down: 3 leads to 2, 1 and then 0, so three redirects are followed and the
  // final address is /redir/0.
  auto arrivato = http_.Get(server_->Url("/redir/3"));
  EXPECT_EQ(arrivato.Corpo, "arrivato");
  EXPECT_EQ(arrivato.UrlFinale, server_->Url("/redir/0"));

  WHttpRichiesta limite;
  limite.Url = server_->Url("/redir/3");
  // One less than the three redirects this path needs, so the last one must fail with curl's own
  // error name.
  limite.MaxRedirect = 2;
  try {
    http_.Esegui(limite);
    ADD_FAILURE() << "redirect limit not enforced";
  } catch (const WHttpException& e) {
    EXPECT_EQ(e.Codice(), "CURLE_TOO_MANY_REDIRECTS");
  }
  WHttpRichiesta nessuno;
  nessuno.Url = server_->Url("/redir/1");
  // Zero means that redirects are not followed at all: the 302 is handed back as a normal answer,
  // not raised as an error.
  nessuno.MaxRedirect = 0;
  EXPECT_EQ(http_.Esegui(nessuno).Stato, 302);

  WHttpRichiesta post;
  post.Metodo = "POST";
  post.Url = server_->Url("/post");
  post.Corpo = "dati";
  post.Intestazioni = {{"Content-Type", "text/plain"}, {"X-Chiave", "valore"}};
  EXPECT_EQ(http_.Esegui(post).Corpo, "ricevuto:dati");
}

// A request limited to HTTPS refuses plain HTTP, first address and redirects alike.
TEST_F(WHttpProva, ProtocolliDellaRichiesta) {
  WHttpRichiesta r;
  r.Url = server_->Url("/ok");
  r.Protocolli = "https";
  EXPECT_THROW(http_.Esegui(r), WHttpException);
  r.Protocolli = "http";
  EXPECT_EQ(http_.Esegui(r).Corpo, "ciao");
}

TEST_F(WHttpProva, IntestazioniConACapoRifiutate) {
  // A line break in the value, a line break in the name, a colon in the name, and an empty name.
  // Each could change how the header block is read, so the request is refused as a bad argument
  // before it is sent.
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "a\r\nX-Iniettata: 1"}, {"X-A\nB", "v"}, {"X:A", "v"}, {"", "v"}}) {
    WHttpRichiesta r;
    r.Url = server_->Url("/intestazioni");
    r.Intestazioni = {{n, v}};
    EXPECT_THROW(http_.Esegui(r), WArgomentoNonValido) << n;
  }
  EXPECT_THROW(http_.Get(server_->Url("/ok\r\nX: y")), WArgomentoNonValido);
}

TEST_F(WHttpProva, BombeDiDecompressioneFermateDalLimite) {
  for (const char* percorso : {"/bomba-gzip", "/bomba-br"}) {
    WHttpRichiesta r;
    r.Url = server_->Url(percorso);
    // The cap of 1 MiB applies to the decoded bytes. The gzip body decodes to 64 MiB, as the check
    // at the end shows with a cap of 65 MiB.
    r.MaxCorpo = 1 << 20;
    try {
      http_.Esegui(r);
      ADD_FAILURE() << percorso << " accepted";
    } catch (const WHttpException& e) {
      EXPECT_NE(e.Messaggio().find("troppo grande"), std::string::npos) << percorso;
    }
  }
  // Under the cap the same body decodes in full.
  WHttpRichiesta grande;
  grande.Url = server_->Url("/bomba-gzip");
  grande.MaxCorpo = 65u << 20;
  EXPECT_EQ(http_.Esegui(grande).Corpo.size(), 64u << 20);
}

TEST_F(WHttpProva, GuardiaSugliIndirizziValeAncheNeiRedirect) {
  // Allow only 127.0.0.1: the redirect to 127.0.0.2 must be refused before connecting.
  WHttpRichiesta r;
  r.Url = server_->Url("/altrove");
  // The family is tested before the cast, since the other fields make sense only for an IPv4
  // address.
  r.Consenti = [](const sockaddr* a, socklen_t) {
    return a->sa_family == AF_INET &&
           reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  };
  try {
    http_.Esegui(r);
    ADD_FAILURE() << "redirect to a refused address followed";
  } catch (const WHttpException& e) {
    EXPECT_NE(e.Messaggio().find("non permesso"), std::string::npos);
  }
  // The public-only guard refuses loopback, also over a connection already open in the shared pool.
  WHttpRichiesta diretto;
  diretto.Url = server_->Url("/ok");
  diretto.Consenti = &WHttp::IndirizzoPubblico;
  EXPECT_THROW(http_.Esegui(diretto), WHttpException);
}

// The layer's own reasons reach the windows inside their texts (a calendar not downloaded, a picture
// not fetched): they are in the interface's language, the address as it was asked for.
TEST_F(WHttpProva, RifiutiNellaLinguaDellInterfaccia) {
  // Sets the interface language for one loop turn and goes back to Italian when it leaves scope,
  // also after a throw. Other tests here compare Italian texts such as "troppo grande" and would
  // fail if another language stayed set.
  struct Lingua {
    explicit Lingua(const char* codice) {
      WTranslate::Imposta(codice, [](std::string_view c) { return VelLingua::File(c); });
    }
    ~Lingua() {
      WTranslate::Imposta("it", [](std::string_view c) { return VelLingua::File(c); });
    }
  };
  const std::string ok = server_->Url("/ok");
  const struct {
    const char* lingua;
    const char* percorso;
    bool soloPubblici;
    std::string atteso;
  } casi[] = {
      {"it", "/ok", true, "indirizzo non permesso per questa richiesta: " + ok},
      {"en", "/ok", true, "address not allowed for this request: " + ok},
      {"ar", "/ok", true, "العنوان غير مسموح به لهذا الطلب: " + ok},
      {"en", "/bomba-gzip", false, "HTTP response too large (over 1048576 bytes)"},
      {"de", "/bomba-gzip", false, "HTTP-Antwort zu groß (über 1048576 Byte)"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(c.lingua) + " " + c.percorso);
    Lingua l(c.lingua);
    WHttpRichiesta r;
    r.Url = server_->Url(c.percorso);
    // This is the 1048576 that the expected size messages quote.
    r.MaxCorpo = 1 << 20;
    if (c.soloPubblici) r.Consenti = &WHttp::IndirizzoPubblico;
    try {
      http_.Esegui(r);
      ADD_FAILURE() << "accepted";
    } catch (const WHttpException& e) {
      EXPECT_EQ(e.Messaggio(), c.atteso);
    }
  }
}

TEST_F(WHttpProva, AnnullamentoATrasferimentoInCorsoETempoScaduto) {
  std::stop_source s;
  size_t ricevuti = 0;
  WHttpRichiesta r;
  r.Url = server_->Url("/lento");
  // Cancels from inside the transfer once 20 bytes have come, so the stop surely meets a request
  // under way. It keeps returning true: only the stop token may end the transfer, not the
  // receiver.
  r.Ricevi = [&](std::string_view pezzo) {
    ricevuti += pezzo.size();
    if (ricevuti >= 20) s.request_stop();
    return true;
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(http_.Esegui(r, s.get_token()), WAnnullato);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  WHttpRichiesta lenta;
  lenta.Url = server_->Url("/lento");
  lenta.TempoLimite = 300ms;
  EXPECT_THROW(http_.Esegui(lenta), WTempoScaduto);

  // A client-wide limit applies to a request that sets none.
  WHttp::Opzioni o;
  o.TempoRichiesta = 300ms;
  WHttp limitato(o);
  // Zero stands for no limit of its own, so the 300 ms set on the client takes over.
  lenta.TempoLimite = 0ms;
  EXPECT_THROW(limitato.Esegui(lenta), WTempoScaduto);
}

TEST(WHttpTls, CaDiProvaFidataEAltrimentiRifiutata) {
  VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
  velpeer::ServerHttp server(true);
  ASSERT_TRUE(server.Pronto());
  std::string url = "https://localhost:" + std::to_string(server.Porta()) + "/ok";
  WHttp::Opzioni fidata;
  fidata.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp conCa(fidata);
  EXPECT_EQ(conCa.Get(url).Corpo, "ciao");
  WHttp::Opzioni estranea;
  estranea.FileCa = velpeer::CaProva::NonAttendibile().Ca.string();
  WHttp senza(estranea);
  EXPECT_THROW(senza.Get(url), WHttpException);
  // A name the certificate does not carry.
  WHttp::Opzioni altroNome = fidata;
  // Sends altro.invalid to the local server without any name lookup. The CA is the trusted one
  // here, so the mismatched name is what must make the request fail.
  altroNome.ConnettiA = {"altro.invalid:443:127.0.0.1:" + std::to_string(server.Porta())};
  WHttp nome(altroNome);
  EXPECT_THROW(nome.Get("https://altro.invalid/ok"), WHttpException);
}

// A setting libcurl refuses stops the request before anything is sent: a request must never run
// without the protocol list it was given.
TEST(WHttpOpzioni, ImpostazioneRifiutataFermaLaRichiesta) {
  WHttp::Opzioni o;
  o.Protocolli = "https,protocollo-inesistente";
  WHttp http(o);
  try {
    // The error must name the refused option. Had the request gone out, the message would be about
    // the connection instead.
    http.Get("http://127.0.0.1:9/");
    FAIL();
  } catch (const WHttpException& e) {
    EXPECT_EQ(e.Messaggio().rfind("impossibile preparare la richiesta HTTP (CURLOPT_PROTOCOLS_STR): ", 0), 0u)
        << e.Messaggio();
  }
}

TEST(WHttpIndirizzi, SoloPubblici) {
  struct Caso {
    const char* indirizzo;
    bool pubblico;
  } casi[] = {
      {"8.8.8.8", true},        {"127.0.0.1", false},   {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},     {"192.168.1.1", false}, {"169.254.1.1", false},  {"100.64.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.1", false},   {"2001:db8::1", true},   {"::1", false},
      {"::", false},            {"fe80::1", false},     {"fd00::1", false},      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true}, {"ff02::1", false},     {"64:ff9b::a00:1", false},
  };
  for (const auto& c : casi) {
    sockaddr_storage ss{};
    socklen_t len;
    // inet_pton returns 1 only for text of the family asked for, so the IPv4 attempt also sorts
    // the cases; what fails it must parse as IPv6.
    if (inet_pton(AF_INET, c.indirizzo, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      ss.ss_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.indirizzo, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1);
      ss.ss_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(WHttp::IndirizzoPubblico(reinterpret_cast<sockaddr*>(&ss), len), c.pubblico) << c.indirizzo;
  }
}

}  // namespace

namespace {

// Looks for the library's file name among the mappings of this process, which needs Linux's /proc.
// If the file cannot be read the text is empty and the answer is false.
bool CurlCaricata() {
  std::ifstream m("/proc/self/maps");
  const std::string mappe((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
  return mappe.find("libcurl.so") != std::string::npos;
}

}  // namespace

// libcurl (and the libraries it brings) is loaded by the first request, not at start-up nor by a
// client made and left unused. Checked in a process of its own, started afresh (another test of
// this program may have made requests already).
TEST(WHttpCaricamento, LibcurlArrivaConLaPrimaRichiesta) {
  VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
  // In this style the child runs the test program anew, so it does not inherit libraries that
  // earlier tests loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 the library was there at start-up, 3 it came with the
  // unused client, 4 the answer was wrong or the library still absent, 5 the server was not ready,
  // 6 the request threw.
  EXPECT_EXIT(
      {
        int esito = CurlCaricata() ? 2 : 0;
        {
          // (The server goes before the exit: its process holds the pipe the test reads.)
          velpeer::ServerHttp server;
          WHttp http;
          if (esito == 0 && CurlCaricata()) esito = 3;
          if (esito == 0 && !server.Pronto()) esito = 5;
          if (esito == 0) {
            try {
              const auto r = http.Get(server.Url("/ok"));
              if (r.Stato != 200 || r.Corpo != "ciao" || !CurlCaricata()) esito = 4;
            } catch (const std::exception&) {
              esito = 6;
            }
          }
        }
        ::_exit(esito);
      },
      ::testing::ExitedWithCode(0), "");
}
