/*
 * Checks the DNS client at two levels. The first tests build queries and replies as raw bytes and
 * pass them straight to the parser, which first accepts or rejects a reply and then extracts
 * sorted records from it. The later ones run whole lookups over loopback UDP against ServerFinto,
 * whose callback turns the received query into the datagrams to send back. Replies are derived
 * from the query itself, so id and question match unless a test alters them on purpose.
 */
#include "net/dns/WDns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "foundation/base/WErrore.h"

namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, as DNS wants it: 0xABCD becomes AB CD.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Wire form of a name: a length byte before each label and a zero at the end, so {"a", "test"}
// gives 1 a 4 t e s t 0. Lengths are not checked, so labels must stay within 63 bytes.
Bytes Etichette(std::initializer_list<const char*> parti) {
  Bytes b;
  for (const char* p : parti) {
    b.push_back(static_cast<uint8_t>(strlen(p)));
    b.insert(b.end(), p, p + strlen(p));
  }
  b.push_back(0);
  return b;
}

// A reply to `domanda`: flags byte 2 and 3 as given, the question echoed, the answer records as given
// (each already encoded: owner, type, class, ttl, rdlength, rdata).
Bytes Risposta(const Bytes& domanda, uint8_t f2, uint8_t f3, uint16_t an, const Bytes& risposte) {
  // Copying the 12 header bytes keeps the query's id and its question count of 1.
  Bytes r(domanda.begin(), domanda.begin() + 12);
  r[2] = f2;
  r[3] = f3;
  r[6] = static_cast<uint8_t>(an >> 8);
  r[7] = static_cast<uint8_t>(an);
  // A TXT query has 1 here for its OPT record, which the reply does not echo.
  r[10] = r[11] = 0;  // no additional records
  // Steps from label to label up to the closing zero. For "example.test" that is offset 25, and
  // the 5 bytes added below take in the zero, type and class, ending at 30.
  size_t p = 12;
  while (domanda[p] != 0) p += 1 + domanda[p];
  r.insert(r.end(), domanda.begin() + 12, domanda.begin() + static_cast<long>(p) + 5);
  r.insert(r.end(), risposte.begin(), risposte.end());
  return r;
}

// One answer record with the owner as a pointer to the question name (offset 12).
Bytes Record(uint16_t tipo, const Bytes& dati) {
  Bytes b = {0xC0, 0x0C};
  Put16(b, tipo);
  Put16(b, 1);
  b.insert(b.end(), {0, 0, 0, 60});
  // The length comes from the data, so a record is well formed until a test cuts the finished
  // message.
  Put16(b, static_cast<uint16_t>(dati.size()));
  b.insert(b.end(), dati.begin(), dati.end());
  return b;
}

Bytes Mx(uint16_t pref, const Bytes& nome) {
  Bytes d;
  Put16(d, pref);
  d.insert(d.end(), nome.begin(), nome.end());
  return Record(WDns::TipoMx, d);
}

// Priority, weight, port and target is the order on the wire, and also the field order the WDnsSrv
// expectations use.
Bytes Srv(uint16_t pr, uint16_t peso, uint16_t porta, const Bytes& nome) {
  Bytes d;
  Put16(d, pr);
  Put16(d, peso);
  Put16(d, porta);
  d.insert(d.end(), nome.begin(), nome.end());
  return Record(WDns::TipoSrv, d);
}

