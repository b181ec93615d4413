#pragma once
// The Model Context Protocol server of one assistant connection: the JSON-RPC handler that answers
// "initialize", "ping", "tools/list" and "tools/call". The user's mail is offered as five tools
// (folders, list, search, read, draft) and, while the user allows sending, a sixth (send) that
// only sends what the user confirmed. Texts the assistant sees are English and fixed; every tool
// outcome, refusals included, is a tool result with "isError", and only protocol faults are
// JSON-RPC errors. Log lines are Italian.
//
// Threads. One VelMcp serves one connection: WJsonRpc calls Gestisci on the connection's thread,
// one request at a time. Gestisci blocks while a job runs on the worker, while a draft is saved or a
// mail sent, and while the user is asked to confirm a send. Confirmations are asked one at a time
// across every VelMcp of the process: a second send waits until the first is answered, and a send
// asked while kConfermeMassime are already open or waiting is refused at once, so that no assistant
// can keep the user answering windows. With a VelMcpFreno, an assistant the user refused several
// times in a row is refused without a window for a while (see that class).

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/mcp/IVelMcpPosta.h"
#include "foundation/base/WJsonRpc.h"
#include "foundation/base/WJsonTool.h"
#include "foundation/schema/VelRecordUscita.h"

class VelMcpFreno;
class VelWorker;

class VelMcp {
 public:
  // Asks the user whether the draft may leave: the draft as it will be sent (its "A" and "Cc" are
  // the parsed recipient lists), the sender address and the client name. The future completes with
  // true only when the user confirmed; false for a refusal, a closed window or a time-out. Called on
  // the connection's thread; the future may complete on any thread. A future that breaks, or ends
  // with an exception, counts as a failure of the tool (nothing is sent).
  using Confermatore =
      std::function<std::future<bool>(const VelBozza& bozza, const std::string& mittente, const std::string& cliente)>;

  // The protocol version answered when the client names none.
  static constexpr std::string_view kVersioneProtocollo = "2025-06-18";
  // Longest client name kept (UTF-16 units).
  static constexpr size_t kNomeClienteMassimo = 60;
  // Longest body shown by velastro_read (UTF-16 units).
  static constexpr size_t kCorpoMassimo = 60000;
  // Most send confirmations open or waiting at once in the process.
  static constexpr int kConfermeMassime = 2;

  // `posta` and `worker` must outlive this object. `attivi`: whether assistants are allowed now;
  // `invioAttivo`: whether they may send now; both are asked again on every request. `freno`: the
  // memory of the user's refusals shared by every connection (none: every send is asked).
  VelMcp(std::shared_ptr<IVelMcpPosta> posta, VelWorker& worker, Confermatore conferma,
         std::function<bool()> attivi, std::function<bool()> invioAttivo,
         std::shared_ptr<VelMcpFreno> freno = nullptr);

  // The handler WJsonRpc calls for every request and notification of the connection.
  WJsonRpc::Risposta Gestisci(WJsonRpc& rpc, const std::string& metodo, const WJsonTool::Jnode* params,
                              WJsonTool& tool);

  // The client's name for log lines: "AI" until "initialize" names one.
  const std::string& Cliente() const { return cliente_; }

  // --- Pieces shared with the bridge process ---
  // The "initialize" result for a protocol version (escaped, members in their fixed order).
  static std::string RispostaInizio(std::string_view versione);
  // The log line of one tool call: "MCP <client>: <tool> <outcome>", the tool's name (the client's
  // text, any tool it asked for) on one line and cut to kNomeClienteMassimo units.
  static std::string RigaLog(std::string_view cliente, std::string_view strumento, std::string_view esito);
  // The same with other instructions (the answer of a connection that cannot serve the mail yet).
  static std::string RispostaInizio(std::string_view versione, std::string_view istruzioni);
  // The JSON array of the tool descriptors; "velastro_send" only with `invio`.
  static std::string ElencoStrumenti(bool invio);
  // The "tools/call" result: {"content":[{"type":"text","text":…}],"isError":…}.
  static std::string Contenuto(std::string_view testo, bool isError);
  // The member `nome` of `nodo` (its last occurrence, as JSON readers keep it), or null when
  // `nodo` is null or has none.
  static const WJsonTool::Jnode* Figlio(const WJsonTool::Jnode* nodo, std::string_view nome);
  // The text of that member: a string's value, a number's or boolean's literal text; "" when the
  // member is missing, null, an object or an array.
  static std::string Testo(const WJsonTool::Jnode* nodo, std::string_view nome);

  // The refusal answered to every call while assistants are switched off.
  static constexpr std::string_view kTestoSpenti =
      "Velastro does not allow AI assistants right now. The user can switch them on in Velastro: Settings, AI "
      "assistants.";

  // --- Pieces exposed for tests ---
  // The limit argument: a 32-bit integer (white space and a sign allowed) clamped to 1..200; 30
  // when absent or not a whole number.
  static int32_t Limite(const WJsonTool::Jnode* argomenti);
  // A 32-bit integer in the invariant form (white space and a sign allowed), or nothing.
  static std::optional<int32_t> Intero(std::string_view testo);
  // The rows as velastro_list and velastro_search show them, with "(shown of total shown)" when
  // fewer rows than `totale` are shown.
  static std::string Righe(const std::vector<RigaMessaggio>& righe, int32_t totale);

 private:
  struct Esito {
    bool Ok = false;
    std::string Testo;
  };
  std::string Inizio(const WJsonTool::Jnode* params);
  WJsonRpc::Risposta Chiama(const WJsonTool::Jnode* params);
  Esito Cartelle();
  Esito Elenco(const WJsonTool::Jnode* argomenti);
  Esito Cerca(const WJsonTool::Jnode* argomenti);
  Esito Leggi(const WJsonTool::Jnode* argomenti);
  Esito Bozza(const WJsonTool::Jnode* argomenti);
  Esito Invia(const WJsonTool::Jnode* argomenti);
  // The draft of velastro_draft and velastro_send, or the failure text.
  Esito Prepara(const WJsonTool::Jnode* argomenti, VelBozza& bozza);
  std::string Mittente(const VelBozza& bozza);

  std::shared_ptr<IVelMcpPosta> posta_;
  VelWorker& worker_;
  Confermatore conferma_;
  std::function<bool()> attivi_;
  std::function<bool()> invioAttivo_;
  std::shared_ptr<VelMcpFreno> freno_;
  std::string cliente_ = "AI";
};
