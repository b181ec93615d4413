/*
 * Runs one XMPP connection from the client's side: connect, encrypt, sign in, then exchange
 * stanzas. Incoming bytes collect in one buffer; WXmppCornice finds where each top-level piece
 * ends, and StanzaAsync cuts that piece out, parses it and hands the element to whichever method
 * is waiting. The sign-in steps, RichiestaAsync, LeggiAsync and EsciDalServerAsync all pull from
 * that same buffer, so they must not run at the same time. Outgoing text goes through
 * ScriviTestoAsync, which takes the write lock, while a second lock guards the address, mechanism
 * and roster that other threads may read.
 */
#include "groupware/chat/WXmppClient.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WUtf16.h"
#include "groupware/chat/VelChatTempo.h"
#include "groupware/chat/VelChatTesto.h"

namespace velxmppclient {
namespace {

// These namespaces are compared as exact strings with those of the parsed elements, so a single
// changed character would make an offered feature or a reply go unrecognised.
constexpr std::string_view kFlussi = "http://etherx.jabber.org/streams";
constexpr std::string_view kSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr std::string_view kTls = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr std::string_view kSessione = "urn:ietf:params:xml:ns:xmpp-session";
constexpr std::string_view kCarbons = "urn:xmpp:carbons:2";
constexpr std::string_view kInoltro = "urn:xmpp:forward:0";
constexpr std::string_view kRitardo = "urn:xmpp:delay";
constexpr std::string_view kPing = "urn:xmpp:ping";
constexpr std::string_view kClient = "jabber:client";
constexpr int64_t kIterazioniMassime = 1000000;

bool Spazio(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool Inizia(std::string_view dati, size_t pos, std::string_view t) {
  return pos + t.size() <= dati.size() && dati.compare(pos, t.size(), t) == 0;
}

// True when the bytes from pos are a proper beginning of t (more bytes may complete it).
bool InizioDi(std::string_view dati, size_t pos, std::string_view t) {
  // Needs pos <= dati.size(), otherwise the subtraction wraps. With "<![CD" at pos, resto is 5 and
  // the five bytes match the start of "<![CDATA[", so the answer is true; a complete match gives
  // false.
  size_t resto = dati.size() - pos;
  return resto < t.size() && dati.compare(pos, resto, t.substr(0, resto)) == 0;
}

// Accepts a null element, so lookups can be chained (carbon, then forwarded, then message) without
// a check at each step.
const WXmlElemento* FiglioNs(const WXmlElemento* e, std::string_view nome, std::string_view ns) {
  return e ? e->FiglioNs(nome, ns) : nullptr;
}

const WXmlElemento* CercaNs(const WXmlElemento& e, std::string_view nome, std::string_view ns) { return e.CercaNs(nome, ns); }

std::vector<uint8_t> Byte(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Digest(std::string_view hash, std::span<const uint8_t> dati) {
  const EVP_MD* md = hash == "SHA256" ? EVP_sha256() : EVP_sha1();
  // The buffer starts at the largest digest size and is cut to the n bytes really written: 32 for
  // SHA-256, 20 for SHA-1.
  std::vector<uint8_t> r(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(dati.data(), dati.size(), r.data(), &n, md, nullptr) != 1) throw WErrore("SHA non riuscito");
  r.resize(n);
  return r;
}

// The error condition is the name of the first child of <error>, for example
// "service-unavailable"; an answer without one gives the fixed word "errore".
std::string ErroreCondizione(const WXmlElemento& iq) {
  const WXmlElemento* errore = iq.Figlio("error");
  if (errore && !errore->Figli.empty()) return errore->Figli.front()->Nome;
  return "errore";
}

std::string TestoRifilato(const WXmlElemento& e) { return VelChatTesto::Rifila(e.Testo); }

}  // namespace
}  // namespace velxmppclient

// ---------------------------------------------------------------- framing

WXmppPezzo WXmppCornice::Trova(std::string_view dati) {
  using velxmppclient::Inizia;
  using velxmppclient::InizioDi;
  // Every finished piece resets the scanner, because all its positions count from the first
  // unconsumed byte. The caller must therefore drop exactly Fine bytes before the next call, as
  // StanzaAsync does.
  auto finito = [this](size_t fine, bool salta, bool fineFlusso) {
    Azzera();
    return WXmppPezzo{fine, salta, fineFlusso};
  };
  if (!iniziato_) {
    // White space between stanzas is returned as a piece of its own to skip, so that an element
    // always starts at offset 0.
    size_t i = 0;
    while (i < dati.size() && velxmppclient::Spazio(dati[i])) ++i;
    if (i > 0) return finito(i, true, false);
    if (dati.empty()) return {};
    // A stray text byte comes back as a one-byte piece that is not marked to skip; StanzaAsync
    // parses it and moves on when it holds no element.
    if (dati[0] != '<') return finito(1, false, false);
    iniziato_ = true;
  }
  for (;;) {
    if (dentro_ == Dentro::Niente) {
      size_t lt = dati.find('<', pos_);
      if (lt == std::string_view::npos) {
        // Everything so far is text inside an open element, so the next call need only look at new
        // bytes.
        pos_ = dati.size();
        return {};
      }
      pos_ = lt;
      // The byte after "<" decides the kind of construct. pos_ stays on the "<", so the next call
      // examines it again once more bytes are there.
      if (dati.size() - pos_ < 2) return {};
      if (dati[pos_ + 1] == '?') {
        dentro_ = Dentro::Marcatura;
        cerca_ = pos_ + 2;
        // For markup, virgolette_ holds no quote but the kind of construct: '?' for a declaration,
        // '-' for a comment, '[' for CDATA. It selects the terminator below and must go back to 0
        // before the next tag is scanned.
        virgolette_ = '?';
      } else if (dati[pos_ + 1] == '!') {
        if (Inizia(dati, pos_, "<!--")) {
          dentro_ = Dentro::Marcatura;
          // The search starts after the opener, so the dashes of "<!--" cannot count as part of
          // the closing "-->".
          cerca_ = pos_ + 4;
          virgolette_ = '-';
        } else if (Inizia(dati, pos_, "<![CDATA[")) {
          dentro_ = Dentro::Marcatura;
          cerca_ = pos_ + 9;
          virgolette_ = '[';
        } else if (InizioDi(dati, pos_, "<!--") || InizioDi(dati, pos_, "<![CDATA[")) {
          // The opener itself may be split between two reads: "<!-" may still become a comment, so
          // it is neither classified nor refused yet.
          return {};
        } else {
          // A document type declaration (or any other "<!"): never part of an XMPP stream.
          throw WDatiNonValidi("dichiarazione XML non ammessa nel flusso XMPP");
        }
      } else {
        dentro_ = Dentro::Tag;
        cerca_ = pos_ + 1;
        virgolette_ = 0;
      }
    }
    if (dentro_ == Dentro::Marcatura) {
      std::string_view fineMarca = virgolette_ == '?' ? "?>" : virgolette_ == '-' ? "-->" : "]]>";
      size_t f = dati.find(fineMarca, cerca_);
      if (f == std::string_view::npos) {
        // Resumes a little before the end, since the terminator may be split between reads. With
        // 100 bytes and "-->", the search goes on from 98, so "--" now and ">" later are still
        // found. The max keeps it from moving back into the opener.
        if (dati.size() >= fineMarca.size()) cerca_ = std::max(cerca_, dati.size() - (fineMarca.size() - 1));
        return {};
      }
      size_t fine = f + fineMarca.size();
      bool cdata = virgolette_ == '[';
      dentro_ = Dentro::Niente;
      virgolette_ = 0;
      // Outside any element a comment or declaration is a complete piece to skip. Inside one it
      // belongs to the element, so the scan just continues after it.
      if (!cdata && profondita_ == 0) return finito(fine, true, false);
      pos_ = fine;
      continue;
    }
    // Inside a tag: find its ">" outside quoted values.
    size_t g = std::string_view::npos;
    // A ">" inside quotes does not end the tag, as in <a b='x>y'>. The open quote is kept in
    // virgolette_ between calls, so a read that stops in the middle of a value resumes correctly.
    for (size_t i = cerca_; i < dati.size(); ++i) {
      char c = dati[i];
      if (virgolette_ != 0) {
        if (c == virgolette_) virgolette_ = 0;
      } else if (c == '"' || c == '\'') {
        virgolette_ = c;
      } else if (c == '>') {
        g = i;
        break;
      }
    }
    if (g == std::string_view::npos) {
      cerca_ = dati.size();
      return {};
    }
    // The whole tag is now available, and its form decides the depth. In "<a><b/></a>", <a> raises
    // it to 1, <b/> leaves it alone and </a> brings it back to 0, which ends the piece with Fine
    // 11.
    dentro_ = Dentro::Niente;
    size_t dopo = g + 1;
    if (dati[pos_ + 1] == '/') {
      // The stream header never raised the depth, so the server's closing "</stream:stream>" is
      // met at depth 0. Any other closing tag found there is skipped.
      if (profondita_ == 0) return finito(dopo, true, Inizia(dati, pos_, "</stream:stream"));
      if (--profondita_ == 0) return finito(dopo, false, false);
    } else if (dati[g - 1] == '/') {
      if (profondita_ == 0) return finito(dopo, false, false);
    } else {
      // The stream header stays open for the whole connection. Counting it would keep the depth
      // above 0, and no stanza inside it would ever be complete.
      if (profondita_ == 0 && Inizia(dati, pos_, "<stream:stream")) return finito(dopo, true, false);
      ++profondita_;
    }
    pos_ = dopo;
  }
}

// ---------------------------------------------------------------- SCRAM

std::string WXmppScram::PrimoMessaggio(std::string_view utente, std::string_view nonce) {
  // The comma separates SCRAM fields and "=" introduces the escapes, so both are replaced: "a,b"
  // becomes "a=2Cb".
  std::string u;
  for (char c : utente) {
    if (c == '=')
      u += "=3D";
    else if (c == ',')
      u += "=2C";
    else
      u.push_back(c);
  }
  Utente = u;
  Nonce = std::string(nonce);
  // PrimoNudo is kept because Finale signs it as part of AuthMessage; it must be byte for byte
  // what was sent to the server.
  PrimoNudo = "n=" + u + ",r=" + Nonce;
  return PrimoNudo;
}

// Requires PrimoMessaggio first, for Nonce and PrimoNudo. The password is stretched into
// SaltedPassword, from which comes the client key; the hash of that key signs AuthMessage, and the
// proof is the client key XORed with this signature. SaltedPassword and AuthMessage stay in the
// object for VerificaServer.
std::string WXmppScram::Finale(std::string_view serverFirst, std::string_view password) {
  auto campi = WXmppClient::Campi(serverFirst);
  auto r = campi.find('r'), s = campi.find('s'), i = campi.find('i');
  auto nonValida = [] { return WXmppException("risposta SCRAM del server non valida"); };
  if (r == campi.end() || s == campi.end() || i == campi.end()) throw nonValida();
  // The server's nonce must begin with the client's: "abc" accepts "abcXYZ" and refuses "abX".
  // This ties the answer to the present sign-in.
  if (r->second.compare(0, Nonce.size(), Nonce) != 0 || r->second.size() < Nonce.size()) throw nonValida();
  const std::string& it = i->second;
  // Only digits, at most ten of them, so std::stoll can neither fail nor overflow; signs and
  // spaces are refused too.
  if (it.empty() || it.size() > 10 || !std::all_of(it.begin(), it.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw nonValida();
  int64_t iterazioni = std::stoll(it);
  // A count of 0 cannot derive a key; a huge one would hold the connection for minutes.
  if (iterazioni < 1 || iterazioni > velxmppclient::kIterazioniMassime) throw nonValida();
  auto sale = DecodificaBase64(s->second);
  if (!sale) throw nonValida();
  const EVP_MD* md = Hash == "SHA256" ? EVP_sha256() : EVP_sha1();
  // The derived key has the length of the digest, and that size is also what PBKDF2 is asked to
  // fill.
  SaltedPassword.assign(Hash == "SHA256" ? 32 : 20, 0);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(sale->data()), static_cast<int>(sale->size()),
                        static_cast<int>(iterazioni), md, static_cast<int>(SaltedPassword.size()),
                        SaltedPassword.data()) != 1)
    throw nonValida();
  auto clientKey = WXmppClient::Hmac(Hash, SaltedPassword, velxmppclient::Byte("Client Key"));
  auto storedKey = velxmppclient::Digest(Hash, clientKey);
  // This text is both signed as the tail of AuthMessage and sent ahead of the proof. It carries
  // the server's full nonce, not just the client's part.
  std::string senzaProva = "c=biws,r=" + r->second;
  AuthMessage = PrimoNudo + "," + std::string(serverFirst) + "," + senzaProva;
  auto firma = WXmppClient::Hmac(Hash, storedKey, velxmppclient::Byte(AuthMessage));
  // Both values come from HMAC with the same hash, so they have equal length and the XOR stays in
  // range.
  std::vector<uint8_t> prova(clientKey.size());
  for (size_t k = 0; k < prova.size(); ++k) prova[k] = clientKey[k] ^ firma[k];
  return senzaProva + ",p=" + CodificaBase64(std::span<const uint8_t>(prova));
}

bool WXmppScram::VerificaServer(std::string_view serverFinal) const {
  auto campi = WXmppClient::Campi(serverFinal);
  auto v = campi.find('v');
  // An empty SaltedPassword means Finale has not derived a key yet, so there is nothing to compare
  // with and the check fails.
  if (v == campi.end() || SaltedPassword.empty()) return false;
  auto serverKey = WXmppClient::Hmac(Hash, SaltedPassword, velxmppclient::Byte("Server Key"));
  auto firma = WXmppClient::Hmac(Hash, serverKey, velxmppclient::Byte(AuthMessage));
  return v->second == CodificaBase64(std::span<const uint8_t>(firma));
}

// ---------------------------------------------------------------- small functions

std::string WXmppClient::Nudo(std::string_view indirizzo) {
  return VelChatTesto::Minuscolo(indirizzo.substr(0, indirizzo.find('/')));
}

std::string WXmppClient::Risorsa(std::string_view indirizzo) {
  size_t b = indirizzo.find('/');
  return b == std::string_view::npos ? std::string() : std::string(indirizzo.substr(b + 1));
}

const WXmlElemento* WXmppClient::Figlio(const WXmlElemento* e, std::string_view nome) {
  return e ? e->Figlio(nome) : nullptr;
}

// For a reply such as <failure><not-authorized/></failure> the useful word is the first child's
// name; an element without children gives its own name.
std::string WXmppClient::Motivo(const WXmlElemento& e) { return e.Figli.empty() ? e.Nome : e.Figli.front()->Nome; }

// Splits at commas into one-letter keys. Just the first "=" is a separator, so "s=QQ==" gives 's'
// the value "QQ==". Parts of another shape are ignored, and of two equal keys the later one wins.
std::map<char, std::string> WXmppClient::Campi(std::string_view messaggio) {
  std::map<char, std::string> r;
  size_t i = 0;
  for (;;) {
    size_t f = messaggio.find(',', i);
    std::string_view parte = messaggio.substr(i, f == std::string_view::npos ? std::string_view::npos : f - i);
    if (parte.size() >= 2 && parte[1] == '=') r[parte[0]] = std::string(parte.substr(2));
    if (f == std::string_view::npos) break;
    i = f + 1;
  }
  return r;
}

std::vector<uint8_t> WXmppClient::Hmac(std::string_view hash, std::span<const uint8_t> chiave,
                                       std::span<const uint8_t> dati) {
  const EVP_MD* md = hash == "SHA256" ? EVP_sha256() : EVP_sha1();
  std::vector<uint8_t> r(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(md, chiave.data(), static_cast<int>(chiave.size()), dati.data(), dati.size(), r.data(), &n))
    throw WErrore("HMAC non riuscito");
  r.resize(n);
  return r;
}

std::string WXmppClient::B64(std::string_view testo) { return CodificaBase64(testo); }

// Each character is handled once, so the "&" of an inserted entity is not escaped again: "a<b"
// becomes "a&lt;b". Both quotes are replaced because the stanzas built here put escaped text
// inside single-quoted attributes.
std::string WXmppClient::Escape(std::string_view testo) {
  std::string pulito = WUtf16::Ripulisci(testo);
  std::string r;
  r.reserve(pulito.size() + 16);
  for (char c : pulito) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '\'': r += "&apos;"; break;
      case '"': r += "&quot;"; break;
      default:
        // Characters XML 1.0 forbids would make the server close the stream.
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        r.push_back(c);
    }
  }
  return r;
}

