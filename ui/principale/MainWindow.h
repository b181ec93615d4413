#pragma once
// The program's main window: the dark header with the four tabs, the header buttons and the search
// box; the mail view with the folder tree, the message list and the preview place; the status bar.
// When first shown it brings the services up step by step (Avvia), off the interface thread, and
// keeps the periodic jobs going while it lives.
//
// Windows that other libraries build (the account editor, the settings, the calendar and task views,
// the chat view, the reader pane, the compose window, the import windows, the reminder window) are
// reached through the factories of `Finestre`; an empty factory leaves an empty place of the right
// size, or makes the action do nothing.
//
// Everything here runs on the interface thread; engine calls run as jobs on App::Worker.

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/VelLatest.h"
#include "engine/core/VelUiBatcher.h"
#include "engine/posta/VelCartellaVista.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordStato.h"
// rounds, outbox and tools
#include "engine/posta/VelInvio.h"
#include "net/aggiornamenti/VelAggiornamenti.h"
#include "ui/logica/VelGiriRegole.h"
#include "ui/logica/VelOrdineStato.h"  // status line order
#include "foundation/schema/VelRecordImpostazioni.h"  // saved searches, labels

class QAbstractButton;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTreeView;
class QListView;
class VelModelloCartelle;
class VelModelloMessaggi;
class VelDelegatoRiga;
struct VelAvanzamento;
struct VelBozza;
class QAction;
class QMouseEvent;

class MainWindow : public QWidget {
 public:
  // Seams for the windows built by other libraries; set once before the window is made.
  struct Fabbriche {
    std::function<QWidget*(QWidget* padre)> Calendario;  // calendar tab (made on the first visit)
    std::function<QWidget*(QWidget* padre)> Attivita;    // tasks tab
    std::function<QWidget*(QWidget* padre)> Chat;        // chat tab
    std::function<QWidget*(QWidget* padre)> Lettore;     // reader pane in the preview place
    // Hands the calendar and task views the search text (their filter).
    std::function<void(QWidget* vista, const std::string& testo)> CercaInVista;
    std::function<void(QWidget* proprietario)> AggiungiAccount;
    std::function<void(QWidget* proprietario)> ImportaThunderbird;
    // The Outlook import window; with a file, that file offered first.
    std::function<void(QWidget* proprietario, std::optional<std::string> file)> ImportaOutlook;
    std::function<void(QWidget* proprietario, const std::string& sezione)> Impostazioni;
    // The compose window: 0 a new message (for the open folder), 1 reply, 2 reply to all, 3 forward.
    std::function<void(QWidget* proprietario, int tipo, std::optional<int32_t> id, const std::string& cartella)> Scrivi;
    // Opens a message of the list (Enter, double-click, the list menu's "Apri"): a draft in the
    // compose window, any other message in a window of its own.
    std::function<void(QWidget* proprietario, int32_t id)> ApriMessaggio;
    // Shows reminders (one window each) that came due.
    std::function<void(QWidget* proprietario, const std::vector<std::string>& chiavi)> Promemoria;
    // The assistant bridge on the archive folder, opened once the engine has loaded.
    std::function<void(const std::string& archivio)> AvviaPonte;
    // The import proposal at the end of start-up, when there is no account.
    std::function<void(QWidget* proprietario)> ProponiImportazione;
    // ---- reader pane ----
    // Hands the selected row (none: nothing selected) to the reader pane made by `Lettore`, which
    // reads it latest-wins and reads `vicini` ahead; `dimentica` forgets the previewed row (a failed
    // read can be retried by selecting the row again).
    std::function<void(QWidget* lettore, const RigaMessaggio* riga, std::vector<int32_t> vicini,
                       std::function<void()> dimentica)>
        Anteprima;
    // --- chat, news and assistant send confirmation ---
    // Asks the user whether a mail an assistant prepared may leave (any thread): true only when the
    // user confirmed. Empty: every such send is declined.
    std::function<std::future<bool>(const VelBozza& bozza, const std::string& mittente, const std::string& cliente)>
        ConfermaInvio;
    // The newsgroup servers window (owned by `proprietario`, not modal).
    std::function<void(QWidget* proprietario)> News;
    // The chat account windows: "irc", "xmpp", "matrix", "teams".
    std::function<void(QWidget* proprietario, const std::string& servizio)> AccountChat;
    // --- end chat, news and assistant send confirmation ---
    // ---- rounds, outbox and tools ----
    // A compose window on a message taken back from the outbox (it is nowhere else: closing it
    // unchanged asks whether to keep it).
    std::function<void(QWidget* proprietario, VelBozza bozza)> Riprendi;
    // The outbox window, not modal, owned by the main window.
    std::function<void(QWidget* proprietario)> InUscita;
    // One reminder pop-up (no owner) with the main window's open and snooze (minutes) actions.
    std::function<void(const VelPromemoria& p, std::function<void()> apri, std::function<void(int)> rimanda)>
        PromemoriaUno;
    // The when-and-where text of a reminder's desktop notice.
    std::function<std::string(const VelOccorrenza& o)> QuandoPromemoria;
    // Opens a reminded event in the event editor.
    std::function<void(QWidget* proprietario, const VelOccorrenza& o)> ApriEvento;
    // The open windows that keep the installer from starting, in their order: each with whether it
    // is a compose window. Work that runs without a window registers in VelLavoriInCorso.
    std::function<std::vector<std::pair<QWidget*, bool>>()> FermanoInstallazione;
    // A new post to a newsgroup in the compose window.
    std::function<void(QWidget* proprietario, const std::string& gruppo)> ScriviNelGruppo;
    // Windows of the tools menu by key: "allegati", "spazio", "news", "irc", "xmpp", "matrix",
    // "teams"; an empty entry leaves its item doing nothing.
    std::map<std::string, std::function<void(QWidget* proprietario)>> Strumenti;
    // ---- mail commands ----
    // Saves the messages as .eml files in a folder the user picks; `fatto` gets how many, negative
    // when nothing was done.
    std::function<void(QWidget* proprietario, std::vector<int32_t> ids, std::function<void(int)> fatto)> SalvaEml;
    // Puts a list row into the agenda: 0 to answer it, 1 to review it.
    std::function<void(QWidget* proprietario, const RigaMessaggio& riga, int tipo)> MettiInAgenda;
    // The make-space window, owned by the main window and not modal.
    std::function<void(QWidget* proprietario)> FareSpazio;
  };
  static inline Fabbriche Finestre;

