// Python's json module, a strict and independent reader, checks what the builder and the JSON-RPC
// server write.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/WJsonBuilder.h"
#include "foundation/base/WJsonRpc.h"
#include "foundation/base/WUtf16.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

const char* const kPython = "/usr/bin/python3";

// Expected values travel as hex, so quotes, spaces and newlines in the random texts can't upset
// the space and newline separators of the expected file.
std::string Esadecimale(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: as a signed char 0xC3 would be negative and index before the table;
  // unsigned it gives 12 and 3, hence "c3".
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Random bytes: every control character, quotes, backslashes, valid multi-byte characters and
// malformed UTF-8.
std::string TestoCasuale(std::mt19937& rng) {
  static const std::vector<std::string> pezzi = {
      "\"", "\\", "/", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80",
      "\xEF\xBF\xBD", "ciao", " ", "\\u0041", "\r\n"};
  std::string s;
  // Zero to eleven pieces, so empty texts occur too.
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    if (rng() % 3 == 0) s.push_back(static_cast<char>(rng() % 32));
    else s += pezzi[rng() % pezzi.size()];
  }
  return s;
}

int Python(const std::string& script, const std::vector<std::string>& argomenti, std::string& uscita) {
  veltest::CartellaTemporanea dir;
  const auto percorso = dir / "verifica.py";
  veltest::ScriviFile(percorso, script);
  std::vector<std::string> argv = {kPython, percorso.string()};
  argv.insert(argv.end(), argomenti.begin(), argomenti.end());
  return velpeer::Esegui(argv, &uscita);
}

TEST(JsonPython, OgniDocumentoDelBuilderSiLegge) {
  VEL_RICHIEDI_PEER(std::filesystem::exists(kPython), "python3");
  veltest::CartellaTemporanea dir;
  // The fixed seed gives the same texts on each run, so a failing document number can be
  // reproduced.
  std::mt19937 rng(20261217);
  std::string documenti;
  std::string attesi;
  std::string precedente = "null";
  for (int k = 0; k < 400; ++k) {
    const std::string s = TestoCasuale(rng);
    const std::string nome = TestoCasuale(rng);
    const std::string voce = TestoCasuale(rng);
    const int32_t i = static_cast<int32_t>(rng());
    const bool flag = rng() % 2;
    WJsonBuilder b;
    b.addStartJson();
    b.addStringObject("s", s);
    b.addIntObject("i", i);
    b.addBoolObject("b", flag);
    b.addStartObjectName("o");
    b.addStringObject("n", nome);
    b.addStartArray("t");
    b.addStringItem(voce);
    b.addStringItem("");
    b.addEndArray();
    b.addStartArray("vuoto");
    b.addEndArray();
    b.addEndObject();
    b.addStartArray("a");
    b.addStartObject();
    b.addStringObject("x", voce);
    b.addEndObject();
    b.addStartObject();
    b.addEndObject();
    b.addEndArray();
    // Each document carries the one before it as raw JSON, so nesting grows by a level per round;
    // the first carries null, which the script meets as None.
    b.addRawObject("r", precedente);
    // The random key can't replace one of the six fixed keys, since no combination of the pieces
    // spells a lone s, i, b, o, a or r.
    b.addStartObjectName(nome);
    b.addEndObject();
    b.addEndJson();
    precedente = b.ToString();
    // One document per line works only while newlines inside strings are escaped; a raw one would
    // break the script's count of 400.
    documenti += precedente + "\n";
    // The script decodes strict UTF-8, so malformed bytes can't come back as they went in: the
    // expected text is what Ripulisci makes of them.
    attesi += Esadecimale(WUtf16::Ripulisci(s)) + " " + std::to_string(i) + " " + (flag ? "1" : "0") + " " +
              Esadecimale(WUtf16::Ripulisci(nome)) + " " + Esadecimale(WUtf16::Ripulisci(voce)) + "\n";
  }
  veltest::ScriviFile(dir / "documenti", documenti);
  veltest::ScriviFile(dir / "attesi", attesi);
  // A failed assertion ends Python with a nonzero exit code, and its message holds the index of
  // the document and the group of fields at fault.
  const std::string script = R"(import json, sys
docs = open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')[:-1]
exp = open(sys.argv[2]).read().split('\n')[:-1]
assert len(docs) == len(exp) == 400, (len(docs), len(exp))
prev = None
for n, (d, e) in enumerate(zip(docs, exp)):
    v = json.loads(d)
    s, i, b, nome, voce = e.split(' ')
    h = lambda t: t.encode('utf-8').hex()
    assert h(v['s']) == s, (n, 's')
    assert v['i'] == int(i) and v['b'] == (b == '1'), (n, 'i b')
    assert h(v['o']['n']) == nome and [h(x) for x in v['o']['t']] == [voce, ''] and v['o']['vuoto'] == [], (n, 'o')
    assert h(v['a'][0]['x']) == voce and v['a'][1] == {}, (n, 'a')
    assert v['r'] == prev, (n, 'r')
    assert v[bytes.fromhex(nome).decode('utf-8')] == {}, (n, 'nome')
    assert list(v.keys())[:6] == ['s', 'i', 'b', 'o', 'a', 'r'], (n, list(v.keys()))
    prev = v
print('ok', len(docs))
)";
  std::string uscita;
  EXPECT_EQ(Python(script, {(dir / "documenti").string(), (dir / "attesi").string()}, uscita), 0) << uscita;
  EXPECT_NE(uscita.find("ok 400"), std::string::npos) << uscita;
}

