// What a user does in the main window over a 100,000-message INBOX, each action timed from the call
// the window's own control makes to its result painted, with the peak memory it adds. The program is
// composed as `velastro` composes it (VelComponi, the first window through the application object),
// on Qt's offscreen platform:
//   open the big folder from a small one; sort by date, sender, subject, recipient; conversations on
//   and off; a search typed letter by letter (each keystroke, then the typing pause to its rows);
//   select all; the end of the list and back; a conversation of 1,000 mails in the reader; a 5 MB
//   message with 40 attachments in the reader; "Segna tutte come lette"; every row moved to
//   another folder; switching between the two folders.
//
//   bench_ui_azioni [messages=100000] [folder]
// The profile is built once and kept in `folder` when given; each run works on a fresh copy of it.
// VELASTRO_BENCH_CONFRONTO=<another build's bench_ui_azioni> compares two builds in the same
// minutes: VELASTRO_BENCH_GIRI rounds (2 unless set), each running this build and the other, in
// alternating order, over copies of the same profile, each a process of its own.

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Avvio.h"
#include "bench/support/ArchivioGenerato.h"
#include "bench/support/Comandi.h"
#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace fs = std::filesystem;

namespace {

const char* const kAccount = "utente@esempio.it";

// Message i: one of 300 senders; every 100th one (from 100 on) a reply in one conversation of 1,000
// mails started by message 0.
std::string AzioniMessaggio(int i) {
  const bool filo = i % 100 == 0;
  std::string m = "From: Persona " + std::to_string(i % 300) + " <p" + std::to_string(i % 300) + "@esempio.it>\r\n";
  m += "To: d" + std::to_string(i % 500) + "@ditta.com\r\nSubject: ";
  m += filo ? std::string(i == 0 ? "" : "Re: ") + "discussione lunga"
            : "messaggio " + std::to_string((i * 7919) % 100003) + " sul progetto " + std::to_string(i % 97);
  m += "\r\nDate: Mon, " + std::to_string(1 + i % 28) + " Mar 2024 " + std::to_string(10 + i % 12) + ":" +
       std::to_string(10 + i % 50) + ":00 +0100\r\nMessage-ID: <" + std::to_string(i) + ".azioni@esempio.it>\r\n";
  if (filo && i > 0)
    m += "In-Reply-To: <" + std::to_string(i - 100) + ".azioni@esempio.it>\r\nReferences: <0.azioni@esempio.it> <" +
         std::to_string(i - 100) + ".azioni@esempio.it>\r\n";
  m += "\r\ntesto fattura " + std::to_string(i) + "\r\n";
  return m;
}

// 40 attachments of 96 KiB each (about 5 MB as base64) and a text.
std::string MessaggioGrande() {
  std::string m =
      "From: Grande <grande@esempio.it>\r\nTo: utente@esempio.it\r\nSubject: allegati pesanti\r\n"
      "Date: Tue, 30 Apr 2024 09:00:00 +0200\r\nMessage-ID: <grande.azioni@esempio.it>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"conf\"\r\n\r\n--conf\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int r = 0; r < 200; ++r) m += "Riga " + std::to_string(r) + " del testo che accompagna gli allegati.\r\n";
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int a = 0; a < 40; ++a) {
    m += "--conf\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"dati" +
         std::to_string(a) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (int l = 0; l < 96 * 1024 * 4 / 3 / 76; ++l) {
      for (int c = 0; c < 76; ++c) m += b64[(a * 31 + l * 7 + c) % 64];
      m += "\r\n";
    }
  }
  m += "--conf--\r\n";
  return m;
}

