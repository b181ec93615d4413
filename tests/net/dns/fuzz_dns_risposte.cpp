#include <cstddef>
#include <cstdint>
#include <span>

#include "net/dns/WDns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  // Answer the reply as if it were for a question it echoes itself: the first question, rebuilt.
  static const std::vector<uint8_t> domande[] = {
      WDns::Domanda("example.test", WDns::TipoMx, 0x1234),
      WDns::Domanda("_imaps._tcp.example.test", WDns::TipoSrv, 0x1234),
      WDns::Domanda("example.test", WDns::TipoTxt, 0x1234),
  };
  for (const auto& d : domande) {
    if (auto v = WDns::Risposte(msg, d)) {
      (void)WDns::EstraiMx(msg, *v);
      (void)WDns::EstraiSrv(msg, *v);
      (void)WDns::EstraiTxt(msg, *v);
      (void)WDns::EstraiCname(msg, *v);
    }
  }
  size_t p = 0;
  (void)WDns::Nome(msg, p);
  return 0;
}
