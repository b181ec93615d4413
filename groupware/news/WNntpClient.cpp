/*
 * Speaks NNTP over one stream in lockstep: Comando sends a line and reads its reply, and a
 * multi-line body is then read up to a lone dot before the next command may go out. Replies, lists
 * and articles all pass through RigaByte, which takes lines from buffer_ between inizio_ and
 * fine_, so bytes left after one reply serve the next read. The order is connect, log in if
 * needed, then GROUP before ARTICLE by number. Once chiuso_ is set it stays set, so a disposed
 * client cannot connect again.
 */
#include "groupware/news/WNntpClient.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"

namespace velnntpclient {
namespace {

[[noreturn]] void NonConnesso() { throw WNntpException("non connesso", 0); }

// Digits only: no sign, no spaces.
bool SoloCifre(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  // from_chars alone would accept a leading minus.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // A number too large for int64_t gives an error code here, so the result is false and v keeps
  // its former value.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// White space around and a leading sign allowed (the GROUP reply).
int64_t NumeroTollerante(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool meno = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    meno = s.front() == '-';
    s.remove_prefix(1);
  }
  int64_t v = 0;
  // The sign is already gone, so "-5" is read as 5 and negated below, while "+-5" fails and counts
  // as 0.
  if (!SoloCifre(s, v)) {
    // "-9223372036854775808" does not fit as a positive number first.
    if (meno && s == "9223372036854775808") return INT64_MIN;
    return 0;
  }
  return meno ? -v : v;
}

bool TestoSicuro(std::string_view s) noexcept {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character. A CR or LF inside an argument would end the command early and turn the rest into a
  // second one.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string PrimaParola(std::string_view riga) {
  size_t sp = riga.find(' ');
  return std::string(riga.substr(0, sp));
}

}  // namespace
}  // namespace velnntpclient

WNntpClient::~WNntpClient() { Dispose(); }

void WNntpClient::Log(const std::string& riga) const {
  if (Registro) Registro(riga);
}

void WNntpClient::RegistraRisposta(int codice, const std::string& testo) const {
  if (Registro) Registro("S: " + std::to_string(codice) + " " + testo);
}

WFlusso& WNntpClient::Flusso() {
  // Also reached when Dispose ran in the meantime, so an operation under way stops at its next use
  // of Flusso().
  if (!Connesso()) velnntpclient::NonConnesso();
  return *flusso_;
}

void WNntpClient::Apri() {
  // The deadline is a fixed instant, not an idle time: everything read until the next Apri shares
  // one TempoLimite, however steadily the bytes arrive.
  if (flusso_) flusso_->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
}

void WNntpClient::Dispose() noexcept {
  // The flag goes up before the connection closes, so Connesso() is already false when a blocked
  // read returns. The stream object is not freed here, because another thread may still be using
  // it; it goes with the client.
  chiuso_.store(true);
  if (conn_) conn_->Chiudi();
}

std::pair<int, std::string> WNntpClient::Risposta(std::string_view riga) {
  // Counted in characters: the fourth character may be a multi-byte one.
  if (riga.size() >= 3 && riga[0] >= '0' && riga[0] <= '9' && riga[1] >= '0' && riga[1] <= '9' && riga[2] >= '0' &&
      riga[2] <= '9') {
    int codice = (riga[0] - '0') * 100 + (riga[1] - '0') * 10 + (riga[2] - '0');
    std::string testo;
    if (riga.size() > 3) {
      size_t pos = 3;
      WUtf16::Prossimo(riga, pos);
      testo.assign(riga.substr(pos));
    }
    return {codice, std::move(testo)};
  }
  return {0, std::string(riga)};
}