TEST(WDnsDomanda, FormaDelMessaggio) {
  // The outer dots must vanish: the expected name has just the two labels.
  Bytes mx = WDns::Domanda(".example.com.", WDns::TipoMx, 0xABCD);
  // Id, flags with only "recursion desired" set, one question, and zero for the other three
  // counts.
  Bytes attesa = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes nome = Etichette({"example", "com"});
  attesa.insert(attesa.end(), nome.begin(), nome.end());
  attesa.insert(attesa.end(), {0, 15, 0, 1});
  EXPECT_EQ(mx, attesa);

  Bytes txt = WDns::Domanda("example.com", WDns::TipoTxt, 0xABCD);
  // Same name and so the same question length; the 11 extra bytes are the OPT record checked
  // below.
  ASSERT_EQ(txt.size(), attesa.size() + 11);
  EXPECT_EQ(txt[11], 1);  // ARCOUNT
  Bytes opt(txt.end() - 11, txt.end());
  // Root name, type 41 (OPT), then 0x1000 in the class field, which offers to receive UDP replies
  // of up to 4096 bytes; the rest is zero.
  EXPECT_EQ(opt, (Bytes{0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(WDnsDomanda, NomiNonValidi) {
  // 63 is the longest label DNS allows, because the top two bits of a length byte mark a pointer.
  std::string l63(63, 'a'), l64(64, 'a');
  EXPECT_NO_THROW(WDns::Domanda(l63 + ".test", WDns::TipoMx, 1));
  struct Caso {
    // The first two names hold no label at all, "a..b" has an empty one in the middle, and the
    // last is one byte too long.
    std::string nome;
  } casi[] = {{""}, {"..."}, {"a..b"}, {l64 + ".test"}};
  for (const auto& c : casi) {
    try {
      WDns::Domanda(c.nome, WDns::TipoMx, 1);
      ADD_FAILURE() << "accepted: " << c.nome;
    } catch (const WArgomentoNonValido& e) {
      EXPECT_EQ(e.Messaggio(), "nome DNS non valido: " + c.nome);
    }
  }
  // Non-ASCII names go out in their IDNA form, never as "?".
  Bytes idn = WDns::Domanda("b\xC3\xBC" "cher.test", WDns::TipoMx, 1);
  // Byte 12 is the first label's length, here 13, so the slice covers bytes 13 to 25.
  std::string wire(idn.begin() + 13, idn.begin() + 13 + idn[12]);
  EXPECT_EQ(wire, "xn--bcher-kva");
}

TEST(WDnsRisposte, ControlliEdEstrazione) {
  Bytes q = WDns::Domanda("example.test", WDns::TipoMx, 0x4242);
  Bytes mx = Mx(20, Etichette({"c", "test"}));
  Bytes mx2 = Mx(10, Etichette({"a", "test"}));
  Bytes mx3 = Mx(10, Etichette({"b", "test"}));
  // The record with preference 20 goes in first, so the sorting shows in the result.
  Bytes tre = mx;
  tre.insert(tre.end(), mx2.begin(), mx2.end());
  tre.insert(tre.end(), mx3.begin(), mx3.end());

  auto v = WDns::Risposte(Risposta(q, 0x81, 0x80, 3, tre), q);
  ASSERT_TRUE(v);
  // The extractors need the message as well as the record list; this one is byte for byte the
  // message just parsed, so `*v` fits it.
  Bytes r = Risposta(q, 0x81, 0x80, 3, tre);
  auto lista = WDns::EstraiMx(r, *v);
  EXPECT_EQ(lista, (std::vector<WDnsMx>{{10, "a.test"}, {10, "b.test"}, {20, "c.test"}}));

  // TC set: read like any other reply.
  EXPECT_TRUE(WDns::Risposte(Risposta(q, 0x83, 0x80, 3, tre), q));
  // Wrong id, QR clear, RCODE 2: unusable. RCODE 3: usable and empty.
  Bytes altroId = Risposta(q, 0x81, 0x80, 3, tre);
  // Changes the id from 0x4242 to 0x4243; a single differing bit is enough to reject.
  altroId[1] ^= 1;
  EXPECT_FALSE(WDns::Risposte(altroId, q));
  EXPECT_FALSE(WDns::Risposte(Risposta(q, 0x01, 0x80, 3, tre), q));
  EXPECT_FALSE(WDns::Risposte(Risposta(q, 0x81, 0x82, 3, tre), q));
  auto nx = WDns::Risposte(Risposta(q, 0x81, 0x83, 0, {}), q);
  // An engaged but empty result means "no such name", which callers can tell from an unusable
  // reply.
  ASSERT_TRUE(nx);
  EXPECT_TRUE(nx->empty());
  // A reply for another question is not ours.
  Bytes altra = WDns::Domanda("other.test", WDns::TipoMx, 0x4242);
  EXPECT_FALSE(WDns::Risposte(Risposta(altra, 0x81, 0x80, 3, tre), q));
  Bytes altroTipo = WDns::Domanda("example.test", WDns::TipoTxt, 0x4242);
  // Removes the 11-byte OPT record so the query ends with its question. Id and name agree with
  // `q`; only the type differs.
  altroTipo.resize(altroTipo.size() - 11);
  EXPECT_FALSE(WDns::Risposte(Risposta(altroTipo, 0x81, 0x80, 3, tre), q));
  // Fewer than 12 bytes.
  EXPECT_FALSE(WDns::Risposte(Bytes(11, 0), q));
  // A record cut short ends the list; those before it stay.
  Bytes tagliata = Risposta(q, 0x81, 0x80, 3, tre);
  // The last record declares 10 data bytes but keeps 6. The header still announces 3 answers, and
  // 2 are returned.
  tagliata.resize(tagliata.size() - 4);
  auto parz = WDns::Risposte(tagliata, q);
  ASSERT_TRUE(parz);
  EXPECT_EQ(parz->size(), 2u);
}

TEST(WDnsRisposte, SrvTxtCname) {
  Bytes q = WDns::Domanda("_imap._tcp.example.test", WDns::TipoSrv, 7);
  Bytes rr = Srv(1, 100, 993, Etichette({"c", "test"}));
  // The last record's target is the bare root name, so four answers must yield three entries.
  for (const Bytes& b : {Srv(0, 5, 143, Etichette({"a", "test"})), Srv(0, 10, 143, Etichette({"b", "test"})),
                         Srv(0, 50, 1, Bytes{0})})
    rr.insert(rr.end(), b.begin(), b.end());
  Bytes r = Risposta(q, 0x81, 0x80, 4, rr);
  auto v = WDns::Risposte(r, q);
  ASSERT_TRUE(v);
  // Lower priority first, then higher weight: weight 10 precedes 5, while weight 100 comes last
  // because its priority is 1.
  EXPECT_EQ(WDns::EstraiSrv(r, *v),
            (std::vector<WDnsSrv>{{0, 10, 143, "b.test"}, {0, 5, 143, "a.test"}, {1, 100, 993, "c.test"}}));

  Bytes qt = WDns::Domanda("example.test", WDns::TipoTxt, 7);
  Bytes dati = {3, 'a', 'b', 'c', 2, 'd', 'e'};
  Bytes rt = Risposta(qt, 0x81, 0x80, 1, Record(WDns::TipoTxt, dati));
  auto vt = WDns::Risposte(rt, qt);
  ASSERT_TRUE(vt);
  EXPECT_EQ(WDns::EstraiTxt(rt, *vt), (std::vector<std::string>{"abcde"}));

  // Each string is UTF-8 of its own: a good "é" stays, a stray byte and an "é" cut between two
  // strings read as replacement characters.
  Bytes utf8 = {4, 'a', 0xC3, 0xA9, 0xFF, 2, 'b', 0xC3, 2, 0xA9, 'c'};
  Bytes ru = Risposta(qt, 0x81, 0x80, 1, Record(WDns::TipoTxt, utf8));
  auto vu = WDns::Risposte(ru, qt);
  ASSERT_TRUE(vu);
  EXPECT_EQ(WDns::EstraiTxt(ru, *vu),
            (std::vector<std::string>{"a\u00E9\uFFFDb\uFFFD\uFFFDc"}));

  Bytes qc = WDns::Domanda("www.example.test", WDns::TipoCname, 7);
  Bytes rc = Risposta(qc, 0x81, 0x80, 1, Record(WDns::TipoCname, Etichette({"host", "example", "test"})));
  auto vc = WDns::Risposte(rc, qc);
  ASSERT_TRUE(vc);
  EXPECT_EQ(WDns::EstraiCname(rc, *vc), "host.example.test");
}

TEST(WDnsNome, CompressioneEAnelli) {
  // "a.b" at 0, then "c" + pointer to 0 at 5, then a self-pointer at 9.
  Bytes m = {1, 'a', 1, 'b', 0, 1, 'c', 0xC0, 0x00, 0xC0, 0x09};
  size_t p = 5;
  EXPECT_EQ(WDns::Nome(m, p), "c.a.b");
  // The position ends just after the two pointer bytes, not where the jump led, so the caller can
  // read the next field.
  EXPECT_EQ(p, 9u);
  p = 9;
  EXPECT_EQ(WDns::Nome(m, p), "");
  // A loop yields an empty name, yet the position still moves past the pointer.
  EXPECT_EQ(p, 11u);
  // A label running past the end stops decoding at its length byte.
  Bytes corta = {1, 'x', 5, 'y'};
  p = 0;
  EXPECT_EQ(WDns::Nome(corta, p), "x");
  EXPECT_EQ(p, 2u);
  Bytes alto = {2, 0xC3, 'z', 0};
  p = 0;
  // A byte above ASCII reads as "?", one per byte.
  EXPECT_EQ(WDns::Nome(alto, p), "?z");
}

TEST(WDnsServer, SistemaIpv4PrimaESenzaFec0) {
  std::string conf =
      "# comment\nnameserver fe80::1%eth0\nnameserver 10.0.0.1\nnameserver FEC0:0:0:ffff::1\n"
      "nameserver 10.0.0.1\nnameserver 2001:db8::53\nsearch example\nnameserver 192.0.2.1\n";
  auto s = WDns::ServerDa(conf, true);
  std::vector<std::string> ind;
  for (const auto& x : s) ind.push_back(x.Indirizzo);
  EXPECT_EQ(ind, (std::vector<std::string>{"10.0.0.1", "192.0.2.1", "fe80::1%eth0", "2001:db8::53"}));
  EXPECT_TRUE(WDns::ServerDa(conf, false).empty());
}

// A UDP server on 127.0.0.1 whose replies the test writes: given the query, return the datagrams
// to send back (none: stay silent).
class ServerFinto {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The thread starts last,
  // once the socket and port are set. The callback runs on that thread, so whatever it captures by
  // reference must outlive this object.
  explicit ServerFinto(std::function<std::vector<Bytes>(const Bytes&)> risponde) : risponde_(std::move(risponde)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    porta_ = ntohs(a.sin_port);
    t_ = std::thread([this] { Ciclo(); });
  }
  ~ServerFinto() {
    // The thread uses `fd_` until it is joined, so the close has to come last.
    fine_ = true;
    t_.join();
    close(fd_);
  }
  WDnsServer Server() const { return {"127.0.0.1", porta_}; }
  int Domande() const { return domande_; }

 private:
  void Ciclo() {
    while (!fine_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice `fine_` even when no query arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      Bytes b(65536);
      sockaddr_in da{};
      socklen_t l = sizeof da;
      ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&da), &l);
      if (n <= 0) continue;
      b.resize(static_cast<size_t>(n));
      // Counted before replying, so a client that has its answer already finds the query in
      // Domande().
      ++domande_;
      for (const auto& r : risponde_(b)) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&da), l);
    }
  }
  std::function<std::vector<Bytes>(const Bytes&)> risponde_;
  int fd_ = -1;
  uint16_t porta_ = 0;
  std::atomic<bool> fine_{false};
  std::atomic<int> domande_{0};
  std::thread t_;
};

