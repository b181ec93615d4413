/*
 * Exercises a channel of text lines over a local socket from both ends. A WCanaleLocaleServer
 * gives each connection to a handler with a line reader and writer, and the tests reach it through
 * WCanaleLocale or a raw socket. Further tests run Ponte, which copies between the channel and a
 * pair of pipes, and a JSON-RPC server on top of the channel. Handlers run beside the test body,
 * so results are polled for or passed through atomics and shared state.
 */
#include "foundation/base/WCanaleLocale.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/WAttesa.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WIstanzaUnica.h"
#include "foundation/base/WJsonRpc.h"
#include "foundation/base/WPuntoLocale.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class CanaleLocale : public ::testing::Test {
 protected:
  // Declared first because the two members below are built from it, and members are initialised in
  // this order.
  veltest::CartellaTemporanea tmp;
  veltest::VariabileAmbiente run{"XDG_RUNTIME_DIR", (tmp / "run").native()};
  std::string canale = WCanaleLocale::NomeCanale("Velastro", tmp / "posta");
  void SetUp() override { fs::create_directories(tmp / "run"); }
};

// The count includes the descriptor that the listing itself opens, so only the difference between
// two calls means something.
int DescrittoriAperti() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A raw client: sends bytes, half-closes, reads everything back.
std::string Scambia(const std::string& canale, std::string_view dati) {
  int fd = WPuntoLocale::Connetti(canale, 2000ms);
  if (fd < 0) return "<connessione fallita>";
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
  // whole test program.
  send(fd, dati.data(), dati.size(), MSG_NOSIGNAL);
  // Ends the server's input while replies can still arrive: the handler's loop finishes, the
  // connection closes and the read loop below stops.
  shutdown(fd, SHUT_WR);
  std::string r;
  char b[256];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) r.append(b, static_cast<size_t>(n));
  close(fd);
  return r;
}

}  // namespace

TEST_F(CanaleLocale, NameIsTheInstanceNameWithSuffix) {
  // Pins the whole name for one program and folder, since client and server meet only if both
  // compute the same one.
  EXPECT_EQ(WCanaleLocale::NomeCanale("Velastro", "/home/anna/posta"),
            "Velastro-0E25DB67947C260D-dr");
}

TEST_F(CanaleLocale, LineEndsTable) {
  struct Caso {
    std::string ingresso;
    std::vector<std::string> righe;
  };
  // "\r\n" is one line end but "\r\r" is two, a last line without an end is still delivered, and
  // empty input gives no line.
  const std::vector<Caso> casi = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"", {}},
      {"ultima senza fine", {"ultima senza fine"}},
      {"\xc3\xa8 UTF-8 \xe2\x82\xac\n", {"\xc3\xa8 UTF-8 \xe2\x82\xac"}},
  };
  WCanaleLocaleServer server(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    while (auto r = l.LeggiRiga()) s.ScriviRiga("[" + *r + "]");
  });
  for (const auto& c : casi) {
    std::string atteso;
    // The brackets make empty lines visible: "a\r\rb" must come back as [a], [] and [b].
    for (const auto& r : c.righe) atteso += "[" + r + "]\n";
    EXPECT_EQ(Scambia(canale, c.ingresso), atteso) << "input: " << c.ingresso;
  }
}

TEST_F(CanaleLocale, LoneCrAnswersWithoutWaitingForTheNextByte) {
  // A peer that ends a line with "\r" and then waits for the answer must get it.
  WCanaleLocaleServer server(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    while (auto r = l.LeggiRiga()) s.ScriviRiga("eco " + *r);
  });
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  c->Scrittore().ScriviRiga("uno");
  EXPECT_EQ(c->Lettore().LeggiRiga(), "eco uno");
  // Lone "\r" through the raw socket, then "\n" in a later packet: the "\n" is not a second line.
  int raw = WPuntoLocale::Connetti(canale, 2000ms);
  ASSERT_GE(raw, 0);
  // The true hands the descriptor over, so the test doesn't close raw itself.
  auto d = std::make_shared<WDescrittore>(raw, true);
  WLettoreRigheLocali risposte(d);
  send(raw, "due\r", 4, MSG_NOSIGNAL);
  EXPECT_EQ(risposte.LeggiRiga(), "eco due");
  // If the late "\n" counted as a line of its own, the next answer would be "eco " instead of "eco
  // tre".
  send(raw, "\ntre\n", 5, MSG_NOSIGNAL);
  EXPECT_EQ(risposte.LeggiRiga(), "eco tre");
}

