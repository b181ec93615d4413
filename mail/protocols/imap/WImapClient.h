#pragma once
// The IMAP client: one connection to one server. Connects (implicit TLS, STARTTLS or none), learns
// the capabilities, signs in (LOGIN or AUTHENTICATE XOAUTH2), runs commands one at a time, works on
// folders and on the messages of the selected folder by UID, and waits with IDLE.
//
// Threads: any number of threads may call one client; a one-slot semaphore lets one command (or one
// IDLE for its whole run) use the connection at a time. `Chiudi` takes no lock on the semaphore and
// may be called from any thread to abort: the command under way fails with the stream's failure.
//
// Failures: WImapException for refusals and protocol problems (the server's answer in Risposta);
// WTempoScaduto "il server IMAP non risponde da <s> s" when an exchange exceeds TempoLimite (the
// client is then closed); WAnnullato when the caller's token stops; WErroreIO and WErroreRete for
// the connection (the client is then closed); WOperazioneNonValida "non connesso".
//
// A time-out or a cancellation in the middle of an exchange closes the client, so a later command
// can never read the reply of an earlier one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "mail/model/WMailFlags.h"
#include "mail/protocols/imap/WImapException.h"
#include "mail/protocols/imap/WImapLettore.h"
#include "mail/protocols/imap/WImapToken.h"
#include "mail/protocols/imap/WImapUtf7.h"
#include "net/conn/WConnessione.h"
#include "foundation/schema/WImapSicurezza.h"

// Command part with no wire effect: its Testo replaces the command in the protocol log.
struct WImapMascherato {
  std::string Testo;
  bool operator==(const WImapMascherato&) const = default;
};
// Command part: the line so far is sent, and Testo follows as a line of its own after the server's
// continuation request. Never logged.
struct WImapDopoContinuazione {
  std::string Testo;
  bool operator==(const WImapDopoContinuazione&) const = default;
};

// One part of a command: text (an atom or a formed argument, written after a blank), a literal
// (owned bytes, or a view of the caller's bytes that must stay alive during the call), or a marker.
using WImapParte = std::variant<std::string, std::vector<uint8_t>, std::span<const uint8_t>, WImapMascherato,
                                WImapDopoContinuazione>;

// The result of one command.
struct WImapEsito {
  std::string Stato;                   // "OK", "NO" or "BAD"
  std::string Testo;                   // text after tag and status (whole line for a command cut short)
  std::optional<std::string> Codice;   // response code without brackets
  std::vector<WImapRisposta> Risposte; // untagged responses, in arrival order
};

// One LIST entry.
struct WImapCartella {
  std::string Nome;                          // decoded from modified UTF-7
  std::optional<std::string> Delimitatore;   // nullopt for NIL
  std::vector<std::string> Attributi;        // as sent

  // Nome split at the delimiter, empty pieces dropped; the whole name without a delimiter.
  std::vector<std::string> Livelli() const;
  // False when an attribute is \Noselect or \NonExistent (any letter case).
  bool Selezionabile() const;
  // The first attribute equal (letter case respected) to \Trash, \Flagged, \All, \Drafts, \Junk,
  // \Sent or \Archive.
  std::optional<std::string> UsoSpeciale() const;
  bool operator==(const WImapCartella&) const = default;
};

struct WImapInfoCartella {
  std::optional<std::string> Nome;  // the server name; nullopt for a folder that exists only locally
  std::optional<std::string> Uso;
  std::optional<std::string> Delimitatore;
  bool operator==(const WImapInfoCartella&) const = default;
};

