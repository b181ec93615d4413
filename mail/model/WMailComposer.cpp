/*
 * Builds a complete mail message as ASCII text. Componi checks the values meant for headers,
 * writes the headers, gets the text from Corpo, and wraps it from the inside outwards: first with
 * the embedded parts, then with the other attachments. Each block made by TipoTesto, Alternativa
 * and Parte begins with its own Content-Type, so it can serve as the whole body or as one part of
 * a larger one. CambiaData stands apart and works on a finished message.
 */
#include "mail/model/WMailComposer.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WHtmlText.h"
#include "mail/model/WMailDate.h"
#include "mail/model/WMimeTesto.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr char kEsa[] = "0123456789ABCDEF";

bool Stampabile(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c < 32 || c > 126) return false;
  return true;
}

// Values that end up inside a header line must not carry line breaks or other controls: one CR LF
// in an address or identifier would start a header (or a whole part) of the caller's choosing.
void Rifiuta(std::string_view valore, std::string_view cosa, bool ancheParentesi = false) {
  for (unsigned char c : valore) {
    // Addresses and Content-IDs are written between "<" and ">" by this code, so a bracket inside
    // would close them early. Identifiers that may already carry brackets are checked without this
    // option. Bytes from 128 up pass here.
    if (c < 32 || c == 127 || (ancheParentesi && (c == '<' || c == '>')))
      throw WArgomentoNonValido("caratteri non ammessi in " + std::string(cosa) + ": " +
                                std::string(WUtf16::Taglia(valore, 60)));
  }
}

void RifiutaIndirizzo(const WMailAddress& a) { Rifiuta(a.Indirizzo, "un indirizzo", true); }

// Extra header values come encoded by the caller; a folded value (CR LF followed by a space or a
// tab) is still one header, anything else with CR or LF is not.
void RifiutaValoreIntestazione(std::string_view nome, std::string_view valore) {
  if (nome.empty()) throw WArgomentoNonValido("nome di intestazione vuoto");
  // A space or a colon would end the name before its time.
  for (unsigned char c : nome)
    if (c <= 32 || c >= 127 || c == ':')
      throw WArgomentoNonValido("nome di intestazione non valido: " + std::string(WUtf16::Taglia(nome, 60)));
  for (size_t i = 0; i < valore.size(); ++i) {
    const auto c = static_cast<unsigned char>(valore[i]);
    if (c == '\t') continue;
    // A character must follow the fold, so a value that ends in CR LF is refused: it would leave
    // an extra line end in the header block.
    if (c == '\r' && i + 2 < valore.size() && valore[i + 1] == '\n' &&
        (valore[i + 2] == ' ' || valore[i + 2] == '\t')) {
      ++i;
      continue;
    }
    if (c < 32 || c == 127)
      throw WArgomentoNonValido("caratteri non ammessi nell'intestazione " + std::string(nome));
  }
}

// Every character outside ASCII becomes "?" (one per code point).
std::string Ascii(std::string_view s) {
  return detail::MappaCaratteri(s, [](char c) { return c; }, [](std::string& out, char32_t) { out += '?'; });
}

bool Speciale(std::string_view nome) noexcept {
  // These characters may stand in a display name only inside quotes: unquoted, "Rossi, Anna" would
  // be read as two addresses.
  return nome.find_first_of("()<>[]:;\\,.@\"") != std::string_view::npos;
}

std::string Normalizza(std::string_view testo) {
  std::string out;
  out.reserve(testo.size() + testo.size() / 32 + 2);
  for (size_t i = 0; i < testo.size(); ++i) {
    const char c = testo[i];
    if (c == '\r') {
      // Consumes the LF of a pair, so that CR LF stays one line break instead of becoming two.
      if (i + 1 < testo.size() && testo[i + 1] == '\n') ++i;
      out += kCrLf;
    } else if (c == '\n') {
      out += kCrLf;
    } else {
      out += c;
    }
  }
  return out;
}

bool FiniscePerCrLf(std::string_view s) noexcept {
  return s.size() >= 2 && s[s.size() - 2] == '\r' && s.back() == '\n';
}

