#pragma once
// The runner of the screenshot programs (the libraries' galleries). Each program is a list of what
// to show; the runner does the rest, the same for every program:
//   <program> <folder> <theme 1|2> [language]
// It makes the application (language, and with it left to right or right to left; light or dark
// theme; the interface-thread poster), the output folder and a temporary folder of the program's
// own, then takes the pictures in order: for each it lets the widget settle, writes
// <folder>/<name>.png and prints the name. Used to look at the windows in light, dark and Arabic
// right to left, under Xvfb (QT_QPA_PLATFORM=xcb) or offscreen.

#include <QApplication>
#include <QDir>
#include <QThread>
#include <QWidget>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

// A secret store that keeps nothing: the galleries never connect.
class VelGalleriaSegretiVuoti final : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

// One picture: its file name (without ".png"), what to do to show it, which returns the widget to
// take or null to leave the picture out, and a note printed after the name.
struct VelGalleriaFoto {
  QString Nome;
  std::function<QWidget*()> Mostra;
  std::string Nota = {};
};

// How a gallery runs.
struct VelGalleriaOpzioni {
  // How a widget settles before its picture (see VelGalleriaUi::Giri and Per); one round of events
  // when empty.
  std::function<void()> Assesta;
  // VELASTRO_PROFILO points at the temporary folder from before the application is made.
  bool Profilo = false;
  // The kit's start-up (translations, direction, theme, poster); a program that starts the
  // application its own way turns it off and applies Tema() itself.
  bool Kit = true;
};

class VelGalleriaUi {
 public:
  // `argc` stays referenced by the application for as long as the runner lives.
  VelGalleriaUi(int& argc, char** argv, const char* programma, VelGalleriaOpzioni o = {}) : opzioni_(std::move(o)) {
    if (!opzioni_.Assesta) opzioni_.Assesta = Giri(1);
    if (argc < 3) {
      std::fprintf(stderr, "uso: %s <cartella> <tema 1|2> [lingua]\n", programma);
      return;
    }
    cartella_ = QString::fromLocal8Bit(argv[1]);
    tema_ = std::atoi(argv[2]);
    lingua_ = argc > 3 ? argv[3] : "it";
    base_ = std::filesystem::temp_directory_path() / ("velastro-" + std::string(programma) + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(base_);
    if (opzioni_.Profilo) setenv("VELASTRO_PROFILO", base_.c_str(), 1);
    app_ = std::make_unique<QApplication>(argc, argv);
    if (opzioni_.Kit) {
      WTranslate::Imposta(lingua_, [](std::string_view c) { return VelLingua::File(c); });
      VelUi::ApplicaDirezione();
      VelTheme::Registra(app_.get());
      VelTheme::Applica(tema_);
      VelPosterUi::Installa();
    }
    QDir().mkpath(cartella_);
  }

  ~VelGalleriaUi() {
    Chiudi();
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }

  VelGalleriaUi(const VelGalleriaUi&) = delete;
  VelGalleriaUi& operator=(const VelGalleriaUi&) = delete;

  // False when the command line was wrong (the usage line is printed): main returns 2.
  explicit operator bool() const { return app_ != nullptr; }

  QApplication& Qt() { return *app_; }
  int Tema() const { return tema_; }
  const std::string& Lingua() const { return lingua_; }
  const QString& Cartella() const { return cartella_; }
  // The program's temporary folder, removed when the runner ends.
  const std::filesystem::path& Base() const { return base_; }

  // Lets `w` settle, writes its picture and prints the name (and the note).
  void Salva(QWidget* w, const QString& nome, const std::string& nota = {}) {
    opzioni_.Assesta();
    w->grab().save(cartella_ + "/" + nome + ".png");
    std::printf("%s%s%s\n", nome.toUtf8().constData(), nota.empty() ? "" : " ", nota.c_str());
  }

  // Takes the pictures in order; the window opened last with Apri is destroyed at the end.
  void Mostra(const std::vector<VelGalleriaFoto>& foto) {
    for (const auto& f : foto)
      if (QWidget* w = f.Mostra()) Salva(w, f.Nome, f.Nota);
    Chiudi();
  }

  // The window on show: destroys the one opened before, then makes the new one with `crea` (a
  // window owned by the runner from then on, or null) and shows it.
  template <class F>
  auto Apri(F crea) {
    Chiudi();
    auto* w = crea();
    aperta_.reset(w);
    if (w) w->show();
    return w;
  }

  // Destroys the window opened last with Apri.
  void Chiudi() { aperta_.reset(); }

  // Settling by rounds: `giri` rounds of events, each waiting up to `attesaMs` for events, then
  // (with `differite`) delivering deferred deletions, then pausing `pausaMs`.
  static std::function<void()> Giri(int giri, int pausaMs = 0, int attesaMs = 0, bool differite = false) {
    return [=] {
      for (int i = 0; i < giri; ++i) {
        if (attesaMs > 0)
          QApplication::processEvents(QEventLoop::AllEvents, attesaMs);
        else
          QApplication::processEvents();
        if (differite) QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (pausaMs > 0) QThread::msleep(static_cast<unsigned long>(pausaMs));
      }
    };
  }

  // Settling by time: events for `ms` milliseconds.
  static std::function<void()> Per(int ms) {
    return [ms] { Aspetta(ms); };
  }

  // Handles events for `ms` milliseconds.
  static void Aspetta(int ms) {
    const auto fine = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fine) QApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // Handles events until `fatto` holds, for 30 seconds at the most (a gallery that hangs on a
  // broken window still writes the other pictures); whether it held.
  static bool Attendi(const std::function<bool()>& fatto) {
    const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fatto()) {
      if (std::chrono::steady_clock::now() >= fine) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    return true;
  }

  // A file of the source tree (VELASTRO_SOURCE_DIR, else the current folder), whole.
  static std::string FileSorgente(const std::string& relativo) {
    const char* sorgente = std::getenv("VELASTRO_SOURCE_DIR");
    std::ifstream f(std::string(sorgente ? sorgente : ".") + "/" + relativo, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  VelGalleriaOpzioni opzioni_;
  QString cartella_;
  int tema_ = 1;
  std::string lingua_;
  std::filesystem::path base_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QWidget> aperta_;
};
