// What a new user meets in the program as velastro composes it, against Dovecot, aiosmtpd and
// Radicale on loopback: a CalDAV calendar or task list whose password is not on this computer (a
// profile restored from a backup, which carries no passwords) says so and takes the password again
// when connected once more, without losing what it holds or making a second copy; the newsgroup and
// chat account windows close with their "Chiudi" button and with Escape; a failure in force comes
// back when the window's own answer is taken away; the calendar's arrows point to their own side in
// either reading direction; the connect-calendar dialog stays on a screen lower than itself and its
// sections read from the right in Arabic; a due-date picker without a date opens on this month; a
// feed that can no longer be read is reported, not counted as updated.

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelLingua.h"
#include "foundation/base/WTempo.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/peers/ServerCartella.h"
#include "tests/support/VelTest.h"
#include "ui/account/CollegaWindows.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/NewsWindow.h"
#include "ui/kit/VelUi.h"

namespace primouso_peer_test {

using velprogramma::Attendi;
using velprogramma::Figlio;
using velprogramma::FuoriDallInterfaccia;
using velprogramma::Programma;
using velprogramma::Visibile;

void Scrivi(QWidget* w, const char* nome, const std::string& testo) {
  auto* c = w->findChild<QLineEdit*>(nome);
  ASSERT_NE(c, nullptr) << nome;
  c->clear();
  c->insert(QString::fromStdString(testo));
}

// The first and last columns where a label's last line of text is drawn (a short line, so it
// shows which side the text starts from).
std::pair<int, int> Inchiostro(QLabel* l) {
  QImage img(l->size(), QImage::Format_RGB32);
  img.fill(Qt::white);
  l->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  auto scuro = [&](int x, int y) { return qGray(img.pixel(x, y)) < 160; };
  int basso = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width() && basso != y; ++x)
      if (scuro(x, y)) basso = y;
  int sinistra = img.width(), destra = -1;
  const int alto = std::max(0, basso - QFontMetrics(l->font()).height() + 4);
  for (int y = alto; y <= basso; ++y)
    for (int x = 0; x < img.width(); ++x)
      if (scuro(x, y)) {
        sinistra = std::min(sinistra, x);
        destra = std::max(destra, x);
      }
  return {sinistra, destra};
}

// The CalDAV calendars of the program, by name.
std::vector<VelCalendarioVista> DiNome(const std::string& nome) {
  std::vector<VelCalendarioVista> v;
  for (auto& c : App::Calendario->Calendari())
    if (c.Tipo == VelTipoCalendario::CalDav && c.Nome == nome) v.push_back(c);
  return v;
}

bool ConEvento(const std::string& titolo) {
  for (const auto& o : App::Calendario->Cerca(titolo, 10))
    if (o.Titolo == titolo) return true;
  return false;
}

class PrimoUso : public velprogramma::ProvaProgramma {};

