// The reader pane's "Attività" button as the application wires it: the main window turns the shown
// mail into a task (its subject as the title, due tomorrow, its Message-ID as the way back), and
// the task's way back opens that mail again. A message outside the archive has no button. And a
// mailto: link of the pane opens the compose window.

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "mail/store/WMailStore.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/html/WHtmlView.h"
#include "ui/lettore/AllegatiWindow.h"
#include "ui/lettore/MessageWindow.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/VelCollegamenti.h"

namespace lettoreattivita_test {

// The main window's own reader pane.
VelLettore* PaneDi(QWidget* w) {
  for (auto* f : w->findChildren<QWidget*>())
    if (auto* l = dynamic_cast<VelLettore*>(f)) return l;
  return nullptr;
}

std::vector<MessageWindow*> FinestreMessaggio(QWidget* w) {
  std::vector<MessageWindow*> r;
  for (auto* f : w->findChildren<QWidget*>())
    if (auto* m = dynamic_cast<MessageWindow*>(f)) r.push_back(m);
  return r;
}

// The application's wiring, keeping of the main window's factories only the reader's and the
// message windows' (the rest would start views and services this test does not need).
void Collega() {
  VelCollegaFinestre();
  const auto tutte = MainWindow::Finestre;
  MainWindow::Finestre = {};
  MainWindow::Finestre.Lettore = tutte.Lettore;
  MainWindow::Finestre.Anteprima = tutte.Anteprima;
  MainWindow::Finestre.ApriMessaggio = tutte.ApriMessaggio;
}

}  // namespace lettoreattivita_test

TEST(LettoreAttivita, TheButtonMakesATaskThatOpensItsMail) {
  namespace t = lettoreattivita_test;
  velprincipaleprova::Profilo profilo;
  t::Collega();
  auto w = velprincipaleprova::Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_TRUE(App::Calendario);
  VelLettore* pane = t::PaneDi(w.get());
  ASSERT_NE(pane, nullptr);
  const std::string mail =
      "From: Anna Rossi <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Preventivo cucina\r\n"
      "Date: Thu, 17 Dec 2026 09:15:00 +0100\r\nMessage-ID: <preventivo.42@esempio.test>\r\n\r\nEcco il preventivo.\r\n";
  const int32_t id = App::Posta->Archivio().Salva("io@esempio.test", {"INBOX"}, mail, 0, WMailFlags::Nessuno, false).Id;
  ASSERT_GT(id, 0);

  // A message outside the archive offers no task.
  auto fuori = std::make_shared<VelMessaggioVista>();
  fuori->Oggetto = "Da un file";
  pane->Mostra(fuori);
  ASSERT_NE(pane->Pulsante("attivita"), nullptr);
  EXPECT_TRUE(pane->Pulsante("attivita")->isHidden());

  pane->Mostra(App::Posta->Leggi(id));
  QPushButton* attivita = pane->Pulsante("attivita");
  ASSERT_FALSE(attivita->isHidden());
  EXPECT_EQ(attivita->text(), QStringLiteral("✓  Attività"));
  EXPECT_TRUE(attivita->toolTip().startsWith(QStringLiteral("Trasforma in attività:")));
  QTest::mouseClick(attivita, Qt::LeftButton);
  const auto tutte = App::Calendario->Attivita();
  ASSERT_EQ(tutte.size(), 1u);
  EXPECT_EQ(tutte[0].Titolo, "Preventivo cucina");
  EXPECT_EQ(tutte[0].Mail, std::optional<std::string>("<preventivo.42@esempio.test>"));
  ASSERT_TRUE(tutte[0].Scadenza);
  EXPECT_EQ(w->TestoStato(), QStringLiteral("Attività aggiunta: «Preventivo cucina» (scheda Attività)."));

  // The task's way back (the route the task card takes) opens the same mail in a message window of
  // the main window.
  AllegatiWindow::ApriMailDaMessageId(w.get(), *tutte[0].Mail);
  ASSERT_TRUE(velprincipaleprova::Attendi([&] {
    const auto f = t::FinestreMessaggio(w.get());
    return !f.empty() && f[0]->Lettore()->Corrente() && f[0]->Lettore()->Corrente()->Id == id;
  }));
  EXPECT_EQ(t::FinestreMessaggio(w.get())[0]->Lettore()->Oggetto()->text(), QStringLiteral("Preventivo cucina"));
  for (auto* f : t::FinestreMessaggio(w.get())) f->close();
  w.reset();
  VelLettore::Ambiente = {};
}

// A mailto: link clicked in the reader pane, as the application wires the pane to the compose
// window: the window opens with the link's recipients, subject and body over the signature, and
// nothing else a hostile link asks for (headers, attachments) reaches the draft.
TEST(LettoreMailto, TheLinkOpensTheComposeWindowWithItsFields) {
  namespace t = lettoreattivita_test;
  velprincipaleprova::Profilo profilo;
  t::Collega();
  auto w = velprincipaleprova::Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  VelLettore* pane = t::PaneDi(w.get());
  ASSERT_NE(pane, nullptr);
  const std::string link =
      "mailto:ufficio@esempio.test?cc=anna@esempio.test&bcc=archivio@esempio.test&subject=Richiesta%20preventivo"
      "&body=Buongiorno%2C%0D%0Avorrei%20un%20preventivo.&attach=%2Fetc%2Fpasswd&In-Reply-To=%3Cx%40evil.test%3E"
      "&From=capo%40ditta.test";
  const std::string mail = "From: Anna Rossi <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Contatti\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<a href=\"" + link +
                           "\">scrivici</a>\r\n";
  const int32_t id = App::Posta->Archivio().Salva("io@esempio.test", {"INBOX"}, mail, 0, WMailFlags::Nessuno, false).Id;
  ASSERT_GT(id, 0);
  pane->Mostra(App::Posta->Leggi(id));
  // The link as the HTML view reports a click on it.
  const WLinkArea* area = nullptr;
  ASSERT_TRUE(velprincipaleprova::Attendi([&] {
    QApplication::processEvents();
    const auto* imp = pane->VistaHtml()->Impaginato();
    if (imp && !imp->Aree.empty()) area = &imp->Aree.front();
    return area != nullptr;
  }));
  EXPECT_EQ(area->Href, link);
  pane->VistaHtml()->LinkCliccato.Solleva(area->Href, "scrivici", area->X + 1, area->Y + 1);
  ComposeWindow* scrivi = nullptr;
  ASSERT_TRUE(velprincipaleprova::Attendi([&] {
    for (QWidget* f : QApplication::topLevelWidgets())
      if (auto* c = dynamic_cast<ComposeWindow*>(f); c && c->isVisible()) scrivi = c;
    return scrivi != nullptr;
  }));
  const VelBozza b = scrivi->Raccogli();
  EXPECT_EQ(b.A, "ufficio@esempio.test");
  EXPECT_EQ(b.Cc, "anna@esempio.test");
  EXPECT_EQ(b.Ccn, "archivio@esempio.test");
  EXPECT_EQ(b.Oggetto, "Richiesta preventivo");
  EXPECT_TRUE(b.Testo.starts_with("Buongiorno,\nvorrei un preventivo.")) << b.Testo;
  EXPECT_TRUE(b.FileAllegati.empty());
  EXPECT_TRUE(b.AllegatiDaMessaggio.empty());
  EXPECT_FALSE(b.InRispostaA.has_value());
  EXPECT_TRUE(b.Riferimenti.empty());
  delete scrivi;
  w.reset();
  VelLettore::Ambiente = {};
}
