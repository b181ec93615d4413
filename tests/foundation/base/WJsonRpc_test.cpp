/*
 * Checks the JSON-RPC server in memory, with string streams in place of real connections. Most
 * tests share the handler Gestore, whose method names select a result, an error or an exception,
 * and compare the reply text byte for byte with what Ok and Err build. Elabora is tested alone as
 * a function from one line to an optional reply; Servi is tested on top of it for line splitting,
 * the length limit and stream failures. The last tests cover Scrivi from several threads and the
 * arguments a handler receives.
 */
#include "foundation/base/WJsonRpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/base/WErrore.h"

namespace {

using Jnode = WJsonTool::Jnode;

// Wraps a text that is already JSON: a string result must bring its own quotes, as "\"ok\"" does.
WJsonRpc::Risposta R(std::string risultato) {
  WJsonRpc::Risposta r;
  r.Risultato = std::move(risultato);
  return r;
}

// A handler that answers "ok" to "m", fails on "boom" and "rotto", and reports the method and the
// params member "k" otherwise.
WJsonRpc::Risposta Gestore(WJsonRpc&, const std::string& metodo, const Jnode* params, WJsonTool&) {
  if (metodo == "m") return R("\"ok\"");
  // Thrown errors, whether WErroreIO or a standard exception, are expected back as code -32603
  // with what() as the message.
  if (metodo == "boom") throw WErroreIO("disco pieno");
  if (metodo == "rotto") throw std::runtime_error("qualcosa \"non\" va");
  if (metodo == "sconosciuto") return WJsonRpc::Risposta::Errore(-32601, "metodo sconosciuto");
  // Code 0 stands for no code given: the table expects the reply to carry -32603 with this text.
  if (metodo == "senzacodice") return WJsonRpc::Risposta::Errore(0, "niente");
  // The trailing comma makes this invalid JSON on purpose: the result must be copied into the
  // reply as it is, with no parsing or repair.
  if (metodo == "grezzo") return R("{\"a\":[1,2]},");
  std::string r = "[\"" + metodo + "\"";
  // params is null when the request has none, so it is tested before the lookup.
  if (params && params->Membro("k")) r += ",\"" + params->Membro("k")->value + "\"";
  return R(r + "]");
}

// The id is passed as JSON text, so a string id needs its quotes: Ok("\"x\"", ...). Member order
// and spacing count, since replies are compared as strings.
std::string Ok(const std::string& id, const std::string& risultato) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + risultato + "}";
}
// The message goes in unescaped; a caller expecting quotes in it must write them already escaped.
std::string Err(const std::string& id, int codice, const std::string& messaggio) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(codice) +
         ",\"message\":\"" + messaggio + "\"}}";
}

