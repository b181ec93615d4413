// Fuzz target for the tolerant JSON reader and the JSON-RPC envelope: any input must give a tree
// (or null) without crashing, reading out of bounds or overflowing the stack, and the texts built
// from it must be valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WJsonBuilder.h"
#include "foundation/base/WJsonRpc.h"
#include "foundation/base/WJsonTool.h"
#include "foundation/base/WUtf16.h"

namespace {

void Verifica(bool condizione) {
  if (!condizione) std::abort();
}

// Rebuilds the tree with the builder, without recursion.
std::string Ricostruisci(const WJsonTool::Jnode& radice) {
  WJsonBuilder b;
  b.addStartJson();
  std::vector<const WJsonTool::Jnode*> pila{&radice};
  while (!pila.empty()) {
    const WJsonTool::Jnode* n = pila.back();
    pila.pop_back();
    if (n->type == 2 || n->type == 3) b.addRawObject(n->name, n->type == 3 ? n->value : "0");
    else if (n->type == 1) b.addStringObject(n->name, n->value);
    if (n->child) pila.push_back(n->child.get());
    if (n->next) pila.push_back(n->next.get());
    if (n->items)
      for (const auto& e : *n->items) {
        Verifica(e && e->isItem);
        pila.push_back(e.get());
      }
  }
  b.addEndJson();
  return b.ToString();
}

WJsonRpc::Risposta Gestore(WJsonRpc&, const std::string& metodo, const WJsonTool::Jnode* params, WJsonTool&) {
  if (metodo == "x") throw std::runtime_error("x");
  WJsonRpc::Risposta r;
  const std::string testo = WJsonBuilder::EscapeJsonString(metodo + (params ? params->value : ""));
  r.Risultato = "\"" + testo + "\"";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view testo(reinterpret_cast<const char*>(data), size);
  WJsonTool tool;
  auto radice = tool.Parse(testo);
  if (radice) {
    Verifica(WJsonTool::is_formattato(testo));
    Verifica(radice->name == "root");
    Verifica(WUtf16::Valido(Ricostruisci(*radice)));
  }
  std::istringstream in{std::string(testo)};
  std::ostringstream out;
  WJsonRpc rpc(in, out, Gestore, 4096);
  rpc.Servi();
  Verifica(WUtf16::Valido(out.str()));
  return 0;
}
