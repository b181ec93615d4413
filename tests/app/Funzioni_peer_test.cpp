// What a person does in the program as velastro composes it, against Dovecot, aiosmtpd and Radicale
// on loopback: a saved draft taken up again, edited, saved and sent once; a message opened in its
// own window from either layout; "Riavvia ora"; the header search on the calendar and tasks tabs; HTML display
// turned off at once; "Esporta tutto…" through the toolkit's own file dialog; an imported archive
// removed and imported again; "Rispondi al gruppo" on a newsgroup article; the header's second tools
// button; the reader pane emptied once no row is selected; a search problem in the interface
// language; the status text beside its dot in both reading directions; an answer shown over a
// failure giving way to it; a failed account check whose reason comes into view; an attachment
// with a very long name saved and opened; a backup that brings the chat accounts and their history
// to another computer; the search box's text on each tab; a round that brought only a changed task;
// the folder commands the folders of feeds and newsgroups do not offer; a feed's folder that is no
// special folder whatever its name; an article's draft without a mail account.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include "foundation/app/VelLingua.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WIsola.h"
#include "foundation/base/WTempo.h"
#include "import/backup/VelBackup.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/peers/Ngircd.h"
#include "tests/ui/support/VelDialoghiProva.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/VelEspansore.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelUi.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"
#include "ui/lettore/MessageWindow.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/UscitaWindow.h"

namespace funzioni_peer_test {

namespace fs = std::filesystem;
using velprogramma::Attendi;
using velprogramma::Figlio;
using velprogramma::FuoriDallInterfaccia;
using velprogramma::Nodo;
using velprogramma::Programma;
using velprogramma::Visibile;

// Opens the folder whose path ends with `/nome` (or is `nome`) and waits for its rows.
void ApriCartella(MainWindow& w, const std::string& nome) {
  const VelCartellaVista* n = nullptr;
  ASSERT_TRUE(Attendi([&] {
    n = Nodo(w.ModelloCartelle()->Righe(), [&](const VelCartellaVista& c) {
      return c.Percorso == nome || c.Percorso.ends_with("/" + nome);
    });
    return n != nullptr;
  })) << nome;
  bool fatto = false;
  const VelCartellaVista copia = *n;
  w.ApriCartella(copia, [&] { fatto = true; });
  ASSERT_TRUE(Attendi([&] { return fatto && w.CartellaAperta() == copia.Percorso; }));
}

// Selects the row with that subject in the list shown now.
void Seleziona(MainWindow& w, const std::string& oggetto) {
  int riga = -1;
  ASSERT_TRUE(Attendi([&] {
    const auto& m = w.Mostrate();
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i].Oggetto == oggetto) riga = static_cast<int>(i);
    return riga >= 0;
  })) << oggetto;
  w.Elenco()->setFocus();
  w.Elenco()->selectionModel()->setCurrentIndex(w.ModelloMessaggi()->index(riga, 0), QItemSelectionModel::ClearAndSelect);
}

std::vector<WMailRecord> In(const std::string& finale) {
  return App::Posta->Archivio().Tabella().Dove(
      [&](const WMailRecord& r) { return r.Cartella.ends_with("/" + finale); });
}

bool Contiene(const std::string& t, const std::string& p) { return t.find(p) != std::string::npos; }

std::string Mail(const std::string& oggetto, const std::string& corpo = "Corpo",
                 const std::string& tipo = "text/plain; charset=utf-8") {
  return "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
         "\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + oggetto +
         "@esempio.test>\r\nMIME-Version: 1.0\r\nContent-Type: " + tipo + "\r\n\r\n" + corpo + "\r\n";
}

// The suite shares one Dovecot: each test starts from empty folders, so that what an earlier test
// (or an earlier round of a repeated run) left there, a draft or a message of the same subject,
// is never counted as this test's own.
class Funzioni : public velprogramma::ProvaProgramma {
 protected:
  void SetUp() override {
    velprogramma::ProvaProgramma::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Dovecot().Svuota(), "");
  }
};

// ---- drafts and messages opened from the list ----

TEST_F(Funzioni, ADraftReopenedEditedAndSentOnceReplacesItself) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  // A draft saved earlier.
  VelBozza b = App::Posta->NuovaBozza(std::nullopt);
  b.A = "bruno@esempio.test";
  b.Oggetto = "Da riprendere";
  b.Testo = "Prima stesura";
  ASSERT_EQ(FuoriDallInterfaccia([&b] { return App::Posta->SalvaBozzaAsync(b, {}); }), std::nullopt);
  ApriCartella(w, "Drafts");
  Seleziona(w, "Da riprendere");

  // Enter opens it in the compose window, as it was saved.
  QTest::keyClick(w.Elenco(), Qt::Key_Return);
  ComposeWindow* c = nullptr;
  ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
  QPointer<ComposeWindow> finestra(c);
  auto* corpo = c->findChild<QPlainTextEdit*>("velCorpo");
  ASSERT_NE(corpo, nullptr);
  EXPECT_EQ(c->Raccogli().Oggetto, "Da riprendere");
  EXPECT_EQ(c->Raccogli().A, "bruno@esempio.test");
  EXPECT_TRUE(corpo->toPlainText().startsWith("Prima stesura")) << corpo->toPlainText().toStdString();

  // Saved again after an edit: still one draft, the new text.
  int lavori = 0;
  c->DopoLavoro = [&] { ++lavori; };
  corpo->setPlainText("Seconda stesura");
  QTest::keyClick(corpo, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return lavori == 1; }));
  ASSERT_TRUE(Attendi([] { return In("Drafts").size() == 1; })) << [] {
    std::string t;
    for (const auto& r : In("Drafts")) t += " id " + std::to_string(r.Id) + " uid " + std::to_string(r.Uid) + ";";
    return t;
  }();
  EXPECT_TRUE(Contiene(App::Posta->Leggi(In("Drafts")[0].Id)->Testo, "Seconda stesura"));

  // Sent: delivered once with the edit, and the draft is gone.
  const int prima = Smtp().Ricevuti();
  QTest::keyClick(corpo, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return finestra.isNull(); })) << (finestra ? finestra->Stato().toStdString() : "");
  ASSERT_TRUE(Attendi([&] { return Smtp().Ricevuti() == prima + 1; }));
  EXPECT_TRUE(Contiene(Smtp().Messaggio(prima + 1), "Seconda stesura"));
  EXPECT_TRUE(Contiene(Smtp().Messaggio(prima + 1), "Subject: Da riprendere"));
  EXPECT_TRUE(Attendi([] { return In("Drafts").empty(); }));
  QTest::qWait(200);
  EXPECT_EQ(Smtp().Ricevuti(), prima + 1);
}

TEST_F(Funzioni, EnterDoubleClickAndTheMenuOpenADraftOrAMessageInEitherLayout) {
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Da leggere a parte")), "");
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  VelBozza b = App::Posta->NuovaBozza(std::nullopt);
  b.A = "carla@esempio.test";
  b.Oggetto = "Bozza in ogni modo";
  b.Testo = "Testo della bozza";
  ASSERT_EQ(FuoriDallInterfaccia([&b] { return App::Posta->SalvaBozzaAsync(b, {}); }), std::nullopt);

  enum class Gesto { Invio, DoppioClic, Menu };
  const std::vector<std::pair<VelDisposizione, Gesto>> casi = {
      {VelDisposizione::TrePannelli, Gesto::Invio},      {VelDisposizione::TrePannelli, Gesto::DoppioClic},
      {VelDisposizione::TrePannelli, Gesto::Menu},       {VelDisposizione::FinestraSeparata, Gesto::Invio},
      {VelDisposizione::FinestraSeparata, Gesto::DoppioClic}, {VelDisposizione::FinestraSeparata, Gesto::Menu},
  };
  auto apri = [&](Gesto g) {
    if (g == Gesto::Invio) {
      QTest::keyClick(w.Elenco(), Qt::Key_Return);
    } else if (g == Gesto::DoppioClic) {
      // As the system delivers a double click: press, release, double click, release.
      const QPoint centro = w.Elenco()->visualRect(w.Elenco()->currentIndex()).center();
      QWidget* vp = w.Elenco()->viewport();
      QTest::mousePress(vp, Qt::LeftButton, {}, centro);
      QTest::mouseRelease(vp, Qt::LeftButton, {}, centro);
      QTest::mouseEvent(QTest::MouseDClick, vp, Qt::LeftButton, {}, centro);
      QTest::mouseRelease(vp, Qt::LeftButton, {}, centro);
    } else {
      w.PreparaMenuElenco();
      QAction* a = w.MenuElencoWidget()->findChild<QAction*>("velApri");
      ASSERT_NE(a, nullptr);
      ASSERT_TRUE(a->isEnabled());
      a->trigger();
    }
  };
  for (const auto& [disposizione, gesto] : casi) {
    SCOPED_TRACE(std::to_string(static_cast<int>(disposizione)) + "/" + std::to_string(static_cast<int>(gesto)));
    App::Settings().ImpostaDisposizione(disposizione);
    QTest::qWait(50);

    ApriCartella(w, "Drafts");
    Seleziona(w, "Bozza in ogni modo");
    apri(gesto);
    ComposeWindow* c = nullptr;
    ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }, std::chrono::seconds(30)))
        << (Visibile<MessageWindow>() ? "a message window instead" : "nothing") << " · " << w.TestoStato().toStdString()
        << " · " << w.Selezionate().size();
    EXPECT_EQ(c->Raccogli().Oggetto, "Bozza in ogni modo");
    EXPECT_EQ(Visibile<MessageWindow>(), nullptr);
    c->close();
    ASSERT_TRUE(Attendi([] { return Visibile<ComposeWindow>() == nullptr; }));

    ApriCartella(w, "INBOX");
    Seleziona(w, "Da leggere a parte");
    apri(gesto);
    MessageWindow* m = nullptr;
    ASSERT_TRUE(Attendi([&] { return (m = Visibile<MessageWindow>()) != nullptr; }));
    EXPECT_EQ(Visibile<ComposeWindow>(), nullptr);
    // Named by the subject, in its title and its panel.
    EXPECT_EQ(m->windowTitle(), QStringLiteral("Da leggere a parte · Velastro"));
    QStringList testi;
    for (auto* l : m->findChildren<QLabel*>()) testi << l->text();
    EXPECT_FALSE(testi.contains(QStringLiteral("ANTEPRIMA"), Qt::CaseInsensitive)) << testi.join('|').toStdString();
    m->close();
    ASSERT_TRUE(Attendi([] { return Visibile<MessageWindow>() == nullptr; }));
  }
}