// Handles the interface's events until `fatto` holds; a wait of more than ten minutes ends the run
// with what it waited for (a bench that hangs tells nothing).
void Attendi(const char* cosa, const std::function<bool()>& fatto) {
  const double inizio = velbench::Adesso();
  while (!fatto()) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (velbench::Adesso() - inizio > 600) {
      std::printf("attesa non finita: %s\n", cosa);
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
}

void Tasto(QWidget* w, int tasto, Qt::KeyboardModifiers mod = Qt::NoModifier, const QString& testo = {}) {
  QKeyEvent giu(QEvent::KeyPress, tasto, mod, testo);
  QApplication::sendEvent(w, &giu);
  QKeyEvent su(QEvent::KeyRelease, tasto, mod, testo);
  QApplication::sendEvent(w, &su);
}

// One action's figures: its time to the painted result and the peak resident memory while it ran
// (the high-water mark started again at its start).
struct Passo {
  double inizio = 0;
  long prima = 0;
  void Via() {
    velbench::AzzeraPicco();
    prima = velbench::HwmKiB() / 1024;
    inizio = velbench::Adesso();
  }
  void Fine(const char* cosa, MainWindow* w, const QString& extra = {}) {
    QApplication::processEvents();  // what the result posted (its layout) before the frame
    velbench::Dipingi(w);
    const double ms = velbench::MsDa(inizio);
    std::printf("%-46s %7.0f ms  picco %5ld MiB (%+ld)%s%s\n", cosa, ms, velbench::PiccoPassoMiB(),
                velbench::PiccoPassoMiB() - prima, extra.isEmpty() ? "" : "  ", extra.toStdString().c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int messaggi = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-azioni";
  if (const char* altro = std::getenv("VELASTRO_BENCH_CONFRONTO"); altro && *altro) {
    // Both builds, one process each, in alternating order (the machine's load falls on both).
    const std::string questo = fs::canonical("/proc/self/exe").string();
    const char* g = std::getenv("VELASTRO_BENCH_GIRI");
    const int giri = g ? std::max(1, std::atoi(g)) : 2;
    int esito = 0;
    for (int r = 0; r < giri; ++r)
      for (int k = 0; k < 2; ++k) {
        const bool primo = (r + k) % 2 == 0;
        const std::string programma = primo ? questo : std::string(altro);
        std::printf("== giro %d, %s\n", r + 1, primo ? "questa build" : altro);
        std::fflush(stdout);
        const std::string comando = "VELASTRO_BENCH_CONFRONTO= '" + programma + "' " + std::to_string(messaggi) + " '" +
                                    dir.string() + "'";
        if (std::system(comando.c_str()) != 0) esito = 1;
      }
    return esito;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The generated profile is kept in `dir`/modello; each run works on a copy of it, so that what a
  // run changed (its moves, the offline actions they queued) does not weigh on the next.
  const fs::path modello = dir / "modello", lavoro = dir / "lavoro";
  if (!fs::exists(modello / "pronto")) {
    const double t = velbench::Adesso();
    velbench::ProfiloPrincipale(modello, kAccount, messaggi, AzioniMessaggio);
    WMailStore s(modello / "dati" / "posta");
    (void)velbench::SalvaGenerati(s, kAccount, {"INBOX"}, messaggi, 1, [](int) { return MessaggioGrande(); });
    s.Indice().Salva();
    s.Dispose();
    std::printf("profilo: %d mail (%.1f s)\n", messaggi + 1, velbench::Adesso() - t);
  }
  fs::remove_all(lavoro);
  // With the files' times (the start-up's reconciliation takes a file with another time for a
  // changed one, and would index the whole copy again).
  if (std::system(("cp -a '" + modello.string() + "' '" + lavoro.string() + "'").c_str()) != 0) {
    std::printf("copia del profilo non riuscita\n");
    return 1;
  }
  setenv("VELASTRO_PROFILO", lavoro.c_str(), 1);
  QApplication qapp(argc, argv);
  VelComponi();
  App::Segreti = std::make_shared<velbench::SegretiMemoria>();
  App app(qapp);
  MainWindow* w = nullptr;
  bool pronto = false;
  const double t0 = velbench::Adesso();
  app.Avvia([&]() -> QWidget* {
    QWidget* prima = App::PrimaFinestra();
    w = dynamic_cast<MainWindow*>(prima);
    if (w) w->AvvioFinito.Iscrivi([&](const std::string&) { pronto = true; });
    return prima;
  });
  if (!w) return 1;
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  w->resize(1400, 900);
  Attendi("riga 167", [&] { return pronto; });
  const std::string inbox = std::string(kAccount) + "/INBOX", archivio = std::string(kAccount) + "/Archivio";
  auto posta = App::Posta;
  // The long conversation's mails and the big one, by their subjects.
  std::vector<int32_t> filo;
  int32_t grande = 0;
  for (const auto& r : posta->Messaggi(inbox)) {
    if (r.Oggetto.find("discussione lunga") != std::string::npos) filo.push_back(r.Id);
    if (r.Oggetto == "allegati pesanti") grande = r.Id;
  }
  const size_t righe = posta->Messaggi(inbox).size();
  Attendi("riga 178", [&] { return w->CartellaAperta() == inbox && w->ModelloMessaggi()->Righe().size() == righe; });
  std::printf("avvio fino alla INBOX di %zu righe: %.0f ms\n", righe, velbench::MsDa(t0));
  auto nodo = [&](const std::string& p) { return *VelModelloCartelle::Trova(w->ModelloCartelle()->Righe(), p); };
  auto apri = [&](const std::string& p) {
    bool fatto = false;
    w->ApriCartella(nodo(p), [&] { fatto = true; });
    Attendi("riga 184", [&] { return fatto; });
  };
  Passo p;

  // Opening the big folder from a small one.
  for (int r = 0; r < 3; ++r) {
    apri(archivio);
    p.Via();
    apri(inbox);
    p.Fine("apri la INBOX da un'altra cartella", w);
  }

  // Sorting: by sender, subject, recipient, then date again (each key pressed once).
  for (auto [chiave, nome] : {std::pair{1, "ordina per mittente"}, {2, "ordina per oggetto"}, {3, "ordina per destinatario"},
                              {0, "ordina per data"}, {0, "ordina per data, inverso"}}) {
    p.Via();
    w->PremiIntestazione(chiave);
    Attendi("riga 201", [&] { return !w->OrdineInArrivo(); });
    p.Fine(nome, w);
  }
  if (!App::StatoUi.Discendente) w->PremiIntestazione(0);
  Attendi("riga 205", [&] { return !w->OrdineInArrivo(); });

  // Conversations on, then off.
  QAbstractButton* conv = nullptr;
  for (auto* b : w->findChildren<QAbstractButton*>())
    if (b->isCheckable() && b->text() == QStringLiteral("Conversazioni")) conv = b;
  if (!conv) {
    std::printf("pulsante delle conversazioni non trovato\n");
    return 1;
  }
  p.Via();
  conv->click();
  Attendi("riga 217", [&] { return w->ModelloMessaggi()->Righe().size() < righe && w->ModelloMessaggi()->Righe().size() > 0; });
  p.Fine("conversazioni attivate", w, QString::number(w->ModelloMessaggi()->Righe().size()) + QStringLiteral(" righe"));

  // The conversation of 1,000 mails: its row selected, until the reader shows its newest mail.
  auto* lettore = [&]() -> VelLettore* {
    for (auto* c : w->findChildren<QWidget*>())
      if (auto* l = dynamic_cast<VelLettore*>(c)) return l;
    return nullptr;
  }();
  auto seleziona = [&](int posto) {
    auto* sm = w->Elenco()->selectionModel();
    sm->setCurrentIndex(w->ModelloMessaggi()->index(posto), QItemSelectionModel::ClearAndSelect);
  };
  {
    int posto = -1;
    for (const int32_t f : filo)
      if (const int i = w->ModelloMessaggi()->Posizione(f); i >= 0) posto = i;
    if (posto < 0 || !lettore) {
      std::printf("conversazione lunga o lettore non trovati\n");
    } else {
      const int32_t id = w->ModelloMessaggi()->Righe()[static_cast<size_t>(posto)].Id;
      p.Via();
      seleziona(posto);
      Attendi("riga 240", [&] { return lettore->Corrente() && lettore->Corrente()->Id == id; });
      p.Fine("conversazione di 1.000 mail nel lettore", w);
      p.Via();
      lettore->CaricaConversazione(id);
      Attendi("riga 244", [&] { return lettore->MenuConversazione() && !lettore->MenuConversazione()->actions().isEmpty(); });
      p.Fine("  le sue 1.000 mail nel menu della conversazione", w,
             QString::number(lettore->MenuConversazione() ? lettore->MenuConversazione()->actions().size() : 0));
    }
  }
  p.Via();
  conv->click();
  Attendi("riga 251", [&] { return w->ModelloMessaggi()->Righe().size() == righe; });
  p.Fine("conversazioni disattivate", w);

  // The 5 MB message with 40 attachments.
  {
    const int posto = w->ModelloMessaggi()->Posizione(grande);
    if (posto >= 0 && lettore) {
      const int32_t id = grande;
      p.Via();
      seleziona(posto);
      Attendi("riga 261", [&] { return lettore->Corrente() && lettore->Corrente()->Id == id; });
      p.Fine("mail di 5 MB con 40 allegati nel lettore", w,
             QString::number(lettore->Corrente()->Allegati.size()) + QStringLiteral(" allegati"));
    }
  }
  // The first row in the reader, before the typing starts (its reading is not a keystroke's).
  seleziona(0);
  if (lettore) {
    const int32_t primo = w->ModelloMessaggi()->Righe().front().Id;
    Attendi("riga 270", [&] { return lettore->Corrente() && lettore->Corrente()->Id == primo; });
  }
  QApplication::processEvents();
  velbench::Dipingi(w);

  // A search typed letter by letter: each keystroke, then the pause to its rows.
  {
    auto* casella = w->CasellaRicerca();
    casella->setFocus();
    const QString parola = QStringLiteral("fattura 7");
    double peggiore = 0;
    std::string tasti;
    for (QChar c : parola) {
      const double t = velbench::Adesso();
      Tasto(casella, c == ' ' ? Qt::Key_Space : Qt::Key_A, Qt::NoModifier, QString(c));
      QApplication::processEvents();
      velbench::Dipingi(w);
      peggiore = std::max(peggiore, velbench::MsDa(t));
      tasti += " " + std::to_string(static_cast<int>(velbench::MsDa(t)));
    }
    std::printf("%-46s %7.0f ms  (ogni tasto:%s; «%s»)\n", "ricerca: il tasto più lento", peggiore, tasti.c_str(),
                casella->text().toStdString().c_str());
    const int fatte = w->RicercheFatte();
    w->TimerRicerca().stop();
    p.Via();
    w->Cerca();
    // The search lists at most 500 rows: until they are the list.
    Attendi("righe della ricerca", [&] { return w->RicercheFatte() > fatte && w->ModelloMessaggi()->Righe().size() <= 500; });
    p.Fine("ricerca: dalla pausa alle righe", w, QString::number(w->ModelloMessaggi()->Righe().size()) + QStringLiteral(" righe"));
    p.Via();
    casella->clear();
    w->TimerRicerca().stop();
    w->Cerca();
    Attendi("riga 301", [&] { return w->ModelloMessaggi()->Righe().size() == righe; });
    p.Fine("ricerca tolta: la cartella intera", w);
  }

  // Select all (Ctrl+A in the list).
  w->Elenco()->setFocus();
  p.Via();
  Tasto(w->Elenco(), Qt::Key_A, Qt::ControlModifier);
  QApplication::processEvents();
  p.Fine("seleziona tutto", w, QString::number(w->Elenco()->selectionModel()->selectedRows().size()) + QStringLiteral(" righe"));
  seleziona(0);

  // The end of the list and back (End, Home).
  p.Via();
  Tasto(w->Elenco(), Qt::Key_End);
  QApplication::processEvents();
  p.Fine("fine dell'elenco", w);
  p.Via();
  Tasto(w->Elenco(), Qt::Key_Home);
  QApplication::processEvents();
  p.Fine("inizio dell'elenco", w);

  // Folders back and forth.
  for (int r = 0; r < 2; ++r) {
    p.Via();
    apri(archivio);
    p.Fine("passa alla cartella piccola", w);
    p.Via();
    apri(inbox);
    p.Fine("torna alla INBOX", w);
  }

  // "Segna tutte come lette" from the folder's menu.
  {
    QMenu* menu = w->MenuPerCartella(nodo(inbox), QPoint(), false);
    QAction* lette = nullptr;
    for (auto* a : menu ? menu->actions() : QList<QAction*>{})
      if (a->text() == QStringLiteral("Segna tutte come lette")) lette = a;
    if (lette) {
      p.Via();
      lette->trigger();
      Attendi("riga 342", [&] {
        const auto& rr = w->ModelloMessaggi()->Righe();
        return !rr.empty() && std::all_of(rr.begin(), rr.end(), [](const RigaColonne& r) { return r.Letto != 0; });
      });
      p.Fine("segna tutte come lette", w);
    }
    delete menu;
  }

  // Every row moved to "Archivio".
  {
    std::vector<int32_t> ids;
    for (const auto& r : w->ModelloMessaggi()->Righe()) ids.push_back(r.Id);
    Tasto(w->Elenco(), Qt::Key_A, Qt::ControlModifier);
    p.Via();
    w->SpostaSelezionate(archivio);
    Attendi("riga 358", [&] { return w->ModelloMessaggi()->Righe().empty(); });
    p.Fine("sposta tutte le righe in un'altra cartella", w);
    p.Via();
    apri(archivio);
    Attendi("le righe spostate nella cartella che le ha ricevute",
            [&] { return w->ModelloMessaggi()->Righe().size() >= ids.size(); });
    p.Fine("apri la cartella che le ha ricevute", w, QString::number(w->ModelloMessaggi()->Righe().size()) + QStringLiteral(" righe"));
  }
  std::printf("memoria di picco del processo: %ld MiB\n", velbench::PiccoMiB());
  w->close();
  delete w;
  App::ChiudiWorker();
  VelSmonta();
  fs::remove_all(lavoro);
  return 0;
}
