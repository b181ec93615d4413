// A python3 client drives WJsonRpc::Servi over two pipes, waiting for each reply before it sends the
// next line, as an assistant bridge does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/base/WJsonBuilder.h"
#include "foundation/base/WJsonRpc.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

// The same path is tested for existence and then started, so the interpreter that is checked is
// the one that runs.
const char* const kPythonRpc = "/usr/bin/python3";

// The arguments are the request pipe, the reply pipe and the line limit. Both pipes are opened
// unbuffered, so a request has left the client before risposta() starts to read. A failed assert
// ends the script with a non-zero status, and "client ok" is printed only after the last check,
// which gives the test two separate signs of success.
constexpr const char* kClient = R"(import json, sys
req = open(sys.argv[1], 'wb', buffering=0)
rep = open(sys.argv[2], 'rb', buffering=0)
limite = int(sys.argv[3])
buf = b''
def risposta():
    global buf
    while b'\n' not in buf:
        pezzo = rep.read(65536)
        if not pezzo:
            raise SystemExit('stream closed early')
        buf += pezzo
    riga, buf = buf.split(b'\n', 1)
    return json.loads(riga.decode('utf-8'))
def invia(testo, fine=b'\n'):
    req.write(testo.encode('utf-8') + fine)
# Each line ending waits for its reply: a lone "\r" must not make the server wait for more input.
for n, fine in enumerate([b'\n', b'\r\n', b'\r']):
    invia(json.dumps({'jsonrpc': '2.0', 'method': 'eco', 'params': {'testo': 'ciao \u00e8 \U0001F600 "x"'}, 'id': n}), fine)
    r = risposta()
    assert r == {'jsonrpc': '2.0', 'id': n, 'result': {'eco': 'ciao \u00e8 \U0001F600 "x"'}}, r
invia('\n   \n' + json.dumps({'jsonrpc': '2.0', 'method': 'eco', 'id': 'dopo spazi'}))
assert risposta()['id'] == 'dopo spazi'
# A line over the limit is answered with an error and the stream goes on.
invia(json.dumps({'jsonrpc': '2.0', 'method': 'eco', 'params': {'testo': 'x' * (limite + 10)}, 'id': 9}))
r = risposta()
assert r['id'] is None and r['error']['code'] == -32600, r
# A message just under the limit is served whole.
grande = 'y' * (limite - 200)
invia(json.dumps({'jsonrpc': '2.0', 'method': 'eco', 'params': {'testo': grande}, 'id': 10}))
r = risposta()
assert r['result']['eco'] == grande
invia('[' + ','.join(json.dumps({'jsonrpc': '2.0', 'method': 'eco', 'id': i}) for i in range(50)) + ']')
assert [x['id'] for x in risposta()] == list(range(50))
invia(json.dumps({'jsonrpc': '2.0', 'method': 'ignoto', 'id': 11}))
assert risposta()['error'] == {'code': -32601, 'message': 'metodo sconosciuto: ignoto'}
req.close()
print('client ok')
)";

TEST(WJsonRpcPython, ServiSuDueTubi) {
  VEL_RICHIEDI_PEER(std::filesystem::exists(kPythonRpc), "python3");
  veltest::CartellaTemporanea dir;
  const auto richieste = dir / "richieste";
  const auto risposte = dir / "risposte";
  ASSERT_EQ(mkfifo(richieste.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(risposte.c_str(), 0600), 0);
  veltest::ScriviFile(dir / "client.py", kClient);
  constexpr size_t kLimite = 1 << 20;
  // The limit goes to the client as text and to the server as a number, so both work from 1 << 20
  // = 1048576 bytes. The client's text of limit + 10 bytes must be refused, while the one of limit
  // - 200 leaves 200 bytes for the JSON around it.
  velpeer::Processo client({kPythonRpc, (dir / "client.py").string(), richieste.string(), risposte.string(),
                            std::to_string(kLimite)},
                           {}, dir / "client.log");
  // Same opening order as the client, or both would wait on each other.
  std::ifstream in(richieste, std::ios::binary);
  std::ofstream out(risposte, std::ios::binary);
  ASSERT_TRUE(in && out);
  WJsonRpc rpc(
      in, out,
      [](WJsonRpc&, const std::string& metodo, const WJsonTool::Jnode* params, WJsonTool&) {
        if (metodo != "eco") return WJsonRpc::Risposta::Errore(-32601, "metodo sconosciuto: " + metodo);
        WJsonBuilder b;
        b.addStartJson();
        // A request without params arrives with a null pointer, as those in the batch of fifty do;
        // its "eco" is then the empty string.
        const WJsonTool::Jnode* testo = params ? params->Membro("testo") : nullptr;
        b.addStringObject("eco", testo ? testo->value : "");
        b.addEndJson();
        WJsonRpc::Risposta r;
        r.Risultato = b.ToString();
        return r;
      },
      kLimite);
  // Servi keeps reading until the client closes its end of the pipe, so it gets its own thread
  // while this one watches the clock.
  std::thread servitore([&] { rpc.Servi(); });
  auto fine = client.Attendi(std::chrono::seconds(60));
  if (!fine) client.Termina();  // closes the pipes, so Servi ends too
  // Joined before the next ASSERT, because returning with a joinable thread would end the whole
  // test process through std::terminate.
  servitore.join();
  ASSERT_TRUE(fine) << "the client did not finish";
  EXPECT_TRUE(WIFEXITED(*fine) && WEXITSTATUS(*fine) == 0) << veltest::LeggiFile(dir / "client.log");
  EXPECT_NE(veltest::LeggiFile(dir / "client.log").find("client ok"), std::string::npos);
}

}  // namespace
