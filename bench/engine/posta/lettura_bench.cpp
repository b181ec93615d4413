// Reading, searching and the attachment catalogue on a generated archive.
//   bench_engine_posta_lettura [messages=100000] [with-attachments=20000] [notmuch=1]
// Builds one profile in a temporary folder, then measures:
//   1. opening a 5 MiB OpenPGP signed and encrypted message: cold (read cache emptied before each
//      opening: decryption, verification and parsing) and from the read cache;
//   2. searches over `messages` messages from the engine call to the result rows, and, when
//      notmuch is installed and `notmuch` is 1, the same searches with `notmuch search` over the
//      same messages written as a Maildir (its process start included, as a user would run it);
//   3. the attachment catalogue over `with-attachments` messages: first run and incremental run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"
#include "security/pgp/WPgpChiave.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/stores/VelChiaviPgp.h"

namespace fs = std::filesystem;
using OrologioLettura = std::chrono::steady_clock;

namespace {

double MsLettura(OrologioLettura::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Message i holds the six consecutive words from i % 12 on, so every word is in half of the
// archive: "fattura", at index 0, appears when i % 12 is 0 or 7 to 11.
const char* const kParoleLettura[] = {"fattura", "riunione", "progetto", "consegna", "preventivo", "ordine",
                                      "verbale", "bilancio", "scadenza", "contratto", "offerta", "ferie"};
const char* const kPersoneLettura[] = {"mario", "anna", "luca", "giulia", "marco", "paolo", "chiara", "sergio"};

std::string MessaggioLettura(int i) {
  const std::string chi = kPersoneLettura[i % 8];
  std::string m = "From: " + chi + " <" + chi + std::to_string(i % 97) + "@ditta" + std::to_string(i % 13) +
                  ".it>\r\nTo: io@esempio.it\r\nSubject: " + kParoleLettura[i % 12] + " " + std::to_string(i) +
                  "\r\nDate: " + std::to_string(1 + i % 28) + " Mar 2024 " + std::to_string(10 + i % 10) +
                  ":00:00 +0100\r\nMessage-ID: <m" + std::to_string(i) + "@esempio.it>\r\n\r\n";
  // The codes give the searches a rare word. Since 7 and 5000 share no factor, each of the six
  // lines meets a given code once in 5000 messages: codice4321 is in message 617, third line (617
  // * 7 + 2), and in 120 messages out of 100,000.
  for (int r = 0; r < 6; ++r)
    m += std::string("parole varie ") + kParoleLettura[(i + r) % 12] + " codice" + std::to_string((i * 7 + r) % 5000) +
         " e altro testo di riempimento\r\n";
  return m;
}

std::string ConAllegatoLettura(int i) {
  // The letter changes with i % 26 and the trailing number with i % 500, so the same bytes come
  // back every 6500 messages, while the file name comes back every 500. Messages 0 and 500 both
  // carry doc0.bin, one filled with 'a' and the other with 'g'; message 6500 repeats message 0
  // exactly.
  std::string dati(2048, 'a' + static_cast<char>(i % 26));
  dati += std::to_string(i % 500);  // about 500 distinct contents
  return "From: a@esempio.it\r\nSubject: allegato " + std::to_string(i) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
         "Content-Type: text/plain\r\n\r\nvedi allegato\r\n--XX\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"doc" +
         std::to_string(i % 500) + ".bin\"\r\n\r\n" + dati + "\r\n--XX--\r\n";
}

// Saves the messages from da up to but not including a, in batches of at most 1000, so memory
// holds one batch of generated text at a time: 2500 messages go in as 1000, 1000 and 500.
void SalvaLotti(WMailStore& s, const std::string& cartella, int da, int a, std::string (*genera)(int)) {
  for (int inizio = da; inizio < a; inizio += 1000) {
    std::vector<std::string> byte;
    for (int i = inizio; i < std::min(a, inizio + 1000); ++i) byte.push_back(genera(i));
    // Filled only once byte has stopped growing, so its strings stay where they are while the
    // batch is built and saved.
    std::vector<WMailDaSalvare> lotto;
    for (const auto& b : byte) lotto.push_back(WMailDaSalvare{b, 0, WMailFlags::Nessuno, {}});
    (void)s.SalvaLotto("io@esempio.it", {cartella}, lotto, false);
  }
}

// Works on its own copy, so the caller's samples keep their order. It needs at least one value;
// the callers pass five, and the third smallest is the result.
double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int messaggi = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int conAllegati = argc > 2 ? std::atoi(argv[2]) : 20000;
  // With 0 as the third argument the shell is not asked at all; a value that is not a number
  // counts as 0 too.
  const bool notmuch = (argc > 3 ? std::atoi(argv[3]) : 1) != 0 && std::system("command -v notmuch >/dev/null") == 0;
  const fs::path dir = fs::temp_directory_path() / ("velastro-bench-lettura-" + std::to_string(getpid()));
  fs::create_directories(dir / "config");
  velbench::SegretiMemoria segreti;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);

