#pragma once
// The search text the user types, parsed: groups of alternative terms that must all match, excluded
// terms, phrases, and the filters the index cannot answer (folder, account, dates, unread). Keywords
// are Italian ("da:", "a:", "oggetto:", "corpo:", "testo:", "cartella:", "account:", "dopo:",
// "prima:", "non:letto", "ha:allegato"); words are split and folded by WTokenizer exactly as the index
// stores them. Parsing never fails: problems go to Errori, in order.
//
// Two choices beyond the plain grammar, because the plain form gives wrong answers:
//  - "-cartella:X" and "-account:X" exclude (CartellaEsclusa, AccountEscluso) instead of being read as
//    "cartella:X"; "-ha:allegato" excludes the attachment marker; "-dopo:", "-prima:" and "-non:letto"
//    are refused with a message in Errori and ignored.
//  - Stop words inside a quoted phrase stay in the phrase but never become groups: the index holds no
//    stop words of subjects and bodies, so such a group would match nothing.
//  - A word holding a run of Chinese or Japanese text (WTokenizer::Cjk) of three or more units is,
//    besides the groups of its pairs, the phrase of those pairs (when no field is named and it is not
//    excluded), as a quoted phrase would be: the pairs alone would match them anywhere in a message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"
#include "mail/index/WPostings.h"

struct WTermineQuery {
  std::string Testo;  // folded word, folded whole address, or the attachment marker (UTF-8)
  bool Prefisso = false;
  std::optional<WMailField> Campo;  // absent = any of the four fields

  // "<Campo>:" when a field is set, Testo, "*" when a prefix ("Oggetto:fattura*").
  std::string ToString() const;
  bool operator==(const WTermineQuery&) const = default;
};

// One problem of a search text by kind, with the piece of text it names, for the interface to put in
// the user's language (Errori holds the same problems as Italian texts, for logs and tools).
enum class WProblemaQuery { VirgoletteNonChiuse, FiltroNegato, DataNonValida, SenzaValore };
struct WErroreQuery {
  WProblemaQuery Tipo;
  std::string Valore;  // the filter, date or key it names (empty for unclosed quotes)
  bool operator==(const WErroreQuery&) const = default;
};

struct WMailQuery {
  std::vector<std::vector<WTermineQuery>> Gruppi;
  std::vector<WTermineQuery> Esclusi;
  std::vector<std::vector<std::string>> Frasi;  // folded words, two or more per phrase
  std::optional<std::string> Cartella;
  std::optional<std::string> Account;
  std::vector<std::string> Errori;
  std::vector<WErroreQuery> Problemi;  // Errori's problems, in the same order
  bool NonLetti = false;
  std::optional<WDataOraOffset> Dopo;   // start of a local day
  std::optional<WDataOraOffset> Prima;  // last tick of a local day
  std::optional<std::string> CartellaEsclusa;  // "-cartella:X"
  std::optional<std::string> AccountEscluso;   // "-account:X"

  static WMailQuery Analizza(std::string_view testo);

  bool HaFiltri() const noexcept {
    return Cartella || Account || Dopo || Prima || NonLetti || CartellaEsclusa || AccountEscluso;
  }
  bool Vuota() const noexcept { return Gruppi.empty() && Esclusi.empty() && !HaFiltri(); }
  std::string ToString() const;

  // The folder and account filters as the engine applies them: the display name of the message's
  // folder (or its account's top folder) contains the filter text ignoring case, and does not contain
  // the excluded text. True when the query sets no such filter.
  bool PassaCartella(std::string_view nomeCartella) const;
  bool PassaAccount(std::string_view nomeAccount) const;
  // Dates and read state: a message without a date fails any date bound.
  bool PassaData(const std::optional<WDataOraOffset>& data) const;

  // The steps, public for tests.
  static std::vector<std::u16string> Pezzi(std::u16string_view testo, std::vector<std::string>& errori);
  static std::u16string TogliVirgolette(std::u16string_view testo);
  // Midnight of the local day written in one of the five accepted forms, or nothing.
  static std::optional<WDataOraOffset> Data(std::string_view valore);
  static constexpr const char* Marcatore = "\x01" "allegato";
};

// Contains, ignoring case (simple case folding), UTF-8 in.
bool ContieneIgnorandoMaiuscole(std::string_view testo, std::string_view cercato);
