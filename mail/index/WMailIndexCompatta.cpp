// Compaction: a log with one add frame per live document, posting lists without deleted ids, an
// empty deleted map. The day-to-day form rewrites beside readers and swaps under the write lock only
// when nothing changed meanwhile; the in-place form ends a full rebuild.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "mail/index/WMailIndex.h"

namespace {

constexpr size_t kBufferNuovo = 1 << 20;
constexpr const char* kNomeNuovo = "diretto.nuovo";

// Writes "diretto.nuovo" through one 1 MiB buffer; closes (and removes on failure) by itself.
class FileNuovo {
 public:
  explicit FileNuovo(std::filesystem::path p) : percorso_(std::move(p)) {
    fd_ = ::open(percorso_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, "diretto.nuovo"));
    buffer_.reserve(kBufferNuovo);
  }
  ~FileNuovo() {
    if (fd_ >= 0) {
      ::close(fd_);
      std::error_code ec;
      std::filesystem::remove(percorso_, ec);
    }
  }
  int64_t Scrivi(std::string_view b) {
    const int64_t offset = scritti_;
    if (buffer_.size() + b.size() > kBufferNuovo) Svuota();
    buffer_.append(b);
    scritti_ += static_cast<int64_t>(b.size());
    return offset;
  }
  void Chiudi() {
    Svuota();
    PassoArchivio("sincronizzazione di diretto.nuovo");
    if (::fsync(fd_) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Sincronizzazione, "diretto.nuovo"));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Chiusura, "diretto.nuovo"));
  }

 private:
  void Svuota() {
    size_t fatto = 0;
    while (fatto < buffer_.size()) {
      PassoArchivio("scrittura di diretto.nuovo");
      const ssize_t n = ::write(fd_, buffer_.data() + fatto, buffer_.size() - fatto);
      if (n < 0) {
        if (errno == EINTR) continue;
        LanciaErrno(errno, ContestoFile(WPassoFile::Scrittura, "diretto.nuovo"));
      }
      fatto += static_cast<size_t>(n);
    }
    buffer_.clear();
  }
  std::filesystem::path percorso_;
  int fd_ = -1;
  std::string buffer_;
  int64_t scritti_ = 0;
};

// Puts the rewritten log in the place of the open one in one rename. On failure the old log is
// opened again, the new file removed and the error raised.
void SostituisciLog(WFileLog& aperto, const std::filesystem::path& nuovo, const std::filesystem::path& log) {
  aperto.Chiudi();
  PassoArchivio("sostituzione di diretto.log");
  if (::rename(nuovo.c_str(), log.c_str()) != 0) {
    const int e = errno;
    aperto.Apri(log);
    std::error_code ec;
    std::filesystem::remove(nuovo, ec);
    LanciaErrno(e, ContestoFile(WPassoFile::Sostituzione, "diretto.log"));
  }
  aperto.Apri(log);
}

}  // namespace

bool WMailIndex::DaCompattare() const {
  std::shared_lock lock(lock_);
  const size_t eliminati = stato_.Eliminati.size();
  return eliminati >= static_cast<size_t>(MinimoEliminati) && eliminati * 20 >= stato_.NumeroVivi();
}

int WMailIndex::CompattaSeServe() {
  if (!DaCompattare()) return 0;
  if (compattando_.exchange(1) != 0) return 0;
  struct Libera {
    std::atomic<int32_t>& f;
    ~Libera() { f.store(0); }
  } libera{compattando_};
  return CompattaFuoriDalLock();
}

