/*
 * Parses JSON text into a tree of Jnode. Parse checks the balance of brackets, resets the scanner
 * state, cleans the UTF-8 and walks the text through Intervallo, which guards depth and failures
 * around Cammina. Cammina finds the end of a nested object or array element with end_block,
 * end_array and next_array_element, then calls Intervallo on that subrange. Scalars gather in
 * token_ until Setval gives them a type. The token, string and surrogate fields are shared by all
 * the nested walks, so one tool can do one parse at a time.
 */
#include "foundation/base/WJsonTool.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"

namespace {

std::atomic<detail::RegistroJson> gRegistro{nullptr};

// Parse failures go to the log unless a test has put its own hook in place.
void Registra(std::string_view testo, const std::exception& errore) {
  // The acquire load pairs with the release store in ImpostaRegistroJson. An installed hook
  // replaces the log entry altogether, and storing null brings the log back.
  if (auto r = gRegistro.load(std::memory_order_acquire)) {
    r(testo, errore);
    return;
  }
  WLog::Log(testo, WErrore(errore.what(), WTipoErrore::DatiNonValidi));
}

// Byte length of the Unicode white-space character (White_Space property) at s[i], or 0.
inline size_t Spazio(std::string_view s, size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  if (c < 0x80) return 0;
  // The remaining length is checked before later bytes are read, so a sequence cut off by the end
  // of the view counts as no white space.
  const size_t resto = s.size() - i;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c == 0xC2) return resto >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (resto < 3) return 0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;                                                // U+2000..200A, 2028, 2029, 202F
    return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;               // U+205F
  }
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

