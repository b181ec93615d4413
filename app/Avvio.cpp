#include "app/Avvio.h"

int VelMain(int /*argc*/, char** /*argv*/) {
  // Filled in step by step: the log, the settings, the instance lock, the interface.
  return 0;
}
