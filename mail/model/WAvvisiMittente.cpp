#include "mail/model/WAvvisiMittente.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <dlfcn.h>
#include <libpsl.h>

#include <algorithm>
#include <memory>

#include "foundation/base/WUtf16.h"
#include "mail/model/WMimeTesto.h"

namespace {

// Words that announce an attachment, in search order (lower case).
const std::vector<std::u16string>& ParoleAllegato() {
  static const std::vector<std::u16string> p = {
      u"in allegato", u"allegat", u"allego", u"alleghiamo", u"allegando", u"allegher", u"attach", u"enclosed",
      u"adjunt", u"anexo", u"anexado", u"ci-joint", u"pièce jointe", u"pièces jointes", u"je joins", u"en pj",
      u"anbei", u"anhang", u"angehängt", u"anhänge", u"вложени", u"вложен", u"прикреп", u"прилага",
      u"添付", u"附件", u"附上", u"随附", u"مرفق"};
  return p;
}

bool Lettera(char16_t c) noexcept {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool LetteraOCifra(char16_t c) noexcept { return Lettera(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// The text without the code points that are drawn as nothing (Unicode's default ignorables: zero
// width spaces and joiners, the soft hyphen, the word joiner, direction controls, variation
// selectors): a name is judged as the reader sees it, so "anna@esempio<U+200B>.it" still shows an
// address. Bytes that are not UTF-8 stay.
std::string SenzaInvisibili(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t prima = i;
    const char32_t c = WUtf16::Prossimo(s, i);
    if (i == prima) break;
    if (i == prima + 1 || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      r.append(s.substr(prima, i - prima));
  }
  return r;
}

bool Spazio(char16_t c) noexcept { return u_isUWhiteSpace(c); }

std::u16string Minuscolo16(std::u16string_view s) {
  std::u16string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    UChar32 c;
    U16_NEXT(s.data(), i, s.size(), c);
    const UChar32 l = u_tolower(c);
    if (U16_LENGTH(l) == U16_LENGTH(c)) c = l;  // keep positions aligned with the original line
    if (c <= 0xFFFF) {
      o += static_cast<char16_t>(c);
    } else {
      o += static_cast<char16_t>(U16_LEAD(c));
      o += static_cast<char16_t>(U16_TRAIL(c));
    }
  }
  return o;
}

// The sender checks below read two simple shapes, by hand in one pass over the text (no pattern
// engine): the same matches as ICU's case-insensitive expressions
//   \b(dmarc|spf|dkim)\s*=\s*([a-z]+)              (Authentication-Results)
//   [^\s<>"'@]+@[^\s<>"'@]+\.[a-z]{2,}              (an address written in a display name)
// with their classes as ICU has them: \s is White_Space, \w (for \b) is letters, marks, decimal
// digits, connector punctuation and ZWNJ/ZWJ, a word boundary looks past combining and format
// characters, and a case-insensitive ASCII letter also matches its capital, "ſ" (s) and the Kelvin
// sign (k).

// A code point of `u` at `i` and the index after it.
UChar32 PuntoA(const icu::UnicodeString& u, int32_t i, int32_t& dopo) {
  UChar32 c;
  const int32_t n = u.length();
  U16_NEXT(u.getBuffer(), i, n, c);
  dopo = i;
  return c;
}

bool LetteraAsciiSenzaCaso(UChar32 c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0x017F || c == 0x212A;
}

// `c` matches the lower-case ASCII letter `l` ignoring case.
bool UgualeLettera(UChar32 c, char l) noexcept {
  return c == l || c == l - 'a' + 'A' || (l == 's' && c == 0x017F) || (l == 'k' && c == 0x212A);
}

bool CarattereParola(UChar32 c) noexcept {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Whether a word begins at `i` (whose character is a word character): the character before it,
// past combining and format characters, is not one.
bool InizioParola(const icu::UnicodeString& u, int32_t i) {
  const char16_t* b = u.getBuffer();
  while (i > 0) {
    UChar32 c;
    U16_PREV(b, 0, i, c);
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR) continue;
    return !CarattereParola(c);
  }
  return true;
}

// The end of `parola` (lower-case ASCII) read at `i` ignoring case, or -1.
int32_t ParolaSenzaCaso(const icu::UnicodeString& u, int32_t i, std::string_view parola) {
  for (char l : parola) {
    if (i >= u.length()) return -1;
    int32_t dopo;
    if (!UgualeLettera(PuntoA(u, i, dopo), l)) return -1;
    i = dopo;
  }
  return i;
}

int32_t DopoSpazi(const icu::UnicodeString& u, int32_t i) {
  while (i < u.length()) {
    int32_t dopo;
    if (!u_isUWhiteSpace(PuntoA(u, i, dopo))) break;
    i = dopo;
  }
  return i;
}

int32_t DopoLettere(const icu::UnicodeString& u, int32_t i, int32_t* quante = nullptr) {
  int32_t n = 0;
  while (i < u.length()) {
    int32_t dopo;
    if (!LetteraAsciiSenzaCaso(PuntoA(u, i, dopo))) break;
    i = dopo;
    ++n;
  }
  if (quante) *quante = n;
  return i;
}

std::string TrattoUtf8(const icu::UnicodeString& u, int32_t da, int32_t a) {
  std::string s;
  u.tempSubStringBetween(da, a).toUTF8String(s);
  return s;
}

// Calls f(method, result) for each "method = result" of an Authentication-Results value, in order;
// stops when f returns false.
template <class F>
void PerOgniEsito(const icu::UnicodeString& u, F&& f) {
  for (int32_t i = 0; i < u.length();) {
    int32_t dopo;
    PuntoA(u, i, dopo);
    int32_t fineMetodo = -1;
    if (InizioParola(u, i))
      for (std::string_view m : {"dmarc", "spf", "dkim"})
        if ((fineMetodo = ParolaSenzaCaso(u, i, m)) >= 0) break;
    if (fineMetodo >= 0) {
      int32_t j = DopoSpazi(u, fineMetodo);
      if (j < u.length() && u[j] == u'=') {
        const int32_t inizioEsito = DopoSpazi(u, j + 1);
        const int32_t fineEsito = DopoLettere(u, inizioEsito);
        if (fineEsito > inizioEsito) {
          if (!f(TrattoUtf8(u, i, fineMetodo), TrattoUtf8(u, inizioEsito, fineEsito))) return;
          i = fineEsito;
          continue;
        }
      }
    }
    i = dopo;
  }
}

bool NellIndirizzo(UChar32 c) noexcept {
  return !u_isUWhiteSpace(c) && c != '<' && c != '>' && c != '"' && c != '\'' && c != '@';
}

// The end of the first run of address characters from `i`.
int32_t FineTratto(const icu::UnicodeString& u, int32_t i) {
  while (i < u.length()) {
    int32_t dopo;
    if (!NellIndirizzo(PuntoA(u, i, dopo))) break;
    i = dopo;
  }
  return i;
}

// Calls f(address) for each address-like text, in order; stops when f returns false.
template <class F>
void PerOgniIndirizzo(const icu::UnicodeString& u, F&& f) {
  for (int32_t i = 0; i < u.length();) {
    const int32_t chiocciola = FineTratto(u, i);
    if (chiocciola == i || chiocciola >= u.length() || u[chiocciola] != u'@') {
      // No match starts in this run; the next can start after the character that ended it.
      if (chiocciola >= u.length()) return;
      int32_t dopo;
      PuntoA(u, chiocciola, dopo);
      i = dopo;
      continue;
    }
    // The domain: its run, then the last dot after its first character that at least two
    // letters follow (the expression takes the longest run before the dot, then every letter).
    const int32_t inizio = chiocciola + 1, fine = FineTratto(u, inizio);
    int32_t fineIndirizzo = -1;
    if (fine > inizio) {
      int32_t primo;
      PuntoA(u, inizio, primo);
      for (int32_t p = fine - 1; p >= primo; --p) {
        if (u[p] != u'.') continue;
        int32_t lettere = 0;
        const int32_t dopoLettere = DopoLettere(u, p + 1, &lettere);
        if (lettere >= 2) {
          fineIndirizzo = dopoLettere;
          break;
        }
      }
    }
    if (fineIndirizzo >= 0) {
      if (!f(TrattoUtf8(u, i, fineIndirizzo))) return;
      i = fineIndirizzo;
    } else {
      i = inizio;
    }
  }
}

bool DueLivelli(std::string_view penultima, std::string_view ultima) {
  static const std::string_view kSuffissi[] = {"com", "net", "org", "edu", "gov", "ac", "co"};
  return penultima.size() <= 3 && ultima.size() == 2 &&
         std::find(std::begin(kSuffissi), std::end(kSuffissi), penultima) != std::end(kSuffissi);
}

void SostituisciTutto(std::string& s, std::string_view da, std::string_view a) {
  std::string o;
  o.reserve(s.size());
  size_t p = 0;
  for (size_t q = s.find(da); q != std::string::npos; q = s.find(da, p)) {
    o.append(s, p, q - p).append(a);
    p = q + da.size();
  }
  o.append(s, p);
  s = std::move(o);
}

}  // namespace

// ---- attachment reminder --------------------------------------------------------------------

bool WMailControlli::InizioParola(std::u16string_view riga, size_t posizione, std::u16string_view parola) {
  const char16_t w = parola.empty() ? u' ' : parola[0];
  if (!Lettera(w) || w > 0x2E7F || (w >= 0x0600 && w <= 0x06FF) || posizione == 0) return true;
  return !LetteraOCifra(riga[posizione - 1]);
}

size_t WMailControlli::LunghezzaParola(std::u16string_view riga, size_t posizione, std::u16string_view parola) {
  if (!parola.empty() && parola[0] > 0x2E7F) return parola.size();
  size_t fine = posizione + parola.size();
  while (fine < riga.size()) {
    const char16_t c = riga[fine];
    const bool lettera = c < 0x80 ? ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) : Lettera(c);
    if (!lettera) break;
    ++fine;
  }
  return fine - posizione;
}

std::optional<std::string> WMailControlli::CitaAllegato(std::string_view testo) {
  const std::u16string tutto = WUtf16::DaUtf8(testo);
  size_t inizio = 0;
  while (inizio <= tutto.size()) {
    size_t fine = tutto.find(u'\n', inizio);
    if (fine == std::u16string::npos) fine = tutto.size();
    std::u16string_view riga(tutto.data() + inizio, fine - inizio);
    // CR LF counts as LF; a lone CR stays part of the line (and trails as white space).
    if (!riga.empty() && riga.back() == u'\r' && fine < tutto.size()) riga.remove_suffix(1);
    const size_t prossimo = fine + 1;
    std::u16string_view t = riga;
    while (!t.empty() && Spazio(t.back())) t.remove_suffix(1);

    // A signature or a quoted earlier message begins here.
    if (t == u"--" || riga == u"-- ") return std::nullopt;
    if (t.size() >= 10 && std::all_of(t.begin(), t.begin() + 10, [](char16_t c) { return c == u'-'; }))
      return std::nullopt;
    std::u16string_view s = t;
    while (!s.empty() && Spazio(s.front())) s.remove_prefix(1);
    if (!s.empty() && s.front() == u'>') {
      inizio = prossimo;
      continue;
    }
    const std::u16string minuscola = Minuscolo16(t);
    for (const auto& parola : ParoleAllegato()) {
      for (size_t p = minuscola.find(parola); p != std::u16string::npos; p = minuscola.find(parola, p + 1)) {
        if (!InizioParola(minuscola, p, parola)) continue;
        const size_t n = std::min(LunghezzaParola(minuscola, p, parola), t.size() - p);
        return WUtf16::AUtf8(t.substr(p, n));
      }
    }
    inizio = prossimo;
  }
  return std::nullopt;
}

// ---- sender warnings ------------------------------------------------------------------------

std::optional<std::string> WMailControlli::Autenticazione(const WMimeHeaders& intestazioni) {
  const auto valore = intestazioni.Valore("Authentication-Results");
  if (!valore) return std::nullopt;
  std::optional<std::string> dmarc, spf, dkim;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valore->data(), static_cast<int32_t>(valore->size())));
  PerOgniEsito(u, [&](const std::string& m, const std::string& r) {
    const std::string metodo = detail::Minuscolo(m);
    const std::string esito = detail::Minuscolo(r);
    if (metodo == "dmarc") {
      if (!dmarc) dmarc = esito;
    } else if (metodo == "spf") {
      if (!spf) spf = esito;
    } else if (metodo == "dkim") {
      if (!dkim || esito == "pass") dkim = esito;
    }
    return true;
  });
  if (!dmarc) {
    if (spf == "fail" && (!dkim || *dkim == "fail" || *dkim == "none"))
      return dkim ? "spf=fail · dkim=" + *dkim : std::string("spf=fail");
    return std::nullopt;
  }
  if (*dmarc == "fail") return std::string("dmarc=fail");
  return std::nullopt;
}

