#pragma once
// A small XML element tree read with expat, for documents received from servers (autoconfiguration,
// calendars, feeds). Document type declarations are refused outright, so no entity of any kind
// (internal or external) is ever expanded; nesting depth and element count are bounded.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct WXmlElemento {
  std::string Nome;          // local name, without any namespace prefix or URI
  std::string Namespace;     // namespace URI, empty when none
  std::vector<std::pair<std::string, std::string>> Attributi;  // local names
  std::string Testo;         // character data directly inside this element, concatenated
  std::vector<std::unique_ptr<WXmlElemento>> Figli;
  // Bytes of the parent's Testo that came before this element (for the text in document order).
  size_t Posizione = 0;

  // Value of the attribute with this local name, or nullopt.
  std::optional<std::string> Attributo(std::string_view nome) const;
  // First direct child with this local name, or null.
  const WXmlElemento* Figlio(std::string_view nome) const;
  // Direct children with this local name, in document order.
  std::vector<const WXmlElemento*> FigliDi(std::string_view nome) const;
  // First element with this local name in the subtree (this element included), depth first.
  const WXmlElemento* Cerca(std::string_view nome) const;
  // All character data below this element in document order (children's text included).
  std::string TestoCompleto() const;
  // The same two matched by namespace URI and local name (protocols that mix namespaces).
  const WXmlElemento* FiglioNs(std::string_view nome, std::string_view ns) const;
  const WXmlElemento* CercaNs(std::string_view nome, std::string_view ns) const;
};

struct WXmlLimiti {
  size_t Profondita = 256;     // deepest nesting
  size_t Elementi = 1000000;   // most elements in one document
};

struct WXml {
  // The root element, or null when the text is not well-formed XML, declares a document type, or
  // passes a limit.
  [[nodiscard]] static std::unique_ptr<WXmlElemento> Leggi(std::string_view testo, const WXmlLimiti& limiti = {});
  // As Leggi; on failure `errore` says why (the parser's message with line and column, or the
  // refused declaration or limit).
  [[nodiscard]] static std::unique_ptr<WXmlElemento> Leggi(std::string_view testo, const WXmlLimiti& limiti,
                                                           std::string& errore);
};
