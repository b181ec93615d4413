/*
 * Serves translated texts, plural forms and the culture from one immutable snapshot held in a
 * shared pointer. Imposta builds a complete new snapshot on its own and swaps it in under the
 * mutex; each lookup copies the pointer under the same mutex and then reads without a lock. T and
 * P search the main table, then the fallback one, then use the caller's own words. Tables come
 * from text that Analizza splits into entries and Sfuggi unescapes.
 */
#include "foundation/app/WTranslate.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

struct Stato {
  std::string lingua = "it";
  std::string sorgente = "it";
  // The first culture is made at the first Cultura(), not at start: a process that never formats
  // a date or a number then never sets up ICU's locales.
  std::optional<icu::Locale> cultura;
  // Must name the same locale that Cultura() builds while cultura is empty, since NomeCultura()
  // answers from this string alone.
  std::string nomeCultura = "it_IT";
  WTabellaTraduzioni principale;
  WTabellaTraduzioni riserva;
};

std::mutex m;
// The pointee is const: a published snapshot is replaced, never edited, which is what lets readers
// go without the lock.
std::shared_ptr<const Stato> stato = std::make_shared<const Stato>();

// The returned copy keeps the snapshot alive for its holder even if Imposta replaces it meanwhile.
std::shared_ptr<const Stato> Attuale() {
  std::lock_guard lk(m);
  return stato;
}

// The result points into the table, so the caller must hold the snapshot for as long as it uses
// the pointer.
const std::string* Cerca(const WTabellaTraduzioni& t, std::string_view chiave) {
  auto it = t.find(std::string(chiave));
  return it == t.end() ? nullptr : &it->second;
}

// For "File" and "many" it tries "File.many", "File.other", then "File", so a table may omit rare
// categories.
const std::string* CercaPlurale(const WTabellaTraduzioni& t, std::string_view chiave, std::string_view categoria) {
  std::string k(chiave);
  k.push_back('.');
  if (auto* v = Cerca(t, k + std::string(categoria))) return v;
  if (auto* v = Cerca(t, k + "other")) return v;
  return Cerca(t, chiave);
}

bool Spazio(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

}  // namespace

void WTranslate::Imposta(std::string_view lingua,
                         const std::function<std::optional<std::string>(std::string_view)>& caricatore,
                         std::string_view sorgente, std::string_view riserva) {
  ImpostaTraduzioneErrno(&WTranslate::T);
  auto s = std::make_shared<Stato>();
  s->lingua = std::string(lingua);
  s->sorgente = std::string(sorgente);
  std::string nomeCultura = lingua == "zh-Hans" ? std::string("zh-CN") : std::string(lingua);
  UErrorCode e = U_ZERO_ERROR;
  icu::Locale c = icu::Locale::forLanguageTag(nomeCultura, e);
  bool nota = false;
  // A well-formed tag can name a language ICU has no data for, so the language is also looked up
  // among the available locales. Only the language part is compared: an unlisted region of a known
  // language is accepted.
  if (U_SUCCESS(e) && !c.isBogus() && c.getLanguage()[0] != '\0') {
    int32_t n = 0;
    const icu::Locale* note = icu::Locale::getAvailableLocales(n);
    for (int32_t i = 0; i < n && !nota; ++i) nota = std::string_view(note[i].getLanguage()) == c.getLanguage();
  }
  s->cultura = nota ? c : icu::Locale::getRoot();
  s->nomeCultura = s->cultura->getName();
  // Runs before the lock is taken, so the loader may itself call T, which still sees the previous
  // snapshot. If it throws, that snapshot stays in place.
  auto carica = [&](std::string_view codice) {
    std::optional<std::string> t = caricatore ? caricatore(codice) : std::nullopt;
    return Analizza(t ? *t : std::string());
  };
  // When lingua is the source language both tables stay empty, and T returns the text written in
  // the code.
  if (lingua != sorgente) s->principale = carica(lingua);
  if (lingua != sorgente && lingua != riserva) s->riserva = carica(riserva);
  std::lock_guard lk(m);
  stato = std::move(s);
}

std::string WTranslate::T(std::string_view chiave, std::string_view italiano) {
  auto s = Attuale();
  // An entry with an empty text counts as found: "Key=" yields an empty string, not the fallback.
  if (auto* v = Cerca(s->principale, chiave)) return *v;
  if (auto* v = Cerca(s->riserva, chiave)) return *v;
  return std::string(italiano);
}

std::string WTranslate::P(std::string_view chiave, int64_t n, std::string_view uno, std::string_view altri) {
  return P(chiave, n, uno, altri, std::to_string(n));
}

std::string WTranslate::P(std::string_view chiave, int64_t n, std::string_view uno, std::string_view altri,
                          std::string_view numero) {
  auto s = Attuale();
  // Each table is asked with the category of its own language, because the fallback may have fewer
  // forms. The pointer refers into s, which must live until Formatta has copied the text.
  const std::string* t = CercaPlurale(s->principale, chiave, CategoriaPer(s->lingua, n));
  if (!t) t = CercaPlurale(s->riserva, chiave, CategoriaInglese(n));
  std::string_view formato = t ? std::string_view(*t) : (n == 1 ? uno : altri);
  return Formatta(formato, numero);
}