std::optional<std::string> WMailControlli::IndirizzoNelNome(std::string_view nome, std::string_view indirizzo) {
  std::optional<std::string> trovato;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(nome.data(), static_cast<int32_t>(nome.size())));
  PerOgniIndirizzo(u, [&](std::string a) {
    if (detail::UgualeIgnoraCaso(a, indirizzo)) return true;
    trovato = std::move(a);
    return false;
  });
  return trovato;
}

std::string WMailControlli::NomeNormale(std::string_view nome) {
  std::string t = detail::Minuscolo(detail::Trim(SenzaInvisibili(nome)));
  std::erase_if(t, [](char c) { return c == '"' || c == '\''; });
  std::string o;
  o.reserve(t.size());
  bool inSpazio = false;
  for (size_t i = 0; i < t.size();) {
    const size_t n = detail::SpazioIniziale(t, i);
    if (n > 0) {
      if (!inSpazio) o += ' ';
      inSpazio = true;
      i += n;
      continue;
    }
    inSpazio = false;
    o += t[i++];
  }
  return o;
}

std::string WMailControlli::Dominio(std::string_view indirizzo) {
  const size_t at = indirizzo.rfind('@');
  std::string_view d = detail::Trim(at == std::string_view::npos ? indirizzo : indirizzo.substr(at + 1));
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return detail::Minuscolo(d);
}