TEST_F(CanaleLocale, TwoConcurrentClientsEachGetTheirHandler) {
  // Handlers may outlive the test body by a moment: what they touch is shared, not on its stack.
  struct Stato {
    std::atomic<int> dentro{0};
    std::atomic<int> massimo{0};
    WSegnale entrambi;
  };
  auto st = std::make_shared<Stato>();
  WCanaleLocaleServer server(canale, [st](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    int n = ++st->dentro;
    int m = st->massimo;
    // Raises the maximum to n without a lock: a failed exchange reloads m, and the loop ends once
    // m is at least n.
    while (n > m && !st->massimo.compare_exchange_weak(m, n)) {
    }
    if (n == 2) st->entrambi.Imposta();
    // Each handler waits until both run: a server serving one at a time would stall here.
    st->entrambi.Attendi({}, 5s);
    auto r = l.LeggiRiga();
    s.ScriviRiga("ciao " + r.value_or("?"));
    --st->dentro;
  });
  auto a = WCanaleLocale::Connetti(canale, 2000);
  auto b = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(a && b);
  a->Scrittore().ScriviRiga("a");
  b->Scrittore().ScriviRiga("b");
  // The second client is read first, so its answer can't depend on the first one being served and
  // read before it.
  EXPECT_EQ(b->Lettore().LeggiRiga(), "ciao b");
  EXPECT_EQ(a->Lettore().LeggiRiga(), "ciao a");
  EXPECT_EQ(st->massimo.load(), 2);
}

TEST_F(CanaleLocale, ClientClosingAtOnceGivesEndOfInput) {
  // Stays -1 until the handler has read, which tells "not yet run" from "end of input" (0) and
  // "got a line" (1).
  std::atomic<int> esito{-1};
  WCanaleLocaleServer server(canale, [&](WLettoreRigheLocali& l, WScrittoreRigheLocali&) {
    esito = l.LeggiRiga().has_value() ? 1 : 0;
  });
  {
    // The channel is destroyed at the end of this block, which closes the connection without a
    // byte sent.
    auto c = WCanaleLocale::Connetti(canale, 2000);
    ASSERT_TRUE(c);
  }
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return esito != -1; }));
  EXPECT_EQ(esito.load(), 0);
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return server.Aperte() == 0; }));
}

TEST_F(CanaleLocale, DisposeEndsABlockedHandler) {
  std::atomic<bool> entrato{false}, uscito{false};
  // Held by pointer so that the server can be destroyed before another one takes the same name.
  auto server = std::make_unique<WCanaleLocaleServer>(canale, [&](WLettoreRigheLocali& l, WScrittoreRigheLocali&) {
    entrato = true;
    // Disposing may end the blocked read with nullopt or with an exception; the test accepts both.
    try {
      while (l.LeggiRiga()) {
      }
    } catch (...) {
    }
    uscito = true;
  });
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return entrato.load(); }));
  EXPECT_EQ(server->Aperte(), 1u);
  server->Dispose();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return uscito.load(); }));
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return server->Aperte() == 0; }));
  // An ending caused by Dispose must not be recorded as a handler error.
  EXPECT_FALSE(server->UltimoErrore());
  // The client sees the end too, and the name is free for a new server.
  EXPECT_EQ(c->Lettore().LeggiRiga(), std::nullopt);
  // symlink_status looks at the entry itself, so even a dangling link left at the path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(WPuntoLocale::Percorso(canale))));
  server.reset();
  WCanaleLocaleServer nuovo(canale, [](WLettoreRigheLocali&, WScrittoreRigheLocali&) {});
}

TEST_F(CanaleLocale, UnexpectedHandlerErrorIsRecordedAndServerGoesOn) {
  std::atomic<int> volte{0};
  WCanaleLocaleServer server(canale, [&](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    // Only the first connection throws; the second one shows that the server still serves.
    if (volte++ == 0) throw WDatiNonValidi("richiesta strana");
    auto r = l.LeggiRiga();
    s.ScriviRiga("ok " + r.value_or(""));
  });
  EXPECT_EQ(Scambia(canale, "x\n"), "");
  // The client may see the connection close before the error is recorded, hence the polling.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return server.UltimoErrore().has_value(); }));
  EXPECT_EQ(*server.UltimoErrore(), "WDatiNonValidi: richiesta strana");
  EXPECT_EQ(Scambia(canale, "y\n"), "ok y\n");
}

