// What a user of the English or Arabic interface reads in the program as velastro composes it,
// against Dovecot, aiosmtpd and Radicale on loopback: the message list's date column shows the whole
// date and time at its width in every language (Italian's keeps its own width); the reasons the
// servers and the layers below the windows give reach the window in the interface's language, the
// server's own words kept as it sent them, in a compose window that shows the whole reason; an
// attachment named in another script stays whole beside its size, in the reader and when forwarded;
// the text of a new message starts where the interface reads from; the program's version keeps its
// own order in the about window.

#include <QApplication>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <string>

#include "engine/posta/VelAllegati.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/support/VelTest.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/AboutWindow.h"

namespace lingue_peer_test {

using velprogramma::Attendi;
using velprogramma::Figlio;
using velprogramma::Programma;
using velprogramma::Visibile;

// The columns a piece of a label's text takes on its line, laid out as a plain-text label draws
// it: in the direction its own text gives (QLabel reads it from the text, not from the widget).
struct Colonne {
  qreal Da = 1e9, A = -1e9;
};
Colonne Posto(const QLabel* l, const QString& pezzo) {
  const QString t = l->text();
  QTextLayout impaginato(t, l->font());
  QTextOption o;
  o.setTextDirection(t.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  impaginato.setTextOption(o);
  impaginato.beginLayout();
  QTextLine riga = impaginato.createLine();
  riga.setLineWidth(100000);
  impaginato.endLayout();
  Colonne c;
  const int inizio = t.indexOf(pezzo);
  if (inizio < 0) return c;
  // The glyphs drawn for the piece's characters, wherever the line's reordering puts them.
  for (const QGlyphRun& g : impaginato.glyphRuns(inizio, static_cast<int>(pezzo.size()))) {
    for (const QPointF& x : g.positions()) {
      c.Da = std::min(c.Da, x.x());
      c.A = std::max(c.A, x.x());
    }
    const QRectF r = g.boundingRect();
    if (!r.isEmpty()) {
      c.Da = std::min(c.Da, r.left());
      c.A = std::max(c.A, r.right() - 1);
    }
  }
  return c;
}

// A label showing "name · size" reads in the interface's direction with the name whole on its
// reading side and the size after it, not mixed into it.
void NomePrimaDellaDimensione(const QLabel* l, const QString& nome, const QString& dimensione, bool rtl) {
  SCOPED_TRACE(l->text().toStdString());
  EXPECT_EQ(l->text().isRightToLeft(), rtl);
  const Colonne n = Posto(l, nome), d = Posto(l, dimensione);
  ASSERT_LT(n.Da, n.A) << "name not shown";
  ASSERT_LT(d.Da, d.A) << "size not shown";
  if (rtl)
    EXPECT_GE(n.Da, d.A) << "name " << n.Da << "-" << n.A << ", size " << d.Da << "-" << d.A;
  else
    EXPECT_LE(n.A, d.Da) << "name " << n.Da << "-" << n.A << ", size " << d.Da << "-" << d.A;
}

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

// An attachment named in Arabic letters, in an English and in an Arabic interface: the reader's chip
// and the chip of the forward it is passed on in keep the name whole with its size after it.
TEST_F(Lingue, AnAttachmentNamedInAnotherScriptStaysWholeBesideItsSize) {
  const QString nome = QString::fromUtf8("تقرير.txt");
  ASSERT_EQ(Dovecot().Consegna(
                "INBOX",
                "From: Omar <omar@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: Rapporto\r\n"
                "Date: Mon, 28 Dec 2026 10:00:00 +0000\r\nMessage-ID: <rapporto@esempio.test>\r\n"
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nIn allegato.\r\n"
                "--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Disposition: attachment; filename*=UTF-8''%D8%AA%D9%82%D8%B1%D9%8A%D8%B1.txt\r\n\r\n"
                "righe del rapporto\r\n--b--\r\n"),
            "");
  for (const auto& [lingua, rtl] : {std::pair<std::string, bool>{"en", false}, {"ar", true}}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    int riga = -1;
    ASSERT_TRUE(Attendi([&] {
      const auto& m = w.Mostrate();
      for (size_t i = 0; i < m.size(); ++i)
        if (m[i].Oggetto == "Rapporto") riga = static_cast<int>(i);
      return riga >= 0;
    }));
    w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(riga, 0),
                                                  QItemSelectionModel::ClearAndSelect);
    VelLettore* l = nullptr;
    ASSERT_TRUE(Attendi([&] {
      l = Figlio<VelLettore>(&w);
      return l && l->Corrente() && l->Corrente()->Oggetto == "Rapporto" &&
             l->Allegati()->findChild<QPushButton*>(QStringLiteral("allegato")) != nullptr;
    }));
    ASSERT_EQ(l->Corrente()->Allegati.size(), 1u);
    ASSERT_EQ(l->Corrente()->Allegati[0].Nome, nome.toStdString());
    const QString dimensione = QString::fromStdString(VelAllegati::Dimensione(l->Corrente()->Allegati[0].Dimensione));
    auto* chip = l->Allegati()->findChild<QPushButton*>(QStringLiteral("allegato"))->findChild<QLabel*>();
    ASSERT_NE(chip, nullptr);
    NomePrimaDellaDimensione(chip, nome, dimensione, rtl);

    // Forwarded: the compose window's chip of the message's attachment.
    auto* inoltra = l->findChild<QPushButton*>(QStringLiteral("inoltra"));
    ASSERT_NE(inoltra, nullptr);
    QTest::mouseClick(inoltra, Qt::LeftButton);
    ComposeWindow* c = nullptr;
    QLabel* etichetta = nullptr;
    ASSERT_TRUE(Attendi([&] {
      c = Visibile<ComposeWindow>();
      if (!c) return false;
      for (auto* f : c->findChildren<QFrame*>(QStringLiteral("velChip")))
        for (auto* e : f->findChildren<QLabel*>())
          if (e->text().contains(nome)) etichetta = e;
      return etichetta != nullptr;
    }));
    NomePrimaDellaDimensione(etichetta, nome, dimensione, rtl);
  }
}

// What is written in a new message starts on the side the interface reads from, whatever its script.
TEST_F(Lingue, TheTextOfANewMessageStartsWhereTheInterfaceReadsFrom) {
  const struct {
    std::string lingua;
    const char* testo;
    bool destra;
  } casi[] = {
      {"en", "Hello Omar", false},
      {"en", "مرحبا يا عمر", false},
      {"ar", "مرحبا يا عمر", true},
      {"ar", "Hello Omar", true},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua + " " + caso.testo);
    Programma p(*this, caso.lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow::Finestre.Scrivi(&p.Finestra(), 0, std::nullopt, "");
    ComposeWindow* c = nullptr;
    ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
    auto* corpo = c->findChild<QPlainTextEdit*>("velCorpo");
    ASSERT_NE(corpo, nullptr);
    corpo->setPlainText(QString::fromUtf8(caso.testo));
    // The columns the text is drawn in, once it is drawn.
    int sinistra = -1, destra = -1, larghezza = 0;
    ASSERT_TRUE(Attendi([&] {
      QWidget* v = corpo->viewport();
      if (!v->isVisible() || v->width() < 300) return false;
      QImage img(v->size(), QImage::Format_RGB32);
      img.fill(Qt::white);
      v->render(&img);
      larghezza = img.width();
      sinistra = destra = -1;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
          if (qGray(img.pixel(x, y)) < 110) {
            if (sinistra < 0 || x < sinistra) sinistra = x;
            destra = std::max(destra, x);
          }
      return destra - sinistra > 20;
    }));
    if (caso.destra)
      EXPECT_GT(sinistra, larghezza / 2) << sinistra << "-" << destra << " of " << larghezza;
    else
      EXPECT_LT(destra, larghezza / 2) << sinistra << "-" << destra << " of " << larghezza;
    corpo->clear();  // nothing left to ask about when the program closes
  }
}

// The about window, opened from the main window's button, shows the version ("1.0.0 beta 15") in its
// own order after the word for it, in either reading direction.
TEST_F(Lingue, TheAboutWindowShowsTheVersionInItsOwnOrder) {
  const std::string versione = VelInfo::Leggibile(VelInfo::Versione());
  const size_t spazio = versione.find(' ');
  ASSERT_NE(spazio, std::string::npos) << versione;  // a version with a pre-release part
  const QString prima = QString::fromStdString(versione.substr(0, spazio)),
                dopo = QString::fromStdString(versione.substr(spazio + 1));
  for (const auto& [lingua, rtl] : {std::pair<std::string, bool>{"en", false}, {"ar", true}}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    QPushButton* informazioni = nullptr;
    for (auto* b : p.Finestra().findChildren<QPushButton*>())
      if (b->accessibleName() == QString::fromStdString(WTranslate::T("Informazioni", "Informazioni"))) informazioni = b;
    ASSERT_NE(informazioni, nullptr);
    QTest::mouseClick(informazioni, Qt::LeftButton);
    AboutWindow* a = nullptr;
    ASSERT_TRUE(Attendi([&] { return (a = Visibile<AboutWindow>()) != nullptr; }));
    auto* etichetta = a->findChild<QLabel*>("velVersione");
    ASSERT_NE(etichetta, nullptr);
    SCOPED_TRACE(etichetta->text().toStdString());
    EXPECT_EQ(etichetta->text().isRightToLeft(), rtl);
    const QString parola = QString::fromStdString(WTranslate::T("ImpVersione", "Versione"));
    const Colonne n = Posto(etichetta, prima), d = Posto(etichetta, dopo), w = Posto(etichetta, parola);
    ASSERT_LT(n.Da, n.A);
    ASSERT_LT(d.Da, d.A);
    ASSERT_LT(w.Da, w.A);
    // The version reads left to right in both; the word for it stands before it in reading order.
    EXPECT_LE(n.A, d.Da) << prima.toStdString() << " " << n.Da << "-" << n.A << ", " << dopo.toStdString() << " "
                         << d.Da << "-" << d.A;
    if (rtl)
      EXPECT_GE(w.Da, d.A);
    else
      EXPECT_LE(w.A, n.Da);
    a->close();
  }
}

}  // namespace lingue_peer_test
