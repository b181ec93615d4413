// The chat tab over the IRC service against ngIRCd on loopback: another client's bold and colour
// codes do not show as boxes, and a channel or nick with direction overrides and control bytes in
// its name does not show itself backwards or as another name in the list, the title or a bubble.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/core/VelWorker.h"
#include "groupware/chat/VelIrc.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Ngircd.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/VelChatConversazione.h"
#include "ui/chat/VelChatUi.h"
#include "foundation/base/WIsola.h"

namespace chatvistairc_peer_test {

std::vector<std::string> Testi(const QWidget* w, const char* nome) {
  std::vector<std::string> out;
  for (auto* l : w->findChildren<QLabel*>())
    if (!nome || l->objectName() == nome) out.push_back(l->objectName().toStdString() + "=" + l->text().toStdString());
  if (nome)
    for (auto& t : out) t.erase(0, std::string(nome).size() + 1);
  return out;
}

bool Contiene(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The server entry of the service's user "velvista" on a plain connection to `porta` on loopback.
VelServerIrc Server(int porta) {
  VelServerIrc s;
  s.Host = "127.0.0.1";
  s.Porta = porta;
  s.Tls = false;
  s.Nick = "velvista";
  return s;
}

// The IRC service, with its worker, signed in to ngIRCd on loopback (Accedi).
struct Collegato {
  velpeer::NgircdProva server;
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelWorker worker{2};
  std::shared_ptr<VelIrc> irc = std::make_shared<VelIrc>(dir / "irc", segreti);
  VelServerIrc s = Server(server.Porta());

  ::testing::AssertionResult Accedi() {
    if (auto e = irc->SalvaServerAsync(s, std::nullopt, {})) return ::testing::AssertionFailure() << *e;
    if (!veltest::AttendiCondizione([&] { return irc->Stato(s.Id).Collegato; }, std::chrono::seconds(60)))
      return ::testing::AssertionFailure() << "not signed in";
    return ::testing::AssertionSuccess();
  }
};

// Shows the chat tab and waits for the row of the conversation `chiave`.
::testing::AssertionResult Mostra(ChatVista& v, const std::string& chiave) {
  v.resize(1000, 700);
  v.show();
  if (!QTest::qWaitFor(
          [&] { return std::any_of(v.Chat().begin(), v.Chat().end(), [&](const VelChat& c) { return c.Chiave == chiave; }); },
          120000))
    return ::testing::AssertionFailure() << ::testing::PrintToString(Testi(&v, "velRigaNome"));
  return ::testing::AssertionSuccess();
}

// Opens the conversation `chiave` and waits until it is shown with at least `righe` rows.
::testing::AssertionResult Apri(ChatVista& v, const std::string& chiave, int righe) {
  std::atomic<int> n{0};
  auto id = v.Mostrata.Iscrivi([&] { ++n; });
  const bool scelta = v.Scegli(chiave);
  const bool mostrata =
      scelta && QTest::qWaitFor([&] { return n.load() > 0 && v.Conversazione()->rowCount() >= righe; }, 120000);
  v.Mostrata.Cancella(id);
  if (!mostrata) return ::testing::AssertionFailure() << (scelta ? "not shown" : "not chosen");
  return ::testing::AssertionSuccess();
}

TEST(ChatVistaIrc, CodiciDiFormatoENomiConControlliDiDirezione) {
  VEL_RICHIEDI_PEER(velpeer::NgircdProva::Programma().has_value(), "ngircd");
  VelUiApp();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  Collegato collegato;
  auto& server = collegato.server;
  auto& worker = collegato.worker;
  auto& irc = collegato.irc;
  const VelServerIrc& s = collegato.s;
  // U+202E RIGHT-TO-LEFT OVERRIDE in the middle of the name: shown plainly it reads "#ex liv".
  const std::string canale = "#e\u202Evil\x01x";
  ASSERT_TRUE(collegato.Accedi());
  irc->EntraAsync(s.Id, canale, {});

  WIrcClient anna;
  anna.ConnettiAsync("127.0.0.1", server.Porta(), 2, {});
  anna.AccediAsync("anna", "", std::nullopt, std::nullopt, std::nullopt, {});
  anna.EntraAsync(canale, std::nullopt, {});
  // Once velvista is in the channel, anna's lines reach it.
  for (bool dentro = false; !dentro;) {
    anna.InviaAsync("NAMES " + canale, {});
    for (;;) {
      auto m = anna.LeggiAsync({});
      if (m.Numero() == 353 && m.Ultimo().find("velvista") != std::string::npos) dentro = true;
      if (m.Numero() == 366) break;
    }
  }
  anna.ScriviAsync(canale, "\x02" "grassetto\x02 \x03" "04,01rosso\x03 e \x1Fsotto\x1F fine", {});
  const std::string chiave = "irc|" + s.Id + "|" + canale;
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc->Cronologia().Messaggi(s.Id, canale, 10).size() == 1; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(irc->Cronologia().Messaggi(s.Id, canale, 10)[0].Testo, "grassetto rosso e sotto fine");

  ChatVista v({nullptr, &worker, {irc.get()}, {}, {}});
  ASSERT_TRUE(Mostra(v, chiave));
  const std::string mostrato = "#evil\uFFFDx";
  EXPECT_TRUE(QTest::qWaitFor([&] { return Contiene(Testi(&v, "velRigaNome"), "\u200E👥 " + velisola::Isola(mostrato)); }, 60000))
      << ::testing::PrintToString(Testi(&v, "velRigaNome"));
  // One row for the channel: the history's spelling of the name (control bytes made spaces) is the
  // same conversation.
  EXPECT_EQ(std::count_if(v.Chat().begin(), v.Chat().end(), [](const VelChat& c) { return c.Nome.rfind("#e", 0) == 0; }),
            1);
  EXPECT_EQ(Testi(&v, "velRigaNome").size(), 1u) << ::testing::PrintToString(Testi(&v, "velRigaNome"));
  EXPECT_TRUE(Contiene(Testi(&v, "velRigaAnteprima"), "anna: grassetto rosso e sotto fine"))
      << ::testing::PrintToString(Testi(&v, "velRigaAnteprima"));

  ASSERT_TRUE(Apri(v, chiave, 2));
  EXPECT_EQ(Testi(&v, "velChatNome"), std::vector<std::string>{mostrato});
  const QAbstractItemModel* m = v.Conversazione();
  const QModelIndex ultima = m->index(m->rowCount() - 1, 0);
  EXPECT_EQ(ultima.data(Qt::DisplayRole).toString().toStdString(), "grassetto rosso e sotto fine");
  EXPECT_EQ(ultima.data(VelChatConversazione::RuoloDa).toString().toStdString(), "anna");

  // Sending to it still names the channel byte for byte.
  EXPECT_EQ(irc->ScriviAsync(chiave, "risposta", {}), std::nullopt);
  for (;;) {
    auto r = anna.LeggiAsync({});
    if (r.Comando != "PRIVMSG") continue;
    EXPECT_EQ(r.Parametri.at(0), canale);
    EXPECT_EQ(r.Ultimo(), "risposta");
    break;
  }
  anna.Dispose();
  irc->Dispose();
}

TEST(ChatVistaIrc, MostrabileToglieISegniDiDirezioneEMostraIControlli) {
  struct Caso {
    std::string dentro, fuori;
  };
  const Caso casi[] = {
    {"anna", "anna"},
    {"ev\u202Eil", "evil"},
    {"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee", "abcde"},
    {"\u2066x\u2067y\u2068z\u2069", "xyz"},
    {"bo\x07" "b", "bo\uFFFDb"},
    {"a\x1B[31m", "a\uFFFD[31m"},
    {"del\x7F", "del\uFFFD"},
    {"c1\u0085", "c1\uFFFD"},
    {"tab\tqui", "tab qui"},
    // Marks that only say the direction of a neutral and ordinary Arabic stay.
    {"\u200Fمرحبا\u200E abc", "\u200Fمرحبا\u200E abc"},
    {"‏#قناة", "‏#قناة"},
    {"cut\xE2\x80", "cut\xE2\x80"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelChatUi::Mostrabile(c.dentro), c.fuori) << c.dentro;
}

}  // namespace chatvistairc_peer_test

namespace chatvistairc_peer_test {

// A private message from a nick holding a control byte and capitals (ngIRCd refuses such nicks, so
// a scripted server sends it): the row shows the nick plainly, and a reply typed in the window goes
// to that nick byte for byte instead of being refused or reaching a look-alike.
TEST(ChatVistaIrc, RispostaAUnNickConUnControllo) {
  VelUiApp();
  const std::string nick = "Ev\x01il";
  velpeer::ServerFinto server([&](velpeer::Canale& c) {
    for (;;) {
      auto riga = c.LeggiRiga(std::chrono::minutes(2));
      if (!riga) return;
      if (riga->rfind("USER ", 0) == 0) c.Invia(":s 001 velvista :benvenuto\r\n");
      if (*riga == "CAP END") {
        c.Invia(":" + nick + "!e@h PRIVMSG velvista :ciao\r\n");
      }
      if (riga->rfind("PRIVMSG ", 0) == 0) return;
    }
  });
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelWorker worker{2};
  const VelServerIrc s = Server(server.Porta());
  VelFileChat::Scrivi(dir / "irc/irc.json", std::vector<VelServerIrc>{s});
  auto irc = std::make_shared<VelIrc>(dir / "irc", segreti);
  irc->AvviaTutti();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc->Cronologia().Messaggi(s.Id, nick, 10).size() == 1; },
                                         std::chrono::seconds(60)));