// ---- restart ----

TEST_F(Funzioni, RiavviaOraStartsTheProgramAgainWithRiavvioAndEndsTheLoopWithZero) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  std::vector<std::vector<std::string>> lanciati;
  App::Lancia = [&](const std::vector<std::string>& comando) { lanciati.push_back(comando); };

  MainWindow::Finestre.Impostazioni(&p.Finestra(), "Generale");
  SettingsWindow* s = nullptr;
  ASSERT_TRUE(Attendi([&] { return (s = Visibile<SettingsWindow>()) != nullptr; }));
  auto* lingua = s->findChild<QComboBox*>("velLingua");
  auto* riavvia = s->findChild<QPushButton*>("velRiavviaLingua");
  ASSERT_TRUE(lingua && riavvia);
  lingua->setCurrentIndex(lingua->findText(QStringLiteral("English")));
  ASSERT_TRUE(riavvia->isVisibleTo(s));

  // The click inside the application's loop, as a person makes it; a guard ends a loop that
  // nothing ends.
  QTimer guardia;
  guardia.setSingleShot(true);
  QObject::connect(&guardia, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guardia.start(120'000);
  QTimer::singleShot(0, riavvia, [riavvia] { QTest::mouseClick(riavvia, Qt::LeftButton); });
  const int esito = QApplication::exec();
  guardia.stop();
  EXPECT_EQ(esito, 0);
  ASSERT_EQ(lanciati.size(), 1u);
  EXPECT_EQ(lanciati[0], App::ComandoRiavvio());
  ASSERT_EQ(lanciati[0].size(), 2u);
  EXPECT_EQ(fs::path(lanciati[0][0]), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(lanciati[0][1], "--riavvio");
}

// ---- the header search on the calendar tab ----

TEST_F(Funzioni, TheHeaderSearchFindsEventsOnTheCalendarTab) {
  Programma p(*this);
  p.PythonCalDav(
      R"([{"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:cometa-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260303T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Riunione cometa\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},)"
      R"({"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:altro-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260304T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Pranzo\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}])");
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  ASSERT_TRUE(Attendi([] {
    for (const auto& o : App::Calendario->Cerca("cometa", 10))
      if (o.Titolo == "Riunione cometa") return true;
    return false;
  }));
  w.MostraCalendario();
  auto* vista = Figlio<CalendarioVista>(&w);
  ASSERT_NE(vista, nullptr);
  w.CasellaRicerca()->setText(QStringLiteral("cometa"));
  QTest::keyClick(w.CasellaRicerca(), Qt::Key_Return);
  auto testi = [&] {
    QStringList t;
    for (auto* l : vista->findChildren<QLabel*>())
      if (l->isVisibleTo(vista)) t << l->text();
    return t.join('\n');
  };
  ASSERT_TRUE(Attendi([&] { return testi().contains(QStringLiteral("risultati della ricerca: 1")); }))
      << testi().toStdString();
  // Another word finds the other event, a word of neither finds none.
  w.CasellaRicerca()->setText(QStringLiteral("pranzo"));
  QTest::keyClick(w.CasellaRicerca(), Qt::Key_Return);
  ASSERT_TRUE(Attendi([&] { return testi().contains(QStringLiteral("risultati della ricerca: 1")) && !testi().contains("cometa"); }))
      << testi().toStdString();
  w.CasellaRicerca()->setText(QStringLiteral("asteroide"));
  QTest::keyClick(w.CasellaRicerca(), Qt::Key_Return);
  ASSERT_TRUE(Attendi([&] { return testi().contains(QStringLiteral("risultati della ricerca: 0")); }))
      << testi().toStdString();
  // The mail tab's list is left alone.
  EXPECT_EQ(w.SchedaAttiva(), 1);
}

TEST_F(Funzioni, TheHeaderSearchFiltersTheTasksTab) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  w.MostraAttivita();
  auto* vista = Figlio<AttivitaVista>(&w);
  ASSERT_NE(vista, nullptr);
  ASSERT_TRUE(Attendi([&] { return !vista->ElencoCorrente().empty(); }));
  vista->AggiuntaRapida("Comprare il latte");
  vista->AggiuntaRapida("Chiamare Anna");
  ASSERT_TRUE(Attendi([&] { return vista->Compiti()->count() == 2; })) << vista->Compiti()->count();
  w.CasellaRicerca()->setText(QStringLiteral("latte"));
  QTest::keyClick(w.CasellaRicerca(), Qt::Key_Return);
  ASSERT_TRUE(Attendi([&] { return vista->Compiti()->count() == 1; })) << vista->Compiti()->count();
  EXPECT_TRUE(vista->Compiti()->item(0)->text().contains(QStringLiteral("Comprare il latte")))
      << vista->Compiti()->item(0)->text().toStdString();
  // An empty box shows every task again.
  w.CasellaRicerca()->clear();
  QTest::keyClick(w.CasellaRicerca(), Qt::Key_Return);
  EXPECT_TRUE(Attendi([&] { return vista->Compiti()->count() == 2; })) << vista->Compiti()->count();
  EXPECT_EQ(w.SchedaAttiva(), 2);
}

// The search box says what it searches on each tab.
TEST_F(Funzioni, TheHeaderSearchSaysWhatItSearchesOnEachTab) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto segnaposto = [&] { return w.CasellaRicerca()->placeholderText().section(QStringLiteral("  ("), 0, 0).toStdString(); };
  EXPECT_EQ(segnaposto(), "Cerca nella posta");
  w.MostraCalendario();
  EXPECT_EQ(segnaposto(), "Cerca negli eventi");
  w.MostraAttivita();
  EXPECT_EQ(segnaposto(), "Cerca nelle attività");
  w.MostraChat();
  EXPECT_EQ(segnaposto(), "Cerca nella posta");
  w.MostraPosta();
  EXPECT_EQ(segnaposto(), "Cerca nella posta");
  EXPECT_TRUE(w.CasellaRicerca()->placeholderText().endsWith(QStringLiteral(")")));
}

