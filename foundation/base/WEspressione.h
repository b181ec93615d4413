#pragma once
// A regular expression compiled once and shared (ICU's engine, loaded at the first pattern: backtracking, lazy quantifiers,
// back-references, named groups, case-insensitive matching). Text goes in and out as UTF-8. Every
// search runs under a time limit, since the texts are often someone else's: a search that runs out
// of it gives no match (Trova, Gruppi) or nothing at all (Sostituisci), never a partial answer.
// Thread-safe: each call makes its own matcher.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct URegularExpression;

class WEspressione {
 public:
  enum Opzioni : uint32_t {
    Nessuna = 0,
    IgnoraMaiuscole = 1,  // case-insensitive, back-references included
    PuntoOvunque = 2,     // "." also matches line ends
  };
  // The limit of one search, in the engine's steps of about a millisecond each.
  static constexpr int32_t LimitePredefinito = 1000;

  // Throws WArgomentoNonValido for a pattern that does not compile (or when ICU cannot be loaded).
  WEspressione(std::u16string_view schema, uint32_t opzioni, int32_t limite = LimitePredefinito);
  ~WEspressione();
  WEspressione(const WEspressione&) = delete;
  WEspressione& operator=(const WEspressione&) = delete;

  // One match during a replacement: its groups by number (0: the whole match) or by name; a group
  // that took no part gives "".
  class Corrispondenza {
   public:
    explicit Corrispondenza(URegularExpression* m) : m_(m) {}
    std::string Gruppo(int32_t numero) const;
    std::string Gruppo(std::u16string_view nome) const;

   private:
    URegularExpression* m_;
  };

  // Whether the pattern matches somewhere in the text.
  bool Trova(std::string_view testo) const;
  // The groups of the first match (index 0 the whole match), or nothing.
  std::optional<std::vector<std::string>> Gruppi(std::string_view testo) const;
  // The text with every match replaced by what `sostituto` gives for it; nothing when the time
  // limit ran out.
  std::optional<std::string> Sostituisci(std::string_view testo,
                                         const std::function<std::string(const Corrispondenza&)>& sostituto) const;

 private:
  // The compiled pattern; each search works on a clone of it (which shares the compiled form).
  URegularExpression* schema_ = nullptr;
  int32_t limite_;
};
