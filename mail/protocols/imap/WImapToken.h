#pragma once
// IMAP response tokens: the pieces of one server response (text and literals) turned into a tree of
// atoms, quoted strings, literals, lists and NIL, and the response view the command layer uses.
//
// The tokenizer is total: malformed input never fails. An unterminated quoted string ends with its
// piece, an unmatched ")" is ignored, an unclosed "(" leaves the list open. Nesting deeper than
// `ProfonditaMassima` is flattened (the extra parentheses are ignored), so a hostile server cannot
// build a tree whose recursive destruction or printing exhausts the stack.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Bytes of one literal, shared between the response pieces, the tokens and the caller's result
// without copies (a literal can be tens of megabytes).
using WImapDati = std::shared_ptr<const std::vector<uint8_t>>;
// One piece of a response: a decoded part of a line, or one literal.
using WImapPezzo = std::variant<std::string, WImapDati>;

enum class WImapTipoToken { Atomo = 0, Stringa = 1, Letterale = 2, Lista = 3, Nil = 4 };

struct WImapToken {
  WImapTipoToken Tipo = WImapTipoToken::Atomo;
  // The atom as written, or the unescaped content of a quoted string; empty for literals and lists.
  std::string Testo;
  // The bytes of a literal; null otherwise.
  WImapDati Dati;
  // The members of a list.
  std::vector<WImapToken> Elementi;

  // UTF-8 decoding of the bytes for a literal (invalid sequences become U+FFFD), Testo otherwise.
  std::string Valore() const;
  // The literal's bytes; null for NIL; the UTF-8 of Testo for every other kind.
  WImapDati Byte() const;
  // "\"" + Testo + "\"" for a quoted string (no re-escaping), "{n}" for a literal, "(a b)" for a
  // list, "NIL", or the atom.
  std::string ToString() const;

  // Splits response pieces into top-level tokens. `profonditaMassima`: deepest list nesting kept.
  static std::vector<WImapToken> Analizza(const std::vector<WImapPezzo>& pezzi, int profonditaMassima = 100);
};

// One server response.
class WImapRisposta {
 public:
  WImapRisposta() = default;
  explicit WImapRisposta(const std::vector<WImapPezzo>& pezzi, int profonditaMassima = 100);

  // Testo of the first token: "*", "+", or the command tag; empty when there is no token.
  std::string Tag;
  // Every token after the first.
  std::vector<WImapToken> Parti;
  // The whole response as text, each literal written as "{n}" in its place.
  std::string Riga;

  // Upper-case Parti[0].Testo (OK, NO, BAD, BYE, CAPABILITY, a number, ...); empty without parts.
  std::string Stato() const;
  // Riga after its second blank; empty when it has fewer than two blanks.
  std::string Testo() const;
  // The bracketed response code without its brackets, when Parti[1] begins with "[".
  std::optional<std::string> Codice() const;
};

