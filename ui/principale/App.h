#pragma once
// The desktop application: the process-wide services and the messages that start-up leaves for the
// main window (static members), and the instance that sets up the look of every window, saves the
// settings shortly after each change, chooses the first window and brings it forward when a second
// start asks for it.
//
// Threads. The static members are written on the main thread before the event loop runs, except the
// engine members, which the main window's start-up writes on the interface thread. The instance
// lives on the interface thread; only the settings' change handler may run elsewhere, and it posts.

#include <QFont>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/VelWorker.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelIstanza.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/VelStatoUi.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordStato.h"
#include "net/oauth2/WOAuth2.h"

class QApplication;
class QWidget;
class VelPosta;
class VelCalendario;
class VelIrc;
class VelXmpp;
class VelMatrix;
class VelTeams;
class IVelFonteChat;

class App {
 public:
  // ---- process-wide state ----
  static inline std::vector<std::string> Argomenti;
  // The one settings object: read from "settings.json" at start, read again after a restore.
  static VelSettings& Settings();
  // The job runner every window queues on; made on first use with the default number of loops.
  static VelWorker& Worker();
  // Disposes the runner (cancels its queue, waits for its loops at most 2 s). Idempotent; the
  // runner stays closed (a job queued later is refused) until RiapriWorker.
  static void ChiudiWorker();
  // Puts a fresh runner in place of a closed one, for a program composed again in this process
  // (VelComponi calls it; the window tests compose one program after another). Returns the closed
  // runner's trace, which expires once its last job has ended: whoever releases what those jobs
  // use waits for it. Nothing changes, and the trace is already expired, when the runner is open
  // or was never made.
  static std::weak_ptr<const void> RiapriWorker();
  static inline std::shared_ptr<IVelSegreti> Segreti;
  static inline std::shared_ptr<VelPosta> Posta;
  static inline std::shared_ptr<VelCalendario> Calendario;
  static inline std::shared_ptr<VelIrc> Irc;
  static inline std::shared_ptr<VelXmpp> Xmpp;
  static inline std::shared_ptr<VelMatrix> Matrix;
  static inline std::shared_ptr<VelTeams> Teams;
  static inline std::vector<IVelFonteChat*> FontiChat;
  static inline std::unique_ptr<VelIstanza> Istanza;
  static inline VelStatoUi StatoUi;
  // The outcome of a restore completed at start: the folder with the data of before, or "!" and
  // the failure. Read and cleared by the main window.
  static inline std::optional<std::string> Ripristinato;
  static inline std::optional<VelSpostamento> Spostamento;
  // A booked move that failed its check ("!" and the text), or the outcome of the move window.
  static inline std::optional<std::string> ErroreSpostamento;

  // The network edges of the engines the main window makes: the sign-in registrations (none: the
  // client file's), a certificate authority file the HTTP clients trust (empty: the system's
  // only), the Graph root and Google's CalDAV root (empty: the real ones) and the opener of sign-in
  // pages (null: the desktop's). The mail engine, the calendar service and Teams get the same ones.
  struct BordiRete {
    std::optional<WOAuth2Fornitore> Google;
    std::optional<WOAuth2Fornitore> Microsoft;
    std::string FileCa;
    std::string BaseGraph;
    std::string RadiceGoogle;
    std::function<bool(const std::string&)> ApriBrowser;
  };
  static inline BordiRete Rete;
  // The sign-in registrations and the page opener of the edges above.
  static std::optional<WOAuth2Fornitore> FornitoreGoogle();
  static std::optional<WOAuth2Fornitore> FornitoreMicrosoft();
  static bool ApriPaginaAccesso(const std::string& indirizzo);

  // The chat source whose id prefix the chat id starts with; the first in list order, or null.
  static IVelFonteChat* FonteDi(const std::string& id);

  // Runs `corpo` on a thread of its own (fetch passes, the calendar's first read), outside the job
  // runner; FermaFili stops and joins every such thread still running (at shut-down).
  static void SuFilo(std::string nome, std::function<void(std::stop_token)> corpo);
  static void FermaFili();
  // Shuts the services down in their order: the threads above, the chat sources and connections,
  // then the mail engine (disposed, still held).
  static void ChiudiServizi();

