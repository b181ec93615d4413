/*
 * Carries the IMAP conversation over one connection: opening it, securing it, signing in and
 * running commands to their tagged completion. A command travels as parts from ComandoAsync to
 * InviaAsync, which takes a Turno and sets the deadline, then to Scambio, which writes the parts
 * and gathers the responses. The stato_ mutex covers the session, the capabilities and the
 * selected folder for short moments, while the one-slot semaphore is held for a whole exchange.
 * Connecting must precede sign-in, and sign-in reads the capabilities again because they may
 * change with it.
 */
#include "mail/protocols/imap/WImapClient.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"
#include "net/conn/WXOAuth2.h"

namespace {

// Bytes that came in clear text after the STARTTLS answer, before our ClientHello: someone on the
// path injected them to be read as if they came over TLS.
std::string Iniettati() {
  return WTranslate::T("ImapIniettati", "dati inattesi prima di STARTTLS: connessione non sicura, interrotta");
}

// The span only points into the text, so the text must outlive it; ScriviRigaAsync keeps its line
// in a local variable for this.
std::span<const uint8_t> Byte(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Protocol log lines from the server are cut at 300 characters.
constexpr size_t kRigaRegistro = 300;

}  // namespace

WImapClient::WImapClient() = default;

WImapClient::~WImapClient() { Chiudi(); }

void WImapClient::Chiudi() noexcept {
  // The session is taken out under the lock but closed after it is released, so closing does not
  // hold up threads that read the state. An exchange under way keeps its own shared pointer, so
  // its reader is not destroyed beneath it. A repeated call finds nothing to close.
  std::shared_ptr<Sessione> s;
  {
    std::lock_guard l(stato_);
    s = std::move(sessione_);
    sessione_.reset();
    selezionata_.reset();
  }
  if (s && s->connessione) s->connessione->Chiudi();
}

bool WImapClient::Connesso() const {
  std::lock_guard l(stato_);
  // Tells only that a session is stored; the connection itself is not probed, so a drop may show
  // up only at the next exchange.
  return sessione_ != nullptr;
}

std::optional<WImapStatoCartella> WImapClient::Selezionata() const {
  std::lock_guard l(stato_);
  return selezionata_;
}

bool WImapClient::HaCapacita(std::string_view nome) const {
  std::lock_guard l(stato_);
  for (const auto& c : capacita_)
    if (WAscii::Uguali(c, nome)) return true;
  return false;
}

std::vector<std::string> WImapClient::Capacita() const {
  std::lock_guard l(stato_);
  return capacita_;
}

std::shared_ptr<WImapClient::Sessione> WImapClient::SessioneCorrente() const {
  std::lock_guard l(stato_);
  if (!sessione_ || !sessione_->lettore) throw WOperazioneNonValida("non connesso");
  return sessione_;
}

void WImapClient::Acquisisci(std::stop_token st) {
  std::unique_lock l(semaforoM_);
  // The wait gives false only when a stop was requested and the slot is still taken, so a token
  // already stopped still gets a free slot. TempoLimite does not bound this wait.
  if (!semaforoCv_.wait(l, st, [&] { return !occupato_; })) throw WAnnullato("operazione annullata");
  occupato_ = true;
}

void WImapClient::Rilascia() {
  {
    std::lock_guard l(semaforoM_);
    occupato_ = false;
  }
  // One slot was freed, so waking one waiter is enough; the mutex is already released, so the
  // waiter does not block on it.
  semaforoCv_.notify_one();
}

WImapClient::Turno::Turno(WImapClient& client, std::stop_token st) : client_(client) {
  client.SessioneCorrente();  // fail at once when not connected, without waiting for our turn
  client.Acquisisci(st);
  try {
    // The connection may have been closed or replaced while we waited.
    sessione_ = client.SessioneCorrente();
  } catch (...) {
    // A destructor does not run for an object whose constructor threw, so each failure after
    // Acquisisci must give the slot back by hand; otherwise later commands would wait for it
    // forever.
    client.Rilascia();
    throw;
  }
  if (sessione_->connessione->Chiusa()) {
    Libera();
    throw WOperazioneNonValida("non connesso");
  }
}

WImapClient::Turno::~Turno() { Libera(); }

void WImapClient::Turno::Libera() {
  // The deadline is lifted while the slot is still ours. Done after Rilascia, it could wipe the
  // deadline the next exchange has just set.
  sessione_->connessione->ImpostaScadenza(std::nullopt);
  client_.Rilascia();
}

void WImapClient::Fallimento(std::stop_token st, bool annullabile) {
  try {
    // Raises the exception being handled once more to sort it by type. Called outside a catch
    // block, this would end the program.
    throw;
  } catch (const WTempoScaduto&) {
    if (!annullabile || !st.stop_requested()) throw Scaduto();
    Chiudi();
    throw WAnnullato("operazione annullata");
  } catch (...) {
    Chiudi();
    throw;
  }
}

// Pads to four digits but does not wrap: A0001, then A9999, then A10000.
std::string WImapClient::NuovoTag() { return fmt::format("A{:04d}", ++tag_); }

void WImapClient::Registra(const std::string& riga) const {
  if (Registro) Registro(riga);
}

WTempoScaduto WImapClient::Scaduto() {
  Chiudi();
  double secondi = std::chrono::duration<double>(TempoLimite).count();
  return WTempoScaduto(fmt::format("il server IMAP non risponde da {} s", secondi));
}

WImapRisposta WImapClient::LeggiRispostaAsync(Sessione& s, std::stop_token st) {
  const WImapLimiti& limiti = s.lettore->Limiti();
  // A negative structure limit is raised to 0 before the cast, since as a size_t it would become a
  // huge number and lift the limit.
  WImapRisposta r(s.lettore->LeggiConLiteralAsync(st), limiti.ProfonditaMassima,
                  static_cast<size_t>(std::max<int64_t>(limiti.StrutturaMassima, 0)));
  if (Registro) {
    if (WUtf16::Lunghezza(r.Riga) > kRigaRegistro)
      Registra("S: " + std::string(WUtf16::Taglia(r.Riga, kRigaRegistro)) + "...");
    else
      Registra("S: " + r.Riga);
  }
  return r;
}

void WImapClient::Scrivi(Sessione& s, std::span<const uint8_t> dati, std::stop_token st) {
  s.connessione->Scrivi(dati, st);
}

void WImapClient::ScriviRigaAsync(Sessione& s, const std::string& testo, std::stop_token st, bool registra) {
  if (registra) Registra("C: " + testo);
  // Text and line end go out in one write. An empty text sends a bare line end, which Scambio uses
  // to close a command after a literal and to answer an unexpected continuation.
  std::string riga = testo + "\r\n";
  Scrivi(s, Byte(riga), st);
}

WImapParte WImapClient::Quota(std::string_view testo) {
  // Text such as a"b becomes "a\"b" and an empty text becomes "", while a single byte outside 32
  // to 126 makes the whole text a literal, which needs no escaping because its length is
  // announced.
  bool stampabile = true;
  for (unsigned char c : testo)
    if (c < 32 || c > 126) {
      stampabile = false;
      break;
    }
  if (!stampabile) return std::vector<uint8_t>(testo.begin(), testo.end());
  std::string r = "\"";
  for (char c : testo) {
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

WImapEsito WImapClient::Esito(const WImapRisposta& r, const std::string& tag) {
  WImapEsito e;
  // Meant for a command cut short: a reply with another tag says nothing about this command's
  // outcome, so it counts as BAD.
  e.Stato = r.Tag == tag ? r.Stato() : "BAD";
  e.Testo = r.Riga;
  return e;
}

WImapEsito WImapClient::Scambio(Sessione& s, std::vector<WImapParte>& parti, std::stop_token st,
                                const Consumatore* consuma) {
  std::string tag = NuovoTag();
  std::optional<std::string> testoRegistro;
  bool logout = false;
  for (const auto& p : parti) {
    if (const auto* m = std::get_if<WImapMascherato>(&p); m && !testoRegistro) testoRegistro = m->Testo;
    // After LOGOUT a BYE is the expected answer; for other commands it ends the exchange as a
    // failure.
    if (const auto* t = std::get_if<std::string>(&p); t && *t == "LOGOUT") logout = true;
  }

  // A reply other than the continuation request ends the command. When it is not this command's
  // completion, the completion is still to come: the connection is out of step and is closed.
  auto interrotto = [&](const WImapRisposta& r) {
    if (r.Tag != tag) Chiudi();
    return Esito(r, tag);
  };

  // A masked command is logged once, as its mask: the lines that announce literals would show the
  // credentials' lengths, and any quoted ones among them.
  const bool registra = !testoRegistro;
  if (testoRegistro) Registra("C: " + tag + " " + *testoRegistro);

  // Text parts pile up in riga until something forces a send. LOGIN, a quoted "u1" and a 6-byte
  // literal give A0001 LOGIN "u1" {6}, a wait for "+", the 6 bytes, and then the bare line end
  // sent after the loop.
  std::string riga = tag;
  bool continuazioneUltima = false;
  for (auto& p : parti) {
    if (std::holds_alternative<WImapMascherato>(p)) continue;
    if (const auto* t = std::get_if<std::string>(&p)) {
      riga += ' ';
      riga += *t;
      continuazioneUltima = false;
      continue;
    }
    if (const auto* d = std::get_if<WImapDopoContinuazione>(&p)) {
      ScriviRigaAsync(s, riga, st, registra);
      riga.clear();
      WImapRisposta r = LeggiRispostaAsync(s, st);
      // The text may go out only once the server has asked for it. It is left out of the log even
      // when the command has no mask.
      if (r.Tag != "+") return interrotto(r);
      ScriviRigaAsync(s, d->Testo, st, false);
      continuazioneUltima = true;
      continue;
    }
    std::span<const uint8_t> dati;
    if (const auto* v = std::get_if<std::vector<uint8_t>>(&p))
      dati = *v;
    else
      dati = std::get<std::span<const uint8_t>>(p);
    riga += " {" + std::to_string(dati.size()) + "}";
    ScriviRigaAsync(s, riga, st, registra);
    WImapRisposta r = LeggiRispostaAsync(s, st);
    if (r.Tag != "+") return interrotto(r);
    Scrivi(s, dati, st);
    riga.clear();
    continuazioneUltima = false;
  }
  // A line sent after a continuation has already ended the command, and another line end would
  // reach the server as an extra empty line. After a literal, riga is empty but the line end is
  // still owed.
  if (!continuazioneUltima) ScriviRigaAsync(s, riga, st, registra && !riga.empty());

  WImapEsito esito;
  size_t memoria = 0;
  const auto comandoMassimo = static_cast<size_t>(std::max<int64_t>(s.lettore->Limiti().ComandoMassimo, 0));
  for (;;) {
    WImapRisposta r = LeggiRispostaAsync(s, st);
    if (r.Tag == tag) {
      esito.Stato = r.Stato();
      esito.Testo = r.Testo();
      esito.Codice = r.Codice();
      return esito;
    }
    if (r.Tag == "+") {
      // A continuation nobody waits for: a server reporting a SASL error waits for our answer.
      ScriviRigaAsync(s, "", st, true);
      continue;
    }
    if (r.Stato() == "BYE" && !logout) {
      // The server is going away; whatever it still sends must not reach the next command.
      Chiudi();
      throw WImapException(WTranslate::T("ImapConnessioneChiusa", "il server ha chiuso la connessione"), r.Riga);
    }
    // Responses a handler takes still count: the limit bounds what the server sends for one command
    // the same way whether or not its responses are kept.
    memoria += r.Memoria;
    // This failure passes through Fallimento, which closes the client, so the unread rest of the
    // reply cannot be taken for the next command's.
    if (memoria > comandoMassimo)
      throw WErroreIO(WTranslate::Formatta(
          WTranslate::T("ImapComandoTroppoGrande", "risposte IMAP a un comando oltre {0} byte in memoria"),
          std::to_string(comandoMassimo)));
    if (consuma && (*consuma)(r)) continue;
    // The list's own slots count too; while it grows, its old slots are still held.
    if (esito.Risposte.size() == esito.Risposte.capacity())
      memoria += std::max<size_t>(esito.Risposte.capacity() * 2, 1) * sizeof(WImapRisposta);
    // Checked again before the push, so that growth is refused before it is allocated. With 4
    // responses filling a capacity of 4, the step above adds 8 slots.
    if (memoria > comandoMassimo)
      throw WErroreIO(WTranslate::Formatta(
          WTranslate::T("ImapComandoTroppoGrande", "risposte IMAP a un comando oltre {0} byte in memoria"),
          std::to_string(comandoMassimo)));
    esito.Risposte.push_back(std::move(r));
  }
}

WImapEsito WImapClient::InviaAsync(std::vector<WImapParte> parti, std::stop_token st) {
  return InviaAsync(parti, st, nullptr);
}

WImapEsito WImapClient::InviaAsync(std::vector<WImapParte>& parti, std::stop_token st, const Consumatore* consuma) {
  // A line end inside a text part would start a command of its own on the wire.
  for (const auto& p : parti) {
    std::string_view t;
    if (const auto* a = std::get_if<std::string>(&p)) t = *a;
    else if (const auto* d = std::get_if<WImapDopoContinuazione>(&p)) t = d->Testo;
    // The explicit length 3 keeps the null character in the search set; without it the set would
    // end after the line feed. Literals are not searched, since their announced length lets them
    // hold any byte.
    if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      throw WArgomentoNonValido("comando IMAP non valido: un argomento contiene un a capo o un carattere nullo");
  }
  // Arguments are checked before this point, so a bad one does not wait for a turn. The deadline
  // is set after it, so time spent queueing does not count against the exchange.
  Turno turno(*this, st);
  const auto& s = turno.Corrente();
  // The limit bounds the whole exchange: a server trickling its reply does not renew it.
  s->connessione->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  try {
    return Scambio(*s, parti, st, consuma);
  } catch (const WImapException&) {
    // A protocol failure passes on unchanged; for a BYE, Scambio has already closed the client.
    throw;
  } catch (...) {
    Fallimento(st);
  }
}

WImapEsito WImapClient::ComandoAsync(std::stop_token st, std::vector<WImapParte> parti) {
  return ComandoAsync(st, std::move(parti), Consumatore());
}

WImapEsito WImapClient::ComandoAsync(std::stop_token st, std::vector<WImapParte> parti, const Consumatore& consuma) {
  WImapEsito e = InviaAsync(parti, st, consuma ? &consuma : nullptr);
  // The exchange is complete and its turn given back by now, so a NO or BAD does not by itself
  // close the client.
  if (e.Stato != "OK")
    throw WImapException(
        WTranslate::Formatta(WTranslate::T("ImapRisposta", "il server ha risposto {0}"), e.Stato + ": " + e.Testo),
        e.Stato + " " + e.Testo);
  return e;
}

void WImapClient::LeggiCapacita(const std::optional<std::string>& codice) {
  if (!codice || codice->size() <= 10 || !WAscii::IniziaCon(*codice, "CAPABILITY ")) return;
  std::vector<std::string> nuove;
  // Names start after the 11 characters of the prefix: "CAPABILITY IMAP4rev1 IDLE" gives IMAP4rev1
  // and IDLE, and doubled blanks add nothing. The list is built outside the lock and replaces the
  // old one whole.
  size_t i = 11;
  while (i < codice->size()) {
    size_t j = codice->find(' ', i);
    if (j == std::string::npos) j = codice->size();
    if (j > i) nuove.push_back(codice->substr(i, j - i));
    i = j + 1;
  }
  std::lock_guard l(stato_);
  capacita_ = std::move(nuove);
}

void WImapClient::CapabilityAsync(std::stop_token st) {
  WImapEsito e = ComandoAsync(st, {std::string("CAPABILITY")});
  std::vector<std::string> nuove;
  for (const auto& r : e.Risposte) {
    if (r.Stato() != "CAPABILITY") continue;
    // Part 0 is the word CAPABILITY itself, so the names start at 1.
    for (size_t i = 1; i < r.Parti.size(); ++i) nuove.push_back(r.Parti[i].Testo);
  }
  std::lock_guard l(stato_);
  capacita_ = std::move(nuove);
}

void WImapClient::ConnettiAsync(const std::string& host, int32_t porta, WImapSicurezza sicurezza,
                                std::stop_token st) {
  int valore = static_cast<int>(sicurezza);
  if (valore < 0 || valore > 2)
    throw WArgomentoNonValido("sicurezza della connessione IMAP non valida: " + std::to_string(valore));
  Chiudi();
  {
    // What a previous server announced says nothing about this connection.
    std::lock_guard l(stato_);
    capacita_.clear();
  }
  auto conn = std::make_shared<WConnessione>();
  auto sessione = std::make_shared<Sessione>();
  sessione->connessione = conn;
  try {
    conn->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
    conn->Connetti(host, porta, st);
    if (sicurezza == WImapSicurezza::Tls) conn->AvviaTls(host, ConvalidaCertificato, st);
    sessione->lettore = std::make_unique<WImapLettore>(*conn, Limiti);
    {
      std::lock_guard l(stato_);
      // Stored before the greeting is read, so that Chiudi from another thread can break off a
      // server that stays silent.
      sessione_ = sessione;
    }
    WImapRisposta saluto = LeggiRispostaAsync(*sessione, st);
    if (saluto.Stato() == "BYE")
      throw WImapException(WTranslate::T("ImapConnessioneRifiutata", "il server ha rifiutato la connessione"),
                           saluto.Riga);
    // A greeting may carry the capabilities in its code, which saves the CAPABILITY command at the
    // end.
    LeggiCapacita(saluto.Codice());
    conn->ImpostaScadenza(std::nullopt);
  } catch (...) {
    Fallimento(st);
  }

  if (sicurezza == WImapSicurezza::StartTls) {
    try {
      if (Capacita().empty()) CapabilityAsync(st);
      // Without STARTTLS the caller must not go on to send a password in clear text: closed.
      if (!HaCapacita("STARTTLS"))
        throw WImapException(WTranslate::T("ImapSenzaStartTls", "il server non offre STARTTLS"));
      ComandoAsync(st, {std::string("STARTTLS")});
      if (sessione->lettore->InAttesa() > 0) throw WImapException(Iniettati());
      // The turn of the STARTTLS command lifted its deadline on leaving, so the handshake needs
      // one of its own.
      conn->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
      try {
        conn->AvviaTls(host, ConvalidaCertificato, st);
      } catch (const WErroreIO& e) {
        // Bytes that arrived in a later packet, still before our ClientHello.
        if (e.Messaggio().find("dati inattesi") != std::string::npos) throw WImapException(Iniettati());
        throw;
      }
      conn->ImpostaScadenza(std::nullopt);
      // A fresh reader carries over nothing buffered in clear text. The capabilities are emptied
      // too, because those announced before TLS could have been altered on the way; the last line
      // of the method asks for them again.
      auto nuova = std::make_shared<Sessione>();
      nuova->connessione = conn;
      nuova->lettore = std::make_unique<WImapLettore>(*conn, Limiti);
      std::lock_guard l(stato_);
      sessione_ = nuova;
      capacita_.clear();
    } catch (...) {
      Fallimento(st);
    }
  }
  if (Capacita().empty()) CapabilityAsync(st);
}

void WImapClient::DopoAutenticazione(const WImapEsito& esito, std::stop_token st) {
  if (esito.Codice && esito.Codice->size() > 10 && WAscii::IniziaCon(*esito.Codice, "CAPABILITY "))
    LeggiCapacita(esito.Codice);
  else
    CapabilityAsync(st);
}

void WImapClient::LoginAsync(const std::string& utente, const std::string& password, std::stop_token st) {
  // Checked before the command is built, so the password is not sent to a server that has
  // announced it will refuse it.
  if (HaCapacita("LOGINDISABLED"))
    throw WImapException(
        WTranslate::T("ImapLoginSenzaTls", "il server non accetta LOGIN su questa connessione (serve TLS)"));
  // The mask has no effect on the wire and makes the log show LOGIN *** in place of the name and
  // password.
  WImapEsito e = ComandoAsync(st, {WImapMascherato{"LOGIN ***"}, std::string("LOGIN"), Quota(utente), Quota(password)});
  DopoAutenticazione(e, st);
}

void WImapClient::AutenticaXOAuth2Async(const std::string& utente, const std::string& tokenAccesso,
                                        std::stop_token st) {
  std::string iniziale = XOAuth2(utente, tokenAccesso);
  std::vector<WImapParte> parti{WImapMascherato{"AUTHENTICATE XOAUTH2 ***"}, std::string("AUTHENTICATE"),
                                std::string("XOAUTH2")};
  // With SASL-IR the initial response rides on the command line and saves a round trip; otherwise
  // it waits for the server's continuation request.
  if (HaCapacita("SASL-IR"))
    parti.emplace_back(std::move(iniziale));
  else
    parti.emplace_back(WImapDopoContinuazione{std::move(iniziale)});
  WImapEsito e = ComandoAsync(st, std::move(parti));
  DopoAutenticazione(e, st);
}

void WImapClient::LogoutAsync(std::stop_token st) {
  struct Fine {
    WImapClient* c;
    ~Fine() { c->Chiudi(); }
  } fine{this};
  // The guard above is declared first, so the client is closed on each way out, this early return
  // and the rethrow below included.
  if (!Connesso()) return;
  try {
    ComandoAsync(st, {std::string("LOGOUT")});
  } catch (const WImapException&) {
  } catch (const WErrore& e) {
    // The connection is going away anyway: its failures do not matter; the caller's
    // cancellation does.
    switch (e.Tipo()) {
      case WTipoErrore::IO:
      case WTipoErrore::Rete:
      case WTipoErrore::TempoScaduto:
      case WTipoErrore::OperazioneNonValida:
        break;
      // Kinds not listed above, such as an invalid argument or a cancellation, go on to the caller
      // after the guard has closed the client.
      default:
        throw;
    }
  }
}
