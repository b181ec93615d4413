// Fuzz target: the text work of replies and templates on outside input: a received message quoted
// and forwarded, its subject prefixed, an address checked, a template filled with typed
// recipients. Whatever the input, nothing fails, the attribution stays one line without control
// characters, the quote's lines all begin with ">", and the output stays proportional to the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/posta/VelPosta.h"
#include "mail/model/WMailMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view testo(reinterpret_cast<const char*>(dati), n);
  const WMailMessage m = WMailMessage::Analizza(testo);
  const std::string citazione = VelPosta::Citazione(m);
  const size_t primo = citazione.find('\n');
  if (primo == std::string::npos) std::abort();
  // The attribution is one line of text: nothing the sender's name holds breaks or colours it.
  for (size_t i = 0; i < primo; ++i)
    if (static_cast<unsigned char>(citazione[i]) < 0x20 || citazione[i] == 0x7F) std::abort();
  for (size_t p = primo + 1; p < citazione.size(); p = citazione.find('\n', p) + 1)
    if (citazione[p] != '>') std::abort();
  const std::string oggetto = VelPosta::ConPrefisso("Re: ", m.Oggetto);
  if (oggetto.size() > m.Oggetto.size() + 4) std::abort();
  (void)VelPosta::ConPrefisso("Fwd: ", testo);
  (void)VelPosta::IndirizzoValido(testo);
  const std::string nome = VelModelli::PrimoNome(testo);
  const std::string compilato =
      VelModelli::Compila(testo.substr(0, 4096), testo, testo.substr(0, 64), WDataOra::Locale(638'000'000'000'000'000));
  (void)nome;
  (void)compilato;
  return 0;
}
