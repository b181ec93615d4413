#pragma once
// The application's one calendar service: the calendars of the store, the occurrences the views
// show, editing events with the three scopes, moves, search, received invitations and the pending
// marks that the next synchronisation pass sends.
//
// Threads: the views call it from the job runner, the editor from the interface thread, the mail
// engine from its own threads and the synchronisation passes from theirs. Series are immutable
// snapshots and edits work on copies; descriptor changes go through the store's per-calendar lock
// (WCalendarStore::Modifica), so a pending mark set by an edit is never lost to a pass that writes
// the same descriptor. Calendar passes take TurnoCalendari, so two passes never overlap.
//
// `Cambiato` runs its handlers on the thread that made the change, outside every lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "groupware/calendar/WCalEspansione.h"
#include "groupware/calendar/WCalInvito.h"
#include "groupware/calservizio/WCalendarStore.h"
// --- tasks, task synchronisation, reminders ---
#include <functional>
#include <stop_token>

#include "groupware/calendar/WCalAttivita.h"
#include "groupware/calservizio/VelAttivita.h"

class WHttp;
class WGraphAttivita;
struct WOAuth2Fornitore;
// --- end tasks ---

class IVelSegreti;
class WCalDavClient;
struct WCalDavCalendario;
class WCalRemoto;
class WGraphCalendari;
class WHttp;

// A change the service refuses (a read-only calendar, no calendar that can take an invitation);
// the message is the translated text to show.
class VelCalendarioErrore : public WErrore {
 public:
  explicit VelCalendarioErrore(std::string messaggio) : WErrore(std::move(messaggio), WTipoErrore::OperazioneNonValida) {}
  VEL_ERRORE("VelCalendarioErrore", VelCalendarioErrore)
};

enum class VelTipoCalendario : int32_t { Locale = 0, Abbonamento = 1, CalDav = 2, Graph = 3 };

struct VelCalendarioVista {
  std::string Id;
  std::string Nome;
  std::string Colore;
  bool Visibile = true;
  bool SoloLettura = false;
  VelTipoCalendario Tipo = VelTipoCalendario::Locale;
  std::optional<std::string> Url;
  std::optional<std::string> Problema;
  // What the user must know about the calendar's content: series that cannot be shown, own
  // versions kept beside the server's after a conflict.
  std::vector<std::string> Avvisi;
  bool operator==(const VelCalendarioVista&) const = default;
};

// One occurrence as the views, the search and the reminders show it. Times are local readings
// (ticks from 0001-01-01 in the local zone); days are readings at 00:00.
struct VelOccorrenza {
  std::string Calendario;
  std::string Uid;
  std::string Titolo;
  std::optional<std::string> Luogo;
  int64_t Inizio = 0;
  int64_t Fine = 0;
  bool TuttoIlGiorno = false;
  int64_t GiornoInizio = 0;
  int64_t GiornoFine = 0;
  std::string Colore;
  bool Ricorrente = false;
  bool SoloLettura = false;
  // The recurrence reading (wall clock in the zone of the series' start): identifies the occurrence
  // to the editing operations.
  int64_t Originale = 0;
  std::optional<std::string> Stato;
  bool operator==(const VelOccorrenza&) const = default;
};

// --- reminders ---
// One due alarm of one occurrence. Equality compares the occurrence, the instant of Quando (not its
// offset) and Suono.
struct VelPromemoria {
  VelOccorrenza Occorrenza;
  WDataOraOffset Quando;  // the alarm instant, at the offset of the occurrence's start
  bool Suono = false;
  // "<calendar>|<uid>|<start, round-trip form>|<Quando as Unix seconds>": the same alarm of the same
  // occurrence gives the same key at every check.
  std::string Chiave() const;
  bool operator==(const VelPromemoria&) const = default;
};
// --- end reminders ---

struct VelAvviso {
  int32_t Minuti = 0;
  bool Suono = false;
  bool operator==(const VelAvviso&) const = default;
};