bool WXmppClient::DominioValido(std::string_view d) noexcept {
  // ApriFlussoAsync writes the domain into the stream header without escaping, so quotes, spaces,
  // "<" and "&" have to be refused here. Non-ASCII bytes pass the loop and are left to the
  // encoding check at the end.
  if (d.empty() || d.size() > 1023) return false;
  for (char c : d) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':' || c == '[' || c == ']' || u >= 0x80;
    if (!ok) return false;
  }
  return WUtf16::Valido(d);
}

std::string WXmppClient::ScegliMeccanismo(const std::vector<std::string>& offerti) {
  // The order of this list is the preference; the order in which the server offers its mechanisms
  // plays no part.
  for (const char* m : {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN"})
    if (std::find(offerti.begin(), offerti.end(), m) != offerti.end()) return m;
  std::string elenco;
  for (size_t i = 0; i < offerti.size(); ++i) elenco += (i ? ", " : "") + offerti[i];
  throw WXmppException(WTranslate::Formatta(
      WTranslate::T("XmppNessunMetodo", "nessun metodo di accesso comune con il server ({0})"), elenco));
}

std::optional<WXmppMessaggio> WXmppClient::Messaggio(const WXmlElemento& stanza, std::string_view jidNudo) {
  if (stanza.Nome != "message" || stanza.Namespace != velxmppclient::kClient) return std::nullopt;
  const WXmlElemento* leggere = &stanza;
  bool mio = false;
  auto da = stanza.Attributo("from");
  // A carbon is unwrapped only if it comes from the account's own bare address or has no sender.
  // An address with a resource does not match. For other senders the wrapper is ignored and the
  // outer body is read, so a contact cannot have words shown as written by this account.
  bool fidato = !da || VelChatTesto::Minuscolo(*da) == VelChatTesto::Minuscolo(jidNudo);
  if (fidato) {
    const WXmlElemento* sent = velxmppclient::FiglioNs(&stanza, "sent", velxmppclient::kCarbons);
    const WXmlElemento* received = sent ? nullptr : velxmppclient::FiglioNs(&stanza, "received", velxmppclient::kCarbons);
    const WXmlElemento* involucro = sent ? sent : received;
    if (involucro) {
      mio = sent != nullptr;
      const WXmlElemento* inoltrato = velxmppclient::FiglioNs(involucro, "forwarded", velxmppclient::kInoltro);
      // If the wrapper holds no forwarded message, leggere stays on the outer stanza, which then
      // needs a body of its own.
      if (const WXmlElemento* interno = Figlio(inoltrato, "message")) leggere = interno;
    }
  }
  const WXmlElemento* corpo = leggere->Figlio("body");
  // Stanzas without text, such as typing notices or receipts, are dropped here; this keeps Testo
  // from ever being empty.
  if (!corpo || corpo->Testo.empty()) return std::nullopt;
  WXmppMessaggio m;
  // For a carbon, sender, recipient and type come from the inner message, since the outer stanza
  // only describes the delivery of the copy.
  m.Da = leggere->Attributo("from").value_or("");
  m.A = leggere->Attributo("to").value_or("");
  m.Tipo = leggere->Attributo("type").value_or("normal");
  m.Testo = corpo->Testo;
  m.MandatoDaMe = mio;
  // The search starts at the outer stanza, so it finds a delay placed directly in the message as
  // well as one inside the forwarded wrapper.
  if (const WXmlElemento* ritardo = velxmppclient::CercaNs(stanza, "delay", velxmppclient::kRitardo)) {
    if (auto stamp = ritardo->Attributo("stamp")) m.Ora = VelChatTempo::LeggiIso(*stamp);
  }
  return m;
}

// ---------------------------------------------------------------- connection

WXmppClient::~WXmppClient() { Dispose(); }

void WXmppClient::Dispose() noexcept {
  // The flag is set before closing, so other threads see Connesso() turn false first. The
  // connection object is closed but not released, because a reader may still be blocked inside it.
  chiuso_.store(true);
  if (conn_) conn_->Chiudi();
}

std::string WXmppClient::Jid() const {
  std::lock_guard lk(stato_);
  return jid_;
}
std::string WXmppClient::Meccanismo() const {
  std::lock_guard lk(stato_);
  return meccanismo_;
}
std::map<std::string, std::string> WXmppClient::Roster() const {
  std::lock_guard lk(stato_);
  return roster_;
}
// The counter is atomic, so threads writing at the same time get different ids: "vel1", "vel2" and
// so on.
std::string WXmppClient::NuovoId() { return "vel" + std::to_string(++id_); }

void WXmppClient::Log(const std::string& riga) const {
  if (Registro) Registro(riga);
}

void WXmppClient::ScriviTestoAsync(const std::string& testo, std::stop_token st,
                                   const std::optional<std::string>& daRegistrare) {
  if (!Connesso()) throw WOperazioneNonValida("non connesso");
  {
    // The lock covers one whole text, so stanzas from different threads cannot mix on the wire.
    // Callers must therefore pass complete stanzas, not fragments. Logging comes after the lock is
    // released, so log lines may appear in another order than the writes.
    std::lock_guard lk(scrittura_);
    conn_->Scrivi(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(testo.data()), testo.size()), st);
  }
  Log("C: " + (daRegistrare ? *daRegistrare : testo));
}

std::unique_ptr<WXmlElemento> WXmppClient::StanzaAsync(std::stop_token st) {
  for (;;) {
    // Unread bytes lie between inizio_ and fine_. The view is rebuilt on each turn because the
    // compaction and growth below move the data it points to.
    std::string_view dati(reinterpret_cast<const char*>(buffer_.data() + inizio_), fine_ - inizio_);
    WXmppPezzo p = cornice_.Trova(dati);
    // The closing tag is not consumed, so a further call finds it again and throws the same error.
    if (p.FineFlusso) throw WErroreIO("il server ha chiuso il flusso XMPP");
    if (p.Fine > 0) {
      std::string testo = WUtf16::Ripulisci(dati.substr(0, p.Fine));
      inizio_ += p.Fine;
      if (p.Salta) continue;
      if (WUtf16::Lunghezza(testo) > 400)
        Log("S: " + std::string(WUtf16::Taglia(testo, 400)) + "\u2026");
      else
        Log("S: " + testo);
      // The stream header that declares the default namespace and the "stream" prefix was consumed
      // as a separate piece. The wrapper declares them again, so <stream:features> parses and a
      // plain <message> gets the namespace that Messaggio checks.
      auto radice = WXml::Leggi("<r xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" + testo +
                                "</r>");
      if (!radice) throw WDatiNonValidi("XML non valido dal server XMPP");
      if (radice->Figli.empty()) continue;
      return std::move(radice->Figli.back());
    }
    // Tested only when more bytes are needed, so elements already complete in the buffer are still
    // delivered after Dispose.
    if (!Connesso()) throw WOperazioneNonValida("non connesso");
    // Moves the unread bytes to the front to make room: 100..300 becomes 0..200. The scanner's
    // positions are relative to inizio_, so they stay valid.
    if (inizio_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + inizio_, fine_ - inizio_);
      fine_ -= inizio_;
      inizio_ = 0;
    }
    // A full buffer doubles, from 16 KiB up to 1 MiB. If it is full at that limit and still holds
    // no complete piece, the element is given up.
    if (fine_ == buffer_.size()) {
      if (buffer_.size() >= kBufferMassimo) throw WErroreIO("stanza XMPP troppo grande");
      buffer_.resize(std::min(buffer_.size() * 2, kBufferMassimo));
    }
    size_t n = conn_->Leggi(std::span<uint8_t>(buffer_.data() + fine_, buffer_.size() - fine_), st);
    if (n == 0) throw WErroreIO("connessione chiusa dal server");
    fine_ += n;
  }
}

