/*
 * Drives the newsgroup window with no news server behind it, checking what it decides on its own:
 * starting values, the port that follows the security choice, field alignment, refused input and
 * the text of search rows. The fixture opens a fresh profile with one mail account, and each test
 * builds its window from the Ambiente it hands out. Checks on the status line come right after the
 * call, with no waiting, because these paths are expected to answer before any job starts. The row
 * test skips the widgets and calls the static RigheTrovate directly.
 */
#include "ui/chat/NewsWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/ui/support/VelUiTestApp.h"

namespace newswindow_ui_test {

class NewsFinestra : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    posta_ = profilo_.Apri();
    VelAccount a = velpostaprova::NuovoAccount("anna@esempio.test");
    // The window offers this name for a new server: the empty-form test expects it in Nome, while
    // the test without an engine expects that box empty.
    a.Nome = "Anna Rossi";
    posta_->Salva(a, "x");
  }
  NewsWindow::Ambiente Ambiente() {
    NewsWindow::Ambiente a;
    a.Posta = [this] { return posta_.get(); };
    a.Worker = &worker_;
    return a;
  }
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  // Declared last, so destroyed first: the worker goes before the engine and the profile its jobs
  // may use.
  VelWorker worker_{1};
};

TEST_F(NewsFinestra, SenzaServerSiApreSulModuloVuoto) {
  NewsWindow w(Ambiente());
  w.show();
  EXPECT_EQ(w.windowTitle(), "Newsgroup · Velastro");
  EXPECT_EQ(w.Scelta()->count(), 0);
  EXPECT_EQ(w.Scelta()->currentIndex(), -1);
  EXPECT_EQ(w.Porta()->text(), "563");
  EXPECT_EQ(w.Sicurezza()->currentIndex(), 0);
  EXPECT_EQ(w.Sicurezza()->currentText(), "SSL/TLS (563)");
  EXPECT_EQ(w.Nome()->text(), "Anna Rossi");
  EXPECT_EQ(w.Password()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(w.Seguiti()->topLevelItemCount() == 0 && w.Trovati()->topLevelItemCount() == 0);
  EXPECT_FALSE(w.Mostrato().has_value());
}

TEST_F(NewsFinestra, LaPortaSegueLaSicurezzaSoloSeNonScelta) {
  NewsWindow w(Ambiente());
  struct Passo {
    const char* porta;  // typed first (nullptr: as it is)
    int sicurezza;
    const char* attesa;
  };
  // Steps run on one window and build on each other. Each picks a different index from the one
  // before, since Qt reports no change when the same index is set again. A typed 8119 survives
  // both switches; an emptied box counts as not chosen, so index 0 fills in 563 again.
  const std::vector<Passo> passi = {
      {nullptr, 1, "119"}, {nullptr, 0, "563"}, {nullptr, 2, "119"}, {"8119", 0, "8119"},
      {nullptr, 1, "8119"}, {"", 0, "563"},     {"", 1, "119"},
  };
  for (const auto& p : passi) {
    if (p.porta) w.Porta()->setText(p.porta);
    w.Sicurezza()->setCurrentIndex(p.sicurezza);
    EXPECT_EQ(w.Porta()->text(), p.attesa) << (p.porta ? p.porta : "-") << " → " << p.sicurezza;
  }
}

// The security chooser (width 200) starts where the server box starts, at the leading edge of the
// field column, in a left-to-right and in a right-to-left interface.
TEST_F(NewsFinestra, LaSicurezzaIniziaComeGliAltriCampi) {
  for (const auto verso : {Qt::LeftToRight, Qt::RightToLeft}) {
    // The direction belongs to the whole application, so it is set before the window is built and
    // put back after the window is gone.
    QApplication::setLayoutDirection(verso);
    {
      NewsWindow w(Ambiente());
      w.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
      EXPECT_EQ(w.Sicurezza()->width(), 200);
      // Both rectangles are mapped to window coordinates, so they compare correctly whatever the
      // parent of each field.
      const QRect host(w.Host()->mapTo(&w, QPoint(0, 0)), w.Host()->size());
      const QRect sicurezza(w.Sicurezza()->mapTo(&w, QPoint(0, 0)), w.Sicurezza()->size());
      if (verso == Qt::LeftToRight)
        EXPECT_EQ(sicurezza.left(), host.left());
      else
        EXPECT_EQ(sicurezza.right(), host.right());
    }
    QApplication::setLayoutDirection(Qt::LeftToRight);
  }
}

TEST_F(NewsFinestra, UnServerIncompletoNonContattaNulla) {
  NewsWindow w(Ambiente());
  w.show();
  struct Caso {
    const char* host;
    const char* porta;
  };
  // Ports 0 and 65536 sit just outside the valid 1 to 65535, "abc" is no number, and a host of
  // blanks counts as empty even with a good port.
  for (const auto& c : std::vector<Caso>{{"127.0.0.1", "0"}, {"127.0.0.1", "65536"}, {"127.0.0.1", "abc"}, {"   ", "119"}}) {
    w.Host()->setText(c.host);
    w.Porta()->setText(c.porta);
    // Cleared each time, so the message left by the previous case cannot satisfy this one.
    w.Stato()->clear();
    w.Salva();
    // Refused at once, without a job.
    EXPECT_EQ(w.Stato()->text(), "Scrivi l'indirizzo del server e una porta valida.") << c.host << ":" << c.porta;
  }
  EXPECT_TRUE(posta_->ServerDiNews().empty());
  w.Cerca();
  EXPECT_EQ(w.Stato()->text(), "Salva prima il server.");
}

TEST_F(NewsFinestra, RigheDellaRicerca) {
  std::vector<WNntpGruppo> gruppi = {
      {"it.comp.aiuto", 10, 109, true}, {"it.sola", 1, 5, false}, {"it.vuoto", 7, 3, true}};
  // With the three groups above this makes 12,003, well past the 5,000 rows kept.
  for (int i = 0; i < 12000; ++i) gruppi.push_back({"it.molti." + std::to_string(i), 1, 1, true});
  const auto righe = NewsWindow::RigheTrovate(gruppi);
  ASSERT_EQ(righe.size(), 5000u);
  // The count includes both ends: 109 - 10 + 1 = 100. For it.vuoto the last number, 3, is below
  // the first, 7, which means an empty group and must give 0, not a negative count.
  EXPECT_EQ(righe[0], (NewsWindow::RigaGruppo{"it.comp.aiuto", "100 articoli"}));
  EXPECT_EQ(righe[1], (NewsWindow::RigaGruppo{"it.sola", "5 articoli · solo lettura"}));
  EXPECT_EQ(righe[2], (NewsWindow::RigaGruppo{"it.vuoto", "0 articoli"}));
  // Three groups come first, so row 4999 holds number 4999 - 3 = 4996: the cut keeps the input
  // order.
  EXPECT_EQ(righe[4999].Nome, "it.molti.4996");
}

TEST_F(NewsFinestra, SenzaMotoreNonFaNulla) {
  NewsWindow::Ambiente a;
  // The engine getter may return null; every action must then return without touching the status
  // line.
  a.Posta = [] { return static_cast<VelPosta*>(nullptr); };
  a.Worker = &worker_;
  NewsWindow w(std::move(a));
  w.show();
  w.Host()->setText("127.0.0.1");
  w.Salva();
  w.Iscriviti();
  w.Disiscriviti();
  w.TogliServer();
  EXPECT_EQ(w.Stato()->text(), "");
  EXPECT_EQ(w.Nome()->text(), "");
}

}  // namespace newswindow_ui_test
