/*
 * Exercises the window that asks the user to approve a mail an AI assistant wants to send. Some
 * tests build the window directly and read its labels, sizes and timers. The others go through
 * Chiedi, which returns a future at once, while the window appears later, when the test runs the
 * event loop. From there a test finds the window among the visible top-level widgets, acts on it
 * as a user would and polls the future for the answer. Principale is static and shared by the
 * tests, so those that use Chiedi set it before asking.
 */
#include "ui/chat/McpConfermaWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/ui/support/VelUiTestApp.h"

namespace mcpconfermawindow_ui_test {

VelBozza Bozza(std::string a, std::string cc, std::string ccn, std::string testo = "Ciao Dario,\na domani.") {
  VelBozza b;
  b.A = std::move(a);
  b.Cc = std::move(cc);
  b.Ccn = std::move(ccn);
  b.Oggetto = "Riunione di lunedì";
  b.Testo = std::move(testo);
  return b;
}

// The open confirmation windows.
std::vector<McpConfermaWindow*> Aperte() {
  std::vector<McpConfermaWindow*> out;
  // Windows that have a parent are listed here too, since top-level means being a window and not
  // being parentless. The visibility check leaves out a window that is closed but not yet
  // destroyed.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* c = dynamic_cast<McpConfermaWindow*>(w); c && c->isVisible()) out.push_back(c);
  return out;
}

// The enabling wait of "Invia" over (the tick injected: the timer fires at once), waited for.
void Abilita(McpConfermaWindow* w) {
  // start(0) also replaces the timer's interval, and the button is enabled by the timer's own
  // handler once the event loop runs, so the wait below is needed before any click.
  w->TimerInvia().start(0);
  ASSERT_TRUE(QTest::qWaitFor([w] { return w->PulsanteInvia()->isEnabled(); }, 60000));
}

// Finds the label by object name, so "Cc" looks up velValoreCc. A missing label gives a visible
// marker, which keeps an absent row distinct from a row whose value is empty.
QString Valore(QWidget* w, const char* campo) {
  auto* l = w->findChild<QLabel*>(QStringLiteral("velValore%1").arg(QLatin1String(campo)));
  return l ? l->text() : QStringLiteral("<assente>");
}

TEST(McpConfermaWindow, MostraMittenteDestinatariOggettoETesto) {
  VelUiApp();
  struct Caso {
    const char* nome;
    VelBozza bozza;
    bool cc, ccn;
    std::string a;  // the To line shown
  };
  const std::vector<Caso> casi = {
      {"Cc e Ccn vuoti", Bozza("\"Dario\" <dario@esempio.test>", "", ""), false, false, "dario@esempio.test (Dario)"},
      {"Cc e Ccn di soli spazi", Bozza("dario@esempio.test", "  \t", " \r\n "), false, false, "dario@esempio.test"},
      {"con Cc e Ccn", Bozza("dario@esempio.test", "eva@esempio.test, ugo@esempio.test", "spia@esempio.test"), true,
       true, "dario@esempio.test"},
      {"A vuoto resta", Bozza("", "eva@esempio.test", ""), true, false, ""},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // The assistant's name holds a placeholder and markup, and the sentence must carry both
    // unchanged: neither {1} nor the tags may be replaced or stripped.
    McpConfermaWindow w(c.bozza, "io@esempio.test", "Claude {1} <b>x</b>");
    EXPECT_EQ(w.windowTitle(), "Velastro · Un assistente AI vuole spedire una mail");
    EXPECT_EQ(w.findChild<QLabel*>("velAiFrase")->text(),
              "Claude {1} <b>x</b> vuole spedire questa mail da io@esempio.test. Controlla destinatari e testo: parte "
              "solo se premi «Invia».");
    EXPECT_EQ(Valore(&w, "Da"), "io@esempio.test");
    // The recipients exactly as the draft will be sent, never re-rendered.
    EXPECT_EQ(Valore(&w, "A").toStdString(), c.a);
    EXPECT_EQ(Valore(&w, "Oggetto"), "Riunione di lunedì");
    // The row must not exist at all when there is nothing to show, so the test looks for a null
    // label and not for a hidden one.
    EXPECT_EQ(w.findChild<QLabel*>("velEtichettaCc") != nullptr, c.cc);
    EXPECT_EQ(w.findChild<QLabel*>("velEtichettaCcn") != nullptr, c.ccn);
    if (c.cc) {
      // Comparing with the raw draft works because the copies in these cases are bare addresses;
      // one with a display name would be shown rearranged, as in the To line.
      EXPECT_EQ(Valore(&w, "Cc").toStdString(), c.bozza.Cc);
    }
    if (c.ccn) {
      EXPECT_EQ(Valore(&w, "Ccn").toStdString(), c.bozza.Ccn);
    }
    EXPECT_EQ(w.findChild<QLabel*>("velEtichettaA")->text(), "A:");
    EXPECT_EQ(w.Corpo()->toPlainText().toStdString(), c.bozza.Testo);
    EXPECT_TRUE(w.Corpo()->isReadOnly());
    EXPECT_EQ(w.width(), 640);
    EXPECT_EQ(w.minimumWidth(), 480);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    // A default or autoDefault button in a dialog can be triggered by Enter while the focus is
    // elsewhere, so the send button must be neither.
    EXPECT_FALSE(w.PulsanteInvia()->isDefault() || w.PulsanteInvia()->autoDefault());
    EXPECT_FALSE(w.Confermato());
  }
}

// A display name can itself look like an address, so the real address must come first and the name
// only in parentheses. In the first case the quotes are part of the encoded name and stay visible;
// in the second they are just header syntax and are dropped. In the last one the text that
// resembles a Bcc header stays inside the parentheses, on the same line.
TEST(McpConfermaWindow, OgniDestinatarioMostraPrimaIlSuoVeroIndirizzo) {
  VelUiApp();
  struct Caso {
    std::string a;
    std::string mostrato;
  } casi[] = {
      {"=?utf-8?q?=22a@b.test=22?= <real@evil.test>", "real@evil.test (\"a@b.test\")"},
      {"\"a@b.test\" <real@evil.test>", "real@evil.test (a@b.test)"},
      {"x@evil.test, \"Bruno\" <y@b.test>", "x@evil.test, y@b.test (Bruno)"},
      {"=?utf-8?b?QW5uYQpCY2M6IHNwaWFAZXZpbC50ZXN0?= <anna@b.test>", "anna@b.test (Anna Bcc: spia@evil.test)"},
  };
  for (const auto& c : casi) {
    // The same list goes in To and Cc so that both rows are held to one format. The line break in
    // the assistant's name must come out as a space, or the name could split the sentence.
    McpConfermaWindow w(Bozza(c.a, c.a, ""), "io@esempio.test", "Claude\nMCP X: velastro_send ok");
    EXPECT_EQ(Valore(&w, "A").toStdString(), c.mostrato) << c.a;
    EXPECT_EQ(Valore(&w, "Cc").toStdString(), c.mostrato) << c.a;
    const QString frase = w.findChild<QLabel*>("velAiFrase")->text();
    EXPECT_TRUE(frase.startsWith("Claude MCP X: velastro_send ok vuole spedire")) << frase.toStdString();
    EXPECT_FALSE(frase.contains('\n'));
  }
}

TEST(McpConfermaWindow, UnTestoLungoScorreNelRiquadro) {
  VelUiApp();
  std::string lungo;
  for (int i = 0; i < 400; ++i) lungo += "Riga " + std::to_string(i) + " di un testo molto lungo\n";
  McpConfermaWindow corto(Bozza("a@b.test", "", ""), "io@esempio.test", "AI");
  McpConfermaWindow w(Bozza("a@b.test", "", "", lungo), "io@esempio.test", "AI");
  w.show();
  EXPECT_EQ(w.Corpo()->height(), 360);
  EXPECT_LT(corto.Corpo()->height(), 360);
  // A maximum above zero means part of the text lies outside the box and can be reached by
  // scrolling.
  EXPECT_GT(w.Corpo()->verticalScrollBar()->maximum(), 0);
  // The window grows by the box, not by the text.
  EXPECT_LT(w.height() - corto.height(), 360);
  w.close();
}

TEST(McpConfermaWindow, IlTempoParteAllAperturaESiFermaAllaChiusura) {
  VelUiApp();
  McpConfermaWindow w(Bozza("a@b.test", "", ""), "io@esempio.test", "AI");
  // 300000 ms is five minutes. The countdown starts on show, so a window that is built but not yet
  // visible uses up none of it.
  EXPECT_EQ(w.Timer().interval(), 300000);
  EXPECT_FALSE(w.Timer().isActive());
  w.show();
  EXPECT_TRUE(w.Timer().isActive());
  // The tick (injected: the handler the timer calls) closes the window as a refusal.
  w.Scaduta();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.Timer().isActive());
  EXPECT_FALSE(w.Confermato());
}

