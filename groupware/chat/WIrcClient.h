#pragma once
// One connection to an IRC server: connect (plain or TLS from the first byte), register (CAP LS 302
// with server-time and SASL PLAIN, PASS, nick retries), read lines and messages (PING answered),
// send lines and chat text, leave.
//
// Threads: one reader at a time (registration, then the service's loop); lines are written under a
// lock from any thread. Dispose may be called from any thread: a read under way then fails.
// Failures: WIrcException for the server's refusals, WErroreIO "connessione chiusa dal server",
// WOperazioneNonValida "non connesso", WTempoScaduto when the time limit passes, WAnnullato when
// the caller's token stops, WErroreRete/WErroreCertificato from the connection.
//
// Nothing typed by the user can become a command: every line, target and key holding CR, LF or NUL
// is refused (a target also when it holds a space or a comma), and chat text is split at CR, LF and
// CR LF before it is sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/chat/WIrcMessaggio.h"
#include "net/conn/WConnessione.h"

class WIrcClient {
 public:
  static constexpr size_t kBuffer = 16384;
  static constexpr size_t kPezzo = 400;
  // Registration bounds against a server that never completes it: lines read before the welcome,
  // messages kept for the loop, lines logged, and nicks tried when the nick is taken.
  static constexpr int kRigheRegistrazione = 2000;
  static constexpr size_t kTenuti = 100;
  static constexpr int kRigheRegistrate = 200;
  static constexpr int kNickProvati = 8;

  WIrcClient() = default;
  ~WIrcClient();
  WIrcClient(const WIrcClient&) = delete;
  WIrcClient& operator=(const WIrcClient&) = delete;

  // Decides on the server certificate; unset: accepted only without policy errors.
  WConvalidaCertificato ConvalidaTls;
  // Protocol log ("C: ..." and "S: ..."); passwords and SASL payloads appear as "***".
  WRegistro Registro;
  // Bounds the whole of ConnettiAsync and of AccediAsync.
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(60)};

  // `sicurezza` as WImapSicurezza numbers: 2 is plain text, anything else TLS from the first byte.
  void ConnettiAsync(const std::string& host, int porta, int sicurezza, std::stop_token st);
  // Registers; afterwards Nick() is the nick in use.
  void AccediAsync(const std::string& nick, const std::string& nomeReale, const std::optional<std::string>& password,
                   const std::optional<std::string>& utenteSasl, const std::optional<std::string>& passwordSasl,
                   std::stop_token st);
  // The next message that is not a PING (messages kept during registration first).
  WIrcMessaggio LeggiAsync(std::stop_token st);
  // The next line, parsed. The rest of a line longer than the buffer is dropped up to its LF.
  WIrcMessaggio LeggiRigaAsync(std::stop_token st);
  // Writes one line (CR LF added); `daRegistrare` is logged in its place when given.
  void InviaAsync(const std::string& riga, std::stop_token st,
                  const std::optional<std::string>& daRegistrare = std::nullopt);
  // "JOIN <canale>[ <chiave>]"; the key never reaches the log.
  void EntraAsync(const std::string& canale, const std::optional<std::string>& chiave, std::stop_token st);
  // One PRIVMSG per line of the text and per piece of at most 400 bytes.
  void ScriviAsync(const std::string& destinatario, const std::string& testo, std::stop_token st);
  // "QUIT :<testo>" (a broken connection is ignored), without closing.
  void SalutaAsync(const std::string& testo, std::stop_token st);
  // SalutaAsync, then the lines up to the server's close (at most `attesa`) are read and
  // dropped, so the server takes the QUIT before the connection ends; then Dispose.
  void EsciDalServerAsync(const std::string& testo, std::stop_token st,
                          std::chrono::milliseconds attesa = std::chrono::seconds(2));
  // Closes the connection; safe from any thread and to repeat.
  void Dispose() noexcept;

  std::string Nick() const;
  bool Connesso() const noexcept { return conn_ != nullptr && !chiuso_.load(); }
  // Capabilities the server acknowledged (names in lower case).
  std::set<std::string> Capacita() const;

  // Splits a text into pieces of at most `massimo` UTF-8 bytes, preferring a space in the second
  // half of a piece and never splitting a character.
  static std::vector<std::string> Pezzi(std::string_view testo, size_t massimo);
  // Strict UTF-8, else the whole line read as ISO 8859-1.
  static std::string Testo(std::string_view byte);
  // The lines of a chat text: split at CR LF, CR and LF, empty lines kept.
  static std::vector<std::string> Righe(std::string_view testo);
  // True when the text may stand as one parameter of a line: no CR, LF or NUL; a target also
  // without spaces or commas, and not empty.
  static bool ParametroSicuro(std::string_view testo) noexcept;
  static bool DestinatarioSicuro(std::string_view testo) noexcept;

 private:
  void Scadenza(std::optional<std::chrono::milliseconds> limite);
  void Log(const std::string& riga) const;

  std::unique_ptr<WConnessione> conn_;
  std::atomic<bool> chiuso_{false};
  std::mutex scrittura_;
  mutable std::mutex stato_;
  std::string nick_;
  std::set<std::string> capacita_;
  std::deque<WIrcMessaggio> inAttesa_;
  // Lines still to be logged while registering (-1: not registering, -2: the rest is dropped).
  int daRegistrare_ = -1;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBuffer);
  size_t inizio_ = 0;
  size_t fine_ = 0;
  bool scarta_ = false;  // dropping the rest of an over-long line up to its LF
};
