// The three connection dialogs against Radicale (CalDAV calendar, task list, CardDAV book) and a
// published calendar on loopback HTTPS: the texts of the services unchanged, which controls are
// disabled while a connection runs, trimming of addresses and user names (never passwords), and
// the dialog closing on success; and every sign-in button against the fake authorisation server.

#include "ui/account/CollegaWindows.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "foundation/app/VelLingua.h"
#include "engine/posta/VelPosta.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelFornitoreProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/groupware/calservizio/ProvaSinc.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Radicale.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"

namespace CollegaWindowsUiTest {

// In milliseconds, so two minutes. It is only an upper limit: qWaitFor returns as soon as its
// condition holds, so a passing test does not pay for it.
constexpr int kAttesa = 120'000;

// Finds a child by its object name, which therefore belongs to the contract between the dialogs
// and these tests. It uses EXPECT and not ASSERT because ASSERT can only return from void
// functions; a missing control is reported by name and null comes back.
template <class W>
W* Trova(QWidget* w, const char* nome) {
  auto* f = w->findChild<W*>(nome);
  EXPECT_TRUE(f) << nome;
  return f;
}

// Clears first because insert adds at the cursor and keeps the text already there. A field may be
// written twice in one dialog, as the password is when a wrong one is followed by the right one.
void Scrivi(QWidget* w, const char* nome, const QString& testo) {
  auto* c = Trova<QLineEdit>(w, nome);
  c->clear();
  c->insert(testo);
}

// A user of the shared Radicale with one collection of the given kind.
struct UtenteRadicale {
  // The members are initialised in this order, and the order matters: NuovoUtente needs both the
  // server and the password, so utente must stay below them.
  velpeer::RadicaleProva& server = velpeer::RadicaleProva::Condivisa();
  // The spaces at both ends are deliberate: a dialog that trimmed the password would send "parola
  // con spazi" and be refused, so a successful link shows that it went through unchanged.
  std::string password = " parola con spazi ";
  std::string utente = server.NuovoUtente(password, "collega");
  // The client is given the test authority's certificate so that it can verify the loopback server
  // over HTTPS. The lambda is called on the spot because one option has to be set before the
  // client is built.
  WHttp http{[] {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  // Creates a collection with an extended MKCOL, which sets its type and properties in the same
  // request. The path is appended to the user's own root: "lavoro/" gives Base/utente/lavoro/. The
  // fragment in tipo enters the body as it is, so it must be well-formed XML.
  void Collezione(const std::string& percorso, const std::string& tipo) {
    WHttpRichiesta r;
    r.Metodo = "MKCOL";
    r.Url = server.Base() + "/" + utente + "/" + percorso;
    // The prefixes d, c and r declared here are the ones the fragments of Calendario and Rubrica
    // rely on; renaming one means changing those too.
    r.Corpo = R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:r="urn:ietf:params:xml:ns:carddav"><d:set><d:prop>)" +
              tipo + "</d:prop></d:set></d:mkcol>";
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, password)},
                      {"Content-Type", "application/xml"}};
    // A failed ASSERT leaves only this helper, not the test that called it: the failure is
    // recorded and the test goes on without the collection.
    ASSERT_EQ(http.Esegui(r).Stato, 201);
  }
  // The component decides what the collection is used as: the tests pass VEVENT for a calendar and
  // VTODO for a task list. The path doubles as the display name, final slash included.
  void Calendario(const std::string& percorso, const std::string& componente) {
    Collezione(percorso, "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>" + percorso +
                             "</d:displayname><c:supported-calendar-component-set><c:comp name=\"" + componente +
                             "\"/></c:supported-calendar-component-set>");
  }
  void Rubrica(const std::string& percorso) {
    Collezione(percorso, "<d:resourcetype><d:collection/><r:addressbook/></d:resourcetype><d:displayname>Rubrica</d:displayname>");
  }
};

}  // namespace CollegaWindowsUiTest

