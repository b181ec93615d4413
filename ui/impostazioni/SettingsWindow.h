#pragma once
// The settings window: fourteen sections on the left, the page of the selected one on the right,
// built from the current settings each time it is shown. Every control writes its key at once; a
// section with defaults shows a reset button that is enabled while some value of it differs.
//
// What the window needs from the application comes in one Contesto: the shared settings, the mail
// engine (none while it starts), the job runner, and hooks for what other windows do (the account
// editor, the import windows, the address-book link dialog, the main window's update check, the
// restart). A hook left empty makes its button do nothing.

#include <QDialog>
#include <QPointer>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "net/aggiornamenti/VelAggiornamenti.h"

class QLabel;
class QListWidget;
class QThreadPool;
class QPushButton;
class QVBoxLayout;
class QCheckBox;
class QWidget;
class VelPosta;
class VelSettings;
class VelWorker;

class SettingsWindow : public QDialog {
 public:
  enum class Selettore { Cartella, Salva, Apri };
  using Chiuso = std::function<void()>;

  struct Contesto {
    VelSettings* Settings = nullptr;
    // The mail engine, or null while it is not started.
    std::function<VelPosta*()> Posta;
    VelWorker* Worker = nullptr;
    // The account editor on the engine, as a dialog of `proprietario`: a copy to edit, or none to
    // add one; `chiuso` runs when it closes.
    std::function<void(QWidget* proprietario, std::optional<VelAccount> account, Chiuso chiuso)> ApriAccount;
    std::function<void(QWidget* proprietario, Chiuso chiuso)> ApriImportThunderbird;
    std::function<void(QWidget* proprietario, Chiuso chiuso)> ApriImportOutlook;
    std::function<void(QWidget* proprietario, Chiuso chiuso)> ApriCollegaRubrica;
    // The main window's forced update check (MainWindow.ControllaAggiornamenti(true)); empty when
    // the window is not owned by the main window, and then "Controlla ora" does nothing.
    std::function<void(bool forza, std::function<void(std::optional<VelControlloAggiornamenti>)> esito)>
        ControllaAggiornamenti;
    // Restarts the program (Program.Riavvia).
    std::function<void()> Riavvia;
    // The reader panes' HTML switch.
    std::function<void(bool)> ModoHtml;
    // Applies an appearance at once (default: the theme of the whole application).
    std::function<void(int tema)> ApplicaTema;
    // The file and folder pickers: the local path chosen, or none (default: the toolkit's own,
    // opened without a nested event loop). `proposto`: the proposed file name when saving, a name
    // filter ("Chiavi (*.asc *.gpg)") or nothing when opening.
    std::function<void(QWidget* proprietario, Selettore tipo, const std::string& titolo, const std::string& proposto,
                       std::function<void(std::optional<std::string>)> scelto)>
        Scegli;
    // Writes or removes the log-in entry (default: VelAvvioAccesso::Imposta).
    std::function<bool(bool acceso, std::string& ragione)> AvvioAccesso;
    // Opens a folder on the desktop (default: VelApri::Cartella).
    std::function<bool(const std::string&)> ApriCartella;
    // Plays a reminder sound (default: VelSuono::Suona) and shows a desktop notice (default:
    // VelNotifiche::Mostra); both run on the job runner.
    std::function<bool(const std::optional<std::string>&)> Suona;
    std::function<bool(const std::string& titolo, const std::string& testo)> Notifica;
    // The data folder (default: VelPaths::CartellaDatiPredefinita) and the configuration folder.
    std::string CartellaDati;
    std::string CartellaConfig;
    // The language in use and the system's (defaults: WTranslate::Lingua, VelLingua::DiSistema).
    std::string LinguaInUso;
    std::string LinguaSistema;
    // Pages that other libraries build (the writing section, ...), by section name; a section
    // without a page here or of its own shows its title only.
    std::map<std::string, std::function<QWidget*(SettingsWindow&)>> PagineEsterne;
  };

  // The toolkit's own file or folder dialog, window-modal over `proprietario` and without a nested
  // event loop: `scelto` gets the local path the user accepted, or none when cancelled. The
  // default of Contesto::Scegli.
  static void ScegliPredefinito(QWidget* proprietario, Selettore tipo, const std::string& titolo,
                                const std::string& proposto, std::function<void(std::optional<std::string>)> scelto);
  // The context the window works with, its defaults filled in.
  const Contesto& ContestoFinestra() const { return c_; }

  SettingsWindow(Contesto contesto, const std::optional<std::string>& sezione, QWidget* proprietario = nullptr);
  ~SettingsWindow() override;

  // Builds and shows the page of a section (nothing for none).
  void Mostra(const std::optional<std::string>& sezione);
  // Asks, then resets a section to its defaults and rebuilds its page; returns the question.
  QDialog* Ripristina(const std::string& sezione);
  void DentroLoSchermo();
  // The stand-in for the main window's forced check until the main window provides it: the
  // updater's check on the job runner, its result handed back on the interface thread.
  static std::function<void(bool, std::function<void(std::optional<VelControlloAggiornamenti>)>)> ControlloDiRiserva(
      VelAggiornamenti& servizio, VelWorker& worker);

