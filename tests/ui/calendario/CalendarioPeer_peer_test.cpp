// The calendar windows against real peers: reminder pop-ups on an X server (Xvfb) under a real
// window manager (openbox), which decides activation and frames; and the calendar and tasks tabs
// over Radicale on loopback (a CalDAV calendar and task list) and a loopback .ics subscription,
// with every change checked in the server's own storage.
//
// The X server and the window manager are started before the program's one application object,
// which then runs on the xcb platform; without them the program runs offscreen and the pop-up test
// is skipped (it fails with VELASTRO_PEERS_REQUIRED=1).

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "groupware/calremoto/WCalRemoto.h"
#include "tests/groupware/calservizio/ProvaSinc.h"
#include "tests/peers/Peer.h"
#include "tests/peers/Radicale.h"
#include "tests/peers/SchermoX.h"
#include "tests/peers/ServerHttps.h"
#include "tests/ui/calendario/ProvaCalendarioUi.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/calendario/PromemoriaWindow.h"

namespace calendariopeertest {

namespace fs = std::filesystem;
using velcaluiprova::Attendi;
using velcaluiprova::L;
using velcaluiprova::Mouse;

// Xvfb and openbox for the whole program, started before the application object exists.
class SchermoX : public ::testing::Environment {
 public:
  // Static, so a test can ask whether the screen came up without holding the environment object.
  // It stays false when SetUp returns early.
  static inline bool Pronto = false;

