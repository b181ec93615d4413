/*
 * Exercises the XMPP chat layer without a live server: messages are handed straight to Arrivato
 * with an unconnected client, then read back through the history. The fixture gives each test a
 * temporary directory, test secrets and one account with a room, and the test builds its own
 * VelXmpp on them. The last test covers the account side: it tries to save accounts, then writes
 * the account file by hand and checks that joining and leaving rooms shows up in the chat rows and
 * on disk.
 */
#include "groupware/chat/VelXmpp.h"

#include <gtest/gtest.h>

#include "foundation/base/WTempo.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/support/VelTest.h"

namespace velxmpp_test {

class VelXmppProva : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.Jid = "io@example.test";
    account_.Stanze = {"stanza@muc.example.test"};
  }
  veltest::CartellaTemporanea dir_;
  velchatprova::SegretiProva segreti_;
  VelAccountXmpp account_;
  WXmppClient client_;  // not connected: bound address "" and empty roster
  static int64_t Ora(int h, int m) { return WTempo::Ticks({2025, 3, 2, h, m, 0, 0}); }
};

TEST_F(VelXmppProva, NewAccountDefaults) {
  VelAccountXmpp a;
  EXPECT_EQ(a.Porta, 0);
  EXPECT_FALSE(a.TlsDiretto);
  EXPECT_TRUE(a.Attivo);
  EXPECT_TRUE(a.Stanze.empty());
  a.Jid = "anna@example.test";
  // The room nick falls back to the part of the address before the @, or to the whole text when
  // there is no @. An explicit Nick wins over both.
  EXPECT_EQ(a.NickStanze(), "anna");
  a.Jid = "senza";
  EXPECT_EQ(a.NickStanze(), "senza");
  a.Nick = "Annina";
  EXPECT_EQ(a.NickStanze(), "Annina");
}

TEST_F(VelXmppProva, RoomMessages) {
  VelXmpp x(dir_ / "xmpp", segreti_);
  int cambi = 0;
  x.Cambiato().Iscrivi([&] { ++cambi; });
  // The sender's resource IO differs only in case from the account's room nick io, and the row is
  // still expected to be Mio.
  WXmppMessaggio m{"stanza@muc.example.test/IO", "io@example.test/Velastro", "groupchat", "mio", std::nullopt, false};
  x.Arrivato(account_, client_, m);
  // A sender without a resource is the room itself, not a person in it: no row and no
  // notification.
  m = {"Stanza@muc.example.test", "", "groupchat", "della stanza", std::nullopt, false};
  x.Arrivato(account_, client_, m);
  m = {"stanza@muc.example.test/anna", "", "groupchat", "vecchio", Ora(10, 0), false};
  x.Arrivato(account_, client_, m);
  x.Arrivato(account_, client_, m);  // the same history again after a reconnection
  // Without a time the message counts as live, so unlike the history above it raises the unread
  // count.
  m.Ora = std::nullopt;
  m.Testo = "nuovo";
  x.Arrivato(account_, client_, m);
  // Five arrivals give three notifications: the room's own message and the repeated history change
  // nothing.
  EXPECT_EQ(cambi, 3);
  auto righe = x.Cronologia().Messaggi(account_.Id, "stanza@muc.example.test", 10);
  // Rows keep the order of arrival: the one dated 10:00 stays behind the undated one received
  // before it.
  ASSERT_EQ(righe.size(), 3u);
  EXPECT_TRUE(righe[0].Mio);
  EXPECT_EQ(righe[0].Da, "IO");
  EXPECT_EQ(righe[1].Testo, "vecchio");
  EXPECT_EQ(righe[1].Data->AUtc().Ticks, Ora(10, 0));
  EXPECT_FALSE(righe[2].Mio);
  // Only the live message of another person counts as unread.
  EXPECT_EQ(x.Cronologia().DaLeggere(account_.Id, "stanza@muc.example.test"), 1);
}

