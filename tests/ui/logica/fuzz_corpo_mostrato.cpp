// Fuzz target: a reply's or a forward's text (a sender's words quoted in it) as the compose window
// shows it, and back as it is saved: what the editor saves is what came in, byte for byte (but for
// isolation marks of its own, which the editor never keeps).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/logica/VelComposizioneRegole.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view testo(reinterpret_cast<const char*>(data), size);
  const std::string mostrato = VelComposizioneRegole::CorpoMostrato(testo);
  if (VelComposizioneRegole::CorpoVero(mostrato) != VelComposizioneRegole::CorpoVero(testo)) std::abort();
  return 0;
}
