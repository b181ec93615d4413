/*
 * Checks VelIrc without a real IRC server. Raw lines are parsed by WIrcMessaggio::Analizza and
 * handed to Arrivato, then read back through the history, the conversation list and the chat rows.
 * Accounts are mostly written to irc.json before the service is built over the folder, since
 * saving one through VelIrc needs a server that answers. The reconnection loop runs against a
 * scripted server or a port that refuses it, with Attesa replaced so that no test sits through the
 * real delays.
 */
#include "groupware/chat/VelIrc.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/WTempo.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace velirc_test {

using velchatprova::RigheLog;
using velchatprova::SegretiProva;

TEST(VelChiaveChat, SplitsAtFirstBarAfterPrefix) {
  std::string a, c;
  // The account ends at the first bar after the prefix and the rest is the conversation, bars
  // included, so a channel called #a|b survives. A key with no second bar, or with another prefix,
  // is refused.
  ASSERT_TRUE(VelChiaveChat::Dividi("irc|", "irc|0123456789|#a|b", a, c));
  EXPECT_EQ(a, "0123456789");
  EXPECT_EQ(c, "#a|b");
  EXPECT_FALSE(VelChiaveChat::Dividi("irc|", "irc|abc", a, c));
  EXPECT_FALSE(VelChiaveChat::Dividi("irc|", "xmpp|a|b", a, c));
  EXPECT_FALSE(VelChiaveChat::Dividi("irc|", "irc", a, c));
  std::vector<int> attese;
  std::chrono::seconds s{5};
  // The wait doubles up to a ceiling of 120 seconds: after 80 comes 120, not 160, and it stays
  // there.
  for (int i = 0; i < 8; ++i, s = VelChiaveChat::Prossima(s)) attese.push_back(int(s.count()));
  EXPECT_EQ(attese, (std::vector<int>{5, 10, 20, 40, 80, 120, 120, 120}));
}

// GoogleTest builds a new fixture for each test, so no folder or stored secret passes from one to
// the next.
class VelIrcProva : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea dir_;
  SegretiProva segreti_;

  // A server entry that does not connect ("io" on irc.example.test) with `canali`, put in place
  // through the file (saving needs a live server).
  VelServerIrc Spento(std::vector<std::string> canali = {}) {
    VelServerIrc s;
    s.Host = "irc.example.test";
    s.Nick = "io";
    s.Attivo = false;
    s.Canali = std::move(canali);
    // Call this before building the VelIrc that should know the account.
    VelFileChat::Scrivi(dir_ / "irc/irc.json", std::vector<VelServerIrc>{s});
    // Callers need this very record: its Id was generated when it was built, and the file, the
    // history and the chat keys all go by it.
    return s;
  }
};

TEST_F(VelIrcProva, NewServerDefaultsAndDisplayName) {
  VelServerIrc s;
  EXPECT_EQ(s.Porta, 6697);
  EXPECT_TRUE(s.Tls);
  EXPECT_TRUE(s.Attivo);
  EXPECT_FALSE(s.ConPassword);
  EXPECT_TRUE(s.Canali.empty());
  EXPECT_EQ(s.Id.size(), 10u);
  s.Host = "irc.example.test";
  // The host stands in as the display name until Nome is filled.
  EXPECT_EQ(s.Mostra(), "irc.example.test");
  s.Nome = "Rete";
  EXPECT_EQ(s.Mostra(), "Rete");
}