// The whole text as encoded words even when it is printable (a run too long for one header line).
std::string ParoleCodificate(std::string_view testo) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(testo.data(), static_cast<int32_t>(testo.size())));
  // Works on whole visible characters, so a letter and its combining accent stay in the same
  // encoded word.
  std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  std::vector<std::string> pezzi;
  std::string pezzo;
  auto chiudi = [&] {
    if (pezzo.empty()) return;
    pezzi.push_back(std::move(pezzo));
    pezzo.clear();
  };
  auto aggiungi = [&](const icu::UnicodeString& carattere) {
    std::string b;
    carattere.toUTF8String(b);
    // A chunk never reaches 40 bytes; a character is never split (a single cluster longer than
    // that gets a word of its own).
    if (pezzo.size() + b.size() >= 40) chiudi();
    pezzo += b;
  };
  if (U_SUCCESS(err) && bi) {
    bi->setText(u);
    int32_t inizio = bi->first();
    for (int32_t fine = bi->next(); fine != icu::BreakIterator::DONE; inizio = fine, fine = bi->next())
      aggiungi(icu::UnicodeString(u, inizio, fine - inizio));
  } else {
    // Without a break iterator the text is cut by code points, which still keeps surrogate pairs
    // together.
    for (int32_t i = 0; i < u.length();) {
      const int32_t n = U16_LENGTH(u.char32At(i));
      aggiungi(icu::UnicodeString(u, i, n));
      i += n;
    }
  }
  chiudi();
  std::string out;
  for (const auto& p : pezzi) {
    // Readers drop the space between two adjacent encoded words, so it adds nothing to the text,
    // and it gives Intestazione a place to fold. A chunk of 39 bytes makes 52 characters of base64
    // and 64 with the markers, below the 75 that RFC 2047 allows for a word.
    if (!out.empty()) out += ' ';
    out += "=?utf-8?B?";
    CodificaBase64In(out, p);
    out += "?=";
  }
  return out;
}

}  // namespace

std::string WMailComposer::Parole(std::string_view testo) {
  // Control characters count as not printable, so a line break in a subject or name ends up inside
  // base64 and not in the header. Componi therefore needs no check on Oggetto or on the names.
  if (Stampabile(testo)) return std::string(testo);
  return ParoleCodificate(testo);
}

std::string WMailComposer::IndirizzoLeggibile(const WMailAddress& indirizzo) {
  const std::string_view nome = detail::Trim(indirizzo.Nome);
  if (nome.empty()) return indirizzo.Indirizzo;
  std::string n(nome);
  if (Speciale(nome)) {
    // This form is for reading, so inner quotes become apostrophes instead of being escaped, and
    // letters outside ASCII stay as they are.
    for (char& c : n)
      if (c == '"') c = '\'';
    n = "\"" + n + "\"";
  }
  return n + " <" + indirizzo.Indirizzo + ">";
}

std::string WMailComposer::Indirizzo(const WMailAddress& indirizzo) {
  const std::string_view nome = detail::Trim(indirizzo.Nome);
  if (nome.empty()) return indirizzo.Indirizzo;
  std::string n;
  // Tested first because an encoded word inside quotes would not be decoded by readers; its
  // special characters are hidden by the encoding anyway.
  if (!Stampabile(nome)) {
    n = Parole(nome);
  } else if (Speciale(nome)) {
    n = "\"";
    for (char c : nome) {
      // Both characters have a meaning inside quotes: A "B". goes out as "A \"B\".".
      if (c == '\\' || c == '"') n += '\\';
      n += c;
    }
    n += '"';
  } else {
    n = std::string(nome);
  }
  return n + " <" + indirizzo.Indirizzo + ">";
}

std::string WMailComposer::Intestazione(std::string_view nome, std::string_view valore) {
  std::string riga;
  riga.reserve(nome.size() + valore.size() + 2);
  riga.append(nome).append(": ").append(valore);
  std::string out;
  out.reserve(riga.size() + 8);
  std::string_view resto = riga;
  // The index of the space after the colon. A fold there would leave the first line with nothing
  // but the header name.
  const size_t limiteNome = nome.size() + 1;
  while (resto.size() > 78) {
    // Takes the last space that keeps the line within 77 characters, or failing that the first one
    // beyond, which makes a longer line. On continuation lines the same test passes over the
    // leading space at index 0, so each round removes something and the loop ends.
    size_t p = resto.rfind(' ', 77);
    if (p == std::string_view::npos || p <= limiteNome) p = resto.find(' ', 78);
    if (p == std::string_view::npos) break;
    out.append(resto.substr(0, p)).append(kCrLf);
    // The space stays at the start of the remainder: it marks the continuation line, and unfolding
    // gives back the original value.
    resto.remove_prefix(p);
  }
  out.append(resto).append(kCrLf);
  return out;
}

