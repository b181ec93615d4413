#pragma once
// Engine object: the mail engine, one object over the local archive that owns the user's mail
// accounts, their credentials, and the operations the windows, the assistant server and the
// importers perform. This file holds the object itself (construction, state, events, status line,
// disposal), the core account list's lookups, the members of the families not yet in classes of
// their own, and the forwarding members of those that are.
//
// Families. A family in a class of its own (the forward declarations below name them) owns its
// state and its lock; its header opens with its contract. The engine constructs them in a fixed
// order after the archive (CostruisciFamiglie in VelPosta.cpp), handing each only the parts of the
// core it uses and, where it needs neighbours, one narrow interface that the engine fills
// (IVelVicini*.h). No family includes another family's header or this one (the layer check
// refuses it). The members the windows, the assistant server, the importers and the tests call
// stay here, each forwarding to its family in a line (VelPostaFamiglie.cpp); the family itself is
// handed out too.
//
// Threads. Every member may be called from any thread. The account list (VelElencoAccount.h, part
// of the shared core) is kept as immutable snapshots: `Account()` and the lookups hand out
// `shared_ptr<const VelAccount>` that never change afterwards; a change builds a new record and
// swaps it in under the account lock, which also serialises every write of "accounts.json". No
// two of the engine's locks are ever held together.
// Events are raised synchronously on the thread that made the change, after every engine lock has
// been released, so a handler may call back into the engine.
//
// `...Async` members block their caller (network, gates) and honour the stop token; call them off
// the interface thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/VelAttivitaLunga.h"
#include "engine/posta/IVelCalendario.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelAllegatiEml.h"
#include "engine/posta/VelAnnullabile.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelAvanzamento.h"
#include "engine/posta/VelCartellaVista.h"
#include "engine/posta/VelCartelleSpeciali.h"
#include "engine/posta/VelContatto.h"
#include "engine/posta/VelEsportatoreBackup.h"
#include "engine/posta/VelEsitoFeed.h"
#include "engine/posta/VelGiro.h"
#include "engine/posta/VelInvio.h"
#include "engine/posta/VelNotificaPosta.h"
#include "engine/posta/VelSicurezzaPosta.h"
#include "engine/posta/VelVociChat.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "foundation/schema/VelRecordListe.h"
#include "foundation/schema/VelRecordStato.h"
#include "groupware/calendar/WCalInvito.h"
#include "mail/archive/WMailRecord.h"
#include "net/conn/WConnessione.h"
#include "net/oauth2/WOAuth2.h"
// Reading and opening mail
#include <set>
#include <tuple>
#include <sys/socket.h>
#include "engine/posta/VelLettura.h"
// JMAP and Graph accounts
#include "engine/posta/VelMappaRemota.h"
#include "engine/posta/VelPostaRemota.h"
#include "foundation/schema/VelRecordUscita.h"
#include "mail/model/WMailMessage.h"
#include "engine/posta/VelMailto.h"
#include "mail/model/WAvvisiMittente.h"
#include "mail/index/WMailQuery.h"
#include "net/http/WImmaginiRemote.h"
// Chat over mail and invitations
#include "groupware/chat/VelChatRighe.h"

class WMailStore;
class WHttp;
class WJmapClient;
class WGraphPosta;
class WImapClient;
class WImapSync;
struct WImapCartella;
class WPop3Client;
class WSmtpClient;
class WMailMessage;
struct WMailAddress;
class VelSettings;
class IVelCasella;
class VelDatiRegola;
struct WRiconciliazione;
class VelCodaAzioni;
struct WMailAzione;
// The engine's families, each in its own file pair.
class VelPostaFeed;
class VelPostaNews;
class VelPostaRubrica;
class VelPostaRubricheCollegate;
class VelPostaInviti;
class VelPostaPosticipa;
class VelPostaChat;
class VelPostaMittenti;
class VelPostaRegole;
class VelPostaNotifiche;
class VelPostaConversazioni;
class VelPostaBozze;
class VelPostaPop;
class VelPostaAccesso;
class VelPostaComponi;
class VelPostaInvio;
class VelPostaSpeciali;
class VelPostaModifiche;
class VelPostaCatalogo;
class VelPostaLettura;
class VelPostaRicerca;
class VelPostaProblemi;
class VelPostaConnessioni;
class VelPostaAscolto;
class VelPostaMappeRemote;
class VelPostaRemoto;
class VelPostaCartelle;
class VelPostaGiro;
class VelPostaAccount;
class VelElencoAccount;
class IVelModificheGiro;


// Named by the forwarding members of the newsgroup and feed families.
class WNntpClient;
struct WNntpGruppo;
struct WFeed;
class WMimeHeaders;

class VelPosta {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;

  // What tests and the program may set before construction (defaults: the real ones).
  struct Opzioni {
    VelFabbricaSicurezza Sicurezza = VelFabbricaSicurezza::Reale();
    // Password sign-in over a connection without TLS is refused unless the account allows it; a
    // server on a loopback address is exempt unless this is false.
    bool ChiaroConsentitoSuLoopback = true;
    // The HTTP client shared by the JMAP and Graph accounts and the token requests (null: the
    // engine makes its own, trusting the system's certificates, with 100 s for every request).
    std::shared_ptr<WHttp> Http;
    // When set, the Microsoft sign-in to use instead of the one read from the client file.
    std::optional<WOAuth2Fornitore> Microsoft;
    // The clock of the engine's own time rules (null: the system's).
    std::shared_ptr<const WOrologio> Orologio;
    // When set, the Google sign-in to use instead of the one read from the client file.
    std::optional<WOAuth2Fornitore> Google;
    // Opens the sign-in page (null: the system browser).
    std::function<bool(const std::string&)> ApriBrowser;
    // The HTTP client of the linked address books (null: a new one per operation, 60 s a request).
    std::shared_ptr<WHttp> HttpRubriche;
    // --- IDLE listening ---
    // The synchronisation pass an IDLE listener starts when its server reports news: called on a
    // thread of its own with a token that stops only when the engine is disposed, and the again
    // flag true (null: the engine's own pass).
    std::function<void(std::stop_token, bool)> SincronizzaTuttoAsync;
    // --- Newsgroups and feeds ---
    // The HTTP client of the feeds (null: a new one per add or refresh, 30 s a request,
    // "Velastro/<version>"); the 10 MiB answer cap holds either way.
    std::shared_ptr<WHttp> HttpFeed;
  };

  // Loads "accounts.json" at `fileAccount`, opens the archive at `archivio`, creates the security
  // stores beside the accounts file and logs the start line. Runs on a background thread. A file
  // that is not valid JSON is set aside (".bak") and the engine starts without accounts; a file that
  // cannot be read, an archive that cannot be opened or a store that cannot be created throws.
  VelPosta(std::filesystem::path fileAccount, std::filesystem::path archivio, IVelSegreti& segreti);
  VelPosta(std::filesystem::path fileAccount, std::filesystem::path archivio, IVelSegreti& segreti,
           Opzioni opzioni);
  ~VelPosta();
  VelPosta(const VelPosta&) = delete;
  VelPosta& operator=(const VelPosta&) = delete;

  // Stops the listeners, disposes the certificate store and the archive. Idempotent.
  void Dispose();

  WMailStore& Archivio() { return *archivio_; }
  IVelSegreti& Segreti() { return segreti_; }
  const std::filesystem::path& FileAccount() const { return fileAccount_; }
  IVelCertificati& Certificati() { return *certificati_; }
  IVelChiaviPgp& ChiaviPgp() { return *chiaviPgp_; }

  // --- Events (raised outside the engine's locks, on the changing thread) ---
  WEvento<> AccountCambiati;  // the list, its order or a stored setting changed (after the file write)
  WEvento<> PostaCambiata;    // stored mail or an account's problem text changed
  WEvento<const std::string&> Stato;  // one status line
  WEvento<const std::optional<VelAvanzamento>&> Avanzamento;
  WEvento<const std::string&> NovitaDalServer;  // the account's address
  WEvento<const std::string&> PaginaAccesso;    // the sign-in address opened in the browser

