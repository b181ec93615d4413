/*
 * Runs the client side of an SMTP session: connecting, optional TLS, sign-in, sending and
 * quitting. Commands go through Comando, which writes one line under a fresh time limit and
 * returns the reply that WSmtpLettore assembled; Atteso adds the check of the expected code.
 * ConnettiAsync must come first, since its EHLO fills estensioni_, which later decides the sign-in
 * method, the size check and the MAIL parameters. InviaAsync may split one send into several
 * transactions and reports partial delivery through its own exception types. The reader works over
 * the connection object, so the two are replaced and released together.
 */
#include "mail/protocols/smtp/WSmtpClient.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "net/conn/WXOAuth2.h"

namespace {

// The whole text is returned when it has no space, so a command such as "DATA" names itself in an
// error.
std::string PrimaParola(std::string_view s) {
  auto p = s.find(' ');
  return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}

bool NonAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

// A path goes between "<" and ">" as it is: anything that could end the command line or the path
// would let the address inject commands of its own.
void ControllaIndirizzo(const std::string& a) {
  // The explicit length 5 keeps the NUL in the set; built from the bare literal, the string would
  // stop before it and a NUL in an address would pass.
  if (a.find_first_of(std::string("\r\n<>\0", 5)) != std::string::npos)
    throw WSmtpException(
        WTranslate::T("SmtpIndirizzoNonValido", "indirizzo non valido: contiene caratteri non ammessi"), 0);
}

std::span<const uint8_t> Byte(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The refusal of a reply longer than the limit, in the interface's language; the client knows it
// by this text to close the connection the reply left unread bytes on.
std::string RispostaTroppoLunga() {
  return WTranslate::T("SmtpRispostaTroppoLunga", "risposta del server SMTP troppo lunga");
}

}  // namespace

// Orders keys without regard to letter case, so two spellings such as "Size" and "SIZE" are
// equivalent: neither sorts before the other.
bool WSmtpMinuscole::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return WAscii::Minuscola(x) < WAscii::Minuscola(y); });
}

// The base class is initialised before rifiutati_, so the lambda reads the list while it is still
// whole and the move comes after. Swapping the two roles would build the message from an emptied
// vector.
WSmtpParziale::WSmtpParziale(std::vector<std::string> rifiutati)
    : WErrore([&] {
        std::string m = "alcuni destinatari sono stati rifiutati: ";
        for (size_t i = 0; i < rifiutati.size(); ++i) m += (i ? "; " : "") + rifiutati[i];
        return m;
      }()),
      rifiutati_(std::move(rifiutati)) {}

// The message names the untried and the uncertain recipients in one list, while the object keeps
// them apart in rimasti_ and incerti_. The lambda works on a copy because both vectors, and causa,
// are moved into the members only after the base is built.
WSmtpIncompleto::WSmtpIncompleto(std::vector<std::string> rifiutati, std::vector<std::string> rimasti,
                                 std::vector<std::string> incerti, std::string causa)
    : WSmtpParziale(
          [&] {
            std::string m = "messaggio inviato solo ad alcuni destinatari, non ancora a: ";
            std::vector<std::string> tutti = rimasti;
            tutti.insert(tutti.end(), incerti.begin(), incerti.end());
            for (size_t i = 0; i < tutti.size(); ++i) m += (i ? ", " : "") + tutti[i];
            m += " (" + causa + ")";
            return m;
          }(),
          std::move(rifiutati)),
      rimasti_(std::move(rimasti)),
      incerti_(std::move(incerti)),
      causa_(std::move(causa)) {}

WSmtpClient::WSmtpClient() = default;

WSmtpClient::~WSmtpClient() { Chiudi(); }

// The reader goes first because it reads through a reference to the connection. Both pointers end
// up null, so a repeated call does nothing, and conn_ being null is what the other methods take as
// "non connesso". The extensions stay as they were until the next ConnettiAsync.
void WSmtpClient::Chiudi() noexcept {
  lettore_.reset();
  if (conn_) conn_->Chiudi();
  conn_.reset();
}

// Splits the AUTH parameter at spaces, skipping the empty pieces that double spaces leave. For
// "PLAIN LOGIN" the first piece is 0..5, i moves to 6, and the second runs to the end at 11. The
// result is empty both when AUTH was not announced and when it came without methods.
std::vector<std::string> WSmtpClient::MetodiAuth() const {
  std::vector<std::string> m;
  auto it = estensioni_.find("AUTH");
  if (it == estensioni_.end()) return m;
  std::string_view s = it->second;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) m.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return m;
}