bool WNntpClient::NomeGruppoValido(std::string_view nome) noexcept {
  if (nome.empty() || nome.size() > 497) return false;
  if (nome.front() == '.' || nome.back() == '.' || nome.find("..") != std::string_view::npos) return false;
  for (unsigned char c : nome) {
    // The bytes are unsigned, so those from 0x80 up pass this test and are judged by the UTF-8
    // check at the end.
    if (c <= 0x20 || c == 0x7F) return false;
    // strchr also finds the terminating NUL of the set, hence the test on c.
    if (std::strchr("/\\*?,[]!:", c) != nullptr && c != 0) return false;
  }
  return WUtf16::Valido(nome);
}

void WNntpClient::RigaByte(std::string& riga, size_t massimo, std::stop_token st) {
  riga.clear();
  for (;;) {
    // The buffer is refilled only once it is used up. A line longer than what is left is gathered
    // in riga over several reads.
    if (inizio_ == fine_) {
      inizio_ = 0;
      fine_ = Flusso().Leggi(std::span<uint8_t>(buffer_.data(), buffer_.size()), st);
      if (fine_ == 0) throw WErroreIO(WTranslate::T("ChiusaDalServer", "connessione chiusa dal server"));
    }
    const uint8_t* da = buffer_.data() + inizio_;
    auto* lf = static_cast<const uint8_t*>(std::memchr(da, '\n', fine_ - inizio_));
    size_t quanti = lf ? static_cast<size_t>(lf - da) : fine_ - inizio_;
    // One byte above the limit is let through because it may be the CR. With massimo 10, ten
    // characters and a CR make 11 and pass; eleven characters without a CR are caught after the CR
    // has been stripped.
    if (riga.size() + quanti > massimo + 1)
      throw WErroreIO("riga del server oltre " + std::to_string(massimo) + " byte");
    riga.append(reinterpret_cast<const char*>(da), quanti);
    if (lf == nullptr) {
      inizio_ = fine_;
      continue;
    }
    inizio_ += quanti + 1;
    // Taken from riga and not from the buffer, so it also works when CR and LF arrive in different
    // reads.
    if (!riga.empty() && riga.back() == '\r') riga.pop_back();
    if (riga.size() > massimo) throw WErroreIO("riga del server oltre " + std::to_string(massimo) + " byte");
    return;
  }
}

std::string WNntpClient::RigaTesto(std::stop_token st) {
  std::string riga;
  RigaByte(riga, RigaMassima, st);
  // Replies and lists are repaired into valid UTF-8. Articles call RigaByte directly and keep
  // their bytes.
  if (!WUtf16::Valido(riga)) return WUtf16::Ripulisci(riga);
  return riga;
}

std::pair<int, std::string> WNntpClient::Comando(const std::string& riga, std::stop_token st,
                                                 const std::optional<std::string>& daRegistrare) {
  WFlusso& f = Flusso();
  // Checked before anything is written, so a refused argument leaves the conversation with the
  // server untouched.
  if (!velnntpclient::TestoSicuro(riga))
    throw WArgomentoNonValido("comando NNTP con un a capo o un carattere nullo: non inviato");
  Apri();
  Log("C: " + (daRegistrare ? *daRegistrare : riga));
  std::string byte = riga + "\r\n";
  f.Scrivi(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(byte.data()), byte.size()), st);
  auto r = Risposta(RigaTesto(st));
  RegistraRisposta(r.first, r.second);
  return r;
}

std::string WNntpClient::Atteso(const std::string& riga, int codice, std::stop_token st) {
  auto [c, testo] = Comando(riga, st);
  if (c != codice)
    throw WNntpException(velnntpclient::PrimaParola(riga) + ": " + std::to_string(c) + " " + testo, c);
  return testo;
}

void WNntpClient::Saluto(std::stop_token st) {
  auto [codice, testo] = Risposta(RigaTesto(st));
  RegistraRisposta(codice, testo);
  if (codice != 200 && codice != 201)
    throw WNntpException(WTranslate::Formatta(WTranslate::T("NntpNonPronto", "il server non e' pronto: {0}"), testo),
                         codice);
  puoScrivere_ = codice == 200;
}

