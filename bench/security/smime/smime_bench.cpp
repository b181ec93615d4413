// S/MIME figures beside `openssl cms` in the same run, on the same RSA 2048 certificate and chain:
// verifying a detached signature and decrypting an AES-256 message, each of 1 KiB and of 20 MiB.
// openssl runs as a process per operation (as a mail program would call it) on messages it made
// itself; ours open messages made here, in-process, through the whole S/MIME layer (MIME split,
// transfer decoding, CMS, rebuilding).
// Usage: bench_smime [ripetizioni] — prints its figures; run by hand on a release build.

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "bench/support/Misure.h"
#include "security/smime/WSmime.h"
#include "tests/peers/Peer.h"
#include "tests/security/smime/SmimeProva.h"
#include "tests/support/VelTest.h"

namespace {

using OrologioSmime = std::chrono::steady_clock;

// Returns the mean in milliseconds. `f` runs `volte` + 1 times, with the first run left out of the
// time; `volte` must be positive because it divides the total.
double MediaSmime(int volte, const std::function<void()>& f) {
  f();  // warm-up
  const auto t0 = OrologioSmime::now();
  for (int i = 0; i < volte; ++i) f();
  return std::chrono::duration<double, std::milli>(OrologioSmime::now() - t0).count() / volte;
}

// The ratio is openssl's time over ours, so a value above 1 means ours is faster.
void RigaSmime(const char* cosa, double noi, double loro) {
  std::printf("%-34s %10.3f ms %10.3f ms   openssl/noi %6.2fx\n", cosa, noi, loro, loro / noi);
}

// Ends the whole program with status 1, so that no figure is printed for an operation that did not
// work.
void ControllaSmime(bool ok, const char* cosa) {
  if (!ok) {
    std::fprintf(stderr, "controllo fallito: %s\n", cosa);
    std::exit(1);
  }
}

// Binary mode keeps the CRLF line ends as they are, and the file is closed on return, ready for
// openssl to read.
void ScriviSmime(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// A file that cannot be opened gives an empty string.
std::string LeggiSmime(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5;
  veltest::CartellaTemporanea dir;
  smimeprova::Opzioni r;
  r.Nome = "Radice bench";
  r.Autorita = true;
  const WCertificatoX509 radice = smimeprova::Crea(r);
  smimeprova::Opzioni f;
  f.Nome = "Bench";
  f.Email = "bench@prova.it";
  // The issuer is passed by address, so `radice` has to be alive when the certificate is created.
  f.Emittente = &radice;
  const WCertificatoX509 io = smimeprova::Crea(f);
  {
    BIO* b = BIO_new_file((dir / "radice.pem").c_str(), "w");
    PEM_write_bio_X509(b, radice.X());
    BIO_free(b);
    b = BIO_new_file((dir / "io.pem").c_str(), "w");
    PEM_write_bio_X509(b, io.X());
    // The key follows the certificate in the same file, which therefore serves openssl as signer,
    // recipient and decryption key. Without a cipher the key is written unencrypted, so no pass
    // phrase is asked for.
    PEM_write_bio_PrivateKey(b, io.ChiavePrivata(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(b);
  }
  std::printf("%-34s %13s %13s\n", "", "noi", "openssl");
  for (const size_t dimensione : {size_t{1024}, size_t{20} << 20}) {
    std::string corpo;
    // Whole lines of 61 bytes are added until the size is reached, so the body may overshoot by
    // less than a line: 1024 becomes 17 lines, 1037 bytes. The extra 80 bytes of reserve cover
    // that without a reallocation.
    corpo.reserve(dimensione + 80);
    while (corpo.size() < dimensione) corpo += "Riga di testo di prova per la misura di S/MIME, 0123456789.\r\n";
    const std::string m = "From: bench@prova.it\r\nTo: bench@prova.it\r\nSubject: misura\r\n"
                          "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + corpo;
    // openssl gets the MIME entity alone, without the address and subject headers that the full
    // message `m` carries.
    const std::string entita = "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + corpo;
    ScriviSmime(dir / "entita.txt", entita);
    const bool piccolo = dimensione == 1024;
    // Small messages are repeated 20 times as often to steady their short times: 100 runs against
    // 5 by default.
    const int volte = piccolo ? n * 20 : n;

    const std::string firmato = WSmime::Proteggi(m, &io, nullptr, nullptr);
    const WCertificatiX509 dest = {io};
    const std::string cifrato = WSmime::Proteggi(m, nullptr, nullptr, &dest);
    // Both messages are opened once before any timing, so that the loops below, which discard
    // their results, measure operations known to work.
    ControllaSmime(WSmime::Apri(firmato, {}, std::nullopt, {radice}).Firma->Valida, "verifica");
    ControllaSmime(WSmime::Apri(cifrato, {io}, std::nullopt, {}).Decifrato, "decifra");

    std::string log;
    velpeer::Esegui({"openssl", "smime", "-sign", "-binary", "-in", (dir / "entita.txt").string(), "-signer",
                     (dir / "io.pem").string(), "-out", (dir / "firmato.eml").string()},
                    &log);
    velpeer::Esegui({"openssl", "smime", "-encrypt", "-binary", "-aes256", "-in", (dir / "entita.txt").string(), "-out",
                     (dir / "cifrato.eml").string(), (dir / "io.pem").string()},
                    &log);
    // A message signed by openssl must also verify here against the same root, which shows that
    // both sides handle the same format.
    ControllaSmime(WSmime::Apri(LeggiSmime(dir / "firmato.eml"), {}, std::nullopt, {radice}).Firma->Valida,
                   "verifica del messaggio di openssl");

    const double nv = MediaSmime(volte, [&] { (void)WSmime::Apri(firmato, {}, std::nullopt, {radice}); });
    // Both sides run the same number of times, but each openssl run also pays for starting a
    // process and reading its files, which weighs most on the 1 KiB message.
    const double ov = MediaSmime(volte, [&] {
      velpeer::Esegui({"openssl", "cms", "-verify", "-binary", "-in", (dir / "firmato.eml").string(), "-CAfile",
                       (dir / "radice.pem").string(), "-out", "/dev/null"});
    });
    RigaSmime(piccolo ? "verifica 1 KiB" : "verifica 20 MiB", nv, ov);
    // Decryption is given the certificate with its key and no roots, the reverse of the
    // verification above.
    const double nd = MediaSmime(volte, [&] { (void)WSmime::Apri(cifrato, {io}, std::nullopt, {}); });
    const double od = MediaSmime(volte, [&] {
      velpeer::Esegui({"openssl", "cms", "-decrypt", "-binary", "-in", (dir / "cifrato.eml").string(), "-recip",
                       (dir / "io.pem").string(), "-out", "/dev/null"});
    });
    RigaSmime(piccolo ? "decifra 1 KiB" : "decifra 20 MiB", nd, od);
  }
  // These are peaks over the whole run, so the 20 MiB messages dominate them; the openssl figure
  // is that of the largest single child.
  std::printf("picco di memoria: noi %ld MiB, openssl %ld MiB\n", velbench::PiccoMiB(), velbench::PiccoMiB(RUSAGE_CHILDREN));
  return 0;
}