// Both arguments go into the XML as they are, so the caller must escape any outside text in
// contenuto. The method reads the stream itself and must be the only reader while it waits.
std::unique_ptr<WXmlElemento> WXmppClient::RichiestaAsync(const std::string& tipo, const std::string& contenuto,
                                                          std::stop_token st) {
  std::string id = NuovoId();
  ScriviTestoAsync("<iq type='" + tipo + "' id='" + id + "'>" + contenuto + "</iq>", st);
  for (;;) {
    auto e = StanzaAsync(st);
    // Messages and presences that arrive during the wait are dropped. ConnettiAsync makes its
    // requests before announcing presence, when chat messages are not yet expected.
    if (e->Nome != "iq") continue;
    if (e->Attributo("id").value_or("") == id) {
      if (e->Attributo("type").value_or("") == "error")
        throw WXmppException(WTranslate::Formatta(WTranslate::T("XmppRichiestaRifiutata", "richiesta rifiutata: {0}"),
                                                  velxmppclient::ErroreCondizione(*e)));
      return e;
    }
    // Requests from the other side are answered even during the wait, so a server that pings
    // during sign-in gets its reply.
    RispondiIqAsync(*e, st);
  }
}

void WXmppClient::RispondiIqAsync(const WXmlElemento& iq, std::stop_token st) {
  std::string tipo = iq.Attributo("type").value_or("");
  // Only "get" and "set" call for an answer; replying to a "result" or "error" could set off an
  // endless exchange.
  if (tipo != "get" && tipo != "set") return;
  std::string testa = "<iq type='";
  bool ping = velxmppclient::FiglioNs(&iq, "ping", velxmppclient::kPing) != nullptr;
  // The id and sender come from the other side as already decoded text, so they must be escaped
  // again before being written back. Without a "from" the answer carries no "to".
  std::string attributi = "' id='" + Escape(iq.Attributo("id").value_or("")) + "'";
  if (auto da = iq.Attributo("from")) attributi += " to='" + Escape(*da) + "'";
  if (ping)
    ScriviTestoAsync(testa + "result" + attributi + "/>", st);
  else
    ScriviTestoAsync(testa + "error" + attributi +
                         "><error type='cancel'><service-unavailable "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                     st);
}

