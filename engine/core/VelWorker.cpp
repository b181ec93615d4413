#include "engine/core/VelWorker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <queue>

#include "foundation/app/VelLog.h"

// What the loops share with the runner. The loops own it together with the runner, so a loop that
// is still running a job when the runner is destroyed (Dispose waits only so long) never touches
// freed memory.
struct VelWorker::Stato {
  struct Ordine {
    // std::priority_queue keeps the largest first: the lowest (priority, sequence) must win.
    bool operator()(const std::unique_ptr<Lavoro>& a, const std::unique_ptr<Lavoro>& b) const {
      if (a->priorita != b->priorita) return a->priorita > b->priorita;
      return a->sequenza > b->sequenza;
    }
  };

  mutable std::mutex m;
  std::condition_variable segnale;
  // Loops asleep waiting for a job, and wake-ups sent to them and not yet taken: a job wakes a loop
  // only when no wake-up already on its way will pick it up.
  int dormienti = 0;
  int risvegli = 0;
  // Queue length readable without the lock, for a loop that looks for more work before sleeping.
  std::atomic<size_t> lunghezza{0};
  std::priority_queue<std::unique_ptr<Lavoro>, std::vector<std::unique_ptr<Lavoro>>, Ordine> coda;
  uint64_t sequenza = 0;
  bool chiuso = false;  // no more jobs are accepted, and the loops end

  // Loops still running, and which of them have ended (for joining after Dispose's wait).
  int vivi = 0;
  std::vector<bool> finiti;
  std::condition_variable fineLoop;

  std::shared_ptr<const WOrologio> orologio;
  std::function<void(std::string_view)> registro;

  void Loop(size_t indice);
  void EseguiUno(std::unique_ptr<Lavoro> lavoro);
  // A log that fails must not take a loop down with it.
  void Scrivi(const std::string& riga) noexcept {
    try {
      registro(riga);
    } catch (...) {
    }
  }
};

namespace {

// The system clock is a process-wide object: hand it out without owning it.
std::shared_ptr<const WOrologio> OrologioDiSistema() {
  return std::shared_ptr<const WOrologio>(&WOrologio::Sistema(), [](const WOrologio*) {});
}

constexpr double kSogliaAttesaMs = 1500.0;
constexpr double kSogliaDurataMs = 5000.0;

double Millisecondi(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Whole milliseconds, half away from zero, as the log has always shown them.
std::string Ms(double ms) { return std::to_string(std::llround(ms)); }

std::string NomeDi(const VelWorker::Lavoro& l) { return l.nome ? *l.nome : std::string("senza nome"); }

}  // namespace

VelWorker::VelWorker(int loops) : VelWorker(Opzioni{loops, nullptr, {}, std::chrono::milliseconds(2000)}) {}

VelWorker::VelWorker(Opzioni opzioni) : stato_(std::make_shared<Stato>()) {
  int n = opzioni.loops;
  if (n <= 0) n = std::max(static_cast<int>(std::thread::hardware_concurrency()) - 1, 2);
  loops_ = n;
  stato_->orologio = opzioni.orologio ? std::move(opzioni.orologio) : OrologioDiSistema();
  stato_->registro = opzioni.registro ? std::move(opzioni.registro)
                                      : std::function<void(std::string_view)>(&VelLog::Info);
  attesaChiusura_ = opzioni.attesaChiusura;
  stato_->finiti.assign(static_cast<size_t>(n), false);
  stato_->vivi = n;
  fili_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    fili_.emplace_back([s = stato_, i] { s->Loop(static_cast<size_t>(i)); });
  }
}

VelWorker::~VelWorker() { Dispose(); }

void VelWorker::Accoda(std::unique_ptr<Lavoro> lavoro) {
  lavoro->inCoda = stato_->orologio->Monotono();
  bool sveglia;
  {
    std::lock_guard g(stato_->m);
    if (stato_->chiuso) throw WGiaChiuso("Il gestore dei lavori in background è già chiuso");
    lavoro->sequenza = stato_->sequenza++;
    stato_->coda.push(std::move(lavoro));
    stato_->lunghezza.store(stato_->coda.size(), std::memory_order_relaxed);
    sveglia = stato_->dormienti > stato_->risvegli;
    if (sveglia) ++stato_->risvegli;
  }
  if (sveglia) stato_->segnale.notify_one();
}

