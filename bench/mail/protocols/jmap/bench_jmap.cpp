// JMAP figures against Cyrus IMAP started on loopback (plain HTTP): the full listing of 20,000
// messages (40 pages of 500, query and read chained in one request each) and the change query of
// the same 20,000 messages since the state of the empty account (40 Email/changes requests, then 40
// Email/get batches). The messages are appended over IMAP beforehand. Prints wall time, the CPU
// time of this thread (Cyrus works in its own processes) and the peak resident memory of this
// process; then the same listing by Python's http.client and json over one kept-alive connection,
// as the comparison peer. Usage: bench_jmap [messages] [rounds] (20000 and 1 when omitted; Cyrus
// itself needs several seconds per page at 20,000 messages).
// Run by hand.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/Misure.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "net/http/WHttp.h"
#include "tests/peers/Cyrus.h"
#include "tests/peers/Peer.h"

namespace {

double CpuThread() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Secondi(std::chrono::steady_clock::time_point da) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - da).count();
}

// The Python listing: the same request per page as the client, results kept as a list of tuples.
const char* const kPython = R"(
import base64, http.client, json, resource, sys, time
porta, utente, password, giri = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
aut = 'Basic ' + base64.b64encode((utente + ':' + password).encode()).decode()
def lista(c):
    messaggi, pos, stato = [], 0, None
    while True:
        corpo = json.dumps({'using': ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail'], 'methodCalls': [
            ['Email/query', {'accountId': utente, 'position': pos, 'limit': 500, 'calculateTotal': True,
                             'sort': [{'property': 'receivedAt', 'isAscending': False}]}, 'q'],
            ['Email/get', {'accountId': utente, 'properties': ['id', 'blobId', 'mailboxIds', 'keywords'],
                           '#ids': {'resultOf': 'q', 'name': 'Email/query', 'path': '/ids'}}, 'g']]})
        c.request('POST', '/jmap/', corpo, {'Authorization': aut, 'Content-Type': 'application/json; charset=utf-8'})
        r = json.loads(c.getresponse().read())['methodResponses']
        q, g = r[0][1], r[1][1]
        if stato is None: stato = g.get('state', '')
        for e in g['list']:
            messaggi.append((e['id'], e['blobId'], [k for k, v in e['mailboxIds'].items() if v is True],
                             [k for k, v in e['keywords'].items() if v is True]))
        pos += len(q['ids'])
        if not q['ids'] or ('total' in q and pos >= q['total']): return messaggi, stato
c = http.client.HTTPConnection('127.0.0.1', porta)
for giro in range(giri):
    t, cpu = time.monotonic(), time.process_time()
    m, s = lista(c)
    print('python http.client+json listing: %d messages, %.3f s wall, %.3f s CPU, peak %d MiB' % (
        len(m), time.monotonic() - t, time.process_time() - cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024))
)";

}  // namespace

int main(int argc, char** argv) {
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int giri = argc > 2 ? std::atoi(argv[2]) : 1;
  setenv("VELASTRO_SOURCE_DIR", VELASTRO_SOURCE_DIR_COMPILATO, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (!velpeer::CyrusProva::Radice()) {
      std::fprintf(stderr, "bench_jmap: Cyrus not unpacked (bash scripts/install-deps.sh)\n");
      return 1;
    }
    // Nothing listens on the SMTP port: sending is not measured.
    velpeer::CyrusProva cyrus(velpeer::PortaLibera());
    WHttp http;
    WJmapClient client(http);
    client.ConnettiAsync(cyrus.UrlSessione(), velpeer::CyrusProva::kUtente, velpeer::CyrusProva::kPassword);
    const std::string statoVuoto = client.TuttiAsync().second;

    auto t0 = std::chrono::steady_clock::now();
    if (std::string e = cyrus.Riempi("INBOX", quanti); !e.empty()) throw std::runtime_error(e);
    std::printf("Cyrus: %d messages appended over IMAP in %.1f s\n", quanti, Secondi(t0));
    const long base = velbench::PiccoMiB();
    std::printf("peak resident memory before the runs: %ld MiB\n", base);

    for (int g = 0; g < giri; ++g) {
      auto t = std::chrono::steady_clock::now();
      double cpu = CpuThread();
      auto [lista, stato] = client.TuttiAsync();
      (void)stato;
      const size_t pagine = (lista.size() + static_cast<size_t>(client.Limite) - 1) / static_cast<size_t>(client.Limite);
      std::printf("Velastro listing: %zu messages in %zu requests, %.3f s wall, %.3f s CPU, peak %ld MiB\n",
                  lista.size(), pagine, Secondi(t), CpuThread() - cpu, velbench::PiccoMiB());
    }
    for (int g = 0; g < giri; ++g) {
      auto t = std::chrono::steady_clock::now();
      double cpu = CpuThread();
      WJmapModifiche m = client.ModificheAsync(statoVuoto);
      std::printf("Velastro change query: %zu messages read, %zu destroyed, %.3f s wall, %.3f s CPU, peak %ld MiB\n",
                  m.Messaggi.size(), m.Eliminati.size(), Secondi(t), CpuThread() - cpu, velbench::PiccoMiB());
    }
    std::string uscita;
    velpeer::Esegui({"/usr/bin/python3", "-c", kPython, std::to_string(cyrus.PortaHttp()), velpeer::CyrusProva::kUtente,
                     velpeer::CyrusProva::kPassword, std::to_string(giri)},
                    &uscita);
    std::printf("%s", uscita.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_jmap: %s\n", e.what());
    return 1;
  }
  return 0;
}
