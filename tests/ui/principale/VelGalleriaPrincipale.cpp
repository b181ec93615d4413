// The main window's gallery: the window on a small archive (an account with folders, unread,
// starred, labelled and threaded rows, one row selected) and on an empty profile, each written as a
// screenshot into a folder, with the status bar's outgoing and update controls, the tools menu, the
// outbox window, the list menu, the undo banner and the make-space window. For looking at it in
// light, dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_principale <folder> <theme 1|2> [language]

#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include <cstdio>
#include <filesystem>

#include "engine/posta/VelPosta.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelCollegamenti.h"
#include "ui/principale/VelModelloMessaggi.h"
#include "ui/windows/UscitaWindow.h"
#include "ui/windows/SpazioWindow.h"

namespace fs = std::filesystem;

namespace {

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
      // Mail in other scripts: Japanese, Chinese and Arabic names and subjects.
      {"\xE5\xB1\xB1\xE7\x94\xB0 \xE8\x8A\xB1\xE5\xAD\x90 <hanako@esempio.it>",
       "\xE6\x9D\xA5\xE9\x80\xB1\xE3\x81\xAE\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAB\xE3\x81\xA4\xE3\x81\x84\xE3\x81\xA6",
       WMailFlags::Nessuno, {}},
      {"\xE6\x9D\x8E\xE5\x8D\x8E <lihua@esempio.it>", "\xE9\xA1\xB9\xE7\x9B\xAE\xE8\xBF\x9B\xE5\xB1\x95", WMailFlags::Letto, {}},
      {"\xD8\xB3\xD8\xA7\xD8\xB1\xD8\xA9 \xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF <sara@esempio.it>",
       "\xD9\x85\xD9\x88\xD8\xB9\xD8\xAF \xD8\xA7\xD9\x84\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9", WMailFlags::Letto, {}},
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
void VelGalleriaGiri(VelGalleriaUi& g, MainWindow& w) {
  g.Mostra({
      {"barra-di-stato",
       [&] {
         w.PulsanteAnnullaInvio()->show();
         w.PulsanteInUscita()->setText(QStringLiteral("In uscita: 3"));
         w.PulsanteInUscita()->show();
         w.PulsanteAggiornamento()->setText(VelQ(WTranslate::Formatta(
             WTranslate::T("AggiornamentoPronto", "Aggiornamento pronto: {0} · Riavvia"), "2.1")));
         w.PulsanteAggiornamento()->show();
         return w.PulsanteInUscita()->parentWidget();
       }},
      {"strumenti",
       [&] {
         w.MenuStrumenti()->popup(w.mapToGlobal(QPoint(w.width() - 300, 48)));
         return w.MenuStrumenti();
       }},
  });
  w.MenuStrumenti()->close();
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
  bool caricata = false;
  g.Mostra({{"posta-in-uscita", [&] {
               auto* u = g.Apri([&] {
                 UscitaWindow::Ambiente a;
                 a.Posta = posta;
                 a.Worker = &App::Worker();
                 auto* x = new UscitaWindow(std::move(a), &w);
                 x->Caricata.Iscrivi([&] { caricata = true; });
                 return x;
               });
               VelGalleriaUi::Attendi([&] { return caricata; });
               return u;
             }}});
}

// The list menu with its label submenu, the undo banner after a change, and the make-space window's
// three tabs.
void VelGalleriaComandi(VelGalleriaUi& g, MainWindow& w) {
  QMenu* menu = w.MenuElencoWidget();
  QMenu etichette;
  SpazioWindow* spazio = nullptr;
  bool caricato = false;
  auto scheda = [&](int t) {
    spazio->Schede()->setCurrentIndex(t);
    return spazio;
  };
  g.Mostra({
      {"menu-elenco",
       [&] {
         w.Elenco()->selectionModel()->select(w.ModelloMessaggi()->index(2), QItemSelectionModel::Select);
         menu->popup(w.mapToGlobal(QPoint(400, 300)));
         return menu;
       }},
      {"menu-etichette",
       [&] {
         w.RiempiMenuEtichette(&etichette, w.Selezionate());
         etichette.popup(w.mapToGlobal(QPoint(640, 300)));
         return &etichette;
       }},
      {"annulla",
       [&] {
         etichette.hide();
         menu->hide();
         w.CambiaLetto();
         VelGalleriaUi::Attendi([&] { return w.PulsanteAnnulla()->isVisible(); });
         return &w;
       }},
      {"spazio-1",
       [&] {
         spazio = g.Apri([&] {
           auto* x = new SpazioWindow(&w, App::Posta, App::Worker());
           x->Caricato = [&caricato] { caricato = true; };
           return x;
         });
         VelGalleriaUi::Attendi([&] { return caricato; });
         return scheda(0);
       }},
      {"spazio-2", [&] { return scheda(1); }},
      {"spazio-3", [&] { return scheda(2); }},
  });
}

void VelGalleriaScatta(VelGalleriaUi& g, const char* nome, const fs::path& profilo, bool selezione) {
  setenv("VELASTRO_PROFILO", profilo.c_str(), 1);
  App::Segreti = std::make_shared<VelGalleriaSegretiVuoti>();
  auto* w = new MainWindow;
  bool finito = false;
  w->AvvioFinito.Iscrivi([&](const std::string&) { finito = true; });
  w->show();
  VelGalleriaUi::Attendi([&] { return finito; });
  if (selezione && w->ModelloMessaggi()->rowCount() > 1)
    w->Elenco()->selectionModel()->setCurrentIndex(w->ModelloMessaggi()->index(1), QItemSelectionModel::ClearAndSelect);
  g.Salva(w, nome);
  if (selezione) {
    // The smallest size the window allows, with the message shown in the reader.
    const QSize prima = w->size();
    w->resize(w->minimumSize());
    VelGalleriaUi::Attendi([&] { return w->size() == w->minimumSize(); });
    g.Salva(w, QString::fromUtf8(nome) + QStringLiteral("-minima"));
    w->resize(prima);
  }
  if (selezione) VelGalleriaGiri(g, *w);
  if (selezione) VelGalleriaComandi(g, *w);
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
  // The main window starts the application as the program does: the kit's start-up is App's.
  VelGalleriaUi g(argc, argv, "vel_galleria_principale", {.Assesta = VelGalleriaUi::Giri(10), .Kit = false});
  if (!g) return 2;
  VelLingua::Imposta(g.Lingua());
  App app(g.Qt());
  VelCollegaFinestre();  // the reader and the other windows, as the program plugs them in
  VelTheme::Applica(g.Tema());
  VelGalleriaProfilo(g.Base() / "pieno");
  VelGalleriaScatta(g, "principale", g.Base() / "pieno", true);
  VelGalleriaScatta(g, "vuoto", g.Base() / "vuoto", false);
  App::ChiudiWorker();
  return 0;
}