inline bool Cifra(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal floating-point number read the invariant way: optional sign, digits with an optional
// "." fraction, optional exponent; also Infinity and NaN. No hexadecimal forms.
bool LeggiNumero(std::string_view t, double& valore) {
  std::string_view corpo = t;
  bool negativo = false;
  if (!corpo.empty() && (corpo[0] == '+' || corpo[0] == '-')) {
    negativo = corpo[0] == '-';
    corpo.remove_prefix(1);
  }
  if (corpo == "Infinity") {
    valore = negativo ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (corpo == "NaN") {
    valore = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t i = 0;
  size_t cifre = 0;
  while (i < corpo.size() && Cifra(corpo[i])) ++i, ++cifre;
  if (i < corpo.size() && corpo[i] == '.') {
    ++i;
    while (i < corpo.size() && Cifra(corpo[i])) ++i, ++cifre;
  }
  // At least one digit is required on either side of the point, so "-", "." and "e5" are refused
  // while "5." and ".5" pass.
  if (cifre == 0) return false;
  if (i < corpo.size() && (corpo[i] == 'e' || corpo[i] == 'E')) {
    ++i;
    if (i < corpo.size() && (corpo[i] == '+' || corpo[i] == '-')) ++i;
    size_t esp = 0;
    while (i < corpo.size() && Cifra(corpo[i])) ++i, ++esp;
    if (esp == 0) return false;
  }
  // Anything left over, as in "1.2.3" or "12abc", means this is not a number, and Setval then
  // keeps the text as a string.
  if (i != corpo.size()) return false;
  // from_chars takes no leading "+", and neither "5." nor ".5" in every library: give it a
  // normalised copy when needed.
  std::string_view daLeggere = corpo;
  std::string copia;
  // For example ".5" becomes "0.5", "5." becomes "5.0" and "5.e3" becomes "5.0e3". The digit count
  // above guarantees that corpo is not empty, so front() and back() are valid.
  if (corpo.front() == '.' || corpo.find(".e") != std::string_view::npos ||
      corpo.find(".E") != std::string_view::npos || corpo.back() == '.') {
    copia.reserve(corpo.size() + 2);
    if (corpo.front() == '.') copia.push_back('0');
    for (size_t k = 0; k < corpo.size(); ++k) {
      copia.push_back(corpo[k]);
      if (corpo[k] == '.' && (k + 1 == corpo.size() || corpo[k + 1] == 'e' || corpo[k + 1] == 'E'))
        copia.push_back('0');
    }
    daLeggere = copia;
  }
  double v = 0;
  auto r = std::from_chars(daLeggere.data(), daLeggere.data() + daLeggere.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as the invariant number reader does.
    const auto e = daLeggere.find_first_of("eE");
    const bool grande = e != std::string_view::npos && daLeggere[e + 1] != '-';
    v = grande ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != daLeggere.data() + daLeggere.size()) {
    return false;
  }
  // The sign was taken off before the conversion and is put back here, which also keeps "-0"
  // negative.
  valore = negativo ? -v : v;
  return true;
}

// A hexadecimal number with optional surrounding white space (tab to carriage return, space).
bool LeggiEsadecimale(std::string_view s, unsigned& valore) noexcept {
  auto bianco = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && bianco(s.front())) s.remove_prefix(1);
  while (!s.empty() && bianco(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // The caller passes a field of about four characters, so this cannot overflow. White space
    // between digits is refused by the loop; at the ends it has been trimmed away.
    v = v * 16 + d;
  }
  valore = v;
  return true;
}

// From just inside a string, the position of its closing quote (a backslash hides the next
// character), or `limite` when the string does not close before it.
inline size_t FineStringa(std::string_view text, size_t i, size_t limite) noexcept {
  const char* p = text.data();
  while (i < limite) {
    const char c = p[i];
    if (c == '"') return i;
    // In a\"b" the backslash at 1 moves the scan to 3, past the escaped quote, and the closing
    // quote is found at 4. The step of two may overshoot, which is why the function returns limite
    // and not i.
    i += c == '\\' ? 2 : 1;
  }
  return limite;
}

// A short, printable head of a text for a log line: mail content and tokens stay out of the log.
std::string Assaggio(std::string_view text) {
  constexpr size_t kUnita = 32;
  std::string_view testa = WUtf16::Taglia(text, kUnita);
  std::string out;
  // Control bytes become spaces so that the head stays on one log line. The cast keeps non-ASCII
  // bytes from comparing as negative where char is signed.
  for (char c : testa) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  if (testa.size() < text.size()) out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace

namespace detail {
void ImpostaRegistroJson(RegistroJson registro) noexcept { gRegistro.store(registro, std::memory_order_release); }
}  // namespace detail

// A separate type lets Intervallo tell excessive nesting from other failures: this one ends the
// whole parse, while the others lose just the subtree they occur in.
struct WJsonTool::Troppo : WDatiNonValidi {
  Troppo()
      : WDatiNonValidi("JSON annidato oltre " + std::to_string(kProfonditaMassima) + " livelli") {}
};

// Destroys the tree with an explicit stack. The default destruction would recurse once for each
// link of next and each level of child, and a long member list could exhaust the call stack.
WJsonTool::Jnode::~Jnode() {
  if (!child && !next && (!items || items->empty())) return;
  std::vector<std::unique_ptr<Jnode>> pila;
  auto stacca = [&pila](Jnode& n) {
    if (n.child) pila.push_back(std::move(n.child));
    if (n.next) pila.push_back(std::move(n.next));
    if (n.items) {
      for (auto& e : *n.items)
        if (e) pila.push_back(std::move(e));
      n.items.reset();
    }
  };
  stacca(*this);
  while (!pila.empty()) {
    // The node leaves the vector before stacca pushes more, since a push may reallocate. Once
    // stripped of its links it is destroyed at the end of the iteration, and its destructor
    // returns at the first test.
    std::unique_ptr<Jnode> n = std::move(pila.back());
    pila.pop_back();
    stacca(*n);
  }
}

const WJsonTool::Jnode* WJsonTool::Jnode::Membro(std::string_view nome) const noexcept {
  // The chain starts from the last member in the text, so with duplicate names the last one
  // written is found.
  for (const Jnode* n = child.get(); n; n = n->next.get())
    if (n->name == nome) return n;
  return nullptr;
}

// Checks balance and closed strings, not grammar: braces and brackets are counted separately, and
// those inside strings are skipped. Text without any brackets passes.
bool WJsonTool::is_formattato(std::string_view text) {
  long graffe = 0;
  long quadre = 0;
  bool stringa = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        // Leaves i on the closing quote, and the loop's increment steps past it.
        i = FineStringa(text, i + 1, text.size());
        if (i >= text.size()) stringa = true;  // never closed
        break;
      case '{': ++graffe; break;
      case '}': if (--graffe < 0) return false; break;
      case '[': ++quadre; break;
      case ']': if (--quadre < 0) return false; break;
      default: break;
    }
  }
  return !stringa && graffe == 0 && quadre == 0;
}

void WJsonTool::end_block(std::string_view text, size_t start, size_t& end) {
  // The opening brace lies just before start and is already counted. In {"a":{}} with start 1 the
  // count goes to 2 at position 5, to 1 at 6 and to 0 at 7, so end becomes 7.
  long graffe = 1;
  // The incoming end is the search limit as well as the result: without a matching brace it keeps
  // its value, and the caller then treats the rest of the range as the block.
  const size_t limite = std::min(end, text.size());
  for (size_t i = start; i < limite; ++i) {
    const char c = text[i];
    if (c == '"') {
      i = FineStringa(text, i + 1, limite);
    } else if (c == '{') {
      ++graffe;
    } else if (c == '}' && --graffe == 0) {
      end = i;
      return;
    }
  }
}

namespace {

// Moves `end` to the first top-level "]" (with `virgola`, also ",") from `start`, skipping strings
// and nested values; leaves it as it was when there is none before it.
void FermaNellArray(std::string_view text, size_t start, size_t& end, bool virgola) {
  long graffe = 0;
  long quadre = 0;
  const size_t limite = std::min(end, text.size());
  for (size_t i = start; i < limite; ++i) {
    const char c = text[i];
    switch (c) {
      case '"': i = FineStringa(text, i + 1, limite); break;
      case '{': ++graffe; break;
      case '}': --graffe; break;
      case '[': ++quadre; break;
      case ',':
        if (!virgola) break;
        [[fallthrough]];
      case ']':
        // In [1,[2,3],4] with virgola set, a search from 1 stops at the comma at 2. A search from
        // 3 passes the comma at 5, because quadre is 1, closes the inner array at 7 and stops at
        // 8.
        if (quadre == 0 && graffe == 0) {
          end = i;
          return;
        }
        if (c == ']') --quadre;
        break;
      default: break;
    }
  }
}

}  // namespace

void WJsonTool::end_array(std::string_view text, size_t start, size_t& end) {
  FermaNellArray(text, start, end, false);
}

void WJsonTool::next_array_element(std::string_view text, size_t start, size_t& end) {
  FermaNellArray(text, start, end, true);
}

void WJsonTool::ChiudiSurrogato() {
  if (alto_) {
    // A high surrogate that never got its low half is written as U+FFFD, because alone it has no
    // valid UTF-8 form.
    token_.append("\xEF\xBF\xBD");
    alto_ = 0;
  }
}

void WJsonTool::AggiungiUnita(char16_t unita) {
  if (alto_) {
    if (unita >= 0xDC00 && unita <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(alto_) - 0xD800) << 10) + (unita - 0xDC00);
      alto_ = 0;
      WUtf16::Aggiungi(token_, cp);
      return;
    }
    ChiudiSurrogato();
  }
  if (unita >= 0xD800 && unita <= 0xDBFF) {
    // The high half waits in alto_ for the next unit. If another high half follows, the first
    // becomes U+FFFD and the second waits in its place.
    alto_ = unita;
    return;
  }
  WUtf16::Aggiungi(token_, unita);  // a lone low surrogate becomes U+FFFD
}

