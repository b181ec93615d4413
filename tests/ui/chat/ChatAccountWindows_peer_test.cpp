// The IRC and XMPP account windows against ngIRCd and Prosody on loopback: a port of letters
// refused by the service, "Salva e prova", joining and leaving a channel or room, writing to a
// person, and a connection that drops changing the status line by itself.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelXmpp.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Ngircd.h"
#include "tests/peers/Prosody.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/kit/VelUi.h"
#include "foundation/base/WIsola.h"

namespace chataccountwindows_peer_test {

bool Mostra(QLabel* l, const std::string& inizio) {
  return QTest::qWaitFor([&] { return l->text().toStdString().rfind(inizio, 0) == 0; }, 120000);
}

TEST(FinestreChatPeer, IrcSalvaEntraEsceESiAccorgeDellaCaduta) {
  VEL_RICHIEDI_PEER(velpeer::NgircdProva::Programma().has_value(), "ngircd");
  VelUiApp();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  auto server = std::make_unique<velpeer::NgircdProva>(std::string("parola"));
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelWorker worker{2};
  auto irc = std::make_shared<VelIrc>(dir / "irc", segreti);
  auto* w = IrcWindow::Apri(nullptr, {irc, &worker, {}});

  // Letters in the port: the record goes with port 0 and the service's refusal is shown.
  w->Host()->setText("localhost");
  w->Porta()->setText("abc");
  w->Nick()->setText("velfin");
  w->Salva();
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->Stato()->text() != "Provo a collegarmi…"; }, 120000));
  EXPECT_FALSE(w->Stato()->text().isEmpty());
  EXPECT_EQ(w->Stato()->text().toStdString().find("Collegato"), std::string::npos) << w->Stato()->text().toStdString();
  EXPECT_TRUE(irc->Server().empty());
  EXPECT_EQ(w->Porta()->text(), "abc");

  w->Porta()->setText(QString::number(server->PortaTls()));
  w->Password()->setText("parola");
  w->Salva();
  ASSERT_TRUE(Mostra(w->Stato(), "Collegato come velfin")) << w->Stato()->text().toStdString();
  ASSERT_EQ(irc->Server().size(), 1u);
  EXPECT_EQ(w->Scelta()->currentIndex(), 0);
  EXPECT_TRUE(w->Password()->text().isEmpty());
  EXPECT_EQ(w->Password()->placeholderText(), "(già salvata: scrivi solo per cambiarla)");

  w->Bersaglio()->setText("  #prova ");
  w->EntraClic();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Lista()->count() == 1; }, 120000));
  // Shown isolated, so that it keeps its order in a right-to-left list; the channel left is the name itself.
  EXPECT_EQ(w->Lista()->item(0)->text(), VelQ(velisola::Isola("#prova")));
  EXPECT_TRUE(w->Bersaglio()->text().isEmpty());
  w->Lista()->setCurrentRow(0);
  w->EsciClic();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Lista()->count() == 0; }, 120000));

  // The server goes away: the status line follows the service without any action.
  server.reset();
  EXPECT_TRUE(Mostra(w->Stato(), "Non collegato: ")) << w->Stato()->text().toStdString();
  irc->Dispose();
  w->close();
}

TEST(FinestreChatPeer, XmppSalvaEntraNellaStanzaEScriveAUnaPersona) {
  VEL_RICHIEDI_PEER(velpeer::ProsodyProva::Programma().has_value(), "prosody");
  VelUiApp();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  velpeer::ProsodyProva server;
  server.Registra("anna", "example.test", "parola-anna");
  server.Registra("bruno", "example.test", "parola-bruno");
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelWorker worker{2};
  auto xmpp = std::make_shared<VelXmpp>(dir / "xmpp", segreti);
  auto* w = XmppWindow::Apri(nullptr, {xmpp, &worker});
  w->Jid()->setText("anna@example.test");
  w->Server()->setText("localhost");
  w->Porta()->setText(QString::number(server.PortaTls()));
  w->TlsDiretto()->setChecked(true);
  w->Password()->setText("sbagliata");
  w->Salva();
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->Stato()->text() != "Provo a collegarmi…"; }, 120000));
  EXPECT_TRUE(xmpp->Account().empty()) << w->Stato()->text().toStdString();
  w->Password()->setText("parola-anna");
  w->Salva();
  ASSERT_TRUE(Mostra(w->Stato(), "Collegato come ")) << w->Stato()->text().toStdString();
  ASSERT_EQ(xmpp->Account().size(), 1u);
  EXPECT_EQ(segreti.Leggi(xmpp->Account()[0]->ChiaveSegreto()), std::optional<std::string>("parola-anna"));
  EXPECT_TRUE(w->Password()->text().isEmpty());

  w->Bersaglio()->setText("prova@muc.example.test");
  w->ApriConversazione(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Lista()->count() == 1; }, 120000)) << w->Stato()->text().toStdString();
  EXPECT_EQ(w->Lista()->item(0)->text(), VelQ(velisola::Isola("prova@muc.example.test")));
  w->Bersaglio()->setText("bruno@example.test");
  w->ApriConversazione(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Bersaglio()->text().isEmpty(); }, 120000));
  // The conversation with the person is listed for the chat tab (the service may add it after).
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& c : xmpp->ComeChat())
          if (c.Chiave.find("bruno@example.test") != std::string::npos) return true;
        return false;
      },
      120000));
  w->Lista()->setCurrentRow(0);
  w->EsciClic();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Lista()->count() == 0; }, 120000));
  xmpp->Dispose();
  w->close();
}

}  // namespace chataccountwindows_peer_test
