/*
 * Walks, copies, renames and removes files through direct Linux calls, and throws the errno of a
 * failed step through LanciaErrno except in the noexcept functions. SpostaAlbero ties the pieces
 * together: it tries one rename, and across file systems copies the tree under a side name,
 * renames that into place and only then removes the source. CopiaAlbero serves it, taking files
 * from Elenca and folders from Sottocartelle, then flushing every folder it recorded. Punto is
 * called between the steps of the copying path, so a test can stop there.
 */
#include "import/backup/VelFileSistema.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"

namespace fs = std::filesystem;

namespace velbackup_detail {

std::function<void(std::string_view)> PuntoProva;

namespace {

// Lowers only the letters of `nome`, and only ASCII ones, so `fine` must be given in lower case:
// "Mail.LOCK" matches ".lock", but nothing holding a capital in `fine` could ever match.
bool FiniscePerSenzaCaso(std::string_view nome, std::string_view fine) noexcept {
  if (nome.size() < fine.size()) return false;
  auto coda = nome.substr(nome.size() - fine.size());
  for (size_t i = 0; i < fine.size(); ++i) {
    char c = coda[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != fine[i]) return false;
  }
  return true;
}

struct ChiudiDir {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

}  // namespace

bool FileDiBlocco(std::string_view nome) noexcept { return FiniscePerSenzaCaso(nome, ".lock"); }
bool BloccoOTemporaneo(std::string_view nome) noexcept {
  return FiniscePerSenzaCaso(nome, ".lock") || FiniscePerSenzaCaso(nome, ".tmp");
}

std::vector<VoceFile> Elenca(const fs::path& cartella, const std::function<bool(std::string_view)>& salta) {
  std::vector<VoceFile> out;
  struct stat st {};
  if (lstat(cartella.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    LanciaErrno(errno, cartella.string());
  }
  // lstat does not follow a link, so a link to a folder given as the root yields an empty list,
  // like a plain file.
  if (!S_ISDIR(st.st_mode)) return out;
  // An explicit stack of folders still to read: depth never grows the call stack.
  struct DaLeggere {
    std::string relativo;
  };
  // The empty relative path stands for `cartella` itself; below it names are joined with "/", so
  // "b.eml" in "a" becomes "a/b.eml".
  std::vector<DaLeggere> pila{{""}};
  while (!pila.empty()) {
    std::string rel = std::move(pila.back().relativo);
    pila.pop_back();
    fs::path dir = rel.empty() ? cartella : cartella / rel;
    WFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) LanciaErrno(errno, dir.string());
    std::unique_ptr<DIR, ChiudiDir> d(fdopendir(fd.get()));
    if (!d) LanciaErrno(errno, dir.string());
    // The DIR owns the descriptor from here and closedir closes it. Releasing it only after
    // fdopendir succeeded lets WFd close it when fdopendir fails.
    int dfd = fd.Rilascia();
    std::vector<std::string> sotto;
    // readdir returns null both at the end of a folder and on failure, and only errno tells the
    // two apart, so it must be zero before the first call.
    errno = 0;
    while (dirent* e = readdir(d.get())) {
      std::string_view nome = e->d_name;
      if (nome == "." || nome == "..") continue;
      struct stat s {};
      if (fstatat(dfd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished between listing and measuring
        LanciaErrno(errno, (dir / e->d_name).string());
      }
      std::string r = rel.empty() ? std::string(nome) : rel + "/" + std::string(nome);
      if (S_ISDIR(s.st_mode)) {
        sotto.push_back(std::move(r));
      } else if (S_ISREG(s.st_mode)) {
        // The filter sees files only: a folder whose name it would match is still walked.
        if (salta && salta(nome)) continue;
        out.push_back(VoceFile{std::move(r), static_cast<int64_t>(s.st_size), s.st_mtim});
      }
      errno = 0;
    }
    if (errno != 0) LanciaErrno(errno, dir.string());
    // Subfolders come after the files of their folder, in listing order.
    for (auto it = sotto.rbegin(); it != sotto.rend(); ++it) pila.push_back({std::move(*it)});
  }
  return out;
}

std::vector<fs::path> Sottocartelle(const fs::path& cartella) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cartella, fs::directory_options::none, ec), fine; !ec && it != fine;
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) out.push_back(it->path());
  }
  // A folder that is missing is not an error here; whatever was collected before is returned.
  if (ec && ec.value() != ENOENT) LanciaErrno(ec.value(), cartella.string());
  return out;
}

