#pragma once
// JSON-RPC 2.0 on a pair of text streams, one message per line. Reads request lines, hands each
// request to the creator's handler and writes one reply line per answered request. It does the
// envelope work only (single requests and batches, notifications, id echo, error replies); method
// dispatch, parameter checks and result contents belong to the handler.
//
// Reply lines (compact, keys in this order):
//   {"jsonrpc":"2.0","id":ID,"result":RESULT}
//   {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":"MESSAGE"}}
// A batch reply is "[" + the single replies joined by "," + "]".
//
// One WJsonRpc serves one stream pair from one thread; Scrivi may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/WJsonTool.h"

class WJsonRpc {
 public:
  // The handler's answer. With Risultato set it is a success and Risultato (raw JSON text) goes
  // into the reply verbatim, unchecked; without it, an error with Codice (-32603 when 0) and
  // Messaggio.
  struct Risposta {
    std::optional<std::string> Risultato;
    int32_t Codice = 0;
    std::string Messaggio;

    static Risposta Errore(int32_t codice, std::string messaggio) {
      Risposta r;
      r.Codice = codice;
      r.Messaggio = std::move(messaggio);
      return r;
    }
  };

  // Called on the reading thread, one request at a time: the server, the method name, the
  // request's "params" node (null when absent) and the tool that parsed the message (both live
  // until the handler returns). An exception it throws becomes a -32603 error with its message.
  using Gestore = std::function<Risposta(WJsonRpc& server, const std::string& metodo,
                                         const WJsonTool::Jnode* params, WJsonTool& tool)>;

  // Longest request line Servi reads (bytes, line end excluded): a longer line is answered with a
  // -32600 error and skipped without being kept in memory.
  static constexpr size_t kRigaMassima = size_t{64} << 20;

  // The streams are not owned and must outlive the server.
  WJsonRpc(std::istream& lettore, std::ostream& scrittore, Gestore gestore,
           size_t rigaMassima = kRigaMassima);
  WJsonRpc(const WJsonRpc&) = delete;
  WJsonRpc& operator=(const WJsonRpc&) = delete;

  // Serves until the reader reaches the end of its input. Lines end in "\n", "\r\n" or a lone
  // "\r"; blank lines get no reply. Errors of the streams (exceptions of their buffers, or a
  // failed write as WErroreIO) reach the caller.
  void Servi();

  // Handles one line and returns the reply without its line end, or nullopt when nothing is to be
  // answered (notifications). Never writes.
  std::optional<std::string> Elabora(std::string_view riga);

  // Writes the text, a single "\n", and flushes, all under the write mutex. Thread-safe.
  void Scrivi(std::string_view testo);

  // Reply texts, exposed for the bridge and for tests.
  static std::string RispostaErrore(std::string_view id, int32_t codice, std::string_view messaggio);
  static std::string RispostaOk(std::string_view id, std::string_view risultato);
  // The id echo: "null" without an id or for JSON null (and for a number that is not finite); an
  // integral number below 10^15 in magnitude as an integer; any other number in its shortest
  // round-trip form ("3.5", "1E+20", "1E-05"); anything else as a JSON string of its text value.
  static std::string TestoId(const WJsonTool::Jnode* id);

 private:
  std::optional<std::string> Richiesta(const WJsonTool::Jnode& nodo, WJsonTool& tool);
  // Reads one line; nullopt at the end of input. `troppoLunga` is set when the line was cut.
  std::optional<std::string> LeggiRiga(bool& troppoLunga);

  std::istream& lettore_;
  std::ostream& scrittore_;
  Gestore gestore_;
  size_t rigaMassima_;
  bool saltaLf_ = false;  // the last line ended in "\r": a "\n" right after it belongs to it
  std::mutex scrittura_;
};
