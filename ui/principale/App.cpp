/*
 * Runs the application from start-up to exit: it owns the shared settings, worker and background
 * threads, builds the first window and saves changed settings. Each settings change raises a
 * counter and restarts a timer on the interface thread; when that fires, the worker writes the
 * file and a second counter is brought up to the number written. Changes are pending while the two
 * differ, which is what the last save at exit checks. Callbacks posted to the interface thread
 * hold a weak reference to a liveness flag, so they do nothing once the App is gone.
 */
#include "ui/principale/App.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QWidget>

#include <cstdlib>
#include <string_view>

#include <filesystem>
#include <mutex>

#include "engine/core/VelAttivitaLunga.h"
#include "engine/posta/VelOAuthClienti.h"
#include "foundation/base/WLancio.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "groupware/calservizio/VelCalendario.h"
#include "groupware/chat/IVelFonteChat.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelRotella.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/MainWindow.h"
#include "foundation/app/WTranslate.h"

namespace app_detail {

std::mutex& BloccoWorker() {
  static std::mutex m;
  return m;
}
std::unique_ptr<VelWorker>& WorkerUnico() {
  static std::unique_ptr<VelWorker> w;
  return w;
}
// True from ChiudiWorker until RiapriWorker puts a new worker in place; read and written under
// BloccoWorker.
bool& WorkerChiuso() {
  static bool chiuso = false;
  return chiuso;
}
App* Attiva = nullptr;

std::mutex& BloccoFili() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<VelAttivitaLunga>>& Fili() {
  static std::vector<std::unique_ptr<VelAttivitaLunga>> f;
  return f;
}

}  // namespace app_detail

VelSettings& App::Settings() {
  static VelSettings s;
  return s;
}

// Created by the first call, under the lock, so that threads calling together share one worker.
// After ChiudiWorker this still returns the closed one, and RiapriWorker destroys it: don't keep
// the reference across a reopening.
VelWorker& App::Worker() {
  std::lock_guard lk(app_detail::BloccoWorker());
  auto& w = app_detail::WorkerUnico();
  if (!w) w = std::make_unique<VelWorker>();
  return *w;
}

// Does nothing when no worker was ever made. Dispose runs after the lock is released, so other
// threads can still call Worker() meanwhile.
void App::ChiudiWorker() {
  VelWorker* w = nullptr;
  {
    std::lock_guard lk(app_detail::BloccoWorker());
    w = app_detail::WorkerUnico().get();
    if (w) app_detail::WorkerChiuso() = true;
  }
  if (w) w->Dispose();
}

// Replaces a closed worker with a new one and returns a trace of the old; when the worker was not
// closed it changes nothing and returns an empty reference, which reads as expired.
std::weak_ptr<const void> App::RiapriWorker() {
  std::unique_ptr<VelWorker> chiuso;
  {
    std::lock_guard lk(app_detail::BloccoWorker());
    if (!app_detail::WorkerChiuso()) return {};
    chiuso = std::move(app_detail::WorkerUnico());
    app_detail::WorkerUnico() = std::make_unique<VelWorker>();
    app_detail::WorkerChiuso() = false;
  }
  // Disposed already (a second Dispose waits for the first): destroying it leaves its loops still
  // busy to end on their own, and its trace expires when the last of them does.
  std::weak_ptr<const void> traccia = chiuso->Traccia();
  chiuso.reset();
  return traccia;
}

// A finished thread stays in the list until the next call here or FermaFili.
void App::SuFilo(std::string nome, std::function<void(std::stop_token)> corpo) {
  std::lock_guard lk(app_detail::BloccoFili());
  auto& fili = app_detail::Fili();
  // Finished threads are joined here (at once: their bodies have returned).
  std::erase_if(fili, [](const std::unique_ptr<VelAttivitaLunga>& f) { return f->Finita(); });
  fili.push_back(std::make_unique<VelAttivitaLunga>(std::move(nome), std::move(corpo)));
}

// The list is emptied under the lock and joined outside it, so a body that calls SuFilo while it
// winds down does not deadlock.
void App::FermaFili() {
  std::vector<std::unique_ptr<VelAttivitaLunga>> fili;
  {
    std::lock_guard lk(app_detail::BloccoFili());
    fili.swap(app_detail::Fili());
  }
  // All are asked to stop before the first join, so they wind down side by side instead of one
  // after another.
  for (auto& f : fili) f->RichiediArresto();
  fili.clear();  // joins
}