// A round in which only a task changed on the server says so after the calendars' "niente di
// nuovo", which speaks of the events alone.
TEST_F(Funzioni, ARoundThatBringsOnlyAChangedTaskSaysSo) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
  // The server's task lists linked as the tasks tab's dialog links them.
  auto cal = App::Calendario;
  const std::string base = ProvaProgramma::Radicale().Base() + "/", utente = p.UtenteCalDav();
  ASSERT_EQ(FuoriDallInterfaccia([&] { return cal->CollegaAttivitaCalDavAsync(base, utente, "parola-programma"); }),
            std::nullopt);
  std::string lavoro;
  for (const auto& e : cal->ElenchiAttivita())
    if (e.Tipo == VelTipoElencoAttivita::CalDav) lavoro = e.Id;
  ASSERT_FALSE(lavoro.empty());
  std::mutex m;
  std::vector<std::string> righe;
  const auto id = App::Calendario->StatoSincronizzazione.Iscrivi([&](const std::string& t) {
    std::lock_guard lk(m);
    righe.push_back(t);
  });
  p.PythonCalDav(
      R"([{"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VTODO\r\nUID:compito-1\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Relazione dal server\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"}])");
  const std::string attesa = "Attività aggiornate: 1 attività cambiata";
  auto detta = [&] {
    std::lock_guard lk(m);
    return std::find(righe.begin(), righe.end(), attesa) != righe.end();
  };
  // A round already running takes no second one: the fetch is asked again until a round has read
  // the task.
  auto chiesta = std::chrono::steady_clock::now() - std::chrono::hours(1);
  const bool ok = Attendi([&] {
    if (detta()) return true;
    if (std::chrono::steady_clock::now() - chiesta > std::chrono::seconds(5)) {
      chiesta = std::chrono::steady_clock::now();
      MainWindow::Ricevi();
    }
    return false;
  });
  App::Calendario->StatoSincronizzazione.Cancella(id);
  std::lock_guard lk(m);
  std::string tutte;
  for (const auto& r : righe) tutte += r + " | ";
  ASSERT_TRUE(ok) << tutte;
  bool c = false;
  for (const auto& t : App::Calendario->Attivita(lavoro)) c = c || t.Titolo == "Relazione dal server";
  EXPECT_TRUE(c);
  // The round's calendars found nothing new, and the task's line came after their summary.
  const auto calendari = std::find(righe.begin(), righe.end(), "Calendari aggiornati: niente di nuovo");
  EXPECT_NE(calendari, righe.end()) << tutte;
  EXPECT_NE(std::find(calendari, righe.end(), attesa), righe.end()) << tutte;
}

// ---- HTML display ----

TEST_F(Funzioni, HtmlDisplayTurnedOffShowsTheTextAtOnce) {
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Formattata", "<html><body><p><b>Grassetto</b> e testo</p></body></html>",
                                             "text/html; charset=utf-8")),
            "");
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  Seleziona(w, "Formattata");
  VelLettore* l = nullptr;
  ASSERT_TRUE(Attendi([&] {
    l = Figlio<VelLettore>(&w);
    return l && l->Corrente() && l->Corrente()->Oggetto == "Formattata";
  }));
  EXPECT_TRUE(l->VistaHtml()->isVisibleTo(l));
  EXPECT_FALSE(l->CorpoTesto()->isVisibleTo(l));

  MainWindow::Finestre.Impostazioni(&w, "Lettura");
  SettingsWindow* s = nullptr;
  ASSERT_TRUE(Attendi([&] { return (s = Visibile<SettingsWindow>()) != nullptr; }));
  QCheckBox* html = nullptr;
  for (auto* c : s->findChildren<QCheckBox*>())
    if (c->text().startsWith(QStringLiteral("Mostra le mail HTML"))) html = c;
  ASSERT_NE(html, nullptr);
  ASSERT_TRUE(html->isChecked());
  html->click();
  // No restart: the open reader shows the text now.
  EXPECT_FALSE(App::Settings().MostraHtml());
  EXPECT_FALSE(l->VistaHtml()->isVisibleTo(l));
  EXPECT_TRUE(l->CorpoTesto()->isVisibleTo(l));
  EXPECT_TRUE(l->CorpoTesto()->text().contains(QStringLiteral("Grassetto"))) << l->CorpoTesto()->text().toStdString();
}

// ---- the profile backup through the toolkit's own dialog ----

// "Esporta tutto…" of the settings window, the file chosen in the toolkit's own dialog; waits for
// the backup to be written.
void EsportaTutto(MainWindow& w, const fs::path& zip) {
  MainWindow::Finestre.Impostazioni(&w, "Generale");
  SettingsWindow* s = nullptr;
  ASSERT_TRUE(Attendi([&] { return (s = Visibile<SettingsWindow>()) != nullptr; }));
  QPushButton* esporta = nullptr;
  for (auto* b : s->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Esporta tutto…")) esporta = b;
  ASSERT_NE(esporta, nullptr);
  esporta->click();
  QFileDialog* d = nullptr;
  ASSERT_TRUE(Attendi([&] { return (d = Visibile<QFileDialog>()) != nullptr; }));
  fs::create_directories(zip.parent_path());
  d->selectFile(QString::fromStdString(zip.string()));
  // As the dialog's own button does (the dialog's accept through its base).
  static_cast<QDialog*>(d)->accept();
  ASSERT_TRUE(Attendi([&] { return !s->FlussoInCorso() && fs::exists(zip); }));
}

TEST_F(Funzioni, EsportaTuttoWritesTheBackupChosenInTheSystemsDialog) {
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Nel backup")), "");
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  Seleziona(p.Finestra(), "Nel backup");
  const fs::path zip = p.Cartella() / "copia" / "profilo.zip";
  EsportaTutto(p.Finestra(), zip);
  const VelInfoBackup info = VelBackup::Leggi(zip);
  EXPECT_GE(info.Mail, 1);
  EXPECT_EQ(info.Account, 1);
}

// ---- a configuration import of a file chosen by mistake ----

// A 4 GiB file (sparse) picked in the system's dialog as a configuration: refused at once as not
// one, never read into memory, and the settings stay as they were.
TEST_F(Funzioni, AHugeFileChosenAsAConfigurationIsRefusedWithoutReadingIt) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  const fs::path grande = p.Cartella() / "film.json";
  veltest::ScriviFile(grande, "{\"Programma\": \"Velastro\"}");
  fs::resize_file(grande, uintmax_t{4} << 30);
  const int intervallo = App::Settings().IntervalloControlloMinuti();
  MainWindow::Finestre.Impostazioni(&p.Finestra(), "Generale");
  SettingsWindow* s = nullptr;
  QPushButton* importa = nullptr;
  QLabel* stato = nullptr;
  ASSERT_TRUE(Attendi([&] {
    s = Visibile<SettingsWindow>();
    importa = s ? s->findChild<QPushButton*>("velImpImporta") : nullptr;
    stato = s ? s->findChild<QLabel*>("velStatoConfigurazione") : nullptr;
    return importa && stato;
  }));
  importa->click();
  QFileDialog* d = nullptr;
  ASSERT_TRUE(Attendi([&] { return (d = Visibile<QFileDialog>()) != nullptr; }));
  d->selectFile(QString::fromStdString(grande.string()));
  static_cast<QDialog*>(d)->accept();
  ASSERT_TRUE(Attendi([&] { return !s->FlussoInCorso() && !stato->text().isEmpty(); })) << stato->text().toStdString();
  EXPECT_EQ(stato->text().toStdString(), "Il file non è una configurazione di Velastro.");
  EXPECT_EQ(App::Settings().IntervalloControlloMinuti(), intervallo);
  EXPECT_EQ(App::Posta->Account().size(), 1u);
  s->close();
}

// A backup made to move to another computer brings the chat accounts and their history along: an
// IRC server with its channel and a line of the channel's history, restored into a new profile,
// are there when the program starts again.
TEST_F(Funzioni, ABackupBringsTheChatAccountsAndTheirHistoryToAnotherComputer) {
  VEL_RICHIEDI_PEER(velpeer::NgircdProva::Programma().has_value(), "ngircd");
  velpeer::NgircdProva ngircd;
  veltest::CartellaTemporanea fuori;
  const fs::path zip = fuori.Percorso() / "profilo.zip";
  std::string id;
  {
    Programma p(*this);
    ASSERT_TRUE(p.Avvia());
    ASSERT_NE(App::Irc, nullptr);
    VelServerIrc server;
    server.Host = "127.0.0.1";
    server.Porta = ngircd.Porta();
    server.Tls = false;
    server.Nick = "viaggiatore";
    server.Canali = {"#prova"};
    auto irc = App::Irc;
    const auto esito = FuoriDallInterfaccia([&] { return irc->SalvaServerAsync(server, std::nullopt, {}); });
    ASSERT_FALSE(esito) << *esito;
    ASSERT_EQ(App::Irc->Server().size(), 1u);
    id = App::Irc->Server().front()->Id;
    App::Irc->Cronologia().Aggiungi(id, "#prova", WDataOra::AdessoUtc().Ticks, "anna", false, "Ci vediamo domani", true);
    EsportaTutto(p.Finestra(), zip);
    if (HasFatalFailure()) return;
  }
  Programma q(*this);
  // "Ripristina da un backup…" stages the file; the next start completes the restore before it
  // composes the program.
  VelBackup::PreparaRipristino(zip, VelPaths::CartellaDatiPredefinita());
  ASSERT_TRUE(VelBackup::CompletaRipristino(VelPaths::Backup(App::Settings())).has_value());
  ASSERT_TRUE(q.Avvia());
  ASSERT_NE(App::Irc, nullptr);
  const auto server = App::Irc->Server();
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server.front()->Id, id);
  EXPECT_EQ(server.front()->Nick, "viaggiatore");
  EXPECT_EQ(server.front()->Canali, std::vector<std::string>{"#prova"});
  const auto righe = App::Irc->Cronologia().Messaggi(id, "#prova", 10);
  ASSERT_FALSE(righe.empty());
  EXPECT_EQ(righe.back().Testo, "Ci vediamo domani");
}

