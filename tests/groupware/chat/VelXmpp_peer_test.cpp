#include "groupware/chat/VelXmpp.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Prosody.h"
#include "tests/support/VelTest.h"

namespace velxmpp_peer_test {

class VelXmppProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velpeer::ProsodyProva::Programma()) return;
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    server_ = new velpeer::ProsodyProva();
    server_->Registra("carla", "example.test", "parola");
    server_->Registra("dario", "example.test", "altra");
    server_->Registra("ester", "example.test", "terza");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete fidata_;
    server_ = nullptr;
    fidata_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(server_ != nullptr, "prosody"); }

  static std::unique_ptr<WXmppClient> Dario() {
    auto c = std::make_unique<WXmppClient>();
    c->ConnettiAsync("dario@example.test", "altra", "127.0.0.1", server_->Porta(), false, "r", {});
    return c;
  }

  veltest::CartellaTemporanea dir_;
  velchatprova::SegretiProva segreti_;
  static inline veltest::VariabileAmbiente* fidata_ = nullptr;
  static inline velpeer::ProsodyProva* server_ = nullptr;
};

TEST_F(VelXmppProsody, SaveConnectRoomsCarbonsAndSending) {
  VelXmpp x(dir_ / "xmpp", segreti_);
  velchatprova::RigheLog log;
  x.Registro = log.Funzione();
  VelAccountXmpp a;
  a.Jid = " Carla@Example.test ";
  a.Server = "127.0.0.1";
  a.Porta = server_->Porta();
  EXPECT_TRUE(x.SalvaAccountAsync(a, std::string("sbagliata"), {}).has_value());
  ASSERT_EQ(x.SalvaAccountAsync(a, std::string("parola"), {}), std::nullopt);
  EXPECT_EQ(x.Account().at(0)->Jid, "carla@example.test");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return x.Stato(a.Id).Collegato; }, std::chrono::seconds(30)));
  EXPECT_EQ(x.Stato(a.Id).Nick, "carla@example.test/Velastro");
  // The line is written just after the state turns connected: wait for it rather than race it.
  EXPECT_TRUE(veltest::AttendiCondizione([&] {
    auto righe = log.Copia();
    return std::find(righe.begin(), righe.end(), "XMPP carla@example.test: collegato (SCRAM-SHA-256)") != righe.end();
  }, std::chrono::seconds(30)));

  // A room with history: dario writes first, carla enters afterwards.
  auto dario = Dario();
  const std::string stanza = "riunione@muc.example.test";
  dario->EntraAsync(stanza, "dario", 20, {});
  dario->ScriviAsync(stanza, "prima di te", true, {});
  while (dario->LeggiAsync({}).Testo != "prima di te") {
  }
  x.EntraAsync(a.Id, stanza, true, {});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return x.Cronologia().Messaggi(a.Id, stanza, 10).size() == 1; }));
  EXPECT_EQ(x.Cronologia().DaLeggere(a.Id, stanza), 0);  // history is not new
  // A reconnection gets the same history again: nothing is stored twice.
  x.Ferma(a.Id);
  x.Avvia(x.DaId(a.Id));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return x.Stato(a.Id).Collegato; }, std::chrono::seconds(30)));
  // Connected is not yet back in the room: wait until dario sees carla leave and come back, so that
  // what he writes next reaches her live and not as room history.
  {
    const std::string lei = stanza + "/" + x.DaId(a.Id)->NickStanze();
    bool uscita = false;
    for (int letti = 0;; ++letti) {
      ASSERT_LT(letti, 1000) << "carla did not come back to the room";
      auto e = dario->StanzaAsync({});
      if (!e || e->Nome != "presence" || e->Attributo("from") != lei) continue;
      if (e->Attributo("type") == "unavailable") {
        uscita = true;
      } else if (uscita) {
        break;
      }
    }
  }
  dario->ScriviAsync(stanza, "dopo", true, {});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return x.Cronologia().Messaggi(a.Id, stanza, 10).size() >= 2; }));
  auto storia = x.Cronologia().Messaggi(a.Id, stanza, 10);
  ASSERT_EQ(storia.size(), 2u);
  EXPECT_EQ(storia[1].Testo, "dopo");
  EXPECT_EQ(x.Cronologia().DaLeggere(a.Id, stanza), 1);

  // Sending to the room: stored only when the room echoes it, as mine.
  ASSERT_EQ(x.ScriviAsync("xmpp|" + a.Id + "|" + stanza, "eccomi", {}), std::nullopt);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return x.Cronologia().Messaggi(a.Id, stanza, 10).size() == 3; }));
  EXPECT_TRUE(x.Cronologia().Messaggi(a.Id, stanza, 10).back().Mio);
  // Sending to a person is stored at once.
  ASSERT_EQ(x.ScriviAsync(a.Id, "dario@example.test", "ciao dario", {}), std::nullopt);
  EXPECT_EQ(x.Cronologia().Messaggi(a.Id, "dario@example.test", 10).back().Testo, "ciao dario");
  EXPECT_EQ(x.Cronologia().Messaggi(a.Id, "dario@example.test", 10).back().Da, "carla");

  // A second device of carla (slixmpp) writes to dario: the carbon lands in dario's conversation.
  std::string uscita;
  int rc = velpeer::Esegui({"/usr/bin/python3", veltest::Fixture("groupware/chat/data/slix_invia.py").string(),
                            "carla@example.test/slix", "parola", "127.0.0.1", std::to_string(server_->Porta()),
                            "dario@example.test", "dal secondo dispositivo"},
                           &uscita);
  if (rc != 0 && uscita.find("No module named 'slixmpp'") != std::string::npos) {
    VEL_RICHIEDI_PEER(false, "python3-slixmpp");
    return;
  }
  ASSERT_EQ(rc, 0) << uscita;
  ASSERT_TRUE(veltest::AttendiCondizione(
      [&] { return x.Cronologia().Messaggi(a.Id, "dario@example.test", 10).size() == 2; }));
  auto m = x.Cronologia().Messaggi(a.Id, "dario@example.test", 10).back();
  EXPECT_EQ(m.Testo, "dal secondo dispositivo");
  EXPECT_TRUE(m.Mio);
  EXPECT_EQ(m.Da, "carla");

  x.EsciAsync(a.Id, stanza, {});
  EXPECT_TRUE(x.DaId(a.Id)->Stanze.empty());
  x.TogliAccount(a.Id);
  EXPECT_EQ(x.Stato(a.Id), VelStatoIrc{});
  EXPECT_FALSE(segreti_.Leggi(a.ChiaveSegreto()));
}