// Each way out of the window, through Chiedi from another thread as the assistant server calls it,
// over a minimised main window.
TEST(McpConfermaWindow, SoloInviaAcconsente) {
  VelUiApp();
  struct Caso {
    const char* nome;
    std::function<void(McpConfermaWindow*)> azione;
    bool atteso;
  };
  const std::vector<Caso> casi = {
      {"Invia",
       [](McpConfermaWindow* w) {
         Abilita(w);
         QTest::mouseClick(w->PulsanteInvia(), Qt::LeftButton);
       },
       true},
      {"Annulla", [](McpConfermaWindow* w) { QTest::mouseClick(w->PulsanteAnnulla(), Qt::LeftButton); }, false},
      {"pulsante di chiusura", [](McpConfermaWindow* w) { w->close(); }, false},
      {"Esc", [](McpConfermaWindow* w) { QTest::keyClick(w, Qt::Key_Escape); }, false},
      {"scadenza (il tempo iniettato: il timer scatta subito)",
       [](McpConfermaWindow* w) {
         EXPECT_TRUE(w->Timer().isActive());
         // Restarting the running timer at zero makes its real timeout connection fire, where
         // another test calls the handler directly.
         w->Timer().start(0);
       },
       false},
      {"Invio e poi spazio: il fuoco sta su Annulla",
       [](McpConfermaWindow* w) {
         // Send is enabled first, so that the keys below are shown to be ignored on their own
         // account and not because the button is disabled. Return and Enter must press neither
         // button; Space then presses the focused one, Annulla, and the answer is false.
         Abilita(w);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
         QTest::keyClick(w->PulsanteInvia(), Qt::Key_Enter);
         EXPECT_TRUE(w->isVisible());
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
       },
       false},
      {"Tab fino a Invia e spazio",
       [](McpConfermaWindow* w) {
         // Tab skips disabled widgets, so the focus can reach the send button only after the wait
         // is over.
         Abilita(w);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
         EXPECT_EQ(QApplication::focusWidget(), w->PulsanteInvia());
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
       },
       true},
  };
  QWidget principale;
  principale.setWindowTitle("principale");
  principale.resize(800, 600);
  // The hook holds a reference to a local widget, hence the reset to null after the loop.
  McpConfermaWindow::Principale = [&principale]() -> QWidget* { return &principale; };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    principale.showMinimized();
    ASSERT_TRUE(principale.isMinimized());
    std::future<bool> risposta;
    std::thread filo([&] { risposta = McpConfermaWindow::Chiedi(Bozza("dario@esempio.test", "", ""), "io@esempio.test", "AI"); });
    // Joining blocks the UI thread, so Chiedi must return without waiting for the window; if it
    // waited for the UI thread here, both would hang. The join also makes the future safe to read
    // below.
    filo.join();
    ASSERT_TRUE(QTest::qWaitFor([] { return Aperte().size() == 1; }, 60000));
    McpConfermaWindow* w = Aperte()[0];
    EXPECT_FALSE(principale.isMinimized());
    EXPECT_EQ(w->parentWidget(), &principale);
    EXPECT_EQ(w->windowModality(), Qt::WindowModal);
    // focusWidget() is null while no window of the application is active, and the keyboard cases
    // send their keys to it.
    QApplication::setActiveWindow(w);
    EXPECT_EQ(QApplication::focusWidget(), w->PulsanteAnnulla());
    c.azione(w);
    // Polling with a zero wait keeps the event loop turning; a blocking get() would stop the
    // thread that has to deliver the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return risposta.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                60000));
    EXPECT_EQ(risposta.get(), c.atteso);
    EXPECT_TRUE(Aperte().empty());
  }
  McpConfermaWindow::Principale = nullptr;
}

