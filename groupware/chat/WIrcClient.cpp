/*
 * Speaks the IRC line protocol over one connection. ConnettiAsync opens it, AccediAsync registers
 * the nick, and then LeggiAsync, EntraAsync and ScriviAsync can be used. Output passes through
 * InviaAsync, which checks the line and lets one writer in at a time; input passes through
 * LeggiRigaAsync, whose buffer has no lock, so one thread at a time may read. Messages that arrive
 * during registration wait in inAttesa_ until LeggiAsync hands them out. stato_ guards the nick
 * and the capabilities, which other threads may ask for.
 */
#include "groupware/chat/WIrcClient.h"

#include <algorithm>
#include <cstring>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WUtf16.h"

namespace velircclient {
namespace {

// UTF-8 byte count of a code point as the wire carries it.
size_t ByteDi(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

[[noreturn]] void NonConnesso() { throw WOperazioneNonValida("non connesso"); }

}  // namespace
}  // namespace velircclient

WIrcClient::~WIrcClient() { Dispose(); }

std::string WIrcClient::Nick() const {
  std::lock_guard lk(stato_);
  return nick_;
}

std::set<std::string> WIrcClient::Capacita() const {
  std::lock_guard lk(stato_);
  return capacita_;
}

void WIrcClient::Log(const std::string& riga) const {
  if (Registro) Registro(riga);
}

// The limit becomes a fixed instant covering the operations that follow together, not a fresh
// allowance for each read.
void WIrcClient::Scadenza(std::optional<std::chrono::milliseconds> limite) {
  if (!conn_) return;
  if (limite)
    conn_->ImpostaScadenza(WOrologioRete::now() + *limite);
  else
    conn_->ImpostaScadenza(std::nullopt);
}

void WIrcClient::Dispose() noexcept {
  // The flag is set before closing, and ConnettiAsync refuses once it is set. conn_ is closed but
  // not released here, so a reader on another thread still has an object to fail on.
  chiuso_.store(true);
  if (conn_) conn_->Chiudi();
}

void WIrcClient::ConnettiAsync(const std::string& host, int porta, int sicurezza, std::stop_token st) {
  if (chiuso_.load()) velircclient::NonConnesso();
  // Kept local until both the connection and TLS succeed: a failure leaves conn_ untouched. One
  // deadline covers the two steps together.
  auto conn = std::make_unique<WConnessione>();
  conn->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  conn->Connetti(host, porta, st);
  if (sicurezza != 2) conn->AvviaTls(host, ConvalidaTls, st);
  conn->ImpostaScadenza(std::nullopt);
  conn_ = std::move(conn);
  // Bytes left from an earlier connection must not be joined to the first line of this one.
  inizio_ = fine_ = 0;
  scarta_ = false;
}

bool WIrcClient::ParametroSicuro(std::string_view t) noexcept {
  // The explicit length is needed: built from the literal alone, the view would end before the NUL
  // character.
  return t.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool WIrcClient::DestinatarioSicuro(std::string_view t) noexcept {
  // A space would start another parameter, a comma would name a second target, and a leading colon
  // would mark the final parameter.
  return !t.empty() && t.find_first_of(std::string_view("\r\n\0 ,", 5)) == std::string_view::npos && t[0] != ':';
}

void WIrcClient::InviaAsync(const std::string& riga, std::stop_token st, const std::optional<std::string>& daRegistrare) {
  if (!Connesso()) velircclient::NonConnesso();
  // A line break inside the text would reach the server as a second command.
  if (!ParametroSicuro(riga)) throw WArgomentoNonValido("riga IRC con un a capo o un carattere nullo: non inviata");
  std::string byte = riga + "\r\n";
  {
    // Keeps each line whole when a PONG from the reading thread meets a message written by another
    // thread.
    std::lock_guard lk(scrittura_);
    conn_->Scrivi(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(byte.data()), byte.size()), st);
  }
  // The substitute text keeps passwords out of the log; callers pass it for PASS, AUTHENTICATE and
  // channel keys.
  Log("C: " + (daRegistrare ? *daRegistrare : riga));
}

// Unread bytes lie in buffer_ between inizio_ and fine_. A complete line is taken from there
// first, and the network is read only when no line feed is left, so one read can serve several
// calls.
WIrcMessaggio WIrcClient::LeggiRigaAsync(std::stop_token st) {
  if (!Connesso()) velircclient::NonConnesso();
  for (;;) {
    auto* lf = static_cast<uint8_t*>(std::memchr(buffer_.data() + inizio_, '\n', fine_ - inizio_));
    if (lf != nullptr) {
      size_t pos = static_cast<size_t>(lf - buffer_.data());
      size_t lunghezza = pos - inizio_;
      std::string_view byte(reinterpret_cast<const char*>(buffer_.data() + inizio_), lunghezza);
      inizio_ = pos + 1;
      if (scarta_) {
        // The tail of a line that did not fit: never parsed.
        scarta_ = false;
        continue;
      }
      if (!byte.empty() && byte.back() == '\r') byte.remove_suffix(1);
      std::string testo = Testo(byte);
      // -1 logs each line and a positive value counts down. Starting at 2, two lines are logged,
      // the third is replaced by one notice as the value goes to -2, and the following ones stay
      // silent until AccediAsync restores -1.
      if (daRegistrare_ == -1) {
        Log("S: " + testo);
      } else if (daRegistrare_ > 0) {
        --daRegistrare_;
        Log("S: " + testo);
      } else if (daRegistrare_ == 0) {
        daRegistrare_ = -2;
        Log("S: \u2026 (altre righe della registrazione non registrate)");
      }
      return WIrcMessaggio::Analizza(testo);
    }
    if (inizio_ > 0) {
      // Moves the partial line to the front, so the whole rest of the buffer is free for the next
      // read.
      std::memmove(buffer_.data(), buffer_.data() + inizio_, fine_ - inizio_);
      fine_ -= inizio_;
      inizio_ = 0;
    }
    // A full buffer without a line feed holds an oversized line. Its start is dropped and scarta_
    // makes the loop skip the rest up to the next line feed; otherwise the read below would get
    // zero bytes of room.
    if (fine_ == buffer_.size()) {
      fine_ = 0;
      scarta_ = true;
    }
    size_t n = conn_->Leggi(std::span<uint8_t>(buffer_.data() + fine_, buffer_.size() - fine_), st);
    if (n == 0) throw WErroreIO("connessione chiusa dal server");
    fine_ += n;
  }
}

WIrcMessaggio WIrcClient::LeggiAsync(std::stop_token st) {
  // Messages set aside during registration come before newer ones from the network, which keeps
  // the order of arrival.
  if (!inAttesa_.empty()) {
    WIrcMessaggio m = std::move(inAttesa_.front());
    inAttesa_.pop_front();
    return m;
  }
  for (;;) {
    WIrcMessaggio m = LeggiRigaAsync(st);
    if (m.Comando == "PING") {
      InviaAsync("PONG :" + m.Ultimo(), st);
      continue;
    }
    if (m.Comando.empty()) continue;
    return m;
  }
}

void WIrcClient::AccediAsync(const std::string& nick, const std::string& nomeReale,
                             const std::optional<std::string>& password, const std::optional<std::string>& utenteSasl,
                             const std::optional<std::string>& passwordSasl, std::stop_token st) {
  if (!Connesso()) velircclient::NonConnesso();
  if (!DestinatarioSicuro(nick)) throw WArgomentoNonValido("nick non valido: " + nick);
  if (!ParametroSicuro(nomeReale) || (password && !ParametroSicuro(*password)))
    throw WArgomentoNonValido("nome o password con un a capo: non inviati");
  // The destructor clears the deadline and restores full logging on each way out, exceptions
  // included.
  struct Ripristino {
    WIrcClient* c;
    ~Ripristino() {
      c->Scadenza(std::nullopt);
      c->daRegistrare_ = -1;
    }
  } ripristino{this};
  Scadenza(TempoLimite);
  daRegistrare_ = kRigheRegistrate;

  // Sent before NICK and USER so that the server holds back the welcome until "CAP END", leaving
  // time for SASL.
  InviaAsync("CAP LS 302", st);
  if (password && !password->empty()) InviaAsync("PASS " + *password, st, "PASS ***");
  {
    std::lock_guard lk(stato_);
    // Set before sending, because the answers to a refused nick build the next attempt from nick_.
    nick_ = nick;
  }
  InviaAsync("NICK " + nick, st);
  InviaAsync("USER " + nick + " 0 * :" + (nomeReale.empty() ? nick : nomeReale), st);

  std::set<std::string> offerte;
  bool negoziazioneFinita = false;
  bool conSasl = utenteSasl && !utenteSasl->empty() && passwordSasl.has_value();
  auto fineCap = [&] {
    InviaAsync("CAP END", st);
    negoziazioneFinita = true;
  };
  int nickProvati = 0;
  for (int righe = 0;; ++righe) {
    // A server that keeps sending lines without a welcome is cut off by this count, even before
    // the deadline.
    if (righe >= kRigheRegistrazione)
      throw WIrcException("il server non completa la registrazione: " + std::to_string(righe) +
                              " righe senza il benvenuto",
                          0);
    WIrcMessaggio m = LeggiRigaAsync(st);
    const std::string& c = m.Comando;
    if (c == "PING") {
      InviaAsync("PONG :" + m.Ultimo(), st);
      continue;
    }
    if (c == "ERROR")
      throw WIrcException(WTranslate::Formatta(WTranslate::T("IrcChiuso", "il server ha chiuso: {0}"), m.Ultimo()), 0);
    if (c == "CAP") {
      std::string sotto = m.Parametri.size() >= 2 ? WAscii::Maiuscolo(m.Parametri[1]) : "";
      if (sotto == "LS") {
        const std::string elenco = m.Ultimo();
        // Capabilities may carry a value: "sasl=PLAIN,EXTERNAL" is stored as "sasl".
        for (std::string_view p : WAscii::Parole(elenco)) offerte.insert(WAscii::Minuscolo(p.substr(0, p.find('='))));
        // An asterisk here announces that the list continues on another line, so the request waits
        // until the names are complete.
        if (m.Parametri.size() > 3 && m.Parametri[2] == "*") continue;
        std::vector<std::string> chiedi;
        if (offerte.count("server-time")) chiedi.emplace_back("server-time");
        if (conSasl && offerte.count("sasl")) chiedi.emplace_back("sasl");
        if (chiedi.empty()) {
          fineCap();
        } else {
          std::string riga = "CAP REQ :";
          for (size_t i = 0; i < chiedi.size(); ++i) riga += (i ? " " : "") + chiedi[i];
          InviaAsync(riga, st);
        }
      } else if (sotto == "ACK") {
        bool sasl = false;
        {
          std::lock_guard lk(stato_);
          const std::string elenco = m.Ultimo();
          for (std::string_view p : WAscii::Parole(elenco)) capacita_.insert(WAscii::Minuscolo(p));
          sasl = capacita_.count("sasl") > 0;
        }
        // After a granted "sasl" the negotiation stays open until 903 reports success; "CAP END"
        // at this point would finish registration without the login.
        if (conSasl && sasl)
          InviaAsync("AUTHENTICATE PLAIN", st);
        else
          fineCap();
      } else if (sotto == "NAK") {
        fineCap();
      }
      continue;
    }
    if (c == "AUTHENTICATE") {
      if (m.Ultimo() == "+" && conSasl) {
        // SASL PLAIN takes the authorisation identity, the login name and the password separated
        // by NULs; the same user fills the first two.
        std::string dati = *utenteSasl + std::string(1, '\0') + *utenteSasl + std::string(1, '\0') + *passwordSasl;
        std::string b64 = CodificaBase64(dati);
        // At most 400 bytes per line; a last chunk of exactly 400 is followed by "+".
        size_t i = 0;
        // A 400-byte text goes out as one full line and then "+"; a 500-byte one as 400 and 100,
        // where the short line itself marks the end.
        do {
          std::string pezzo = b64.substr(i, kPezzo);
          InviaAsync("AUTHENTICATE " + pezzo, st, "AUTHENTICATE ***");
          i += kPezzo;
          if (pezzo.size() == kPezzo && i >= b64.size()) InviaAsync("AUTHENTICATE +", st);
        } while (i < b64.size());
      }
      continue;
    }
    switch (m.Numero()) {
      case 1: {
        std::lock_guard lk(stato_);
        // The server has the last word on the nick, for instance after shortening it.
        if (!m.Parametri.empty()) nick_ = m.Parametri[0];
      }
        // Reached when the server sent the welcome without completing the capability exchange.
        if (!negoziazioneFinita) InviaAsync("CAP END", st);
        return;
      case 432: {
        std::string attuale = Nick();
        // An underscore may not cure an invalid nick, so two are the limit: "ada" and "ada_" are
        // refused and retried, and a refusal of "ada__" throws, unless kNickProvati ends the
        // attempts sooner.
        if (attuale.size() > 1 && attuale.size() >= 2 && attuale.compare(attuale.size() - 2, 2, "__") == 0)
          throw WIrcException(
              WTranslate::Formatta(WTranslate::T("IrcNickNonAccettato", "nick non accettato: {0}"), m.Ultimo()), 432);
      }
        [[fallthrough]];
      case 433:
      case 436: {
        if (++nickProvati > kNickProvati)
          throw WIrcException(WTranslate::Formatta(WTranslate::T("IrcNickInUso", "nick già in uso: {0}"), m.Ultimo()),
                              m.Numero());
        std::string nuovo;
        {
          std::lock_guard lk(stato_);
          nick_ += "_";
          nuovo = nick_;
        }
        InviaAsync("NICK " + nuovo, st);
        break;
      }
      case 464:
        throw WIrcException(
            WTranslate::Formatta(WTranslate::T("IrcPasswordSbagliata", "password del server sbagliata: {0}"),
                                 m.Ultimo()),
            464);
      case 465:
        throw WIrcException(
            WTranslate::Formatta(WTranslate::T("IrcAccessoVietato", "accesso vietato dal server: {0}"), m.Ultimo()),
            465);
      case 902:
      case 904:
      case 905:
        throw WIrcException(
            WTranslate::Formatta(WTranslate::T("IrcSaslRifiutato", "accesso SASL rifiutato: {0}"), m.Ultimo()),
            m.Numero());
      case 903: fineCap(); break;
      default:
        // Only these commands are kept for LeggiAsync, up to kTenuti; beyond that, and for other
        // commands, the line is dropped.
        if ((c == "PRIVMSG" || c == "NOTICE" || c == "JOIN") && inAttesa_.size() < kTenuti)
          inAttesa_.push_back(std::move(m));
    }
  }
}

void WIrcClient::EntraAsync(const std::string& canale, const std::optional<std::string>& chiave, std::stop_token st) {
  if (!DestinatarioSicuro(canale)) throw WArgomentoNonValido("nome di canale non valido: " + canale);
  if (chiave && !chiave->empty()) {
    if (!DestinatarioSicuro(*chiave)) throw WArgomentoNonValido("chiave di canale non valida");
    InviaAsync("JOIN " + canale + " " + *chiave, st, "JOIN " + canale + " ***");
  } else {
    InviaAsync("JOIN " + canale, st);
  }
}

// Splits at CR, LF or the pair CR LF taken as one break. The last part is added even when empty:
// "a\r\nb\n" gives "a", "b" and "", and an empty text gives one empty line.
std::vector<std::string> WIrcClient::Righe(std::string_view testo) {
  std::vector<std::string> r;
  size_t inizio = 0;
  for (size_t i = 0; i < testo.size(); ++i) {
    if (testo[i] != '\r' && testo[i] != '\n') continue;
    r.emplace_back(testo.substr(inizio, i - inizio));
    if (testo[i] == '\r' && i + 1 < testo.size() && testo[i + 1] == '\n') ++i;
    inizio = i + 1;
  }
  r.emplace_back(testo.substr(inizio));
  return r;
}

void WIrcClient::ScriviAsync(const std::string& destinatario, const std::string& testo, std::stop_token st) {
  if (!DestinatarioSicuro(destinatario)) throw WArgomentoNonValido("destinatario IRC non valido: " + destinatario);
  std::string pulito = WUtf16::Ripulisci(testo);
  // A NUL would end the line on many servers: it never leaves the client.
  pulito.erase(std::remove(pulito.begin(), pulito.end(), '\0'), pulito.end());
  for (std::string riga : Righe(pulito)) {
    // PRIVMSG needs some text, so a blank line travels as one space.
    if (riga.empty()) riga = " ";
    for (const std::string& pezzo : Pezzi(riga, kPezzo)) InviaAsync("PRIVMSG " + destinatario + " :" + pezzo, st);
  }
}

void WIrcClient::SalutaAsync(const std::string& testo, std::stop_token st) {
  try {
    std::string t = testo;
    // InviaAsync would refuse the line for these characters; a farewell is better sent with spaces
    // in their place.
    std::replace_if(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    InviaAsync("QUIT :" + t, st);
  } catch (const WErroreIO&) {
  } catch (const WErroreRete&) {
  } catch (const WOperazioneNonValida&) {
  }
}

void WIrcClient::EsciDalServerAsync(const std::string& testo, std::stop_token st, std::chrono::milliseconds attesa) {
  SalutaAsync(testo, st);
  if (Connesso()) {
    try {
      Scadenza(attesa);
      // Reads and discards until the server closes or the deadline passes; the exception is the
      // way out. Closing straight after QUIT could cut the line off before it is delivered.
      for (;;) LeggiRigaAsync(st);
    } catch (const WErrore&) {
    }
  }
  Dispose();
}

// Cuts the text into pieces of at most `massimo` UTF-8 bytes without splitting a character. With
// 8, "uno due tre" gives "uno due" and "tre".
std::vector<std::string> WIrcClient::Pezzi(std::string_view testo, size_t massimo) {
  std::vector<std::string> pezzi;
  std::string resto(testo);
  for (;;) {
    size_t totale = 0;
    {
      size_t p = 0;
      while (p < resto.size()) totale += velircclient::ByteDi(WUtf16::Prossimo(resto, p));
    }
    if (totale <= massimo) break;
    // Walk the code points: how many UTF-16 units (and bytes) fit, and where the last space is.
    size_t byte = 0, unita = 0, p = 0;
    size_t ultimoSpazioUnita = std::string::npos, ultimoSpazioByte = 0;
    while (p < resto.size()) {
      size_t q = p;
      char32_t cp = WUtf16::Prossimo(resto, q);
      size_t b = velircclient::ByteDi(cp);
      if (byte + b > massimo) break;
      if (cp == U' ') {
        ultimoSpazioUnita = unita;
        ultimoSpazioByte = p;
      }
      byte += b;
      unita += cp >= 0x10000 ? 2 : 1;
      p = q;
    }
    size_t taglio;
    // A space is used for the cut only when it lies past the middle of what fits. With a maximum
    // of 6, "a bcdefghij" has its space too early and is cut as "a bcde" and "fghij", which avoids
    // very short pieces.
    if (ultimoSpazioUnita != std::string::npos && ultimoSpazioUnita > unita / 2)
      taglio = ultimoSpazioByte;
    else
      taglio = p;
    pezzi.push_back(WUtf16::Ripulisci(std::string_view(resto).substr(0, taglio)));
    // The spaces at the cut are dropped, so the next piece starts with a word.
    size_t dopo = taglio;
    while (dopo < resto.size() && resto[dopo] == ' ') ++dopo;
    resto.erase(0, dopo);
    if (taglio == 0 && dopo == 0) break;  // a maximum too small for one character
  }
  // Text that ended in spaces at the last cut leaves nothing over, and no empty piece is added; an
  // empty input still returns one empty piece.
  if (!pezzi.empty() && resto.empty()) return pezzi;
  pezzi.push_back(resto);
  return pezzi;
}

// Bytes that are not valid UTF-8 are read as Latin-1, each becoming the code point of the same
// value: 0xE8 becomes "è". That takes at most two bytes per character, hence the doubled reserve.
std::string WIrcClient::Testo(std::string_view byte) {
  if (WUtf16::Valido(byte)) return std::string(byte);
  std::string r;
  r.reserve(byte.size() * 2);
  for (unsigned char c : byte) WUtf16::Aggiungi(r, c);
  return r;
}
