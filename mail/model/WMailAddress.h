#pragma once
// One mail address with its optional display name, and the lenient parser of address lists: header
// values ("From", "To", "Cc", "Bcc", "Reply-To") and what the user types into recipient fields.
// Quoted names, names in parentheses, RFC 2047 encoded names, groups and stray semicolons are
// accepted; addresses are never validated (a piece without "@" is an address all the same).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct WMailAddress {
  // Decoded display name; empty when there is none or when it equals the address ignoring case.
  std::string Nome;
  // The address itself; never empty in a parsed value.
  std::string Indirizzo;

  // "Nome <Indirizzo>" when the name is not empty, otherwise the address alone.
  std::string ToString() const;

  // The addresses of a header value or typed list, in order; empty for an empty or blank text.
  static std::vector<WMailAddress> Elenco(std::string_view testo);
  // The first address of Elenco(testo), or nothing.
  static std::optional<WMailAddress> Uno(std::string_view testo);
  // One address from one piece of a list (no comma splitting), or nothing when its address is empty.
  static std::optional<WMailAddress> Una(std::string_view pezzo);

  // Both texts equal, ordinally and case-sensitively.
  bool operator==(const WMailAddress&) const = default;
};

template <>
struct std::hash<WMailAddress> {
  size_t operator()(const WMailAddress& a) const noexcept {
    const size_t h = std::hash<std::string>{}(a.Nome);
    return h ^ (std::hash<std::string>{}(a.Indirizzo) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
