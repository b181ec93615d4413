/*
 * Drives VelIrc against a running ngircd shared by the suite, first over TLS and then in plain
 * text. One test follows an account from a refused password through saving, joining, receiving and
 * writing to the closing QUIT, with a second client, anna, seeing what reaches the server. The
 * other removes a connected account and looks for what is left behind. Both wait on conditions,
 * because the service connects and receives in the background.
 */
#include "groupware/chat/VelIrc.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Ngircd.h"
#include "tests/support/VelTest.h"

namespace velirc_peer_test {

class VelIrcNgircd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program server_ stays null, and SetUp hands that to VEL_RICHIEDI_PEER before a
    // test body can use the pointer.
    if (!velpeer::NgircdProva::Programma()) return;
    // OpenSSL takes its default trusted certificates from this variable, so it has to be set
    // before VelIrc opens its TLS connection.
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    server_ = new velpeer::NgircdProva(std::string("parola"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete fidata_;
    server_ = nullptr;
    fidata_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(server_ != nullptr, "ngircd"); }

  // Signs in on the plain port with the server password and without VelIrc, so what it reads is
  // what the server really relayed.
  static std::unique_ptr<WIrcClient> Altro(const std::string& nick) {
    auto c = std::make_unique<WIrcClient>();
    c->ConnettiAsync("127.0.0.1", server_->Porta(), 2, {});
    c->AccediAsync(nick, "", std::string("parola"), std::nullopt, std::nullopt, {});
    return c;
  }
  // Messages skipped here are lost to later calls, so calls must follow the order in which the
  // server sends. There is no time limit in the loop itself.
  static WIrcMessaggio Atteso(WIrcClient& c, const std::string& comando) {
    for (;;) {
      auto m = c.LeggiAsync({});
      if (m.Comando == comando) return m;
    }
  }

  veltest::CartellaTemporanea dir_;
  velchatprova::SegretiProva segreti_;
  static inline veltest::VariabileAmbiente* fidata_ = nullptr;
  static inline velpeer::NgircdProva* server_ = nullptr;
};

TEST_F(VelIrcNgircd, SaveConnectReceiveSendAndLeave) {
  VelIrc irc(dir_ / "irc", segreti_);
  velchatprova::RigheLog log;
  irc.Registro = log.Funzione();
  VelServerIrc s;
  // The spaces stay in the record, hence the double spaces in the expected texts below, yet the
  // connection still reaches localhost.
  s.Host = " localhost ";
  s.Porta = server_->PortaTls();
  s.Nick = "velprova";
  s.Canali = {"#prova"};
  // A wrong password: nothing is stored.
  auto r = irc.SalvaServerAsync(s, std::string("sbagliata"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rfind("Il server IRC  localhost  non risponde o rifiuta l'accesso: ", 0), 0u) << *r;
  EXPECT_TRUE(irc.Server().empty());
  ASSERT_EQ(irc.SalvaServerAsync(s, std::string("parola"), {}), std::nullopt);
  EXPECT_EQ(segreti_.Leggi(s.ChiaveSegreto()), std::optional<std::string>("parola"));
  ASSERT_EQ(irc.Server().size(), 1u);
  // The test leaves ConPassword at false; saving with a password sets it.
  EXPECT_TRUE(irc.Server()[0]->ConPassword);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc.Stato(s.Id).Collegato; }, std::chrono::seconds(30)));
  // The test connection of the save has left before the loop registers: the nick is free.
  const std::string nick = irc.Stato(s.Id).Nick;
  EXPECT_EQ(nick, "velprova");

  auto anna = Altro("anna");
  anna->EntraAsync("#prova", std::nullopt, {});
  Atteso(*anna, "JOIN");
  // The service's own JOIN of #prova may still be on its way: wait until anna sees velprova there.
  anna->InviaAsync("NAMES #prova", {});
  // 353 carries names and 366 ends the list. Asking again only at 366 keeps a single request open
  // at a time.
  for (;;) {
    auto m = anna->LeggiAsync({});
    if (m.Numero() == 353 && m.Ultimo().find(nick) != std::string::npos) break;
    if (m.Numero() == 366) anna->InviaAsync("NAMES #prova", {});
  }
  anna->ScriviAsync("#prova", "\x01" "ACTION saluta\x01", {});
  anna->ScriviAsync(nick, "in privato", {});
  // Anna sent the channel message first on the same connection, so once the private one is stored
  // the channel one is too and needs no wait of its own.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc.Cronologia().Messaggi(s.Id, "anna", 10).size() == 1; }));
  auto canale = irc.Cronologia().Messaggi(s.Id, "#prova", 10);
  ASSERT_EQ(canale.size(), 1u);
  EXPECT_EQ(canale[0].Testo, "* anna saluta");
  EXPECT_EQ(irc.Cronologia().DaLeggere(s.Id, "#prova"), 1);

  EXPECT_EQ(irc.ScriviAsync("irc|" + s.Id + "|#prova", "/me risponde", {}), std::nullopt);
  auto m = Atteso(*anna, "PRIVMSG");
  EXPECT_EQ(m.Ultimo(), "\x01" "ACTION risponde\x01");
  EXPECT_EQ(irc.Cronologia().Messaggi(s.Id, "#prova", 10).back().Testo, "* " + nick + " risponde");
  EXPECT_TRUE(irc.Cronologia().Messaggi(s.Id, "#prova", 10).back().Mio);

  // The capitals differ from the saved #prova: leaving ignores case.
  irc.EsciAsync(s.Id, "#PROVA", {});
  m = Atteso(*anna, "PART");
  EXPECT_EQ(m.Nick(), nick);
  EXPECT_TRUE(irc.DaId(s.Id)->Canali.empty());

  auto righe = log.Copia();
  EXPECT_NE(std::find(righe.begin(), righe.end(), "IRC  localhost : collegato come " + nick), righe.end());
  irc.Dispose();
  EXPECT_EQ(irc.Stato(s.Id), VelStatoIrc{});
  // Both the save's test connection and the loop said goodbye: the server took a QUIT each time.
  auto uscite = [](const std::string& motivo) {
    // The whole log is read again at each call, so the count can be polled while the server is
    // still writing.
    std::istringstream registro(server_->Registro());
    int n = 0;
    for (std::string riga; std::getline(registro, riga);)
      if (riga.find("User \"velprova!") != std::string::npos && riga.find(" unregistered ") != std::string::npos &&
          riga.find(motivo) != std::string::npos)
        ++n;
    return n;
  };
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return uscite("Got QUIT command") == 2; })) << server_->Registro();
  // This zero means something only after the wait above, when both exits are in the log.
  EXPECT_EQ(uscite("Client closed connection"), 0);
}

TEST_F(VelIrcNgircd, RemovingStopsAndForgetsTheSecret) {
  VelIrc irc(dir_ / "irc", segreti_);
  VelServerIrc s;
  s.Host = "127.0.0.1";
  s.Porta = server_->Porta();
  s.Tls = false;
  s.Nick = "togliere";
  ASSERT_EQ(irc.SalvaServerAsync(s, std::string("parola"), {}), std::nullopt);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc.Stato(s.Id).Collegato; }, std::chrono::seconds(30)));
  irc.TogliServer(s.Id);
  EXPECT_EQ(irc.Stato(s.Id), VelStatoIrc{});
  EXPECT_FALSE(segreti_.Leggi(s.ChiaveSegreto()));
  // Read from the disk and not from irc, to show that the removal was saved.
  EXPECT_TRUE(VelFileChat::LeggiIrc(dir_ / "irc/irc.json").empty());
}

}  // namespace velirc_peer_test
