// The engine's fixed tables, built once on first use.

#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelCartelleSpeciali.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPrefissiRisposta.h"

// Supplies the constant lists of special roles, folder names, subject prefixes and JMAP keywords.
// The free functions own their tables as local statics and the VelPosta members of the same
// purpose hand them on, so both give the same object; ParoleJmap keeps its own. The references
// stay valid until the statics are destroyed at program exit.
const std::vector<std::string>& VelPosta::UsiSpeciali() { return VelUsiSpeciali(); }

const std::vector<std::pair<std::string, std::vector<std::string>>>& VelPosta::NomiCartelleSpeciali() {
  return VelNomiCartelleSpeciali();
}

// UsoEffettivo does not report these four from a folder's mark alone, and ScegliCartellaSpeciale
// withdraws earlier choices for these only, so adding a role here changes both.
const std::vector<std::string>& VelUsiSpeciali() {
  static const std::vector<std::string> t{"\\Sent", "\\Drafts", "\\Trash", "\\Junk"};
  return t;
}

std::optional<std::string> VelPosta::UsoDaNome(std::string_view nome) { return VelUsoDaNome(nome); }

const std::vector<std::pair<std::string, std::vector<std::string>>>& VelNomiCartelleSpeciali() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> t{
      {"\\Sent",
       {"sent", "sent items", "sent messages", "sent mail", "inviata", "inviati", "posta inviata", "elementi inviati",
        "messaggi inviati", "gesendet", "gesendete elemente", "gesendete objekte", "envoyés", "messages envoyés",
        "éléments envoyés", "enviados", "elementos enviados"}},
      {"\\Drafts", {"drafts", "draft", "bozze", "entwürfe", "brouillons", "borradores"}},
      {"\\Trash",
       {"trash", "deleted items", "deleted messages", "bin", "cestino", "posta eliminata", "elementi eliminati",
        "papierkorb", "gelöschte elemente", "corbeille", "éléments supprimés", "papelera", "elementos eliminados"}},
      {"\\Junk",
       {"junk", "spam", "junk e-mail", "junk email", "bulk mail", "posta indesiderata", "indesiderata", "junk-e-mail",
        "courrier indésirable", "correo no deseado"}},
  };
  return t;
}

// The first match wins, but no name stands under two roles, so their order does not matter:
// "cestino" gives \Trash.
std::optional<std::string> VelUsoDaNome(std::string_view nome) {
  for (const auto& [uso, nomi] : VelNomiCartelleSpeciali())
    for (const auto& n : nomi)
      if (VelUgualiIgnorandoMaiuscole(n, nome)) return uso;
  return std::nullopt;
}

const std::vector<std::string>& VelPosta::PrefissiRisposta() { return VelPrefissiRisposta(); }

// Reply and forward prefixes are mixed, so a match does not tell which it was. Each entry includes
// its colon.
const std::vector<std::string>& VelPrefissiRisposta() {
  static const std::vector<std::string> t{"re:",  "r:",  "aw:",  "sv:",   "fwd:", "fw:",  "i:",   "inoltra:",
                                          "tr:",  "wg:", "rv:",  "odp:",  "ответ:", "回复:", "答复:", "転送:"};
  return t;
}

// The values are distinct single bits and can be joined with OR: $seen and $flagged together give
// 5.
const std::vector<std::pair<std::string, uint32_t>>& VelPosta::ParoleJmap() {
  static const std::vector<std::pair<std::string, uint32_t>> t{
      {"$seen", 1}, {"$flagged", 4}, {"$answered", 2}, {"$forwarded", 32}, {"$draft", 16}};
  return t;
}
