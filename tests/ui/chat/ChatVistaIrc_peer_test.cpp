// The chat tab over the IRC service against ngIRCd on loopback: another client's bold and colour
// codes do not show as boxes, and a channel or nick with direction overrides and control bytes in
// its name does not show itself backwards or as another name in the list, the title or a bubble.

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/core/VelWorker.h"
#include "groupware/chat/VelIrc.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Ngircd.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/VelChatConversazione.h"
#include "ui/chat/VelChatUi.h"
#include "ui/logica/VelIsola.h"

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

TEST(ChatVistaIrc, CodiciDiFormatoENomiConControlliDiDirezione) {
  VEL_RICHIEDI_PEER(velpeer::NgircdProva::Programma().has_value(), "ngircd");
  VelUiApp();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  velpeer::NgircdProva server;
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelWorker worker{2};
  auto irc = std::make_shared<VelIrc>(dir / "irc", segreti);
  VelServerIrc s;
  s.Host = "127.0.0.1";
  s.Porta = server.Porta();
  s.Tls = false;
  s.Nick = "velvista";
  // U+202E RIGHT-TO-LEFT OVERRIDE in the middle of the name: shown plainly it reads "#ex liv".
  const std::string canale = "#e\u202Evil\x01x";
  ASSERT_EQ(irc->SalvaServerAsync(s, std::nullopt, {}), std::nullopt);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return irc->Stato(s.Id).Collegato; }, std::chrono::seconds(60)));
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
  v.resize(1000, 700);
  v.show();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::any_of(v.Chat().begin(), v.Chat().end(), [&](const VelChat& c) { return c.Chiave == chiave; }); },
      120000));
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

  std::atomic<int> n{0};
  auto id = v.Mostrata.Iscrivi([&] { ++n; });
  ASSERT_TRUE(v.Scegli(chiave));
  ASSERT_TRUE(QTest::qWaitFor([&] { return n.load() > 0 && v.Conversazione()->rowCount() >= 2; }, 120000));
  v.Mostrata.Cancella(id);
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
