// POP3 download figures against a Dovecot pop3d started on loopback (implicit TLS, test CA):
//   retr:   UIDL and RETR of 2,000 messages of 10 KB each, one at a time: MB/s, wall and CPU time,
//           beside the same download made by Python's poplib as a comparison peer;
//   grande: one message of 50 MB: time and peak memory of this process.
// Usage: bench_pop3 [retr|grande] (both when omitted). Prints its figures; run by hand.

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "mail/protocols/pop3/WPop3Client.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "bench/support/Maildir.h"
#include "bench/support/Misure.h"

namespace {

// Messages are laid down as Maildir files directly: delivering them one by one would dominate.
void Semina(const velpeer::DovecotProva& d, int quanti, size_t dimensione) {
  const auto base = velbench::CartellaMaildir(d);
  for (int i = 0; i < quanti; ++i)
    velbench::MessaggioMaildir(base, i,
                               "From: a@example.org\r\nTo: b@example.org\r\nSubject: messaggio " + std::to_string(i) +
                                   "\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\n\r\n",
                               dimensione, true);
}

std::unique_ptr<WPop3Client> Client(const velpeer::DovecotProva& d) {
  auto c = std::make_unique<WPop3Client>();
  c->ConnettiAsync("localhost", d.PortaPop3Tls(), WImapSicurezza::Tls);
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
  return c;
}

void Retr() {
  velpeer::DovecotProva d(true);
  const int n = 2000;
  Semina(d, n, 10 * 1024);
  {
    // The first session builds Dovecot's index and UIDL cache: not part of the figure.
    auto c = Client(d);
    c->UidAsync();
    c->QuitAsync();
  }
  auto c = Client(d);
  double cpu0 = velbench::CpuSecondi();
  auto t0 = std::chrono::steady_clock::now();
  auto uid = c->UidAsync();
  size_t byte = 0;
  for (const auto& [id, numero] : uid) byte += c->ScaricaAsync(numero).size();
  double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = velbench::CpuSecondi() - cpu0;
  c->QuitAsync();
  double mb = static_cast<double>(byte) / 1e6;
  std::printf("retr: %zu messages, %.1f MB in %.3f s = %.1f MB/s, %.0f messages/s; CPU %.3f s (%.0f%% of wall)\n",
              uid.size(), mb, secondi, mb / secondi, static_cast<double>(uid.size()) / secondi, cpu,
              100 * cpu / secondi);

  // The same download through Python's poplib, as the comparison peer.
  std::string script =
      "import poplib,ssl,time\n"
      "ctx=ssl.create_default_context(cafile='" + velpeer::CaProva::Condivisa().Ca.string() + "')\n"
      "m=poplib.POP3_SSL('localhost'," + std::to_string(d.PortaPop3Tls()) + ",context=ctx)\n"
      "m.user('" + velpeer::DovecotProva::kUtente + "');m.pass_('" + velpeer::DovecotProva::kPassword + "')\n"
      "c0=time.process_time();t0=time.time()\n"
      "u=m.uidl()[1];b=0\n"
      "for x in u:\n"
      "  r=m.retr(int(x.split()[0]))[1];b+=sum(len(l)+2 for l in r)\n"
      "t=time.time()-t0;c=time.process_time()-c0\n"
      "print('python poplib: %d messages, %.1f MB in %.3f s = %.1f MB/s, %.0f messages/s; CPU %.3f s' % "
      "(len(u), b/1e6, t, b/1e6/t, len(u)/t, c))\n"
      "m.quit()\n";
  std::string uscita;
  velpeer::Esegui({"/usr/bin/python3", "-c", script}, &uscita);
  std::printf("%s", uscita.c_str());
}

void Grande() {
  velpeer::DovecotProva d(true);
  const size_t dim = 50 * 1000 * 1000;
  Semina(d, 1, dim);
  auto c = Client(d);
  long prima = velbench::PiccoMiB();
  auto t0 = std::chrono::steady_clock::now();
  auto m = c->ScaricaAsync(1);
  double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("grande: %.1f MB in %.3f s = %.1f MB/s; peak RSS %ld MiB before, %ld MiB after (+%ld MiB for a %.0f MiB "
              "message)\n",
              static_cast<double>(m.size()) / 1e6, secondi, static_cast<double>(m.size()) / 1e6 / secondi, prima,
              velbench::PiccoMiB(), velbench::PiccoMiB() - prima, static_cast<double>(m.size()) / 1048576.0);
  c->QuitAsync();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.c_str(), 1);
  std::string modo = argc > 1 ? argv[1] : "";
  try {
    if (modo.empty() || modo == "grande") Grande();
    if (modo.empty() || modo == "retr") Retr();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pop3: %s\n", e.what());
    return 1;
  }
  return 0;
}