bool RinominaSenzaSostituire(const fs::path& da, const fs::path& a) {
  if (syscall(SYS_renameat2, AT_FDCWD, da.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EXDEV) return false;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing target for files.
    struct stat s {};
    if (lstat(da.c_str(), &s) == 0 && !S_ISDIR(s.st_mode)) {
      if (link(da.c_str(), a.c_str()) == 0) {
        unlink(da.c_str());
        return true;
      }
      if (errno == EXDEV) return false;
      LanciaErrno(errno, a.string());
    }
    // Reached for folders. Plain rename would silently replace an empty folder at the target, so
    // an existing one is refused first.
    if (lstat(a.c_str(), &s) == 0) LanciaErrno(EEXIST, a.string());
    if (rename(da.c_str(), a.c_str()) == 0) return true;
    if (errno == EXDEV) return false;
  }
  LanciaErrno(e, a.string());
}

void CopiaFile(const fs::path& da, const fs::path& a) {
  WFd in(open(da.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) LanciaErrno(errno, da.string());
  struct stat s {};
  if (fstat(in.get(), &s) != 0) LanciaErrno(errno, da.string());
  if (!S_ISREG(s.st_mode)) LanciaErrno(EINVAL, da.string());
  WFd out(open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) LanciaErrno(errno, a.string());
  // The clean-up starts only after the exclusive open succeeded. A file that already stood at `a`
  // makes that open throw before the try, so the unlink below can only hit the file created by
  // this call.
  try {
    auto buf = std::make_unique<char[]>(1 << 16);
    for (;;) {
      ssize_t n = read(in.get(), buf.get(), 1 << 16);
      if (n < 0) {
        if (errno == EINTR) continue;
        LanciaErrno(errno, da.string());
      }
      if (n == 0) break;
      for (ssize_t scritti = 0; scritti < n;) {
        ssize_t w = write(out.get(), buf.get() + scritti, static_cast<size_t>(n - scritti));
        if (w < 0) {
          if (errno == EINTR) continue;
          LanciaErrno(errno, a.string());
        }
        scritti += w;
      }
    }
    // Set after the last write, which would change the modification time again, and before fsync,
    // so the times are flushed together with the contents.
    struct timespec tempi[2] = {s.st_atim, s.st_mtim};
    if (futimens(out.get(), tempi) != 0) LanciaErrno(errno, a.string());
    if (fsync(out.get()) != 0) LanciaErrno(errno, a.string());
  } catch (...) {
    out.Chiudi();
    unlink(a.c_str());
    throw;
  }
}

// Flushing a file does not make its name durable. Creations, renames and removals survive a power
// loss only once the folder holding the entry is flushed as well.
void SincronizzaCartella(const fs::path& cartella) noexcept {
  WFd fd(open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)fsync(fd.get());
}

void CreaCartelle(const fs::path& cartella) {
  fs::path corrente;
  for (const auto& parte : cartella) {
    corrente /= parte;
    if (parte == "/" || parte.empty()) continue;
    if (mkdir(corrente.c_str(), 0700) != 0 && errno != EEXIST) LanciaErrno(errno, corrente.string());
  }
  // EEXIST above also covers a plain file of that name, so the final path is checked here. stat
  // follows links: a link leading to a folder is accepted.
  struct stat s {};
  if (stat(cartella.c_str(), &s) != 0) LanciaErrno(errno, cartella.string());
  if (!S_ISDIR(s.st_mode)) LanciaErrno(ENOTDIR, cartella.string());
}

void Rimuovi(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec && ec.value() != ENOENT) LanciaErrno(ec.value(), p.string());
}

