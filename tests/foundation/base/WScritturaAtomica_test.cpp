// The two atomic writers share one implementation; these tests drive both through the same
// failure table, and each one's own temporary-name and retry rules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <filesystem>
#include <functional>
#include <vector>

#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WScritturaAtomica.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives the writers one signature, so a failure table can run unchanged against each of them.
struct Scrittore {
  const char* nome;
  std::function<void(const fs::path&, std::string_view)> scrivi;
};

// The final true passed to WAtomicFile asks for synchronization; the tests that break or count
// that step depend on it. WFileAtomico takes no such flag and synchronizes anyway.
const Scrittore kScrittori[] = {
    {"WFileAtomico", [](const fs::path& p, std::string_view b) { WFileAtomico::ScriviByte(p, b); }},
    {"WAtomicFile", [](const fs::path& p, std::string_view b) { WAtomicFile::ScriviByte(p, b, true); }},
    // The writer of bytes in pieces: one byte, a piece larger than the buffer, then the rest in
    // pieces that straddle the buffer's end.
    {"WAtomicFile a pezzi", [](const fs::path& p, std::string_view b) {
       WAtomicFile::Scrivi(
           p,
           [&](WUscitaFile& o) {
             size_t i = 0;
             // For 200000 bytes the pieces are 1, 70000, three of 40000 and a last one of 9999.
             // The min with what remains lets the same code write "x" or an empty string, where a
             // piece shrinks to zero bytes.
             for (size_t n : {size_t{1}, size_t{70000}}) {
               n = std::min(n, b.size() - i);
               o.write(b.data() + i, static_cast<std::streamsize>(n));
               i += n;
             }
             for (; i < b.size(); i += 40000)
               o.write(b.data() + i, static_cast<std::streamsize>(std::min<size_t>(40000, b.size() - i)));
           },
           true);
     }},
};

// Directory iteration has no defined order, so the names are sorted before being compared. The
// tests use the list to show that no temporary file stays beside the target.
std::vector<std::string> Contenuto(const fs::path& cartella) {
  std::vector<std::string> nomi;
  for (const auto& e : fs::directory_iterator(cartella)) nomi.push_back(e.path().filename().string());
  std::sort(nomi.begin(), nomi.end());
  return nomi;
}

