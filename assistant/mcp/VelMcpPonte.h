#pragma once
// The application's side of the assistant server: opens the channel once the mail engine exists,
// makes the handler of each connection with the application's engine, job runner, confirmation
// and settings, and runs the "--mcp" process mode.

#include <filesystem>
#include <functional>
#include <memory>

#include "assistant/mcp/IVelMcpPosta.h"
#include "assistant/mcp/VelMcp.h"
#include "assistant/mcp/VelMcpFreno.h"

class VelWorker;

struct VelMcpPonte {
  // What the application hands in. Every member is read again for each new connection, and the two
  // settings on every request.
  struct Applicazione {
    // The mail engine (null while it is not there).
    std::function<std::shared_ptr<IVelMcpPosta>()> Posta;
    VelWorker* Worker = nullptr;
    // The send confirmation (the confirmation window).
    VelMcp::Confermatore Conferma;
    // The settings AssistentiAi and AssistentiAiInvio.
    std::function<bool()> AssistentiAi;
    std::function<bool()> AssistentiAiInvio;
    // The user's refusals, shared by every connection (on the system clock unless replaced).
    std::shared_ptr<VelMcpFreno> Freno = std::make_shared<VelMcpFreno>();
  };

  // Keeps `app` and opens the channel of the archive folder (called once the engine exists).
  static void Avvia(const std::filesystem::path& archivio, Applicazione app);
  // Closes the channel (at shut-down).
  static void Ferma();
  // The handler of a new connection, or null while there is no engine or job runner.
  static std::unique_ptr<VelMcp> NuovoMcp();
  static bool AssistentiAttivi();
  // True only when assistants and their sending are both on.
  static bool InvioAttivo();

  // The "--mcp" process mode (argv[1] is "--mcp"): the bridge on standard input and output.
  static int Esegui(int argc, char** argv);
};