namespace {

// Copies the tree `da` into the new folder `a` without following links, flushing every file and
// folder; links and special files are left out.
void CopiaAlbero(const fs::path& da, const fs::path& a) {
  struct stat s {};
  if (lstat(da.c_str(), &s) != 0) LanciaErrno(errno, da.string());
  // Only the root can take this branch. A link given as the root makes CopiaFile throw, whereas
  // links inside the tree are just left out.
  if (!S_ISDIR(s.st_mode)) {
    CopiaFile(da, a);
    return;
  }
  // An existing target fails with EEXIST, so two trees are never merged.
  if (mkdir(a.c_str(), 0700) != 0) LanciaErrno(errno, a.string());
  std::vector<fs::path> cartelle{a};
  for (const auto& v : Elenca(da, {})) {
    fs::path dest = a / v.Relativo;
    if (dest.parent_path() != a) {
      CreaCartelle(dest.parent_path());
      cartelle.push_back(dest.parent_path());
    }
    CopiaFile(da / v.Relativo, dest);
  }
  // Empty folders of the source are kept too (the calendar store may have some).
  for (const auto& d : Sottocartelle(da)) {
    fs::path dest = a / fs::relative(d, da);
    CreaCartelle(dest);
    cartelle.push_back(dest);
  }
  // Going backwards flushes `a`, recorded first, after everything below it. A folder is recorded
  // once per file it holds, and flushing it again does no harm.
  for (auto it = cartelle.rbegin(); it != cartelle.rend(); ++it) SincronizzaCartella(*it);
}

}  // namespace

void SpostaAlbero(const fs::path& da, const fs::path& a, const std::function<void()>& dopoCopia) {
  if (RinominaSenzaSostituire(da, a)) {
    SincronizzaCartella(a.parent_path());
    SincronizzaCartella(da.parent_path());
    if (dopoCopia) dopoCopia();
    return;
  }
  // The copy grows under a side name in the same parent, so `a` appears only when the whole tree
  // is there and flushed, and an interrupted copy cannot be taken for a finished one.
  fs::path parziale = a;
  parziale += ".parziale";
  Rimuovi(parziale);
  CopiaAlbero(da, parziale);
  Punto("copia-albero");
  if (!RinominaSenzaSostituire(parziale, a)) LanciaErrno(EXDEV, a.string());
  SincronizzaCartella(a.parent_path());
  // Must come before the removal: if the callback throws, or the run stops here, the source is
  // still whole. On the rename path above the source is already gone when it runs.
  if (dopoCopia) dopoCopia();
  Punto("prima-di-rimuovere-sorgente");
  Rimuovi(da);
  SincronizzaCartella(da.parent_path());
}

// Climbs until a path exists: for "/mnt/x/nuova" with only "/mnt" present, the device of "/mnt" is
// returned. A relative path with no existing part ends in ENOENT, because the current folder is
// not tried.
dev_t Dispositivo(const fs::path& cartella) {
  fs::path p = cartella;
  for (;;) {
    struct stat s {};
    if (stat(p.c_str(), &s) == 0) return s.st_dev;
    if (errno != ENOENT && errno != ENOTDIR) LanciaErrno(errno, p.string());
    if (!p.has_parent_path() || p.parent_path() == p) LanciaErrno(ENOENT, cartella.string());
    p = p.parent_path();
  }
}

std::optional<uint64_t> SpazioLibero(const fs::path& cartella) noexcept {
  fs::path p = cartella;
  for (;;) {
    struct statvfs v {};
    // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for root.
    if (statvfs(p.c_str(), &v) == 0) return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

// A dot goes before each digit that has a multiple of three digits from itself to the end: in
// 1234567 that is at index 1 (six left) and 4 (three left). The sign is added last so it does not
// count.
std::string Migliaia(int64_t n) {
  std::string cifre = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < cifre.size(); ++i) {
    if (i > 0 && (cifre.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(cifre[i]);
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace velbackup_detail