// ---- an imported archive removed, then imported again ----

TEST_F(Funzioni, AnImportedArchiveRemovedCanBeImportedAgain) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  const fs::path tb = p.Cartella() / "tb";
  const fs::path inbox = tb / "Mail/Local Folders/Inbox";
  fs::create_directories(inbox.parent_path());
  std::string mbox;
  for (int i = 1; i <= 3; ++i)
    mbox += "From - Mon Jan  1 00:00:00 2024\nX-Mozilla-Status: 0001\nMessage-ID: <tb" + std::to_string(i) +
            "@esempio.test>\nDate: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: importata " + std::to_string(i) +
            "\n\ncorpo\n\n";
  veltest::ScriviFile(inbox, mbox);
  auto importa = [&] {
    return FuoriDallInterfaccia([&] {
      VelImportaThunderbird imp(*App::Posta);
      return imp.Importa(tb.string(), {inbox.string()}, {}, {}).Importati;
    });
  };
  ASSERT_EQ(importa(), 3);
  const VelCartellaVista* radice = nullptr;
  ASSERT_TRUE(Attendi([&] {
    radice = Nodo(w.ModelloCartelle()->Righe(), [](const VelCartellaVista& c) { return c.Percorso == "Thunderbird"; });
    return radice != nullptr;
  }));
  QMenu* menu = w.MenuPerCartella(*radice, QPoint(), false);
  ASSERT_NE(menu, nullptr);
  QAction* rimuovi = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("Rimuovi l'archivio importato…")) rimuovi = a;
  ASSERT_NE(rimuovi, nullptr);
  rimuovi->trigger();
  VelDialogo* conferma = nullptr;
  ASSERT_TRUE(Attendi([&] { return (conferma = veldialoghiprova::Dialogo()) != nullptr; }));
  veldialoghiprova::Premi(conferma, QStringLiteral("Rimuovi"));
  // Gone from the tree: the removal has ended (the tree follows the engine's report of it).
  ASSERT_TRUE(Attendi([&] {
    return !Nodo(w.ModelloCartelle()->Righe(), [](const VelCartellaVista& c) { return c.Percorso == "Thunderbird"; });
  }));
  EXPECT_TRUE(App::Posta->Archivio()
                  .Tabella()
                  .Dove([](const WMailRecord& r) { return r.Cartella.starts_with("Thunderbird"); })
                  .empty());
  // Brought in again, all of it.
  EXPECT_EQ(importa(), 3);
  menu->deleteLater();
}

// ---- newsgroup articles ----

// Opens the article in its own window and clicks "Rispondi al gruppo" there; the reply's window.
ComposeWindow* RispondiAlGruppo(MainWindow& w, int32_t articolo) {
  MainWindow::Finestre.ApriMessaggio(&w, articolo);
  MessageWindow* m = nullptr;
  if (!Attendi([&] { return (m = Visibile<MessageWindow>()) != nullptr; })) return nullptr;
  QPushButton* gruppo = nullptr;
  if (!Attendi([&] {
        for (auto* b : m->findChildren<QPushButton*>())
          if (b->text().contains(QStringLiteral("Rispondi al gruppo")) && b->isVisibleTo(m)) gruppo = b;
        return gruppo != nullptr;
      }))
    return nullptr;
  gruppo->click();
  ComposeWindow* c = nullptr;
  return Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }) ? c : nullptr;
}

TEST_F(Funzioni, ANewsgroupArticleOffersTheReplyToTheGroup) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  const WMailRecord articolo = App::Posta->Archivio().Salva(
      "News", {"local.prova"},
      "From: Bruno <bruno@esempio.test>\r\nSubject: Domanda al gruppo\r\nMessage-ID: <art1@esempio.test>\r\n"
      "Newsgroups: local.prova,local.altro\r\nDate: Mon, 1 Jun 2026 10:00:00 +0200\r\n\r\nTesto\r\n",
      0, WMailFlags::Nessuno, true);
  EXPECT_EQ(App::Posta->Leggi(articolo.Id)->Gruppi, std::optional<std::string>("local.prova,local.altro"));
  // A mail of the account has none.
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Solo posta")), "");
  MainWindow::Ricevi();
  ApriCartella(w, "INBOX");
  Seleziona(w, "Solo posta");
  VelLettore* l = nullptr;
  ASSERT_TRUE(Attendi([&] {
    l = Figlio<VelLettore>(&w);
    return l && l->Corrente() && l->Corrente()->Oggetto == "Solo posta";
  }));
  EXPECT_EQ(l->Corrente()->Gruppi, std::nullopt);

  ComposeWindow* c = RispondiAlGruppo(w, articolo.Id);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Raccogli().Newsgroups, "local.prova,local.altro");
  EXPECT_EQ(c->Raccogli().Oggetto, "Re: Domanda al gruppo");
}

// The folders of the feeds and of the newsgroups belong to no account, and the engine refuses to
// create, rename or delete them ("Account non trovato."): their menus do not offer it, while an
// account's folders keep offering it.
TEST_F(Funzioni, TheFoldersOfFeedsAndNewsgroupsOfferNoFolderCommandsTheyCannotDo) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  const std::string art = "From: Bruno <bruno@esempio.test>\r\nSubject: Articolo\r\nMessage-ID: <cart1@esempio.test>\r\n"
                          "Date: Mon, 1 Jun 2026 10:00:00 +0200\r\n\r\nTesto\r\n";
  (void)App::Posta->Archivio().Salva("News", {"local.prova"}, art, 0, WMailFlags::Nessuno, true);
  (void)App::Posta->Archivio().Salva("RSS", {"Notizie"}, art, 0, WMailFlags::Nessuno, true);
  App::Posta->PostaCambiata.Solleva();
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Posta")), "");
  MainWindow::Ricevi();
  ApriCartella(w, "INBOX");
  const QString comandi[] = {QStringLiteral("Nuova cartella…"), QStringLiteral("Rinomina…"),
                             QStringLiteral("Elimina cartella…")};
  auto attive = [&](const std::string& percorso) {
    const VelCartellaVista* n = nullptr;
    EXPECT_TRUE(Attendi([&] {
      n = Nodo(w.ModelloCartelle()->Righe(), [&](const VelCartellaVista& c) { return c.Percorso == percorso; });
      return n != nullptr;
    })) << percorso;
    std::vector<std::string> si;
    if (!n) return si;
    QMenu* menu = w.MenuPerCartella(*n, QPoint(), false);
    EXPECT_NE(menu, nullptr);
    if (!menu) return si;
    for (QAction* a : menu->actions())
      for (const QString& c : comandi)
        if (a->text() == c && a->isVisible() && a->isEnabled()) si.push_back(c.toStdString());
    delete menu;
    return si;
  };
  for (const std::string percorso : {"News", "News/local.prova", "RSS", "RSS/Notizie"})
    EXPECT_EQ(attive(percorso), std::vector<std::string>{}) << percorso;
  // An account's own folder below its inbox.
  const std::string inbox = *w.CartellaAperta();
  EXPECT_EQ(attive(inbox), std::vector<std::string>{comandi[0].toStdString()}) << inbox;
}

