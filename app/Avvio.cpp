#include "app/Avvio.h"

// --- assistant bridge mode ---
#include "assistant/mcp/VelMcpPonte.h"
// --- end assistant bridge mode ---

#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/VelAvvioAccesso.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/base/WLog.h"
#include "net/aggiornamenti/VelInstallatore.h"
#include "render/pdf/WPdfAnteprima.h"

int VelMain(int argc, char** argv) {
  // The PDF preview helper: a bare process that renders one page and exits, with nothing of the
  // program's start-up (no log, no settings, no profile).
  if (argc >= 2 && std::string_view(argv[1]) == WPdfAnteprima::kModo) return WPdfAnteprima::ModoAiutante(argc, argv);
  // --- assistant bridge mode ---
  // "--mcp": the assistant's bridge on standard input and output; nothing else of the program
  // starts in that process (no log file, no window), and standard output carries only JSON-RPC.
  if (argc >= 2 && std::string_view(argv[1]) == "--mcp") return VelMcpPonte::Esegui(argc, argv);
  // --- end assistant bridge mode ---
  VelAvvio::Init();
  std::vector<std::string> argomenti(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Installer mode owns the whole process: no log, settings or window are opened in it.
  if (!argomenti.empty() && argomenti[0] == "--installa") return VelInstallatore::Esegui(argomenti);
  // The log comes first, so that everything after it can report; the other modes that hand the
  // process elsewhere ("--mcp") will be dispatched before this point.
  VelLog::Avvia(VelPaths::CartellaDatiPredefinita() + "/log/velastro.log", false);
  // A start right after an update tells the waiting installer that this version runs.
  if (VelInstallatore::ConfermaAvvio(argomenti)) VelLog::Info("avviata dopo l'aggiornamento");

  // Filled in step by step: the settings, the instance lock, the interface.

  VelLog::Info("Velastro chiuso");
  WLog::Quit();
  return 0;
}