// Result of SELECT or EXAMINE.
struct WImapStatoCartella {
  std::string Nome;
  int32_t Esistenti = 0;  // EXISTS; -1 when SELECT or EXAMINE gave none
  uint32_t UidValidity = 0;
  uint32_t UidNext = 0;
  // Opened with EXAMINE, or the server answered SELECT with [READ-ONLY]: it keeps no change made in
  // the folder (a STORE may still be answered OK).
  bool SolaLettura = false;
  // HIGHESTMODSEQ when the server gave one (the folder opened with CONDSTORE); 0 without one and for
  // NOMODSEQ.
  uint64_t HighestModSeq = 0;
  // The flags and keywords the server keeps for good in the folder (PERMANENTFLAGS), "\*" among
  // them when it keeps any new keyword; nothing when it did not say (then it keeps every flag).
  std::optional<std::vector<std::string>> FlagPermanenti = std::nullopt;
  bool operator==(const WImapStatoCartella&) const = default;
};

// One fetched message.
struct WImapMessaggio {
  uint32_t Uid = 0;
  WMailFlags Flag = WMailFlags::Nessuno;
  std::vector<std::string> Etichette;
  std::vector<std::string> EtichetteGmail;
  int64_t Dimensione = 0;
  WImapDati Byte;  // the whole message when the body was asked for; null otherwise
};

struct WImapStatoMessaggio {
  WMailFlags Flag = WMailFlags::Nessuno;
  std::vector<std::string> Etichette;
  std::vector<std::string> EtichetteGmail;
  bool operator==(const WImapStatoMessaggio&) const = default;
};

enum class WImapFineIdle { Novita = 0, Scaduto = 1, Annullato = 2 };

// What one response received during IDLE means: nothing to act on, news in the folder (a numbered
// EXISTS, EXPUNGE, FETCH or RECENT), the IDLE's own completion (OK, or NO/BAD), or the server
// going away (untagged BYE).
enum class WImapEventoIdle { Altro = 0, Novita = 1, Fine = 2, FineConErrore = 3, Bye = 4 };

class WImapClient : public WImpostazioniRete {
 public:
  WImapClient();
  ~WImapClient();
  WImapClient(const WImapClient&) = delete;
  WImapClient& operator=(const WImapClient&) = delete;

  // Parser limits of the next connection's reader.
  WImapLimiti Limiti;
  // Longest UID set text sent in one command; larger sets go out in several commands so that a
  // command line stays well under servers' line limits.
  size_t InsiemeUidMassimo = 4000;

  // --- Connection and sign-in ---
  // Connects, reads the greeting, sets up TLS as asked and fills the capability set. A security
  // value other than Tls, StartTls, Nessuna fails with WArgomentoNonValido before connecting.
  void ConnettiAsync(const std::string& host, int32_t porta, WImapSicurezza sicurezza, std::stop_token st);
  void LoginAsync(const std::string& utente, const std::string& password, std::stop_token st);
  void AutenticaXOAuth2Async(const std::string& utente, const std::string& tokenAccesso, std::stop_token st);
  // LOGOUT when connected; the client is closed in every case.
  void LogoutAsync(std::stop_token st);
  // Closes stream and connection; never fails; safe to repeat and from any thread. The capability
  // set and the tag counter stay.
  void Chiudi() noexcept;
  void Dispose() noexcept { Chiudi(); }

  bool Gmail() const { return HaCapacita("X-GM-EXT-1"); }
  bool HaCapacita(std::string_view nome) const;
  std::vector<std::string> Capacita() const;
  bool Connesso() const;
  std::optional<WImapStatoCartella> Selezionata() const;

  // --- Commands ---
  // Runs a command; the result when the server answers OK, else WImapException
  // "il server ha risposto <stato>: <testo>".
  WImapEsito ComandoAsync(std::stop_token st, std::vector<WImapParte> parti);
  // Runs a command and returns its result whatever the status.
  WImapEsito InviaAsync(std::vector<WImapParte> parti, std::stop_token st);
  // A handler of untagged responses as they arrive: true when it took the response, which is then
  // not kept in the result (nor counted against ComandoMassimo), so a command answered with one
  // response per message holds one at a time. It runs during the exchange and must not use the
  // client; a failure it throws closes the client (the rest of the reply was never read).
  using Consumatore = std::function<bool(WImapRisposta&)>;
  // ComandoAsync with `consuma` called on every untagged response before it is kept.
  WImapEsito ComandoAsync(std::stop_token st, std::vector<WImapParte> parti, const Consumatore& consuma);
  // An IMAP string: a quoted string for printable ASCII, else the UTF-8 bytes as a literal.
  static WImapParte Quota(std::string_view testo);