TEST_F(VelIrcProva, IncomingMessages) {
  VelIrc irc(dir_ / "irc", segreti_);
  int cambi = 0;
  irc.Cambiato().Iscrivi([&] { ++cambi; });
  VelServerIrc s;
  // Neither the client is connected nor the server saved: Arrivato files messages under s.Id all
  // the same.
  WIrcClient client;
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":anna!a@h PRIVMSG #canale :\x01" "ACTION saluta\x01"));
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":bruno!b@h PRIVMSG io :ciao"));
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":irc.server NOTICE io :server notice"));
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":carla!c@h PRIVMSG #canale :\x01VERSION\x01"));
  irc.Arrivato(s, client,
               WIrcMessaggio::Analizza("@time=2025-03-02T14:05:09.000Z :dario!d@h NOTICE #canale :con ora"));
  // Five lines give four changes: three in #canale and one from bruno. The notice from irc.server,
  // whose prefix has no user and host part, adds none.
  EXPECT_EQ(cambi, 4);
  auto m = irc.Cronologia().Messaggi(s.Id, "#canale", 10);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Testo, "* anna saluta");
  EXPECT_EQ(m[0].Da, "anna");
  EXPECT_FALSE(m[0].Mio);
  EXPECT_EQ(m[1].Testo, "\x01VERSION\x01");
  // The time tag sent with the line decides the stored time, not the moment of arrival.
  EXPECT_EQ(m[2].Data->AUtc().Ticks, WTempo::Ticks({2025, 3, 2, 14, 5, 9, 0}));
  EXPECT_EQ(irc.Cronologia().DaLeggere(s.Id, "#canale"), 3);
  // A message addressed to our own nick is filed under its sender, otherwise private messages from
  // different people would share one conversation.
  EXPECT_EQ(irc.Cronologia().Messaggi(s.Id, "bruno", 10).at(0).Testo, "ciao");
  // An ACTION with no text after it is returned as it came, not turned into a "* x" line.
  EXPECT_EQ(VelIrc::Azione("\x01" "ACTION", "x"), "\x01" "ACTION");
  EXPECT_TRUE(VelIrc::Canale("#a"));
  EXPECT_FALSE(VelIrc::Canale("#"));
  EXPECT_FALSE(VelIrc::Canale("anna"));
}

// Other clients' bold, colour and underline codes never reach the stored text; digits after a
// colour that are not part of it, a lone comma and the CTCP marker stay.
TEST_F(VelIrcProva, IncomingFormattingCodesAreDropped) {
  struct Caso {
    std::string dentro, fuori;
  };
  // A colour takes at most two digits, then a comma and up to two more if a digit follows it. So
  // 123 loses 12 and keeps 3, 4,1 goes whole, and in 04,rosso the comma stays. The literals are
  // split after a hex escape because C++ would otherwise read the following hex digits as part of
  // it.
  const Caso casi[] = {
    {"\x02grassetto\x02 fine", "grassetto fine"},
    {"\x03" "04rosso\x03 e \x03" "4,1su nero\x0F.", "rosso e su nero."},
    {"\x03" "123 tre cifre", "3 tre cifre"},
    {"\x03" "04,rosso con virgola", ",rosso con virgola"},
    {"\x03,04 virgola senza colore", ",04 virgola senza colore"},
    {"\x04" "FF00aa,001122esadecimale\x04", "esadecimale"},
    {"\x1D" "corsivo\x1D \x1Fsotto\x1F \x1E" "barrato\x1E \x11mono\x11 \x16inverso", "corsivo sotto barrato mono inverso"},
    {"coda \x03", "coda "},
    {"\x01" "ACTION \x02saluta\x02\x01", "\x01" "ACTION saluta\x01"},
    {"عربي \x02بخط\x02 عريض", "عربي بخط عريض"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelIrc::SenzaFormattazione(c.dentro), c.fuori) << c.dentro;

  VelIrc irc(dir_ / "irc", segreti_);
  VelServerIrc s;
  WIrcClient client;
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":anna!a@h PRIVMSG #canale :\x02" "ciao\x02 \x03" "03verde"));
  // The underline code sits inside the ACTION: it must go while the marker stays, or the line
  // would no longer be recognised as an action.
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":anna!a@h PRIVMSG #canale :\x01" "ACTION \x1Fsaluta\x01"));
  auto m = irc.Cronologia().Messaggi(s.Id, "#canale", 10);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Testo, "ciao verde");
  EXPECT_EQ(m[1].Testo, "* anna saluta");
}

