#pragma once
// The application's keyboard shortcuts, defined once: each gesture in a static member, and the
// ordered table of rows that the about window lists. Windows test key presses against the gestures
// with Premuto. No toolkit here: key codes carry the toolkit's values (the ui kit converts its key
// events into VelPressione), so the kit can hand them over unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Key codes, with the values of the toolkit's key enumeration.
enum class VelChiave : int32_t {
  Nessuna = 0,
  Virgola = 0x2c,
  N0 = 0x30, N1, N2, N3, N4, N5, N6, N7, N8, N9,
  A = 0x41, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Esc = 0x01000000,
  Tab = 0x01000001,
  Backspace = 0x01000003,
  Invio = 0x01000004,     // the main Enter key
  InvioTastierino = 0x01000005,
  Ins = 0x01000006,
  Canc = 0x01000007,
  Inizio = 0x01000010,
  Fine = 0x01000011,
  Sinistra = 0x01000012,
  Su = 0x01000013,
  Destra = 0x01000014,
  Giu = 0x01000015,
  PaginaSu = 0x01000016,
  PaginaGiu = 0x01000017,
  F1 = 0x01000030,  // F1 .. F35 follow in order
  Spazio = 0x20,
};

// Modifier bits.
enum VelModificatori : uint32_t {
  VelModNessuno = 0,
  VelModCtrl = 1,
  VelModMeta = 2,
  VelModAlt = 4,
  VelModMaiuscolo = 8,
};

struct VelGesto {
  VelChiave Tasto = VelChiave::Nessuna;
  uint32_t Modificatori = VelModNessuno;
  bool operator==(const VelGesto&) const = default;
};

// One key press as the toolkit reports it. Cifra is the digit 0 to 9 of the physical key on the
// main row when the toolkit knows it (from the scan code), whatever Shift makes of the character.
struct VelPressione {
  VelChiave Tasto = VelChiave::Nessuna;
  uint32_t Modificatori = VelModNessuno;
  bool Tastierino = false;
  std::optional<int> Cifra;
};

struct VelTasto {
  VelGesto Gesto;
  std::string Azione;
  std::string Dove;
  bool operator==(const VelTasto&) const = default;
  // "VelTasto { Gesto = Ctrl+N, Azione = ..., Dove = ... }"
  std::string ToString() const;
};

class VelTasti {
 public:
  static const VelGesto Nuovo, Rispondi, RispondiTutti, Inoltra, Cerca, Annulla, Ricevi, Apri, Elimina, Letto,
      DaLeggere, NessunaEtichetta, Impostazioni, Invia, SalvaBozza, Chiudi, Copia, SelezionaTutto, Precedente,
      Successivo, Oggi;

  // The 22 rows, in their order, with texts in the language active at the first call.
  static const std::vector<VelTasto>& Tasti();

  // True when the press's key is the gesture's key and the modifiers agree once Ctrl and Meta are
  // folded into Ctrl; Alt and Shift must agree exactly. The keypad Enter counts as Enter.
  static bool Premuto(const VelGesto& gesto, const VelPressione& p);
  // "Ctrl+Maiusc+R", "Ctrl+,", "F5", "Canc", ...
  static std::string Testo(const VelGesto& gesto);
  // The label number of a press: none with Ctrl, Alt or Meta held; the digit of the main row or of
  // the numeric keypad; none for any other key.
  static std::optional<int> NumeroEtichetta(const VelPressione& p);
};
