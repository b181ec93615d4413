#pragma once
// The iCalendar text model: a tree of components, each with an ordered list of content lines whose
// values stay raw text. The reader is lenient (it never fails on content: unreadable lines, stray
// END lines and unclosed components are skipped or kept, each with an optional note); the writer
// quotes parameters and folds lines at 75 octets without splitting a UTF-8 sequence.
//
// A tree has one owner at a time and no locks; children are held by shared_ptr so that a component
// can be placed into a second tree (an answer carries the zone definitions of an invitation).
// Every walk over a tree (writing, freeing, comparing) uses an explicit stack, so a text of 100,000
// nested BEGIN lines cannot exhaust the call stack.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One content line.
class WICalProprieta {
 public:
  WICalProprieta() = default;
  WICalProprieta(std::string nome, std::string valore) : Nome(std::move(nome)), Valore(std::move(valore)) {}

  // Upper-case property name.
  std::string Nome;
  // The characters after the first unquoted colon, with TEXT escapes still in place.
  std::string Valore;

  // Parameters in insertion order; names are compared ignoring ASCII case.
  const std::vector<std::pair<std::string, std::string>>& Parametri() const noexcept { return parametri_; }
  // The value of a parameter, or null when absent.
  const std::string* Parametro(std::string_view nome) const noexcept;
  // Stores a value; a name already present keeps its place and takes the new value.
  void ImpostaParametro(std::string_view nome, std::string valore);
  void TogliParametro(std::string_view nome);

  // "NAME:value" (no parameters).
  std::string ToString() const { return Nome + ":" + Valore; }

  bool operator==(const WICalProprieta&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> parametri_;
};

// One BEGIN/END block.
class WICalComponente {
 public:
  WICalComponente() = default;
  explicit WICalComponente(std::string nome) : Nome(std::move(nome)) {}
  ~WICalComponente();
  WICalComponente(const WICalComponente&) = delete;
  WICalComponente& operator=(const WICalComponente&) = delete;

  std::string Nome;
  std::vector<WICalProprieta> Proprieta;
  std::vector<std::shared_ptr<WICalComponente>> Figli;

  // The first property of that name (ASCII case ignored), or null.
  WICalProprieta* Prima(std::string_view nome) noexcept;
  const WICalProprieta* Prima(std::string_view nome) const noexcept;
  // Every property of that name, in list order.
  std::vector<const WICalProprieta*> Tutte(std::string_view nome) const;
  // Every child of that name, in list order.
  std::vector<std::shared_ptr<WICalComponente>> FigliDi(std::string_view nome) const;
  void TogliProprieta(std::string_view nome);
  // Removes every property of that name and appends one with the escaped text (never null text).
  WICalProprieta& ImpostaTesto(std::string_view nome, std::string_view testo);
  // Removes every property of that name and appends one with the raw value and the parameters, in
  // order (a repeated name keeps the later value).
  WICalProprieta& Imposta(std::string_view nome, std::string valore,
                          const std::vector<std::pair<std::string, std::string>>& parametri = {});

  // Deep structural equality (names, properties, children), walked without recursion.
  static bool Uguali(const WICalComponente& a, const WICalComponente& b);
};

// Logical lines of a text, unfolded one at a time.
class WICalRighe {
 public:
  explicit WICalRighe(std::string_view testo) : testo_(testo) {}
  // The next logical line (possibly empty); false at the end.
  bool Prossima(std::string& riga);

 private:
  // The next physical piece (CR LF, CR and LF all end a piece); false at the end.
  bool Pezzo(std::string_view& pezzo);
  std::string_view testo_;
  size_t pos_ = 0;
  bool finito_ = false;
  bool corrente_ = false;  // a logical line has been begun
  std::string riga_;
};

struct WICal {
  // Reads a text into its top-level components. problems, when given, receives one short Italian
  // note per problem met. Never fails on content.
  static std::vector<std::shared_ptr<WICalComponente>> Analizza(std::string_view testo,
                                                                std::vector<std::string>* problemi = nullptr);
  // The text of a component tree (CR LF line ends, folded at 75 octets).
  static std::string Scrivi(const WICalComponente& c);
  static void Scrivi(std::string& out, const WICalComponente& c);

  static std::string SenzaEscape(std::string_view testo);
  static std::string ConEscape(std::string_view testo);

  // One logical line into a property, or nothing.
  static std::optional<WICalProprieta> Proprieta(std::string_view riga);
  // Appends one line, folded, with its CR LF. A CR or LF inside the line is written as a space.
  static void Riga(std::string& out, std::string_view riga);
  // The written form of a parameter value (quotes, control characters).
  static std::string ValoreParametro(std::string_view nome, std::string_view valore);
};
