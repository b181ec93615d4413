#include "foundation/base/WScritturaAtomica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"

namespace fs = std::filesystem;

namespace {

struct Registro {
  std::mutex m;
  std::shared_ptr<const WOperazioniFile> operazioni;
};

// Never destroyed: a write may still run on a detached thread while the process exits.
Registro& R() {
  static Registro* r = [] {
    auto* nuovo = new Registro;
    nuovo->operazioni = std::make_shared<const WOperazioniFile>(WOperazioniFile::Sistema());
    return nuovo;
  }();
  return *r;
}

std::shared_ptr<const WOperazioniFile> Correnti() {
  std::lock_guard lk(R().m);
  return R().operazioni;
}

// Writes all the bytes through the replaceable operations; throws on failure.
void ScriviTuttoFd(int fd, const char* dati, size_t n, const WOperazioniFile& op, const std::string& nome) {
  while (n > 0) {
    const ssize_t scritti = op.Scrivi(fd, dati, n);
    if (scritti < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::NonScrivibile, nome));
    }
    if (scritti == 0) LanciaErrno(EIO, ContestoFile(WPassoFile::NonScrivibile, nome));
    dati += scritti;
    n -= static_cast<size_t>(scritti);
  }
}

// A stream buffer over a file descriptor whose writes go through the replaceable operations and
// throw on failure (the ostream rethrows them when badbit is in its exception mask).
class BufferFd : public std::streambuf {
 public:
  BufferFd(int fd, size_t dimensione, const WOperazioniFile& op, const std::string& nome)
      : fd_(fd), buffer_(dimensione > 0 ? dimensione : 1), op_(op), nome_(nome) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  void Svuota() {
    ScriviDiretto(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    Svuota();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (static_cast<size_t>(n) >= buffer_.size()) {
      Svuota();
      ScriviDiretto(s, static_cast<size_t>(n));
      return n;
    }
    return std::streambuf::xsputn(s, n);
  }

  int sync() override {
    Svuota();
    return 0;
  }

 private:
  void ScriviDiretto(const char* dati, size_t n) { ScriviTuttoFd(fd_, dati, n, op_, nome_); }

  int fd_;
  std::vector<char> buffer_;
  const WOperazioniFile& op_;
  const std::string& nome_;
};

// The same buffer for writers of bytes only: the stream's buffering without the stream.
class UscitaFd final : public WUscitaFile {
 public:
  UscitaFd(int fd, size_t dimensione, const WOperazioniFile& op, const std::string& nome)
      : fd_(fd), buffer_(dimensione > 0 ? dimensione : 1), op_(op), nome_(nome) {}

  void write(const char* dati, std::streamsize n) override {
    if (n <= 0) return;
    const auto quanti = static_cast<size_t>(n);
    if (quanti >= buffer_.size()) {
      Svuota();
      ScriviTuttoFd(fd_, dati, quanti, op_, nome_);
      return;
    }
    while (n > 0) {
      const size_t spazio = buffer_.size() - usati_;
      const size_t parte = std::min(spazio, static_cast<size_t>(n));
      std::memcpy(buffer_.data() + usati_, dati, parte);
      usati_ += parte;
      dati += parte;
      n -= static_cast<std::streamsize>(parte);
      if (usati_ == buffer_.size()) Svuota();
    }
  }

