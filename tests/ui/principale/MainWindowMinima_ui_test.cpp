// The main window at the smallest size it allows, in every language, with a message in the
// reader: no text of the header, the column headers, the reader or the status bar is cut, no two
// controls overlap, nothing leaves its parent, and the list keeps a readable subject column.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QListView>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/VelCollegamenti.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowminima_ui_test {

// An inactive account with a few messages, as a new user's first look at the window.
void ScriviProfilo(const velprincipaleprova::Profilo& profilo) {
  std::filesystem::create_directories(profilo.Config());
  VelAccount a;
  a.Id = "io@esempio.it";
  a.Nome = "Lavoro";
  a.Indirizzo = "io@esempio.it";
  a.ServerImap = "imap.esempio.it";
  a.Utente = a.Indirizzo;
  a.Attivo = false;
  VelAccounts::Salva(profilo.Config() / "accounts.json", {a});
  WMailStore s(profilo.Archivio());
  const char* oggetti[] = {"Riunione di lunedì per il preventivo del nuovo sito", "Fattura marzo", "Foto della gita"};
  int g = 1;
  for (const char* o : oggetti) {
    const std::string m = "From: Anna Bianchi <anna@esempio.it>\r\nTo: Io <io@esempio.it>\r\nSubject: " + std::string(o) +
                          "\r\nDate: " + std::to_string(g) + " Mar 2026 09:10:00 +0100\r\nMessage-ID: <m" +
                          std::to_string(g) + "@esempio.it>\r\n\r\nTesto.\r\n";
    const std::vector<WMailDaSalvare> uno{{m, static_cast<uint32_t>(g), WMailFlags::Nessuno, {}}};
    (void)s.SalvaLotto("io@esempio.it", {"INBOX"}, uno, false);
    ++g;
  }
  s.Dispose();
}

bool DentroUnoScorrimento(const QWidget* w, const QWidget* radice) {
  for (const QWidget* p = w->parentWidget(); p && p != radice; p = p->parentWidget())
    if (qobject_cast<const QAbstractScrollArea*>(p)) return true;
  return false;
}

std::string Rett(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

std::string Nome(const QWidget* w) {
  std::string n = w->objectName().toStdString();
  if (auto* l = qobject_cast<const QLabel*>(w)) n += " «" + l->text().toStdString() + "»";
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) n += " [" + b->text().toStdString() + "]";
  return n.empty() ? w->metaObject()->className() : n;
}

// Every cut text, overlap and child outside its parent among the visible widgets under `radice`
// (scrolled contents excepted: they are meant to be larger than their view). One pixel is allowed
// for the toolkit's rounding when it mirrors a right-to-left splitter.
std::vector<std::string> Problemi(QWidget* radice) {
  std::vector<std::string> r;
  std::vector<QWidget*> visibili;
  for (QWidget* w : radice->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(radice) || w->isWindow() || DentroUnoScorrimento(w, radice)) continue;
    if (qobject_cast<QAbstractScrollArea*>(w->parentWidget())) continue;  // viewport and scroll bars
    visibili.push_back(w);
  }
  for (QWidget* w : visibili) {
    const bool ignorato = w->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
    if (auto* l = qobject_cast<QLabel*>(w); l && !ignorato && !l->wordWrap() && !l->text().isEmpty() &&
                                             l->pixmap().isNull() && l->width() < l->minimumSizeHint().width())
      r.push_back("testo tagliato: " + Nome(w) + " " + std::to_string(l->width()) + " < " +
                  std::to_string(l->minimumSizeHint().width()));
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty() && b->width() < b->sizeHint().width())
      r.push_back("pulsante tagliato: " + Nome(w) + " " + std::to_string(b->width()) + " < " +
                  std::to_string(b->sizeHint().width()));
    QWidget* p = w->parentWidget();
    if (p && !qobject_cast<QStackedWidget*>(p) && w->width() > 0 && w->height() > 0 &&
        !p->rect().adjusted(-1, -1, 1, 1).contains(w->geometry()))
      r.push_back("fuori dal contenitore: " + Nome(w) + " " + Rett(w->geometry()) + " in " + Nome(p) + " " +
                  Rett(p->rect()));
  }
  for (size_t i = 0; i < visibili.size(); ++i)
    for (size_t j = i + 1; j < visibili.size(); ++j) {
      QWidget *a = visibili[i], *b = visibili[j];
      if (a->parentWidget() != b->parentWidget() || qobject_cast<QStackedWidget*>(a->parentWidget())) continue;
      const QRect comune = a->geometry().intersected(b->geometry());
      if (comune.width() <= 1 || comune.height() <= 1) continue;
      r.push_back("sovrapposti: " + Nome(a) + " " + Rett(a->geometry()) + " e " + Nome(b) + " " + Rett(b->geometry()));
    }
  return r;
}

// The window started on the profile (in the language the test set first, as the program's start does).
std::unique_ptr<MainWindow> AvviataSu(const velprincipaleprova::Profilo& profilo) {
  ScriviProfilo(profilo);
  VelCollegaFinestre();
  return velprincipaleprova::Avviata();
}

}  // namespace mainwindowminima_ui_test