// The threads end first, since their bodies may still be using the services, and the chat list is
// emptied before the services are disposed.
void App::ChiudiServizi() {
  FermaFili();
  FontiChat.clear();
  if (Irc) Irc->Dispose();
  if (Xmpp) Xmpp->Dispose();
  if (Matrix) Matrix->Dispose();
  if (Teams) Teams->Dispose();
  if (Posta) Posta->Dispose();
}

IVelFonteChat* App::FonteDi(const std::string& id) {
  // The first source whose prefix begins the id wins, so a prefix that begins another must come
  // after it in the list. An id shorter than the prefix does not match.
  for (IVelFonteChat* f : FontiChat)
    if (f && id.compare(0, f->Prefisso().size(), f->Prefisso()) == 0) return f;
  return nullptr;
}

// Chinese and Japanese share many code points but draw them differently, so the order decides
// which shapes a reader sees. Languages other than "ja" and "ar" get the Chinese fonts first.
std::vector<std::string> App::Riserva(const std::string& lingua) {
  const std::vector<std::string> giapponese{"Yu Gothic UI", "Meiryo UI", "Hiragino Sans", "Noto Sans CJK JP", "Noto Sans JP"};
  const std::vector<std::string> cinese{"Microsoft YaHei UI", "PingFang SC", "Noto Sans CJK SC", "Noto Sans SC",
                                        "WenQuanYi Micro Hei"};
  // Amiri last: it has slanted faces, so italic Arabic text has glyphs too.
  const std::vector<std::string> arabo{"Segoe UI", "Geeza Pro", "Noto Sans Arabic", "Noto Naskh Arabic", "DejaVu Sans",
                                       "Amiri"};
  std::vector<const std::vector<std::string>*> ordine;
  if (lingua == "ja")
    ordine = {&giapponese, &cinese, &arabo};
  else if (lingua == "ar")
    ordine = {&arabo, &cinese, &giapponese};
  else
    ordine = {&cinese, &giapponese, &arabo};
  std::vector<std::string> r;
  for (auto* g : ordine) r.insert(r.end(), g->begin(), g->end());
  return r;
}

QFont App::Carattere(const std::string& lingua) {
  QFont f = QApplication::font();
  // The system font leads the list, so the reserve fonts serve only for glyphs it lacks. QFontInfo
  // gives the family really in use, which can differ from the one requested.
  QStringList famiglie{QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family()};
  for (auto& r : Riserva(lingua)) famiglie << QString::fromStdString(r);
  f.setFamilies(famiglie);
  return f;
}

// A provider set in Rete takes precedence over the built-in one.
std::optional<WOAuth2Fornitore> App::FornitoreGoogle() {
  return Rete.Google ? Rete.Google : VelOAuthClienti::Google();
}

std::optional<WOAuth2Fornitore> App::FornitoreMicrosoft() {
  return Rete.Microsoft ? Rete.Microsoft : VelOAuthClienti::Microsoft();
}

bool App::ApriPaginaAccesso(const std::string& indirizzo) {
  return Rete.ApriBrowser ? Rete.ApriBrowser(indirizzo) : WOAuth2::ApriBrowserDiSistema(indirizzo);
}

std::string App::FileSettings() { return VelPaths::CartellaConfig() + "/settings.json"; }
std::string App::FileStatoUi() { return VelPaths::CartellaConfig() + "/ui.json"; }

App* App::Istanza_() { return app_detail::Attiva; }

App::App(QApplication& qapp) {
  app_detail::Attiva = this;
  VelTheme::Registra(&qapp);
  VelTheme::SeguiDesktop(true);
  VelPosterUi::Installa();
  // The wheel over a form scrolls it, never changes a box it passes over.
  VelRotella::Installa();
  // Right to left for Arabic, and the language's dates and numbers in every widget; its fonts.
  VelUi::ApplicaDirezione();
  QApplication::setFont(Carattere(WTranslate::Lingua()));
  timer_.setSingleShot(true);
  timer_.setInterval(kRitardoSalvataggioMs);
  // The counter is read when the timer fires, not when it starts, so one write covers the changes
  // made up to then.
  QObject::connect(&timer_, &QTimer::timeout, [this] { Scrivi(modifiche_.load()); });
  // The last chance for a change made less than half a second ago: written before the loop ends.
  QObject::connect(&qapp, &QCoreApplication::aboutToQuit, &timer_, [this] { SalvaSeServe(); });
}

