// One calendar of 2,000 events on a Radicale on loopback (HTTPS with the test CA): the CalDAV
// client lists the ETags and downloads every event with multiget in groups of 50; python3-caldav
// then fetches the same calendar (one calendar-query). Prints the best of a few runs for both and
// their ratio. Where the time goes: on Radicale the Depth-1 PROPFIND of the ETag listing costs
// several times the calendar-query that python3-caldav sends; the multigets cost about as much as
// that one query.
//
//   bench_groupware_calremoto_caldav [events] [runs]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int volte = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!velpeer::RadicaleProva::Programma()) {
    std::fprintf(stderr, "radicale missing\n");
    return 1;
  }
  velpeer::RadicaleProva server;
  const std::string utente = "misura", password = "parola-misura";
  server.AggiungiUtente(utente, password);
  // The events are written straight into Radicale's storage: creating them over HTTP is not what
  // is measured.
  auto cartella = server.Archivio() / "collection-root" / utente / "grande";
  std::filesystem::create_directories(cartella);
  std::ofstream(cartella / ".Radicale.props")
      << R"({"C:supported-calendar-component-set": "VEVENT", "D:displayname": "Grande", "tag": "VCALENDAR"})";
  for (int i = 0; i < n; ++i) {
    std::ofstream f(cartella / ("evento-" + std::to_string(i) + ".ics"), std::ios::binary);
    f << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//misura//IT\r\nBEGIN:VEVENT\r\nUID:evento-" << i
      << "@misura\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T" << (i % 24 < 10 ? "0" : "") << i % 24
      << "0000Z\r\nDURATION:PT1H\r\nSUMMARY:Evento numero " << i
      << "\r\nDESCRIPTION:Una descrizione di qualche riga per dare all'evento una misura realistica\\, con "
         "virgole e accenti: è così.\r\nLOCATION:Sala riunioni\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  const std::string coll = server.Base() + "/" + utente + "/grande/";

  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  WCalDavClient client(http);
  const std::string basic = WCalDavClient::Basic(utente, password);
  client.Autorizzazione = [&](std::stop_token, bool) { return std::optional<std::string>(basic); };
  size_t scaricati = 0;
  // A first fetch warms Radicale's own item cache, as python3-caldav's first run would.
  (void)client.EtagAsync(coll, {});
  const double cpu0 = velbench::CpuSecondi();
  const double nostro = velbench::Migliore(volte, [&] {
    auto elenco = client.EtagAsync(coll, {});
    std::vector<std::string> hrefs;
    hrefs.reserve(elenco.size());
    for (const auto& r : elenco) hrefs.push_back(r.Href);
    scaricati = client.ScaricaAsync(coll, hrefs, {}).size();
  });
  const double cpu = (velbench::CpuSecondi() - cpu0) / volte;
  const double soloElenco = velbench::Migliore(volte, [&] { (void)client.EtagAsync(coll, {}); });
  if (scaricati != static_cast<size_t>(n)) {
    std::fprintf(stderr, "fetched %zu of %d\n", scaricati, n);
    return 2;
  }

  std::string uscita;
  auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
  int rc = velpeer::Esegui({"/usr/bin/python3", script.string(), server.Base() + "/", utente, password,
                            velpeer::CaProva::Condivisa().Ca.string(),
                            R"([{"scarica":"grande","volte":)" + std::to_string(volte) + "}]"},
                           &uscita);
  double loro = -1;
  if (rc == 0) {
    auto v = VelJsonValore::Leggi(uscita.substr(uscita.rfind('[')));
    loro = std::atof(v.Elementi.at(0).Membro("secondi")->Testo.c_str());
  } else {
    std::fprintf(stderr, "python3-caldav failed: %s\n", uscita.c_str());
  }
  std::printf("%d events from Radicale: Velastro (ETag listing + multiget by 50) %.3f s (listing alone %.3f s, "
              "client CPU %.3f s a run), python3-caldav (calendar-query) %.3f s, ratio %.2f\n",
              n, nostro, soloElenco, cpu, loro, loro > 0 ? nostro / loro : 0.0);
  return 0;
}