WXmppMessaggio WXmppClient::LeggiAsync(std::stop_token st) {
  for (;;) {
    auto e = StanzaAsync(st);
    if (e->Nome == "iq" && e->Namespace == velxmppclient::kClient) {
      RispondiIqAsync(*e, st);
      continue;
    }
    // Presences and messages without a body yield nothing and the loop goes on; the method ends
    // with a message or an exception.
    auto m = Messaggio(*e, Nudo(Jid()));
    if (m) return *m;
  }
}

void WXmppClient::ScriviAsync(const std::string& a, const std::string& testo, bool stanza, std::stop_token st) {
  ScriviTestoAsync("<message to='" + Escape(a) + "' type='" + (stanza ? "groupchat" : "chat") + "' id='" +
                       NuovoId() + "'><body>" + Escape(testo) + "</body></message>",
                   st);
}

void WXmppClient::EntraAsync(const std::string& stanza, const std::string& nick, int storia, std::stop_token st) {
  // A room member is addressed as room/nick, and EsciAsync must use the same nick to leave. The
  // history limit caps the old messages the room replays on entry.
  ScriviTestoAsync("<presence to='" + Escape(stanza + "/" + nick) +
                       "'><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='" + std::to_string(storia) +
                       "'/></x></presence>",
                   st);
}

