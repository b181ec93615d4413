#pragma once
// The reader pane: one opened message with its subject, actions, sender, recipients and date, the
// sender warnings, the security verdict, the invitation card, the attachment strip, the switch
// between HTML and text with the remote-image controls, the body and the thumbnails. The main
// window hosts one in its preview place, MessageWindow another.
//
// The pane never reads the archive itself: every engine call runs as a job on the runner of the
// class-wide environment and comes back through the interface poster, guarded by the pane (a job
// that ends after the pane closed changes nothing). Loads that belong to one message (remote
// images, the conversation, thumbnails) are dropped when another message is shown meanwhile.
// Interface thread only.

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelLettura.h"
#include "engine/posta/VelPosta.h"

class QBoxLayout;
class QFrame;
class QHBoxLayout;
class QImage;
class QLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class VelSettings;
class VelWorker;
class WHtmlView;
class WOrologio;
struct RigaMessaggio;
struct VelContestoCalendario;
struct VelStatoUi;

// What the reader panes, the message windows and the attachment catalogue need of the application.
// Set once at start-up (and by tests); empty members make their action do nothing or use the
// desktop's own (openers and pickers).
struct VelAmbienteLettore {
  std::function<std::shared_ptr<VelPosta>()> Posta;  // none until the engine has started
  VelWorker* Worker = nullptr;
  VelSettings* Impostazioni = nullptr;
  VelStatoUi* Stato = nullptr;  // window placements
  std::shared_ptr<const WOrologio> Orologio;  // none: the system clock
  // Opens the compose window on the draft the builder makes (on the runner).
  std::function<void(QWidget* proprietario, std::function<VelBozza(VelPosta&)> costruttore)> Scrivi;
  // The calendar views' context, none without a calendar service.
  std::function<const VelContestoCalendario*()> Calendario;
  // Turns a message into a task (the main window's).
  std::function<void(const VelMessaggioVista&)> InAttivita;
  // Desktop openers: true when the opener started.
  std::function<bool(const std::string&)> ApriUrl, ApriFile, ApriCartella;
  // Pickers; the answer comes later through the callback (none: cancelled).
  using Percorso = std::function<void(std::optional<std::filesystem::path>)>;
  std::function<void(QWidget*, const std::string& titolo, Percorso)> ScegliCartella;
  std::function<void(QWidget*, const std::string& titolo, const std::string& nome, const std::string& filtro, Percorso)>
      ScegliFile;
  // The first page of a PDF as PNG within the box (none: a helper process draws it).
  std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>, int, int)> AnteprimaPdf;
  // Lines for the log (none: the application log).
  std::function<void(const std::string&)> Registro;
};

class VelLettore : public QWidget {
 public:
  static inline VelAmbienteLettore Ambiente;
  // Shared by every pane; the main window copies it from the setting "MostraHtml".
  static inline bool ModoHtml = true;

  explicit VelLettore(QWidget* padre = nullptr);
  ~VelLettore() override;

  // ---- showing ----
  void Mostra(std::shared_ptr<VelMessaggioVista> messaggio);
  void Intestazione(const std::string& titolo, const std::string& sotto);
  // The main window's selection: the heading at once, then a latest-wins read of the row's message
  // (a newer selection wins), then the read-ahead of `vicini` (i+1, i−1, i+2) below user work.
  // `fallita` runs when the read failed (the row can be tried again).
  void Anteprima(int32_t id, const std::string& oggetto, const std::string& sotto, std::vector<int32_t> vicini,
                 std::function<void(const VelMessaggioVista&)> letta = {}, std::function<void()> fallita = {});
  // Every pane: HTML or text.
  static void Modo(bool html);
  const VelMessaggioVista* Corrente() const { return corrente_.get(); }

  // ---- remote images, trust, links ----
  void MostraRemote();
  void CambiaFiducia();
  void ApriLink(const std::string& href, const std::string& testo);
  void AggiornaNota(const std::optional<std::string>& stato = std::nullopt);

  // ---- attachments ----
  void ApriAllegato(const VelAllegato& a);
  void SalvaAllegato(const VelAllegato& a);
  void SalvaTutti();

