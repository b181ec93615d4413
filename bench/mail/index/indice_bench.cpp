// Index build of a generated corpus, side by side with `notmuch new` on the same messages.
//   bench_mail_indice [messages=20000] [folder] [--cjk] [--senza-notmuch]
// --cjk writes the subjects and bodies in Japanese (words of kanji and kana, no spaces inside a
// sentence), the text whose runs the tokenizer cuts into pairs.
// Writes the corpus as a maildir (one RFC 5322 file per message), then:
//  1. indexes every file with WMailIndex (read the file, parse it with WMailMessage, Vettore,
//     Aggiungi; Salva at the end), in a child process for its peak memory;
//  2. runs `notmuch new` over the same maildir;
//  3. times opening the index with its snapshot and with a full replay of the log;
//  4. measures the tokenizer on bodies of 262,144 UTF-16 units.
// Prints messages per second, file sizes and the ratios.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/WUtf16.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

// Builds a mail index over a generated maildir and compares its time and size with notmuch on the
// same files. Corpus makes the messages from a fixed seed, so runs with the same options index the
// same mail. A forked child builds the index and leaves its elapsed time in a small file for the
// parent, which then measures the index files, runs notmuch and opens the index twice. The order
// matters: the opening with the snapshot has to come before the snapshot is deleted for the
// replay.
double Secondi(Orologio::time_point a, Orologio::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Gives the size of a single file, or the sum of all regular files below a folder. A missing path
// makes the directory iterator throw, so callers check first where the path may not exist.
uint64_t Dimensione(const fs::path& p) {
  uint64_t n = 0;
  if (fs::is_regular_file(p)) return fs::file_size(p);
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// A Zipf-distributed vocabulary of synthetic Italian-looking words.
class Corpus {
 public:
  // Prepares everything the messages draw from: 40,000 words of one to four syllables, their
  // cumulative frequencies and 600 senders. The words are drawn independently, so the same one can
  // appear at several ranks.
  explicit Corpus(uint32_t seme, bool cjk = false) : rng_(seme), cjk_(cjk) {
    const std::vector<const char*> sillabe =
        cjk ? std::vector<const char*>{"会", "議", "予", "定", "明", "日", "時", "間", "東", "京", "社", "員", "報",
                                       "告", "書", "確", "認", "送", "信", "件", "名", "資", "料", "お", "願", "い",
                                       "し", "ま", "す", "で", "の", "は", "が", "を", "に", "と", "カ", "タ", "ー",
                                       "ト", "メ", "ル", "プ", "ロ", "ジ", "ェ", "ク"}
            : std::vector<const char*>{"ca", "sa", "to", "ri", "ne", "lo", "mi", "de", "pe", "ra", "ta", "co",
                                       "ni", "ve", "za", "bu", "fo", "gi", "le", "mo", "tu", "pa", "re", "si",
                                       "tè", "ià", "ghe", "chi", "stra", "pro", "con", "ment", "zio", "ne"};
    for (int i = 0; i < 40000; ++i) {
      std::string w;
      const int n = 1 + static_cast<int>(rng_() % 4);
      for (int j = 0; j < n; ++j) w += sillabe[rng_() % sillabe.size()];
      parole_.push_back(w);
    }
    double somma = 0;
    for (size_t i = 0; i < parole_.size(); ++i) {
      // The word at rank i weighs 1 / (i + 1)^1.07: the first 1, the second about 0.476. cdf_
      // keeps the running sums, which makes it sorted and fit for a binary search.
      somma += 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
      cdf_.push_back(somma);
    }
    // Dividing by the total brings the sums into the range 0 to 1, with the last one exactly 1.
    for (auto& c : cdf_) c /= somma;
    const char* nomi[] = {"Mario", "Anna", "Luca", "Giulia", "Paolo", "Sara", "Marco", "Elena", "Carlo", "Laura"};
    const char* cognomi[] = {"Rossi", "Bianchi", "Verdi", "Neri", "Russo", "Ferrari", "Esposito", "Romano",
                             "Colombo", "Ricci", "Marino", "Greco", "Bruno", "Gallo", "Conti"};
    const char* domini[] = {"esempio.it", "ditta.com", "posta.org", "studio-legale.it", "universita.edu"};
    for (int i = 0; i < 600; ++i) {
      const std::string n = nomi[rng_() % 10], c = cognomi[rng_() % 15];
      // The number from i % 7 makes addresses differ between people who share a name: i = 10 gives
      // mario.rossi3, for example.
      persone_.push_back({n + " " + c, Minuscolo(n) + "." + Minuscolo(c) + std::to_string(i % 7) + "@" + domini[rng_() % 5]});
    }
  }

  // Draws a word by its frequency: a uniform number is looked up in the cumulative sums, and the
  // first entry not below it gives the rank. With just two words the sums would be about 0.677 and
  // 1, so 0.5 picks the first and 0.8 the second. The reference stays valid as long as the Corpus,
  // because parole_ does not change after construction.
  const std::string& Parola() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    const size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return parole_[std::min(i, parole_.size() - 1)];
  }
  // Japanese: no space between words, a comma or a full stop now and then.
  const char* Separatore(int i) {
    if (!cjk_) return " ";
    // The full stop is tested first: position 44 satisfies both conditions and gets a full stop,
    // while position 4 gets a comma.
    return i % 9 == 8 ? "。" : i % 5 == 4 ? "、" : "";
  }
  std::string Frase(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += Separatore(i);
      s += Parola();
    }
    return s;
  }
  std::string Persona() {
    const auto& p = persone_[rng_() % persone_.size()];
    return "\"" + p.first + "\" <" + p.second + ">";
  }
  // The date and the Message-ID follow from i, and the rest is drawn at random. The calls have to
  // stay in the same order for a seed to give the same corpus.
  std::string Messaggio(int i) {
    std::ostringstream m;
    m << "From: " << Persona() << "\r\n";
    m << "To: " << Persona();
    for (int k = static_cast<int>(rng_() % 3); k > 0; --k) m << ", " << Persona();
    m << "\r\n";
    if (rng_() % 3 == 0) m << "Cc: " << Persona() << "\r\n";
    m << "Subject: " << Frase(3 + static_cast<int>(rng_() % 7)) << "\r\n";
    // Minutes and seconds are written digit by digit to keep the leading zeros: i = 3725 gives
    // 10:02:05. The times repeat after 3,600 messages.
    m << "Date: Mon, 4 Mar 2024 10:" << (i / 60) % 60 / 10 << (i / 60) % 10 << ":" << (i % 60) / 10 << i % 10
      << " +0100\r\n";
    m << "Message-ID: <" << i << ".bench@esempio.it>\r\n";
    m << "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    const int parole = 40 + static_cast<int>(rng_() % 500);
    int colonna = 0;
    for (int k = 0; k < parole; ++k) {
      const auto& w = Parola();
      // The width is counted in UTF-8 bytes, so a Japanese line, at three bytes a character, holds
      // about 24 characters. A line break takes the place of the separator.
      if (colonna + w.size() > 72) {
        m << "\r\n";
        colonna = 0;
      } else if (colonna) {
        m << Separatore(k);
        ++colonna;
      }
      m << w;
      colonna += static_cast<int>(w.size());
    }
    m << "\r\n";
    return m.str();
  }

 private:
  static std::string Minuscolo(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::mt19937 rng_;
  bool cjk_ = false;
  std::vector<std::string> parole_;
  std::vector<double> cdf_;
  std::vector<std::pair<std::string, std::string>> persone_;
};

// Reads the file in binary, so the CRLF line ends reach the parser unchanged; a file that can't be
// opened gives an empty string.
std::string LeggiFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argomenti;
  bool cjk = false, senzaNotmuch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The two options may stand anywhere on the command line; what is left is taken in order as
    // the message count and the folder.
    if (a == "--cjk")
      cjk = true;
    else if (a == "--senza-notmuch")
      senzaNotmuch = true;
    else
      argomenti.push_back(a);
  }
  const int n = !argomenti.empty() ? std::atoi(argomenti[0].c_str()) : 20000;
  const fs::path dir = argomenti.size() > 1 ? fs::path(argomenti[1]) : fs::temp_directory_path() / "vel-bench-indice";
  fs::remove_all(dir);
  const fs::path maildir = dir / "mail";
  for (const char* s : {"cur", "new", "tmp"}) fs::create_directories(maildir / s);
  {
    // The corpus lives in this block, so its word tables are freed before the fork and don't count
    // as live data in the child.
    Corpus c(42, cjk);
    for (int i = 1; i <= n; ++i) {
      // The maildir suffix ":2,S" marks the message as seen. The child rebuilds this same name to
      // read the file back.
      std::ofstream out(maildir / "cur" / (std::to_string(i) + ".bench:2,S"), std::ios::binary);
      out << c.Messaggio(i);
    }
  }
  const uint64_t corpusByte = Dimensione(maildir / "cur");
  std::printf("corpus: %d messages, %.1f MiB\n", n, corpusByte / 1048576.0);
  // Flushed so that the child does not inherit the line and print it again.
  std::fflush(stdout);

  // 1. Our index, in a child for its own peak memory.
  const fs::path indice = dir / "indice";
  const pid_t figlio = fork();
  if (figlio == 0) {
    const auto t0 = Orologio::now();
    {
      // The inner block destroys the index before the clock is read, so the time covers opening,
      // adding, saving and closing.
      WMailIndex idx(indice);
      for (int i = 1; i <= n; ++i) {
        const std::string m = LeggiFile(maildir / "cur" / (std::to_string(i) + ".bench:2,S"));
        const auto chiavi = idx.Vettore(WMailMessage::Analizza(m));
        idx.Aggiungi(i, chiavi);
      }
      idx.Salva();
    }
    const double s = Secondi(t0, Orologio::now());
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is in KiB, hence the division by 1024 for MiB.
    std::printf("velastro: %.2f s, %.0f messages/s, peak RSS %.1f MiB\n", s, n / s, u.ru_maxrss / 1024.0);
    std::fflush(stdout);
    // Variables set after the fork are not shared with the parent, so the time travels through a
    // file.
    std::ofstream(dir / "tempo") << s;
    _exit(0);
  }
  int stato = 0;
  // The index files are complete only once the child has ended; their sizes are taken after this.
  waitpid(figlio, &stato, 0);
  double velS = 0;
  std::ifstream(dir / "tempo") >> velS;
  const uint64_t vel = Dimensione(indice);
  std::printf("velastro files: termini.log %.2f MiB, diretto.log %.2f MiB, inverso.dat %.2f MiB, total %.2f MiB\n",
              Dimensione(indice / "termini.log") / 1048576.0, Dimensione(indice / "diretto.log") / 1048576.0,
              Dimensione(indice / "inverso.dat") / 1048576.0, vel / 1048576.0);

  // 2. notmuch over the same maildir.
  const fs::path cfg = dir / "notmuch-config";
  if (!senzaNotmuch) {
    {
      std::ofstream c(cfg);
      // The tags are left empty, and with synchronize_flags off notmuch does not turn the maildir
      // flags into tags.
      c << "[database]\npath=" << maildir.string() << "\n[new]\ntags=\nignore=\n[maildir]\nsynchronize_flags=false\n"
        << "[user]\nname=Bench\nprimary_email=bench@esempio.it\n";
    }
    // The variable points notmuch at this configuration instead of the user's own, so the user's
    // mail database is left alone.
    const std::string cmd = "NOTMUCH_CONFIG='" + cfg.string() + "' notmuch new --quiet >/dev/null 2>&1";
    const auto n0 = Orologio::now();
    const int rc = std::system(cmd.c_str());
    const double nmS = Secondi(n0, Orologio::now());
    // notmuch keeps its database in .notmuch inside the maildir. The check covers a run that did
    // not create it.
    const uint64_t nm = fs::exists(maildir / ".notmuch") ? Dimensione(maildir / ".notmuch") : 0;
    if (rc != 0) std::printf("notmuch new failed (%d)\n", rc);
    std::printf("notmuch new: %.2f s, %.0f messages/s, database %.2f MiB\n", nmS, n / nmS, nm / 1048576.0);
    // Both ratios are notmuch over ours: 12 s against 4 s prints 3.0x faster.
    std::printf("ratio: velastro builds %.1fx faster per message, files %.1fx smaller\n", nmS / velS,
                static_cast<double>(nm) / static_cast<double>(vel));
  }

  // 3. Opening: with the snapshot, then with a full replay.
  {
    const auto t0 = Orologio::now();
    WMailIndex idx(indice);
    const double s = Secondi(t0, Orologio::now());
    std::printf("open with snapshot: %.1f ms (%d documents)\n", s * 1000, idx.Conteggio());
  }
  {
    // With the snapshot gone, the next opening has to rebuild the index from the logs. The
    // previous index was closed at the end of its block.
    fs::remove(indice / "inverso.dat");
    const auto t0 = Orologio::now();
    WMailIndex idx(indice);
    const double s = Secondi(t0, Orologio::now());
    std::printf("open with full replay: %.1f ms (%d documents)\n", s * 1000, idx.Conteggio());
  }

  // 4. Tokenizer throughput on 262,144-unit bodies.
  {
    Corpus c(7, cjk);
    std::string testo;
    int k = 0;
    while (WUtf16::Lunghezza(testo) < WMailIndex::TestoMassimo) testo += c.Parola() + c.Separatore(k++);
    // The loop stops after the word that reaches the limit, so the text can run a little over; the
    // cut brings it back to the limit.
    const std::u16string u = WUtf16::DaUtf8(WUtf16::Taglia(testo, WMailIndex::TestoMassimo));
    size_t parole = 0;
    const auto t0 = Orologio::now();
    for (int r = 0; r < 50; ++r) WTokenizer::PerParola(u, true, 2, [&](std::u16string_view) { ++parole; });
    const double s = Secondi(t0, Orologio::now());
    // A UTF-16 unit takes two bytes: 50 passes over 262,144 units are 26,214,400 bytes, so 0.1 s
    // would print 262 MB/s. The word counter adds up over all the passes, and dividing by 50 gives
    // the words of one.
    std::printf("tokenizer: %.0f MB/s of UTF-16 (%zu words)\n", 50.0 * u.size() * 2 / s / 1e6, parole / 50);
  }
  fs::remove_all(dir);
  return 0;
}
