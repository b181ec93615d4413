// Sending through the engine against Postfix's smtp-sink on loopback, side by side with a python3
// smtplib loop over the same message bytes, and the outbox pass over queued items.
//   bench_engine_posta_invio [messages=1000] [KiB per message=50]
// Figures:
//   1. engine: InviaAsync for every draft (check, compose, connect, send, quit), one connection each;
//   2. python3 smtplib: the same composed bytes, one connection each (the peer's floor);
//   3. outbox: the same number of items parked, then one full pass (read, send, delete each pair).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WFileAtomico.h"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

// Measures from t0 to the moment of the call, so each caller stores the result at once, before any
// other work can enter the figure.
double Secondi(Orologio::time_point t0) { return std::chrono::duration<double>(Orologio::now() - t0).count(); }

// The python peer, given the port and the folder of messages. It opens and quits one connection
// per message, like the engine's loop, and reads each file inside the timed part. It times itself,
// so the interpreter's start-up is left out, and its one line of output is the number of seconds
// that main reads back.
const char* const kPython = R"(import smtplib, sys, os, time
porta, cartella = int(sys.argv[1]), sys.argv[2]
nomi = sorted(os.listdir(cartella))
t0 = time.monotonic()
for n in nomi:
    dati = open(os.path.join(cartella, n), 'rb').read()
    s = smtplib.SMTP('127.0.0.1', porta)
    s.sendmail('io@esempio.test', ['anna@esempio.test', 'bruno@esempio.test'], dati)
    s.quit()
print('%.3f' % (time.monotonic() - t0))
)";

}  // namespace

int main(int argc, char** argv) {
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 50;
  // The port follows the process id, so that runs side by side seldom meet on one: process 45678
  // gets 20000 + 5678 = 25678. The range is 20000 to 39999.
  const int porta = 20000 + getpid() % 20000;
  const pid_t sink = fork();
  if (sink == 0) {
    const std::string indirizzo = "127.0.0.1:" + std::to_string(porta);
    // -a: no AUTH announced (smtp-sink answers AUTH with 250, not 235).
    execl("/usr/sbin/smtp-sink", "smtp-sink", "-a", "-u", "nobody", indirizzo.c_str(), "100", nullptr);
    // Reached when execl could not start the program. _exit ends the child without running the
    // parent's exit handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  // The sink needs a moment to start listening; a connection made before that would be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const fs::path dir = fs::temp_directory_path() / ("bench-invio-" + std::to_string(getpid()));
  fs::create_directories(dir / "eml");
  int esito = 0;
  try {
    // Declared before the engine that is built on it, and so destroyed after it.
    velbench::SegretiMemoria segreti;
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
    VelAccount a;
    a.Indirizzo = "io@esempio.test";
    a.Nome = "Io";
    a.ServerImap = "127.0.0.1";
    a.ServerSmtp = "127.0.0.1";
    a.PortaSmtp = porta;
    a.SicurezzaSmtp = WImapSicurezza::Nessuna;
    posta.Salva(a, "pw");
    posta.RitardoInvio = 0;
    std::string corpo;
    // The line is 64 bytes long, so the body reaches the asked size exactly: 50 KiB is 51200
    // bytes, or 800 lines.
    while (corpo.size() < static_cast<size_t>(kib) * 1024)
      corpo += "una riga del testo del messaggio di prova, con parole qualsiasi\n";
    std::vector<VelBozza> bozze;
    for (int i = 0; i < quanti; ++i) {
      VelBozza b;
      b.AccountId = a.Id;
      b.A = "Anna <anna@esempio.test>";
      b.Cc = "bruno@esempio.test";
      b.Oggetto = "messaggio " + std::to_string(i);
      b.Testo = corpo;
      bozze.push_back(std::move(b));
    }
    // The same bytes for the python loop.
    for (int i = 0; i < quanti; ++i) {
      char nome[32];
      // The zero padding makes the script's sorted() follow the order of the drafts: 000009.eml
      // comes before 000010.eml, where 9.eml would come after 10.eml.
      std::snprintf(nome, sizeof nome, "%06d.eml", i);
      WFileAtomico::ScriviByte(dir / "eml" / nome, posta.Componi(bozze[i], false).Byte);
    }

    auto t0 = Orologio::now();
    int inviati = 0;
    for (auto& b : bozze) {
      const auto r = posta.InviaAsync(b, {});
      if (r.Esito == VelEsitoInvio::Inviato)
        ++inviati;
      else if (inviati == 0)
        std::fprintf(stderr, "non inviato: %s\n", r.Messaggio.c_str());
    }
    const double motore = Secondi(t0);

    // Kept beside eml and not in it, because the script sends every file it finds in that folder.
    WFileAtomico::ScriviByte(dir / "invia.py", std::string(kPython));
    const std::string comando =
        "/usr/bin/python3 " + (dir / "invia.py").string() + " " + std::to_string(porta) + " " + (dir / "eml").string();
    // A negative value means no figure was obtained, whether popen failed or the output held no
    // number; the ratio is then printed as 0.
    double python = -1;
    if (FILE* p = popen(comando.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &python) != 1) python = -1;
      pclose(p);
    }

    // The whole queue is filled, with each draft composed again, before the clock starts, so the
    // figure covers the pass alone.
    for (auto& b : bozze) {
      VelInUscita v;
      v.AccountId = a.Id;
      v.Mittente = a.Indirizzo;
      v.Destinatari = {"anna@esempio.test", "bruno@esempio.test"};
      v.Oggetto = b.Oggetto;
      posta.MettiInUscita(v, posta.Componi(b, false).Byte);
    }
    t0 = Orologio::now();
    const int dallaCoda = posta.InviaInUscitaAsync({}, false);
    const double giro = Secondi(t0);

    std::printf("%d messaggi di %d KiB a smtp-sink\n", quanti, kib);
    std::printf("  motore InviaAsync:   %d inviati in %.3f s (%.2f ms l'uno)\n", inviati, motore,
                motore * 1000 / quanti);
    std::printf("  python3 smtplib:     %.3f s (%.2f ms l'uno); motore/python = %.2f\n", python, python * 1000 / quanti,
                python > 0 ? motore / python : 0.0);
    std::printf("  giro della coda:     %d inviati in %.3f s (%.2f ms l'uno)\n", dallaCoda, giro, giro * 1000 / quanti);
    posta.Dispose();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "errore: %s\n", e.what());
    // An error is recorded here instead of returned, so the sink is still stopped and the folder
    // removed below.
    esito = 1;
  }
  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return esito;
}
