#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/VelChatConversazione.h"

namespace velchatvistamessaggi_ui_test {

std::vector<VelRigaChat> Righe(int bolle) {
  std::vector<VelRigaChat> out;
  VelRigaChat g;
  g.Giorno = true;
  g.Testo = QStringLiteral("Oggi");
  out.push_back(g);
  for (int i = 1; i <= bolle; ++i) {
    VelRigaChat r;
    r.Id = i;
    r.Testo = QStringLiteral("messaggio %1 ").arg(i).repeated(6);
    r.Ora = QStringLiteral("10:%1").arg(i, 2, 10, QLatin1Char('0'));
    r.Mio = i % 2 == 0;
    out.push_back(r);
  }
  return out;
}

}  // namespace velchatvistamessaggi_ui_test

// The conversation is read again when it changes on disk and after it is marked read: what the user
// was doing in it (the current bubble, a text opened for selecting, the scroll position) survives a
// reading that brings nothing new, and the current bubble survives one that does.
TEST(VelChatVistaMessaggi, AReloadKeepsWhatTheUserWasDoing) {
  using namespace velchatvistamessaggi_ui_test;
  VelUiApp();
  VelChatVistaMessaggi v;
  v.resize(500, 300);
  v.show();
  v.Mostra(Righe(30));
  const QModelIndex seconda = v.Modello()->index(2, 0);
  ASSERT_EQ(v.Modello()->Riga(2).Id, 2);
  v.scrollTo(seconda);
  v.setCurrentIndex(seconda);
  v.edit(seconda);
  QTest::qWait(0);
  auto* testo = v.viewport()->findChild<QLabel*>("velFumettoTesto");
  ASSERT_NE(testo, nullptr);
  ASSERT_TRUE(testo->isVisible());
  const int scorrimento = v.verticalScrollBar()->value();

  v.Mostra(Righe(30));
  QTest::qWait(0);
  EXPECT_EQ(v.currentIndex().row(), 2);
  EXPECT_EQ(v.verticalScrollBar()->value(), scorrimento);
  testo = v.viewport()->findChild<QLabel*>("velFumettoTesto");
  ASSERT_NE(testo, nullptr);
  EXPECT_TRUE(testo->isVisible());
  QApplication::clipboard()->clear();
  QTest::keyClick(&v, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), v.Modello()->Riga(2).Testo);

  // A new message arrives: the list shows it and the bubble made current stays current.
  v.Mostra(Righe(31));
  ASSERT_EQ(v.Modello()->rowCount(), 32);
  ASSERT_TRUE(v.currentIndex().isValid());
  EXPECT_EQ(v.Modello()->Riga(v.currentIndex().row()).Id, 2);
}
