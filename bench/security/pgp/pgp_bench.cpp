// OpenPGP engine figures beside gpg, in the same run and on the same Ed25519/Curve25519 key (made
// by gpg, read here): detached sign, verify, encrypt and decrypt of a 1 KiB and a 20 MiB message;
// unlocking a key protected with an S2K count of 65,011,712; reading a public key of Autocrypt size.
// gpg runs as a process per operation (as a mail program would call it); our figures are in-process.
// Usage: bench_pgp [ripetizioni] — prints its figures; run by hand on a release build.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/support/Misure.h"
#include "security/pgp/WPgp.h"
#include "security/pgp/WPgpChiave.h"
#include "tests/peers/GnuPg.h"

namespace {

using Orologio = std::chrono::steady_clock;

double Media(int volte, const std::function<void()>& f) {
  f();  // warm-up
  const auto t0 = Orologio::now();
  for (int i = 0; i < volte; ++i) f();
  return std::chrono::duration<double, std::milli>(Orologio::now() - t0).count() / volte;
}

void Riga(const char* cosa, double noi, double gpg) {
  std::printf("%-34s %10.3f ms %10.3f ms   gpg/noi %7.1fx\n", cosa, noi, gpg, gpg / noi);
}

void Controlla(bool ok, const char* cosa) {
  if (!ok) {
    std::fprintf(stderr, "controllo fallito: %s\n", cosa);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5;
  velpeer::GnuPg g;
  // No pass phrase cache: every unlock in gpg runs its S2K, as ours does.
  g.Scrivi("gpg-agent.conf", "allow-loopback-pinentry\ndefault-cache-ttl 0\nmax-cache-ttl 0\ns2k-count 65011712\n");
  const std::string fpr = g.NuovaChiave("Bench <bench@prova.it>", "ed25519", "cert,sign", "cv25519");
  std::string pub, out;
  g.Gpg({"--armor", "--export", fpr}, &pub);
  g.Gpg({"--output", "sec.pgp", "--export-secret-keys", fpr});
  const auto k = WPgpChiave::Leggi(PgpByte(g.Leggi("sec.pgp"))).at(0);
  const auto kp = WPgpChiave::Leggi(PgpByte(pub.substr(pub.find("-----BEGIN")))).at(0);
  Controlla(k->Sblocca(""), "chiave gpg sbloccata");

  std::printf("%-34s %13s %13s\n", "operazione", "noi", "gpg");
  for (const size_t dim : {size_t{1024}, size_t{20} << 20}) {
    const int volte = dim > 1 << 20 ? std::max(1, n / 2) : n * 40;
    const int volteGpg = dim > 1 << 20 ? std::max(1, n / 2) : n * 4;
    std::string dati(dim, 'a');
    for (size_t i = 0; i < dim; ++i) dati[i] = static_cast<char>('a' + (i * 7 + i / 61) % 26);
    g.Scrivi("m.txt", dati);
    const WPgpByte d = PgpByte(dati);
    const std::string et = dim > 1 << 20 ? " 20 MiB" : " 1 KiB";
    WPgpByte firma;
    const double fs = Media(volte, [&] { firma = WPgp::FirmaStaccata(d, *k); });
    const double gs = Media(volteGpg, [&] { g.Gpg({"--local-user", fpr, "--output", "m.sig", "--detach-sign", "m.txt"}); });
    Riga(("firma staccata" + et).c_str(), fs, gs);
    const double fv = Media(volte, [&] { Controlla(WPgp::Verifica(d, firma, {kp}).Valida, "verifica"); });
    const double gv = Media(volteGpg, [&] { Controlla(g.Gpg({"--verify", "m.sig", "m.txt"}) == 0, "gpg --verify"); });
    Riga(("verifica" + et).c_str(), fv, gv);
    WPgpByte cif;
    const double fc = Media(volte, [&] { cif = WPgp::Cifra(d, {kp}, nullptr); });
    const double gc = Media(volteGpg, [&] {
      g.Gpg({"--trust-model", "always", "--compress-algo", "none", "--recipient", fpr, "--output", "m.pgp", "--encrypt", "m.txt"});
    });
    Riga(("cifratura" + et).c_str(), fc, gc);
    const double fd = Media(volte, [&] { Controlla(WPgp::Apri(cif, {k}, {}).Dati.size() == dim, "apertura"); });
    const double gd = Media(volteGpg, [&] { Controlla(g.Gpg({"--output", "m.out", "--decrypt", "m.pgp"}) == 0, "gpg -d"); });
    Riga(("decifratura" + et).c_str(), fd, gd);
    const double fcs = Media(volte, [&] { cif = WPgp::Cifra(d, {kp}, k); });
    const double gcs = Media(volteGpg, [&] {
      g.Gpg({"--trust-model", "always", "--compress-algo", "none", "--recipient", fpr, "--local-user", fpr, "--output",
             "m.pgp", "--sign", "--encrypt", "m.txt"});
    });
    Riga(("cifratura firmata" + et).c_str(), fcs, gcs);
  }

  // S2K: a key protected with count 65,011,712 (ours: AES-256, SHA-256; gpg's agent: its own store,
  // same count). gpg's figure is a decryption of a small message that has to unlock the key first.
  const std::string protetta = k->EsportaSegretaCon("parola");
  const double fu = Media(n, [&] {
    auto c = WPgpChiave::Leggi(PgpByte(protetta)).at(0);
    Controlla(c->Sblocca("parola"), "sblocco");
  });
  const std::string fprP = g.NuovaChiave("Protetta <protetta@prova.it>", "ed25519", "cert,sign", "cv25519", "parola");
  g.Scrivi("p.txt", "breve");
  g.Gpg({"--trust-model", "always", "--recipient", fprP, "--output", "p.pgp", "--encrypt", "p.txt"});
  const double gu = Media(n, [&] {
    Controlla(g.Gpg({"--passphrase", "parola", "--output", "p.out", "--decrypt", "p.pgp"}) == 0, "gpg unlock");
  });
  Riga("sblocco S2K 65011712", fu, gu);

  // Reading an Autocrypt-size key: the binary public key, self-signatures checked.
  const WPgpByte binaria = WPgpArmatura::Decodifica(pub.substr(pub.find("-----BEGIN"))).Dati;
  g.Scrivi("k.pgp", PgpTesto(binaria));
  const double fk = Media(n * 200, [&] { Controlla(WPgpChiave::Leggi(binaria).size() == 1, "lettura"); });
  const double gk = Media(n * 4, [&] { g.Gpg({"--with-colons", "--show-keys", "k.pgp"}, &out); });
  Riga(("lettura chiave (" + std::to_string(binaria.size()) + " byte)").c_str(), fk, gk);
  std::printf("picco di memoria di questo processo: %ld MiB\n", velbench::PiccoMiB());
  return 0;
}
