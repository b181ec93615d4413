// The real program killed (SIGKILL) at moments spread over a start-up that has the archive's own
// files to put right: an index to build again, a record table to write again after damage, and the
// changes made by hand while it was closed (messages added, removed and moved, a folder renamed to a
// name that is not UTF-8). After the kills and one whole start, nothing is lost, nothing is doubled,
// and every message is found by its own word. VELASTRO_PROVE_UCCISIONI sets the number of kills (8 by
// default).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/model/WMimeCharset.h"
#include "mail/store/WMailStore.h"
#include "tests/app/support/VelProgrammaUcciso.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace archivioucciso_test {

namespace fs = std::filesystem;

using velprogrammaucciso::Programma;
using velprogrammaucciso::SegretiVuoti;

std::string Messaggio(const std::string& parola) {
  return "From: a@esempio.test\r\nSubject: messaggio " + parola + "\r\nDate: Mon, 09 Mar 2026 10:00:00 +0000\r\n\r\ncorpo " +
         parola + "\r\n";
}

// What the archive holds, read through the engine: every message's bytes by its word, and whether
// each is found by its word alone, once.
struct Stato {
  std::map<std::string, std::string> Corpi;  // word -> bytes
  int32_t Record = 0;
  std::vector<std::string> Difetti;
};

Stato Leggi(const fs::path& profilo) {
  Stato s;
  SegretiVuoti sg;
  VelPosta posta(profilo / "config/accounts.json", profilo / "dati/posta", sg);
  auto& a = posta.Archivio();
  s.Record = a.Tabella().Conteggio();
  for (const auto& r : a.Tabella().Tutti()) {
    if (!WMimeCharset::Utf8Valido(r.Cartella.data(), r.Cartella.size())) s.Difetti.push_back("cartella non UTF-8: " + r.Cartella);
    std::string byte;
    try {
      byte = a.Leggi(r.Id);
    } catch (const std::exception& e) {
      s.Difetti.push_back(e.what());
      continue;
    }
    const std::string parola = r.Oggetto.substr(r.Oggetto.rfind(' ') + 1);
    if (!s.Corpi.emplace(parola, byte).second) s.Difetti.push_back("doppio: " + parola);
    const WIds trovati = a.Indice().Cerca(WMailQuery::Analizza(parola), 100);
    if (trovati != WIds{r.Id}) s.Difetti.push_back("ricerca di " + parola + ": " + std::to_string(trovati.size()) + " risultati");
  }
  const WRiconciliazione ancora = a.Riconcilia();
  if (ancora.Totale() != 0) s.Difetti.push_back("riconciliazione ancora da fare: " + ancora.ToString());
  posta.Dispose();
  return s;
}

struct Caso {
  const char* nome;
  // Changes the closed archive at `posta`; adds to `attesi` the messages it adds and takes away those
  // it removes.
  std::function<void(const fs::path& posta, std::map<std::string, std::string>& attesi)> guasto;
};

TEST(ArchivioUcciso, UnaUccisioneMentreLAvvioRiparaLArchivioNonPerdeNiente) {
  const std::vector<Caso> casi = {
      {"indice ricostruito", [](const fs::path& p, std::map<std::string, std::string>&) { fs::remove_all(p / ".wmail/indice"); }},
      {"tabella riscritta",
       [](const fs::path& p, std::map<std::string, std::string>&) {
         // A damaged byte early in the log: the table is written again and the records it lost come
         // back from their files.
         std::string log = veltest::LeggiFile(p / ".wmail/tabella.log");
         log[20] = static_cast<char>(log[20] ^ 0x55);
         veltest::ScriviFile(p / ".wmail/tabella.log", log);
         fs::remove(p / ".wmail/tabella.dat");
       }},
      {"modifiche a mano",
       [](const fs::path& p, std::map<std::string, std::string>& attesi) {
         for (int i = 0; i < 30; ++i) {
           const std::string parola = "amano" + std::to_string(i);
           veltest::ScriviFile(p / "locale/INBOX" / ("nota" + std::to_string(i) + ".eml"), Messaggio(parola));
           attesi[parola] = Messaggio(parola);
         }
         int tolti = 0;
         for (const auto& e : fs::directory_iterator(p / "locale/Lavoro")) {
           if (e.path().extension() != ".eml" || tolti == 10) continue;
           const std::string byte = veltest::LeggiFile(e.path());
           const size_t corpo = byte.rfind("corpo ");
           attesi.erase(byte.substr(corpo + 6, byte.size() - corpo - 8));
           fs::remove(e.path());
           ++tolti;
         }
         fs::rename(p / "locale/Lavoro", p / "locale/Ufficio\xE9");
         fs::rename(p / "locale/Vecchi", p / "locale/INBOX/Vecchi");
       }},
  };
  int prove = 8;
  if (const char* v = std::getenv("VELASTRO_PROVE_UCCISIONI")) prove = std::max(1, std::atoi(v));
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    const fs::path profilo = dir.Percorso();
    const fs::path posta = profilo / "dati/posta";
    fs::create_directories(profilo / "config");
    std::map<std::string, std::string> attesi;
    {
      SegretiVuoti sg;
      VelPosta p(profilo / "config/accounts.json", posta, sg);
      for (int i = 0; i < 600; ++i) {
        const std::string parola = "parola" + std::to_string(i);
        const char* cartella = i % 3 == 0 ? "INBOX" : i % 3 == 1 ? "Lavoro" : "Vecchi";
        (void)p.Archivio().Salva("locale", {cartella}, Messaggio(parola), 0, WMailFlags::Nessuno, false);
        attesi[parola] = Messaggio(parola);
      }
      p.Dispose();
    }
    c.guasto(posta, attesi);
    const std::map<std::string, std::string> ambiente{{"VELASTRO_PROFILO", profilo.string()},
                                                      {"QT_QPA_PLATFORM", "offscreen"},
                                                      {"XDG_CONFIG_HOME", (profilo / "xdg").string()}};
    for (int i = 0; i < prove; ++i) {
      // Kill points spread over the first 1.2 seconds, where the start-up puts the archive right.
      velpeer::Processo p({Programma()}, ambiente);
      std::this_thread::sleep_for(std::chrono::milliseconds(1200 * i / prove));
      ::kill(p.Pid(), SIGKILL);
      (void)p.Termina();
    }
    ASSERT_TRUE(velprogrammaucciso::AvvioIntero(ambiente, std::chrono::minutes(3)));
    const Stato s = Leggi(profilo);
    EXPECT_EQ(s.Difetti, std::vector<std::string>{}) << veltest::LeggiFile(profilo / "dati/log/velastro.log");
    EXPECT_EQ(s.Record, static_cast<int32_t>(attesi.size()));
    EXPECT_TRUE(s.Corpi == attesi) << s.Corpi.size() << " letti, " << attesi.size() << " attesi";
  }
}

}  // namespace archivioucciso_test
