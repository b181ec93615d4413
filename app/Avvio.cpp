#include "app/Avvio.h"

#include "foundation/app/VelAvvioAccesso.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/base/WLog.h"

int VelMain(int /*argc*/, char** /*argv*/) {
  VelAvvio::Init();
  // The log comes first, so that everything after it can report; the modes that hand the process
  // elsewhere ("--installa", "--mcp") will be dispatched before this point.
  VelLog::Avvia(VelPaths::CartellaDatiPredefinita() + "/log/velastro.log", false);

  // Filled in step by step: the settings, the instance lock, the interface.

  VelLog::Info("Velastro chiuso");
  WLog::Quit();
  return 0;
}
