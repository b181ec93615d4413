// Screenshots of the settings window: every section (over a small profile with two accounts, a
// linked address book with a problem, trusted senders and index statistics) and the archive-move
// window during its move, written into a folder. Used to look at them in light, dark and Arabic
// right to left, under Xvfb or offscreen:
//   vel_foto_impostazioni <folder> <theme 1|2> [language]

#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/impostazioni/RegolaWindow.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/SpostaArchivioWindow.h"

// The profile is filled before any window is built: folders and address books on disk first, then
// the accounts, messages and settings. The settings window goes away before the archive-move
// window is built, and the worker and the mail object are disposed at the end, once no more
// pictures are to be taken.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  VelGalleriaUi g(argc, argv, "vel_foto_impostazioni", {.Assesta = VelGalleriaUi::Per(300), .Profilo = true});
  if (!g) return 2;
  const fs::path& base = g.Base();

  const fs::path archivio = base / "posta";
  // Creates both levels in one call; rubriche.json is written into the inner one, before VelPosta
  // is built on the same archive folder.
  fs::create_directories(archivio / ".wmail");
  std::vector<VelRubricaCollegata> rubriche(2);
  rubriche[0].Nome = "Colleghi · dav.esempio.test";
  rubriche[0].Contatti = 1234;
  rubriche[0].UltimaSincronizzazione = WDataOraOffset::Adesso();
  rubriche[1].Nome = "Famiglia · Google";
  rubriche[1].Contatti = 12;
  rubriche[1].Problema = "Il server non risponde.";
  VelListeMotore::Salva(archivio / ".wmail" / "rubriche.json", rubriche);
  VelGalleriaSegretiVuoti segreti;
  VelPosta posta(fs::path(VelPaths::CartellaConfig()) / "accounts.json", archivio, segreti);
  // The first account has a name and is active, the second has an empty name and is off, so both
  // states appear in the pictures.
  for (int i = 0; i < 2; ++i) {
    VelAccount a;
    a.Indirizzo = i == 0 ? "anna.rossi@esempio.test" : "lavoro@azienda.test";
    a.Nome = i == 0 ? "Anna Rossi" : "";
    a.ServerImap = i == 0 ? "imap.esempio.test" : "outlook.office365.com";
    // The values are picked by number, 0 and 2: reordering VelAutenticazione would change the
    // pictures without any compile error.
    a.Autenticazione = static_cast<VelAutenticazione>(i == 0 ? 0 : 2);
    a.Attivo = i == 0;
    a.Utente = a.Indirizzo;
    posta.Salva(a, "pw");
  }
  // The 25 messages get distinct subjects and Message-IDs, from f0@foto to f24@foto, and numbers
  // from 1 to 25.
  for (int i = 0; i < 25; ++i)
    (void)posta.Archivio().Salva("anna.rossi@esempio.test", {"INBOX"},
                                 "From: a@b.test\r\nSubject: m" + std::to_string(i) + "\r\nMessage-ID: <f" +
                                     std::to_string(i) + "@foto>\r\n\r\nciao\r\n",
                                 i + 1, {}, false);
  VelSettings settings;
  settings.ImpostaCartellaArchivio(archivio.string());
  settings.ImpostaFidato("newsletter@negozio.test", true);
  settings.ImpostaFidato("marco@esempio.test", true);
  // The rules, labels and keys sections: two rules (one off), a label of the user's, an own key.
  {
    VelRegola r;
    r.Nome = "Acquisti";
    r.Condizioni = {{VelCampoRegola::Da, VelConfrontoRegola::Contiene, "shop"},
                    {VelCampoRegola::Oggetto, VelConfrontoRegola::IniziaCon, "Ordine"}};
    // Nothing here creates INBOX/Acquisti: the messages above go to INBOX alone.
    r.Azioni = {{VelAzioneRegola::Sposta, "anna.rossi@esempio.test/INBOX/Acquisti"}, {VelAzioneRegola::SegnaLetta, ""}};
    VelRegola n;
    n.Nome = "Newsletter";
    n.Attiva = false;
    n.Tutte = false;
    n.Condizioni = {{VelCampoRegola::Da, VelConfrontoRegola::FinisceCon, "@negozio.test"},
                    {VelCampoRegola::Testo, VelConfrontoRegola::Contiene, "disiscriviti"}};
    n.Azioni = {{VelAzioneRegola::Etichetta, "$label1"}};
    // The order matters: the rule editor below opens Regole()[0], which is meant to be "Acquisti".
    settings.ImpostaRegole({r, n});
    // Read, extended and written back, so the labels already there are kept.
    auto etichette = settings.Etichette();
    etichette.push_back({"viaggi", "Viaggi", "#0CA678"});
    settings.ImpostaEtichette(etichette);
    // A failure to make the key is printed and the run goes on, so the other pictures are still
    // taken; without a key store no key is made.
    try {
      if (auto* k = posta.ChiaviPgp().Negozio()) (void)k->Crea("Anna Rossi", "anna.rossi@esempio.test");
    } catch (const std::exception& x) {
      std::fprintf(stderr, "chiave: %s\n", x.what());
    }
  }
  VelWorker worker(2);
  // The context points to locals of main, which are declared before the window and so outlive it.
  SettingsWindow::Contesto c;
  c.Settings = &settings;
  c.Posta = [&] { return &posta; };
  c.Worker = &worker;
  c.ApplicaTema = [](int) {};
  // Answers inside the call itself, without a network, so the outcome is known by the time click()
  // returns.
  c.ControllaAggiornamenti = [](bool, std::function<void(std::optional<VelControlloAggiornamenti>)> esito) {
    esito(VelControlloAggiornamenti{VelEsitoAggiornamento::Aggiornato, "", "", ""});
  };
  // Every section in turn, then the rule editor on the first rule, with a stale folder target.
  auto finestra = std::make_unique<SettingsWindow>(c, "Generale");
  SettingsWindow& w = *finestra;
  std::vector<VelGalleriaFoto> foto;
  const auto& sezioni = Testi::Sezioni();
  // The index is padded to two digits, giving impostazioni-00, impostazioni-01 and so on. It is
  // captured by value because the lambda runs later, in g.Mostra, when the loop is over.
  for (size_t i = 0; i < sezioni.size(); ++i)
    foto.push_back({QStringLiteral("impostazioni-%1").arg(i, 2, 10, QChar('0')), [&, i] {
                      w.show();
                      // Relies on the rows of the list having the order of Testi::Sezioni().
                      w.Elenco()->setCurrentRow(static_cast<int>(i));
                      if (sezioni[i] == "Avanzate")
                        if (auto* b = w.findChild<QPushButton*>("velControllaOra")) b->click();
                      return &w;
                    },
                    std::string(sezioni[i])});
  // Declared outside the lambda, which sets it during g.Mostra, because the editor is closed only
  // after its picture.
  QWidget* regola = nullptr;
  foto.push_back({"regola", [&] {
                    regola = RegolaWindow::Modifica(&w, {c.Settings, c.Posta, c.Worker}, settings.Regole()[0], nullptr);
                    VelGalleriaUi::Aspetta(100);
                    return regola;
                  }});
  g.Mostra(foto);
  // The editor closes, and gets 100 ms to finish, before the window it was opened from is
  // destroyed.
  regola->close();
  VelGalleriaUi::Aspetta(100);
  finestra.reset();

  // The archive-move window, held half-way.
  std::atomic<bool> via{false};
  SpostaArchivioWindow::Opzioni o;
  o.Settings = &settings;
  o.FileSettings = (base / "settings.json").string();
  // Moves nothing: it reports 420 of 1000 bytes, 42%, and waits for the flag. As it blocks, it has
  // to run off the interface thread, or main would never reach the line that sets the flag; hence
  // the atomic.
  o.Esegui = [&via](const VelSpostamento&, const VelProgressoByte& p) -> std::optional<std::string> {
    p(420, 1000);
    while (!via) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::string("prova");
  };
  SpostaArchivioWindow sposta(VelSpostamento{archivio.string(), "/media/archivio/Velastro"}, o);
  g.Mostra({{"sposta-archivio", [&] {
               sposta.show();
               VelGalleriaUi::Aspetta(300);
               sposta.close();  // refused: the reason appears
               return &sposta;
             }}});
  // Ends the wait in Esegui, which looks at the flag every 10 ms; the 300 ms that follow let the
  // move finish before the worker and the mail object are disposed.
  via = true;
  VelGalleriaUi::Aspetta(300);
  worker.Dispose();
  posta.Dispose();
  return 0;
}