// "Usa come" on a feed's folder: the feeds belong to no account, so nothing is chosen, and the window
// says so instead of ticking a use that never comes. A feed named like a Trash is no Trash either:
// an article deleted in another feed goes for good, after the question, never into that feed.
TEST_F(Funzioni, AFeedsFolderIsNoSpecialFolderWhateverItsName) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto articolo = [](const std::string& feed, const std::string& oggetto) {
    return App::Posta->Archivio().Salva("RSS", {feed},
                                        "From: Redazione <r@esempio.test>\r\nSubject: " + oggetto + "\r\nMessage-ID: <" +
                                            oggetto + "@esempio.test>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0200\r\n\r\nTesto\r\n",
                                        0, WMailFlags::Nessuno, true);
  };
  (void)articolo("Trash", "Nel feed Trash");
  const WMailRecord notizia = articolo("Notizie", "Da eliminare");
  App::Posta->PostaCambiata.Solleva();
  const VelCartellaVista* n = nullptr;
  ASSERT_TRUE(Attendi([&] {
    n = Nodo(w.ModelloCartelle()->Righe(), [](const VelCartellaVista& c) { return c.Percorso == "RSS/Notizie"; });
    return n != nullptr;
  }));
  QMenu* menu = w.MenuPerCartella(*n, QPoint(), false);
  ASSERT_NE(menu, nullptr);
  QMenu* usa = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("Usa come")) usa = a->menu();
  ASSERT_NE(usa, nullptr);
  EXPECT_TRUE(usa->isEnabled());
  QAction* cestino = nullptr;
  for (QAction* a : usa->actions())
    if (a->text() == QStringLiteral("Cestino")) cestino = a;
  ASSERT_NE(cestino, nullptr);
  EXPECT_FALSE(cestino->isChecked());
  w.Stato(QString());
  cestino->trigger();
  EXPECT_TRUE(Attendi([&] { return w.TestoStato().startsWith(QStringLiteral("«Usa come» vale")); }))
      << w.TestoStato().toStdString();
  EXPECT_EQ(App::Posta->UsoEffettivo("RSS/Notizie"), std::nullopt);
  EXPECT_EQ(App::Posta->UsoEffettivo("RSS/Trash"), std::nullopt);
  menu->deleteLater();

  ApriCartella(w, "RSS/Notizie");
  Seleziona(w, "Da eliminare");
  ASSERT_TRUE(Attendi([&] { return w.Selezionate().size() == 1; }));
  w.EliminaSelezionate();
  VelDialogo* conferma = nullptr;
  ASSERT_TRUE(Attendi([&] { return (conferma = veldialoghiprova::Dialogo()) != nullptr; }))
      << "no question: the article went somewhere instead of away";
  veldialoghiprova::Premi(conferma, QStringLiteral("Elimina"));
  EXPECT_TRUE(Attendi([&] { return !App::Posta->Archivio().Tabella().Trova(notizia.Id).has_value(); }));
  EXPECT_TRUE(App::Posta->Archivio()
                  .Tabella()
                  .Dove([](const WMailRecord& r) { return r.Oggetto == "Da eliminare"; })
                  .empty());
}

// With no mail account to send from, the reply to a group (whose window has no sender to choose)
// says what its draft needs instead of asking for an account it offers no way to choose.
TEST_F(Funzioni, AnArticlesDraftWithoutAMailAccountSaysWhatItNeeds) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  FuoriDallInterfaccia([] { App::Posta->ImpostaAttivo("prova", false); });
  const WMailRecord articolo = App::Posta->Archivio().Salva(
      "News", {"local.prova"},
      "From: Bruno <bruno@esempio.test>\r\nSubject: Senza account\r\nMessage-ID: <art2@esempio.test>\r\n"
      "Newsgroups: local.prova\r\nDate: Mon, 1 Jun 2026 10:00:00 +0200\r\n\r\nTesto\r\n",
      0, WMailFlags::Nessuno, true);
  ComposeWindow* c = RispondiAlGruppo(w, articolo.Id);
  ASSERT_NE(c, nullptr);
  QPushButton* salva = nullptr;
  for (auto* b : c->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Salva bozza") && b->isVisibleTo(c)) salva = b;
  ASSERT_NE(salva, nullptr);
  salva->click();
  ASSERT_TRUE(Attendi([&] { return !c->Stato().isEmpty(); }));
  EXPECT_EQ(c->Stato().toStdString(),
            "La bozza di un articolo si salva nella cartella Bozze di un account di posta: aggiungine uno nelle "
            "Impostazioni.");
  EXPECT_TRUE(App::Posta->Archivio()
                  .Tabella()
                  .Dove([](const WMailRecord& r) { return r.Oggetto == "Re: Senza account"; })
                  .empty());
}

// ---- where the compose window takes the keys ----

// A new message starts in "A", a reply in its text; and every field of the header takes the focus
// when clicked or reached with Tab (the address boxes once refused both, keeping the keys where
// they were). Clicks and keys reach the window as the desktop sends them.
TEST_F(Funzioni, TheComposeWindowsFieldsTakeTheFocusByClickAndByTab) {
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Da rispondere")), "");
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto apri = [&](int tipo, std::optional<int32_t> id) -> ComposeWindow* {
    MainWindow::Finestre.Scrivi(&w, tipo, id, "");
    ComposeWindow* c = nullptr;
    EXPECT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
    if (!c) return nullptr;
    c->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(c, 120'000));  // the toolkit's 5 s is short on a loaded machine
    return c;
  };

  QPointer<ComposeWindow> c = apri(0, std::nullopt);
  ASSERT_TRUE(c);
  QWindow* finestra = c->windowHandle();
  QWidget* a = c->findChild<QWidget*>("velA");
  QWidget* cc = c->findChild<QWidget*>("velCc");
  QWidget* ccn = c->findChild<QWidget*>("velCcn");
  QWidget* oggetto = c->findChild<QWidget*>("velOggetto");
  QWidget* corpo = c->findChild<QWidget*>("velCorpo");
  ASSERT_TRUE(a && cc && ccn && oggetto && corpo);
  EXPECT_TRUE(Attendi([&] { return a->hasFocus(); }));

  for (QWidget* campo : {cc, ccn, a, oggetto}) {
    SCOPED_TRACE(campo->objectName().toStdString());
    QTest::mouseClick(finestra, Qt::LeftButton, {}, corpo->mapTo(c, corpo->rect().center()));
    ASSERT_TRUE(corpo->hasFocus());
    QTest::mouseClick(finestra, Qt::LeftButton, {}, campo->mapTo(c, campo->rect().center()));
    EXPECT_TRUE(campo->hasFocus());
    QTest::keyClick(finestra, Qt::Key_X);
    EXPECT_EQ(qobject_cast<QLineEdit*>(campo)->text(), "x");
    qobject_cast<QLineEdit*>(campo)->clear();
  }
  a->setFocus();
  for (QWidget* prossimo : {cc, ccn, oggetto, corpo}) {
    QTest::keyClick(finestra, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), prossimo) << prossimo->objectName().toStdString();
  }
  oggetto->setFocus();
  for (QWidget* precedente : {ccn, cc, a}) {
    QTest::keyClick(finestra, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), precedente) << precedente->objectName().toStdString();
  }
  delete c.data();

  ApriCartella(w, "INBOX");
  // The first fetch may still be storing the message (the folder opens before it is in, and its
  // record may show before its file can be read): wait until the engine reads it whole.
  int32_t id = 0;
  ASSERT_TRUE(Attendi([&] {
    for (const auto& r : In("INBOX")) {
      try {
        if (auto m = App::Posta->Leggi(r.Id); m && m->Oggetto == "Da rispondere" && Contiene(m->Testo, "Corpo"))
          id = r.Id;
      } catch (const WErrore&) {
      }
    }
    return id != 0;
  }));
  c = apri(1, id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Raccogli().Oggetto, "Re: Da rispondere");
  EXPECT_TRUE(Attendi([&] { return c->findChild<QWidget*>("velCorpo")->hasFocus(); }));
  delete c.data();
}

// ---- closing the main window while a message is being written ----

// The program ends with the main window: a compose window with unsaved text first asks its
// question, and the main window stays open until it is answered; an untouched one just closes.
TEST_F(Funzioni, ClosingTheMainWindowFirstAsksEachComposeWindowWithUnsavedText) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  QPointer<MainWindow> principale(&w);  // a main window that closes is deleted, its children with it
  auto apri = [&]() -> QPointer<ComposeWindow> {
    const auto prima = QApplication::topLevelWidgets();
    MainWindow::Finestre.Scrivi(&w, 0, std::nullopt, "");
    ComposeWindow* c = nullptr;
    EXPECT_TRUE(Attendi([&] {
      c = Visibile<ComposeWindow>([&](ComposeWindow* x) { return !prima.contains(x); });
      return c != nullptr;
    }));
    return c;
  };

  QPointer<ComposeWindow> intatta = apri();
  QPointer<ComposeWindow> scritta = apri();
  ASSERT_TRUE(intatta && scritta);
  auto* corpo = qobject_cast<QPlainTextEdit*>(scritta->findChild<QWidget*>("velCorpo"));
  ASSERT_TRUE(corpo);
  corpo->setFocus();
  QTest::keyClicks(corpo, "testo da non perdere");

  w.close();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(principale && principale->isVisible()) << "the main window closed, and the program with it, over unsaved text";
  ASSERT_TRUE(scritta);
  EXPECT_TRUE(scritta->isVisible());
  EXPECT_EQ(corpo->toPlainText(), "testo da non perdere");
  VelDialogo* d = nullptr;
  ASSERT_TRUE(Attendi([&] { return (d = veldialoghiprova::Dialogo()) != nullptr; }));
  EXPECT_TRUE(Contiene(veldialoghiprova::TestoDi(d), WTranslate::T("SalvaBozzaDomanda",
                                                                  "Il messaggio non è stato inviato. Vuoi salvarlo "
                                                                  "nelle Bozze per finirlo dopo?")));
  veldialoghiprova::Premi(d, VelQ(WTranslate::T("NonSalvare", "Non salvare")));
  EXPECT_TRUE(Attendi([&] { return !scritta || !scritta->isVisible(); }));

  w.close();
  EXPECT_TRUE(Attendi([&] { return !principale || !principale->isVisible(); }));
  EXPECT_TRUE(!intatta || !intatta->isVisible());
}

