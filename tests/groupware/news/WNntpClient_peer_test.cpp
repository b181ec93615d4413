// The news client against INN on loopback: greetings, sign-in, groups, articles, posting, and the
// download rules of a group over real article numbers.
#include <gtest/gtest.h>

#include "groupware/news/WNntpScarico.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Inn.h"
#include "tests/support/VelTest.h"

namespace velnntpclient_peer_test {

using velpeer::InnProva;

// One server for the whole program: starting INN takes a while.
class InnCondiviso : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite. The test CA is named in SSL_CERT_FILE before a client
  // connects, so that the server's certificate is accepted. Without INN nothing is started and
  // fidata_ stays null.
  static void SetUpTestSuite() {
    if (!InnProva::Disponibile()) return;
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    // Fills local.altro with articles 1 to 1250; the group limits and the download window below
    // count on these numbers.
    inn_.Avvia(0, [](InnProva& inn) { inn.Pubblica("local.altro", 1250); });
  }
  static void TearDownTestSuite() {
    inn_.Ferma();
    // Deleting null does nothing, so this also holds when the setup returned early.
    delete fidata_;
    fidata_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_INN(inn_); }

  static std::unique_ptr<WNntpClient> Collega(int porta, veltest::RegistroProva* log = nullptr) {
    auto c = std::make_unique<WNntpClient>();
    // Set before connecting, so that the opening exchange is logged too.
    if (log) c->Registro = log->Funzione();
    c->ConnettiAsync("127.0.0.1", porta, WImapSicurezza::Nessuna, {});
    return c;
  }
  static std::vector<uint8_t> Byte(const std::string& s) { return {s.begin(), s.end()}; }

  // Static because GoogleTest builds a new fixture object for each test, while the server must
  // outlive them all.
  static velpeer::InnDelProgramma inn_;
  static veltest::VariabileAmbiente* fidata_;
};
velpeer::InnDelProgramma InnCondiviso::inn_;
veltest::VariabileAmbiente* InnCondiviso::fidata_ = nullptr;

