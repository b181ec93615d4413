// What a user of the English or Arabic interface reads in the program as velastro composes it,
// against Dovecot, aiosmtpd and Radicale on loopback: the message list's date column shows the whole
// date and time at its width in every language (Italian's keeps its own width); the reasons the
// servers and the layers below the windows give reach the window in the interface's language, the
// server's own words kept as it sent them, in a compose window that shows the whole reason; a file
// that cannot be opened or an Outlook data file that is damaged is explained in that language too;
// the calendar's hours are written in the culture's digits, in a column as wide as they need; an
// attachment named in another script stays whole beside its size, in the reader and when forwarded;
// the text of a new message starts where the interface reads from; the program's version keeps its
// own order in the about window.

#include <QApplication>
#include <QCheckBox>
#include <QFile>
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
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/posta/VelAllegati.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/WTranslate.h"
#include "tests/import/pst/PstScrittore.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/support/VelTest.h"
#include "ui/account/ImportWindow.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/windows/AboutWindow.h"
#include "ui/windows/UscitaWindow.h"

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
Colonne Posto(const QString& t, const QFont& font, Qt::LayoutDirection verso, const QString& pezzo);
Colonne Posto(const QLabel* l, const QString& pezzo) {
  const QString t = l->text();
  return Posto(t, l->font(), t.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight, pezzo);
}
// The same for a text laid out in the direction `verso` (as a check box's label is drawn: in its
// widget's direction).
Colonne Posto(const QString& t, const QFont& font, Qt::LayoutDirection verso, const QString& pezzo) {
  QTextLayout impaginato(t, font);
  QTextOption o;
  o.setTextDirection(verso);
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

// The columns of the characters [inizio, inizio + n) of a text block as the editor lays it out.
Colonne NelBlocco(const QTextBlock& b, int inizio, int n) {
  Colonne c;
  if (!b.layout() || inizio < 0) return c;
  for (const QGlyphRun& g : b.layout()->glyphRuns(inizio, n)) {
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

// Whether the characters of `pezzo` (a left-to-right piece, found in `t` at or after `da`) are drawn
// from the left in their own order, as one piece: `posto` gives the columns of one character.
void InOrdine(const QString& t, const QString& pezzo, const std::function<Colonne(int)>& posto, int da = 0) {
  SCOPED_TRACE(pezzo.toStdString());
  const int inizio = t.indexOf(pezzo, da);
  ASSERT_GE(inizio, 0) << "not in the text";
  qreal prima = -1e9;
  for (int i = 0; i < pezzo.size(); ++i) {
    if (pezzo[i].isSpace()) continue;
    const Colonne c = posto(inizio + i);
    ASSERT_LT(c.Da, 1e8) << "character " << i << " not drawn";
    EXPECT_GT(c.Da, prima) << "character " << i << " (" << QString(pezzo[i]).toStdString() << ") out of its place";
    prima = c.Da;
  }
}

// Whether `primo` comes before `secondo` on the line in the reading direction.
void PrimaDi(const Colonne& primo, const Colonne& secondo, bool rtl, const char* cosa) {
  ASSERT_LT(primo.Da, 1e8) << cosa;
  ASSERT_LT(secondo.Da, 1e8) << cosa;
  if (rtl)
    EXPECT_GE(primo.Da, secondo.A) << cosa << ": " << primo.Da << "-" << primo.A << " / " << secondo.Da << "-"
                                   << secondo.A;
  else
    EXPECT_LE(primo.A, secondo.Da) << cosa << ": " << primo.Da << "-" << primo.A << " / " << secondo.Da << "-"
                                   << secondo.A;
}

// One character of a label's text, laid out as the label draws it.
std::function<Colonne(int)> DiEtichetta(const QLabel* l) {
  return [l](int i) {
    const QString t = l->text();
    QTextLayout impaginato(t, l->font());
    QTextOption o;
    o.setTextDirection(t.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    impaginato.setTextOption(o);
    impaginato.beginLayout();
    impaginato.createLine().setLineWidth(100000);
    impaginato.endLayout();
    Colonne c;
    for (const QGlyphRun& g : impaginato.glyphRuns(i, 1))
      for (const QPointF& x : g.positions()) {
        c.Da = std::min(c.Da, x.x());
        c.A = std::max(c.A, x.x());
      }
    return c;
  };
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

// The folders of an Outlook data file, one named in Latin letters with a year in brackets and one
// in Arabic letters, in an English and in an Arabic interface: each row of the import window shows
// the folder's name whole on the side the interface reads from, and its count after it, not split
// around it (a Latin name drew the count's number away from its word in Arabic, and an Arabic one
// the number in front of the name in English).
TEST_F(Lingue, AnOutlookFoldersNameStandsWholeBeforeItsCountInEveryDirection) {
  namespace fs = std::filesystem;
  const veltest::CartellaTemporanea dir;
  const fs::path file = dir.Percorso() / "Archivio.pst";
  const QString latina = QStringLiteral("Posta 2024 (vecchia)"), araba = QString::fromUtf8("البريد الوارد");
  {
    pstscrittore::Messaggio m;
    m.Oggetto = "uno";
    m.Corpo = "Testo\r\n";
    pstscrittore::Cartella a(latina.toStdString()), b(araba.toStdString());
    a.Messaggi = {m};
    b.Messaggi = {m};
    pstscrittore::Salva(file.string(), pstscrittore::Scrivi({a, b}, {}));
  }
  for (const auto& [lingua, rtl] : {std::pair<std::string, bool>{"en", false}, {"ar", true}}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    MainWindow::Finestre.ImportaOutlook(&w, file.string());
    OutlookWindow* o = nullptr;
    ASSERT_TRUE(Attendi([&] { return (o = Visibile<OutlookWindow>()) != nullptr; }));
    QPointer<OutlookWindow> finestra(o);
    std::vector<QCheckBox*> righe;
    ASSERT_TRUE(Attendi([&] {
      if (finestra.isNull() || finestra->Lavorando()) return false;
      righe.clear();
      for (auto* r : finestra->findChildren<QCheckBox*>("velRigaCartella"))
        if (r->text().contains(latina) || r->text().contains(araba)) righe.push_back(r);
      return righe.size() == 2;
    }));
    const QString conto = VelQ(WTranslate::T("UnElemento", "1 elemento"));
    for (QCheckBox* r : righe) {
      const QString nome = r->text().contains(latina) ? latina : araba;
      SCOPED_TRACE(r->text().toStdString());
      EXPECT_EQ(r->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
      const Colonne n = Posto(r->text(), r->font(), r->layoutDirection(), nome);
      const Colonne c = Posto(r->text(), r->font(), r->layoutDirection(), conto);
      ASSERT_LT(n.Da, n.A) << "name not shown";
      ASSERT_LT(c.Da, c.A) << "count not shown";
      if (rtl)
        EXPECT_GE(n.Da, c.A) << "name " << n.Da << "-" << n.A << ", count " << c.Da << "-" << c.A;
      else
        EXPECT_LE(n.A, c.Da) << "name " << n.Da << "-" << n.A << ", count " << c.Da << "-" << c.A;
    }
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

// An outbox row lists its recipients in the interface's direction, each whole: a name holding a
// comma stays one name, a Latin one reads in its own order in an Arabic row.
TEST_F(Lingue, EveryRecipientOfAnOutboxRowStandsWhole) {
  for (const auto& [lingua, rtl] : {std::pair<std::string, bool>{"en", false}, {"ar", true}}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    VelBozza b;
    b.AccountId = "prova";
    b.A = "\"Rossi, Mario\" <mario@esempio.test>, سلمى <salma@esempio.test>";
    b.Oggetto = "Domani";
    b.Testo = "Ciao";
    auto composto = App::Posta->Componi(b, false);
    VelInUscita v;
    v.AccountId = "prova";
    v.Mittente = composto.Mittente;
    v.Destinatari = composto.Destinatari;
    v.Oggetto = b.Oggetto;
    v.Bozza = b;
    v.NonPrima = WDataOra::Utc(WDataOra::AdessoUtc().Ticks + int64_t{86400} * TicksPerSecondo);
    v.Programmato = true;
    ASSERT_FALSE(App::Posta->MettiInUscita(v, composto.Byte, false).empty());
    w.AggiornaInUscita();
    ASSERT_TRUE(Attendi([&] { return !w.PulsanteInUscita()->isHidden(); }));
    w.PulsanteInUscita()->click();
    QLabel* dettagli = nullptr;
    ASSERT_TRUE(Attendi([&] {
      auto* u = Visibile<UscitaWindow>();
      if (!u) return false;
      for (auto* riga : u->findChildren<QFrame*>("velUscitaRiga")) {
        const auto testi = riga->findChildren<QLabel*>();
        if (testi.size() >= 2 && testi[1]->text().contains(QStringLiteral("Mario"))) dettagli = testi[1];
      }
      return dettagli != nullptr;
    }));
    const QString t = dettagli->text();
    SCOPED_TRACE(t.toStdString());
    EXPECT_EQ(t.isRightToLeft(), rtl);
    InOrdine(t, QStringLiteral("Rossi, Mario"), DiEtichetta(dettagli));
    // The first recipient is read first, the second after it.
    PrimaDi(Posto(dettagli, QStringLiteral("Rossi, Mario")), Posto(dettagli, QString::fromUtf8("سلمى")), rtl,
            "recipients");
    Visibile<UscitaWindow>()->close();
  }
}

// The settings window's account blocks read in the interface's direction whatever the script of the
// account's name: the name first, then its address, each whole; the server before the sign-in way.
TEST_F(Lingue, TheSettingsAccountBlocksReadInTheInterfacesDirection) {
  for (const auto& [lingua, rtl] : {std::pair<std::string, bool>{"en", false}, {"ar", true}}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    {
      VelPosta posta(p.Config() / "accounts.json", VelPaths::CartellaArchivio(App::Settings()), *App::Segreti);
      for (const auto& [nome, indirizzo] : {std::pair<std::string, std::string>{"سلمى", "salma@esempio.test"},
                                            {"Anna Rossi Jr.", "anna@esempio.test"}}) {
        VelAccount a = velpostaprova::NuovoAccount(indirizzo, "imap.esempio.test");
        a.Nome = nome;
        a.PortaImap = 993;
        a.Attivo = false;
        posta.Salva(a, "pw");
      }
      posta.Dispose();
    }
    ASSERT_TRUE(p.Avvia());
    MainWindow::Finestre.Impostazioni(&p.Finestra(), "Account");
    std::vector<std::pair<QLabel*, QLabel*>> blocchi;
    ASSERT_TRUE(Attendi([&] {
      auto* s = Visibile<SettingsWindow>();
      if (!s) return false;
      blocchi.clear();
      for (int i = 1; i <= 2; ++i)
        if (auto* b = s->findChild<QWidget*>(QString::fromStdString("velAccount" + std::to_string(i))))
          blocchi.push_back({b->findChild<QLabel*>("velDescrizione"), b->findChild<QLabel*>("velDettaglio")});
      return blocchi.size() == 2 && blocchi[0].first && blocchi[1].second;
    }));
    const QString disattivato = VelQ(WTranslate::T("Disattivato", "disattivato"));
    for (const auto& [descrizione, dettaglio] : blocchi) {
      const QString t = descrizione->text();
      SCOPED_TRACE(t.toStdString());
      const QString nome =
          t.contains(QStringLiteral("Anna")) ? QStringLiteral("Anna Rossi Jr.") : QString::fromUtf8("سلمى");
      const QString indirizzo = t.contains(QStringLiteral("Anna")) ? QStringLiteral("anna@esempio.test")
                                                                   : QStringLiteral("salma@esempio.test");
      EXPECT_EQ(t.isRightToLeft(), rtl);
      PrimaDi(Posto(descrizione, nome), Posto(descrizione, indirizzo), rtl, "name and address");
      if (nome.startsWith(QLatin1Char('A'))) InOrdine(t, nome, DiEtichetta(descrizione));
      InOrdine(t, indirizzo, DiEtichetta(descrizione));
      const QString d = dettaglio->text();
      SCOPED_TRACE(d.toStdString());
      EXPECT_EQ(d.isRightToLeft(), rtl);
      InOrdine(d, QStringLiteral("imap.esempio.test:993"), DiEtichetta(dettaglio));
      PrimaDi(Posto(dettaglio, QStringLiteral("imap.esempio.test:993")), Posto(dettaglio, disattivato), rtl,
              "server and state");
    }
    Visibile<SettingsWindow>()->close();
  }
}

// A reply's attribution line and a forward's header lines read whole in the editor in either
// direction (a name ending in a full stop, an address in its brackets, a subject ending in a
// question mark), while the text saved and sent is the plain one the reply and the forward write.
TEST_F(Lingue, AReplysAndAForwardsLinesReadWholeAndAreSentPlain) {
  ASSERT_EQ(Dovecot().Consegna("INBOX",
                               "From: \"M. Rossi Jr.\" <mario@esempio.test>\r\nTo: utente@esempio.test\r\n"
                               "Subject: Come stai?\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
                               "Message-ID: <comestai@esempio.test>\r\n\r\nTutto bene?\r\n"),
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
        if (m[i].Oggetto == "Come stai?") riga = static_cast<int>(i);
      return riga >= 0;
    }));
    w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(riga, 0),
                                                  QItemSelectionModel::ClearAndSelect);
    VelLettore* l = nullptr;
    ASSERT_TRUE(Attendi([&] {
      l = Figlio<VelLettore>(&w);
      return l && l->Corrente() && l->Corrente()->Oggetto == "Come stai?";
    }));
    const int32_t id = l->Corrente()->Id;
    for (const char* pulsante : {"rispondi", "inoltra"}) {
      SCOPED_TRACE(pulsante);
      const bool inoltro = std::string_view(pulsante) == "inoltra";
      auto* b = l->findChild<QPushButton*>(QString::fromLatin1(pulsante));
      ASSERT_NE(b, nullptr);
      QTest::mouseClick(b, Qt::LeftButton);
      ComposeWindow* c = nullptr;
      ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
      auto* corpo = c->findChild<QPlainTextEdit*>("velCorpo");
      ASSERT_NE(corpo, nullptr);
      ASSERT_TRUE(Attendi([&] { return corpo->viewport()->isVisible() && corpo->viewport()->width() > 300; }));
      QTextDocument* doc = corpo->document();
      // The line holding `pezzo`, laid out.
      auto blocco = [&](const QString& pezzo) {
        for (QTextBlock x = doc->begin(); x.isValid(); x = x.next())
          if (x.text().contains(pezzo)) return x;
        return QTextBlock();
      };
      auto inOrdine = [&](const QString& pezzo) {
        const QTextBlock x = blocco(pezzo);
        ASSERT_TRUE(x.isValid()) << pezzo.toStdString();
        SCOPED_TRACE(x.text().toStdString());
        EXPECT_EQ(x.text().isRightToLeft(), rtl);
        InOrdine(x.text(), pezzo, [&](int i) { return NelBlocco(x, i, 1); });
      };
      if (!inoltro) {
        inOrdine(QStringLiteral("M. Rossi Jr."));
      } else {
        const QTextBlock da = blocco(QStringLiteral("mario@esempio.test"));
        ASSERT_TRUE(da.isValid());
        const QString t = da.text();
        SCOPED_TRACE(t.toStdString());
        inOrdine(QStringLiteral("mario@esempio.test"));
        inOrdine(QStringLiteral("M. Rossi Jr."));
        const auto posto = [&](const QString& pezzo) {
          return NelBlocco(da, static_cast<int>(t.indexOf(pezzo)), static_cast<int>(pezzo.size()));
        };
        PrimaDi(posto(QStringLiteral("M. Rossi Jr.")), posto(QStringLiteral("mario@esempio.test")), rtl,
                "name and address");
        // The address between its own brackets.
        const int apre = static_cast<int>(t.indexOf(QLatin1Char('<'))),
                  chiude = static_cast<int>(t.lastIndexOf(QLatin1Char('>')));
        PrimaDi(NelBlocco(da, apre, 1), posto(QStringLiteral("mario@esempio.test")), rtl, "opening bracket");
        PrimaDi(posto(QStringLiteral("mario@esempio.test")), NelBlocco(da, chiude, 1), rtl, "closing bracket");
        inOrdine(QStringLiteral("Come stai?"));
      }
      // What is saved and sent: the engine's own text, without a mark.
      const VelBozza bozza = c->Raccogli();
      std::string attesa = (inoltro ? App::Posta->Inoltra(id) : App::Posta->Rispondi(id, false)).Testo;
      // (The editor keeps a line break of the forwarded text as LF alone.)
      std::erase(attesa, '\r');
      EXPECT_EQ(bozza.Testo, attesa);
      EXPECT_EQ(bozza.Testo.find("\xE2\x81\xA8"), std::string::npos);
      c->close();
      ASSERT_TRUE(Attendi([] { return Visibile<ComposeWindow>() == nullptr; }));
    }
  }
}

}  // namespace lingue_peer_test