  // A folder's rows as a load hands them over: sorted, in their compact form, with the first
  // screens' rows whole (their texts read on the worker).
  struct RigheElenco {
    std::vector<RigaColonne> Colonne;
    std::vector<RigaMessaggio> Lette;
    VelColonna Ordina = VelColonna::Data;  // the order they were sorted in
    bool Discendente = true;
  };

  // Test seams: where the tree and the list rows come from (empty: the engine).
  struct Sorgenti {
    std::function<std::vector<VelCartellaVista>(std::stop_token)> Albero;
    std::function<std::vector<RigaMessaggio>(const std::string& cartella, bool conversazioni)> Elenco;
    // Takes a drag's data instead of the desktop's drag service (the window deletes it after).
    std::function<void(QMimeData* dati)> Trascina;
  };
  Sorgenti Prova;

  explicit MainWindow(QWidget* padre = nullptr);
  ~MainWindow() override;

  // ---- start-up and periodic jobs ----
  // Runs once, when the window is first shown.
  void Avvia();
  // The program's first window: the archive is opened, and the first account's INBOX read, on the
  // worker while the window is made and shown (App::PrimaFinestra asks for it before it makes the
  // window, which takes it with PrendiApertura); Avvia then takes what was opened.
  struct AperturaAnticipata;
  static std::shared_ptr<AperturaAnticipata> AnticipaApertura();
  void PrendiApertura(std::shared_ptr<AperturaAnticipata> apertura) { anticipata_ = std::move(apertura); }
  // Fetches mail and calendars now (pool threads, not the job runner). Who asks decides what a
  // pass already running means: the user is told to wait; a changed account gets one more pass
  // after it (the running one may have read the old settings); the timer has nothing to add.
  enum class Richiesta { Utente, Cambio, Orario };
  static void Ricevi(Richiesta chi = Richiesta::Utente);
  void ApplicaImpostazioni();
  void RiavviaAscolto();
  // Raised when the start-up has ended (successfully or not), with the status text shown.
  WEvento<const std::string&> AvvioFinito;
  bool AvvioRiuscito() const { return avvioRiuscito_; }

