// IMAP download figures against a Dovecot started on loopback (implicit TLS, test CA):
//   fetch:   UID FETCH of 10,000 messages of 10 KB each: MB/s, wall and CPU time, beside the same
//            download made by Python's imaplib as a comparison peer;
//   literal: one message of 50 MB fetched as one literal: peak memory of this process.
// Usage: bench_imap [fetch|literal] (both when omitted). Prints its figures; run by hand.

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "mail/protocols/imap/WImapClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "bench/support/Maildir.h"
#include "bench/support/Misure.h"

namespace {

std::string Intestazione(int i) {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: messaggio " + std::to_string(i) +
         "\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\n\r\n";
}

// Messages are laid down as Maildir files directly: seeding through IMAP would dominate the run.
void Semina(const velpeer::DovecotProva& d, const std::string& cartella, int quanti, size_t dimensione) {
  const auto base = velbench::CartellaMaildir(d, cartella);
  for (int i = 0; i < quanti; ++i) velbench::MessaggioMaildir(base, i, Intestazione(i), dimensione);
}

std::unique_ptr<WImapClient> Client(const velpeer::DovecotProva& d) {
  auto c = std::make_unique<WImapClient>();
  c->ConnettiAsync("localhost", d.PortaTls(), WImapSicurezza::Tls, {});
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  return c;
}

void Fetch() {
  velpeer::DovecotProva d;
  const int n = 10000;
  const size_t dim = 10 * 1024;
  Semina(d, "", n, dim);
  {
    // First selection builds Dovecot's index: not part of the figure.
    auto c = Client(d);
    c->SelezionaAsync("INBOX", true, {});
    c->CercaUidAsync("ALL", {});
    c->ScaricaAsync({1}, true, {});
  }
  auto c = Client(d);
  auto stato = c->SelezionaAsync("INBOX", true, {});
  auto uid = c->CercaUidAsync("ALL", {});
  double cpu0 = velbench::CpuSecondi();
  auto t0 = std::chrono::steady_clock::now();
  auto messaggi = c->ScaricaAsync(uid, true, {});
  double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = velbench::CpuSecondi() - cpu0;
  size_t byte = 0;
  for (const auto& m : messaggi) byte += m.Byte ? m.Byte->size() : 0;
  double mb = static_cast<double>(byte) / 1e6;
  std::printf("fetch: %zu/%d messages, %.1f MB in %.3f s = %.1f MB/s; CPU %.3f s (%.0f%% of wall); peak RSS %ld MiB\n",
              messaggi.size(), stato.Esistenti, mb, secondi, mb / secondi, cpu, 100 * cpu / secondi, velbench::PiccoMiB());
  messaggi.clear();

  // The same download through Python's imaplib, as the comparison peer.
  std::string script =
      "import imaplib,ssl,time\n"
      "ctx=ssl.create_default_context(cafile='" + velpeer::CaProva::Condivisa().Ca.string() + "')\n"
      "m=imaplib.IMAP4_SSL('localhost'," + std::to_string(d.PortaTls()) + ",ssl_context=ctx)\n"
      "m.authenticate('XOAUTH2',lambda x:b'user=" + velpeer::DovecotProva::kUtente + "\\x01auth=Bearer " +
      velpeer::DovecotProva::kTokenValido + "\\x01\\x01')\n"
      "m.select('INBOX',readonly=True)\n"
      "c0=time.process_time();t0=time.time()\n"
      "typ,data=m.uid('FETCH','1:*','(UID FLAGS RFC822.SIZE BODY.PEEK[])')\n"
      "t=time.time()-t0;c=time.process_time()-c0\n"
      "b=sum(len(x[1]) for x in data if isinstance(x,tuple))\n"
      "print('python imaplib: %d messages, %.1f MB in %.3f s = %.1f MB/s; CPU %.3f s' % "
      "(sum(1 for x in data if isinstance(x,tuple)), b/1e6, t, b/1e6/t, c))\n";
  std::string uscita;
  velpeer::Esegui({"/usr/bin/python3", "-c", script}, &uscita);
  std::printf("%s", uscita.c_str());
}

void Letterale() {
  velpeer::DovecotProva d;
  const size_t dim = 50 * 1000 * 1000;
  Semina(d, "Grande", 1, dim);
  auto c = Client(d);
  c->SelezionaAsync("Grande", true, {});
  auto uid = c->CercaUidAsync("ALL", {});
  long prima = velbench::PiccoMiB();
  auto t0 = std::chrono::steady_clock::now();
  auto messaggi = c->ScaricaAsync(uid, true, {});
  double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t byte = messaggi.empty() || !messaggi[0].Byte ? 0 : messaggi[0].Byte->size();
  std::printf("literal: %.1f MB in %.3f s; peak RSS %ld MiB before, %ld MiB after (+%ld MiB for a %.0f MiB message)\n",
              static_cast<double>(byte) / 1e6, secondi, prima, velbench::PiccoMiB(), velbench::PiccoMiB() - prima,
              static_cast<double>(byte) / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.c_str(), 1);
  std::string modo = argc > 1 ? argv[1] : "";
  try {
    if (modo.empty() || modo == "literal") Letterale();
    if (modo.empty() || modo == "fetch") Fetch();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_imap: %s\n", e.what());
    return 1;
  }
  return 0;
}
