// The main window as the program composes it (VelCollegaFinestre and the window's own start-up),
// with the network edges pointed at loopback: Google and Microsoft calendars and Microsoft To Do
// connected through the calendar and task views against a fake sign-in and Graph server; events
// and tasks saved in a Radicale calendar reaching the server with no fetch in between; and fetch
// failures shown in the status bar with the warning colour until the next fetch succeeds.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "foundation/app/Testi.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "mail/protocols/imap/WImapClient.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ImapFinto.h"
#include "tests/peers/Radicale.h"
#include "tests/peers/ServerFinto.h"
#include "tests/peers/ServerHttps.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/account/CollegaWindows.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/principale/VelCollegamenti.h"

namespace mainwindowrete_peer_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;
using velprincipaleprova::Attendi;
using velprincipaleprova::Profilo;

std::string Multistatus(const std::string& risposte) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
         R"(xmlns:cs="http://calendarserver.org/ns/">)" +
         risposte + "</d:multistatus>";
}

std::string Risposta(const std::string& href, const std::string& prop) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + prop +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// The sign-in pages and token endpoint of both providers, Graph's calendars and To Do lists, and
// Google's CalDAV service with the primary calendar of one address; every API request needs the
// access token. With `Rifiuta` the token endpoint refuses with a conditional-access code.
class Fornitore {
 public:
  Fornitore() : server_([this](const RichiestaHttp& r) { return Rispondi(r); }) {}
  ~Fornitore() {
    std::lock_guard lk(m_);
    for (auto& b : browser_)
      if (b.valid()) b.wait();
  }
  WOAuth2Fornitore Descrizione() const {
    WOAuth2Fornitore f;
    f.UrlAutorizzazione = server_.Url("/authorize");
    f.UrlToken = server_.Url("/token");
    f.IdClient = "cliente-prova";
    f.Ambito = "prova";
    return f;
  }
  std::string Url(const std::string& percorso) const { return server_.Url(percorso); }
  // The browser: follows the authorisation page's redirect to the program's listener.
  bool Apri(const std::string& pagina) {
    std::lock_guard lk(m_);
    pagine_.push_back(pagina);
    browser_.push_back(std::async(std::launch::async, [pagina] {
      WHttp::Opzioni o;
      o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
      WHttp http(o);
      WHttpRichiesta r;
      r.Url = pagina;
      r.MaxRedirect = 0;
      auto a = http.Esegui(r);
      auto dove = a.Intestazione("Location");
      if (!dove) return;
      WHttpRichiesta indietro;
      indietro.Url = *dove;
      (void)http.Esegui(indietro);
    }));
    return true;
  }
  size_t Pagine() {
    std::lock_guard lk(m_);
    return pagine_.size();
  }
  std::vector<std::string> Richieste() {
    std::lock_guard lk(m_);
    return richieste_;
  }
  std::atomic<bool> Rifiuta{false};