// ---- the header's second tools button ----

TEST_F(Funzioni, TheSecondToolsButtonOpensTheToolsMenu) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto* b = w.findChild<QPushButton*>("velStrumentiDestra");
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(w.MenuStrumenti()->isVisible());
  QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_TRUE(Attendi([&] { return w.MenuStrumenti()->isVisible(); }));
  // Under the button that opened it (moved left as far as the screen needs).
  EXPECT_EQ(w.MenuStrumenti()->pos().y(), b->mapToGlobal(QPoint(0, b->height())).y());
  w.MenuStrumenti()->hide();
}

// ---- what the reader pane, the search box and the account editor tell the user ----

TEST_F(Funzioni, TheReaderPaneLetsGoOfTheMessageOnceNoRowIsSelected) {
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Letta prima di cambiare cartella")), "");
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto* lettore = Figlio<VelLettore>(&w);
  ASSERT_NE(lettore, nullptr);
  Seleziona(w, "Letta prima di cambiare cartella");
  ASSERT_TRUE(Attendi([&] {
    return lettore->Corrente() && lettore->Corrente()->Oggetto == "Letta prima di cambiare cartella";
  }));
  // A folder without messages: the pane no longer shows (and answers for) the one left behind.
  static int cartelle = 0;
  const std::string vuota = "Vuota" + std::to_string(++cartelle);
  ASSERT_EQ(FuoriDallInterfaccia([&] { return App::Posta->CreaCartellaAsync(std::string(velprogramma::kIndirizzo) + "/INBOX", vuota, {}); }),
            std::nullopt);
  ApriCartella(w, vuota);
  EXPECT_EQ(lettore->Corrente(), nullptr);
  EXPECT_NE(lettore->Oggetto()->text().toStdString(), "Letta prima di cambiare cartella");
  // Back in a folder with rows but none selected: still nothing shown.
  ApriCartella(w, "INBOX");
  EXPECT_TRUE(w.Elenco()->selectionModel()->selectedRows().isEmpty());
  EXPECT_EQ(lettore->Corrente(), nullptr);
}

TEST_F(Funzioni, AProblemOfTheSearchTextIsShownInTheInterfaceLanguage) {
  Programma p(*this, "en");
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  // The start-up's pass over first: its own line, said later on a loaded machine, would take the
  // place of the problem before the wait below sees it.
  ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
  w.CasellaRicerca()->setText("dopo:32/13/2026 Corpo");
  ASSERT_TRUE(Attendi([&] { return w.TestoStato().contains("32/13/2026"); })) << w.TestoStato().toStdString();
  EXPECT_EQ(w.TestoStato().toStdString(), "Invalid date: 32/13/2026 (use dd/mm/yyyy)");
}

TEST_F(Funzioni, TheStatusTextStartsBesideItsDotInEitherReadingDirection) {
  for (const std::string lingua : {"en", "ar"}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    // The start-up's pass over first: one that has not shown its progress yet would show it (and
    // its own line) while the text below is measured.
    ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
    w.resize(1280, 800);
    auto* stato = w.findChild<QLabel*>("velTestoStato");
    ASSERT_NE(stato, nullptr);
    // Measured with the status bar as it is at rest: a pass still running shows its progress beside
    // the text, and the text has less room.
    auto* barra = w.findChild<QProgressBar*>();
    ASSERT_NE(barra, nullptr);
    ASSERT_TRUE(Attendi([&] { return !barra->isVisible(); }));
    // A text that opens with an address, as the fetch's own texts do.
    w.Stato(QStringLiteral("%1: ").arg(velprogramma::kIndirizzo) + VelQ(WTranslate::T("Pronto", "Pronto")));
    QApplication::processEvents();
    const QImage foto = stato->grab().toImage();
    const QRgb fondo = foto.pixel(foto.width() - 1, foto.height() - 1);
    int primo = foto.width(), ultimo = -1;
    for (int x = 0; x < foto.width(); ++x)
      for (int y = 0; y < foto.height(); ++y)
        if (foto.pixel(x, y) != fondo) {
          primo = std::min(primo, x);
          ultimo = std::max(ultimo, x);
        }
    ASSERT_GE(ultimo, 0) << "nothing drawn";
    ASSERT_GT(foto.width(), 3 * (ultimo - primo)) << "the label is not much wider than its text";
    // The dot is at the start of the reading direction, and the text next to it.
    if (lingua == "ar")
      EXPECT_GT(ultimo, foto.width() - 20) << primo << ".." << ultimo << " of " << foto.width();
    else
      EXPECT_LT(primo, 20) << primo << ".." << ultimo << " of " << foto.width();
  }
}

TEST_F(Funzioni, AnAnswerShownOverAFailureGivesWayToItWhenTheEngineReportsAgain) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  // The start's own pass over first: its success would clear the failure set here.
  ASSERT_TRUE(Attendi([&] { return App::Posta->SemaforoGiro.Libero() && w.TestoStato().contains("nuov"); }))
      << w.TestoStato().toStdString();
  // Its thread too: having given the gate back, it hands the window the pass's failures (none), which
  // would clear the one set below if it came later. Joined, it has handed them over; delivered here.
  App::FermaFili();
  QCoreApplication::processEvents();
  w.Guasto("posta", "Server 127.0.0.1 irraggiungibile.");
  ASSERT_EQ(w.TestoStato().toStdString(), "Server 127.0.0.1 irraggiungibile.");
  // The window's own answer shows at once, over the failure.
  w.Stato(QStringLiteral("Il messaggio parte tra 10 secondi: puoi ancora annullarlo."));
  ASSERT_EQ(w.TestoStato().toStdString(), "Il messaggio parte tra 10 secondi: puoi ancora annullarlo.");
  // The engine's next text, while the failure lasts: the failure again, never the stale answer.
  App::Posta->Stato.Solleva("Inviato il messaggio in uscita");
  EXPECT_TRUE(Attendi([&] { return w.TestoStato().toStdString() == "Server 127.0.0.1 irraggiungibile."; }))
      << w.TestoStato().toStdString();
  // The failure over: the engine's latest text.
  w.Guasto("posta", std::nullopt);
  EXPECT_EQ(w.TestoStato().toStdString(), "Inviato il messaggio in uscita");
}

TEST_F(Funzioni, AFailedAccountCheckBringsItsReasonIntoView) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  bool chiusa = false;
  QPointer<AccountWindow> a = AccountWindow::Apri(&w, *App::Posta, App::Worker(), std::nullopt, [&](bool) { chiusa = true; });
  ASSERT_TRUE(Attendi([&] { return a && a->isVisible(); }));
  auto campo = [&](const char* nome) { return a->findChild<QLineEdit*>(nome); };
  campo("velIndirizzo")->setText("nuovo@esempio.test");
  campo("velPassword")->setText("qualsiasi");
  campo("velServerImap")->setText("127.0.0.1");
  // Nobody listens there: the check fails at once.
  campo("velPorta")->setText(QString::number(velpeer::PortaLibera()));
  auto* server = a->findChild<VelEspansore*>("velImpostazioniServer");
  ASSERT_NE(server, nullptr);
  server->Imposta(true);
  auto* scorri = a->findChild<QScrollArea*>("velScorri");
  auto* stato = a->findChild<QLabel*>("velStato");
  ASSERT_TRUE(scorri && stato);
  QApplication::processEvents();
  ASSERT_GT(scorri->verticalScrollBar()->maximum(), 0) << "the fields fit: the window shows them all";
  // Enter in the password field, at the top of the window.
  scorri->verticalScrollBar()->setValue(0);
  campo("velPassword")->setFocus();
  QTest::keyClick(campo("velPassword"), Qt::Key_Return);
  ASSERT_TRUE(Attendi([&] { return stato->isVisible() && stato->text().contains("127.0.0.1"); }))
      << stato->text().toStdString();
  EXPECT_TRUE(Attendi([&] { return !stato->visibleRegion().isEmpty(); }))
      << "the reason stays out of sight below the fields";
  a->close();
  EXPECT_TRUE(Attendi([&] { return chiusa; }));
}


