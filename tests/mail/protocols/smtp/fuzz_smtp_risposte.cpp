#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mail/protocols/smtp/WSmtpClient.h"

namespace {
// The fuzz input as a stream, handed out in small pieces so that replies straddle reads.
class Flusso : public WFlusso {
 public:
  Flusso(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  size_t Leggi(std::span<uint8_t> buf, std::stop_token) override {
    size_t k = std::min({buf.size(), n_ - pos_, size_t{7}});
    if (k) std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  void Scrivi(std::span<const uint8_t>, std::stop_token) override {}
  void ImpostaScadenza(std::optional<WIstante>) override {}

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Flusso f(data, size);
  WSmtpLettore l(f, 4096);
  try {
    for (int i = 0; i < 64; ++i) (void)l.Leggi({});
  } catch (const WErrore&) {
  }
  (void)WSmtpClient::DotStuffing(std::span(data, size));
  return 0;
}