 private:
  RispostaHttp Rispondi(const RichiestaHttp& r) {
    {
      std::lock_guard lk(m_);
      richieste_.push_back(r.Metodo + " " + r.Percorso());
    }
    const std::string p = r.Percorso();
    if (r.Metodo == "GET" && p == "/authorize") {
      std::map<std::string, std::string> q;
      for (auto& [n, v] : velpeer::ServerHttps::Modulo(r.Query())) q[n] = v;
      return {302, {{"Location", q["redirect_uri"] + "?code=c1&state=" + q["state"]}}, ""};
    }
    if (r.Metodo == "POST" && p == "/token") {
      if (Rifiuta)
        return {400,
                {{"Content-Type", "application/json"}},
                R"({"error":"invalid_grant","error_description":"AADSTS53003: Access has been blocked by Conditional Access policies."})"};
      return {200,
              {{"Content-Type", "application/json"}},
              R"({"token_type":"Bearer","access_token":"at","expires_in":3600,"refresh_token":"rt-1"})"};
    }
    if (r.Intestazione("Authorization") != "Bearer at") return {401, {}, ""};
    if (r.Metodo == "GET" && p == "/v1.0/me/calendars")
      return {200, {}, R"({"value":[{"id":"cal1","name":"Lavoro","hexColor":"#112233","canEdit":true}]})"};
    if (r.Metodo == "GET" && p == "/v1.0/me/calendars/cal1/calendarView/delta")
      return {200, {}, R"({"value":[],"@odata.deltaLink":")" + server_.Url("/v1.0/me/calendars/cal1/calendarView/delta?$deltatoken=1") + R"("})"};
    if (r.Metodo == "GET" && p == "/v1.0/me/todo/lists")
      return {200, {}, R"({"value":[{"id":"l1","displayName":"Spesa"}]})"};
    if (r.Metodo == "GET" && p == "/v1.0/me/todo/lists/l1/tasks") return {200, {}, R"({"value":[]})"};
    const std::string google = "/caldav/v2/anna%40esempio.test/events/";
    if (p.starts_with(google)) {
      if (r.Metodo == "REPORT") return {207, {}, Multistatus("")};
      if (r.Corpo.find("getctag") != std::string::npos)
        return {207, {}, Multistatus(Risposta(google, "<cs:getctag>c1</cs:getctag>"))};
      return {207, {}, Multistatus("")};
    }
    return {403, {}, ""};
  }

  std::mutex m_;
  std::vector<std::string> pagine_;
  std::vector<std::string> richieste_;
  std::vector<std::future<void>> browser_;
  velpeer::ServerHttps server_;
};

// The dialog of the connect buttons, once it is shown.
VelCollegaDialogo* Dialogo() {
  VelCollegaDialogo* trovato = nullptr;
  Attendi([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<VelCollegaDialogo*>(w); d && d->isVisible()) trovato = d;
    return trovato != nullptr;
  });
  return trovato;
}

void Scrivi(QWidget* w, const char* nome, const QString& testo) {
  auto* c = w->findChild<QLineEdit*>(nome);
  ASSERT_NE(c, nullptr) << nome;
  c->clear();
  QTest::keyClicks(c, testo);
}

// The program's edges for one test: set before the window starts, cleared after.
struct Bordi {
  Fornitore fornitore;
  explicit Bordi(bool conFornitore) {
    App::Rete = {};
    App::Rete.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    if (!conFornitore) return;
    App::Rete.Google = fornitore.Descrizione();
    App::Rete.Microsoft = fornitore.Descrizione();
    App::Rete.BaseGraph = fornitore.Url("/v1.0");
    App::Rete.RadiceGoogle = fornitore.Url("/caldav/v2");
    App::Rete.ApriBrowser = [this](const std::string& p) { return fornitore.Apri(p); };
  }
  ~Bordi() { App::Rete = {}; }
};

}  // namespace mainwindowrete_peer_test