bool WMailComposer::TestoSemplice(std::string_view t) {
  size_t inizioRiga = 0;
  // Runs one step past the end, so that a last line without CR LF is measured too.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && static_cast<unsigned char>(t[i]) > 127) return false;
    const bool fine = i == t.size() || (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n');
    if (!fine) continue;
    const std::string_view riga = t.substr(inizioRiga, i - inizioRiga);
    if (riga.size() > 76) return false;
    // Mail stores may alter a line that starts with "From "; quoted-printable can escape its first
    // letter.
    if (riga.size() >= 5 && riga.compare(0, 5, "From ") == 0) return false;
    inizioRiga = i + 2;
    ++i;
  }
  return true;
}

std::string WMailComposer::QuotedPrintable(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 8 + 4);
  size_t conto = 0;
  auto pezzo = [&](const char* p, size_t n) {
    // 75 characters and the "=" of the soft break make 76, the longest line quoted-printable
    // allows. An escape arrives as one piece and is never split: with conto at 73, "=E8" would
    // reach 76, so it moves to the next line.
    if (conto + n > 75) {
      out += "=\r\n";
      conto = 0;
    }
    out.append(p, n);
    conto += n;
  };
  auto escape = [](unsigned char c, char* e) {
    e[0] = '=';
    e[1] = kEsa[c >> 4];
    e[2] = kEsa[c & 15];
  };
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    // Only CR LF is a line break here; a lone CR or LF is escaped as "=0D" or "=0A".
    if (c == '\r' && i + 1 < b.size() && b[i + 1] == '\n') {
      // Spaces before a line break may be stripped in transit: keep them as escapes.
      if (conto > 0 && (out.back() == ' ' || out.back() == '\t')) {
        const auto s = static_cast<unsigned char>(out.back());
        out.pop_back();
        --conto;
        char e[3];
        escape(s, e);
        pezzo(e, 3);
      }
      out += kCrLf;
      conto = 0;
      ++i;
      continue;
    }
    bool letterale = (c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t';
    // A "." alone on a line ends SMTP data and "From " starts an mbox message: never at line start.
    if (conto == 0 && (c == '.' || (c == 'F' && b.substr(i, 5) == "From "))) letterale = false;
    if (letterale) {
      const char l = static_cast<char>(c);
      pezzo(&l, 1);
    } else {
      char e[3];
      escape(c, e);
      pezzo(e, 3);
    }
  }
  // A space at the very end of the text also needs its escape, because the CR LF added below would
  // make it a trailing one.
  if (conto > 0 && (out.back() == ' ' || out.back() == '\t')) {
    const auto s = static_cast<unsigned char>(out.back());
    out.pop_back();
    char e[3];
    escape(s, e);
    out.append(e, 3);
  }
  if (!FiniscePerCrLf(out)) out += kCrLf;
  return out;
}

std::string WMailComposer::Base64(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 4 / 3 + b.size() / 38 + 8);
  // 57 bytes make exactly 76 characters, the longest base64 line in MIME. As 57 is a multiple of
  // 3, padding can appear only on the last line.
  for (size_t i = 0; i < b.size(); i += 57) {
    CodificaBase64In(out, b.substr(i, 57));
    out += kCrLf;
  }
  return out;
}

std::string WMailComposer::TipoTesto(std::string_view tipoMedia, std::string_view testo) {
  // Must come first: TestoSemplice and QuotedPrintable recognise only CR LF as a line end, and
  // 7bit text is sent as it stands.
  const std::string t = Normalizza(testo);
  std::string out = "Content-Type: ";
  out.append(tipoMedia).append("; charset=utf-8\r\n");
  if (TestoSemplice(t)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += t;
    if (!FiniscePerCrLf(t)) out += kCrLf;
  } else {
    // Invalid UTF-8 in the caller's text goes out as U+FFFD rather than as stray bytes.
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += QuotedPrintable(WUtf16::Valido(t) ? t : WUtf16::Ripulisci(t));
  }
  return out;
}

std::string WMailComposer::ConParentesi(std::string_view id) {
  const std::string_view t = detail::Trim(id);
  // Identifiers are accepted with or without brackets and leave in one form, which lets Componi
  // compare them: "x@y" and "<x@y>" become equal.
  if (!t.empty() && t.front() == '<') return std::string(t);
  return "<" + std::string(t) + ">";
}