  ChatVista v({nullptr, &worker, {irc.get()}, {}, {}});
  const std::string chiave = "irc|" + s.Id + "|" + nick;
  ASSERT_TRUE(Mostra(v, chiave));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Contiene(Testi(&v, "velRigaNome"), "\u200E" + velisola::Isola("Ev\uFFFDil")); }, 60000))
      << ::testing::PrintToString(Testi(&v, "velRigaNome"));
  ASSERT_TRUE(Apri(v, chiave, 2));
  auto* scrivi = v.findChild<QPlainTextEdit*>("velChatScrivi");
  auto* invia = v.findChild<QPushButton*>("velChatInvia");
  ASSERT_TRUE(scrivi && invia);
  scrivi->setPlainText("risposta");
  invia->click();
  const std::string attesa = "PRIVMSG " + nick + " :risposta";
  EXPECT_TRUE(veltest::AttendiCondizione(
      [&] {
        QCoreApplication::processEvents();
        const auto r = server.Ricevute();
        return std::find(r.begin(), r.end(), attesa) != r.end();
      },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(server.Ricevute());
  EXPECT_TRUE(v.findChild<QLabel*>("velChatStato")->text().isEmpty())
      << v.findChild<QLabel*>("velChatStato")->text().toStdString();
  irc->Dispose();
}

}  // namespace chatvistairc_peer_test