TEST_F(PrimoUso, ACalendarWithoutItsPasswordSaysSoAndTakesItAgainKeepingItsEvents) {
  Programma p(*this);
  p.PythonCalDav(
      R"([{"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:dal-server-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260303T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Riunione dal server\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}])");
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto cal = App::Calendario;
  ASSERT_TRUE(Attendi([] { return ConEvento("Riunione dal server"); }));
  ASSERT_EQ(DiNome("Lavoro").size(), 1u);
  const std::string id = DiNome("Lavoro")[0].Id;
  const std::string chiave = cal->Store().Calendario(id)->Account.value_or("");
  ASSERT_FALSE(chiave.empty());

  // What a profile restored on another computer holds: the calendar with its events and its key,
  // not the password. An event made here meanwhile waits for the server.
  App::Segreti->Elimina(chiave);
  auto modello = cal->Nuovo(id, WDataOra::Adesso().Ticks + TicksPerGiorno, false,
                            WDataOra::Adesso().Ticks + TicksPerGiorno + TicksPerOra, false);
  modello.Titolo = "Fatto su questo computer";
  (void)cal->Salva(modello, VelAmbito::Tutte);
  // The next fetch round tells why, on the calendar and on the status line.
  MainWindow::Ricevi();
  ASSERT_TRUE(Attendi([&] { return w.TestoStato().contains(QStringLiteral("non è su questo computer")); }))
      << w.TestoStato().toStdString();
  const auto problema = cal->Problema(id);
  ASSERT_TRUE(problema.has_value());
  EXPECT_NE(*problema, "Utente o password non corretti.");
  EXPECT_NE(problema->find("non è su questo computer"), std::string::npos) << *problema;
  // The calendar tab shows it on the calendar.
  w.MostraCalendario();
  auto* vista = Figlio<CalendarioVista>(&w);
  ASSERT_NE(vista, nullptr);
  ASSERT_TRUE(Attendi([&] { return vista->findChild<QWidget*>("velProblema") != nullptr; }));

  // Connected again from the calendar tab: a wrong password is told and changes nothing.
  QPushButton* collega = vista->findChild<QPushButton*>("velCollegaCalendario");
  ASSERT_NE(collega, nullptr);
  QTest::mouseClick(collega, Qt::LeftButton);
  CollegaCalendarioWindow* d = nullptr;
  ASSERT_TRUE(Attendi([&] { return (d = Visibile<CollegaCalendarioWindow>()) != nullptr; }));
  QPointer<CollegaCalendarioWindow> guardia(d);
  Scrivi(d, "velServer", ProvaProgramma::Radicale().Base() + "/");
  Scrivi(d, "velUtente", p.UtenteCalDav());
  Scrivi(d, "velPassword", "sbagliata");
  QTest::mouseClick(d->findChild<QPushButton*>("velCollega"), Qt::LeftButton);
  ASSERT_TRUE(Attendi([&] { return !d->InCorso() && !d->Stato()->text().isEmpty(); }));
  EXPECT_EQ(d->Stato()->text(), "Utente o password non corretti.");
  EXPECT_EQ(App::Segreti->Leggi(chiave), std::nullopt);
  EXPECT_EQ(DiNome("Lavoro").size(), 1u);

  // The right one: the same calendar syncs again under its key, with nothing lost and no copy.
  Scrivi(d, "velPassword", "parola-programma");
  QTest::mouseClick(d->findChild<QPushButton*>("velCollega"), Qt::LeftButton);
  ASSERT_TRUE(Attendi([&] { return guardia.isNull(); })) << (guardia ? d->Stato()->text().toStdString() : "");
  const auto lavoro = DiNome("Lavoro");
  ASSERT_EQ(lavoro.size(), 1u);
  EXPECT_EQ(lavoro[0].Id, id);
  EXPECT_EQ(lavoro[0].Problema, std::nullopt);
  // Nor does the status line keep it.
  ASSERT_TRUE(Attendi([&] { return !w.TestoStato().contains(QStringLiteral("non è su questo computer")); }))
      << w.TestoStato().toStdString();
  EXPECT_TRUE(App::Segreti->Leggi(chiave).has_value());
  EXPECT_TRUE(ConEvento("Riunione dal server"));
  EXPECT_TRUE(ConEvento("Fatto su questo computer"));
  bool mandato = false;
  for (const auto& ics : p.SuRadicale())
    mandato = mandato || ics.find("Fatto su questo computer") != std::string::npos;
  EXPECT_TRUE(mandato);
}

