#pragma once
// A small XML element tree read with expat, for documents received from servers (autoconfiguration,
// calendars, feeds). Document type declarations are refused outright, so no entity of any kind
// (internal or external) is ever expanded; nesting depth and element count are bounded.

#include <functional>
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

// A document read as it arrives, in pieces: each element at depth `Livello` (the root is depth 1)
// is handed over as a tree of its own once it closes, and then forgotten, so memory follows the
// largest such element, not the document. Text directly inside the levels above is dropped. The
// same refusals as WXml::Leggi apply; `MaxByte` bounds the text and names held for one element,
// and `Limiti.Elementi` the elements inside one.
class WXmlFlusso {
 public:
  using Consegna = std::function<void(std::unique_ptr<WXmlElemento>)>;
  WXmlFlusso(size_t livello, size_t maxByte, Consegna consegna, const WXmlLimiti& limiti = {});
  ~WXmlFlusso();
  WXmlFlusso(const WXmlFlusso&) = delete;
  WXmlFlusso& operator=(const WXmlFlusso&) = delete;

  // Feeds the next bytes; false once the document is refused (Errore says why, TroppoGrande tells
  // a passed limit from a malformed document). A throw from the hand-over passes on.
  bool Aggiungi(std::string_view dati);
  // The end of the document: false when it is incomplete or was refused.
  bool Fine();
  const std::string& Errore() const;
  bool TroppoGrande() const;

 private:
  struct Stato;
  std::unique_ptr<Stato> s_;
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
