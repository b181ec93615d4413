#pragma once
// Progress of a long job; in the engine's Avanzamento event nothing means the pass has ended.

#include <cstdint>
#include <string>

struct VelAvanzamento {
  std::string Testo;
  int32_t Fatti = 0;
  int32_t Totale = 0;
  bool operator==(const VelAvanzamento&) const = default;
};
