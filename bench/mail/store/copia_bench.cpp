// The store's own copy of a sent message, saved with the UID the server gave it, in a Sent folder of
// many messages: SalvaCopiaConUid looks for a record of the folder with that UID and Message-ID
// under the store's lock before it writes its own. Side by side in the same run with Salva of the
// same message without a UID (no look-up), and the longest wait of a flag change made from another
// thread meanwhile (how long the store keeps its lock).
//   bench_mail_copia [messages=20000] [folder]
// Measured right after the folder was stored (its records read back from the log) and again after
// the store was opened anew (its records in the snapshot).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Comandi.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

double Ms(Orologio::time_point a, Orologio::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string Messaggio(int i) {
  std::string m = "From: Io <io@esempio.it>\r\nTo: Persona " + std::to_string(i % 300) + " <p" +
                  std::to_string(i % 300) + "@esempio.it>\r\nSubject: risposta numero " + std::to_string(i) +
                  "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + std::to_string(i) +
                  ".inviata@esempio.it>\r\n\r\n";
  for (int r = 0; r < 20; ++r) m += "una riga del testo della mail inviata, numero " + std::to_string(r) + "\r\n";
  return m;
}

// Runs `salva` `volte` times while another thread changes a flag in a loop; the median time of a
// save and the longest wait of a flag change.
std::pair<double, double> Misura(WMailStore& s, int32_t altro, int volte, const std::function<void(int)>& salva) {
  std::atomic<bool> fine{false};
  std::atomic<int64_t> attesaMassimaNs{0};
  std::thread t([&] {
    bool letto = false;
    while (!fine) {
      const auto t0 = Orologio::now();
      s.ImpostaFlag(altro, (letto = !letto) ? WMailFlags::Letto : WMailFlags::Nessuno);
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - t0).count();
      if (ns > attesaMassimaNs) attesaMassimaNs = ns;
      std::this_thread::yield();
    }
  });
  std::vector<double> tempi;
  for (int k = 0; k < volte; ++k) {
    const auto t0 = Orologio::now();
    salva(k);
    tempi.push_back(Ms(t0, Orologio::now()));
  }
  fine = true;
  t.join();
  return {velbench::Mediana(tempi), attesaMassimaNs / 1e6};
}

void Confronta(WMailStore& s, const char* quando, int n, int& prossimo) {
  const int32_t altro = s.Tabella().Id().front();
  constexpr int kVolte = 40;
  const auto [senza, attesaSenza] = Misura(s, altro, kVolte, [&](int) {
    const int i = ++prossimo;
    s.Salva("Acc", {"Sent"}, Messaggio(i), 0, WMailFlags::Letto, true);
  });
  const auto [con, attesaCon] = Misura(s, altro, kVolte, [&](int) {
    const int i = ++prossimo;
    s.SalvaCopiaConUid("Acc", {"Sent"}, Messaggio(i), static_cast<uint32_t>(i), WMailFlags::Letto, true);
  });
  std::printf("%s, Sent of %d messages: Salva without a UID %.3f ms, SalvaCopiaConUid %.3f ms (median of %d); "
              "a flag change meanwhile waited at most %.3f ms and %.3f ms\n",
              quando, n, senza, con, kVolte, attesaSenza, attesaCon);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vel-bench-copia";
  fs::remove_all(dir);
  const fs::path radice = dir / "archivio";
  int prossimo = 0;
  {
    WMailStore s(radice);
    const auto t0 = Orologio::now();
    std::vector<std::string> byte;
    std::vector<WMailDaSalvare> lotto;
    while (prossimo < n) {
      byte.clear();
      lotto.clear();
      for (int k = 0; k < 500 && prossimo < n; ++k) byte.push_back(Messaggio(++prossimo));
      for (size_t k = 0; k < byte.size(); ++k)
        lotto.push_back(WMailDaSalvare{byte[k], static_cast<uint32_t>(prossimo - byte.size() + k + 1), WMailFlags::Letto, {}});
      s.SalvaLotto("Acc", {"Sent"}, lotto, false);
    }
    std::printf("Sent: %d messages stored with their UIDs in %.2f s\n", n, Ms(t0, Orologio::now()) / 1000);
    Confronta(s, "same session", n, prossimo);
  }
  {
    WMailStore s(radice);
    Confronta(s, "store opened anew", n, prossimo);
  }
  fs::remove_all(dir);
  return 0;
}