// Linux exposes an open descriptor as a symbolic link under /proc/self/fd. The name is the one the
// file has at that moment, so call this before the rename to see the temporary name. On failure
// the result is an empty string.
std::string PercorsoDiFd(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// This helper and the two after it replace one operation and leave the others as WOperazioniFile
// sets them by default, so a test breaks exactly the step it names.
WOperazioniFile ConScrivi(std::function<ssize_t(int, const void*, size_t)> f) {
  WOperazioniFile op;
  op.Scrivi = std::move(f);
  return op;
}
WOperazioniFile ConSincronizza(std::function<int(int)> f) {
  WOperazioniFile op;
  op.Sincronizza = std::move(f);
  return op;
}
WOperazioniFile ConRinomina(std::function<int(const char*, const char*)> f) {
  WOperazioniFile op;
  op.Rinomina = std::move(f);
  // Failed renames may be retried after a pause; an empty sleep keeps these tests from really
  // waiting.
  op.Dormi = [](std::chrono::milliseconds) {};
  return op;
}

mode_t Modo(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, which PermessiDelFile compares as well.
  return st.st_mode & 07777;
}

TEST(ScritturaAtomica, GuastoAOgniPassoLasciaIntattoIlVecchio) {
  // A payload larger than both buffers, so the failure can hit a write in the middle.
  const std::string vecchio = "contenuto di prima\n";
  const std::string nuovo(200000, 'n');
  struct Guasto {
    const char* passo;
    WOperazioniFile op;
  };
  // Imitates a failing system call: the error code goes into errno and the result is -1.
  auto fallisci = [](int err) {
    errno = err;
    return -1;
  };
  // Captured by reference in the second row below. The first write there is cut to at most 1000
  // bytes, which also makes the writer cope with a short write, and the second fails with EIO.
  int scritture = 0;
  const Guasto guasti[] = {
      {"prima scrittura", ConScrivi([&](int, const void*, size_t) -> ssize_t { return fallisci(ENOSPC); })},
      {"scrittura a meta'", ConScrivi([&](int fd, const void* d, size_t n) -> ssize_t {
         return ++scritture >= 2 ? fallisci(EIO) : ::write(fd, d, n < 1000 ? n : 1000);
       })},
      {"sincronizzazione del file", ConSincronizza([&](int) { return fallisci(EIO); })},
      {"rinomina", ConRinomina([&](const char*, const char*) { return fallisci(EXDEV); })},
  };
  for (const auto& s : kScrittori) {
    for (const auto& g : guasti) {
      SCOPED_TRACE(std::string(s.nome) + ": " + g.passo);
      veltest::CartellaTemporanea dir;
      const fs::path bersaglio = dir / "stato.json";
      veltest::ScriviFile(bersaglio, vecchio);
      // The fault table is shared by all the writers, so the count must restart or the next one
      // would fail on its first write.
      scritture = 0;
      {
        // The block ends the replacement before the checks, so they run with the ordinary
        // operations.
        WOperazioniFileDiProva prova(g.op);
        EXPECT_THROW(s.scrivi(bersaglio, nuovo), WErrore);
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 bytes.
      EXPECT_TRUE(veltest::LeggiFile(bersaglio) == vecchio);
      EXPECT_EQ(Contenuto(dir.Percorso()), std::vector<std::string>{"stato.json"});
    }
  }
}

TEST(ScritturaAtomica, ErroreDelTipoGiusto) {
  veltest::CartellaTemporanea dir;
  // A full disk may be noticed only when data is flushed, so ENOSPC from the synchronization must
  // still surface as the I/O error type with a message that says so.
  WOperazioniFileDiProva prova(ConSincronizza([](int) {
    errno = ENOSPC;
    return -1;
  }));
  try {
    WAtomicFile::ScriviTesto(dir / "a", "x", true);
    FAIL() << "nessun errore";
  } catch (const WErroreIO& e) {
    EXPECT_NE(e.Messaggio().find("spazio esaurito sul dispositivo"), std::string::npos) << e.Messaggio();
  }
}

TEST(ScritturaAtomica, ProcessoUccisoAOgniPasso) {
  // The process dies (no clean-up at all) at each step: the target still holds the old content.
  enum Passo { Scrittura, Sincronizzazione, Rinomina };
  for (const auto& s : kScrittori) {
    for (const Passo passo : {Scrittura, Sincronizzazione, Rinomina}) {
      SCOPED_TRACE(std::string(s.nome) + " passo " + std::to_string(passo));
      veltest::CartellaTemporanea dir;
      const fs::path bersaglio = dir / "next.id";
      veltest::ScriviFile(bersaglio, "41");
      // The death is real: a child process runs the writer and the hook ends it with _exit, which
      // skips destructors and exit handlers, so the clean-up code of the writer gets no chance to
      // run.
      const pid_t figlio = ::fork();
      ASSERT_GE(figlio, 0);
      if (figlio == 0) {
        WOperazioniFile op;
        if (passo == Scrittura)
          op.Scrivi = [](int fd, const void* d, size_t) -> ssize_t {
            (void)::write(fd, d, 1);  // a torn half of the new content
            ::_exit(0);
          };
        if (passo == Sincronizzazione) op.Sincronizza = [](int) -> int { ::_exit(0); };
        if (passo == Rinomina) op.Rinomina = [](const char*, const char*) -> int { ::_exit(0); };
        // An exception must not leave this block, or the child would go on running the tests as a
        // second copy of the parent.
        try {
          WOperazioniFileDiProva prova(op);
          s.scrivi(bersaglio, "4200");
        } catch (...) {
          ::_exit(4);
        }
        ::_exit(3);  // not reached: the hook ends the process
      }
      // The exit code tells the outcomes apart: 0 means the hook was reached, 3 that the write
      // finished without calling it, 4 that the writer threw. Anything but 0 would make the check
      // on the content meaningless.
      int stato = 0;
      ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
      ASSERT_TRUE(WIFEXITED(stato));
      ASSERT_EQ(WEXITSTATUS(stato), 0);
      EXPECT_EQ(veltest::LeggiFile(bersaglio), "41");
      // Writing again afterwards succeeds and gives the whole new content.
      s.scrivi(bersaglio, "4200");
      EXPECT_EQ(veltest::LeggiFile(bersaglio), "4200");
    }
  }
}

TEST(ScritturaAtomica, SincronizzaAncheLaCartella) {
  struct Caso {
    const char* nome;
    std::function<void(const fs::path&)> scrivi;
    // Whether the writer is expected to synchronize at all.
    bool sincronizza;
  } casi[] = {
      {"WFileAtomico", [](const fs::path& p) { WFileAtomico::ScriviTesto(p, "x"); }, true},
      {"WAtomicFile con sincronizzazione", [](const fs::path& p) { WAtomicFile::ScriviTesto(p, "x", true); }, true},
      {"WAtomicFile senza", [](const fs::path& p) { WAtomicFile::ScriviTesto(p, "x", false); }, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    std::vector<std::string> sincronizzati;
    {
      // The hook notes which file the descriptor refers to and then does the real fsync, so the
      // write goes on as usual.
      WOperazioniFileDiProva prova(ConSincronizza([&](int fd) {
        sincronizzati.push_back(PercorsoDiFd(fd));
        return ::fsync(fd);
      }));
      // The folder "sotto" does not exist yet; the writer has to create it first.
      c.scrivi(dir / "sotto" / "f.json");
    }
    if (!c.sincronizza) {
      EXPECT_TRUE(sincronizzati.empty());
      continue;
    }
    // Order matters as much as number: the temporary file is flushed first, then the folder that
    // holds the new name. Were the rename to become durable before the data, a crash could leave
    // the target with incomplete content.
    ASSERT_EQ(sincronizzati.size(), 2u);
    EXPECT_NE(sincronizzati[0].find((dir / "sotto" / "f.json").string() + "."), std::string::npos)
        << sincronizzati[0];
    EXPECT_EQ(sincronizzati[1], (dir / "sotto").string());
  }
}

TEST(ScritturaAtomica, GuastoNellaSincronizzazioneDellaCartellaVieneRiportato) {
  veltest::CartellaTemporanea dir;
  // The first synchronization is for the file and the second for its folder, so failing call
  // number two hits the step after the rename.
  int chiamate = 0;
  WOperazioniFileDiProva prova(ConSincronizza([&](int fd) {
    if (++chiamate == 2) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }));
  EXPECT_THROW(WAtomicFile::ScriviTesto(dir / "f", "nuovo", true), WErroreIO);
  // The rename had happened: the target is whole, only its durability is not assured.
  EXPECT_EQ(veltest::LeggiFile(dir / "f"), "nuovo");
  EXPECT_EQ(Contenuto(dir.Percorso()), std::vector<std::string>{"f"});
}

TEST(ScritturaAtomica, PermessiDelFile) {
  for (const auto& s : kScrittori) {
    SCOPED_TRACE(s.nome);
    veltest::CartellaTemporanea dir;
    // The umask belongs to the whole process, so it is put back right after the write. With it at
    // 0, the 0600 checked below can come only from the writer.
    const mode_t maschera = ::umask(0);  // a permissive umask must not widen a new file
    s.scrivi(dir / "nuovo", "x");
    ::umask(maschera);
    EXPECT_EQ(Modo(dir / "nuovo"), 0600u);

    // An existing file passes its mode on to its replacement, special bits included: 04755 has
    // setuid and 01644 has sticky. The rename puts a new file in place, so without an explicit
    // copy the mode would fall back to that of a fresh file.
    for (const mode_t modo : {0600u, 0640u, 0755u, 04755u, 01644u}) {
      veltest::ScriviFile(dir / "esistente", "vecchio");
      // The mode is set after the content because Linux may clear setuid when an ordinary user
      // writes to a file.
      ASSERT_EQ(::chmod((dir / "esistente").c_str(), modo), 0);
      s.scrivi(dir / "esistente", "nuovo");
      EXPECT_EQ(Modo(dir / "esistente"), modo);
      EXPECT_EQ(veltest::LeggiFile(dir / "esistente"), "nuovo");
    }
  }
}

TEST(ScritturaAtomica, CartelleMancantiEContenutoVuoto) {
  for (const auto& s : kScrittori) {
    SCOPED_TRACE(s.nome);
    veltest::CartellaTemporanea dir;
    const fs::path p = dir / "a" / "b" / "vuoto.json";
    // With no umask to narrow them, the 0700 folders below must come from the mode the writer asks
    // for.
    const mode_t maschera = ::umask(0);
    s.scrivi(p, "");
    ::umask(maschera);
    ASSERT_TRUE(fs::exists(p));
    // Empty content still has to produce a file, even though there may be no bytes to write.
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(Modo(dir / "a"), 0700u);  // folders made for the file are the owner's alone
    EXPECT_EQ(Modo(dir / "a" / "b"), 0700u);
    EXPECT_EQ(Modo(dir.Percorso()), 0700u);  // an existing folder is left as it was
    EXPECT_EQ(Contenuto(dir / "a" / "b"), std::vector<std::string>{"vuoto.json"});
  }
}

TEST(ScritturaAtomica, UnFileAlPostoDiUnaCartella) {
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "file", "x");
  // A plain file stands where a folder is needed, so the path cannot be created. Both writers must
  // report it and leave that file alone.
  EXPECT_THROW(WAtomicFile::ScriviTesto(dir / "file" / "sotto.json", "y", false), WErrore);
  EXPECT_THROW(WFileAtomico::ScriviTesto(dir / "file" / "sotto.json", "y"), WErrore);
  EXPECT_EQ(veltest::LeggiFile(dir / "file"), "x");
}

TEST(ScritturaAtomica, NomiTemporanei) {
  veltest::CartellaTemporanea dir;
  std::vector<std::string> sorgenti;
  // Records the source of the rename, which is the temporary path, and then renames for real so
  // that the writer completes normally.
  WOperazioniFileDiProva prova(ConRinomina([&](const char* da, const char* a) {
    sorgenti.push_back(da);
    return ::rename(da, a);
  }));
  WAtomicFile::ScriviTesto(dir / "7.eml", "m", false);
  WFileAtomico::ScriviTesto(dir / "Velastro.desktop", "d");
  ASSERT_EQ(sorgenti.size(), 2u);
  const std::string attesa = (dir / "7.eml").string() + ".tmp-";
  // WAtomicFile appends ".tmp-" and eight lowercase hexadecimal digits to the target's name.
  ASSERT_EQ(sorgenti[0].size(), attesa.size() + 8) << sorgenti[0];
  EXPECT_EQ(sorgenti[0].substr(0, attesa.size()), attesa);
  EXPECT_EQ(sorgenti[0].find_first_not_of("0123456789abcdef", attesa.size()), std::string::npos) << sorgenti[0];
  // WFileAtomico builds its name from the process id and the id of the calling thread, so two
  // threads or processes writing the same target do not share a temporary file. The expected text
  // must be computed on the thread that did the write.
  EXPECT_EQ(sorgenti[1], (dir / "Velastro.desktop").string() + "." + std::to_string(::getpid()) + "." +
                             std::to_string(detail::IdFilo()) + ".tmp");
}

// A name the file system takes must be writable: a name near the 255-byte limit (typed by the user,
// a long subject in Chinese) leaves no room for the temporary suffix, which then shortens the name
// part of the temporary file, never the target's.
TEST(ScritturaAtomica, UnNomeVicinoAlLimiteSiScriveComunque) {
  std::string cinese;
  for (int i = 0; i < 84; ++i) cinese += "\xE4\xB8\xAD";  // 252 bytes
  // The WAtomicFile suffix takes 13 bytes, so 245 + 13 = 258 already passes the limit of 255, and
  // so does 252 + 13 = 265 for the Chinese name. There a character takes three bytes, so a cut by
  // bytes can fall inside one. The short name is the case where nothing needs shortening.
  const struct {
    const char* caso;
    std::string nome;
  } casi[] = {
      {"255 byte", std::string(255, 'a')},
      {"245 byte", std::string(241, 'b') + ".pdf"},
      {"cinese", cinese},
      {"cinese con estensione", cinese.substr(0, 249) + ".pdf"},
      {"corto", "breve.txt"},
  };
  for (const auto& s : kScrittori) {
    for (const auto& c : casi) {
      SCOPED_TRACE(std::string(s.nome) + ": " + c.caso);
      veltest::CartellaTemporanea dir;
      const fs::path p = dir / c.nome;
      s.scrivi(p, "contenuto");
      EXPECT_EQ(veltest::LeggiFile(p), "contenuto");
      // Replacing it works the same way, and nothing is left beside it.
      s.scrivi(p, "nuovo");
      EXPECT_EQ(veltest::LeggiFile(p), "nuovo");
      // The target must carry its full name, and a shortened temporary file must not remain.
      EXPECT_EQ(Contenuto(dir.Percorso()), std::vector<std::string>{c.nome});
    }
  }
}

TEST(ScritturaAtomica, IdDeiFiliDistinti) {
  const unsigned long mio = detail::IdFilo();
  EXPECT_EQ(detail::IdFilo(), mio);
  unsigned long altro = 0;
  // Joining before the comparison makes the write to "altro" visible here. An id above 0 also
  // shows that the thread replaced the initial value.
  std::thread([&] { altro = detail::IdFilo(); }).join();
  EXPECT_NE(altro, mio);
  EXPECT_GT(altro, 0u);
}

TEST(WFileAtomico, UnTemporaneoAvanzatoVieneRiusato) {
  // A process that died before its rename left its temporary file; the next writer with the same
  // process and thread id truncates and reuses it.
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "f";
  const fs::path avanzo = p.string() + "." + std::to_string(::getpid()) + "." + std::to_string(detail::IdFilo()) + ".tmp";
  // The leftover is longer than "ok", so opening it without truncating would leave old text after
  // the new content.
  veltest::ScriviFile(avanzo, "residuo lungo di una scrittura interrotta");
  WFileAtomico::ScriviTesto(p, "ok");
  EXPECT_EQ(veltest::LeggiFile(p), "ok");
  EXPECT_FALSE(fs::exists(avanzo));
}

// Stands in for rename and sleep: the first calls fail as asked, later ones really rename, and
// pauses are recorded instead of waited for. The operations it hands out keep a pointer to this
// object, so it must outlive them; hence the tests declare it outside the block that installs
// them.
struct RinominaFinta {
  std::vector<std::chrono::milliseconds> pause;
  int tentativi = 0;
  WOperazioniFile Operazioni(int fallimenti, int err, bool cancellaSorgente = false) {
    WOperazioniFile op;
    op.Rinomina = [this, fallimenti, err, cancellaSorgente](const char* da, const char* a) {
      // The attempt is counted before the comparison: with 2 failures, calls 1 and 2 fail and call
      // 3 goes through.
      if (++tentativi <= fallimenti) {
        // Removing the source comes before setting errno, because unlink may overwrite it.
        if (cancellaSorgente) ::unlink(da);
        errno = err;
        return -1;
      }
      return ::rename(da, a);
    };
    op.Dormi = [this](std::chrono::milliseconds d) { pause.push_back(d); };
    return op;
  }
};

// WAtomicFile makes at most five attempts and doubles the wait from 20 ms. Four failures cost 20 +
// 40 + 80 + 160 = 300 ms and the fifth attempt succeeds; a fifth failure is final and adds no
// pause. EINVAL is not retried, nor is a normally retryable error once the temporary file has
// vanished, since there is nothing left to rename.
TEST(WAtomicFile, RinominaRiprovataConAttesaCrescente) {
  struct Caso {
    const char* nome;
    int fallimenti;
    int err;
    bool cancellaSorgente;
    bool riesce;
    std::vector<std::chrono::milliseconds> pause;
  } casi[] = {
      {"bloccato due volte", 2, EBUSY, false, true, {20ms, 40ms}},
      {"accesso negato quattro volte", 4, EACCES, false, true, {20ms, 40ms, 80ms, 160ms}},
      {"cinque fallimenti", 5, EBUSY, false, false, {20ms, 40ms, 80ms, 160ms}},
      {"errore non ripetibile", 1, EINVAL, false, false, {}},
      {"temporaneo sparito", 1, EBUSY, true, false, {}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    veltest::ScriviFile(dir / "f", "vecchio");
    RinominaFinta finta;
    {
      WOperazioniFileDiProva prova(finta.Operazioni(c.fallimenti, c.err, c.cancellaSorgente));
      if (c.riesce) {
        EXPECT_NO_THROW(WAtomicFile::ScriviTesto(dir / "f", "nuovo", true));
      } else {
        EXPECT_THROW(WAtomicFile::ScriviTesto(dir / "f", "nuovo", true), WErrore);
      }
    }
    EXPECT_EQ(finta.pause, c.pause);
    EXPECT_EQ(veltest::LeggiFile(dir / "f"), c.riesce ? "nuovo" : "vecchio");
    // On success the temporary file has become the target; on failure it must have been removed.
    EXPECT_EQ(Contenuto(dir.Percorso()), std::vector<std::string>{"f"});
  }
}

// WFileAtomico waits a constant 20 ms and allows 100 retries after the first attempt, so 100
// failures still succeed on attempt 101, after 2 seconds of pauses in real use. One more failure
// throws without a further pause.
TEST(WFileAtomico, RinominaRiprovataCentoVolte) {
  struct Caso {
    const char* nome;
    int fallimenti;
    int err;
    bool riesce;
    size_t pause;
  } casi[] = {
      {"riesce all'ultimo tentativo", 100, EBUSY, true, 100},
      {"fallisce il centunesimo", 101, EACCES, false, 100},
      {"errore non ripetibile", 1, EINVAL, false, 0},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    veltest::ScriviFile(dir / "f", "vecchio");
    RinominaFinta finta;
    {
      WOperazioniFileDiProva prova(finta.Operazioni(c.fallimenti, c.err));
      if (c.riesce) {
        EXPECT_NO_THROW(WFileAtomico::ScriviTesto(dir / "f", "nuovo"));
      } else {
        EXPECT_THROW(WFileAtomico::ScriviTesto(dir / "f", "nuovo"), WErrore);
      }
    }
    ASSERT_EQ(finta.pause.size(), c.pause);
    for (auto p : finta.pause) EXPECT_EQ(p, 20ms);
    EXPECT_EQ(veltest::LeggiFile(dir / "f"), c.riesce ? "nuovo" : "vecchio");
    EXPECT_EQ(Contenuto(dir.Percorso()), std::vector<std::string>{"f"});
  }
}

TEST(WAtomicFile, LoScrittoreCheLanciaNonLasciaTracce) {
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "f", "vecchio");
  // A type unknown to the library shows that the callback's own exception reaches the caller
  // unchanged, not wrapped in WErrore.
  struct MioErrore {};
  EXPECT_THROW(WAtomicFile::Scrivi(
                   dir / "f",
                   [](std::ostream& os) {
                     os << std::string(100000, 'x');  // past the buffer: bytes already on disk
                     throw MioErrore{};
                   },
                   true),
               MioErrore);
  EXPECT_EQ(veltest::LeggiFile(dir / "f"), "vecchio");
  EXPECT_EQ(Contenuto(dir.Percorso()), std::vector<std::string>{"f"});
}

TEST(WAtomicFile, ScrittoreConFlusso) {
  veltest::CartellaTemporanea dir;
  WAtomicFile::Scrivi(
      dir / "n",
      [](std::ostream& os) {
        // The numbers and newlines add up to 108890 bytes, so the stream has to flush its buffer
        // on the way and not just at the end.
        for (int i = 0; i < 20000; ++i) os << i << '\n';
      },
      false);
  std::string atteso;
  for (int i = 0; i < 20000; ++i) atteso += std::to_string(i) + "\n";
  EXPECT_EQ(veltest::LeggiFile(dir / "n"), atteso);
}

TEST(WAtomicFile, ScrittoreDiByteComeIlFlusso) {
  // The same pieces through a stream and through the byte writer give the same file, and a
  // writer's exception leaves the old content.
  veltest::CartellaTemporanea dir;
  std::vector<std::string> pezzi;
  // The sizes fall on and around 65536: after the third piece the running total is exactly 65536,
  // and the next byte starts beyond it. The letter comes from the position in the list, so a lost,
  // repeated or swapped piece changes the content.
  for (size_t n : {0, 1, 65535, 1, 65536, 3, 200000, 7, 65533}) pezzi.push_back(std::string(n, static_cast<char>('a' + pezzi.size())));
  WAtomicFile::Scrivi(
      dir / "flusso", [&](std::ostream& o) { for (const auto& p : pezzi) o.write(p.data(), static_cast<std::streamsize>(p.size())); }, false);
  // The parameter type of the lambda selects the overload: WUscitaFile here, std::ostream in the
  // call above.
  WAtomicFile::Scrivi(
      dir / "byte", [&](WUscitaFile& o) { for (const auto& p : pezzi) o.write(p.data(), static_cast<std::streamsize>(p.size())); }, false);
  EXPECT_EQ(veltest::LeggiFile(dir / "byte"), veltest::LeggiFile(dir / "flusso"));
  struct MioErrore {};
  EXPECT_THROW(WAtomicFile::Scrivi(
                   dir / "byte",
                   [](WUscitaFile& o) {
                     // The temporary string lives until the end of the full expression, so its
                     // data stays valid during the write.
                     o.write(std::string(100000, 'x').data(), 100000);
                     throw MioErrore{};
                   },
                   true),
               MioErrore);
  EXPECT_EQ(veltest::LeggiFile(dir / "byte"), veltest::LeggiFile(dir / "flusso"));
  EXPECT_EQ(Contenuto(dir.Percorso()), (std::vector<std::string>{"byte", "flusso"}));
}

TEST(ScritturaAtomica, TestoSenzaByteOrderMark) {
  veltest::CartellaTemporanea dir;
  // The content must match byte for byte, so a mark put before the text would make the comparison
  // fail.
  WAtomicFile::ScriviTesto(dir / "a", "abc", false);
  EXPECT_EQ(veltest::LeggiFile(dir / "a"), "abc");
  WFileAtomico::ScriviTesto(dir / "b", "abc");
  EXPECT_EQ(veltest::LeggiFile(dir / "b"), "abc");
  // A byte that is not UTF-8 becomes U+FFFD.
  WAtomicFile::ScriviTesto(dir / "c", "a\xFFz", false);
  EXPECT_EQ(veltest::LeggiFile(dir / "c"), "a\xEF\xBF\xBDz");
  // Replacement goes byte by byte: the three bytes of an encoded surrogate are not valid UTF-8 and
  // give three U+FFFD, not one.
  WFileAtomico::ScriviTesto(dir / "d", "a\xED\xA0\x80z");  // a lone surrogate
  EXPECT_EQ(veltest::LeggiFile(dir / "d"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(WFileAtomico, LeggiTesto) {
  veltest::CartellaTemporanea dir;
  struct Caso {
    const char* nome;
    // Raw file bytes. Rows with embedded zeros pass an explicit length, since a string built from
    // a plain literal stops at the first zero. Some literals are split because a hexadecimal
    // escape would otherwise swallow a following letter such as "c" or "a".
    std::string byte;
    std::string atteso;
  } casi[] = {
      {"vuoto", "", ""},
      {"utf-8", "caff\xC3\xA8", "caff\xC3\xA8"},
      {"utf-8 con bom", "\xEF\xBB\xBF" "caff\xC3\xA8", "caff\xC3\xA8"},
      {"utf-16 le", std::string("\xFF\xFE" "c\0a\0f\0f\0\xE8\0", 12), "caff\xC3\xA8"},
      {"utf-16 be", std::string("\xFE\xFF\0c\0a\xD8\x3D\xDE\x00", 10), "ca\xF0\x9F\x98\x80"},
      {"utf-16 con surrogato solitario", std::string("\xFF\xFE\x3D\xD8" "a\0", 6), "\xEF\xBF\xBD" "a"},
      {"utf-32 le", std::string("\xFF\xFE\0\0" "a\0\0\0\x00\xF6\x01\0", 12), "a\xF0\x9F\x98\x80"},
      {"utf-32 be", std::string("\0\0\xFE\xFF\0\0\0b", 8), "b"},
      {"utf-8 non valido", "a\xC3z", "a\xEF\xBF\xBDz"},
  };
  // The UTF-32 little-endian mark begins with the same two bytes as the UTF-16 one, so a reader
  // must test the longer mark first or it would take that row for UTF-16.
  for (const auto& c : casi) {
    veltest::ScriviFile(dir / "t", c.byte);
    EXPECT_EQ(WFileAtomico::LeggiTesto(dir / "t"), std::optional<std::string>(c.atteso)) << c.nome;
  }
  // A missing file gives no value, which callers can tell apart from an empty file, whose result
  // is an empty string.
  EXPECT_EQ(WFileAtomico::LeggiTesto(dir / "manca"), std::nullopt);
  EXPECT_THROW((void)WFileAtomico::LeggiTesto(dir.Percorso()), WErrore);  // a folder is not a text
}

// Something else in a state file's place (a pipe, a link to /dev/zero, a folder): reading it fails
// at once with an error naming the file, instead of waiting for a writer or reading without end.
TEST(WFileAtomico, LeggereCioCheNonEUnFileFallisceSubito) {
  veltest::CartellaTemporanea tmp;
  struct Caso {
    const char* nome;
    // Puts the odd object at the given path. Opening a pipe for reading normally blocks until a
    // writer appears, and /dev/zero never reaches an end.
    std::function<void(const std::filesystem::path&)> metti;
  };
  const std::vector<Caso> casi = {
      {"tubo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"cartella", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto p = tmp / (std::string(c.nome) + ".json");
    c.metti(p);
    try {
      (void)WFileAtomico::LeggiByte(p);
      // Reached only if the read returned normally; it marks the test as failed and lets the
      // remaining cases run.
      ADD_FAILURE() << "read " << p;
    } catch (const WErrore& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)WFileAtomico::LeggiTesto(p), WErrore);
  }
  // A link to a plain file is still read through.
  veltest::ScriviFile(tmp / "vero.json", "{}");
  // Links as such are not refused: what counts is the kind of file they lead to.
  std::filesystem::create_symlink(tmp / "vero.json", tmp / "collegamento.json");
  EXPECT_EQ(WFileAtomico::LeggiByte(tmp / "collegamento.json"), std::optional<std::string>("{}"));
}

TEST(WFileAtomico, PercorsoRelativoResoAssoluto) {
  veltest::CartellaTemporanea dir;
  // The working directory is shared by the whole process, so it is saved here and restored before
  // the first ASSERT, which could otherwise leave the function with the process still inside the
  // temporary folder.
  const fs::path prima = fs::current_path();
  fs::current_path(dir.Percorso());
  std::vector<std::string> destinazioni;
  {
    WOperazioniFileDiProva prova(ConRinomina([&](const char* da, const char* a) {
      // The destination handed to rename shows whether the relative path was made absolute before
      // the file operations.
      destinazioni.push_back(a);
      return ::rename(da, a);
    }));
    WFileAtomico::ScriviTesto("rel/f.txt", "r");
  }
  fs::current_path(prima);
  ASSERT_EQ(destinazioni.size(), 1u);
  EXPECT_EQ(destinazioni[0], (dir / "rel" / "f.txt").string());
  EXPECT_EQ(veltest::LeggiFile(dir / "rel" / "f.txt"), "r");
}

}  // namespace