  // ---- folder tree ----
  // Reloads the tree; `riapri` reloads the open folder's list too. `fatto` runs when the refresh
  // (and the reopening it waits for) has ended, or was deferred or dropped.
  void AggiornaCartelle(bool riapri, std::function<void()> fatto = {});
  void ApriCartella(const VelCartellaVista& nodo, std::function<void()> fatto = {});
  const std::optional<std::string>& CartellaAperta() const { return cartellaAperta_; }
  // Open-menu counting: a menu registered here defers refreshes while it is open.
  QMenu* Segui(QMenu* menu);
  void MenuAperto();
  void MenuChiuso();
  int MenuAperti() const { return menuAperti_; }
  // Every folder row of one account, depth first, parents before children.
  std::vector<const VelCartellaVista*> CartelleAccount(const std::string& radice) const;

  // ---- message list ----
  // The sort headers: a left press on column key (0 date, 1 sender, 2 subject, 3 recipients).
  void PremiIntestazione(int chiave);
  // Sorts the rows by the present order. By sender, subject or recipients over rows whose texts are
  // not read yet, the texts are read off the interface thread first and the order follows then
  // (OrdineInArrivo() meanwhile).
  void Riordina();
  // Shows the rows in the order tutte_ and trovate_ now have, keeping the selection.
  void MostraOrdinate();
  // The texts of rows still SoloColonne: from the test source's rows when it gave them, else from
  // the archive's records.
  static void LeggiTesti(const std::unordered_map<int32_t, RigaMessaggio>* prova, VelPosta* posta,
                         std::span<RigaMessaggio> righe);
  bool OrdineInArrivo() const { return ordineInArrivo_; }
  void DaLeggereCambiato(bool attivo);
  std::vector<RigaMessaggio> Selezionate() const;
  // Opens the one selected row through Finestre.ApriMessaggio (nothing with none or several).
  void ApriSelezionata();
  // Rows shown now, with their texts (read now for rows not shown yet).
  std::vector<RigaMessaggio> Mostrate() const;

  // ---- tabs and layout ----
  void MostraPosta();
  void MostraCalendario();
  void MostraAttivita();
  void MostraChat();
  int SchedaAttiva() const { return scheda_; }
  void ApplicaDisposizione();
  void RicordaPannelli();
  void Stato(const QString& testo);
  QString TestoStato() const;
  // The status line's text, read in the interface's direction: a text that opens with a Latin
  // address ("mario@example.com: …") would otherwise be laid out left to right in Arabic.
  void ScriviStato(const QString& testo);

  // Controls that tests and the gallery address.
  QTreeView* Albero() const { return albero_; }
  QListView* Elenco() const { return elenco_; }
  QStackedWidget* OspiteAlbero() const { return ospiteAlbero_; }
  QLineEdit* CasellaRicerca() const { return ricerca_; }
  QWidget* StatoVuotoWidget() const { return vuoto_; }
  QLabel* TitoloElenco() const { return titolo_; }
  QLabel* IntestazioneAnteprima() const { return anteprimaTitolo_; }
  VelModelloCartelle* ModelloCartelle() const { return modelloCartelle_; }
  VelModelloMessaggi* ModelloMessaggi() const { return modelloMessaggi_; }
  QFrame* PannelloProgresso() const { return progresso_; }
  QProgressBar* BarraProgresso() const { return barra_; }
  QSplitter* DivisoreMail() const { return divisore_; }
  QSplitter* DivisoreElenco() const { return divisoreElenco_; }