TEST_F(VelXmppProva, PersonMessagesAndCarbons) {
  VelXmpp x(dir_ / "xmpp", segreti_);
  // The conversation is keyed by the bare address in lower case, so the resource /tel and the
  // capitals disappear.
  x.Arrivato(account_, client_, {"Bruno@Example.test/tel", "io@example.test", "chat", "ciao", std::nullopt, false});
  // Sent by another resource of the same account: it is filed under the recipient and counts as
  // Mio.
  x.Arrivato(account_, client_, {"io@example.test/altro", "bruno@example.test", "chat", "risposta", std::nullopt, true});
  x.Arrivato(account_, client_, {"", "", "chat", "senza mittente", std::nullopt, false});
  auto righe = x.Cronologia().Messaggi(account_.Id, "bruno@example.test", 10);
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_EQ(righe[0].Da, "bruno");
  EXPECT_FALSE(righe[0].Mio);
  EXPECT_EQ(righe[1].Da, "io");
  EXPECT_TRUE(righe[1].Mio);
  EXPECT_EQ(x.Cronologia().DaLeggere(account_.Id, "bruno@example.test"), 1);
  EXPECT_EQ(x.Cronologia().Conversazioni(account_.Id).size(), 1u);
}

TEST_F(VelXmppProva, SaveValidatesAndRowsAndRooms) {
  VelXmpp x(dir_ / "xmpp", segreti_);
  VelAccountXmpp a;
  const std::string jidNonValido = "Scrivi l'indirizzo completo, per esempio nome@example.org.";
  // These lack a local part, a domain or the @. The password is valid, so only the address can be
  // refused.
  for (const char* jid : {"", "@example.test", "anna@", "senza"}) {
    a.Jid = jid;
    EXPECT_EQ(x.SalvaAccountAsync(a, std::string("pw"), {}), jidNonValido) << jid;
  }
  // The address is trimmed and put in lower case, as the error text further down shows.
  a.Jid = "  Anna@Example.TEST ";
  EXPECT_EQ(x.SalvaAccountAsync(a, std::nullopt, {}), "Scrivi la password.");
  EXPECT_EQ(x.SalvaAccountAsync(a, std::string(""), {}), "Scrivi la password.");
  // Nothing is expected to listen on loopback port 1, so the login attempt made while saving
  // fails.
  a.Server = "127.0.0.1";
  a.Porta = 1;
  auto r = x.SalvaAccountAsync(a, std::string("pw"), {});
  ASSERT_TRUE(r.has_value());
  // Only the start is compared, because the tail carries the reason of the failure.
  EXPECT_EQ(r->rfind("Il server XMPP di anna@example.test non risponde o rifiuta l'accesso: ", 0), 0u) << *r;
  // A failed login must leave no account behind.
  EXPECT_TRUE(x.Account().empty());

  // Written directly, because saving through SalvaAccountAsync would need a server that accepts
  // the login.
  VelFileChat::Scrivi(dir_ / "xmpp/xmpp.json", std::vector<VelAccountXmpp>{account_});
  VelXmpp y(dir_ / "xmpp", segreti_);
  // Once trimmed and in lower case this is a room the account already has, so it must not be
  // listed twice.
  y.EntraAsync(account_.Id, " Stanza@MUC.example.test ", true, {});
  y.EntraAsync(account_.Id, "altra@muc.example.test", true, {});
  y.EntraAsync(account_.Id, "carla@example.test", false, {});
  // An address without a local part is ignored: the row count below stays at three.
  y.EntraAsync(account_.Id, "@x", false, {});
  EXPECT_EQ(y.DaId(account_.Id)->Stanze,
            (std::vector<std::string>{"stanza@muc.example.test", "altra@muc.example.test"}));
  auto chat = y.ComeChat();
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat[0].Chiave, "xmpp|" + account_.Id + "|stanza@muc.example.test");
  EXPECT_EQ(chat[0].Gruppo, std::optional<std::string>("stanza@muc.example.test"));
  EXPECT_EQ(chat[0].Partecipanti, std::vector<std::string>{"io@example.test"});
  EXPECT_EQ(chat[2].Nome, "carla@example.test");
  EXPECT_FALSE(chat[2].Gruppo);
  const std::string nonCollegato = "L'account XMPP non è collegato in questo momento: riprova tra poco.";
  // A known chat of an unconnected account and a key without an address give the same answer.
  EXPECT_EQ(y.ScriviAsync(chat[2].Chiave, "x", {}), nonCollegato);
  EXPECT_EQ(y.ScriviAsync("xmpp|nessuno", "x", {}), nonCollegato);
  y.EsciAsync(account_.Id, "ALTRA@muc.example.test", {});
  EXPECT_EQ(y.DaId(account_.Id)->Stanze, std::vector<std::string>{"stanza@muc.example.test"});
  // The file must follow the change too, not just the copy in memory.
  EXPECT_EQ(VelFileChat::LeggiXmpp(dir_ / "xmpp/xmpp.json").at(0).Stanze,
            std::vector<std::string>{"stanza@muc.example.test"});
}

}  // namespace velxmpp_test
