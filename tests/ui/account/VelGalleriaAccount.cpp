// Screenshots of the account editor (add mode with a recognised provider and a refused
// certificate's box, edit mode), the three connection dialogs and the two import windows, written
// into a folder. Used to look at them in light, dark and Arabic right to left, under Xvfb or
// offscreen:
//   vel_galleria_account <folder> <theme 1|2> [language]

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QScrollArea>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "groupware/calservizio/VelCalendario.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/CollegaWindows.h"
#include "ui/account/ImportWindow.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

namespace {

QString VelGalleriaAccountCartella;

class VelGalleriaAccountSegreti : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

void VelGalleriaAccountSalva(QWidget* w, const char* nome) {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  // The whole content of a scrolling window, not only the part in view.
  if (auto* s = w->findChild<QScrollArea*>(); s && s->widget() && std::string(nome).rfind("account", 0) == 0)
    s->widget()->grab().save(VelGalleriaAccountCartella + "/" + nome + ".png");
  else
    w->grab().save(VelGalleriaAccountCartella + "/" + nome + ".png");
  std::printf("%s\n", nome);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: vel_galleria_account <cartella> <tema 1|2> [lingua]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const std::string lingua = argc > 3 ? argv[3] : "it";
  WTranslate::Imposta(lingua, [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  VelTheme::Registra(&app);
  VelTheme::Applica(std::atoi(argv[2]));
  VelPosterUi::Installa();
  VelGalleriaAccountCartella = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(VelGalleriaAccountCartella);
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("galleria-account-" + std::to_string(getpid()));
  VelGalleriaAccountSegreti segreti;
  VelPosta posta(base / "accounts.json", base / "posta", segreti);
  VelCalendario calendario(base / "calendario", &segreti);
  VelWorker worker(2);
  VelAmbienteAccount amb;
  amb.Cerca = [](const std::string&, std::stop_token) { return std::optional<VelParametriServer>(); };
  amb.Pausa = std::chrono::hours(1);

  {
    AccountWindow w(nullptr, posta, worker, std::nullopt, amb);
    w.show();
    VelGalleriaAccountSalva(&w, "account-vuoto");
    w.findChild<QLineEdit*>("velIndirizzo")->setText("mario.rossi@gmail.com");
    VelGalleriaAccountSalva(&w, "account-google");
    w.findChild<QLineEdit*>("velIndirizzo")->setText("mario.rossi@ditta.it");
    VelGalleriaAccountSalva(&w, "account-ditta");
  }
  {
    VelAccount a;
    a.Indirizzo = "anna@ditta.it";
    a.Nome = "Anna Bianchi";
    a.ServerImap = "imap.ditta.it";
    a.Utente = "anna";
    a.FirmaPropria = "Anna Bianchi\nDitta S.r.l.";
    AccountWindow w(nullptr, posta, worker, a, amb);
    w.show();
    VelGalleriaAccountSalva(&w, "account-modifica");
  }
  {
    CollegaCalendarioWindow c(nullptr, calendario, worker);
    c.Adatta();
    c.show();
    VelGalleriaAccountSalva(&c, "collega-calendario");
    CollegaAttivitaWindow t(nullptr, calendario, worker);
    t.Adatta();
    t.show();
    VelGalleriaAccountSalva(&t, "collega-attivita");
    CollegaRubricaWindow r(nullptr, &posta, worker);
    r.Adatta();
    r.show();
    VelGalleriaAccountSalva(&r, "collega-rubrica");
  }
  {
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
    ImportWindow w(nullptr, posta, worker);
    w.Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine(tb.string()); };
    w.show();
    while (w.Lavorando()) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    VelGalleriaAccountSalva(&w, "importa-nessun-profilo");
    w.Sfoglia();
    app.processEvents();
    while (w.Lavorando()) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    VelGalleriaAccountSalva(&w, "importa-profilo");
  }
  {
    OutlookWindow w(nullptr, posta, worker, std::nullopt);
    w.CartellaRicerca = (base / "nessuna").string();
    w.show();
    while (w.Lavorando()) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    VelGalleriaAccountSalva(&w, "outlook-nessun-file");
  }
  worker.Dispose();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