  // --- Folders ---
  std::vector<WImapCartella> ElencaAsync(std::stop_token st);
  // With `conModSeq`, on a server that announces CONDSTORE, the folder is opened with the CONDSTORE
  // parameter, so that HighestModSeq is given (and FETCH responses carry MODSEQ from then on).
  WImapStatoCartella SelezionaAsync(const std::string& nome, bool solaLettura, std::stop_token st,
                                    bool conModSeq = false);
  WImapEsito CreaCartellaAsync(const std::string& nome, std::stop_token st);
  WImapEsito RinominaCartellaAsync(const std::string& vecchio, const std::string& nuovo, std::stop_token st);
  WImapEsito EliminaCartellaAsync(const std::string& nome, std::stop_token st);

  // --- Messages of the selected folder ---
  // `criteri` is sent as written; CR, LF and NUL are refused.
  std::vector<uint32_t> CercaUidAsync(const std::string& criteri, std::stop_token st);
  std::vector<WImapMessaggio> ScaricaAsync(const std::vector<uint32_t>& uid, bool conCorpo, std::stop_token st);
  // The sizes (RFC822.SIZE) of the messages of `uid` (ascending), in its order: 8 bytes a message
  // however many there are, never the fetched messages' records. A message the answer leaves out
  // counts 0, and none counts more than Limiti.LetteraleMassimo.
  std::vector<int64_t> DimensioniAsync(const std::vector<uint32_t>& uid, std::stop_token st);
  // Flags (and Gmail labels) of the set's messages; with `cambiatiDopo` > 0 (CONDSTORE), only of
  // those whose mod-sequence is above it.
  std::map<uint32_t, WImapStatoMessaggio> StatoMessaggiAsync(const std::string& insieme, std::stop_token st,
                                                             uint64_t cambiatiDopo = 0);
  // The same handed to `usa` one message at a time as the answer arrives, in the server's order (a
  // UID the server repeats comes again, the last one counting), so that nothing is gathered here.
  void StatoMessaggiAsync(const std::string& insieme, std::stop_token st, uint64_t cambiatiDopo,
                          const std::function<void(uint32_t, WImapStatoMessaggio&&)>& usa);
  void ImpostaFlagAsync(const std::vector<uint32_t>& uid, WMailFlags flag, bool aggiungi, std::stop_token st);
  void ImpostaEtichettaAsync(const std::vector<uint32_t>& uid, const std::string& parola, bool aggiungi,
                             std::stop_token st);
  void ImpostaEtichettaGmailAsync(const std::vector<uint32_t>& uid, const std::string& etichetta, bool aggiungi,
                                  std::stop_token st);
  std::map<uint32_t, uint32_t> SpostaAsync(const std::vector<uint32_t>& uid, const std::string& destinazione,
                                           std::stop_token st);
  void CancellaDefinitivoAsync(const std::vector<uint32_t>& uid, std::stop_token st);
  uint32_t AggiungiMessaggioAsync(const std::string& cartella, std::span<const uint8_t> messaggio, WMailFlags flag,
                                  std::stop_token st);

  // --- IDLE ---
  // Waits with IDLE on the selected folder until news, until `durata` passed or until the token
  // stops, then ends the IDLE with DONE (bounded by TempoLimite, not by the token). Responses that
  // are not news are dropped one by one as they come; the duration and the token are checked
  // before each of them, so a server that never falls quiet cannot hold the wait. A stop while a
  // response is half received closes the client and throws WAnnullato.
  WImapFineIdle IdleAsync(std::chrono::milliseconds durata, std::stop_token st);
  // The meaning of one response during the IDLE tagged `tag`.
  static WImapEventoIdle EventoIdle(const WImapRisposta& r, std::string_view tag);

