/*
 * Tests the asynchronous log, where Log puts texts in a bounded queue and a writer thread stamps
 * them, writes them to file or console and rotates the file. WLog is static, so the WLogTest
 * fixture installs a fake clock, a captured console and a long shutdown wait before a test and
 * puts them back after it. The usual order is Imposta, Start, Log, Quit, and then a comparison of
 * the file's exact bytes; Quit comes first because it waits for the queue to drain. Tests that
 * need the writer at a known point hold it with a Cancello in the writer hook.
 */
#include "foundation/base/WLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/base/WVT100.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// The UTF-8 byte-order mark, three bytes, which opens a new or empty log file.
const std::string kBom = "\xEF\xBB\xBF";
// Start queues this line as an ordinary text, so it is the first one the writer handles and counts
// toward rotation.
const std::string kInizio = "===== START LOG THREAD =====";

// The fraction is in units of 100 ns, seven digits to the second: 1234567 is .1234567 s, and 999
// is .0000999 s.
int64_t Utc(int anno, int mese, int giorno, int ora, int minuto, int secondo, int32_t frazione) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, secondo, frazione});
}

// A gate the writer thread waits at (through the writer hook) until the test opens it.
class Cancello {
 public:
  void Attendi() {
    std::unique_lock lk(m_);
    // Counted and announced under the lock before waiting, so once QualcunoAttende returns true
    // the writer has really stopped here.
    ++inAttesa_;
    cv_.notify_all();
    // The predicate makes an opening that came first count too. The gate stays open for good, so
    // later calls pass straight through.
    cv_.wait(lk, [&] { return aperto_; });
  }
  bool QualcunoAttende() {
    std::lock_guard lk(m_);
    return inAttesa_ > 0;
  }
  void Apri() {
    std::lock_guard lk(m_);
    aperto_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int inAttesa_ = 0;
  bool aperto_ = false;
};

class WLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-12-17 11:05:09.1234567 UTC is 12:05:09 in Rome (CET, UTC+1).
    orologio_.Imposta(Utc(2026, 12, 17, 11, 5, 9, 1234567));
    // The log keeps a pointer, not a copy: tests move orologio_ afterwards and the stamps follow.
    WLog::ImpostaOrologio(&orologio_);
    // Quit returns as soon as the writer has drained: a generous wait costs nothing when all is
    // well, and a busy machine must not cut a drain short (the test of the limit sets its own).
    WLog::ImpostaAttesaQuit(std::chrono::seconds(60));
    // Called from the writer thread as well as from the test's own, hence the lock. The text is
    // copied because only a view of it is passed in.
    WLog::ImpostaConsole([this](std::string_view riga) {
      std::lock_guard lk(m_);
      console_.emplace_back(riga);
    });
  }

  void TearDown() override {
    // Set before Quit so that a test which shortened the wait, or stretched it to minutes, does
    // not decide how long the cleanup may take.
    WLog::ImpostaAttesaQuit(std::chrono::milliseconds(3000));
    // The writer must stop before the hooks go, since the clock and the console callback both
    // point into this fixture.
    WLog::Quit();
    WLog::ImpostaGancioScrittore(nullptr);
    WLog::ImpostaConsole(nullptr);
    WLog::ImpostaOrologio(nullptr);
    WLog::Imposta(WLogImpostazioni{});
  }

  // Only builds the settings; a test changes what it needs and must pass them to WLog::Imposta
  // itself. Colours are off so that expected lines hold no escape sequences.
  WLogImpostazioni Base() const {
    WLogImpostazioni imp;
    imp.Abilitato = true;
    imp.Prefisso = "Velastro";
    imp.Percorso = File().string();
    imp.SuFile = true;
    imp.Rotazione = true;
    imp.Colori = false;
    return imp;
  }

  fs::path File() const { return dir_ / "velastro.log"; }
  // Rotated copies carry their number before the extension: velastro_1.log is the newest,
  // velastro_5.log the oldest.
  fs::path Copia(int n) const { return dir_ / ("velastro_" + std::to_string(n) + ".log"); }

  // Returns a copy, so a test can go through the lines while the writer adds more.
  std::vector<std::string> Console() {
    std::lock_guard lk(m_);
    return console_;
  }
  bool ConsoleHa(const std::string& riga) {
    for (const auto& r : Console())
      if (r == riga) return true;
    return false;
  }

  veltest::CartellaTemporanea dir_;
  WOrologioFinto orologio_;
  std::mutex m_;
  std::vector<std::string> console_;
};