TEST(McpConfermaWindow, SenzaFinestraPrincipaleSiApreDaSolaEDueRichiesteDueFinestre) {
  VelUiApp();
  McpConfermaWindow::Principale = nullptr;
  auto uno = McpConfermaWindow::Chiedi(Bozza("a@b.test", "", ""), "io@esempio.test", "uno");
  auto due = McpConfermaWindow::Chiedi(Bozza("c@d.test", "", ""), "io@esempio.test", "due");
  ASSERT_TRUE(QTest::qWaitFor([] { return Aperte().size() == 2; }, 60000));
  // The loop runs over a snapshot, so closing a window does not disturb it. The windows are told
  // apart by recipient, which avoids relying on the order in which they are listed.
  for (auto* w : Aperte()) {
    EXPECT_EQ(w->parentWidget(), nullptr);
    EXPECT_EQ(w->windowModality(), Qt::NonModal);
    if (Valore(w, "A") == "c@d.test") {
      Abilita(w);
      QTest::mouseClick(w->PulsanteInvia(), Qt::LeftButton);
    } else {
      w->close();
    }
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return due.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return uno.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  // Each future gets the answer of its own window: refusing one request leaves the other free to
  // be accepted.
  EXPECT_FALSE(uno.get());
  EXPECT_TRUE(due.get());
}

// A click or a key press already on its way when the window appears under it, or when the window
// comes back in front, takes nothing: "Invia" is enabled only a moment later.
TEST(McpConfermaWindow, UnClicGiaInArrivoNonAcconsente) {
  VelUiApp();
  McpConfermaWindow::Principale = nullptr;
  auto r = McpConfermaWindow::Chiedi(Bozza("a@b.test", "", ""), "io@esempio.test", "AI");
  ASSERT_TRUE(QTest::qWaitFor([] { return Aperte().size() == 1; }, 60000));
  McpConfermaWindow* w = Aperte()[0];
  EXPECT_EQ(w->TimerInvia().interval(), 1000);
  EXPECT_FALSE(w->PulsanteInvia()->isEnabled());
  QTest::mouseClick(w->PulsanteInvia(), Qt::LeftButton);
  // Calling the handler directly shows that the wait is enforced there too, and not only by the
  // disabled button.
  w->Conferma();
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->Confermato());
  // The real wait, waited for as an event.
  ASSERT_TRUE(QTest::qWaitFor([w] { return w->PulsanteInvia()->isEnabled(); }, 60000));
  // Back in front after another window: the same wait again.
  w->Riattivata();
  EXPECT_FALSE(w->PulsanteInvia()->isEnabled());
  EXPECT_TRUE(w->TimerInvia().isActive());
  QTest::mouseClick(w->PulsanteInvia(), Qt::LeftButton);
  EXPECT_TRUE(w->isVisible());
  Abilita(w);
  QTest::mouseClick(w->PulsanteInvia(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  EXPECT_TRUE(r.get());
}

TEST(McpConfermaWindow, UnaFinestraDistruttaSenzaRispostaNonAcconsente) {
  VelUiApp();
  McpConfermaWindow::Principale = nullptr;
  auto r = McpConfermaWindow::Chiedi(Bozza("a@b.test", "", ""), "io@esempio.test", "AI");
  ASSERT_TRUE(QTest::qWaitFor([] { return Aperte().size() == 1; }, 60000));
  delete Aperte()[0];  // the application ending under it
  // Destroying the window must also destroy its unanswered promise, which makes get() throw at
  // once. A caller therefore has to treat this exception as a refusal; a promise left alive
  // elsewhere would make get() block.
  EXPECT_THROW(r.get(), std::future_error);
}

}  // namespace mcpconfermawindow_ui_test
