#pragma once
// The rules by which a window takes back its saved placement and leaves a new one when it closes.
// The window kit feeds them with what the toolkit reports; nothing here touches a window.

#include <optional>
#include <vector>

#include "foundation/app/VelStatoUi.h"

// Where a window should open.
struct VelPosizioneFinestra {
  int32_t X = 0;
  int32_t Y = 0;
  double L = 0;
  double A = 0;
  bool Massimizzata = false;
  bool operator==(const VelPosizioneFinestra&) const = default;
};

enum class VelStatoFinestra { Normale, Massimizzata, Minimizzata };

// What a window is when it closes.
struct VelChiusuraFinestra {
  VelStatoFinestra Stato = VelStatoFinestra::Normale;
  int32_t X = 0, Y = 0;   // current position
  double L = 0, A = 0;    // current client size (normal state) or the size properties
};

class VelPiazzamento {
 public:
  // None when nothing is saved or the screens are unknown (the window keeps its own size and
  // place). Otherwise the saved placement brought onto the screens, at least the minimum size.
  static std::optional<VelPosizioneFinestra> Ripristina(const std::optional<VelFinestra>& salvata,
                                                        const std::vector<VelRettangolo>& schermi, double scala,
                                                        double minimaL, double minimaA);
  // The placement to store when the window closed (never called for a cancelled closing). A
  // maximised or minimised window keeps the stored normal position and size.
  static VelFinestra DaSalvare(const VelChiusuraFinestra& c, const std::optional<VelFinestra>& salvata);
};
