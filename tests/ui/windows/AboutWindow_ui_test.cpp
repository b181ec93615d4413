/*
 * Checks the about window's texts, its manual button and its shortcut list, finding the child
 * widgets by object name. Each test calls VelUiApp() before it builds the window, because a widget
 * needs a living QApplication.
 */
#include "ui/windows/AboutWindow.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "foundation/app/VelInfo.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "foundation/base/WIsola.h"

namespace AboutWindowUiTest {

TEST(AboutWindow, ShowsNameVersionAndRights) {
  VelUiApp();
  AboutWindow w;
  EXPECT_EQ(w.windowTitle(), "Informazioni");
  EXPECT_EQ(w.size(), QSize(420, 400));
  auto* versione = w.findChild<QLabel*>("velVersione");
  ASSERT_TRUE(versione);
  EXPECT_EQ(versione->text().toStdString(), "Versione " + velisola::Isola(VelInfo::Leggibile(VelInfo::Versione())));
  EXPECT_EQ(w.findChild<QLabel*>("velDiritti")->text().toStdString(), AboutWindow::Diritti());
  EXPECT_EQ(w.findChild<QPushButton*>("velTastiRapidi")->text(), "Tasti rapidi…");
}

TEST(AboutWindow, WithoutALocalManualTheWebPageOpens) {
  VelUiApp();
  // Declared before the window, so they outlive the callbacks that hold references to them.
  std::vector<std::string> file, url;
  AboutWindow w(nullptr, {[&](const std::string& p) {
                            file.push_back(p);
                            return true;
                          },
                          [&](const std::string& u) {
                            url.push_back(u);
                            return true;
                          }});
  QTest::mouseClick(w.findChild<QPushButton*>("velManuale"), Qt::LeftButton);
  // The test program's folder holds no manual page.
  EXPECT_TRUE(file.empty());
  // Comparing the whole vector also proves that the address was opened exactly once.
  EXPECT_EQ(url, (std::vector<std::string>{AboutWindow::Sito()}));
}

TEST(AboutWindow, ShortcutListHasTheTableAndEscapeClosesOnlyIt) {
  VelUiApp();
  AboutWindow w;
  w.show();
  // The QPointer turns null if closing the list deletes it, so it can still be tested after
  // Escape.
  QPointer<QDialog> lista = w.MostraTasti();
  ASSERT_TRUE(lista);
  EXPECT_EQ(lista->width(), 520);
  EXPECT_EQ(lista->windowTitle(), "Tasti rapidi");
  // Counting stops at the first missing name, so 22 means velTasto0_0 to velTasto21_0 exist
  // without a gap.
  int righe = 0;
  while (lista->findChild<QLabel*>(QStringLiteral("velTasto%1_0").arg(righe))) ++righe;
  EXPECT_EQ(righe, 22);
  EXPECT_EQ(lista->findChild<QLabel*>("velTasto11_0")->text(), "1");
  EXPECT_EQ(lista->findChild<QLabel*>("velTasto0_0")->text(), "Ctrl+N");
  EXPECT_EQ(lista->findChild<QLabel*>("velTasto0_2")->text(), "Nuovo messaggio");
  EXPECT_EQ(lista->findChild<QLabel*>("velTasto21_4")->text(), "Calendario");
  QTest::keyClick(lista, Qt::Key_Escape);
  // Passes whether the list was deleted or only hidden; the null test comes first so that a
  // deleted dialog is not dereferenced.
  EXPECT_FALSE(lista && lista->isVisible());
  EXPECT_TRUE(w.isVisible());
}

}  // namespace AboutWindowUiTest
