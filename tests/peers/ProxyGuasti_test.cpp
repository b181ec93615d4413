/*
 * Puts a proxy between a scripted line server and plain socket clients, then checks from the
 * client side what relaying, cutting, holding, refusing and replacing text look like. Each test
 * builds the server first, because the proxy needs its port, and then connects clients to the
 * proxy. A reset and an orderly end both make a read return nothing, so the tests tell them apart
 * by the error the client keeps from its last failed read.
 */
#include "tests/peers/ProxyGuasti.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/peers/ServerFinto.h"

namespace proxy_guasti_test {

// A blocking client socket with its own read buffer.
class ClientProva {
 public:
  explicit ClientProva(int porta) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept instead of checked here. Success means only that the kernel took the
    // connection, not that the proxy is already relaying it.
    connesso_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ClientProva() { ::close(fd_); }
  bool Connesso() const { return connesso_; }
  // True only when the whole string was taken. MSG_NOSIGNAL turns a write to a closed connection
  // into a plain failure, where SIGPIPE would end the test program.
  bool Invia(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // The next line, or nullopt at end of stream, on a reset or when nothing comes in `limite`.
  std::optional<std::string> Riga(int limiteMs = 30000) {
    for (;;) {
      // Lines already buffered are returned before the socket is touched, so two lines arriving in
      // one read need only one wait.
      auto p = buf_.find('\n');
      if (p != std::string::npos) {
        std::string r = buf_.substr(0, p);
        buf_.erase(0, p + 1);
        return r;
      }
      pollfd f{fd_, POLLIN, 0};
      // The limit applies to each wait, not to the whole line. A timeout leaves errno_ as it was.
      if (::poll(&f, 1, limiteMs) <= 0) return std::nullopt;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        // 0 stands for an orderly end of stream; a reset leaves ECONNRESET. An unfinished line
        // stays in buf_, where Resto() shows it.
        errno_ = n < 0 ? errno : 0;
        return std::nullopt;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  int UltimoErrore() const { return errno_; }
  const std::string& Resto() const { return buf_; }

 private:
  int fd_ = -1;
  bool connesso_ = false;
  int errno_ = 0;
  std::string buf_;
};

// Echoes each line back with "eco " in front until the client says "fine" or goes away.
void CopioneEco(velpeer::Canale& c) {
  while (auto r = c.LeggiRiga(std::chrono::seconds(30))) {
    if (*r == "fine") break;
    if (!c.Invia("eco " + *r + "\n")) return;
  }
  c.Chiudi();
}

TEST(ProxyGuasti, RelaysBothWaysAndPassesTheEndOfStream) {
  velpeer::ServerFinto server(CopioneEco);
  velpeer::ProxyGuasti proxy("127.0.0.1", server.Porta());
  ClientProva c(proxy.Porta());
  ASSERT_TRUE(c.Connesso());
  std::string grande(200000, 'x');  // more than one read of the relay
  // All three lines go out before anything is read. "fine" gets no echo, so after two replies the
  // next read must meet the end of the stream.
  ASSERT_TRUE(c.Invia("ciao\n" + grande + "\nfine\n"));
  EXPECT_EQ(c.Riga(), "eco ciao");
  EXPECT_EQ(c.Riga(), "eco " + grande);
  EXPECT_EQ(c.Riga(), std::nullopt);
  EXPECT_EQ(c.UltimoErrore(), 0);  // an orderly end, not a reset
  EXPECT_EQ(proxy.Tagli(), 0);
  EXPECT_EQ(proxy.Accettate(), 1);
}

TEST(ProxyGuasti, CutsTheConnectionWhoseServerSendsTheTextAndOnlyThatOne) {
  velpeer::ServerFinto server([](velpeer::Canale& c) {
    c.Invia("benvenuto\n");
    if (c.LeggiRiga(std::chrono::seconds(30))) c.Invia("SEGRETO 1\n");
    // The script keeps its side open, so the end the client sees can only come from the proxy.
    c.AttendiChiusura(std::chrono::seconds(30));
  });
  velpeer::ProxyGuasti proxy("127.0.0.1", server.Porta());
  proxy.TagliaQuandoIlServerInvia("SEGRETO");
  {
    ClientProva c(proxy.Porta());
    EXPECT_EQ(c.Riga(), "benvenuto");
    c.Invia("vai\n");
    EXPECT_EQ(c.Riga(), std::nullopt);
    EXPECT_EQ(c.UltimoErrore(), ECONNRESET);
    EXPECT_EQ(c.Resto(), "");  // not a byte of the chunk holding the text got through
  }
  // The rule was set for one cut, which the first connection used up, so the same text now passes.
  ClientProva d(proxy.Porta());
  EXPECT_EQ(d.Riga(), "benvenuto");
  d.Invia("vai\n");
  EXPECT_EQ(d.Riga(), "SEGRETO 1");
  EXPECT_EQ(proxy.Tagli(), 1);
}

TEST(ProxyGuasti, HoldsTrafficUntilResumedAndCutsOnDemand) {
  velpeer::ServerFinto server(CopioneEco);
  velpeer::ProxyGuasti proxy("127.0.0.1", server.Porta());
  ClientProva c(proxy.Porta());
  // Without this wait Blocca could run before the proxy has opened the pair.
  ASSERT_TRUE(proxy.AttendiAperte(1));
  proxy.Blocca();
  c.Invia("uno\n");
  EXPECT_EQ(c.Riga(300), std::nullopt);  // held: nothing may come back while it is
  proxy.Riprendi();
  EXPECT_EQ(c.Riga(), "eco uno");
  proxy.TagliaTutte();
  EXPECT_EQ(c.Riga(), std::nullopt);
  EXPECT_EQ(c.UltimoErrore(), ECONNRESET);
  EXPECT_EQ(proxy.Tagli(), 1);
}

TEST(ProxyGuasti, RefusedConnectionsCloseAtOnce) {
  velpeer::ServerFinto server(CopioneEco);
  velpeer::ProxyGuasti proxy("127.0.0.1", server.Porta());
  proxy.RifiutaNuove(true);
  ClientProva c(proxy.Porta());
  EXPECT_EQ(c.Riga(), std::nullopt);
  proxy.RifiutaNuove(false);
  ClientProva d(proxy.Porta());
  d.Invia("due\n");
  EXPECT_EQ(d.Riga(), "eco due");
  EXPECT_EQ(proxy.Accettate(), 2);
  // The proxy counted both clients, but the refused one never reached the server.
  EXPECT_EQ(server.Connessioni(), 1);
}

TEST(ProxyGuasti, ReplacesTextInTheClientsLinesAndCountsThePeak) {
  velpeer::ServerFinto server(CopioneEco);
  velpeer::ProxyGuasti proxy("127.0.0.1", server.Porta());
  proxy.SostituisciDalClient(" X-GM-LABELS", "");
  ClientProva a(proxy.Porta());
  ClientProva b(proxy.Porta());
  ASSERT_TRUE(a.Connesso() && b.Connesso());
  // Both must be open together before either ends, or the peak could stay at 1.
  ASSERT_TRUE(proxy.AttendiAperte(2));
  // A line split over two sends, the text itself split between them.
  ASSERT_TRUE(a.Invia("A1 FETCH 1 (UID X-GM"));
  // Joined, the line holds " X-GM-LABELS" twice, once across the two sends; removing both leaves
  // "(UID FLAGS)".
  ASSERT_TRUE(a.Invia("-LABELS FLAGS X-GM-LABELS)\n"));
  EXPECT_EQ(a.Riga(), "eco A1 FETCH 1 (UID FLAGS)");
  ASSERT_TRUE(a.Invia("fine\n"));
  EXPECT_EQ(a.Riga(), std::nullopt);
  ASSERT_TRUE(b.Invia("fine\n"));
  EXPECT_EQ(b.Riga(), std::nullopt);
  EXPECT_EQ(proxy.MassimoAperte(), 2);
}

}  // namespace proxy_guasti_test
