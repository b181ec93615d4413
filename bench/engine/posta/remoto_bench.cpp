// A JMAP account's first synchronisation and a synchronisation with nothing new, side by side with
// the engine's IMAP synchronisation of the same mailbox from the same Cyrus server (loopback, plain
// connections, the same messages).
//   bench_engine_posta_remoto [messages=20000]
// Each engine pass runs in a fresh child process (this program with "figlio"), so its peak memory
// is its own. Prints wall times, messages per second, peak resident memory, CPU and the ratios.
// The comparison peer of the JMAP pass is a plain HTTP client (Python's http.client over one
// kept-alive connection): the same listing (pages of 500, query and read in one request), then
// the messages downloaded from the session's download address (the first 300, the time scaled to
// all), kept in memory, nothing written;
// then, for the server's share, the same blobs read again 200 to a Blob/get request.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/peers/Cyrus.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

// The child: one synchronisation of the account; prints "<seconds> <stored> <peak KiB> <cpu>".
int Figlio(const std::string& profilo, const std::string& protocollo, const std::string& server, int porta) {
  velbench::SegretiMemoria segreti;
  const std::filesystem::path dir = profilo;
  VelPosta posta(dir / "accounts.json", dir / "posta", segreti);
  VelAccount a;
  a.Id = "bench";
  a.Indirizzo = "utente@esempio.org";
  a.Nome = "Bench";
  a.ServerImap = server;
  a.Utente = velpeer::CyrusProva::kUtente;
  if (protocollo == "jmap") {
    a.Protocollo = VelProtocollo::Jmap;
  } else {
    a.PortaImap = porta;
    a.Sicurezza = WImapSicurezza::Nessuna;
  }
  posta.Salva(a, velpeer::CyrusProva::kPassword);
  const double t0 = velbench::Adesso();
  posta.SincronizzaAsync(*posta.AccountDaId("bench"), {});
  const double s = velbench::Adesso() - t0;
  if (auto p = posta.Problema(a.Id)) std::fprintf(stderr, "problem: %s\n", p->c_str());
  std::printf("%.3f %zu %ld %.3f\n", s, posta.Archivio().Tabella().Tutti().size(), velbench::PiccoKiB(),
              velbench::CpuSecondi());
  return 0;
}

const char* const kPython = R"(
import base64, http.client, json, socket, sys, time, urllib.parse
sessione, utente, password = sys.argv[1], sys.argv[2], sys.argv[3]
aut = 'Basic ' + base64.b64encode((utente + ':' + password).encode()).decode()
u = urllib.parse.urlsplit(sessione)
c = http.client.HTTPConnection(u.hostname, u.port)
c.connect()
c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
t = time.monotonic()
percorso = u.path
while True:
    c.request('GET', percorso, headers={'Authorization': aut})
    r = c.getresponse()
    corpo = r.read()
    if r.status not in (301, 302, 307, 308): break
    percorso = urllib.parse.urlsplit(urllib.parse.urljoin(sessione, r.getheader('Location'))).path
s = json.loads(corpo)
conto = s['primaryAccounts']['urn:ietf:params:jmap:mail']
api = urllib.parse.urlsplit(urllib.parse.urljoin(sessione, s['apiUrl'])).path
scarica = urllib.parse.urljoin(sessione, s['downloadUrl'])
messaggi, pos = [], 0
while True:
    corpo = json.dumps({'using': ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail'], 'methodCalls': [
        ['Email/query', {'accountId': conto, 'position': pos, 'limit': 500, 'calculateTotal': True,
                         'sort': [{'property': 'receivedAt', 'isAscending': False}]}, 'q'],
        ['Email/get', {'accountId': conto, 'properties': ['id', 'blobId', 'mailboxIds', 'keywords', 'size'],
                       '#ids': {'resultOf': 'q', 'name': 'Email/query', 'path': '/ids'}}, 'g']]})
    c.request('POST', api, corpo, {'Authorization': aut, 'Content-Type': 'application/json; charset=utf-8'})
    r = json.loads(c.getresponse().read())['methodResponses']
    q, g = r[0][1], r[1][1]
    messaggi += g['list']
    pos += len(q['ids'])
    if not q['ids'] or pos >= q.get('total', 0): break
elencati = time.monotonic()
# One GET a blob costs the server tens of milliseconds each: timed over the first 300, scaled.
byte = 0
campione = messaggi[:300]
for e in campione:
    url = scarica.replace('{accountId}', urllib.parse.quote(conto, safe='')).replace(
        '{blobId}', urllib.parse.quote(e['blobId'], safe='')).replace('{name}', 'm.eml').replace(
        '{type}', urllib.parse.quote('message/rfc822', safe=''))
    p = urllib.parse.urlsplit(url)
    c.request('GET', p.path + ('?' + p.query if p.query else ''), headers={'Authorization': aut})
    byte += len(c.getresponse().read())
fine = elencati + (time.monotonic() - elencati) * len(messaggi) / max(1, len(campione))
# The same blobs again, 200 to a Blob/get request (the engine's way), when the server offers it.
cap = next((k for k in ('urn:ietf:params:jmap:blob', 'https://cyrusimap.org/ns/jmap/blob') if k in s['capabilities']), None)
t2 = time.monotonic()
if cap:
    for i in range(0, len(messaggi), 200):
        corpo = json.dumps({'using': ['urn:ietf:params:jmap:core', 'urn:ietf:params:jmap:mail', cap], 'methodCalls': [
            ['Blob/get', {'accountId': conto, 'ids': [e['blobId'] for e in messaggi[i:i + 200]],
                          'properties': ['data:asBase64']}, 'b']]})
        c.request('POST', api, corpo, {'Authorization': aut, 'Content-Type': 'application/json; charset=utf-8'})
        for e in json.loads(c.getresponse().read())['methodResponses'][0][1]['list']:
            base64.b64decode(e['data:asBase64'])
