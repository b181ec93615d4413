#pragma once
// The one serialisation context of every JSON file the application stores.
//
// Three layers, each usable alone:
//  - VelJsonScrittore: the indented writer (two spaces, "\n", ": ", only printable ASCII unescaped,
//    `"` as \u0022, shortest doubles, no BOM, no final line break). Depth over 64 and non-finite
//    doubles throw WArgomentoNonValido.
//  - VelJsonLettore: the strict pull reader (one value, white space = space/tab/CR/LF only, no
//    comments, no trailing commas, depth 64, integers without fraction or exponent). Every failure is
//    a VelJsonErrore naming the JSON path, the line and the byte position. Other strict readers of
//    outside JSON (update list, JMAP, Graph) use it directly.
//  - VelForma<V> / VelDescrizione<T>: how each value type and record is written and read. A record
//    type gets one compile-time field table (VelDescrizione<T>::Campi) that both directions use, so a
//    new field is one line. VelJson::Scrivi / VelJson::Leggi are the entry points.
//
// Null rule: JSON null where a non-optional text, list, map or record is expected counts as if the
// key were missing (the member keeps its default; a positional argument takes the empty value), and
// a null element of a list of such values is dropped. Null is refused for numbers, booleans,
// enumerations and dates unless the member is std::optional.
//
// Everything here is stateless between calls and may be used from any thread at once.

#include <charconv>
#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"

// A failed read: invalid data at a JSON path, with its line (from 1) and byte position within the
// line (from 1).
class VelJsonErrore : public WErrore {
 public:
  VelJsonErrore(std::string messaggio, std::string percorso, size_t riga, size_t posizione)
      : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi),
        percorso_(std::move(percorso)), riga_(riga), posizione_(posizione) {}
  VEL_ERRORE("VelJsonErrore", VelJsonErrore)
  const std::string& Percorso() const noexcept { return percorso_; }
  size_t Riga() const noexcept { return riga_; }
  size_t Posizione() const noexcept { return posizione_; }

 private:
  std::string percorso_;
  size_t riga_;
  size_t posizione_;
};

inline constexpr int VelJsonProfonditaMassima = 64;

// ---------------------------------------------------------------------------------------------
// Writer

class VelJsonScrittore {
 public:
  explicit VelJsonScrittore(std::string& out, int profonditaMassima = VelJsonProfonditaMassima)
      : out_(out), massima_(profonditaMassima) {}

  void ApriOggetto();
  void ChiudiOggetto();
  void ApriArray();
  void ChiudiArray();
  // A key already escaped (without quotes): used for record keys, escaped once per type.
  void ChiaveGrezza(std::string_view escapedKey);
  // A key escaped now (map keys).
  void Chiave(std::string_view chiave);
  void Stringa(std::string_view testo);
  // A string whose escaped form is ready (enumeration names).
  void StringaGrezza(std::string_view escaped);
  void Bool(bool v);
  void Intero(int64_t v);
  // Shortest form that reads back to the same value; NaN and infinities throw.
  void Double(double v);
  void Null();
  void DataOra(const WDataOra& d);
  void DataOraOffset(const WDataOraOffset& d);

  // Appends the escaped form of `testo` (no quotes) by the table of the stored files.
  static void Sfuggi(std::string& out, std::string_view testo);
  static std::string Sfuggita(std::string_view testo) {
    std::string s;
    Sfuggi(s, testo);
    return s;
  }

 private:
  void PrimaDelValore();
  void Rientro();

  std::string& out_;
  int massima_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> pieni_;
  bool dopoChiave_ = false;
};

// Text forms of dates (exposed for other writers and readers of the same forms).
std::string VelJsonTestoData(const WDataOra& d);
std::string VelJsonTestoDataOffset(const WDataOraOffset& d);
// Parse the date forms; false when the text is not one of them.
[[nodiscard]] bool VelJsonAnalizzaData(std::string_view testo, WDataOra& out);
[[nodiscard]] bool VelJsonAnalizzaDataOffset(std::string_view testo, WDataOraOffset& out);