TEST_F(InnCondiviso, TlsFromTheFirstByteAndStartTls) {
  struct Caso {
    int porta;
    WImapSicurezza sicurezza;
  };
  for (const Caso& k : {Caso{inn_->PortaTls(), WImapSicurezza::Tls}, Caso{inn_->Porta(), WImapSicurezza::StartTls}}) {
    veltest::RegistroProva log;
    WNntpClient c;
    c.Registro = log.Funzione();
    c.ConnettiAsync("localhost", k.porta, k.sicurezza, {});
    auto g = c.GruppoAsync("local.altro", {});
    EXPECT_EQ(g.Ultimo, 1250);
    c.QuitAsync({});
    // The command must appear in the log for StartTls and must be absent on the port that is
    // encrypted from the first byte.
    bool starttls = std::find(log.righe.begin(), log.righe.end(), "C: STARTTLS") != log.righe.end();
    EXPECT_EQ(starttls, k.sicurezza == WImapSicurezza::StartTls);
  }
  // A certificate nobody here trusts is refused, unless the certificate check accepts it.
  veltest::VariabileAmbiente altra("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
  for (auto sicurezza : {WImapSicurezza::Tls, WImapSicurezza::StartTls}) {
    WNntpClient c;
    EXPECT_THROW(c.ConnettiAsync("localhost", sicurezza == WImapSicurezza::Tls ? inn_->PortaTls() : inn_->Porta(),
                                 sicurezza, {}),
                 WErroreCertificato);
  }
  WNntpClient d;
  bool chiesto = false;
  // The other CA is still in SSL_CERT_FILE, so the chain fails here as well. The callback has to
  // see that very error, and its true lets the connection go on.
  d.ConvalidaTls = [&](const WCertificatoServer& cert) {
    chiesto = HaErrore(cert.Errori, WErroriCertificato::CatenaNonValida);
    return true;
  };
  d.ConnettiAsync("localhost", inn_->PortaTls(), WImapSicurezza::Tls, {});
  EXPECT_TRUE(chiesto);
  d.QuitAsync({});
}

TEST_F(InnCondiviso, LocalGroupsWithWildmat) {
  auto c = Collega(inn_->Porta());
  EXPECT_TRUE(c->PuoScrivere());
  auto g = c->GruppiAsync("local.*", {});
  std::vector<std::string> nomi;
  for (const auto& x : g) nomi.push_back(x.Nome);
  // The comparison is ordered, so the groups must also arrive in this sequence.
  EXPECT_EQ(nomi, (std::vector<std::string>{"local.altro", "local.moderato", "local.prova", "local.sola"}));
  for (const auto& x : g) {
    if (x.Nome == "local.sola") {
      EXPECT_FALSE(x.Scrivibile);
    }
    if (x.Nome == "local.moderato") {
      // A moderated group counts as writable: it accepts postings, which go to the moderator
      // first.
      EXPECT_TRUE(x.Scrivibile);
    }
    if (x.Nome == "local.altro") {
      EXPECT_EQ(x.Primo, 1);
      EXPECT_EQ(x.Ultimo, 1250);
    }
  }
  // An empty pattern is no filter, so more than the four local groups come back.
  EXPECT_GE(c->GruppiAsync("", {}).size(), 6u);
  c->QuitAsync({});
}

TEST_F(InnCondiviso, ReadOnlyServerGreets201AndRefusesPosting) {
  auto c = Collega(inn_->PortaSolaLettura());
  EXPECT_FALSE(c->PuoScrivere());
  auto g = c->GruppoAsync("local.altro", {});
  EXPECT_FALSE(g.Scrivibile);
  auto art = Byte("From: a@example.invalid\r\nNewsgroups: local.prova\r\nSubject: no\r\n\r\nno\r\n");
  try {
    c->ScriviAsync(art, {});
    FAIL();
  } catch (const WNntpException& e) {
    // 440 is the NNTP reply for posting not permitted. The rfind with position 0 below is a prefix
    // test: the message must begin with the command and the code.
    EXPECT_EQ(e.Codice(), 440) << e.Messaggio();
    EXPECT_EQ(e.Messaggio().rfind("POST: 440 ", 0), 0u) << e.Messaggio();
  }
  c->QuitAsync({});
}

TEST_F(InnCondiviso, AuthInfoGrantsPostingAndHidesThePassword) {
  veltest::RegistroProva log;
  auto c = Collega(inn_->PortaAccesso(), &log);
  auto art = Byte("From: a@example.invalid\r\nNewsgroups: local.prova\r\nSubject: prima\r\n\r\nno\r\n");
  EXPECT_THROW(c->ScriviAsync(art, {}), WNntpException);  // not signed in yet
  c->AccediAsync(InnProva::kUtente, InnProva::kPassword, {});
  // The right to post is read again after the sign-in; the same client was refused a moment
  // before.
  EXPECT_TRUE(c->PuoScrivere());
  c->QuitAsync({});
  bool mascherata = false;
  // Both checks are needed: no line may hold the password, and the masked command must be there,
  // since a log that left the command out would pass the first check alone.
  for (const auto& r : log.righe) {
    EXPECT_EQ(r.find(InnProva::kPassword), std::string::npos) << r;
    mascherata |= r == "C: AUTHINFO PASS ***";
  }
  EXPECT_TRUE(mascherata);

  auto d = Collega(inn_->PortaAccesso());
  try {
    d->AccediAsync(InnProva::kUtente, "sbagliata", {});
    FAIL();
  } catch (const WNntpException& e) {
    EXPECT_EQ(e.Codice(), 481);
    EXPECT_EQ(e.Messaggio().rfind("accesso rifiutato: ", 0), 0u);
  }
}

TEST_F(InnCondiviso, PostAndFetchBackWithDots) {
  auto c = Collega(inn_->Porta());
  // Taken before posting, because the server may accept an article before it shows in the group;
  // the wait below looks for a number above this one.
  long prima = inn_->Ultimo("local.prova");
  // The body mixes bare LF with CRLF, has lines starting with dots and one made of a single dot,
  // and lacks a final line end.
  std::string testo =
      "From: Anna <anna@example.invalid>\r\nNewsgroups: local.prova\r\nSubject: punti\r\n"
      "Message-ID: <punti.1@example.invalid>\r\n\r\n.inizio con un punto\n..due\r\n.\r\nfine";
  c->ScriviAsync(Byte(testo), {});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return inn_->Ultimo("local.prova") > prima; },
                                         std::chrono::seconds(30)));
  auto g = c->GruppoAsync("local.prova", {});
  auto a = c->ArticoloAsync(g.Ultimo, {});
  ASSERT_TRUE(a);
  std::string s(a->begin(), a->end());
  EXPECT_NE(s.find("Message-ID: <punti.1@example.invalid>\r\n"), std::string::npos) << s;
  // Line ends come back as CRLF, the last one added. The dots are exactly as written: a leading
  // dot is doubled on the wire and reduced on receipt, so the lone dot does not end the article
  // early.
  EXPECT_NE(s.find("\r\n\r\n.inizio con un punto\r\n..due\r\n.\r\nfine\r\n"), std::string::npos) << s;
  c->QuitAsync({});
}

