#pragma once
// One assistant connection under test: a VelMcp over the in-memory engine (or any IVelMcpPosta),
// its JSON-RPC envelope, switchable settings and a recording stand-in for the send confirmation.

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/mcp/VelMcp.h"
#include "engine/core/VelWorker.h"
#include "foundation/base/WJsonRpc.h"
#include "foundation/base/WJsonTool.h"
#include "tests/assistant/mcp/VelMcpPostaFinta.h"

namespace velmcpprova {

// How the stand-in answers the next confirmation.
enum class Risposta { Si, No, Scade, Rotta, Eccezione, Attendi };

// The confirmation stand-in: records every request (draft, sender, client) and answers as told.
// `Attendi` keeps the answer open until Rispondi is called.
class Conferme {
 public:
  struct Chiesta {
    VelBozza Bozza;
    std::string Mittente;
    std::string Cliente;
  };
  VelMcp::Confermatore Funzione() {
    return [this](const VelBozza& b, const std::string& mittente, const std::string& cliente) {
      std::unique_lock lk(m_);
      chieste_.push_back({b, mittente, cliente});
      cv_.notify_all();
      auto p = std::make_shared<std::promise<bool>>();
      auto f = p->get_future();
      switch (risposta_) {
        case Risposta::Si:
          p->set_value(true);
          break;
        case Risposta::No:
          p->set_value(false);
          break;
        case Risposta::Scade:
          // The window's own timer gives up on another thread: a refusal.
          std::thread([p] { p->set_value(false); }).detach();
          break;
        case Risposta::Rotta:
          p.reset();
          break;
        case Risposta::Eccezione:
          p->set_exception(std::make_exception_ptr(WOperazioneNonValida("finestra non disponibile")));
          break;
        case Risposta::Attendi:
          aperte_.push_back(p);
          break;
      }
      return f;
    };
  }
  void Imposta(Risposta r) {
    std::lock_guard lk(m_);
    risposta_ = r;
  }
  // Answers the oldest open request.
  void Rispondi(bool si) {
    std::shared_ptr<std::promise<bool>> p;
    {
      std::lock_guard lk(m_);
      p = aperte_.front();
      aperte_.erase(aperte_.begin());
    }
    p->set_value(si);
  }
  std::vector<Chiesta> Chieste() {
    std::lock_guard lk(m_);
    return chieste_;
  }
  // Waits until `n` requests have come.
  bool AttendiChieste(size_t n, std::chrono::milliseconds limite = std::chrono::seconds(30)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limite, [&] { return chieste_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Risposta risposta_ = Risposta::No;
  std::vector<Chiesta> chieste_;
  std::vector<std::shared_ptr<std::promise<bool>>> aperte_;
};

// A tool outcome as the client reads it.
struct Esito {
  std::string Testo;
  bool Errore = false;
  bool operator==(const Esito&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Esito& e) {
  return o << (e.Errore ? "[errore] " : "[ok] ") << e.Testo;
}

class Sessione {
 public:
  explicit Sessione(std::shared_ptr<IVelMcpPosta> posta = nullptr)
      : finta(std::make_shared<PostaFinta>()), worker(2) {
    mcp = std::make_unique<VelMcp>(posta ? posta : finta, worker, conferme.Funzione(), [this] { return attivi.load(); },
                                   [this] { return attivi.load() && invio.load(); });
    rpc = std::make_unique<WJsonRpc>(in_, out_,
                                     [this](WJsonRpc& r, const std::string& m, const WJsonTool::Jnode* p,
                                            WJsonTool& t) { return mcp->Gestisci(r, m, p, t); });
  }

  // The reply line to one request line ("" when none).
  std::string Riga(const std::string& richiesta) {
    auto r = rpc->Elabora(richiesta);
    return r ? *r : std::string();
  }
  // Calls a tool with the arguments' JSON object text ("" for none).
  Esito Chiama(const std::string& nome, const std::string& argomenti = "") {
    std::string r = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + nome + "\"";
    if (!argomenti.empty()) r += R"(,"arguments":)" + argomenti;
    r += "}}";
    return Leggi(Riga(r));
  }
  static Esito Leggi(const std::string& risposta) {
    WJsonTool t;
    auto radice = t.Parse(risposta);
    Esito e;
    const WJsonTool::Jnode* ris = radice ? radice->Membro("result") : nullptr;
    if (!ris) {
      ADD_FAILURE() << "not a tool result: " << risposta;
      return e;
    }
    const WJsonTool::Jnode* c = ris->Membro("content");
    if (!c || !c->items || c->items->size() != 1) {
      ADD_FAILURE() << "content: " << risposta;
      return e;
    }
    EXPECT_EQ(VelMcp::Testo((*c->items)[0].get(), "type"), "text");
    e.Testo = VelMcp::Testo((*c->items)[0].get(), "text");
    e.Errore = VelMcp::Testo(ris, "isError") == "true";
    return e;
  }

  std::shared_ptr<PostaFinta> finta;
  VelWorker worker;
  Conferme conferme;
  std::atomic<bool> attivi{true};
  std::atomic<bool> invio{true};
  std::unique_ptr<VelMcp> mcp;
  std::unique_ptr<WJsonRpc> rpc;

 private:
  std::istringstream in_;
  std::ostringstream out_;
};

}  // namespace velmcpprova