  // Logs the text and raises Stato with it.
  void Notifica(const std::string& testo);

  // --- Problem texts, failure texts and server certificates (the family of certificates and
  //     problem texts, VelPostaProblemi.h) ---
  VelPostaProblemi& FamigliaProblemi() { return *problemi_; }
  [[nodiscard]] std::optional<std::string> Problema(const std::string& idAccount) const;
  void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo);
  // What the account's last replay of queued changes gave up, for the user (nothing: none).
  [[nodiscard]] std::optional<std::string> Scartate(const std::string& idAccount) const;
  void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle);
  [[nodiscard]] std::optional<std::string> ProblemaInvio() const;
  void SegnaProblemaInvio(const std::optional<std::string>& testo);
  std::string Spiega(const WErrore& errore, const VelAccount& account) const;
  std::string Spiega(const std::exception_ptr& errore, const VelAccount& account) const;
  // A Microsoft sign-in refusal explained (the sign-in family's wording).
  static std::string SpiegaOAuth(const std::string& messaggio);
  [[nodiscard]] std::optional<VelCertificato> CertificatoRifiutato(const std::string& host) const;
  [[nodiscard]] std::optional<VelCertificato> CertificatoRifiutato(const VelAccount& account) const;
  WConvalidaCertificato Convalida(const VelAccount& account, const std::string& host);
  static std::string ProblemaCertificato(const WCertificatoServer& certificato, int64_t adessoUnix);
  void AccettaCertificato(VelAccount& account, const VelCertificato& certificato);

  // --- Sign-in with Google and Microsoft (the sign-in family, VelPostaAccesso.h) ---
  VelPostaAccesso& FamigliaAccesso() { return *accesso_; }
  [[nodiscard]] std::optional<WOAuth2Fornitore> FornitoreOAuth(VelAutenticazione tipo, bool perGraph) const;
  [[nodiscard]] std::optional<WOAuth2Fornitore> MicrosoftGraph() const;
  static std::string NomeFornitore(VelAutenticazione tipo);
  WOAuth2Token AccediAsync(VelAutenticazione tipo, const std::string& indirizzo, std::stop_token st, bool perGraph);
  std::optional<std::string> AggiungiConOAuthAsync(VelAccount account, VelAutenticazione tipo, std::stop_token st);
  std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st);
  void DimenticaAccesso(const VelAccount& account);

  // --- Connections (the connection family, VelPostaConnessioni.h) ---
  VelPostaConnessioni& FamigliaConnessioni() { return *connessioni_; }
  static bool ErroreDiRete(const WErrore& e);
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account);
  WRegistro RegistroPer(const VelAccount& account, const std::string& protocollo) const;
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto, std::stop_token st);
  std::unique_ptr<WPop3Client> NuovoClientPop(const VelAccount& account);
  void AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                         std::stop_token st);
  std::unique_ptr<WSmtpClient> NuovoClientSmtp(const VelAccount& account, const std::string& host);
  void ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) const;
  // The folder synchronisation of one signed-in IMAP connection (the pass family's).
  std::unique_ptr<WImapSync> NuovaSync(const VelAccount& account, WImapClient& client);
  // --- POP3 accounts (the POP3 family, VelPostaPop.h) ---
  VelPostaPop& FamigliaPop() { return *pop_; }
  void SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  std::filesystem::path FileUidPop(const VelAccount& account) const;
  std::map<std::string, int64_t> LeggiUidPop(const VelAccount& account) const;
  void ScriviUidPop(const VelAccount& account, const std::map<std::string, int64_t>& uid);
  static std::map<std::string, int64_t> LeggiRigheUidPop(std::string_view testo);
  void PreparaCartellePop(const VelAccount& account);

  // --- Pass progress (the pass family, VelPostaGiro.h; the tally is held here) ---
  using AvanzamentoGiro = VelAvanzamentoGiro;
  using AzioniScartate = VelAzioniScartate;
  AvanzamentoGiro ProgressoGiro;
  [[nodiscard]] bool ProntaRicarica();

  // --- Account lookups (on a snapshot of the core account list, VelElencoAccount.h) ---
  VelElencoAccount& ElencoAccount() { return *elenco_; }
  std::vector<AccountPtr> Account() const;
  AccountPtr AccountDaId(const std::string& id) const;
  bool HaAccount(const std::string& id) const;
  AccountPtr AccountDiRadice(const std::string& radice) const;
  // The enabled account to write from for a folder path (its first component), else the first
  // enabled account; nothing when none is enabled.
  AccountPtr AccountPer(const std::optional<std::string>& percorso) const;
  // The account to answer or pass on a message of a folder from (VelElencoAccount::AccountDelMessaggio).
  AccountPtr AccountDelMessaggio(const std::string& percorso, const WMailMessage& m) const;
  std::pair<int32_t, int32_t> PosizioneAccount(const std::string& id) const;
  // A detached copy to edit (EtichetteSuGmail left false).
  [[nodiscard]] std::optional<VelAccount> CopiaAccount(const std::string& id) const;

  // --- Account changes (the account-change family, VelPostaAccount.h) ---
  VelPostaAccount& FamigliaAccount() { return *modificheAccount_; }
  int32_t MailInArchivio(const std::string& id);
  bool HaPasswordSmtp(const std::string& id) const;
  std::optional<std::string> AggiungiConPasswordAsync(VelAccount account, const std::string& password,
                                                      std::stop_token st);
  std::optional<std::string> VerificaAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  [[nodiscard]] std::optional<std::string> IndirizzoGiaConfigurato(const VelAccount& account) const;
  void Salva(const VelAccount& account, const std::string& segreto);
  std::optional<std::string> ModificaAsync(VelAccount modificato, const std::optional<std::string>& nuovaPassword,
                                           std::stop_token st);
  int32_t ImportaAccount(const std::vector<VelAccount>& accounts);
  void ImpostaPasswordSmtp(const std::string& id, const std::optional<std::string>& password);
  void ImpostaAttivo(const std::string& id, bool attivo);
  void SpostaAccount(const std::string& id, int32_t passo);
  void Elimina(const std::string& id);
  void Elimina(const std::string& id, bool ancheArchivio);
  VelInfoBackup EsportaTuttoAsync(const std::filesystem::path& destinazione, const VelPercorsiBackup& percorsi,
                                  const std::function<void(int64_t)>& avanzamento, std::stop_token st);

  // --- IDLE listening (the IDLE family, VelPostaAscolto.h) ---
  VelPostaAscolto& FamigliaAscolto() { return *ascolto_; }
  void AvviaAscolto();
  void FermaAscolto();
  void AscoltaAsync(const VelAccount& account, std::stop_token st);
  [[nodiscard]] size_t AscoltiInCorso() const;

  // --- Synchronisation gate and pass (the pass family, VelPostaGiro.h) ---
  VelPostaGiro& FamigliaGiro() { return *giro_; }
  // The gate, held here: the mailbox changes, the folders and the accounts wait on it too.
  VelCancello SemaforoGiro;
  std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st = {});
  using SorgenteAnnullamento = VelSorgenteAnnullamento;
  SorgenteAnnullamento AnnullamentoGiro;
  using PassiGiro = VelPassiGiro;
  PassiGiro Passi;
  void SincronizzaTuttoAsync(std::stop_token st, bool ancora);
  void AvviaSincronizzazione(bool ancora);
  void InterrompiSincronizzazione();
  void SincronizzaAsync(const VelAccount& account, std::stop_token st);
  static bool Virtuale(const WImapCartella& cartella);
  bool TogliCopiaLocale(const VelAccount& account, const WImapCartella& cartella);

  // The POP3 family's account check.
  std::optional<std::string> VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                              std::stop_token st);
  // Asks a Microsoft Graph account for its mailbox address (nothing on success, else the user's
  // text). Cancellation and failures that are not the server's or the network's propagate.
  std::optional<std::string> VerificaGraphAsync(const VelAccount& account, const std::string& segreto,
                                                std::stop_token st);
  // Connects to a JMAP account's server and lists its mailboxes (nothing on success, else the
  // user's text). Cancellation and failures that are not the server's or the network's propagate.
  std::optional<std::string> VerificaJmapAsync(const VelAccount& account, const std::string& segreto,
                                               std::stop_token st);

  // --- JMAP and Graph accounts (the family of JMAP and Graph accounts, VelPostaRemoto.h) ---
  VelPostaRemoto& FamigliaRemoto() { return *remoto_; }
  // The HTTP client of the JMAP and Graph accounts and of the token requests.
  WHttp& Http() { return *http_; }
  using PerUid = std::map<uint32_t, WMailRecord>;
  static bool ErroreRemoto(const WErrore& errore, std::stop_token st);
  std::string SpiegaRemoto(const WErrore& errore, const VelAccount& account) const;
  std::vector<VelCartellaLocale> AllineaCartelle(const VelAccount& account, const std::vector<VelCartellaRemota>& remote,
                                                 VelCartelleRemote& cartelle);
  static std::vector<std::string> Livelli(const VelCartellaRemota& cartella,
                                          const std::map<std::string, VelCartellaRemota>& perId);
  PerUid MailPerUid(const VelAccount& account);
  bool AggiornaNota(VelMappaRemota& mappa, PerUid& perUid, const std::string& id, const std::string& cartella,
                    WMailFlags flag, WMailFlags maschera, const std::optional<std::vector<std::string>>& etichette);
  int32_t RiparaMappa(const VelAccount& account, VelMappaRemota& mappa, PerUid& perUid);
  static std::optional<std::string> UsoGraph(const std::optional<std::string>& nomeNoto);
  void SincronizzaGraphAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  void SpedisciGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                          std::stop_token st, const std::function<void()>& primaDellInvio = {});
  uint32_t BozzaGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                           std::stop_token st);
  static std::optional<std::string> UsoJmap(const std::optional<std::string>& ruolo);
  std::filesystem::path FileStatoJmap(const VelAccount& account) const;
  void SincronizzaJmapAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  static std::pair<std::vector<std::string>, WMailFlags> DaParoleChiave(const std::vector<std::string>& parole);
  void SpedisciJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& mittente,
                         const std::vector<std::string>& destinatari, const std::string& dati, std::stop_token st,
                         const std::function<void()>& primaDellInvio = {});
  uint32_t BozzaJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                          std::stop_token st);
  void MandaAzioniRemoteAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  int32_t AzioniRemoteAsync(const VelAccount& account, IVelPostaRemota& remota, VelMappaRemota& mappa,
                            VelCartelleRemote& cartelle, std::stop_token st);
  std::optional<std::string> CartellaRemotaAsync(const VelAccount& account, const std::optional<std::string>& padre,
                                                 const std::optional<std::string>& cartella,
                                                 const std::optional<std::string>& nome, std::stop_token st);
  // The throttling wait of the Graph clients (tests put their own); empty keeps the client's.
  std::function<void(std::chrono::seconds, std::stop_token)> DormiGraph;

  // --- The id maps of JMAP and Graph accounts (the id-map family, VelPostaMappeRemote.h) ---
  VelPostaMappeRemote& FamigliaMappe() { return *mappe_; }
  static std::string PrefissoRemoto(const VelAccount& account);
  std::shared_ptr<VelMappaRemota> Mappa(const VelAccount& account);
  VelCartelleRemote Cartelle(const VelAccount& account);
  std::mutex& ScrittoreCartelle(const VelAccount& account);
  // After a local rename: the folder-id map's paths follow (saved).
  void RinominaInMappa(const VelAccount& account, const std::string& vecchia, const std::string& nuova);
  // The backup writer (set by the program).
  VelEsportatoreBackup EsportaBackup;

  // --- Settings copied in by the main window (plain members; a reader may briefly see the old value) ---
  std::atomic<bool> RegistroProtocolli{false};
  std::atomic<bool> ControlloAllegati{true};
  std::atomic<bool> AvvisiMittenti{true};
  std::atomic<bool> CitaNelleRisposte{true};
  std::atomic<bool> FirmaSempre{false};
  std::atomic<bool> AutocryptAttivo{true};
  std::atomic<int32_t> RitardoInvio{0};
  std::atomic<int32_t> ConnessioniGmail{10};
  std::atomic<int32_t> ConnessioniAltri{4};
  // Most message bytes one account's download holds between network and store, all its
  // connections together (a single larger message still comes, alone).
  std::atomic<int64_t> ByteInScarico{8 * 1024 * 1024};
  // Largest message a POP3 download takes (as received, with CR LF line ends; also the cap of one
  // listing); a larger message is left on the server and the account's problem text says so.
  std::atomic<int64_t> MessaggioPopMassimo{200 * 1024 * 1024};

  // --- Marks shared by families and held here: the pass's, the new-mail notices', the rules' ---
  // Marks of the synchronisation pass: run once more; offline actions queued while it ran.
  std::atomic<int32_t> AncoraUnGiro{0};
  std::atomic<int32_t> AzioniInAttesa{0};
  // New-mail notices (the notice family, VelPostaNotifiche.h): the highest record id already
  // announced, and the lock of that decision.
  VelPostaNotifiche& FamigliaNotifiche() { return *notifiche_; }
  std::mutex BloccoNotifica;
  int32_t SogliaNotifica = -1;
  std::vector<WMailRecord> NuoveDaNotificare();
  std::vector<WMailRecord> NuoveDaNotificare(int64_t adessoUtcTicks);
  std::optional<VelNotificaPosta> NotificaPostaNuova();
  std::optional<VelNotificaPosta> NotificaPostaNuova(int64_t adessoUtcTicks);
  static std::string Mittente(std::string_view da);
  // Whether a folder path is an account's top-level INBOX (VelCartellaInArrivo.h).
  static bool InArrivo(std::string_view percorso);
  static bool PiuRecentePrima(const WMailRecord& a, const WMailRecord& b);
  // Rules on new mail: the highest record id already examined.
  std::atomic<int32_t> SogliaRegole{-1};
  // Held while the rules on new mail read and advance SogliaRegole.
  std::mutex BloccoRegole;

  // --- Rules (the rule family, VelPostaRegole.h; its watermark is SogliaRegole above) ---
  VelPostaRegole& FamigliaRegole() { return *regole_; }
  using DatiRegola = VelDatiRegola;
  int32_t RegoleSuNuove(const std::vector<VelRegola>& regole);
  static bool InArrivoDiUnAccount(std::string_view percorso);
  int32_t ApplicaRegoleACartella(const std::string& cartella, const std::vector<VelRegola>& regole);
  int32_t ApplicaRegole(const std::vector<int32_t>& ids, const std::vector<VelRegola>& regole);
  bool Vale(const VelRegola& regola, DatiRegola& dati);
  bool Vale(const VelCondizioneRegola& condizione, DatiRegola& dati);
  static bool UnIndirizzoUguale(std::string_view testo, std::string_view valore);
  bool Esegui(const VelAzioneDiRegola& azione, int32_t id, bool& cambiata);
  bool MettiEtichettaSenzaRicordare(const WMailRecord& record, const std::string& chiave);
  // The folder of a special use ("\\Trash", "\\Sent", ...) under an account root: the entry of
  // CartelleSpecialiDi (the user's choice, else the server's mark, else a name guess); nothing when none.
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso);
  // The mailbox changes of rules (by default the form that also queues the offline actions).
  std::shared_ptr<IVelCasella> Casella();
  void ImpostaCasella(std::shared_ptr<IVelCasella> casella);

  // --- Composing, sending, outbox, drafts and snooze (VelPostaComponi*.cpp, VelPostaInvio*.cpp,
  // VelPostaBozze*.cpp, VelPostaPosticipa*.cpp) ---
  using VelInUscita = ::VelInUscita;
  // Composing and replies (the composing family, VelPostaComponi.h).
  VelPostaComponi& FamigliaComponi() { return *componi_; }
  std::string FirmaTesto(const VelAccount* account) const;
  std::string BloccoFirma(const VelAccount* account) const;
  bool FirmaPredefinita(const VelAccount* account);
  VelBozza NuovaBozza(const std::optional<std::string>& cartella);
  VelBozza DaMailto(const VelMailto& mailto, std::optional<int32_t> daMessaggio);
  std::string CambiaFirma(const std::string& testo, const std::string& vecchioAccountId,
                          const std::string& nuovoAccountId) const;
  VelBozza Rispondi(int32_t id, bool tutti);
  VelBozza Inoltra(int32_t id);
  static std::string ConPrefisso(std::string_view prefisso, std::string_view oggetto);
  static std::string Citazione(const WMailMessage& messaggio);
  [[nodiscard]] std::optional<std::string> Controlla(const VelBozza& bozza);
  static std::vector<std::string> Destinatari(const VelBozza& bozza);
  static bool IndirizzoValido(std::string_view indirizzo);
  VelMetodoProtezione Metodo(const VelBozza& bozza, const VelAccount& account);
  bool PuoCifrare(const VelBozza& bozza);
  std::vector<std::string> SenzaChiave(const VelBozza& bozza);
  VelMessaggioComposto Componi(const VelBozza& bozza, bool perCopia);
  static std::string TipoMedia(std::string_view percorso);
  static std::string Estensione(std::string_view tipoMedia);

  // Sending and the outbox (the sending family, VelPostaInvio.h).
  VelPostaInvio& FamigliaInvio() { return *invio_; }
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st);
  VelRisultatoInvio InviaAsync(VelBozza& bozza, bool programmato, WDataOra quando, std::stop_token st);
  void SpedisciAsync(const VelInUscita& voce, const std::string& dati, std::stop_token st,
                     const std::function<void()>& primaDellInvio = {});
  void CopiaInInviataAsync(const VelAccount& account, const std::string& password, const std::string& dati,
                           std::stop_token st);
  static bool SalvaInviataDaSolo(const VelAccount& account);
  static VelBozza CopiaPerUscita(const VelBozza& bozza);
  std::filesystem::path CartellaUscita() const;
  int32_t InUscita() const;
  // How many outbox items wait under the account `idAccount` (the removal question counts them).
  int32_t InUscitaDi(const std::string& idAccount) const;
  std::string MettiInUscita(const VelInUscita& voce, const std::string& dati, bool trattenuta = false);
  int32_t InviaInUscitaAsync(std::stop_token st, bool soloProgrammati);
  int32_t GiroUscitaAsync(bool soloProgrammati, std::stop_token st);
  [[nodiscard]] static std::optional<VelInUscita> LeggiVoce(const std::filesystem::path& percorso);
  std::vector<VelVoceUscita> VociInUscita();
  static std::string Leggibile(const WMailAddress& indirizzo);
  static int PrimaAPartire(const VelVoceUscita& a, const VelVoceUscita& b);
  std::optional<VelBozza> Ritira(const std::string& coda, std::stop_token st = {});
  static VelBozza BozzaDa(const VelInUscita& voce, const std::filesystem::path& percorsoEml);
  int32_t InviaOraAsync(const std::string& coda, std::stop_token st);
  // The outbox gate: one outbox pass, withdrawal or send-now at a time (the sending family uses it).
  VelCancello CancelloUscita;
  // Posts a newsgroup article (set by the newsgroup code; nothing: such drafts are refused).
  std::function<VelRisultatoInvio(VelBozza&, std::stop_token)> InviaNews;
  // Test hook: runs between the ".eml" and the ".json" writes of MettiInUscita.
  std::function<void(const std::filesystem::path&)> DopoEmlUscita;

  // Drafts (the draft family, VelPostaBozze.h). Nothing on success, else the user's text.
  VelPostaBozze& FamigliaBozze() { return *bozze_; }
  std::optional<std::string> SalvaBozzaAsync(VelBozza& bozza, std::stop_token st);
  void TogliBozza(VelBozza& bozza);
  bool EBozza(int32_t id);
  VelBozza ApriBozza(int32_t id);

  // Snooze (the snooze family, VelPostaPosticipa.h).
  VelPostaPosticipa& FamigliaPosticipate() { return *posticipa_; }
  std::filesystem::path FilePosticipate() const;
  void Posticipa(const std::vector<int32_t>& ids, WDataOra fino);
  bool Posticipata(int32_t id);
  bool Visibile(const WMailRecord& record);
  int32_t QuantePosticipate();
  std::vector<VelRisveglio> Risveglia(const std::optional<std::vector<int32_t>>& ids);
  // The snoozed messages as list rows, earliest wake-up first.
  std::vector<RigaMessaggio> MessaggiPosticipati();
  std::pair<bool, std::optional<WDataOra>> TornaIl(int32_t id);
  // --- Mailbox changes, offline actions and undo (the family of mailbox changes,
  //     VelPostaModifiche.h): the archive first, then an offline action for a record with a server
  //     UID, then one PostaCambiata ---
  VelPostaModifiche& FamigliaModifiche() { return *modifiche_; }
  // The mailbox families as the pass, IDLE, the connections and the JMAP and Graph code use them.
  IVelModificheGiro& ModifichePerGiro();
  using Prima = VelPrima;  // VelAnnullabile.h
  using Annullabile = VelAnnullabile;
  void CambiaFlag(const std::vector<int32_t>& ids, WMailFlags flag, bool metti,
                  const std::optional<std::string>& testoAnnulla);
  int32_t SegnaCartellaLetta(const std::string& cartella);
  void SegnaApertaComeLetta(int32_t id);
  int32_t Sposta(const std::vector<int32_t>& ids, const std::string& cartella);
  int32_t SpostaSenzaRicordare(const std::vector<int32_t>& ids, const std::string& cartella);
  int32_t Elimina(const std::vector<int32_t>& ids);
  int32_t Definitivi(const std::vector<int32_t>& ids);
  int32_t MailInCartella(const std::string& cartella);
  void SpostaAzioni(const std::string& vecchia, const std::string& nuova);
  void InviaAzioniAsync(std::stop_token st);
  void MandaAzioniAsync(std::stop_token st);
  std::optional<std::string> SulServerAsync(const VelAccount& account,
                                            const std::function<void(WImapClient&, std::stop_token)>& operazione,
                                            std::stop_token st);
  std::vector<Prima> Fotografa(const std::vector<int32_t>& ids);
  void Ricorda(const std::string& testo, const std::vector<Prima>& stato, bool spostamento);
  void Dimentica();
  [[nodiscard]] std::optional<std::string> DaAnnullare() const;
  std::optional<std::string> AnnullaAsync(std::stop_token st);
  [[nodiscard]] std::optional<Annullabile> PrendiAnnullabile();  // the slot taken when asked for
  std::optional<std::string> AnnullaAsync(std::stop_token st, std::optional<Annullabile> voce);
  void AnnullaFlag(const std::vector<Prima>& stato);
  void AnnullaSpostamenti(const std::vector<Prima>& stato);
  // Folder paths (VelPercorsoPosta.h) and the account of a path's root.
  static std::string RadiceAccount(std::string_view percorso);
  static bool Dentro(std::string_view percorso, std::string_view cartella);
  AccountPtr AccountDi(std::string_view percorso) const;

  // --- Folders (the folder family, VelPostaCartelle.h): the tree, message rows, names, commands ---
  VelPostaCartelle& FamigliaCartelle() { return *cartelle_; }
  using InfoCartellaNodo = VelInfoCartellaNodo;  // VelCartelleSpeciali.h
  InfoCartellaNodo InfoNodo(const std::filesystem::path& cartella);
  std::vector<VelCartellaVista> Cartelle();
  static int32_t NonLetteInArrivo(const VelCartellaVista& riga);
  static bool UsoDiUscita(const std::optional<std::string>& uso);
  std::vector<RigaMessaggio> Messaggi(const std::string& cartella);
  std::vector<RigaMessaggio> MessaggiDalleColonne(const std::string& cartella);
  // The same rows in their compact form (id, date, flags; 16 bytes a row): the message list's.
  std::vector<RigaColonne> ColonneCartella(const std::string& cartella);
  void CompletaRighe(std::span<RigaMessaggio> righe);
  static std::optional<std::string> NomeNonValido(std::string_view nome);
  static std::optional<std::string> NomeNonValido(std::string_view nome, const std::optional<std::string>& delimitatore);
  bool CartellaProtetta(const std::string& percorso);
  std::optional<std::string> CreaCartellaAsync(const std::string& genitore, const std::string& nome, std::stop_token st);
  std::optional<std::string> RinominaCartellaAsync(const std::string& percorso, const std::string& nome,
                                                   std::stop_token st);
  std::optional<std::string> EliminaCartellaAsync(const std::string& percorso, std::stop_token st);

  // --- Special folders and labels (the family of special folders and labels, VelPostaSpeciali.h) ---
  VelPostaSpeciali& FamigliaSpeciali() { return *speciali_; }
  using VoceCartella = VelVoceCartella;  // VelCartelleSpeciali.h
  using MinoreUso = VelMinoreUso;
  using MappaSpeciali_t = VelMappaSpeciali;
  MappaSpeciali_t CartelleSpecialiDi(const std::string& radice);
  MappaSpeciali_t MappaSpeciali(const std::string& radice, const std::vector<VoceCartella>& voci);
  std::optional<std::string> UsoEffettivo(const std::string& percorso);
  void ScegliCartellaSpeciale(const std::string& percorso, const std::optional<std::string>& uso);
  bool UsoSceltoAMano(const std::string& percorso) const;
  void DimenticaCartelleSpeciali();
  static constexpr int64_t DurataSpecialiMs = VelDurataSpecialiMs;
  void Etichetta(const std::vector<int32_t>& ids, const std::string& chiave, bool metti, const std::string& nomeMostrato);
  void InvertiEtichetta(const std::vector<int32_t>& ids, const std::string& chiave, const std::string& nomeMostrato);
  void TogliEtichette(const std::vector<int32_t>& ids);
  void CambiaEtichette(const std::vector<int32_t>& ids,
                       const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma,
                       const std::string& testoAnnulla);
  void AccodaEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                       const std::vector<std::string>& nuove);
  int32_t TogliEtichettaOvunque(const std::string& chiave);
  std::vector<std::string> EtichetteSenzaDefinizione(const std::vector<VelEtichetta>& etichette);
  void EtichetteGmail(WImapSync& sync);
  void PortaEtichetteSuGmail(VelAccount& account, WImapClient& client);

  // What later parts provide (unset: their work is skipped). JMAP and Graph accounts: their queued
  // actions stay queued and their folder commands are refused until the remote replay sets these.
  std::function<void(const VelAccount&, const std::string& segreto, std::stop_token)> MandaAzioniRemote;
  // (account, parent path, folder path, new name, token) → nothing on success, else the user's text.
  std::function<std::optional<std::string>(const VelAccount&, const std::optional<std::string>&,
                                           const std::optional<std::string>&, const std::optional<std::string>&,
                                           std::stop_token)>
      CartellaRemota;
  // After a JMAP or Graph folder was renamed locally: move the paths of its folder-id map.
  std::function<void(const VelAccount&, const std::string& vecchia, const std::string& nuova)> RinominaCartelleRemote;
  // The synchronisation pass with its ask-again flag, after a folder was created or renamed.
  std::function<void(std::stop_token)> GiroDopoCartella;

  // --- Contacts and address suggestions (the contacts family, VelPostaRubrica.h) ---
  VelPostaRubrica& FamigliaContatti() { return *rubrica_; }
  std::filesystem::path FileContatti() const;
  std::vector<VelContattoRubrica> Contatti();
  std::pair<int32_t, int32_t> AggiungiContatti(std::vector<VelContattoRubrica> contatti);
  void SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti);
  std::shared_ptr<const std::vector<VelContatto>> Rubrica();
  std::vector<VelContatto> Suggerimenti(std::string_view testo, int32_t quanti);

  // --- Time limits of commands and IDLE; signatures, search words, labels and the calendar (set by
  //     the main window at start and after every change); the sign-in providers ---
  std::chrono::milliseconds TempoLimiteComandi{std::chrono::seconds(60)};
  std::chrono::milliseconds CicloIdle{std::chrono::minutes(25)};
  std::chrono::milliseconds AttesaMassimaAscolto{std::chrono::minutes(5)};
  void ImpostaFirme(std::string firma, std::string firmaHtml);
  std::pair<std::string, std::string> Firme() const;
  // Copies the user's settings in (at start and after every change): signatures, signing and
  // Autocrypt, quoting, attachment check, sender warnings, send delay, protocol log, and the
  // search's excluded and included words.
  void ApplicaImpostazioni(const VelSettings& impostazioni);
  // The search's excluded and included words (the search reads them).
  void ImpostaParoleVuote(std::string escluse, std::string incluse);
  std::pair<std::string, std::string> ParoleVuote() const;
  // The label definitions (the built-in six until the main window sets the user's).
  void ImpostaEtichette(std::vector<VelEtichetta> etichette);
  std::vector<VelEtichetta> Etichette() const;
  // The calendar service (none until the main window sets it).
  void ImpostaCalendario(std::shared_ptr<IVelCalendario> calendario);
  std::shared_ptr<IVelCalendario> Calendario() const;

  // The sign-in providers read at construction (nothing: that sign-in is off).
  const std::optional<WOAuth2Fornitore>& FornitoreGoogle() const { return google_; }
  const std::optional<WOAuth2Fornitore>& FornitoreMicrosoft() const { return microsoft_; }
  // The Microsoft Graph service root.
  std::string RadiceGraph = "https://graph.microsoft.com/v1.0";

  // --- Reading and opening mail, search and index upkeep, conversations, attachment catalogue,
  //     sender checks and unsubscribing (each a family of its own) ---
  // Reading and opening mail (the reading family, VelPostaLettura.h).
  VelPostaLettura& FamigliaLettura() { return *lettura_; }
  using Aperto = VelAperto;
  Aperto Apri(int32_t id);
  Aperto ApriPgp(std::string_view byte);
  Aperto ApriSmime(std::string_view byte);
  VelChiaviPgp::EsitoAutocrypt LeggiAutocrypt(std::string_view byte, int64_t salvato);
  static std::string ChiaveCambiata(const std::string& indirizzo);
  static std::string ProblemaDaErrore(std::string_view errore);
  std::optional<std::string> ChiaveLettura(int32_t id) const;
  std::shared_ptr<VelMessaggioVista> Leggi(int32_t id);
  void Precarica(const std::vector<int32_t>& ids, std::stop_token st);
  std::shared_ptr<VelMessaggioVista> LeggiDalDisco(int32_t id);
  size_t LettureInCache() const;
  int64_t PesoLetture() const;
  std::string DatiAllegato(int32_t id, int32_t indice);
  std::string DatiAllegato(int32_t id, int32_t indice, std::stop_token st);
  const VelAllegatiEml& AllegatiEml() const;
  std::vector<std::filesystem::path> SalvaAllegati(int32_t id, const std::filesystem::path& cartella);
  std::vector<std::filesystem::path> CopiaComeEml(const std::vector<int32_t>& ids,
                                                  const std::filesystem::path& cartella);
  std::filesystem::path PreparaAllegato(int32_t id, int32_t indice);
  std::filesystem::path CartellaAllegati();
  void PulisciAllegati();
  static std::filesystem::path Libero(const std::filesystem::path& cartella, std::string_view nome);
  static std::string NomeEml(const WMailRecord& record);
  int32_t ScaricaImmaginiAsync(VelMessaggioVista& vista, const std::vector<std::string>& indirizzi, std::stop_token st);
  // The downloader's settings (tests allow loopback here); read when it is first made.
  WImmaginiRemote::Opzioni OpzioniImmagini;
  // The calendar invitation a message carries and the newsgroups a reply goes to, set by the
  // invitation and newsgroup families (none: the view has neither).
  std::function<std::optional<VelInvito>(int32_t, const WMailMessage&)> InvitoPer;
  std::function<std::optional<std::string>(const WMailMessage&, const std::string&)> GruppiPer;

  // Search and index upkeep (the search family, VelPostaRicerca.h).
  VelPostaRicerca& FamigliaRicerca() { return *ricerca_; }
  VelEsitoRicerca Cerca(std::string_view testo, int32_t quante, std::stop_token st);
  std::vector<WMailRecord> Trovate(const WMailQuery& query, std::stop_token st);
  std::pair<int32_t, int32_t> ContaRicerca(std::string_view testo, std::stop_token st);
  std::optional<VelCartellaVista> NodoRicerche(const std::vector<VelRicercaSalvata>& ricerche, std::stop_token st);
  std::vector<VelCartellaVista> CartelleERicerche(const std::vector<VelRicercaSalvata>& ricerche, std::stop_token st);
  // Whether a message is snoozed (set by the snooze family; none: nothing is).
  std::function<bool(int32_t)> PosticipataPer;
  // The row of the message list for a record, and its texts (Da, Oggetto, A, Etichette) (VelRighe.h).
  static RigaMessaggio RigaDi(const WMailRecord& record);
  static void TestiDi(const WMailRecord& record, RigaMessaggio& riga);
  std::vector<int32_t> IdTrovati(const WMailQuery& query, std::stop_token st);
  using ColonnaTrovata = VelColonnaTrovata;
  std::vector<ColonnaTrovata> ColonneTrovate(const WMailQuery& query, std::stop_token st);
  static bool ColonnaPiuRecente(const ColonnaTrovata& a, const ColonnaTrovata& b);
  // The last component of a folder path, decoded (VelNomeCartella.h).
  static std::string NomeCartella(std::string_view percorso);
  WRiconciliazione Riconcilia(bool rapida = false);
  void AvviaOsservazione();
  std::tuple<int64_t, int32_t, int32_t> StatisticheIndice();
  int32_t CompattaIndiceSeServe();
  static int64_t DimensioneCartella(const std::filesystem::path& cartella);
  static void ApplicaParoleVuote(std::string_view escluse, std::string_view incluse);
  int32_t RicostruisciIndice(std::stop_token st);
  int32_t AllineaIndice(std::stop_token st);
  void AvanzamentoIndice(int32_t fatti, int32_t totale);
  void InterrompiIndicizzazione();
  bool CompletaDestinatari(std::stop_token st);

  // Conversations (the conversation family, VelPostaConversazioni.h).
  VelPostaConversazioni& FamigliaConversazioni() { return *conversazioni_; }
  static std::string OggettoBase(std::string_view oggetto);
  static std::string NormalizzaMessageId(std::string_view testo);
  std::optional<int32_t> IdDaMessageId(std::string_view messageId) const;
  std::vector<std::string> Riferimenti(int32_t id) const;
  void AggiungiRiferimenti(int32_t id, std::set<std::string>& insieme) const;
  std::vector<VelVoceConversazione> Conversazione(int32_t id, std::stop_token st);
  std::vector<int32_t> MailDelFilo(int32_t id);
  std::vector<RigaMessaggio> MessaggiPerConversazione(const std::string& cartella, bool dalleColonne = false);
  // The same rows in their compact form, as the message list holds them.
  std::vector<RigaColonne> ConversazioniDalleColonne(const std::string& cartella);
  std::filesystem::path FileFili() const;
  static bool PiuVecchiaPrima(const VelVoceConversazione& a, const VelVoceConversazione& b);
  static std::map<int32_t, std::string> LeggiRigheFili(std::string_view testo);
  static constexpr int MassimoCandidati = 300;
  static constexpr int PassiCollegamento = 3;

  // Attachment catalogue and storage analysis (the storage-and-catalogue family, VelPostaCatalogo.h).
  VelPostaCatalogo& FamigliaCatalogo() { return *catalogo_; }
  using Catalogo = std::map<int32_t, std::pair<std::vector<VelVoceCatalogo>, int64_t>>;
  using ContiSpazio = VelContiSpazio;
  ContiSpazio Spazio(int32_t grandi, int32_t mittenti) const;
  std::filesystem::path FileCatalogo() const;
  std::vector<VelVoceAllegato> CatalogoAllegati(std::stop_token st,
                                                const std::function<void(int32_t, int32_t)>& progresso = {});
  std::vector<VelVoceCatalogo> AllegatiDi(int32_t id) const;
  Catalogo LeggiCatalogo() const;
  void ScriviCatalogo(const Catalogo& catalogo) const;
  static Catalogo LeggiRigheCatalogo(std::string_view testo);
  static std::string TestoCatalogo(const Catalogo& catalogo);
  static std::vector<VelVoceAllegato> FiltraAllegati(const std::vector<VelVoceAllegato>& righe, std::string_view testo);
  static std::vector<VelAllegatoDoppio> AllegatiDoppi(const std::vector<VelVoceAllegato>& righe);
  std::pair<int64_t, int32_t> SpazioArchivio() const;
  std::vector<VelMailGrande> MailPiuGrandi(int32_t quante) const;
  std::vector<VelMittenteSpazio> MittentiPiuPesanti(int32_t quanti) const;
  int32_t MailDirette(std::string_view cartella) const;
  bool ArchivioLocale(std::string_view nome) const;
  int32_t MailInArchivioLocale(std::string_view nome) const;
  std::set<std::string> MessageIdPresenti() const;
  static bool AllegatoPiuRecente(const VelVoceAllegato& a, const VelVoceAllegato& b);
  VelTipoSvuotabile Svuotabile(std::string_view cartella);
  std::optional<std::string> UsoArchivioLocale(std::string_view cartella) const;
  int32_t SvuotaCartella(std::string_view cartella);
  int32_t RimuoviArchivioLocaleAsync(std::string_view nome, std::stop_token st);
  // The special use of a folder of an account (set by the special-folder family; none: the
  // account's chosen folders and the usual names decide, through CartellaSpecialeDi).
  std::function<std::optional<std::string>(const std::string&)> UsoPer;
  // Clears the undo slot after a change that cannot be undone (set by the undo family).
  std::function<void()> DimenticaAnnullabile;
  // Forgets what fed a removed local archive ("Thunderbird", "Outlook", "RSS", "News"; set by the
  // importer, feed and newsgroup families).
  std::function<void(const std::string&)> DimenticaOrigine;

  // Sender checks and unsubscribing (the sender-check family, VelPostaMittenti.h). The setting
  // only hides the warnings; the automatic load of remote images still depends on the checks.
  VelPostaMittenti& FamigliaMittenti() { return *mittenti_; }
  std::vector<std::string> AvvisiMittente(const WMailMessage& messaggio);
  std::vector<WMailAvvisoMittente> SospettiMittente(const WMailMessage& messaggio);
  std::vector<std::string> TestiAvvisi(const WMailMessage& messaggio, const std::vector<WMailAvvisoMittente>& sospetti);
  std::shared_ptr<const WMailNoti> Noti();
  bool DaUnMioAccount(std::string_view indirizzo) const;
  std::optional<std::string> AllegatoDimenticato(const VelBozza& bozza) const;
  static std::optional<VelDisiscrizione> Disiscrizione(const WMailMessage& messaggio);
  VelEsitoDisiscrizione DisiscriviAsync(int32_t id, std::stop_token st);
  // The one-click client (null: a new one, 30 s, "Velastro/<version>") and the destinations it may
  // reach (null: public addresses only).
  std::shared_ptr<WHttp> HttpDisiscrizione;
  std::function<bool(const sockaddr*, socklen_t)> ConsentiDisiscrizione;
  // Sends the unsubscribe mail through the send path: nothing when sent, queued or held back, the
  // refusal's text otherwise (set by the sending family).
  std::function<std::optional<std::string>(const VelBozza&, std::stop_token)> InviaDisiscrizione;

  // The read cache emptied (the security stores call it), and how many times it was.
  void SvuotaLetture();
  uint64_t GenerazioneLetture() const;

  // --- Linked address books (the linked address-book family, VelPostaRubricheCollegate.h) ---
  VelPostaRubricheCollegate& FamigliaRubriche() { return *rubricheCollegate_; }
  std::filesystem::path FileRubriche() const;
  std::vector<VelRubricaCollegata> RubricheCollegate();
  std::optional<std::string> CollegaCardDavAsync(const std::string& indirizzo, const std::string& utente,
                                                 const std::string& password, std::stop_token st);
  std::optional<std::string> CollegaRubricaOAuthAsync(bool google, const std::string& indirizzo, std::stop_token st);
  int32_t SincronizzaRubricheAsync(bool forza, std::stop_token st);
  std::optional<std::string> SincronizzaRubricaAsync(VelRubricaCollegata& rubrica, std::stop_token st);
  void ScollegaRubrica(const std::string& id);
  static std::string SpiegaRubrica(const WErrore* errore, const std::string& nome);
  std::optional<std::string> IntestazioneRubrica(const std::string& chiaveSegreto, std::stop_token st);
  // The Google People service root (Graph's is RadiceGraph).
  std::string RadicePeople = "https://people.googleapis.com/v1";

  // --- Newsgroups (the newsgroup family, VelPostaNews.h) ---
  VelPostaNews& FamigliaNews() { return *news_; }
  std::filesystem::path FileNews() const;
  std::vector<VelServerNews> ServerDiNews();
  std::string CartellaGruppo(const std::string& gruppo);
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> GruppoDi(const std::string& cartella);
  std::optional<std::string> SalvaServerNewsAsync(VelServerNews server, const std::optional<std::string>& password,
                                                  std::stop_token st);
  void TogliServerNews(const std::string& id);
  std::vector<WNntpGruppo> CercaGruppiAsync(const std::string& serverId, const std::string& filtro, std::stop_token st);
  int32_t IscrivitiAsync(const std::string& serverId, const std::string& gruppo, std::stop_token st);
  int32_t Disiscriviti(const std::string& gruppo);
  int32_t AggiornaNewsAsync(bool forza, std::stop_token st);
  int32_t ScaricaGruppoAsync(WNntpClient& client, VelGruppoNews& gruppo, std::stop_token st);
  [[nodiscard]] std::optional<std::string> GruppiDi(int32_t id);
  [[nodiscard]] std::optional<std::string> GruppiDi(const WMimeHeaders& intestazioni, const std::string& cartella);
  void DimenticaGruppi();
  VelBozza RispondiAlGruppo(int32_t id);
  [[nodiscard]] std::optional<VelServerNews> ServerPer(const std::string& newsgroups);
  [[nodiscard]] std::optional<std::string> ControllaNews(const VelBozza& bozza);
  VelRisultatoInvio ScriviNelGruppoAsync(VelBozza& bozza, std::stop_token st);

  // --- Feeds (the feed family, VelPostaFeed.h) ---
  VelPostaFeed& FamigliaFeed() { return *feed_; }
  std::filesystem::path FileFeed() const;
  std::vector<VelFeed> FeedSeguiti();
  std::string CartellaFeed(const std::string& nome);
  [[nodiscard]] std::optional<VelFeed> FeedDi(const std::string& cartella);
  std::shared_ptr<WHttp> HttpFeed() const;
  VelEsitoFeed AggiungiFeedAsync(const std::string& indirizzo, std::stop_token st);
  std::string NomeLibero(const std::string& nome);
  int32_t SalvaArticoli(VelFeed& feed, const WFeed& letto);
  int32_t AggiornaNotizieAsync(bool forza, std::stop_token st);
  int32_t TogliFeed(const std::string& nome);
  void DimenticaFeed();

  // --- Fixed tables of the engine ---
  // Special uses in their order: "\\Sent", "\\Drafts", "\\Trash", "\\Junk".
  static const std::vector<std::string>& UsiSpeciali();
  // Folder names (lower case) that reveal a special use on servers that do not mark their folders.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& NomiCartelleSpeciali();
  // The special use a folder name reveals (compared ignoring case), or nothing.
  static std::optional<std::string> UsoDaNome(std::string_view nome);
  // Reply and forward prefixes stripped from subjects, in their order.
  static const std::vector<std::string>& PrefissiRisposta();
  // JMAP keywords and the message flags they stand for, in their order.
  static const std::vector<std::pair<std::string, uint32_t>>& ParoleJmap();
  // The local folders of a POP3 account: (name, special use).
  static const std::vector<std::pair<std::string, std::string>>& CartellePop3();

  // The read cache's capacity and the weight of one opened message: 2 × (characters of the HTML
  // body + characters of the text body, in UTF-16 units) + bytes of its embedded parts + 1024.
  static constexpr int64_t CapacitaLetture = 50'331'648;
  static int64_t PesoLettura(const std::optional<std::string>& html, const std::string& testo,
                             int64_t byteIncorporati);

  // The start line: "archivio <folder>: <n> mail, <n> nell'indice, <n> account".
  static std::string RigaAvvio(const std::filesystem::path& archivio, int mail, int indice, int account);
  // Loads "accounts.json" with the engine's rule (unreadable file: throws; not JSON: ".bak", none).
  static std::vector<VelAccount> CaricaAccount(const std::filesystem::path& percorso);
  // How many malloc arenas the process's threads share (ArenePosta, set by LimitaArene): every
  // thread that allocates gets an arena, and an arena keeps the pages its threads freed (a mail
  // download's batches, its connections' buffers), so one per thread would make the process as
  // large as the sum of each thread's largest moment. glibc counts the limit only when it makes an
  // arena, so it holds the process down only when set before its second thread starts: the
  // program's entry calls it first, and the engine's constructor again for a process that did not.
  static constexpr int ArenePosta = 2;
  static void LimitaArene();

  // --- Chat over mail (the chat family, VelPostaChat.h) and invitations ---
  VelPostaChat& FamigliaChat() { return *chat_; }
  using VoceChat = VelVoceChat;
  using VoceInChat = VelVoceInChat;
  using CacheChat = VelCacheChat;
  std::filesystem::path FileChat() const;
  std::vector<VelChat> Chat(std::stop_token st);
  std::vector<VelMessaggioChat> MessaggiChat(const std::string& chiave, std::stop_token st);
  void SegnaChatLetta(const std::string& chiave);
  std::string NuovaChat(const std::string& accountId, const std::vector<std::string>& indirizzi,
                        const std::optional<std::string>& nome);
  VelRisultatoInvio ScriviInChatAsync(const std::string& chiave, const std::string& testo, std::stop_token st);
  std::optional<VelChat> ChatDi(const std::string& chiave);
  std::map<std::string, std::vector<VoceInChat>> MessaggiPerChat(std::stop_token st);
  std::string Anteprima(int32_t id);
  static std::string Campo(const std::optional<std::string>& testo);
  static CacheChat LeggiRigheChat(std::string_view testo);
  static std::string TestoCacheChat(const CacheChat& cache);

  // Invitations (the invitation family, VelPostaInviti.h).
  VelPostaInviti& FamigliaInviti() { return *inviti_; }
  std::optional<VelInvito> InvitoDi(int32_t id, const WMailMessage& messaggio);
  VelRisultatoInvio RispondiInvitoAsync(int32_t id, const std::string& risposta, std::stop_token st);
  using EsitoAnnullamento = VelEsitoAnnullamento;
  EsitoAnnullamento TogliInvitoAnnullato(int32_t id);

 private:
  const WOrologio& Orologio() const { return opzioni_.Orologio ? *opzioni_.Orologio : WOrologio::Sistema(); }

  std::filesystem::path fileAccount_;
  IVelSegreti& segreti_;
  Opzioni opzioni_;

  // The core account list (loaded at construction, step 2).
  std::unique_ptr<VelElencoAccount> elenco_;

  std::unique_ptr<WMailStore> archivio_;
  std::shared_ptr<WHttp> http_;
  std::optional<WOAuth2Fornitore> google_;
  std::optional<WOAuth2Fornitore> microsoft_;

  // The families of certificates and problem texts, connections, IDLE listening, the JMAP and
  // Graph id maps and the JMAP and Graph accounts, constructed before the others
  // (CostruisciFamiglieRete, VelPostaFamiglieRete.cpp) and destroyed after them.
  void CostruisciFamiglieRete();
  struct ViciniProblemi;  // the neighbours of the family of certificates and problem texts
  std::unique_ptr<ViciniProblemi> viciniProblemi_;
  std::unique_ptr<VelPostaProblemi> problemi_;
  struct ViciniConnessioni;  // the connection family's neighbours
  std::unique_ptr<ViciniConnessioni> viciniConnessioni_;
  std::unique_ptr<VelPostaConnessioni> connessioni_;
  struct ViciniAscolto;  // the IDLE family's neighbours
  std::unique_ptr<ViciniAscolto> viciniAscolto_;
  std::unique_ptr<VelPostaAscolto> ascolto_;
  std::unique_ptr<VelPostaMappeRemote> mappe_;
  struct ViciniRemoto;  // the neighbours of the family of JMAP and Graph accounts
  std::unique_ptr<ViciniRemoto> viciniRemoto_;
  std::unique_ptr<VelPostaRemoto> remoto_;

  mutable std::mutex firmeM_;  // signatures, calendar
  std::string firma_;
  std::string firmaHtml_;
  std::shared_ptr<IVelCalendario> calendario_;

  std::shared_ptr<IVelCertificati> certificati_;
  std::shared_ptr<IVelChiaviPgp> chiaviPgp_;
  WEvento<>::Id iscrizioneCertificati_ = 0;
  WEvento<>::Id iscrizioneChiavi_ = 0;

  // Disposal of the reading family: the downloader, the attachment folder.
  void ChiudiLettura();
  std::once_flag disposto_;

  // The families of POP3, sign-in, composing, sending and accounts, constructed after the others
  // (CostruisciFamiglieInvio, VelPostaFamiglieInvio.cpp) and destroyed before the archive.
  void CostruisciFamiglieInvio();
  struct ViciniPop;  // the POP3 family's neighbours
  std::unique_ptr<ViciniPop> viciniPop_;
  std::unique_ptr<VelPostaPop> pop_;
  struct ViciniAccesso;  // the sign-in family's neighbours
  std::unique_ptr<ViciniAccesso> viciniAccesso_;
  std::unique_ptr<VelPostaAccesso> accesso_;
  struct ViciniComponi;  // the composing family's neighbours
  std::unique_ptr<ViciniComponi> viciniComponi_;
  std::unique_ptr<VelPostaComponi> componi_;
  struct ViciniInvio;  // the sending family's neighbours
  std::unique_ptr<ViciniInvio> viciniInvio_;
  std::unique_ptr<VelPostaInvio> invio_;
  struct ViciniAccount;  // the account-change family's neighbours
  std::unique_ptr<ViciniAccount> viciniAccount_;
  std::unique_ptr<VelPostaAccount> modificheAccount_;
  // The families of special folders and labels, mailbox changes and folders, constructed after the
  // others (CostruisciFamiglieCartelle, VelPostaFamiglieCartelle.cpp) and destroyed before the archive.
  void CostruisciFamiglieCartelle();
  struct ViciniSpeciali;  // the special-folder and label family's neighbours
  std::unique_ptr<ViciniSpeciali> viciniSpeciali_;
  std::unique_ptr<VelPostaSpeciali> speciali_;
  struct ViciniModifiche;  // the mailbox-change family's neighbours
  std::unique_ptr<ViciniModifiche> viciniModifiche_;
  std::unique_ptr<VelPostaModifiche> modifiche_;
  struct ViciniCartelle;  // the folder family's neighbours
  std::unique_ptr<ViciniCartelle> viciniCartelle_;
  std::unique_ptr<VelPostaCartelle> cartelle_;
  struct ModificheGiro;  // the mailbox families for the pass, IDLE, connections, JMAP and Graph
  std::unique_ptr<ModificheGiro> modificheGiro_;
  // The pass family, constructed after the mailbox families (CostruisciFamigliaGiro,
  // VelPostaFamiglieGiro.cpp) and destroyed before them.
  void CostruisciFamigliaGiro();
  struct ViciniGiro;  // the pass family's neighbours
  std::unique_ptr<ViciniGiro> viciniGiro_;
  std::unique_ptr<VelPostaGiro> giro_;
  // Folders of an account (the sending family's).
  std::string RadiceDi(const VelAccount& account);
  std::optional<std::string> CartellaSpecialeAccount(const VelAccount& account, const std::string& uso);
  uint32_t AggiungiImap(const VelAccount& account, const std::string& segreto, const std::string& cartella,
                        const std::string& dati, WMailFlags flag, std::stop_token st);
  WMailRecord SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                              uint32_t uid, WMailFlags flag);
  // The families, constructed in this order after the archive (CostruisciFamiglie) and destroyed
  // before it.
  void CostruisciFamiglie();
  std::unique_ptr<VelPostaFeed> feed_;
  struct ViciniNews;  // the newsgroup family's neighbours (VelPosta.cpp)
  std::unique_ptr<ViciniNews> viciniNews_;
  std::unique_ptr<VelPostaNews> news_;
  struct ViciniRubrica;  // the contacts family's neighbours
  std::unique_ptr<ViciniRubrica> viciniRubrica_;
  std::unique_ptr<VelPostaRubrica> rubrica_;
  struct ViciniRubriche;  // the linked address-book family's neighbours
  std::unique_ptr<ViciniRubriche> viciniRubriche_;
  std::unique_ptr<VelPostaRubricheCollegate> rubricheCollegate_;
  struct ViciniInviti;  // the invitation family's neighbours
  std::unique_ptr<ViciniInviti> viciniInviti_;
  std::unique_ptr<VelPostaInviti> inviti_;
  struct ViciniPosticipa;  // the snooze family's neighbour
  std::unique_ptr<ViciniPosticipa> viciniPosticipa_;
  std::unique_ptr<VelPostaPosticipa> posticipa_;
  struct ViciniChat;  // the chat family's neighbours
  std::unique_ptr<ViciniChat> viciniChat_;
  std::unique_ptr<VelPostaChat> chat_;
  struct ViciniMittenti;  // the sender-check family's neighbours
  std::unique_ptr<ViciniMittenti> viciniMittenti_;
  std::unique_ptr<VelPostaMittenti> mittenti_;
  struct ViciniRegole;  // the rule family's neighbours
  std::unique_ptr<ViciniRegole> viciniRegole_;
  std::unique_ptr<VelPostaRegole> regole_;
  std::unique_ptr<VelPostaNotifiche> notifiche_;
  struct ViciniConversazioni;  // the conversation family's neighbours
  std::unique_ptr<ViciniConversazioni> viciniConversazioni_;
  std::unique_ptr<VelPostaConversazioni> conversazioni_;
  struct ViciniBozze;  // the draft family's neighbours
  std::unique_ptr<ViciniBozze> viciniBozze_;
  std::unique_ptr<VelPostaBozze> bozze_;
  // The families of storage and the catalogue, reading and search, constructed before the others
  // (CostruisciFamiglieLettura, VelPostaFamiglieLettura.cpp) and destroyed before the archive.
  void CostruisciFamiglieLettura();
  struct ViciniCatalogo;  // the storage-and-catalogue family's neighbours
  std::unique_ptr<ViciniCatalogo> viciniCatalogo_;
  std::unique_ptr<VelPostaCatalogo> catalogo_;
  struct ViciniLettura;  // the reading family's neighbours
  std::unique_ptr<ViciniLettura> viciniLettura_;
  std::unique_ptr<VelPostaLettura> lettura_;
  struct ViciniRicerca;  // the search family's neighbours
  std::unique_ptr<ViciniRicerca> viciniRicerca_;
  std::unique_ptr<VelPostaRicerca> ricerca_;
};
