/*
 * Reads, appends, cuts, syncs and replaces files through POSIX calls, and reports failed steps as
 * exceptions that name the path. WFileLog owns one read-write descriptor, WFileMappato one
 * read-only descriptor with its mapping, and WLetturaInAvanti a buffer filled through
 * WFileMappato::Leggi; the free functions open and close descriptors of their own. An existing
 * data file is opened with O_NONBLOCK and has to pass SoloFileRegolare before any byte moves.
 * Where a descriptor is closed on the way to an error, errno is saved first, since close may
 * overwrite it.
 */
#include "mail/archive/WFileArchivio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"

namespace {

std::string Nome(const std::filesystem::path& p) { return p.string(); }

// Loops because write may take fewer bytes than asked: of 100 bytes with 40 taken, the next turn
// offers the remaining 60. The descriptor stays open on a throw and remains the caller's to close.
// The step hook runs before each attempt, a retry after EINTR included.
void ScriviTutto(int fd, std::string_view dati, const std::filesystem::path& p) {
  while (!dati.empty()) {
    PassoArchivio("scrittura");
    const ssize_t n = ::write(fd, dati.data(), dati.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::Scrittura, Nome(p)));
    }
    dati.remove_prefix(static_cast<size_t>(n));
  }
}

// The archive's own files are plain files. Anything else put in a file's place (a folder, a pipe, a
// link to a device such as /dev/zero) would block the opening, be read without end or swallow what
// is written to it: it is refused, and `fd` closed, before a byte moves.
void SoloFileRegolare(int fd, const std::filesystem::path& p) {
  // Asks the descriptor, not the path, so the answer is about the object really opened even if the
  // name changes meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    LanciaErrno(e, ContestoFile(WPassoFile::LetturaStato, Nome(p)));
  }
  // A folder can get this far, because opening one with O_RDONLY succeeds. A caller must not close
  // `fd` again after a throw: both failure branches have done so.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw WErroreIO(Nome(p) + " non è un file regolare");
  }
}

}  // namespace

// While this is null, PassoArchivio does nothing.
WGancioPassoArchivio PassoArchivioGancio = nullptr;

WFileLog::~WFileLog() { Chiudi(); }

// The old file is closed first and fd_ is set last, so a failed opening leaves the object closed
// and not half switched. A closed object still holds the path of its last successful opening.
void WFileLog::Apri(const std::filesystem::path& percorso) {
  Chiudi();
  if (percorso.has_parent_path()) CreaCartellaPrivata(percorso.parent_path());
  // Non-blocking only for the opening itself: a pipe in the file's place must not hold it up.
  const int fd = ::open(percorso.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, Nome(percorso)));
  SoloFileRegolare(fd, percorso);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  percorso_ = percorso;
}

// Resetting fd_ to -1 makes a second call harmless and keeps the destructor from closing a
// descriptor number that may since belong to another file. Nothing is synced here: Sincronizza has
// to come before it when the bytes must be durable.
void WFileLog::Chiudi() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t WFileLog::Dimensione() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, Nome(percorso_)));
  return st.st_size;
}

// The size is measured once before reading. Bytes appended later are left out, and a file cut in
// between makes Leggi throw.
std::string WFileLog::LeggiTutto() const { return Leggi(0, static_cast<size_t>(Dimensione())); }

// pread may return less than asked, so the loop goes on from `letti`. With offset 100 and n 50, a
// first read of 20 is followed by one for 30 bytes at 120.
std::string WFileLog::Leggi(int64_t offset, size_t n) const {
  std::string out(n, '\0');
  size_t letti = 0;
  while (letti < n) {
    const ssize_t r = ::pread(fd_, out.data() + letti, n - letti, offset + static_cast<int64_t>(letti));
    if (r < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, Nome(percorso_)));
    }
    // Zero means the end of the file. Without this throw the tail of `out` would stay filled with
    // NULs that look like data, and the loop would not end.
    if (r == 0) throw WDatiNonValidi(ContestoFile(WPassoFile::FineInattesa, Nome(percorso_)));
    letti += static_cast<size_t>(r);
  }
  return out;
}