void WNntpClient::ConnettiAsync(const std::string& host, int porta, WImapSicurezza sicurezza, std::stop_token st) {
  // A client connects once: a second call fails, and so does one after Dispose.
  if (chiuso_.load() || flusso_) velnntpclient::NonConnesso();
  auto conn = std::make_unique<WConnessione>();
  // Taken before the move; the object stays at the same address while flusso_ owns it. Both are
  // set before connecting, so that the Dispose in the catch block finds the connection.
  conn_ = conn.get();
  flusso_ = std::move(conn);
  inizio_ = fine_ = 0;
  try {
    Apri();
    conn_->Connetti(host, porta, st);
    // News servers write a reply's status line and its body separately: without this every ARTICLE
    // would wait for the delayed ACK.
    conn_->AckImmediati(true);
    // With Tls the handshake comes before the greeting; with StartTls the greeting and the 382
    // reply travel in clear text first.
    if (sicurezza == WImapSicurezza::Tls) conn_->AvviaTls(host, ConvalidaTls, st);
    Saluto(st);
    if (sicurezza == WImapSicurezza::StartTls) {
      Atteso("STARTTLS", 382, st);
      Apri();
      // Whatever came after the 382 line was sent in clear text before the handshake: never read.
      inizio_ = fine_ = 0;
      conn_->AvviaTls(host, ConvalidaTls, st);
    }
  } catch (...) {
    // A half-made connection is never used again.
    Dispose();
    throw;
  }
  // No deadline runs while the connection sits idle between commands.
  flusso_->ImpostaScadenza(std::nullopt);
}

void WNntpClient::ConnettiFlusso(std::unique_ptr<WFlusso> flusso, std::stop_token st) {
  if (chiuso_.load() || flusso_) velnntpclient::NonConnesso();
  flusso_ = std::move(flusso);
  // Without a WConnessione, Dispose only sets the flag, and the stream is released with the
  // client.
  conn_ = nullptr;
  inizio_ = fine_ = 0;
  Apri();
  Saluto(st);
  flusso_->ImpostaScadenza(std::nullopt);
}

void WNntpClient::AccediAsync(const std::string& utente, const std::string& password, std::stop_token st) {
  // Comando would refuse such a password too, but only after the user name had been sent.
  if (!velnntpclient::TestoSicuro(utente) || !velnntpclient::TestoSicuro(password))
    throw WArgomentoNonValido("utente o password con un a capo: accesso non tentato");
  auto r = Comando("AUTHINFO USER " + utente, st);
  // 381 asks for the password. A server may accept the user name alone with 281, and then no PASS
  // is sent.
  if (r.first == 381) r = Comando("AUTHINFO PASS " + password, st, std::string("AUTHINFO PASS ***"));
  if (r.first != 281)
    throw WNntpException(
        WTranslate::Formatta(WTranslate::T("NntpAccessoRifiutato", "accesso rifiutato: {0}"), r.second), r.first);
  auto m = Comando("MODE READER", st);
  // Any other answer is not an error: puoScrivere_ keeps the value from the greeting.
  if (m.first == 200 || m.first == 201) puoScrivere_ = m.first == 200;
}

std::vector<std::string> WNntpClient::MultirigaTesto(std::stop_token st) {
  Apri();
  std::vector<std::string> righe;
  for (;;) {
    std::string r = RigaTesto(st);
    // The end is tested before the doubled dot is undone: a line sent as ".." is data and becomes
    // ".", which must not end the list.
    if (r == ".") break;
    if (r.size() > 1 && r[0] == '.' && r[1] == '.') r.erase(0, 1);
    if (righe.size() >= GruppiMassimi) throw WErroreIO("elenco del server oltre " + std::to_string(GruppiMassimi) + " righe");
    righe.push_back(std::move(r));
  }
  return righe;
}

