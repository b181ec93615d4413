// Screenshots of the account editor (add mode with a recognised provider and a refused
// certificate's box, edit mode), the three connection dialogs and the two import windows, written
// into a folder. Used to look at them in light, dark and Arabic right to left, under Xvfb or
// offscreen:
//   vel_galleria_account <folder> <theme 1|2> [language]

#include <QLineEdit>
#include <QScrollArea>

#include <filesystem>
#include <fstream>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/CollegaWindows.h"
#include "ui/account/ImportWindow.h"

int main(int argc, char** argv) {
  VelGalleriaUi g(argc, argv, "vel_galleria_account", {.Assesta = VelGalleriaUi::Giri(5)});
  if (!g) return 2;
  namespace fs = std::filesystem;
  const fs::path& base = g.Base();
  VelGalleriaSegretiVuoti segreti;
  VelPosta posta(base / "accounts.json", base / "posta", segreti);
  VelCalendario calendario(base / "calendario", &segreti);
  VelWorker worker(2);
  VelAmbienteAccount amb;
  amb.Cerca = [](const std::string&, std::stop_token) { return std::optional<VelParametriServer>(); };
  amb.Pausa = std::chrono::hours(1);
  // The account editor's pictures show the whole content of its scrolling page, not only the part in view.
  auto pagina = [](QWidget* w) -> QWidget* {
    auto* s = w->findChild<QScrollArea*>();
    return s && s->widget() ? s->widget() : w;
  };

  AccountWindow* account = nullptr;
  auto apriAccount = [&](std::optional<VelAccount> a) {
    account = g.Apri([&] { return new AccountWindow(nullptr, posta, worker, a, amb); });
    return pagina(account);
  };
  auto indirizzo = [&](const char* testo) {
    account->findChild<QLineEdit*>("velIndirizzo")->setText(testo);
    return pagina(account);
  };
  // A connection dialog fitted to its content.
  auto collega = [&](auto crea) {
    return g.Apri([&] {
      auto* w = crea();
      w->Adatta();
      return w;
    });
  };
  // An import window once its search has ended.
  auto finito = [&](auto* w) {
    while (w->Lavorando()) g.Qt().processEvents(QEventLoop::WaitForMoreEvents, 50);
    return w;
  };
  VelAccount anna;
  anna.Indirizzo = "anna@ditta.it";
  anna.Nome = "Anna Bianchi";
  anna.ServerImap = "imap.ditta.it";
  anna.Utente = "anna";
  anna.FirmaPropria = "Anna Bianchi\nDitta S.r.l.";
  // A Thunderbird profile with an IMAP and a POP3 account and local mail.
  const fs::path tb = base / "tb";
  fs::create_directories(tb / "Mail/Local Folders");
  std::ofstream(tb / "prefs.js") << "user_pref(\"mail.accountmanager.accounts\", \"a1,a2\");\n"
                                    "user_pref(\"mail.account.a1.server\", \"s1\");\n"
                                    "user_pref(\"mail.account.a1.identities\", \"i1\");\n"
                                    "user_pref(\"mail.server.s1.type\", \"imap\");\n"
                                    "user_pref(\"mail.server.s1.hostname\", \"imap.ditta.it\");\n"
                                    "user_pref(\"mail.identity.i1.useremail\", \"anna@ditta.it\");\n"
                                    "user_pref(\"mail.identity.i1.fullName\", \"Anna Bianchi\");\n"
                                    "user_pref(\"mail.account.a2.server\", \"s2\");\n"
                                    "user_pref(\"mail.account.a2.identities\", \"i2\");\n"
                                    "user_pref(\"mail.server.s2.type\", \"pop3\");\n"
                                    "user_pref(\"mail.server.s2.hostname\", \"pop.casa.it\");\n"
                                    "user_pref(\"mail.identity.i2.useremail\", \"mario@casa.it\");\n";
  std::ofstream(tb / "Mail/Local Folders/Inbox") << "From - Mon Jan  1 00:00:00 2024\nSubject: uno\n\ncorpo\n\n";
  ImportWindow* importa = nullptr;

  g.Mostra({
      {"account-vuoto", [&] { return apriAccount(std::nullopt); }},
      {"account-google", [&] { return indirizzo("mario.rossi@gmail.com"); }},
      {"account-ditta", [&] { return indirizzo("mario.rossi@ditta.it"); }},
      {"account-modifica", [&] { return apriAccount(anna); }},
      {"collega-calendario", [&] { return collega([&] { return new CollegaCalendarioWindow(nullptr, calendario, worker); }); }},
      {"collega-attivita", [&] { return collega([&] { return new CollegaAttivitaWindow(nullptr, calendario, worker); }); }},
      {"collega-rubrica", [&] { return collega([&] { return new CollegaRubricaWindow(nullptr, &posta, worker); }); }},
      {"importa-nessun-profilo",
       [&] {
         importa = g.Apri([&] {
           auto* w = new ImportWindow(nullptr, posta, worker);
           w->Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine(tb.string()); };
           return w;
         });
         return finito(importa);
       }},
      {"importa-profilo",
       [&] {
         importa->Sfoglia();
         g.Qt().processEvents();
         return finito(importa);
       }},
      {"outlook-nessun-file",
       [&] {
         return finito(g.Apri([&] {
           auto* w = new OutlookWindow(nullptr, posta, worker, std::nullopt);
           w->CartellaRicerca = (base / "nessuna").string();
           return w;
         }));
       }},
  });
  worker.Dispose();
  return 0;
}