  // 1. A 5 MiB signed and encrypted message, opened cold and from the cache.
  {
    VelChiaviPgp* chiavi = posta.ChiaviPgp().Negozio();
    auto mia = WPgpChiave::Crea("Io", "io@esempio.it", "parola");
    // The key goes into the engine's own store before the first opening, which needs it to decrypt
    // the message and check its signature.
    chiavi->SalvaPropria(mia, "parola");
    std::string corpo;
    while (corpo.size() < 5 * 1024 * 1024) corpo += "riga di testo del messaggio grande, con parole varie 0123456789\r\n";
    const std::string chiaro =
        "From: Io <io@esempio.it>\r\nTo: io@esempio.it\r\nSubject: grande\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n" + corpo;
    // The sender is also the only recipient, so one key pair serves for signing, encrypting and
    // reading back.
    const WPgpChiavi destinatari{mia};
    const std::string protetto = WPgpMime::Proteggi(chiaro, mia, &destinatari, nullptr);
    const int32_t id = posta.Archivio().Salva("io@esempio.it", {"INBOX"}, protetto, 0, WMailFlags::Nessuno, false).Id;
    std::vector<double> freddo;
    bool buona = false;
    for (int i = 0; i < 5; ++i) {
      posta.SvuotaLetture();
      const auto t = OrologioLettura::now();
      auto v = posta.Leggi(id);
      freddo.push_back(MsLettura(OrologioLettura::now() - t));
      // Checked outside the timed part, and printed with the figures so that a quick failure to
      // decrypt cannot pass for a fast opening. The value kept is that of the last round.
      buona = v->Sicurezza && v->Sicurezza->Decifrato && v->Sicurezza->FirmaValida;
    }
    // The cache is not emptied again after the last cold opening. A single reading from it is too
    // short to time well, so the figure is the mean of 1000.
    const auto t = OrologioLettura::now();
    for (int i = 0; i < 1000; ++i) (void)posta.Leggi(id);
    std::printf("apertura 5 MiB firmata e cifrata (%s): a freddo mediana %.1f ms, dalla cache %.4f ms\n",
                buona ? "verificata" : "NON verificata", Mediana(freddo), MsLettura(OrologioLettura::now() - t) / 1000);
  }