TEST_F(InnCondiviso, RefusalsOfGroupAndArticle) {
  auto c = Collega(inn_->Porta());
  try {
    (void)c->ArticoloAsync(1, {});  // no group selected yet
    FAIL();
  } catch (const WNntpException& e) {
    // 412 means that no group is selected; article numbers have a meaning only within one.
    EXPECT_EQ(e.Codice(), 412);
  }
  try {
    (void)c->GruppoAsync("local.inesistente", {});
    FAIL();
  } catch (const WNntpException& e) {
    EXPECT_EQ(e.Codice(), 411);
    EXPECT_EQ(e.Messaggio().rfind("GROUP local.inesistente: ", 0), 0u);
  }
  (void)c->GruppoAsync("local.altro", {});
  // A missing number gives no value instead of an exception, so a caller can pass over the gap and
  // go on.
  EXPECT_FALSE(c->ArticoloAsync(999999, {}));  // 423
  c->QuitAsync({});
}

TEST_F(InnCondiviso, DownloadWindowOverRealNumbers) {
  auto c = Collega(inn_->Porta());
  // First download: the newest 200 of 1250.
  int64_t visto = 0;
  std::vector<int64_t> numeri;
  std::string ultimo;
  // Numbers pile up across calls until cleared, while ultimo is overwritten each time and ends
  // with the last article saved.
  auto salva = [&](int64_t n, std::vector<uint8_t>&& a) {
    numeri.push_back(n);
    ultimo.assign(a.begin(), a.end());
  };
  // A mark of 0 stands for a first download: 1250 - 200 + 1 = 1051 is the first number taken. The
  // mark is passed by reference and moves to 1250, which is why the next call finds nothing.
  EXPECT_EQ(WNntpScarico::ScaricaGruppo(*c, "local.altro", visto, salva, {}), 200);
  ASSERT_FALSE(numeri.empty());
  EXPECT_EQ(numeri.front(), 1051);
  EXPECT_EQ(numeri.back(), 1250);
  EXPECT_EQ(visto, 1250);
  EXPECT_NE(ultimo.find("Subject: Articolo 1250\r\n"), std::string::npos);
  // Nothing new: nothing asked.
  numeri.clear();
  EXPECT_EQ(WNntpScarico::ScaricaGruppo(*c, "local.altro", visto, salva, {}), 0);
  EXPECT_TRUE(numeri.empty());
  // Far behind: only the newest 1000; a removed article is skipped and still counted as seen.
  inn_->TogliArticolo("local.altro", 1100);
  // 1240 articles lie beyond this mark, but the window starts at 1250 - 1000 + 1 = 251. One of its
  // 1000 numbers was removed, hence 999 saved. The server is shared, so article 1100 stays missing
  // for tests that run later.
  visto = 10;
  EXPECT_EQ(WNntpScarico::ScaricaGruppo(*c, "local.altro", visto, salva, {}), 999);
  ASSERT_FALSE(numeri.empty());
  EXPECT_EQ(numeri.front(), 251);
  EXPECT_EQ(numeri.back(), 1250);
  EXPECT_EQ(std::count(numeri.begin(), numeri.end(), 1100), 0);
  EXPECT_EQ(visto, 1250);
  c->QuitAsync({});
}

}  // namespace velnntpclient_peer_test
