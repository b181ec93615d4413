// Mbox reading speed on a generated multi-gigabyte file, with the peak memory it needs, beside two
// references on the same file: plain read(2) in 1 MiB blocks (the ceiling) and GMime's mbox parser.
//
// Run: build/<dir>/bench/mail/model/bench_mail_model_mbox [gigabytes, default 2]
// The file is written to $TMPDIR (or /tmp) and removed at the end.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#ifdef VEL_CON_GMIME
#include <gmime/gmime.h>
#endif

#include "mail/model/WMbox.h"
#include "bench/support/Misure.h"

namespace {

using Orologio = std::chrono::steady_clock;

// Messages from 1 KiB to 64 KiB with a few of 2 MiB, bodies with lines that need quoting.
uint64_t Genera(const std::string& percorso, uint64_t byte, uint64_t& messaggi) {
  FILE* f = std::fopen(percorso.c_str(), "wb");
  if (!f) std::abort();
  // The larger buffer has to be set before the first write to the stream. It gathers many small
  // messages into writes of about 1 MiB.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  static const std::string kCitata(">From una riga citata\n"), kVuota("\n");
  // The fixed seed repeats the same sequence of sizes and lines on each run of a build, so figures
  // of two runs with the same size can be compared.
  std::mt19937_64 g(42);
  std::string riga;
  uint64_t scritti = 0;
  messaggi = 0;
  // The size is tested only between messages, so the last one is written whole and the file ends
  // at or a little past the requested size. A request of 0 bytes writes no message.
  while (scritti < byte) {
    std::string m = "From mittente" + std::to_string(messaggi) + "@esempio.it Mon Jan  1 00:00:00 2024\n";
    m += "From: Mittente <mittente@esempio.it>\nTo: dest@esempio.it\nSubject: messaggio " + std::to_string(messaggi) +
         "\nMessage-ID: <" + std::to_string(messaggi) + "@esempio.it>\n\n";
    // About one message in 100 gets a 2 MiB body. The others get 1024 + (0 to 64511), that is 1024
    // to 65535 bytes.
    const uint64_t corpo = (g() % 100 == 0) ? (2u << 20) : 1024 + g() % (63 * 1024);
    uint64_t fatto = 0;
    while (fatto < corpo) {
      // About one line in 40 is the quoted one, one in 40 is empty, and the rest are 20 to 77
      // equal letters plus a newline. The last line may carry the body up to 77 bytes past corpo.
      switch (g() % 40) {
        case 0: riga = kCitata; break;
        case 1: riga = kVuota; break;
        // Only lowercase letters are used, so no body line can begin with "From " and pass for a
        // separator. This keeps messaggi the exact count a reader must find.
        default: riga.assign(20 + g() % 58, static_cast<char>('a' + g() % 26)); riga += '\n';
      }
      m += riga;
      fatto += riga.size();
    }
    // The empty line closes the message before the next "From " separator.
    m += '\n';
    std::fwrite(m.data(), 1, m.size(), f);
    scritti += m.size();
    ++messaggi;
  }
  // Closing flushes the buffered tail, which the readers need in order to see the whole file.
  std::fclose(f);
  return scritti;
}

void Riga(const char* nome, uint64_t byte, double secondi, uint64_t messaggi) {
  std::printf("%-28s %8.1f MB/s  %7.2f s  %9llu messages  peak RSS %ld MiB\n", nome, byte / 1e6 / secondi, secondi,
              static_cast<unsigned long long>(messaggi), velbench::PiccoMiB());
}

}  // namespace

int main(int argc, char** argv) {
  const double gb = argc > 1 ? std::atof(argv[1]) : 2.0;
  // A TMPDIR that is set but empty counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  const std::string percorso = std::string(tmp && *tmp ? tmp : "/tmp") + "/velastro-bench-" + std::to_string(getpid()) + ".mbox";
  uint64_t attesi = 0;
  const uint64_t byte = Genera(percorso, static_cast<uint64_t>(gb * (1ull << 30)), attesi);
  std::printf("mbox of %.2f GiB, %llu messages (the file is likely in the page cache)\n", byte / double(1ull << 30),
              static_cast<unsigned long long>(attesi));

  {
    // The clock starts before the reader is built, so opening the file is part of the figure.
    auto t0 = Orologio::now();
    WMboxReader r(WMboxFlusso::File(percorso));
    uint64_t n = 0, dati = 0;
    for (const auto& m : r.Messaggi()) {
      ++n;
      dati += m.Dati.size();
    }
    const double s = std::chrono::duration<double>(Orologio::now() - t0).count();
    Riga("WMboxReader", byte, s, n);
    // A wrong count, or messages with no data at all, prints a warning but neither stops the run
    // nor changes the exit code.
    if (n != attesi || dati == 0) std::printf("  MISMATCH: expected %llu messages\n", static_cast<unsigned long long>(attesi));
  }
  {
    auto t0 = Orologio::now();
    const int fd = ::open(percorso.c_str(), O_RDONLY);
    std::string b(1 << 20, '\0');
    uint64_t tot = 0;
    // Both end of file (0) and an error (-1) end the loop. The rate is worked out from tot, the
    // bytes really read.
    for (ssize_t k; (k = ::read(fd, b.data(), b.size())) > 0;) tot += static_cast<uint64_t>(k);
    ::close(fd);
    Riga("read(2), 1 MiB blocks", tot, std::chrono::duration<double>(Orologio::now() - t0).count(), 0);
  }
#ifdef VEL_CON_GMIME
  {
    g_mime_init();
    // Started after g_mime_init, so the library's setup is not charged to the parser.
    auto t0 = Orologio::now();
    GMimeStream* s = g_mime_stream_fs_open(percorso.c_str(), O_RDONLY, 0, nullptr);
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    // Must be set before the first message is built: by default the parser takes the stream as one
    // single message and does not split at "From " lines.
    g_mime_parser_set_format(p, GMIME_FORMAT_MBOX);
    uint64_t n = 0;
    while (!g_mime_parser_eos(p)) {
      GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
      if (!m) break;
      ++n;
      g_object_unref(m);
    }
    g_object_unref(p);
    // The parser holds its own reference to the stream, so the one from the open call is released
    // separately.
    g_object_unref(s);
    Riga("GMime parser (mbox mode)", byte, std::chrono::duration<double>(Orologio::now() - t0).count(), n);
    g_mime_shutdown();
  }
#endif
  std::filesystem::remove(percorso);
  return 0;
}