// Sets one absolute deadline for everything f does, so writing and reading share the same
// TempoLimite. f must return a value, which is why callers with nothing to give back return 0. A
// time-out or a cancellation closes the client; other exceptions pass through with the connection
// left to the caller. Nesting calls would replace the outer deadline and then clear it.
template <class F>
auto WSmtpClient::SottoLimite(const char* messaggioTempo, F&& f) -> decltype(f()) {
  if (!conn_) throw WOperazioneNonValida("non connesso");
  conn_->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  try {
    auto r = f();
    // The deadline is absolute: left in place after a success, it would still apply to whatever
    // uses the connection outside this function.
    if (conn_) conn_->ImpostaScadenza(std::nullopt);
    return r;
  } catch (const WTempoScaduto&) {
    // The reply may still come: whoever used this connection next would read it as its own.
    Chiudi();
    if (messaggioTempo) throw WTempoScaduto(messaggioTempo);
    throw;
  } catch (const WAnnullato&) {
    Chiudi();
    throw;
  }
}

void WSmtpClient::Scrivi(std::span<const uint8_t> dati, std::stop_token st) { conn_->Scrivi(dati, st); }

// The stream is captured by reference and must outlive the reader. The same maximum bounds a
// single line here and the sum of a reply's lines in Leggi.
WSmtpLettore::WSmtpLettore(WFlusso& flusso, size_t maxRisposta)
    : max_(maxRisposta),
      core_([&flusso](std::span<uint8_t> buf, std::stop_token st) { return flusso.Leggi(buf, st); }, 4096,
            WRegoleRighe{WFineRiga::CrLf, maxRisposta, false}) {}

std::string WSmtpLettore::Riga(std::stop_token st) {
  std::string riga;
  switch (core_.LeggiRiga(riga, st)) {
    case WLettoreBuffer::Esito::Riga:
      break;
    case WLettoreBuffer::Esito::TroppoLunga:
      throw WSmtpException(RispostaTroppoLunga(), 0);
    case WLettoreBuffer::Esito::Fine:
      throw WErroreIO(WTranslate::T("SmtpConnessioneChiusa", "connessione chiusa dal server SMTP"));
  }
  // Bytes above 127 become '?', so reply text is plain ASCII by the time it reaches logs, error
  // messages and the extension table.
  for (char& c : riga)
    if (static_cast<unsigned char>(c) > 127) c = '?';
  return riga;
}

// Joins a multi-line reply: "250-SIZE 100" followed by "250 OK" gives code 250 and the text "SIZE
// 100\nOK". A line ends the reply when it is just three digits or has a space after them;
// otherwise reading goes on. The code kept is that of the last line.
WSmtpRisposta WSmtpLettore::Leggi(std::stop_token st, const std::function<void(const std::string&)>& registro) {
  WSmtpRisposta r;
  size_t totale = 0;
  for (;;) {
    std::string riga = Riga(st);
    if (registro) registro("S: " + riga);
    // The extra 1 stands for the line break, so even a long run of very short lines reaches the
    // cap.
    totale += riga.size() + 1;
    if (totale > max_) throw WSmtpException(RispostaTroppoLunga(), 0);
    bool numero = riga.size() >= 3;
    for (size_t i = 0; numero && i < 3; ++i) numero = riga[i] >= '0' && riga[i] <= '9';
    if (!numero)
      throw WSmtpException(
          WTranslate::Formatta(WTranslate::T("SmtpRispostaNonValida", "risposta non valida: {0}"), riga), 0);
    // The digits were checked above, so '2', '5', '0' give 200 + 50 + 0 = 250.
    r.Codice = (riga[0] - '0') * 100 + (riga[1] - '0') * 10 + (riga[2] - '0');
    if (!r.Testo.empty()) r.Testo += '\n';
    if (riga.size() > 4) r.Testo += riga.substr(4);
    if (riga.size() == 3 || riga[3] == ' ') return r;
  }
}

WSmtpRisposta WSmtpClient::Leggi(std::stop_token st) {
  try {
    return lettore_->Leggi(st, Registro);
  } catch (const WSmtpException& e) {
    // An over-long reply leaves unread bytes behind: the connection cannot be trusted any more.
    if (e.Messaggio() == RispostaTroppoLunga()) Chiudi();
    throw;
  }
}