std::vector<std::string> Righe(const std::string& testo) {
  // A final line end does not produce an extra empty entry, so the size equals the number of lines
  // written.
  std::vector<std::string> r;
  std::stringstream ss(testo);
  std::string riga;
  while (std::getline(ss, riga)) r.push_back(riga);
  return r;
}

TEST_F(WLogTest, RigheEsatteConTimbroDelloScrittore) {
  WLog::Imposta(Base());
  WLog::Start();
  WLog::Log("uno");
  WLog::Log("due\r\ntre");    // two lines, one stamp
  WLog::Log("a\n\nb");        // an empty line in between
  WLog::Log("finale\n");      // an empty last line
  // An empty text leaves no line at all, whereas the line end that closes "finale\n" does produce
  // a stamped empty one.
  WLog::Log("");              // nothing at all
  WLog::Quit();

  const std::string t = "Velastro[26-12-17 12:05:09.1234]:";
  // The clock's 1234567 is shown as .1234, its first four digits.
  EXPECT_EQ(veltest::LeggiFile(File()), kBom + t + kInizio + "\n" + t + "uno\n" + t + "due\n" + t + "tre\n" + t +
                                            "a\n" + t + "\n" + t + "b\n" + t + "finale\n" + t + "\n");
}

TEST_F(WLogTest, IlTimbroEQuelloDelMomentoDellaScrittura) {
  // Each text is stamped when the writer takes it: the hook moves the clock before each one.
  const std::vector<int64_t> istanti = {
      Utc(2005, 7, 1, 22, 30, 0, 999),       // summer time: 00:30 the next day in Rome
      Utc(2026, 1, 2, 3, 4, 5, 9999999),     // the fraction is cut, not rounded
      Utc(2026, 12, 31, 23, 59, 59, 12345),  // the new year in Rome
  };
  std::atomic<size_t> prossimo{0};
  WLog::ImpostaGancioScrittore([&] {
    const size_t i = prossimo++;
    // The hook runs once for a text, not once for a line, so "x\ny" shares the second instant.
    // Index 0 goes to the start line.
    if (i < istanti.size()) orologio_.Imposta(istanti[i]);
  });
  WLog::Imposta(Base());
  WLog::Start();
  WLog::Log("x\ny");
  WLog::Log("z");
  WLog::Quit();
  EXPECT_EQ(veltest::LeggiFile(File()), kBom + "Velastro[05-07-02 00:30:00.0000]:" + kInizio + "\n" +
                                            "Velastro[26-01-02 04:04:05.9999]:x\n" +
                                            "Velastro[26-01-02 04:04:05.9999]:y\n" +
                                            "Velastro[27-01-01 00:59:59.0012]:z\n");
}

TEST_F(WLogTest, ByteOrderMarkSoloSuUnFileVuoto) {
  struct Caso {
    const char* nome;
    std::optional<std::string> prima;
    std::string inizioAtteso;
  } casi[] = {
      {"nuovo", std::nullopt, kBom},
      {"vuoto", std::string(), kBom},
      {"con contenuto", std::string("vecchio\n"), "vecchio\n"},
  };
  for (const auto& c : casi) {
    // Removed on every pass, so that the row with nullopt really starts without a file.
    fs::remove(File());
    if (c.prima) veltest::ScriviFile(File(), *c.prima);
    WLog::Imposta(Base());
    WLog::Start();
    WLog::Quit();
    EXPECT_EQ(veltest::LeggiFile(File()), c.inizioAtteso + "Velastro[26-12-17 12:05:09.1234]:" + kInizio + "\n")
        << c.nome;
  }
}

