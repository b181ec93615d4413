// The newsgroup servers window against INN on loopback: a save whose test fails, a save that
// passes, a search with read-only groups, subscribing (the folder appears and the main window is
// told), a refused subscription shown in the status line, unsubscribing and removing a server with
// its groups after a confirmation (declined first); a server with 12,000 groups shown as 5,000
// rows; a window closed in the middle of an edit or of the server's test; and a group name with a
// direction override shown plainly and subscribed to as it is.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Inn.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/ui/chat/VelChatProvaUi.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/NewsWindow.h"
#include "ui/kit/VelDialoghi.h"

namespace newswindow_peer_test {

using velpeer::InnProva;

class NewsInn : public ::testing::Test {
 protected:
  // One INN for the program, with 12,000 more groups for the search.
  static void SetUpTestSuite() {
    inn_.Avvia(12000, [](InnProva& inn) { inn.Pubblica("local.prova", 12); });
  }
  static void TearDownTestSuite() { inn_.Ferma(); }
  void SetUp() override {
    VEL_RICHIEDI_INN(inn_);
    VelUiApp();
    posta_ = profilo_.Apri();
  }
  NewsWindow::Ambiente Ambiente() {
    NewsWindow::Ambiente a;
    a.Posta = [this] { return posta_.get(); };
    a.Worker = &worker_;
    a.CartelleCambiate = [this] { ++cartelle_; };
    return a;
  }
  // Waits until the status line shows something other than the progress text.
  static std::string Esito(NewsWindow& w, const QString& progresso) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Stato()->text() != progresso; }, 120000));
    return w.Stato()->text().toStdString();
  }
  static std::string Rispondi(bool si) { return VelRispondiConferma(si); }
  int InCartella(const std::string& cartella) {
    return static_cast<int>(
        posta_->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; }).size());
  }

  static velpeer::InnDelProgramma inn_;
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  VelWorker worker_{2};
  int cartelle_ = 0;
};
velpeer::InnDelProgramma NewsInn::inn_;

TEST_F(NewsInn, SalvaCercaIscriviDisiscriviTogli) {
  NewsWindow w(Ambiente());
  w.show();
  const QString prova = "Provo a collegarmi…";

  // A server that does not answer: the engine's explanation, nothing saved.
  w.Host()->setText("127.0.0.1");
  w.Porta()->setText(QString::number(velpeer::PortaLibera()));
  w.Sicurezza()->setCurrentIndex(2);
  w.Salva();
  const std::string fallito = Esito(w, prova);
  EXPECT_NE(fallito.find("127.0.0.1"), std::string::npos) << fallito;
  EXPECT_TRUE(posta_->ServerDiNews().empty());
  EXPECT_EQ(w.Scelta()->count(), 0);

  // The real server: saved, selected, the password box empty.
  w.Porta()->setText(QString::number(inn_->Porta()));
  w.Email()->setText(" anna@esempio.test ");
  w.Salva();
  EXPECT_EQ(Esito(w, prova), "Server salvato: ora cerca i gruppi e iscriviti.");
  ASSERT_EQ(posta_->ServerDiNews().size(), 1u);
  EXPECT_EQ(posta_->ServerDiNews()[0].Email, "anna@esempio.test");
  EXPECT_EQ(w.Scelta()->currentIndex(), 0);
  EXPECT_EQ(w.Scelta()->currentText(), "127.0.0.1");
  ASSERT_TRUE(w.Mostrato().has_value());
  EXPECT_EQ(w.Sicurezza()->currentIndex(), 2);
  EXPECT_TRUE(w.Password()->text().isEmpty());

  // Search: every local group, the read-only one marked.
  w.Filtro()->setText("local.*");
  w.Cerca();
  EXPECT_EQ(Esito(w, "Cerco i gruppi…"), "4 gruppi trovati.");
  ASSERT_EQ(w.Trovati()->topLevelItemCount(), 4);
  std::map<std::string, std::string> righe;
  for (int i = 0; i < 4; ++i)
    righe[w.Trovati()->topLevelItem(i)->text(0).toStdString()] = w.Trovati()->topLevelItem(i)->text(1).toStdString();
  EXPECT_EQ(righe["local.prova"], "12 articoli");
  EXPECT_NE(righe["local.sola"].find(" · solo lettura"), std::string::npos) << righe["local.sola"];

  // Subscribing: the group's folder gets its articles, the main window is told.
  for (int i = 0; i < 4; ++i)
    if (w.Trovati()->topLevelItem(i)->text(0) == "local.prova") w.Trovati()->setCurrentItem(w.Trovati()->topLevelItem(i));
  w.Iscriviti();
  EXPECT_EQ(Esito(w, "Scarico gli ultimi articoli di local.prova…"), "Iscritto a local.prova: 12 articoli.");
  EXPECT_EQ(cartelle_, 1);
  ASSERT_EQ(w.Seguiti()->topLevelItemCount(), 1);
  EXPECT_EQ(w.Seguiti()->topLevelItem(0)->text(0), "local.prova");
  const std::string cartella = posta_->CartellaGruppo("local.prova");
  EXPECT_EQ(InCartella(cartella), 12);

  // A hostile server's group name that would leave the archive: the engine refuses it, and the
  // failure replaces the progress text.
  auto* ostile = new QTreeWidgetItem({"../fuori", ""});
  w.Trovati()->addTopLevelItem(ostile);
  w.Trovati()->setCurrentItem(ostile);
  w.Iscriviti();
  const std::string rifiuto = Esito(w, "Scarico gli ultimi articoli di ../fuori…");
  EXPECT_FALSE(rifiuto.empty());
  EXPECT_EQ(rifiuto.find("Iscritto"), std::string::npos) << rifiuto;
  EXPECT_EQ(posta_->ServerDiNews()[0].Gruppi.size(), 1u);

  // Removing asks with the number of groups; declining changes nothing.
  w.TogliServer();
  EXPECT_EQ(Rispondi(false), "Togliere il server 127.0.0.1? Spariscono anche le cartelle dei suoi 1 gruppi.");
  QTest::qWait(0);
  EXPECT_EQ(posta_->ServerDiNews().size(), 1u);

  // Unsubscribing, confirmed: the folder goes with its articles.
  w.Seguiti()->setCurrentItem(w.Seguiti()->topLevelItem(0));
  w.Disiscriviti();
  EXPECT_NE(Rispondi(true).find("Smettere di seguire local.prova?"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Seguiti()->topLevelItemCount() == 0; }, 120000));
  EXPECT_EQ(InCartella(cartella), 0);
  EXPECT_EQ(cartelle_, 2);

  // Removing, confirmed: the form is empty again.
  w.TogliServer();
  Rispondi(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return posta_->ServerDiNews().empty() && w.Scelta()->count() == 0; }, 120000));
  EXPECT_FALSE(w.Mostrato().has_value());
  EXPECT_EQ(w.Porta()->text(), "563");
  EXPECT_EQ(cartelle_, 3);
}