std::vector<WNntpGruppo> WNntpClient::GruppiAsync(const std::string& pattern, std::stop_token st) {
  // A space would make the server see a second argument.
  if (pattern.find(' ') != std::string::npos)
    throw WArgomentoNonValido("modello di gruppi con uno spazio: non inviato");
  Atteso(pattern.empty() ? std::string("LIST ACTIVE") : "LIST ACTIVE " + pattern, 215, st);
  std::vector<WNntpGruppo> gruppi;
  for (const std::string& riga : MultirigaTesto(st)) {
    auto p = WAscii::Parole(riga);
    if (p.size() < 4) continue;
    // LIST gives the high number first: "misc.test 3000 234 y" yields Ultimo 3000 and Primo 234.
    int64_t alto = 0, basso = 0;
    if (!velnntpclient::SoloCifre(p[1], alto) || !velnntpclient::SoloCifre(p[2], basso)) continue;
    if (!NomeGruppoValido(p[0])) continue;
    gruppi.push_back({std::string(p[0]), basso, alto, p[3] == "y" || p[3] == "m"});
  }
  flusso_->ImpostaScadenza(std::nullopt);
  return gruppi;
}

WNntpGruppo WNntpClient::GruppoAsync(const std::string& nome, std::stop_token st) {
  if (!NomeGruppoValido(nome)) throw WArgomentoNonValido("nome di gruppo non valido: " + WUtf16::Ripulisci(nome));
  auto [codice, testo] = Comando("GROUP " + nome, st);
  if (codice != 211) throw WNntpException("GROUP " + nome + ": " + testo, codice);
  auto p = WAscii::Parole(testo);
  WNntpGruppo g;
  g.Nome = nome;
  // The text is "count low high name": for "1234 3000 4321 misc.test" Primo is 3000 and Ultimo
  // 4321. Missing or unreadable numbers become 0.
  g.Primo = p.size() > 1 ? velnntpclient::NumeroTollerante(p[1]) : 0;
  g.Ultimo = p.size() > 2 ? velnntpclient::NumeroTollerante(p[2]) : 0;
  // The GROUP reply carries no posting status, so this is the permission of the whole connection,
  // not of the group.
  g.Scrivibile = puoScrivere_;
  return g;
}

std::optional<std::vector<uint8_t>> WNntpClient::ArticoloAsync(int64_t numero, std::stop_token st) {
  auto [codice, testo] = Comando("ARTICLE " + std::to_string(numero), st);
  if (codice == 423 || codice == 430) return std::nullopt;
  if (codice != 220) throw WNntpException("ARTICLE: " + testo, codice);
  Apri();
  std::vector<uint8_t> art;
  std::string riga;
  for (;;) {
    // The limit for one line is that of the article, not RigaMassima, since a body may hold very
    // long lines.
    RigaByte(riga, ArticoloMassimo, st);
    if (riga == ".") break;
    // The number of leading bytes to skip: 1 for a line that was dot-stuffed, so "..x" is stored
    // as ".x".
    size_t da = (riga.size() >= 2 && riga[0] == '.') ? 1 : 0;
    if (art.size() + riga.size() + 2 > ArticoloMassimo) {
      // The rest is read and dropped, so that the next command gets its own answer; the header
      // block is kept to say which article this was.
      const std::string_view letto(reinterpret_cast<const char*>(art.data()), art.size());
      // find gives npos when no blank line has arrived yet; the minimum then falls back to the
      // bytes read, at most 65536. The copy must be made before art is emptied, because letto
      // points into it.
      std::string intestazioni(letto.substr(0, std::min<size_t>({letto.find("\r\n\r\n"), letto.size(), 65536})));
      int64_t dimensione = static_cast<int64_t>(art.size());
      // The swap gives the memory back at once, which clear() would not do.
      std::vector<uint8_t>().swap(art);
      // A server that never ends the article is not followed for ever: past 16 times the limit the
      // connection is given up, as before.
      const int64_t finoA = static_cast<int64_t>(ArticoloMassimo) * 16;
      for (;;) {
        // The first pass counts the line that crossed the limit, the later ones the line just
        // read, each with 2 bytes for CR LF.
        dimensione += static_cast<int64_t>(riga.size() - da) + 2;
        if (dimensione > finoA) throw WErroreIO("articolo oltre " + std::to_string(finoA) + " byte");
        RigaByte(riga, ArticoloMassimo, st);
        if (riga == ".") break;
        da = (riga.size() >= 2 && riga[0] == '.') ? 1 : 0;
      }
      flusso_->ImpostaScadenza(std::nullopt);
      Log("S: <" + std::to_string(dimensione) + " byte, oltre il limite>");
      // Thrown only after the lone dot, when the next bytes from the server belong to the next
      // reply.
      throw WNntpArticoloTroppoGrande("articolo " + std::to_string(numero) + " oltre " +
                                          std::to_string(ArticoloMassimo) + " byte (" + std::to_string(dimensione) +
                                          ")",
                                      dimensione, std::move(intestazioni));
    }
    art.insert(art.end(), riga.begin() + static_cast<std::ptrdiff_t>(da), riga.end());
    art.push_back('\r');
    art.push_back('\n');
  }
  flusso_->ImpostaScadenza(std::nullopt);
  Log("S: <" + std::to_string(art.size()) + " byte>");
  return art;
}

