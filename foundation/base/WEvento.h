#pragma once
// The project's one signal type. Handlers are called on the raising thread, outside any lock, in
// subscription order. Subscribing or unsubscribing from inside a handler (or from another thread
// while the event is being raised) is safe: a raise works on the list as it was when it began.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <class... Args>
class WEvento {
 public:
  using Gestore = std::function<void(Args...)>;
  using Id = uint64_t;

  // Adds a handler; the returned id removes it again.
  Id Iscrivi(Gestore g) {
    std::lock_guard lk(m_);
    auto nuova = std::make_shared<Lista>(lista_ ? *lista_ : Lista{});
    Id id = prossimo_++;
    nuova->emplace_back(id, std::make_shared<const Gestore>(std::move(g)));
    lista_ = std::move(nuova);
    return id;
  }

  // Removes a handler; an unknown id is ignored.
  void Cancella(Id id) {
    std::lock_guard lk(m_);
    if (!lista_) return;
    auto nuova = std::make_shared<Lista>();
    for (const auto& e : *lista_)
      if (e.first != id) nuova->push_back(e);
    lista_ = std::move(nuova);
  }

  void CancellaTutti() {
    std::lock_guard lk(m_);
    lista_.reset();
  }

  // Calls every handler subscribed when the raise begins. A handler's exception propagates and
  // the remaining handlers are not called.
  void Solleva(Args... args) const {
    std::shared_ptr<const Lista> istantanea;
    {
      std::lock_guard lk(m_);
      istantanea = lista_;
    }
    if (!istantanea) return;
    for (const auto& e : *istantanea) (*e.second)(args...);
  }

  size_t Numero() const {
    std::lock_guard lk(m_);
    return lista_ ? lista_->size() : 0;
  }

 private:
  using Lista = std::vector<std::pair<Id, std::shared_ptr<const Gestore>>>;
  mutable std::mutex m_;
  std::shared_ptr<const Lista> lista_;
  Id prossimo_ = 1;
};
