// Downloads a large update package from Python's HTTP file server on loopback and prints the time
// and the peak memory, beside the curl tool fetching the same file in the same run. Memory must stay
// flat whatever the package's size: the package streams through one buffer into the file and the hash.
//   bench_aggiornamento_scarica [MiB=512] [folder]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/Misure.h"
#include "net/aggiornamenti/WAggiornamento.h"
#include "net/http/WHttp.h"

namespace benchscarica {

// Binding with the port left at 0 makes the kernel pick a free one, which getsockname then reads
// back. The socket is closed before returning so that the Python server can bind the same number.
int PortaLibera() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// A completed TCP connection counts as ready; no HTTP request is sent.
bool Risponde(int porta) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(porta));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace benchscarica

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vel-bench-scarica";
  fs::create_directories(dir / "sito");
  const fs::path pacchetto = dir / "sito" / "pacchetto.tar.gz";
  // A package left by an earlier run is reused when its size matches: 512 MiB is 512 << 20 =
  // 536,870,912 bytes. Only the size is compared, so after changing the fill pattern the old file
  // must be deleted.
  if (!fs::exists(pacchetto) || fs::file_size(pacchetto) != uint64_t(mib) << 20) {
    std::ofstream out(pacchetto, std::ios::binary | std::ios::trunc);
    std::string blocco(1 << 20, '\0');
    for (long i = 0; i < mib; ++i) {
      // The block index shifts the pattern by one, so neighbouring blocks differ: block 0 starts
      // 0, 131, 11 and block 1 starts 1, 132, 12.
      for (size_t j = 0; j < blocco.size(); ++j) blocco[j] = char((j * 131 + size_t(i)) % 251);
      out.write(blocco.data(), std::streamsize(blocco.size()));
    }
  }
  const std::string sha = WAggiornamento::Sha256(pacchetto);
  const int porta = benchscarica::PortaLibera();
  pid_t server = fork();
  if (server == 0) {
    std::string p = std::to_string(porta), d = (dir / "sito").string();
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execl("/usr/bin/python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory",
          d.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit ends the child without flushing stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // Polls until the server accepts, with at most 300 pauses of 50 ms, about 15 seconds.
  for (int i = 0; i < 300 && !benchscarica::Risponde(porta); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string url = "http://127.0.0.1:" + std::to_string(porta) + "/pacchetto.tar.gz";

  auto t0 = std::chrono::steady_clock::now();
  // curl runs as a separate process, so its memory stays out of this one's peak, and system
  // returns only once it has ended.
  std::system(("curl -s -o /dev/null '" + url + "'").c_str());
  double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // Taken after the package was hashed, so the figure printed beside it shows what the download
  // adds.
  long prima = velbench::PiccoMiB();
  WHttp http;
  WPacchettoAggiornamento p{"linux-x64", url, sha, int64_t(mib) << 20};
  t0 = std::chrono::steady_clock::now();
  WAggiornamento::ScaricaAsync(http, p, dir / "scaricato.tar.gz");
  double nostro = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("package %ld MiB over loopback\n", mib);
  std::printf("ScaricaAsync (download + SHA-256 + fsync): %.2f s, %.0f MiB/s, peak %ld MiB (%ld MiB before)\n", nostro,
              double(mib) / nostro, velbench::PiccoMiB(), prima);
  std::printf("curl -o /dev/null: %.2f s, %.0f MiB/s\n", peer, double(mib) / peer);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // Only the downloaded copy goes; the generated package stays for the next run.
  fs::remove(dir / "scaricato.tar.gz");
  return 0;
}
