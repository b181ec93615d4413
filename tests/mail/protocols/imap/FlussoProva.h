#pragma once
// An in-memory stream that hands out its bytes in chosen chunk sizes: the same input fed whole and
// one byte at a time must give the same result.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/conn/WConnessione.h"

class FlussoProva : public WFlusso {
 public:
  explicit FlussoProva(std::string dati, size_t pezzo = 0) : dati_(std::move(dati)), pezzo_(pezzo) {}
  size_t Leggi(std::span<uint8_t> buf, std::stop_token st) override {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    size_t n = std::min(buf.size(), dati_.size() - pos_);
    if (pezzo_) n = std::min(n, pezzo_);
    std::memcpy(buf.data(), dati_.data() + pos_, n);
    pos_ += n;
    ++letture;
    return n;
  }
  void Scrivi(std::span<const uint8_t> d, std::stop_token) override {
    scritto.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  void ImpostaScadenza(std::optional<WIstante> s) override {
    if (s) ++rinnovi;
  }
  int letture = 0;
  int rinnovi = 0;
  std::string scritto;

 private:
  std::string dati_;
  size_t pezzo_;
  size_t pos_ = 0;
};
