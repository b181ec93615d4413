// Address pool, suggestions and mail rules on a large generated archive.
//   bench_engine_posta_regole [messages=100000] [sent=20000] [new=10000]
// Builds one profile in a temporary folder (one account; `messages` received, `sent` of them in the
// Sent folder), then measures:
//   1. building the ranked address pool (cold, every Sent header block read);
//   2. suggestions for each keystroke of a few typed words on the built pool (median and worst);
//   3. the rules on `new` newly stored inbox messages (sender, subject, text and recipient
//      conditions; labels, flags and moves).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

using velbench::SegretiMemoria;

// The accented "Élodie" here and "Müller" below are typed later as "elodie" and "MULLER", so keep
// them when editing the lists.
const char* const kNomi[] = {"Mario", "Anna", "Luca", "Giulia", "Marco", "Élodie", "Paolo", "Chiara", "Sergio", "Bianca"};
const char* const kCognomi[] = {"Rossi", "Bianchi", "Verdi", "Neri", "Ferrari", "Müller", "Russo", "Colombo"};

std::string Persona(int i) {
  return std::string(kNomi[i % 10]) + " " + kCognomi[(i / 10) % 8] + " <p" + std::to_string(i) + "@ditta" +
         std::to_string(i % 40) + ".it>";
}

// The text depends on i and inviata alone, so runs with the same arguments measure the same mail.
// The factors 7, 11 and 13 share no divisor with 5000, so 5,000 consecutive sent messages reach
// all 5,000 people as first recipient.
std::string Messaggio(int i, bool inviata) {
  const std::string io = "Io <io@esempio.it>";
  std::string m = "From: " + (inviata ? io : Persona(i % 3000)) + "\r\n";
  m += "To: " + (inviata ? Persona((i * 7) % 5000) + ", " + Persona((i * 11) % 5000) : io) + "\r\n";
  if (inviata && i % 3 == 0) m += "Cc: " + Persona((i * 13) % 5000) + "\r\n";
  m += "Subject: " + std::string(i % 10 == 0 ? "Fattura " : "messaggio ") + std::to_string(i) + "\r\nDate: Mon, " +
       std::to_string(1 + i % 28) + " Mar 2024 10:" + std::to_string(10 + i % 50) + ":00 +0100\r\n\r\n";
  // The last number stays below 5003 and shifts with i and r, which makes a given value rare: the
  // "testo" rule looks for 4999.
  for (int r = 0; r < 6; ++r)
    m += "riga " + std::to_string(r) + " del testo con parole varie " + std::to_string((i * 31 + r) % 5003) + "\r\n";
  return m;
}

// Stores messages da up to but not including a, in batches of 500; the last batch may be shorter,
// and an empty range stores nothing.
void Salva(WMailStore& s, const std::string& radice, const std::string& cartella, int da, int a, bool inviata) {
  const int lotto = 500;
  for (int i = da; i < a; i += lotto) {
    std::vector<std::string> testi;
    // All the texts are in place before v is built from them, so no later push_back can move a
    // string that an entry may refer to.
    for (int j = i; j < std::min(a, i + lotto); ++j) testi.push_back(Messaggio(j, inviata));
    std::vector<WMailDaSalvare> v;
    for (auto& t : testi) v.push_back({t, 0, inviata ? WMailFlags::Letto : WMailFlags::Nessuno, {}});
    (void)s.SalvaLotto(radice, {cartella}, v, false);
  }
}