// The save's test connection and the loop both end their stream before the connection closes.
TEST_F(VelXmppProsody, ConnectionsEndWithTheStreamClosed) {
  VelXmpp x(dir_ / "xmpp", segreti_);
  VelAccountXmpp a;
  a.Jid = "ester@example.test";
  a.Server = "127.0.0.1";
  a.Porta = server_->Porta();
  ASSERT_EQ(x.SalvaAccountAsync(a, std::string("terza"), {}), std::nullopt);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return x.Stato(a.Id).Collegato; }, std::chrono::seconds(30)));
  x.Ferma(a.Id);
  // Each session signed in as the account: how the server saw it end.
  auto fini = [&] {
    std::map<std::string, bool> sue;
    std::vector<std::string> r;
    std::istringstream registro(server_->Registro());
    for (std::string riga; std::getline(registro, riga);) {
      std::istringstream campi(riga);
      std::string mese, giorno, ora, sessione, livello;
      campi >> mese >> giorno >> ora >> sessione >> livello;
      std::string resto;
      std::getline(campi, resto);
      if (resto.find("Authenticated as ester@example.test") != std::string::npos) sue[sessione] = true;
      if (sue.count(sessione) && resto.find("Client disconnected: ") != std::string::npos)
        r.push_back(resto.substr(resto.find("Client disconnected: ") + 21));
    }
    return r;
  };
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return fini().size() == 2; })) << server_->Registro();
  EXPECT_EQ(fini(), (std::vector<std::string>{"connection closed", "connection closed"})) << server_->Registro();
}

}  // namespace velxmpp_peer_test