TEST_F(VelIrcProva, ConversationsRowsAndKeys) {
  VelIrc irc(dir_ / "irc", segreti_);
  VelServerIrc s;
  s.Host = "irc.example.test";
  s.Nick = "io";
  s.Attivo = false;
  s.Canali = {"#nuovo"};
  // Saving needs a live server; the record is put in place through the file instead.
  VelFileChat::Scrivi(dir_ / "irc/irc.json", std::vector<VelServerIrc>{s});
  // The first service was built before the record was on the disk, so the checks below use a
  // second one.
  VelIrc irc2(dir_ / "irc", segreti_);
  int64_t dieci = WTempo::Ticks({2025, 1, 1, 10, 0, 0, 0}), undici = WTempo::Ticks({2025, 1, 1, 11, 0, 0, 0});
  // The last argument counts the message as unread, which is why anna's row shows 1 further down.
  irc2.Cronologia().Aggiungi(s.Id, "anna", dieci, "anna", false, "alle dieci", true);
  irc2.Cronologia().Aggiungi(s.Id, "#Canale", undici, "bruno", false, "alle undici", false);
  auto conv = irc2.Conversazioni();
  ASSERT_EQ(conv.size(), 3u);
  // The joined channel with no history yet comes first, then the newest: #canale at eleven before
  // anna at ten. The history gives #Canale back in lower case.
  EXPECT_EQ(conv[0].Destinatario, "#nuovo");
  EXPECT_EQ(conv[1].Destinatario, "#canale");
  EXPECT_EQ(conv[2].Destinatario, "anna");
  EXPECT_EQ(conv[2].DaLeggere, 1);
  auto righe = irc2.ComeChat();
  ASSERT_EQ(righe.size(), 3u);
  EXPECT_EQ(righe[1].Chiave, "irc|" + s.Id + "|#canale");
  // Gruppo is what tells a channel from a private chat: it holds the channel's name and is empty
  // for anna.
  EXPECT_EQ(righe[1].Gruppo, std::optional<std::string>("#canale"));
  EXPECT_EQ(righe[1].AccountId, "");
  EXPECT_EQ(righe[1].Partecipanti, std::vector<std::string>{"irc.example.test"});
  EXPECT_EQ(righe[1].Anteprima, "bruno: alle undici");
  EXPECT_FALSE(righe[2].Gruppo.has_value());
  EXPECT_EQ(irc2.Messaggi("irc|" + s.Id + "|anna").size(), 1u);
  // A key that cannot be split gives an empty or false result and no exception.
  EXPECT_TRUE(irc2.Messaggi("irc|abc").empty());
  EXPECT_FALSE(irc2.SegnaLetta("irc|abc"));
  int cambi = 0;
  irc2.Cambiato().Iscrivi([&] { ++cambi; });
  EXPECT_TRUE(irc2.SegnaLetta("irc|" + s.Id + "|anna"));
  // The second call finds nothing unread, so it returns false and sends no notification; cambi
  // stays at 1.
  EXPECT_FALSE(irc2.SegnaLetta("irc|" + s.Id + "|anna"));
  EXPECT_EQ(cambi, 1);
  const std::string nonCollegato = "Il server IRC non è collegato in questo momento: riprova tra poco.";
  // A malformed key and a server that is not connected get the same answer.
  EXPECT_EQ(irc2.ScriviAsync("irc|abc", "x", {}), nonCollegato);
  EXPECT_EQ(irc2.ScriviAsync("irc|" + s.Id + "|anna", "x", {}), nonCollegato);
  // Opening a private chat records it without touching the channels.
  irc2.EntraAsync(s.Id, "  zeno ", {});
  // The name is trimmed and compared without case, so " #NUOVO " is the #nuovo already in the list
  // and is not added twice.
  irc2.EntraAsync(s.Id, " #NUOVO ", {});
  EXPECT_EQ(irc2.DaId(s.Id)->Canali, std::vector<std::string>{"#nuovo"});
  // The four are #nuovo, #canale, anna and the zeno just opened, who has no messages yet.
  EXPECT_EQ(irc2.Conversazioni().size(), 4u);
  // In IRC a line break ends the command, so this name would send QUIT as a command of its own. It
  // is refused, and the next check shows that the channel list kept nothing of it.
  EXPECT_THROW(irc2.EntraAsync(s.Id, "#a\r\nQUIT", {}), WArgomentoNonValido);
  irc2.EntraAsync(s.Id, "#Altro", {});
  // A new channel keeps the capitals it was typed with, although leaving it below works with
  // #altro.
  EXPECT_EQ(irc2.DaId(s.Id)->Canali, (std::vector<std::string>{"#nuovo", "#Altro"}));
  irc2.EsciAsync(s.Id, "#altro", {});
  EXPECT_EQ(irc2.DaId(s.Id)->Canali, std::vector<std::string>{"#nuovo"});
  EXPECT_EQ(VelFileChat::LeggiIrc(dir_ / "irc/irc.json").at(0).Canali, std::vector<std::string>{"#nuovo"});
  irc2.EsciAsync(s.Id, "#canale", {});
  // #canale was not in the saved list, so leaving it closes just its history: the file stays under
  // a new ending. The %23 is the # sign, percent-encoded for the file name.
  EXPECT_TRUE(std::filesystem::exists(dir_ / ("irc/" + s.Id + "/%23canale.log.chiusa")));
}

