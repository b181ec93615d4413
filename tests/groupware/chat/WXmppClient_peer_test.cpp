/*
 * Runs the XMPP client against a real Prosody server, from login to chat and room history. The
 * fixture starts one server for the whole suite, registers the accounts and makes the test CA
 * known through the environment. Apri logs in and hands back a connected client, or lets the login
 * exception through. The tests then read until an expected stanza arrives, because the server may
 * send others in between. Accounts and rooms are shared by the tests, since the server lives as
 * long as the suite.
 */
#include <gtest/gtest.h>

#include "groupware/chat/WXmppClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Prosody.h"
#include "tests/support/VelTest.h"

namespace velxmppclient_peer_test {

class XmppProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program both pointers stay null, and SetUp passes that condition to the macro
    // before a test body uses the server.
    if (!velpeer::ProsodyProva::Programma()) return;
    // Set before any client connects, so that certificate checks during the TLS handshake can find
    // the test CA.
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    server_ = new velpeer::ProsodyProva();
    // The same user exists on three hosts because each host leads to a different login mechanism,
    // as the table in the first test shows.
    for (const char* host : {"example.test", "sha1.example.test", "plain.example.test"})
      server_->Registra("anna", host, "segreta àè");
    server_->Registra("bruno", "example.test", "altra");
  }
  static void TearDownTestSuite() {
    // The server goes first, while the variable is still set. Deleting null is harmless, so this
    // also works when the setup returned early.
    delete server_;
    delete fidata_;
    server_ = nullptr;
    fidata_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(server_ != nullptr, "prosody"); }

  // `tls` chooses both the port and the way in: true starts TLS at once, false connects in clear
  // and upgrades with STARTTLS. If the login throws, the unique_ptr frees the client on the way
  // out.
  static std::unique_ptr<WXmppClient> Apri(const std::string& jid, const std::string& password, bool tls = false,
                                           const std::string& risorsa = "Velastro",
                                           veltest::RegistroProva* log = nullptr) {
    auto c = std::make_unique<WXmppClient>();
    c->TempoLimite = std::chrono::seconds(30);
    // The log is attached before connecting, otherwise the lines of the login would be missed.
    if (log) c->Registro = log->Funzione();
    c->ConnettiAsync(jid, password, "127.0.0.1", tls ? server_->PortaTls() : server_->Porta(), tls, risorsa, {});
    return c;
  }

  static inline veltest::VariabileAmbiente* fidata_ = nullptr;
  static inline velpeer::ProsodyProva* server_ = nullptr;
};

TEST_F(XmppProsody, EachMechanismOverStartTlsAndDirectTls) {
  struct {
    const char* jid;
    bool tls;
    const char* meccanismo;
  } casi[] = {
      {"anna@example.test", false, "SCRAM-SHA-256"},
      {"anna@sha1.example.test", false, "SCRAM-SHA-1"},
      {"anna@plain.example.test", false, "PLAIN"},
      {"anna@example.test/Ignorata", true, "SCRAM-SHA-256"},
  };
  for (const auto& k : casi) {
    veltest::RegistroProva log;
    auto c = Apri(k.jid, "segreta àè", k.tls, "Velastro", &log);
    EXPECT_EQ(c->Meccanismo(), k.meccanismo) << k.jid;
    EXPECT_EQ(c->Jid(), WXmppClient::Nudo(k.jid) + "/Velastro") << k.jid;
    c->EsciDalServerAsync({});
    EXPECT_FALSE(c->Connesso());
    std::lock_guard g(log.m);
    for (const auto& r : log.righe) {
      // Searches for the ASCII part of the password alone, so the encoding of the accented letters
      // plays no role.
      EXPECT_EQ(r.find("segreta"), std::string::npos) << r;
      EXPECT_EQ(r.find(WXmppClient::B64(std::string("\0anna\0segreta", 13))), std::string::npos) << r;
    }
    // Direct TLS has no STARTTLS step, so the order is checked only for connections that begin in
    // clear.
    if (!k.tls) {
      // STARTTLS comes before any authentication.
      auto starttls = std::find_if(log.righe.begin(), log.righe.end(),
                                   [](const std::string& r) { return r.find("<starttls") != std::string::npos; });
      auto auth = std::find_if(log.righe.begin(), log.righe.end(),
                               [](const std::string& r) { return r.rfind("C: <auth", 0) == 0; });
      ASSERT_NE(auth, log.righe.end());
      // If no starttls line was logged, the iterator is the end of the list, which is not before
      // `auth`, so the check fails in that case too.
      EXPECT_LT(starttls, auth) << k.jid;
    }
  }
}

TEST_F(XmppProsody, WrongPasswordAndBadJid) {
  // The three hosts use different mechanisms, yet a wrong password must give the same message on
  // each.
  for (const char* jid : {"anna@example.test", "anna@sha1.example.test", "anna@plain.example.test"}) {
    try {
      Apri(jid, "sbagliata");
      ADD_FAILURE() << jid;
    } catch (const WXmppException& e) {
      EXPECT_EQ(e.Messaggio(), "accesso rifiutato: not-authorized") << jid;
    }
  }
  WXmppClient c;
  // An empty name, a missing @, and a domain with a quote that could end an XML attribute early.
  for (const char* jid : {"@example.test", "senza-chiocciola", "a@dominio' x='"}) {
    try {
      c.ConnettiAsync(jid, "x", "127.0.0.1", server_->Porta(), false, "r", {});
      ADD_FAILURE() << jid;
    } catch (const WXmppException& e) {
      EXPECT_EQ(e.Messaggio(), std::string("JID non valido: ") + jid);
    }
  }
}

