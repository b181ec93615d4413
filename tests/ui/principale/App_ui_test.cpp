// The application object: the debounced settings save, the save at shut-down, the fallback fonts.

#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>
#include <QWheelEvent>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <filesystem>

#include "foundation/app/VelSettings.h"
#include "ui/account/AccountWindow.h"
#include "ui/principale/VelCollegamenti.h"
#include "tests/ui/principale/VelPrincipaleProva.h"

namespace app_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Profilo;

int32_t IntervalloSalvato() { return VelSettings::Carica(App::FileSettings()).IntervalloControlloMinuti(); }

TEST(App, UnaRafficaDiModificheVieneScrittaUnaVolta) {
  Profilo profilo;
  App app(VelUiApp());
  app.Avvia({});
  int scritture = 0;
  app.Salvate.Iscrivi([&] { ++scritture; });
  for (int i = 1; i <= 10; ++i) App::Settings().ImpostaIntervalloControlloMinuti(10 + i);
  EXPECT_TRUE(app.InAttesa());
  ASSERT_TRUE(Attendi([&] { return scritture > 0; }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(scritture, 1);
  EXPECT_FALSE(app.InAttesa());
  EXPECT_EQ(IntervalloSalvato(), 20);
}

TEST(App, UnaModificaSubitoPrimaDellaChiusuraVieneSalvata) {
  Profilo profilo;
  {
    App app(VelUiApp());
    app.Avvia({});
    App::Settings().ImpostaIntervalloControlloMinuti(42);
    // Closed at once: the half second has not passed.
  }
  ASSERT_TRUE(std::filesystem::exists(App::FileSettings()));
  EXPECT_EQ(IntervalloSalvato(), 42);
}

TEST(App, UnaScritturaFallitaLasciaLaModificaInAttesa) {
  Profilo profilo;
  App app(VelUiApp());
  app.Avvia({});
  // A folder where the file should be: the write fails.
  std::filesystem::create_directories(App::FileSettings());
  App::Settings().ImpostaIntervalloControlloMinuti(7);
  EXPECT_FALSE(app.SalvaSeServe());
  EXPECT_TRUE(app.InAttesa());
  std::filesystem::remove(App::FileSettings());
  EXPECT_TRUE(app.SalvaSeServe());
  EXPECT_FALSE(app.InAttesa());
  EXPECT_EQ(IntervalloSalvato(), 7);
}

// The runner closed at a program's end refuses jobs; a program composed again in the process gets a
// fresh one, and the closed runner's trace lasts while a job of the old program still runs.
TEST(App, UnProgrammaCompostoDiNuovoHaUnGestoreDeiLavoriSuo) {
  Profilo profilo;
  std::promise<void> via;
  std::atomic<bool> partito{false};
  auto lungo = App::Worker().Run(0, [&partito, v = via.get_future().share()] {
    partito = true;
    v.wait();
  });
  ASSERT_TRUE(Attendi([&] { return partito.load(); }));
  App::ChiudiWorker();
  EXPECT_THROW((void)App::Worker().Run(0, [] {}), WGiaChiuso);
  const std::weak_ptr<const void> traccia = App::RiapriWorker();
  EXPECT_FALSE(traccia.expired());
  EXPECT_EQ(App::Worker().Run(0, [] { return 7; }).get(), 7);
  EXPECT_TRUE(App::RiapriWorker().expired());  // open: nothing to replace
  via.set_value();
  ASSERT_TRUE(Attendi([&] { return traccia.expired(); }));
  lungo.get();
}

// Latin text is drawn in the system's own face in every interface language: the fallbacks only
// fill in the scripts it lacks (a Chinese face first in the list drew an Italian interface taller).
TEST(App, IlLatinoNelCarattereDelSistemaInOgniLingua) {
  VelUiApp();
  const QFont prima = QApplication::font();
  const QString sistema = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
  for (const char* lingua : {"it", "en", "ar", "ja", "zh-Hans"}) {
    SCOPED_TRACE(lingua);
    const QFont f = App::Carattere(lingua);
    EXPECT_EQ(QFontInfo(f).family().toStdString(), sistema.toStdString());
    QTextLayout testo(QStringLiteral("Bruno, a dopo!"), f);
    testo.beginLayout();
    testo.createLine();
    testo.endLayout();
    for (const QGlyphRun& g : testo.glyphRuns())
      EXPECT_EQ(g.rawFont().familyName().toStdString(), sistema.toStdString());
    // The fallbacks follow it, in the language's order.
    ASSERT_GE(f.families().size(), 2);
    EXPECT_EQ(f.families()[1].toStdString(), App::Riserva(lingua)[0]);
  }
  QApplication::setFont(prima);
}

TEST(App, CaratteriDiRiservaSecondoLaLingua) {
  struct Caso {
    const char* lingua;
    const char* primo;
    const char* sesto;
  };
  const Caso casi[] = {{"ja", "Yu Gothic UI", "Microsoft YaHei UI"},
                       {"ar", "Segoe UI", "Amiri"},
                       {"zh-Hans", "Microsoft YaHei UI", "Yu Gothic UI"},
                       {"it", "Microsoft YaHei UI", "Yu Gothic UI"}};
  for (auto& c : casi) {
    const auto r = App::Riserva(c.lingua);
    ASSERT_EQ(r.size(), 16u) << c.lingua;
    EXPECT_EQ(r[0], c.primo) << c.lingua;
    EXPECT_EQ(r[5], c.sesto) << c.lingua;
  }
  // On the documented set-up (the package list's fonts) each script of the interface's languages
  // has an installed face among the fallbacks, italic Arabic included.
  VelUiApp();
  const auto tutte = App::Riserva("it");
  for (auto sistema : {QFontDatabase::Japanese, QFontDatabase::SimplifiedChinese, QFontDatabase::Arabic}) {
    const QStringList installate = QFontDatabase::families(sistema);
    EXPECT_TRUE(std::any_of(tutte.begin(), tutte.end(), [&](const std::string& f) {
      return installate.contains(QString::fromStdString(f));
    })) << sistema;
  }
  EXPECT_TRUE(QFontDatabase::families(QFontDatabase::Arabic).contains(QStringLiteral("Amiri")));
  EXPECT_TRUE(QFontDatabase::italic(QStringLiteral("Amiri"), QStringLiteral("Slanted")));
  // No chat engine started: no source for any id.
  EXPECT_EQ(App::FonteDi("irc:qualcosa"), nullptr);
}

// One notch of the wheel down over the widget's centre, delivered as the window system does (a
// spontaneous event, which Qt passes on to the parents while nobody accepts it).
void Rotella(QWidget* w) {
  const QPointF centro = QRectF(w->rect()).center();
  QWheelEvent e(centro, w->mapToGlobal(centro), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&e);
  QApplication::sendEvent(w, &e);
}

// The wheel turned to read the account form scrolls it and leaves the security boxes it passes
// over as they were (a careless turn could otherwise switch an account to no encryption); a box
// the user has clicked, or one outside a scrolling page, still changes with the wheel.
TEST(App, LaRotellaSulModuloLoScorreSenzaCambiarneLeScelte) {
  Profilo profilo;
  App app(VelUiApp());
  VelCollegaFinestre();
  auto w = velprincipaleprova::Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  auto* aggiungi = w->findChild<QAbstractButton*>("velAggiungiAccount");
  ASSERT_TRUE(aggiungi);
  aggiungi->click();
  AccountWindow* modulo = nullptr;
  ASSERT_TRUE(velprincipaleprova::Attendi([&] {
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* a = dynamic_cast<AccountWindow*>(t); a && a->isVisible()) modulo = a;
    return modulo != nullptr;
  }));
  auto* testa = modulo->findChild<QWidget*>("velImpostazioniServer")->findChild<QToolButton*>();
  ASSERT_TRUE(testa);
  if (!testa->isChecked()) testa->click();
  modulo->resize(modulo->width(), 400);
  QApplication::processEvents();
  auto* pagina = modulo->findChild<QScrollArea*>("velScorri");
  ASSERT_TRUE(pagina);
  auto* sicurezza = modulo->findChild<QComboBox*>("velSicurezza");
  ASSERT_TRUE(sicurezza);
  pagina->ensureWidgetVisible(sicurezza);
  QApplication::processEvents();
  ASSERT_GT(pagina->verticalScrollBar()->maximum(), pagina->verticalScrollBar()->value());
  modulo->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(modulo));
  auto* indirizzo = modulo->findChild<QWidget*>("velIndirizzo");
  indirizzo->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(velprincipaleprova::Attendi([&] { return indirizzo->hasFocus(); }));
  const int scelta = sicurezza->currentIndex();
  const int posizione = pagina->verticalScrollBar()->value();
  // The window system's turn would also give the box the focus (Qt does so for a box that takes
  // it from the wheel, before any filter sees the turn): on the page it takes it otherwise only.
  EXPECT_NE(sicurezza->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);
  EXPECT_TRUE(sicurezza->focusPolicy() & Qt::ClickFocus);
  EXPECT_TRUE(sicurezza->focusPolicy() & Qt::TabFocus);
  Rotella(sicurezza);
  EXPECT_EQ(sicurezza->currentIndex(), scelta);
  EXPECT_GT(pagina->verticalScrollBar()->value(), posizione);
  EXPECT_TRUE(indirizzo->hasFocus());
  // Clicked into, it is the user's: the wheel changes it.
  sicurezza->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(velprincipaleprova::Attendi([&] { return sicurezza->hasFocus(); }));
  Rotella(sicurezza);
  EXPECT_NE(sicurezza->currentIndex(), scelta);
  modulo->close();
  // Outside a scrolling page the wheel keeps its usual effect.
  QComboBox solo;
  solo.addItems({"a", "b", "c"});
  solo.show();
  Rotella(&solo);
  EXPECT_EQ(solo.currentIndex(), 1);
  w->close();
}

}  // namespace app_ui_test