// Gives each test an empty calendar store in its own temporary folder, with secrets held in
// memory, and a worker for the dialogs' jobs. The tests press buttons as a user would, then look
// at the dialog and at the store to see what the job did.
class CollegaWindowsRadicale : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
    // Comes before any dialog is built, since Qt needs its application object before the first
    // widget.
    VelUiApp();
    cal_ = std::make_unique<VelCalendario>(dir_.Percorso() / "calendario", &segreti_);
    // The two empty options stand where the sign-in test passes its provider descriptions: the
    // tests of this fixture connect with user and password or by subscription address only.
    cal_->ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
  }
  // Each comparison adds 0 or 1. Counting by type lets the tests ignore calendars of other kinds
  // already in the store.
  size_t Calendari(VelTipoCalendario tipo) {
    size_t n = 0;
    for (const auto& c : cal_->Calendari()) n += c.Tipo == tipo;
    return n;
  }

  // Members are destroyed from the last to the first: the worker goes before the calendar it works
  // on, the calendar before the secrets it was given a pointer to, and the folder last.
  veltest::CartellaTemporanea dir_;
  velcalsinc::SegretiMemoria segreti_;
  std::unique_ptr<VelCalendario> cal_;
  VelWorker worker_{2};
};

// Takes the calendar dialog through a refused address, a refused password and a successful link in
// the same window, then through a subscription in a second one. The failures come first because a
// success destroys the dialog.
TEST_F(CollegaWindowsRadicale, CalendarioCalDavEAbbonamento) {
  using namespace CollegaWindowsUiTest;
  UtenteRadicale u;
  u.Calendario("lavoro/", "VEVENT");
  // Only the exact path is served and anything else gets 404, so an address altered on its way
  // from the field would make the subscription fail.
  velpeer::ServerHttps ics([](const velpeer::RichiestaHttp& r) -> velpeer::RispostaHttp {
    if (r.Percorso() != "/festivita.ics") return {404, {}, ""};
    return {200,
            {{"Content-Type", "text/calendar"}},
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:f1\r\nDTSTAMP:20260101T000000Z\r\n"
            "DTSTART;VALUE=DATE:20261225\r\nSUMMARY:Natale\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"};
  });

  // The QPointer turns null when the dialog is destroyed. That is how the tests notice that it has
  // closed, and why none of them deletes it.
  QPointer<CollegaCalendarioWindow> d = CollegaCalendarioWindow::Apri(nullptr, *cal_, worker_);
  EXPECT_EQ(d->windowTitle(), "Collega un calendario · Velastro");
  EXPECT_EQ(d->width(), 560);
  // With no name given, findChild returns the first label it meets, so the heading has to come
  // before the other labels.
  EXPECT_TRUE(d->findChild<QLabel*>()->text() == "COLLEGA UN CALENDARIO");
  EXPECT_EQ(Trova<QPushButton>(d, "velAccediMicrosoft")->text(), "Accedi con Microsoft");
  EXPECT_EQ(Trova<QLineEdit>(d, "velPassword")->echoMode(), QLineEdit::Password);

  // A subscription address with another scheme: the service's text, the dialog stays.
  Scrivi(d, "velIcs", "ftp://esempio.test/festivita.ics");
  Scrivi(d, "velNomeCalendario", "Festività");
  QTest::mouseClick(Trova<QPushButton>(d, "velAbbonati"), Qt::LeftButton);
  // This and the checks down to the wait must follow the click directly: qWaitFor runs the event
  // loop, after which the finished job has replaced the text and given the buttons back.
  EXPECT_EQ(d->Stato()->text(), "Verifica della connessione…");
  // While the job runs every connect button is disabled (one press links once); fields stay.
  for (const char* b : {"velAccediGoogle", "velAccediMicrosoft", "velCollega", "velAbbonati"})
    EXPECT_FALSE(Trova<QPushButton>(d, b)->isEnabled()) << b;
  EXPECT_TRUE(Trova<QLineEdit>(d, "velServer")->isEnabled());
  EXPECT_TRUE(Trova<QPushButton>(d, "velChiudi")->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d->InCorso(); }, kAttesa));
  EXPECT_EQ(d->Stato()->text(), "Indirizzo non valido (serve http, https o webcal).");
  EXPECT_TRUE(Trova<QPushButton>(d, "velAbbonati")->isEnabled());
  EXPECT_EQ(Trova<QLineEdit>(d, "velIcs")->text(), "ftp://esempio.test/festivita.ics");  // kept for correction

  // A wrong password: the service's text unchanged.
  Scrivi(d, "velServer", QString::fromStdString("  " + u.server.Base() + "/  "));
  // The user name is padded with a space and a tab. Only the password is really wrong, so the
  // refusal below also shows that server and user were trimmed.
  Scrivi(d, "velUtente", QString::fromStdString(" " + u.utente + "\t"));
  Scrivi(d, "velPassword", "sbagliata");
  QTest::mouseClick(Trova<QPushButton>(d, "velCollega"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d->InCorso(); }, kAttesa));
  EXPECT_EQ(d->Stato()->text(), "Utente o password non corretti.");
  EXPECT_EQ(Calendari(VelTipoCalendario::CalDav), 0u);

  // Server and user trimmed, the password with its spaces: linked, and the dialog closes.
  Scrivi(d, "velPassword", QString::fromStdString(u.password));
  // Only the password was rewritten: server and user still hold their surrounding spaces from the
  // failed attempt.
  QTest::mouseClick(Trova<QPushButton>(d, "velCollega"), Qt::LeftButton);
  // The text after << is built only if the wait fails, when d still points to a dialog; it then
  // shows why the dialog stayed open.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa)) << d->Stato()->text().toStdString();
  EXPECT_EQ(Calendari(VelTipoCalendario::CalDav), 1u);

  d = CollegaCalendarioWindow::Apri(nullptr, *cal_, worker_);
  Scrivi(d, "velIcs", QString::fromStdString(" " + ics.Url("/festivita.ics") + " "));
  // The spaces must be gone from the stored name, because the search below compares it with
  // "Festività" exactly.
  Scrivi(d, "velNomeCalendario", " Festività ");
  QTest::mouseClick(Trova<QPushButton>(d, "velAbbonati"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa)) << d->Stato()->text().toStdString();
  bool trovato = false;
  for (const auto& c : cal_->Calendari()) trovato = trovato || c.Nome == "Festività";
  EXPECT_TRUE(trovato);
}