std::string WJsonTool::PrendiToken() {
  ChiudiSurrogato();
  std::string t = std::move(token_);
  // A moved-from string has an unspecified value, so it is cleared before the next token is
  // collected.
  token_.clear();
  return t;
}

// Turns the collected token into the node's value. Type 1 is text, 2 a number and 3 a boolean;
// null is type 1 with isNull set, and an empty unquoted token leaves the type alone. Numbers keep
// their spelling in value, so 1.50 has number 1.5 and value "1.50".
void WJsonTool::Setval(Jnode& node) {
  std::string t = PrendiToken();
  // Quoted text is not interpreted: "12" and "true" in quotes stay strings.
  if (daStringa_) {
    node.type = 1;
    node.value = std::move(t);
  } else {
    const std::string_view r = WRifila(t);
    double numero = 0;
    if (r.empty()) {
      // no scalar value
    } else if (r == "true" || r == "false") {
      node.type = 3;
      node.boolean = r == "true";
      node.value = std::string(r);
    } else if (r == "null") {
      node.type = 1;
      node.value.clear();
      node.isNull = true;
    } else if (LeggiNumero(r, numero)) {
      node.type = 2;
      node.number = numero;
      node.value = std::string(r);
    } else {
      node.type = 1;
      node.value = std::string(r);
    }
  }
  daStringa_ = false;
}