// The flag turns false before anything else, so callbacks still queued find it and return. The
// subscriptions go next, and the last save follows once no more changes are reported here.
App::~App() {
  *vivo_ = false;
  VelTheme::SeguiDesktop(false);
  if (iscrizione_) Settings().Cambiata.Cancella(iscrizione_);
  if (iscrizioneMostra_ && Istanza) Istanza->Mostra().Cancella(iscrizioneMostra_);
  SalvaSeServe();
  if (app_detail::Attiva == this) app_detail::Attiva = nullptr;
}

// The theme is applied and the settings are watched before the first window is made, so the window
// is built in the right colours and a change made while building it is counted.
void App::Avvia(const std::function<QWidget*()>& primaFinestra) {
  VelTheme::Applica(static_cast<int>(Settings().Tema()));
  iscrizione_ = Settings().Cambiata.Iscrivi([this, vivo = vivo_](const std::string& chiave) {
    (void)vivo;
    Cambiata(chiave);
  });
  if (primaFinestra) finestra_ = primaFinestra();
  if (finestra_) {
    bool accesso = false;
    for (auto& a : Argomenti)
      if (a == "--accesso") accesso = true;
    // A start with "--accesso" stays minimised, unless Spostamento is set: that window is shown at
    // once.
    if (accesso && !Spostamento)
      finestra_->showMinimized();
    else
      finestra_->show();
  }
  if (Istanza) {
    std::weak_ptr<bool> vivo = vivo_;
    // The handler only posts, so the window is touched on the interface thread whatever thread
    // raises the event.
    iscrizioneMostra_ = Istanza->Mostra().Iscrivi([this, vivo] {
      VelPosterUi::Posta(
          [this, vivo] {
            if (auto v = vivo.lock(); v && *v) PortaAvanti();
          },
          Qt::NormalEventPriority);
    });
  }
  VelPosterUi::AvviaSentinella();
}

void App::Cambiata(const std::string& chiave) {
  // Any thread: the theme follows at once (the kit posts its repaint), the write is debounced on
  // the interface thread.
  modifiche_.fetch_add(1);
  // The change is already counted at this point, so a shut-down save that runs before the posted
  // callback still sees it as pending.
  std::weak_ptr<bool> vivo = vivo_;
  VelPosterUi::Posta(
      [this, vivo, tema = chiave == "Tema"] {
        auto v = vivo.lock();
        if (!v || !*v) return;
        if (tema) VelTheme::Applica(static_cast<int>(Settings().Tema()));
        timer_.start();  // restarts the half second with every change
      },
      Qt::NormalEventPriority);
}

void App::Scrivi(uint64_t generazione) {
  // Ahead of background work: a save never waits behind archive upkeep, and the pending mark is
  // cleared only once the file is written.
  std::weak_ptr<bool> vivo = vivo_;
  try {
    (void)Worker().Run(0, [this, generazione, vivo] {
      // If this throws, the callback below is not posted and the change stays pending for the next
      // save.
      Settings().Salva(FileSettings());
      VelPosterUi::Posta(
          [this, generazione, vivo] {
            auto v = vivo.lock();
            if (!v || !*v) return;
            // Raises the mark but does not lower it: when a write for 7 has been noted and one for
            // 5 reports late, 7 stays. A failed exchange reloads attuale, and the loop tests it
            // again.
            uint64_t attuale = salvate_.load();
            while (attuale < generazione && !salvate_.compare_exchange_weak(attuale, generazione)) {
            }
            Salvate.Solleva();
          },
          Qt::NormalEventPriority);
    });
  } catch (const WGiaChiuso&) {
    // The runner is closing: the shut-down save writes it.
  }
}

