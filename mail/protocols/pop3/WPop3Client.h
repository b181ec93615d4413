#pragma once
// POP3 client: connects (implicit TLS, STLS or plain), learns the capabilities with CAPA, signs in
// with USER/PASS or AUTH XOAUTH2, reports the mailbox size (STAT), lists unique ids (UIDL),
// downloads one message at a time (RETR), runs single-line commands that must answer +OK (DELE)
// and quits. One caller at a time; every call blocks until its exchange ends and honours the token.
//
// Failures: WPop3Exception for the server's refusals, for "non connesso", for command arguments
// that would break the command line, and for replies over the size caps (WPop3OltreIlLimite for a
// message over its cap); WErroreIO "connessione
// chiusa dal server" when the server hangs up; WTempoScaduto "il server POP3 non risponde" when an
// exchange runs past TempoLimite; WAnnullato when the caller's token stops; the connection layer's
// WErroreRete / WErroreCertificato unchanged.
//
// A refusal (-ERR) leaves the connection as it is. Any other failure in the middle of an exchange
// (time-out, cancellation, a cap exceeded, a broken connection) closes the client: the rest of the
// reply may still arrive, and a later command must never read it as its own (it could store the tail
// of another message). Later commands then fail with "non connesso".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "net/conn/WConnessione.h"
#include "net/conn/WLettoreRighe.h"
#include "foundation/schema/WImapSicurezza.h"

class WPop3Exception : public WErrore {
 public:
  explicit WPop3Exception(std::string messaggio, bool rifiuto = false)
      : WErrore(std::move(messaggio)), Rifiuto(rifiuto) {}
  VEL_ERRORE("WPop3Exception", WPop3Exception)
  // The server answered the command with -ERR: the conversation is still in step and the next
  // command can follow (any other failure leaves the connection of no further use).
  bool Rifiuto = false;
  // The server refused the user name and password (or the token) of the sign-in.
  bool AccessoRifiutato = false;
};

// A message beyond the size cap (WPop3Limiti::MaxMessaggio): the download stopped once the cap was
// reached and the client is closed (the rest of the message may still be on its way). The message
// would meet the same on any connection; the others need not.
class WPop3OltreIlLimite : public WPop3Exception {
 public:
  using WPop3Exception::WPop3Exception;
  std::shared_ptr<const WErrore> Copia() const override { return std::make_shared<WPop3OltreIlLimite>(*this); }
};

// Size caps of what a server may send. A hostile or broken server must not be able to fill memory.
struct WPop3Limiti {
  // Longest status or listing line, without its line end.
  size_t MaxRiga = 4u * 1024 * 1024;
  // Largest message (as assembled, with CR LF line ends) and largest listing (all lines together).
  size_t MaxMessaggio = 200u * 1024 * 1024;
};

// Reads what a POP3 server sends, over any stream: status lines, multi-line listings and messages.
// Lines end at LF; one CR before it is dropped, any other CR stays. The stream is not owned.
class WPop3Lettore {
 public:
  WPop3Lettore(WFlusso& flusso, WPop3Limiti limiti = {});

  // One line as received (bytes, not decoded).
  std::string RigaByte(std::stop_token st);
  // One line decoded as UTF-8 (invalid bytes become U+FFFD).
  std::string Riga(std::stop_token st);
  // A multi-line listing after its +OK: decoded lines up to the lone ".", without it; a line that
  // begins with two dots loses the first.
  std::vector<std::string> Multiriga(std::stop_token st);
  // A message after its +OK: lines up to the lone "."; a line of two or more bytes that begins with
  // a dot loses it; every line ends with CR LF, whatever the server ended it with. `attesi`: the size
  // the server announced, if any (room is made for it up front, within the cap).
  std::vector<uint8_t> Messaggio(std::stop_token st, size_t attesi = 0);
  void ImpostaLimiti(WPop3Limiti limiti) noexcept {
    limiti_ = limiti;
    righe_.ImpostaRigaMassima(limiti.MaxRiga);
  }
  // Bytes received and not yet consumed.
  size_t InAttesa() const noexcept { return righe_.InAttesa(); }