TEST_F(PrimoUso, ATaskListWithoutItsPasswordSaysSoAndTakesItAgainUnderItsKey) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  auto cal = App::Calendario;
  const std::string base = ProvaProgramma::Radicale().Base() + "/";
  const std::string utente = p.UtenteCalDav();
  auto collega = [&](const std::string& password) {
    return FuoriDallInterfaccia([&] { return cal->CollegaAttivitaCalDavAsync(base, utente, password); });
  };
  auto remoti = [&] {
    std::vector<VelElencoAttivita> v;
    for (auto& e : cal->ElenchiAttivita())
      if (e.Tipo == VelTipoElencoAttivita::CalDav) v.push_back(e);
    return v;
  };
  ASSERT_EQ(collega("parola-programma"), std::nullopt);
  ASSERT_EQ(remoti().size(), 1u);
  const VelElencoAttivita elenco = remoti()[0];
  ASSERT_FALSE(elenco.Account.empty());

  // As a profile restored on another computer has it: the list and its key, not the password.
  App::Segreti->Elimina(elenco.Account);
  (void)FuoriDallInterfaccia([&] { return cal->SincronizzaAttivitaAsync(); });
  ASSERT_TRUE(remoti()[0].Problema.has_value());
  EXPECT_NE(remoti()[0].Problema->find("non è su questo computer"), std::string::npos) << *remoti()[0].Problema;

  // Connected again: the same list under its key, no second one.
  ASSERT_EQ(collega("parola-programma"), std::nullopt);
  const auto dopo = remoti();
  ASSERT_EQ(dopo.size(), 1u);
  EXPECT_EQ(dopo[0].Id, elenco.Id);
  EXPECT_EQ(dopo[0].Problema, std::nullopt);
  EXPECT_TRUE(App::Segreti->Leggi(elenco.Account).has_value());
}

TEST_F(PrimoUso, AFailureStillInForceComesBackWhenTheWindowsAnswerIsTakenAway) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  ASSERT_TRUE(Attendi([&] { return App::Posta->SemaforoGiro.Libero(); }));
  w.Guasto("posta", "Server 127.0.0.1 irraggiungibile.");
  // As a feed that could not be read leaves it: "Leggo il feed…", then nothing.
  w.Stato(QStringLiteral("Leggo il feed…"));
  ASSERT_EQ(w.TestoStato().toStdString(), "Leggo il feed…");
  w.Stato(QString());
  EXPECT_EQ(w.TestoStato().toStdString(), "Server 127.0.0.1 irraggiungibile.");
  // Without a failure the line is simply emptied.
  w.Guasto("posta", std::nullopt);
  w.Stato(QString());
  EXPECT_EQ(w.TestoStato().toStdString(), "");
}

TEST_F(PrimoUso, TheCalendarsArrowsPointToTheirOwnSideInEitherReadingDirection) {
  for (const std::string lingua : {"it", "ar"}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    w.MostraCalendario();
    auto* vista = Figlio<CalendarioVista>(&w);
    ASSERT_NE(vista, nullptr);
    auto* indietro = vista->findChild<QPushButton*>("velIndietro");
    auto* avanti = vista->findChild<QPushButton*>("velAvanti");
    auto* titolo = vista->findChild<QLabel*>("velTitoloPeriodo");
    ASSERT_TRUE(indietro && avanti && titolo);
    const bool indietroADestra = indietro->mapTo(&w, QPoint()).x() > avanti->mapTo(&w, QPoint()).x();
    EXPECT_EQ(indietroADestra, lingua == "ar");
    EXPECT_EQ(indietro->text(), indietroADestra ? "▶" : "◀");
    EXPECT_EQ(avanti->text(), indietroADestra ? "◀" : "▶");
    // And each still does what it says.
    const QString prima = titolo->text();
    QTest::mouseClick(indietro, Qt::LeftButton);
    ASSERT_TRUE(Attendi([&] { return titolo->text() != prima; }));
    QTest::mouseClick(avanti, Qt::LeftButton);
    ASSERT_TRUE(Attendi([&] { return titolo->text() == prima; }));
  }
}

