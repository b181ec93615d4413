/*
 * Speaks POP3 in two layers: a reader turns the connection's lines into replies, lists and message
 * bodies, and a client sends commands and interprets what the reader returns. Commands pass
 * through Comando, which runs each exchange in SottoLimite under a deadline; an exception inside
 * an exchange closes the connection, while a plain refusal leaves it open. ConnettiAsync comes
 * first, then one of the two sign-ins, then the mailbox queries and downloads, and QuitAsync at
 * the end. The reader refers to the client's connection, so the two are created and dropped
 * together.
 */
#include "mail/protocols/pop3/WPop3Client.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "net/conn/WXOAuth2.h"

namespace {

// The sign-in refused, with the server's words.
[[noreturn]] void AccessoRifiutato(const std::string& risposta) {
  // The flag set on the exception lets callers tell refused credentials from other POP3 failures.
  WPop3Exception e(WTranslate::Formatta(WTranslate::T("Pop3AccessoRifiutato", "accesso rifiutato: {0}"),
                                        WPop3Lettore::Senza(risposta)));
  e.AccessoRifiutato = true;
  throw e;
}

}  // namespace

namespace {

// Changes ASCII letters only and ignores the locale; other bytes pass unchanged.
char Minuscola(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// failing.
bool IniziaCon(std::string_view s, std::string_view prefisso) { return s.substr(0, prefisso.size()) == prefisso; }

bool Ok(std::string_view riga) { return IniziaCon(riga, "+OK"); }

// Gives the command's name for error messages, so that its arguments stay out of them: "USER anna"
// gives "USER". The length 4 is needed because the set includes a null character.
std::string PrimaParola(std::string_view s) {
  auto p = s.find_first_of(std::string_view(" \r\n\0", 4));
  return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}

// An integer as the server's STAT reply may write it: white space around it and a sign allowed.
template <class T>
T Intero(std::string_view s) {
  auto spazio = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && spazio(s.front())) s.remove_prefix(1);
  while (!s.empty() && spazio(s.back())) s.remove_suffix(1);
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  // Parsed as unsigned so that the most negative value is reachable.
  uint64_t v = 0;
  // The digits must reach the end of the text: "12x" gives 0, as does a number too large for 64
  // bits.
  auto [fine, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fine != s.data() + s.size()) return 0;
  uint64_t massimo = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (negativo) {
    // The negative side reaches one further than the positive. For int32_t, v = 2147483648 passes,
    // and -(2147483647) - 1 gives the lowest value without a signed overflow on the way; for v = 0
    // the unsigned wrap comes back to 0.
    if (v > massimo + 1) return 0;
    return static_cast<T>(-static_cast<int64_t>(v - 1) - 1);
  }
  return v > massimo ? 0 : static_cast<T>(v);
}

// The span borrows the string's bytes. The temporary passed by Comando lives until Scrivi returns,
// but the span must not be kept longer.
std::span<const uint8_t> Byte(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

WPop3Lettore::WPop3Lettore(WFlusso& flusso, WPop3Limiti limiti) : righe_(flusso, limiti.MaxRiga), limiti_(limiti) {}

// Reads one line as raw bytes and translates failures: a line over the limit becomes a POP3 error,
// and an I/O error at the end of the stream says that the server closed the connection. Other I/O
// errors pass unchanged.
std::string WPop3Lettore::RigaByte(std::stop_token st) {
  try {
    return righe_.LeggiRiga(st);
  } catch (const WRigaTroppoLunga&) {
    throw WPop3Exception("riga del server POP3 oltre " + std::to_string(righe_.RigaMassima()) + " byte");
  } catch (const WErroreIO&) {
    if (righe_.FineFlusso()) throw WErroreIO(WTranslate::T("ErrnoECONNRESET", "connessione chiusa dal server"));
    throw;
  }
}

// For status lines and lists, where text that fails the check is cleaned. Messaggio does not use
// it, because message bytes must stay exactly as sent.
std::string WPop3Lettore::Riga(std::stop_token st) {
  std::string r = RigaByte(st);
  return WUtf16::Valido(r) ? r : WUtf16::Ripulisci(r);
}

std::vector<std::string> WPop3Lettore::Multiriga(std::stop_token st) {
  std::vector<std::string> righe;
  size_t totale = 0;
  for (;;) {
    std::string r = Riga(st);
    // The end mark is tested before a doubled dot is reduced, so a data line sent as ".." becomes
    // "." without ending the list.
    if (r == ".") return righe;
    // The two extra bytes stand for the line break, so even a flood of empty lines uses up the
    // budget.
    totale += r.size() + 2;
    if (totale > limiti_.MaxMessaggio)
      throw WPop3Exception("elenco del server POP3 oltre " + std::to_string(limiti_.MaxMessaggio) + " byte");
    if (r.size() >= 2 && r[0] == '.' && r[1] == '.') r.erase(0, 1);
    righe.push_back(std::move(r));
  }
}

// Reads a message body up to the line with a single dot and returns it with the protocol's extra
// dots removed and each line ended by CR LF. attesi only sizes the first allocation, which
// MaxMessaggio caps whatever the server announced.
std::vector<uint8_t> WPop3Lettore::Messaggio(std::stop_token st, size_t attesi) {
  std::vector<uint8_t> m;
  if (attesi) m.reserve(std::min(attesi + 64, limiti_.MaxMessaggio));
  const size_t rigaStato = righe_.RigaMassima();
  // Puts the reader's line limit back on return and on exceptions alike; otherwise the next status
  // line would be read with a limit meant for a body.
  struct Ripristina {
    WLettoreRighe& r;
    size_t v;
    ~Ripristina() { r.ImpostaRigaMassima(v); }
  } ripristina{righe_, rigaStato};
  auto oltre = [&] {
    return WPop3OltreIlLimite("messaggio del server POP3 oltre " + std::to_string(limiti_.MaxMessaggio) + " byte");
  };
  for (;;) {
    // A body line may be as long as what is left of the message's budget, no longer.
    size_t resto = limiti_.MaxMessaggio > m.size() ? limiti_.MaxMessaggio - m.size() : 0;
    // The limit never falls below 1, so the closing "." can still be read when the message has
    // used its budget exactly.
    righe_.ImpostaRigaMassima(resto < 2 ? 1 : resto);
    std::string r;
    try {
      r = righe_.LeggiRiga(st);
    } catch (const WRigaTroppoLunga&) {
      throw oltre();
    } catch (const WErroreIO&) {
      if (righe_.FineFlusso()) throw WErroreIO(WTranslate::T("ErrnoECONNRESET", "connessione chiusa dal server"));
      throw;
    }
    if (r == ".") return m;
    // A sender doubles the dot that starts a line, so the first one is removed: "..a" gives ".a".
    size_t da = r.size() >= 2 && r[0] == '.' ? 1 : 0;
    // Counts the line break too: with a limit of 10 and 6 bytes held, "ab" just fits (6 + 2 + 2),
    // while "abc" is over.
    if (m.size() + (r.size() - da) + 2 > limiti_.MaxMessaggio) throw oltre();
    m.insert(m.end(), r.begin() + static_cast<std::ptrdiff_t>(da), r.end());
    m.push_back('\r');
    m.push_back('\n');
  }
}

// Drops the error mark so that only the server's explanation is shown: "-ERR no such message"
// gives "no such message". Other lines come back whole.
std::string WPop3Lettore::Senza(std::string_view riga) {
  if (riga.size() >= 4 && IniziaCon(riga, "-ERR")) return std::string(WRifila(riga.substr(4)));
  return std::string(riga);
}

// Reads the message count and total size from a STAT reply: "+OK 3 1200" gives {3, 1200}. A
// missing or unreadable piece counts as 0 and raises no error.
std::pair<int32_t, int64_t> WPop3Lettore::Stato(std::string_view riga) {
  // Split at every single space, empty pieces kept: "+OK  5 10" reads an empty count.
  std::vector<std::string_view> pezzi;
  size_t i = 0;
  for (;;) {
    size_t j = riga.find(' ', i);
    if (j == std::string_view::npos) {
      pezzi.push_back(riga.substr(i));
      break;
    }
    pezzi.push_back(riga.substr(i, j - i));
    i = j + 1;
  }
  int32_t numero = pezzi.size() > 1 ? Intero<int32_t>(pezzi[1]) : 0;
  int64_t dimensione = pezzi.size() > 2 ? Intero<int64_t>(pezzi[2]) : 0;
  return {numero, dimensione};
}

// Reads a UIDL line into the unique id followed by the message number, the reverse of the order on
// the wire: "1 abc" gives {"abc", 1}.
std::optional<std::pair<std::string, int32_t>> WPop3Lettore::Uid(std::string_view riga) {
  auto sp = riga.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view numero = riga.substr(0, sp);
  if (numero.empty()) return std::nullopt;
  // from_chars would accept a minus sign, so the digits are checked first. A number too large for
  // int32_t is refused after the conversion.
  for (char c : numero)
    if (c < '0' || c > '9') return std::nullopt;
  int32_t n = 0;
  auto [fine, ec] = std::from_chars(numero.data(), numero.data() + numero.size(), n);
  if (ec != std::errc() || fine != numero.data() + numero.size()) return std::nullopt;
  return std::pair{std::string(WRifila(riga.substr(sp + 1))), n};
}

// Reads a LIST line into message number and size: "2 1500 more" gives {2, 1500}. Where Stato falls
// back to 0, a malformed line here gives nothing.
std::optional<std::pair<int32_t, int64_t>> WPop3Lettore::Dimensione(std::string_view riga) {
  auto sp = riga.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  auto cifre = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  std::string_view numero = riga.substr(0, sp);
  std::string_view dimensione = WRifila(riga.substr(sp + 1));
  // The size may be followed by more (RFC 1939 allows it): only its first word counts.
  dimensione = dimensione.substr(0, dimensione.find(' '));
  if (!cifre(numero) || !cifre(dimensione)) return std::nullopt;
  int32_t n = 0;
  int64_t d = 0;
  auto [fn, en] = std::from_chars(numero.data(), numero.data() + numero.size(), n);
  auto [fd, ed] = std::from_chars(dimensione.data(), dimensione.data() + dimensione.size(), d);
  if (en != std::errc() || fn != numero.data() + numero.size()) return std::nullopt;
  if (ed != std::errc() || fd != dimensione.data() + dimensione.size()) return std::nullopt;
  return std::pair{n, d};
}

// ---------------------------------------------------------------------------------------------
// Client

bool WPop3Client::Minuscole::operator()(std::string_view a, std::string_view b) const {
  // Orders capability names without regard to ASCII case, so "stls" finds "STLS". Bytes compare as
  // unsigned, and a name that is the beginning of another comes first.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Minuscola(a[i]), y = Minuscola(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

WPop3Client::WPop3Client() = default;

// Closes the connection without sending QUIT; an orderly end needs QuitAsync first.
WPop3Client::~WPop3Client() { Dispose(); }

void WPop3Client::Dispose() noexcept {
  // The reader goes first because it refers to the connection. Calling this again, or before any
  // connection exists, does nothing.
  lettore_.reset();
  if (conn_) conn_->Chiudi();
  conn_.reset();
}

bool WPop3Client::HaCapacita(std::string_view nome) const { return capacita_.find(nome) != capacita_.end(); }

WConnessione& WPop3Client::Connessione() {
  // After a failed exchange has closed the connection, later commands end here until ConnettiAsync
  // is called again.
  if (!conn_) throw WPop3Exception("non connesso");
  return *conn_;
}

// Runs f under one deadline that covers all its reads and writes, not each of them singly, and
// clears the deadline on success. The current Limiti are applied each time, so a change takes
// effect from the next exchange. The stop token is not used here: f captures its own.
template <class F>
auto WPop3Client::SottoLimite(std::stop_token, F&& f) -> decltype(f()) {
  Connessione().ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  if (lettore_) lettore_->ImpostaLimiti(Limiti);
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      if (conn_) conn_->ImpostaScadenza(std::nullopt);
    } else {
      auto r = f();
      if (conn_) conn_->ImpostaScadenza(std::nullopt);
      return r;
    }
  } catch (const WTempoScaduto&) {
    Dispose();
    throw WTempoScaduto(WTranslate::T("Pop3NonRisponde", "il server POP3 non risponde"));
  } catch (...) {
    // Whatever is left of the reply may still arrive; nobody may read it as the next reply.
    Dispose();
    throw;
  }
}

// Sends one command and returns its status line, whether it is a success or a refusal. When
// registro is given, it replaces the command in the log and in the error text, which keeps
// passwords and tokens out of both.
std::string WPop3Client::Comando(const std::string& comando, std::stop_token st, const char* registro) {
  Connessione();
  // A line break would end the command early and let the rest act as a command of its own.
  if (comando.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw WPop3Exception(PrimaParola(registro ? registro : comando) +
                         ": argomento non valido (contiene un a capo o un carattere nullo)");
  return SottoLimite(st, [&] {
    Log("C: " + (registro ? std::string(registro) : comando));
    conn_->Scrivi(Byte(comando + "\r\n"), st);
    std::string r = lettore_->Riga(st);
    Log("S: " + r);
    return r;
  });
}

// For commands that must succeed: a reply without "+OK" becomes an exception such as "RETR: no
// such message". It is thrown outside SottoLimite, so the connection stays usable after a refusal.
std::string WPop3Client::OkAsync(const std::string& comando, std::stop_token st) {
  std::string r = Comando(comando, st);
  if (!Ok(r)) throw WPop3Exception(PrimaParola(comando) + ": " + WPop3Lettore::Senza(r), true);
  return r;
}

void WPop3Client::Capa(std::stop_token st) {
  // Cleared before asking, so that after STLS nothing learned in clear text remains, even if the
  // second CAPA is refused.
  capacita_.clear();
  if (!Ok(Comando("CAPA", st))) return;  // a server without CAPA: no capabilities, no failure
  auto righe = SottoLimite(st, [&] { return lettore_->Multiriga(st); });
  for (const auto& riga : righe) {
    std::string_view s = riga;
    size_t i = s.find_first_not_of(' ');
    if (i == std::string_view::npos) continue;
    size_t j = s.find(' ', i);
    // Keeps only the first word of each line: "SASL PLAIN XOAUTH2" is stored as "SASL", without
    // its parameters.
    capacita_.emplace(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
  }
}

void WPop3Client::Tls(std::stop_token st) { conn_->AvviaTls(host_, ConvalidaCertificato, st); }

void WPop3Client::ConnettiAsync(const std::string& host, int32_t porta, WImapSicurezza sicurezza,
                                std::stop_token st) {
  // Checked before Dispose, so an invalid argument leaves an existing connection untouched.
  if (sicurezza != WImapSicurezza::Tls && sicurezza != WImapSicurezza::StartTls && sicurezza != WImapSicurezza::Nessuna)
    throw WArgomentoNonValido("sicurezza della connessione non valida");
  Dispose();
  capacita_.clear();
  host_ = host;
  conn_ = std::make_unique<WConnessione>();
  lettore_ = std::make_unique<WPop3Lettore>(*conn_, Limiti);
  try {
    // Connecting, the TLS handshake and the greeting share one deadline. With direct TLS the
    // handshake comes first, because the greeting already arrives encrypted.
    std::string saluto = SottoLimite(st, [&] {
      conn_->Connetti(host, porta, st);
      if (sicurezza == WImapSicurezza::Tls) Tls(st);
      std::string r = lettore_->Riga(st);
      Log("S: " + r);
      return r;
    });
    if (!Ok(saluto))
      throw WPop3Exception(WTranslate::Formatta(WTranslate::T("Pop3NonPronto", "il server non è pronto: {0}"), saluto));
    Capa(st);
    if (sicurezza == WImapSicurezza::StartTls) {
      // A server that does not answer CAPA may still know STLS: try it anyway.
      if (!capacita_.empty() && !HaCapacita("STLS"))
        throw WPop3Exception(WTranslate::T("Pop3SenzaStls", "il server non offre STLS"));
      OkAsync("STLS", st);
      // Bytes that came after the +OK arrived in clear text and are not part of the TLS session.
      lettore_ = std::make_unique<WPop3Lettore>(*conn_, Limiti);
      SottoLimite(st, [&] { Tls(st); });
      // Asks again because the server may offer other capabilities once the connection is
      // encrypted.
      Capa(st);
    }
  } catch (...) {
    // A half-made connection is of no use, and one left in clear text after a failed STLS must
    // never carry a password.
    Dispose();
    throw;
  }
}

void WPop3Client::LoginAsync(const std::string& utente, const std::string& password, std::stop_token st) {
  // A refusal of USER is reported as an ordinary command error; only a refused PASS carries the
  // AccessoRifiutato flag.
  OkAsync("USER " + utente, st);
  std::string r = Comando("PASS " + password, st, "PASS ***");
  if (!Ok(r)) AccessoRifiutato(r);
}

void WPop3Client::AutenticaXOAuth2Async(const std::string& utente, const std::string& tokenAccesso,
                                        std::stop_token st) {
  // Base64 hides nothing, so the encoded token is masked in the log just like a password.
  std::string r = Comando("AUTH XOAUTH2 " + XOAuth2(utente, tokenAccesso), st, "AUTH XOAUTH2 ***");
  // The server tells why it refused in a challenge and waits for an empty line before its -ERR.
  if (r == "+" || IniziaCon(r, "+ ")) r = Comando("", st);
  if (!Ok(r)) AccessoRifiutato(r);
}

std::pair<int32_t, int64_t> WPop3Client::StatoAsync(std::stop_token st) {
  return WPop3Lettore::Stato(OkAsync("STAT", st));
}

// Lists unique id and current number for each message. Lines that Uid cannot read are skipped, so
// the result may be shorter than the server's list.
std::vector<std::pair<std::string, int32_t>> WPop3Client::UidAsync(std::stop_token st) {
  OkAsync("UIDL", st);
  auto righe = SottoLimite(st, [&] { return lettore_->Multiriga(st); });
  std::vector<std::pair<std::string, int32_t>> r;
  r.reserve(righe.size());
  for (const auto& riga : righe)
    if (auto u = WPop3Lettore::Uid(riga)) r.push_back(std::move(*u));
  return r;
}

// Lists message number and size, with the number first, unlike UidAsync. Unreadable lines are
// skipped here too.
std::vector<std::pair<int32_t, int64_t>> WPop3Client::DimensioniAsync(std::stop_token st) {
  OkAsync("LIST", st);
  auto righe = SottoLimite(st, [&] { return lettore_->Multiriga(st); });
  std::vector<std::pair<int32_t, int64_t>> r;
  r.reserve(righe.size());
  for (const auto& riga : righe)
    if (auto d = WPop3Lettore::Dimensione(riga)) r.push_back(*d);
  return r;
}

std::vector<uint8_t> WPop3Client::ScaricaAsync(int32_t numero, std::stop_token st) {
  std::string ok = OkAsync("RETR " + std::to_string(numero), st);
  // "+OK 1234 octets": a hint only, so that a large message is not copied over and over as it grows.
  size_t attesi = 0;
  if (auto sp = ok.find(' '); sp != std::string::npos) {
    std::string_view resto = std::string_view(ok).substr(sp + 1);
    // Text that is not a number leaves attesi at 0 and nothing is reserved; "+OK 1234 octets"
    // makes Messaggio reserve 1298 bytes, if the limit allows.
    std::from_chars(resto.data(), resto.data() + resto.size(), attesi);
  }
  auto m = SottoLimite(st, [&] { return lettore_->Messaggio(st, attesi); });
  // Logs the size alone, so the content of the mail stays out of the log.
  Log("S: <" + std::to_string(m.size()) + " byte>");
  return m;
}

// Returns true only when the server confirmed QUIT. Without a connection, or when one of the
// listed failures occurs, the result is false; the connection is gone afterwards in either case.
bool WPop3Client::QuitAsync(std::stop_token st) {
  bool fatto = false;
  if (conn_) {
    try {
      fatto = Ok(Comando("QUIT", st));
    } catch (const WErroreIO&) {
    } catch (const WPop3Exception&) {
    } catch (const WAnnullato&) {
    } catch (const WTempoScaduto&) {
    }
  }
  Dispose();
  return fatto;
}
