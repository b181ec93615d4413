// What a user of the English or Arabic interface reads in the program as velastro composes it,
// against Dovecot, aiosmtpd and Radicale on loopback: the message list's date column shows the whole
// date and time at its width in every language (Italian's keeps its own width); the reasons the
// servers and the layers below the windows give reach the window in the interface's language, the
// server's own words kept as it sent them, in a compose window that shows the whole reason.

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "foundation/app/WTranslate.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/support/VelTest.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace lingue_peer_test {

using velprogramma::Attendi;
using velprogramma::Programma;
using velprogramma::Visibile;

class Lingue : public velprogramma::ProvaProgramma {};

TEST_F(Lingue, TheDateColumnShowsTheWholeDateAndTimeInEveryLanguage) {
  // Late in the evening of a two-digit day and month: the widest a date and time is written.
  ASSERT_EQ(Dovecot().Consegna("INBOX",
                               "From: Bruno <bruno@esempio.test>\r\nTo: utente@esempio.test\r\n"
                               "Subject: Sera\r\nDate: Mon, 28 Dec 2026 22:58:00 +0000\r\n"
                               "Message-ID: <sera@esempio.test>\r\n\r\nCiao.\r\n"),
            "");
  for (const std::string lingua : {"it", "en", "ar", "de", "fr", "es", "ru", "ja", "zh-Hans"}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    w.resize(1280, 800);
    ASSERT_TRUE(Attendi([&] { return !w.Mostrate().empty(); }));
    const RigaMessaggio r = w.Mostrate().front();
    ASSERT_FALSE(r.Letto);
    const QString data = VelDelegatoRiga::TestoData(r);
    ASSERT_FALSE(data.isEmpty());
    // The cell as the row draws it: 13 px, bold while unread, less its margin of 12.
    const QFontMetrics fm(VelUi::Carattere(13, 700));
    const QRect cella = VelColonneRiga::Cella(4, QRect(0, 0, w.Elenco()->viewport()->width(), VelColonneRiga::Altezza));
    EXPECT_EQ(fm.elidedText(data, Qt::ElideRight, cella.width() - 12), data)
        << data.toStdString() << " in " << cella.width() << " px";
    if (lingua == "it") {
      EXPECT_EQ(cella.width(), VelColonneRiga::Larghezze[4]);
    }
  }
}

// A message whose only recipient the submission server refuses stays in its window with the
// reason: the program's words in the interface's language, the server's own as it sent them.
TEST_F(Lingue, ARefusedRecipientIsExplainedInTheInterfacesLanguageWithTheServersOwnWords) {
  const struct {
    std::string lingua, atteso;
  } casi[] = {
      {"it",
       "Il server non ha accettato il messaggio: destinatari rifiutati: rifiuta@esempio.test (5.1.1 utente "
       "sconosciuto)"},
      {"en",
       "The server did not accept the message: recipients refused: rifiuta@esempio.test (5.1.1 utente "
       "sconosciuto)"},
      {"ar", "لم يقبل الخادم الرسالة: رُفض المستلمون: rifiuta@esempio.test (5.1.1 utente sconosciuto)"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    MainWindow::Finestre.Scrivi(&w, 0, std::nullopt, "");
    ComposeWindow* c = nullptr;
    ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
    QPointer<ComposeWindow> scrittura(c);
    qobject_cast<QLineEdit*>(c->findChild<QWidget*>("velA"))->setText("rifiuta@esempio.test");
    qobject_cast<QLineEdit*>(c->findChild<QWidget*>("velOggetto"))->setText("Per nessuno");
    auto* corpo = c->findChild<QPlainTextEdit*>("velCorpo");
    ASSERT_NE(corpo, nullptr);
    corpo->setPlainText("Ciao");
    const int prima = Smtp().Ricevuti();
    QTest::keyClick(corpo, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(Attendi([&] { return !scrittura.isNull() && scrittura->Stato().contains("rifiuta@esempio.test"); }))
        << (scrittura ? scrittura->Stato().toStdString() : "window closed");
    EXPECT_EQ(scrittura->Stato().toStdString(), caso.atteso);
    EXPECT_EQ(Smtp().Ricevuti(), prima);
    // The reason is read whole, and no button is cut short beside it.
    auto* stato = scrittura->findChild<QLabel*>("velStato");
    ASSERT_NE(stato, nullptr);
    ASSERT_TRUE(Attendi([&] { return stato->isVisible() && stato->height() >= stato->heightForWidth(stato->width()); }))
        << stato->width() << "x" << stato->height() << ", needs " << stato->heightForWidth(stato->width());
    EXPECT_GE(stato->width(), scrittura->width() / 2);
    for (QPushButton* b : scrittura->findChildren<QPushButton*>()) {
      if (b->isVisible()) {
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
      }
    }
  }
}

}  // namespace lingue_peer_test