// Walks one range and returns the node of its last member, linked through next to the earlier
// ones. A scalar range gives a single node. An empty range still gives a node, without name or
// value, so the child of {} is not null.
std::unique_ptr<WJsonTool::Jnode> WJsonTool::Cammina(std::string_view text, size_t start, size_t end) {
  auto cur = std::make_unique<Jnode>();
  size_t i = start;
  end = std::min(end, text.size());
  while (i < end) {
    const char c = text[i];
    if (inStringa_) {
      if (c == '\\') {
        if (i + 1 >= end) break;  // a backslash that ends the range ends the walk
        const char e = text[i + 1];
        switch (e) {
          case '"': AggiungiUnita(u'"'); i += 2; continue;
          case '/': AggiungiUnita(u'/'); i += 2; continue;
          case '\\': AggiungiUnita(u'\\'); i += 2; continue;
          case 'b': AggiungiUnita(8); i += 2; continue;
          case 'f': AggiungiUnita(12); i += 2; continue;
          case 'n': AggiungiUnita(10); i += 2; continue;
          case 'r': AggiungiUnita(13); i += 2; continue;
          case 't': AggiungiUnita(9); i += 2; continue;
          case 'u': {
            // Four more UTF-16 units in the range are read as hexadecimal.
            size_t p = i + 2;
            int unita = 0;
            // The view stops at the end of the range, so decoding cannot read into the text that
            // follows it.
            const std::string_view campo = text.substr(0, end);
            while (unita < 4 && p < end) {
              const char32_t cp = WUtf16::Prossimo(campo, p);
              unita += cp >= 0x10000 ? 2 : 1;
            }
            if (unita < 4) {
              i += 2;  // too short: the rest reads as ordinary characters
              continue;
            }
            unsigned v = 0;
            // A field that is not hexadecimal adds nothing to the token, and the walk still moves
            // past it.
            if (LeggiEsadecimale(text.substr(i + 2, p - (i + 2)), v) && v <= 0xFFFF)
              AggiungiUnita(static_cast<char16_t>(v));
            i = p;
            continue;
          }
          default:
            // An unknown escape loses its backslash and keeps the character: \q gives q. A
            // surrogate still waiting has to be written first to keep the order.
            ChiudiSurrogato();
            token_.push_back(e);
            i += 2;
            continue;
        }
      }
      if (c == '"') {
        inStringa_ = false;
        ++i;
        continue;
      }
      // A run of ordinary characters goes in at once.
      size_t j = i + 1;
      while (j < end && text[j] != '"' && text[j] != '\\') ++j;
      ChiudiSurrogato();
      token_.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        // An opening quote starts a new token and drops any unquoted characters collected before
        // it.
        token_.clear();
        alto_ = 0;
        daStringa_ = true;
        inStringa_ = true;
        ++i;
        continue;
      case '{': {
        size_t fine = end;
        end_block(text, i + 1, fine);
        // The inner walk takes its own token before it returns, so the Setval that follows for
        // this member normally finds nothing. Objects and arrays therefore keep type 0 and are
        // recognised by child and items.
        cur->child = Intervallo(text, i + 1, fine);
        // If no closing brace was found, fine equals end and this ends the loop.
        i = fine + 1;
        continue;
      }
      case ':': {
        std::string t = PrendiToken();
        cur->name = daStringa_ ? std::move(t) : std::string(WRifila(t));
        // The flag described the name. Left set, it would make the unquoted 1 in "a":1 a string.
        daStringa_ = false;
        ++i;
        continue;
      }
      case '[': {
        // The list is created before looking for elements, so [] gives an empty list that can be
        // told from no list at all.
        cur->items.emplace();
        size_t chiusa = end;
        end_array(text, i + 1, chiusa);
        size_t p = i + 1;
        while (p < chiusa) {
          size_t fine = chiusa;
          next_array_element(text, p, fine);
          // Each element is walked as a range of its own and appended, so items keep the order of
          // the text, unlike members. An element whose walk failed is null and is left out.
          auto elemento = Intervallo(text, p, fine);
          if (elemento) {
            elemento->isItem = true;
            cur->items->push_back(std::move(elemento));
          }
          p = fine + 1;
        }
        i = chiusa + 1;
        continue;
      }
      case ']':
        i = end;
        continue;
      case ',': {
        if (cur->type == 0) Setval(*cur);
        auto nuovo = std::make_unique<Jnode>();
        // The new node goes in front and owns the earlier ones, which makes the chain run
        // backwards: for "a":1,"b":2 the head is b and its next is a.
        nuovo->next = std::move(cur);
        cur = std::move(nuovo);
        daStringa_ = false;
        ++i;
        continue;
      }
      case '}':
        if (cur->type == 0) Setval(*cur);
        return cur;
      default: {
        const size_t n = Spazio(text.substr(0, end), i);
        if (n > 0) {
          i += n;
        } else {
          if (alto_) ChiudiSurrogato();
          token_.push_back(c);
          ++i;
        }
      }
    }
  }
  // No comma follows the last member, so its value is set here.
  if (cur->type == 0) Setval(*cur);
  return cur;
}