// A channel whose name holds a control byte: the history keeps the name with a space there, and
// the list shows one conversation under the channel's own name (the one writing must use). A
// channel that differs from the history only in case keeps the history's spelling.
TEST_F(VelIrcProva, ChannelWithAControlByteIsOneConversation) {
  const VelServerIrc s = Spento({"#a\x01" "b", "#Grande"});
  VelIrc irc(dir_ / "irc", segreti_);
  irc.Cronologia().Aggiungi(s.Id, "#a\x01" "b", WTempo::Ticks({2025, 1, 1, 10, 0, 0, 0}), "anna", false, "ciao", true);
  irc.Cronologia().Aggiungi(s.Id, "#Grande", WTempo::Ticks({2025, 1, 1, 9, 0, 0, 0}), "anna", false, "ciao", true);
  auto conv = irc.Conversazioni();
  // Two saved channels and two histories make two rows. Matching by exact spelling would list
  // four.
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].Destinatario, "#a\x01" "b");
  EXPECT_EQ(conv[0].DaLeggere, 1);
  EXPECT_EQ(conv[1].Destinatario, "#grande");
  const auto righe = irc.ComeChat();
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_EQ(righe[0].Chiave, "irc|" + s.Id + "|#a\x01" "b");
  // The key carries the control byte while the history holds a space there, and the lookup still
  // has to find the message.
  EXPECT_EQ(irc.Messaggi(righe[0].Chiave).size(), 1u);
}