TEST_F(WLogTest, UnFileNuovoELeggibileSoloDalProprietario) {
  // With the umask cleared, the mode of the new file is just what the log asked for; a usual umask
  // could hide a request that is too wide.
  const mode_t prima = ::umask(0);
  WLog::Imposta(Base());
  WLog::Start();
  WLog::Quit();
  ::umask(prima);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The size is tested after the 200th text (the start line counts as the first). The live file is
// pre-sized so that, after those 200 texts, it holds exactly `dimensione` bytes.
TEST_F(WLogTest, RotazioneEsattamenteADieciMiB) {
  const std::string testa = "Velastro[26-12-17 12:05:09.1234]:";
  // One byte below 10 MiB and exactly 10 MiB: the first must not rotate and the second must, so
  // the comparison includes the limit.
  for (const uint64_t dimensione : {10485759ull, 10485760ull}) {
    SCOPED_TRACE(dimensione);
    for (int n = 1; n <= 5; ++n) fs::remove(Copia(n));
    // The start line takes 33 bytes of stamp, 28 of text and a line end: 62.
    uint64_t aggiunti = testa.size() + kInizio.size() + 1;
    // The texts "1" to "199" hold 489 digits, and with 34 bytes of stamp and line end for each of
    // them they add 7255. The total is 7317 bytes.
    for (int i = 1; i < 200; ++i) aggiunti += testa.size() + std::to_string(i).size() + 1;
    veltest::ScriviFile(File(), "x");
    // Extending the file costs no real writing. As it is not empty, no byte-order mark is added,
    // which would upset the sum.
    fs::resize_file(File(), dimensione - aggiunti);
    {
      std::lock_guard lk(m_);
      console_.clear();
    }

    WLog::Imposta(Base());
    WLog::Start();
    // 199 texts and the start line make 200, so the size test falls on the very last one and
    // nothing is written after it.
    for (int i = 1; i < 200; ++i) WLog::Log(std::to_string(i));
    WLog::Quit();

    if (dimensione < 10485760) {
      EXPECT_FALSE(fs::exists(Copia(1)));
      EXPECT_EQ(fs::file_size(File()), dimensione);
    } else {
      ASSERT_TRUE(fs::exists(Copia(1)));
      // The text that reaches the limit is written before the file is renamed, so the copy holds
      // all 200.
      EXPECT_EQ(fs::file_size(Copia(1)), dimensione);
      // The fresh live file gets the byte-order mark when the writer reopens it.
      EXPECT_EQ(veltest::LeggiFile(File()), kBom);
      EXPECT_TRUE(ConsoleHa("[FINE] Log Rotate " + File().string() + " => " + Copia(1).string()));
      struct stat st {};
      ASSERT_EQ(::stat(File().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(WLogTest, RotazioneFallitaRiapreIlFile) {
  // A folder that cannot be removed where copy 4 must go makes the rotation fail; the log goes on
  // in the live file.
  veltest::ScriviFile(Copia(4), "copia 4");
  // Something inside the folder is what keeps it from being removed like an ordinary old copy.
  fs::create_directories(Copia(5) / "occupato");
  veltest::ScriviFile(File(), "x");
  // Already at the limit before the first text, so the size test at text 200 is sure to try a
  // rotation.
  fs::resize_file(File(), 10485760);
  WLog::Imposta(Base());
  WLog::Start();
  for (int i = 1; i < 200; ++i) WLog::Log("riga");
  // Text 201, the first one after the failed attempt; it must reach the same file.
  WLog::Log("dopo");
  WLog::Quit();
  bool segnalato = false;
  for (const auto& r : Console()) segnalato |= r.rfind("checkRotate: ", 0) == 0;
  EXPECT_TRUE(segnalato);
  const std::string coda = "Velastro[26-12-17 12:05:09.1234]:dopo\n";
  const std::string contenuto = veltest::LeggiFile(File());
  ASSERT_GT(contenuto.size(), 10485760u);
  EXPECT_EQ(contenuto.substr(contenuto.size() - coda.size()), coda);
  // Copy 4 must still be in place with its content: a failed rotation may not cost an older copy.
  EXPECT_EQ(veltest::LeggiFile(Copia(4)), "copia 4");
}

TEST_F(WLogTest, SeiRotazioniLascianoCinqueCopie) {
  // A 1 MiB limit keeps the test small: each block of 200 texts of 6000 bytes passes it once.
  WLogImpostazioni imp = Base();
  imp.LimiteMiB = 1;
  WLog::Imposta(imp);
  WLog::Start();  // the start line is the first text of block 1
  const std::string riempitivo(6000, 'r');
  // i + 1 is the position of the text counted from the start line at 0. So i = 198 is the last
  // text of block 1 and i = 199 gives 200 / 200 + 1 = block 2. A block is over 1.2 million bytes
  // against a limit of 1048576.
  for (int i = 0; i < 6 * 200 - 1; ++i) WLog::Log("blocco=" + std::to_string((i + 1) / 200 + 1) + " " + riempitivo);
  WLog::Quit();

  // The sixth rotation happens on the last text, so the new live file holds only its mark.
  EXPECT_EQ(veltest::LeggiFile(File()), kBom);
  EXPECT_FALSE(fs::exists(Copia(6)));
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(fs::exists(Copia(n))) << n;
    const std::string copia = veltest::LeggiFile(Copia(n));
    // After six rotations copy 1 holds block 6 and copy 5 holds block 2; block 1 has been pushed
    // out.
    const std::string atteso = "blocco=" + std::to_string(7 - n) + " ";
    EXPECT_EQ(copia.substr(0, 3), kBom) << n;  // every copy began as a fresh live file
    for (const auto& riga : Righe(copia.substr(3))) {
      if (riga.find(kInizio) != std::string::npos) continue;
      ASSERT_NE(riga.find(atteso), std::string::npos) << "copia " << n << ": " << riga.substr(0, 60);
    }
  }
}

TEST_F(WLogTest, CodaPienaScartaSenzaAttendere) {
  Cancello cancello;
  std::atomic<bool> primo{true};
  WLog::ImpostaGancioScrittore([&] {
    // Only the first call waits; after the gate opens, the long drain runs without touching it.
    if (primo.exchange(false)) cancello.Attendi();
  });
  WLogImpostazioni imp = Base();
  imp.SuFile = false;  // the drain at Quit only needs to be quick
  WLog::Imposta(imp);
  WLog::Start();
  // The writer has already taken the start line off the queue when it reaches the hook. Without
  // this wait that line could still take up a place, and the exact count below would not hold.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return cancello.QualcunoAttende(); }));

  for (size_t i = 0; i < WLog::CapacitaCoda; ++i) WLog::Log("t");
  EXPECT_EQ(WLog::InCoda(), WLog::CapacitaCoda);
  // Checked while the queue is exactly full: the last text that fits must not be reported as
  // dropped.
  EXPECT_FALSE(ConsoleHa("[LOG] Coda Piena: t"));
  WLog::Log("in piu");
  EXPECT_EQ(WLog::InCoda(), WLog::CapacitaCoda);
  // The text that does not fit is shown on the console instead, and Log returns although the
  // writer is stopped.
  EXPECT_TRUE(ConsoleHa("[LOG] Coda Piena: in piu"));

  cancello.Apri();
  // Draining 100,000 queued lines can take seconds on a loaded machine: wait for the writer's own
  // end rather than for the usual shutdown limit.
  WLog::ImpostaAttesaQuit(std::chrono::minutes(5));
  WLog::Quit();
  EXPECT_TRUE(ConsoleHa("LOG TERMINATO"));
}

TEST_F(WLogTest, ScrittoriConcorrentiNonSiMescolano) {
  WLog::Imposta(Base());
  WLog::Start();
  constexpr int kFili = 8;
  constexpr int kTesti = 300;
  std::vector<std::thread> fili;
  for (int f = 0; f < kFili; ++f)
    fili.emplace_back([f] {
      for (int i = 0; i < kTesti; ++i) {
        const std::string id = "f" + std::to_string(f) + " n" + std::to_string(i);
        // Three lines in one text: they must come out next to each other even with eight threads
        // logging.
        WLog::Log(id + " a\n" + id + " b\n" + id + " c");
      }
    });
  for (auto& t : fili) t.join();
  WLog::Quit();

  const std::string contenuto = veltest::LeggiFile(File());
  const auto righe = Righe(contenuto.substr(kBom.size()));
  // 8 threads times 300 texts times 3 lines, plus the start line, makes 7201.
  ASSERT_EQ(righe.size(), 1u + kFili * kTesti * 3);
  std::map<int, int> ultimo;
  const size_t testa = std::string("Velastro[26-12-17 12:05:09.1234]:").size();
  for (size_t r = 1; r < righe.size(); r += 3) {
    const std::string prima = righe[r].substr(testa);
    // Cuts the final " a", leaving the id that the next two lines must repeat.
    const std::string id = prima.substr(0, prima.size() - 2);
    ASSERT_EQ(prima, id + " a") << r;
    EXPECT_EQ(righe[r + 1].substr(testa), id + " b") << r;
    EXPECT_EQ(righe[r + 2].substr(testa), id + " c") << r;
    const int f = std::stoi(id.substr(1));
    const int n = std::stoi(id.substr(id.find(" n") + 2));
    auto [it, nuovo] = ultimo.emplace(f, -1);
    // The map starts a thread at -1, so its first number must be 0 and each following one exactly
    // one higher. Texts from different threads may alternate freely, but those of one thread keep
    // their order.
    EXPECT_EQ(n, it->second + 1) << "ordine del filo " << f;
    it->second = n;
  }
}

TEST_F(WLogTest, NienteSenzaAvvioNeDopoLaFine) {
  WLog::Imposta(Base());
  // Before Start the texts are dropped, not kept for later, and the plain, coloured and error
  // forms are all tried.
  WLog::Log("prima dell'avvio");
  WLog::Log("prima", 1, 2, 3);
  WLog::Log("prima", WErroreIO("x"));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(Console().empty());

  WLog::Quit();  // before any start: harmless
  WLog::Start();
  WLog::Quit();
  WLog::Quit();  // twice: harmless
  WLog::Log("dopo la fine");
  const std::string dopo = veltest::LeggiFile(File());
  EXPECT_EQ(dopo.find("dopo la fine"), std::string::npos);
  // The single line is the start line of the one real session.
  EXPECT_EQ(Righe(dopo).size(), 1u);
}

TEST_F(WLogTest, NienteQuandoNonAbilitato) {
  WLogImpostazioni imp = Base();
  imp.Abilitato = false;
  WLog::Imposta(imp);
  WLog::Start();  // the start line too goes through Log, so nothing is queued
  WLog::Log("spento");
  WLog::Quit();
  // Start opens no file by itself: the file appears only when there is a text to write.
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(WLogTest, SecondoAvvioIgnorato) {
  WLog::Imposta(Base());
  WLog::Start();
  WLog::Start();
  WLog::Quit();
  EXPECT_TRUE(ConsoleHa("[WLog] Start ignorato: gia' avviato."));
  // One start line shows that the second call neither queued another nor started a second writer.
  EXPECT_EQ(Righe(veltest::LeggiFile(File())).size(), 1u);
}

TEST_F(WLogTest, RiavvioDopoLaFineAggiungeAlFile) {
  WLog::Imposta(Base());
  WLog::Start();
  WLog::Log("prima sessione");
  WLog::Quit();
  WLog::Start();
  WLog::Log("seconda sessione");
  WLog::Quit();
  const auto righe = Righe(veltest::LeggiFile(File()));
  ASSERT_EQ(righe.size(), 4u);
  EXPECT_NE(righe[2].find(kInizio), std::string::npos);
  EXPECT_NE(righe[3].find("seconda sessione"), std::string::npos);
}

TEST_F(WLogTest, CopiaSullaConsole) {
  WLogImpostazioni imp = Base();
  imp.SuFile = false;
  imp.Console = true;
  WLog::Imposta(imp);
  WLog::Start();
  WLog::Log("a\nb");
  WLog::Quit();
  const auto c = Console();
  const std::string t = "Velastro[26-12-17 12:05:09.1234]:";
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], t + kInizio);
  EXPECT_EQ(c[1], t + "a");
  EXPECT_EQ(c[2], t + "b");
  // The closing message comes after the drained texts and carries no stamp, since it is not a
  // queued text.
  EXPECT_EQ(c[3], "LOG TERMINATO");
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(WLogTest, FileNonApribileRiprovaAllaRigaDopo) {
  WLogImpostazioni imp = Base();
  imp.Percorso = (dir_ / "manca" / "velastro.log").string();
  WLog::Imposta(imp);
  Cancello cancello;
  std::atomic<int> testi{0};
  WLog::ImpostaGancioScrittore([&] {
    // Counter value 0 is the start line, which must pass and fail to open the file; value 1 is
    // "dopo", held back until the folder is there.
    if (testi++ == 1) cancello.Attendi();  // hold the second text until the folder exists
  });
  WLog::Start();
  WLog::Log("dopo");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return cancello.QualcunoAttende(); }));
  fs::create_directory(dir_ / "manca");
  cancello.Apri();
  WLog::Quit();
  bool errore = false;
  for (const auto& r : Console()) errore |= r.rfind("WLog: impossibile aprire " + imp.Percorso, 0) == 0;
  EXPECT_TRUE(errore);
  // The start line is lost rather than kept for another try, so the file begins with the text that
  // came after the folder was made.
  EXPECT_EQ(veltest::LeggiFile(imp.Percorso), kBom + "Velastro[26-12-17 12:05:09.1234]:dopo\n");
}

TEST_F(WLogTest, CambioDiPercorsoPassaAlNuovoFile) {
  WLog::Imposta(Base());
  Cancello cancello;
  std::atomic<int> testi{0};
  WLog::ImpostaGancioScrittore([&] {
    if (testi++ == 1) cancello.Attendi();
  });
  WLog::Start();
  WLog::Log("nel secondo");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return cancello.QualcunoAttende(); }));
  WLogImpostazioni imp = Base();
  imp.Percorso = (dir_ / "altro.log").string();
  // The held text was queued under the old settings. It goes to the new file because the path is
  // read when the text is written, not when it is logged.
  WLog::Imposta(imp);
  cancello.Apri();
  WLog::Quit();
  // The first file keeps only the start line, written before the writer stopped at the gate.
  EXPECT_EQ(Righe(veltest::LeggiFile(File())).size(), 1u);
  EXPECT_EQ(veltest::LeggiFile(dir_ / "altro.log"), kBom + "Velastro[26-12-17 12:05:09.1234]:nel secondo\n");
}

