#pragma once
// The task state the calendar service keeps beside the records of "attivita.json"
// (foundation/schema/VelRecordAttivita.h): the loaded data under the task lock, the gate of the
// task passes, and the remote helpers of the passes.

#include <memory>
#include <mutex>
#include <optional>

#include "foundation/schema/VelRecordAttivita.h"

struct VelStatoAttivita {
  std::mutex Blocco;                    // guards Dati and the file
  std::optional<VelDatiAttivita> Dati;  // loaded on first use
  std::mutex Turno;                     // one task pass at a time
};
