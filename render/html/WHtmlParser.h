#pragma once
// The sanitising HTML parser of mail bodies: a one-pass tag-soup parser (not an HTML5 tree builder)
// that never fails. It drops everything active or embedded (scripts, frames, plug-ins, forms, media,
// event-handler attributes, script and non-image data URLs, style text that runs script or carries
// such URLs), keeps the text of every style element for the style engine, and reports every remote
// reference of the document without ever fetching one. Pure functions: any thread may call them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One node of the tree: an element, a text node (Testo set) or the root ("#documento").
class WHtmlNodo {
 public:
  std::string Tag;                    // lower case; empty for text; "#documento" for the root
  std::optional<std::string> Testo;   // decoded text of a text node; nullopt for an element
  // Attribute names (lower case) with their decoded values, in document order; first one wins.
  std::vector<std::pair<std::string, std::string>> Attributi;
  std::vector<std::unique_ptr<WHtmlNodo>> Figli;
  WHtmlNodo* Padre = nullptr;          // null only for the root
  // Position of the node in document order (the root is 0): lets style and layout keep per-node
  // tables in vectors.
  size_t Indice = 0;

  bool EsTesto() const noexcept { return Testo.has_value(); }
  // Appends the child, sets its parent and returns it.
  WHtmlNodo* Aggiungi(std::unique_ptr<WHtmlNodo> figlio);
  // The value of an attribute (name compared without regard to ASCII case), or null.
  const std::string* Attributo(std::string_view nome) const noexcept;
  // "text" in double quotes for a text node, <tag> for an element (diagnostics only).
  std::string ToString() const;
};

// The result of one parse. The tree is at most WHtmlParser::ProfonditaMassima elements deep.
struct WHtmlDocumento {
  std::unique_ptr<WHtmlNodo> Radice;
  std::vector<std::string> Fogli;  // raw text of every style element (cleaned of active content)
  size_t NumeroNodi = 1;           // nodes in the tree, root included; Indice < NumeroNodi
};

// One remote reference of a document, as reported to the caller (never fetched here).
enum class WTipoRiferimento { Immagine = 0, Sfondo = 1, Collegamento = 2, Foglio = 3, Altro = 4 };
struct WRiferimentoRemoto {
  WTipoRiferimento Tipo = WTipoRiferimento::Altro;
  std::string Url;
  bool operator==(const WRiferimentoRemoto&) const = default;
};

struct WHtmlParser {
  // Open elements deeper than this are still added, but to the deepest open element: the tree (and
  // every walk over it) stays this many levels deep whatever the input.
  static constexpr size_t ProfonditaMassima = 512;

  // Parses the text (UTF-8; invalid bytes become U+FFFD). Never throws on any input; an empty text
  // gives a root without children and no style sheets.
  static WHtmlDocumento Analizza(std::string_view html);

  // True when the source, after leading white space, begins with http:// or https:// (scheme in any
  // case) or with two slashes.
  static bool Remota(std::string_view sorgente);
  // The distinct remote img sources of the document in document order, trimmed; tracking pixels
  // (both width and height tiny) are left out.
  static std::vector<std::string> ImmaginiRemote(const WHtmlDocumento& documento);
  // Every distinct remote reference of the document: URL attributes of any element (srcset split
  // into its candidates), url() and @import in style attributes and style sheets. A reference is
  // remote when it is network-relative ("//", also written with backslashes) or has a scheme other
  // than the local ones (cid, mid, data, mailto, tel, sms, about).
  static std::vector<WRiferimentoRemoto> RiferimentiRemoti(const WHtmlDocumento& documento);

  // Whether one URL value would be fetched from elsewhere: network-relative ("//", also written with
  // backslashes) or with a scheme other than the local ones, as RiferimentiRemoti judges it.
  static bool RiferimentoRemoto(std::string_view url);
  // The URLs that CSS text names (url() contents and @import strings), judged after removing
  // comments, decoding escapes and folding ASCII case.
  static std::vector<std::string> IndirizziCss(std::string_view css);

  // The URL scheme test on one (decoded) value: javascript:, vbscript:, or a data: URL that is not
  // a raster image (data:image/svg+xml counts as dangerous), after removing white space and
  // control characters and folding case.
  static bool Pericoloso(std::string_view valore);
  // The test applied to URL attributes: the value as decoded here, and the value as an HTML5
  // browser decodes the raw attribute text (all named references, numeric ones without ';').
  static bool PericolosoUrl(std::string_view grezzo, std::string_view decodificato);
  // True when CSS text (a style attribute or sheet) can run script or carries a dangerous URL:
  // expression(), behavior, -moz-binding, javascript:/vbscript:, or a url()/@import/string whose
  // value is dangerous, judged after removing comments and decoding CSS escapes.
  static bool CssPericoloso(std::string_view css);

  // Entity decoding of text and attribute values: HTML 4 names (and apos) and numeric references,
  // each closed by ';'. Unknown references stay as written.
  static std::string Decodifica(std::string_view testo);
  // Decoding as an HTML5 browser does in an attribute value (used only to judge URLs).
  static std::string DecodificaHtml5(std::string_view testo);
};
