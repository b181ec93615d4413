// The main window's gallery: the window on a small archive (an account with folders, unread,
// starred, labelled and threaded rows, one row selected) and on an empty profile, each written as a
// screenshot into a folder, with the status bar's outgoing and update controls, the tools menu, the
// outbox window, the list menu, the undo banner and the make-space window. For looking at it in
// light, dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_principale <folder> <theme 1|2> [language]

#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>

#include <cstdio>
#include <filesystem>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/store/WMailStore.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/UscitaWindow.h"
#include "ui/windows/SpazioWindow.h"

namespace fs = std::filesystem;

namespace {

class VelGalleriaSegreti final : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

void VelGalleriaAttendi(const std::function<bool()>& c) {
  while (!c()) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

std::string VelGalleriaMail(const std::string& da, const std::string& oggetto, int giorno) {
  return "From: " + da + "\r\nTo: Io <io@esempio.it>\r\nSubject: " + oggetto + "\r\nDate: " +
         std::to_string(giorno) + " Mar 2026 09:" + std::to_string(10 + giorno) + ":00 +0100\r\nMessage-ID: <g" +
         std::to_string(giorno) + "@esempio.it>\r\n\r\nTesto.\r\n";
}

void VelGalleriaProfilo(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  VelAccount a;
  a.Id = "io@esempio.it";
  a.Nome = "Lavoro";
  a.Indirizzo = "io@esempio.it";
  a.ServerImap = "imap.esempio.it";
  a.Utente = a.Indirizzo;
  a.Attivo = false;
  VelAccounts::Salva(dir / "config" / "accounts.json", {a});
  WMailStore s(dir / "dati" / "posta");
  struct M {
    const char* da;
    const char* oggetto;
    WMailFlags flag;
    std::vector<std::string> etichette;
  };
  const M righe[] = {
      {"Anna Bianchi <anna@esempio.it>", "Riunione di lunedì", WMailFlags::Nessuno, {"$label1"}},
      {"Marco Rossi <marco@esempio.it>", "Re: Preventivo per il nuovo sito", WMailFlags::Letto, {}},
      {"Ufficio <ufficio@ditta.it>", "Fattura marzo", WMailFlags::Letto | WMailFlags::Contrassegnato, {"$label2"}},
      {"Giulia Verdi <giulia@esempio.it>", "Foto della gita", WMailFlags::Nessuno, {}},
      {"Newsletter <news@rivista.it>", "Le notizie della settimana", WMailFlags::Letto, {"sconosciuta"}},
      {"Luca Neri <luca@esempio.it>", "", WMailFlags::Letto, {}},
  };
  int g = 1;
  for (auto& m : righe) {
    const std::string testo = VelGalleriaMail(m.da, m.oggetto, g++);
    const std::vector<WMailDaSalvare> uno{{testo, static_cast<uint32_t>(g), m.flag, m.etichette}};
    (void)s.SalvaLotto("io@esempio.it", {"INBOX"}, uno, false);
  }
  const std::string vecchia = VelGalleriaMail("a@b.it", "vecchia", 1), vecchissima = VelGalleriaMail("a@b.it", "vecchissima", 2);
  const std::vector<WMailDaSalvare> archivio{{vecchia, 1, WMailFlags::Letto, {}}};
  const std::vector<WMailDaSalvare> anno{{vecchissima, 2, WMailFlags::Nessuno, {}}};
  (void)s.SalvaLotto("io@esempio.it", {"Archivio"}, archivio, false);
  (void)s.SalvaLotto("io@esempio.it", {"Archivio", "2025"}, anno, false);
  s.Dispose();
}

// The rounds' controls: the status bar with "Annulla invio", the outbox count and the update
// button; the tools menu; the outbox window with a delayed, a queued and a refused message.
void VelGalleriaGiri(const QString& cartella, MainWindow& w) {
  w.PulsanteAnnullaInvio()->show();
  w.PulsanteInUscita()->setText(QStringLiteral("In uscita: 3"));
  w.PulsanteInUscita()->show();
  w.PulsanteAggiornamento()->setText(VelQ(WTranslate::Formatta(
      WTranslate::T("AggiornamentoPronto", "Aggiornamento pronto: {0} · Riavvia"), "2.1")));
  w.PulsanteAggiornamento()->show();
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  QWidget* barra = w.PulsanteInUscita()->parentWidget();
  barra->grab().save(cartella + "/barra-di-stato.png");
  w.MenuStrumenti()->popup(w.mapToGlobal(QPoint(w.width() - 300, 48)));
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  w.MenuStrumenti()->grab().save(cartella + "/strumenti.png");
  w.MenuStrumenti()->close();
  std::printf("barra-di-stato, strumenti\n");
  auto posta = App::Posta;
  if (!posta) return;
  const char* oggetti[] = {"Preventivo firmato", "Foto della gita", "Verbale della riunione"};
  for (int i = 0; i < 3; ++i) {
    VelInUscita v;
    v.AccountId = "io@esempio.it";
    v.Mittente = "io@esempio.it";
    v.Destinatari = {"anna@esempio.it"};
    v.Oggetto = oggetti[i];
    v.Tentativi = i == 2 ? 1 : 0;
    if (i == 0) {
      v.NonPrima = WDataOra::Utc(WDataOra::AdessoUtc().Ticks + 10 * TicksPerSecondo);
      v.Programmato = true;
    }
    (void)posta->MettiInUscita(v, VelGalleriaMail("io@esempio.it", oggetti[i], 3));
  }
  UscitaWindow::Ambiente a;
  a.Posta = posta;
  a.Worker = &App::Worker();
  auto* u = new UscitaWindow(std::move(a), &w);
  bool caricata = false;
  u->Caricata.Iscrivi([&] { caricata = true; });
  u->show();
  VelGalleriaAttendi([&] { return caricata; });
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  u->grab().save(cartella + "/posta-in-uscita.png");
  std::printf("posta-in-uscita\n");
  delete u;
}

// The list menu with its label submenu, the undo banner after a change, and the make-space window's
// three tabs.
void VelGalleriaComandi(const QString& cartella, MainWindow& w) {
  auto* sm = w.Elenco()->selectionModel();
  sm->select(w.ModelloMessaggi()->index(2), QItemSelectionModel::Select);
  QMenu* menu = w.MenuElencoWidget();
  menu->popup(w.mapToGlobal(QPoint(400, 300)));
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  menu->grab().save(cartella + "/menu-elenco.png");
  QMenu etichette;
  w.RiempiMenuEtichette(&etichette, w.Selezionate());
  etichette.popup(w.mapToGlobal(QPoint(640, 300)));
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  etichette.grab().save(cartella + "/menu-etichette.png");
  etichette.hide();
  menu->hide();
  w.CambiaLetto();
  VelGalleriaAttendi([&] { return w.PulsanteAnnulla()->isVisible(); });
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  w.grab().save(cartella + "/annulla.png");
  std::printf("menu-elenco menu-etichette annulla\n");
  auto* spazio = new SpazioWindow(&w, App::Posta, App::Worker());
  bool caricato = false;
  spazio->Caricato = [&] { caricato = true; };
  spazio->show();
  VelGalleriaAttendi([&] { return caricato; });
  for (int t = 0; t < spazio->Schede()->count(); ++t) {
    spazio->Schede()->setCurrentIndex(t);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    spazio->grab().save(cartella + QStringLiteral("/spazio-%1.png").arg(t + 1));
  }
  std::printf("spazio-1 spazio-2 spazio-3\n");
  delete spazio;
}

void VelGalleriaScatta(const QString& cartella, const char* nome, const fs::path& profilo, bool selezione) {
  setenv("VELASTRO_PROFILO", profilo.c_str(), 1);
  App::Segreti = std::make_shared<VelGalleriaSegreti>();
  auto* w = new MainWindow;
  bool finito = false;
  w->AvvioFinito.Iscrivi([&](const std::string&) { finito = true; });
  w->show();
  VelGalleriaAttendi([&] { return finito; });
  if (selezione && w->ModelloMessaggi()->rowCount() > 1)
    w->Elenco()->selectionModel()->setCurrentIndex(w->ModelloMessaggi()->index(1), QItemSelectionModel::ClearAndSelect);
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  w->grab().save(cartella + "/" + nome + ".png");
  std::printf("%s\n", nome);
  if (selezione) VelGalleriaGiri(cartella, *w);
  if (selezione) VelGalleriaComandi(cartella, *w);
  w->close();
  delete w;
  App::FermaFili();
  if (App::Posta) App::Posta->Dispose();
  App::Posta.reset();
  App::Calendario.reset();
  App::FontiChat.clear();
  App::Irc.reset();
  App::Xmpp.reset();
  App::Matrix.reset();
  App::Teams.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: vel_galleria_principale <cartella> <tema 1|2> [lingua]\n");
    return 2;
  }
  VelLingua::Imposta(argc > 3 ? argv[3] : "it");
  QApplication qapp(argc, argv);
  App app(qapp);
  VelTheme::Applica(std::atoi(argv[2]));
  const QString cartella = QString::fromLocal8Bit(argv[1]);
  const fs::path base = fs::temp_directory_path() / ("velastro-galleria-" + std::to_string(getpid()));
  VelGalleriaProfilo(base / "pieno");
  VelGalleriaScatta(cartella, "principale", base / "pieno", true);
  VelGalleriaScatta(cartella, "vuoto", base / "vuoto", false);
  App::ChiudiWorker();
  fs::remove_all(base);
  return 0;
}