const std::string kTestaEccezione =
    "~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~= EXCEPTION =~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=";
const std::string kCodaEccezione =
    "~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~= END EXCEPTION =~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=";

TEST_F(WLogTest, BloccoDiErrore) {
  WErroreIO e("disco pieno");
  e.ImpostaSorgente("WMailStore");
  // The TARG line is derived from this stack: the first frame without "at " and without the source
  // position.
  e.ImpostaStack("   at Velastro.Archivio.Scrivi(Int32 id) in /src/Archivio.cs:line 42\n   at Velastro.Main()");
  EXPECT_EQ(WLog::BloccoErrore("salvataggio fallito", &e),
            kTestaEccezione + "\r\nsalvataggio fallito\r\n~=~= MSG  :disco pieno\r\n~=~= SRC  :WMailStore\r\n" +
                "~=~= STACK:   at Velastro.Archivio.Scrivi(Int32 id) in /src/Archivio.cs:line 42\n" +
                "   at Velastro.Main()\r\n~=~= TARG :Velastro.Archivio.Scrivi(Int32 id)\r\n" + kCodaEccezione);
  // Missing items leave their lines out.
  EXPECT_EQ(WLog::BloccoErrore("solo testo", nullptr), kTestaEccezione + "\r\nsolo testo\r\n" + kCodaEccezione);
  // An error whose message, source and stack are all empty gives the same block as no error at
  // all.
  const WErroreIO vuoto("");
  EXPECT_EQ(WLog::BloccoErrore("t", &vuoto),
            kTestaEccezione + "\r\nt\r\n" + kCodaEccezione);

  // Written, it becomes one stamped line per line; with colours the whole block is bright red.
  for (const bool colori : {false, true}) {
    // The second pass must start on a new file, or its text would be appended to the first.
    fs::remove(File());
    WLogImpostazioni imp = Base();
    imp.Colori = colori;
    WLog::Imposta(imp);
    WLog::Start();
    WLog::Log("salvataggio fallito", e);
    WLog::Quit();
    const std::string t = "Velastro[26-12-17 12:05:09.1234]:";
    // The colour opens after the first line's stamp and is reset before the last line end. The
    // lines between carry no codes, and the stamps that follow fall inside the coloured stretch.
    const std::string apri = colori ? "\x1b[31m\x1b[1m" : "";
    const std::string chiudi = colori ? "\x1b[0m" : "";
    EXPECT_EQ(veltest::LeggiFile(File()),
              kBom + t + kInizio + "\n" + t + apri + kTestaEccezione + "\n" + t + "salvataggio fallito\n" + t +
                  "~=~= MSG  :disco pieno\n" + t + "~=~= SRC  :WMailStore\n" + t +
                  "~=~= STACK:   at Velastro.Archivio.Scrivi(Int32 id) in /src/Archivio.cs:line 42\n" + t +
                  "   at Velastro.Main()\n" + t + "~=~= TARG :Velastro.Archivio.Scrivi(Int32 id)\n" + t +
                  kCodaEccezione + chiudi + "\n")
        << "colori " << colori;
  }
}