// The same kind of server and login as for calendars, but with a VTODO collection. Unlike the
// other two dialogs, this one also locks its fields while it works.
TEST_F(CollegaWindowsRadicale, ElencoDiAttivitaCalDav) {
  using namespace CollegaWindowsUiTest;
  UtenteRadicale u;
  u.Calendario("compiti/", "VTODO");
  QPointer<CollegaAttivitaWindow> d = CollegaAttivitaWindow::Apri(nullptr, *cal_, worker_);
  EXPECT_EQ(d->windowTitle(), "Collega un elenco… · Velastro");
  EXPECT_EQ(d->width(), 540);
  Scrivi(d, "velServer", QString::fromStdString(" " + u.server.Base() + "/ "));
  Scrivi(d, "velUtente", QString::fromStdString(" " + u.utente + " "));
  Scrivi(d, "velPassword", QString::fromStdString(u.password));
  // Counted before the click, so that the final check is on the difference and does not depend on
  // lists the store already had.
  const size_t prima = cal_->ElenchiAttivita().size();
  QTest::mouseClick(Trova<QPushButton>(d, "velCollega"), Qt::LeftButton);
  EXPECT_EQ(d->Stato()->text(), "Verifica della connessione…");
  // Nothing can be pressed or changed while the list is linked.
  for (const char* b : {"velAccediMicrosoft", "velCollega"}) EXPECT_FALSE(Trova<QPushButton>(d, b)->isEnabled()) << b;
  for (const char* c : {"velMicrosoft", "velServer", "velUtente", "velPassword"})
    EXPECT_FALSE(Trova<QLineEdit>(d, c)->isEnabled()) << c;
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa)) << d->Stato()->text().toStdString();
  EXPECT_EQ(cal_->ElenchiAttivita().size(), prima + 1);
}

