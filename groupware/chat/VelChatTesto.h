#pragma once
// Text rules the chat services share.

#include <string>
#include <string_view>

struct VelChatTesto {
  // Lower case with the culture-independent simple mappings (ICU u_tolower per code point).
  static std::string Minuscolo(std::string_view s);
  // Surrounding white space removed (space, tab, CR, LF, VT, FF).
  static std::string Rifila(std::string_view s);
  // `testo` with the first `segnaposto` ("{0}", "{1}") replaced by `valore`.
  static std::string Sostituisci(std::string testo, std::string_view segnaposto, std::string_view valore);
};
