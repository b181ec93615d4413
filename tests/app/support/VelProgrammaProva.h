#pragma once
// The application built exactly as `velastro` builds it, over a profile folder of its own and real
// servers on loopback: one mail account on Dovecot (IMAP, no TLS) that sends through aiosmtpd, and
// one CalDAV calendar ("Lavoro") on a Radicale of the suite over plain HTTP (the program trusts the
// system's certificate authorities only, and the tests' own is not one of them).
//
// How to use it:
//   class MiaProva : public velprogramma::ProvaProgramma {};   // the servers start once per suite
//   TEST_F(MiaProva, Qualcosa) {
//     velprogramma::Programma p(*this);  // profile, account, settings; nothing composed yet
//                                        // (p(*this, "ar"): in an interface language, here Arabic)
//     ASSERT_TRUE(p.Avvia());            // VelComponi(), App::PrimaFinestra(), start-up and first fetch
//     MainWindow& w = p.Finestra();      // drive it as a person would
//   }
// `Avvia` composes with VelComponi(), the function VelMain runs, and shows App::PrimaFinestra()
// through the application object, as App::Esegui does. The only stand-in is the secret store (in
// memory, never the desktop's keyring) and the program sees no session bus and no GTK theme of the
// machine's desktop; a test may put stand-ins at the other edges (App::Lancia
// for starting programs). The destructor closes every window and empties the process-wide state,
// so that the next test composes afresh. A suite without Dovecot, aiosmtpd or Radicale is skipped
// (it fails under VELASTRO_PEERS_REQUIRED=1).

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Avvio.h"
#include "assistant/mcp/VelMcpPonte.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "groupware/calservizio/VelCalendario.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Peer.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/windows/SpazioWindow.h"

