// Fuzz target: the mbox splitter, whole and in small reads, with a small message limit so that the
// oversize path is reached too. Both readings must agree.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail/model/WMbox.h"

namespace {

class APezzi : public WMboxFlusso {
 public:
  APezzi(const uint8_t* d, size_t n, size_t passo) : d_(d), n_(n), passo_(passo) {}
  size_t Leggi(char* dove, size_t n) override {
    const size_t k = std::min({n, passo_, n_ - p_});
    if (k > 0) std::memcpy(dove, d_ + p_, k);
    p_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_, passo_, p_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WMboxReader a(WMboxFlusso::Memoria(std::string(reinterpret_cast<const char*>(data), size)));
  WMboxReader b(std::make_unique<APezzi>(data, size, 1 + size % 7));
  a.Limite = b.Limite = 256;
  std::vector<WMboxMessaggio> tutti;
  int64_t ripresa = -1;
  for (;;) {
    auto x = a.Prossimo();
    auto y = b.Prossimo();
    if (x.has_value() != y.has_value() || (x && !(*x == *y))) std::abort();
    if (!x) break;
    if (x->Posizione < 0 || static_cast<size_t>(x->Posizione) >= size) std::abort();
    tutti.push_back(std::move(*x));
    if (tutti.size() == 1) ripresa = a.Consumati();
  }
  if (a.Scartati() != b.Scartati() || a.Consumati() != static_cast<int64_t>(size)) std::abort();
  // Resuming where the reader stood after the first message gives exactly the rest.
  if (ripresa > 0) {
    WMboxReader c(WMboxFlusso::Memoria(std::string(reinterpret_cast<const char*>(data), size)), ripresa);
    c.Limite = 256;
    size_t i = 1;
    for (auto z = c.Prossimo(); z; z = c.Prossimo(), ++i)
      if (i >= tutti.size() || !(*z == tutti[i])) std::abort();
    if (i != tutti.size()) std::abort();
  }
  return 0;
}