TEST_F(CanaleLocale, SecondLiveServerOnTheSameNameIsRefused) {
  WCanaleLocaleServer server(canale, [](WLettoreRigheLocali&, WScrittoreRigheLocali&) {});
  EXPECT_THROW(WCanaleLocaleServer(canale, [](WLettoreRigheLocali&, WScrittoreRigheLocali&) {}), WErroreIO);
  // A leftover socket file of a dead server is taken over.
  server.Dispose();
  // bind creates the socket file and close leaves it on disk, just as a server that died without
  // cleaning up would.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = WPuntoLocale::Percorso(canale).native();
  memcpy(a.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);  // bound, never listened: nobody answers
  WCanaleLocaleServer dopo(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali& w) {
    w.ScriviRiga(l.LeggiRiga().value_or(""));
  });
  EXPECT_EQ(Scambia(canale, "vivo\n"), "vivo\n");
}

TEST_F(CanaleLocale, ConnectingToNobodyTimesOutLeavingNothingOpen) {
  int prima = DescrittoriAperti();
  auto t0 = std::chrono::steady_clock::now();
  auto c = WCanaleLocale::Connetti(canale, 300);
  auto durata = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(c);
  // A refused first attempt must not end the call early: it keeps trying for the whole time
  // allowed.
  EXPECT_GE(durata, 300ms);
  EXPECT_LT(durata, 3s);
  // Threads of earlier tests may still be closing theirs: only a rise would be this call's doing.
  EXPECT_LE(DescrittoriAperti(), prima);
}

TEST_F(CanaleLocale, ConnectWaitsForAServerThatStartsLate) {
  std::unique_ptr<WCanaleLocaleServer> server;
  std::thread avvio([&] {
    std::this_thread::sleep_for(200ms);
    server = std::make_unique<WCanaleLocaleServer>(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
      s.ScriviRiga(l.LeggiRiga().value_or(""));
    });
  });
  auto c = WCanaleLocale::Connetti(canale, 3000);
  // Joined before the assertion: the thread writes the server pointer, and leaving the test with a
  // joinable thread would terminate the program.
  avvio.join();
  ASSERT_TRUE(c);
  c->Scrittore().ScriviRiga("tardi");
  EXPECT_EQ(c->Lettore().LeggiRiga(), "tardi");
}

namespace {

// A pipe whose write end the test feeds and whose read end is the bridge's input.
struct Tubo {
  // -1 marks an end that is not open or no longer belongs to this object.
  int r = -1, w = -1;
  Tubo() {
    int p[2];
    if (pipe(p) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  // Closes only the write end; the read end is given to a WDescrittore or closed by the test.
  ~Tubo() {
    if (w >= 0) close(w);
  }
  void Scrivi(std::string_view s) { [[maybe_unused]] auto n = write(w, s.data(), s.size()); }
  void ChiudiScrittura() {
    close(w);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    w = -1;
  }
};

// Returns only when each copy of the write end is closed, so whoever calls it must have released
// the writer first.
std::string LeggiTutto(int fd) {
  std::string r;
  char b[256];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) r.append(b, static_cast<size_t>(n));
  return r;
}

}  // namespace

TEST_F(CanaleLocale, BridgeDrainsLateRepliesAfterInputEnds) {
  WCanaleLocaleServer server(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    while (auto r = l.LeggiRiga()) {
      // The reply comes after the client's input has already ended.
      std::this_thread::sleep_for(150ms);
      s.ScriviRiga("risposta " + *r);
    }
  });
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  Tubo in, out;
  in.Scrivi("{\"id\":1}\r\n");
  in.ChiudiScrittura();
  auto lettore = std::make_shared<WLettoreRigheLocali>(std::make_shared<WDescrittore>(in.r, true));
  auto scrittore = std::make_shared<WScrittoreRigheLocali>(std::make_shared<WDescrittore>(out.w, true));
  out.w = -1;  // owned by the writer now
  auto t0 = std::chrono::steady_clock::now();
  // The reply takes 150ms and the input has already ended, so it arrives only because the bridge
  // goes on copying for up to 1000ms.
  c->Ponte(lettore, scrittore, 1000);
  // The server keeps the channel open: the bridge waits its whole time for more replies.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 990ms);
  c->Dispose();
  lettore.reset();
  scrittore.reset();
  // The output's write end closes once the copies let go of it.
  EXPECT_EQ(LeggiTutto(out.r), "risposta {\"id\":1}\n");
  close(out.r);
}

