/*
 * Runs the IRC client against real ngircd servers, one open and one that wants a password. Both
 * are started once for the suite and shared by its tests, which therefore use different nicks on
 * the same server. Tests get their clients from Apri, which connects and registers, and then read
 * with Privmsg until a message for the user arrives. When ngircd is not installed the server
 * pointers stay null, and SetUp checks this before each test.
 */
#include <gtest/gtest.h>

#include "groupware/chat/WIrcClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Ngircd.h"
#include "tests/support/VelTest.h"

namespace velircclient_peer_test {

class IrcNgircd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velpeer::NgircdProva::Programma()) return;
    // SSL_CERT_FILE adds the test CA to what the clients trust, so it is set before the first
    // connection and held until the suite ends.
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    server_ = new velpeer::NgircdProva();
    conPassword_ = new velpeer::NgircdProva(std::string("segreta"));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the setup returned early.
    delete server_;
    delete conPassword_;
    delete fidata_;
    server_ = conPassword_ = nullptr;
    fidata_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(server_ != nullptr, "ngircd"); }

  // Returns only after registration, so the nick is already taken on the server when the next
  // client is opened. The TLS case connects by name, since the certificate is checked against the
  // host asked for.
  static std::unique_ptr<WIrcClient> Apri(const std::string& nick, int porta, bool tls = false,
                                          std::optional<std::string> password = std::nullopt,
                                          veltest::RegistroProva* log = nullptr) {
    auto c = std::make_unique<WIrcClient>();
    c->TempoLimite = std::chrono::seconds(30);
    // Attached before connecting, so that the registration lines are logged too.
    if (log) c->Registro = log->Funzione();
    c->ConnettiAsync(tls ? "localhost" : "127.0.0.1", porta, tls ? 0 : 2, {});
    c->AccediAsync(nick, "", password, std::nullopt, std::nullopt, {});
    return c;
  }
  // The next PRIVMSG the client reads (other messages are skipped).
  static WIrcMessaggio Privmsg(WIrcClient& c) {
    // There is no way out except a PRIVMSG or an exception from LeggiAsync.
    for (;;) {
      auto m = c.LeggiAsync({});
      if (m.Comando == "PRIVMSG") return m;
    }
  }

  static inline veltest::VariabileAmbiente* fidata_ = nullptr;
  static inline velpeer::NgircdProva* server_ = nullptr;
  static inline velpeer::NgircdProva* conPassword_ = nullptr;
};

TEST_F(IrcNgircd, PlainRegistrationWithoutServerTimeAndPrivateMessage) {
  veltest::RegistroProva log;
  auto a = Apri("anna", server_->Porta(), false, std::nullopt, &log);
  EXPECT_EQ(a->Nick(), "anna");
  auto b = Apri("bruno", server_->Porta());
  // Text of several lines, one of them empty and one with a lone CR: never a second command.
  b->ScriviAsync("anna", "uno\r\n\rQUIT :via\nè", {});
  // The text splits into four messages: "uno" up to CR LF, an empty one up to the lone CR, "QUIT
  // :via" up to LF, and "è".
  EXPECT_EQ(Privmsg(*a).Ultimo(), "uno");
  // The empty line goes out as a single space (which this server trims away).
  EXPECT_EQ(Privmsg(*a).Ultimo().find_first_not_of(' '), std::string::npos);
  auto m = Privmsg(*a);
  EXPECT_EQ(m.Ultimo(), "QUIT :via");
  EXPECT_EQ(m.Nick(), "bruno");
  EXPECT_EQ(Privmsg(*a).Ultimo(), "è");
  // Had QUIT gone out as a command, the server would have closed bruno's connection.
  EXPECT_TRUE(b->Connesso());
  std::lock_guard g(log.m);
  // Once a client has sent CAP LS, the server holds back the welcome until CAP END, so it is
  // needed even when no capability is requested.
  EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "C: CAP END"), log.righe.end());
}

TEST_F(IrcNgircd, TlsChannelAndLongText) {
  auto a = Apri("carla", server_->PortaTls(), true);
  auto b = Apri("dario", server_->PortaTls(), true);
  a->EntraAsync("#prova", std::nullopt, {});
  b->EntraAsync("#prova", std::nullopt, {});
  // Wait until dario's own JOIN came back before writing.
  for (;;) {
    auto m = b->LeggiAsync({});
    if (m.Comando == "JOIN" && m.Nick() == "dario") break;
  }
  // There are no spaces to break at, so the 450 bytes are cut at the limit into 400 and 50, and
  // none is lost.
  std::string lungo(450, 'x');
  b->ScriviAsync("#prova", lungo, {});
  auto p1 = Privmsg(*a);
  auto p2 = Privmsg(*a);
  EXPECT_EQ(p1.Parametri.at(0), "#prova");
  EXPECT_EQ(p1.Ultimo().size() + p2.Ultimo().size(), 450u);
  EXPECT_EQ(p1.Ultimo().size(), 400u);
  b->EsciDalServerAsync("", {});
  // After leaving, sending and reading are both reported as invalid use of the client, not as a
  // network error.
  EXPECT_THROW(b->InviaAsync("PING x", {}), WOperazioneNonValida);
  EXPECT_THROW((void)b->LeggiAsync({}), WOperazioneNonValida);
}

TEST_F(IrcNgircd, TlsRefusedWithoutTrustedCa) {
  // Replaces the suite's CA for this test only. The refusal must come from ConnettiAsync, before
  // any IRC line is exchanged.
  veltest::VariabileAmbiente altra("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
  WIrcClient c;
  EXPECT_THROW(c.ConnettiAsync("localhost", server_->PortaTls(), 0, {}), WErroreCertificato);
}

TEST_F(IrcNgircd, ServerPassword) {
  veltest::RegistroProva log;
  auto c = Apri("elena", conPassword_->Porta(), false, std::string("segreta"), &log);
  EXPECT_EQ(c->Nick(), "elena");
  {
    std::lock_guard g(log.m);
    // The log gets the registration lines, but none of them may show the password.
    for (const auto& r : log.righe) EXPECT_EQ(r.find("segreta"), std::string::npos) << r;
  }
  try {
    Apri("fabio", conPassword_->Porta(), false, std::string("sbagliata"));
    FAIL() << "a wrong password was accepted";
  } catch (const WIrcException& e) {
    // This server answers a wrong password with ERROR rather than 464.
    EXPECT_EQ(e.Codice(), 0);
    EXPECT_EQ(e.Messaggio(), "il server ha chiuso: Access denied: Bad password?");
  }
}

TEST_F(IrcNgircd, NickCollisionsAddUnderscores) {
  // Twelve characters at most: the third underscore is refused with 432.
  auto d1 = Apri("abcdefghij", server_->Porta());
  auto d2 = Apri("abcdefghij", server_->Porta());
  EXPECT_EQ(d2->Nick(), "abcdefghij_");
  auto d3 = Apri("abcdefghij", server_->Porta());
  EXPECT_EQ(d3->Nick(), "abcdefghij__");
  try {
    Apri("abcdefghij", server_->Porta());
    FAIL() << "a fourth client got a nick";
  } catch (const WIrcException& e) {
    EXPECT_EQ(e.Codice(), 432);
    // Only the start is fixed by the client; the rest is the server's own wording.
    EXPECT_EQ(e.Messaggio().rfind("nick non accettato: ", 0), 0u) << e.Messaggio();
  }
}

}  // namespace velircclient_peer_test