  // Runs before the first test, and so before VelUiApp() is called there. Qt reads QT_QPA_PLATFORM
  // when the application object is constructed, so setting it later would have no effect. If the
  // screen is not ready, both variables are left as they were.
  void SetUp() override {
    schermo_ = std::make_unique<velpeer::SchermoX>(dir_.Percorso());
    if (!schermo_->Pronto()) return;
    setenv("DISPLAY", schermo_->Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    Pronto = true;
  }

 private:
  // Declared before schermo_ and therefore destroyed after it, so the directory outlives the
  // screen object that was given its path.
  veltest::CartellaTemporanea dir_;
  std::unique_ptr<velpeer::SchermoX> schermo_;
};

// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const Schermo = ::testing::AddGlobalTestEnvironment(new SchermoX);

TEST(PromemoriaSchermo, PopUpsStackAboveEachOtherAndLeaveTheFocusAlone) {
  VEL_RICHIEDI_PEER(SchermoX::Pronto, "Xvfb and openbox");
  VelUiApp();
  WOrologioFinto orologio(WTempo::UtcDaLocale(L(2026, 3, 2, 10, 0)));
  QWidget principale;
  auto* campo = new QLineEdit(&principale);
  auto* l = new QVBoxLayout(&principale);
  l->addWidget(campo);
  principale.resize(400, 200);
  principale.show();
  // An activation asked for before the window manager has taken the window in is dropped (it
  // names a window the manager does not know yet), and a loaded machine maps late: ask once the
  // window is mapped and framed, then wait for the activation itself.
  ASSERT_TRUE(Attendi([&] {
    // windowHandle() is null until the native window exists, so it is tested first. The frame
    // differs from the client area only once the window manager has added its borders.
    return principale.windowHandle() && principale.windowHandle()->isExposed() &&
           principale.frameGeometry() != principale.geometry();
  }));
  principale.activateWindow();
  campo->setFocus();
  ASSERT_TRUE(Attendi([&] { return principale.isActiveWindow() && campo->hasFocus(); }));

  // QPointer turns null if a window is deleted, so closing one cannot leave a dangling pointer in
  // the list.
  std::vector<QPointer<PromemoriaWindow>> finestre;
  for (int i = 0; i < 3; ++i) {
    VelPromemoria p;
    p.Occorrenza.Titolo = "Evento " + std::to_string(i);
    p.Occorrenza.Inizio = L(2026, 3, 2, 10, 30);
    finestre.emplace_back(new PromemoriaWindow(p, {}, {}, orologio));
    finestre.back()->show();
  }
  // Let the window manager map and frame them.
  ASSERT_TRUE(Attendi([&] {
    // The stacking below is measured on outer frames, so a window that has no frame yet would give
    // misleading positions.
    for (auto& f : finestre)
      if (!f->isVisible() || f->frameGeometry() == f->geometry()) return false;
    return true;
  }));
  // The window manager answers each move in its own time, and a loaded machine late: wait for the
  // stack to settle where it belongs, then check it.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::bottom() is the last row inside the rectangle, hence the extra 1. If the first frame
  // has top 684, the next must have bottom 684 - 1 - 8 = 675, which leaves rows 676 to 683, eight
  // pixels, free between them.
  const auto impilate = [&] {
    const QRect a = finestre[0]->frameGeometry(), b = finestre[1]->frameGeometry(), c = finestre[2]->frameGeometry();
    return a.right() == area.right() - 16 && a.bottom() == area.bottom() - 16 && b.bottom() == a.top() - 1 - 8 &&
           c.bottom() == b.top() - 1 - 8;
  };
  // The result is dropped on purpose: after a timeout the expectations below still run and report
  // which edge is off.
  Attendi(impilate);
  EXPECT_EQ(QApplication::activeWindow(), &principale) << "a pop-up never takes the activation";
  EXPECT_TRUE(campo->hasFocus());

  const QRect f0 = finestre[0]->frameGeometry(), f1 = finestre[1]->frameGeometry(), f2 = finestre[2]->frameGeometry();
  EXPECT_EQ(f0.right(), area.right() - 16);
  EXPECT_EQ(f0.bottom(), area.bottom() - 16);
  EXPECT_EQ(f1.bottom(), f0.top() - 1 - 8) << "8 pixels between neighbours";
  // The lambda is called on the spot, but GoogleTest evaluates a streamed message only when the
  // check fails, so the listing of frames and client areas costs nothing on success.
  EXPECT_EQ(f2.bottom(), f1.top() - 1 - 8) << [&] {
    std::string t;
    for (auto& f : finestre) {
      const QRect a = f->frameGeometry(), g = f->geometry();
      t += " frame " + std::to_string(a.x()) + "," + std::to_string(a.y()) + " " + std::to_string(a.width()) + "x" +
           std::to_string(a.height()) + " client " + std::to_string(g.x()) + "," + std::to_string(g.y()) + " " +
           std::to_string(g.width()) + "x" + std::to_string(g.height()) + ";";
    }
    return t;
  }();
  for (auto& f : finestre) f->close();
}

// ---- Radicale ----

class CalendarioRadicale : public ::testing::Test {
 protected:
  // Each test gets a new user on the one shared server, so collections with the same name in
  // different tests do not meet. The remote side is installed in cal_ before any test connects an
  // account.
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
    std::string verifica;
    // Having the interpreter is not enough: the helper script needs the caldav module, so
    // importing it is tried here and a failure is treated as a missing peer.
    VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import caldav"}, &verifica) == 0, "python3-caldav");
    VelUiApp();
    auto& s = velpeer::RadicaleProva::Condivisa();
    password_ = "parola-ui";
    utente_ = s.NuovoUtente(password_, "calui");
    base_ = s.Base();
    cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", &segreti_, orologio_);
    cal_->ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
    contesto_ = std::make_unique<VelContestoCalendario>(
        VelContestoCalendario{*cal_, worker_, orologio_, nullptr, {}, {}, {}});
  }
  // The window goes first and takes the calendar view, its child, with it; then the worker is shut
  // down, and last the objects queued with deleteLater are really deleted, since no event loop
  // runs after the test to do it. finestra_ is null in a test that opens no calendar view.
  void TearDown() override {
    if (finestra_) finestra_.reset();
    worker_.Dispose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Prepares collections and events on the server from outside the program, by passing a JSON list
  // of actions to a script. A failed ASSERT here leaves only this helper, not the calling test,
  // and prints the script's output.
  void Python(const std::string& azioni) {
    std::string uscita;
    auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
    ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", script.string(), base_ + "/", utente_, password_,
                               velpeer::CaProva::Condivisa().Ca.string(), azioni},
                              &uscita),
              0)
        << uscita;
  }
  // The resources Radicale stores for one of the user's collections.
  std::vector<std::string> SulServer(const std::string& collezione) {
    // Reads the server's files directly, so the check does not depend on the program's own CalDAV
    // code. A collection folder that does not exist gives an empty list, and files other than .ics
    // are skipped.
    std::vector<std::string> v;
    const fs::path d = velpeer::RadicaleProva::Condivisa().Archivio() / "collection-root" / utente_ / collezione;
    if (!fs::exists(d)) return v;
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().extension() == ".ics") v.push_back(veltest::LeggiFile(e.path()));
    return v;
  }
  // Plain text search that returns a copy of the first resource containing the text. iCalendar
  // folds lines longer than 75 octets, so the text looked for should be short enough to stay on
  // one line.
  std::optional<std::string> Risorsa(const std::string& collezione, const std::string& testo) {
    for (auto& r : SulServer(collezione))
      if (r.find(testo) != std::string::npos) return r;
    return std::nullopt;
  }
  // Gives the first CalDAV calendar, or an empty string when no account is connected; the caller
  // has to check for that.
  std::string CalDav() {
    for (const auto& v : cal_->Calendari())
      if (v.Tipo == VelTipoCalendario::CalDav) return v.Id;
    return "";
  }
  // The window owns the view through the parent link, so vista_ is a plain pointer valid only
  // while finestra_ lives. This does not wait for a draw; Chip does that.
  CalendarioVista* Vista() {
    finestra_ = std::make_unique<QWidget>();
    vista_ = new CalendarioVista(*contesto_, finestra_.get());
    vista_->EditorAperto = [this](EventoWindow* w) { editor_ = w; };
    auto* l = new QVBoxLayout(finestra_.get());
    l->addWidget(vista_);
    finestra_->resize(1200, 800);
    finestra_->show();
    return vista_;
  }
  VelChipEvento* Chip(const std::string& titolo) {
    VelChipEvento* c = nullptr;
    Attendi([&] {
      // Cleared at each attempt because a redraw can replace the chips: a pointer kept from an
      // earlier pass might belong to a deleted widget.
      c = nullptr;
      for (QWidget* w : vista_->Contenuto() ? vista_->Contenuto()->findChildren<QWidget*>() : QList<QWidget*>())
        if (auto* x = dynamic_cast<VelChipEvento*>(w); x && x->Occorrenza().Titolo == titolo) c = x;
      // A chip that exists may not be laid out yet. Its coordinates are used for mouse events at x
      // = 5, so it needs a real width and a column with a real width as well.
      return c && c->isVisible() && c->width() >= 10 && c->parentWidget()->width() > 0;
    });
    return c;
  }
  // Columns count from Monday as 0, so with the clock on 2 March index 3 is Thursday 5 March.
  PannelloGiorno* Colonna(int i) {
    for (QWidget* w : vista_->Contenuto()->findChildren<QWidget*>())
      if (auto* p = dynamic_cast<PannelloGiorno*>(w); p && p->property("velIndice").toInt() == i) return p;
    return nullptr;
  }

  // These members are declared in the order they are needed: cal_ is built from dir_, segreti_ and
  // orologio_, and is destroyed before them.
  WOrologioFinto orologio_{WTempo::UtcDaLocale(L(2026, 3, 2, 10, 0))};
  veltest::CartellaTemporanea dir_;
  velcalsinc::SegretiMemoria segreti_;
  std::unique_ptr<VelCalendario> cal_;
  VelWorker worker_{2};
  std::unique_ptr<VelContestoCalendario> contesto_;
  std::unique_ptr<QWidget> finestra_;
  CalendarioVista* vista_ = nullptr;
  QPointer<EventoWindow> editor_;
  std::string utente_, password_, base_;
};