void WXmppClient::EsciAsync(const std::string& stanza, const std::string& nick, std::stop_token st) {
  ScriviTestoAsync("<presence to='" + Escape(stanza + "/" + nick) + "' type='unavailable'/>", st);
}

void WXmppClient::SalutaAsync(std::stop_token st) {
  try {
    ScriviTestoAsync("<presence type='unavailable'/></stream:stream>", st);
  } catch (const WErroreIO&) {
  } catch (const WErroreRete&) {
  } catch (const WOperazioneNonValida&) {
  }
}

void WXmppClient::EsciDalServerAsync(std::stop_token st, std::chrono::milliseconds attesa) {
  SalutaAsync(st);
  if (Connesso()) {
    try {
      conn_->ImpostaScadenza(WOrologioRete::now() + attesa);
      // This loop has no exit of its own: the exception for the server's closing tag, a closed
      // connection or the expired deadline ends it. What arrives meanwhile is discarded.
      for (;;) StanzaAsync(st);
    } catch (const WErrore&) {
    }
  }
  Dispose();
}

std::unique_ptr<WXmlElemento> WXmppClient::ApriFlussoAsync(const std::string& dominio, std::stop_token st) {
  ScriviTestoAsync("<?xml version='1.0'?><stream:stream to='" + dominio +
                       "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>",
                   st);
  for (;;) {
    auto e = StanzaAsync(st);
    // Other elements are passed over until one in the streams namespace appears; the header itself
    // was already skipped by the scanner.
    if (e->Namespace != velxmppclient::kFlussi) continue;
    if (e->Nome == "features") return e;
    if (e->Nome == "error")
      throw WXmppException(
          WTranslate::Formatta(WTranslate::T("XmppFlussoChiuso", "il server ha chiuso il flusso: {0}"), Motivo(*e)));
  }
}

