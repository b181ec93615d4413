#include "app/Avvio.h"

#include <sys/prctl.h>

// --- assistant bridge mode ---
#include "assistant/mcp/VelMcpPonte.h"
// --- end assistant bridge mode ---

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelAvvioAccesso.h"
#include "foundation/app/VelIstanza.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "import/backup/VelBackup.h"
#include "import/backup/VelSpostaArchivio.h"
#include "net/aggiornamenti/VelInstallatore.h"
#include "render/pdf/WPdfAnteprima.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelCollegamenti.h"

namespace avvio_detail {

// The assistant server's channel, opened by the main window once the engine exists. Sending through
// an assistant needs the user's confirmation; without a confirmation window every send is declined.
void CollegaAssistente() {
  MainWindow::Finestre.AvviaPonte = [](const std::string& archivio) {
    VelMcpPonte::Applicazione a;
    a.Posta = []() -> std::shared_ptr<IVelMcpPosta> {
      auto p = App::Posta;
      if (!p) return nullptr;
      // The adapter keeps the engine alive for as long as a connection uses it.
      return std::shared_ptr<IVelMcpPosta>(new VelMcpPostaReale(*p), [p](IVelMcpPosta* x) { delete x; });
    };
    a.Worker = &App::Worker();
    a.Conferma = [](const VelBozza& bozza, const std::string& mittente, const std::string& cliente) {
      if (MainWindow::Finestre.ConfermaInvio) return MainWindow::Finestre.ConfermaInvio(bozza, mittente, cliente);
      std::promise<bool> no;
      no.set_value(false);
      return no.get_future();
    };
    a.AssistentiAi = [] { return App::Settings().AssistentiAi(); };
    a.AssistentiAiInvio = [] { return App::Settings().AssistentiAiInvio(); };
    VelMcpPonte::Avvia(archivio, std::move(a));
  };
}

// Takes the archive's lock: one try, or with the restart flag up to 41 tries 250 ms apart (the
// previous instance may still be closing).
std::unique_ptr<VelIstanza> PrendiConPazienza(const std::filesystem::path& cartella, bool riavvio) {
  for (int prova = 0;; ++prova) {
    if (auto i = VelIstanza::Prendi(cartella)) return i;
    if (!riavvio || prova >= 40) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void CaricaSettings() { App::Settings() = VelSettings::Carica(App::FileSettings()); }

// A restore prepared by the settings window, completed only while no instance holds the archive.
void Ripristina(bool riavvio) {
  const std::filesystem::path dati = VelPaths::CartellaDatiPredefinita();
  if (!VelBackup::RipristinoInAttesa(dati)) return;
  {
    auto lock = PrendiConPazienza(VelPaths::CartellaArchivio(App::Settings()), riavvio);
    if (!lock) {
      VelLog::Info("ripristino rimandato: Velastro è aperto");
      return;
    }
  }
  try {
    App::Ripristinato = VelBackup::CompletaRipristino(VelPaths::Backup(App::Settings()));
    CaricaSettings();  // the restore may have replaced it
  } catch (const WErrore& e) {
    VelLog::Errore("ripristino non riuscito", e);
    App::Ripristinato = "!" + e.Messaggio();
  }
}

// An archive move booked by the settings window, checked again now.
void PreparaSpostamento(bool riavvio, bool conFinestra) {
  const std::filesystem::path dati = VelPaths::CartellaDatiPredefinita();
  auto booking = VelSpostaArchivio::InAttesa(dati);
  if (!booking || !booking->Da || !booking->A) return;
  const std::string da = *booking->Da, a = *booking->A;
  std::error_code ec;
  const bool daPresente = std::filesystem::exists(std::filesystem::symlink_status(da, ec));
  {
    auto lock = PrendiConPazienza(da, riavvio);
    if (!lock) {
      VelLog::Info("spostamento della posta rimandato: Velastro è aperto");
      return;
    }
  }
  // The lock lives in the folder and makes it: an old folder a finished move removed is gone again.
  if (!daPresente) std::filesystem::remove(da, ec);
  // A run killed part way (or after its last file, before the booking went) is finished or moved
  // back before anything looks at the two folders.
  try {
    switch (VelSpostaArchivio::Riprendi(*booking)) {
      case VelRipresaSpostamento::Completato: {
        App::Settings().ImpostaCartellaArchivio(a);
        App::Settings().Salva(App::FileSettings());
        VelSpostaArchivio::Annulla(dati);
        VelLog::Info("spostamento della posta completato all'avvio: " + a);
        App::ErroreSpostamento = Testi::F(WTranslate::T("SpostamentoFatto", "Posta spostata in {0}."), a);
        return;
      }
      case VelRipresaSpostamento::RimessoAPosto:
        VelLog::Info("spostamento della posta interrotto e rimesso a posto: si rifà");
        break;
      case VelRipresaSpostamento::Nessuna: break;
    }
  } catch (...) {
    // Where the mail is cannot be told for sure: the booking stays, so the next start looks again.
    VelLog::Errore("spostamento della posta non ripreso", std::current_exception());
    App::ErroreSpostamento =
        "!" + Testi::F(WTranslate::T("SpostamentoNonRiuscito", "Spostamento non riuscito: {0}\n\nLa posta è rimasta in {1}."),
                       WErrore::Da(std::current_exception())->Messaggio(), da);
    return;
  }
  if (auto problema = VelSpostaArchivio::Controlla(da, a)) {
    VelLog::Info("spostamento della posta annullato: " + *problema);
    VelSpostaArchivio::Annulla(dati);
    std::string t = WTranslate::T("SpostamentoNonRiuscito", "Spostamento non riuscito: {0}\n\nLa posta è rimasta in {1}.");
    for (auto [segno, valore] : {std::pair<std::string, std::string>{"{0}", *problema}, {"{1}", da}})
      for (size_t p = t.find(segno); p != std::string::npos; p = t.find(segno, p + valore.size()))
        t.replace(p, segno.size(), valore);
    App::ErroreSpostamento = "!" + t;
    return;
  }
  if (!conFinestra) {
    // The move window is not part of this build: the booking waits for a build that has it.
    VelLog::Info("spostamento della posta rimandato: finestra dello spostamento non disponibile");
    return;
  }
  std::filesystem::create_directories(a, ec);
  App::Spostamento = *booking;
}

void Chiudi() {
  try {
    App::StatoUi.Salva(App::FileStatoUi());
  } catch (...) {
    VelLog::Errore("ui.json non salvato", std::current_exception());
  }
  if (App::Posta) App::Posta->InterrompiSincronizzazione();
  App::ChiudiWorker();
  VelSmonta();
}

}  // namespace avvio_detail

void VelSmonta() {
  VelMcpPonte::Ferma();
  App::ChiudiServizi();
}

void VelComponi() {
  // A program composed again in this process (an earlier one ended and closed the job runner) gets
  // a runner of its own.
  (void)App::RiapriWorker();
  VelCollegaFinestre();
  avvio_detail::CollegaAssistente();
}

int VelMain(int argc, char** argv) {
  using namespace avvio_detail;
  // Before the first thread (Qt's, the engine's, a helper mode's): the threads share a few malloc
  // arenas, so what a mail download frees on its threads is not kept apart for each of them.
  VelPosta::LimitaArene();
  // A write to a connection the peer has reset must fail as an error of that write, not kill the
  // process: OpenSSL writes to its socket without MSG_NOSIGNAL, and so do pipes to helpers. Every
  // mode of the process ignores SIGPIPE from the first line on (programs it starts get the default
  // back, see WLancio).
  std::signal(SIGPIPE, SIG_IGN);
  // Every mode holds secrets at some point (account passwords, tokens, the keys of an open
  // message): no core dump and no other process of the user reading its memory. A program the
  // process starts is dumpable again after its exec.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // ---- process modes that own the whole process (no log, no settings, no window) ----
  // The PDF preview helper: a bare process that renders one page and exits.
  if (argc >= 2 && std::string_view(argv[1]) == WPdfAnteprima::kModo) return WPdfAnteprima::ModoAiutante(argc, argv);
  // --- assistant bridge mode ---
  // "--mcp": the assistant's bridge on standard input and output; nothing else of the program
  // starts in that process (no log file, no window), and standard output carries only JSON-RPC.
  if (argc >= 2 && std::string_view(argv[1]) == "--mcp") return VelMcpPonte::Esegui(argc, argv);
  // --- end assistant bridge mode ---
  VelAvvio::Init();
  std::vector<std::string> argomenti(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!argomenti.empty() && argomenti[0] == "--installa") return VelInstallatore::Esegui(argomenti);

  // ---- the normal start ----
  App::Argomenti = argomenti;
  VelLog::Avvia(VelPaths::CartellaDatiPredefinita() + "/log/velastro.log", false);
  std::set_terminate([] {
    VelLog::Errore("eccezione non gestita", std::current_exception());
    WLog::Quit();
    std::abort();
  });
  // A start right after an update tells the waiting installer that this version runs.
  if (VelInstallatore::ConfermaAvvio(argomenti)) {
    VelLog::Info("avviata dopo l'aggiornamento");
    MainWindow::DopoAggiornamento = true;  // the main window says so once
  }
  CaricaSettings();
  VelLingua::Imposta(App::Settings().Lingua());

  bool riavvio = false;
  std::vector<std::string> perQt{argc > 0 ? std::string(argv[0]) : std::string("velastro")};
  for (auto& a : argomenti) {
    if (a == "--riavvio")
      riavvio = true;
    else
      perQt.push_back(a);
  }
  Ripristina(riavvio);
  VelComponi();
  PreparaSpostamento(riavvio, static_cast<bool>(App::FinestraSpostamento));

  const std::filesystem::path cartella =
      App::Spostamento ? std::filesystem::path(App::Spostamento->A.value_or("")) : std::filesystem::path(VelPaths::CartellaArchivio(App::Settings()));
  App::Istanza = PrendiConPazienza(cartella, riavvio);
  int esito = 0;
  if (!App::Istanza) {
    VelLog::Info("Velastro è già aperto su questo archivio: portata in primo piano la finestra esistente");
  } else {
    try {
      VelAvvioAccesso::Allinea(App::Settings().AvvioAccesso());
      App::StatoUi = VelStatoUi::Carica(App::FileStatoUi());
      esito = App::Esegui(perQt);
    } catch (...) {
      VelLog::Errore("avvio non riuscito", std::current_exception());
      esito = 1;
    }
    Chiudi();
  }
  VelLog::Info("Velastro chiuso");
  WLog::Quit();
  if (App::Istanza) App::Istanza->Dispose();
  return esito;
}