// A message that waited in the outbox and left with one recipient refused by the server: the pass
// says so and names the address, in the interface language, instead of a plain "sent" (the message
// is gone, as it left).
TEST_F(Funzioni, AMessageLeavingTheOutboxWithARefusedRecipientSaysWhoWillNotGetIt) {
  const struct {
    std::string lingua, atteso;
  } casi[] = {
      {"it", "Inviato, ma alcuni destinatari sono stati rifiutati: rifiuta@esempio.test (5.1.1 utente sconosciuto)"},
      {"en", "Sent, but some recipients were refused: rifiuta@esempio.test (5.1.1 utente sconosciuto)"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    App::Settings().ImpostaRitardoInvioSecondi(10);
    App::Settings().Salva(App::FileSettings());
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    // The start-up's pass over first: its line of new messages would take the place of the answer.
    ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
    MainWindow::Finestre.Scrivi(&w, 0, std::nullopt, "");
    ComposeWindow* c = nullptr;
    ASSERT_TRUE(Attendi([&] { return (c = Visibile<ComposeWindow>()) != nullptr; }));
    QPointer<ComposeWindow> scrittura(c);
    qobject_cast<QLineEdit*>(c->findChild<QWidget*>("velA"))->setText("anna@esempio.test, rifiuta@esempio.test");
    qobject_cast<QLineEdit*>(c->findChild<QWidget*>("velOggetto"))->setText("Per due");
    auto* corpo = c->findChild<QPlainTextEdit*>("velCorpo");
    ASSERT_NE(corpo, nullptr);
    corpo->setPlainText("Ciao a entrambi");
    const int prima = Smtp().Ricevuti();
    QTest::keyClick(corpo, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(Attendi([&] { return scrittura.isNull(); }));
    ASSERT_TRUE(Attendi([&] { return !w.PulsanteInUscita()->isHidden(); }));

    // "Send now" in the outbox, as the user does within the delay.
    w.PulsanteInUscita()->click();
    UscitaWindow* uscita = nullptr;
    QPushButton* ora = nullptr;
    ASSERT_TRUE(Attendi([&] {
      uscita = Visibile<UscitaWindow>();
      return uscita && (ora = uscita->findChild<QPushButton*>("velInviaOra")) != nullptr;
    }));
    ora->click();
    ASSERT_TRUE(Attendi([&] { return Smtp().Ricevuti() == prima + 1; })) << Smtp().Registro();
    EXPECT_TRUE(Contiene(Smtp().Busta(prima + 1), "TO anna@esempio.test"));
    EXPECT_FALSE(Contiene(Smtp().Busta(prima + 1), "rifiuta@"));
    EXPECT_TRUE(Attendi([&] { return w.TestoStato().contains("rifiuta@esempio.test"); })) << w.TestoStato().toStdString();
    EXPECT_EQ(w.TestoStato().toStdString(), caso.atteso);
    // Gone from the outbox, as a sent message: nothing waits to be sent again.
    EXPECT_TRUE(Attendi([&] { return w.PulsanteInUscita()->isHidden(); }));
    EXPECT_TRUE(App::Posta->VociInUscita().empty());
  }
}


// The reader's save dialogs open in the downloads folder, or in the home folder when there is none
// (a new home has none; a dialog given a missing folder opened in the program's working folder).
TEST_F(Funzioni, TheReadersSaveDialogOpensInTheDownloadsFolderOrElseAtHome) {
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Da salvare")), "");
  for (const bool conScaricati : {false, true}) {
    SCOPED_TRACE(conScaricati ? "with a downloads folder" : "without a downloads folder");
    veltest::CartellaTemporanea casa;
    veltest::VariabileAmbiente home("HOME", casa.Percorso().string());
    if (conScaricati) fs::create_directories(casa / "Downloads");
    Programma p(*this);
    ASSERT_TRUE(p.Avvia());
    Seleziona(p.Finestra(), "Da salvare");
    auto* lettore = Figlio<VelLettore>(&p.Finestra());
    ASSERT_NE(lettore, nullptr);
    ASSERT_TRUE(Attendi([&] { return lettore->Corrente() && lettore->Corrente()->Oggetto == "Da salvare"; }));
    QAction* pdf = nullptr;
    for (auto* a : lettore->findChildren<QAction*>())
      if (a->text() == QStringLiteral("Salva come PDF…")) pdf = a;
    ASSERT_NE(pdf, nullptr);
    pdf->trigger();
    QFileDialog* d = nullptr;
    ASSERT_TRUE(Attendi([&] { return (d = Visibile<QFileDialog>()) != nullptr; }));
    const fs::path atteso = conScaricati ? casa / "Downloads" : casa.Percorso();
    EXPECT_EQ(fs::path(d->directory().absolutePath().toStdString()), atteso);
    d->reject();
  }
}


// A sender names an attachment with 2,100 bytes of Chinese: "Scarica tutti gli allegati" through the
// toolkit's own folder dialog saves it under a name the file system takes, and a click opens a copy
// of it with the desktop's opener (a stand-in script on PATH that notes what it was given).
TEST_F(Funzioni, AnAttachmentNamedAtGreatLengthIsSavedAndOpened) {
  std::string cinese;
  for (int i = 0; i < 700; ++i) cinese += "\xE4\xB8\xAD";
  const std::string dati = "contenuto dell'allegato";
  ASSERT_EQ(Dovecot().Consegna(
                "INBOX",
                "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: Nomi lunghi\r\n"
                "Date: Mon, 2 Mar 2026 10:00:00 +0000\r\nMessage-ID: <nomi-lunghi@esempio.test>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                "ecco\r\n--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"" + cinese + ".txt\"\r\n\r\n" + CodificaBase64(dati) +
                    "\r\n--XX--\r\n"),
            "");
  veltest::CartellaTemporanea bin;
  const fs::path aperti = bin / "aperti";
  veltest::ScriviFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + aperti.string() + "'\nexit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  veltest::VariabileAmbiente conApritore("PATH", bin.Percorso().string() + ":" + (path ? path : "/usr/bin:/bin"));
  auto righeAperte = [&] {
    std::vector<std::string> r;
    std::error_code ec;
    if (!fs::exists(aperti, ec)) return r;
    std::istringstream in(veltest::LeggiFile(aperti));
    for (std::string riga; std::getline(in, riga);) r.push_back(riga);
    return r;
  };

  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  Seleziona(p.Finestra(), "Nomi lunghi");
  auto* lettore = Figlio<VelLettore>(&p.Finestra());
  ASSERT_NE(lettore, nullptr);
  QPushButton* tutti = nullptr;
  ASSERT_TRUE(Attendi([&] {
    return lettore->Corrente() && lettore->Corrente()->Oggetto == "Nomi lunghi" &&
           (tutti = lettore->findChild<QPushButton*>(QStringLiteral("scaricaTutti"))) != nullptr;
  }));
  tutti->click();
  QFileDialog* d = nullptr;
  ASSERT_TRUE(Attendi([&] { return (d = Visibile<QFileDialog>()) != nullptr; }));
  const fs::path cartella = p.Cartella() / "scaricati";
  fs::create_directories(cartella);
  d->selectFile(QString::fromStdString(cartella.string()));
  static_cast<QDialog*>(d)->accept();
  const fs::path salvato = cartella / (cinese.substr(0, 65 * 3) + ".txt");
  ASSERT_TRUE(Attendi([&] { return lettore->NotaTesto()->text() != QString(); }));
  EXPECT_EQ(lettore->NotaTesto()->text(), "Allegati salvati: 1");
  EXPECT_EQ(veltest::LeggiFile(salvato), dati);
  ASSERT_TRUE(Attendi([&] { return !righeAperte().empty(); }));
  EXPECT_EQ(righeAperte(), std::vector<std::string>{cartella.string()});

  QPushButton* allegato = lettore->findChild<QPushButton*>(QStringLiteral("allegato"));
  ASSERT_NE(allegato, nullptr);
  allegato->click();
  ASSERT_TRUE(Attendi([&] { return righeAperte().size() == 2 || Visibile<VelDialogo>() != nullptr; }));
  ASSERT_EQ(righeAperte().size(), 2u) << "a dialog instead of the opener";
  const fs::path copia = righeAperte()[1];
  EXPECT_EQ(copia.filename().string(), cinese.substr(0, 65 * 3) + ".txt");
  EXPECT_EQ(veltest::LeggiFile(copia), dati);
}

// A rule's summary in the rules section reads from its conditions to its actions: the arrow
// between them points along the reading direction (the arrow character is not mirrored, so in
// Arabic it pointed back at the conditions).
TEST_F(Funzioni, ARulesSummaryPointsFromItsConditionsToItsActionsInEitherReadingDirection) {
  for (const std::string lingua : {"it", "ar"}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    VelRegola regola;
    regola.Nome = "Fatture";
    regola.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "fattura"}};
    regola.Azioni = {{VelAzioneRegola::Stella, ""}};
    App::Settings().ImpostaRegole({regola});
    App::Settings().Salva(App::FileSettings());
    ASSERT_TRUE(p.Avvia());
    MainWindow::Finestre.Impostazioni(&p.Finestra(), "Regole");
    // The rule's line in the section (its summary label is cut to its width as it is laid out;
    // the window is made wide enough for the whole of it).
    QLabel* riassunto = nullptr;
    ASSERT_TRUE(Attendi([&] {
      auto* s = Visibile<SettingsWindow>();
      auto* elenco = s ? VelElencoRighe::Trova(s, "velRegole") : nullptr;
      if (!elenco || elenco->Righe() != 1) return false;
      s->resize(1200, s->height());
      QWidget* riga = elenco->Apri(0);
      riassunto = riga ? riga->findChild<QLabel*>("velRiassunto") : nullptr;
      return riassunto && riassunto->text().contains(QStringLiteral("«fattura»"));
    })) << (riassunto ? riassunto->text().toStdString() : "no summary");
    const QString avanti = lingua == "ar" ? QStringLiteral("  \u2190  ") : QStringLiteral("  \u2192  ");
    const QString indietro = lingua == "ar" ? QStringLiteral("\u2192") : QStringLiteral("\u2190");
    EXPECT_TRUE(riassunto->text().contains(avanti)) << riassunto->text().toStdString();
    EXPECT_FALSE(riassunto->text().contains(indietro)) << riassunto->text().toStdString();
  }
}