TEST(WJsonRpc, TabellaDelleRisposte) {
  std::istringstream in;
  std::ostringstream out;
  WJsonRpc rpc(in, out, Gestore);
  // One request line and its exact reply; nullopt means that nothing is sent back, as for a
  // notification, even one whose handler throws. Numeric ids are written back from their value and
  // not from their text: 3.0 becomes 3, 999999999999999 keeps its digits but 1e15 becomes 1E+15,
  // and 0.0001 stays while 0.00001 becomes 1E-05. When a name occurs twice the first one counts:
  // ids 8 and 9 give a reply with 8.
  struct Caso {
    const char* nome;
    std::string riga;
    std::optional<std::string> atteso;
  } casi[] = {
      {"id 3", R"({"jsonrpc":"2.0","method":"m","id":3})", Ok("3", "\"ok\"")},
      {"id 3.0", R"({"jsonrpc":"2.0","method":"m","id":3.0})", Ok("3", "\"ok\"")},
      {"id 3.5", R"({"jsonrpc":"2.0","method":"m","id":3.5})", Ok("3.5", "\"ok\"")},
      {"id 1e20", R"({"jsonrpc":"2.0","method":"m","id":1e20})", Ok("1E+20", "\"ok\"")},
      {"id 1e15", R"({"jsonrpc":"2.0","method":"m","id":1e15})", Ok("1E+15", "\"ok\"")},
      {"id sotto 1e15", R"({"jsonrpc":"2.0","method":"m","id":999999999999999})", Ok("999999999999999", "\"ok\"")},
      {"id 1e-5", R"({"jsonrpc":"2.0","method":"m","id":0.00001})", Ok("1E-05", "\"ok\"")},
      {"id 1e-4", R"({"jsonrpc":"2.0","method":"m","id":0.0001})", Ok("0.0001", "\"ok\"")},
      {"id negativo", R"({"jsonrpc":"2.0","method":"m","id":-7})", Ok("-7", "\"ok\"")},
      {"id grande con cifre", R"({"jsonrpc":"2.0","method":"m","id":123456789012345678})",
       Ok("1.2345678901234568E+17", "\"ok\"")},
      {"id 1.5e300", R"({"jsonrpc":"2.0","method":"m","id":1.5e300})", Ok("1.5E+300", "\"ok\"")},
      {"id 0.1", R"({"jsonrpc":"2.0","method":"m","id":0.1})", Ok("0.1", "\"ok\"")},
      {"id 12.25", R"({"jsonrpc":"2.0","method":"m","id":12.25})", Ok("12.25", "\"ok\"")},
      {"id NaN", R"({"jsonrpc":"2.0","method":"m","id":NaN})", Ok("null", "\"ok\"")},
      {"id testo", R"({"jsonrpc":"2.0","method":"m","id":"a\"b"})", Ok("\"a\\\"b\"", "\"ok\"")},
      {"id true", R"({"jsonrpc":"2.0","method":"m","id":true})", Ok("\"true\"", "\"ok\"")},
      {"id oggetto", R"({"jsonrpc":"2.0","method":"m","id":{"x":1}})", Ok("\"\"", "\"ok\"")},
      {"id array", R"({"jsonrpc":"2.0","method":"m","id":[1]})", Ok("\"\"", "\"ok\"")},
      {"id null", R"({"jsonrpc":"2.0","method":"m","id":null})", Ok("null", "\"ok\"")},
      {"notifica", R"({"jsonrpc":"2.0","method":"m"})", std::nullopt},
      {"notifica che fallisce", R"({"jsonrpc":"2.0","method":"boom"})", std::nullopt},
      {"gestore che fallisce", R"({"jsonrpc":"2.0","method":"boom","id":1})", Err("1", -32603, "disco pieno")},
      {"eccezione qualsiasi", R"({"jsonrpc":"2.0","method":"rotto","id":1})",
       Err("1", -32603, "qualcosa \\\"non\\\" va")},
      {"errore del gestore", R"({"jsonrpc":"2.0","method":"sconosciuto","id":2})",
       Err("2", -32601, "metodo sconosciuto")},
      {"errore senza codice", R"({"jsonrpc":"2.0","method":"senzacodice","id":2})", Err("2", -32603, "niente")},
      {"risultato grezzo", R"({"jsonrpc":"2.0","method":"grezzo","id":2})", Ok("2", "{\"a\":[1,2]},")},
      {"parametri", R"({"jsonrpc":"2.0","method":"p","params":{"k":"v"},"id":4})", Ok("4", "[\"p\",\"v\"]")},
      {"jsonrpc senza virgolette", R"({"jsonrpc":2.0,"method":"m","id":5})", Ok("5", "\"ok\"")},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"m","id":5})", Err("5", -32600, "invalid request")},
      {"senza jsonrpc e senza id", R"({"method":"m"})", Err("null", -32600, "invalid request")},
      {"metodo numero", R"({"jsonrpc":"2.0","method":5,"id":6})", Err("6", -32600, "invalid request")},
      {"metodo oggetto", R"({"jsonrpc":"2.0","method":{},"id":6})", Err("6", -32600, "invalid request")},
      {"metodo assente", R"({"jsonrpc":"2.0","id":6})", Err("6", -32600, "invalid request")},
      {"metodo null", R"({"jsonrpc":"2.0","method":null,"id":7})", Ok("7", "[\"\"]")},
      {"vince il primo nome", R"({"jsonrpc":"2.0","method":"a","method":"b","id":8,"id":9})", Ok("8", "[\"a\"]")},
      {"parole", "ciao mondo", Err("null", -32700, "parse error")},
      {"graffa sola", "{", Err("null", -32700, "parse error")},
      {"spazi intorno", "  \t{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":1}  ", Ok("1", "\"ok\"")},
      {"lotto vuoto", "[]", Err("null", -32600, "empty batch")},
      {"lotto di spazi", "[ ]", "[" + Err("null", -32600, "invalid request") + "]"},
      {"lotto misto", R"([{"jsonrpc":"2.0","method":"m","id":1},{"jsonrpc":"2.0","method":"m"}])",
       "[" + Ok("1", "\"ok\"") + "]"},
      {"lotto di notifiche", R"([{"jsonrpc":"2.0","method":"m"},{"jsonrpc":"2.0","method":"boom"}])", std::nullopt},
      {"lotto di due", R"([{"jsonrpc":"2.0","method":"m","id":1},{"jsonrpc":"2.0","method":"boom","id":"x"}])",
       "[" + Ok("1", "\"ok\"") + "," + Err("\"x\"", -32603, "disco pieno") + "]"},
      {"lotto con scalare", "[1]", "[" + Err("null", -32600, "invalid request") + "]"},
  };
  // One server takes all the rows in turn, so a line that fails to parse must leave nothing behind
  // that changes the next reply.
  for (const auto& c : casi) EXPECT_EQ(rpc.Elabora(c.riga), c.atteso) << c.nome;
  EXPECT_TRUE(out.str().empty());  // Elabora never writes
}

