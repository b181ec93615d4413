#pragma once
// The one header parser of the system: a header block (of a message or of one MIME part) as an
// ordered list of named values, plus the decodings every reader of headers needs (RFC 2047 encoded
// words, RFC 2045/2231 parameters, unquoting). Every operation is total: malformed input gives a
// result, and problems are reported only as Italian texts appended to a caller's error list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One header: the name as written (trimmed, case kept) and the unfolded, trimmed value with its
// encoded words still encoded. Views into the WMimeHeaders that returned them.
struct WMimeVoce {
  std::string_view Nome;
  std::string_view Valore;
};

// Parameters of a structured value, keyed by lower-case name. A small flat map sorted by name: a
// part rarely has more than three parameters, and a hostile value with thousands still costs
// O(n log n) to build.
class WMimeParametri {
 public:
  // The value of a (lower-case) name, or nothing.
  std::optional<std::string_view> Trova(std::string_view nome) const noexcept;
  const std::string* Cerca(std::string_view nome) const noexcept;
  // Sets a name's value, replacing an earlier one.
  void Imposta(std::string_view nome, std::string valore);
  void Svuota() noexcept { voci_.clear(); }
  size_t size() const noexcept { return voci_.size(); }
  bool empty() const noexcept { return voci_.empty(); }
  auto begin() const noexcept { return voci_.begin(); }
  auto end() const noexcept { return voci_.end(); }

 private:
  friend class WMimeHeaders;
  std::vector<std::pair<std::string, std::string>> voci_;  // sorted by name, names unique
};

class WMimeHeaders {
 public:
  WMimeHeaders() = default;

  // Parses a header block given as bytes (without the blank line that ends it; blank lines inside
  // are skipped). The bytes are read as UTF-8 when valid, else as Windows-1252. Each rejected line
  // appends "riga di intestazione senza ':' -> <line>" to `errori` when given (an mbox "From " line
  // is dropped silently). Never fails.
  static WMimeHeaders Analizza(const void* dati, size_t n, std::vector<std::string>* errori = nullptr);
  static WMimeHeaders Analizza(std::string_view b, std::vector<std::string>* errori = nullptr) {
    return Analizza(b.data(), b.size(), errori);
  }

  // The entries in block order (views into this object).
  size_t Numero() const noexcept { return voci_.size(); }
  WMimeVoce Voce(size_t i) const noexcept;
  std::vector<WMimeVoce> Voci() const;

  // The value of the first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string_view> Valore(std::string_view nome) const noexcept;
  // Every value of that name, in block order.
  std::vector<std::string_view> Valori(std::string_view nome) const;
  // Calls f(value) for every value of that name, in block order, without building a list.
  template <class F>
  void PerOgniValore(std::string_view nome, F&& f) const {
    for (size_t i = 0; i < voci_.size(); ++i)
      if (NomeUguale(i, nome)) f(Voce(i).Valore);
  }

  // The text with RFC 2047 encoded words decoded; adjacent words of one charset are joined as bytes
  // before decoding, so a character split between two words comes out whole.
  static std::string DecodificaParole(std::string_view testo);
  // Splits a structured value ("text/plain; charset=utf-8"): returns the main value, trimmed, and
  // fills `mappa` (emptied first) with the parameters, RFC 2231 sections joined and decoded.
  static std::string Parametri(std::string_view valore, WMimeParametri& mappa);
  // Removes one pair of enclosing double quotes and undoes the backslash escapes inside them;
  // any other text comes back trimmed.
  static std::string TogliVirgolette(std::string_view testo);
  // Splits at `delimitatore` standing outside double quotes; pieces keep their quotes and escapes.
  static std::vector<std::string_view> DividiFuoriVirgolette(std::string_view testo, char delimitatore);

 private:
  struct Indici {
    uint32_t nome, lnome, valore, lvalore;
  };
  bool NomeUguale(size_t i, std::string_view nome) const noexcept;

  std::string testo_;  // names and unfolded values, one after another
  std::vector<Indici> voci_;
};