  // 2. Searches.
  {
    // The time covers generating the messages, saving them and writing the index to disk.
    auto t0 = OrologioLettura::now();
    SalvaLotti(posta.Archivio(), "Archivio", 0, messaggi, &MessaggioLettura);
    posta.Archivio().Indice().Salva();
    std::printf("archivio: %d mail in %.1f s\n", messaggi, MsLettura(OrologioLettura::now() - t0) / 1000);
    struct Ricerca {
      const char* nostra;
      const char* loro;
    };
    // Each pair asks the same question in the two query languages. The hits range from rare to
    // half of the archive: "riunione progetto" matches 5 messages in 12, and mario with "fattura"
    // 2 in 24, those with i % 24 equal to 0 or 8.
    const Ricerca ricerche[] = {{"fattura", "fattura"},
                                {"codice4321", "codice4321"},
                                {"riunione progetto", "riunione and progetto"},
                                {"da:mario fattura", "from:mario and fattura"},
                                {"\"parole varie bilancio\"", "\"parole varie bilancio\""}};
    if (notmuch) {
      t0 = OrologioLettura::now();
      fs::create_directories(dir / "maildir" / "cur");
      fs::create_directories(dir / "maildir" / "new");
      fs::create_directories(dir / "maildir" / "tmp");
      for (int i = 0; i < messaggi; ++i) {
        // The ":2," ending with nothing after it is the Maildir form for a message without flags.
        std::ofstream f(dir / "maildir" / "cur" / (std::to_string(i) + ".bench:2,"), std::ios::binary);
        f << MessaggioLettura(i);
      }
      std::ofstream c(dir / "notmuch-config");
      // A configuration of its own keeps the run away from the user's notmuch database. New mail
      // gets no tags, no tag hides results from a search, and the message files are not renamed to
      // follow tags.
      c << "[database]\npath=" << (dir / "maildir").string() << "\n[user]\nname=Io\nprimary_email=io@esempio.it\n"
        << "[new]\ntags=\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
      // Closed here so that the whole text is on file before notmuch reads it.
      c.close();
      setenv("NOTMUCH_CONFIG", (dir / "notmuch-config").c_str(), 1);
      if (std::system("notmuch new --quiet >/dev/null 2>&1") != 0) std::printf("notmuch new non riuscito\n");
      std::printf("notmuch new: %d mail in %.1f s\n", messaggi, MsLettura(OrologioLettura::now() - t0) / 1000);
    }
    for (const auto& r : ricerche) {
      std::vector<double> nostri;
      int32_t trovati = 0;
      for (int i = 0; i < 5; ++i) {
        const auto t = OrologioLettura::now();
        const auto e = posta.Cerca(r.nostra, 500, {});
        nostri.push_back(MsLettura(OrologioLettura::now() - t));
        trovati = e.Trovati;
      }
      std::printf("cerca %-28s %6d trovate, 500 righe: %8.2f ms", r.nostra, trovati, Mediana(nostri));
      if (notmuch) {
        std::vector<double> loro;
        // The single quotes carry the phrase query's double quotes through the shell. No generated
        // message refers to another, so each is a thread of its own and the limit of 500 threads
        // matches the engine's 500 rows.
        const std::string riga =
            std::string("notmuch search --output=threads --limit=500 '") + r.loro + "' >/dev/null 2>&1";
        for (int i = 0; i < 5; ++i) {
          const auto t = OrologioLettura::now();
          (void)std::system(riga.c_str());
          loro.push_back(MsLettura(OrologioLettura::now() - t));
        }
        // The ratio is the engine's median over notmuch's, so below 1 the engine is faster: 2 ms
        // against 8 ms prints 0.25.
        std::printf("   notmuch %8.2f ms   (rapporto %.2f)", Mediana(loro), Mediana(nostri) / Mediana(loro));
      }
      std::printf("\n");
    }
  }

  // 3. The attachment catalogue.
  {
    // These join the messages already saved for the searches, so the archive being catalogued also
    // holds all the mail without attachments.
    SalvaLotti(posta.Archivio(), "Allegati", 0, conAllegati, &ConAllegatoLettura);
    auto t = OrologioLettura::now();
    const auto righe = posta.CatalogoAllegati({});
    const double primo = MsLettura(OrologioLettura::now() - t);
    t = OrologioLettura::now();
    // Nothing is saved between the two calls, so this one shows what a run costs when there is
    // nothing new to catalogue.
    const auto ancora = posta.CatalogoAllegati({});
    const double secondo = MsLettura(OrologioLettura::now() - t);
    t = OrologioLettura::now();
    // Works on the list just returned, so its time holds no catalogue run.
    const auto doppi = VelPosta::AllegatiDoppi(ancora);
    const double tempoDoppi = MsLettura(OrologioLettura::now() - t);
    std::printf("catalogo: %zu allegati, prima volta %.1f ms, di nuovo %.1f ms; %zu doppi in %.1f ms\n", righe.size(),
                primo, secondo, doppi.size(), tempoDoppi);
  }
  // The engine is closed before the folder that holds its files is deleted.
  posta.Dispose();
  fs::remove_all(dir);
  return 0;
}