  // ---- further actions ----
  void Posticipa(std::optional<int64_t> quando);
  void TornaAdesso();
  void Disiscriviti();
  void CaricaConversazione(int32_t id);
  void Rispondi(const std::string& stato, QLabel* riga);
  void MettiInAgenda(int tipo);
  // The agenda item for any message (also a list row), over `finestra`.
  static void MettiInAgendaAsync(QWidget* finestra, const VelMessaggioVista& m, int tipo);
  void SalvaEml();
  // Writes the messages as .eml files into a folder the user picks; `esito` gets the number
  // written, -1 when nothing was done, or the failure's text.
  static void SalvaComeEml(QWidget* finestra, std::vector<int32_t> ids,
                           std::function<void(int, std::optional<std::string>)> esito);
  void Stampa();
  void SalvaPdf();
  // The message as an A4 PDF of page images, laid out, cut and written a slice at a time on the
  // runner: into `dove` through a temporary file of its folder that replaces it once whole, or
  // into the print folder when none. `fatto` gets the file's path, or the failure, and runs only
  // while this pane lives; the file is finished all the same.
  void PdfDi(std::shared_ptr<const VelMessaggioVista> m, std::optional<std::filesystem::path> dove,
             std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> fatto);
  // Lays the message out and writes its PDF into `uscita`, drawing one page slice at a time on one
  // reused sheet. Any thread (needs the application object for fonts). `fetta`, when set, sees
  // each page's pixels as they are written (valid during the call). Throws WAnnullato once `st`
  // stops, and the writer's and the stream's failures.
  static void ScriviPdf(const VelMessaggioVista& m, std::ostream& uscita, std::stop_token st = {},
                        const std::function<void(const QImage&)>& fetta = {});
  // The pages' pixels as the PDF holds them (copies), at most 200.
  static std::vector<QImage> Pagine(const VelMessaggioVista& m);
  // The menu items of the snooze button for the moment it opens.
  void PreparaPosticipa(QMenu* menu);

  // Controls for tests and for the screenshots.
  QLabel* Oggetto() const { return oggetto_; }
  QLabel* DettagliTesto() const { return dettagli_; }
  QFrame* RiquadroSicurezza() const { return sicurezza_; }
  QFrame* RiquadroAvvisi() const { return avvisi_; }
  QLabel* NotaTesto() const { return nota_; }
  QPushButton* PulsanteImmagini() const { return immagini_; }
  QPushButton* PulsanteFiducia() const { return fiducia_; }
  QPushButton* PulsanteHtml() const { return html_; }
  QPushButton* PulsanteTesto() const { return testo_; }
  QWidget* Azioni() const { return azioni_; }
  QWidget* RigaModo() const { return rigaModo_; }
  QWidget* Allegati() const { return allegati_; }
  QWidget* Miniature() const { return miniature_; }
  QWidget* OspiteInvito() const { return invito_; }
  WHtmlView* VistaHtml() const { return vista_; }
  QLabel* CorpoTesto() const { return corpoTesto_; }
  QPushButton* Pulsante(const char* nome) const;
  QMenu* MenuConversazione() const { return menuFilo_; }
  // Thumbnails being made: 0 once the pass for the current message has ended.
  int MiniatureInCorso() const { return miniatureInCorso_; }

 private:
  std::shared_ptr<VelPosta> Posta() const;
  QPushButton* Piccolo(const QString& testo, const char* nome);
  void Aggiorna();
  void MostraSicurezza();
  void MostraAllegati();
  void MostraAnteprime(uint64_t generazione);
  // --- thumbnails made on several workers at once
  void LanciaMiniatura(uint64_t generazione);
  void MiniaturaPronta(uint64_t generazione, size_t k, std::optional<QImage> immagine);
  void MostraInvito();
  void AggiornaAltreAzioni();
  void Annulla();
  void Registra(const std::string& riga) const;

  std::shared_ptr<VelMessaggioVista> corrente_;
  std::optional<std::stop_source> carico_;      // remote images of the current message
  std::optional<std::stop_source> filo_;        // its conversation
  std::optional<std::stop_source> anteprima_;   // the latest preview read
  uint64_t generazione_ = 0;                    // bumped by every Mostra and Intestazione
  int miniatureInCorso_ = 0;
  std::vector<VelAllegato> daMiniare_;
  // --- thumbnails made on several workers at once
  std::optional<std::stop_source> passoMiniature_;     // stopped with the pass (another message, closing)
  std::vector<std::optional<std::optional<QImage>>> pronte_;  // each job's image (none: none to show)
  size_t lanciate_ = 0, mostrate_ = 0, inVolo_ = 0;
  std::map<int32_t, QHBoxLayout*> righePdf_;

  QLabel* oggetto_ = nullptr;
  QWidget* azioni_ = nullptr;
  QLayout* azioniRiga_ = nullptr;
  QLabel* dettagli_ = nullptr;
  QFrame* avvisi_ = nullptr;
  QFrame* sicurezza_ = nullptr;
  QWidget* invito_ = nullptr;
  QWidget* allegati_ = nullptr;
  QWidget* rigaModo_ = nullptr;
  QPushButton* html_ = nullptr;
  QPushButton* testo_ = nullptr;
  QLabel* nota_ = nullptr;
  QPushButton* immagini_ = nullptr;
  QPushButton* fiducia_ = nullptr;
  WHtmlView* vista_ = nullptr;
  QLabel* corpoTesto_ = nullptr;
  QWidget* miniature_ = nullptr;
  QScrollArea* scorrimento_ = nullptr;
  QPushButton* posticipa_ = nullptr;
  QPushButton* torna_ = nullptr;
  QPushButton* disiscriviti_ = nullptr;
  QPushButton* attivita_ = nullptr;
  QPushButton* stampa_ = nullptr;
  QPushButton* conversazione_ = nullptr;
  QPushButton* gruppo_ = nullptr;
  QMenu* menuFilo_ = nullptr;
};
