#pragma once
// The fuzz input as a server's stream, handed out in small pieces so that replies straddle reads:
// each piece holds `pezzo` bytes, plus the position modulo `passo` when `passo` is not zero (pieces
// of changing sizes). Whatever the client writes is dropped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/conn/WConnessione.h"

class FlussoFuzz : public WFlusso {
 public:
  FlussoFuzz(const uint8_t* d, size_t n, size_t pezzo, size_t passo = 0)
      : d_(d), n_(n), pezzo_(pezzo), passo_(passo) {}
  size_t Leggi(std::span<uint8_t> buf, std::stop_token) override {
    const size_t k = std::min({buf.size(), n_ - pos_, pezzo_ + (passo_ ? pos_ % passo_ : 0)});
    if (k) std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  void Scrivi(std::span<const uint8_t>, std::stop_token) override {}
  void ImpostaScadenza(std::optional<WIstante>) override {}
  bool Finito() const { return pos_ >= n_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pezzo_;
  size_t passo_;
  size_t pos_ = 0;
};
