#pragma once
// Index keys, the varint coding shared by every index file, delta-coded id lists, the set algebra
// that searching runs on decoded lists, and the growable posting list of one key.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

// The indexed field, two bits of a key.
enum class WMailField : uint32_t { Mittente = 0, Destinatari = 1, Oggetto = 2, Corpo = 3 };

struct WIndexKey {
  static constexpr uint32_t TermIdMassimo = 0x3FFFFFFF;
  // termId << 2 | field. Throws WFuoriIntervallo "termId oltre 2^30 - 1" above TermIdMassimo.
  static uint32_t Make(uint32_t termId, WMailField campo);
  static uint32_t TermId(uint32_t chiave) noexcept { return chiave >> 2; }
  static WMailField Campo(uint32_t chiave) noexcept { return static_cast<WMailField>(chiave & 3); }
};

using WIds = std::vector<int32_t>;

struct WPostings {
  // Writes one varint (1 to 5 bytes, 7 bits each, least significant first) at `pos` and advances it.
  // Throws WFuoriIntervallo when the buffer is too short.
  static void ScriviVarint(uint8_t* buf, size_t lunghezza, size_t& pos, uint32_t valore);
  // Reads one varint at `pos` and advances it. Throws WDatiNonValidi "varint troppo lungo" on a fifth
  // byte with bit 7 set, WFuoriIntervallo when the buffer ends first.
  static uint32_t LeggiVarint(const uint8_t* buf, size_t lunghezza, size_t& pos);

  // Codes strictly ascending positive ids as deltas (the first from 0). Throws WArgomentoNonValido
  // "id non crescenti" for a list that does not strictly ascend or starts at 0.
  static std::vector<uint8_t> Codifica(std::span<const int32_t> ids);
  // The `conteggio` ids of a coding.
  static WIds Decodifica(const uint8_t* byte, size_t lunghezza, int32_t conteggio);

  // Ids in both, in ascending order. Gallops through the longer list when it is at least
  // RapportoGalloppo times longer than the shorter one, merges linearly otherwise.
  static WIds Interseca(std::span<const int32_t> a, std::span<const int32_t> b);
  static constexpr size_t RapportoGalloppo = 32;
  static bool Galoppa(size_t lunghezzaA, size_t lunghezzaB) noexcept;
  // Ids in either.
  static WIds Unisci(std::span<const int32_t> a, std::span<const int32_t> b);
  // Ids in any list; merges the two shortest first (the lists are taken, so that a caller done with
  // them gives them up instead of having them copied).
  static WIds UnisciTutti(std::vector<WIds> liste);
  // Ids of a not in b.
  static WIds Sottrai(std::span<const int32_t> a, std::span<const int32_t> b);
};

// The room for a posting list's coding: up to kInterni bytes held in place, more in an allocation of
// their own of exactly that size. Most lists a run of adds holds in memory gain a few ids between two
// snapshots, so they need no allocation beside their map entry. Growing keeps the bytes and zeroes
// the rest; shrinking keeps the first ones.
class WBytePosting {
 public:
  static constexpr size_t kInterni = 8;
  WBytePosting() noexcept = default;
  explicit WBytePosting(size_t n) { resize(n); }
  WBytePosting(const WBytePosting& o) { assign(o.begin(), o.end()); }
  WBytePosting(WBytePosting&& o) noexcept : u_(o.u_), n_(o.n_) { o.n_ = 0; }
  WBytePosting& operator=(const WBytePosting& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  WBytePosting& operator=(WBytePosting&& o) noexcept {
    if (this != &o) {
      Libera();
      u_ = o.u_;
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~WBytePosting() { Libera(); }

  size_t size() const noexcept { return n_; }
  uint8_t* data() noexcept { return n_ > kInterni ? u_.Fuori : u_.Dentro; }
  const uint8_t* data() const noexcept { return n_ > kInterni ? u_.Fuori : u_.Dentro; }
  uint8_t* begin() noexcept { return data(); }
  uint8_t* end() noexcept { return data() + n_; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + n_; }
  uint8_t& operator[](size_t i) noexcept { return data()[i]; }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }
  void resize(size_t n);
  void assign(size_t n, uint8_t valore);
  template <class It>
    requires(!std::is_integral_v<It>)
  void assign(It da, It a) {
    const auto n = static_cast<size_t>(a - da);
    Libera();
    resize(n);
    uint8_t* p = data();
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(da[i]);
  }

 private:
  void Libera() noexcept;
  union Spazio {
    uint8_t Dentro[kInterni];
    uint8_t* Fuori;
  } u_{};
  uint32_t n_ = 0;
};

// The posting list of one key: the coded ids and the three numbers the index snapshot stores.
// Its first ids may stay in bytes held elsewhere (a mapped snapshot's list, already checked, which
// must outlive the list): `Prefisso` names them, and Byte holds only the ids after them, coded on
// from the prefix's last id, so that the whole coding is the prefix's bytes followed by Byte's.
class WElencoPosting {
 public:
  WElencoPosting() : Byte(8) {}

  // Adds an id: one varint appended when it is above Ultimo, a decode and recode otherwise (the
  // prefix is then copied in).
  void Aggiungi(int32_t id);
  // Removes an id when present (decode and recode).
  void Rimuovi(int32_t id);
  WIds Decodifica() const;
  // Replaces the list with the given ascending ids.
  void Ricodifica(std::span<const int32_t> ids);
  // Starts the list as the `conteggio` ids coded in `byte` (ending at `ultimo`), left where they are.
  void ImpostaPrefisso(const uint8_t* byte, int32_t usati, int32_t conteggio, int32_t ultimo);
  // The bytes held elsewhere (empty without a prefix) and those of Byte, in the coding's order.
  std::span<const uint8_t> ByteDelPrefisso() const noexcept {
    return {Prefisso, static_cast<size_t>(PrefissoUsati)};
  }
  std::span<const uint8_t> ByteInPropri() const noexcept { return {Byte.data(), static_cast<size_t>(Usati)}; }

  // Laid out without padding: the index holds tens of thousands of lists between two snapshots.
  WBytePosting Byte;  // the coding (after the prefix) in its first Usati bytes
  int32_t Usati = 0;
  int32_t Conteggio = 0;  // of the whole list, prefix included
  int32_t Ultimo = 0;     // largest id, 0 when empty
  int32_t PrefissoUsati = 0;
  int32_t PrefissoConteggio = 0;
  int32_t PrefissoUltimo = 0;
  const uint8_t* Prefisso = nullptr;

 private:
  // Copies the prefix's bytes in front of Byte's and drops it.
  void CopiaPrefisso();
  // Moves the prefix's ids from `id` on in front of Byte's (all of them, dropping the prefix, when
  // none is below `id`).
  void TagliaPrefisso(int32_t id);
};