TEST_F(CalendarioRadicale, CreateMoveEditAndDeleteReachTheServer) {
  Python(R"([{"crea":"lavoro","nome":"Lavoro","comp":["VEVENT"]},)"
         R"({"evento":"lavoro","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:ev-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260303T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Uno\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"}])");
  ASSERT_EQ(cal_->CollegaCalDavAsync(base_ + "/", utente_, password_), std::nullopt);
  const std::string id = CalDav();
  ASSERT_FALSE(id.empty());
  Vista();

  // Move: Tuesday 10:00 (Rome) dragged to Thursday at the same time.
  VelChipEvento* c = Chip("Uno");
  ASSERT_TRUE(c);
  const QPoint presa = c->mapToGlobal(QPoint(5, 1));
  // The x comes from Thursday's column, while the y is the height of the grip measured in
  // Tuesday's column. Keeping that height keeps the time of day, so only the date changes.
  const QPoint arrivo = Colonna(3)->mapToGlobal(QPoint(10, Colonna(1)->mapFromGlobal(presa).y()));
  Mouse(c, QEvent::MouseButtonPress, presa, Qt::LeftButton, Qt::LeftButton);
  Mouse(c, QEvent::MouseMove, arrivo, Qt::NoButton, Qt::LeftButton);
  Mouse(c, QEvent::MouseButtonRelease, arrivo, Qt::LeftButton, Qt::NoButton);
  // The drop is stored in the background. Synchronising before the local calendar holds the new
  // date would upload nothing.
  ASSERT_TRUE(Attendi([&] { return !cal_->Occorrenze(L(2026, 3, 5), L(2026, 3, 6), true).empty(); }));
  cal_->SincronizzaCalDavAsync();
  auto r = Risorsa("lavoro", "UID:ev-1");
  ASSERT_TRUE(r);
  // Only the date is compared, so the check holds whether the time is written in UTC or in local
  // time: 10:00 in Rome falls on the same day in both.
  EXPECT_NE(r->find("20260305T"), std::string::npos) << *r;

  // Create in the CalDAV calendar through the editor.
  vista_->NuovoEvento(L(2026, 3, 6, 15), false);
  ASSERT_TRUE(Attendi([&] { return !editor_.isNull(); }));
  editor_->findChild<QLineEdit*>("velTitolo")->setText("Dal editor");
  auto* lista = editor_->findChild<QComboBox*>("velCalendario");
  // The calendar is chosen by the id stored with the entry rather than by its position. Without
  // this choice the event might be saved in another calendar and never reach the server.
  lista->setCurrentIndex(lista->findData(QString::fromStdString(id)));
  QPointer<EventoWindow> e = editor_;
  e->Salva();
  // A finished save closes the editor, which may be either hidden or already deleted. The guarded
  // pointer allows both to be checked.
  ASSERT_TRUE(Attendi([&] { return e.isNull() || !e->isVisible(); }));
  cal_->SincronizzaCalDavAsync();
  ASSERT_TRUE(Risorsa("lavoro", "SUMMARY:Dal editor"));

  // Edit, then delete through the editor.
  std::string uid;
  // The Uid was assigned while saving, so it is found again through the title on that day, 6
  // March.
  for (const auto& o : cal_->Occorrenze(L(2026, 3, 6), L(2026, 3, 7), true))
    if (o.Titolo == "Dal editor") uid = o.Uid;
  ASSERT_FALSE(uid.empty());
  // Without clearing it, the wait below could be satisfied by the editor used before instead of
  // the new one.
  editor_.clear();
  EventoWindow::ApriAsync(finestra_.get(), *contesto_, [id, uid](VelCalendario& s) { return s.PerModifica(id, uid, false, 0); },
                          [this](EventoWindow* w) { editor_ = w; });
  ASSERT_TRUE(Attendi([&] { return !editor_.isNull(); }));
  editor_->findChild<QLineEdit*>("velLuogo")->setText("Sala 3");
  e = editor_;
  e->Salva();
  ASSERT_TRUE(Attendi([&] { return e.isNull() || !e->isVisible(); }));
  cal_->SincronizzaCalDavAsync();
  ASSERT_TRUE(Risorsa("lavoro", "LOCATION:Sala 3"));

  editor_.clear();
  EventoWindow::ApriAsync(finestra_.get(), *contesto_, [id, uid](VelCalendario& s) { return s.PerModifica(id, uid, false, 0); },
                          [this](EventoWindow* w) { editor_ = w; });
  ASSERT_TRUE(Attendi([&] { return !editor_.isNull(); }));
  e = editor_;
  e->Elimina();
  QDialog* conferma = nullptr;
  ASSERT_TRUE(Attendi([&] {
    // The confirmation is a child of the editor and opens later, so the search is repeated until a
    // visible dialog turns up.
    for (auto* d : e->findChildren<QDialog*>())
      if (d->isVisible()) conferma = d;
    return conferma != nullptr;
  }));
  for (auto* b : conferma->findChildren<QPushButton*>())
    if (b->text() == "Elimina") b->click();
  ASSERT_TRUE(Attendi([&] { return e.isNull() || !e->isVisible(); }));
  cal_->SincronizzaCalDavAsync();
  EXPECT_FALSE(Risorsa("lavoro", "SUMMARY:Dal editor"));
  // The other event must survive, which shows that the deletion removed one resource and not the
  // collection.
  EXPECT_TRUE(Risorsa("lavoro", "UID:ev-1"));
}