namespace chatvistairc_peer_test {

// Another client's CTCP requests (a VERSION and a PING with its parameter) reach the conversation
// as words, not as a bubble with the U+0001 marks showing as boxes; the history keeps them as sent.
TEST(ChatVistaIrc, RichiesteCtcpMostrateComeParole) {
  VEL_RICHIEDI_PEER(velpeer::NgircdProva::Programma().has_value(), "ngircd");
  VelUiApp();
  Collegato collegato;
  auto& server = collegato.server;
  auto& worker = collegato.worker;
  auto& irc = collegato.irc;
  const VelServerIrc& s = collegato.s;
  ASSERT_TRUE(collegato.Accedi());
  WIrcClient anna;
  anna.ConnettiAsync("127.0.0.1", server.Porta(), 2, {});
  anna.AccediAsync("anna", "", std::nullopt, std::nullopt, std::nullopt, {});
  anna.ScriviAsync("velvista", "\x01VERSION\x01", {});
  anna.ScriviAsync("velvista", "\x01PING 12345\x01", {});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc->Cronologia().Messaggi(s.Id, "anna", 10).size() == 2; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(irc->Cronologia().Messaggi(s.Id, "anna", 10)[0].Testo, "\x01VERSION\x01");

  ChatVista v({nullptr, &worker, {irc.get()}, {}, {}});
  const std::string chiave = "irc|" + s.Id + "|anna";
  ASSERT_TRUE(Mostra(v, chiave));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Contiene(Testi(&v, "velRigaAnteprima"), "anna: Richiesta CTCP PING 12345"); },
                              60000))
      << ::testing::PrintToString(Testi(&v, "velRigaAnteprima"));
  ASSERT_TRUE(Apri(v, chiave, 3));
  const QAbstractItemModel* m = v.Conversazione();
  std::vector<std::string> bolle;
  for (int i = 0; i < m->rowCount(); ++i)
    if (!m->index(i, 0).data(VelChatConversazione::RuoloGiorno).toBool())
      bolle.push_back(m->index(i, 0).data(Qt::DisplayRole).toString().toStdString());
  EXPECT_EQ(bolle, (std::vector<std::string>{"Richiesta CTCP VERSION", "Richiesta CTCP PING 12345"}));
  anna.Dispose();
  irc->Dispose();
}

}  // namespace chatvistairc_peer_test
