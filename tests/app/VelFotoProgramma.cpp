// Screenshots of the program as velastro composes it, against the suite's Dovecot, aiosmtpd and
// Radicale: the main window, the reader with an invitation, the compose window, every settings
// section, the calendar week, the Outlook import's reasons for a file it cannot read and the
// make-space window; and the compose window with a recipient the
// submission server refuses. Not a test: a tool to look at the real
// windows in a language and an appearance, under Xvfb:
//   VELASTRO_FOTO=<folder> VELASTRO_FOTO_TEMA=<1|2> VELASTRO_FOTO_LINGUA=<en|ar|ja|...>
//   QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" vel_foto_programma
// writes <folder>/<name>.png and prints each name.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/WTranslate.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/import/pst/PstScrittore.h"
#include "tests/support/VelTest.h"
#include "ui/account/ImportWindow.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/VelEspansore.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "mail/store/WMailStore.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/SpazioWindow.h"
#include "ui/windows/UscitaWindow.h"

namespace velfotoprogramma {

using velprogramma::Attendi;

// A variable set to an empty string counts as unset, so `VELASTRO_FOTO=` gives the fallback just
// as leaving it out does. `altrimenti` must not be null, because it is turned into a std::string.
std::string Ambiente(const char* nome, const char* altrimenti) {
  const char* v = std::getenv(nome);
  return v && *v ? v : altrimenti;
}

// Lets the window settle (layouts, posted loads, paints) for a moment.
void Assesta(int ms = 600) {
  // There is no condition to end early on: the full time is always spent, so this suits changes a
  // test has nothing to ask about, while Attendi suits the rest. qWait also delivers deferred
  // deletions, which a plain processEvents call may hold back, so closed windows really go away
  // here.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
}

// The assertion on a null window leaves only this helper, not the test that called it. A picture
// that cannot be saved is recorded as a failure and the run goes on; its name is printed all the
// same. The folder has to exist already, since saving an image does not create it.
void Foto(QWidget* w, const std::string& nome) {
  ASSERT_TRUE(w) << nome;
  Assesta();
  const QString file = QString::fromStdString(Ambiente("VELASTRO_FOTO", ".") + "/" + nome + ".png");
  EXPECT_TRUE(w->grab().save(file)) << file.toStdString();
  std::printf("%s\n", nome.c_str());
  std::fflush(stdout);
}

// Windows are told apart by dynamic_cast, which also works for classes without a meta-object.
// Hidden windows are passed over, so a closed window that has not been deleted yet is not
// returned. The pointer is borrowed and must not be used once the window is gone.
template <class T>
T* Aperta() {
  for (QWidget* t : QApplication::topLevelWidgets())
    if (auto* x = dynamic_cast<T*>(t); x && x->isVisible()) return x;
  return nullptr;
}

// Gives a local date as eight digits, ready to be followed by a time in an iCalendar value: on 31
// December 2026, `Giorno(1)` gives 20270101, and the invitation's start becomes 20270101T150000.
std::string Giorno(int traGiorni) {
  std::time_t t = std::time(nullptr) + traGiorni * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d", &tm);
  return b;
}

std::string Mail(const std::string& da, const std::string& oggetto, int giorno, const std::string& corpo) {
  return "From: " + da + "\r\nTo: Utente <utente@esempio.test>\r\nSubject: " + oggetto + "\r\nDate: " +
         std::to_string(giorno) + " Dec 2026 09:3" + std::to_string(giorno % 10) +
         ":00 +0100\r\nMessage-ID: <foto-" + std::to_string(giorno) + "@esempio.test>\r\nMIME-Version: 1.0\r\n" + corpo;
}

// Adds nothing to the fixture but a suite name of its own. The servers live as long as the suite,
// so mail delivered by one test can still be in the mailbox when the next one starts.
class FotoProgramma : public velprogramma::ProvaProgramma {};

// Runs as one long session in a single program, each scene starting from the state the previous
// one left. A failed ASSERT ends the test, so a window that never appears also costs all the
// pictures after it.
TEST_F(FotoProgramma, LeFinestre) {
  const std::string giorno = Giorno(1);
  // The event's times carry neither a Z nor a time zone, so they read as 15:00 to 16:00 local time
  // on whatever machine runs this. The attendee is the address of the test's own account, still at
  // NEEDS-ACTION, so the invitation is one this user has yet to answer.
  const std::string invito =
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Hello, let's review the plan together.\r\n--b\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:foto-invito@esempio.test\r\n"
      "DTSTAMP:20261201T090000Z\r\nDTSTART:" + giorno + "T150000\r\nDTEND:" + giorno + "T160000\r\n"
      "SUMMARY:Quarterly planning review\r\nLOCATION:Room 4\r\nORGANIZER;CN=Anna Rossi:mailto:anna@esempio.test\r\n"
      "ATTENDEE;CN=Utente;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:utente@esempio.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--b--\r\n";
  const std::string testo = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // All four messages are put in the mailbox before the program starts, so that its first fetch
  // can find them. Together they mix Latin, Arabic and Japanese text, with names and subjects both
  // as raw UTF-8 and as encoded words.
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Bruno Bianchi <bruno@esempio.test>", "Invoice for November", 14,
                                             testo + "The invoice is attached to the next mail.\r\n")), "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("\"ليلى حداد\" <layla@esempio.test>", "=?UTF-8?B?2KfYrNiq2YXYp9i5INin2YTYutiv?=", 15,
                                             testo + "مرحبا، نلتقي غدا.\r\n")), "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("=?UTF-8?B?5bGx55SwIOWkqumDjg==?= <taro@esempio.test>", "=?UTF-8?B?5Lya6K2w44Gu6LOH5paZ?=", 16,
                                             testo + "資料を添付します。よろしくお願いします。\r\n")), "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Anna Rossi <anna@esempio.test>", "Invitation: Quarterly planning review", 18, invito)), "");

  // The constructor resets App::Settings() to the defaults and saves them, so the appearance and
  // language have to be set after this line, and before Avvia composes the windows.
  velprogramma::Programma p(*this);
  // The appearance is given by number, not by name: atoi reads a word as 0.
  const int tema = std::atoi(Ambiente("VELASTRO_FOTO_TEMA", "1").c_str());
  App::Settings().ImpostaTema(static_cast<VelTema>(tema));
  App::Settings().ImpostaLingua(Ambiente("VELASTRO_FOTO_LINGUA", "en"));
  App::Settings().Salva(App::FileSettings());
  // As the process entry does before composing.
  VelLingua::Imposta(App::Settings().Lingua());
  VelUi::ApplicaDirezione();
  // Puts an event for today, 10:00 to 11:30, into the "lavoro" calendar the constructor created,
  // before Avvia connects to it. Today's date keeps it inside the week photographed later. In the
  // raw string the \r\n sequences stay as written, and it is the JSON reader that turns them into
  // line ends.
  p.PythonCalDav(R"([{"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\nBEGIN:VEVENT\r\nUID:foto-1\r\nDTSTAMP:20261201T090000Z\r\nDTSTART:)" +
                 Giorno(0) + R"(T100000\r\nDTEND:)" + Giorno(0) +
                 R"(T113000\r\nSUMMARY:Team stand-up\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}])");
  ASSERT_TRUE(p.Avvia()) << p.Finestra().TestoStato().toStdString();
  MainWindow& w = p.Finestra();
  w.resize(1280, 800);
  // Avvia promises only that a folder is open, not that its rows are all there. At least four are
  // awaited, one for each message delivered above.
  ASSERT_TRUE(Attendi([&] { return w.Mostrate().size() >= 4; }));
  Foto(&w, "01-principale");

  // The invitation, opened in the reader.
  int riga = -1;
  // The position in this list is used below as the row of the message model, so both must keep the
  // same order. If several subjects match, the last one wins.
  const auto righe = w.Mostrate();
  for (size_t i = 0; i < righe.size(); ++i)
    if (righe[i].Oggetto.find("Invitation") != std::string::npos) riga = static_cast<int>(i);
  ASSERT_GE(riga, 0);
  w.Elenco()->setFocus();
  // Current row and selection move together through the selection model, so the reader is driven
  // by the list's own signals rather than by a direct call.
  w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(riga, 0), QItemSelectionModel::ClearAndSelect);
  Assesta(1500);
  Foto(&w, "02-lettore-invito");

  // The compose window.
  MainWindow::Finestre.Scrivi(&w, 0, std::nullopt, "");
  ASSERT_TRUE(Attendi([] { return Aperta<ComposeWindow>() != nullptr; }));
  Foto(Aperta<ComposeWindow>(), "03-scrittura");
  // A recipient the submission server refuses: the window keeps the message and says why.
  {
    ComposeWindow* c = Aperta<ComposeWindow>();
    // The fields are reached by object name, so the names set in the compose window and those used
    // here have to change together.
    qobject_cast<QLineEdit*>(c->findChild<QWidget*>("velA"))->setText("rifiuta@esempio.test");
    qobject_cast<QLineEdit*>(c->findChild<QWidget*>("velOggetto"))->setText("Quarterly planning");
    c->findChild<QPlainTextEdit*>("velCorpo")->setPlainText("See you there.");
    // Ctrl+Enter in the body sends the message. The profile sets the undo delay for sending to 0,
    // so the server is tried at once.
    QTest::keyClick(c->findChild<QPlainTextEdit*>("velCorpo"), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(Attendi([c] { return c->Stato().contains("rifiuta@"); }));
    Foto(c, "03-scrittura-rifiutata");
    // Closed unsent: the question, answered "don't save".
    c->close();
    QWidget* domanda = nullptr;
    // The question is recognised by its title, looked up under the same key in the language in
    // use, so this also works when the pictures are taken in another language. It relies on
    // close() returning while the question is still on screen; a nested dialog loop would stop the
    // test here.
    const QString titolo = QString::fromStdString(WTranslate::T("ChiudiSenzaInviareTitolo", "Messaggio non inviato"));
    ASSERT_TRUE(Attendi([&] {
      for (QWidget* t : QApplication::topLevelWidgets())
        if (t->isVisible() && t->windowTitle() == titolo) domanda = t;
      return domanda != nullptr;
    }));
    Foto(domanda, "03-chiudi-senza-inviare");
    const QString no = QString::fromStdString(WTranslate::T("NonSalvare", "Non salvare"));
    for (QAbstractButton* b : domanda->findChildren<QAbstractButton*>())
      if (b->text() == no) b->click();
    // Wait until no compose window is visible, which shows that the answer was taken and the close
    // went through.
    ASSERT_TRUE(Attendi([] { return Aperta<ComposeWindow>() == nullptr; }));
  }
  Assesta();

  // Every settings section.
  MainWindow::Finestre.Impostazioni(&w, "Generale");
  ASSERT_TRUE(Attendi([] { return Aperta<SettingsWindow>() != nullptr; }));
  SettingsWindow* s = Aperta<SettingsWindow>();
  // Row i of the section list must be section i of this table, since the name only labels the
  // file. The first row gives "04-impostazioni-01-" followed by the first name, and the two digits
  // keep the files in order.
  const auto& nomi = Testi::Sezioni();
  for (int i = 0; i < static_cast<int>(nomi.size()); ++i) {
    s->Elenco()->setCurrentRow(i);
    char n[64];
    std::snprintf(n, sizeof n, "04-impostazioni-%02d", i + 1);
    Foto(s, n + std::string("-") + std::string(nomi[static_cast<size_t>(i)]));
  }
  s->close();
  Assesta();

  // The calendar's week.
  QWidget* testata = w.findChild<QWidget*>("velTestata");
  ASSERT_TRUE(testata);
  // The labels are only the text of the tabs, so clicks go to their parent widget. The first two
  // tabs are required and the third is photographed only if present. The pointers are reused until
  // the return to the first tab, so the header must not rebuild its tabs in between.
  const auto schede = testata->findChildren<QLabel*>("velTestoScheda");
  ASSERT_GE(schede.size(), 2);
  QTest::mouseClick(schede[1]->parentWidget(), Qt::LeftButton, {}, QPoint(4, 4));
  // The program's classes have no meta-object: found by their C++ type.
  CalendarioVista* cal = nullptr;
  ASSERT_TRUE(Attendi([&] {
    for (QWidget* x : w.findChildren<QWidget*>())
      if (auto* c = dynamic_cast<CalendarioVista*>(x)) cal = c;
    return cal != nullptr;
  }));
  // The view is chosen explicitly, so the picture does not depend on which one the calendar opens
  // with.
  cal->ScegliVista(VelVistaCalendario::Settimana);
  Assesta(1500);
  Foto(&w, "05-calendario-settimana");
  if (schede.size() > 2) {
    QTest::mouseClick(schede[2]->parentWidget(), Qt::LeftButton, {}, QPoint(4, 4));
    Assesta(500);
    Foto(&w, "05-attivita");
  }
  QTest::mouseClick(schede[0]->parentWidget(), Qt::LeftButton, {}, QPoint(4, 4));
  Assesta();
  // The menu of a feed's folder.
  (void)App::Posta->Archivio().Salva("RSS", {"Notizie"},
                                     "From: Feed <feed@esempio.test>\r\nSubject: Article\r\nMessage-ID: <foto-feed@esempio.test>"
                                     "\r\nDate: Mon, 1 Dec 2026 10:00:00 +0100\r\n\r\nText\r\n",
                                     0, WMailFlags::Nessuno, true);
  // The article was written straight into the archive, without a fetch, so the change has to be
  // announced by hand for the folder tree to pick it up.
  App::Posta->PostaCambiata.Solleva();
  const VelCartellaVista* feed = nullptr;
  ASSERT_TRUE(Attendi([&] {
    // Nodo returns a pointer into the tree's own rows, so `feed` holds only until those rows are
    // rebuilt. It is used straight away for that reason.
    feed = velprogramma::Nodo(w.ModelloCartelle()->Righe(), [](const VelCartellaVista& c) { return c.Percorso == "RSS/Notizie"; });
    return feed != nullptr;
  }));
  if (QMenu* m = w.MenuPerCartella(*feed, w.mapToGlobal(QPoint(200, 300)), false)) {
    // popup() returns at once, whereas exec() would hold the test inside the menu and leave no
    // chance to photograph it.
    m->popup(w.mapToGlobal(QPoint(200, 300)));
    Foto(m, "08-menu-feed");
    m->hide();
    m->deleteLater();
  }

  // The account editor, and a sign-in the server refuses.
  {
    MainWindow::Finestre.AggiungiAccount(&w);
    ASSERT_TRUE(Attendi([] { return Aperta<AccountWindow>() != nullptr; }));
    AccountWindow* a = Aperta<AccountWindow>();
    Foto(a, "07-account");
    auto campo = [a](const char* nome) { return a->findChild<QLineEdit*>(nome); };
    campo("velIndirizzo")->setText("altro@esempio.test");
    campo("velPassword")->setText("sbagliata");
    if (auto* server = a->findChild<VelEspansore*>("velImpostazioniServer")) server->Imposta(true);
    campo("velServerImap")->setText("127.0.0.1");
    // The suite's Dovecot listens on a port of its own, so the port is asked of the server and
    // typed in.
    campo("velPorta")->setText(QString::number(Dovecot().Porta()));
    // Takes the last entry of the list, which has to be the unencrypted connection because this
    // Dovecot speaks IMAP without TLS. An entry added after it would change what this scene shows.
    if (auto* sicurezza = a->findChild<QComboBox*>("velSicurezza")) sicurezza->setCurrentIndex(sicurezza->count() - 1);
    auto* stato = a->findChild<QLabel*>("velStato");
    ASSERT_TRUE(stato);
    campo("velPassword")->setFocus();
    QTest::keyClick(campo("velPassword"), Qt::Key_Return);
    // The check's reason, once the check is over.
    ASSERT_TRUE(Attendi([stato] { return stato->isVisible() && !stato->text().isEmpty(); }));
    // The wait above ends at the first text in the status label, which need not be the final one.
    // The fixed pause gives the check time to replace it with the server's refusal.
    Assesta(4000);
    Foto(a, "07-account-rifiutato");
    a->close();
    Assesta();
  }

  // An Outlook data file the program cannot open (two links pointing at each other), and one whose
  // index is damaged: the import window's reasons.
  {
    namespace fs = std::filesystem;
    const fs::path cartella = fs::path(VelPaths::CartellaDatiPredefinita()) / "foto-outlook";
    fs::create_directories(cartella);
    const fs::path anello = cartella / "Anello.pst";
    // Each link leads to the other, so opening either fails whatever the user's permissions, which
    // a file with its read bits removed would not guarantee for root. The first link can be made
    // while its target does not exist yet. create_symlink throws if the name is already taken.
    fs::create_symlink(cartella / "Altro.pst", anello);
    fs::create_symlink(anello, cartella / "Altro.pst");
    const fs::path rotto = cartella / "Rotto.pst";
    pstscrittore::Cartella in("Posta in arrivo");
    pstscrittore::Messaggio m;
    m.Oggetto = "uno";
    in.Messaggi = {m};
    // Starts from a complete data file with one folder and one message, so the single byte changed
    // below is the only thing wrong with it.
    pstscrittore::Byte b = pstscrittore::Scrivi({in}, {});
    uint64_t radice = 0;
    // Reads eight bytes from offset 224 as a little-endian number, highest byte first. If they are
    // 00 24 followed by six zeros, `radice` becomes 0x2400, or 9216, and the byte cleared next is
    // at 9712.
    for (int i = 7; i >= 0; --i) radice = (radice << 8) | b[224 + i];
    b[radice + 496] = 0;
    pstscrittore::Salva(rotto.string(), b);
    for (const auto& [file, nome] :
         {std::pair{anello, "08-outlook-non-apribile"}, std::pair{rotto, "08-outlook-danneggiato"}}) {
      MainWindow::Finestre.ImportaOutlook(&w, file.string());
      ASSERT_TRUE(Attendi([] { return Aperta<OutlookWindow>() != nullptr; }));
      OutlookWindow* o = Aperta<OutlookWindow>();
      auto* avviso = o->findChild<QLabel*>("velAvviso");
      ASSERT_TRUE(avviso);
      // Both conditions are needed: a window that has not begun its work is not busy either, and
      // only the visible notice tells that there is a result.
      ASSERT_TRUE(Attendi([&] { return !o->Lavorando() && avviso->isVisible(); }));
      Foto(o, nome);
      // The window must be gone before the next round, or Aperta would find this one again instead
      // of the window opened for the second file.
      o->close();
      Assesta();
    }
  }

  // The make-space window.
  MainWindow::Finestre.FareSpazio(&w);
  ASSERT_TRUE(Attendi([] { return Aperta<SpazioWindow>() != nullptr; }));
  // Nothing here tells when the window has finished filling, so a fixed pause stands in for a
  // condition.
  Assesta(2500);
  Foto(Aperta<SpazioWindow>(), "06-fare-spazio");
}