std::string WTranslate::Lingua() { return Attuale()->lingua; }
std::string WTranslate::Sorgente() { return Attuale()->sorgente; }
icu::Locale WTranslate::Cultura() {
  auto s = Attuale();
  return s->cultura ? *s->cultura : icu::Locale("it", "IT");
}
std::string WTranslate::NomeCultura() { return Attuale()->nomeCultura; }

std::string WTranslate::Categoria(int64_t n) { return CategoriaPer(Attuale()->lingua, n); }

// Codes are compared exactly, so one carrying a region, such as "fr-CA", reaches the last line's
// rule of one and other.
std::string WTranslate::CategoriaPer(std::string_view lingua, int64_t conteggio) {
  // The absolute value, without overflow for the smallest count.
  const uint64_t n = conteggio < 0 ? uint64_t(0) - static_cast<uint64_t>(conteggio) : static_cast<uint64_t>(conteggio);
  if (lingua == "it" || lingua == "es") {
    if (n == 1) return "one";
    if (n != 0 && n % 1000000 == 0) return "many";
    return "other";
  }
  if (lingua == "fr") {
    if (n == 0 || n == 1) return "one";
    if (n % 1000000 == 0) return "many";
    return "other";
  }
  // 21 gives "one" but 11 "many"; 22 gives "few" but 12 "many"; 0 gives "many".
  if (lingua == "ru" || lingua == "uk") {
    if (n % 10 == 1 && n % 100 != 11) return "one";
    if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return "few";
    return "many";
  }
  if (lingua == "ar") {
    if (n == 0) return "zero";
    if (n == 1) return "one";
    if (n == 2) return "two";
    // The last two digits decide from here on: 103 gives "few", 111 "many", while 100 to 102 give
    // "other".
    if (n % 100 >= 3 && n % 100 <= 10) return "few";
    if (n % 100 >= 11) return "many";
    return "other";
  }
  if (lingua == "ja" || lingua == "zh" || lingua == "zh-Hans" || lingua == "ko") return "other";
  return n == 1 ? "one" : "other";
}

std::string WTranslate::DiSistema(const std::vector<std::string>& offerte, std::string_view predefinita) {
  std::string valore;
  for (const char* nome : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(nome);
    if (v && *v) {
      valore = v;
      // The first variable with a value decides alone: LC_ALL=C with LANG=de_DE ends in
      // predefinita.
      break;
    }
  }
  // "de_DE.UTF-8@euro" → "de"; "C", "C.UTF-8" and "POSIX" name no language.
  std::string lingua = valore.substr(0, valore.find_first_of("_.@-"));
  for (auto& c : lingua)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lingua == "c" || lingua == "posix") lingua.clear();
  if (lingua == "zh") {
    for (const auto& o : offerte)
      if (o == "zh-Hans") return o;
    return std::string(predefinita);
  }
  if (lingua.size() == 2 || lingua.size() == 3) {
    for (const auto& o : offerte) {
      if (o.size() != lingua.size()) continue;
      bool uguali = true;
      for (size_t i = 0; i < o.size(); ++i) {
        char a = o[i];
        // lingua is already lower case, so only the offered code is folded; the match is returned
        // in its offered spelling.
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        uguali = uguali && a == lingua[i];
      }
      if (uguali) return o;
    }
  }
  return std::string(predefinita);
}

std::string WTranslate::Sfuggi(std::string_view t) {
  if (t.find('\\') == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  // A single pass from left to right: two backslashes followed by n give one backslash and the
  // letter n, not a line feed.
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c != '\\' || i + 1 == t.size()) {
      out.push_back(c);
      continue;
    }
    char e = t[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(e);
    }
  }
  return out;
}

WTabellaTraduzioni WTranslate::Analizza(std::string_view testo) {
  WTabellaTraduzioni t;
  size_t i = 0;
  // An i equal to the size still makes one pass, over an empty last line that is skipped; fine + 1
  // then ends the loop.
  while (i <= testo.size()) {
    size_t fine = testo.find('\n', i);
    bool terminata = fine != std::string_view::npos;
    if (!terminata) fine = testo.size();
    std::string_view riga = testo.substr(i, fine - i);
    i = fine + 1;
    if (terminata && !riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    while (riga.substr(0, 3) == "\xEF\xBB\xBF") riga.remove_prefix(3);
    // Tested before any trimming, so a "#" after a space does not start a comment.
    if (riga.empty() || riga[0] == '#') continue;
    size_t uguale = riga.find('=');
    if (uguale == std::string_view::npos || uguale == 0) continue;
    std::string_view chiave = riga.substr(0, uguale);
    while (!chiave.empty() && Spazio(chiave.front())) chiave.remove_prefix(1);
    while (!chiave.empty() && Spazio(chiave.back())) chiave.remove_suffix(1);
    if (chiave.empty()) continue;
    // Unescaping comes after the split, so an escaped line feed cannot break an entry. "A = b"
    // stores " b" under "A".
    t.insert_or_assign(std::string(chiave), Sfuggi(riga.substr(uguale + 1)));
  }
  return t;
}

std::string WTranslate::Formatta(std::string_view formato, std::string_view argomento) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t p = formato.find("{0}", i);
    if (p == std::string_view::npos) break;
    out.append(formato.substr(i, p - i));
    out.append(argomento);
    // The search resumes after the placeholder in formato, so a "{0}" inside argomento is left as
    // it is.
    i = p + 3;
  }
  out.append(formato.substr(i));
  return out;
}
