#pragma once
// The compose window: one draft (a new message, a reply, a forward, a newsgroup post or a stored
// draft) edited as a form and handed back to the mail engine to be sent now, after the send delay or
// at a chosen time, or saved as a draft. Engine calls that may block run as jobs on the job runner;
// their results come back on the interface thread, and a window closed meanwhile drops them.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelInvio.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordUscita.h"
#include "render/pdf/WPdfAnteprima.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;
class VelPosta;
class VelSettings;
class VelWorker;
struct VelStatoUi;
class ComposeWindowIndirizzi;

class ComposeWindow : public QWidget {
 public:
  // What the window needs of the application.
  struct Ambiente {
    // Shared with the jobs the window queues: a job still running when the window is gone keeps
    // the engine it calls.
    std::shared_ptr<VelPosta> Posta;
    VelWorker* Worker = nullptr;
    VelSettings* Impostazioni = nullptr;  // the templates; none: the templates menu only saves nothing
    VelStatoUi* Stato = nullptr;          // the placement "scrittura"; none: not remembered
    // The main window's hand-over of a delayed or scheduled send (the delay text and "Annulla invio").
    std::function<void(const VelRisultatoInvio&)> InvioProgrammato;
    // The main window's status line: a queued send from a window without owner is told there.
    std::function<void(const std::string&)> StatoPrincipale;
    // Opens the settings on the writing section, owned by the given window.
    std::function<void(QWidget*)> GestisciModelli;
    // Picks files to attach (tests answer at once); none: the platform's file dialog.
    std::function<std::vector<std::string>(QWidget*)> ScegliFile;
    std::shared_ptr<const WOrologio> Orologio;  // none: the system clock
    // The first page of a PDF attachment as a PNG within 300 × 300; none: the helper process below
    // draws it.
    std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)> AnteprimaPdf;
    // The helper process that draws PDF first pages (the program itself in its preview mode).
    WPdfAnteprimaLimiti AiutantePdf;
  };

  // `daRiprendere`: a message taken back from the outbox; it is nowhere else now, so closing it
  // unchanged still asks whether to keep it as a draft.
  ComposeWindow(Ambiente ambiente, VelBozza bozza, QWidget* proprietario = nullptr, bool daRiprendere = false);
  ~ComposeWindow() override;

  // Runs the builder on the job runner and opens a window on its draft (nothing without an engine).
  // The window shows itself; the returned value is for tests: it is called with the window.
  static void ApriAsync(Ambiente ambiente, QWidget* proprietario, std::function<VelBozza(VelPosta&)> costruttore,
                        std::function<void(ComposeWindow*)> aperta = {});

  // Checks and sends; `quando` is the local time of a scheduled send.
  void Invia(bool programmato, std::optional<int64_t> quando);
  // The Send-later path: a preset time, or the picker when none.
  void Programma(std::optional<int64_t> quando);
  // Saves the draft; `fatto` gets true on success.
  void SalvaBozza(std::function<void(bool)> fatto = {});
  // Adds local files to the attachments (the same path once).
  void AggiungiAllegati(const std::vector<std::string>& percorsi);
  // Puts a template, filled in, in place of the body's selection.
  void InserisciModello(const std::string& testoModello);
  // Saves the body (or its selection) as a new template, asking its name.
  void SalvaModello();

  // The fingerprint of the form's content (To, Cc, Bcc, subject, body and the attachment counts).
  std::string Impronta() const;
  // The draft as the form holds it now.
  VelBozza Raccogli();
  const VelBozza& Bozza() const { return bozza_; }
  bool Inviata() const { return inviata_; }
  QString Stato() const;
  QMenu* MenuPiuTardi() const { return menuPiuTardi_; }
  QMenu* MenuModelli() const { return menuModelli_; }
  // Called once a send or a save job has ended and its outcome has been applied (tests wait on it).
  std::function<void()> DopoLavoro;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // The window's keys also while a field has the focus (the body would take Ctrl+Enter as a line).
  bool eventFilter(QObject* o, QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void Costruisci();
  QWidget* Riga(class QGridLayout* g, int riga, struct WTesto testo, QWidget* campo);
  void MittenteCambiato(int indice);
  void AggiornaTitolo();
  void ProponiCifratura();
  void Suggerisci(ComposeWindowIndirizzi* box);
  void Consegna(bool programmato, std::optional<int64_t> quando);
  void ConfermaChiusura();
  void MostraAllegati();
  void Miniatura(QHBoxLayout* riga, const std::string& nome, std::optional<std::string> percorso, int32_t id,
                 int32_t indice);
  void PreparaModelli();
  void ScriviStato(const QString& testo);
  bool Tasto(QKeyEvent* e);
  int64_t Adesso() const;

  Ambiente amb_;
  VelBozza bozza_;
  std::vector<std::string> accountInvio_;  // ids, in the sender choice's order
  std::string accountFirma_;
  std::string improntaSalvata_;
  bool cifraToccata_ = false;
  bool inviata_ = false;
  bool chiusuraConfermata_ = false;
  bool perNews_ = false;
  bool aperta_ = false;
  bool chiudiDopoInvio_ = false;  // closing was asked while the send job ran
  QObject* guardia_ = nullptr;    // replaced when the window closes: late job results are dropped

  QComboBox* mittente_ = nullptr;
  ComposeWindowIndirizzi* a_ = nullptr;
  ComposeWindowIndirizzi* cc_ = nullptr;
  ComposeWindowIndirizzi* ccn_ = nullptr;
  QLineEdit* oggetto_ = nullptr;
  QPlainTextEdit* corpo_ = nullptr;
  QLabel* stato_ = nullptr;
  QPushButton* invia_ = nullptr;
  QPushButton* piuTardi_ = nullptr;
  QPushButton* firma_ = nullptr;
  QPushButton* cifra_ = nullptr;
  QWidget* allegati_ = nullptr;
  QMenu* menuPiuTardi_ = nullptr;
  QMenu* menuModelli_ = nullptr;
};
