// The chat tab and the newsgroup servers window on Qt's offscreen platform.
//
// Conversation: a chat source hands out one conversation of 50,000 messages (a mix of short and
// long texts, some with attachments, a new day every 40 messages). The time from choosing it to
// the newest bubbles drawn (the frame grabbed) is printed, then the scroll bar is walked from the
// bottom to the top and to random places, each step drawn; the longest step is printed. Goals:
// under 200 ms to the newest bubbles, no step of 400 ms or more.
//
// News: 5,000 groups as a search returns them, turned into rows and shown in the window with one
// frame drawn. Goal: under 200 ms.
//
//   bench_ui_chat [repetitions] [messages]

#include <QApplication>
#include <QAbstractScrollArea>
#include <QImage>
#include <QScrollBar>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/support/Misure.h"
#include "engine/core/VelWorker.h"
#include "groupware/chat/IVelFonteChat.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/NewsWindow.h"
#include "ui/kit/VelPosterUi.h"

namespace {

using velbench::Adesso;

class BenchChatFonte : public IVelFonteChat {
 public:
  explicit BenchChatFonte(int n) {
    VelChat c;
    c.Chiave = "bench|a|lunga";
    c.Nome = "Conversazione lunga";
    c.Gruppo = "lunga";
    c.Partecipanti = {"io"};
    chat_.push_back(c);
    VelChat corta = c;
    corta.Chiave = "bench|a|corta";
    corta.Nome = "Corta";
    chat_.push_back(corta);
    const int64_t inizio = WTempo::Ticks({2024, 1, 1, 8, 0, 0, 0});
    messaggi_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      VelMessaggioChat m;
      m.Mio = i % 3 == 0;
      m.Da = m.Mio ? "io" : (i % 2 ? "Anna Rossi" : "Bruno Bianchi");
      m.DaIndirizzo = m.Da;
      m.Data = WDataOra{inizio + (i / 40) * TicksPerGiorno + (i % 40) * 60 * TicksPerSecondo};
      m.Testo = "Messaggio numero " + std::to_string(i);
      if (i % 7 == 0)
        m.Testo += ": un testo più lungo che va a capo più volte nella bolla, con qualche parola in più per riempire "
                   "la larghezza e ancora un po' di testo per una terza riga.";
      if (i % 11 == 0) m.Testo += "\nseconda riga\nterza riga";
      if (i % 97 == 0) m.Allegati.push_back(VelAllegato{});
      if (!m.Allegati.empty()) m.Allegati.back().Nome = "foto-" + std::to_string(i) + ".jpg";
      messaggi_.push_back(std::move(m));
    }
  }
  WEvento<>& Cambiato() override { return cambiato_; }
  const std::string& Prefisso() const override { return prefisso_; }
  std::vector<VelChat> ComeChat() override { return chat_; }
  std::vector<VelMessaggioChat> Messaggi(const std::string& chiave) override {
    if (chiave == chat_[0].Chiave) return messaggi_;
    return {messaggi_.begin(), messaggi_.begin() + std::min<size_t>(3, messaggi_.size())};
  }
  bool SegnaLetta(const std::string&) override { return true; }
  std::optional<std::string> ScriviAsync(const std::string&, const std::string&, std::stop_token) override {
    return std::nullopt;
  }
  void Dispose() override {}

 private:
  WEvento<> cambiato_;
  std::string prefisso_ = "bench|";
  std::vector<VelChat> chat_;
  std::vector<VelMessaggioChat> messaggi_;
};