std::string WMailComposer::NomeSemplice(std::string_view nome) {
  std::string out = "\"";
  size_t i = 0;
  while (i < nome.size()) {
    const auto c = static_cast<unsigned char>(nome[i]);
    if (c >= 0x80) {
      // Called to move i past the whole character, so that "città.pdf" gives "citt_.pdf" with one
      // underscore and not one per byte.
      WUtf16::Prossimo(nome, i);
      out += '_';
      continue;
    }
    // Quotes and backslashes are replaced, not escaped, so the quoted result holds no escapes for
    // a reader to get wrong.
    out += (c < 32 || c > 126 || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

std::string WMailComposer::NomeFile(std::string_view nome) {
  if (Stampabile(nome)) return "filename=" + NomeSemplice(nome);
  // The extended form carries the exact name as percent-encoded UTF-8, and a plain one follows for
  // readers that do not know it: "è.txt" gives %C3%A8.txt and then "_.txt". Line breaks in a name
  // are made harmless in both forms, so Parte does not check it.
  std::string out = "filename*=utf-8''";
  for (unsigned char c : nome) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kEsa[c >> 4];
      out += kEsa[c & 15];
    }
  }
  out += ";\r\n filename=";
  out += NomeSemplice(nome);
  return out;
}

// "=_" cannot occur in quoted-printable or base64 text, so those parts never contain the boundary.
// Text sent as 7bit and nested multiparts rely on Id128 giving a different value at each call.
std::string WMailComposer::Confine() { return "=_Velastro_" + WCasuale::Id128(); }

std::string WMailComposer::DataIntestazione(const WDataOraOffset& data) { return WMailDate::DataIntestazione(data); }

std::string WMailComposer::Fuso(int32_t offsetMinuti) { return WMailDate::Fuso(offsetMinuti); }

std::string WMailComposer::Alternativa(const std::vector<std::string>& parti) {
  const std::string confine = Confine();
  std::string out = "Content-Type: multipart/alternative;\r\n boundary=\"" + confine + "\"\r\n\r\n";
  for (size_t i = 0; i < parti.size(); ++i) {
    // The CR LF before a boundary belongs to the boundary, so this one is added to the line end
    // that the part already has. The first boundary needs none, since it follows the empty line
    // after the headers.
    if (i > 0) out += kCrLf;
    out += "--" + confine + "\r\n";
    out += parti[i];
  }
  out += "\r\n--" + confine + "--\r\n";
  return out;
}

std::string WMailComposer::Corpo() {
  // A given text wins even when empty; otherwise it is derived from the HTML, and with neither the
  // message has an empty body.
  const std::string testo = Testo ? *Testo : Html ? WHtmlText::ToPlain(*Html) : std::string();
  if (ConCalendario) {
    if (!Calendario) throw WArgomentoNonValido("calendario mancante");
    // The method becomes part of a Content-Type line, so it is held to the same rule as the other
    // header values.
    Rifiuta(MetodoCalendario, "il metodo del calendario");
    // The order matters: in multipart/alternative readers show the last form they understand, so
    // plain text comes first and the calendar last.
    std::vector<std::string> parti{TipoTesto("text/plain", testo)};
    if (Html) parti.push_back(TipoTesto("text/html", *Html));
    parti.push_back(TipoTesto("text/calendar; method=" + MetodoCalendario, *Calendario));
    return Alternativa(parti);
  }
  if (!Html) return TipoTesto("text/plain", testo);
  return Alternativa({TipoTesto("text/plain", testo), TipoTesto("text/html", *Html)});
}

std::string WMailComposer::Parte(const WMailAllegatoUscita& a) {
  Rifiuta(a.TipoMedia, "un tipo di allegato");
  const std::string nome = a.Nome.empty() ? std::string("allegato") : a.Nome;
  std::string out = "Content-Type: " + a.TipoMedia + ";\r\n name=" + NomeSemplice(nome) + "\r\n";
  if (a.ContentId && !a.ContentId->empty()) {
    // The Content-ID is expected without brackets, which are added below.
    Rifiuta(*a.ContentId, "un Content-ID", true);
    out += "Content-ID: <" + *a.ContentId + ">\r\nContent-Disposition: inline;\r\n";
  } else {
    out += "Content-Disposition: attachment;\r\n";
  }
  // The leading space continues the Content-Disposition line, which ended with ";" in both
  // branches above.
  out += " " + NomeFile(nome) + "\r\n";
  const std::string_view dati(reinterpret_cast<const char*>(a.Dati.data()), a.Dati.size());
  // An attached message goes out as it is when it is all ASCII. A single byte of 128 or more sends
  // it to base64 like other attachments.
  bool settebit = WAscii::Uguali(a.TipoMedia, "message/rfc822");
  for (size_t i = 0; settebit && i < dati.size(); ++i)
    if (static_cast<unsigned char>(dati[i]) >= 128) settebit = false;
  if (settebit) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += dati;
    if (!FiniscePerCrLf(dati)) out += kCrLf;
  } else {
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64(dati);
  }
  return out;
}