enum class VelRipetizione : int32_t { Nessuna = 0, OgniGiorno = 1, OgniSettimana = 2, OgniMese = 3, OgniAnno = 4, Personalizzata = 5 };
enum class VelAmbito : int32_t { SoloQuesta = 0, QuestaESuccessive = 1, Tutte = 2 };

// The edit model of the event editor. Times are local readings.
class VelEventoModifica {
 public:
  std::string Calendario;
  std::optional<std::string> Uid;
  std::string Titolo;
  std::string Luogo;
  std::string Note;
  std::optional<std::string> RegolaTesto;
  std::vector<VelAvviso> Avvisi;
  std::optional<std::string> Colore;
  std::string Organizzatore;
  std::vector<std::string> Partecipanti;
  VelRipetizione Ripetizione = VelRipetizione::Nessuna;
  bool TuttoIlGiorno = false;
  bool Ricorrente = false;
  bool SoloLettura = false;
  int64_t Inizio = 0;
  int64_t Fine = 0;
  bool FinoAttivo = false;
  int64_t FinoAl = 0;
  bool Occorrenza = false;
  int64_t OccorrenzaInizio = 0;
};

class VelCalendario {
 public:
  // Opens the store over `cartella` (created when missing) and creates the "Personale" calendar
  // when the store holds none. `segreti` may be null. `orologio` is read for "today" (search,
  // agenda items) and must outlive the service.
  VelCalendario(std::filesystem::path cartella, IVelSegreti* segreti,
                const WOrologio& orologio = WOrologio::Sistema());

  VelCalendario(const VelCalendario&) = delete;
  VelCalendario& operator=(const VelCalendario&) = delete;

  WEvento<> Cambiato;

  WCalendarStore& Store() noexcept { return store_; }
  IVelSegreti* Segreti() const noexcept { return segreti_; }

  // Minutes of the reminder a new timed event gets, or none.
  std::optional<int32_t> PromemoriaPredefinito() const noexcept;
  void ImpostaPromemoriaPredefinito(std::optional<int32_t> minuti) noexcept;

  // The IANA identifier of the local time zone.
  static std::string FusoLocale();

  // Reads every series once (filling the caches) and logs the count and the time taken.
  void Precarica();

  std::vector<VelCalendarioVista> Calendari();
  VelCalendarioVista CreaCalendario(std::string_view nome, std::string_view colore);
  void Imposta(std::string_view id, std::optional<bool> visibile, std::optional<std::string> colore,
               std::optional<std::string> nome);
  void EliminaCalendario(std::string_view id);

  // Occurrences meeting the local span [da, a), sorted by start then title (culture, case ignored).
  // A series that cannot be expanded is left out and logged once.
  std::vector<VelOccorrenza> Occorrenze(int64_t da, int64_t a, bool soloVisibili);
  VelOccorrenza Vista(const WCalSerie& serie, const WCalOccorrenza& occorrenza);
  static std::optional<std::string> ColoreValido(std::optional<std::string_view> testo);
  static const std::map<std::string, std::string>& ColoriNominati();

  // Pending marks ("scrivi" / "elimina") of CalDav and Graph calendars; other kinds get none.
  void Pendente(std::string_view idCalendario, std::string_view uid, bool elimina);
  // One pending mark as a pass takes it: the value and the count of marks set on that UID so far
  // in this process.
  struct SegnoPendente {
    std::string Uid;
    std::string Valore;
    uint64_t Generazione = 0;
    bool operator==(const SegnoPendente&) const = default;
  };
  // The marks of a calendar, read under its descriptor lock, in UID order.
  std::vector<SegnoPendente> SegniPendenti(std::string_view idCalendario);
  // For the synchronisation, once a mark's change has reached the server (or was refused): removes
  // the mark only while it is the one the pass took (same value, no mark set on that UID since), so
  // an edit made during the send stays marked for the next pass. True when removed.
  bool TogliPendente(std::string_view idCalendario, const SegnoPendente& segno);
  // One calendar pass at a time: periodic passes and connects hold this while they run.
  std::unique_lock<std::mutex> TurnoCalendari() { return std::unique_lock(turno_); }
  std::unique_lock<std::mutex> ProvaTurnoCalendari() { return std::unique_lock(turno_, std::try_to_lock); }