void WXmppClient::TlsAsync(const std::string& dominio, std::stop_token st) {
  conn_->AvviaTls(dominio, ConvalidaTls, st);
  // Bytes that came in clear text after "proceed" are not trusted.
  inizio_ = fine_ = 0;
  // The scanner's positions refer to the bytes just discarded, so it must restart together with
  // the buffer.
  cornice_.Azzera();
}

void WXmppClient::ScramAsync(const std::string& utente, const std::string& password, const std::string& hash,
                             std::stop_token st) {
  std::string meccanismo = hash == "SHA256" ? "SCRAM-SHA-256" : "SCRAM-SHA-1";
  WXmppScram scram;
  scram.Hash = hash;
  // Eighteen bytes encode to exactly 24 Base64 characters with no padding, and that alphabet has
  // no comma that could split the nonce field.
  std::vector<uint8_t> casuali(18);
  WCasuale::Riempi(casuali.data(), casuali.size());
  std::string primo = scram.PrimoMessaggio(utente, CodificaBase64(std::span<const uint8_t>(casuali)));
  ScriviTestoAsync("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='" + meccanismo + "'>" +
                       B64("n,," + primo) + "</auth>",
                   st, "<auth mechanism='" + meccanismo + "'>\u2026</auth>");
  auto sfida = StanzaAsync(st);
  if (sfida->Nome != "challenge" || sfida->Namespace != velxmppclient::kSasl)
    throw WXmppException(
        WTranslate::Formatta(WTranslate::T("XmppAccessoRifiutato", "accesso rifiutato: {0}"), Motivo(*sfida)));
  auto serverFirst = DecodificaBase64(velxmppclient::TestoRifilato(*sfida));
  if (!serverFirst) throw WXmppException("risposta SCRAM del server non valida");
  std::string finale = scram.Finale(*serverFirst, password);
  ScriviTestoAsync("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + B64(finale) + "</response>", st,
                   "<response>\u2026</response>");
  auto esito = StanzaAsync(st);
  if (esito->Nome != "success" || esito->Namespace != velxmppclient::kSasl)
    throw WXmppException(
        WTranslate::Formatta(WTranslate::T("XmppAccessoRifiutato", "accesso rifiutato: {0}"), Motivo(*esito)));
  auto serverFinal = DecodificaBase64(velxmppclient::TestoRifilato(*esito));
  // A "success" is not enough: the server must also show the right signature. Without it the
  // sign-in fails before meccanismo_ is recorded.
  if (!serverFinal || !scram.VerificaServer(*serverFinal))
    throw WXmppException(WTranslate::T("XmppFirmaScram",
                                       "il server non ha dimostrato di conoscere la password (firma SCRAM sbagliata)"));
  std::lock_guard lk(stato_);
  meccanismo_ = meccanismo;
}