// A message whose account is gone: the status line and the outbox's note, then the status line
// once it is deleted; an Outlook data file with folders named in Latin and in Arabic letters; a
// 4 GiB file refused as a configuration.
// An HTML mail with right-to-left and left-to-right paragraphs, lines that mix both directions, a
// list and a quotation, in the reader: "30-lettore-direzioni".
TEST_F(FotoProgramma, LettoreDirezioni) {
  // Each block tests one rule of direction: `dir="auto"` follows the first strongly directional
  // letter, `bdi` isolates a name from the text around it, `bdo` forces an order, and the
  // left-to-right paragraph has to override the right-to-left block that holds it. The lists,
  // quotation and table inherit that block's direction.
  const std::string html =
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><p dir=\"rtl\">مرحبا بالعالم، هذه فقرة من اليمين إلى اليسار.</p>"
      "<p>An English paragraph stays on the left.</p>"
      "<p dir=\"rtl\">مرحبا <b>Hello</b> world، السعر <i>100</i> دولار <a href=\"https://esempio.test/\">click here</a> الآن.</p>"
      "<p>Mixed line: <b>مرحبا</b> بالعالم and back, <bdi>إيان</bdi>: 3 posts, <bdo dir=\"rtl\">reversed</bdo>.</p>"
      "<p dir=\"auto\">نص تلقائي: يبدأ بحرف عربي.</p>"
      "<div dir=\"rtl\"><p dir=\"ltr\">Left to right inside a right-to-left block.</p>"
      "<ul><li>البند الأول</li><li>البند الثاني</li></ul><ol><li>واحد</li><li>اثنان</li></ol>"
      "<blockquote>اقتباس من رسالة سابقة</blockquote>"
      "<p style=\"text-align:center\">في الوسط</p>"
      "<table border=\"1\"><tr><td>العمود الأول</td><td>العمود الثاني</td></tr></table></div></body></html>\r\n";
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("\"ليلى حداد\" <layla@esempio.test>", "Direzioni", 15, html)), "");
  velprogramma::Programma p(*this);
  // Only the language is taken from the environment in this test; the appearance stays at the
  // default set by the constructor.
  App::Settings().ImpostaLingua(Ambiente("VELASTRO_FOTO_LINGUA", "en"));
  App::Settings().Salva(App::FileSettings());
  VelLingua::Imposta(App::Settings().Lingua());
  VelUi::ApplicaDirezione();
  ASSERT_TRUE(p.Avvia()) << p.Finestra().TestoStato().toStdString();
  MainWindow& w = p.Finestra();
  w.resize(1280, 1300);  // the whole mail in the preview
  // The mail's row (the tests before may have left newer mail in the folder).
  int riga = -1;
  // The rows are scanned afresh on every turn, because the mail may reach the model after Avvia
  // has returned. A row that is not there gives null and is skipped.
  ASSERT_TRUE(Attendi([&] {
    for (int i = 0; i < w.ModelloMessaggi()->rowCount(); ++i)
      if (const RigaMessaggio* r = w.ModelloMessaggi()->Riga(i); r && r->Oggetto == "Direzioni") riga = i;
    return riga >= 0;
  }));
  w.Elenco()->setFocus();
  w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(riga, 0), QItemSelectionModel::ClearAndSelect);
  Assesta(1500);
  Foto(&w, "30-lettore-direzioni");
}

