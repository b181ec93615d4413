/*
 * Cuts text into folded words for indexing and searching, and keeps the process-wide set of stop
 * words that this cutting may leave out. The Parole overloads pass their text to PerParola and
 * differ in where the words go; Indirizzo adds whole address parts to such words, and
 * ContieneFrase looks for a run of them. The active stop words are an immutable set behind a
 * shared pointer: ImpostaVuote builds a new one and swaps it in, while readers keep the snapshot
 * they took.
 */
#include "mail/index/WTokenizer.h"

#include <mutex>

#include "foundation/base/WUtf16.h"

namespace {

// Written without accents ("piu", "gia"), because these entries enter the set as they stand,
// without passing through Normalizza.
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

// The active stop words: replaced whole, read as a shared snapshot. A plain mutex around the pointer
// copy keeps the publication obviously race-free.
struct VuoteAttiveGlobali {
  std::mutex m;
  std::shared_ptr<const WInsiemeParole> insieme = std::make_shared<const WInsiemeParole>(kVuote.begin(), kVuote.end());
};

// Built at the first call, by which time kVuote must already be initialised, since the first set
// is copied from it.
VuoteAttiveGlobali& Attive() {
  static VuoteAttiveGlobali a;
  return a;
}

}  // namespace

// The lock covers only the copy of the pointer; the caller's copy keeps its set alive even if
// ImpostaVuote replaces it meanwhile.
std::shared_ptr<const WInsiemeParole> WTokenizer::VuoteAttive() {
  auto& a = Attive();
  std::lock_guard lock(a.m);
  return a.insieme;
}

const std::vector<std::u16string>& WTokenizer::VuoteIncorporate() { return kVuote; }

// Compares the units exactly, so the word must already be folded. Each call takes the lock and a
// new snapshot.
bool WTokenizer::Vuota(std::u16string_view parola) { return VuoteAttive()->contains(parola); }

// True for a term of word characters that holds some CJK, unless it is just one or two CJK units.
// Three CJK units give true, two give false, and a Latin letter beside one CJK unit gives true
// (cjk 1, unita 2).
bool WTokenizer::DiVersionePrecedente(std::u16string_view termine) noexcept {
  size_t cjk = 0;
  size_t unita = 0;
  for (char16_t c : termine) {
    // Surrogates count towards the length but not as CJK, so a term made only of them gives false.
    if (c >= 0xD800 && c <= 0xDFFF) {
      ++unita;
      continue;
    }
    if (!CarattereParola(c)) return false;
    ++unita;
    if (Cjk(c)) ++cjk;
  }
  return cjk > 0 && !(cjk == unita && unita <= 2);
}

// Folds unit by unit, so the result has the same length and offsets as the input.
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
    // Looked up by view first, so a repeated word allocates no string.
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
  // Starts from the built-in words, not the active ones, so successive calls do not add up; two
  // empty lists restore the defaults.
  auto nuovo = std::make_shared<WInsiemeParole>(kVuote.begin(), kVuote.end());
  // Entries are cut like any text: one of two words adds both, and words under two units are
  // dropped.
  for (const auto& t : aggiungi) Parole(WUtf16::DaUtf8(t), *nuovo, false, 2);
  for (const auto& t : togli)
    PerParola(WUtf16::DaUtf8(t), false, 2, [&](std::u16string_view p) {
      // Removals come after additions, so a word in both lists ends up absent.
      if (auto it = nuovo->find(p); it != nuovo->end()) nuovo->erase(it);
    });
  std::shared_ptr<const WInsiemeParole> pronto = std::move(nuovo);
  auto& a = Attive();
  std::lock_guard lock(a.m);
  // The old set leaves through `pronto`, which is destroyed after `lock`, so it is never freed
  // under the mutex.
  a.insieme.swap(pronto);
}

void WTokenizer::Indirizzo(std::u16string_view indirizzo, std::u16string_view nome,
                           std::vector<std::u16string>& dest) {
  while (!indirizzo.empty() && Spazio(indirizzo.front())) indirizzo.remove_prefix(1);
  while (!indirizzo.empty() && Spazio(indirizzo.back())) indirizzo.remove_suffix(1);
  const std::u16string a = Normalizza(indirizzo);
  // An overlong address loses only this whole term; its parts and words are still added.
  if (a.size() >= 2 && a.size() <= IndirizzoMassimo) dest.push_back(a);
  const size_t chiocciola = a.rfind(u'@');
  // Splits at the last @, and only when something precedes it.
  if (chiocciola != std::u16string::npos && chiocciola >= 1) {
    const std::u16string_view locale = std::u16string_view(a).substr(0, chiocciola);
    const std::u16string_view dominio = std::u16string_view(a).substr(chiocciola + 1);
    // A local part without any of these separators gets no term of its own here.
    if (locale.size() >= 2 && locale.find_first_of(u"._-+") != std::u16string_view::npos)
      dest.emplace_back(locale);
    if (dominio.size() >= 2) dest.emplace_back(dominio);
  }
  // Stop words are kept for the address but dropped from the name. Nothing removes duplicates from
  // `dest`.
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
  // Stop words and one-unit words keep their places, so the phrase must match consecutive words;
  // its own words must come already folded.
  Parole(testo, parole, false, 1);
  if (parole.size() < frase.size()) return false;
  for (size_t i = 0; i + frase.size() <= parole.size(); ++i)
    if (std::equal(frase.begin(), frase.end(), parole.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}