void WFileLog::Accoda(std::string_view dati) {
  // The file is not opened with O_APPEND, and ftruncate leaves the position where it was. After a
  // cut from 500 to 300 bytes, writing without this seek would start at 500 and leave a gap of
  // zeros.
  if (::lseek(fd_, 0, SEEK_END) < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Scrittura, Nome(percorso_)));
  ScriviTutto(fd_, dati, percorso_);
}

// The descriptor's position does not follow the cut; Accoda seeks to the new end by itself. The
// new length is durable once Sincronizza has returned.
void WFileLog::Tronca(int64_t lunghezza) {
  PassoArchivio("taglio");
  if (::ftruncate(fd_, lunghezza) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Taglio, Nome(percorso_)));
}

void WFileLog::Sincronizza() {
  PassoArchivio("sincronizzazione");
  if (::fsync(fd_) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Sincronizzazione, Nome(percorso_)));
}

// Works from the top down by recursion: for /a/b/c with just /a present, it makes /a/b and then
// /a/b/c. Folders that already exist keep their mode.
void CreaCartellaPrivata(const std::filesystem::path& cartella) {
  if (cartella.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(cartella, ec)) return;
  // A root path is its own parent, so the comparison stops the recursion there; a relative path
  // ends it by running out of parents.
  if (cartella.has_parent_path() && cartella.parent_path() != cartella)
    CreaCartellaPrivata(cartella.parent_path());
  // EEXIST is accepted because another thread or process may create the folder between the check
  // above and this call.
  if (::mkdir(cartella.c_str(), 0700) != 0 && errno != EEXIST)
    LanciaErrno(errno, ContestoFile(WPassoFile::CreazioneCartella, Nome(cartella)));
}

std::optional<std::string> LeggiFileSeEsiste(const std::filesystem::path& percorso) {
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Absence is the one failure returned as a value. An empty file gives an empty string instead,
    // so callers can tell the two apart.
    if (errno == ENOENT) return std::nullopt;
    LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, Nome(percorso)));
  }
  SoloFileRegolare(fd, percorso);
  std::string out;
  char buf[65536];
  // Reads until the end and not up to a size taken beforehand, so a file that changes length
  // meanwhile needs no special case.
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      LanciaErrno(e, ContestoFile(WPassoFile::Lettura, Nome(percorso)));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// The folder comes first because the temporary file is made beside the target. The hook runs once,
// before WAtomicFile starts.
void SostituisciFile(const std::filesystem::path& percorso, std::string_view dati, bool sincronizza) {
  if (percorso.has_parent_path()) CreaCartellaPrivata(percorso.parent_path());
  PassoArchivio("sostituzione");
  WAtomicFile::ScriviByte(percorso, dati, sincronizza);
}

void SostituisciFile(const std::filesystem::path& percorso, const std::function<void(std::ostream&)>& scrittore,
                     bool sincronizza) {
  if (percorso.has_parent_path()) CreaCartellaPrivata(percorso.parent_path());
  PassoArchivio("sostituzione");
  WAtomicFile::Scrivi(percorso, scrittore, sincronizza);
}

void SostituisciFile(const std::filesystem::path& percorso, const std::function<void(WUscitaFile&)>& scrittore,
                     bool sincronizza) {
  if (percorso.has_parent_path()) CreaCartellaPrivata(percorso.parent_path());
  PassoArchivio("sostituzione");
  WAtomicFile::Scrivi(percorso, scrittore, sincronizza);
}

void AccodaSincronizzato(const std::filesystem::path& percorso, std::string_view dati) {
  AccodaAlFile(percorso, dati, true);
}

// fsync acts on the file and not just on this descriptor's writes, so it also covers bytes
// appended earlier through a descriptor since closed. No O_CREAT: a missing file stays missing.
void SincronizzaFile(const std::filesystem::path& percorso) {
  const int fd = ::open(percorso.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, percorso.string()));
  }
  SoloFileRegolare(fd, percorso);
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    LanciaErrno(e, ContestoFile(WPassoFile::Sincronizzazione, percorso.string()));
  }
  ::close(fd);
}