  void Svuota() {
    ScriviTuttoFd(fd_, buffer_.data(), usati_, op_, nome_);
    usati_ = 0;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t usati_ = 0;
  const WOperazioniFile& op_;
  const std::string& nome_;
};

// The temporary sibling: the target's name with a suffix. A file name holds at most 255 bytes, so
// for a target whose name is already close to that (one the user typed, a long subject in Chinese)
// the name part is cut, between whole characters, until the suffix fits: the target itself can be
// written, so its temporary must be too.
std::string NomeTemporaneo(const fs::path& destinazione, const detail::RegoleAtomiche& regole) {
  const std::string suffisso = regole.nome == detail::RegoleAtomiche::Nome::ProcessoFilo
                                   ? fmt::format(".{}.{}.tmp", ::getpid(), detail::IdFilo())
                                   : ".tmp-" + WCasuale::Esadecimale(4);
  constexpr size_t kNomeMassimo = 255;
  std::string intero = destinazione.string();
  const size_t nome = destinazione.filename().native().size();
  if (nome + suffisso.size() > kNomeMassimo && nome <= intero.size()) {
    const size_t inizio = intero.size() - nome;
    size_t fine = inizio + (kNomeMassimo - suffisso.size());
    while (fine > inizio + 1 && (static_cast<unsigned char>(intero[fine]) & 0xC0) == 0x80) --fine;
    intero.resize(fine);
  }
  return intero + suffisso;
}

// Syncs the folder entry, so that the rename itself survives a power failure.
void SincronizzaCartella(const fs::path& destinazione, const WOperazioniFile& op) {
  const fs::path cartella = destinazione.has_parent_path() ? destinazione.parent_path() : fs::path(".");
  const int fd = ::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // a folder we may write but not read: nothing more can be done
  const int esito = op.Sincronizza(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; that is not a failure of the write.
  if (esito != 0 && err != EINVAL && err != ENOTSUP)
    LanciaErrno(err, ContestoFile(WPassoFile::CartellaNonSincronizzabile, cartella.string()));
}

}  // namespace

void WCreaCartelle(const fs::path& cartella, mode_t modo) {
  fs::path parziale;
  for (const auto& pezzo : cartella) {
    parziale /= pezzo;
    if (parziale == parziale.root_path() || pezzo == "." || pezzo == "..") continue;
    if (::mkdir(parziale.c_str(), modo) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(parziale.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    LanciaErrno(err == EEXIST ? ENOTDIR : err, ContestoFile(WPassoFile::CartellaNonCreabile, parziale.string()));
  }
}

WOperazioniFile WOperazioniFile::Sistema() {
  WOperazioniFile op;
  op.Scrivi = [](int fd, const void* dati, size_t n) { return ::write(fd, dati, n); };
  op.Sincronizza = [](int fd) { return ::fsync(fd); };
  op.Rinomina = [](const char* da, const char* a) { return ::rename(da, a); };
  op.Dormi = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return op;
}

std::shared_ptr<const WOperazioniFile> WOperazioniFile::InUso() { return Correnti(); }

WOperazioniFileDiProva::WOperazioniFileDiProva(WOperazioniFile operazioni) {
  const WOperazioniFile sistema = WOperazioniFile::Sistema();
  if (!operazioni.Scrivi) operazioni.Scrivi = sistema.Scrivi;
  if (!operazioni.Sincronizza) operazioni.Sincronizza = sistema.Sincronizza;
  if (!operazioni.Rinomina) operazioni.Rinomina = sistema.Rinomina;
  if (!operazioni.Dormi) operazioni.Dormi = sistema.Dormi;
  std::lock_guard lk(R().m);
  prima_ = std::move(R().operazioni);
  R().operazioni = std::make_shared<const WOperazioniFile>(std::move(operazioni));
}

WOperazioniFileDiProva::~WOperazioniFileDiProva() {
  std::lock_guard lk(R().m);
  R().operazioni = std::move(prima_);
}

namespace detail {

unsigned long IdFilo() noexcept {
  static std::atomic<unsigned long> prossimo{1};
  thread_local const unsigned long id = prossimo.fetch_add(1);
  return id;
}

void RinominaConRegole(const fs::path& da, const fs::path& a, const RegoleAtomiche& regole) {
  const auto op = Correnti();
  for (int tentativo = 1;; ++tentativo) {
    if (op->Rinomina(da.c_str(), a.c_str()) == 0) return;
    const int err = errno;
    struct stat st {};
    const bool esiste = ::lstat(da.c_str(), &st) == 0;
    const auto pausa = regole.riprova ? regole.riprova(tentativo, err, esiste) : std::nullopt;
    if (!pausa) LanciaErrno(err, ContestoFile(WPassoFile::NonSostituibile, a.string()));
    op->Dormi(*pausa);
  }
}

namespace {

// The atomic replacement around `contenuto`, which writes the new content into the open
// temporary file (its descriptor, the operations, the file's name).
void SostituisciAtomico(const fs::path& destinazioneData,
                 const std::function<void(int fd, const WOperazioniFile& op, const std::string& nome)>& contenuto,
                 const RegoleAtomiche& regole) {
  const auto op = Correnti();
  fs::path destinazione = destinazioneData;
  if (regole.assoluto) {
    std::error_code ec;
    destinazione = fs::absolute(destinazioneData, ec);
    if (ec) LanciaErrno(ec.value(), ContestoFile(WPassoFile::PercorsoNonValido, destinazioneData.string()));
  }
  // The same writer stores mail and secrets: folders it has to create are the owner's alone.
  if (destinazione.has_parent_path()) WCreaCartelle(destinazione.parent_path(), 0700);

  const std::string temporaneo = NomeTemporaneo(destinazione, regole);
  const int modoApertura = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                           (regole.nome == RegoleAtomiche::Nome::ProcessoFilo ? O_TRUNC : O_EXCL);
  int fd = ::open(temporaneo.c_str(), modoApertura, 0600);
  if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::NonCreabile, temporaneo));

  try {
    contenuto(fd, *op, temporaneo);
    if (regole.sincronizza && op->Sincronizza(fd) != 0)
      LanciaErrno(errno, ContestoFile(WPassoFile::NonSincronizzabile, temporaneo));
    // The replacement keeps the permission bits of the file it replaces; a new file is the owner's
    // alone, whatever the umask, since the same writer stores secrets and mail.
    struct stat st {};
    const mode_t modo = ::stat(destinazione.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    if (::fchmod(fd, modo) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::PermessiNonImpostati, temporaneo));
    const int chiusura = ::close(fd);
    fd = -1;
    if (chiusura != 0) LanciaErrno(errno, ContestoFile(WPassoFile::NonScrivibile, temporaneo));
    RinominaConRegole(temporaneo, destinazione, regole);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporaneo.c_str());  // a failure here is ignored: the caller gets the first failure
    throw;
  }
  if (regole.sincronizza) SincronizzaCartella(destinazione, *op);
}

}  // namespace

void ScriviAtomico(const fs::path& destinazione, const std::function<void(std::ostream&)>& scrittore,
                   const RegoleAtomiche& regole) {
  SostituisciAtomico(
      destinazione,
      [&](int fd, const WOperazioniFile& op, const std::string& nome) {
        BufferFd buffer(fd, regole.buffer, op, nome);
        std::ostream flusso(&buffer);
        flusso.exceptions(std::ios::badbit);
        scrittore(flusso);
        if (flusso.bad()) throw WErroreIO(ContestoFile(WPassoFile::NonScrivibile, nome));
        buffer.Svuota();
      },
      regole);
}

void ScriviAtomicoUscita(const fs::path& destinazione, const std::function<void(WUscitaFile&)>& scrittore,
                         const RegoleAtomiche& regole) {
  SostituisciAtomico(
      destinazione,
      [&](int fd, const WOperazioniFile& op, const std::string& nome) {
        UscitaFd uscita(fd, regole.buffer, op, nome);
        scrittore(uscita);
        uscita.Svuota();
      },
      regole);
}

void ScriviAtomicoByte(const fs::path& destinazione, std::string_view byte, const RegoleAtomiche& regole) {
  // The bytes are all there: one write of them, as the stream's buffer would make, without a
  // stream (nor the locale every stream is made with).
  SostituisciAtomico(
      destinazione,
      [&](int fd, const WOperazioniFile& op, const std::string& nome) { ScriviTuttoFd(fd, byte.data(), byte.size(), op, nome); },
      regole);
}

}  // namespace detail