  std::optional<std::string> Problema(std::string_view id) const;
  bool SegnaProblema(std::string_view id, std::optional<std::string> testo);

  // Editing.
  VelEventoModifica Nuovo(std::string_view idCalendario, int64_t inizio, bool fineData, int64_t fine, bool tuttoIlGiorno);
  std::optional<VelEventoModifica> PerModifica(std::string_view idCalendario, std::string_view uid, bool perOccorrenza,
                                               int64_t istante);
  // Writes the model; the UID of the series it belongs to. Throws VelCalendarioErrore for a
  // read-only calendar.
  std::string Salva(const VelEventoModifica& modello, VelAmbito ambito);
  std::optional<std::string> Sposta(const VelOccorrenza& riga, int64_t spostamento, VelAmbito ambito);
  std::optional<std::string> SpostaInCalendario(std::string_view sorgente, std::string_view uid,
                                                std::string_view destinazione);
  // Throws VelCalendarioErrore for a read-only calendar.
  void Elimina(std::string_view idCalendario, std::string_view uid, bool perOccorrenza, int64_t istante,
               VelAmbito ambito);
  static std::string Stato(std::string_view partecipazione);

  // Search, invitations.
  std::vector<VelOccorrenza> Cerca(std::string_view testo, size_t limite);
  std::optional<std::string> CalendarioDi(std::string_view uid);
  // Stores or removes a received invitation's series and raises Cambiato. `mittente`, when the
  // mail engine knows it, is the sender the mail came from: a cancellation is accepted only from
  // the stored organizer. Throws VelCalendarioErrore when the series must be stored and no writable
  // calendar can take it.
  void ApplicaInvito(WCalInvito invito, std::string_view indirizzo, std::optional<std::string> partecipazione,
                     std::optional<std::string> mittente = std::nullopt);
  std::optional<std::string> MioStato(std::string_view uid, std::string_view indirizzo);

  // --- Synchronisation with the servers, connecting accounts, subscriptions ---
  // The remote services (pass HTTP clients, credentials, token cache). Until the application sets
  // its own, one without Google or Microsoft sign-in over the service's secret store is used.
  void ImpostaRemoto(std::shared_ptr<WCalRemoto> remoto);
  std::shared_ptr<WCalRemoto> Remoto();
  // Opens the sign-in page of the Google and Microsoft connects (null: the desktop's opener).
  std::function<bool(const std::string&)> ApriBrowser;
  // Turns the message of a failed Microsoft sign-in into user text (the mail engine's rule; null:
  // the message as it is).
  std::function<std::string(const std::string&)> SpiegaOAuth;
  // Google's CalDAV service root (the connects build the account's addresses under it).
  std::string RadiceGoogle = "https://apidata.googleusercontent.com/caldav/v2/";
  // Progress lines and the summary of a full pass, raised on the pass's thread.
  WEvento<std::string> StatoSincronizzazione;