// The time allowed per server is set through a static function and outlives a test, so TearDown
// puts 3000 ms back. The short 300 ms keeps cases with a silent server quick.
class WDnsScambio : public ::testing::Test {
 protected:
  void SetUp() override { WDns::ImpostaTempoPerServer(std::chrono::milliseconds(300)); }
  void TearDown() override { WDns::ImpostaTempoPerServer(std::chrono::milliseconds(3000)); }
};

TEST_F(WDnsScambio, RisposteInutilizzabiliPassanoAlServerSeguente) {
  const Bytes buono = Mx(5, Etichette({"mx", "test"}));
  struct Caso {
    const char* nome;
    std::function<std::vector<Bytes>(const Bytes&)> primo;
  } casi[] = {
      {"id sbagliato", [&](const Bytes& q) { Bytes r = Risposta(q, 0x81, 0x80, 1, buono); r[0] ^= 0xFF; return std::vector<Bytes>{r}; }},
      {"QR assente", [&](const Bytes& q) { return std::vector<Bytes>{Risposta(q, 0x01, 0x80, 1, buono)}; }},
      {"SERVFAIL", [&](const Bytes& q) { return std::vector<Bytes>{Risposta(q, 0x81, 0x82, 0, {})}; }},
      {"silenzio", [&](const Bytes&) { return std::vector<Bytes>{}; }},
  };
  // New servers for each case, so the counts start at zero.
  for (const auto& c : casi) {
    ServerFinto primo(c.primo);
    ServerFinto secondo([&](const Bytes& q) { return std::vector<Bytes>{Risposta(q, 0x81, 0x80, 1, buono)}; });
    auto r = WDns::MxAsync("example.test", std::vector<WDnsServer>{primo.Server(), secondo.Server()});
    EXPECT_EQ(r, (std::vector<WDnsMx>{{5, "mx.test"}})) << c.nome;
    // Exactly one query: a bad reply or a timeout leads to the next server, not to a retry.
    EXPECT_EQ(primo.Domande(), 1) << c.nome;
    EXPECT_EQ(secondo.Domande(), 1) << c.nome;
  }
}