// Links a CardDAV book through the mail engine instead of the calendar store: first with no
// engine, then with a wrong password, then with the right one in the same dialog.
TEST_F(CollegaWindowsRadicale, RubricaCardDav) {
  using namespace CollegaWindowsUiTest;
  UtenteRadicale u;
  u.Rubrica("contatti/");
  velpostaprova::Profilo profilo;
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  // The address book requests get a client of their own that knows the test authority; without it
  // the engine could not verify the loopback server.
  o.HttpRubriche = std::make_shared<WHttp>(h);
  auto posta = profilo.Apri(o);

  // Without the mail engine the buttons do nothing.
  {
    // Built on the stack and not through Apri, so its life ends with this block and it cannot be
    // confused with the dialog opened next.
    CollegaRubricaWindow senza(nullptr, nullptr, worker_);
    Scrivi(&senza, "velServer", QString::fromStdString(u.server.Base()));
    QTest::mouseClick(Trova<QPushButton>(&senza, "velCollega"), Qt::LeftButton);
    EXPECT_FALSE(senza.InCorso());
    EXPECT_EQ(senza.Stato()->text(), "");
  }
  QPointer<CollegaRubricaWindow> d = CollegaRubricaWindow::Apri(nullptr, posta.get(), worker_);
  EXPECT_EQ(d->windowTitle(), "Collega una rubrica · Velastro");
  EXPECT_EQ(Trova<QPushButton>(d, "velAccediGoogle")->text(), "Accedi con Google");
  Scrivi(d, "velServer", QString::fromStdString(" " + u.server.Base() + " "));
  Scrivi(d, "velUtente", QString::fromStdString(u.utente + " "));
  Scrivi(d, "velPassword", "sbagliata");
  QTest::mouseClick(Trova<QPushButton>(d, "velCollega"), Qt::LeftButton);
  // Only the three connect buttons are disabled; the fields stay editable.
  for (const char* b : {"velAccediGoogle", "velAccediMicrosoft", "velCollega"})
    EXPECT_FALSE(Trova<QPushButton>(d, b)->isEnabled()) << b;
  EXPECT_TRUE(Trova<QLineEdit>(d, "velServer")->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !d->InCorso(); }, kAttesa));
  // The message names the host alone, "localhost", taken from the typed address without scheme or
  // port.
  EXPECT_EQ(d->Stato()->text(), "localhost ha rifiutato l'accesso: controlla utente e password.");
  Scrivi(d, "velPassword", QString::fromStdString(u.password));
  QTest::mouseClick(Trova<QPushButton>(d, "velCollega"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa)) << d->Stato()->text().toStdString();
  EXPECT_EQ(posta->RubricheCollegate().size(), 1u);
}

// Closes the dialog while its connection is still pending: the link must be completed all the
// same, and the late result must not reach the destroyed window.
TEST_F(CollegaWindowsRadicale, ChiusuraDuranteIlLavoroNonRiceveNulla) {
  using namespace CollegaWindowsUiTest;
  UtenteRadicale u;
  u.Calendario("casa/", "VEVENT");
  QPointer<CollegaCalendarioWindow> d = CollegaCalendarioWindow::Apri(nullptr, *cal_, worker_);
  Scrivi(d, "velServer", QString::fromStdString(u.server.Base() + "/"));
  Scrivi(d, "velUtente", QString::fromStdString(u.utente));
  Scrivi(d, "velPassword", QString::fromStdString(u.password));
  QTest::mouseClick(Trova<QPushButton>(d, "velCollega"), Qt::LeftButton);
  // Sent with no wait after the click, so the job's result cannot have been handled by the dialog
  // yet.
  QTest::keyClick(d, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa));
  // The service finishes the connection on its own (waited for: the job may not have started yet
  // when the dialog closed, and disposing the runner would drop it unrun).
  EXPECT_TRUE(QTest::qWaitFor([&] { return Calendari(VelTipoCalendario::CalDav) == 1u; }, kAttesa));
  worker_.Dispose();
  // Runs the event loop once more after the worker has stopped: anything still queued for the
  // closed dialog would be delivered here. The count below must then still be one.
  QTest::qWait(0);
  EXPECT_EQ(Calendari(VelTipoCalendario::CalDav), 1u);
}