TEST_F(VelIrcProva, SaveValidates) {
  VelIrc irc(dir_ / "irc", segreti_);
  VelServerIrc s;
  s.Nick = "io";
  const std::string incompleto = "Scrivi l'indirizzo del server e una porta valida.";
  EXPECT_EQ(irc.SalvaServerAsync(s, std::nullopt, {}), incompleto);
  s.Host = "127.0.0.1";
  // Valid ports end at 65535, so these are zero, the first value above the range and a negative
  // one.
  for (int porta : {0, 65536, -1}) {
    s.Porta = porta;
    EXPECT_EQ(irc.SalvaServerAsync(s, std::nullopt, {}), incompleto) << porta;
  }
  s.Porta = velpeer::PortaLibera();
  // Host and port are valid by now, so the nick is what gets refused: spaces alone count as empty.
  s.Nick = "  ";
  EXPECT_EQ(irc.SalvaServerAsync(s, std::nullopt, {}), "Scrivi il nick con cui farti vedere nei canali.");
  s.Nick = "io";
  s.Tls = false;
  auto r = irc.SalvaServerAsync(s, std::string("pw"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rfind("Il server IRC 127.0.0.1 non risponde o rifiuta l'accesso: ", 0), 0u) << *r;
  EXPECT_TRUE(irc.Server().empty());
  // A failed trial connection must leave no trace: no server in the list, no password stored and
  // no file written.
  EXPECT_FALSE(segreti_.Leggi(s.ChiaveSegreto()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "irc/irc.json"));
}

TEST_F(VelIrcProva, UnreadableAccountFileIsKeptAside) {
  std::filesystem::create_directories(dir_ / "irc");
  // The JSON is cut off on purpose. The service has to start with an empty list and keep the
  // damaged file under another name, so that a later save cannot overwrite it.
  veltest::ScriviFile(dir_ / "irc/irc.json", "[{\"Id\": rotto");
  VelIrc irc(dir_ / "irc", segreti_);
  EXPECT_TRUE(irc.Server().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "irc/irc.json.bak"));
}

// The loop against a server that fails on every connection but the third, which signs in and then
// drops the line: the waits are 5, 10, then 5 again after the success.
// A private conversation goes by the nick as the server sent it (capitals and control bytes
// included), not by the history's lower-cased spelling with spaces for the control bytes; a
// channel's message does not name a private conversation.
TEST_F(VelIrcProva, PrivateConversationKeepsTheSendersNick) {
  const VelServerIrc s = Spento();
  VelIrc irc(dir_ / "irc", segreti_);
  WIrcClient client;
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":Ev\x01il!e@h PRIVMSG io :ciao"));
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":Bruno!b@h PRIVMSG #canale :ciao a tutti"));
  const auto conv = irc.Conversazioni();
  ASSERT_EQ(conv.size(), 2u);
  std::vector<std::string> nomi;
  for (const auto& c : conv) nomi.push_back(c.Destinatario);
  // Neither line carries a time tag, so the order of the two conversations depends on when they
  // were handled; sorting takes that out of the check.
  std::sort(nomi.begin(), nomi.end());
  EXPECT_EQ(nomi, (std::vector<std::string>{"#canale", "Ev\x01il"}));
  const auto righe = irc.ComeChat();
  const auto privata = std::find_if(righe.begin(), righe.end(), [](const VelChat& c) { return !c.Gruppo; });
  ASSERT_NE(privata, righe.end());
  EXPECT_EQ(privata->Chiave, "irc|" + s.Id + "|Ev\x01il");
  // The row's key has the nick as sent, and it must still lead to the history kept under the other
  // spelling.
  EXPECT_EQ(irc.Messaggi(privata->Chiave).size(), 1u);
}