// ---------------------------------------------------------------------------------------------
// Reader

class VelJsonLettore {
 public:
  enum class Tipo : uint8_t { Oggetto, Array, Stringa, Numero, Vero, Falso, Null };

  explicit VelJsonLettore(std::string_view testo, int profonditaMassima = VelJsonProfonditaMassima);

  // Kind of the next value (white space skipped); fails at the end of the text or on a character
  // that cannot start a value.
  Tipo Guarda();
  // Consumes a null and returns true when the next value is null.
  bool ProvaNull();
  bool LeggiBool();
  std::string LeggiStringa();
  void LeggiStringa(std::string& out);
  // An integer within [min, max]; a fraction, an exponent or a string fails.
  int64_t LeggiIntero(int64_t minimo, int64_t massimo);
  // Any finite JSON number.
  double LeggiDouble();
  // The raw text of a JSON number, checked against the JSON grammar.
  std::string_view LeggiNumero();

  void ApriOggetto();
  // Next key of the open object into `chiave`; false (and the object closed) at "}".
  bool ProssimaChiave(std::string& chiave);
  void ApriArray();
  // True when another element follows; false (and the array closed) at "]".
  bool ProssimoElemento();
  // Skips one whole value, however nested (within the depth limit).
  void Salta();
  // Only white space may follow the value.
  void Termina();

  // Throws a VelJsonErrore at the start of the last value looked at.
  [[noreturn]] void Errore(std::string_view motivo) const;
  // "$", "$.Regole[2].Campo", ...
  std::string Percorso() const;

 private:
  struct Livello {
    bool oggetto;
    bool primo = true;
    size_t indice = 0;
    std::string chiave;
  };
  void SaltaSpazi() noexcept;
  [[noreturn]] void ErroreA(size_t pos, std::string_view motivo) const;
  void StringaGrezza(std::string& out);
  void Letterale(std::string_view parola);

  std::string_view s_;
  size_t p_ = 0;
  size_t inizio_ = 0;  // start of the last value looked at
  int massima_;
  std::vector<Livello> livelli_;
};

// ---------------------------------------------------------------------------------------------
// A whole value as a tree, for strict readers of outside JSON whose shape is checked by hand
// (update list, JMAP, Graph). Numbers keep their JSON text so no precision is lost before the
// caller picks a type; repeated keys keep their first place and the last value.

struct VelJsonValore {
  VelJsonLettore::Tipo Tipo = VelJsonLettore::Tipo::Null;
  bool Booleano = false;
  std::string Testo;  // a string's text, or a number's JSON text
  std::vector<VelJsonValore> Elementi;
  std::vector<std::pair<std::string, VelJsonValore>> Membri;

  // The member with this key (exact), or null.
  const VelJsonValore* Membro(std::string_view chiave) const;
  bool operator==(const VelJsonValore&) const = default;

  // Reads one whole document (the same rules and errors as every strict read).
  static VelJsonValore Leggi(std::string_view testo);
  // Reads the next value of an open reader.
  static VelJsonValore Leggi(VelJsonLettore& r);
};

// ---------------------------------------------------------------------------------------------
// Value forms

template <class V, class = void>
struct VelForma;  // no form: the type is outside the table (a compile-time error)

template <class V>
concept VelConForma = requires { VelForma<V>::Nullabile; };

template <>
struct VelForma<bool> {
  static constexpr bool Nullabile = false;
  static void Scrivi(VelJsonScrittore& w, bool v) { w.Bool(v); }
  static void Leggi(VelJsonLettore& r, bool& v) { v = r.LeggiBool(); }
};

template <>
struct VelForma<int32_t> {
  static constexpr bool Nullabile = false;
  static void Scrivi(VelJsonScrittore& w, int32_t v) { w.Intero(v); }
  static void Leggi(VelJsonLettore& r, int32_t& v) {
    v = static_cast<int32_t>(r.LeggiIntero(INT32_MIN, INT32_MAX));
  }
};