TEST_F(PrimoUso, TheNewsgroupAndChatAccountWindowsCloseWithTheirButtonAndWithEscape) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto apri = [&](const char* voce) {
    QAction* a = w.MenuStrumenti()->findChild<QAction*>(voce);
    ASSERT_NE(a, nullptr) << voce;
    a->trigger();
  };
  struct Caso {
    const char* voce;
    std::function<QWidget*()> aperta;
  };
  const std::vector<Caso> casi = {
      {"velNews", [] { return static_cast<QWidget*>(Visibile<NewsWindow>()); }},
      {"velIrc", [] { return static_cast<QWidget*>(Visibile<IrcWindow>()); }},
      {"velXmpp", [] { return static_cast<QWidget*>(Visibile<XmppWindow>()); }},
  };
  for (const auto& c : casi) {
    for (bool conEsc : {false, true}) {
      apri(c.voce);
      QWidget* f = nullptr;
      ASSERT_TRUE(Attendi([&] { return (f = c.aperta()) != nullptr; })) << c.voce;
      QPointer<QWidget> guardia(f);
      if (conEsc) {
        f->activateWindow();
        QTest::keyClick(f, Qt::Key_Escape);
      } else {
        auto* chiudi = f->findChild<QPushButton*>("velChiudi");
        ASSERT_NE(chiudi, nullptr) << c.voce;
        EXPECT_EQ(chiudi->text(), "Chiudi");
        EXPECT_TRUE(chiudi->isVisibleTo(f));
        QTest::mouseClick(chiudi, Qt::LeftButton);
      }
      // Closed and gone (the windows delete themselves).
      ASSERT_TRUE(Attendi([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return guardia.isNull();
      })) << c.voce << (conEsc ? " Esc" : " Chiudi");
    }
  }
}

TEST_F(PrimoUso, TheConnectCalendarDialogStaysOnTheScreenAndReadsInTheInterfacesDirection) {
  // The screen is lower than the dialog's content (four sections of fields and notes).
  for (const std::string lingua : {"it", "ar"}) {
    SCOPED_TRACE(lingua);
    Programma p(*this, lingua);
    ASSERT_TRUE(p.Avvia());
    MainWindow& w = p.Finestra();
    w.MostraCalendario();
    auto* vista = Figlio<CalendarioVista>(&w);
    ASSERT_NE(vista, nullptr);
    QPushButton* collega = vista->findChild<QPushButton*>("velCollegaCalendario");
    ASSERT_NE(collega, nullptr);
    QTest::mouseClick(collega, Qt::LeftButton);
    CollegaCalendarioWindow* d = nullptr;
    ASSERT_TRUE(Attendi([&] { return (d = Visibile<CollegaCalendarioWindow>()) != nullptr; }));
    QPointer<CollegaCalendarioWindow> guardia(d);
    const QRect area = d->screen()->availableGeometry();
    auto* contenuto = d->findChild<QWidget*>("velContenuto");
    ASSERT_NE(contenuto, nullptr);
    ASSERT_GT(contenuto->sizeHint().height(), area.height()) << "the screen is not lower than the dialog";
    EXPECT_TRUE(area.contains(d->frameGeometry()))
        << d->frameGeometry().x() << "," << d->frameGeometry().y() << " " << d->frameGeometry().width() << "x"
        << d->frameGeometry().height() << " on " << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
    // The first section's field and the close button at the end are both reached.
    auto* google = d->findChild<QLineEdit*>("velGoogle");
    ASSERT_NE(google, nullptr);
    EXPECT_TRUE(area.contains(QRect(google->mapToGlobal(QPoint()), google->size())));
    // Every section's title and note starts where the interface reads, also those opening with a
    // brand name in Latin letters ("Google Calendar", "Nextcloud, iCloud…").
    const auto titoli = d->findChildren<QLabel*>("velTitoloSezione");
    const auto note = d->findChildren<QLabel*>("velNotaSezione");
    ASSERT_EQ(titoli.size(), 4);
    ASSERT_EQ(note.size(), 4);
    for (QLabel* l : titoli + note) {
      const auto [sinistra, destra] = Inchiostro(l);
      SCOPED_TRACE(l->text().toStdString());
      if (lingua == "ar")
        EXPECT_GT(destra, l->width() - 10) << sinistra << ".." << destra << " of " << l->width();
      else
        EXPECT_LT(sinistra, 10) << sinistra << ".." << destra << " of " << l->width();
    }
    auto* chiudi = d->findChild<QPushButton*>("velChiudi");
    ASSERT_NE(chiudi, nullptr);
    auto* scorri = d->findChild<QScrollArea*>("velScorri");
    ASSERT_NE(scorri, nullptr);
    scorri->ensureWidgetVisible(chiudi);
    QCoreApplication::processEvents();
    const QRect bottone(chiudi->mapToGlobal(QPoint()), chiudi->size());
    EXPECT_TRUE(area.contains(bottone)) << bottone.y() << " on " << area.height();
    EXPECT_TRUE(QRect(scorri->viewport()->mapToGlobal(QPoint()), scorri->viewport()->size()).contains(bottone));
    QTest::mouseClick(chiudi, Qt::LeftButton);
    ASSERT_TRUE(Attendi([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return guardia.isNull();
    }));
  }
}

