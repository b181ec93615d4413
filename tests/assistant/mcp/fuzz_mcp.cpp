// Fuzz target: JSON-RPC lines from an assistant. Each line of the input goes to a VelMcp over an
// in-memory engine (every tool reachable, the send confirmed every other time) and to the
// bridge's method reader. Whatever the lines, every answer is one JSON-RPC line (or a batch of
// them), nothing is sent without a confirmation, and no sent draft carries a line break or NUL in
// its recipients or subject.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <string_view>

#include "assistant/mcp/VelMcp.h"
#include "assistant/mcp/VelMcpCanale.h"
#include "engine/core/VelWorker.h"
#include "tests/assistant/mcp/VelMcpPostaFinta.h"

namespace fuzzmcp_detail {

struct Ambiente {
  std::shared_ptr<velmcpprova::PostaFinta> posta = std::make_shared<velmcpprova::PostaFinta>();
  VelWorker worker{1};
  int conferme = 0;
  std::istringstream in;
  std::ostringstream out;
  std::unique_ptr<VelMcp> mcp;
  std::unique_ptr<WJsonRpc> rpc;

  Ambiente() {
    posta->AggiungiAccount("A1", "io@esempio.test", true);
    posta->AggiungiAccount("A2", "spento@esempio.test", false);
    for (int i = 1; i <= 40; ++i) {
      RigaMessaggio r;
      r.Id = i;
      r.Oggetto = "Oggetto " + std::to_string(i);
      r.Letto = i % 3 != 0;
      posta->righe["INBOX"].push_back(r);
      auto v = std::make_shared<VelMessaggioVista>();
      v->Testo = std::string(static_cast<size_t>(i) * 100, 'x');
      posta->viste[i] = v;
      VelBozza b;
      b.AccountId = "A1";
      b.A = "anna@esempio.test";
      b.Oggetto = "Re: Oggetto " + std::to_string(i);
      posta->risposte[i] = b;
    }
    VelCartellaVista radice;
    radice.Nome = "io@esempio.test";
    VelCartellaVista inbox;
    inbox.Nome = "INBOX";
    inbox.Percorso = "INBOX";
    radice.Figli.push_back(inbox);
    posta->alberi.push_back(radice);
    posta->esitoRicerca.Righe = posta->righe["INBOX"];
    posta->esitoRicerca.Trovati = 40;
    mcp = std::make_unique<VelMcp>(
        posta, worker,
        [this](const VelBozza&, const std::string&, const std::string&) {
          std::promise<bool> p;
          p.set_value(++conferme % 2 == 0);
          return p.get_future();
        },
        [] { return true; }, [] { return true; });
    rpc = std::make_unique<WJsonRpc>(in, out, [this](WJsonRpc& r, const std::string& m, const WJsonTool::Jnode* p,
                                                     WJsonTool& t) { return mcp->Gestisci(r, m, p, t); });
  }
};

bool Controllo(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace fuzzmcp_detail

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  static fuzzmcp_detail::Ambiente* a = new fuzzmcp_detail::Ambiente;
  const std::string_view testo(reinterpret_cast<const char*>(dati), n);
  size_t inizio = 0;
  while (inizio <= testo.size()) {
    size_t fine = testo.find('\n', inizio);
    if (fine == std::string_view::npos) fine = testo.size();
    const std::string_view riga = testo.substr(inizio, fine - inizio);
    inizio = fine + 1;
    (void)VelMcpCanale::PontePigro::Metodo(riga);
    const size_t inviatePrima = a->posta->Inviate();
    const int confermePrima = a->conferme;
    auto r = a->rpc->Elabora(riga);
    if (r) {
      if (r->empty() || r->find('\n') != std::string::npos) std::abort();
      if (!r->starts_with("{\"jsonrpc\":\"2.0\",\"id\":") && !r->starts_with("[{\"jsonrpc\":\"2.0\",\"id\":")) std::abort();
    }
    // A mail leaves only after a "yes", and only one per yes.
    const size_t nuove = a->posta->Inviate() - inviatePrima;
    const int si = a->conferme / 2 - confermePrima / 2;
    if (nuove > static_cast<size_t>(si)) std::abort();
    if (nuove > 0) {
      std::lock_guard lk(a->posta->m);
      const VelBozza& b = a->posta->inviate.back();
      if (fuzzmcp_detail::Controllo(b.A) || fuzzmcp_detail::Controllo(b.Cc) || fuzzmcp_detail::Controllo(b.Ccn) ||
          fuzzmcp_detail::Controllo(b.Oggetto))
        std::abort();
    }
  }
  return 0;
}
