// Fuzz target of List-Unsubscribe reading: any header block gives a result or none, never a failure.

#include <cstddef>
#include <cstdint>

#include "mail/disiscrizione/WMailDisiscrizione.h"
#include "mail/model/WMimeHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  auto d = WMailDisiscrizione::Da(WMimeHeaders::Analizza(dati, n));
  if (d && d->PostUnClic && !d->Collegamento) __builtin_trap();
  return 0;
}
