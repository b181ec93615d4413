#pragma once
// Every user-visible text goes through WTranslate::T(key, Italian text): the text of the chosen
// language's table, else the English table's, else the Italian text written in the code. Plural
// texts go through P with the chosen language's plural rules. Tables are "key=text" files (see
// Analizza); their keys are compared exactly.
//
// Imposta runs once at start, before other threads use the service; afterwards any thread may call
// the lookups at any time (each Imposta publishes newly built tables, never changes them in place).
//
// Texts may hold two halves joined by "|" (singular|plural) that the caller splits: a table keeps
// such a text as it is.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <unicode/locid.h>

using WTabellaTraduzioni = std::unordered_map<std::string, std::string>;

// A key with its Italian text, for texts whose key is chosen at run time (the tools that collect
// the program's texts find them by this form: WTesto{"Key", "Italian"}).
struct WTesto {
  const char* Chiave;
  const char* Italiano;
};

struct WTranslate {
  // Sets the language: records `sorgente` and `lingua`, sets Cultura ("zh-Hans" takes "zh-CN"; an
  // unknown culture gives the root locale), and loads the main table from caricatore(lingua) (none
  // when lingua equals sorgente) and the fallback table from caricatore(riserva) (none when lingua
  // equals sorgente or riserva). A caricatore answer of nullopt counts as an empty table.
  static void Imposta(std::string_view lingua,
                      const std::function<std::optional<std::string>(std::string_view)>& caricatore,
                      std::string_view sorgente = "it", std::string_view riserva = "en");

  static std::string T(std::string_view chiave, std::string_view italiano);
  // The text of key.<category> (then key.other, then key) in the main table, else the same with the
  // English category in the fallback table, else `uno` for a count of 1 and `altri` otherwise; its
  // "{0}" replaced by the count in decimal.
  static std::string P(std::string_view chiave, int64_t conteggio, std::string_view uno, std::string_view altri);
  // The same form chosen by the count, its "{0}" replaced by `numero` (the count as shown, e.g. with
  // the culture's group separators).
  static std::string P(std::string_view chiave, int64_t conteggio, std::string_view uno, std::string_view altri,
                       std::string_view numero);

  static std::string Lingua();     // current language code ("it" at first)
  static std::string Sorgente();   // "it"
  static icu::Locale Cultura();    // "it-IT" at first
  static std::string NomeCultura();  // Cultura().getName() ("it_IT" at first), without asking ICU

  // The plural category of a count in the current language, or in the given one.
  static std::string Categoria(int64_t conteggio);
  static std::string CategoriaPer(std::string_view lingua, int64_t conteggio);
  static std::string CategoriaInglese(int64_t conteggio) { return conteggio == 1 ? "one" : "other"; }

  // The system's interface language among `offerte`: from LC_ALL, LC_MESSAGES or LANG (the first
  // that is set and not empty); any Chinese gives "zh-Hans" when offered; otherwise the offered
  // code equal (ignoring case) to the two-letter language; else `predefinita`. "C" and "POSIX"
  // name no language.
  static std::string DiSistema(const std::vector<std::string>& offerte, std::string_view predefinita);

  // Parses a table: CR LF and LF line ends, byte-order marks at a line's start skipped, empty lines
  // and "#" lines are comments, "key=text" split at the first "=" (key trimmed, text not), lines
  // without a key ignored, escapes resolved, a later key wins.
  static WTabellaTraduzioni Analizza(std::string_view testo);
  // Backslash escapes: \n, \r, \t; any other escaped character stands for itself; a final lone
  // backslash stays.
  static std::string Sfuggi(std::string_view testo);
  // `formato` with every "{0}" replaced by `argomento`.
  static std::string Formatta(std::string_view formato, std::string_view argomento);
};