TEST_F(NewsInn, IlServerConUtenteRiapreSenzaPassword) {
  VelServerNews s;
  s.Host = "127.0.0.1";
  s.Porta = inn_->PortaAccesso();
  s.Sicurezza = VelSicurezzaNews::Nessuna;
  s.Utente = InnProva::kUtente;
  ASSERT_FALSE(posta_->SalvaServerNewsAsync(s, std::string(InnProva::kPassword), {}).has_value());
  NewsWindow w(Ambiente());
  w.show();
  ASSERT_EQ(w.Scelta()->count(), 1);
  EXPECT_TRUE(w.Password()->text().isEmpty());
  EXPECT_EQ(w.Password()->placeholderText(), "(già salvata: scrivi solo per cambiarla)");
  // Saving again with the box empty keeps the stored password: the test still signs in.
  w.Salva();
  EXPECT_EQ(Esito(w, "Provo a collegarmi…"), "Server salvato: ora cerca i gruppi e iscriviti.");
  EXPECT_TRUE(w.Password()->text().isEmpty());
}

TEST_F(NewsInn, DodicimilaGruppiMostranoCinquemilaRighe) {
  VelServerNews s;
  s.Host = "127.0.0.1";
  s.Porta = inn_->Porta();
  s.Sicurezza = VelSicurezzaNews::Nessuna;
  ASSERT_FALSE(posta_->SalvaServerNewsAsync(s, std::nullopt, {}).has_value());
  NewsWindow w(Ambiente());
  w.show();
  ASSERT_TRUE(w.Mostrato().has_value());
  w.Filtro()->setText("molti.*");
  w.Cerca();
  EXPECT_EQ(Esito(w, "Cerco i gruppi…"), QLocale().toString(5000).toStdString() + " gruppi trovati.");
  ASSERT_EQ(w.Trovati()->topLevelItemCount(), 5000);
  // In the server's order, the rest left out.
  EXPECT_EQ(w.Trovati()->topLevelItem(0)->text(0), "molti.gruppo.00001");
  EXPECT_EQ(w.Trovati()->topLevelItem(4999)->text(0), "molti.gruppo.05000");
  EXPECT_EQ(w.Trovati()->topLevelItem(0)->text(1), "0 articoli");
}