// Writes on the calling thread, and returns true also when nothing was pending. After a failure
// the mark is left alone, so a later call tries again.
bool App::SalvaSeServe() {
  timer_.stop();
  // Taken before the write: a change that arrives during it has a higher number and remains
  // pending.
  const uint64_t generazione = modifiche_.load();
  if (generazione == salvate_.load()) return true;
  try {
    Settings().Salva(FileSettings());
    salvate_.store(generazione);
    Salvate.Solleva();
    return true;
  } catch (...) {
    VelLog::Errore("impostazioni non salvate", std::current_exception());
    return false;
  }
}

void App::PortaAvanti() {
  QWidget* w = finestra_;
  if (!w) return;
  // show() alone would leave a minimised window minimised.
  if (w->isMinimized()) w->showNormal();
  w->show();
  w->raise();
  w->activateWindow();
}

// Qt keeps references to the argument count and array, so ac, av and the strings they point into
// must outlive qapp. They are declared before it and therefore destroyed after it.
int App::Esegui(std::vector<std::string> argomenti) {
  std::vector<char*> av;
  for (auto& a : argomenti) av.push_back(a.data());
  int ac = static_cast<int>(av.size());
  // The closing null follows the argv convention and is not part of ac.
  av.push_back(nullptr);
  QApplication qapp(ac, av.data());
  App app(qapp);
  const char* v = std::getenv("VELASTRO_CHIUDI_DOPO_AVVIO");
  // Any value except an empty one or "0" turns this on.
  const bool chiudiDopoAvvio = v && *v && std::string_view(v) != "0";
  app.Avvia([chiudiDopoAvvio]() -> QWidget* {
    QWidget* prima = PrimaFinestra();
    if (auto* w = dynamic_cast<MainWindow*>(prima); w && chiudiDopoAvvio)
      w->AvvioFinito.Iscrivi([w](const std::string&) {
        // Queued, so the window closes from the event loop after the handlers of AvvioFinito have
        // returned, not in the middle of them.
        QMetaObject::invokeMethod(w, [w] { w->close(); }, Qt::QueuedConnection);
      });
    return prima;
  });
  const int esito = QApplication::exec();
  // Returns at once if the save on aboutToQuit succeeded; after a failed one it is a second try.
  app.SalvaSeServe();
  return esito;
}

QWidget* App::PrimaFinestra() {
  if (Spostamento && FinestraSpostamento) return FinestraSpostamento();
  // The archive opens on the worker while the window is made.
  auto apertura = MainWindow::AnticipaApertura();
  auto* w = new MainWindow;
  w->PrendiApertura(std::move(apertura));
  // The window frees itself when closed, so no caller may delete it.
  w->setAttribute(Qt::WA_DeleteOnClose);
  return w;
}

// The link names the running executable whatever the working directory or argv[0]. An empty list
// means it could not be read.
std::vector<std::string> App::ComandoRiavvio() {
  std::error_code ec;
  const std::filesystem::path eseguibile = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || eseguibile.empty()) return {};
  return {eseguibile.string(), "--riavvio"};
}

// Replaceable, so a restart can be run without starting a process; Riavvia falls back to
// LanciaDiSistema when it is empty.
std::function<void(const std::vector<std::string>& comando)> App::Lancia = &App::LanciaDiSistema;

void App::LanciaDiSistema(const std::vector<std::string>& comando) {
  if (!comando.empty()) WLancio::Avvia(comando[0], std::vector<std::string>(comando.begin() + 1, comando.end()));
}

// The new process is started while this one still runs. A failed start is logged, and the
// application closes all the same.
void App::Riavvia() {
  const std::vector<std::string> comando = ComandoRiavvio();
  if (!comando.empty()) {
    try {
      (Lancia ? Lancia : LanciaDiSistema)(comando);
      VelLog::Info("riavvio: avviato " + comando[0]);
    } catch (...) {
      VelLog::Errore("riavvio non riuscito", std::current_exception());
    }
  } else {
    VelLog::Info("riavvio: eseguibile sconosciuto, Velastro si chiude soltanto");
  }
  // Forced: no window may keep the loop going. The main window's panes are remembered as closing
  // it would; the shut-down writes them.
  if (MainWindow::Corrente) MainWindow::Corrente->RicordaPannelli();
  // Ends the loop in Esegui, which then makes its last save and returns 0.
  QCoreApplication::exit(0);
}
