#pragma once
// The two import windows. `ImportWindow` brings the accounts of a Thunderbird profile (one account
// editor after the other), its address books and the mail that exists only on this computer;
// `OutlookWindow` imports the folders of an Outlook data file. Both read nothing themselves: the
// importers do, on threads of the window, and report progress back to the interface thread. A
// copy can be interrupted ("Interrompi"); closing the window during a copy interrupts it and keeps
// the window open until the copy has ended. A step that fails ends the copying state whatever
// happens, shows the failure in the status line and gives "Importa" back.

#include <QDialog>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "import/outlook/VelImportaOutlook.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/VelLavoriUi.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QVBoxLayout;
class VelPosta;
class VelWorker;

// The frame both import windows share: the titled panel, the scrolling stack, the status line,
// the three buttons and the progress bar; the copying state and the progress display.
class VelFinestraImporta : public QDialog {
 public:
  VelFinestraImporta(QWidget* proprietario, const QString& titolo, int larghezza, int minimaLarghezza);
  bool Copiando() const { return copia_.has_value(); }
  QLabel* Stato() const { return stato_; }
  QProgressBar* Barra() const { return barra_; }
  // Asks the running copy to stop ("Interrompi").
  void Ferma();
  void done(int r) override;
  // Asks for a folder (Thunderbird) or a file (Outlook) and answers the local path, or none when
  // nothing was chosen; the platform's picker, opened over the window, unless replaced.
  std::function<void(std::function<void(std::optional<std::string>)>)> Scelta;

 protected:
  void closeEvent(QCloseEvent* e) override;
  QLabel* Nota(const QString& testo);
  // The label, the row of the choice box and "Sfoglia…", and the warning line under them.
  void Intestazione(const QString& etichetta, const char* nomeCombo, std::function<void()> sfoglia);
  // A list of rows appended to the stack.
  QWidget* Lista(const char* nome, int spaziatura);
  static void Svuota(QWidget* lista);
  // The platform's folder picker (no filter) or file picker, window-modal, answering through `fine`.
  void Selettore(const QString& titolo, const QString& filtro, std::function<void(std::optional<std::string>)> fine);
  QLabel* Etichetta(const QString& testo);
  // Starts the copying state: a new cancellation source, "Interrompi" and the bar shown at 0.
  std::stop_token InizioCopia();
  // Ends it in every case: the source forgotten, "Interrompi" hidden; the bar full unless interrupted.
  void FineCopia(bool interrotta);
  // One progress report.
  void Avanzamento(const VelAvanzamentoTb& a);
  // The failure of a background step: logged, shown in the status line, "Importa" given back.
  void Fallito(const std::exception_ptr& errore);
  // A sink for the importers: every report goes to the interface thread.
  std::function<void(const VelAvanzamentoTb&)> Sink();
  void MostraStato(const std::string& testo);

  QVBoxLayout* pila_ = nullptr;
  QComboBox* combo_ = nullptr;
  QPushButton* sfoglia_ = nullptr;
  QLabel* avviso_ = nullptr;
  QPushButton* importa_ = nullptr;
  QPushButton* interrompi_ = nullptr;
  QPushButton* chiudi_ = nullptr;
  QLabel* stato_ = nullptr;
  QProgressBar* barra_ = nullptr;
  std::optional<std::stop_source> copia_;
  VelVitaUi vita_;
  VelSfondoUi sfondo_;  // last: its threads end before anything else goes
};

class ImportWindow : public VelFinestraImporta {
 public:
  // `ambiente`: what the account editors it opens reach outside.
  ImportWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker, VelAmbienteAccount ambiente = {});
  ~ImportWindow() override;
  static ImportWindow* Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker);

  VelImportaThunderbird& Importatore() { return *importatore_; }
  // How an account editor is opened for a found account and reports whether it saved (tests
  // replace it); by default AccountWindow over this window.
  std::function<void(const VelAccountTb&, std::function<void(bool)>)> ApriEditor;
  // A profile read or an import in progress.
  bool Lavorando() const { return letture_ > 0 || importando_; }

  void CercaProfili();
  void ProfiliNonLeggibili(const std::exception_ptr& errore);
  void Sfoglia();
  void Importa();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  struct LetturaProfilo {
    std::vector<VelAccountTb> Account;
    std::pair<int64_t, int32_t> Locali;
    std::vector<VelRubricaTb> Rubriche;
  };
  void MostraProfili(std::vector<VelProfiloTb> profili);
  void Carica(int indice, std::function<void()> dopo = {});
  void MostraProfilo(const VelProfiloTb& profilo, const LetturaProfilo& l);
  void CosaCambiato();
  void Editor(std::shared_ptr<VelSceltaTb> scelta, size_t i, int aggiunti, int prima,
              std::shared_ptr<std::vector<std::string>> righe);
  void DopoAccount(std::shared_ptr<VelSceltaTb> scelta, std::shared_ptr<std::vector<std::string>> righe);
  void Concludi(std::shared_ptr<std::vector<std::string>> righe);
  void FallitoImporta(const std::exception_ptr& errore);

  VelPosta& posta_;
  VelWorker& worker_;
  VelAmbienteAccount ambiente_;
  std::shared_ptr<VelImportaThunderbird> importatore_;
  std::vector<VelProfiloTb> profili_;
  std::optional<std::string> percorso_;
  std::vector<std::pair<QCheckBox*, VelAccountTb>> righe_;
  std::vector<VelRubricaTb> rubriche_;
  QWidget* listaAccount_ = nullptr;
  QRadioButton* solo_ = nullptr;
  QRadioButton* conPosta_ = nullptr;
  QCheckBox* locali_ = nullptr;
  QCheckBox* rubrica_ = nullptr;
  bool avviato_ = false;
  bool importando_ = false;
  int letture_ = 0;
};

class OutlookWindow : public VelFinestraImporta {
 public:
  OutlookWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker, std::optional<std::string> percorso);
  ~OutlookWindow() override;
  static OutlookWindow* Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                             std::optional<std::string> percorso);

  VelImportaOutlook& Importatore() { return *importatore_; }
  // Where the data files are looked for (the importer's own places when none).
  std::optional<std::string> CartellaRicerca;
  bool Lavorando() const { return letture_ > 0 || Copiando(); }
  const std::vector<VelFilePst>& FileElencati() const { return file_; }

  void File();
  void Sfoglia();
  void Importa();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void Mostra();
  void Carica(int indice);

  VelPosta& posta_;
  VelWorker& worker_;
  std::shared_ptr<VelImportaOutlook> importatore_;
  std::optional<std::string> offerto_;
  std::vector<VelFilePst> file_;
  std::optional<std::string> percorso_;
  std::vector<std::pair<QCheckBox*, VelCartellaPst>> righe_;
  QWidget* listaCartelle_ = nullptr;
  bool avviato_ = false;
  int letture_ = 0;
};
