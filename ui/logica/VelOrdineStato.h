#pragma once
// The order of the status line's texts. The window writes its own texts (the answer to what the
// user did) at once; the engine's and the calendar's texts come from other threads through the
// update batcher, whose flush runs at low priority, after the events already queued. A text
// reported before the window's latest own text would otherwise be shown after it and hide it for
// good (a fetch's progress line burying "Regole applicate: …"). A reported text carries the mark
// of the window's own writes at the time it was reported, and is shown only if the window wrote
// nothing since.

#include <atomic>
#include <cstdint>
#include <memory>

class VelOrdineStato {
 public:
  // The mark of a text reported now, from any thread.
  class Marca {
   public:
    // True while the window has written no text of its own since the mark was taken.
    bool Attuale() const { return scritture_ && scritture_->load(std::memory_order_acquire) == visto_; }

   private:
    friend class VelOrdineStato;
    Marca(std::shared_ptr<const std::atomic<uint64_t>> scritture, uint64_t visto)
        : scritture_(std::move(scritture)), visto_(visto) {}
    std::shared_ptr<const std::atomic<uint64_t>> scritture_;
    uint64_t visto_ = 0;
  };

  // The window wrote a text of its own (interface thread).
  void Scritto() { scritture_->fetch_add(1, std::memory_order_acq_rel); }
  // From any thread, while the reporter holds a copy of this object or the window lives.
  Marca Adesso() const { return Marca(scritture_, scritture_->load(std::memory_order_acquire)); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> scritture_ = std::make_shared<std::atomic<uint64_t>>(0);
};