void WXmppClient::PlainAsync(const std::string& utente, const std::string& password, std::stop_token st) {
  ScriviTestoAsync("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
                       B64(std::string(1, '\0') + utente + std::string(1, '\0') + password) + "</auth>",
                   st, "<auth mechanism='PLAIN'>\u2026</auth>");
  auto esito = StanzaAsync(st);
  if (esito->Nome != "success" || esito->Namespace != velxmppclient::kSasl)
    throw WXmppException(
        WTranslate::Formatta(WTranslate::T("XmppAccessoRifiutato", "accesso rifiutato: {0}"), Motivo(*esito)));
  std::lock_guard lk(stato_);
  meccanismo_ = "PLAIN";
}

void WXmppClient::CollegaAsync(const std::string& host, int porta, std::stop_token st) {
  if (chiuso_.load()) throw WOperazioneNonValida("non connesso");
  // The new connection stays local until it is established, so a failed attempt leaves conn_ as it
  // was.
  auto conn = std::make_unique<WConnessione>();
  conn->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  conn->Connetti(host, porta, st);
  // The deadline applies to connecting only; left in place, it would later interrupt a reader
  // waiting for messages.
  conn->ImpostaScadenza(std::nullopt);
  conn_ = std::move(conn);
  inizio_ = fine_ = 0;
  cornice_.Azzera();
}