TEST(WLogOrigine, Tabella) {
  // The last literal is split because the letter a after \xA0 would be read as another hex digit.
  struct Caso {
    const char* stack;
    std::optional<std::string> atteso;
  } casi[] = {
      {"   at Velastro.Posta.Invia(String a, Int32 n) in /src/Posta.cs:line 7\n   at Altro()",
       "Velastro.Posta.Invia(String a, Int32 n)"},
      {"  Velastro.Posta.Invia()  \r\nseconda", "Velastro.Posta.Invia()"},
      {"at X.Y()", "X.Y()"},
      {"at ", "at"},           // three characters: "at " trimmed first, so it stays
      {"at  in qualcosa", " in qualcosa"},  // " in " right at the start does not cut
      {" in inizio", "in inizio"},       // " in " at the first character does not cut
      {"metodo in file", "metodo"},
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"\xC2\xA0" "at Z()", "Z()"},  // a no-break space is white space too
  };
  // The outer white space goes first, then a leading "at ", then everything from " in " on. That
  // is why "at " alone, trimmed to two characters, no longer matches the prefix and stays.
  for (const auto& c : casi) EXPECT_EQ(WLog::Origine(c.stack), c.atteso) << '"' << c.stack << '"';
}

TEST_F(WLogTest, ColoriEDueVarianti) {
  EXPECT_EQ(WVT100::V100_attribute(0), "\x1b[0m");
  EXPECT_EQ(WVT100::V100_attribute(31), "\x1b[31m");
  EXPECT_EQ(WVT100::V100_FGColor_24bit(255, 80, 0), "\x1b[38;2;255;80;0m");

  WLogImpostazioni imp = Base();
  imp.Colori = true;
  imp.LivelloFine = true;
  WLog::Imposta(imp);
  // The wrappers follow the current settings: with colours on they add a code and a reset, with
  // colours off they return the text unchanged.
  EXPECT_EQ(WLog::WrapAttr("x", 33), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(WLog::WrapColorBright("x", 31), "\x1b[31m\x1b[1mx\x1b[0m");
  EXPECT_EQ(WLog::WrapRgb("x", 1, 2, 3), "\x1b[38;2;1;2;3mx\x1b[0m");
  WLog::Start();
  WLog::Log("rosso", 255, 80, 80);
  WLog::FineLog("fine");
  WLog::Quit();
  const std::string t = "Velastro[26-12-17 12:05:09.1234]:";
  // FineLog adds its own "[FINE] " tag inside the colour, code 33, which is yellow on a terminal.
  EXPECT_EQ(veltest::LeggiFile(File()), kBom + t + kInizio + "\n" + t + "\x1b[38;2;255;80;80mrosso\x1b[0m\n" + t +
                                            "\x1b[33m[FINE] fine\x1b[0m\n");

  imp.Colori = false;
  imp.LivelloFine = false;
  WLog::Imposta(imp);
  EXPECT_EQ(WLog::WrapAttr("x", 33), "x");
  EXPECT_EQ(WLog::WrapColorBright("x", 31), "x");
  EXPECT_EQ(WLog::WrapRgb("x", 1, 2, 3), "x");
  fs::remove(File());
  WLog::Start();
  WLog::Log("rosso", 255, 80, 80);
  WLog::FineLog("fine");  // the fine level is off: nothing
  WLog::Quit();
  EXPECT_EQ(veltest::LeggiFile(File()), kBom + t + kInizio + "\n" + t + "rosso\n");
}

TEST_F(WLogTest, QuitAttendeAlPiuIlTempoStabilito) {
  // A writer stuck past the wait is left behind; the texts it still holds are written later.
  Cancello cancello;
  WLog::ImpostaGancioScrittore([&] { cancello.Attendi(); });
  WLog::ImpostaAttesaQuit(std::chrono::milliseconds(50));
  WLog::Imposta(Base());
  WLog::Start();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return cancello.QualcunoAttende(); }));
  // Gives up after 50 ms with the writer still at the gate and the start line in its hands.
  WLog::Quit();
  WLog::Log("perso");  // refused: the log is stopped
  cancello.Apri();
  // The hook refers to the local gate, so the test must see the writer finish before it returns
  // and the gate is destroyed.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return ConsoleHa("LOG TERMINATO"); }));
  // The held start line was written after Quit had returned, while "perso" is missing.
  EXPECT_EQ(veltest::LeggiFile(File()), kBom + "Velastro[26-12-17 12:05:09.1234]:" + kInizio + "\n");
}