TEST_F(CalendarioRadicale, SubscriptionChipsNeverDrag) {
  velpeer::ServerHttps server([](const velpeer::RichiestaHttp&) {
    return velpeer::RispostaHttp{200, {{"Content-Type", "text/calendar"}},
                        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:fest-1\r\n"
                        "DTSTAMP:20260101T000000Z\r\nDTSTART:20260304T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Festa\r\n"
                        "END:VEVENT\r\nEND:VCALENDAR\r\n"};
  });
  ASSERT_EQ(cal_->AbbonatiAsync("Feste", server.Url("/feste.ics")), std::nullopt);
  Vista();
  VelChipEvento* c = Chip("Festa");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Trascinabile());
  const QPoint presa = c->mapToGlobal(QPoint(5, 1));
  Mouse(c, QEvent::MouseButtonPress, presa, Qt::LeftButton, Qt::LeftButton);
  // Far beyond the drag threshold and over Saturday's column, so only the read-only state can keep
  // the chip from dragging. No release is sent: the press alone has to open the event.
  Mouse(c, QEvent::MouseMove, Colonna(5)->mapToGlobal(QPoint(10, 300)), Qt::NoButton, Qt::LeftButton);
  EXPECT_FALSE(c->Stato().Trascina());
  ASSERT_TRUE(Attendi([&] { return !editor_.isNull(); })) << "the press opens the event";
  EXPECT_TRUE(editor_->Modello().SoloLettura);
  editor_->close();
  EXPECT_EQ(cal_->Occorrenze(L(2026, 3, 4), L(2026, 3, 5), true).size(), 1u);
}

