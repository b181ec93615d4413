#pragma once
// The style engine: a small CSS subset (type, id and class selectors with the four combinators,
// about thirty properties) plus user-agent defaults and presentational attributes, computed into
// one WStile per element. Never fails on any sheet or attribute: what it does not understand is
// skipped. Pure: any thread may call it over a document nobody else changes.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/html/WHtmlParser.h"
#include "render/html/WStile.h"

// Declarations in the order of first appearance; names lower case and unique.
using WCssDichiarazioni = std::vector<std::pair<std::string, std::string>>;

// One compound selector; the rule object is the rightmost compound of its chain.
struct WCssRegola {
  std::optional<std::string> Tag;
  std::optional<std::string> Id;
  std::vector<std::string> Classi;
  std::shared_ptr<const WCssDichiarazioni> Dichiarazioni;  // on the rightmost compound
  std::unique_ptr<WCssRegola> Precedente;
  char Combinatore = ' ';  // how Precedente relates to this compound: ' ', '>', '+', '~'
  int Specificita = 0;
  int Ordine = 0;
  size_t Numero = 0;       // position among the compounds of one computation (matching memo)
};

// The computed styles of a document, by node (text nodes have none: they use their parent's).
// Owns the styles; draw items of a layout refer to them, so it must outlive them.
class WMappaStili {
 public:
  // The element's style, or null for a text node or a node of another document.
  const WStile* Trova(const WHtmlNodo& nodo) const noexcept {
    return nodo.Indice < stili_.size() ? stili_[nodo.Indice].get() : nullptr;
  }
  size_t Dimensione() const noexcept { return stili_.size(); }

 private:
  friend struct WCss;
  std::vector<std::unique_ptr<WStile>> stili_;
};

struct WCss {
  // Selectors with more compounds than this give no rule (bounds the matching's recursion).
  static constexpr size_t CompostiMassimi = 256;

  // One style per element of the document; the root maps to a copy of radice.
  static WMappaStili Calcola(const WHtmlDocumento& documento, const WStile& radice);

  // Steps, public for tests.
  static std::vector<std::unique_ptr<WCssRegola>> Foglio(const std::vector<std::string>& fogli);
  static WCssDichiarazioni Dichiarazioni(std::string_view testo);
  static std::unique_ptr<WCssRegola> Selettore(std::string_view testo);
  static bool CorrispondeQui(const WCssRegola& r, const WHtmlNodo& e);
  static std::optional<double> Lunghezza(std::string_view testo, double em);
  static std::optional<double> DimensioneFont(std::string_view testo, double padre);
  static std::optional<uint32_t> Colore(std::string_view testo);
  // A decimal number (culture-independent, blanks around, sign, fraction, exponent), finite.
  static std::optional<double> Numero(std::string_view testo);
  // A whole number as int parsing reads it (blanks around, one sign).
  static std::optional<long long> Intero(std::string_view testo);
};