std::vector<std::string> WMailComposer::TuttiDestinatari() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> visti;
  // Ccn counts here even when IncludiCcn keeps it out of the headers.
  for (const auto* lista : {&A, &Cc, &Ccn}) {
    for (const auto& a : *lista) {
      const std::string_view t = detail::Trim(a.Indirizzo);
      if (t.empty()) continue;
      Rifiuta(t, "un indirizzo", true);
      // Duplicates are found ignoring case, and the first spelling stays: "Anna@x" in A hides
      // "anna@x" in Cc.
      if (visti.insert(detail::Minuscolo(t)).second) out.emplace_back(t);
    }
  }
  return out;
}

std::string WMailComposer::Componi() {
  // These checks come before anything is written or stored, so a refused value here leaves
  // MessageId as it was. Corpo and Parte make theirs later, on values that only they use.
  RifiutaIndirizzo(Da);
  for (const auto* lista : {&A, &Cc, &Ccn})
    for (const auto& a : *lista) RifiutaIndirizzo(a);
  if (RispondiA) RifiutaIndirizzo(*RispondiA);
  if (MessageId) Rifiuta(*MessageId, "il Message-ID");
  if (InRispostaA) Rifiuta(*InRispostaA, "l'identificativo del messaggio a cui si risponde");
  for (const auto& r : Riferimenti) Rifiuta(r, "un riferimento");
  if (Newsgroups) Rifiuta(*Newsgroups, "Newsgroups");
  for (const auto& [nome, valore] : Intestazioni) RifiutaValoreIntestazione(nome, valore);

  auto elenco = [](const std::vector<WMailAddress>& l) {
    std::string s;
    for (const auto& a : l) {
      if (!s.empty()) s += ", ";
      s += Indirizzo(a);
    }
    return s;
  };

  std::string h;
  h += Intestazione("Date", DataIntestazione(Data));
  h += Intestazione("From", Indirizzo(Da));
  if (RispondiA) h += Intestazione("Reply-To", Indirizzo(*RispondiA));
  if (!A.empty()) h += Intestazione("To", elenco(A));
  if (!Cc.empty()) h += Intestazione("Cc", elenco(Cc));
  if (IncludiCcn && !Ccn.empty()) h += Intestazione("Bcc", elenco(Ccn));
  if (Newsgroups && !Newsgroups->empty()) h += Intestazione("Newsgroups", *Newsgroups);
  {
    std::string oggetto = Parole(Oggetto);
    // A printable subject without spaces cannot be folded; past the 998-octet line limit of
    // RFC 5322 it goes out as encoded words, which fold between the words.
    size_t corsa = 0, massima = 0;
    for (char c : oggetto) {
      corsa = c == ' ' ? 0 : corsa + 1;
      if (corsa > massima) massima = corsa;
    }
    // Starts again from Oggetto and not from the string already processed, so nothing is encoded
    // twice.
    if (massima > 900) oggetto = ParoleCodificate(Oggetto);
    h += Intestazione("Subject", oggetto);
  }
  // The generated identifier is stored in the member, so the caller can read it afterwards and a
  // second call uses the same one.
  if (!MessageId) {
    const std::string& ind = Da.Indirizzo;
    const size_t at = ind.rfind('@');
    // An address without a domain, such as "anna" or "anna@", falls back to HostLocale.
    const std::string dominio = at == std::string::npos || at + 1 >= ind.size() ? HostLocale : ind.substr(at + 1);
    MessageId = "<" + WCasuale::Id128() + "@" + dominio + ">";
  }
  h += Intestazione("Message-ID", *MessageId);
  std::optional<std::string> risposta;
  if (InRispostaA && !detail::Trim(*InRispostaA).empty()) {
    risposta = ConParentesi(*InRispostaA);
    h += Intestazione("In-Reply-To", *risposta);
  }
  {
    std::vector<std::string> rif;
    for (const auto& r : Riferimenti) rif.push_back(ConParentesi(r));
    // The message being answered closes the list unless it is already there: "a@x" in Riferimenti
    // and "b@x" in InRispostaA give "<a@x> <b@x>".
    if (risposta && std::find(rif.begin(), rif.end(), *risposta) == rif.end()) rif.push_back(*risposta);
    if (!rif.empty()) {
      std::string v;
      for (const auto& r : rif) {
        if (!v.empty()) v += ' ';
        v += r;
      }
      h += Intestazione("References", v);
    }
  }
  for (const auto& [nome, valore] : Intestazioni) h += Intestazione(nome, valore);
  h += Intestazione("MIME-Version", "1.0");

  std::string blocco = Corpo();
  std::vector<const WMailAllegatoUscita*> incorporati, altri;
  for (const auto& a : Allegati) {
    // Without HTML nothing can refer to an embedded part, so it joins the other attachments. When
    // incorporati is not empty there is HTML, and Corpo has returned the multipart/alternative
    // that the type parameter below declares.
    if (Html && a.ContentId && !a.ContentId->empty()) {
      incorporati.push_back(&a);
    } else {
      bool doppio = false;
      // An attachment equal to an earlier one is left out. The lists hold pointers into Allegati,
      // which must not change until the message is built.
      for (const auto* b : altri) doppio = doppio || *b == a;
      if (!doppio) altri.push_back(&a);
    }
  }
  if (!incorporati.empty()) {
    const std::string confine = Confine();
    std::string r = "Content-Type: multipart/related; type=\"multipart/alternative\";\r\n boundary=\"" + confine +
                    "\"\r\n\r\n--" + confine + "\r\n" + blocco;
    for (const auto* a : incorporati) r += "\r\n--" + confine + "\r\n" + Parte(*a);
    r += "\r\n--" + confine + "--\r\n";
    blocco = std::move(r);
  }
  if (!altri.empty()) {
    const std::string confine = Confine();
    h += Intestazione("Content-Type", "multipart/mixed; boundary=\"" + confine + "\"");
    // The CR LF at the start is the empty line that closes the headers. The sentence after it is a
    // preamble, which MIME readers skip.
    h += "\r\nQuesto e' un messaggio in formato MIME.\r\n--" + confine + "\r\n" + blocco;
    for (const auto* a : altri) h += "\r\n--" + confine + "\r\n" + Parte(*a);
    h += "\r\n--" + confine + "--\r\n";
  } else {
    // No empty line goes before blocco: it begins with its own Content-Type, which continues the
    // header block, and brings the empty line with it.
    h += blocco;
  }
  // Bodies, names and subject are already encoded here, so this touches what is left, such as an
  // address with letters outside ASCII.
  return Ascii(h);
}

