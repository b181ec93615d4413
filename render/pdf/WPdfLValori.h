#pragma once
// The values the PDF reader passes around: null, number, boolean, string, name, reference, bare
// word, array, dictionary and stream, and the reader's one exception type.
//
// Arrays, dictionaries and streams are shared by reference (a WPdfLValore copies the pointer, not
// the content), so a change made through one copy is seen through every other.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/base/WErrore.h"

// Ends the reading of a document; carries only its Italian message.
class WPdfLException : public WErrore {
 public:
  explicit WPdfLException(std::string messaggio)
      : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi) {}
  VEL_ERRORE("WPdfLException", WPdfLException)
};

using WPdfLByte = std::vector<uint8_t>;

// A string's bytes exactly as decoded from its literal or hexadecimal form.
struct WPdfLStringa {
  WPdfLByte Byte;
  bool operator==(const WPdfLStringa&) const = default;
};

// A name without its solidus, one character per byte.
struct WPdfLNome {
  std::string Testo;
  std::string TestoForma() const { return "/" + Testo; }
  bool operator==(const WPdfLNome&) const = default;
};

// An indirect reference ("12 0 R").
struct WPdfLRif {
  int32_t Numero = 0;
  int32_t Generazione = 0;
  std::string TestoForma() const {
    return std::to_string(Numero) + " " + std::to_string(Generazione) + " R";
  }
  bool operator==(const WPdfLRif&) const = default;
};

// A bare word: a keyword, an operator or a stray delimiter.
struct WPdfLParola {
  std::string Testo;
  const std::string& TestoForma() const { return Testo; }
  bool operator==(const WPdfLParola&) const = default;
};

class WPdfLValore;
class WPdfLDiz;
struct WPdfLFlusso;
using WPdfLArray = std::vector<WPdfLValore>;

class WPdfLValore {
 public:
  WPdfLValore() = default;  // null
  static WPdfLValore Numero(double v) { return WPdfLValore(v); }
  static WPdfLValore Booleano(bool v) { return WPdfLValore(Tipo(std::in_place_type<bool>, v)); }
  static WPdfLValore Stringa(WPdfLByte b) { return WPdfLValore(Tipo(WPdfLStringa{std::move(b)})); }
  static WPdfLValore Nome(std::string t) { return WPdfLValore(Tipo(WPdfLNome{std::move(t)})); }
  static WPdfLValore Rif(int32_t n, int32_t g) { return WPdfLValore(Tipo(WPdfLRif{n, g})); }
  static WPdfLValore Parola(std::string t) { return WPdfLValore(Tipo(WPdfLParola{std::move(t)})); }
  static WPdfLValore Array(std::shared_ptr<WPdfLArray> a) { return WPdfLValore(Tipo(std::move(a))); }
  static WPdfLValore Diz(std::shared_ptr<WPdfLDiz> d) { return WPdfLValore(Tipo(std::move(d))); }
  static WPdfLValore Flusso(std::shared_ptr<WPdfLFlusso> f) { return WPdfLValore(Tipo(std::move(f))); }

  // Each accessor gives null (or a null pointer) when the value is of another kind.
  bool Nullo() const { return v_.index() == 0; }
  const double* ComeNumero() const { return std::get_if<double>(&v_); }
  const bool* ComeBooleano() const { return std::get_if<bool>(&v_); }
  const WPdfLStringa* ComeStringa() const { return std::get_if<WPdfLStringa>(&v_); }
  WPdfLStringa* ComeStringa() { return std::get_if<WPdfLStringa>(&v_); }
  const WPdfLNome* ComeNome() const { return std::get_if<WPdfLNome>(&v_); }
  const WPdfLRif* ComeRif() const { return std::get_if<WPdfLRif>(&v_); }
  const WPdfLParola* ComeParola() const { return std::get_if<WPdfLParola>(&v_); }
  std::shared_ptr<WPdfLArray> ComeArray() const { return Puntatore<WPdfLArray>(); }
  std::shared_ptr<WPdfLDiz> ComeDiz() const { return Puntatore<WPdfLDiz>(); }
  std::shared_ptr<WPdfLFlusso> ComeFlusso() const { return Puntatore<WPdfLFlusso>(); }

  // True when the value is the name, respectively the word, with this text.
  bool ENome(std::string_view t) const {
    const auto* n = ComeNome();
    return n && n->Testo == t;
  }
  bool EParola(std::string_view t) const {
    const auto* p = ComeParola();
    return p && p->Testo == t;
  }

 private:
  using Tipo = std::variant<std::monostate, double, bool, WPdfLStringa, WPdfLNome, WPdfLRif,
                            WPdfLParola, std::shared_ptr<WPdfLArray>, std::shared_ptr<WPdfLDiz>,
                            std::shared_ptr<WPdfLFlusso>>;
  explicit WPdfLValore(double v) : v_(std::in_place_type<double>, v) {}
  explicit WPdfLValore(Tipo v) : v_(std::move(v)) {}
  template <class T>
  std::shared_ptr<T> Puntatore() const {
    const auto* p = std::get_if<std::shared_ptr<T>>(&v_);
    return p ? *p : nullptr;
  }
  Tipo v_;
};

// A dictionary: keys compared exactly, enumerated in insertion order, a repeated key replaces the
// earlier value in its place.
class WPdfLDiz {
 public:
  using Voce = std::pair<std::string, WPdfLValore>;

  WPdfLDiz() = default;
  WPdfLDiz(const WPdfLDiz& altro) : voci_(altro.voci_) { Reindicizza(); }
  WPdfLDiz& operator=(const WPdfLDiz& altro) {
    if (this != &altro) {
      voci_ = altro.voci_;
      Reindicizza();
    }
    return *this;
  }
  WPdfLDiz(WPdfLDiz&&) = default;
  WPdfLDiz& operator=(WPdfLDiz&&) = default;

  // The value under the key, or null when absent.
  const WPdfLValore& Valore(std::string_view chiave) const;
  bool Contiene(std::string_view chiave) const { return Indice(chiave) >= 0; }
  void Imposta(std::string chiave, WPdfLValore valore);
  size_t Dimensione() const { return voci_.size(); }
  std::vector<Voce>::iterator begin() { return voci_.begin(); }
  std::vector<Voce>::iterator end() { return voci_.end(); }
  std::vector<Voce>::const_iterator begin() const { return voci_.begin(); }
  std::vector<Voce>::const_iterator end() const { return voci_.end(); }

 private:
  struct HashTesto {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  ptrdiff_t Indice(std::string_view chiave) const;
  void Reindicizza();

  std::vector<Voce> voci_;
  // Built once the dictionary grows past a few keys, so that a hostile dictionary with many keys
  // costs no more than its size.
  std::unique_ptr<std::unordered_map<std::string, size_t, HashTesto, std::equal_to<>>> indice_;
};

// A stream: its dictionary and its data as stored (after decryption, before any filter).
struct WPdfLFlusso {
  std::shared_ptr<WPdfLDiz> Diz;
  WPdfLByte Dati;
};