// The nick a private partner came under outlives the program: a second service over the folder,
// opened while the first still runs (as after a kill, which lets nothing be written at the end),
// names the conversation as the server sent it; a closed conversation forgets it, and a damaged
// file is put aside without stopping the service.
TEST_F(VelIrcProva, ThePartnersNickOutlivesAKilledProgram) {
  const VelServerIrc s = Spento();
  auto nomi = [&](VelIrc& irc) {
    std::vector<std::string> v;
    for (const auto& c : irc.Conversazioni()) v.push_back(c.Destinatario);
    std::sort(v.begin(), v.end());
    return v;
  };
  using Nomi = std::vector<std::string>;
  auto primo = std::make_unique<VelIrc>(dir_ / "irc", segreti_);
  WIrcClient client;
  primo->Arrivato(s, client, WIrcMessaggio::Analizza(":Ev\x01il!e@h PRIVMSG io :ciao"));
  primo->Arrivato(s, client, WIrcMessaggio::Analizza(":Bruno!b@h PRIVMSG io :ciao"));
  {
    // The first service is still alive here, so whatever this one finds was already written while
    // the messages were being handled.
    VelIrc dopo(dir_ / "irc", segreti_);
    EXPECT_EQ(nomi(dopo), (Nomi{"Bruno", "Ev\x01il"}));
    const auto righe = dopo.ComeChat();
    EXPECT_TRUE(std::any_of(righe.begin(), righe.end(),
                            [&](const VelChat& c) { return c.Chiave == "irc|" + s.Id + "|Ev\x01il"; }));
  }
  primo->EsciAsync(s.Id, "Ev\x01il", {});
  primo.reset();
  {
    VelIrc dopo(dir_ / "irc", segreti_);
    EXPECT_EQ(nomi(dopo), (Nomi{"Bruno"}));
  }
  veltest::ScriviFile(dir_ / "irc/nick.json", "{rotto");
  VelIrc dopo(dir_ / "irc", segreti_);
  // With the nick file unreadable the name falls back to the history's lower-case spelling. The
  // other conversation was closed earlier and does not return.
  EXPECT_EQ(nomi(dopo), (Nomi{"bruno"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "irc/nick.json.bak"));
}

// CTCP requests other than ACTION stay in the history as sent and read as words in the
// conversation and its preview.
TEST_F(VelIrcProva, CtcpRequestsAreShownAsWords) {
  struct Caso {
    std::string dentro, fuori;
  };
  // The closing marker may be missing, as in TIME. A request with no word in it, or a marker in
  // the middle of a text, is left as it is.
  const Caso casi[] = {
    {"\x01VERSION\x01", "Richiesta CTCP VERSION"},
    {"\x01PING 1234 5678\x01", "Richiesta CTCP PING 1234 5678"},
    {"\x01TIME", "Richiesta CTCP TIME"},
    {"\x01\x01", "\x01\x01"},
    {"\x01", "\x01"},
    {"ciao \x01VERSION\x01", "ciao \x01VERSION\x01"},
    {"", ""},
  };
  for (const auto& c : casi) EXPECT_EQ(VelIrc::Mostrato(c.dentro), c.fuori) << c.dentro;

  const VelServerIrc s = Spento();
  VelIrc irc(dir_ / "irc", segreti_);
  WIrcClient client;
  irc.Arrivato(s, client, WIrcMessaggio::Analizza(":anna!a@h PRIVMSG io :\x01VERSION\x01"));
  // The history keeps the raw request; the words are put in when ComeChat and Messaggi read it.
  EXPECT_EQ(irc.Cronologia().Messaggi(s.Id, "anna", 10).at(0).Testo, "\x01VERSION\x01");
  const auto righe = irc.ComeChat();
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Anteprima, "anna: Richiesta CTCP VERSION");
  const auto messaggi = irc.Messaggi(righe[0].Chiave);
  ASSERT_EQ(messaggi.size(), 1u);
  EXPECT_EQ(messaggi[0].Testo, "Richiesta CTCP VERSION");
}