std::string WMailComposer::CambiaData(std::string_view messaggio, const WDataOraOffset& data) {
  const size_t fine = messaggio.find("\r\n\r\n");
  // Keeps the CR LF of the last header in testa and leaves the empty line to the rest: in "A:
  // 1\r\n\r\nx" the head is the first 6 bytes. A message without an empty line is all headers.
  const size_t lunghezza = fine == std::string_view::npos ? messaggio.size() : fine + 2;
  // Latin-1 both ways: every byte is one character, so working on the bytes is the same.
  std::string testa(messaggio.substr(0, lunghezza));
  const std::string nuova = "Date: " + DataIntestazione(data) + "\r\n";
  // Tested only at the start of a line, so "Resent-Date:" does not match. After the last CR LF p
  // equals the size, where substr still gives an empty text.
  auto eData = [&](size_t p) { return WAscii::Uguali(std::string_view(testa).substr(p, 5), "date:"); };
  size_t inizio = std::string::npos;
  if (eData(0)) {
    inizio = 0;
  } else {
    for (size_t p = testa.find("\r\n"); p != std::string::npos; p = testa.find("\r\n", p + 2)) {
      if (eData(p + 2)) {
        inizio = p + 2;
        break;
      }
    }
  }
  if (inizio == std::string::npos) {
    // With no date present, the new one becomes the first header.
    testa.insert(0, nuova);
  } else {
    size_t f = inizio;
    for (;;) {
      const size_t p = testa.find("\r\n", f);
      if (p == std::string::npos) {
        f = testa.size();
        break;
      }
      // A line that starts with a space or tab continues the old date, so it is replaced along
      // with it and not left to attach itself to the new one.
      if (p + 2 < testa.size() && (testa[p + 2] == ' ' || testa[p + 2] == '\t')) {
        f = p + 2;
        continue;
      }
      f = p + 2;
      break;
    }
    testa.replace(inizio, f - inizio, nuova);
  }
  testa.append(messaggio.substr(lunghezza));
  return testa;
}
