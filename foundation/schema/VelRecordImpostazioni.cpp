/*
 * Builds the predefined label list by value, so a caller's edits to its copy never reach another
 * caller.
 */
#include "foundation/schema/VelRecordImpostazioni.h"

std::vector<VelEtichetta> VelEtichette::Predefinite() {
  return {
      {"$label1", std::nullopt, "#E5484D"}, {"urgente", std::nullopt, "#C2255C"},
      {"$label2", std::nullopt, "#F08C00"}, {"$label3", std::nullopt, "#2F9E44"},
      {"$label4", std::nullopt, "#4C6EF5"}, {"$label5", std::nullopt, "#9C36B5"},
  };
}
