#include "mail/index/WTokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <mutex>

#include "foundation/base/WUtf16.h"

namespace {

const std::vector<std::u16string> kVuote = {
    u"il",     u"lo",     u"la",     u"gli",    u"le",     u"un",     u"uno",    u"una",    u"di",
    u"da",     u"in",     u"con",    u"su",     u"per",    u"tra",    u"fra",    u"ed",     u"ma",
    u"se",     u"che",    u"chi",    u"cui",    u"non",    u"piu",    u"come",   u"anche",  u"del",
    u"dello",  u"della",  u"dei",    u"degli",  u"delle",  u"al",     u"allo",   u"alla",   u"ai",
    u"agli",   u"alle",   u"dal",    u"dallo",  u"dalla",  u"dai",    u"dagli",  u"dalle",  u"nel",
    u"nello",  u"nella",  u"nei",    u"negli",  u"nelle",  u"sul",    u"sullo",  u"sulla",  u"sui",
    u"sugli",  u"sulle",  u"col",    u"coi",    u"sono",   u"era",    u"ho",     u"ha",     u"hanno",
    u"questo", u"questa", u"questi", u"queste", u"quello", u"quella", u"ci",     u"si",     u"ne",
    u"mi",     u"ti",     u"vi",     u"io",     u"tu",     u"noi",    u"voi",    u"loro",   u"suo",
    u"sua",    u"suoi",   u"sue",    u"mio",    u"mia",    u"tuo",    u"tua",    u"nostro", u"vostro",
    u"poi",    u"gia",    u"ancora", u"the",    u"an",     u"and",    u"or",     u"of",     u"to",
    u"on",     u"for",    u"with",   u"at",     u"by",     u"from",   u"is",     u"are",    u"was",
    u"were",   u"be",     u"this",   u"that",   u"it",     u"as",     u"not",    u"but",    u"if",
    u"you",    u"your",   u"we",     u"our",    u"he",     u"she",    u"they",   u"them",   u"his",
    u"her",    u"its",    u"have",   u"has",    u"had",    u"will",   u"would",  u"can",    u"do",
    u"does",   u"so",     u"no",     u"all",    u"any",    u"me",     u"my"};

UBool RangoDiCategoria(const void* contesto, UChar32 inizio, UChar32 fine, UCharCategory tipo) {
  auto* t = static_cast<WTokenizer::Tabelle_*>(const_cast<void*>(contesto));
  if (inizio >= 0x10000) return false;
  switch (tipo) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      for (UChar32 c = inizio; c < fine && c < 0x10000; ++c) t->parola[c] = !(c >= 0xD800 && c <= 0xDFFF);
      break;
    default:
      break;
  }
  return true;
}

std::unique_ptr<WTokenizer::Tabelle_> Costruisci() {
  // Built by ranges (every process that searches builds it first): the word characters from the
  // runs of one general category, the lower case only of the characters that casing changes.
  auto t = std::make_unique<WTokenizer::Tabelle_>();
  for (uint32_t c = 0; c < 65536; ++c) {
    t->parola[c] = false;
    t->piega[c] = static_cast<char16_t>(c);
  }
  u_enumCharTypes(&RangoDiCategoria, t.get());
  UErrorCode errore = U_ZERO_ERROR;
  icu::UnicodeSet casi;
  casi.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEMAPPED, 1, errore);
  if (U_FAILURE(errore)) casi.clear().add(0, 0xFFFF);
  for (int32_t r = 0; r < casi.getRangeCount(); ++r)
    for (UChar32 c = casi.getRangeStart(r); c <= casi.getRangeEnd(r) && c < 0x10000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const UChar32 minuscola = u_tolower(c);
      if (minuscola <= 0xFFFF) t->piega[c] = static_cast<char16_t>(minuscola);
    }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  for (uint32_t c = 0; c < 0x250; ++c) {
    char16_t minuscola;
    if (c < 0x80)
      minuscola = (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : static_cast<char16_t>(c);
    else
      minuscola = static_cast<char16_t>(u_tolower(static_cast<UChar32>(c)));
    char16_t risultato = minuscola;
    if (U_SUCCESS(err)) {
      UErrorCode e = U_ZERO_ERROR;
      const icu::UnicodeString d = nfd->normalize(icu::UnicodeString(static_cast<UChar>(minuscola)), e);
      if (U_SUCCESS(e) && d.length() > 0) {
        const char16_t primo = d.charAt(0);
        if (primo < 0x250 && t->parola[primo]) risultato = primo;
      }
    }
    t->piega[c] = risultato;
  }
  // Letters without a canonical decomposition that readers still expect to match their base.
  t->piega[0x00DF] = u's';
  t->piega[0x00C6] = u'a';
  t->piega[0x00E6] = u'a';
  t->piega[0x00D8] = u'o';
  t->piega[0x00F8] = u'o';
  return t;
}