  // The fallback font families, in three groups of five ordered by the interface language: "ja"
  // Japanese, Chinese, Arabic; "ar" Arabic, Chinese, Japanese; others Chinese, Japanese, Arabic.
  static std::vector<std::string> Riserva(const std::string& lingua);
  // The interface's font for `lingua`: the application's font, its families the face the system's
  // general font resolves to, then the fallbacks. The system's face is named as resolved: a
  // generic name ("Sans Serif") matches no family of a list, and the first installed fallback
  // would draw every Latin text (a Chinese face, taller, in an Italian interface).
  static QFont Carattere(const std::string& lingua);

  // "settings.json" and "ui.json" in the configuration folder.
  static std::string FileSettings();
  static std::string FileStatoUi();

  // The archive-move window, shown instead of the main window when a booked move passed its check
  // (plugged in by the library that builds it). Without it a booked move stays booked.
  static inline std::function<QWidget*()> FinestraSpostamento;

  // Runs the desktop application over `argomenti` (the first is the program's name): the toolkit's
  // application with the program's fonts, this object, the first window, the event loop, the save
  // of a pending settings change. Returns the loop's exit code. With VELASTRO_CHIUDI_DOPO_AVVIO set
  // the main window closes itself once its start-up has ended (tests and benchmarks).
  static int Esegui(std::vector<std::string> argomenti);
  // The program's first window: the archive-move window when a booked move passed its check, else
  // a main window that deletes itself when closed. Esegui shows it; tests that build the program
  // as it runs show it the same way.
  static QWidget* PrimaFinestra();

  // ---- restart ----
  // The command that starts this program again: the running executable and "--riavvio" (the new
  // process then waits for this one's archive lock); empty when the executable is not known.
  static std::vector<std::string> ComandoRiavvio();
  // Restarts the program: the command above started directly (no shell), then the event loop ends
  // at once with exit code 0 and the process shuts down in its fixed order. Without a known
  // executable, or when it cannot be started, the program only ends.
  static void Riavvia();
  // Starts a program without waiting for it: the command's first entry with the others as its
  // arguments, no shell. `Lancia` is that launcher unless something is put in its place.
  static void LanciaDiSistema(const std::vector<std::string>& comando);
  static std::function<void(const std::vector<std::string>& comando)> Lancia;

  // ---- the instance ----
  // Registers the theme colours and, for a language written right to left, gives every window that
  // direction (Initialize of the toolkit's application).
  explicit App(QApplication& qapp);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Applies the theme, starts the settings-save debounce, makes the first window with `primaFinestra`
  // and shows it (minimised with "--accesso"), listens to show requests of a second start and starts
  // the watchdog. `primaFinestra` may return null (nothing is shown).
  void Avvia(const std::function<QWidget*()>& primaFinestra);

  // Writes "settings.json" now when a change is not saved yet; true when nothing is left unsaved.
  // Runs at shut-down on the interface thread.
  bool SalvaSeServe();
  // Whether a change waits to be written.
  bool InAttesa() const { return modifiche_.load() != salvate_.load(); }
  // The debounce interval (0.5 s); tests shorten nothing, they wait on the event.
  static constexpr int kRitardoSalvataggioMs = 500;
  // Raised on the interface thread after each successful save of "settings.json".
  WEvento<> Salvate;

  // The first window, once made.
  QWidget* Finestra() const { return finestra_; }

  // The running instance (null outside the application's life).
  static App* Istanza_();

 private:
  void Cambiata(const std::string& chiave);
  void Scrivi(uint64_t generazione);
  void PortaAvanti();

  QTimer timer_;
  // Generation of the last change and of the last written one: a change is pending while they
  // differ, so a failed or lost write never clears it.
  std::atomic<uint64_t> modifiche_{0};
  std::atomic<uint64_t> salvate_{0};
  WEvento<const std::string&>::Id iscrizione_ = 0;
  WEvento<>::Id iscrizioneMostra_ = 0;
  QPointer<QWidget> finestra_;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};
