#pragma once
// What the conversation family asks of the rest of the mail engine: the message list's rows of a
// folder made from the record table's columns, and the reading of their texts. The engine object
// fills it; a test may hand in its own.

#include <span>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordStato.h"

class IVelViciniConversazioni {
 public:
  virtual ~IVelViciniConversazioni() = default;
  // The rows of a folder, newest first, from the table's columns alone (compact, no texts).
  virtual std::vector<RigaColonne> ColonneCartella(const std::string& cartella) = 0;
  // Reads the texts of the rows still made from the columns alone.
  virtual void CompletaRighe(std::span<RigaMessaggio> righe) = 0;
};
