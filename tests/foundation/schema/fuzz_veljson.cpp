// Fuzz target of the strict JSON reader (dictionary: tests/fuzz/corpus/veljson.dict): any input either reads or fails with VelJsonErrore; a value
// that reads is written and read back to the same value and the same text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/schema/VelJson.h"
#include "foundation/schema/VelRecordImpostazioni.h"

namespace {
struct Prova {
  std::string Testo;
  std::optional<std::string> Nome;
  int32_t N = 0;
  int64_t L = 0;
  double D = 0;
  bool B = false;
  std::optional<int32_t> IO;
  WDataOra Data;
  std::optional<WDataOraOffset> Off;
  VelTema Tema = VelTema::Automatico;
  std::vector<std::string> Lista;
  VelMappa<std::string> Mappa;
  std::vector<VelRegola> Regole;
  std::vector<VelEtichetta> Etichette;
};
}  // namespace

template <>
struct VelDescrizione<Prova> {
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Testo", &Prova::Testo), VelCampo("Nome", &Prova::Nome), VelCampo("N", &Prova::N),
      VelCampo("L", &Prova::L), VelCampo("D", &Prova::D), VelCampo("B", &Prova::B), VelCampo("IO", &Prova::IO),
      VelCampo("Data", &Prova::Data), VelCampo("Off", &Prova::Off), VelCampo("Tema", &Prova::Tema),
      VelCampo("Lista", &Prova::Lista), VelCampo("Mappa", &Prova::Mappa), VelCampo("Regole", &Prova::Regole),
      VelCampo("Etichette", &Prova::Etichette));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view testo(reinterpret_cast<const char*>(data), size);
  std::optional<Prova> p;
  try {
    p = VelJson::Leggi<Prova>(testo);
  } catch (const VelJsonErrore&) {
    return 0;
  }
  if (!p) return 0;
  std::string scritto = VelJson::Scrivi(*p);
  auto di_nuovo = VelJson::Leggi<Prova>(scritto);
  if (!di_nuovo || VelJson::Scrivi(*di_nuovo) != scritto) std::abort();
  // The skipping path of the reader over the same bytes.
  try {
    VelJsonLettore r(testo);
    r.Salta();
    r.Termina();
  } catch (const VelJsonErrore&) {
  }
  return 0;
}
