/*
 * Queues log texts from many threads and writes them from one. The public calls may colour a text
 * and hand it to Accoda, which puts it in a bounded Coda without waiting for room;
 * CicloConsumatore takes texts out, and Dolog stamps them, appends them to the file, prints them
 * and now and then has ControllaRotazione shift the old files. All state sits in the single Stato
 * returned by S(), split among several mutexes. Start must come first, since Accoda drops texts
 * until then, and Quit gives the writer a limited time to drain the queue.
 */
#include "foundation/base/WLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/WSpazi.h"
#include "foundation/base/WVT100.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Bounded FIFO of texts. Adding never waits; taking blocks while empty. Once completed it takes no
// more texts and ends when empty.
class Coda {
 public:
  enum class Esito { Aggiunto, Piena, Completata };

  explicit Coda(size_t capacita) : capacita_(capacita) {}

  Esito ProvaAggiungi(std::string&& testo) {
    {
      std::lock_guard lk(m_);
      if (completata_) return Esito::Completata;
      if (voci_.size() >= capacita_) return Esito::Piena;
      voci_.push_back(std::move(testo));
    }
    cv_.notify_one();
    return Esito::Aggiunto;
  }

  // False when the queue is completed and empty.
  bool Prendi(std::string& testo) {
    std::unique_lock lk(m_);
    // Completion does not cut the queue short: texts already added are still handed out, and false
    // comes only after the last.
    cv_.wait(lk, [&] { return !voci_.empty() || completata_; });
    if (voci_.empty()) return false;
    testo = std::move(voci_.front());
    voci_.pop_front();
    return true;
  }

  void Completa() {
    {
      std::lock_guard lk(m_);
      completata_ = true;
    }
    cv_.notify_all();
  }

  bool Completata() const {
    std::lock_guard lk(m_);
    return completata_;
  }

  size_t Dimensione() const {
    std::lock_guard lk(m_);
    return voci_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> voci_;
  size_t capacita_;
  bool completata_ = false;
};

// One writer thread and the flag Quit waits on.
struct Consumatore {
  std::thread filo;
  std::mutex m;
  std::condition_variable cv;
  bool finito = false;
};

// Where both are needed, mFile is taken before mCoda (see Start) and before mSeam, which Stampa
// takes; keep that order. Since some Stampa calls run with mFile held, the console function must
// not call Start or Quit, which lock it again.
struct Stato {
  // Settings: the flags the callers' threads read are mirrored in atomics.
  std::mutex mImpostazioni;
  WLogImpostazioni impostazioni;
  std::atomic<bool> abilitato{false};
  std::atomic<bool> colori{true};
  std::atomic<bool> livelloFine{false};

  // Quit clears accetta first and avviato last, so a Start that arrives while Quit is still
  // waiting is ignored.
  std::atomic<bool> accetta{false};
  std::atomic<bool> avviato{false};

  std::mutex mCoda;
  // Shared, so a writer left over from an earlier run keeps its completed queue while Start
  // installs a new one.
  std::shared_ptr<Coda> coda = std::make_shared<Coda>(WLog::CapacitaCoda);

  // The file lock: the open writer, its path, the start step and the rotation.
  std::mutex mFile;
  int fd = -1;
  std::string percorsoAperto;
  int contatoreTesti = 0;

  std::mutex mConsumatore;
  std::shared_ptr<Consumatore> consumatore;

