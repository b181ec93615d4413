// The engine's news refresh against INN started on loopback (plain NNTP): a subscribed group far
// behind the server is refreshed once and stores its newest 1,000 articles in the archive (atomic
// writes, each parsed and indexed), in articles per second. The client's own download speed beside
// Python's is bench_groupware_news.
// Usage: bench_engine_posta_news [articles on the server]. Run as root or as "news" (INN).

#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"
#include "tests/peers/Inn.h"

int main(int argc, char** argv) {
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!velpeer::InnProva::Disponibile()) {
    std::fprintf(stderr, "bench_engine_posta_news: INN missing or not runnable by this user\n");
    return 1;
  }
  try {
    velpeer::InnProva inn;
    const std::string gruppo = "local.altro";
    for (int fatti = 0; fatti < quanti; fatti += 2000) inn.Pubblica(gruppo, std::min(2000, quanti - fatti), fatti + 1);
    const long ultimo = inn.Ultimo(gruppo);
    std::printf("INN: %s holds articles 1..%ld\n", gruppo.c_str(), ultimo);

    // The engine: a subscribed group refreshed once stores its newest 1,000 articles.
    const auto dir = std::filesystem::temp_directory_path() / ("bench-news-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "posta" / ".wmail");
    WFileAtomico::ScriviTesto(
        dir / "posta" / ".wmail" / "news.json",
        "[{\"Id\": \"bench0000000\", \"Host\": \"127.0.0.1\", \"Porta\": " + std::to_string(inn.Porta()) +
            ", \"Sicurezza\": \"Nessuna\", \"Gruppi\": [{\"Nome\": \"" + gruppo +
            "\", \"Ultimo\": 1, \"Problema\": null}]}]");
    {
      velbench::SegretiMemoria segreti;
      VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
      const double t0 = velbench::Adesso();
      const double c0 = velbench::CpuSecondi();
      const int32_t salvati = posta.AggiornaNewsAsync(true, {});
      const double t = velbench::Adesso() - t0;
      std::printf("engine refresh: %d articles stored in %.3f s = %.0f articles/s; CPU %.3f s; peak RSS %ld MiB\n",
                  salvati, t, salvati / t, velbench::CpuSecondi() - c0, velbench::PiccoMiB());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_posta_news: %s\n", e.what());
    return 1;
  }
  return 0;
}
