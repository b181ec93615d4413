#pragma once
// The lists-tables-properties level of an Outlook data file: the heap on a node with its HIDs and
// HNIDs, the B-tree on the heap (BTH), property contexts (PC) and table contexts (TC), and the
// decoding of stored property values.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/base/WTempo.h"
#include "import/pst/WPstFile.h"
#include "mail/model/WMimeCharset.h"

// A GUID in its stored form (the first three fields little-endian).
struct WPstGuid {
  std::array<uint8_t, 16> Byte{};
  bool operator==(const WPstGuid&) const = default;
  auto operator<=>(const WPstGuid&) const = default;
  // From "00020328-0000-0000-C000-000000000046"; nothing when the text is not a GUID.
  [[nodiscard]] static std::optional<WPstGuid> DaTesto(std::string_view testo);
  std::string Testo() const;  // upper-case, the form above
};

// A PtypObject value: the subnode that holds the object, and its size.
struct WPstOggetto {
  uint32_t Nid = 0;
  uint32_t Dimensione = 0;
  bool operator==(const WPstOggetto&) const = default;
};

// A decoded property value. Null (monostate) is "no value": a time out of range, a GUID too short,
// a null element of a multi-valued property.
struct WPstValore {
  using Multi = std::vector<WPstValore>;
  std::variant<std::monostate, int16_t, int32_t, int64_t, float, double, bool, std::string, WDataOra, WPstGuid,
               WPstOggetto, WPstByte, Multi>
      V;

  bool Nullo() const noexcept { return std::holds_alternative<std::monostate>(V); }
  template <class T>
  const T* Se() const noexcept {
    return std::get_if<T>(&V);
  }
  bool operator==(const WPstValore&) const = default;
};

// A value with its stored property type.
struct WPstVoce {
  WPstValore Valore;
  uint16_t Tipo = 0;
};
using WPstMappa = std::map<uint16_t, WPstVoce>;

// The text encoding of 8-bit strings: nothing means the default (windows-1252).
using WPstCodifica = std::optional<WCharset>;

class WPstTipo {
 public:
  // Fixed size of a property type in bytes, -1 for variable-size types.
  static int Dimensione(uint16_t tipo) noexcept;
};

class WPstHeap {
 public:
  // Validates the heap of the node and reads its header; the node data must outlive the heap.
  explicit WPstHeap(const WPstNodoDati& nodo);

  uint8_t TipoClient() const noexcept { return tipoClient_; }
  uint32_t RadiceUtente() const noexcept { return radiceUtente_; }

  // One heap allocation (empty for HID 0).
  WPstByte Leggi(uint32_t hid) const;
  // A heap allocation, or a subnode's whole data when the value is a node id.
  WPstByte LeggiHnid(uint32_t hnid) const;
  // The leaf records of the BTH whose header is `hid`, as (key, data) pairs in stored order.
  std::vector<std::pair<WPstByte, WPstByte>> Bth(uint32_t hid) const;

  static WPstValore Valore(uint16_t tipo, const WPstByte& b, const WPstCodifica& codifica);
  // As above, taking over the bytes when the value is the bytes themselves.
  static WPstValore Valore(uint16_t tipo, WPstByte&& b, const WPstCodifica& codifica);
  static WPstValore::Multi Multi(uint16_t tipoBase, const WPstByte& b, const WPstCodifica& codifica);
  // A FILETIME as a UTC date-time; null for 0, negative values and values past the last date.
  static WPstValore Tempo(int64_t filetime);
  // The encoding of 8-bit strings for a code page (the default for 0 or below, or when the code page
  // is unknown), and the default itself.
  static WCharset CodePage(int codePage);
  static WCharset CodePagesWindows();

  const WPstNodoDati& Nodo() const noexcept { return *nodo_; }

 private:
  const WPstNodoDati* nodo_;
  uint8_t tipoClient_ = 0;
  uint32_t radiceUtente_ = 0;
};

class WPstProprieta {
 public:
  // The property context of the node: identifier to (value, type).
  static WPstMappa Leggi(const WPstNodoDati& nodo, const WPstCodifica& codifica = std::nullopt);
};

class WPstTabella {
 public:
  struct Colonna {
    uint16_t Id = 0;
    uint16_t Tipo = 0;
    int Inizio = 0;
    int Dimensione = 0;
    int Bit = 0;
    bool operator==(const Colonna&) const = default;
  };
  struct Riga {
    std::map<uint16_t, WPstValore> Valori;
    uint32_t Id = 0;  // dwRowID
  };

  // Reads the whole table context of the node.
  WPstTabella(const WPstNodoDati& nodo, const WPstCodifica& codifica = std::nullopt);

  std::vector<Colonna> Colonne;
  std::vector<Riga> Righe;
};