// The active stop words: replaced whole, read as a shared snapshot. A plain mutex around the pointer
// copy keeps the publication obviously race-free.
struct VuoteAttiveGlobali {
  std::mutex m;
  std::shared_ptr<const WInsiemeParole> insieme = std::make_shared<const WInsiemeParole>(kVuote.begin(), kVuote.end());
};

VuoteAttiveGlobali& Attive() {
  static VuoteAttiveGlobali a;
  return a;
}

bool SpazioToken(char16_t c) { return u_isUWhiteSpace(c); }

}  // namespace

const WTokenizer::Tabelle_& WTokenizer::Tabelle() {
  static const std::unique_ptr<Tabelle_> t = Costruisci();
  return *t;
}

std::shared_ptr<const WInsiemeParole> WTokenizer::VuoteAttive() {
  auto& a = Attive();
  std::lock_guard lock(a.m);
  return a.insieme;
}

const std::vector<std::u16string>& WTokenizer::VuoteIncorporate() { return kVuote; }

bool WTokenizer::Vuota(std::u16string_view parola) { return VuoteAttive()->contains(parola); }

std::u16string WTokenizer::Normalizza(std::u16string_view s) {
  const auto& t = Tabelle();
  std::u16string out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = t.piega[s[i]];
  return out;
}

void WTokenizer::Parole(std::u16string_view testo, std::vector<std::u16string>& dest, bool togliVuote, int minimo) {
  PerParola(testo, togliVuote, minimo, [&](std::u16string_view p) { dest.emplace_back(p); });
}

void WTokenizer::Parole(std::u16string_view testo, WInsiemeParole& dest, bool togliVuote, int minimo) {
  PerParola(testo, togliVuote, minimo, [&](std::u16string_view p) {
    if (!dest.contains(p)) dest.emplace(p);
  });
}

std::vector<std::u16string> WTokenizer::Parole(std::u16string_view testo, bool togliVuote) {
  std::vector<std::u16string> out;
  Parole(testo, out, togliVuote, 2);
  return out;
}

std::vector<std::string> WTokenizer::Parole(std::string_view testoUtf8, bool togliVuote) {
  std::vector<std::string> out;
  PerParola(WUtf16::DaUtf8(testoUtf8), togliVuote, 2,
            [&](std::u16string_view p) { out.push_back(WUtf16::AUtf8(p)); });
  return out;
}

void WTokenizer::ImpostaVuote(const std::vector<std::string>& aggiungi, const std::vector<std::string>& togli) {
  auto nuovo = std::make_shared<WInsiemeParole>(kVuote.begin(), kVuote.end());
  for (const auto& t : aggiungi) Parole(WUtf16::DaUtf8(t), *nuovo, false, 2);
  for (const auto& t : togli)
    PerParola(WUtf16::DaUtf8(t), false, 2, [&](std::u16string_view p) {
      if (auto it = nuovo->find(p); it != nuovo->end()) nuovo->erase(it);
    });
  std::shared_ptr<const WInsiemeParole> pronto = std::move(nuovo);
  auto& a = Attive();
  std::lock_guard lock(a.m);
  a.insieme.swap(pronto);
}

void WTokenizer::Indirizzo(std::u16string_view indirizzo, std::u16string_view nome,
                           std::vector<std::u16string>& dest) {
  while (!indirizzo.empty() && SpazioToken(indirizzo.front())) indirizzo.remove_prefix(1);
  while (!indirizzo.empty() && SpazioToken(indirizzo.back())) indirizzo.remove_suffix(1);
  const std::u16string a = Normalizza(indirizzo);
  if (a.size() >= 2 && a.size() <= IndirizzoMassimo) dest.push_back(a);
  const size_t chiocciola = a.rfind(u'@');
  if (chiocciola != std::u16string::npos && chiocciola >= 1) {
    const std::u16string_view locale = std::u16string_view(a).substr(0, chiocciola);
    const std::u16string_view dominio = std::u16string_view(a).substr(chiocciola + 1);
    if (locale.size() >= 2 && locale.find_first_of(u"._-+") != std::u16string_view::npos)
      dest.emplace_back(locale);
    if (dominio.size() >= 2) dest.emplace_back(dominio);
  }
  Parole(a, dest, false, 2);
  Parole(nome, dest, true, 2);
}

void WTokenizer::Indirizzo(std::string_view indirizzoUtf8, std::string_view nomeUtf8,
                           std::vector<std::u16string>& dest) {
  Indirizzo(WUtf16::DaUtf8(indirizzoUtf8), WUtf16::DaUtf8(nomeUtf8), dest);
}

bool WTokenizer::ContieneFrase(std::u16string_view testo, const std::vector<std::u16string>& frase) {
  if (frase.empty()) return true;
  std::vector<std::u16string> parole;
  Parole(testo, parole, false, 1);
  if (parole.size() < frase.size()) return false;
  for (size_t i = 0; i + frase.size() <= parole.size(); ++i)
    if (std::equal(frase.begin(), frase.end(), parole.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}
