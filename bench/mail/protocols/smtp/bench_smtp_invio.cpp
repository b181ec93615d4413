// Submission of one large message to Postfix's smtp-sink on loopback: throughput and the process's
// peak memory against the message size. Usage: bench_smtp_invio [MiB] (default 25).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mail/protocols/smtp/WSmtpClient.h"
#include "bench/support/Misure.h"

// Forks a child that becomes smtp-sink, builds one message in memory, then times a whole session
// with it, from connecting to quitting. The peak memory is read on both sides of that session. A
// failed send still stops the sink and prints the figures, but exits with 1.
int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 25;
  int porta = 20000 + getpid() % 20000;
  pid_t sink = fork();
  if (sink == 0) {
    std::string indirizzo = "127.0.0.1:" + std::to_string(porta);
    execl("/usr/sbin/smtp-sink", "smtp-sink", "-u", "nobody", indirizzo.c_str(), "10", nullptr);
    // Reached only when execl fails; _exit keeps the child from running the parent's exit
    // handlers.
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string testa = "From: a@example.test\r\nTo: b@example.test\r\nSubject: grande\r\n\r\n";
  std::vector<uint8_t> msg(testa.begin(), testa.end());
  std::string riga(76, 'x');
  // Whole 78-byte lines are added, so the size can pass the target slightly: 25 MiB gives
  // 26,214,457 bytes, 57 over.
  riga += "\r\n";
  while (msg.size() < mib << 20) msg.insert(msg.end(), riga.begin(), riga.end());
  // Read once the message is built, so its own buffer doesn't count as growth.
  long prima = velbench::PiccoKiB();
  auto t0 = std::chrono::steady_clock::now();
  int esito = 0;
  try {
    WSmtpClient c;
    c.ConnettiAsync("127.0.0.1", porta, WImapSicurezza::Nessuna);
    c.InviaAsync("a@example.test", {"b@example.test"}, msg);
    c.QuitAsync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "errore: %s\n", e.what());
    esito = 1;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long dopo = velbench::PiccoKiB();
  kill(sink, SIGTERM);
  // Reaps the child so that no zombie remains.
  waitpid(sink, nullptr, 0);
  std::printf("messaggio %.1f MiB in %.3f s: %.1f MiB/s; picco di memoria %.1f MiB (prima dell'invio %.1f MiB, "
              "aumento %.2f volte il messaggio)\n",
              msg.size() / 1048576.0, s, msg.size() / 1048576.0 / s, dopo / 1024.0, prima / 1024.0,
              (dopo - prima) * 1024.0 / msg.size());
  return esito;
}