TEST_F(WDnsScambio, NxdomainFermaSubitoEListaVuotaNonChiedeNessuno) {
  ServerFinto primo([&](const Bytes& q) { return std::vector<Bytes>{Risposta(q, 0x81, 0x83, 0, {})}; });
  ServerFinto secondo([&](const Bytes&) { return std::vector<Bytes>{}; });
  EXPECT_TRUE(WDns::SrvAsync("_imaps._tcp.x.test", std::vector<WDnsServer>{primo.Server(), secondo.Server()}).empty());
  // NXDOMAIN is a final answer, unlike SERVFAIL above, so the second server is never asked.
  EXPECT_EQ(secondo.Domande(), 0);
  EXPECT_FALSE(WDns::CnameAsync("x.test", std::vector<WDnsServer>{}));
  // A reply for another question (same id, same source) is not taken as the answer.
  ServerFinto spoof([&](const Bytes& q) {
    // Rebuilds the id from its two bytes, so the question is all that gives this reply away.
    Bytes altra = WDns::Domanda("evil.test", WDns::TipoMx, static_cast<uint16_t>(q[0] << 8 | q[1]));
    return std::vector<Bytes>{Risposta(altra, 0x81, 0x80, 1, Mx(1, Etichette({"evil", "test"}))),
                              Risposta(q, 0x81, 0x80, 1, Mx(1, Etichette({"good", "test"})))};
  });
  // The good reply sent second is not used either: the first datagram settles the exchange, and no
  // other server is left.
  EXPECT_EQ(WDns::MxAsync("example.test", std::vector<WDnsServer>{spoof.Server()}),
            (std::vector<WDnsMx>{}));
}

TEST_F(WDnsScambio, AnnullamentoNonETempoScaduto) {
  // With 20 s per server, only the stop request after 50 ms can end the wait within the 5 s
  // checked below.
  WDns::ImpostaTempoPerServer(std::chrono::milliseconds(20000));
  ServerFinto muto([&](const Bytes&) { return std::vector<Bytes>{}; });
  std::stop_source s;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  // Cancellation must surface as an exception; an empty list would look like a lookup without
  // answers.
  EXPECT_THROW(WDns::TxtAsync("example.test", std::vector<WDnsServer>{muto.Server()}, s.get_token()), WAnnullato);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  t.join();
}

}  // namespace
