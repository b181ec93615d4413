// Graph listing figures against a fake Graph server inside this program (HTTPS by the test CA):
// a delta query over 10,000 messages in 100 pages of 100, followed through "@odata.nextLink".
// Prints wall time, the CPU time of the listing thread (the fake serves from its own threads), and
// the peak resident memory of the process; then the same listing by Python's urllib (a connection
// per page, as urllib does) and by http.client over one kept-alive connection, on the same fake,
// as comparison peers. Usage: bench_graph [rounds] (3 when omitted). Run by hand.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerHttps.h"

namespace {

constexpr int kPagine = 100;
constexpr int kPerPagina = 100;

// CPU seconds used so far by the calling thread alone; only the difference of two readings is
// meaningful. 2 s and 500,000,000 ns give 2.5.
double CpuThread() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One page as Graph writes it: an immutable id of about 150 characters, the etag, read and flag state.
std::string Pagina(int n, const std::string& base) {
  std::string s = "{\"@odata.context\":\"" + base + "/$metadata#Collection(message)\",\"value\":[";
  for (int i = 0; i < kPerPagina; ++i) {
    // Numbers run on across pages, so ids don't repeat: item 5 of page 3 is 305.
    int id = n * kPerPagina + i;
    if (i) s += ",";
    // Adding 1,000,000 keeps the number at seven digits, so all ids have the same length.
    std::string chiave = "AAkALgAAAAAAHYQDEapmEc2byACqAC-EWg0AmWDx7xvIeEWSSR8dlf9v1gAA" + std::to_string(1000000 + id) +
                         "AAmWDx7xvIeEWSSR8dlf9v1gAAAAAAAAFJRkG3yBkXCx9mkAAAAQ-AAAA=";
    // Multiples of 3 are unread and multiples of 7 are flagged, so message 21 is both.
    s += "{\"@odata.type\":\"#microsoft.graph.message\",\"@odata.etag\":\"W/\\\"CQAAABYAAACZYPHvG8h4RZJJHx2V/2/WAAA" +
         std::to_string(id) + "\\\"\",\"id\":\"" + chiave + "\",\"isRead\":" + (id % 3 ? "true" : "false") +
         ",\"flag\":{\"flagStatus\":\"" + (id % 7 ? "notFlagged" : "flagged") + "\"}}";
  }
  s += "],";
  // Each page links to the next by its number, while the last one (n = 99) carries the delta link
  // instead, which ends the listing.
  if (n + 1 < kPagine)
    s += "\"@odata.nextLink\":\"" + base + "/me/mailFolders/inbox/messages/delta?$skiptoken=" + std::to_string(n + 1) +
         "\"}";
  else
    s += "\"@odata.deltaLink\":\"" + base + "/me/mailFolders/inbox/messages/delta?$deltatoken=fine\"}";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to one round.
  int giri = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  try {
    std::vector<std::string> pagine;
    size_t byte = 0;
    // The handler holds pagine by reference and runs on the server's threads. The pages are filled
    // in after the server starts, because their links need its address, and no request is sent
    // until they are complete. pagine is declared before the server so that it outlives it.
    velpeer::ServerHttps server([&](const velpeer::RichiestaHttp& r) {
      std::string q = r.Query();
      size_t p = q.find("$skiptoken=");
      // 11 is the length of "$skiptoken=". A request without the token, the first of each listing,
      // gets page 0.
      int n = p == std::string::npos ? 0 : std::atoi(q.c_str() + p + 11);
      return velpeer::RispostaHttp{200, {{"Content-Type", "application/json"}}, pagine.at(static_cast<size_t>(n))};
    });
    const std::string base = server.Url("/v1.0");
    for (int n = 0; n < kPagine; ++n) {
      pagine.push_back(Pagina(n, base));
      byte += pagine.back().size();
    }
    std::printf("fake Graph: %d pages of %d messages, %.2f MB of JSON in all\n", kPagine, kPerPagina,
                static_cast<double>(byte) / 1e6);

    WHttp::Opzioni o;
    // The fake's certificate is issued by the test CA, so the client has to be told to accept that
    // authority.
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    WHttp http(o);
    WGraphPosta posta(http);
    posta.Radice = base;
    // The token can be any text, since the handler above never looks at the headers.
    posta.Intestazione = [](std::stop_token) { return std::string("Bearer token-di-prova"); };
    // Read after the pages are built, so the starting figure already includes the fake's JSON,
    // which lives in this same process.
    long rssPrima = velbench::PiccoKiB();
    for (int g = 0; g < giri; ++g) {
      double cpu0 = CpuThread();
      auto t0 = std::chrono::steady_clock::now();
      // No earlier delta link is passed, so each round lists the whole folder again.
      WGraphDeltaPosta d = posta.DeltaAsync("inbox", std::nullopt);
      double secondi = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double cpu = CpuThread() - cpu0;
      // A round is reported only if all 10,000 messages and the final delta link arrived.
      // Otherwise the exception ends the program with status 1.
      if (d.Cambiati.size() != static_cast<size_t>(kPagine * kPerPagina) || !d.DeltaLink)
        throw std::runtime_error("listing incomplete");
      std::printf(
          "velastro round %d: %zu messages in %.3f s = %.0f messages/s; CPU of the listing thread %.3f s; "
          "peak RSS %ld KiB (%ld KiB before the listings)\n",
          g + 1, d.Cambiati.size(), secondi, static_cast<double>(d.Cambiati.size()) / secondi, cpu,
          velbench::PiccoKiB(), rssPrima);
    }

    const std::string ca = velpeer::CaProva::Condivisa().Ca.string();
    // Both Python listings follow the next link until the last page has none. The http.client one
    // strips scheme and host from the link, because its connection is already open. ca and base
    // are pasted between single quotes, so neither may contain one.
    const std::string script =
        "import json,ssl,time,resource,sys,urllib.request,http.client,urllib.parse\n"
        "ctx=ssl.create_default_context(cafile='" +
        ca +
        "')\n"
        "base='" +
        base +
        "'\n"
        "def conta(v,ids):\n"
        "  for e in v.get('value',[]):\n"
        "    if '@removed' not in e: ids.append((e['id'],e.get('isRead') is True,"
        "isinstance(e.get('flag'),dict) and str(e['flag'].get('flagStatus','')).lower()=='flagged'))\n"
        "def urllib_giro():\n"
        "  ids=[];u=base+'/me/mailFolders/inbox/messages/delta?$select=isRead,flag'\n"
        "  while u:\n"
        "    q=urllib.request.Request(u,headers={'Authorization':'Bearer t','Prefer':'IdType=\"ImmutableId\", "
        "odata.maxpagesize=200'})\n"
        "    v=json.loads(urllib.request.urlopen(q,context=ctx).read());conta(v,ids);u=v.get('@odata.nextLink')\n"
        "  return ids\n"
        "def client_giro():\n"
        "  p=urllib.parse.urlsplit(base);c=http.client.HTTPSConnection(p.hostname,p.port,context=ctx)\n"
        "  ids=[];u='/v1.0/me/mailFolders/inbox/messages/delta?$select=isRead,flag'\n"
        "  while u:\n"
        "    c.request('GET',u,headers={'Authorization':'Bearer "
        "t'});v=json.loads(c.getresponse().read());conta(v,ids)\n"
        "    n=v.get('@odata.nextLink');u=urllib.parse.urlsplit(n)._replace(scheme='',netloc='').geturl() if n else "
        "None\n"
        "  c.close();return ids\n"
        "for nome,f in (('python urllib',urllib_giro),('python http.client keep-alive',client_giro)):\n"
        "  for g in range(" +
        std::to_string(giri) +
        "):\n"
        "    c0=time.process_time();t0=time.time();ids=f();t=time.time()-t0;c=time.process_time()-c0\n"
        "    print('%s round %d: %d messages in %.3f s = %.0f messages/s; CPU %.3f s; peak RSS %d KiB' % "
        "(nome,g+1,len(ids),t,len(ids)/t,c,resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n";
    std::string uscita;
    // Python runs while the server is still in scope, as it fetches the same pages. Its CPU and
    // peak memory cover its own process only, without the fake, unlike the peak printed for the
    // rounds above.
    velpeer::Esegui({"/usr/bin/python3", "-c", script}, &uscita);
    std::printf("%s", uscita.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_graph: %s\n", e.what());
    return 1;
  }
  return 0;
}
