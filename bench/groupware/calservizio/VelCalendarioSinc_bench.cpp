// The calendar service's CalDAV pass against a Radicale on loopback (HTTPS with the test CA), side
// by side with python3-caldav on the same calendar:
//  - first pass of a calendar of N events (discovery excluded: the connect is done on an empty
//    calendar first), against python3-caldav fetching every event (one calendar-query);
//  - a pass after 100 events changed on the server, against python3-caldav fetching the changes
//    with its sync token (sync-collection REPORT).
// Prints the best of a few runs of each.
//
//   bench_groupware_calservizio_sinc [events] [runs]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/http/WHttp.h"
#include "tests/groupware/calservizio/ProvaSinc.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"

namespace {

std::string Evento(const std::string& uid, int i, const std::string& titolo) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//misura//IT\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T" + (i % 24 < 10 ? "0" : "") + std::to_string(i % 24) +
         "0000Z\r\nDURATION:PT1H\r\nSUMMARY:" + titolo +
         "\r\nDESCRIPTION:Una descrizione di qualche riga per dare all'evento una misura realistica\\, con "
         "virgole e accenti: è così.\r\nLOCATION:Sala riunioni\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace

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
  auto cartella = server.Archivio() / "collection-root" / utente / "grande";
  std::filesystem::create_directories(cartella);
  std::ofstream(cartella / ".Radicale.props")
      << R"({"C:supported-calendar-component-set": "VEVENT", "D:displayname": "Grande", "tag": "VCALENDAR"})";
  for (int i = 0; i < n; ++i)
    std::ofstream(cartella / ("evento-" + std::to_string(i) + ".ics"), std::ios::binary)
        << Evento("evento-" + std::to_string(i) + "@misura", i, "Evento numero " + std::to_string(i));
  const std::string coll = server.Base() + "/" + utente + "/grande/";
  auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
  auto python = [&](const std::string& azioni) {
    std::string uscita;
    int rc = velpeer::Esegui({"/usr/bin/python3", script.string(), server.Base() + "/", utente, password,
                              velpeer::CaProva::Condivisa().Ca.string(), azioni},
                             &uscita);
    if (rc != 0) {
      std::fprintf(stderr, "python3-caldav failed: %s\n", uscita.c_str());
      std::exit(3);
    }
    return VelJsonValore::Leggi(uscita.substr(uscita.rfind("\n[") + 1));
  };

  // 100 events rewritten over HTTP by a client of their own (not measured).
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  WCalDavClient client(http);
  const std::string basic = WCalDavClient::Basic(utente, password);
  client.Autorizzazione = [&](std::stop_token, bool) { return std::optional<std::string>(basic); };
  auto cambia = [&](int passo, int da, const std::string& titolo) {
    for (int i = 0; i < 100; ++i) {
      const int k = (i * passo + da) % n;
      (void)client.ScriviAsync(coll + "evento-" + std::to_string(k) + ".ics",
                               Evento("evento-" + std::to_string(k) + "@misura", k, titolo), "", {});
    }
  };

  velcalsinc::SegretiMemoria segreti;
  double primo = 1e30, secondo = 1e30, cpuPrimo = 0;
  for (int v = 0; v < volte; ++v) {
    veltest::CartellaTemporanea dir;
    VelCalendario cal(dir / "calendario", &segreti);
    cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, std::nullopt, std::nullopt, velcalsinc::OpzioniRemote()));
    // The connect with its first pass, then the pass measured on a store emptied of that calendar's
    // remote state (discovery is not what is measured).
    if (cal.CollegaCalDavAsync(server.Base() + "/", utente, password)) return 2;
    std::string id;
    for (const auto& c : cal.Calendari())
      if (c.Tipo == VelTipoCalendario::CalDav) id = c.Id;
    for (const auto& s : cal.Store().Serie(id)) cal.Store().EliminaSerie(id, s->Uid);
    cal.Store().Modifica(id, [](WCalCalendario& x) {
      x.Remoti.clear();
      x.Etag.reset();
      return true;
    });
    const double c0 = velbench::CpuSecondi();
    const double t0 = velbench::Adesso();
    const int cambi = cal.SincronizzaCalDavAsync();
    primo = std::min(primo, velbench::Adesso() - t0);
    cpuPrimo = velbench::CpuSecondi() - c0;
    if (cambi != n) {
      std::fprintf(stderr, "first pass: %d changes of %d\n", cambi, n);
      return 2;
    }
    // 100 events changed on the server by another client.
    cambia(19, v * 7, "Cambiato " + std::to_string(v));
    const double t1 = velbench::Adesso();
    const int cambi2 = cal.SincronizzaCalDavAsync();
    secondo = std::min(secondo, velbench::Adesso() - t1);
    if (cambi2 != 100) {
      std::fprintf(stderr, "second pass: %d changes of 100\n", cambi2);
      return 2;
    }
  }

  auto tutto = python(R"([{"scarica":"grande","volte":)" + std::to_string(volte) + "}]");
  const double loroPrimo = std::atof(tutto.Elementi.at(0).Membro("secondi")->Testo.c_str());
  // python3-caldav's incremental read: a sync token, 100 changes by the server's other client, the
  // changes fetched with the token.
  double loroSecondo = 1e30;
  for (int v = 0; v < volte; ++v) {
    auto t = python(R"([{"sincro":"grande","token":null}])");
    const std::string token = t.Elementi.at(0).Membro("token")->Testo;
    cambia(23, v * 11, "Python " + std::to_string(v));
    auto d = python(R"([{"sincro":"grande","token":")" + VelJsonScrittore::Sfuggita(token) + R"("}])");
    loroSecondo = std::min(loroSecondo, std::atof(d.Elementi.at(0).Membro("secondi")->Testo.c_str()));
  }
  std::printf("%d events on Radicale. First pass: Velastro %.3f s (CPU %.3f s, store writes included), "
              "python3-caldav calendar-query %.3f s, ratio %.2f. After 100 server changes: Velastro %.3f s, "
              "python3-caldav sync-token %.3f s, ratio %.2f. Peak %ld MiB\n",
              n, primo, cpuPrimo, loroPrimo, primo / loroPrimo, secondo, loroSecondo, secondo / loroSecondo,
              velbench::PiccoMiB());
  return 0;
}