// Connects through the calendar and task views' buttons: Google (CalDAV with the bearer token),
// Microsoft calendars and To Do each open the sign-in page once and end with the account's
// calendar or list; a sign-in the provider refuses shows the mail engine's explanation.
TEST(ReteDelProgramma, CalendariGoogleMicrosoftEToDoDalleViste) {
  using namespace mainwindowrete_peer_test;
  Profilo profilo;
  Bordi bordi(true);
  VelCollegaFinestre();
  auto w = velprincipaleprova::Avviata();
  ASSERT_TRUE(App::Calendario);

  struct Caso {
    bool attivita;
    const char* campo;
    const char* pulsante;
    bool rifiuta;
  };
  const Caso casi[] = {{false, "velGoogle", "velAccediGoogle", false},
                       {false, "velMicrosoft", "velAccediMicrosoft", false},
                       {true, "velMicrosoft", "velAccediMicrosoft", false},
                       {false, "velMicrosoft", "velAccediMicrosoft", true},
                       {true, "velMicrosoft", "velAccediMicrosoft", true}};
  size_t pagine = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(c.attivita ? "attivita " : "calendario ") + c.pulsante + (c.rifiuta ? " rifiutato" : ""));
    bordi.fornitore.Rifiuta = c.rifiuta;
    if (c.attivita)
      w->MostraAttivita();
    else
      w->MostraCalendario();
    auto* collega = w->findChild<QPushButton*>(c.attivita ? "velCollegaElenco" : "velCollegaCalendario");
    ASSERT_NE(collega, nullptr);
    QTest::mouseClick(collega, Qt::LeftButton);
    QPointer<VelCollegaDialogo> d = Dialogo();
    ASSERT_TRUE(d);
    Scrivi(d, c.campo, " anna@esempio.test ");
    QTest::mouseClick(d->findChild<QPushButton*>(c.pulsante), Qt::LeftButton);
    if (c.rifiuta) {
      ASSERT_TRUE(Attendi([&] { return !d->InCorso(); }));
      EXPECT_TRUE(d->Stato()->text().startsWith("L'azienda non permette l'accesso alla posta da questo computer"))
          << d->Stato()->text().toStdString();
      EXPECT_TRUE(d->Stato()->text().contains("AADSTS53003"));
      d->reject();
      ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 120'000));
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 120'000)) << (d ? d->Stato()->text().toStdString() : "");
    }
    EXPECT_EQ(bordi.fornitore.Pagine(), ++pagine);
  }

  std::map<VelTipoCalendario, std::vector<std::string>> calendari;
  for (const auto& c : App::Calendario->Calendari()) calendari[c.Tipo].push_back(c.Nome);
  EXPECT_EQ(calendari[VelTipoCalendario::CalDav], std::vector<std::string>{"anna@esempio.test"});
  EXPECT_EQ(calendari[VelTipoCalendario::Graph], std::vector<std::string>{"Lavoro"});
  std::vector<std::string> todo;
  for (const auto& e : App::Calendario->ElenchiAttivita())
    if (e.Tipo == VelTipoElencoAttivita::ToDo) todo.push_back(e.Nome);
  EXPECT_EQ(todo, std::vector<std::string>{"Spesa"});
  // The Google calendar was read over CalDAV under the configured root, with the token.
  const auto richieste = bordi.fornitore.Richieste();
  EXPECT_NE(std::find(richieste.begin(), richieste.end(), "REPORT /caldav/v2/anna%40esempio.test/events/"),
            richieste.end());
  w->close();
}

namespace mainwindowrete_peer_test {

// One collection of a new Radicale user, and what the server holds in it.
struct CollezioneRadicale {
  velpeer::RadicaleProva& server = velpeer::RadicaleProva::Condivisa();
  std::string password = "parola-rete";
  std::string utente = server.NuovoUtente(password, "rete");
  WHttp http{[] {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  std::string Url(const std::string& nome) const { return server.Base() + "/" + utente + "/" + nome + "/"; }
  void Crea(const std::string& nome, const std::string& componente) {
    WHttpRichiesta r;
    r.Metodo = "MKCOL";
    r.Url = Url(nome);
    r.Corpo = R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>)" +
              nome + R"(</d:displayname><c:supported-calendar-component-set><c:comp name=")" + componente +
              R"("/></c:supported-calendar-component-set></d:prop></d:set></d:mkcol>)";
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, password)}, {"Content-Type", "application/xml"}};
    ASSERT_EQ(http.Esegui(r).Stato, 201);
  }
  // The calendar data of every resource of the collection.
  std::string Contenuto(const std::string& nome) {
    WHttpRichiesta r;
    r.Metodo = "REPORT";
    r.Url = Url(nome);
    r.Corpo = R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)";
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, password)},
                      {"Content-Type", "application/xml"},
                      {"Depth", "1"}};
    auto a = http.Esegui(r);
    return a.Stato == 207 ? std::string(a.Corpo.begin(), a.Corpo.end()) : std::string();
  }
};

}  // namespace mainwindowrete_peer_test