std::unique_ptr<WJsonTool::Jnode> WJsonTool::Intervallo(std::string_view text, size_t start, size_t end) {
  // The destructor lowers the depth on every way out, including a throw, so sibling ranges start
  // from the same count.
  struct Livello {
    int& p;
    explicit Livello(int& x) : p(x) { ++p; }
    ~Livello() { --p; }
  } livello(profondita_);
  // Root range plus one range per level of nesting.
  if (profondita_ > kProfonditaMassima + 1) throw Troppo();
  try {
    return Cammina(text, start, end);
  } catch (const Troppo&) {
    // Rethrown so that excessive nesting fails the whole parse instead of leaving a null branch at
    // the deepest level.
    throw;
  } catch (const std::exception& e) {
    Registra("WJson ParseRange Exception", e);
    return nullptr;
  }
}

// Parses a part of the text without the preparation Parse does: no balance check, no UTF-8
// cleaning and no reset of the scanner state.
std::unique_ptr<WJsonTool::Jnode> WJsonTool::ParseRange(std::string_view text, size_t start, size_t end) {
  try {
    return Intervallo(text, start, end);
  } catch (const Troppo& e) {
    Registra("WJson ParseRange Exception", e);
    return nullptr;
  }
}

std::unique_ptr<WJsonTool::Jnode> WJsonTool::Parse(std::string_view text) {
  if (!is_formattato(text)) return nullptr;
  // Clears what an earlier parse may have left behind, for example after an exception in the
  // middle of a string.
  token_.clear();
  inStringa_ = daStringa_ = false;
  alto_ = 0;
  profondita_ = 0;
  try {
    // Declared outside the block because t may point into it during the whole walk. The nodes hold
    // their own strings, so the tree does not depend on it afterwards.
    std::string pulito;
    std::string_view t = text;
    if (!WUtf16::Valido(t)) {
      pulito = WUtf16::Ripulisci(t);
      t = pulito;
    }
    t = WRifila(t);
    // A text wholly in quotes is unwrapped once and its content parsed as it stands, without
    // resolving escapes first; "12" in quotes therefore becomes the number 12.
    if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = WRifila(t.substr(1, t.size() - 2));
    auto radice = Intervallo(t, 0, t.size());
    if (radice) radice->name = "root";
    return radice;
  } catch (const std::exception& e) {
    // Only the length and a short head of the text: it may hold mail content or tokens.
    Registra("WJson Parse Exception of: " + std::to_string(text.size()) + " byte: " + Assaggio(text), e);
    return nullptr;
  }
}