  // Full pass: remote calendars, then subscriptions, then the summary. Returns at once when another
  // calendar pass is running (that pass does the work).
  void SincronizzaTuttoAsync(std::stop_token st = {});
  // Pass over every CalDAV and Graph calendar (waits for a running pass); the number of changes.
  int SincronizzaCalDavAsync(std::stop_token st = {});
  // The same pass over one calendar (waits for a running pass); nothing for a calendar that is not
  // CalDAV or Graph.
  int SincronizzaCalendarioAsync(std::string_view id, std::stop_token st = {});
  // Raised with the calendar's id after an edit marked a change of a CalDAV or Graph calendar for
  // the server (on the editing thread, outside the service's locks).
  WEvento<const std::string&> ModificaLocale;
  // Sends the pending marks of one CalDAV / Graph calendar.
  void InviaPendentiAsync(WCalDavClient& client, const WCalCalendario& c, std::stop_token st = {});
  int SincronizzaGraphAsync(WHttp& http, const WCalCalendario& c, std::stop_token st = {});
  void InviaPendentiGraphAsync(WGraphCalendari& graph, const WCalCalendario& c, std::stop_token st = {});
  // Connects: none on success, else the text to show.
  std::optional<std::string> CollegaCalDavAsync(std::string_view url, std::string_view utente,
                                                std::string_view password, std::stop_token st = {});
  std::optional<std::string> CollegaGoogleAsync(std::string_view indirizzo, std::stop_token st = {});
  std::optional<std::string> CollegaMicrosoftAsync(std::string_view indirizzo, std::stop_token st = {});
  // Undoes a connect when one of its calendars has a problem text: that text, else none.
  std::optional<std::string> AnnullaSeNonSincronizzati(const std::vector<std::string>& ids, const std::string& chiave);
  // Subscribes to a published calendar: none, or the text to show.
  std::optional<std::string> AbbonatiAsync(std::string_view nome, std::string_view indirizzo, std::stop_token st = {});
  // Refreshes every subscription (waits for a running pass); the number of changed ones.
  int AggiornaAbbonamentiAsync(std::stop_token st = {});
  // The user text of a failed request to `url`.
  std::string SpiegaCalDav(const std::exception& e, const std::optional<std::string>& url);

  // --- Task lists and tasks (VelCalendarioAttivita.cpp) ---
  // Lists and tasks are handed out as copies: a change reaches the loaded data and the file only
  // through SalvaAttivita, which puts the task in place of the stored one with the same Uid (a
  // pass that replaced the stored copy meanwhile loses nothing). Task operations raise Cambiato on
  // the calling thread after the task lock is released; a failed file write reaches the caller,
  // keeps the change in memory and raises nothing.
  std::filesystem::path FileAttivita() const;
  std::vector<VelElencoAttivita> ElenchiAttivita();
  // The tasks of one list (every list when none), in display order.
  std::vector<VelAttivita> Attivita(const std::optional<std::string>& elenco = std::nullopt);
  static int OrdineAttivita(const VelAttivita& a, const VelAttivita& b);
  // Stamps Modificata, FattaIl and DaMandare on `attivita` (the caller's copy sees them), then
  // stores it by Uid and writes the file.
  void SalvaAttivita(VelAttivita& attivita);
  void TogliAttivita(std::string_view uid);
  VelAttivita AttivitaDaMail(std::string_view titolo, std::string_view messageId,
                             const std::optional<std::string>& elenco);
  std::optional<VelElencoAttivita> ElencoDi(std::string_view id);
  static bool ELocale(const VelElencoAttivita& e) { return e.Tipo == VelTipoElencoAttivita::Locale; }
  // The task lock and the data under it (loaded on first use); ScriviAttivita writes them whole.
  std::unique_lock<std::mutex> BloccoAttivita() { return std::unique_lock(attivita_.Blocco); }
  VelDatiAttivita& Dati();
  void ScriviAttivita();
  // Task model ↔ task record. DaWLib takes the lock to find the stored MailOggetto.
  VelAttivita DaWLib(const WCalAttivita& t, std::string_view elenco);
  static WCalAttivita InWLib(const VelAttivita& a);

