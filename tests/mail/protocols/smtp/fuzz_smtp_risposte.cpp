/*
 * Feeds arbitrary bytes to the SMTP reply reader and to dot-stuffing; a WErrore from the reader is
 * an accepted outcome, other exceptions are not.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mail/protocols/smtp/WSmtpClient.h"
#include "tests/fuzz/FlussoFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FlussoFuzz f(data, size, 7);
  WSmtpLettore l(f, 4096);
  try {
    for (int i = 0; i < 64; ++i) (void)l.Leggi({});
  } catch (const WErrore&) {
  }
  (void)WSmtpClient::DotStuffing(std::span(data, size));
  return 0;
}