TEST_F(VelIrcProva, LoopBacksOffAndResetsAfterSuccess) {
  // The handler needs the server's own connection count, but the server is built from the handler.
  // The pointer closes that circle and is set before AvviaTutti lets the first client connect.
  velpeer::ServerFinto* finto = nullptr;
  velpeer::ServerFinto server([&](velpeer::Canale& c) {
    // Reading the registration first makes every failure the client's read of a closed line.
    for (int i = 0; i < 3; ++i) c.LeggiRiga();
    if (finto->Connessioni() == 3) {
      // 001 is the welcome that completes an IRC registration, so the third connection counts as a
      // success before the line drops.
      c.Invia(":s 001 io :ciao\r\n");
      c.LeggiRiga();  // CAP END
    }
    c.Chiudi();
  });
  finto = &server;
  VelServerIrc s;
  s.Host = "127.0.0.1";
  s.Porta = server.Porta();
  s.Tls = false;
  s.Nick = "io";
  VelFileChat::Scrivi(dir_ / "irc/irc.json", std::vector<VelServerIrc>{s});
  VelIrc irc(dir_ / "irc", segreti_);
  RigheLog log;
  irc.Registro = log.Funzione();
  std::mutex m;
  std::vector<int> attese;
  // Stands in for the real wait. It notes the delay and lets the first three pass at once; the
  // fourth sleeps until the stop token ends it, which holds the loop still while the test looks at
  // its state. The lock is needed because the loop and the test run at the same time.
  irc.Attesa = [&](std::stop_token st, std::chrono::seconds d) {
    size_t n;
    {
      std::lock_guard g(m);
      attese.push_back(int(d.count()));
      n = attese.size();
    }
    if (n < 4) return !st.stop_requested();
    return WDormi(st, std::chrono::hours(1));
  };
  irc.AvviaTutti();
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    std::lock_guard g(m);
    return attese.size() >= 4;
  }));
  auto stato = irc.Stato(s.Id);
  EXPECT_FALSE(stato.Collegato);
  ASSERT_TRUE(stato.Problema.has_value());
  EXPECT_EQ(*stato.Problema, "connessione chiusa dal server");
  // Stopping wakes the hour-long sleep through its token, and the state goes back to the default,
  // with the old problem text gone.
  irc.Ferma(s.Id);
  EXPECT_EQ(irc.Stato(s.Id), VelStatoIrc{});
  {
    std::lock_guard g(m);
    // Connections one and two fail and wait 5 and 10. The third signs in, which resets the delay,
    // so its loss waits 5 and the fourth failure 10.
    EXPECT_EQ(attese, (std::vector<int>{5, 10, 5, 10}));
  }
  auto righe = log.Copia();
  // Four disconnections and one sign-in.
  ASSERT_EQ(righe.size(), 5u);
  EXPECT_EQ(righe[0], "IRC 127.0.0.1: scollegato (WErroreIO), nuovo tentativo tra 5 s");
  EXPECT_EQ(righe[1], "IRC 127.0.0.1: scollegato (WErroreIO), nuovo tentativo tra 10 s");
  EXPECT_EQ(righe[2], "IRC 127.0.0.1: collegato come io");
  EXPECT_EQ(righe[3], "IRC 127.0.0.1: scollegato (WErroreIO), nuovo tentativo tra 5 s");
  EXPECT_EQ(irc.Stato("nessuno"), VelStatoIrc{});
}

TEST_F(VelIrcProva, LongRunOfFailuresWaitsTwoMinutes) {
  VelServerIrc s;
  s.Host = "127.0.0.1";
  // Nothing is expected to answer on this port, so the failure comes while connecting: the log
  // names WErroreRete, not the WErroreIO of a line closed after it was opened.
  s.Porta = velpeer::PortaLibera();
  s.Tls = false;
  s.Nick = "io";
  VelFileChat::Scrivi(dir_ / "irc/irc.json", std::vector<VelServerIrc>{s});
  VelIrc irc(dir_ / "irc", segreti_);
  RigheLog log;
  irc.Registro = log.Funzione();
  std::atomic<int> quante{0};
  irc.Attesa = [&](std::stop_token st, std::chrono::seconds) {
    // Seven waits return at once and the eighth holds the loop, so no ninth attempt can add a line
    // to the log.
    if (++quante < 8) return !st.stop_requested();
    return WDormi(st, std::chrono::hours(1));
  };
  irc.AvviaTutti();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return quante.load() >= 8; }));
  // The loop is stopped before the log is copied, so the count of eight cannot change under the
  // check.
  irc.Dispose();
  auto righe = log.Copia();
  ASSERT_EQ(righe.size(), 8u);
  const char* attese[] = {"5", "10", "20", "40", "80", "120", "120", "120"};
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(righe[i], std::string("IRC 127.0.0.1: scollegato (WErroreRete), nuovo tentativo tra ") + attese[i] + " s");
}

}  // namespace velirc_test
