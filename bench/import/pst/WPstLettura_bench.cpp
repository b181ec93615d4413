// Reading a large generated Outlook data file: opening (both B-trees), the folder walk, and every
// message read with its recipients and attachments and converted to MIME, with the peak memory it
// needs; beside readpst (pst-utils) converting the same file to mbox files.
//
// Run: build/<dir>/bench/import/pst/bench_import_pst [megabytes, default 1024]
// The file is written to $TMPDIR (or /tmp) by a child process and removed at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/Comandi.h"
#include "bench/support/Misure.h"
#include "import/pst/WPstEml.h"
#include "tests/import/pst/PstScrittore.h"

namespace {

// Twenty folders of messages with 2 to 40 KiB bodies, a recipient or three, and one message in
// eight with an attachment of 16 KiB to 1 MiB.
void Genera(const std::string& percorso, uint64_t megabyte) {
  std::mt19937 caso(42);
  std::vector<pstscrittore::Cartella> cartelle;
  uint64_t byte = 0;
  const uint64_t obiettivo = megabyte << 20;
  const std::string parole = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  for (int f = 0; f < 20; ++f) cartelle.emplace_back("Cartella " + std::to_string(f));
  for (int n = 0; byte < obiettivo; ++n) {
    pstscrittore::Messaggio m;
    m.Oggetto = "Messaggio numero " + std::to_string(n);
    m.MittenteNome = "Mittente " + std::to_string(n % 97);
    m.MittenteIndirizzo = "mittente" + std::to_string(n % 97) + "@example.org";
    const size_t corpo = 2048 + caso() % (38 * 1024);
    while (m.Corpo.size() < corpo) m.Corpo += parole;
    for (int d = 0; d < 1 + n % 3; ++d)
      m.Destinatari.push_back({"Destinatario " + std::to_string(d), "d" + std::to_string(d) + "@example.org", 1 + d % 3});
    if (n % 8 == 0) {
      pstscrittore::Byte dati(16384 + caso() % (1 << 20));
      for (auto& b : dati) b = static_cast<uint8_t>(caso());
      m.Allegati.push_back({"allegato" + std::to_string(n) + ".bin", std::move(dati)});
      byte += m.Allegati.back().Dati.size();
    }
    byte += m.Corpo.size() * 2 + 600;
    cartelle[size_t(n % 20)].Messaggi.push_back(std::move(m));
  }
  pstscrittore::Opzioni o;
  o.Codifica = 1;
  pstscrittore::Salva(percorso, pstscrittore::Scrivi(cartelle, o));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("bench_pst_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "grande.pst").string();

  // The writer keeps the whole file in memory: it runs in a child so that its memory is not ours.
  const pid_t figlio = fork();
  if (figlio == 0) {
    Genera(file, mb);
    _exit(0);
  }
  int st = 0;
  waitpid(figlio, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "generazione non riuscita\n");
    return 1;
  }
  const double dimensione = double(std::filesystem::file_size(file)) / (1 << 20);
  std::printf("file: %.0f MiB\n", dimensione);

  const double t0 = velbench::Adesso();
  WPstReader r(std::make_unique<WPstFile>(file));
  const double tApertura = velbench::Adesso() - t0;
  auto radice = r.Cartelle();
  const WPstCartella* utente = r.CartellaUtente(*radice);
  uint64_t messaggi = 0, byteEml = 0;
  for (const WPstCartella* c : utente->Tutte()) {
    for (uint32_t id : r.Messaggi(*c)) {
      auto m = r.Messaggio(id);
      byteEml += WPstEml::Eml(*m).size();
      ++messaggi;
    }
  }
  const double tTotale = velbench::Adesso() - t0;
  std::printf("lettore: apertura %.3f s, %llu messaggi letti e convertiti in %.2f s (%.0f msg/s, %.1f MiB/s di file), "
              "MIME %.0f MiB, picco %ld MiB\n",
              tApertura, static_cast<unsigned long long>(messaggi), tTotale, double(messaggi) / tTotale,
              dimensione / tTotale, double(byteEml) / (1 << 20), velbench::PiccoMiB());

  // The same walk reading only, without the conversion.
  const double t1 = velbench::Adesso();
  {
    WPstReader sola(std::make_unique<WPstFile>(file));
    auto rad = sola.Cartelle();
    for (const WPstCartella* c : sola.CartellaUtente(*rad)->Tutte())
      for (uint32_t id : sola.Messaggi(*c)) (void)sola.Messaggio(id);
  }
  const double tLettura = velbench::Adesso() - t1;
  std::printf("solo lettura (senza conversione): %.2f s\n", tLettura);

  // readpst in one process ("-j 0"), like the reader, and with its default parallel jobs.
  const char* const scelte[] = {"0", nullptr};
  for (const char* lavori : scelte) {
    std::filesystem::remove_all(dir / "readpst");
    std::filesystem::create_directories(dir / "readpst");
    std::vector<std::string> comando{"readpst", "-q", "-o", (dir / "readpst").string()};
    if (lavori) comando.insert(comando.begin() + 1, {"-j", lavori});
    comando.push_back(file);
    const auto [tPeer, piccoPeer] = velbench::TempoEPiccoComando(comando, true);
    if (tPeer < 0) {
      std::printf("readpst: non disponibile o non riuscito\n");
      break;
    }
    std::printf("readpst%s: %.2f s (%.0f msg/s), picco %ld MiB; tempo lettore+conversione/readpst %.2f, "
                "solo lettura/readpst %.2f\n",
                lavori ? " -j 0" : " (lavori paralleli)", tPeer, double(messaggi) / tPeer, piccoPeer / 1024,
                tTotale / tPeer, tLettura / tPeer);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
