// Writing and reading a list document of contact-like records with the serialisation context, at
// growing sizes: the time per record must stay flat (doubling the records at most doubles the time).
// The same documents are also written to $VELASTRO_BENCH_DIR (when set) so that another JSON reader
// can be timed on identical bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "foundation/schema/VelJson.h"

namespace {

struct Contatto {
  std::string Nome;
  std::string Organizzazione;
  std::vector<std::string> Email;
  std::vector<std::string> Telefoni;
  std::string Note;
  bool Raccolto = false;
  std::optional<std::string> Rubrica;
  int64_t Ultimo = 0;
  WDataOra Modificato;
};

}  // namespace

// This sits at global scope because a specialisation must be declared in a namespace enclosing its
// template, so the unnamed namespace is closed before it and reopened after. A field added to
// Contatto needs its entry in this tuple too.
template <>
struct VelDescrizione<Contatto> {
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Nome", &Contatto::Nome), VelCampo("Organizzazione", &Contatto::Organizzazione),
      VelCampo("Email", &Contatto::Email), VelCampo("Telefoni", &Contatto::Telefoni), VelCampo("Note", &Contatto::Note),
      VelCampo("Raccolto", &Contatto::Raccolto), VelCampo("Rubrica", &Contatto::Rubrica),
      VelCampo("Ultimo", &Contatto::Ultimo), VelCampo("Modificato", &Contatto::Modificato));
};

namespace {

// The fixed seed makes every run produce the same records. The order of the g() calls is part of
// that: adding or moving one changes the values of all later records.
std::vector<Contatto> Contatti(size_t n) {
  std::mt19937 g(7);
  std::vector<Contatto> v(n);
  for (size_t i = 0; i < n; ++i) {
    auto& c = v[i];
    c.Nome = "Persona " + std::to_string(i) + " Citt\xC3\xA0";
    c.Organizzazione = i % 3 ? "Ditta & figli <srl>" : "";
    c.Email = {"persona" + std::to_string(i) + "@esempio.it"};
    if (i % 2) c.Email.push_back("altro" + std::to_string(g() % 1000) + "@posta.example");
    // Gives 1000000 to 9999998, so the number has seven digits whatever is drawn.
    c.Telefoni = {"+39 02 " + std::to_string(1000000 + g() % 8999999)};
    c.Note = i % 5 ? "" : "Una nota\ncon due righe e un'apostrofo";
    c.Raccolto = i % 4 == 0;
    // Six records in seven leave the optional unset, so both states are exercised; record 14 gets
    // "rubrica-3".
    if (i % 7 == 0) c.Rubrica = "rubrica-" + std::to_string(i % 11);
    c.Ultimo = static_cast<int64_t>(g());
    // The cast comes first so that the seconds are scaled to ticks in signed 64-bit arithmetic.
    c.Modificato = WDataOra::Utc(TicksEpocaUnix + static_cast<int64_t>(g()) * TicksPerSecondo);
  }
  return v;
}

// Does nothing without the variable. The folder must already exist, since opening the stream
// creates only the file.
void Salva(size_t n, const std::string& testo) {
  const char* dir = std::getenv("VELASTRO_BENCH_DIR");
  if (!dir) return;
  std::ofstream(std::string(dir) + "/contatti-" + std::to_string(n) + ".json", std::ios::binary) << testo;
}

void Scrittura(benchmark::State& s) {
  const auto v = Contatti(static_cast<size_t>(s.range(0)));
  size_t byte = 0;
  for (auto _ : s) {
    std::string t = VelJson::Scrivi(v);
    byte = t.size();
    benchmark::DoNotOptimize(t);
  }
  // Kept after the loop so that neither this extra serialisation nor the disk is timed. The
  // library may call the function several times while it settles the iteration count; the file is
  // then rewritten with the same bytes.
  Salva(v.size(), VelJson::Scrivi(v));
  // Items are records, so a flat time per record shows as a steady items-per-second figure across
  // the sizes.
  s.SetItemsProcessed(s.iterations() * s.range(0));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * byte));
}

void Lettura(benchmark::State& s) {
  const std::string t = VelJson::Scrivi(Contatti(static_cast<size_t>(s.range(0))));
  for (auto _ : s) {
    auto v = VelJson::Leggi<std::vector<Contatto>>(t);
    benchmark::DoNotOptimize(v);
  }
  s.SetItemsProcessed(s.iterations() * s.range(0));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * t.size()));
}

}  // namespace

BENCHMARK(Scrittura)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Lettura)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