  // --- Readers and writers of the protocol's values ---
  static bool ParolaChiaveValida(std::string_view parola);
  static WMailFlags Flag(const std::vector<std::string>& parole);
  static std::vector<std::string> FlagImap(WMailFlags flag);
  static std::vector<std::string> Etichette(const std::vector<std::string>& parole);
  static std::vector<std::string> EtichetteGmail(const std::vector<WImapToken>& token);
  static std::vector<std::string> Testi(const WImapToken& lista);
  static std::map<uint32_t, uint32_t> CopyUid(const WImapEsito& esito);
  static std::string InsiemeUid(const std::vector<uint32_t>& uid);
  // The same set cut into texts of at most `massimo` characters (a single run is never cut).
  static std::vector<std::string> InsiemiUid(const std::vector<uint32_t>& uid, size_t massimo);
  static std::vector<uint32_t> EspandiInsieme(std::string_view insieme);
  static bool ConfrontaUid(const WImapMessaggio& a, const WImapMessaggio& b) { return a.Uid < b.Uid; }

 private:
  struct Sessione {
    std::shared_ptr<WConnessione> connessione;
    std::unique_ptr<WImapLettore> lettore;
  };

  std::shared_ptr<Sessione> SessioneCorrente() const;
  void Acquisisci(std::stop_token st);
  void Rilascia();
  // One exchange's turn on the connection: waits for it (failing at once when not connected), holds
  // the session current at that moment, and on leaving lifts the time limits and passes the turn on.
  class Turno {
   public:
    Turno(WImapClient& client, std::stop_token st);
    ~Turno();
    Turno(const Turno&) = delete;
    Turno& operator=(const Turno&) = delete;
    const std::shared_ptr<Sessione>& Corrente() const { return sessione_; }

   private:
    void Libera();
    WImapClient& client_;
    std::shared_ptr<Sessione> sessione_;
  };
  // Called inside a catch block of an exchange. A time-out becomes the client's time-out failure, or
  // a cancellation when the caller's token asked to stop (and `annullabile`); anything else closes
  // the client, since the next command would read this one's reply, and is thrown again.
  [[noreturn]] void Fallimento(std::stop_token st, bool annullabile = true);
  std::string NuovoTag();
  WImapRisposta LeggiRispostaAsync(Sessione& s, std::stop_token st);
  void ScriviRigaAsync(Sessione& s, const std::string& testo, std::stop_token st, bool registra);
  void Scrivi(Sessione& s, std::span<const uint8_t> dati, std::stop_token st);
  void Registra(const std::string& riga) const;
  WImapEsito Scambio(Sessione& s, std::vector<WImapParte>& parti, std::stop_token st, const Consumatore* consuma);
  WImapEsito InviaAsync(std::vector<WImapParte>& parti, std::stop_token st, const Consumatore* consuma);
  static WImapEsito Esito(const WImapRisposta& r, const std::string& tag);
  // Closes the client and builds the time-out failure.
  WTempoScaduto Scaduto();
  void CapabilityAsync(std::stop_token st);
  void LeggiCapacita(const std::optional<std::string>& codice);
  void DopoAutenticazione(const WImapEsito& esito, std::stop_token st);
  static WImapParte QuotaNome(const std::string& nome);
  std::vector<std::string> Insiemi(const std::vector<uint32_t>& uid) const;

  mutable std::mutex stato_;  // guards sessione_, capacita_, selezionata_
  std::shared_ptr<Sessione> sessione_;
  std::vector<std::string> capacita_;
  std::optional<WImapStatoCartella> selezionata_;

  std::mutex semaforoM_;
  std::condition_variable_any semaforoCv_;
  bool occupato_ = false;
  int32_t tag_ = 0;
};