// `registro`, when given, takes the command's place in the log only; the real command is still
// what goes out. The reply is returned whatever its code, and judging it is left to the caller.
WSmtpRisposta WSmtpClient::Comando(const std::string& comando, std::stop_token st, const std::string* registro) {
  if (!conn_) throw WOperazioneNonValida("non connesso");
  return SottoLimite("il server SMTP non risponde", [&] {
    Log("C: " + (registro ? *registro : comando));
    Scrivi(Byte(comando + "\r\n"), st);
    return Leggi(st);
  });
}

WSmtpRisposta WSmtpClient::Atteso(const std::string& comando, int32_t codice, std::stop_token st,
                                  const std::string* registro) {
  WSmtpRisposta r = Comando(comando, st, registro);
  // The error text is built from the masked form when there is one. For the AUTH LOGIN steps the
  // command is the encoded user name or password itself, and using it here would put it in the
  // exception.
  if (r.Codice != codice)
    throw WSmtpException(PrimaParola(registro ? *registro : comando) + ": " + std::to_string(r.Codice) + " " + r.Testo,
                         r.Codice);
  return r;
}

// Tries HELO when EHLO is not answered with 250. The table is rebuilt from nothing each time, so
// what was announced before STARTTLS does not survive the second call.
void WSmtpClient::Ehlo(std::stop_token st) {
  WSmtpRisposta r = Comando("EHLO " + NomeHelo, st);
  if (r.Codice != 250) {
    r = Comando("HELO " + NomeHelo, st);
    if (r.Codice != 250)
      throw WSmtpException(WTranslate::Formatta(WTranslate::T("SmtpEhloRifiutato", "EHLO rifiutato: {0}"), r.Testo),
                           r.Codice);
  }
  estensioni_.clear();
  std::string_view t = r.Testo;
  size_t i = 0;
  bool prima = true;
  while (i <= t.size()) {
    size_t j = t.find('\n', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view pezzo = WAscii::Rifila(t.substr(i, j - i));
    i = j + 1;
    // The first line of the reply is the server's greeting, not an extension. A one-line HELO
    // answer therefore leaves the table empty.
    if (prima) {
      prima = false;
      continue;
    }
    if (pezzo.empty()) continue;
    auto sp = pezzo.find(' ');
    std::string chiave(sp == std::string_view::npos ? pezzo : pezzo.substr(0, sp));
    std::string param(sp == std::string_view::npos ? std::string_view() : pezzo.substr(sp + 1));
    // emplace does not replace an existing key, so erasing first makes the last of two repeated
    // extensions win.
    estensioni_.erase(chiave);
    estensioni_.emplace(std::move(chiave), std::move(param));
    if (j == t.size()) break;
  }
}

void WSmtpClient::Tls(const std::string& host, std::stop_token st) {
  WConvalidaCertificato convalida = ConvalidaCertificato;
  conn_->AvviaTls(host, convalida, st);
}

void WSmtpClient::ConnettiAsync(const std::string& host, int32_t porta, WImapSicurezza sicurezza, std::stop_token st) {
  // Checked before Chiudi, so a wrong argument leaves an existing connection untouched.
  if (sicurezza != WImapSicurezza::Tls && sicurezza != WImapSicurezza::StartTls && sicurezza != WImapSicurezza::Nessuna)
    throw WArgomentoNonValido("sicurezza della connessione non valida");
  Chiudi();
  estensioni_.clear();
  host_ = host;
  conn_ = std::make_unique<WConnessione>();
  lettore_ = std::make_unique<WSmtpLettore>(*conn_, MaxRisposta);
  try {
    // Connecting, the immediate TLS handshake and the greeting share one time limit. Ehlo stays
    // outside because each of its commands sets a limit of its own. With Tls the handshake must
    // precede Leggi, as the greeting already travels encrypted.
    SottoLimite("il server SMTP non risponde", [&] {
      conn_->Connetti(host, porta, st);
      if (sicurezza == WImapSicurezza::Tls) Tls(host, st);
      WSmtpRisposta saluto = Leggi(st);
      if (saluto.Codice != 220)
        throw WSmtpException(
            WTranslate::Formatta(WTranslate::T("SmtpNonPronto", "il server non e' pronto: {0}"), saluto.Testo),
            saluto.Codice);
      return 0;
    });
    Ehlo(st);
    if (sicurezza == WImapSicurezza::StartTls) {
      if (!estensioni_.count("STARTTLS"))
        throw WSmtpException(WTranslate::T("SmtpSenzaStartTls", "il server non offre STARTTLS"), 0);
      Atteso("STARTTLS", 220, st);
      // Bytes after the 220 came in clear text, before our ClientHello: someone on the path
      // injected them to be read as if they came over TLS.
      const std::string iniettati =
          WTranslate::T("SmtpIniettati", "dati inattesi prima di STARTTLS: connessione non sicura, interrotta");
      if (lettore_->InAttesa()) throw WSmtpException(iniettati, 0);
      SottoLimite("il server SMTP non risponde", [&] {
        try {
          Tls(host, st);
        } catch (const WErroreIO& e) {
          // The same bytes, arrived in a later packet but still before our ClientHello.
          if (e.Messaggio().find("dati inattesi") != std::string::npos) throw WSmtpException(iniettati, 0);
          throw;
        }
        return 0;
      });
      // A fresh reader starts with an empty buffer, and the second Ehlo replaces the extensions
      // learned in clear text with those announced over TLS.
      lettore_ = std::make_unique<WSmtpLettore>(*conn_, MaxRisposta);
      Ehlo(st);
    }
  } catch (...) {
    // A half-made connection is of no use, and one left in clear text after a missing or refused
    // STARTTLS must never carry a password.
    Chiudi();
    throw;
  }
}

void WSmtpClient::AutenticaAsync(const std::string& utente, const std::string& password, std::stop_token st) {
  auto metodi = MetodiAuth();
  auto ha = [&](const char* m) {
    for (const auto& x : metodi)
      if (WAscii::Uguali(x, m)) return true;
    return false;
  };
  // PLAIN is also tried when the server announced no methods at all. The data is NUL, user, NUL,
  // password: for "a" and "b" the four bytes encode to "AGEAYg==".
  if (metodi.empty() || ha("PLAIN")) {
    std::string dati;
    dati.push_back('\0');
    dati += utente;
    dati.push_back('\0');
    dati += password;
    const std::string log = "AUTH PLAIN ***";
    Atteso("AUTH PLAIN " + CodificaBase64(dati), 235, st, &log);
    return;
  }
  if (ha("LOGIN")) {
    const std::string stelle = "***";
    Atteso("AUTH LOGIN", 334, st);
    Atteso(CodificaBase64(utente), 334, st, &stelle);
    Atteso(CodificaBase64(password), 235, st, &stelle);
    return;
  }
  std::string elenco;
  for (size_t i = 0; i < metodi.size(); ++i) elenco += (i ? " " : "") + metodi[i];
  throw WSmtpException(
      WTranslate::Formatta(
          WTranslate::T("SmtpNessunMetodo", "il server non offre un metodo di accesso con password ({0})"), elenco),
      0);
}

void WSmtpClient::AutenticaXOAuth2Async(const std::string& utente, const std::string& token, std::stop_token st) {
  const std::string log = "AUTH XOAUTH2 ***";
  WSmtpRisposta r = Comando("AUTH XOAUTH2 " + XOAuth2(utente, token), st, &log);
  // A 334 here carries the server's error details rather than a request for data. The empty line
  // lets the server finish the exchange with its final code, which is then the one judged and
  // reported.
  if (r.Codice == 334) r = Comando("", st);
  if (r.Codice != 235)
    throw WSmtpException(WTranslate::Formatta(WTranslate::T("SmtpAccessoRifiutato", "accesso rifiutato: {0}"), r.Testo),
                         r.Codice);
}

// Doubles a dot that begins a line, so no line of the message can be taken for the lone dot that
// ends DATA: ".a" goes out as "..a". A missing final line break is added as CR LF; an empty
// message stays empty.
std::vector<uint8_t> WSmtpClient::DotStuffing(std::span<const uint8_t> m) {
  std::vector<uint8_t> out;
  if (m.empty()) return out;
  out.reserve(m.size() + 64);
  bool inizioRiga = true;
  for (uint8_t b : m) {
    if (inizioRiga && b == '.') out.push_back('.');
    out.push_back(b);
    inizioRiga = b == '\n';
  }
  if (m.back() != '\n') {
    out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

void WSmtpClient::InviaAsync(const std::string& mittente, const std::vector<std::string>& destinatari,
                             std::span<const uint8_t> messaggio, std::stop_token st) {
  // Cleared before anything can throw, so the flag speaks only of this send.
  esitoIgnoto_ = false;
  if (destinatari.empty()) throw WSmtpException(WTranslate::T("SmtpNessunDestinatario", "nessun destinatario"), 0);
  ControllaIndirizzo(mittente);
  for (const auto& d : destinatari) ControllaIndirizzo(d);
  if (auto it = estensioni_.find("SIZE"); it != estensioni_.end()) {
    const std::string& p = it->second;
    int64_t massimo = 0;
    auto [fine, ec] = std::from_chars(p.data(), p.data() + p.size(), massimo);
    // The limit counts only when the whole parameter is a plain number; an empty, signed,
    // overflowing or partly numeric value skips the check, and so does 0. With "10485760" a larger
    // message fails here, before any command is sent, with code 552 and a maximum shown as 10240
    // KB.
    bool valido = !p.empty() && p[0] != '-' && p[0] != '+' && ec == std::errc() && fine == p.data() + p.size();
    if (valido && massimo > 0 && static_cast<int64_t>(messaggio.size()) > massimo)
      throw WSmtpException(
          Testi::F(WTranslate::T("SmtpTroppoGrande", "messaggio troppo grande per il server ({0} KB, massimo {1} KB)"),
                   std::to_string(messaggio.size() / 1024), std::to_string(massimo / 1024)),
          552);
  }
  bool utf8 = false;
  if (estensioni_.count("SMTPUTF8")) {
    utf8 = NonAscii(mittente);
    for (size_t i = 0; !utf8 && i < destinatari.size(); ++i) utf8 = NonAscii(destinatari[i]);
  }
  std::string from = "MAIL FROM:<" + mittente + ">";
  if (estensioni_.count("8BITMIME")) from += " BODY=8BITMIME";
  if (utf8) from += " SMTPUTF8";
  auto unisci = [](const std::vector<std::string>& v) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) r += (i ? "; " : "") + v[i];
    return r;
  };
  std::vector<std::string> rifiutati;
  std::vector<std::string> daInviare = destinatari;
  bool consegnato = false;  // an earlier transaction of this send was accepted
  // Each turn is one transaction. With recipients a, b, c, if a is accepted and b gets 452, a
  // receives the message now, and {b, c} become daInviare for the next turn.
  for (;;) {
    std::vector<std::string> accettati;
    std::vector<std::string> rinviati;  // left for a further transaction: the server's limit was reached
    bool inAttesa = false;              // the message was written and its verdict not yet read
    size_t fatti = 0;                   // recipients of daInviare this transaction has answered for
    std::string testoLimite;            // the server's words when its limit was reached
    try {
      Atteso(from, 250, st);
      // Every recipient refused only for now (4xx): the whole message may go later.
      int32_t soloTemporanei = 0;
      size_t rifiutatiPrima = rifiutati.size();
      for (size_t i = 0; i < daInviare.size(); ++i) {
        const std::string& d = daInviare[i];
        WSmtpRisposta r = Comando("RCPT TO:<" + d + ">", st);
        if (r.Codice == 250 || r.Codice == 251) {
          accettati.push_back(d);
          fatti = i + 1;
          continue;
        }
        // Too many recipients for one transaction: the ones from here on go in the next (a 452 before
        // any recipient of the send was accepted is about that recipient, not about the count).
        const bool limite = (!accettati.empty() || consegnato) &&
                            (r.Codice == 452 || (r.Codice == 552 && r.Testo.starts_with("5.5.3")));
        if (limite) {
          // fatti is not advanced here, so if this transaction fails later, the postponed
          // recipients still count as unanswered.
          rinviati.assign(daInviare.begin() + static_cast<std::ptrdiff_t>(i), daInviare.end());
          testoLimite = r.Testo;
          break;
        }
        rifiutati.push_back(d + " (" + r.Testo + ")");
        fatti = i + 1;
        if (r.Codice >= 400 && r.Codice <= 499) {
          if (soloTemporanei == 0) soloTemporanei = r.Codice;
        } else {
          soloTemporanei = -1;
        }
      }
      if (accettati.empty()) {
        // Drops the transaction opened by MAIL, which has no recipient to deliver to. The code of
        // the answer is not looked at.
        Comando("RSET", st);
        if (!consegnato) {
          std::vector<std::string> questi(rifiutati.begin() + static_cast<std::ptrdiff_t>(rifiutatiPrima),
                                          rifiutati.end());
          throw WSmtpException(
              WTranslate::Formatta(WTranslate::T("SmtpDestinatariRifiutati", "destinatari rifiutati: {0}"),
                                   unisci(questi)),
              soloTemporanei > 0 ? soloTemporanei : 550);
        }
        // The limit still holds at the start of a further transaction (a limit for the whole
        // session): the others can only go over another connection, later.
        if (!rinviati.empty())
          throw WSmtpException(
              WTranslate::Formatta(WTranslate::T("SmtpTroppiDestinatari", "troppi destinatari: {0}"), testoLimite),
              452);
        // Everyone in this turn was refused individually and earlier turns delivered, so the send
        // ends with the partial result thrown after the loop.
        break;
      }
      Atteso("DATA", 354, st);
      WSmtpRisposta fine = SottoLimite("il server SMTP non risponde", [&] {
        std::vector<uint8_t> dati = DotStuffing(messaggio);
        // A non-empty message leaves DotStuffing ending in a line feed, so this dot stands alone
        // on its line.
        dati.insert(dati.end(), {'.', '\r', '\n'});
        Scrivi(dati, st);
        Log("C: <" + std::to_string(messaggio.size()) + " byte>");
        // From here until the reply is read, a time-out or broken connection cannot tell whether
        // the server took the message. If Leggi throws, both flags stay set: esitoIgnoto_ for the
        // caller, inAttesa for the handler below.
        esitoIgnoto_ = true;
        inAttesa = true;
        WSmtpRisposta r = Leggi(st);
        esitoIgnoto_ = false;
        inAttesa = false;
        return r;
      });
      if (fine.Codice != 250)
        throw WSmtpException(
            WTranslate::Formatta(WTranslate::T("SmtpMessaggioRifiutato", "messaggio rifiutato: {0}"), fine.Testo),
            fine.Codice);
    } catch (const WErrore& e) {
      // With nothing delivered yet, the original error says all there is to say and goes on
      // unchanged.
      if (!consegnato) throw;
      // The doubt is now carried recipient by recipient in `incerti`, so the flag for the whole
      // send is lowered.
      esitoIgnoto_ = false;
      // An earlier transaction was accepted: the message must never reach those recipients again.
      std::vector<std::string> incerti;
      std::vector<std::string> rimasti;
      if (inAttesa)
        incerti = accettati;
      else
        rimasti = accettati;
      // With them, every recipient this transaction had not answered for yet (the limit's ones too).
      rimasti.insert(rimasti.end(), daInviare.begin() + static_cast<std::ptrdiff_t>(fatti), daInviare.end());
      const auto* smtp = dynamic_cast<const WSmtpException*>(&e);
      // A lasting refusal whose verdict was read counts the remaining recipients as refused.
      // Otherwise they are reported as still to be served, apart from those whose outcome is
      // unknown.
      if (smtp && smtp->Permanente() && !inAttesa) {
        for (const auto& d : rimasti) rifiutati.push_back(d + " (" + e.Messaggio() + ")");
        throw WSmtpParziale(std::move(rifiutati));
      }
      throw WSmtpIncompleto(std::move(rifiutati), std::move(rimasti), std::move(incerti), e.Messaggio());
    }
    consegnato = true;
    if (rinviati.empty()) break;
    daInviare = std::move(rinviati);
  }
  if (!rifiutati.empty()) throw WSmtpParziale(std::move(rifiutati));
}

// The failures listed are swallowed because the session is ending anyway. Comando may already have
// closed the client on a time-out; the final Chiudi is then harmless, and it also covers the case
// of no connection.
void WSmtpClient::QuitAsync(std::stop_token st) {
  if (conn_) {
    try {
      Comando("QUIT", st);
    } catch (const WErroreIO&) {
    } catch (const WSmtpException&) {
    } catch (const WTempoScaduto&) {
    } catch (const WAnnullato&) {
    } catch (const WOperazioneNonValida&) {
    }
  }
  Chiudi();
}