TEST_F(FotoProgramma, UscitaFermaCartelleOutlookEConfigurazioneRifiutata) {
  namespace fs = std::filesystem;
  velprogramma::Programma p(*this);
  App::Settings().ImpostaLingua(Ambiente("VELASTRO_FOTO_LINGUA", "en"));
  App::Settings().Salva(App::FileSettings());
  VelLingua::Imposta(App::Settings().Lingua());
  VelUi::ApplicaDirezione();
  {
    // A separate engine over the same account file and archive queues the message before the
    // program exists, so start-up finds it waiting. It is disposed of before Avvia opens the
    // program's own engine on the same data.
    VelPosta posta(p.Config() / "accounts.json", VelPaths::CartellaArchivio(App::Settings()), *App::Segreti);
    VelInUscita v;
    // The profile's only account is "prova", so this identifier matches none and the message has
    // no account to leave through.
    v.AccountId = "vecchio";
    v.Mittente = "vecchio@esempio.test";
    v.Destinatari = {"anna@esempio.test"};
    v.Oggetto = "Senza il suo account";
    posta.MettiInUscita(v, "From: vecchio@esempio.test\r\nTo: anna@esempio.test\r\nSubject: Senza il suo account\r\n"
                           "Message-ID: <foto-uscita@esempio.test>\r\n\r\nTesto\r\n");
    posta.Dispose();
  }
  ASSERT_TRUE(p.Avvia()) << p.Finestra().TestoStato().toStdString();
  MainWindow& w = p.Finestra();
  w.resize(1280, 800);
  ASSERT_TRUE(Attendi([&] { return w.InGuasto(); }));
  Foto(&w, "20-uscita-ferma-stato");
  ASSERT_TRUE(Attendi([&] { return !w.PulsanteInUscita()->isHidden(); }));
  w.PulsanteInUscita()->click();
  ASSERT_TRUE(Attendi([] { return Aperta<UscitaWindow>() != nullptr; }));
  UscitaWindow* u = Aperta<UscitaWindow>();
  ASSERT_TRUE(Attendi([&] { return u->findChild<QLabel*>("velUscitaFerma") != nullptr; }));
  Foto(u, "21-uscita-ferma-finestra");
  // Withdrawn through the engine, not the window, so the wait below also shows that the main
  // window notices the change by itself. at(0) is the message queued above, the only one this test
  // puts in the outbox.
  App::Posta->Ritira(App::Posta->VociInUscita().at(0).Coda, {});
  ASSERT_TRUE(Attendi([&] { return !w.InGuasto(); }));
  u->close();
  Foto(&w, "22-uscita-ferma-tolta");

  const fs::path cartella = fs::path(VelPaths::CartellaDatiPredefinita()) / "foto-outlook";
  fs::create_directories(cartella);
  const fs::path file = cartella / "Archivio.pst";
  pstscrittore::Messaggio m;
  m.Oggetto = "uno";
  pstscrittore::Cartella a("Posta 2024 (vecchia)"), b("البريد الوارد");
  a.Messaggi = {m};
  // One message in the first folder and two in the second, so the two rows can be told apart by
  // their counts.
  b.Messaggi = {m, m};
  pstscrittore::Salva(file.string(), pstscrittore::Scrivi({a, b}, {}));
  MainWindow::Finestre.ImportaOutlook(&w, file.string());
  ASSERT_TRUE(Attendi([] { return Aperta<OutlookWindow>() != nullptr; }));
  OutlookWindow* o = Aperta<OutlookWindow>();
  ASSERT_TRUE(Attendi([&] { return !o->Lavorando() && o->findChildren<QCheckBox*>("velRigaCartella").size() >= 2; }));
  Foto(o, "23-outlook-cartelle");
  o->close();

  const fs::path grande = cartella / "film.json";
  veltest::ScriviFile(grande, "{}");
  // The cast comes before the shift because 4 << 30 is 4294967296, one more than 32 bits can hold.
  // Only the length is changed and nothing is written, so on a file system with sparse files this
  // takes almost no disk space.
  fs::resize_file(grande, uintmax_t{4} << 30);
  MainWindow::Finestre.Impostazioni(&w, "Generale");
  ASSERT_TRUE(Attendi([] { return Aperta<SettingsWindow>() != nullptr; }));
  SettingsWindow* s = Aperta<SettingsWindow>();
  s->findChild<QAbstractButton*>("velImpImporta")->click();
  QFileDialog* d = nullptr;
  ASSERT_TRUE(Attendi([&] { return (d = Aperta<QFileDialog>()) != nullptr; }));
  d->selectFile(QString::fromStdString(grande.string()));
  // QFileDialog makes accept() protected while QDialog has it public, hence the cast. The call is
  // virtual, so the file dialog's own version still runs.
  static_cast<QDialog*>(d)->accept();
  auto* stato = s->findChild<QLabel*>("velStatoConfigurazione");
  // Before the import starts no work is in progress either, so the text is awaited too.
  ASSERT_TRUE(Attendi([&] { return !s->FlussoInCorso() && stato && !stato->text().isEmpty(); }));
  stato->parentWidget()->setFocus();
  Foto(s, "24-configurazione-rifiutata");
  s->close();
}

}  // namespace velfotoprogramma
