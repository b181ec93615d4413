#pragma once
// A small, tolerant JSON reader. It turns one JSON text into a tree of Jnode objects that callers
// walk by member name. It first checks that quotes, braces and brackets balance, then parses by
// scanning ahead for the end of each object, array and array element and parsing each range on its
// own. It accepts much that strict JSON refuses (unquoted keys and words, white space inside bare
// tokens, missing values, trailing commas) and never reports a syntax error for balanced text: what
// it cannot make sense of ends up as text values or empty nodes.
//
// One tool parses one text at a time and is not shared between threads (it keeps a token buffer
// and two flags across the ranges of one parse).
//
// Nesting is bounded: a text with more than kProfonditaMassima objects or arrays inside each other
// gives null, so hostile input cannot exhaust the stack.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class WJsonTool {
 public:
  // One node of the tree.
  //
  // Member chain: `child` is the member written LAST in the object, and following `next` visits
  // the members in reverse text order. Looking a name up by walking the chain and stopping at the
  // first match therefore finds the last occurrence of a repeated name.
  //
  // Shapes: an object document gives a root with `child`; an array document a root with `items`;
  // a member or an array element whose value is an object or an array carries `child` or `items`
  // itself; a scalar document is carried by the root.
  struct Jnode {
    std::string name;    // member name; empty for array elements; "root" for the root
    std::string value;   // decoded string, or the token's text for numbers and booleans (1.50 stays
                         // 1.50); empty for null and for containers
    int type = 0;        // 0 no scalar value (object, array, nothing), 1 text (string, null, bare
                         // word), 2 number, 3 boolean
    double number = 0;   // value of a number
    bool boolean = false;
    bool isNull = false;  // the literal null (type 1, empty value)
    bool isItem = false;  // set on every element of an array
    std::optional<std::vector<std::unique_ptr<Jnode>>> items;  // elements of an array value
    std::unique_ptr<Jnode> child;  // entry into the member chain of an object value
    std::unique_ptr<Jnode> next;   // following node of a member chain

    Jnode() = default;
    // Frees the subtree without recursion (a chain may hold millions of members).
    ~Jnode();
    Jnode(Jnode&&) noexcept = default;
    Jnode& operator=(Jnode&&) noexcept = default;
    Jnode(const Jnode&) = delete;
    Jnode& operator=(const Jnode&) = delete;

    // The first node named `nome` on this node's member chain (the last occurrence in the text),
    // or null.
    const Jnode* Membro(std::string_view nome) const noexcept;
  };

  // Deepest nesting of objects and arrays that Parse accepts.
  static constexpr int kProfonditaMassima = 64;

  WJsonTool() = default;

  // The root node (named "root"), or null when the text fails is_formattato, nests deeper than
  // kProfonditaMassima, or a failure occurs (logged). Malformed UTF-8 bytes read as U+FFFD.
  [[nodiscard]] std::unique_ptr<Jnode> Parse(std::string_view text);

  // True when no closing brace or bracket ever outnumbers its openers when read from the start,
  // every string is closed, and braces and brackets each balance at the end. Inside a string a
  // backslash hides the next character; outside strings it means nothing. Only counts matter.
  static bool is_formattato(std::string_view text);

  // Parses text[start, end) and returns the node built for that range (the last member of a
  // member list), or null when the range failed (logged) or nests too deeply.
  [[nodiscard]] std::unique_ptr<Jnode> ParseRange(std::string_view text, size_t start, size_t end);

  // With one brace open at `start`, finds the brace that closes it (strings skipped, brackets
  // ignored) before `end` and sets `end` to its position; leaves `end` unchanged when none.
  static void end_block(std::string_view text, size_t start, size_t& end);
  // Finds the first "]" outside strings at which bracket and brace depth since `start` are both
  // zero, before `end`; sets `end` to its position, unchanged when none.
  static void end_array(std::string_view text, size_t start, size_t& end);
  // Finds the first "," or "]" outside strings at depth zero before `end`; sets `end` to its
  // position, unchanged when none.
  static void next_array_element(std::string_view text, size_t start, size_t& end);

  // Turns the token buffer into the node's scalar value and empties the buffer.
  void Setval(Jnode& node);

 private:
  struct Troppo;
  std::unique_ptr<Jnode> Intervallo(std::string_view text, size_t start, size_t end);
  std::unique_ptr<Jnode> Cammina(std::string_view text, size_t start, size_t end);
  void AggiungiUnita(char16_t unita);
  void ChiudiSurrogato();
  std::string PrendiToken();

  std::string token_;
  bool inStringa_ = false;   // inside a string
  bool daStringa_ = false;   // the current token came from a string
  char16_t alto_ = 0;        // a high surrogate from a \u escape waiting for its low half
  int profondita_ = 0;
};

namespace detail {
// Where the JSON reader sends its failure lines: the line's text and the error. Until the log is
// wired in, nothing is written. Thread-safe to set; the function must be thread-safe.
using RegistroJson = void (*)(std::string_view testo, const std::exception& errore);
void ImpostaRegistroJson(RegistroJson registro) noexcept;
}  // namespace detail