int WMailIndex::CompattaFuoriDalLock() {
  uint64_t modificheAllInizio = 0;
  int eliminati = 0;
  std::vector<std::pair<int32_t, std::vector<uint32_t>>> documenti;
  {
    std::shared_lock lock(lock_);
    if (chiuso_) return 0;
    modificheAllInizio = modifiche_.load();
    eliminati = static_cast<int>(stato_.Eliminati.size());
    documenti.reserve(stato_.NumeroVivi());
    stato_.PerOgniVivo([&](int32_t id, int64_t) { documenti.emplace_back(id, std::vector<uint32_t>{}); });
    std::sort(documenti.begin(), documenti.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    try {
      for (auto& [id, chiavi] : documenti) chiavi = ChiaviDi(*stato_.OffsetVivo(id), id);
    } catch (const WFotoInversoGuasta& e) {
      // A list of the snapshot is damaged: the index goes back to its log, and this compaction gives
      // up (the next one works on the replayed log).
      const std::string motivo = std::string("indice danneggiato (") + e.what() + ")";
      lock.unlock();
      std::unique_lock scrittura(lock_);
      if (!chiuso_ && modifiche_.load() == modificheAllInizio) RileggiTuttoSenzaLock(motivo);
      return 0;
    }
  }

  const std::filesystem::path nuovo = cartella_ / kNomeNuovo;
  WStatoIndice stato;
  int64_t lunghezza = 0;
  {
    FileNuovo f(nuovo);
    f.Scrivi(Intestazione());
    stato.Vivi.reserve(documenti.size());
    for (const auto& [id, chiavi] : documenti) {
      stato.Vivi[id] = f.Scrivi(Fotogramma(TipoAggiunta, id, chiavi));
      for (uint32_t k : chiavi) stato.Inverso[k].Aggiungi(id);
    }
    lunghezza = f.Scrivi({});
    f.Chiudi();
  }
  if (PrimaDelloScambio) PrimaDelloScambio();

  // Freeing the blocks of the old log and snapshot takes milliseconds on a large index: under the
  // lock they are only renamed (or linked) aside, and deleted after it.
  const std::filesystem::path log = cartella_ / "diretto.log";
  const std::filesystem::path vecchioLog = cartella_ / "diretto.vecchio";
  const std::filesystem::path vecchiaFoto = cartella_ / "inverso.vecchio";
  std::error_code ec;
  std::filesystem::remove(vecchioLog, ec);
  std::filesystem::remove(vecchiaFoto, ec);
  {
    std::unique_lock lock(lock_);
    const auto inizio = std::chrono::steady_clock::now();
    if (chiuso_ || modifiche_.load() != modificheAllInizio) {
      lock.unlock();
      std::filesystem::remove(nuovo, ec);
      return 0;
    }
    std::lock_guard file(fileM_);
    // The snapshot describes the old log: it must be gone before the new log takes its name.
    if (::rename((cartella_ / "inverso.dat").c_str(), vecchiaFoto.c_str()) != 0 && errno != ENOENT)
      std::filesystem::remove(cartella_ / "inverso.dat", ec);
    (void)::link(log.c_str(), vecchioLog.c_str());
    SostituisciLog(log_, nuovo, log);
    lunghezzaLog_ = lunghezza;
    std::swap(stato_, stato);
    ++modifiche_;
    scambioNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - inizio).count();
  }
  std::filesystem::remove(vecchioLog, ec);
  std::filesystem::remove(vecchiaFoto, ec);
  // The old maps are freed outside the lock: with a large index that takes longer than the swap.
  stato = WStatoIndice{};
  Salva();
  return eliminati;
}

void WMailIndex::Compatta() {
  {
    std::unique_lock lock(lock_);
    if (chiuso_) throw WGiaChiuso("indice chiuso");
    // The keys of every live document first; a damaged frame sends the index back to its log.
    std::vector<std::pair<int32_t, std::vector<uint32_t>>> documenti;
    for (int prova = 0;; ++prova) {
      documenti.clear();
      documenti.reserve(stato_.NumeroVivi());
      stato_.PerOgniVivo([&](int32_t id, int64_t) { documenti.emplace_back(id, std::vector<uint32_t>{}); });
      std::sort(documenti.begin(), documenti.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      try {
        for (auto& [id, chiavi] : documenti) chiavi = ChiaviDi(*stato_.OffsetVivo(id), id);
        break;
      } catch (const WFotoInversoGuasta& e) {
        if (prova > 0) throw;
        RileggiTuttoSenzaLock(std::string("indice danneggiato (") + e.what() + ")");
      }
    }
    // The new log is written whole beside the old one and takes its name in one rename: a process
    // killed at any point leaves either the old log or the new one, never a part of either.
    const std::filesystem::path nuovo = cartella_ / kNomeNuovo;
    WStatoIndice stato;
    int64_t lunghezza = 0;
    {
      FileNuovo f(nuovo);
      f.Scrivi(Intestazione());
      stato.Vivi.reserve(documenti.size());
      for (const auto& [id, chiavi] : documenti) {
        stato.Vivi[id] = f.Scrivi(Fotogramma(TipoAggiunta, id, chiavi));
        for (uint32_t k : chiavi) stato.Inverso[k].Aggiungi(id);
      }
      lunghezza = f.Scrivi({});
      f.Chiudi();
    }
    const std::filesystem::path log = cartella_ / "diretto.log";
    std::error_code ec;
    std::lock_guard file(fileM_);
    // The snapshot describes the old log: it must be gone before the new log takes its name.
    PassoArchivio("eliminazione di inverso.dat");
    if (::unlink((cartella_ / "inverso.dat").c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      std::filesystem::remove(nuovo, ec);
      LanciaErrno(e, ContestoFile(WPassoFile::Eliminazione, "inverso.dat"));
    }
    SostituisciLog(log_, nuovo, log);
    lunghezzaLog_ = lunghezza;
    std::swap(stato_, stato);
    ++modifiche_;
  }
  Salva();
}