TEST_F(NewsInn, ChiudereAMetaNonLasciaMezziSalvataggi) {
  // Closing in the middle of an edit saves nothing.
  {
    auto* w = NewsWindow::Apri(nullptr, Ambiente());
    w->Host()->setText("127.0.0.1");
    w->Porta()->setText(QString::number(inn_->Porta()));
    w->Sicurezza()->setCurrentIndex(2);
    QPointer<NewsWindow> g(w);
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.isNull(); }, 60000));
    EXPECT_TRUE(posta_->ServerDiNews().empty());
  }
  // Closing while the server is being tested: the save ends whole once the server answers (the
  // record with every field and its password), and nothing is written into the closed window.
  velpeer::ProxyGuasti rete("127.0.0.1", inn_->PortaAccesso());
  rete.Blocca();
  auto* w = NewsWindow::Apri(nullptr, Ambiente());
  QPointer<NewsWindow> g(w);
  w->Host()->setText("127.0.0.1");
  w->Porta()->setText(QString::number(rete.Porta()));
  w->Sicurezza()->setCurrentIndex(2);
  w->Utente()->setText(InnProva::kUtente);
  w->Password()->setText(InnProva::kPassword);
  w->Email()->setText("anna@esempio.test");
  w->Salva();
  EXPECT_EQ(w->Stato()->text(), "Provo a collegarmi…");
  ASSERT_TRUE(rete.AttendiAperte(1));
  w->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return g.isNull(); }, 60000));
  EXPECT_TRUE(posta_->ServerDiNews().empty());
  rete.Riprendi();
  ASSERT_TRUE(QTest::qWaitFor([&] { return posta_->ServerDiNews().size() == 1u; }, 120000));
  const VelServerNews salvato = posta_->ServerDiNews()[0];
  EXPECT_EQ(salvato.Porta, rete.Porta());
  EXPECT_EQ(salvato.Utente, InnProva::kUtente);
  EXPECT_EQ(salvato.Email, "anna@esempio.test");
  // A new window shows it with an empty status line and no password read back.
  NewsWindow di_nuovo(Ambiente());
  di_nuovo.show();
  EXPECT_EQ(di_nuovo.Scelta()->count(), 1);
  EXPECT_EQ(di_nuovo.Stato()->text(), "");
  EXPECT_TRUE(di_nuovo.Password()->text().isEmpty());
  // The stored password is whole: searching signs in with it.
  di_nuovo.Filtro()->setText("local.*");
  di_nuovo.Cerca();
  EXPECT_EQ(Esito(di_nuovo, "Cerco i gruppi…"), "4 gruppi trovati.");
}

}  // namespace newswindow_peer_test

namespace newswindow_peer_test {

// A group whose name holds U+202E RIGHT-TO-LEFT OVERRIDE (shown plainly, "local.e<RLO>vil" reads
// "local.eliv"): the lists and the status line show it without the override, and subscribing and
// unsubscribing still name the server's group byte for byte.
TEST(NewsInnNomi, GruppoConControlloDiDirezione) {
  VEL_RICHIEDI_PEER(InnProva::Disponibile(), "INN (inn2, run as root or news)");
  VelUiApp();
  const std::string gruppo = "local.e\u202Evil";
  InnProva inn(0, {gruppo});
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelWorker worker{2};
  NewsWindow::Ambiente a;
  a.Posta = [&] { return posta.get(); };
  a.Worker = &worker;
  NewsWindow w(a);
  w.show();
  auto esito = [&](const QString& progresso) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Stato()->text() != progresso; }, 120000));
    return w.Stato()->text().toStdString();
  };
  w.Host()->setText("127.0.0.1");
  w.Porta()->setText(QString::number(inn.Porta()));
  w.Sicurezza()->setCurrentIndex(2);
  w.Salva();
  ASSERT_EQ(esito("Provo a collegarmi…"), "Server salvato: ora cerca i gruppi e iscriviti.");
  w.Filtro()->setText("local.e*");
  w.Cerca();
  ASSERT_EQ(esito("Cerco i gruppi…"), "1 gruppo trovato.");
  ASSERT_EQ(w.Trovati()->topLevelItemCount(), 1);
  EXPECT_EQ(w.Trovati()->topLevelItem(0)->text(0).toStdString(), "local.evil");
  w.Trovati()->setCurrentItem(w.Trovati()->topLevelItem(0));
  w.Iscriviti();
  EXPECT_EQ(esito("Scarico gli ultimi articoli di local.evil…"), "Iscritto a local.evil: 0 articoli.");
  ASSERT_EQ(posta->ServerDiNews().size(), 1u);
  ASSERT_EQ(posta->ServerDiNews()[0].Gruppi.size(), 1u);
  EXPECT_EQ(posta->ServerDiNews()[0].Gruppi[0].Nome, gruppo);
  ASSERT_EQ(w.Seguiti()->topLevelItemCount(), 1);
  EXPECT_EQ(w.Seguiti()->topLevelItem(0)->text(0).toStdString(), "local.evil");

  w.Seguiti()->setCurrentItem(w.Seguiti()->topLevelItem(0));
  w.Disiscriviti();
  EXPECT_NE(VelRispondiConferma(true).find("Smettere di seguire local.evil?"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Seguiti()->topLevelItemCount() == 0; }, 120000));
  EXPECT_TRUE(posta->ServerDiNews()[0].Gruppi.empty());
  w.close();
}

}  // namespace newswindow_peer_test