// The folder must already exist, since nothing here creates it. O_APPEND puts the bytes at the end
// as it stands at the moment of the write.
void AccodaAlFile(const std::filesystem::path& percorso, std::string_view dati, bool sincronizza) {
  bool nuovo = false;
  int fd = ::open(percorso.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  // Opening first without O_CREAT tells whether the file is new, which decides on the folder sync
  // below. If another process creates it between the two calls, the cost is one extra sync.
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(percorso.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    nuovo = true;
  }
  if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, percorso.string()));
  SoloFileRegolare(fd, percorso);
  // The length before the write is the point to cut back to; if it cannot be read, no cut is
  // tried.
  struct stat prima {};
  const bool misurato = ::fstat(fd, &prima) == 0;
  // A short write sets no errno, so an older value would otherwise be reported as its cause. If 40
  // of 100 bytes are taken, errno stays 0 and EIO is thrown; a failed fsync reports its own errno.
  errno = 0;
  const ssize_t n = ::write(fd, dati.data(), dati.size());
  const int e = errno;
  if (n != static_cast<ssize_t>(dati.size()) || (sincronizza && ::fsync(fd) != 0)) {
    const int err = n < 0 ? e : (errno ? errno : EIO);
    // A failed append adds nothing: the part that reached the file (a full disk takes what fits)
    // leaves it again, so that a caller going on as if nothing was written is right. (A log of
    // queued changes must not keep some of the lines its writer was told were refused.)
    if (misurato && n > 0) (void)!::ftruncate(fd, prima.st_size);
    ::close(fd);
    LanciaErrno(err, ContestoFile(WPassoFile::Scrittura, percorso.string()));
  }
  ::close(fd);
  if (nuovo && percorso.has_parent_path()) {
    // A new file's name is durable only once its folder is synced.
    const int dir = ::open(percorso.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
}

bool WFileLog::AlSuoPosto() const { return fd_ >= 0 && StessoFile(fd_, percorso_); }

// Both numbers are compared because an inode number is unique only within its device. While `fd`
// is open its inode cannot be given to another file, so equality is no coincidence. A path that
// cannot be examined counts as not the same.
bool StessoFile(int fd, const std::filesystem::path& percorso) {
  struct stat aperto {};
  struct stat nome {};
  if (::fstat(fd, &aperto) != 0 || ::stat(percorso.c_str(), &nome) != 0) return false;
  return aperto.st_dev == nome.st_dev && aperto.st_ino == nome.st_ino;
}

std::filesystem::path ConservaCopiaDanneggiata(const std::filesystem::path& file, std::string_view motivo) {
  // The whole file is held in memory before a copy is created, so a failed read leaves no empty
  // copy behind.
  const auto byte = LeggiFileSeEsiste(file);
  if (!byte) LanciaErrno(ENOENT, ContestoFile(WPassoFile::Copia, Nome(file)));
  std::filesystem::path copia;
  int fd = -1;
  for (int n = 1; fd < 0; ++n) {
    // Appended, not `"-" + std::to_string(n)`: GCC 12 at -O3 reports a false "exceeds maximum
    // object size" for `"text" + std::string&&` (GCC bug 105651).
    std::string nomeCopia = file.string() + ".danneggiato";
    if (n > 1) nomeCopia.append("-").append(std::to_string(n));
    copia = std::move(nomeCopia);
    // O_EXCL makes testing for a free name and taking it one step, so two processes cannot pick
    // the same copy.
    fd = ::open(copia.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a taken name moves on to the next number, and the search ends at "-1000"; any other
    // failure would recur under each name.
    if (fd < 0 && (errno != EEXIST || n >= 1000)) LanciaErrno(errno, ContestoFile(WPassoFile::Copia, Nome(file)));
  }
  try {
    ScriviTutto(fd, *byte, copia);
    // The copy has to be on the device before the caller cuts or rewrites the original. On failure
    // the partial copy is removed, leaving its name free.
    if (::fsync(fd) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Sincronizzazione, Nome(copia)));
  } catch (...) {
    ::close(fd);
    ::unlink(copia.c_str());
    throw;
  }
  ::close(fd);
  WLog::Log(file.filename().string() + " danneggiato (" + std::string(motivo) + "): copia in " +
            copia.filename().string());
  return copia;
}

WFileMappato::~WFileMappato() { Chiudi(); }

// munmap needs the reserved length, not the file's, or part of the address range would stay
// mapped. Pointers obtained from Dati() are invalid afterwards.
void WFileMappato::Chiudi() noexcept {
  if (dati_) ::munmap(const_cast<char*>(dati_), riserva_);
  if (fd_ >= 0) ::close(fd_);
  dati_ = nullptr;
  riserva_ = 0;
  fd_ = -1;
}

// The previous mapping goes first, so a failure leaves the object closed, but percorso_ already
// names the new file and Copri can try again.
void WFileMappato::Apri(const std::filesystem::path& percorso, uint64_t lunghezza, bool tutto) {
  Chiudi();
  percorso_ = percorso;
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, Nome(percorso)));
  SoloFileRegolare(fd, percorso);
  // Twice the length, at least 4 MiB: address space only, nothing is read until it is touched.
  const uint64_t pagina = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // A length of 1 MiB reserves 4 MiB, one of 5,000,000 bytes reserves 10,000,000. The next line
  // rounds up to whole pages: with 4096-byte pages the latter becomes 10,002,432.
  uint64_t riserva = std::max<uint64_t>(lunghezza * 2, uint64_t{4} << 20);
  riserva = (riserva + pagina - 1) / pagina * pagina;
  void* p = ::mmap(nullptr, riserva, PROT_READ, MAP_SHARED | (tutto ? MAP_POPULATE : 0), fd, 0);
  const int e = errno;
  if (p == MAP_FAILED) {
    ::close(fd);
    LanciaErrno(e, ContestoFile(WPassoFile::Lettura, Nome(percorso)));
  }
  dati_ = static_cast<const char*>(p);
  riserva_ = riserva;
  fd_ = fd;
}