double Ms(Orologio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int messaggi = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int inviate = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int nuove = argc > 3 ? std::atoi(argv[3]) : 10000;
  // The process id keeps two simultaneous runs out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("velastro-bench-regole-" + std::to_string(getpid()));
  fs::create_directories(dir / "config");
  VelAccount account;
  account.Indirizzo = "io@esempio.it";
  account.ServerImap = "imap.esempio.it";
  account.Utente = account.Indirizzo;
  VelAccounts::Salva(dir / "config" / "accounts.json", {account});
  const std::string radice = WFolderName::ToFs(account.Indirizzo);
  {
    // This store is disposed of before VelPosta opens the same folder, so the engine starts from
    // what is on disk.
    WMailStore s(dir / "posta");
    auto t0 = Orologio::now();
    Salva(s, radice, "INBOX", 0, messaggi - inviate, false);
    // The sent range starts where the received one ends: with the defaults, 0 to 79999 are
    // received and 80000 to 99999 sent.
    Salva(s, radice, "Posta inviata", messaggi - inviate, messaggi, true);
    for (const char* c : {"Fatture", "Cestino"}) (void)s.Cartella(radice, {c});
    s.Indice().Salva();
    s.Dispose();
    std::printf("archivio: %d mail (%d inviate) in %.1f s\n", messaggi, inviate, Ms(Orologio::now() - t0) / 1000);
  }
  SegretiMemoria segreti;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);

  auto t0 = Orologio::now();
  auto pool = posta.Rubrica();
  std::printf("rubrica: %zu indirizzi in %.1f ms\n", pool->size(), Ms(Orologio::now() - t0));

  std::vector<double> tempi;
  for (const char* parola : {"mario rossi", "elodie", "p1234@ditta", "verdi", "zzz"}) {
    std::string s;
    // One query per typed prefix, 36 samples over the five words. It steps by bytes, which equals
    // keystrokes only while the words are plain ASCII.
    for (const char* c = parola; *c; ++c) {
      s += *c;
      auto t = Orologio::now();
      auto r = posta.Suggerimenti(s, 10);
      tempi.push_back(Ms(Orologio::now() - t));
      (void)r;
    }
  }
  std::sort(tempi.begin(), tempi.end());
  std::printf("suggerimenti: %zu battute, mediana %.3f ms, peggiore %.3f ms\n", tempi.size(), tempi[tempi.size() / 2],
              tempi.back());

  std::vector<VelRegola> regole(4);
  regole[0].Nome = "fatture";
  // Every tenth subject starts with "Fattura", so 1,000 of the default 10,000 new messages are
  // candidates; the rule's text differs in case.
  regole[0].Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::IniziaCon, "fattura"}};
  regole[0].Azioni = {{VelAzioneRegola::Etichetta, "$fatture"}, {VelAzioneRegola::Sposta, radice + "/Fatture"}};
  regole[1].Nome = "capo";
  // Senders repeat every 3,000 messages, so with the defaults this address sends three of the new
  // ones: 102007, 105007 and 108007.
  regole[1].Condizioni = {{VelCampoRegola::Da, VelConfrontoRegola::Uguale, "p7@ditta7.it"}};
  regole[1].Azioni = {{VelAzioneRegola::Stella, ""}};
  regole[1].Ferma = true;
  regole[2].Nome = "testo";
  regole[2].Tutte = false;
  regole[2].Condizioni = {{VelCampoRegola::Testo, VelConfrontoRegola::Contiene, "parole varie 4999"},
                          {VelCampoRegola::A, VelConfrontoRegola::Contiene, "nessuno@altrove.it"}};
  regole[2].Azioni = {{VelAzioneRegola::SegnaLetta, ""}};
  regole[3].Nome = "müller";
  regole[3].Condizioni = {{VelCampoRegola::Da, VelConfrontoRegola::Contiene, "MULLER"}};
  regole[3].Azioni = {{VelAzioneRegola::Etichetta, "$amici"}};
  (void)posta.RegoleSuNuove(regole);  // the watermark
  {
    // Numbering continues from messaggi, so these texts differ from the stored ones. They go in
    // through the engine's own archive, after the first RegoleSuNuove call.
    Salva(posta.Archivio(), radice, "INBOX", messaggi, messaggi + nuove, false);
  }
  // The clock restarts here to leave the time spent storing the new messages out of the rules
  // figure.
  t0 = Orologio::now();
  int cambiate = posta.RegoleSuNuove(regole);
  std::printf("regole su %d mail nuove: %d cambiate in %.1f ms\n", nuove, cambiate, Ms(Orologio::now() - t0));
  posta.Dispose();
  fs::remove_all(dir);
  return 0;
}