TEST_F(PrimoUso, ADueDatePickerWithoutADateOpensOnThePresentMonth) {
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  w.MostraAttivita();
  auto* vista = Figlio<AttivitaVista>(&w);
  ASSERT_NE(vista, nullptr);
  ASSERT_TRUE(Attendi([&] { return !vista->ElencoCorrente().empty(); }));
  vista->AggiuntaRapida("Pagare la bolletta");
  // The new task is selected and its card shows its due date, none yet.
  QDateEdit* scadenza = nullptr;
  ASSERT_TRUE(Attendi([&] { return (scadenza = vista->findChild<QDateEdit*>("velDataScadenza")) != nullptr; }));
  ASSERT_EQ(scadenza->text(), "—");
  const QDate prima = QDate::currentDate();
  QTest::mouseClick(scadenza, Qt::LeftButton, {}, QPoint(scadenza->width() - 8, scadenza->height() / 2));
  QCalendarWidget* mese = scadenza->calendarWidget();
  ASSERT_TRUE(Attendi([&] { return mese->isVisible(); }));
  const QDate dopo = QDate::currentDate();
  const QDate pagina(mese->yearShown(), mese->monthShown(), 1);
  EXPECT_GE(pagina, QDate(prima.year(), prima.month(), 1)) << pagina.toString(Qt::ISODate).toStdString();
  EXPECT_LE(pagina, QDate(dopo.year(), dopo.month(), 1)) << pagina.toString(Qt::ISODate).toStdString();
  // Still no date until one is chosen.
  EXPECT_EQ(scadenza->text(), "—");
  mese->window()->close();
}

TEST_F(PrimoUso, AFeedThatCanNoLongerBeReadIsReportedNotUpdated) {
  VEL_RICHIEDI_PEER(velpeer::ServerCartella::Disponibile(), "python3 (http.server)");
  const veltest::CartellaTemporanea sito;
  const auto feed = sito.Percorso() / "feed.xml";
  const std::string rss =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Notizie</title><link>http://x/</link>"
      "<item><title>Primo</title><guid>n1</guid><link>http://x/1</link></item></channel></rss>";
  veltest::ScriviFile(feed, rss);
  velpeer::ServerCartella server(sito.Percorso());
  ASSERT_TRUE(server.Pronto());
  Programma p(*this);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  auto posta = App::Posta;
  // The start-up's mail pass says its own line when it ends, which may come after the feeds'
  // lines on a loaded machine and rightly take their place: let it end first.
  ASSERT_TRUE(p.AttendiGiroDiAvvio()) << w.TestoStato().toStdString();
  const auto aggiunto = FuoriDallInterfaccia([&] { return posta->AggiungiFeedAsync(server.Url("/feed.xml"), {}); });
  ASSERT_EQ(aggiunto.Problema, std::nullopt);
  const QColor verde = w.ColorePunto();

  // The feed's address stops answering: the refresh says so, in the failure's colour.
  std::filesystem::remove(feed);
  w.AggiornaNotizie(true);
  ASSERT_TRUE(Attendi([&] { return w.TestoStato().contains(QStringLiteral("Non riesco a raggiungere")); }))
      << w.TestoStato().toStdString();
  EXPECT_TRUE(w.TestoStato().startsWith(QStringLiteral("Notizie: "))) << w.TestoStato().toStdString();
  EXPECT_NE(w.ColorePunto(), verde);

  // Readable again: the update's own line, and the failure is over.
  veltest::ScriviFile(feed, rss);
  w.AggiornaNotizie(true);
  ASSERT_TRUE(Attendi([&] { return w.TestoStato() == QStringLiteral("Feed aggiornati: 0 articoli nuovi."); }))
      << w.TestoStato().toStdString();
  EXPECT_EQ(w.ColorePunto(), verde);
}

}  // namespace primouso_peer_test