// Passing the reserve moves the mapping, so a pointer from Dati() must be fetched again after this
// call.
void WFileMappato::Copri(uint64_t lunghezza) {
  if (dati_ && lunghezza <= riserva_) return;
  Apri(percorso_, lunghezza);
}

void WFileMappato::Rilascia() const noexcept {
  // The mapping is shared and read-only, so dropped pages lose nothing and addresses stay valid.
  if (dati_) ::madvise(const_cast<char*>(dati_), riserva_, MADV_DONTNEED);
}

// Unlike WFileLog::Leggi, reaching the end is no error: the count returned tells how much of
// `dest` was filled.
size_t WFileMappato::Leggi(uint64_t offset, char* dest, size_t n) const {
  if (fd_ < 0) LanciaErrno(EBADF, ContestoFile(WPassoFile::Lettura, Nome(percorso_)));
  size_t fatti = 0;
  while (fatti < n) {
    const ssize_t r = ::pread(fd_, dest + fatti, n - fatti, static_cast<off_t>(offset + fatti));
    if (r < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, Nome(percorso_)));
    }
    if (r == 0) break;
    fatti += static_cast<size_t>(r);
  }
  return fatti;
}

std::string_view WLetturaInAvanti::Leggi(uint64_t offset, size_t n) {
  // The subtractions are ordered so that none wraps below zero. With 65536 bytes held from offset
  // 0, a request for 1000 at 65000 finds just 536 left and refills from 65000.
  if (offset >= inizio_ && offset - inizio_ <= lunghezza_ && n <= lunghezza_ - (offset - inizio_))
    return {buffer_.data() + (offset - inizio_), n};
  // A stretch past the buffer's size gets memory of its own, which the next refill gives back.
  const size_t capacita = std::max(n, kCapacita);
  // The swap really frees an oversized buffer; a resize to a smaller size would keep its memory.
  if (buffer_.size() != capacita) std::vector<char>(capacita).swap(buffer_);
  inizio_ = offset;
  // Cleared before the read, so that if it throws the next call does not take stale bytes for
  // those at the new offset.
  lunghezza_ = 0;
  lunghezza_ = file_.Leggi(offset, buffer_.data(), capacita);
  return {buffer_.data(), std::min(n, lunghezza_)};
}