// Runs the event loop until `fatto`.
template <class F>
void BenchChatAttendi(F fatto) {
  while (!fatto()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

double BenchChatDisegna(QWidget* w) {
  QCoreApplication::processEvents();
  QImage img = w->grab().toImage();
  return img.isNull() ? 0.0 : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  VelPosterUi::Installa();
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50000;
  VelWorker worker(2);
  BenchChatFonte fonte(n);
  ChatVista::Ambiente a;
  a.Worker = &worker;
  a.Fonti = {&fonte};
  a.Oggi = [] { return WTempo::Ticks({2026, 6, 1, 0, 0, 0, 0}); };
  ChatVista vista(a);
  vista.resize(1100, 800);
  vista.show();
  BenchChatAttendi([&] { return vista.Chat().size() == 2; });

  double apertura = 1e30;
  for (int r = 0; r < ripetizioni; ++r) {
    // Away to the short conversation, then the timed opening of the long one.
    std::atomic<int> mostrate{0};
    auto id = vista.Mostrata.Iscrivi([&] { ++mostrate; });
    (void)vista.Scegli("bench|a|corta");
    BenchChatAttendi([&] { return mostrate.load() > 0; });
    mostrate = 0;
    const double t0 = Adesso();
    (void)vista.Scegli("bench|a|lunga");
    BenchChatAttendi([&] { return mostrate.load() > 0; });
    auto* barra = vista.Scorrimento()->verticalScrollBar();
    // The bottom is where the newest bubbles are: wait until the view has gone there.
    BenchChatAttendi([&] {
      QCoreApplication::processEvents();
      return barra->maximum() > 0 && barra->value() == barra->maximum();
    });
    (void)BenchChatDisegna(vista.Scorrimento()->viewport());
    apertura = std::min(apertura, Adesso() - t0);
    vista.Mostrata.Cancella(id);
  }
  std::printf("chat: %d messaggi, fino ai fumetti più recenti: %.1f ms (obiettivo < 200 ms)\n", n, apertura * 1000);

  // Scrolling: a page at a time from the bottom for 100 pages, then 100 random places, each drawn.
  auto* barra = vista.Scorrimento()->verticalScrollBar();
  double peggiore = 0, totale = 0;
  int passi = 0;
  std::mt19937 caso(42);
  for (int i = 0; i < 200; ++i) {
    const int verso = i < 100 ? std::max(barra->minimum(), barra->value() - barra->pageStep())
                              : std::uniform_int_distribution<int>(barra->minimum(), barra->maximum())(caso);
    const double t0 = Adesso();
    barra->setValue(verso);
    (void)BenchChatDisegna(vista.Scorrimento()->viewport());
    const double t = Adesso() - t0;
    peggiore = std::max(peggiore, t);
    totale += t;
    ++passi;
  }
  std::printf("chat: scorrimento, %d passi: attesa più lunga %.1f ms, media %.2f ms (obiettivo < 400 ms)\n", passi,
              peggiore * 1000, totale / passi * 1000);
  // A resize relays the bubbles out at the new width.
  const double tr = Adesso();
  vista.resize(800, 800);
  (void)BenchChatDisegna(vista.Scorrimento()->viewport());
  std::printf("chat: ridimensionamento: %.1f ms\n", (Adesso() - tr) * 1000);
  vista.hide();

  // News: 5,000 groups of a search.
  std::vector<WNntpGruppo> gruppi;
  for (int i = 0; i < 5000; ++i) {
    WNntpGruppo g;
    g.Nome = "it.gruppo." + std::to_string(i / 100) + ".discussione-" + std::to_string(i);
    g.Primo = 1;
    g.Ultimo = 1000 + i;
    g.Scrivibile = i % 9 != 0;
    gruppi.push_back(std::move(g));
  }
  NewsWindow::Ambiente na;
  na.Worker = &worker;
  NewsWindow news(na);
  news.show();
  QCoreApplication::processEvents();
  double riempi = 1e30;
  for (int r = 0; r < ripetizioni; ++r) {
    news.MostraTrovati({});
    QCoreApplication::processEvents();
    const double t0 = Adesso();
    news.MostraTrovati(NewsWindow::RigheTrovate(gruppi));
    (void)BenchChatDisegna(&news);
    riempi = std::min(riempi, Adesso() - t0);
  }
  const double righe = velbench::Migliore(ripetizioni, [&] { (void)NewsWindow::RigheTrovate(gruppi); });
  std::printf("news: 5.000 gruppi mostrati: %.1f ms (obiettivo < 200 ms), righe %d; di cui le righe fatte: %.1f ms\n",
              riempi * 1000, news.Trovati()->topLevelItemCount(), righe * 1000);
  std::printf("memoria di picco: %ld MiB\n", velbench::PiccoMiB());
  worker.Dispose();
  return 0;
}