TEST_F(XmppProsody, ChatCarbonsPingAndUnknownIq) {
  // Two resources of one account are online together, which carbons need: the server copies to one
  // what the other sends.
  auto anna = Apri("anna@example.test", "segreta àè", false, "uno");
  auto altra = Apri("anna@example.test", "segreta àè", true, "due");
  auto bruno = Apri("bruno@example.test", "altra");
  // Sent to the full address, so it goes to the resource "uno". The text has markup characters,
  // which must be escaped on the way out and restored on reading.
  bruno->ScriviAsync("anna@example.test/uno", "ciao <anna> & tutti", false, {});
  auto m = anna->LeggiAsync({});
  EXPECT_EQ(m.Testo, "ciao <anna> & tutti");
  EXPECT_EQ(WXmppClient::Nudo(m.Da), "bruno@example.test");
  EXPECT_EQ(m.Tipo, "chat");
  EXPECT_FALSE(m.MandatoDaMe);
  // The other resource of anna writes to bruno: anna's first resource gets a "sent" carbon.
  altra->ScriviAsync("bruno@example.test", "dal telefono", false, {});
  m = anna->LeggiAsync({});
  EXPECT_TRUE(m.MandatoDaMe);
  EXPECT_EQ(m.Testo, "dal telefono");
  EXPECT_EQ(m.A, "bruno@example.test");
  EXPECT_EQ(bruno->LeggiAsync({}).Testo, "dal telefono");
  // Bruno pings anna's resource and asks it something it does not serve.
  bruno->ScriviTestoAsync("<iq type='get' id='p1' to='anna@example.test/uno'><ping xmlns='urn:xmpp:ping'/></iq>", {});
  bruno->ScriviTestoAsync(
      "<iq type='get' id='q1' to='anna@example.test/uno'><query xmlns='jabber:iq:version'/></iq>", {});
  // This message acts as a marker. Anna answers iq requests while she reads for messages, so once
  // LeggiAsync returns "fine" both earlier requests have passed through her reader.
  bruno->ScriviAsync("anna@example.test/uno", "fine", false, {});
  EXPECT_EQ(anna->LeggiAsync({}).Testo, "fine");
  std::map<std::string, std::unique_ptr<WXmlElemento>> risposte;
  // Replies are filed by id, so they may come in either order, and stanzas of other kinds are
  // dropped.
  while (risposte.size() < 2) {
    auto e = bruno->StanzaAsync({});
    if (e->Nome == "iq") risposte[e->Attributo("id").value_or("")] = std::move(e);
  }
  EXPECT_EQ(risposte["p1"]->Attributo("type"), std::optional<std::string>("result"));
  EXPECT_EQ(risposte["q1"]->Attributo("type"), std::optional<std::string>("error"));
  // Points into the stanza still owned by the map, so it is valid only while that entry lives.
  const WXmlElemento* errore = risposte["q1"]->Figlio("error");
  ASSERT_TRUE(errore && errore->Figlio("service-unavailable"));
  EXPECT_EQ(errore->Attributo("type"), std::optional<std::string>("cancel"));
}

TEST_F(XmppProsody, RoomHistoryCarriesDelayStamps) {
  auto bruno = Apri("bruno@example.test", "altra");
  bruno->EntraAsync("stanza1@muc.example.test", "bruno", 20, {});
  // Wait for the room's own presence back (the room is created on entry).
  for (;;) {
    // The nickname is the resource part of a room address, so this matches bruno's own presence
    // and writing starts only after he is in.
    auto e = bruno->StanzaAsync({});
    if (e->Nome == "presence" && WXmppClient::Risorsa(e->Attributo("from").value_or("")) == "bruno") break;
  }
  bruno->ScriviAsync("stanza1@muc.example.test", "prima", true, {});
  bruno->ScriviAsync("stanza1@muc.example.test", "seconda", true, {});
  std::vector<std::string> visti;
  // The room sends bruno his own messages back. Seeing both means that the room has handled them
  // before anna enters and asks for the history.
  while (visti.size() < 2) {
    auto m = bruno->LeggiAsync({});
    if (m.Tipo == "groupchat") visti.push_back(m.Testo);
  }
  auto anna = Apri("anna@example.test", "segreta àè");
  anna->EntraAsync("stanza1@muc.example.test", "anna", 20, {});
  std::vector<WXmppMessaggio> storia;
  while (storia.size() < 2) storia.push_back(anna->LeggiAsync({}));
  EXPECT_EQ(storia[0].Testo, "prima");
  EXPECT_EQ(storia[1].Testo, "seconda");
  EXPECT_EQ(storia[0].Tipo, "groupchat");
  EXPECT_EQ(WXmppClient::Risorsa(storia[0].Da), "bruno");
  // Bruno wrote before anna came in, so her copies are old messages and must carry the time given
  // by the room.
  EXPECT_TRUE(storia[0].Ora.has_value());
}

}  // namespace velxmppclient_peer_test