  // What the window shows, for its owner and its tests.
  const std::string& SezioneMostrata() const { return mostrata_; }
  QPushButton* PulsanteRipristina() const { return ripristina_; }
  QLabel* StatoAggiornamenti() const { return statoAggiornamenti_; }
  QListWidget* Elenco() const { return elenco_; }
  // True while a backup, a restore preparation or a configuration export or import runs.
  bool FlussoInCorso() const { return flusso_ > 0; }

  // Page-building helpers used by every section.
  static QWidget* Sezione();
  static QLabel* Titolo(const std::string& testo);
  static QLabel* Nota(const std::string& testo);
  static QLabel* Testo(const std::string& testo);
  static QCheckBox* Scelta(const std::string& testo, bool stato, std::function<void(bool)> azione);

  // ---- security, labels and rules sections ----
  // The password prompt over `proprietario`: the text confirmed (possibly empty), or none when the
  // prompt was cancelled or closed. The box is emptied when the prompt closes. With `nuova` (a
  // passphrase being chosen) it is typed twice, and the prompt confirms only when both agree.
  static QDialog* ChiediPassword(QWidget* proprietario, const std::string& titolo, const std::string& nota,
                                 std::function<void(std::optional<std::string>)> esito, bool nuova = false);
  // The rules section's steps; each works on the position in the list the page was built from and
  // ignores one outside the current list.
  void CambiaRegola(long posizione, bool attiva);
  void SpostaRegola(long posizione, int passo);
  void NuovaRegola();
  void ModificaRegola(long posizione);
  void EliminaRegola(long posizione);
  // The labels section's steps.
  void NuovaEtichetta();
  void EliminaEtichetta(const VelEtichetta& etichetta);
  // True while the search for keywords without a label runs.
  bool RicercaEtichetteInCorso() const { return ricercheEtichette_ > 0; }
  // The text of a failure for the user.
  static std::string Motivo(const std::exception_ptr& e);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QWidget* CostruisciGenerale();
  QWidget* CostruisciAccount();
  QWidget* CostruisciRubrica();
  QWidget* CostruisciAspetto();
  QWidget* CostruisciLettura();
  QWidget* CostruisciRicerca();
  QWidget* CostruisciSincronizzazione();
  QWidget* CostruisciCalendario();
  QWidget* CostruisciAssistentiAi();
  QWidget* CostruisciAvanzate();
  QWidget* CostruisciVuota();
  QWidget* CopiaBlocco(const std::string& testo);
  QWidget* AvvioAccesso();

  // ---- security, labels and rules sections ----
  QWidget* CostruisciSicurezza();
  QWidget* Certificati();
  QWidget* ChiaviPgp();
  QWidget* CostruisciEtichette();
  QWidget* CostruisciRegole();
  QWidget* RigaRegola(const VelRegola& regola, long posizione, size_t quante);
  // After a rebuild: makes row `riga` (clamped to the list) of the page's list named `elenco`
  // current, and gives the keyboard to its child `figlio` (to the list when `figlio` is empty or
  // disabled; to nothing when null).
  void Riprendi(const char* elenco, long riga, const char* figlio);
  // True when the keyboard is in the page shown.
  bool TastieraNellaPagina() const;
  // Applies a change to a copy of the labels, stores it and rebuilds the page.
  void CambiaEtichette(const std::function<bool(std::vector<VelEtichetta>&)>& cambio);

  void Rimuovi(const VelAccount& account);
  void CambiaCartella(QLabel* stato);
  void EsportaTutto(QWidget* barra, QLabel* stato);
  void RipristinaBackup(QWidget* barra, QLabel* stato);
  void EsportaConfigurazione(QLabel* stato);
  void ImportaConfigurazione(QLabel* stato);
  void ControllaOra();
  // Counts a running flow; the buttons of the flows are disabled while any runs.
  void Flusso(int passo);
  void AggiornaRipristino();
  VelPosta* Posta() const;

  Contesto c_;
  std::shared_ptr<QPointer<SettingsWindow>> vivo_;
  QWidget* contenuto_ = nullptr;
  QLabel* statoAggiornamenti_ = nullptr;
  QListWidget* elenco_ = nullptr;
  QPushButton* ripristina_ = nullptr;
  std::string mostrata_;
  std::string sezioneRipristino_;
  QWidget* pagina_ = nullptr;
  uint64_t iscrizione_ = 0;
  int flusso_ = 0;
  std::vector<QPointer<QPushButton>> pulsantiFlussi_;
  bool adattata_ = false;
  // ---- security, labels and rules sections ----
  QThreadPool* pool_ = nullptr;
  int ricercheEtichette_ = 0;
};
