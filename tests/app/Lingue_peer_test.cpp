// What a user of the English or Arabic interface reads in the program as velastro composes it,
// against Dovecot, aiosmtpd and Radicale on loopback: the message list's date column shows the whole
// date and time at its width in every language (Italian's keeps its own width); the reasons the
// servers and the layers below the windows give reach the window in the interface's language, the
// server's own words kept as it sent them, in a compose window that shows the whole reason; a file
// that cannot be opened or an Outlook data file that is damaged is explained in that language too;
// the calendar's hours are written in the culture's digits, in a column as wide as they need.

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/app/WTranslate.h"
#include "tests/import/pst/PstScrittore.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/support/VelTest.h"
#include "ui/account/ImportWindow.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace lingue_peer_test {

using velprogramma::Attendi;
using velprogramma::Figlio;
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

// An Outlook data file offered to the program (as a file dropped on its window is) that cannot be
// opened, or whose first index page is damaged: the import window says why in the interface's
// language, the file's name as it is.
TEST_F(Lingue, AFileThatCannotBeOpenedOrIsDamagedIsExplainedInTheInterfacesLanguage) {
  namespace fs = std::filesystem;
  const veltest::CartellaTemporanea dir;
  const fs::path& cartella = dir.Percorso();
  // Two links that point at each other: opening either fails whoever runs the test.
  const fs::path anello = cartella / "Anello.pst";
  fs::create_symlink(cartella / "Altro.pst", anello);
  fs::create_symlink(anello, cartella / "Altro.pst");
  // A whole data file whose node index root page no longer says what it is.
  const fs::path rotto = cartella / "Rotto.pst";
  {
    pstscrittore::Cartella in("Posta in arrivo");
    pstscrittore::Messaggio m;
    m.Oggetto = "uno";
    m.Corpo = "Testo\r\n";
    in.Messaggi = {m};
    pstscrittore::Byte b = pstscrittore::Scrivi({in}, {});
    ASSERT_GT(b.size(), 240u);
    uint64_t radice = 0;
    for (int i = 7; i >= 0; --i) radice = (radice << 8) | b[224 + i];
    ASSERT_LT(radice + 496, b.size());
    b[radice + 496] = 0;
    pstscrittore::Salva(rotto.string(), b);
  }
  const struct {
    std::string lingua;
    fs::path file;
    std::string atteso;
  } casi[] = {
      {"en", anello, "⚠ The file cannot be read: cannot open " + anello.string() + ": too many symbolic links"},
      {"ar", anello, "⚠ تعذّرت قراءة الملف: تعذر فتح \u2068" + anello.string() + "\u2069: روابط رمزية كثيرة جدًا"},
      {"en", rotto, "⚠ The file cannot be read: invalid B-tree page: damaged file"},
      {"ar", rotto, "⚠ تعذّرت قراءة الملف: صفحة شجرة B غير صالحة: الملف تالف"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua + " " + caso.file.filename().string());
    Programma p(*this, caso.lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    ASSERT_TRUE(MainWindow::Finestre.ImportaOutlook);
    MainWindow::Finestre.ImportaOutlook(&w, caso.file.string());
    OutlookWindow* o = nullptr;
    ASSERT_TRUE(Attendi([&] { return (o = Visibile<OutlookWindow>()) != nullptr; }));
    QPointer<OutlookWindow> finestra(o);
    auto* avviso = o->findChild<QLabel*>("velAvviso");
    ASSERT_NE(avviso, nullptr);
    ASSERT_TRUE(Attendi([&] { return !finestra.isNull() && !finestra->Lavorando() && avviso->isVisible(); }))
        << avviso->text().toStdString();
    EXPECT_EQ(avviso->text().toStdString(), caso.atteso);
    finestra->close();
  }
}

// The day grid's hour labels are written as the culture writes the events' times: Arabic's digits
// in Arabic, the day halves in English, each whole in its column.
TEST_F(Lingue, TheCalendarsHoursAreWrittenInTheCulturesDigitsAndFitTheirColumn) {
  const struct {
    std::string lingua, dieci, ventitre;
  } casi[] = {
      {"it", "10:00", "23:00"},
      {"en", "10:00\u202fAM", "11:00\u202fPM"},
      {"ar", "١٠:٠٠ ص", "١١:٠٠ م"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    w.MostraCalendario();
    auto* vista = Figlio<CalendarioVista>(&w);
    ASSERT_NE(vista, nullptr);
    vista->ScegliVista(VelVistaCalendario::Settimana);
    QWidget* ore = nullptr;
    ASSERT_TRUE(Attendi([&] { return (ore = vista->findChild<QWidget*>("velEtichetteOre")) != nullptr; }));
    const QStringList etichette = ore->accessibleDescription().split(QStringLiteral(", "));
    ASSERT_EQ(etichette.size(), 24);
    EXPECT_EQ(etichette[10].toStdString(), caso.dieci);
    EXPECT_EQ(etichette[23].toStdString(), caso.ventitre);
    // The labels and an event's own time agree.
    EXPECT_EQ(etichette[10].toStdString(), VelCalendarioRegole::OraCorta(TicksEpocaUnix + 10 * TicksPerOra));
    const QFontMetrics fm(VelUi::Carattere(11));
    for (const QString& e : etichette) EXPECT_LE(fm.horizontalAdvance(e) + 4, ore->width()) << e.toStdString();
  }
}

}  // namespace lingue_peer_test