print('%.3f %.3f %d %d %.3f' % (elencati - t, fine - elencati, len(messaggi), byte, time.monotonic() - t2 if cap else -1))
)";

struct Esito {
  double secondi = -1;
  size_t messaggi = 0;
  long piccoKiB = 0;
  double cpu = 0;
};

Esito EseguiFiglio(const std::string& programma, const std::filesystem::path& profilo, const std::string& protocollo,
                   const std::string& server, int porta) {
  std::filesystem::create_directories(profilo);
  static int conta = 0;
  const auto uscita = profilo / ("esito-" + std::to_string(++conta) + ".txt");
  const std::string comando = "'" + programma + "' figlio '" + profilo.string() + "' " + protocollo + " '" + server +
                              "' " + std::to_string(porta) + " > '" + uscita.string() + "'";
  if (std::system(comando.c_str()) != 0) std::fprintf(stderr, "child failed\n");
  Esito e;
  std::ifstream f(uscita);
  f >> e.secondi >> e.messaggi >> e.piccoKiB >> e.cpu;
  return e;
}

void Riga(const char* nome, const Esito& e) {
  std::printf("%-32s %8.2f s, %7.0f msg/s, %zu stored, peak RSS %ld MiB, CPU %.1f s\n", nome, e.secondi,
              static_cast<double>(e.messaggi) / e.secondi, e.messaggi, e.piccoKiB / 1024, e.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "figlio") return Figlio(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 20000;
  setenv("VELASTRO_SOURCE_DIR", VELASTRO_SOURCE_DIR_COMPILATO, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string programma = std::filesystem::canonical("/proc/self/exe").string();
  if (!velpeer::CyrusProva::Radice()) {
    std::fprintf(stderr, "bench_engine_posta_remoto: Cyrus is not installed (scripts/install-deps.sh)\n");
    return 1;
  }
  try {
    // Nothing is sent here: the submission relay points at a closed port.
    velpeer::CyrusProva cyrus(velpeer::PortaLibera());
    const double t0 = velbench::Adesso();
    const std::string esito = cyrus.Riempi("INBOX", quanti);
    if (!esito.empty()) throw std::runtime_error(esito);
    std::printf("mailbox: %d messages of about 2 KB in the INBOX, appended in %.1f s\n", quanti,
                velbench::Adesso() - t0);
    veltest::CartellaTemporanea lavoro;
    const Esito jmap1 = EseguiFiglio(programma, lavoro.Percorso() / "jmap", "jmap", cyrus.UrlSessione(), 0);
    const Esito jmap2 = EseguiFiglio(programma, lavoro.Percorso() / "jmap", "jmap", cyrus.UrlSessione(), 0);
    const Esito imap1 = EseguiFiglio(programma, lavoro.Percorso() / "imap", "imap", "127.0.0.1", cyrus.PortaImap());
    const Esito imap2 = EseguiFiglio(programma, lavoro.Percorso() / "imap", "imap", "127.0.0.1", cyrus.PortaImap());
    std::string uscita;
    velpeer::Esegui({"/usr/bin/python3", "-c", kPython, cyrus.UrlSessione(), velpeer::CyrusProva::kUtente,
                     velpeer::CyrusProva::kPassword},
                    &uscita);
    double elenco = -1, singoli = -1, lotti = -1;
    size_t messaggiPython = 0;
    long long bytePython = 0;
    if (std::sscanf(uscita.c_str(), "%lf %lf %zu %lld %lf", &elenco, &singoli, &messaggiPython, &bytePython, &lotti) != 5)
      std::fprintf(stderr, "python client failed: %s\n", uscita.c_str());
    // The peer makes the engine's requests: the listing, then the blobs 200 to a Blob/get request
    // (one download request per blob where the server has no Blob/get).
    const double secondiPython = elenco + (lotti >= 0 ? lotti : singoli);
    std::printf("plain HTTP client (python): listing %.2f s; %zu blobs one GET each %.2f s (scaled from the first "
                "300, %lld bytes), 200 to a Blob/get %.2f s; listing and downloads %.2f s\n",
                elenco, messaggiPython, singoli, bytePython, lotti, secondiPython);
    Riga("JMAP first synchronisation:", jmap1);
    Riga("JMAP nothing new:", jmap2);
    Riga("IMAP first synchronisation:", imap1);
    Riga("IMAP nothing new:", imap2);
    std::printf("ratios JMAP/IMAP: first synchronisation %.2f, nothing new %.2f; peak RSS %.2f\n",
                jmap1.secondi / imap1.secondi, jmap2.secondi / imap2.secondi,
                static_cast<double>(jmap1.piccoKiB) / static_cast<double>(imap1.piccoKiB));
    std::printf("ratio JMAP first synchronisation / plain HTTP client: %.2f\n", jmap1.secondi / secondiPython);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_posta_remoto: %s\n", e.what());
    return 1;
  }
  return 0;
}