// For example "a\n.b" becomes "a\r\n..b\r\n.\r\n", and an empty article only ".\r\n".
std::vector<uint8_t> WNntpClient::DatiArticolo(std::span<const uint8_t> a) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + 1024);
  auto riga = [&](size_t da, size_t a_) {
    if (a_ > da && a[da] == '.') out.push_back('.');
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(da), a.begin() + static_cast<std::ptrdiff_t>(a_));
    out.push_back('\r');
    out.push_back('\n');
  };
  size_t inizio = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != '\n') continue;
    // The test i > inizio keeps a[i - 1] inside the current line, and inside the array when the
    // first byte is LF.
    size_t fine = (i > inizio && a[i - 1] == '\r') ? i - 1 : i;
    riga(inizio, fine);
    inizio = i + 1;
  }
  // A last line without LF still gets its CR LF; otherwise the final dot would be glued to it.
  if (inizio < a.size()) {
    size_t fine = a.size();
    if (a[fine - 1] == '\r') --fine;
    riga(inizio, fine);
  }
  out.insert(out.end(), {'.', '\r', '\n'});
  return out;
}

void WNntpClient::ScriviAsync(std::span<const uint8_t> articolo, std::stop_token st) {
  WFlusso& f = Flusso();
  // Nothing of the article is sent unless the server answers 340.
  Atteso("POST", 340, st);
  Apri();
  std::vector<uint8_t> dati = DatiArticolo(articolo);
  Log("C: <" + std::to_string(articolo.size()) + " byte>");
  f.Scrivi(dati, st);
  auto [codice, testo] = Risposta(RigaTesto(st));
  RegistraRisposta(codice, testo);
  // Cleared before the code is tested, so a refused article leaves no deadline running either.
  flusso_->ImpostaScadenza(std::nullopt);
  if (codice != 240)
    throw WNntpException(WTranslate::Formatta(WTranslate::T("NntpArticoloRifiutato", "articolo rifiutato: {0}"), testo),
                         codice);
}

void WNntpClient::QuitAsync(std::stop_token st) {
  // Without this test Comando would throw on a client that never connected.
  if (Connesso()) {
    try {
      Comando("QUIT", st);
    } catch (const WErroreIO&) {
    } catch (const WNntpException&) {
    } catch (const WAnnullato&) {
    } catch (const WTempoScaduto&) {
    }
  }
  Dispose();
}
