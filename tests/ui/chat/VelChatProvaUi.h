#pragma once
// Shared by the chat and news window tests: answering the confirmation dialog that is open.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "ui/kit/VelDialoghi.h"

// Presses the primary button (`si`) or "Annulla" of the open confirmation; returns its text.
inline std::string VelRispondiConferma(bool si) {
  VelDialogo* d = nullptr;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* x = dynamic_cast<VelDialogo*>(w); x && x->isVisible()) d = x;
        return d != nullptr;
      },
      60000));
  if (!d) return "";
  std::string testo;
  for (auto* l : d->findChildren<QLabel*>())
    if (l->wordWrap()) testo = l->text().toStdString();
  for (auto* b : d->findChildren<QPushButton*>())
    if ((b->property("velRuolo").toString() == "principale") == si) {
      QTest::mouseClick(b, Qt::LeftButton);
      break;
    }
  return testo;
}