TEST_F(CalendarioRadicale, TaskListSynchronisesQuickAddAndDone) {
  Python(R"([{"crea":"compiti","nome":"Compiti","comp":["VTODO"]}])");
  ASSERT_EQ(cal_->CollegaAttivitaCalDavAsync(base_ + "/", utente_, password_), std::nullopt);
  // A local object, so it is destroyed at the end of the test body, before TearDown disposes of
  // the worker it uses.
  AttivitaVista vista(*contesto_);
  vista.resize(1000, 600);
  vista.show();
  // Choose the remote list.
  ASSERT_TRUE(Attendi([&] { return vista.Elenchi()->count() >= 2; }));
  int remota = -1;
  const auto elenchi = cal_->ElenchiAttivita();
  // The position in the service's list is used as the row in the view. The wait on ElencoCorrente
  // below compares ids, and so confirms that both are in the same order.
  for (size_t i = 0; i < elenchi.size(); ++i)
    if (!VelCalendario::ELocale(elenchi[i])) remota = static_cast<int>(i);
  ASSERT_GE(remota, 0);
  vista.Elenchi()->setCurrentRow(remota);
  ASSERT_TRUE(Attendi([&] { return vista.ElencoCorrente() == elenchi[remota].Id; }));
  vista.AggiuntaRapida("Chiamare l'idraulico");
  ASSERT_TRUE(Attendi([&] { return vista.Scheda().has_value(); }));
  const std::string uid = vista.Scheda()->Uid;
  // The new task must have left the queue before synchronising, or the upload could run without
  // it.
  ASSERT_TRUE(Attendi([&] { return worker_.InCoda() == 0; }));
  cal_->SincronizzaAttivitaAsync();
  ASSERT_TRUE(Risorsa("compiti", "SUMMARY:Chiamare l'idraulico"));
  vista.Spunta(uid, true);
  ASSERT_TRUE(Attendi([&] {
    for (const auto& a : cal_->Attivita(std::nullopt))
      if (a.Uid == uid) return a.Fatta;
    return false;
  }));
  cal_->SincronizzaAttivitaAsync();
  auto r = Risorsa("compiti", "SUMMARY:Chiamare l'idraulico");
  ASSERT_TRUE(r);
  // A done task is written as STATUS:COMPLETED in iCalendar, so this confirms the tick itself and
  // not just a new upload.
  EXPECT_NE(r->find("STATUS:COMPLETED"), std::string::npos) << *r;
}

}  // namespace calendariopeertest
