#pragma once
// Index keys, the varint coding shared by every index file, delta-coded id lists, the set algebra
// that searching runs on decoded lists, and the growable posting list of one key.

#include <cstddef>
#include <cstdint>
#include <span>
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

  std::vector<uint8_t> Byte;  // the coding (after the prefix) in its first Usati bytes
  int32_t Usati = 0;
  int32_t Conteggio = 0;  // of the whole list, prefix included
  int32_t Ultimo = 0;     // largest id, 0 when empty
  const uint8_t* Prefisso = nullptr;
  int32_t PrefissoUsati = 0;
  int32_t PrefissoConteggio = 0;
  int32_t PrefissoUltimo = 0;

 private:
  // Copies the prefix's bytes in front of Byte's and drops it.
  void CopiaPrefisso();
};