// The sign-in buttons of the three dialogs against the fake authorisation server: the typed address
// goes trimmed as the sign-in hint; a sign-in that grants no lasting access shows the service's own
// text and gives the buttons back; a granted one links the address book and closes the dialog.
TEST(CollegaWindowsAccesso, PulsantiDiAccessoControIlFornitoreFinto) {
  using namespace CollegaWindowsUiTest;
  VelUiApp();
  velfornitoreprova::Fornitore fornitore;
  // Stands in for the contacts service with a single person. The count of one contact at the end
  // of the test comes from this answer.
  velpeer::ServerHttps persone([](const velpeer::RichiestaHttp& r) -> velpeer::RispostaHttp {
    if (r.Percorso() != "/v1/people/me/connections") return {404, {}, ""};
    return {200,
            {{"Content-Type", "application/json"}},
            R"({"connections":[{"resourceName":"people/1","names":[{"displayName":"Anna Verdi"}],)"
            R"("emailAddresses":[{"value":"anna@esempio.test"}]}]})"};
  });
  veltest::CartellaTemporanea dir;
  velcalsinc::SegretiMemoria segreti;
  VelCalendario cal(dir.Percorso() / "calendario", &segreti);
  // Both descriptions come from the same fake provider, so the Google and the Microsoft buttons
  // end at one server and can share the checks below.
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, fornitore.Descrizione(), fornitore.Descrizione(),
                                                 velcalsinc::OpzioniRemote()));
  // Replaces the opening of a real browser with the fake provider's function. The task lists have
  // a separate hook, which needs the same replacement.
  cal.ApriBrowser = fornitore.Opzioni().ApriBrowser;
  cal.ApriBrowserToDo = cal.ApriBrowser;
  velpostaprova::Profilo profilo;
  auto opzioni = fornitore.Opzioni();
  // The address book requests use the provider's client too; this has to be set before the options
  // are moved into the engine.
  opzioni.HttpRubriche = opzioni.Http;
  auto posta = profilo.Apri(std::move(opzioni));
  // The engine's requests are sent to the local server: "/v1" followed by "/people/me/connections"
  // is the one path it answers.
  posta->RadicePeople = persone.Url("/v1");
  VelWorker worker{2};

  // The second argument is left empty here and is "rinnovo-2" in the granted case below: without
  // it the dialogs report that no lasting access was given.
  fornitore.ImpostaCodice(velfornitoreprova::Token("accesso-1", std::nullopt));
  const std::string google = "Google non ha concesso l'accesso permanente: riprova.";
  const std::string microsoft = "Microsoft non ha concesso l'accesso permanente: riprova.";
  // atteso is a reference, so the two strings above must outlive the table.
  struct Caso {
    int dialogo;  // 0 calendars, 1 task lists, 2 address books
    const char* campo;
    const char* pulsante;
    const std::string& atteso;
  };
  // Five cases and not six, because the task-list dialog has no Google sign-in.
  const Caso casi[] = {{0, "velGoogle", "velAccediGoogle", google},
                       {0, "velMicrosoft", "velAccediMicrosoft", microsoft},
                       {1, "velMicrosoft", "velAccediMicrosoft", microsoft},
                       {2, "velGoogle", "velAccediGoogle", google},
                       {2, "velMicrosoft", "velAccediMicrosoft", microsoft}};
  for (const auto& c : casi) {
    SCOPED_TRACE(std::to_string(c.dialogo) + " " + c.pulsante);
    // Held through the common base class, so that one loop body can drive all three dialogs.
    QPointer<VelCollegaDialogo> d;
    if (c.dialogo == 0) d = CollegaCalendarioWindow::Apri(nullptr, cal, worker);
    if (c.dialogo == 1) d = CollegaAttivitaWindow::Apri(nullptr, cal, worker);
    if (c.dialogo == 2) d = CollegaRubricaWindow::Apri(nullptr, posta.get(), worker);
    Scrivi(d, c.campo, "  anna@esempio.test\t");
    QTest::mouseClick(Trova<QPushButton>(d, c.pulsante), Qt::LeftButton);
    EXPECT_EQ(d->Stato()->text(), "Completa l'accesso nella finestra del browser che si è aperta…");
    // Searched by prefix instead of by name because the dialogs differ: the calendar and address
    // book ones have two such buttons, the task-list one has only Microsoft's.
    for (auto* b : d->findChildren<QPushButton*>()) {
      if (b->objectName().startsWith("velAccedi")) {
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
      }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->InCorso(); }, kAttesa));
    // The simulated browser is waited for before the parameters it brought to the server are read.
    fornitore.AttendiBrowser();
    EXPECT_EQ(d->Stato()->text().toStdString(), c.atteso);
    EXPECT_EQ(fornitore.ParametriAutorizzazione()["login_hint"], "anna@esempio.test");
    EXPECT_TRUE(Trova<QPushButton>(d, c.pulsante)->isEnabled());
    // A failed sign-in leaves the dialog open, so it is closed by hand and its destruction waited
    // for before the next case opens another.
    d->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa));
  }
  EXPECT_EQ(cal.Calendari().size(), 1u);  // the local one only
  EXPECT_TRUE(posta->RubricheCollegate().empty());

  // Granted: the address book is linked and the dialog closes.
  fornitore.ImpostaCodice(velfornitoreprova::Token("accesso-2", "rinnovo-2"));
  QPointer<VelCollegaDialogo> d = CollegaRubricaWindow::Apri(nullptr, posta.get(), worker);
  Scrivi(d, "velGoogle", " anna@esempio.test ");
  QTest::mouseClick(Trova<QPushButton>(d, "velAccediGoogle"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, kAttesa)) << d->Stato()->text().toStdString();
  fornitore.AttendiBrowser();
  ASSERT_EQ(posta->RubricheCollegate().size(), 1u);
  // The name joins the provider and the address as trimmed: the field held a space on either side.
  EXPECT_EQ(posta->RubricheCollegate()[0].Nome, "Google · anna@esempio.test");
  EXPECT_EQ(posta->Contatti().size(), 1u);
  worker.Dispose();
}