// ---- a change of mail the disk refuses ----

// The user deletes the mail of the inbox, or moves it, while the disk is full: the archive's log of
// changes for the server refuses its lines. The window says the change failed, with the system's
// reason, and the mail stays where it was, here and on the server; once the disk has room again the
// same command goes through.
TEST_F(Funzioni, ADeleteOrMoveTheDiskRefusesSaysSoAndTheMailStaysWhereItWas) {
  const std::vector<std::string> oggetti = {"Pieno uno", "Pieno due", "Pieno tre"};
  for (const auto& o : oggetti) ASSERT_EQ(Dovecot().Consegna("INBOX", Mail(o)), "");
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
  auto quante = [&](const std::string& cartella) {
    int n = 0;
    for (const auto& r : In(cartella)) n += std::find(oggetti.begin(), oggetti.end(), r.Oggetto) != oggetti.end();
    return n;
  };
  ASSERT_EQ(quante("INBOX"), 3);
  const std::string cestino = In("INBOX").front().Cartella.substr(0, In("INBOX").front().Cartella.size() - 5) + "Trash";
  struct Caso {
    const char* nome;
    std::function<void()> comando;
  };
  const Caso casi[] = {
      {"delete", [&] { w.EliminaSelezionate(); }},
      {"move", [&] { w.SpostaSelezionate(cestino); }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    ASSERT_NO_FATAL_FAILURE(ApriCartella(w, "INBOX"));
    ASSERT_TRUE(Attendi([&] { return w.Mostrate().size() >= 3; }));
    w.Elenco()->setFocus();
    w.Elenco()->selectAll();
    App::Posta->Archivio().Azioni().PrimaDiAggiungere = [] {
      throw WErrore("spazio esaurito sul dispositivo", WTipoErrore::IO);
    };
    w.Stato(QString());
    c.comando();
    const bool detto = Attendi([&] { return w.TestoStato().startsWith("Operazione non riuscita."); });
    App::Posta->Archivio().Azioni().PrimaDiAggiungere = nullptr;
    ASSERT_TRUE(detto) << w.TestoStato().toStdString();
    EXPECT_TRUE(w.TestoStato().contains("spazio esaurito sul dispositivo")) << w.TestoStato().toStdString();
    EXPECT_EQ(quante("INBOX"), 3);
    EXPECT_EQ(quante("Trash"), 0);
    EXPECT_TRUE(App::Posta->Archivio().Azioni().Tutte().empty());
  }
  // With room again the same command goes through.
  ASSERT_NO_FATAL_FAILURE(ApriCartella(w, "INBOX"));
  ASSERT_TRUE(Attendi([&] { return w.Mostrate().size() >= 3; }));
  w.Elenco()->setFocus();
  w.Elenco()->selectAll();
  w.EliminaSelezionate();
  EXPECT_TRUE(Attendi([&] { return quante("Trash") == 3 && quante("INBOX") == 0; }));
}

// The suite's Dovecot reads the user's rights on each folder (its ACL) from the folder's own file.
class ModificheRifiutate : public velprogramma::ProvaProgramma {
 protected:
  static void SetUpTestSuite() {
    velprogramma::ProvaProgramma::SetUpTestSuite();
    if (!dovecot_) return;
    delete dovecot_;
    velpeer::DovecotProva::Opzioni o;
    o.Configurazione = "mail_plugins = $mail_plugins acl\nplugin {\n  acl = vfile:cache_secs=0\n}\n";
    dovecot_ = new velpeer::DovecotProva(o);
  }
};

// Stars put on two messages of a folder the user may only read (ACL "lr": SELECT answers
// [READ-ONLY]) cannot stay on the server. The window says so once, naming the folder, in the
// interface's language and direction; the stars go back as the server has them; and the line lets
// go at the next pass, which gives up nothing.
TEST_F(ModificheRifiutate, StarsAFolderCannotKeepAreSaidOnceNamingTheFolderAndTheLineLetsGoAfter) {
  {
    WImapClient c;
    c.ConnettiAsync("127.0.0.1", Dovecot().Porta(), WImapSicurezza::Nessuna, {});
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    (void)c.CreaCartellaAsync("Condivisa", {});
    c.LogoutAsync({});
  }
  for (const char* o : {"Da leggere soltanto", "Anche questa"}) ASSERT_EQ(Dovecot().Consegna("Condivisa", Mail(o)), "");
  const auto acl = Dovecot().Cartella() / "mail" / velpeer::DovecotProva::kUtente / ".Condivisa" / "dovecot-acl";
  ASSERT_TRUE(fs::is_directory(acl.parent_path()));
  veltest::ScriviFile(acl, "owner lr\n");
  const struct {
    std::string lingua;
    bool rtl;
    std::string testo;
  } casi[] = {
      {"en", false,
       "The server did not accept your changes in the folder «" + velisola::Isola("Condivisa") +
           "»: the mail is back as it is on the server."},
      {"ar", true,
       "لم يقبل الخادم تغييراتك في المجلد «" + velisola::Isola("Condivisa") + "»: أُعيد البريد كما هو على الخادم."},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.lingua);
    Programma p(*this, caso.lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
    ASSERT_TRUE(Attendi([&] { return In("Condivisa").size() == 2; }));
    const QString atteso = VelQ(velisola::Isola(velprogramma::kIndirizzo) + ": " + caso.testo);
    for (const auto& r : In("Condivisa")) w.Contrassegna(r.Id, true);
    ASSERT_TRUE(Attendi([&] { return w.TestoStato() == atteso && App::Posta->Archivio().Azioni().Tutte().empty(); }))
        << w.TestoStato().toStdString();
    EXPECT_EQ(w.TestoStato().isRightToLeft(), caso.rtl);
    EXPECT_TRUE(w.InGuasto());
    // The next pass puts the stars back as the server has them and, giving up nothing, lets go.
    MainWindow::Ricevi();
    EXPECT_TRUE(Attendi([&] {
      const auto righe = In("Condivisa");
      return std::none_of(righe.begin(), righe.end(),
                          [](const WMailRecord& r) { return HaFlag(r.Flag, WMailFlags::Contrassegnato); }) &&
             !w.InGuasto();
    })) << w.TestoStato().toStdString();
    EXPECT_FALSE(w.TestoStato().contains(VelQ(velisola::Isola("Condivisa")))) << w.TestoStato().toStdString();
  }
}

}  // namespace funzioni_peer_test

namespace funzioni_peer_test_fine {

class ChiudiWorker final : public ::testing::Environment {
 public:
  void TearDown() override { App::ChiudiWorker(); }
};
const auto* const kChiudiWorker = ::testing::AddGlobalTestEnvironment(new ChiudiWorker);

}  // namespace funzioni_peer_test_fine