  // ---- mail commands, undo, list menu, drag, search box and saved searches ----
  void SegnaLetto(std::vector<int32_t> ids, bool letto);
  void CambiaLetto();
  void Contrassegna(int32_t id, bool contrassegnata);
  void InvertiStella(const RigaMessaggio& riga);
  void SegnaAperta(int32_t id);
  void EliminaSelezionate();
  void SpostaMail(std::vector<int32_t> ids, const std::string& cartella);
  void SpostaSelezionate(const std::string& cartella);
  void EtichettaSelezionate(const VelEtichetta& etichetta);
  void TogliEtichetteSelezionate();
  void SalvaEmlSelezionate();
  void AgendaDaElenco(int tipo);
  void MostraAnnullabile();
  void Annulla();
  // The selected rows' ids with conversation rows expanded to their messages in the folder; `fatto`
  // gets them on the interface thread.
  void ConFilo(std::vector<RigaMessaggio> righe, std::function<void(std::vector<int32_t>)> fatto);
  std::optional<int32_t> Successiva(const std::vector<int32_t>& ids) const;
  // The list menu (brought up to date as when it opens) and its label submenu.
  QMenu* MenuElencoWidget() const { return menuElenco_; }
  void PreparaMenuElenco();
  void RiempiMenuEtichette(QMenu* menu, const std::vector<RigaMessaggio>& righe);
  // The folder tree's context menu for a row (shown at `globale` unless `mostra` is false).
  QMenu* MenuPerCartella(const VelCartellaVista& nodo, const QPoint& globale, bool mostra = true);
  // Whether a drop of mail can go to the folder, and the drop itself (the tree's rows use them).
  bool AccettaRilascio(const std::string& cartella) const;
  // A drop of dragged mail on a folder: true when the data held ids and the mail is being moved.
  bool RilascioMail(const QMimeData* dati, const std::string& cartella);
  bool SuUnaRiga(const QPoint& puntoElenco) const;
  QPushButton* PulsanteAnnulla() const { return annulla_; }
  QPushButton* PulsanteSalvaRicerca() const { return salvaRicerca_; }
  // Search.
  void Cerca();
  void RisultatiRicerca(bool conToken, std::stop_source token,
                        std::function<void(std::optional<std::vector<RigaMessaggio>>)> fatto);
  void ApriRicerca(const VelCartellaVista& nodo);
  std::string TitoloRicerca(const std::string& testo) const;
  void AggiornaSalvaRicerca(const std::string& testo);
  void SalvaRicerca();
  void RinominaRicerca(const VelRicercaSalvata& ricerca);
  void ModificaRicerca(const VelRicercaSalvata& ricerca);
  void EliminaRicerca(const VelRicercaSalvata& ricerca);
  void CercaDaFuori(const std::string& testo);
  bool CercaInAttivita(const std::string& testo);
  const std::optional<VelRicercaSalvata>& RicercaAperta() const { return ricercaAperta_; }
  // Test seam: the search's clock-free delay (0.15 s) and the pending-changes delay (2 s).
  QTimer& TimerRicerca() { return timerRicerca_; }
  QTimer& TimerAzioni() { return timerAzioni_; }
  QTimer& TimerAnnulla() { return timerAnnulla_; }
  int RicercheFatte() const { return ricercheFatte_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QWidget* Intestazione();
  QWidget* Scheda(const QString& testo, std::function<void()> azione);
  void Attiva(QWidget* scheda, bool attiva);
  QWidget* VistaPosta();
  QWidget* BarraStato();
  QWidget* StatoVuoto();
  QWidget* IntestazioniColonne();
  void AggiornaIntestazioni();
  void MostraVista(QWidget* vista, int scheda);
  QString TestoTema() const;
  void CambiaTema();

  // Start-up steps, each resuming on the interface thread.
  void FallitoAvvio(const std::string& passo, std::exception_ptr e);
  void AvviaPosta();
  void AvviaAnticipata(std::shared_ptr<AperturaAnticipata> apertura);
  // The archive open: the engine is the program's, the INBOX's rows (read with it, or now) follow.
  void ArchivioAperto(std::shared_ptr<VelPosta> posta, const std::string& archivio);
  void AvviaCalendario();
  void Collega();
  void DopoAlbero();
  void Manutenzione(int passo);
  void FineAvvio();
  void ControllaPromemoria();
  void AvanzamentoArrivato(const std::optional<VelAvanzamento>& a);
  void MostraAvanzamento();

  void AlberoPronto(std::vector<VelCartellaVista> righe, bool riapri, std::function<void()> fatto);
  void SelezioneAlbero();
  void ElencoPronto(const std::string& percorso, bool stessa, RigheElenco righe, std::function<void()> fatto);
  // Frees rows no longer shown on a worker loop: many whole rows take a while to free.
  static void Libera(std::vector<RigaMessaggio> righe);
  static void Libera(RigheElenco righe) { Libera(std::move(righe.Lette)); }
  // Start-up: the first account's INBOX is read while the tree is made (the tree then usually
  // opens that folder); an opening of that folder in the same order takes the rows read so.
  void PrecaricaInbox();
  // The first account's INBOX, when it has one on disk, with its rows read as an opening in this
  // order reads them (the tree opens the first INBOX it lists, and lists the accounts first).
  static std::optional<std::pair<std::string, RigheElenco>> LeggiInboxProbabile(VelPosta& posta, bool conversazioni,
                                                                                 VelColonna ordina, bool discendente);
  // The rows the unread filter lets through (all without it): a folder's compact rows, or a
  // search's whole ones.
  std::vector<RigaColonne> Visibili(const std::vector<RigaColonne>& righe, bool tieniSelezionata);
  std::vector<RigaMessaggio> Visibili(const std::vector<RigaMessaggio>& righe, bool tieniSelezionata);
  // Shows rows: `tieniTesti` for the same messages again (see VelModelloMessaggi::Imposta).
  void ImpostaRighe(std::vector<RigaColonne> righe, std::span<const RigaMessaggio> lette = {}, bool tieniTesti = false);
  // A search's rows, with their texts.
  void ImpostaRighe(const std::vector<RigaMessaggio>& righe);
  // Shows the search's rows, or else the folder's, through the unread filter.
  void MostraRigheAttuali(bool tieniSelezionata);
  // The selected rows' places and ids (the current row first), without reading any text.
  std::vector<int> PostiSelezionati() const;
  std::vector<int32_t> IdSelezionati() const;
  // The row the preview follows (the current row, else the first selected), whole.
  std::optional<RigaMessaggio> PrimaSelezionata() const;
  void SelezioneCambiata();
  void MostraAnteprima(const RigaMessaggio* riga);
  void RimettiFocus();
  void TastiElenco(QKeyEvent* e, bool& gestito);
  void ScriviSuSelezionata(int tipo);
  void PremutaCella(int riga, int cella);
  void MenuCartella(const QPoint& punto);
  // ---- mail commands, undo, list menu, drag, search box and saved searches ----
  void IniziaComandi();
  void TastiComandi(QKeyEvent* e, bool& gestito);
  bool TastoAnnulla(QKeyEvent* e);
  // Commands run on several worker loops and their completions come back in any order, late ones
  // after the user's next command or undo. Each command and each undo takes the next number; a
  // completion shows its rows and the undo banner only while its command is still the latest, and
  // takes moved rows out only while no undo came after it (the reload the change raises shows the
  // rest).
  uint64_t comandi_ = 0;
  uint64_t ultimoAnnulla_ = 0;
  uint64_t NuovoComando() { return ++comandi_; }
  bool Ultimo(uint64_t comando) const { return comando == comandi_; }
  bool NonAnnullato(uint64_t comando) const { return ultimoAnnulla_ < comando; }
  // Sends the pending changes two seconds after the last one; `comando`, when it is still the latest,
  // shows the undo banner for it.
  void DopoCambio(std::optional<uint64_t> comando = std::nullopt);
  // A change of mail the user asked for failed (a full disk, say): the log gets the failure with
  // `cosa`, the status line says so with the system's reason. What did not change is where it was.
  void CambioFallito(std::string_view cosa, std::exception_ptr e);
  // ---- rows patched after a command (MainWindowComandiRighe.cpp): the list shows a change as
  // soon as the engine made it; the reload that the change raises follows quietly ----
  void MostraLetti(const std::vector<int32_t>& ids, bool letto);
  void TogliSpostate(const std::vector<int32_t>& ids, const std::string& cartella);
  // After a patch: the loads started before the change would bring its old rows back for a moment.
  void DopoRigheCambiate();
  std::string righeDi_;  // the folder whose rows the list shows (set when they arrive)
  void CostruisciMenuElenco();
  void TrascinaDaElenco();
  bool EventoTrascina(QEvent* e);
  bool EventoRilascio(QEvent* e);
  void MenuRicerca(const VelCartellaVista& nodo, const QPoint& globale);
  void MostraRicerca(std::vector<RigaMessaggio> righe);
  void RiprendiRicerca();

  // ---- controls ----
  QStackedWidget* contenuto_ = nullptr;
  QWidget* vistaPosta_ = nullptr;
  QWidget* vistaCalendario_ = nullptr;
  QWidget* vistaAttivita_ = nullptr;
  QWidget* vistaChat_ = nullptr;
  std::vector<QWidget*> schede_;
  int scheda_ = 0;
  QLineEdit* ricerca_ = nullptr;
  QAbstractButton* pulsanteTema_ = nullptr;
  QSplitter* divisore_ = nullptr;        // folders | messages
  QWidget* disposizione_ = nullptr;      // holds the list panel, and the preview with layout 0
  QSplitter* divisoreElenco_ = nullptr;  // list | preview
  QFrame* pannelloMessaggi_ = nullptr;
  QFrame* pannelloAnteprima_ = nullptr;
  QLabel* anteprimaTitolo_ = nullptr;
  QLabel* anteprimaSotto_ = nullptr;
  QWidget* lettore_ = nullptr;
  QStackedWidget* ospiteAlbero_ = nullptr;
  QLabel* caricamento_ = nullptr;
  QWidget* vuoto_ = nullptr;
  QTreeView* albero_ = nullptr;
  QListView* elenco_ = nullptr;
  QLabel* titolo_ = nullptr;
  QAbstractButton* daLeggere_ = nullptr;
  QAbstractButton* conversazioni_ = nullptr;
  std::map<int, QLabel*> intestazioni_;
  QLabel* stato_ = nullptr;
  QFrame* punto_ = nullptr;
  QFrame* progresso_ = nullptr;
  QProgressBar* barra_ = nullptr;
  QPushButton* annulla_ = nullptr;
  VelModelloCartelle* modelloCartelle_ = nullptr;
  VelModelloMessaggi* modelloMessaggi_ = nullptr;
  VelDelegatoRiga* delegato_ = nullptr;
  std::unique_ptr<VelUiBatcher> batcher_;
  // ---- status line order ----
  // Counts the window's own status texts; a batched engine or calendar text reported before the
  // latest of them is dropped (see VelOrdineStato).
  VelOrdineStato ordineStato_;
  void StatoRiferito(const QString& testo, const VelOrdineStato::Marca& marca);
  std::vector<std::pair<std::string, std::string>> guasti_;  // kind → text, oldest first
  std::optional<QString> sospeso_;  // the latest engine text held back by a failure
  // Shows the failures in force; `finito` is the text of the one that has just ended, which leaves
  // the line when nothing else takes its place.
  void MostraGuasti(const std::optional<std::string>& finito = std::nullopt);

  // ---- timers ----
  QTimer timerRicevi_;
  QTimer timerPromemoria_;
  QTimer timerAzioni_;
  QTimer timerAnnulla_;

  // ---- start-up ----
  bool avviato_ = false;
  bool avvioRiuscito_ = false;
  QElapsedTimer cronometro_;
  std::optional<bool> idleApplicato_;
  std::shared_ptr<std::optional<std::exception_ptr>> precarica_;
  bool precaricaFinita_ = false;
  std::function<void()> dopoPrecarica_;
  std::vector<std::pair<void*, uint64_t>> iscrizioni_;
  std::vector<std::function<void()>> disiscrivi_;
  int64_t ultimoPromemoria_ = 0;
  std::set<std::string> promemoriaMostrati_;
  struct UltimoAvanzamento;
  std::shared_ptr<UltimoAvanzamento> avanzamento_;

  // ---- tree state ----
  VelLatest ultimoAlbero_;
  int menuAperti_ = 0;
  bool rinviato_ = false;
  bool riapriRinviato_ = false;
  bool rimettiPosizione_ = false;
  int posizioneAlbero_ = 0;
  bool guardiaAlbero_ = false;
  std::optional<std::string> cartellaAperta_;
  std::string nomeAperta_;
  // ---- a folder rename under way (MainWindowMenu.cpp): the renamed path and its new last level;
  // the open folder is looked for there when its old path has left the tree ----
  std::optional<std::pair<std::string, std::string>> rinominaInCorso_;
  // The rename has ended (either way): the open folder follows it if it had not yet.
  void DopoRinomina();

  // ---- list state ----
  struct Precarico {
    std::string Percorso;
    bool Conversazioni = false;
    VelColonna Ordina = VelColonna::Data;
    bool Discendente = true;
    std::optional<RigheElenco> Righe;  // once read
    // Who waits for them (an opening that came first): the rows, or nothing after a failure.
    std::function<void(std::optional<RigheElenco>)> Quando;
  };
  std::shared_ptr<Precarico> precarico_;
  std::shared_ptr<AperturaAnticipata> anticipata_;
  VelLatest ultimoOrdine_;
  bool ordineInArrivo_ = false;
  VelLatest ultimoElenco_;
  VelLatest ultimaAnteprima_;
  // The open folder's rows (compact), and a search's rows (whole: at most a few hundred).
  std::vector<RigaColonne> tutte_;
  std::optional<std::vector<RigaMessaggio>> trovate_;
  // The test source's rows by id, whole: their texts come from here, not from the archive.
  std::shared_ptr<const std::unordered_map<int32_t, RigaMessaggio>> testiProva_;
  std::set<int32_t> giaMostrate_;
  std::optional<int32_t> anteprima_;
  std::optional<int32_t> selezioneInAttesa_;
  bool guardiaElenco_ = false;
  QMenu* menuElenco_ = nullptr;

  // ---- rounds: outbox, undo send, snooze, notices, reminders, updates, tools (MainWindowGiri*.cpp,
  // MainWindowStrumenti.cpp) ----
 public:
  // The open main window (set at construction, cleared when it goes); the compose, outbox and
  // newsgroup windows reach its operations through it.
  static inline MainWindow* Corrente = nullptr;
  // The updater of the application (none: no checks, no button).
  static inline std::shared_ptr<VelAggiornamenti> Aggiornamenti;
  // This process was started by the installer of an update (confirmed at start).
  static inline bool DopoAggiornamento = false;
  // Seams of the rounds; set before the window is shown.
  struct Giri {
    std::shared_ptr<const WOrologio> Orologio;  // none: the system clock
    // Plays the reminder sound (none: VelSuono::Suona).
    std::function<void(const std::optional<std::string>& suono)> Suona;
    // Opens the product's web page (none: the browser).
    std::function<void(const std::string& indirizzo)> ApriSito;
    // Ends the program after the installer started (none: the application's exit with code 0).
    std::function<void()> Esci;
    // Where proposals look for Thunderbird and Outlook data (none: their usual places).
    std::optional<std::string> CartellaThunderbird;
    std::optional<std::string> CartellaOutlook;
  };
  Giri ProvaGiri;

  // Outgoing mail.
  void InvioProgrammato(const VelRisultatoInvio& r);
  void AnnullaInvio();
  void FineAnnullaInvio();
  void AggiornaInUscita();
  void SpedisciProgrammati();
  void RisvegliaPosticipate();
  void SincronizzaAttivita();
  void ControlloUscita();

  // ---- failures in the status bar (MainWindowGiri.cpp) ----
  // Records (or with nothing clears) the failure of one kind of work: "posta" (fetch), "invio"
  // (outbox), "calendari" (calendar pass), "manutenzione" (start-up upkeep). While any is recorded
  // the status bar shows the latest failure text with the warning colour, and the engines'
  // progress and summary texts do not replace it; the window's own answers to the user still show.
  void Guasto(const std::string& fonte, const std::optional<std::string>& testo);
  bool InGuasto() const { return !guasti_.empty(); }
  // The status dot's colour now.
  QColor ColorePunto() const;
  // The fetch and outbox failures from the engine's account and outbox problems.
  void AggiornaGuastiPosta();
  // The calendar failure from the calendars' problem texts (any thread; posts to the window).
  static void AggiornaGuastoCalendari();
  // After a local change of a connected calendar or task list: one pass of it, one at a time,
  // again when another change came meanwhile.
  void CollegaModificheCalendario();
  void InUscitaClic();
  // New-mail notices (PostaArrivata from any thread).
  void PostaArrivata();
  void NotificaPostaNuova();
  bool ApriPostaNotificata(const std::string& payload);
  // Reminders and their notices.
  // `fatto` runs once the check has ended (tests wait on it).
  void ControllaPromemoriaOra(std::function<void()> fatto = {});
  bool ApriEventoNotificato(const std::string& payload);
  // Updates: one check (`esito` gets the result, or nothing for a skipped unforced check).
  void AvviaAggiornamenti();
  void ControllaAggiornamenti(bool forza, std::function<void(std::optional<VelControlloAggiornamenti>)> esito = {});
  void MostraAggiornamentoPronto();
  void Aggiorna();
  // Feeds, newsgroups, tasks, proposals.
  void AggiornaNotizie(bool forza);
  void AggiornaNews(bool forza);
  void AggiungiFeed();
  void TogliFeed(const VelCartellaVista& nodo);
  void DisiscrivitiDaQui(const VelCartellaVista& nodo);
  // The feed and newsgroup entries of the folder menu, for the row at its opening.
  void VociFeedNews(QMenu* menu, const VelCartellaVista& nodo);
  void SegnapostoRicerca(int scheda);
  void TrasformaInAttivita(const std::string& oggetto, const std::string& messageId);
  void ProponiThunderbird();
  // `fatto` runs once the search has ended, whether or not it proposed anything (tests wait on it).
  void ProponiOutlook(std::function<void()> fatto = {});

  // Controls that tests address.
  QPushButton* PulsanteAnnullaInvio() const { return annullaInvio_; }
  QPushButton* PulsanteInUscita() const { return inUscita_; }
  QPushButton* PulsanteAggiornamento() const { return aggiornamento_; }
  QMenu* MenuStrumenti() const { return menuStrumenti_; }
  const std::optional<std::string>& AnnullabileInvio() const { return daAnnullare_; }
  bool ModoSito() const { return modoSito_; }

 private:
  void PreparaGiri();
  void CollegaGiri();
  // Raises the reminders a check kept: sound, notices, pop-ups.
  void MostraPromemoria(const std::vector<VelPromemoria>& mostra);
  QWidget* Strumenti();
  WDataOraOffset AdessoGiri() const;
  void Notifica(const std::string& titolo, const std::string& testo, const std::string& payload);

  QPushButton* annullaInvio_ = nullptr;
  QPushButton* inUscita_ = nullptr;
  QPushButton* aggiornamento_ = nullptr;
  QMenu* menuStrumenti_ = nullptr;
  QTimer timerUscita_;
  QTimer timerAnnullaInvio_;
  QTimer timerNotifica_;
  QTimer timerAggiornamenti_;
  std::optional<std::string> daAnnullare_;
  std::optional<int64_t> ultimaAttivita_;  // UTC ticks of the last task-list sync
  std::unique_ptr<VelRegistroPromemoria> registroPromemoria_;
  std::map<std::string, VelOccorrenza> promemoriaNotificati_;
  bool modoSito_ = false;
  bool propostaFatta_ = false;
  // ---- mail commands, undo, list menu, drag, search box and saved searches ----
  struct VociElenco;
  std::shared_ptr<VociElenco> voci_;
  QPushButton* salvaRicerca_ = nullptr;
  QTimer timerRicerca_;
  VelLatest ultimaRicerca_;
  std::optional<VelRicercaSalvata> ricercaAperta_;
  std::optional<QPoint> pressione_;
  int ricercheFatte_ = 0;
};
