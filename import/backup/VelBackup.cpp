/*
 * Writes the program's data into a ZIP backup and brings one back in two stages. Esporta lists the
 * sources, writes the description and then the files, and renames a temporary file into place.
 * PreparaRipristino checks the ZIP and unpacks it into a staging folder, ending with a marker
 * file; live data is not touched. CompletaRipristino acts once that marker exists: it sets live
 * items aside, moves the staged ones in, and keeps a journal so that an interrupted run can be
 * resumed. Staged files and marker are what links the two stages.
 */
#include "import/backup/VelBackup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "foundation/app/VelInfo.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "import/backup/VelFileSistema.h"

namespace fs = std::filesystem;
namespace vbd = velbackup_detail;

namespace {

constexpr size_t VelBackupBlocco = 1 << 16;

// Owns a libarchive handle, for reading or writing, and frees it on leaving the scope, exceptions
// included. Copying is disabled because two owners would free it twice. The handle may be null
// when its creation failed.
struct VelBackupArchivio {
  archive* a;
  explicit VelBackupArchivio(archive* x) : a(x) {}
  ~VelBackupArchivio() {
    if (a) archive_free(a);
  }
  VelBackupArchivio(const VelBackupArchivio&) = delete;
  VelBackupArchivio& operator=(const VelBackupArchivio&) = delete;
};

std::string VelBackupTestoNonBackup() {
  return WTranslate::T("BackupNonVelastro", "il file non è un backup di Velastro");
}
std::string VelBackupTestoNonLeggibile() {
  return WTranslate::T("BackupIlleggibile", "backup di Velastro non leggibile");
}
// A text about one entry of the backup, its name in place of "{0}".
std::string VelBackupVoce(std::string_view formato, const std::string& nome) {
  return WTranslate::Formatta(formato, nome);
}

// Failures of the ZIP library: the system's errors keep their kind, the rest are bad data.
[[noreturn]] void VelBackupErroreZip(archive* a, const std::string& contesto) {
  // archive_errno can also hold codes of the library's own, so just the listed system errors are
  // passed on as such; the rest become WDatiNonValidi with the library's text appended.
  int e = archive_errno(a);
  const char* t = archive_error_string(a);
  std::string testo = contesto + (t ? std::string(": ") + t : std::string());
  switch (e) {
    case EIO: case ENOSPC: case EDQUOT: case EACCES: case EPERM: case ENOENT: case EROFS: case EISDIR:
      LanciaErrno(e, contesto);
    default: break;
  }
  throw WDatiNonValidi(testo);
}

// Failures of the ZIP library while reading a backup: the system's errors keep their kind; bad data
// is told to the user in the program's own words (`testo`), the library's English text going to
// the log only.
[[noreturn]] void VelBackupErroreLettura(archive* a, const std::string& testo) {
  int e = archive_errno(a);
  switch (e) {
    case EIO: case ENOSPC: case EDQUOT: case EACCES: case EPERM: case ENOENT: case EROFS: case EISDIR:
      LanciaErrno(e, testo);
    default: break;
  }
  const char* t = archive_error_string(a);
  WLog::Log("backup non leggibile: " + testo + (t ? std::string(" (") + t + ")" : std::string()));
  throw WDatiNonValidi(testo);
}

// Called before each file or entry, so a stop request waits for the one in progress to finish.
void VelBackupAnnullato(const std::stop_token& annulla, const char* cosa) {
  if (annulla.stop_requested()) throw WAnnullato(std::string(cosa) + " annullato");
}

std::string VelBackupDueCifre(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// The standard "O" form: yyyy-MM-ddTHH:mm:ss.fffffff and the offset (local time).
std::string VelBackupTestoO(const WDataOra& d) {
  // A UTC date becomes local time first, so that the clock fields agree with the offset written
  // after them.
  WDataOra l = d.Tipo == WTipoData::Utc ? d.ALocale() : d;
  WDataCivile c = l.Civile();
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%07d", static_cast<int>(c.Anno), static_cast<int>(c.Mese),
                static_cast<int>(c.Giorno), static_cast<int>(c.Ora), static_cast<int>(c.Minuto),
                static_cast<int>(c.Secondo), static_cast<int>(c.Frazione));
  // Offset in minutes. The sign is removed before dividing: -210 gives '-', then 210 / 60 = 3 and
  // 210 % 60 = 30, written -03:30.
  int off = WTempo::OffsetLocale(WTempo::UtcDaLocale(l.Ticks)) / 60;
  char s = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return std::string(b) + s + VelBackupDueCifre(off / 60) + ":" + VelBackupDueCifre(off % 60);
}

std::string VelBackupNomeComputer() {
  // The zeroed buffer and the size less one keep a final NUL even when the name is cut. A failure
  // gives an empty name and does not stop the backup.
  char b[256] = {};
  if (gethostname(b, sizeof b - 1) != 0) return {};
  return b;
}

// One file to store: its source, its name in the ZIP and its size when listed. That size feeds the
// total and the progress; the entry header takes a newer one from the open file.
struct VelBackupDaScrivere {
  fs::path sorgente;
  std::string voce;
  int64_t byte;
};

void VelBackupScriviDati(archive* a, const void* dati, size_t n, const std::string& voce) {
  const char* p = static_cast<const char*>(dati);
  while (n > 0) {
    la_ssize_t w = archive_write_data(a, p, n);
    if (w < 0) VelBackupErroreZip(a, voce);
    if (w == 0) break;  // the entry's declared size is reached
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Copies one file into the open entry; returns the bytes copied (at most the size the header gave).
int64_t VelBackupCopiaFile(archive* a, int fd, int64_t limite, const std::string& voce) {
  auto buf = std::make_unique<char[]>(VelBackupBlocco);
  int64_t fatti = 0;
  // The limit holds a file that grows during the copy to the size already in its header. For 70000
  // bytes, a full first read takes 65536 and the next asks for 4464.
  while (fatti < limite) {
    size_t chiesti = static_cast<size_t>(std::min<int64_t>(VelBackupBlocco, limite - fatti));
    ssize_t n = read(fd, buf.get(), chiesti);
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, voce);
    }
    if (n == 0) break;  // the file shrank while it was read
    VelBackupScriviDati(a, buf.get(), static_cast<size_t>(n), voce);
    fatti += n;
  }
  return fatti;
}

// ---- restore ----

// The entries a restore keeps: the description, "posta/...", "calendario/...", the chat folders'
// entries and the two files.
bool VelBackupVoceAmmessa(std::string_view nome) {
  if (nome == VelBackup::NomeDescrizione || nome.starts_with("posta/") || nome.starts_with("calendario/") ||
      nome == "config/settings.json" || nome == "config/accounts.json")
    return true;
  // The slash right after the folder name is required: a folder "ab" admits "ab/x", but neither
  // "abc/x" nor "ab" itself.
  for (const char* chat : VelBackup::CartelleChat)
    if (nome.size() > std::strlen(chat) && nome.starts_with(chat) && nome[std::strlen(chat)] == '/') return true;
  return false;
}

// Relative, with no empty, "." or ".." component.
bool VelBackupNomeSicuro(std::string_view nome) {
  if (nome.empty() || nome.front() == '/') return false;
  size_t i = 0;
  // With <=, a final slash is seen as an empty last component: "a/" gives "a", then "" at i = 2,
  // and is refused.
  while (i <= nome.size()) {
    size_t j = nome.find('/', i);
    if (j == std::string_view::npos) j = nome.size();
    auto parte = nome.substr(i, j - i);
    if (parte.empty() || parte == "." || parte == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string VelBackupNomeVoce(archive_entry* e) {
  // The UTF-8 form can be null when the name does not convert; the raw name is then used. No name
  // at all becomes "", which VelBackupVoceAmmessa turns down.
  const char* u = archive_entry_pathname_utf8(e);
  if (!u) u = archive_entry_pathname(e);
  return u ? u : "";
}

void VelBackupApriLettura(archive* a, const fs::path& zip) {
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_filename(a, zip.c_str(), VelBackupBlocco) != ARCHIVE_OK) {
    int e = archive_errno(a);
    if (e == ENOENT || e == EACCES || e == EPERM || e == EIO || e == EISDIR) LanciaErrno(e, zip.string());
    throw WDatiNonValidi(VelBackupTestoNonBackup());
  }
}

// Next entry header, or null at the end.
archive_entry* VelBackupProssima(archive* a) {
  archive_entry* e = nullptr;
  // Library warnings count as failures too, since anything but OK or EOF throws. The entry belongs
  // to the archive handle and holds until the next header is read.
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc != ARCHIVE_OK) VelBackupErroreLettura(a, VelBackupTestoNonLeggibile());
  return e;
}

// Creates `relativo`'s folders under the folder `radice` one by one, never through a link, and
// the file itself exclusively. Returns its descriptor.
WFd VelBackupCreaSotto(int radice, std::string_view relativo, const std::string& nomeVoce) {
  // The walk uses a duplicate, so replacing `corrente` at each level leaves the caller's
  // descriptor open. The components are used as they come: `relativo` must be a name that
  // VelBackupNomeSicuro accepts.
  WFd corrente(dup(radice));
  if (!corrente) LanciaErrno(errno, nomeVoce);
  size_t i = 0;
  for (;;) {
    size_t j = relativo.find('/', i);
    std::string parte(relativo.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) {
      // O_EXCL also catches names that differ as strings but meet on disk, as on a file system
      // that ignores case; the set of names in the first pass cannot see those.
      WFd f(openat(corrente.get(), parte.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!f) {
        if (errno == EEXIST)
          throw WDatiNonValidi(
              VelBackupVoce(WTranslate::T("BackupVoceDoppia", "voce doppia nel backup: {0}"), nomeVoce));
        LanciaErrno(errno, nomeVoce);
      }
      return f;
    }
    // EEXIST is normal, since entries share folders. The open that follows finds out whether what
    // is there is a real folder.
    if (mkdirat(corrente.get(), parte.c_str(), 0700) != 0 && errno != EEXIST) LanciaErrno(errno, nomeVoce);
    WFd sotto(openat(corrente.get(), parte.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sotto) {
      // Reached, for example, when "posta/a" was unpacked as a file and "posta/a/b" comes next.
      if (errno == ELOOP || errno == ENOTDIR)
        throw WDatiNonValidi(
            VelBackupVoce(WTranslate::T("BackupPercorsoNonValido", "percorso non valido nel backup: {0}"), nomeVoce));
      LanciaErrno(errno, nomeVoce);
    }
    corrente = std::move(sotto);
    i = j + 1;
  }
}

// ---- completion journal ----

// "registro" in the staging folder: "prima\t<set-aside folder>", "archivio\t<folder>" (or the line
// "archivio-assente"), then "parte\t<n>" once item n is set aside and "fatto\t<n>" once its staged
// copy is in place.
struct VelBackupRegistro {
  // Path of the set-aside folder, stored on the first run so that a resumed one goes on filling
  // the same folder. Empty means that no run has got that far.
  std::optional<std::string> prima;
  // When true, an empty `archivio` means that no archive folder was set, rather than that nobody
  // looked.
  bool archivioNoto = false;
  std::optional<std::string> archivio;
  // Indexes into the table of CompletaRipristino. An item in `parte` but not in `fatto` was
  // interrupted between being set aside and being recorded as in place.
  std::set<int> parte, fatto;

  static VelBackupRegistro Leggi(const fs::path& p) {
    VelBackupRegistro r;
    auto testo = WFileAtomico::LeggiTesto(p);
    if (!testo) return r;
    std::istringstream in(*testo);
    std::string riga;
    // Unknown lines and item numbers outside 0 to 7 are passed over; 7 is the last index of the
    // table. The line "parte\t3" puts 3 into `parte`.
    while (std::getline(in, riga)) {
      auto tab = riga.find('\t');
      std::string k = riga.substr(0, tab);
      std::string v = tab == std::string::npos ? std::string() : riga.substr(tab + 1);
      if (k == "prima" && !v.empty()) r.prima = v;
      else if (k == "archivio") r.archivioNoto = true, r.archivio = v;
      else if (k == "archivio-assente") r.archivioNoto = true, r.archivio.reset();
      else if ((k == "parte" || k == "fatto") && v.size() == 1 && v[0] >= '0' && v[0] <= '7')
        (k == "parte" ? r.parte : r.fatto).insert(v[0] - '0');
    }
    return r;
  }
  // Writes the full state again at each step, so the file can be read without knowing what it held
  // before.
  void Scrivi(const fs::path& p) const {
    std::string t;
    if (prima) t += "prima\t" + *prima + "\n";
    if (archivioNoto) t += archivio ? "archivio\t" + *archivio + "\n" : std::string("archivio-assente\n");
    for (int n : parte) t += "parte\t" + std::to_string(n) + "\n";
    for (int n : fatto) t += "fatto\t" + std::to_string(n) + "\n";
    WAtomicFile::ScriviTesto(p, t, true);
  }
};

bool VelBackupEsiste(const fs::path& p) {
  // lstat looks at the name itself, so a link counts as present even if its target is gone. Any
  // failure, a missing parent included, reads as absent.
  struct stat s {};
  return lstat(p.c_str(), &s) == 0;
}

std::string VelBackupNomePrima(const fs::path& dati) {
  WDataCivile c = WDataOra::Adesso().Civile();
  char b[40];
  std::snprintf(b, sizeof b, "prima-del-ripristino-%04d%02d%02d-%02d%02d%02d", static_cast<int>(c.Anno),
                static_cast<int>(c.Mese), static_cast<int>(c.Giorno), static_cast<int>(c.Ora),
                static_cast<int>(c.Minuto), static_cast<int>(c.Secondo));
  std::string nome = b;
  // Two restores within one second: the later folder gets a number rather than mixing with the first.
  for (int n = 2; VelBackupEsiste(dati / nome); ++n) nome = std::string(b) + "-" + std::to_string(n);
  return nome;
}

}  // namespace

// `mail` and `account` go into the description as given; nothing here counts them. A failure
// before the rename leaves an earlier backup at `destinazione` as it was.
VelInfoBackup VelBackup::Esporta(const fs::path& destinazione, const VelPercorsiBackup& percorsi, int32_t mail,
                                 int32_t account, const VelProgressoByte& progresso, std::stop_token annulla) {
  std::vector<VelBackupDaScrivere> elenco;
  // The prefix replaces the source folder: a file a/b under percorsi.Archivio becomes "posta/a/b",
  // the name under which the restore looks for it.
  auto aggiungi = [&](const std::string& cartella, const char* prefisso) {
    for (auto& v : vbd::Elenca(cartella, vbd::BloccoOTemporaneo))
      elenco.push_back({fs::path(cartella) / v.Relativo, std::string(prefisso) + "/" + v.Relativo, v.Byte});
  };
  aggiungi(percorsi.Archivio, "posta");
  aggiungi(percorsi.Calendari, "calendario");
  // The chat services' folders of the data folder: their accounts (passwords stay in the secret
  // store) and their histories.
  if (!percorsi.CartellaDati.empty())
    for (const char* chat : CartelleChat) aggiungi(percorsi.CartellaDati + "/" + chat, chat);
  // An unset path, a missing file or a link is left out without an error.
  for (auto [file, voce] : {std::pair{percorsi.FileImpostazioni, "config/settings.json"},
                            std::pair{percorsi.FileAccount, "config/accounts.json"}}) {
    struct stat s {};
    if (!file.empty() && lstat(file.c_str(), &s) == 0 && S_ISREG(s.st_mode))
      elenco.push_back({file, voce, static_cast<int64_t>(s.st_size)});
  }
  // Added up before writing starts because the description, which carries it, is the first entry.
  int64_t totale = 0;
  for (const auto& v : elenco) totale += v.byte;

  VelInfoBackup info;
  info.Programma = "Velastro";
  info.Versione = VelInfo::Versione();
  info.Creato = WDataOra::Adesso();
  info.Computer = VelBackupNomeComputer();
  info.Mail = mail;
  info.Account = account;
  info.Byte = totale;

  // Placed beside the destination, hence in the same folder, so that the rename below can replace
  // the target in one step.
  fs::path temporaneo = destinazione;
  temporaneo += ".tmp";
  WFd fd(open(temporaneo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) LanciaErrno(errno, temporaneo.string());
  int64_t fatti = 0;
  try {
    // The mode given to open applies to a newly created file; a leftover temporary file would keep
    // its old permissions.
    if (fchmod(fd.get(), 0600) != 0) LanciaErrno(errno, temporaneo.string());
    // Declared inside the try, so on an exception the archive is freed while `fd` is still open,
    // and the handler closes it afterwards.
    VelBackupArchivio z(archive_write_new());
    if (!z.a) throw std::bad_alloc();
    archive_write_set_format_zip(z.a);
    archive_write_set_bytes_per_block(z.a, 65536);
    archive_write_set_bytes_in_last_block(z.a, 1);
    // The ZIP writer takes its level once, before the archive is opened: every entry, the
    // description included, is stored at the fastest deflate level.
    if (archive_write_set_format_option(z.a, "zip", "compression", "deflate") != ARCHIVE_OK ||
        archive_write_set_format_option(z.a, "zip", "compression-level", "1") != ARCHIVE_OK)
      VelBackupErroreZip(z.a, temporaneo.string());
    if (archive_write_open_fd(z.a, fd.get()) != ARCHIVE_OK) VelBackupErroreZip(z.a, temporaneo.string());

    std::ostringstream json;
    VelInfoBackup::Scrivi(json, info);
    std::string descrizione = json.str();
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    // Coming first, the description is found by Leggi without passing over the data entries.
    archive_entry_set_pathname_utf8(e.get(), NomeDescrizione);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(descrizione.size()));
    archive_entry_set_mtime(e.get(), time(nullptr), 0);
    if (archive_write_header(z.a, e.get()) != ARCHIVE_OK) VelBackupErroreZip(z.a, NomeDescrizione);
    VelBackupScriviDati(z.a, descrizione.data(), descrizione.size(), NomeDescrizione);
    if (archive_write_finish_entry(z.a) != ARCHIVE_OK) VelBackupErroreZip(z.a, NomeDescrizione);
    vbd::Punto("descrizione");

    for (const auto& v : elenco) {
      VelBackupAnnullato(annulla, "backup");
      WFd in(open(v.sorgente.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) LanciaErrno(errno, v.sorgente.string());
      // The size is read again from the open descriptor, since the file may have changed after it
      // was listed and the header has to suit the copy that follows.
      struct stat s {};
      if (fstat(in.get(), &s) != 0) LanciaErrno(errno, v.sorgente.string());
      archive_entry_clear(e.get());
      archive_entry_set_pathname_utf8(e.get(), v.voce.c_str());
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_perm(e.get(), 0600);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(s.st_size));
      archive_entry_set_mtime(e.get(), s.st_mtim.tv_sec, s.st_mtim.tv_nsec);
      if (archive_write_header(z.a, e.get()) != ARCHIVE_OK) VelBackupErroreZip(z.a, v.voce);
      VelBackupCopiaFile(z.a, in.get(), static_cast<int64_t>(s.st_size), v.voce);
      if (archive_write_finish_entry(z.a) != ARCHIVE_OK) VelBackupErroreZip(z.a, v.voce);
      // Adds the listed size, not the bytes copied, so the last call reports `fatti` equal to
      // `totale` even if files changed meanwhile.
      fatti += v.byte;
      if (progresso) progresso(fatti, totale);
      vbd::Punto("voce");
    }
    // Closing writes the ZIP's central directory, so it must precede fsync. The rename comes after
    // both, so the destination name does not show an unfinished file.
    if (archive_write_close(z.a) != ARCHIVE_OK) VelBackupErroreZip(z.a, temporaneo.string());
    if (fsync(fd.get()) != 0) LanciaErrno(errno, temporaneo.string());
    fd.Chiudi();
    if (rename(temporaneo.c_str(), destinazione.c_str()) != 0) LanciaErrno(errno, destinazione.string());
    vbd::SincronizzaCartella(destinazione.has_parent_path() ? destinazione.parent_path() : fs::path("."));
  } catch (...) {
    fd.Chiudi();
    unlink(temporaneo.c_str());
    throw;
  }
  WLog::Log("backup scritto: " + destinazione.filename().string() + ", " + std::to_string(elenco.size()) +
            " file, " + vbd::Migliaia(totale) + " byte");
  return info;
}

VelInfoBackup VelBackup::Leggi(const fs::path& zip, const VelLimitiRipristino& limiti) {
  VelBackupArchivio z(archive_read_new());
  if (!z.a) throw std::bad_alloc();
  VelBackupApriLettura(z.a, zip);
  int64_t voci = 0;
  while (archive_entry* e = VelBackupProssima(z.a)) {
    // Too many entries before the description end the search as "not a backup"; PreparaRipristino,
    // which counts the whole ZIP, has its own message for that.
    if (++voci > limiti.VociMassime) break;
    if (VelBackupNomeVoce(e) != NomeDescrizione) continue;
    if (archive_entry_filetype(e) != AE_IFREG) throw WDatiNonValidi(VelBackupTestoNonLeggibile());
    // The declared size can be absent or differ from the data, so the bytes read are counted as
    // well in the loop below.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > limiti.DescrizioneMassima)
      throw WDatiNonValidi(VelBackupTestoNonLeggibile());
    std::string testo;
    char b[8192];
    for (;;) {
      la_ssize_t n = archive_read_data(z.a, b, sizeof b);
      if (n < 0) VelBackupErroreLettura(z.a, VelBackupTestoNonLeggibile());
      if (n == 0) break;
      testo.append(b, static_cast<size_t>(n));
      if (static_cast<int64_t>(testo.size()) > limiti.DescrizioneMassima)
        throw WDatiNonValidi(VelBackupTestoNonLeggibile());
    }
    std::istringstream in(testo);
    auto info = VelInfoBackup::Leggi(in);
    if (!info) throw WDatiNonValidi(VelBackupTestoNonLeggibile());
    return *info;
  }
  throw WDatiNonValidi(VelBackupTestoNonBackup());
}

// An unacceptable description or entry throws before the staging folder is touched. A later
// failure leaves that folder without its marker, so RipristinoInAttesa does not report it and the
// next call clears it away.
VelInfoBackup VelBackup::PreparaRipristino(const fs::path& zip, const fs::path& cartellaDati,
                                           const VelProgressoByte& progresso, std::stop_token annulla,
                                           const VelLimitiRipristino& limiti) {
  VelInfoBackup info = Leggi(zip, limiti);
  fs::path staging = cartellaDati / NomeStaging;

  // First pass: names, kinds and declared sizes, before anything is written.
  int64_t totale = 0, daScrivere = 0;
  {
    VelBackupArchivio z(archive_read_new());
    VelBackupApriLettura(z.a, zip);
    std::set<std::string> visti;
    int64_t voci = 0;
    while (archive_entry* e = VelBackupProssima(z.a)) {
      if (++voci > limiti.VociMassime)
        throw WDatiNonValidi(WTranslate::T("BackupTroppeVoci", "troppe voci nel backup"));
      std::string nome = VelBackupNomeVoce(e);
      // -1 means that no size is declared. Entries to be unpacked are refused in that case,
      // because the second pass compares their data with it.
      int64_t dim = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
      // Skipped entries count too, as they do in the second pass. An addition that would overflow
      // is left out, since this sum serves the progress display alone.
      if (dim > 0 && totale <= INT64_MAX - dim) totale += dim;
      if (nome.ends_with("/") || !VelBackupVoceAmmessa(nome)) continue;
      if (!VelBackupNomeSicuro(nome))
        throw WDatiNonValidi(
            VelBackupVoce(WTranslate::T("BackupPercorsoNonValido", "percorso non valido nel backup: {0}"), nome));
      if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr)
        throw WDatiNonValidi(
            VelBackupVoce(WTranslate::T("BackupVoceNonAmmessa", "voce non ammessa nel backup: {0}"), nome));
      if (dim < 0)
        throw WDatiNonValidi(
            VelBackupVoce(WTranslate::T("BackupVoceSenzaDimensione", "voce senza dimensione nel backup: {0}"), nome));
      if (!visti.insert(nome).second)
        throw WDatiNonValidi(VelBackupVoce(WTranslate::T("BackupVoceDoppia", "voce doppia nel backup: {0}"), nome));
      // This sum decides whether the disk has room, so here an overflow is an error. `dim` is not
      // negative at this point, so the subtraction cannot overflow.
      if (daScrivere > INT64_MAX - dim)
        throw WDatiNonValidi(WTranslate::T("BackupDimensioniNonValide", "dimensioni non valide nel backup"));
      daScrivere += dim;
    }
  }
  // An earlier preparation, finished or not, is discarded: one restore at most can be waiting.
  vbd::Rimuovi(staging);
  vbd::CreaCartelle(cartellaDati);
  if (mkdir(staging.c_str(), 0700) != 0) LanciaErrno(errno, staging.string());
  auto libero = limiti.SpazioLibero ? limiti.SpazioLibero(staging) : vbd::SpazioLibero(staging);
  // The terms are added as unsigned, so the sum cannot overflow the signed range. With 1000 bytes
  // to write and a margin of 500, 1500 free bytes are enough and 1499 are not. With no figure for
  // the free space, the check is skipped.
  if (libero && static_cast<uint64_t>(daScrivere) + static_cast<uint64_t>(limiti.MargineSpazio) > *libero)
    throw WErroreIO(WTranslate::Formatta(
        WTranslate::T("BackupSpazioRipristino", "spazio su disco insufficiente per il ripristino: servono {0} byte"),
        vbd::Migliaia(daScrivere)));

  WFd radice(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!radice) LanciaErrno(errno, staging.string());
  VelBackupArchivio z(archive_read_new());
  VelBackupApriLettura(z.a, zip);
  int64_t fatti = 0;
  auto buf = std::make_unique<char[]>(VelBackupBlocco);
  // Second pass, on a newly opened archive because the first was read to its end. It relies on the
  // first pass for the checks on names, kinds and declared sizes.
  while (archive_entry* e = VelBackupProssima(z.a)) {
    VelBackupAnnullato(annulla, "ripristino");
    std::string nome = VelBackupNomeVoce(e);
    int64_t dim = archive_entry_size(e);
    if (nome.ends_with("/") || !VelBackupVoceAmmessa(nome)) {
      if (dim > 0) fatti += dim;
      continue;
    }
    WFd f = VelBackupCreaSotto(radice.get(), nome, nome);
    int64_t scritti = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(z.a, buf.get(), VelBackupBlocco);
      if (n < 0)
        VelBackupErroreLettura(
            z.a, VelBackupVoce(WTranslate::T("BackupVoceDanneggiata", "voce danneggiata nel backup: {0}"), nome));
      if (n == 0) break;
      // Tested before writing, so an entry cannot take more room than was counted for it in
      // `daScrivere`.
      if (scritti + n > dim)
        throw WDatiNonValidi(VelBackupVoce(
            WTranslate::T("BackupDimensioneDiversa", "dimensione non corrispondente nel backup: {0}"), nome));
      for (la_ssize_t w = 0; w < n;) {
        ssize_t r = write(f.get(), buf.get() + w, static_cast<size_t>(n - w));
        if (r < 0) {
          if (errno == EINTR) continue;
          LanciaErrno(errno, nome);
        }
        w += r;
      }
      scritti += n;
    }
    if (scritti != dim)
      throw WDatiNonValidi(VelBackupVoce(
          WTranslate::T("BackupDimensioneDiversa", "dimensione non corrispondente nel backup: {0}"), nome));
    // Gives the file the entry's modification time and leaves the access time alone. A failure is
    // ignored: the content is already in place.
    struct timespec tempi[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
    (void)futimens(f.get(), tempi);
    fatti += dim;
    if (progresso) progresso(fatti, totale);
  }
  // Everything staged reaches the device before the marker says it is ready.
  if (syncfs(radice.get()) != 0) LanciaErrno(errno, staging.string());
  // The creation date is just the content; the code that looks for the marker tests whether it
  // exists.
  WAtomicFile::ScriviTesto(staging / NomePronto, VelBackupTestoO(info.Creato), true);
  WLog::Log("ripristino preparato da " + zip.filename().string() + ": si completa al riavvio");
  return info;
}

bool VelBackup::RipristinoInAttesa(const fs::path& cartellaDati) {
  return VelBackupEsiste(cartellaDati / NomeStaging / NomePronto);
}

void VelBackup::AnnullaRipristino(const fs::path& cartellaDati) { vbd::Rimuovi(cartellaDati / NomeStaging); }

// Returns nothing when no restore is waiting, else the path of the folder with the earlier data.
// After a failure it can be called again and goes on from the journal. It moves the live files, so
// it must run while nothing else is using them.
std::optional<std::string> VelBackup::CompletaRipristino(const VelPercorsiBackup& percorsi) {
  fs::path dati = percorsi.CartellaDati;
  fs::path staging = dati / NomeStaging;
  if (!VelBackupEsiste(staging / NomePronto)) return std::nullopt;
  fs::path fileRegistro = staging / "registro";
  VelBackupRegistro reg = VelBackupRegistro::Leggi(fileRegistro);
  // On the first run the set-aside path and this computer's archive folder are noted before any
  // item moves. Later the live settings file may already be the backup's, and the folder could no
  // longer be read from it.
  if (!reg.prima) {
    fs::path prima = dati / VelBackupNomePrima(dati);
    if (mkdir(prima.c_str(), 0700) != 0) LanciaErrno(errno, prima.string());
    reg.prima = prima.string();
    reg.archivioNoto = true;
    reg.archivio.reset();
    if (VelBackupEsiste(percorsi.FileImpostazioni))
      reg.archivio = VelSettings::Carica(percorsi.FileImpostazioni).CartellaArchivio();
    reg.Scrivi(fileRegistro);
    vbd::Punto("registro");
  }
  fs::path prima = *reg.prima;
  vbd::CreaCartelle(prima);
  // One item to swap: its live place, its staged copy, and its name inside the set-aside folder.
  struct Scambio {
    fs::path vivo, preparato;
    const char* nome;
  };
  // The journal stores these indexes, so the order must not change between a run and its
  // resumption. Chat folders have to start at 4, because the loop treats n >= 4 as chat.
  const Scambio scambi[8] = {{percorsi.Archivio, staging / "posta", "posta"},
                             {percorsi.Calendari, staging / "calendario", "calendario"},
                             {percorsi.FileImpostazioni, staging / "config/settings.json", "settings.json"},
                             {percorsi.FileAccount, staging / "config/accounts.json", "accounts.json"},
                             {dati / CartelleChat[0], staging / CartelleChat[0], CartelleChat[0]},
                             {dati / CartelleChat[1], staging / CartelleChat[1], CartelleChat[1]},
                             {dati / CartelleChat[2], staging / CartelleChat[2], CartelleChat[2]},
                             {dati / CartelleChat[3], staging / CartelleChat[3], CartelleChat[3]}};
  // The table names four chat folders one by one. A fifth needs a new row, a higher loop bound and
  // a further digit accepted by VelBackupRegistro::Leggi.
  static_assert(std::size(CartelleChat) == 4);
  // An item goes from untouched to set aside to in place, with the journal written after each
  // move. A run stopped between a move and its record is recognised by which paths exist. Items 0
  // to 3 are set aside even when the backup lacks them, which leaves their live place empty.
  for (int n = 0; n < 8; ++n) {
    const Scambio& s = scambi[n];
    // A chat folder the backup does not hold (one written before chats were backed up, or from a
    // computer without that service's accounts) leaves this computer's own in place.
    if (n >= 4 && !reg.parte.count(n) && !reg.fatto.count(n) && !VelBackupEsiste(s.preparato)) continue;
    if (reg.fatto.count(n)) {
      // Left over from a copy across file systems interrupted before its source was removed.
      vbd::Rimuovi(s.preparato);
      continue;
    }
    if (!reg.parte.count(n)) {
      if (VelBackupEsiste(s.vivo)) {
        if (VelBackupEsiste(prima / s.nome)) {
          // The set-aside copy is complete (it is renamed into place only then); what is still
          // in the live place is the rest of its source.
          vbd::Rimuovi(s.vivo);
        } else {
          vbd::SpostaAlbero(s.vivo, prima / s.nome);
        }
      }
      reg.parte.insert(n);
      reg.Scrivi(fileRegistro);
      vbd::Punto("messo-da-parte");
    }
    // False when the backup lacks this item, or when the staged copy was moved but the run stopped
    // before recording it. Just the record below is then left to make.
    if (VelBackupEsiste(s.preparato)) {
      // The live place was empty once this item was set aside. What is there now was written
      // after that: by a session that ran after an earlier attempt failed here, or (killed right
      // after the rename below) a copy of the staged item. Neither is thrown away: it joins the
      // set-aside data under a name of its own.
      if (VelBackupEsiste(s.vivo)) {
        std::string nome = std::string(s.nome) + "-dopo";
        // Looks for a free name, "posta-dopo", then "posta-dopo-2", "posta-dopo-3", so that
        // repeated failures do not overwrite one another.
        for (int k = 2; VelBackupEsiste(prima / nome); ++k) nome = std::string(s.nome) + "-dopo-" + std::to_string(k);
        vbd::SpostaAlbero(s.vivo, prima / nome);
        WLog::Log("ripristino: quanto era in " + s.vivo.string() + " dopo un tentativo interrotto è in " +
                  (prima / nome).string());
      }
      vbd::CreaCartelle(s.vivo.parent_path());
      // The callback records the item once its copy is in place but before a copied source is
      // removed. A stop during that removal then leads to the clean-up branch above, not to a
      // second swap.
      vbd::SpostaAlbero(s.preparato, s.vivo, [&] {
        reg.fatto.insert(n);
        reg.Scrivi(fileRegistro);
      });
    }
    // Needed for an item with nothing staged, for which the callback did not run; otherwise the
    // set already holds n.
    reg.fatto.insert(n);
    reg.Scrivi(fileRegistro);
    vbd::Punto("al-suo-posto");
  }
  if (VelBackupEsiste(percorsi.FileImpostazioni)) {
    VelSettings s = VelSettings::Carica(percorsi.FileImpostazioni);
    // The restored settings may name another computer's archive folder, while the mail was put at
    // percorsi.Archivio. The value noted on the first run is put back, and the file is saved again
    // if the two differ.
    if (s.CartellaArchivio() != reg.archivio) {
      s.ImpostaCartellaArchivio(reg.archivio);
      s.Salva(percorsi.FileImpostazioni);
    }
  }
  vbd::Punto("impostazioni");
  // The marker goes before the rest of the folder. If the journal were deleted first and the run
  // stopped there, the next call would see a new restore and set the restored data aside.
  if (unlink((staging / NomePronto).c_str()) != 0 && errno != ENOENT) LanciaErrno(errno, staging.string());
  vbd::SincronizzaCartella(staging);
  vbd::Rimuovi(staging);
  WLog::Log("ripristino completato; i dati di prima sono in " + prima.string());
  return prima.string();
}