  // --- Task synchronisation (VelCalendarioAttivitaSync.cpp; the remote services are Remoto()) ---
  // The browser opener of the To Do sign-in (tests put their own); the system's when empty.
  std::function<bool(const std::string&)> ApriBrowserToDo;
  // One pass over every remote task list; false at once, doing nothing, while another pass runs.
  bool SincronizzaAttivitaAsync(std::stop_token st = {});
  // The same pass over one list, after a running pass has ended.
  void SincronizzaElencoAsync(std::string_view id, std::stop_token st = {});
  // Raised with the list's id after a task of a remote list was saved or removed here (on the
  // calling thread, after the task lock is released).
  WEvento<const std::string&> ModificaLocaleAttivita;
  void MandaAsync(WHttp& http, const VelElencoAttivita& elenco, std::stop_token st);
  std::vector<VelAttivita> LeggiCalDavAsync(WHttp& http, const VelElencoAttivita& elenco, std::stop_token st);
  std::vector<VelAttivita> LeggiToDoAsync(WHttp& http, const VelElencoAttivita& elenco, std::stop_token st);
  // The problem of a CalDAV task list whose secret is not on this computer.
  static std::string TestoElencoSenzaPassword();
  // Nothing on success, else the text to show.
  std::optional<std::string> CollegaAttivitaCalDavAsync(const std::string& url, const std::string& utente,
                                                        const std::string& password, std::stop_token st = {});
  std::optional<std::string> CollegaToDoAsync(const std::string& suggerimento, std::stop_token st = {});
  std::optional<WOAuth2Fornitore> MicrosoftToDo();
  std::unique_ptr<WGraphAttivita> ToDo(WHttp& http, const std::string& chiave);
  // The problem text of a CalDAV list whose server keeps several tasks in one resource.
  static std::string TestoAttivitaCondivise();

  // --- Reminders (VelCalendarioPromemoria.cpp) ---
  // The alarms of the visible calendars due in (dal, al]; with `recupero`, also those of the last
  // day whose event has not begun. Sorted by Quando. A series that cannot be expanded is left out.
  std::vector<VelPromemoria> Promemoria(const WDataOraOffset& dal, const WDataOraOffset& al, bool recupero);
  static int PrimaIlPiuVecchio(const VelPromemoria& a, const VelPromemoria& b);

  static std::string TestoSoloLettura();
  static std::string TestoNonModificabile();
  static std::string TestoEventoNonTrovato();

 private:
  struct Espansa {
    bool Ok = false;
    std::vector<WCalOccorrenza> Occorrenze;
  };
  // Expands one series, logging a failure once per series and change.
  Espansa Espandi(const WCalSerie& serie, WDataOraOffset da, WDataOraOffset a, int64_t massimo);
  void CreaPersonale();
  bool Scrivibile(const std::shared_ptr<const WCalCalendario>& c) const;
  void Rifiuta(std::string_view idCalendario);
  // The series with the given recurrence instants removed (overrides dropped, EXDATE added); none
  // when nothing is left.
  std::optional<std::vector<WCalEvento>> SenzaIstanze(const WCalSerie& serie, const std::vector<WCalTempo>& istanze,
                                                      WCalFusi& fusiInvito);
  void ScriviOElimina(const WCalSerie& serie, std::optional<std::vector<WCalEvento>> eventi);