  std::mutex mSeam;
  const WOrologio* orologio = nullptr;
  std::shared_ptr<const std::function<void(std::string_view)>> console;
  std::shared_ptr<const std::function<void()>> gancio;
  std::chrono::milliseconds attesaQuit{3000};
};

// Lives on the heap and is never destroyed: a writer thread that outlives Quit's wait may still
// run while the process's static objects are being destroyed.
Stato& S() {
  static Stato* stato = new Stato;
  return *stato;
}

WLogImpostazioni Copia() {
  std::lock_guard lk(S().mImpostazioni);
  return S().impostazioni;
}

// The pointer is copied under mSeam and the function runs outside it, so it may itself replace the
// console or the clock without deadlock. It gets the line without a newline; stdout gets one
// added.
void Stampa(std::string_view riga) {
  std::shared_ptr<const std::function<void(std::string_view)>> uscita;
  {
    std::lock_guard lk(S().mSeam);
    uscita = S().console;
  }
  if (uscita && *uscita) {
    (*uscita)(riga);
    return;
  }
  std::string r(riga);
  r.push_back('\n');
  std::fwrite(r.data(), 1, r.size(), stdout);
  std::fflush(stdout);
}

std::string Timbro() {
  int64_t utc;
  {
    // Held through the reading, so once ImpostaOrologio returns, no thread here is still reading
    // the old clock.
    std::lock_guard lk(S().mSeam);
    utc = S().orologio ? S().orologio->UtcTicks() : WTempo::DaSystemClock(std::chrono::system_clock::now());
  }
  const WDataCivile c = WTempo::Civile(WTempo::LocaleDaUtc(utc));
  return fmt::format("{:02}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}", c.Anno % 100, c.Mese, c.Giorno, c.Ora,
                     c.Minuto, c.Secondo, c.Frazione / 1000);
}

// write may take only part of the data, so the rest is sent again. On false, errno still holds the
// cause for the caller.
bool ScriviTuttoLog(int fd, std::string_view dati) {
  while (!dati.empty()) {
    const ssize_t n = ::write(fd, dati.data(), dati.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    dati.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChiudiScrittore_NoLock() {
  Stato& s = S();
  if (s.fd >= 0) ::close(s.fd);  // errors while closing are ignored
  s.fd = -1;
  s.percorsoAperto.clear();
}

// File lock held. The log holds subjects, addresses and server replies: a new file is created
// readable by its owner only.
void AssicuraScrittore_NoLock(const WLogImpostazioni& imp) {
  Stato& s = S();
  if (!imp.SuFile) {
    ChiudiScrittore_NoLock();
    return;
  }
  // Checked for each line, so a new path takes effect at the next line written; after a failed
  // open, fd stays -1 and the next line tries again.
  if (s.fd >= 0 && s.percorsoAperto == imp.Percorso) return;
  ChiudiScrittore_NoLock();
  const int fd = ::open(imp.Percorso.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Stampa(fmt::format("WLog: impossibile aprire {}: {}", imp.Percorso, TestoErrno(errno)));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && !ScriviTuttoLog(fd, kBom)) {
    Stampa(fmt::format("WLog: impossibile scrivere {}: {}", imp.Percorso, TestoErrno(errno)));
  }
  s.fd = fd;
  s.percorsoAperto = imp.Percorso;
}

void Rinomina(const fs::path& da, const fs::path& a) {
  fs::rename(da, a);
  Stampa(fmt::format("[FINE] Log Rotate {} => {}", da.string(), a.string()));
}

// Shifts the numbered copies up by one. With CopieTenute 3, log.txt and all copies present: log_3
// is removed, log_2 becomes log_3, log_1 becomes log_2, and log.txt becomes log_1. Going from the
// highest number down keeps a copy from being overwritten before it has moved. A failure is
// printed and ends the attempt, leaving the steps done so far.
void ControllaRotazione(const WLogImpostazioni& imp) {
  const fs::path percorso(imp.Percorso);
  const fs::path cartella = percorso.has_parent_path() ? percorso.parent_path() : fs::path(".");
  const std::string nome = percorso.stem().string();
  const std::string estensione = percorso.extension().string();
  auto copia = [&](int n) { return cartella / fmt::format("{}_{}{}", nome, n, estensione); };

  Stato& s = S();
  std::lock_guard lk(s.mFile);
  try {
    struct stat st {};
    if (::stat(imp.Percorso.c_str(), &st) != 0) return;
    // Whole MiB only: 5.9 MiB counts as 5, so a limit of 5 triggers from 5242880 bytes on.
    if (st.st_size / 1048576 < imp.LimiteMiB) return;
    // The open descriptor would follow the renamed file, and the unchanged path would keep
    // AssicuraScrittore_NoLock from reopening.
    ChiudiScrittore_NoLock();
    for (int n = imp.CopieTenute - 1; n >= 1; --n) {
      if (!fs::exists(copia(n))) continue;
      fs::remove(copia(n + 1));
      Rinomina(copia(n), copia(n + 1));
    }
    fs::remove(copia(1));
    Rinomina(percorso, copia(1));
    const int fd = ::open(imp.Percorso.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) LanciaErrno(errno, imp.Percorso);
    ::close(fd);
    AssicuraScrittore_NoLock(imp);
  } catch (const std::exception& e) {
    Stampa(std::string("checkRotate: ") + e.what());
  }
}

// Writes one text: one stamped line per line of the text, all with the same stamp.
void Dolog(const std::string& testo) {
  if (testo.empty()) return;
  const WLogImpostazioni imp = Copia();
  const std::string testa = imp.Prefisso + "[" + Timbro() + "]:";
  Stato& s = S();

  std::string pulito;
  pulito.reserve(testo.size());
  // CR LF thus counts as one line end. A text ending in a newline gives a last line with nothing
  // after the stamp.
  for (char c : testo)
    if (c != '\r') pulito.push_back(c);

  size_t inizio = 0;
  while (true) {
    const size_t fine = pulito.find('\n', inizio);
    const std::string_view pezzo =
        std::string_view(pulito).substr(inizio, fine == std::string::npos ? std::string::npos : fine - inizio);
    std::string riga = testa;
    riga.append(pezzo);
    if (imp.SuFile) {
      // Locked per line, so Quit may close the file between two lines; the call below then opens
      // it again.
      std::lock_guard lk(s.mFile);
      AssicuraScrittore_NoLock(imp);
      if (s.fd >= 0) {
        riga.push_back('\n');
        const bool ok = ScriviTuttoLog(s.fd, riga);
        riga.pop_back();
        // The exception reaches CicloConsumatore, which prints it; the remaining lines of this
        // text are dropped.
        if (!ok) LanciaErrno(errno, "scrittura del log " + imp.Percorso);
      }
    }
    if (imp.Console) Stampa(riga);
    if (fine == std::string::npos) break;
    inizio = fine + 1;
  }

  if (imp.SuFile && imp.Rotazione) {
    bool controlla = false;
    {
      // This lock must end before ControllaRotazione, which takes the same non-recursive mutex.
      std::lock_guard lk(s.mFile);
      if (++s.contatoreTesti >= WLog::TestiPerControllo) {
        s.contatoreTesti = 0;
        controlla = true;
      }
    }
    if (controlla) ControllaRotazione(imp);
  }
}

void CicloConsumatore(std::shared_ptr<Coda> coda, std::shared_ptr<Consumatore> io) {
  std::string testo;
  while (coda->Prendi(testo)) {
    // An exception leaving the thread would end the process, so a failing text or hook costs only
    // that text.
    try {
      std::shared_ptr<const std::function<void()>> gancio;
      {
        std::lock_guard lk(S().mSeam);
        gancio = S().gancio;
      }
      if (gancio && *gancio) (*gancio)();
      Dolog(testo);
    } catch (const std::exception& e) {
      Stampa(std::string("WLog: ") + e.what());
    } catch (...) {
      Stampa("WLog: errore sconosciuto");
    }
  }
  {
    std::lock_guard lk(S().mFile);
    ChiudiScrittore_NoLock();
  }
  Stampa("LOG TERMINATO");
  {
    std::lock_guard lk(io->m);
    io->finito = true;
  }
  io->cv.notify_all();
}

// Copies the queue pointer under mCoda and adds outside it, so a Start that swaps queues cannot
// pull it away. A text that is refused goes to the console on the caller's own thread.
void Accoda(std::string testo, std::string_view tag) {
  Stato& s = S();
  if (!s.accetta.load()) return;
  std::shared_ptr<Coda> coda;
  {
    std::lock_guard lk(s.mCoda);
    coda = s.coda;
  }
  // ProvaAggiungi moves the text only when it takes it: a refused text is still here to print.
  switch (coda->ProvaAggiungi(std::move(testo))) {
    case Coda::Esito::Aggiunto:
      return;
    case Coda::Esito::Piena:
      Stampa(fmt::format("{} Coda Piena: {}", tag, testo));
      return;
    case Coda::Esito::Completata:
      Stampa(fmt::format("{} Coda chiusa, testo perso: {}", tag, testo));
      return;
  }
}

}  // namespace

void WLog::Imposta(const WLogImpostazioni& impostazioni) {
  Stato& s = S();
  std::lock_guard lk(s.mImpostazioni);
  s.impostazioni = impostazioni;
  s.abilitato = impostazioni.Abilitato;
  s.colori = impostazioni.Colori;
  s.livelloFine = impostazioni.LivelloFine;
}

WLogImpostazioni WLog::Impostazioni() { return Copia(); }

void WLog::Start() {
  Stato& s = S();
  std::shared_ptr<Coda> coda;
  {
    std::lock_guard lk(s.mFile);
    if (s.avviato.load()) {
      Stampa("[WLog] Start ignorato: gia' avviato.");
      return;
    }
    {
      std::lock_guard lc(s.mCoda);
      // A completed queue takes no more texts, so a restart needs a new one; the first Start uses
      // the one made with Stato.
      if (s.coda->Completata()) s.coda = std::make_shared<Coda>(CapacitaCoda);
      coda = s.coda;
    }
    s.contatoreTesti = 0;
    s.accetta = true;
    s.avviato = true;
  }
  auto consumatore = std::make_shared<Consumatore>();
  consumatore->filo = std::thread(CicloConsumatore, coda, consumatore);
  pthread_setname_np(consumatore->filo.native_handle(), "WLog Consumer");
  {
    std::lock_guard lk(s.mConsumatore);
    s.consumatore = consumatore;
  }
  Log("===== START LOG THREAD =====");
}

// The order matters: refuse new texts, complete the queue so the writer can end, then wait. A
// second call finds no consumer and skips the wait.
void WLog::Quit() {
  Stato& s = S();
  s.accetta = false;
  {
    std::lock_guard lk(s.mCoda);
    s.coda->Completa();
  }
  std::shared_ptr<Consumatore> consumatore;
  {
    std::lock_guard lk(s.mConsumatore);
    consumatore = std::move(s.consumatore);
  }
  if (consumatore) {
    std::chrono::milliseconds attesa;
    {
      std::lock_guard lk(s.mSeam);
      attesa = s.attesaQuit;
    }
    bool finito;
    {
      std::unique_lock lk(consumatore->m);
      // When Quit runs on the writer thread itself, for instance from the hook, finito cannot
      // become true; the wait runs out and the thread is detached, as joining itself would
      // deadlock.
      finito = consumatore->cv.wait_for(lk, attesa, [&] { return consumatore->finito; });
    }
    // A writer still busy after the wait goes on alone; the state it uses is never destroyed.
    if (finito && consumatore->filo.get_id() != std::this_thread::get_id())
      consumatore->filo.join();
    else
      consumatore->filo.detach();
  }
  std::lock_guard lk(s.mFile);
  ChiudiScrittore_NoLock();
  s.avviato = false;
}

void WLog::Log(std::string_view testo) {
  if (!S().abilitato.load()) return;
  Accoda(std::string(testo), "[LOG]");
}

// The rows are joined by CR LF and Dolog splits them again, so each gets its own stamp. A null
// errore leaves just the frame and the text.
std::string WLog::BloccoErrore(std::string_view testo, const WErrore* errore) {
  std::vector<std::string> righe;
  righe.emplace_back("~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~= EXCEPTION =~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=");
  righe.emplace_back(testo);
  if (errore) {
    if (!errore->Messaggio().empty()) righe.push_back("~=~= MSG  :" + errore->Messaggio());
    if (!errore->Sorgente().empty()) righe.push_back("~=~= SRC  :" + errore->Sorgente());
    if (!errore->Stack().empty()) {
      righe.push_back("~=~= STACK:" + errore->Stack());
      if (auto origine = Origine(errore->Stack())) righe.push_back("~=~= TARG :" + *origine);
    }
  }
  righe.emplace_back("~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~= END EXCEPTION =~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=~=");
  std::string blocco;
  for (size_t i = 0; i < righe.size(); ++i) {
    if (i > 0) blocco += "\r\n";
    blocco += righe[i];
  }
  return blocco;
}

void WLog::Log(std::string_view testo, const WErrore& errore) {
  if (!S().abilitato.load()) return;
  Accoda(WrapColorBright(BloccoErrore(testo, &errore), 31), "[LOG]");
}

void WLog::Log(std::string_view testo, const std::exception_ptr& errore) {
  if (!S().abilitato.load()) return;
  const auto e = WErrore::Da(errore);
  Accoda(WrapColorBright(BloccoErrore(testo, e.get()), 31), "[LOG]");
}

void WLog::Log(std::string_view testo, int rosso, int verde, int blu) {
  if (!S().abilitato.load()) return;
  Accoda(WrapRgb(testo, rosso, verde, blu), "[LOG]");
}

void WLog::FineLog(std::string_view testo) {
  if (!S().abilitato.load() || !S().livelloFine.load()) return;
  Accoda(WrapAttr(std::string("[FINE] ").append(testo), 33), "[FINELOG]");
}

// Names the topmost frame: "at Foo::Bar in x.cpp:10" followed by more lines gives "Foo::Bar". A
// first line with nothing left gives nullopt.
std::optional<std::string> WLog::Origine(std::string_view stack) {
  std::string_view t = WRifilaInizio(stack);
  if (t.empty()) return std::nullopt;
  t = t.substr(0, t.find_first_of("\r\n"));
  t = WRifila(t);
  if (t.size() > 2 && t.substr(0, 3) == "at ") t.remove_prefix(3);
  if (const size_t in = t.find(" in "); in != std::string_view::npos && in > 0) t = t.substr(0, in);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Colours are decided when the text is queued, not when it is written; a later change of Colori
// leaves waiting texts as they are.
std::string WLog::WrapAttr(std::string_view testo, int attributo) {
  if (!S().colori.load()) return std::string(testo);
  return WVT100::V100_attribute(attributo) + std::string(testo) + WVT100::V100_attribute(0);
}

std::string WLog::WrapColorBright(std::string_view testo, int colore) {
  if (!S().colori.load()) return std::string(testo);
  return WVT100::V100_attribute(colore) + WVT100::V100_attribute(1) + std::string(testo) +
         WVT100::V100_attribute(0);
}

std::string WLog::WrapRgb(std::string_view testo, int rosso, int verde, int blu) {
  if (!S().colori.load()) return std::string(testo);
  return WVT100::V100_FGColor_24bit(rosso, verde, blu) + std::string(testo) + WVT100::V100_attribute(0);
}

// The clock is not owned: it must live until it is replaced. Null goes back to the system clock.
void WLog::ImpostaOrologio(const WOrologio* orologio) {
  std::lock_guard lk(S().mSeam);
  S().orologio = orologio;
}

void WLog::ImpostaConsole(std::function<void(std::string_view)> uscita) {
  auto p = uscita ? std::make_shared<const std::function<void(std::string_view)>>(std::move(uscita)) : nullptr;
  std::lock_guard lk(S().mSeam);
  S().console = std::move(p);
}

// The hook runs on the writer thread before each text; if it throws, that text is not written.
void WLog::ImpostaGancioScrittore(std::function<void()> gancio) {
  auto p = gancio ? std::make_shared<const std::function<void()>>(std::move(gancio)) : nullptr;
  std::lock_guard lk(S().mSeam);
  S().gancio = std::move(p);
}

void WLog::ImpostaAttesaQuit(std::chrono::milliseconds attesa) {
  std::lock_guard lk(S().mSeam);
  S().attesaQuit = attesa;
}

// A text the writer has already taken but not finished is not counted.
size_t WLog::InCoda() {
  std::lock_guard lk(S().mCoda);
  return S().coda->Dimensione();
}
