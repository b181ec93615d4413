/*
 * Turns items read from an Outlook store into mail text and contact records. Eml gathers sender,
 * recipients, bodies and attachments by property id into a WMailComposer, calling itself for
 * embedded messages. When the store kept the original header text, ConIntestazioniOriginali then
 * puts it in place of the composed one, except for the MIME fields. Contatto reads its addresses
 * through Valore, which looks up the store's own id for a property, and falls back on IndirizzoIn
 * to find an address inside free text. The functions keep no state between calls, apart from
 * constant tables.
 */
#include "import/pst/WPstEml.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMimeCharset.h"
#include "mail/model/WRtfCompresso.h"

namespace wpsteml {

bool IniziaCon(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && WAscii::Uguali(s.substr(0, p.size()), p);
}

bool Contiene(std::string_view s, std::string_view p) {
  // Besides saving the scan, this test covers a needle longer than the text. An empty needle is
  // found in any text.
  if (p.size() > s.size()) return false;
  for (size_t i = 0; i + p.size() <= s.size(); ++i)
    if (WAscii::Uguali(s.substr(i, p.size()), p)) return true;
  return false;
}

std::string Rifila(std::string_view s) { return std::string(WAscii::Rifila(s)); }

// Control characters never reach an address, an identifier or a media type: the composer refuses
// them (they would start a new header), and one hostile value must not make a message unreadable.
std::string SenzaControlli(std::string_view s) {
  std::string out;
  // The cast matters where char is signed: without it the bytes of a UTF-8 letter would be
  // negative, compare below 0x20 and be dropped.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

// A missing property and one of another type both give the empty text, so callers test only for
// empty.
std::string TestoDi(const std::map<uint16_t, WPstValore>& riga, uint16_t id) {
  auto it = riga.find(id);
  if (it == riga.end()) return "";
  const std::string* s = it->second.Se<std::string>();
  return s ? *s : "";
}

// Accepts a bare type such as "image/png". A space, quote, backslash or non-ASCII byte refuses it,
// so "text/html; charset=x" is turned down and Eml goes by the file name.
bool MediaValido(std::string_view t) {
  if (t.empty() || t.size() > 200 || t.find('/') == std::string_view::npos) return false;
  for (char c : t) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

bool Parola(char32_t c) {
  // ASCII is settled here without ICU; beyond it, letters, digits, combining marks and connector
  // punctuation count as word characters.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_isalnum(static_cast<UChar32>(c)) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_M_MASK | U_GC_PC_MASK)) != 0;
}

bool Locale(char32_t c) {
  return Parola(c) || (c < 0x80 && std::string_view(".!#$%&'*+/=?^`{|}~-").find(static_cast<char>(c)) != std::string_view::npos);
}

// The dot is left out on purpose: IndirizzoIn steps over the dots itself, to make sure that a
// label follows each one.
bool Dominio(char32_t c) { return Parola(c) || c == '-'; }

}  // namespace wpsteml

bool WPstEml::EPosta(const WPstMessaggio& m) {
  const std::string c = m.Stringa(0x001A);
  // An item without a class is treated as mail. The list below works by prefix, so
  // "IPM.Note.SMIME" is mail too, while "IPM.Contact" is not.
  if (c.empty() || WAscii::Uguali(c, "IPM")) return true;
  for (std::string_view p : {"IPM.Note", "IPM.Schedule.Meeting", "REPORT.", "IPM.Post", "IPM.Outlook.Recall"})
    if (wpsteml::IniziaCon(c, p)) return true;
  return false;
}

// Returns just two bits, 1 and 0x100, which the import maps to the archive's flags. Other bits of
// the first property are masked out.
int WPstEml::Stato(const WPstMessaggio& m) {
  int s = m.Intero(0x0E07) & 1;
  if (m.Intero(0x1090) == 2) s |= 0x100;
  return s;
}

std::optional<WDataOra> WPstEml::Data(const WPstMessaggio& m) {
  // The first of the four that holds a date wins. The import builds its "id:" keys from this date,
  // so another order would change the keys and make mail imported earlier look new.
  for (uint16_t id : {uint16_t(0x0039), uint16_t(0x0E06), uint16_t(0x3007), uint16_t(0x3008)})
    if (auto d = m.Data(id)) return d;
  return std::nullopt;
}

std::string WPstEml::Oggetto(const WPstMessaggio& m) {
  std::string s = m.Stringa(0x0037);
  // A leading 0x01 marks a two-character prefix that is not part of the subject: it and the next
  // code point are skipped, so 01 05 "Re: ciao" gives "Re: ciao".
  if (s.size() >= 2 && s[0] == '\x01') {
    size_t pos = 1;
    (void)WUtf16::Prossimo(s, pos);
    return s.substr(pos);
  }
  return s;
}

std::string WPstEml::Smtp(const WPstMessaggio& m) {
  // The first value with an "@" is taken whole. Values without one, such as internal directory
  // names, are passed over, and the result is empty when none qualifies.
  for (uint16_t id : {uint16_t(0x5D01), uint16_t(0x0C1F), uint16_t(0x5D02), uint16_t(0x0065)}) {
    std::string s = m.Stringa(id);
    if (s.find('@') != std::string::npos) return s;
  }
  return "";
}

std::string WPstEml::SmtpDestinatario(const std::map<uint16_t, WPstValore>& riga) {
  for (uint16_t id : {uint16_t(0x39FE), uint16_t(0x3003)}) {
    std::string s = wpsteml::TestoDi(riga, id);
    if (s.find('@') != std::string::npos) return s;
  }
  return "";
}

// Used for embedded messages. Eml appends ".eml" after the cut to 80, so a long subject cannot
// push the extension out.
std::string WPstEml::NomeFile(std::string_view nome) {
  std::string s(nome);
  for (char& c : s)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return std::string(WUtf16::Taglia(WAscii::Rifila(s), 80));
}

std::string WPstEml::TipoDaNome(std::string_view nome) {
  const size_t punto = nome.rfind('.');
  // The last dot counts and is kept: "foto.2020.JPG" looks up ".jpg". A name without a dot looks
  // up the empty text, which is not in the table and gives the general binary type.
  const std::string est = punto == std::string_view::npos ? "" : WAscii::Minuscolo(nome.substr(punto));
  static const std::map<std::string, std::string, std::less<>> tipi{
      {".txt", "text/plain"},
      {".ics", "text/calendar"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".eml", "message/rfc822"},
      {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  auto it = tipi.find(est);
  return it == tipi.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> WPstEml::Html(const WPstMessaggio& m) {
  const WPstValore* v = m[0x1013];
  if (!v) return std::nullopt;
  // A text value is already decoded and is returned as it stands; only a byte value needs the code
  // page below. An empty value of either kind counts as no HTML.
  if (const std::string* s = v->Se<std::string>()) {
    if (!s->empty()) return *s;
    return std::nullopt;
  }
  const WPstByte* b = v->Se<WPstByte>();
  if (!b || b->empty()) return std::nullopt;
  const int cp = m.Intero(0x3FDE);
  const std::string_view byte(reinterpret_cast<const char*>(b->data()), b->size());
  // Without a usable code page, or with 65001, the bytes are read as UTF-8; 1252, for example,
  // goes through CodePage. Zero bytes at the end are then cut off.
  std::string s = (cp > 0 && cp != 65001) ? WMimeCharset::Decodifica(byte, std::optional<WCharset>(WPstHeap::CodePage(cp)))
                                          : WMimeCharset::Decodifica(byte, "utf-8");
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string WPstEml::Eml(const WPstMessaggio& m) {
  WMailComposer c;
  c.IncludiCcn = true;
  c.Oggetto = Oggetto(m);
  std::string nome = m.Stringa(0x0C1A);
  if (nome.empty()) nome = m.Stringa(0x0042);
  c.Da = WMailAddress{nome, wpsteml::SenzaControlli(Smtp(m))};
  for (const auto& riga : m.Destinatari) {
    const std::string n = wpsteml::TestoDi(riga, 0x3001);
    const std::string a = wpsteml::SenzaControlli(SmtpDestinatario(riga));
    // A row with neither name nor address would give an empty recipient.
    if (n.empty() && a.empty()) continue;
    // Only the low four bits tell the kind: 0x10000002 gives 2 and goes to Cc, 3 goes to Ccn. A
    // missing value or any other number makes it an ordinary recipient.
    int tipo = 0;
    if (auto it = riga.find(0x0C15); it != riga.end()) {
      if (auto p = it->second.Se<int32_t>()) tipo = *p & 0xF;
      else if (auto q = it->second.Se<int16_t>()) tipo = *q & 0xF;
    }
    (tipo == 2 ? c.Cc : tipo == 3 ? c.Ccn : c.A).push_back(WMailAddress{n, a});
  }
  if (auto d = Data(m)) c.Data = WDataOraOffset::LocaleDaUtc(d->Ticks);
  const std::string mid = m.Stringa(0x1035);
  // More than two characters are required, so an empty value or a bare "<>" does not become an
  // identifier.
  if (WUtf16::Lunghezza(mid) > 2) c.MessageId = wpsteml::SenzaControlli(wpsteml::Rifila(mid));
  const std::string irt = m.Stringa(0x1042);
  if (WUtf16::Lunghezza(irt) > 2) c.InRispostaA = wpsteml::SenzaControlli(wpsteml::Rifila(irt));

  std::optional<std::string> html = Html(m);
  std::optional<std::string> rtf;
  // The compressed RTF is tried only when there is no HTML. If only the conversion to HTML fails,
  // `rtf` is already set and the plain text can still be drawn from it below.
  if (!html) {
    if (const WPstValore* v = m[0x1009]) {
      if (const WPstByte* b = v->Se<WPstByte>()) {
        try {
          rtf = WRtf::Decomprimi(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
          html = WRtf::Html(*rtf);
        } catch (const WErrore&) {
        }
      }
    }
  }
  std::string testo = m.Stringa(0x1000);
  if (testo.empty() && !html && rtf) testo = WRtf::Estrai(*rtf, false);
  c.Html = html;
  // HTML without text leaves the text part out. With neither, the text is set although empty, so
  // the composer still gets a body.
  if (testo.empty() && html) c.Testo = std::nullopt;
  else c.Testo = testo;

  for (const WPstAllegato& a : m.Allegati) {
    // An embedded message is written by the same function and attached as a whole .eml file. An
    // attachment with neither a message nor data is left out.
    if (a.Messaggio) {
      std::string o = Oggetto(*a.Messaggio);
      WMailAllegatoUscita u;
      u.Nome = NomeFile(o.empty() ? "messaggio" : o) + ".eml";
      u.TipoMedia = "message/rfc822";
      const std::string e = Eml(*a.Messaggio);
      u.Dati.assign(e.begin(), e.end());
      c.Allegati.push_back(std::move(u));
    } else if (a.Dati) {
      WMailAllegatoUscita u;
      u.Nome = a.Nome();
      // A control character in a file name would survive the header encoding into the name a
      // reader saves: it becomes "_" as in the names of embedded messages.
      for (char& ch : u.Nome)
        if (static_cast<unsigned char>(ch) < 0x20) ch = '_';
      if (u.Nome.empty()) u.Nome = "allegato";
      std::string tipo;
      if (auto it = a.Proprieta.find(0x370E); it != a.Proprieta.end())
        if (auto s = it->second.Valore.Se<std::string>()) tipo = wpsteml::Rifila(*s);
      // The stored type is used only when it is well formed; otherwise the extension decides, so
      // "nota.pdf" with an unusable type becomes application/pdf.
      u.TipoMedia = wpsteml::MediaValido(tipo) ? tipo : TipoDaNome(u.Nome);
      std::string cid;
      if (auto it = a.Proprieta.find(0x3712); it != a.Proprieta.end())
        if (auto s = it->second.Valore.Se<std::string>()) cid = *s;
      cid = wpsteml::SenzaControlli(wpsteml::Rifila(cid));
      while (!cid.empty() && cid.front() == '<') cid.erase(0, 1);
      while (!cid.empty() && cid.back() == '>') cid.pop_back();
      // The id is set only when the HTML refers to it: "<img1@x>" is cut to "img1@x" and
      // "cid:img1@x" must occur in the body. Otherwise the file stays an ordinary attachment.
      if (!cid.empty() && cid.find_first_of("<>") == std::string::npos && html && wpsteml::Contiene(*html, "cid:" + cid))
        u.ContentId = cid;
      u.Dati = *a.Dati;
      c.Allegati.push_back(std::move(u));
    }
  }
  std::string composto = c.Componi();
  const std::string intestazioni = m.Stringa(0x007D);
  // Stored header text shorter than 21 is ignored and the composed message is returned unchanged.
  if (WUtf16::Lunghezza(intestazioni) >= 21) return ConIntestazioniOriginali(intestazioni, composto);
  return composto;
}

std::string WPstEml::ConIntestazioniOriginali(std::string_view intestazioni, std::string_view composto) {
  // The first empty line ends the composed header. Without one there is nothing to divide, and the
  // composed text is returned as it is.
  const size_t fine = composto.find("\r\n\r\n");
  if (fine == std::string_view::npos) return std::string(composto);
  std::string out;
  // The stored fields, without their MIME fields.
  {
    std::string norm;
    for (size_t i = 0; i < intestazioni.size(); ++i) {
      // CRLF becomes LF so that lines can be split at LF alone. A CR that stands alone is kept
      // here and dealt with line by line below.
      if (intestazioni[i] == '\r' && i + 1 < intestazioni.size() && intestazioni[i + 1] == '\n') continue;
      norm += intestazioni[i];
    }
    // Carries the decision on a field over to its folded lines, so a dropped field goes with its
    // continuation. It starts as false: a continuation before the first field is dropped.
    bool tieni = false;
    size_t pos = 0;
    while (pos <= norm.size()) {
      size_t nl = norm.find('\n', pos);
      if (nl == std::string::npos) nl = norm.size();
      std::string riga = norm.substr(pos, nl - pos);
      pos = nl + 1;
      if (!riga.empty() && riga.back() == '\r') riga.pop_back();
      // Empty lines must not be copied: the first one would end the header, and the fields after
      // it would become body text.
      if (riga.empty()) continue;
      // A lone CR inside a line would end it for a reader: it becomes a space.
      std::replace(riga.begin(), riga.end(), '\r', ' ');
      if (riga[0] == ' ' || riga[0] == '\t') {
        if (tieni) out += riga + "\r\n";
        continue;
      }
      if (riga.find(':') == std::string::npos) {
        tieni = false;
        continue;
      }
      // The stored MIME fields describe the original body, which is not the one that follows.
      // Keeping them would give two contradicting sets of boundaries and encodings.
      tieni = !(wpsteml::IniziaCon(riga, "MIME-Version:") || wpsteml::IniziaCon(riga, "Content-"));
      if (tieni) out += riga + "\r\n";
    }
  }
  // The composed MIME fields.
  {
    // The +2 keeps the line end of the last field, so the loop finds a CRLF after that field too.
    std::string_view testa = composto.substr(0, fine + 2);
    bool tieni = false;
    size_t pos = 0;
    while (pos < testa.size()) {
      size_t nl = testa.find("\r\n", pos);
      if (nl == std::string_view::npos) nl = testa.size();
      std::string riga(testa.substr(pos, nl - pos));
      pos = nl + 2;
      for (char& ch : riga)
        if (static_cast<unsigned char>(ch) > 0x7F) ch = '?';
      if (!riga.empty() && (riga[0] == ' ' || riga[0] == '\t')) {
        if (tieni) out += riga + "\r\n";
        continue;
      }
      tieni = wpsteml::IniziaCon(riga, "MIME-Version:") || wpsteml::IniziaCon(riga, "Content-");
      if (tieni) out += riga + "\r\n";
    }
  }
  out += "\r\n";
  // The body is copied byte for byte, so the boundary named in the composed Content-Type still
  // matches its parts.
  out.append(composto.substr(fine + 4));
  return out;
}

std::string WPstEml::Valore(WPstReader& reader, const WPstMessaggio& m, uint32_t lid) {
  static const WPstGuid indirizzi = *WPstGuid::DaTesto("00062004-0000-0000-C000-000000000046");
  // Named properties have ids that differ from store to store, so the id must be asked of the
  // reader that the message came from. A store without this name gives the empty text.
  auto id = reader.IdConNome(indirizzi, lid);
  if (!id) return "";
  return wpsteml::Rifila(m.Stringa(*id));
}

std::string WPstEml::IndirizzoIn(std::string_view t) {
  // Code points with their byte offsets.
  std::vector<std::pair<char32_t, size_t>> cp;
  for (size_t pos = 0; pos < t.size();) {
    const size_t inizio = pos;
    cp.emplace_back(WUtf16::Prossimo(t, pos), inizio);
    // Forces a step forward when the decoder does not move, so the loop ends on any input.
    if (pos == inizio) ++pos;
  }
  // An end marker holding the text's length: a match that reaches the end can take its end offset
  // from here like any other.
  cp.emplace_back(U'\0', t.size());
  const size_t n = cp.size() - 1;
  size_t i = 0;
  while (i < n) {
    if (!wpsteml::Locale(cp[i].first)) {
      ++i;
      continue;
    }
    // A run of local-part characters: the earliest start of a match ending at the '@' after it.
    size_t j = i;
    while (j < n && wpsteml::Locale(cp[j].first)) ++j;
    if (j < n && cp[j].first == U'@') {
      size_t k = j + 1;
      size_t e = k;
      while (e < n && wpsteml::Dominio(cp[e].first)) ++e;
      if (e > k) {
        size_t fineMatch = 0;
        while (e < n && cp[e].first == U'.') {
          size_t f = e + 1;
          while (f < n && wpsteml::Dominio(cp[f].first)) ++f;
          if (f == e + 1) break;
          fineMatch = f;
          e = f;
        }
        if (fineMatch) return std::string(t.substr(cp[i].second, cp[fineMatch].second - cp[i].second));
      }
    }
    i = j == i ? i + 1 : j;
  }
  return "";
}

WPstContatto WPstEml::Contatto(WPstReader& reader, const WPstMessaggio& m) {
  WPstContatto c;
  const uint32_t slot[3][3] = {{0x8083, 0x8080, 0x8084}, {0x8093, 0x8090, 0x8094}, {0x80A3, 0x80A0, 0x80A4}};
  for (const auto& s : slot) {
    std::string a = Valore(reader, m, s[0]);
    // When the first property of a slot holds no "@", an address is looked for in the other two,
    // joined by a space so that their words do not run together.
    if (a.find('@') == std::string::npos) a = IndirizzoIn(Valore(reader, m, s[1]) + " " + Valore(reader, m, s[2]));
    if (a.empty()) continue;
    // Addresses that differ only in ASCII case count as one, and the first spelling stays. The
    // telephone numbers below are compared exactly.
    if (std::none_of(c.Email.begin(), c.Email.end(), [&](const std::string& x) { return WAscii::Uguali(x, a); }))
      c.Email.push_back(a);
  }
  for (uint16_t id : {uint16_t(0x3A1C), uint16_t(0x3A08), uint16_t(0x3A09)}) {
    std::string t = m.Stringa(id);
    if (!t.empty() && std::find(c.Telefoni.begin(), c.Telefoni.end(), t) == c.Telefoni.end()) c.Telefoni.push_back(t);
  }
  c.Nome = m.Stringa(0x3001);
  // Without a display name, two other name properties are joined; the trim removes the space left
  // over when one of them is missing.
  if (c.Nome.empty()) c.Nome = wpsteml::Rifila(m.Stringa(0x3A06) + " " + m.Stringa(0x3A11));
  c.Organizzazione = m.Stringa(0x3A16);
  c.Soprannome = m.Stringa(0x3A4F);
  c.Note = m.Stringa(0x1000);
  return c;
}
