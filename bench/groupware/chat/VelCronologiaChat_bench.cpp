// Times VelCronologiaChat::Messaggi (the chat view's 500 messages) and a chat row's last message on
// history files of 1 MB, 100 MB and 1 GB: the time must not grow with the file. The bulk of each
// file is a sparse hole of one long line, so the files cost no disk; the last 2,000 lines are real.
//
//   bench_groupware_chat [folder]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/Misure.h"
#include "groupware/chat/VelCronologiaChat.h"

namespace {

using velbench::Adesso;
using velbench::Migliore;

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "velbench-chat";
  std::filesystem::remove_all(base);
  VelCronologiaChat c(base);
  const int64_t inizio = 638000000000000000;
  for (int64_t dimensione : {int64_t(1) << 20, int64_t(100) << 20, int64_t(1) << 30}) {
    std::string conv = "#canale" + std::to_string(dimensione >> 20);
    std::filesystem::create_directories(base / "a1");
    auto file = c.File("a1", conv);
    {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, dimensione) != 0) return 1;
      ::close(fd);
    }
    for (int i = 0; i < 2000; ++i)
      c.Aggiungi("a1", conv, inizio + int64_t(i) * 10000000, "anna", i % 3 == 0,
                 "messaggio numero " + std::to_string(i) + " con un po' di testo intorno", false);
    size_t n = 0;
    double t500 = Migliore(20, [&] { n = c.Messaggi("a1", conv, 500).size(); });
    double t1 = Migliore(20, [&] { (void)c.Messaggi("a1", conv, 1); });
    double t200 = Migliore(20, [&] { (void)c.Contiene("a1", conv, inizio, "anna", "assente"); });
    std::printf("history %5lld MB: Messaggi(500) %.3f ms (%zu), last message %.3f ms, Contiene(200 lines) %.3f ms\n",
                static_cast<long long>(dimensione >> 20), t500 * 1e3, n, t1 * 1e3, t200 * 1e3);
  }
  std::filesystem::remove_all(base);
  return 0;
}
