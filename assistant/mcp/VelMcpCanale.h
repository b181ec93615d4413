#pragma once
// The assistant channel and the "--mcp" bridge.
//
// Inside the running application VelMcpCanale serves the local channel of the archive folder
// (WCanaleLocale::NomeCanale("Velastro", folder): same user only): every connection gets a JSON-RPC
// line server whose handler is a fresh VelMcp from the factory, or NonPronto when the factory has
// none.
//
// A process started with "--mcp" runs Esegui: the lazy bridge PontePigro reads JSON-RPC lines on
// standard input and writes answers on standard output. It answers "initialize", "ping" and
// "tools/list" by itself from the settings file; the first "tools/call" that the settings allow
// connects it to the application's channel (starting the application once when nobody listens),
// replays the client's "initialize" and then copies lines both ways until either side ends.
// Standard output carries only JSON-RPC lines; failures of the start go to standard error.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "assistant/mcp/VelMcp.h"
#include "foundation/base/WCanaleLocale.h"
#include "foundation/base/WJsonRpc.h"

class VelMcpCanale {
 public:
  // Yields the handler of a new connection, or null while no mail engine runs.
  using Fabbrica = std::function<std::unique_ptr<VelMcp>()>;

  // Longest request line a connection takes: a longer one is answered with an error and skipped
  // without being kept, and the connection goes on.
  static constexpr size_t kRigaMassima = size_t{8} << 20;

  // Opens the channel of the archive folder and keeps `fabbrica`; does nothing when the channel is
  // already open. A failure is logged ("MCP: canale non aperto") and the application goes on
  // without the channel. Any thread.
  static void Avvia(const std::filesystem::path& archivio, Fabbrica fabbrica);
  // Closes the channel and every open connection. Idempotent; any thread.
  static void Ferma();
  // Whether the channel is open.
  static bool Aperto();

  // Serves one connection until its reader ends (the channel server's per-connection handler).
  static void Servi(std::istream& lettore, std::ostream& scrittore);
  // The answers of a connection for which the factory gave no handler.
  static WJsonRpc::Risposta NonPronto(WJsonRpc& rpc, const std::string& metodo, const WJsonTool::Jnode* params,
                                      WJsonTool& tool);

  // The "--mcp" process mode over standard input and output; 0 when standard input ends or the
  // client goes away.
  static int Esegui();
  // Starts this program again as the desktop application: a new session, standard input and
  // output on /dev/null (nothing it prints may reach the assistant), not waited for. True when a
  // process was started; a failure is written to standard error.
  static bool AvviaVelastro();
  // The same for any program (started with no arguments): what AvviaVelastro does with this one.
  static bool AvviaProcesso(const std::filesystem::path& programma);

  class PontePigro;
};

// The bridge of one "--mcp" process. Single-threaded until connected.
class VelMcpCanale::PontePigro {
 public:
  // What the settings file allows, read again whenever it matters.
  struct Permessi {
    bool Attivi = false;  // AssistentiAi
    bool Invio = false;   // AssistentiAi and AssistentiAiInvio
  };
  struct Opzioni {
    // The channel name; empty: computed from the archive folder of the settings file.
    std::string Canale;
    // Reads the settings file (null: "settings.json" in the configuration folder).
    std::function<Permessi()> LeggiPermessi;
    // The first attempt to connect, and each attempt after the application was started.
    std::chrono::milliseconds PrimoTentativo{1500};
    std::chrono::milliseconds Tentativo{2000};
    // How long after starting the application attempts go on.
    std::chrono::milliseconds AttesaAvvio{60000};
    // How long the channel's answers may still come once standard input has ended.
    std::chrono::milliseconds AttesaFine{1000};
  };

  // The default "initialize" line replayed for a client that never sent one.
  static constexpr std::string_view kInizioPredefinito =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";

  // `avviaApp` starts the application and says whether a process was started.
  PontePigro(std::shared_ptr<WLettoreRigheLocali> lettore, std::shared_ptr<WScrittoreRigheLocali> scrittore,
             std::function<bool()> avviaApp, Opzioni opzioni);
  PontePigro(std::shared_ptr<WLettoreRigheLocali> lettore, std::shared_ptr<WScrittoreRigheLocali> scrittore,
             std::function<bool()> avviaApp)
      : PontePigro(std::move(lettore), std::move(scrittore), std::move(avviaApp), Opzioni()) {}
  PontePigro(const PontePigro&) = delete;
  PontePigro& operator=(const PontePigro&) = delete;

  // The main loop; returns 0 when standard input ends, the client goes away or the bridged
  // channel ends.
  int Servi();
  // A connected channel with the handshake replayed, or null.
  std::unique_ptr<WCanaleLocale> Collega();
  // The bridge's own answers.
  WJsonRpc::Risposta Locale(WJsonRpc& rpc, const std::string& metodo, const WJsonTool::Jnode* params,
                            WJsonTool& tool);
  // The method of a request line: "" for a line that is not a JSON object or cannot be parsed.
  static std::string Metodo(std::string_view riga);

  // How many times the application was started (at most once).
  int Avvii() const { return avvii_; }
  const std::string& Canale() const { return canale_; }

 private:
  Permessi LeggiPermessi() const;

  std::shared_ptr<WLettoreRigheLocali> lettore_;
  std::shared_ptr<WScrittoreRigheLocali> scrittore_;
  std::function<bool()> avviaApp_;
  Opzioni opzioni_;
  std::istringstream nessunIngresso_;
  std::ostringstream nessunaUscita_;
  WJsonRpc rpc_;
  std::optional<std::string> ultimoInizio_;
  std::string canale_;
  bool avvioTentato_ = false;
  int avvii_ = 0;
};