template <>
struct VelForma<int64_t> {
  static constexpr bool Nullabile = false;
  static void Scrivi(VelJsonScrittore& w, int64_t v) { w.Intero(v); }
  static void Leggi(VelJsonLettore& r, int64_t& v) { v = r.LeggiIntero(INT64_MIN, INT64_MAX); }
};

template <>
struct VelForma<double> {
  static constexpr bool Nullabile = false;
  static void Scrivi(VelJsonScrittore& w, double v) { w.Double(v); }
  static void Leggi(VelJsonLettore& r, double& v) { v = r.LeggiDouble(); }
};

template <>
struct VelForma<std::string> {
  static constexpr bool Nullabile = true;  // null counts as missing
  static void Scrivi(VelJsonScrittore& w, const std::string& v) { w.Stringa(v); }
  static void Leggi(VelJsonLettore& r, std::string& v) { r.LeggiStringa(v); }
};

template <>
struct VelForma<WDataOra> {
  static constexpr bool Nullabile = false;
  static void Scrivi(VelJsonScrittore& w, const WDataOra& v) { w.DataOra(v); }
  static void Leggi(VelJsonLettore& r, WDataOra& v) {
    if (r.Guarda() != VelJsonLettore::Tipo::Stringa) r.Errore("attesa una data (stringa)");
    std::string t = r.LeggiStringa();
    if (!VelJsonAnalizzaData(t, v)) r.Errore("data non valida");
  }
};

template <>
struct VelForma<WDataOraOffset> {
  static constexpr bool Nullabile = false;
  static void Scrivi(VelJsonScrittore& w, const WDataOraOffset& v) { w.DataOraOffset(v); }
  static void Leggi(VelJsonLettore& r, WDataOraOffset& v) {
    if (r.Guarda() != VelJsonLettore::Tipo::Stringa) r.Errore("attesa una data (stringa)");
    std::string t = r.LeggiStringa();
    if (!VelJsonAnalizzaDataOffset(t, v)) r.Errore("data non valida");
  }
};

// Optional values: null when absent.
template <class X>
struct VelForma<std::optional<X>> {
  static constexpr bool Nullabile = true;
  static void Scrivi(VelJsonScrittore& w, const std::optional<X>& v) {
    if (v)
      VelForma<X>::Scrivi(w, *v);
    else
      w.Null();
  }
  static void Leggi(VelJsonLettore& r, std::optional<X>& v) {
    if (r.ProvaNull()) {
      v.reset();
      return;
    }
    X x{};
    VelForma<X>::Leggi(r, x);
    v = std::move(x);
  }
};

namespace velschema_detail {
template <class V>
struct EOpzionale : std::false_type {};
template <class X>
struct EOpzionale<std::optional<X>> : std::true_type {};

// Reads one element or member value that may be null. Returns false when the value was a null that
// counts as missing (the target untouched).
template <class V>
bool LeggiValore(VelJsonLettore& r, V& v) {
  if constexpr (EOpzionale<V>::value) {
    VelForma<V>::Leggi(r, v);
    return true;
  } else {
    if (r.Guarda() == VelJsonLettore::Tipo::Null) {
      if constexpr (VelForma<V>::Nullabile) {
        r.ProvaNull();
        return false;
      } else {
        r.Errore("null non ammesso qui");
      }
    }
    VelForma<V>::Leggi(r, v);
    return true;
  }
}
}  // namespace velschema_detail

// Lists and arrays.
template <class X>
struct VelForma<std::vector<X>> {
  static constexpr bool Nullabile = true;
  static void Scrivi(VelJsonScrittore& w, const std::vector<X>& v) {
    w.ApriArray();
    for (const auto& e : v) VelForma<X>::Scrivi(w, e);
    w.ChiudiArray();
  }
  static void Leggi(VelJsonLettore& r, std::vector<X>& v) {
    if (r.Guarda() != VelJsonLettore::Tipo::Array) r.Errore("atteso un array");
    std::vector<X> nuovo;
    r.ApriArray();
    while (r.ProssimoElemento()) {
      X x{};
      if (velschema_detail::LeggiValore(r, x)) nuovo.push_back(std::move(x));
    }
    v = std::move(nuovo);
  }
};