void WXmppClient::ConnettiAsync(const std::string& jid, const std::string& password, const std::string& server,
                                int porta, bool tlsDiretto, const std::string& risorsa, std::stop_token st) {
  size_t chiocciola = jid.find('@');
  if (chiocciola == std::string::npos || chiocciola < 1)
    throw WXmppException(WTranslate::Formatta(WTranslate::T("XmppJidNonValido", "JID non valido: {0}"), jid));
  std::string locale = jid.substr(0, chiocciola);
  std::string resto = jid.substr(chiocciola + 1);
  std::string dominio = resto.substr(0, resto.find('/'));
  if (!DominioValido(dominio))
    throw WXmppException(WTranslate::Formatta(WTranslate::T("XmppJidNonValido", "JID non valido: {0}"), jid));
  if (chiuso_.load()) throw WOperazioneNonValida("non connesso");
  // The server can be reached under another host name, but TLS and the stream header still use the
  // JID's domain.
  std::string host = server.empty() ? dominio : server;
  int p = porta >= 1 ? porta : (tlsDiretto ? 5223 : 5222);

  CollegaAsync(host, p, st);
  // One deadline covers the whole sign-in from here, not each step.
  conn_->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  struct Ripristino {
    WConnessione* c;
    // Runs on return and on exceptions alike, so the sign-in deadline does not outlive this
    // method.
    ~Ripristino() { c->ImpostaScadenza(std::nullopt); }
  } ripristino{conn_.get()};
  bool tls = false;
  if (tlsDiretto) {
    TlsAsync(dominio, st);
    tls = true;
  }
  auto caratteristiche = ApriFlussoAsync(dominio, st);
  if (!tls) {
    if (!velxmppclient::FiglioNs(caratteristiche.get(), "starttls", velxmppclient::kTls))
      throw WXmppException(
          WTranslate::T("XmppSenzaStartTls", "il server non offre STARTTLS: senza TLS la password non parte"));
    ScriviTestoAsync("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", st);
    auto risposta = StanzaAsync(st);
    if (risposta->Nome != "proceed" || risposta->Namespace != velxmppclient::kTls)
      throw WXmppException("STARTTLS rifiutato");
    TlsAsync(dominio, st);
    // The stream starts over after TLS and its features are read again, so the mechanisms below
    // come from the encrypted stream and not from the first list.
    caratteristiche = ApriFlussoAsync(dominio, st);
  }
  std::vector<std::string> offerti;
  if (const WXmlElemento* m = velxmppclient::FiglioNs(caratteristiche.get(), "mechanisms", velxmppclient::kSasl))
    for (const WXmlElemento* x : m->FigliDi("mechanism")) offerti.push_back(velxmppclient::TestoRifilato(*x));
  // If the server lists no mechanisms, offerti is empty and this call throws, before any
  // credentials are sent.
  std::string meccanismo = ScegliMeccanismo(offerti);
  if (meccanismo == "PLAIN")
    PlainAsync(locale, password, st);
  else
    ScramAsync(locale, password, meccanismo == "SCRAM-SHA-256" ? "SHA256" : "SHA1", st);
  // A successful sign-in requires another new stream; its features replace the earlier ones and
  // are where "session" is looked up.
  caratteristiche = ApriFlussoAsync(dominio, st);
  auto legato = RichiestaAsync(
      "set", "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" + Escape(risorsa) + "</resource></bind>", st);
  std::string vincolato;
  if (const WXmlElemento* b = legato->Figlio("bind"))
    if (const WXmlElemento* j = b->Figlio("jid")) vincolato = velxmppclient::TestoRifilato(*j);
  // If the answer names no address, the requested one is assumed.
  if (vincolato.empty()) vincolato = locale + "@" + dominio + "/" + risorsa;
  {
    std::lock_guard lk(stato_);
    jid_ = vincolato;
  }
  if (const WXmlElemento* s = velxmppclient::FiglioNs(caratteristiche.get(), "session", velxmppclient::kSessione))
    if (!s->Figlio("optional")) RichiestaAsync("set", "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>", st);
  auto rubrica = RichiestaAsync("get", "<query xmlns='jabber:iq:roster'/>", st);
  std::map<std::string, std::string> contatti;
  if (const WXmlElemento* q = rubrica->Figlio("query"))
    for (const WXmlElemento* item : q->FigliDi("item"))
      contatti[VelChatTesto::Minuscolo(item->Attributo("jid").value_or(""))] = item->Attributo("name").value_or("");
  {
    std::lock_guard lk(stato_);
    // The map is filled outside the lock and moved in at once, so Roster() sees either the old
    // contacts or the complete new ones.
    roster_ = std::move(contatti);
  }
  try {
    RichiestaAsync("set", "<enable xmlns='urn:xmpp:carbons:2'/>", st);
  } catch (const WXmppException&) {
    // A server without carbons still gives a working connection.
  }
  // Comes last because presence makes the server start delivering messages, and RichiestaAsync
  // would have dropped any that arrived during the steps above.
  ScriviTestoAsync("<presence/>", st);
}