size_t VelWorker::ContaInCoda() const {
  std::lock_guard g(stato_->m);
  return stato_->coda.size();
}

void VelWorker::Stato::Loop(size_t indice) {
  bool appenaLavorato = false;
  for (;;) {
    std::unique_ptr<Lavoro> lavoro;
    // Right after a job, look for the next one for a few microseconds before going to sleep: a
    // burst of small jobs then flows without a wake-up per job.
    if (appenaLavorato) {
      const auto fine = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (lunghezza.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < fine)
        std::this_thread::yield();
    }
    {
      std::unique_lock lk(m);
      while (!chiuso && coda.empty()) {
        ++dormienti;
        segnale.wait(lk);
        --dormienti;
        if (risvegli > 0) --risvegli;
      }
      // Once closed, the queue was emptied by Dispose: a busy loop ends after its current job.
      if (chiuso) break;
      // The queue holds unique_ptrs, and top() is const: move out through a const_cast, which is
      // safe because the element is popped right after.
      lavoro = std::move(const_cast<std::unique_ptr<Lavoro>&>(coda.top()));
      coda.pop();
      lunghezza.store(coda.size(), std::memory_order_relaxed);
    }
    EseguiUno(std::move(lavoro));
    appenaLavorato = true;
  }
  {
    std::lock_guard g(m);
    finiti[indice] = true;
    --vivi;
  }
  fineLoop.notify_all();
}

void VelWorker::Stato::EseguiUno(std::unique_ptr<Lavoro> lavoro) {
  if (lavoro->token.stop_requested()) {
    lavoro->Annulla();
    return;
  }
  const bool misurato = lavoro->priorita < 2;
  const auto inizio = orologio->Monotono();
  if (misurato) {
    double attesa = Millisecondi(inizio - lavoro->inCoda);
    if (attesa > kSogliaAttesaMs) {
      size_t inCoda;
      {
        std::lock_guard g(m);
        inCoda = coda.size();
      }
      Scrivi("lavoro " + NomeDi(*lavoro) + " (" + std::to_string(lavoro->priorita) +
             ") rimasto in coda " + Ms(attesa) + " ms, ancora in coda " + std::to_string(inCoda));
    }
  }
  bool riuscito = lavoro->Esegui();
  if (misurato && riuscito) {
    double durata = Millisecondi(orologio->Monotono() - inizio);
    if (durata > kSogliaDurataMs)
      Scrivi("lavoro " + NomeDi(*lavoro) + " (" + std::to_string(lavoro->priorita) + ") durato " +
             Ms(durata) + " ms");
  }
}

void VelWorker::Dispose() {
  std::lock_guard chiusura(chiusura_);
  if (disposto_) return;
  disposto_ = true;

  std::vector<std::unique_ptr<Lavoro>> rimasti;
  {
    std::lock_guard g(stato_->m);
    stato_->chiuso = true;
    while (!stato_->coda.empty()) {
      rimasti.push_back(std::move(const_cast<std::unique_ptr<Lavoro>&>(stato_->coda.top())));
      stato_->coda.pop();
    }
    stato_->lunghezza.store(0, std::memory_order_relaxed);
  }
  stato_->segnale.notify_all();
  // A caller waiting on a job that will never run would otherwise wait for ever.
  for (auto& l : rimasti) l->Annulla();
  rimasti.clear();

  // Called from inside a job, the calling loop cannot end before this returns: do not wait for it.
  const auto io = std::this_thread::get_id();
  const int propri = static_cast<int>(
      std::count_if(fili_.begin(), fili_.end(), [&](const std::thread& t) { return t.get_id() == io; }));
  std::vector<bool> finiti;
  {
    std::unique_lock lk(stato_->m);
    stato_->fineLoop.wait_for(lk, attesaChiusura_, [&] { return stato_->vivi <= propri; });
    finiti = stato_->finiti;
  }
  for (size_t i = 0; i < fili_.size(); ++i) {
    if (finiti[i] && fili_[i].get_id() != io)
      fili_[i].join();
    else
      fili_[i].detach();
  }
  fili_.clear();
}