// The example addresses of the empty fields are texts of the interface language like any other.
TEST(CollegaWindowsAccesso, EsempiNellaLinguaDellInterfaccia) {
  using namespace CollegaWindowsUiTest;
  VelUiApp();
  veltest::CartellaTemporanea dir;
  velcalsinc::SegretiMemoria segreti;
  VelCalendario cal(dir.Percorso() / "calendario", &segreti);
  VelWorker worker{1};
  struct Caso {
    const char* lingua;
    const char* campo;
    const char* atteso;
  } casi[] = {{"en", "velGoogle", "name@gmail.com"},
              {"en", "velServer", "https://cloud.example.com/remote.php/dav"},
              {"en", "velMicrosoft", "name@example.com \xC2\xB7 name@outlook.com"},
              {"fr", "velGoogle", "nom@gmail.com"},
              {"it", "velServer", "https://cloud.esempio.it/remote.php/dav"}};
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(c.lingua) + " " + c.campo);
    // Set before the dialogs are built, and new ones are built for each case, so the check covers
    // texts chosen at construction and not a change of language in an open window.
    VelLingua::Imposta(c.lingua);
    for (int dialogo = 0; dialogo < 3; ++dialogo) {
      // Constructed directly and never shown: the placeholders can be read without opening the
      // window, and each dialog is destroyed at the end of its pass.
      std::unique_ptr<VelCollegaDialogo> d;
      if (dialogo == 0) d = std::make_unique<CollegaCalendarioWindow>(nullptr, cal, worker);
      if (dialogo == 1) d = std::make_unique<CollegaAttivitaWindow>(nullptr, cal, worker);
      // No mail engine is needed, since nothing is pressed here.
      if (dialogo == 2) d = std::make_unique<CollegaRubricaWindow>(nullptr, nullptr, worker);
      // The task-list dialog has no Google field.
      if (auto* e = d->findChild<QLineEdit*>(c.campo)) EXPECT_EQ(e->placeholderText().toStdString(), c.atteso);
      else EXPECT_TRUE(dialogo == 1 && std::string(c.campo) == "velGoogle") << dialogo;
    }
  }
  // The language belongs to the whole process and the other tests compare Italian texts, so it is
  // put back. The loop uses only EXPECT, so a failed case still reaches this line.
  VelLingua::Imposta("it");
  worker.Dispose();
}