TEST(FinestraMinima, NienteTagliatoNeSovrappostoInOgniLingua) {
  using namespace mainwindowminima_ui_test;
  const QFont prima = QApplication::font();
  for (const char* lingua : {"ar", "it", "en", "de", "fr", "es", "ru", "ja", "zh-Hans"}) {
    SCOPED_TRACE(lingua);
    // The language, its direction and its fonts, as the program's start sets them.
    const VelUiLinguaProva scelta(lingua);
    velprincipaleprova::Profilo profilo;
    ScriviProfilo(profilo);
    QApplication::setFont(App::Carattere(WTranslate::Lingua()));
    VelCollegaFinestre();
    auto w = velprincipaleprova::Avviata();
    ASSERT_TRUE(w->AvvioRiuscito());
    ASSERT_TRUE(velprincipaleprova::Attendi([&] { return w->ModelloMessaggi()->rowCount() == 3; }));
    w->Elenco()->selectionModel()->setCurrentIndex(w->ModelloMessaggi()->index(0), QItemSelectionModel::ClearAndSelect);
    ASSERT_TRUE(velprincipaleprova::Attendi([&] {
      auto* r = w->findChild<QAbstractButton*>("rispondi");
      return r && r->isVisibleTo(w.get());
    }));
    w->resize(w->minimumSize());
    ASSERT_TRUE(velprincipaleprova::Attendi([&] { return w->size() == QSize(900, 560); }));
    QApplication::processEvents();
    const auto problemi = Problemi(w.get());
    std::ostringstream testo;
    for (const auto& p : problemi) testo << p << "\n";
    EXPECT_TRUE(problemi.empty()) << testo.str();
    // The subject keeps its minimum in the rows.
    const int oggetto = VelColonneRiga::Misure(w->Elenco()->viewport()->width())[7];
    EXPECT_GE(oggetto, VelColonneRiga::OggettoMinimo) << w->Elenco()->viewport()->width();
    w->close();
  }
  QApplication::setFont(prima);
}

// The header at its full width keeps the same gap between the product name and the first tab in
// either reading direction, mirrored: right to left the tabs follow the name on its left side.
TEST(FinestraMinima, IntestazioneSpecchiataConLeStesseDistanze) {
  std::map<std::string, int> distanze;
  for (const char* lingua : {"it", "ar"}) {
    SCOPED_TRACE(lingua);
    const VelUiLinguaProva scelta(lingua);
    velprincipaleprova::Profilo profilo;
    auto w = mainwindowminima_ui_test::AvviataSu(profilo);
    ASSERT_TRUE(w->AvvioRiuscito());
    w->resize(1500, 800);
    auto* testata = w->findChild<QWidget*>("velTestata");
    ASSERT_NE(testata, nullptr);
    ASSERT_TRUE(velprincipaleprova::Attendi([&] { return testata->width() >= 1400; }));
    QApplication::processEvents();
    QLabel* nome = nullptr;
    for (auto* l : testata->findChildren<QLabel*>())
      if (l->text().compare(QStringLiteral("Velastro"), Qt::CaseInsensitive) == 0) nome = l;
    ASSERT_NE(nome, nullptr);
    ASSERT_TRUE(nome->isVisible());
    const auto schede = testata->findChildren<QLabel*>("velTestoScheda");
    ASSERT_FALSE(schede.isEmpty());
    const QRect n(nome->mapTo(testata, QPoint(0, 0)), nome->size());
    const QWidget* prima = schede.front()->parentWidget();
    const QRect s(prima->mapTo(testata, QPoint(0, 0)), prima->size());
    const bool rtl = std::string(lingua) == "ar";
    EXPECT_EQ(w->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    const int distanza = rtl ? n.left() - (s.right() + 1) : s.left() - (n.right() + 1);
    EXPECT_GE(distanza, 28) << "nome " << n.left() << ".." << n.right() << ", scheda " << s.left() << ".." << s.right();
    distanze[lingua] = distanza;
    w->close();
  }
  EXPECT_EQ(distanze["it"], distanze["ar"]);
}

// The status line reads in the interface's direction even when its text opens with a Latin
// address ("mario@…: no new messages"): right to left it starts at the right, address first.
TEST(FinestraMinima, LaRigaDiStatoSegueLaDirezioneDellInterfaccia) {
  for (const char* lingua : {"it", "ar"}) {
    SCOPED_TRACE(lingua);
    const VelUiLinguaProva scelta(lingua);
    velprincipaleprova::Profilo profilo;
    auto w = mainwindowminima_ui_test::AvviataSu(profilo);
    ASSERT_TRUE(w->AvvioRiuscito());
    const QString testo =
        QStringLiteral("mario@esempio.test: ") + VelQ(WTranslate::T("NessunMessaggioNuovo", "nessun messaggio nuovo"));
    w->Stato(testo);
    auto* stato = w->findChild<QLabel*>("velTestoStato");
    ASSERT_NE(stato, nullptr);
    const bool rtl = std::string(lingua) == "ar";
    EXPECT_EQ(stato->text().isRightToLeft(), rtl) << stato->text().toStdString();
    EXPECT_EQ(bool(stato->alignment() & Qt::AlignRight), rtl);
    EXPECT_EQ(w->TestoStato(), testo);
    w->close();
  }
}