TEST_F(CanaleLocale, BridgeReturnsAfterTheWaitWhenNoReplyComes) {
  auto fine = std::make_shared<WSegnale>();
  WCanaleLocaleServer server(canale, [fine](WLettoreRigheLocali& l, WScrittoreRigheLocali&) {
    while (l.LeggiRiga()) {
    }
    // Keeps the connection open in silence, so the bridge can end only by its own time limit.
    fine->Attendi({}, 10s);
  });
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  Tubo in, out;
  in.Scrivi("silenzio\n");
  in.ChiudiScrittura();
  auto t0 = std::chrono::steady_clock::now();
  // The false for the output leaves its descriptor with the Tubo, whose destructor closes it.
  c->Ponte(std::make_shared<WLettoreRigheLocali>(std::make_shared<WDescrittore>(in.r, true)),
           std::make_shared<WScrittoreRigheLocali>(std::make_shared<WDescrittore>(out.w, false)), 300);
  auto durata = std::chrono::steady_clock::now() - t0;
  // Allows 10ms less than the 300ms asked for, against differences in timing.
  EXPECT_GE(durata, 290ms);
  EXPECT_LT(durata, 5s);
  // Releases the handler, which would otherwise wait up to 10s.
  fine->Imposta();
  c->Dispose();
  close(out.r);
}

TEST_F(CanaleLocale, BridgeReturnsAtOnceWhenTheServerCloses) {
  WCanaleLocaleServer server(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    auto r = l.LeggiRiga();
    s.ScriviRiga("addio " + r.value_or(""));
  });
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  Tubo in, out;
  in.Scrivi("uno\n");  // the input stays open
  auto t0 = std::chrono::steady_clock::now();
  c->Ponte(std::make_shared<WLettoreRigheLocali>(std::make_shared<WDescrittore>(in.r, true)),
           std::make_shared<WScrittoreRigheLocali>(std::make_shared<WDescrittore>(out.w, false)), 10000);
  // Well below the 10000ms wait, so the return must come from the server's closing and not from
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  c->Dispose();
  char b[64];
  // A single read, because the Tubo still holds the write end and reading up to the end would
  // block.
  ssize_t n = read(out.r, b, sizeof b);
  EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0), "addio uno\n");
  in.ChiudiScrittura();  // lets the input copy end
  close(out.r);
}

TEST_F(CanaleLocale, WritingAfterDisposeFails) {
  WCanaleLocaleServer server(canale, [](WLettoreRigheLocali& l, WScrittoreRigheLocali&) { l.LeggiRiga(); });
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  c->Dispose();
  // A second Dispose must do no harm.
  c->Dispose();
  EXPECT_THROW(c->Scrittore().ScriviRiga("x"), WGiaChiuso);
  EXPECT_THROW(c->Lettore().LeggiRiga(), WGiaChiuso);
}

TEST_F(CanaleLocale, StreamHandlerServesJsonRpc) {
  // GestoreFlussi adapts a handler written for standard streams to the channel's line reader and
  // writer.
  WCanaleLocaleServer server(canale, WCanaleLocaleServer::GestoreFlussi([](std::istream& in, std::ostream& out) {
    WJsonRpc rpc(in, out, [](WJsonRpc&, const std::string& metodo, const WJsonTool::Jnode*, WJsonTool&) {
      WJsonRpc::Risposta r;
      if (metodo == "ping") r.Risultato = "\"pong\"";
      else r = WJsonRpc::Risposta::Errore(-32601, "metodo sconosciuto");
      return r;
    });
    rpc.Servi();
  }));
  auto c = WCanaleLocale::Connetti(canale, 2000);
  ASSERT_TRUE(c);
  c->Scrittore().ScriviRiga("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}");
  // The connection stays open, so each reply has to be sent at once and not left in the stream's
  // buffer.
  EXPECT_EQ(c->Lettore().LeggiRiga(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"pong\"}");
  c->Scrittore().ScriviRiga("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"altro\"}");
  EXPECT_EQ(c->Lettore().LeggiRiga(),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"metodo sconosciuto\"}}");
  // A long request (larger than the buffers) and its answer.
  std::string lungo(20000, 'x');
  c->Scrittore().ScriviRiga("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"p\":\"" + lungo + "\"}}");
  EXPECT_EQ(c->Lettore().LeggiRiga(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"pong\"}");
  // Disposing the server ends the JSON-RPC loop: the client sees the end.
  server.Dispose();
  EXPECT_EQ(c->Lettore().LeggiRiga(), std::nullopt);
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return server.Aperte() == 0; }));
}
