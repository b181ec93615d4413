// The main window's mail commands on a large profile, on Qt's offscreen platform:
//   1. marking 10,000 selected rows read (M) until the list shows them read;
//   2. moving them to another folder until the list no longer shows them;
//   3. a search from the end of the typing pause until its 500 rows are listed;
//   4. the make-space window from its opening until its lists and the duplicates are filled.
//
//   bench_ui_comandi [messages=100000] [folder]
// The profile is built once (kept in `folder` when given, so later runs reuse it; each run moves
// up to 20,000 of its messages out of the INBOX, so a kept profile serves a few runs).

#include <QApplication>
#include <QLineEdit>
#include <QListView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ArchivioGenerato.h"
#include "bench/support/Comandi.h"
#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/SpazioWindow.h"

namespace fs = std::filesystem;

namespace {

const char* const kBenchComandiAccount = "utente@esempio.it";

std::string BenchComandiMessaggio(int i) {
  std::string m = "From: Persona " + std::to_string(i % 300) + " <p" + std::to_string(i % 300) + "@esempio.it>\r\n";
  m += "To: d" + std::to_string(i % 500) + "@ditta.com\r\nSubject: messaggio " + std::to_string((i * 7919) % 100003) +
       " sul progetto " + std::to_string(i % 97) + "\r\nDate: Mon, " + std::to_string(1 + i % 28) + " Mar 2024 " +
       std::to_string(10 + i % 12) + ":00:00 +0100\r\nMessage-ID: <" + std::to_string(i) +
       ".comandi@esempio.it>\r\n\r\ntesto fattura " + std::to_string(i) + "\r\n";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int messaggi = argc > 1 ? std::max(20000, std::atoi(argv[1])) : 100000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-comandi";
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  {
    const double t = velbench::Adesso();
    velbench::ProfiloPrincipale(dir, kBenchComandiAccount, messaggi, BenchComandiMessaggio);
    std::printf("profilo: %d mail (%.1f s)\n", messaggi, velbench::Adesso() - t);
  }
  setenv("VELASTRO_PROFILO", dir.c_str(), 1);
  QApplication qapp(argc, argv);
  App app(qapp);
  App::Segreti = std::make_shared<velbench::SegretiMemoria>();
  auto* w = new MainWindow;
  bool pronto = false;
  w->AvvioFinito.Iscrivi([&](const std::string&) { pronto = true; });
  w->show();
  // Until the list shows every row the engine has for the INBOX (a kept profile carries the changes
  // of the last runs: the INBOX may hold fewer rows than the profile has messages).
  const std::string inbox = std::string(kBenchComandiAccount) + "/INBOX";
  velbench::AttendiUi([&] { return pronto; });
  const size_t righeInbox = App::Posta->Messaggi(inbox).size();
  velbench::AttendiUi([&] { return w->CartellaAperta() == inbox && w->ModelloMessaggi()->Righe().size() == righeInbox; });
  const std::string archivio = std::string(kBenchComandiAccount) + "/Archivio";
  const size_t prima = w->ModelloMessaggi()->Righe().size();
  std::printf("righe nella INBOX: %zu\n", prima);
  if (prima < 10000) {
    std::printf("la INBOX del profilo tenuto ha meno di 10.000 righe: cancellare %s\n", dir.c_str());
    w->close();
    delete w;
    App::ChiudiWorker();
    if (App::Posta) App::Posta->Dispose();
    return 1;
  }

  // 1. M on the first 10,000 rows: until the list shows them read.
  auto* sm = w->Elenco()->selectionModel();
  QItemSelection sel(w->ModelloMessaggi()->index(0), w->ModelloMessaggi()->index(9999));
  sm->setCurrentIndex(w->ModelloMessaggi()->index(0), QItemSelectionModel::NoUpdate);
  sm->select(sel, QItemSelectionModel::ClearAndSelect);
  std::vector<int32_t> ids;
  for (auto& r : w->Selezionate()) ids.push_back(r.Id);
  auto tuttiLetti = [&] {
    size_t letti = 0;
    for (size_t i = 0; i < 10000 && i < w->ModelloMessaggi()->Righe().size(); ++i) letti += w->ModelloMessaggi()->Righe()[i].Letto ? 1 : 0;
    return letti == 10000;
  };
  double t = velbench::Adesso();
  w->CambiaLetto();
  velbench::AttendiUi(tuttiLetti);
  velbench::Dipingi(w->Elenco());
  std::printf("10.000 righe segnate lette e mostrate: %.0f ms (obiettivo < 500 ms)\n", velbench::MsDa(t));

  // 2. Moving them: until the list no longer has them.
  sm->select(sel, QItemSelectionModel::ClearAndSelect);
  t = velbench::Adesso();
  w->SpostaMail(ids, archivio);
  velbench::AttendiUi([&] { return w->ModelloMessaggi()->Righe().size() == prima - 10000; });
  velbench::Dipingi(w->Elenco());
  std::printf("10.000 righe spostate e tolte dall'elenco: %.0f ms (obiettivo < 500 ms)\n", velbench::MsDa(t));

  // 3. The end of a typing pause to 500 rows (best of five).
  std::vector<double> pause;
  for (int r = 0; r < 5; ++r) {
    w->CasellaRicerca()->setText(QStringLiteral("fattura"));
    w->TimerRicerca().stop();
    const int fatte = w->RicercheFatte();
    t = velbench::Adesso();
    w->Cerca();
    velbench::AttendiUi([&] { return w->RicercheFatte() > fatte && w->ModelloMessaggi()->Righe().size() == 500; });
    velbench::Dipingi(w->Elenco());
    pause.push_back(velbench::MsDa(t));
    w->CasellaRicerca()->clear();
    w->TimerRicerca().stop();
    w->Cerca();
    velbench::AttendiUi([&] { return w->ModelloMessaggi()->Righe().size() == prima - 10000; });
  }
  std::printf("pausa di scrittura → 500 righe: %.0f ms (migliore di 5, mediana %.0f ms; obiettivo < 100 ms); %s\n",
              *std::min_element(pause.begin(), pause.end()), velbench::Mediana(pause), w->TestoStato().toStdString().c_str());

  // 4. The make-space window filled.
  t = velbench::Adesso();
  auto* spazio = new SpazioWindow(w, App::Posta, App::Worker());
  bool caricato = false;
  spazio->Caricato = [&] { caricato = true; };
  spazio->show();
  velbench::AttendiUi([&] { return caricato; });
  velbench::Dipingi(spazio);
  std::printf("fare spazio riempita: %.0f ms (obiettivo < 1 s)\n", velbench::MsDa(t));
  delete spazio;
  // Where the time goes: the engine's calls alone, and a reload of the open folder.
  {
    auto posta = App::Posta;
    std::vector<int32_t> altri;
    for (size_t i = 0; i < 10000 && i < w->ModelloMessaggi()->Righe().size(); ++i) altri.push_back(w->ModelloMessaggi()->Righe()[i].Id);
    // The rows left in the INBOX are unread: marking them read changes every one.
    double a = velbench::Adesso();
    posta->CambiaFlag(altri, WMailFlags::Letto, true, std::string("x|{0} x"));
    std::printf("  di cui CambiaFlag di 10.000 mail: %.0f ms\n", velbench::MsDa(a));
    a = velbench::Adesso();
    (void)posta->Sposta(altri, archivio);
    std::printf("  di cui Sposta di 10.000 mail: %.0f ms\n", velbench::MsDa(a));
    a = velbench::Adesso();
    (void)posta->Messaggi(std::string(kBenchComandiAccount) + "/INBOX");
    std::printf("  di cui righe della INBOX dal motore: %.0f ms\n", velbench::MsDa(a));
    a = velbench::Adesso();
    (void)posta->Spazio(200, 100);
    std::printf("  di cui conti dello spazio: %.0f ms\n", velbench::MsDa(a));
    a = velbench::Adesso();
    const auto cerca = posta->Cerca("fattura", 500, {});
    std::printf("  di cui ricerca del motore (%zu righe di %d): %.0f ms\n", cerca.Righe.size(), cerca.Trovati,
                velbench::MsDa(a));
    a = velbench::Adesso();
    (void)VelPosta::AllegatiDoppi(posta->CatalogoAllegati({}));
    std::printf("  di cui catalogo degli allegati: %.0f ms\n", velbench::MsDa(a));
  }
  std::printf("memoria di picco: %ld MiB\n", velbench::PiccoMiB());
  w->close();
  delete w;
  App::ChiudiWorker();
  if (App::Posta) App::Posta->Dispose();
  return 0;
}