// An event and a task saved here reach Radicale by themselves: no fetch runs after the save, and
// the task round of the 15-second check has already had its turn.
TEST(ReteDelProgramma, EventoEAttivitaArrivanoAlServerDopoIlSalvataggio) {
  using namespace mainwindowrete_peer_test;
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  Profilo profilo;
  Bordi bordi(false);
  CollezioneRadicale radicale;
  radicale.Crea("lavoro", "VEVENT");
  radicale.Crea("cose", "VTODO");
  VelCollegaFinestre();
  auto w = velprincipaleprova::Avviata();
  auto cal = App::Calendario;
  ASSERT_TRUE(cal);
  w->SincronizzaAttivita();  // the periodic task round: not again for 15 minutes
  ASSERT_EQ(cal->CollegaCalDavAsync(radicale.Url("lavoro"), radicale.utente, radicale.password), std::nullopt);
  ASSERT_EQ(cal->CollegaAttivitaCalDavAsync(radicale.Url("cose"), radicale.utente, radicale.password), std::nullopt);
  std::string idCalendario, idElenco;
  for (const auto& c : cal->Calendari())
    if (c.Tipo == VelTipoCalendario::CalDav) idCalendario = c.Id;
  for (const auto& e : cal->ElenchiAttivita())
    if (e.Tipo == VelTipoElencoAttivita::CalDav) idElenco = e.Id;
  ASSERT_FALSE(idCalendario.empty());
  ASSERT_FALSE(idElenco.empty());

  const int64_t inizio = WTempo::Ticks({2026, 12, 17, 10, 0, 0, 0});
  VelEventoModifica m = cal->Nuovo(idCalendario, inizio, false, inizio + 60 * TicksPerMinuto, false);
  m.Titolo = "Riunione salvata qui";
  const std::string uid = cal->Salva(m, VelAmbito::Tutte);
  ASSERT_TRUE(Attendi([&] { return radicale.Contenuto("lavoro").find("SUMMARY:Riunione salvata qui") != std::string::npos; }))
      << radicale.server.Registro();
  // The pass that sent it ends its "synchronising" line in the status bar.
  EXPECT_TRUE(Attendi([&] { return w->TestoStato() == "Calendari aggiornati: niente di nuovo"; }))
      << w->TestoStato().toStdString();

  VelAttivita a;
  a.Uid = "compito-rete";
  a.Titolo = "Comprare il pane";
  a.Elenco = idElenco;
  cal->SalvaAttivita(a);
  ASSERT_TRUE(Attendi([&] { return radicale.Contenuto("cose").find("SUMMARY:Comprare il pane") != std::string::npos; }))
      << radicale.server.Registro();
  // A change of an event already on the server goes too.
  auto modifica = cal->PerModifica(idCalendario, uid, false, 0);
  ASSERT_TRUE(modifica);
  modifica->Titolo = "Riunione spostata";
  (void)cal->Salva(*modifica, VelAmbito::Tutte);
  ASSERT_TRUE(Attendi([&] { return radicale.Contenuto("lavoro").find("SUMMARY:Riunione spostata") != std::string::npos; }))
      << radicale.server.Registro();
  w->close();
}

class StatoDovecot : public velpeer::ProvaConDovecot<> {};

