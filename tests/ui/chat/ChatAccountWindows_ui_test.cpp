/*
 * Drives the IRC, XMPP, Matrix and Teams account windows with no server behind them. Where a test
 * needs saved accounts, it writes the service's JSON file into a temporary folder, builds the
 * service over that folder and opens the window last. It then fills the fields, calls the window's
 * own handlers and reads back the form, the list and the status line. Two helpers look at what is
 * really drawn, one at glyph positions and one at pixels, to check the order and side of Latin
 * text in a right-to-left interface.
 */
#include "ui/chat/ChatAccountWindows.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QGlyphRun>
#include <QTextLayout>

#include <algorithm>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/support/VelTest.h"
#include "tests/ui/chat/VelChatProvaUi.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelUi.h"
#include "foundation/base/WIsola.h"

namespace chataccountwindows_ui_test {

// The folder, the secret store and the worker are new for each test, so no saved account or
// password passes from one to the next. `SetUp` has the application in place before any window is
// opened.
class FinestreChat : public ::testing::Test {
 protected:
  void SetUp() override { VelUiApp(); }
  veltest::CartellaTemporanea dir_;
  velchatprova::SegretiProva segreti_;
  VelWorker worker_{1};
};

TEST_F(FinestreChat, IrcSenzaServerModuloVuotoEPortaCheSegueTls) {
  auto irc = std::make_shared<VelIrc>(dir_ / "irc", segreti_);
  auto* w = IrcWindow::Apri(nullptr, {irc, &worker_, [] { return std::string("Anna Rossi"); }});
  EXPECT_EQ(w->windowTitle(), "IRC · Velastro");
  // Index -1 means that no saved server is chosen: the form describes a new one.
  EXPECT_EQ(w->Scelta()->currentIndex(), -1);
  EXPECT_EQ(w->Porta()->text(), "6697");
  EXPECT_TRUE(w->Tls()->isChecked());
  EXPECT_EQ(w->NomeReale()->text(), "Anna Rossi");
  EXPECT_EQ(w->Lista()->count(), 0);
  EXPECT_EQ(w->Stato()->text(), "");
  struct Passo {
    const char* porta;  // typed first (nullptr: as it is)
    bool tls;
    const char* attesa;
  };
  // The rows run on the same window, each starting from what the row before left. Every row flips
  // the check box, so its change handler has something to react to. A default port follows TLS
  // (6697 to 6667 and back), a typed 7000 stays through both changes, and an emptied field takes
  // the default of the new state.
  for (const auto& p : std::vector<Passo>{{nullptr, false, "6667"},
                                         {nullptr, true, "6697"},
                                         {"7000", false, "7000"},
                                         {nullptr, true, "7000"},
                                         {"", false, "6667"},
                                         {"", true, "6697"}}) {
    if (p.porta) w->Porta()->setText(p.porta);
    w->Tls()->setChecked(p.tls);
    EXPECT_EQ(w->Porta()->text(), p.attesa) << (p.porta ? p.porta : "-") << " tls=" << p.tls;
  }
  // An empty target does nothing.
  w->EntraClic();
  // The target field was never filled, so there is no channel to join and no error to show either.
  EXPECT_EQ(w->Stato()->text(), "");
  w->close();
}

// Whether "#" stands left of the word after it when `testo` is laid out as a row of a list with
// that direction lays it out (a paragraph of that direction).
bool CancellettoASinistra(const QString& testo, Qt::LayoutDirection verso) {
  // Lays the text out as one paragraph in the given direction and compares where the two
  // characters land on screen, since their order in the string says nothing about that.
  QTextLayout layout(testo, QApplication::font());
  QTextOption opzione;
  opzione.setTextDirection(verso);
  layout.setTextOption(opzione);
  layout.beginLayout();
  // The layout has glyphs to report only once a line has been created.
  QTextLine riga = layout.createLine();
  layout.endLayout();
  const int cancelletto = static_cast<int>(testo.indexOf('#'));
  // Both characters are searched for, not assumed at 0 and 1, because an isolated name has
  // invisible marks around it. The text must contain "#" and a lower-case "p".
  const int p = static_cast<int>(testo.indexOf('p'));
  (void)riga;
  // Where the glyph of each character is drawn.
  auto x = [&](int i) {
    // The left position of the character's glyph, or -1 when the layout has none for it.
    const QList<QGlyphRun> g = layout.glyphRuns(i, 1);
    return g.isEmpty() || g[0].positions().isEmpty() ? -1.0 : g[0].positions()[0].x();
  };
  return x(cancelletto) < x(p);
}

// In a right-to-left interface a list row takes the interface's direction: "#prova" as it is would
// be drawn "prova#". The channel keeps its order, and leaving it still names it as it is.
TEST_F(FinestreChat, UnCanaleTieneIlSuoOrdineInUnaListaDaDestra) {
  VelServerIrc s;
  s.Host = "irc.esempio.test";
  s.Nick = "anna";
  s.Attivo = false;
  s.Canali = {"#prova"};
  std::filesystem::create_directories(dir_ / "irc");
  // The file is written before the service is built, so the channel is there when the window fills
  // its list.
  VelFileChat::Scrivi(dir_ / "irc" / "irc.json", std::vector<VelServerIrc>{s});
  auto irc = std::make_shared<VelIrc>(dir_ / "irc", segreti_);
  // These two show that the helper tells the orders apart with the font in use. Without them the
  // check on the list row below could pass and prove nothing.
  ASSERT_TRUE(CancellettoASinistra(QStringLiteral("#prova"), Qt::LeftToRight));
  ASSERT_FALSE(CancellettoASinistra(QStringLiteral("#prova"), Qt::RightToLeft));  // the fault guarded against

  auto* w = IrcWindow::Apri(nullptr, {irc, &worker_, {}});
  ASSERT_EQ(w->Lista()->count(), 1);
  EXPECT_TRUE(CancellettoASinistra(w->Lista()->item(0)->text(), Qt::RightToLeft));
  // The row's text carries the isolating marks, so it is not the channel's name. Code that needs
  // the name has to read it from the user data.
  EXPECT_EQ(w->Lista()->item(0)->data(Qt::UserRole).toString(), "#prova");
  w->close();
}

TEST_F(FinestreChat, SenzaServizioNienteSucede) {
  // With no service the window still opens, and saving or removing leaves the status line and the
  // list of servers empty. The Teams window follows the same rule when signing in.
  auto* w = IrcWindow::Apri(nullptr, {nullptr, &worker_, {}});
  w->Host()->setText("127.0.0.1");
  w->Salva();
  w->TogliClic();
  EXPECT_EQ(w->Stato()->text(), "");
  EXPECT_EQ(w->Scelta()->count(), 0);
  w->close();
  auto* t = TeamsWindow::Apri(nullptr, {nullptr, &worker_});
  t->Accedi();
  EXPECT_EQ(t->Stato()->text(), "");
  t->close();
}

TEST_F(FinestreChat, XmppIndirizziNonValidiEPasswordMaiRiletta) {
  VelAccountXmpp a;
  a.Jid = "anna@example.test";
  a.Nick = "anna";
  a.Porta = 5223;
  a.TlsDiretto = true;
  a.Stanze = {"stanza@muc.example.test"};
  std::filesystem::create_directories(dir_ / "xmpp");
  VelFileChat::Scrivi(dir_ / "xmpp" / "xmpp.json", std::vector<VelAccountXmpp>{a});
  // The password is stored under the account's own key, so the window can tell that one exists. It
  // says so in the placeholder only and leaves the field empty.
  segreti_.Salva(a.ChiaveSegreto(), "segretissima");
  auto xmpp = std::make_shared<VelXmpp>(dir_ / "xmpp", segreti_);
  auto* w = XmppWindow::Apri(nullptr, {xmpp, &worker_});
  ASSERT_EQ(w->Scelta()->count(), 1);
  EXPECT_EQ(w->Scelta()->currentText(), "anna@example.test");
  EXPECT_EQ(w->Jid()->text(), "anna@example.test");
  EXPECT_EQ(w->Porta()->text(), "5223");
  EXPECT_TRUE(w->TlsDiretto()->isChecked());
  EXPECT_TRUE(w->Password()->text().isEmpty());
  EXPECT_EQ(w->Password()->placeholderText(), "(già salvata: scrivi solo per cambiarla)");
  EXPECT_EQ(w->Lista()->count(), 1);
  EXPECT_EQ(w->Stato()->text(), "Collegamento in corso…");
  // Refused are a bare name, one with a leading "@", an address that has a domain but still starts
  // with "@", and blanks only. The typed text stays in the field so that it can be corrected.
  for (const char* bersaglio : {"anna", "@anna", "@anna@example.test", "   "}) {
    w->Bersaglio()->setText(bersaglio);
    w->ApriConversazione(false);
    EXPECT_EQ(w->Stato()->text(), "Scrivi l'indirizzo completo, per esempio nome@example.org.") << bersaglio;
    EXPECT_EQ(w->Bersaglio()->text(), bersaglio);
  }
  // A new account: the empty form, no port, no hint.
  w->NuovoClic();
  // The saved account is no longer chosen, so what is typed next does not belong to it.
  EXPECT_EQ(w->Scelta()->currentIndex(), -1);
  EXPECT_EQ(w->Jid()->text(), "");
  EXPECT_EQ(w->Porta()->text(), "");
  EXPECT_EQ(w->Password()->placeholderText(), "");
  w->close();
}

TEST_F(FinestreChat, MatrixStanzeNonValideEDirette) {
  VelAccountMatrix a;
  a.Utente = "@anna:example.test";
  a.Stanze.Imposta("!uno:example.test", "Progetto");
  // A room without a name is listed by its id alone. A named one shows name and id, each isolated
  // by itself so that neither changes the order of the other.
  a.Stanze.Imposta("!due:example.test", "");
  std::filesystem::create_directories(dir_ / "matrix");
  VelFileChat::Scrivi(dir_ / "matrix" / "matrix.json", std::vector<VelAccountMatrix>{a});
  auto matrix = std::make_shared<VelMatrix>(dir_ / "matrix", segreti_);
  auto* w = MatrixWindow::Apri(nullptr, {matrix, &worker_});
  ASSERT_EQ(w->Lista()->count(), 2);
  EXPECT_EQ(w->Lista()->item(0)->text(), VelQ(velisola::Isola("Progetto") + "  ·  " + velisola::Isola("!uno:example.test")));
  EXPECT_EQ(w->Lista()->item(1)->text(), VelQ(velisola::Isola("!due:example.test")));
  // The ids come in the order of the rows, so a row number leads to its room.
  EXPECT_EQ(w->IdStanze(), (std::vector<std::string>{"!uno:example.test", "!due:example.test"}));
  // Refused are a room without its leading sign, one without a server, an empty text and the id of
  // a person.
  for (const char* stanza : {"velastro:example.test", "#velastro", "", "@anna:example.test"}) {
    w->Bersaglio()->setText(stanza);
    w->EntraClic();
    EXPECT_EQ(w->Stato()->text(), "Scrivi la stanza completa, per esempio #velastro:matrix.org.") << stanza;
  }
  w->close();
}

TEST_F(FinestreChat, TeamsSenzaAccessoMicrosoftEConDueAccountSenzaScelta) {
  VelAccountTeams uno, due;
  uno.Indirizzo = "uno@azienda.test";
  due.Indirizzo = "due@azienda.test";
  std::filesystem::create_directories(dir_ / "teams");
  VelFileChat::Scrivi(dir_ / "teams" / "teams.json", std::vector<VelAccountTeams>{uno, due});
  // The last argument is empty, so signing in with Microsoft is not available; the window says so
  // as soon as it opens.
  auto teams = std::make_shared<VelTeams>(dir_ / "teams", segreti_, std::nullopt);
  auto* w = TeamsWindow::Apri(nullptr, {teams, &worker_});
  EXPECT_EQ(w->Stato()->text(), "\"Accedi con Microsoft\" non è attivo in questa versione di Velastro");
  ASSERT_EQ(w->Lista()->count(), 2);
  EXPECT_EQ(w->Lista()->item(0)->text(), "uno@azienda.test  ·  Collegamento in corso…");
  w->Indirizzo()->setText("senza-chiocciola");
  w->Accedi();
  // The address has no "@", and this complaint takes the place of the earlier status text.
  EXPECT_EQ(w->Stato()->text(), "Inserisci il tuo indirizzo email.");
  // No selection with two accounts: removing and writing do nothing.
  w->Lista()->clearSelection();
  // With two accounts and no selection there is no current one, so removing has nothing to act on.
  EXPECT_EQ(w->Corrente(), nullptr);
  w->TogliClic();
  // Gives the event loop one turn, so that a dialog shown a moment later would be caught by the
  // check below.
  QTest::qWait(0);
  for (QWidget* x : QApplication::topLevelWidgets()) EXPECT_FALSE(dynamic_cast<VelDialogo*>(x) && x->isVisible());
  // With a selection: removing asks, and declining keeps the account.
  w->Lista()->setCurrentRow(1);
  ASSERT_NE(w->Corrente(), nullptr);
  w->TogliClic();
  // `TogliClic` returns while its question is still open, which lets the next line answer it. The
  // helper hands back the question's text, which has to name the account in row 1, the one about
  // to be removed.
  EXPECT_NE(VelRispondiConferma(false).find("due@azienda.test"), std::string::npos);
  EXPECT_EQ(teams->Account().size(), 2u);
  w->TogliClic();
  VelRispondiConferma(true);
  // The account need not be gone when the question is answered, so the test waits for the service
  // to drop it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return teams->Account().size() == 1u; }, 60000));
  EXPECT_EQ(w->Lista()->count(), 1);
  // One account left: it is the current one without a selection.
  w->Lista()->clearSelection();
  ASSERT_NE(w->Corrente(), nullptr);
  EXPECT_EQ(w->Corrente()->Indirizzo, "uno@azienda.test");
  w->close();
}

// The columns of a label's ink in the window's picture: {first, last} from the label's left edge,
// the background being the label's most frequent colour; {-1, -1} without ink.
std::pair<int, int> Inchiostro(QWidget* finestra, QLabel* l) {
  // The whole window is grabbed, not the label alone, so that the label is seen over the
  // background it really has. The picture is in device pixels, hence the ratio applied to the
  // label's position and size.
  const QImage tutto = finestra->grab().toImage();
  const QRect r(l->mapTo(finestra, QPoint(0, 0)) * tutto.devicePixelRatio(), l->size() * tutto.devicePixelRatio());
  // A format without transparency, so that equal colours compare as equal numbers.
  const QImage i = tutto.copy(r).convertToFormat(QImage::Format_RGB32);
  std::map<QRgb, int> conta;
  for (int y = 0; y < i.height(); ++y)
    for (int x = 0; x < i.width(); ++x) ++conta[i.pixel(x, y)];
  const QRgb fondo =
      std::max_element(conta.begin(), conta.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  int primo = -1, ultimo = -1;
  // Goes column by column and stops at the first pixel that is not background. The first such
  // column is kept in `primo`, while `ultimo` moves on to the last one.
  for (int x = 0; x < i.width(); ++x)
    for (int y = 0; y < i.height(); ++y)
      if (i.pixel(x, y) != fondo) {
        if (primo < 0) primo = x;
        ultimo = x;
        break;
      }
  return {primo, ultimo};
}

// A Latin heading ("XMPP") and a Latin form label ("JID") keep to the start of the reading
// direction: the left half left to right, the right half right to left.
TEST_F(FinestreChat, TitoliLatiniAllInizioDellaDirezione) {
  for (const auto direzione : {Qt::LeftToRight, Qt::RightToLeft}) {
    // Set before the window is created, so that it is laid out in this direction from the start.
    QApplication::setLayoutDirection(direzione);
    auto* w = XmppWindow::Apri(nullptr, {nullptr, &worker_});
    // The window has to be on screen, with its layout done, before its picture is measured.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // The form label is found by its text. If it is missing the pointer stays null and the check
    // in the loop reports it.
    QLabel* jid = nullptr;
    for (auto* l : w->findChildren<QLabel*>())
      if (l->text() == "JID") jid = l;
    for (QLabel* l : {w->findChild<QLabel*>("velTitoloPannello"), jid}) {
      ASSERT_NE(l, nullptr);
      const auto [primo, ultimo] = Inchiostro(w, l);
      // Half the label's width in device pixels, the unit `Inchiostro` answers in: a label 200
      // wide at a ratio of 1.5 gives 150.
      const int meta = l->width() * w->grab().devicePixelRatio() / 2;
      // A first column of -1 means that nothing was drawn, which would otherwise pass the
      // left-to-right check.
      ASSERT_GE(primo, 0) << l->text().toStdString();
      // The far end of the ink is what counts: its last column must stay in the left half, or its
      // first column in the right half.
      if (direzione == Qt::LeftToRight)
        EXPECT_LT(ultimo, meta) << l->text().toStdString();
      else
        EXPECT_GT(primo, meta) << l->text().toStdString();
    }
    w->close();
  }
  // The direction belongs to the whole application, so it is put back for the tests that run after
  // this one.
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace chataccountwindows_ui_test