TEST(WJsonRpc, ServiRispondeRigaPerRiga) {
  // Mixes the three line ends. Request 3 ends with a lone CR, and request 4 with a CR whose LF
  // comes from the next literal, so the pair must count as one end. Blank lines and the
  // notification give no output, the garbage line does not stop the loop, and request 5 is served
  // although the input ends without a line end.
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":1}\n"
      "\n"
      "   \t \r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":2}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":3}\r"
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":4}\r"
      "\n"
      "garbage\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":5}");
  std::ostringstream out;
  WJsonRpc rpc(in, out, Gestore);
  rpc.Servi();
  EXPECT_EQ(out.str(), Ok("1", "\"ok\"") + "\n" + Ok("2", "\"ok\"") + "\n" + Ok("3", "\"ok\"") + "\n" +
                           Ok("4", "\"ok\"") + "\n" + Err("null", -32700, "parse error") + "\n" +
                           Ok("5", "\"ok\"") + "\n");
}

TEST(WJsonRpc, RigaTroppoLunga) {
  const std::string req = "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":1}";
  // The limit equals the length of the short request, 37 bytes, so that request sits exactly on
  // the edge.
  const size_t limite = req.size();
  std::string lunga = "{\"jsonrpc\":\"2.0\",\"method\":\"p\",\"params\":{\"k\":\"" + std::string(5000, 'x') + "\"},\"id\":2}";
  // The fourth line is 38 spaces. A blank line is normally skipped, but here the length is judged
  // first and it gets the error too. The CR LF after the long line must be consumed with it, or
  // the next request would not start cleanly.
  std::istringstream in(req + "\n" + lunga + "\r\n" + req + "\n" + std::string(limite + 1, ' ') + "\n" + req);
  std::ostringstream out;
  WJsonRpc rpc(in, out, Gestore, limite);
  rpc.Servi();
  const std::string troppo = Err("null", -32600, "richiesta troppo lunga: oltre " + std::to_string(limite) + " byte");
  // A line of exactly the limit is served; a longer one is answered with an error and the stream
  // goes on.
  EXPECT_EQ(out.str(), Ok("1", "\"ok\"") + "\n" + troppo + "\n" + Ok("1", "\"ok\"") + "\n" + troppo + "\n" +
                           Ok("1", "\"ok\"") + "\n");
  // The default is far above any legitimate message (a request carrying a large mail body).
  EXPECT_EQ(WJsonRpc::kRigaMassima, size_t{64} * 1024 * 1024);
}

TEST(WJsonRpc, ErroreDiScritturaArrivaAlChiamante) {
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":1}\n");
  // A stream without a buffer has badbit set from the start, so the first write fails. The request
  // carries an id because a notification would write nothing and the failure would not show.
  std::ostream rotto(nullptr);
  WJsonRpc rpc(in, rotto, Gestore);
  EXPECT_THROW(rpc.Servi(), WErroreIO);
}

TEST(WJsonRpc, ErroreDiLetturaArrivaAlChiamante) {
  struct Guasto : std::streambuf {
    // Reads through std::istream catch what the buffer throws and set badbit, unless the exception
    // mask says otherwise. The test demands that the failure still leaves Servi as WErroreIO and
    // is not taken for the end of the input.
    int_type underflow() override { throw WErroreIO("connessione interrotta"); }
  } guasto;
  std::istream in(&guasto);
  std::ostringstream out;
  WJsonRpc rpc(in, out, Gestore);
  EXPECT_THROW(rpc.Servi(), WErroreIO);
}

TEST(WJsonRpc, ScritturaDaPiuThreadNonSiMescola) {
  std::istringstream in;
  std::ostringstream out;
  WJsonRpc rpc(in, out, Gestore);
  const std::string riga(200, 'z');
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([&] {
      // Text and line end must go out as one unit: if another thread could write between them, two
      // texts would share a line and an empty line would follow.
      for (int k = 0; k < 200; ++k) rpc.Scrivi(riga);
    });
  // All writers are joined before out is read, since the string stream has no locking of its own.
  for (auto& x : t) x.join();
  std::istringstream letto(out.str());
  std::string r;
  int n = 0;
  while (std::getline(letto, r)) {
    EXPECT_EQ(r, riga);
    ++n;
  }
  // 4 threads times 200 writes; the count catches lost lines, which the comparison in the loop
  // would miss.
  EXPECT_EQ(n, 800);
}

TEST(WJsonRpc, IlGestoreRiceveServerEStrumento) {
  std::istringstream in;
  std::ostringstream out;
  WJsonRpc* visto = nullptr;
  bool haStrumento = false;
  WJsonRpc rpc(in, out, [&](WJsonRpc& s, const std::string&, const Jnode* params, WJsonTool& tool) {
    visto = &s;
    // The request has no params, so the pointer must be null. Parsing here shows that the tool can
    // be used by the handler while its own request is still being answered.
    haStrumento = !params && tool.Parse("[1]") != nullptr;
    return R("1");
  });
  EXPECT_EQ(rpc.Elabora(R"({"jsonrpc":"2.0","method":"x","id":1})"), Ok("1", "1"));
  // The handler must get the very server that runs it, not a copy, so that it can write through
  // it.
  EXPECT_EQ(visto, &rpc);
  EXPECT_TRUE(haStrumento);
}

}  // namespace