TEST(JsonPython, LeRisposteJsonRpcSonoJsonValido) {
  VEL_RICHIEDI_PEER(std::filesystem::exists(kPython), "python3");
  veltest::CartellaTemporanea dir;
  std::mt19937 rng(7);
  std::string richieste;
  // The script's list shows how these come back: 3.0 as 3, 123456789012345678 rounded to a double,
  // true as the string "true", {} and [1,2] as empty strings, and NaN, -Infinity and 1e400 as
  // null.
  const std::vector<std::string> ids = {"1", "3.0", "3.5", "1e20", "-0.00001", "123456789012345678", "1e308",
                                        "\"x\"", "true", "null", "{}", "[1,2]", "NaN", "-Infinity", "1e400",
                                        "0.1", "2.5e-7", "-1e15", "\"a\\u0000b\""};
  for (const auto& id : ids) {
    richieste += "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":" + id + "}\n";
    richieste += "{\"jsonrpc\":\"2.0\",\"method\":\"errore\",\"id\":" + id + "}\n";
  }
  for (int k = 0; k < 200; ++k) {
    std::string metodo = WJsonBuilder::EscapeJsonString(TestoCasuale(rng));
    richieste += "{\"jsonrpc\":\"2.0\",\"method\":\"" + metodo + "\",\"id\":\"" + metodo + "\"}\n";
    // A batch is answered on one line with an array, so its two entries count once in the total.
    richieste += "[{\"jsonrpc\":\"2.0\",\"method\":\"errore\",\"id\":" + std::to_string(k) + "},{\"method\":1}]\n";
  }
  richieste += "[]\n[ ]\nparole\n{\n" + std::string(300, 'x') + "\n";
  std::istringstream in(richieste);
  std::ostringstream out;
  WJsonRpc rpc(
      in, out,
      [](WJsonRpc&, const std::string& metodo, const WJsonTool::Jnode*, WJsonTool&) {
        // The quotes, tab, control character and accented letter must survive, while the malformed
        // 0xFF must arrive as U+FFFD.
        if (metodo == "errore") return WJsonRpc::Risposta::Errore(-32000, "errore \"citato\"\t\x01 \xC3\xA9 \xFF");
        WJsonRpc::Risposta r;
        // Risultato is JSON text, not a plain string, so the handler has to escape the name
        // itself.
        r.Risultato = "{\"metodo\":\"" + WJsonBuilder::EscapeJsonString(metodo) + "\"}";
        return r;
      },
      256);
  rpc.Servi();
  veltest::ScriviFile(dir / "risposte", out.str());
  // object_pairs_hook hands over the keys in their written order with repeats kept, which a dict
  // would hide.
  const std::string script = R"(import json, sys
righe = open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')
assert righe[-1] == ''
righe = righe[:-1]
def chiavi(r):
    k = [p[0] for p in json.loads(r, object_pairs_hook=lambda ps: ps)]
    assert k in (['jsonrpc', 'id', 'result'], ['jsonrpc', 'id', 'error']), k
for r in righe:
    v = json.loads(r)
    for s in (v if isinstance(v, list) else [v]):
        assert s['jsonrpc'] == '2.0'
        assert 'result' in s or set(s['error'].keys()) == {'code', 'message'}
        chiavi(json.dumps(s) if isinstance(v, list) else r)
ids = [json.loads(r)['id'] for r in righe[:38:2]]
assert ids == [1, 3, 3.5, 1e20, -1e-05, 1.2345678901234568e17, 1e308, 'x', 'true', None, '', '', None, None, None,
               0.1, 2.5e-07, -1e15, 'a\u0000b'], ids
assert json.loads(righe[1])['error'] == {'code': -32000, 'message': 'errore "citato"\t\x01 \u00e9 \ufffd'}
print('ok', len(righe))
)";
  std::string uscita;
  EXPECT_EQ(Python(script, {(dir / "risposte").string()}, uscita), 0) << uscita;
  // 19 ids asked twice give 38 replies, 200 rounds of two lines give 400 and the five bad lines
  // give 5: 443.
  EXPECT_NE(uscita.find("ok 443"), std::string::npos) << uscita;
}

}  // namespace