TEST(WLogUscita, IlProcessoEsceConLoScrittoreAncoraAlLavoro) {
  // The program ends without Quit while the writer is still busy: the static objects are destroyed
  // under the running writer, which must find its state intact.
  veltest::CartellaTemporanea dir;
  // A child process is used because the behaviour under test is the end of a whole process.
  const pid_t figlio = ::fork();
  ASSERT_GE(figlio, 0);
  if (figlio == 0) {
    WLogImpostazioni imp;
    imp.Abilitato = true;
    imp.Prefisso = "Velastro";
    imp.Percorso = (dir / "velastro.log").string();
    imp.SuFile = true;
    imp.Rotazione = true;
    WLog::Imposta(imp);
    // 200 microseconds a text times 2000 texts keeps the writer busy for at least 0.4 s, well past
    // the moment the child exits.
    WLog::ImpostaGancioScrittore([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    WLog::Start();
    for (int i = 0; i < 2000; ++i) WLog::Log("testo " + std::to_string(i));
    // More than 3 bytes means more than the byte-order mark, so a line is being written. On a
    // timeout _exit leaves with its own code, 5, and without running static destructors.
    if (!veltest::AttendiCondizione([&] { return fs::exists(imp.Percorso) && fs::file_size(imp.Percorso) > 3; })) ::_exit(5);
    // std::exit destroys static objects but not local ones, so dir is not destroyed here and the
    // folder stays for the parent to read.
    std::exit(0);
  }
  int stato = 0;
  // Polls without blocking, so that a child stuck in its destructors turns into a failure after 30
  // seconds instead of hanging the test run.
  const bool uscito = veltest::AttendiCondizione([&] { return ::waitpid(figlio, &stato, WNOHANG) == figlio; },
                                                 std::chrono::seconds(30));
  if (!uscito) {
    ::kill(figlio, SIGKILL);
    ::waitpid(figlio, &stato, 0);
    FAIL() << "il processo non esce: lo scrittore blocca la distruzione degli oggetti statici";
  }
  // A crash during static destruction ends the child by a signal, which this tells apart from a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(stato)) << "segnale " << (WIFSIGNALED(stato) ? WTERMSIG(stato) : 0);
  EXPECT_EQ(WEXITSTATUS(stato), 0);
  EXPECT_NE(veltest::LeggiFile(dir / "velastro.log").find(kInizio), std::string::npos);
}

}  // namespace
