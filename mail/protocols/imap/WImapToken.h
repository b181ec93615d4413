#pragma once
// IMAP response tokens: the pieces of one server response (text and literals) turned into a tree of
// atoms, quoted strings, literals, lists and NIL, and the response view the command layer uses.
//
// The tokenizer is total: malformed input never fails. An unterminated quoted string ends with its
// piece, an unmatched ")" is ignored, an unclosed "(" leaves the list open. Nesting deeper than
// `ProfonditaMassima` is flattened (the extra parentheses are ignored), so a hostile server cannot
// build a tree whose recursive destruction or printing exhausts the stack.

#include <cstddef>
#include <cstdint>
#include <limits>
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
  // `memoriaMassima`: most bytes the tokens may take (list slots and token texts, literal bytes not
  // counted, since they are shared with the pieces); past it the split fails with WErroreIO
  // "risposta IMAP oltre <n> byte in memoria" before allocating more. A line of two-byte atoms
  // costs forty times its size in tokens, so bytes read alone do not bound this. `memoria`, when
  // given, holds on entry what the response already takes against the same budget (its text) and
  // on return that plus the tokens. A list's growth counts its old and new slots together while
  // both exist.
  static std::vector<WImapToken> Analizza(const std::vector<WImapPezzo>& pezzi, int profonditaMassima = 100,
                                          size_t memoriaMassima = std::numeric_limits<size_t>::max(),
                                          size_t* memoria = nullptr);
};

// One server response.
class WImapRisposta {
 public:
  WImapRisposta() = default;
  // `memoriaMassima` bounds the text and the tokens (see WImapToken::Analizza).
  explicit WImapRisposta(const std::vector<WImapPezzo>& pezzi, int profonditaMassima = 100,
                         size_t memoriaMassima = std::numeric_limits<size_t>::max());

  // Testo of the first token: "*", "+", or the command tag; empty when there is no token.
  std::string Tag;
  // Every token after the first.
  std::vector<WImapToken> Parti;
  // The whole response as text, each literal written as "{n}" in its place.
  std::string Riga;
  // Bytes the response holds: its text, its tokens and its literals.
  size_t Memoria = 0;

  // Upper-case Parti[0].Testo (OK, NO, BAD, BYE, CAPABILITY, a number, ...); empty without parts.
  std::string Stato() const;
  // Riga after its second blank; empty when it has fewer than two blanks.
  std::string Testo() const;
  // The bracketed response code without its brackets, when Parti[1] begins with "[".
  std::optional<std::string> Codice() const;
};

