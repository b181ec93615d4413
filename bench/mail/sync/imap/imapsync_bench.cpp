// IMAP folder synchronisation figures against a Dovecot started on loopback (implicit TLS, test CA):
//   10k:   a folder of 10,000 messages of 10 KB mirrored into an empty archive (files, records,
//          index), beside mbsync copying the same folder into a maildir in the same run;
//   20k:   the same with 20,000 messages of 10 KB;
//   1m:    the same with 500 messages of 1 MB;
//   flag:  flag realignment of a large folder (default 100,000 messages; a number after "flag"
//          changes it): every message marked read by another session, then one pass; mbsync
//          copies the folder and takes the same change beside it.
// Usage: bench_imapsync [10k|20k|100k|1m|flag [n]] [senza-mbsync] (10k and 1m when omitted). Prints
// its figures; mbsync's peak is its own process's (wait4), and "senza-mbsync" leaves it out, for
// profiling.

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "mail/store/WMailStore.h"
#include "mail/archive/WMailTable.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"
#include "bench/support/Comandi.h"
#include "bench/support/Maildir.h"
#include "bench/support/Misure.h"

namespace {

using Orologio = std::chrono::steady_clock;

double Secondi(Orologio::time_point t0) { return std::chrono::duration<double>(Orologio::now() - t0).count(); }

// Messages laid down as Maildir files directly: seeding through IMAP would dominate the run.
void Semina(const velpeer::DovecotProva& d, const std::string& cartella, int quanti, size_t dimensione) {
  const auto base = velbench::CartellaMaildir(d, cartella);
  for (int i = 0; i < quanti; ++i)
    velbench::MessaggioMaildir(base, i,
                               "From: Mittente <a@example.org>\r\nTo: b@example.org\r\nSubject: messaggio " +
                                   std::to_string(i) + "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0100\r\nMessage-ID: <m" +
                                   std::to_string(i) + "@example.org>\r\n\r\nparola" + std::to_string(i) + "\r\n",
                               dimensione);
}

std::unique_ptr<WImapClient> Client(const velpeer::DovecotProva& d) {
  auto c = std::make_unique<WImapClient>();
  c->ConnettiAsync("localhost", d.PortaTls(), WImapSicurezza::Tls, {});
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  return c;
}

WImapEsitoSync Passo(WImapSync& s, const std::string& nome) {
  auto piano = s.PreparaCartellaAsync(WImapCartella{nome, "/", {}}, {});
  // Each batch is stored while the next one downloads.
  for (size_t i = 0; i < piano.Lotti.size(); ++i)
    s.ScaricaLottoAsync(piano, piano.Lotti[i], {}, i + 1 < piano.Lotti.size() ? piano.Lotti[i + 1] : std::vector<uint32_t>{});
  return s.ConcludiCartellaAsync(piano, {});
}

// mbsync pulling the folder into a maildir; its wall time in seconds and its own peak in KiB.
std::pair<double, long> Mbsync(const velpeer::DovecotProva& d, const std::string& cartella, const std::filesystem::path& dir) {
  auto conf = dir / "mbsyncrc";
  std::ofstream f(conf);
  f << "IMAPAccount prova\nHost localhost\nPort " << d.PortaTls() << "\nUser " << velpeer::DovecotProva::kUtente
    << "\nPass \"" << velpeer::DovecotProva::kPassword << "\"\nSSLType IMAPS\nCertificateFile "
    << velpeer::CaProva::Condivisa().Ca.string() << "\n\nIMAPStore remoto\nAccount prova\n\n"
    << "MaildirStore locale\nPath " << (dir / "maildir").string() << "/\nInbox " << (dir / "maildir" / "INBOX").string()
    << "\n\nChannel canale\nFar :remoto:" << cartella << "\nNear :locale:" << cartella
    << "\nCreate Near\nSync Pull\nSyncState *\n";
  f.close();
  std::filesystem::create_directories(dir / "maildir");
  const auto [s, picco] = velbench::TempoEPiccoComando({"/usr/bin/mbsync", "-c", conf.string(), "-q", "canale"}, true);
  if (s < 0) std::printf("mbsync failed\n");
  size_t copiati = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "maildir"))
    if (e.is_regular_file() && (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new"))
      ++copiati;
  std::printf("  mbsync copied %zu messages\n", copiati);
  return {s, picco};
}

bool conMbsync = true;

void Confronto(const char* nome, int quanti, size_t dimensione) {
  velpeer::DovecotProva d;
  const std::string cartella = std::string("Bench") + nome;
  Semina(d, cartella, quanti, dimensione);
  {
    // The first selection builds Dovecot's index and warms the page cache: not part of a figure.
    auto c = Client(d);
    c->SelezionaAsync(cartella, true, {});
    c->StatoMessaggiAsync("1:*", {});
  }
  veltest::CartellaTemporanea archivio, peer;
  double noi, noiPasso2;
  WImapEsitoSync esito;
  // The peak figure is the pass's own: the seeding and the warm-up above are not part of it. The
  // high-water mark starts again from the resident memory of this moment, which stays in it.
  long prima = velbench::PiccoMiB();
  velbench::AzzeraPicco();
  {
    WMailStore store(archivio.Percorso());
    auto c = Client(d);
    WImapSync sync(*c, store, "utente@example.org");
    auto t0 = Orologio::now();
    esito = Passo(sync, cartella);
    noi = Secondi(t0);
    t0 = Orologio::now();
    Passo(sync, cartella);
    noiPasso2 = Secondi(t0);
  }
  long picco = velbench::PiccoPassoMiB();
  // The engine may hand the batches of one plan to several connections of the account.
  double dueConnessioni;
  {
    veltest::CartellaTemporanea archivio2;
    WMailStore store(archivio2.Percorso());
    auto c1 = Client(d), c2 = Client(d);
    WImapSync s1(*c1, store, "utente@example.org"), s2(*c2, store, "utente@example.org");
    auto t0 = Orologio::now();
    auto piano = s1.PreparaCartellaAsync(WImapCartella{cartella, "/", {}}, {});
    std::atomic<size_t> prossimo{0};
    auto lavora = [&](WImapSync& s) {
      for (size_t i = prossimo++; i < piano.Lotti.size(); i = prossimo++) s.ScaricaLottoAsync(piano, piano.Lotti[i], {});
    };
    std::thread t([&] { lavora(s2); });
    lavora(s1);
    t.join();
    s1.ConcludiCartellaAsync(piano, {});
    dueConnessioni = Secondi(t0);
  }
  const auto [loro, loroPicco] = conMbsync ? Mbsync(d, cartella, peer.Percorso()) : std::pair<double, long>{0, 0};
  double mb = static_cast<double>(quanti) * static_cast<double>(dimensione) / 1e6;
  std::printf("%s: %d messages of %zu bytes (%.0f MB)\n", nome, quanti, dimensione, mb);
  std::printf("  velastro: %d stored in %.2f s = %.0f msg/s, %.1f MB/s; peak RSS %ld MiB (%ld before the pass); "
              "second pass (no change) %.2f s\n",
              esito.Nuovi, noi, quanti / noi, mb / noi, picco, prima, noiPasso2);
  std::printf("  velastro, batches on two connections: %.2f s = %.0f msg/s\n", dueConnessioni, quanti / dueConnessioni);
  if (!conMbsync) return;
  std::printf("  mbsync:   %.2f s = %.0f msg/s, %.1f MB/s; peak RSS %ld MiB\n", loro, quanti / loro, mb / loro,
              loroPicco / 1024);
  std::printf("  ratio velastro/mbsync wall time: %.2f (one connection), %.2f (two); peak RSS %.2f\n", noi / loro,
              dueConnessioni / loro, static_cast<double>(picco) / (static_cast<double>(loroPicco) / 1024));
}

void Flag(int quanti) {
  velpeer::DovecotProva d;
  Semina(d, "Flag", quanti, 600);
  veltest::CartellaTemporanea archivio;
  WMailStore store(archivio.Percorso());
  auto c = Client(d);
  WImapSync sync(*c, store, "utente@example.org");
  auto t0 = Orologio::now();
  auto e = Passo(sync, "Flag");
  std::printf("flag: %d messages of 600 bytes first synced in %.2f s\n", e.Nuovi, Secondi(t0));
  t0 = Orologio::now();
  Passo(sync, "Flag");
  std::printf("  pass without changes: %.2f s\n", Secondi(t0));
  veltest::CartellaTemporanea peer;
  std::printf("  mbsync first copy: %.2f s\n", Mbsync(d, "Flag", peer.Percorso()).first);
  {
    auto altro = Client(d);
    altro->SelezionaAsync("Flag", false, {});
    altro->ComandoAsync({}, {std::string("UID"), std::string("STORE"), std::string("1:*"),
                             std::string("+FLAGS.SILENT"), std::string("(\\Seen)")});
  }
  t0 = Orologio::now();
  e = Passo(sync, "Flag");
  std::printf("  pass realigning every message (%d flag changes): %.2f s; peak RSS %ld MiB\n", e.Flag,
              Secondi(t0), velbench::PiccoMiB());
  std::printf("  mbsync pass taking the same changes: %.2f s\n", Mbsync(d, "Flag", peer.Percorso()).first);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.c_str(), 1);
  std::string modo = argc > 1 ? argv[1] : "";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "senza-mbsync") conMbsync = false;
  try {
    if (modo.empty() || modo == "10k") Confronto("10k", 10000, 10 * 1024);
    if (modo == "20k") Confronto("20k", 20000, 10 * 1024);
    if (modo == "100k") Confronto("100k", 100000, 10 * 1024);
    if (modo.empty() || modo == "1m") Confronto("1m", 500, 1024 * 1024);
    if (modo == "flag") Flag(argc > 2 ? std::atoi(argv[2]) : 100000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_imapsync: %s\n", e.what());
    return 1;
  }
  return 0;
}
