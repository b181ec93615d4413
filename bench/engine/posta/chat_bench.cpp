// The chat scan over a generated archive.
//   bench_engine_posta_chat [messages=50000] [chat-share-percent=20]
// Builds one profile in a temporary folder whose INBOX holds `messages` messages, of which the given
// share is chat mail (half of it replies without the header, joining through In-Reply-To), spread
// over 500 correspondents and 20 groups, then measures:
//   1. the first scan (every header block read, "chat.cache" written) and the chat rows;
//   2. a scan answered from the cache held in memory;
//   3. a new engine reading "chat.cache" from disk, then its scan;
//   4. the messages of the largest chat.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;
using OrologioChat = std::chrono::steady_clock;

namespace {

// Converts through a floating-point duration, so fractions of a millisecond survive; a cast to
// whole milliseconds would drop them.
double MsChat(OrologioChat::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds message `i` from its number alone, so the same arguments give the same archive on each
// run. With quota 20, each hundred holds 20 chat messages (0-19): the 10 odd ones are replies, 0
// and 10 go to groups, and the other 8 carry only the chat header.
std::string MessaggioChat(int i, int quota) {
  const bool chat = i % 100 < quota;
  // An odd `i` answers `i - 1`, which is even and also below the quota, so the parent is a chat
  // message that carries the header: 13 answers 12.
  const bool risposta = chat && i % 2 == 1 && i > 0;
  const bool gruppo = chat && !risposta && i % 10 == 0;
  const std::string chi = "p" + std::to_string(i % 500) + "@esempio.it";
  std::string m = "From: Persona " + std::to_string(i % 500) + " <" + chi + ">\r\nTo: io@esempio.it\r\nSubject: ";
  // `+` binds tighter than `?:`, so only ordinary mail gets its number in the subject; chat
  // subjects are identical.
  m += chat ? "chat" : "posta " + std::to_string(i);
  // The offsets of 10 keep hour and minute at two digits without padding: 4321 gives 3 Mar, 13:31.
  // Dates repeat and do not rise steadily with `i`.
  m += "\r\nDate: " + std::to_string(1 + (i / 2000) % 28) + " Mar 2024 " + std::to_string(10 + (i / 100) % 10) + ":" +
       std::to_string(10 + i % 50) + ":00 +0100\r\nMessage-ID: <m" + std::to_string(i) + "@esempio.it>\r\n";
  if (chat && !risposta) m += "Chat-Version: 1.0\r\n";
  if (risposta) m += "In-Reply-To: <m" + std::to_string(i - 1) + "@esempio.it>\r\n";
  if (gruppo) m += "Chat-Group-ID: gruppo" + std::to_string(i % 20) + "\r\nChat-Group-Name: Gruppo " + std::to_string(i % 20) + "\r\n";
  m += "\r\nun messaggio breve numero " + std::to_string(i) + "\r\n";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int messaggi = argc > 1 ? std::atoi(argv[1]) : 50'000;
  const int quota = argc > 2 ? std::atoi(argv[2]) : 20;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char modello[] = "/tmp/velchatbench-XXXXXX";
  if (!mkdtemp(modello)) return 1;
  const fs::path dir = modello;
  // Declared outside both blocks because the two engines are given the same secrets.
  velbench::SegretiMemoria segreti;
  double costruzione = 0;
  {
    // The block destroys this engine before the second one opens the same folder.
    VelPosta posta(dir / "accounts.json", dir / "posta", segreti);
    VelAccount a;
    a.Indirizzo = "io@esempio.it";
    a.Nome = "Io";
    a.ServerImap = "imap.esempio.it";
    posta.Salva(a, "pw");
    const auto t0 = OrologioChat::now();
    // Batches of 1000, the last one shorter: 2500 messages give 1000, 1000 and 500. The even size
    // keeps a reply in its parent's batch.
    for (int inizio = 0; inizio < messaggi; inizio += 1000) {
      std::vector<std::string> byte;
      for (int i = inizio; i < std::min(messaggi, inizio + 1000); ++i) byte.push_back(MessaggioChat(i, quota));
      std::vector<WMailDaSalvare> lotto;
      for (const auto& b : byte) lotto.push_back(WMailDaSalvare{b, 0, WMailFlags::Nessuno, {}});
      (void)posta.Archivio().SalvaLotto("io@esempio.it", {"INBOX"}, lotto, false);
    }
    costruzione = MsChat(OrologioChat::now() - t0);

    // Must be the first scan of this engine; the timings below rely on the cache it leaves.
    auto t = OrologioChat::now();
    const auto perChiave = posta.MessaggiPerChat({});
    const double primaScansione = MsChat(OrologioChat::now() - t);
    t = OrologioChat::now();
    const auto righe = posta.Chat({});
    const double righeMs = MsChat(OrologioChat::now() - t);
    t = OrologioChat::now();
    (void)posta.MessaggiPerChat({});
    const double daCache = MsChat(OrologioChat::now() - t);
    std::string piuGrande;
    size_t n = 0;
    // On a tie the first chat met wins; with no chats the key stays empty.
    for (const auto& [k, v] : perChiave)
      if (v.size() > n) {
        n = v.size();
        piuGrande = k;
      }
    t = OrologioChat::now();
    const auto lista = posta.MessaggiChat(piuGrande, {});
    const double messaggiMs = MsChat(OrologioChat::now() - t);
    std::printf("archivio: %d mail (%d%% chat) in %.0f ms\n", messaggi, quota, costruzione);
    std::printf("prima scansione: %.1f ms (%zu chat, %.2f us a mail)\n", primaScansione, perChiave.size(),
                primaScansione * 1000.0 / messaggi);
    std::printf("righe delle chat (scansione dalla cache e anteprime): %.1f ms per %zu righe\n", righeMs, righe.size());
    // The floor of 0.001 ms avoids a division by zero.
    std::printf("scansione dalla cache in memoria: %.1f ms (%.1fx più veloce della prima)\n", daCache,
                primaScansione / std::max(daCache, 0.001));
    std::printf("messaggi della chat più grande (%zu): %.1f ms\n", lista.size(), messaggiMs);
    std::printf("chat.cache: %lld byte\n", static_cast<long long>(fs::file_size(posta.FileChat())));
  }
  {
    VelPosta posta(dir / "accounts.json", dir / "posta", segreti);
    // The clock starts after construction, so the figure covers the scan call alone.
    const auto t = OrologioChat::now();
    (void)posta.MessaggiPerChat({});
    std::printf("nuovo motore, cache letta dal disco e scansione: %.1f ms\n", MsChat(OrologioChat::now() - t));
  }
  std::error_code ec;
  // With the error code, a failed removal does not throw after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