namespace mainwindowrete_peer_test {

// A port on which nothing listens.
int PortaChiusa() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace mainwindowrete_peer_test

// A fetch that fails (nothing listening; a server that says BYE) leaves its text in the status bar
// with the warning colour, and a later engine text does not replace it; the next fetch that
// succeeds brings the green dot back.
TEST_F(StatoDovecot, FetchFallitoInEvidenzaFinoAlSuccesso) {
  using namespace mainwindowrete_peer_test;
  if (!dovecot_) GTEST_SKIP() << "dovecot";
  velpeer::ServerFinto bye(velpeer::CopioneImap("IMAP4rev1", [](const std::string&, const std::string&) {
    return std::optional<std::string>("* BYE servizio sospeso per manutenzione\r\n");
  }));
  struct Caso {
    const char* nome;
    int porta;
  } casi[] = {{"spento", PortaChiusa()}, {"bye", bye.Porta()}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Profilo profilo;
    velprincipaleprova::ScriviAccountImap(profilo, c.porta, velpeer::DovecotProva::kUtente,
                                          velpeer::DovecotProva::kPassword);
    VelCollegaFinestre();
    auto w = velprincipaleprova::Avviata();
    auto posta = App::Posta;
    ASSERT_TRUE(posta);
    const QColor verde = VelTheme::Successo;
    ASSERT_TRUE(Attendi([&] { return posta->Problema("prova").has_value() && w->InGuasto(); }));
    const std::string atteso = "utente@esempio.test: " + *posta->Problema("prova");
    EXPECT_EQ(w->TestoStato().toStdString(), atteso);
    EXPECT_NE(w->ColorePunto(), verde);
    // An engine text that comes after it (a calendar summary, a progress line) leaves it in view.
    posta->Notifica("Calendari aggiornati: niente di nuovo");
    bool passato = false;
    VelPosterUi::Posta([&] { passato = true; }, Qt::LowEventPriority);
    ASSERT_TRUE(Attendi([&] { return passato; }));
    QApplication::processEvents();
    EXPECT_EQ(w->TestoStato().toStdString(), atteso);

    // The account now reaches Dovecot: the fetch that follows succeeds and clears it.
    VelAccount a = *posta->Account()[0];
    a.PortaImap = dovecot_->Porta();
    posta->Salva(a, velpeer::DovecotProva::kPassword);
    ASSERT_TRUE(Attendi([&] { return !w->InGuasto(); })) << w->TestoStato().toStdString();
    EXPECT_EQ(w->ColorePunto(), verde);
    EXPECT_FALSE(posta->Problema("prova").has_value());
    w->close();
  }
}

// A CalDAV server linked from the calendar view with the program's edges as it starts them (no
// authority file of its own: the system's authorities): a plain server links; a server whose
// certificate no system authority issued, a typed address where nothing listens and a host name
// that does not exist each get the user's words in the dialog, never libcurl's.
TEST(ReteDelProgramma, CollegaCalDavConLeAutoritaDelSistema) {
  using namespace mainwindowrete_peer_test;
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  Profilo profilo;
  App::Rete = {};
  velpeer::RadicaleProva& tls = velpeer::RadicaleProva::Condivisa();
  velpeer::RadicaleProva chiaro(false);
  const std::string password = "parola-collega";
  const std::string utenteTls = tls.NuovoUtente(password, "collega");
  const std::string utente = chiaro.NuovoUtente(password, "collega");
  {
    WHttp http;
    WHttpRichiesta r;
    r.Metodo = "MKCOL";
    r.Url = chiaro.Base() + "/" + utente + "/casa/";
    r.Corpo = R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Casa</d:displayname></d:prop></d:set></d:mkcol>)";
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, password)}, {"Content-Type", "application/xml"}};
    ASSERT_EQ(http.Esegui(r).Stato, 201);
  }
  VelCollegaFinestre();
  auto w = velprincipaleprova::Avviata();
  ASSERT_TRUE(App::Calendario);
  struct Caso {
    std::string server;
    std::string utente;
    std::string errore;  // empty: linked
  };
  const std::string irraggiungibile = "Non riesco a raggiungere {0}: controlla la connessione e l'indirizzo.";
  const Caso casi[] = {
      {tls.Base() + "/", utenteTls, "Connessione sicura non riuscita: certificato del server non valido."},
      {"http://127.0.0.1:" + std::to_string(PortaChiusa()) + "/", utente, Testi::F(irraggiungibile, "127.0.0.1")},
      {"https://calendario.invalid/", utente, Testi::F(irraggiungibile, "calendario.invalid")},
      {chiaro.Base() + "/", utente, ""},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.server);
    w->MostraCalendario();
    auto* collega = w->findChild<QPushButton*>("velCollegaCalendario");
    ASSERT_NE(collega, nullptr);
    QTest::mouseClick(collega, Qt::LeftButton);
    QPointer<VelCollegaDialogo> d = Dialogo();
    ASSERT_TRUE(d);
    Scrivi(d, "velServer", QString::fromStdString(c.server));
    Scrivi(d, "velUtente", QString::fromStdString(c.utente));
    Scrivi(d, "velPassword", QString::fromStdString(password));
    QTest::mouseClick(d->findChild<QPushButton*>("velCollega"), Qt::LeftButton);
    if (c.errore.empty()) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 120'000)) << (d ? d->Stato()->text().toStdString() : "");
    } else {
      ASSERT_TRUE(Attendi([&] { return !d->InCorso(); }));
      EXPECT_EQ(d->Stato()->text().toStdString(), c.errore);
      d->reject();
      ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 120'000));
    }
  }
  std::vector<std::string> caldav;
  for (const auto& c : App::Calendario->Calendari())
    if (c.Tipo == VelTipoCalendario::CalDav) caldav.push_back(c.Nome);
  EXPECT_EQ(caldav, std::vector<std::string>{"Casa"});
  w->close();
}