  // The text of a status line without a leading "-ERR" (trimmed), or the line itself.
  static std::string Senza(std::string_view riga);
  // STAT reply: message count (second space-separated piece) and size (third); 0 for a missing or
  // unparsable piece.
  static std::pair<int32_t, int64_t> Stato(std::string_view riga);
  // One UIDL listing line ("<number> <id>"): the id and the number, or nullopt for a line of
  // another form.
  static std::optional<std::pair<std::string, int32_t>> Uid(std::string_view riga);
  // One LIST listing line ("<number> <size>"): the number and the size in octets, or nullopt for a
  // line of another form (a size of anything but digits, or beyond 64 bits, included).
  static std::optional<std::pair<int32_t, int64_t>> Dimensione(std::string_view riga);

 private:
  WLettoreRighe righe_;
  WPop3Limiti limiti_;
};

class WPop3Client {
 public:
  // Settings read when connecting and at each exchange.
  // When unset, a server certificate is accepted only when no policy error was found.
  WConvalidaCertificato ConvalidaCertificato;
  // Protocol log: "C: <command>" (PASS and AUTH masked), "S: <status line>", "S: <<n> byte>" for a
  // downloaded message; listing lines are not logged. When unset nothing is logged.
  WRegistro Registro;
  // Time limit of one exchange; a listing and a download each run under one limit as a whole.
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(60)};
  WPop3Limiti Limiti;

  WPop3Client();
  ~WPop3Client();
  WPop3Client(const WPop3Client&) = delete;
  WPop3Client& operator=(const WPop3Client&) = delete;

  // Connects, reads the +OK greeting and the capabilities, and with StartTls upgrades with STLS and
  // reads the capabilities again. Throws WArgomentoNonValido for a security value outside 0..2.
  void ConnettiAsync(const std::string& host, int32_t porta, WImapSicurezza sicurezza, std::stop_token st = {});
  // USER and PASS. A refused PASS fails with "accesso rifiutato: <server text>".
  void LoginAsync(const std::string& utente, const std::string& password, std::stop_token st = {});
  // AUTH XOAUTH2 with the initial response; an error challenge ("+ ...") is answered with an empty line.
  void AutenticaXOAuth2Async(const std::string& utente, const std::string& tokenAccesso, std::stop_token st = {});
  // STAT: number of messages and mailbox size in octets.
  std::pair<int32_t, int64_t> StatoAsync(std::stop_token st = {});
  // UIDL: (unique id, message number) in server order; lines of another form are skipped.
  std::vector<std::pair<std::string, int32_t>> UidAsync(std::stop_token st = {});
  // LIST: (message number, size in octets) in server order; lines of another form are skipped. The
  // sizes are the server's word only: the download's cap holds whatever they say.
  std::vector<std::pair<int32_t, int64_t>> DimensioniAsync(std::stop_token st = {});
  // RETR: the whole message, lines ending in CR LF. A message over Limiti.MaxMessaggio fails with
  // WPop3OltreIlLimite as soon as the cap is reached (never more than the cap is held).
  std::vector<uint8_t> ScaricaAsync(int32_t numero, std::stop_token st = {});
  // Sends one command line; returns the +OK status line, else fails with "<first word>: <text>".
  std::string OkAsync(const std::string& comando, std::stop_token st = {});
  // Sends QUIT when connected and disposes the client in every case. True when the server answered
  // +OK: it has carried out the deletions of the session (a failure or another answer is not
  // thrown, only told by false).
  bool QuitAsync(std::stop_token st = {});
  // Closes the connection; safe to repeat.
  void Dispose() noexcept;

  bool Connesso() const noexcept { return conn_ != nullptr; }
  // True when the last CAPA listed the capability (names ignore case).
  bool HaCapacita(std::string_view nome) const;
  const auto& Capacita() const noexcept { return capacita_; }

 private:
  struct Minuscole {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // One command line and its status line, unjudged. `registro` replaces the command in the log.
  std::string Comando(const std::string& comando, std::stop_token st, const char* registro = nullptr);
  void Capa(std::stop_token st);
  void Tls(std::stop_token st);
  void Log(const std::string& s) const {
    if (Registro) Registro(s);
  }
  WConnessione& Connessione();
  // Runs one exchange under a fresh TempoLimite; any failure inside it closes the client.
  template <class F>
  auto SottoLimite(std::stop_token st, F&& f) -> decltype(f());

  std::unique_ptr<WConnessione> conn_;
  std::unique_ptr<WPop3Lettore> lettore_;
  std::string host_;
  std::set<std::string, Minuscole> capacita_;
};