namespace velprogramma {

inline constexpr const char* kIndirizzo = "utente@esempio.test";
inline constexpr const char* kCalendario = "lavoro";

// Runs the interface loop until `condizione` holds (a generous limit only guards against a hang).
inline bool Attendi(const std::function<bool()>& condizione, std::chrono::seconds limite = std::chrono::seconds(120)) {
  const auto fine = std::chrono::steady_clock::now() + limite;
  while (!condizione()) {
    if (std::chrono::steady_clock::now() > fine) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// The interface language as the program's start sets it (before anything is composed), and
// Italian again, with its reading direction, once the test is over.
using LinguaDellaProva = VelUiLinguaProva;

// The visible top-level window of class `T` (the first one `se` accepts, when given), or null.
template <class T>
T* Visibile(const std::function<bool(T*)>& se = {}) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* x = dynamic_cast<T*>(w); x && x->isVisible() && (!se || se(x))) return x;
  return nullptr;
}

// A child widget of `w` of class `T`, also of a class without meta-object code; or null.
template <class T>
T* Figlio(QWidget* w) {
  for (QWidget* c : w->findChildren<QWidget*>())
    if (auto* x = dynamic_cast<T*>(c)) return x;
  return nullptr;
}

// The first row of a folder tree, depth first, that `se` accepts; or null.
inline const VelCartellaVista* Nodo(const std::vector<VelCartellaVista>& righe,
                                    const std::function<bool(const VelCartellaVista&)>& se) {
  for (const auto& r : righe) {
    if (se(r)) return &r;
    if (auto* f = Nodo(r.Figli, se)) return f;
  }
  return nullptr;
}

// Runs blocking work off the interface thread while the loop keeps going; its result.
template <class F>
auto FuoriDallInterfaccia(F lavoro) {
  auto futuro = std::async(std::launch::async, std::move(lavoro));
  Attendi([&] { return futuro.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return futuro.get();
}

// How many members an aggregate has: the largest number of initialisers it accepts. A test that
// lists every member of a seam structure compares its table's size with this, so a new member
// without a row fails.
struct Qualsiasi {
  template <class T>
  operator T() const;  // never defined: only asked whether it converts
};
template <class T, class... A>
constexpr size_t ContaMembri() {
  if constexpr (requires { T{A{}..., Qualsiasi{}}; })
    return ContaMembri<T, A..., Qualsiasi>();
  else
    return sizeof...(A);
}

// The servers of a suite: Dovecot (from ProvaConDovecot), aiosmtpd and the program's one Radicale.
class ProvaProgramma : public velpeer::ProvaConDovecot<false> {
 protected:
  static void SetUpTestSuite() {
    velpeer::ProvaConDovecot<false>::SetUpTestSuite();
    if (velpeer::Aiosmtpd::Presente()) smtp_ = new velpeer::Aiosmtpd({"--auth", "--mail-auth"});
    if (velpeer::RadicaleProva::Programma()) radicale_ = new velpeer::RadicaleProva(false);
  }
  static void TearDownTestSuite() {
    delete smtp_;
    smtp_ = nullptr;
    delete radicale_;
    radicale_ = nullptr;
    velpeer::ProvaConDovecot<false>::TearDownTestSuite();
  }
  void SetUp() override {
    velpeer::ProvaConDovecot<false>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VEL_RICHIEDI_PEER(smtp_ && smtp_->Pronto(), "python3-aiosmtpd");
    VEL_RICHIEDI_PEER(radicale_ != nullptr, "radicale");
    std::string verifica;
    VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import caldav"}, &verifica) == 0, "python3-caldav");
  }

 public:
  static velpeer::DovecotProva& Dovecot() { return *dovecot_; }
  static velpeer::Aiosmtpd& Smtp() { return *smtp_; }
  static velpeer::RadicaleProva& Radicale() { return *radicale_; }

 protected:
  static inline velpeer::Aiosmtpd* smtp_ = nullptr;
  static inline velpeer::RadicaleProva* radicale_ = nullptr;
};

// Empties the process-wide state the composition and the main window fill. The program's closing
// comes first (the passes stopped, the job runner closed, the services shut down), and nothing a
// job of the closed runner may still use is released before that job has ended.
inline void Azzera() {
  if (App::Posta) App::Posta->InterrompiSincronizzazione();
  App::ChiudiWorker();
  VelSmonta();
  const std::weak_ptr<const void> lavori = App::RiapriWorker();
  if (!Attendi([&] { return lavori.expired(); })) ADD_FAILURE() << "a job of the closed runner never ended";
  App::Irc.reset();
  App::Xmpp.reset();
  App::Matrix.reset();
  App::Teams.reset();
  App::Posta.reset();
  App::Calendario.reset();
  App::Segreti.reset();
  App::Settings() = VelSettings::Predefinite();
  App::StatoUi = VelStatoUi{};
  App::Ripristinato.reset();
  App::ErroreSpostamento.reset();
  App::Spostamento.reset();
  App::FinestraSpostamento = {};
  App::Lancia = &App::LanciaDiSistema;
  MainWindow::Finestre = {};
  MainWindow::Aggiornamenti.reset();
  VelLettore::Ambiente = {};
  VelLettore::ModoHtml = true;
  SpazioWindow::CercaNellaPosta = {};
  SpazioWindow::ApriMail = {};
}

class Programma {
 public:
  // `prova`: the running test of a ProvaProgramma suite, whose servers the profile points at.
  explicit Programma(ProvaProgramma& prova) : Programma(prova, std::string()) {}
  // The same in the interface language `lingua` (empty: the suite's own): set as the program's start
  // sets it (before anything is composed) and in the settings, and Italian again, with its reading
  // direction, once the program is gone.
  Programma(ProvaProgramma& prova, const std::string& lingua) {
    (void)prova;
    VelUiApp();
    if (!lingua.empty()) lingua_.emplace(lingua);
    Azzera();
    App::Segreti = std::make_shared<velpostaprova::SegretiProva>();
    // The settings a user would choose first: no undo delay for sending, no update checks.
    App::Settings() = VelSettings::Predefinite();
    App::Settings().ImpostaRitardoInvioSecondi(0);
    App::Settings().ImpostaAggiornamentiAutomatici(false);
    App::Settings().Salva(App::FileSettings());
    // The account, written through the engine over the profile as the account editor leaves it.
    {
      VelPosta posta(Config() / "accounts.json", VelPaths::CartellaArchivio(App::Settings()), *App::Segreti);
      VelAccount a = velpostaprova::NuovoAccount(kIndirizzo, "127.0.0.1");
      a.Id = "prova";
      a.PortaImap = ProvaProgramma::Dovecot().Porta();
      a.Sicurezza = WImapSicurezza::Nessuna;
      a.Utente = velpeer::DovecotProva::kUtente;
      a.ServerSmtp = "127.0.0.1";
      a.PortaSmtp = ProvaProgramma::Smtp().Porta();
      a.SicurezzaSmtp = WImapSicurezza::Nessuna;
      a.UtenteSmtp = "mario";  // the submission server's own user
      posta.Salva(a, velpeer::DovecotProva::kPassword);
      posta.ImpostaPasswordSmtp(a.Id, "segreta");
      posta.Dispose();
    }
    // A Radicale user of this test with one calendar.
    auto& r = ProvaProgramma::Radicale();
    password_ = "parola-programma";
    utente_ = r.NuovoUtente(password_, "programma");
    PythonCalDav(R"([{"crea":"lavoro","nome":"Lavoro","comp":["VEVENT","VTODO"]}])");
    if (!lingua.empty()) App::Settings().ImpostaLingua(lingua);
  }

  ~Programma() {
    if (auto posta = ascoltata_.lock()) posta->Stato.Cancella(ascolto_);
    ascoltata_.reset();
    // Every window closed, and the questions closing asks closed too.
    for (int giro = 0; giro < 10; ++giro) {
      bool aperte = false;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) {
          aperte = true;
          w->close();
        }
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (!aperte) break;
    }
    if (finestra_) delete finestra_.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app_.reset();
    Azzera();
  }

  Programma(const Programma&) = delete;
  Programma& operator=(const Programma&) = delete;

  // Composes the program, shows its first window, waits for the start-up to end, connects the
  // Radicale calendar (as the calendar dialog does) and waits for the first fetch of the mail.
  // False when the start-up failed.
  bool Avvia() {
    VelComponi();
    // The engine's status lines, heard from the moment the window takes the engine it opened
    // (before its start-up's pass begins): the pass's own line may be said and covered by another
    // before a test starts waiting for it.
    MainWindow::Finestre.AvviaPonte = [this, ponte = MainWindow::Finestre.AvviaPonte](const std::string& archivio) {
      Ascolta();
      if (ponte) ponte(archivio);
    };
    app_ = std::make_unique<App>(VelUiApp());
    auto finito = std::make_shared<bool>(false);
    app_->Avvia([this, finito]() -> QWidget* {
      QWidget* prima = App::PrimaFinestra();
      finestra_ = dynamic_cast<MainWindow*>(prima);
      if (finestra_) finestra_->AvvioFinito.Iscrivi([finito](const std::string&) { *finito = true; });
      return prima;
    });
    if (!finestra_ || !Attendi([finito] { return *finito; })) return false;
    if (!finestra_->AvvioRiuscito() || !App::Calendario) return false;
    auto cal = App::Calendario;
    const std::string base = ProvaProgramma::Radicale().Base() + "/";
    const auto esito = FuoriDallInterfaccia(
        [cal, base, u = utente_, p = password_] { return cal->CollegaCalDavAsync(base, u, p); });
    if (esito) {
      ADD_FAILURE() << "calendario non collegato: " << *esito;
      return false;
    }
    // The first fetch has reached the open folder.
    return Attendi([this] { return finestra_ && finestra_->CartellaAperta().has_value(); });
  }

  // Waits for the start-up's mail pass to end: its own line ("utente@esempio.test: …") said, which
  // on a loaded machine may come after what a test does next and rightly take its place, and its
  // gate given back.
  bool AttendiGiroDiAvvio() const {
    auto posta = App::Posta;
    return posta && Attendi([&] { return giroRiferito_->load() && posta->SemaforoGiro.Libero(); });
  }

  MainWindow& Finestra() const { return *finestra_; }
  App& Applicazione() const { return *app_; }
  const std::filesystem::path& Cartella() const { return dir_.Percorso(); }
  std::filesystem::path Config() const { return dir_.Percorso() / "config"; }
  const std::string& UtenteCalDav() const { return utente_; }

  // The second CalDAV client (python3-caldav) acting on this test's Radicale user; its output.
  std::string PythonCalDav(const std::string& azioni) const {
    std::string uscita;
    const auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
    const int codice = velpeer::Esegui({"/usr/bin/python3", script.string(),
                                        ProvaProgramma::Radicale().Base() + "/", utente_, password_,
                                        "", azioni},
                                       &uscita);
    EXPECT_EQ(codice, 0) << uscita;
    return uscita;
  }

  // The .ics resources Radicale stores in a collection of this test's user.
  std::vector<std::string> SuRadicale(const std::string& collezione = kCalendario) const {
    std::vector<std::string> v;
    const auto d = ProvaProgramma::Radicale().Archivio() / "collection-root" / utente_ / collezione;
    std::error_code ec;
    if (!std::filesystem::exists(d, ec)) return v;
    for (const auto& e : std::filesystem::directory_iterator(d, ec))
      if (e.path().extension() == ".ics") v.push_back(veltest::LeggiFile(e.path()));
    return v;
  }

 private:
  void Ascolta() {
    auto posta = App::Posta;
    auto prima = ascoltata_.lock();
    if (!posta || posta == prima) return;
    if (prima) prima->Stato.Cancella(ascolto_);
    ascoltata_ = posta;
    ascolto_ = posta->Stato.Iscrivi(
        [riferito = giroRiferito_, prefisso = std::string(kIndirizzo) + ": "](const std::string& t) {
          if (t.starts_with(prefisso)) riferito->store(true);
        });
  }

  // First, so that it is the last to go: the language outlives everything the program held.
  std::optional<LinguaDellaProva> lingua_;
  veltest::CartellaTemporanea dir_;
  veltest::VariabileAmbiente profilo_{"VELASTRO_PROFILO", dir_.Percorso().string()};
  veltest::VariabileAmbiente xdg_{"XDG_CONFIG_HOME", (dir_.Percorso() / "xdg").string()};
  // The desktop's session bus and GTK theme are the test's to give: none unless a test sets them.
  veltest::VariabileAmbiente bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.Percorso() / "nessun-bus").string()};
  veltest::VariabileAmbiente gtk_{"GTK_THEME", std::nullopt};
  std::unique_ptr<App> app_;
  QPointer<MainWindow> finestra_;
  std::string utente_, password_;
  std::weak_ptr<VelPosta> ascoltata_;  // not kept: the engine goes when the program closes
  WEvento<const std::string&>::Id ascolto_ = 0;
  std::shared_ptr<std::atomic<bool>> giroRiferito_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velprogramma