  // Synchronisation helpers.
  int PassoRemoti(std::stop_token st, std::optional<std::string_view> solo = std::nullopt);
  // `cambiate`: the tasks the servers' copies added, removed or changed (what this computer sent
  // and got back as it was does not count).
  void PassoAttivita(std::vector<VelElencoAttivita> elenchi, std::stop_token st, bool& unito, int& cambiate);
  int PassoAbbonamenti(std::stop_token st);
  int PassoCalDav(WHttp& http, const WCalCalendario& c, std::stop_token st, bool& problemi);
  // Generations of the marks of one calendar (UID → marks set so far in this process).
  std::map<std::string, uint64_t> Generazioni(std::string_view idCalendario);
  // Writes (or with `eventi` none removes) a series that came from the server, unless an edit has
  // marked that UID since the pass took `generazione`; true when done. Holds the generations' lock
  // across the write, so an edit (which marks before and after writing) is never overwritten.
  bool ScriviDalServer(std::string_view idCalendario, std::string_view uid, uint64_t generazione,
                       const std::function<void()>& scrivi);
  // Marks the UID, runs `scrivi` and marks it again (see ScriviDalServer).
  void SegnaEScrivi(std::string_view idCalendario, std::string_view uid, bool elimina, const std::function<void()>& scrivi);
  // The same for a change of several series at once: each (calendar, UID, removal) is marked
  // before and after the one `scrivi`.
  struct Segno {
    std::string Calendario;
    std::string Uid;
    bool Elimina = false;
  };
  void SegnaEScrivi(const std::vector<Segno>& segni, const std::function<void()>& scrivi);
  std::optional<std::string> Collega(const std::vector<std::string>& ids, const std::string& chiave, std::stop_token st);
  // A CalDAV connection made again for calendars already here under `chiave` (whose secret was just
  // stored): the server's calendars not here yet are added, a first pass runs, and when it leaves
  // any of them with a problem the added ones and the secret go again; that problem, else none.
  std::optional<std::string> Ricollega(const std::vector<WCalDavCalendario>& calendari, const std::string& chiave,
                                       std::stop_token st);
  // Removes a mark the pass sent (only while it is the one taken) and applies `remoti` to the
  // remote entries, in one descriptor write.
  void ChiudiSegno(std::string_view idCalendario, const SegnoPendente& segno,
                   const std::function<void(WCalCalendario&)>& remoti);
  // The end of one calendar's pass: the remote entries it learnt (UID → entry, none to remove), the
  // change tag or delta state, the time; after one flush of the series files it wrote.
  void FinePassaggio(std::string_view idCalendario,
                     const std::map<std::string, std::optional<std::vector<std::string>>>& remoti,
                     const std::optional<std::string>& etag, WDataOraOffset aggiornato, bool scritti);
  // The progress line of one calendar, when anyone listens.
  void AnnunciaCalendario(const std::string& nome);
  // The closing line of a pass that changed `cambi` events (or of the problems it left), which
  // takes the place of the pass's "synchronising" line.
  void AnnunciaEsito(int cambi);

  std::mutex bloccoRemoto_;
  std::shared_ptr<WCalRemoto> remoto_;

  WCalendarStore store_;
  IVelSegreti* segreti_;
  const WOrologio& orologio_;
  std::atomic<int64_t> promemoria_{15};
  mutable std::mutex bloccoProblemi_;
  std::map<std::string, std::string, std::less<>> problemi_;
  std::mutex turno_;
  uint64_t Generazione(std::string_view idCalendario, std::string_view uid);

  std::mutex bloccoGenerazioni_;
  std::map<std::string, uint64_t, std::less<>> generazioni_;  // "<calendar>\n<uid>" → marks set
  // The alarm instants of each series over a week ahead, so that a reminder check expands only the
  // series with an alarm in its range; an entry holds while its series object (one file version)
  // lives and the check's range lies within the week it covers.
  struct AvvisiSerie {
    std::weak_ptr<const WCalSerie> Serie;
    WDataOraOffset Da, A;  // the expansion range the instants come from
    bool Rotta = false;    // the series cannot be expanded
    std::vector<int64_t> Quando;  // UTC ticks, ascending
  };
  std::mutex bloccoAvvisi_;
  std::unordered_map<const WCalSerie*, AvvisiSerie> avvisi_;
  std::mutex bloccoFalliti_;
  std::set<std::string> falliti_;
  // Series that cannot be expanded: calendar → UID → the text the calendar shows.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> serieRotte_;
  // Conflicts met by this process's passes: calendar → texts, oldest first.
  std::map<std::string, std::vector<std::string>, std::less<>> conflitti_;
  // After a 412 on a write: when the server's copy differs from the local edit, the edit is kept as
  // a new series of the same calendar (a new UID, marked to be sent) and the calendar tells the user.
  void TieniVersioneLocale(WCalDavClient& client, const WCalCalendario& c, const std::string& uid,
                           const std::string& href, std::stop_token st);
  // The events of two texts agree in what an edit changes (title, place, text, times, rules).
  static bool StessoContenuto(std::string_view a, std::string_view b);
  // Adds a conflict text for the calendar (under bloccoProblemi_).
  void SegnaConflitto(std::string_view idCalendario, std::string testo);
  std::vector<std::string> Avvisi(std::string_view idCalendario);

  // --- tasks ---
  VelStatoAttivita attivita_;
};