// A map from text to V in insertion order; keys compare exactly. Setting an existing key keeps its
// place.
template <class V>
class VelMappa {
 public:
  using Voce = std::pair<std::string, V>;
  void Imposta(std::string chiave, V valore) {
    for (auto& e : voci_)
      if (e.first == chiave) {
        e.second = std::move(valore);
        return;
      }
    voci_.emplace_back(std::move(chiave), std::move(valore));
  }
  const V* Trova(std::string_view chiave) const {
    for (const auto& e : voci_)
      if (e.first == chiave) return &e.second;
    return nullptr;
  }
  bool Togli(std::string_view chiave) {
    for (auto it = voci_.begin(); it != voci_.end(); ++it)
      if (it->first == chiave) {
        voci_.erase(it);
        return true;
      }
    return false;
  }
  size_t size() const noexcept { return voci_.size(); }
  bool empty() const noexcept { return voci_.empty(); }
  auto begin() const { return voci_.begin(); }
  auto end() const { return voci_.end(); }
  bool operator==(const VelMappa&) const = default;

 private:
  std::vector<Voce> voci_;
};

template <class X>
struct VelForma<VelMappa<X>> {
  static constexpr bool Nullabile = true;
  static void Scrivi(VelJsonScrittore& w, const VelMappa<X>& m) {
    w.ApriOggetto();
    for (const auto& [k, v] : m) {
      w.Chiave(k);
      VelForma<X>::Scrivi(w, v);
    }
    w.ChiudiOggetto();
  }
  static void Leggi(VelJsonLettore& r, VelMappa<X>& m) {
    if (r.Guarda() != VelJsonLettore::Tipo::Oggetto) r.Errore("atteso un oggetto");
    VelMappa<X> nuova;
    r.ApriOggetto();
    std::string k;
    while (r.ProssimaChiave(k)) {
      X x{};
      if (velschema_detail::LeggiValore(r, x)) nuova.Imposta(k, std::move(x));
    }
    m = std::move(nuova);
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations: specialise VelEnum<E> with `static constexpr std::array<VelVoceEnum, N> Voci`.

struct VelVoceEnum {
  std::string_view Nome;
  int32_t Numero;
};

template <class E>
struct VelEnum;

namespace velschema_detail {
// Name → number by the reading rules; false when nothing matches. `numero` receives the value.
[[nodiscard]] bool EnumDaTesto(std::string_view testo, const VelVoceEnum* voci, size_t n, int64_t minimo,
                 int64_t massimo, int64_t& numero);
}  // namespace velschema_detail

template <class E>
concept VelEnumerazione = std::is_enum_v<E> && requires { VelEnum<E>::Voci; };

template <VelEnumerazione E>
struct VelForma<E> {
  static constexpr bool Nullabile = false;
  using U = std::underlying_type_t<E>;
  static void Scrivi(VelJsonScrittore& w, E v) {
    static const auto nomi = [] {
      std::vector<std::string> n;
      for (const auto& voce : VelEnum<E>::Voci) n.push_back(VelJsonScrittore::Sfuggita(voce.Nome));
      return n;
    }();
    const auto& voci = VelEnum<E>::Voci;
    for (size_t i = 0; i < voci.size(); ++i)
      if (voci[i].Numero == static_cast<int64_t>(static_cast<U>(v))) {
        w.StringaGrezza(nomi[i]);
        return;
      }
    // Not a member: its number (never stored by the application itself).
    w.Intero(static_cast<int64_t>(static_cast<U>(v)));
  }
  static void Leggi(VelJsonLettore& r, E& v) {
    constexpr int64_t minimo = std::numeric_limits<U>::min();
    constexpr int64_t massimo = std::numeric_limits<U>::max();
    auto t = r.Guarda();
    if (t == VelJsonLettore::Tipo::Numero) {
      v = static_cast<E>(static_cast<U>(r.LeggiIntero(minimo, massimo)));
      return;
    }
    if (t != VelJsonLettore::Tipo::Stringa) r.Errore("atteso il nome di un valore");
    std::string s = r.LeggiStringa();
    int64_t n = 0;
    if (!velschema_detail::EnumDaTesto(s, VelEnum<E>::Voci.data(), VelEnum<E>::Voci.size(), minimo,
                                       massimo, n))
      r.Errore("valore sconosciuto: " + s);
    v = static_cast<E>(static_cast<U>(n));
  }
};

// ---------------------------------------------------------------------------------------------
// Records: specialise VelDescrizione<T> with
//   static constexpr auto Campi = std::make_tuple(VelCampo("Chiave", &T::Membro), ...);
// in file order. Settable records are default-constructed and then assigned key by key; a record
// whose fields include VelParametro(...) entries is positional: it is constructed once, after its
// object is read, from the parameters in their table order (T(p1, p2, ...)); its other fields are
// assigned afterwards. VelProprieta binds a getter and a setter, so any rule of the setter applies
// to values read; VelCalcolato is written but skipped on reading.

template <class T, class V>
struct VelCampoMembro {
  using Record = T;
  using Valore = V;
  static constexpr bool Leggibile = true;
  std::string_view Chiave;
  V T::*Membro;
  bool Parametro;
  bool Facoltativo = false;  // written only while it holds a value
  const V& Prendi(const T& o) const { return o.*Membro; }
  void Metti(T& o, V&& v) const { o.*Membro = std::move(v); }
};

template <class T, class V, class G, class S>
struct VelCampoProprieta {
  using Record = T;
  using Valore = V;
  static constexpr bool Leggibile = true;
  std::string_view Chiave;
  G Get;
  S Set;
  bool Parametro = false;
  decltype(auto) Prendi(const T& o) const { return (o.*Get)(); }
  void Metti(T& o, V&& v) const { (o.*Set)(std::move(v)); }
};

template <class T, class V, class G>
struct VelCampoCalcolato {
  using Record = T;
  using Valore = V;
  static constexpr bool Leggibile = false;
  std::string_view Chiave;
  G Get;
  bool Parametro = false;
  decltype(auto) Prendi(const T& o) const { return (o.*Get)(); }
  void Metti(T&, V&&) const {}
};

template <class T, class V>
constexpr VelCampoMembro<T, V> VelCampo(std::string_view chiave, V T::*m) {
  return {chiave, m, false};
}
template <class T, class V>
constexpr VelCampoMembro<T, V> VelParametro(std::string_view chiave, V T::*m) {
  return {chiave, m, true};
}
// An optional member whose key is left out of the written object while it holds no value (records
// that predate the key read the same either way).
template <class T, class X>
constexpr VelCampoMembro<T, std::optional<X>> VelFacoltativo(std::string_view chiave, std::optional<X> T::*m) {
  return {chiave, m, false, true};
}
template <class T, class R, class A>
constexpr auto VelProprieta(std::string_view chiave, R (T::*get)() const, void (T::*set)(A)) {
  using V = std::remove_cvref_t<R>;
  return VelCampoProprieta<T, V, R (T::*)() const, void (T::*)(A)>{chiave, get, set, false};
}
template <class T, class R>
constexpr auto VelCalcolato(std::string_view chiave, R (T::*get)() const) {
  using V = std::remove_cvref_t<R>;
  return VelCampoCalcolato<T, V, R (T::*)() const>{chiave, get, false};
}

template <class T>
struct VelDescrizione;

template <class T>
concept VelRecord = requires { VelDescrizione<T>::Campi; };

namespace velschema_detail {

template <class T>
constexpr size_t NumeroCampi = std::tuple_size_v<std::remove_cvref_t<decltype(VelDescrizione<T>::Campi)>>;

template <class T>
const std::vector<std::string>& ChiaviSfuggite() {
  static const std::vector<std::string> chiavi = [] {
    std::vector<std::string> v;
    std::apply([&](const auto&... c) { (v.push_back(VelJsonScrittore::Sfuggita(c.Chiave)), ...); },
               VelDescrizione<T>::Campi);
    return v;
  }();
  return chiavi;
}

template <class T>
constexpr bool Posizionale() {
  return std::apply([](const auto&... c) { return (c.Parametro || ...); }, VelDescrizione<T>::Campi);
}

// Calls f(campo, indice) for the field whose key is `chiave`; false when none.
template <class T, class F, size_t... I>
bool PerChiave(std::string_view chiave, F&& f, std::index_sequence<I...>) {
  const auto& campi = VelDescrizione<T>::Campi;
  return ((std::get<I>(campi).Chiave == chiave ? (f(std::get<I>(campi), std::integral_constant<size_t, I>{}), true) : false) || ...);
}

}  // namespace velschema_detail

template <VelRecord T>
struct VelForma<T> {
  static constexpr bool Nullabile = true;
  static constexpr size_t N = velschema_detail::NumeroCampi<T>;

  static void Scrivi(VelJsonScrittore& w, const T& o) {
    const auto& chiavi = velschema_detail::ChiaviSfuggite<T>();
    w.ApriOggetto();
    size_t i = 0;
    std::apply(
        [&](const auto&... c) {
          (
              [&](const auto& campo) {
                const std::string& chiave = chiavi[i++];
                if constexpr (requires { campo.Facoltativo; campo.Prendi(o).has_value(); })
                  if (campo.Facoltativo && !campo.Prendi(o).has_value()) return;
                w.ChiaveGrezza(chiave);
                VelForma<typename std::remove_cvref_t<decltype(campo)>::Valore>::Scrivi(w, campo.Prendi(o));
              }(c),
              ...);
        },
        VelDescrizione<T>::Campi);
    w.ChiudiOggetto();
  }

  static void Leggi(VelJsonLettore& r, T& o) {
    if (r.Guarda() != VelJsonLettore::Tipo::Oggetto) r.Errore("atteso un oggetto");
    if constexpr (velschema_detail::Posizionale<T>())
      LeggiPosizionale(r, o);
    else
      LeggiImpostabile(r, o);
  }

 private:
  // `o` is a newly default-constructed record: keys are assigned into it, so a missing key keeps
  // the constructor's value.
  static void LeggiImpostabile(VelJsonLettore& r, T& o) {
    r.ApriOggetto();
    std::string k;
    while (r.ProssimaChiave(k)) {
      bool trovato = velschema_detail::PerChiave<T>(
          k,
          [&](const auto& c, auto) {
            using C = std::remove_cvref_t<decltype(c)>;
            if constexpr (C::Leggibile) {
              typename C::Valore v{};
              if (velschema_detail::LeggiValore(r, v)) c.Metti(o, std::move(v));
            } else {
              r.Salta();
            }
          },
          std::make_index_sequence<N>{});
      if (!trovato) r.Salta();
    }
  }

  template <class C>
  using Slot = std::optional<typename C::Valore>;

  static void LeggiPosizionale(VelJsonLettore& r, T& o) {
    using Slots = decltype(std::apply(
        [](const auto&... c) { return std::tuple<Slot<std::remove_cvref_t<decltype(c)>>...>{}; },
        VelDescrizione<T>::Campi));
    Slots slots;
    r.ApriOggetto();
    std::string k;
    while (r.ProssimaChiave(k)) {
      bool trovato = velschema_detail::PerChiave<T>(
          k,
          [&](const auto& c, auto idx) {
            using C = std::remove_cvref_t<decltype(c)>;
            if constexpr (C::Leggibile) {
              typename C::Valore v{};
              if (velschema_detail::LeggiValore(r, v))
                std::get<decltype(idx)::value>(slots) = std::move(v);
              else
                std::get<decltype(idx)::value>(slots).reset();
            } else {
              r.Salta();
            }
          },
          std::make_index_sequence<N>{});
      if (!trovato) r.Salta();
    }
    o = Costruisci(slots, std::make_index_sequence<N>{});
    AssegnaAltri(o, slots, std::make_index_sequence<N>{});
  }

  template <class Slots, size_t... I>
  static T Costruisci(Slots& slots, std::index_sequence<I...>) {
    const auto& campi = VelDescrizione<T>::Campi;
    auto argomenti = std::tuple_cat(ArgomentoSe<I>(campi, slots)...);
    return std::apply([](auto&&... a) { return T{std::forward<decltype(a)>(a)...}; }, std::move(argomenti));
  }

  template <size_t I, class Campi, class Slots>
  static auto ArgomentoSe(const Campi&, Slots& slots) {
    using C = std::tuple_element_t<I, std::remove_cvref_t<Campi>>;
    if constexpr (std::get<I>(VelDescrizione<T>::Campi).Parametro) {
      // A missing argument takes the empty value of its type.
      auto& s = std::get<I>(slots);
      return std::make_tuple(s ? std::move(*s) : typename C::Valore{});
    } else {
      return std::tuple<>{};
    }
  }

  template <class Slots, size_t... I>
  static void AssegnaAltri(T& o, Slots& slots, std::index_sequence<I...>) {
    const auto& campi = VelDescrizione<T>::Campi;
    (
        [&] {
          const auto& c = std::get<I>(campi);
          auto& s = std::get<I>(slots);
          if (!c.Parametro && s) c.Metti(o, std::move(*s));
        }(),
        ...);
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

struct VelJson {
  // The whole document of a value (a record, list, map or any value form).
  template <class T>
  static std::string Scrivi(const T& valore) {
    std::string out;
    VelJsonScrittore w(out);
    VelForma<T>::Scrivi(w, valore);
    return out;
  }
  // null for an absent root.
  template <class T>
  static std::string Scrivi(const std::optional<T>& valore) {
    return valore ? Scrivi(*valore) : std::string("null");
  }
  // Writes the complete document into `flusso` only once it has been built.
  template <class T>
  static void Scrivi(std::ostream& flusso, const T& valore) {
    ScriviTutto(flusso, Scrivi(valore));
  }

  // The value held by `testo`, or nothing for the literal null. Throws VelJsonErrore.
  template <class T>
  [[nodiscard]] static std::optional<T> Leggi(std::string_view testo) {
    std::optional<T> v;
    if (LeggiIn(testo, v.emplace())) return v;
    return std::nullopt;
  }
  // Reads into `destinazione`, a newly default-constructed value (for types that are not movable);
  // false for the literal null (destinazione untouched).
  template <class T>
  [[nodiscard]] static bool LeggiIn(std::string_view testo, T& destinazione) {
    VelJsonLettore r(testo);
    if (r.ProvaNull()) {
      r.Termina();
      return false;
    }
    VelForma<T>::Leggi(r, destinazione);
    r.Termina();
    return true;
  }
  // From a UTF-8 byte stream; a byte-order mark at its start is skipped.
  template <class T>
  [[nodiscard]] static std::optional<T> Leggi(std::istream& flusso) {
    std::string testo = LeggiTutto(flusso);
    return Leggi<T>(SenzaBom(testo));
  }

  static std::string_view SenzaBom(std::string_view testo) noexcept {
    if (testo.substr(0, 3) == "\xEF\xBB\xBF") testo.remove_prefix(3);
    return testo;
  }
  static void ScriviTutto(std::ostream& flusso, std::string_view testo);
  static std::string LeggiTutto(std::istream& flusso);
};
