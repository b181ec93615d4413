#pragma once
// Shared by the settings window's tests: a profile with the real engine and job runner, the
// window's context with recording hooks and scripted pickers, and waits on the interface's events.

#include <QApplication>
#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "mail/store/WMailStore.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelAvvioAccesso.h"
#include "foundation/app/VelConfigurazione.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "import/backup/VelBackup.h"
#include "import/backup/VelSpostaArchivio.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"
#include "ui/kit/VelDialoghi.h"

namespace settingswindowprova {


namespace fs = std::filesystem;

// Runs the interface's events until the condition holds (a generous bound only against a hang).
inline bool Finche(const std::function<bool()>& condizione) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condizione()) {
    if (std::chrono::steady_clock::now() > fine) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void Eventi() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The row named `nome` of the lists shown under `w` (rules, labels, keys), made the list's current
// row so that it is a widget; null when no list shows it.
inline QWidget* RigaElenco(QWidget* w, const QString& nome) {
  for (auto* l : VelElencoRighe::Sotto(w)) {
    if (!l->isVisibleTo(w)) continue;
    if (const int r = l->Riga(nome); r >= 0) return l->Apri(r);
  }
  return nullptr;
}

// The open dialog of the window, if any.
inline VelDialogo* Dialogo(QWidget* w) {
  for (auto* d : w->findChildren<VelDialogo*>())
    if (d->isVisible()) return d;
  return nullptr;
}

// Presses the button of the open dialog whose text is `testo`.
inline bool Premi(QWidget* w, const QString& testo) {
  if (!Finche([&] { return Dialogo(w) != nullptr; })) return false;
  for (auto* b : Dialogo(w)->findChildren<QPushButton*>())
    if (b->text() == testo) {
      QTest::mouseClick(b, Qt::LeftButton);
      Eventi();
      return true;
    }
  return false;
}

// Clicks a check box or radio button on its indicator.
inline void Clic(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2)); }

template <class T>
T* Trova(QWidget* w, const char* nome) {
  return w->findChild<T*>(nome);
}

inline std::string Eml(int i) {
  return "From: a@b.test\r\nSubject: m" + std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@b.test>\r\n\r\nx\r\n";
}

// A profile (VELASTRO_PROFILO), its engine and the job runner; the window is made by Apri.
struct Banco {
  bool app = (VelUiApp(), true);
  velpostaprova::Profilo profilo;
  veltest::VariabileAmbiente ambiente{"VELASTRO_PROFILO", profilo.dir.Percorso().string()};
  VelSettings settings;
  std::unique_ptr<VelPosta> posta;
  VelWorker worker{2};
  std::vector<int> temi;
  std::vector<bool> html;
  std::vector<std::string> scelte;  // answers of the pickers, first first
  int riavvii = 0;
  std::function<bool(bool, std::string&)> avvio;

  Banco() {
    settings.ImpostaCartellaArchivio(profilo.Archivio().string());
    posta = profilo.Apri();
    posta->EsportaBackup = [](const fs::path& d, const VelPercorsiBackup& p, int32_t m, int32_t a,
                              const std::function<void(int64_t)>& av, std::stop_token st) {
      return VelBackup::Esporta(d, p, m, a, [&av](int64_t f, int64_t) { av(f); }, st);
    };
  }
  ~Banco() {
    worker.Dispose();
    posta->Dispose();
  }

  SettingsWindow::Contesto Contesto() {
    SettingsWindow::Contesto c;
    c.Settings = &settings;
    c.Posta = [this] { return posta.get(); };
    c.Worker = &worker;
    c.ApplicaTema = [this](int t) {
      temi.push_back(t);
      VelTheme::Applica(t);
    };
    c.ModoHtml = [this](bool b) { html.push_back(b); };
    c.Riavvia = [this] { ++riavvii; };
    c.Scegli = [this](QWidget*, SettingsWindow::Selettore, const std::string&, const std::string&,
                      std::function<void(std::optional<std::string>)> fatto) {
      if (scelte.empty()) return fatto(std::nullopt);
      auto s = scelte.front();
      scelte.erase(scelte.begin());
      fatto(s.empty() ? std::nullopt : std::optional<std::string>(s));
    };
    if (avvio) c.AvvioAccesso = avvio;
    c.LinguaInUso = "it";
    c.LinguaSistema = "it";
    return c;
  }
  std::unique_ptr<SettingsWindow> Apri(const std::optional<std::string>& sezione) {
    auto w = std::make_unique<SettingsWindow>(Contesto(), sezione);
    w->show();
    Eventi();
    return w;
  }
};

}  // namespace settingswindowprova
