#pragma once
// The brushes of label chips and message-row tints: the solid brush of a label's colour and a light
// chip brush of the same colour, cached by colour text; and the labels a message shows with them.

#include <QBrush>

#include <string>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"

struct VelPennelliEtichetta {
  QBrush Pieno;  // the colour at full opacity
  QBrush Chip;   // the same colour with alpha 40
};

struct VelEtichettaConColori {
  std::string Nome;
  VelPennelliEtichetta Pennelli;
};

class VelColoriEtichette {
 public:
  // Cached by the colour text; a colour that cannot be read gives the grey of labels without a
  // definition.
  static VelPennelliEtichetta Pennelli(const std::string& colore);
  // The labels a message shows, in the order the label rules give, with their brushes.
  static std::vector<VelEtichettaConColori> Della(const std::vector<std::string>& etichette,
                                                  const std::vector<VelEtichetta>& definizioni);
};
