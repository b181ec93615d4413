// Fills one group of an INN on loopback with N articles (10,000 by default), then downloads all of
// them: first with WNntpClient through the group download loop, then with a Python loop over raw
// sockets doing the same exchange, and with Python's nntplib on the first 300 (it waits for the
// delayed ACK on every article, so the whole group would take minutes). Prints seconds, articles
// per second and the ratios.
//
//   bench_groupware_news [articles]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "groupware/news/WNntpScarico.h"
#include "tests/peers/Inn.h"

namespace {

// Every ARTICLE of the range, on one connection; prints the seconds taken.
const char* kPython = R"(
import socket, sys, time
porta, primo, ultimo, rapido = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
if rapido:
    s = socket.create_connection(("127.0.0.1", porta))
    buf = b""
    def riga():
        global buf
        while b"\n" not in buf:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            d = s.recv(65536)
            if not d:
                raise EOFError
            buf += d
        i = buf.index(b"\n")
        r, buf = buf[:i + 1], buf[i + 1:]
        return r
    riga()
    s.sendall(b"GROUP local.prova\r\n"); riga()
    t0 = time.monotonic()
    for n in range(primo, ultimo + 1):
        s.sendall(b"ARTICLE %d\r\n" % n)
        if riga().startswith(b"220"):
            while riga() != b".\r\n":
                pass
    print("%.6f" % (time.monotonic() - t0))
else:
    import warnings
    warnings.simplefilter("ignore")
    import nntplib
    c = nntplib.NNTP("127.0.0.1", porta, readermode=False)
    c.group("local.prova")
    t0 = time.monotonic()
    for n in range(primo, ultimo + 1):
        c.article(str(n))
    print("%.6f" % (time.monotonic() - t0))
)";

double Python(const std::string& script, int porta, long primo, long ultimo, bool rapido) {
  std::string comando = "/usr/bin/python3 " + script + " " + std::to_string(porta) + " " + std::to_string(primo) +
                        " " + std::to_string(ultimo) + (rapido ? " 1" : " 0");
  FILE* p = popen(comando.c_str(), "r");
  double t = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &t) != 1) t = -1;
    pclose(p);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (!velpeer::InnProva::Disponibile()) {
    std::printf("INN not available here\n");
    return 1;
  }
  velpeer::InnProva inn;
  inn.Pubblica("local.prova", quanti);

  WNntpClient c;
  c.ConnettiAsync("127.0.0.1", inn.Porta(), WImapSicurezza::Nessuna, {});
  size_t byte = 0;
  int64_t visto = 0;
  // Ask for the whole group: the window would stop at the newest 1,000.
  WNntpGruppo g = c.GruppoAsync("local.prova", {});
  // One untimed pass first: the first reader of a fresh spool pays its disk reads, and the Python
  // loops that follow would find it in the page cache.
  for (int64_t n = g.Primo; n <= g.Ultimo; ++n) (void)c.ArticoloAsync(n, {});
  const double t0 = velbench::Adesso();
  int ricevuti = 0;
  for (int64_t n = g.Primo; n <= g.Ultimo; ++n)
    if (auto a = c.ArticoloAsync(n, {})) {
      byte += a->size();
      ++ricevuti;
    }
  const double noi = velbench::Adesso() - t0;
  // One refresh as the engine makes it: the newest 1,000 after a long pause.
  visto = 1;
  const double t1 = velbench::Adesso();
  int finestra = WNntpScarico::ScaricaGruppo(c, "local.prova", visto, [&](int64_t, std::vector<uint8_t>&&) {}, {});
  const double refresh = velbench::Adesso() - t1;
  c.QuitAsync({});
  std::printf("WNntpClient        %d articles (%.1f MB): %.3f s (%.0f articles/s); a 1,000-article refresh %.3f s (%d)\n",
              ricevuti, static_cast<double>(byte) / 1e6, noi, ricevuti / noi, refresh, finestra);

  std::string script = "/tmp/velbench-nntp.py";
  std::ofstream(script) << kPython;
  const double rapido = Python(script, inn.Porta(), g.Primo, g.Ultimo, true);
  if (rapido > 0)
    std::printf("python raw loop    %ld articles: %.3f s (%.0f articles/s); ratio %.1f\n",
                static_cast<long>(g.Ultimo - g.Primo + 1), rapido, (g.Ultimo - g.Primo + 1) / rapido, rapido / noi);
  const long campione = std::min<long>(300, g.Ultimo - g.Primo + 1);
  const double lib = Python(script, inn.Porta(), g.Primo, g.Primo + campione - 1, false);
  if (lib > 0)
    std::printf("python nntplib     %ld articles: %.3f s (%.1f ms each; %.0f s for the whole group); ratio %.0f\n",
                campione, lib, lib / campione * 1e3, lib / campione * (g.Ultimo - g.Primo + 1),
                lib / campione / (noi / ricevuti));
  std::remove(script.c_str());
  return 0;
}