namespace {

// libpsl loaded at its first use, as libcurl is: a process that never weighs a sender's domain (a
// pull, a search) maps neither it nor the IDN and Unicode libraries it brings. Both set, or none.
struct FunzioniPsl {
  const psl_ctx_t* (*Incorporata)() = nullptr;
  const char* (*Registrabile)(const psl_ctx_t*, const char*) = nullptr;
};

const FunzioniPsl& Psl() {
  static const FunzioniPsl funzioni = [] {
    FunzioniPsl f;
    void* l = ::dlopen("libpsl.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!l) return f;
    f.Incorporata = reinterpret_cast<decltype(f.Incorporata)>(::dlsym(l, "psl_builtin"));
    f.Registrabile = reinterpret_cast<decltype(f.Registrabile)>(::dlsym(l, "psl_registrable_domain"));
    if (!f.Incorporata || !f.Registrabile) f = {};
    return f;
  }();
  return funzioni;
}

}  // namespace

std::string WMailControlli::Registrabile(std::string_view dominio) {
  if (dominio.empty()) return {};
  const FunzioniPsl& psl = Psl();
  if (!psl.Registrabile) return {};
  const std::string d(dominio);
  const char* r = psl.Registrabile(psl.Incorporata(), d.c_str());
  return r ? std::string(r) : std::string();
}

std::pair<std::string, std::string> WMailControlli::Parti(std::string_view dominio) {
  // The public suffix list decides where the organisation's name ends ("bbc" of "news.bbc.co.uk").
  if (const std::string r = Registrabile(dominio); !r.empty()) {
    const size_t punto = r.find('.');
    if (punto != std::string::npos) return {r.substr(0, punto), r.substr(punto + 1)};
  }
  std::vector<std::string_view> p;
  for (size_t i = 0;;) {
    const size_t f = dominio.find('.', i);
    p.push_back(dominio.substr(i, f == std::string_view::npos ? std::string_view::npos : f - i));
    if (f == std::string_view::npos) break;
    i = f + 1;
  }
  const size_t n = p.size();
  if (n < 2) return {std::string(dominio), std::string()};
  if (n >= 3 && DueLivelli(p[n - 2], p[n - 1]))
    return {std::string(p[n - 3]), std::string(p[n - 2]) + "." + std::string(p[n - 1])};
  return {std::string(p[n - 2]), std::string(p[n - 1])};
}

std::string WMailControlli::Scheletro(std::string_view etichetta) {
  std::string s(etichetta);
  SostituisciTutto(s, "rn", "m");
  SostituisciTutto(s, "vv", "w");
  SostituisciTutto(s, "0", "o");
  SostituisciTutto(s, "1", "l");
  SostituisciTutto(s, "i", "l");
  SostituisciTutto(s, "5", "s");
  std::erase(s, '-');
  return s;
}

size_t WMailControlli::Distanza(std::string_view a8, std::string_view b8) {
  const std::u16string a = WUtf16::DaUtf8(a8), b = WUtf16::DaUtf8(b8);
  std::vector<size_t> prima(b.size() + 1), ora(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prima[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    ora[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t costo = a[i - 1] == b[j - 1] ? 0 : 1;
      ora[j] = std::min({prima[j] + 1, ora[j - 1] + 1, prima[j - 1] + costo});
    }
    std::swap(prima, ora);
  }
  return prima[b.size()];
}

std::optional<std::string> WMailControlli::DominioImitato(std::string_view d, const std::vector<std::string>& noti) {
  const auto [etichetta, suffisso] = Parti(d);
  const size_t lunghezza = WUtf16::Lunghezza(etichetta);
  if (lunghezza < 4) return std::nullopt;
  const std::string rd = Registrabile(d);
  const std::string s = Scheletro(etichetta);
  for (const auto& k : noti) {
    if (k == d) continue;
    // One organisation (same registrable domain) is no imitation of itself; a bare public suffix
    // ("co.uk") is never taken for a parent of every name below it.
    const std::string rk = Registrabile(k);
    if (!rd.empty() && !rk.empty()) {
      if (rd == rk) continue;
    } else {
      if (d.size() > k.size() && d.ends_with(k) && d[d.size() - k.size() - 1] == '.') continue;
      if (k.size() > d.size() && std::string_view(k).ends_with(d) && k[k.size() - d.size() - 1] == '.') continue;
    }
    const auto [etichetta2, suffisso2] = Parti(k);
    const size_t lunghezza2 = WUtf16::Lunghezza(etichetta2);
    if (suffisso2 != suffisso || lunghezza2 < 4 || etichetta2 == etichetta) continue;
    if (Scheletro(etichetta2) == s) return k;
    const size_t ammessa = lunghezza2 == 4 ? 0 : lunghezza2 <= 8 ? 1 : 2;
    if (ammessa == 0) continue;
    const size_t diff = lunghezza2 > lunghezza ? lunghezza2 - lunghezza : lunghezza - lunghezza2;
    if (diff <= ammessa && Distanza(etichetta2, etichetta) <= ammessa) return k;
  }
  return std::nullopt;
}

std::vector<WMailAvvisoMittente> WMailControlli::ControllaMittente(const WMailMessage& messaggio, const WMailNoti& noti) {
  std::vector<WMailAvvisoMittente> avvisi;
  if (messaggio.Radice) {
    if (auto a = Autenticazione(messaggio.Radice->Intestazioni))
      avvisi.push_back({WMailSospetto::AutenticazioneFallita, std::move(*a)});
  }
  if (!messaggio.Da || messaggio.Da->Indirizzo.empty()) return avvisi;
  const WMailAddress& da = *messaggio.Da;
  if (auto a = IndirizzoNelNome(SenzaInvisibili(da.Nome), da.Indirizzo)) {
    avvisi.push_back({WMailSospetto::NomeConAltroIndirizzo, std::move(*a)});
  } else if (!noti.ConosceIndirizzo(da.Indirizzo)) {
    if (auto contatto = noti.IndirizzoDi(NomeNormale(da.Nome))) {
      avvisi.push_back({WMailSospetto::NomeDiUnContatto, std::move(*contatto)});
    }
  }
  const std::string d = Dominio(da.Indirizzo);
  if (noti.ConosceDominio(d)) return avvisi;
  if (auto k = DominioImitato(d, noti.Domini())) avvisi.push_back({WMailSospetto::DominioSimile, std::move(*k)});
  return avvisi;
}

// ---- known correspondents -------------------------------------------------------------------

void WMailNoti::Aggiungi(std::string_view nome, std::string_view indirizzo) {
  if (WUtf16::Lunghezza(indirizzo) <= 2 || indirizzo.find('@') == std::string_view::npos) return;
  indirizzi_.insert(detail::Minuscolo(indirizzo));
  std::string d = WMailControlli::Dominio(indirizzo);
  if (dominiVisti_.insert(d).second) domini_.push_back(std::move(d));
  std::string n = WMailControlli::NomeNormale(nome);
  if (WUtf16::Lunghezza(n) >= 5 && n.find('@') == std::string::npos) nomi_.try_emplace(std::move(n), indirizzo);
}

std::optional<std::string> WMailNoti::IndirizzoDi(std::string_view nomeNormale) const {
  const auto it = nomi_.find(std::string(nomeNormale));
  if (it == nomi_.end()) return std::nullopt;
  return it->second;
}

bool WMailNoti::ConosceIndirizzo(std::string_view indirizzo) const {
  return indirizzi_.count(detail::Minuscolo(indirizzo)) > 0;
}

bool WMailNoti::ConosceDominio(std::string_view dominio) const {
  return dominiVisti_.count(detail::Minuscolo(dominio)) > 0;
}
