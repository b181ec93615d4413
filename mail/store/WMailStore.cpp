#include "mail/store/WMailStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/app/VelLog.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WFolderName.h"
#include "mail/store/WMailStoreInterno.h"
#include "mail/store/WOsservatoreArchivio.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimePart.h"

namespace fs = std::filesystem;

namespace detail {

std::u16string Piega(std::string_view s) {
  std::u16string u = WUtf16::DaUtf8(s);
  for (auto& c : u)
    if (c < 0x80) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;  // as ICU folds it
    else if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
  return u;
}

bool UgualeIgnorandoMaiuscole(std::string_view a, std::string_view b) { return a == b || Piega(a) == Piega(b); }

std::string EsadecimaleCasuale(size_t cifre) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < cifre; ++i) s += hex[gen() & 15];
  return s;
}

void SpostaSenzaSostituire(const fs::path& da, const fs::path& a) {
  PassoArchivio("spostamento");
  if (::renameat2(AT_FDCWD, da.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE) == 0) return;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace flag: a hard link fails when the name is taken.
    struct stat st {};
    if (::lstat(da.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(da.c_str(), a.c_str()) == 0) {
        ::unlink(da.c_str());
        return;
      }
      e = errno;
    } else if (::lstat(a.c_str(), &st) == 0) {
      e = EEXIST;
    } else if (::rename(da.c_str(), a.c_str()) == 0) {
      return;
    } else {
      e = errno;
    }
  }
  LanciaErrno(e, ContestoFile(WPassoFile::Spostamento, da.filename().string(), a.string()));
}

StatoFile Stat(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::LetturaStato, p.filename().string()));
  return {static_cast<int64_t>(st.st_size), WTempo::DaTimespec(st.st_mtim)};
}

std::string LeggiMessaggio(const fs::path& p) {
  auto b = LeggiFileSeEsiste(p);
  if (!b) LanciaErrno(ENOENT, ContestoFile(WPassoFile::Lettura, p.filename().string()));
  return std::move(*b);
}

WMailMessage AnalizzaSenzaCopia(std::string_view byte) {
  return WMailMessage::AnalizzaSenzaDati(WVistaByte(std::shared_ptr<const void>(), byte.data(), byte.size()));
}

std::string TestoDestinatari(const WMailMessage& m) {
  std::string a;
  for (size_t i = 0; i < m.A.size(); ++i) a += (i ? ", " : "") + m.A[i].ToString();
  return a;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr size_t kBufferScrittura = 65536;
// The unnamed files a batch keeps open at the most (each a descriptor until it gets its name); the
// rest of a larger batch is written under temporary names.
constexpr size_t kSenzaNomeMassimo = 256;

void ControllaRelativo(std::string_view rel) {
  if (rel.empty()) return;
  size_t inizio = 0;
  for (;;) {
    const size_t fine = rel.find('/', inizio);
    const std::string_view c = rel.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio);
    if (c.empty() || c == "." || c == ".." || c.find('\\') != std::string_view::npos ||
        c.find('\0') != std::string_view::npos)
      throw WArgomentoNonValido("percorso di cartella non valido: " + std::string(rel));
    if (fine == std::string_view::npos) return;
    inizio = fine + 1;
  }
}

// Makes the entries of a folder (a message's final name) reach the device.
void SincronizzaCartella(const fs::path& cartella) {
  const int d = ::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    PassoArchivio("sincronizzazione della cartella");
    ::fsync(d);
    ::close(d);
  }
}

// Whether a file made without a name (O_TMPFILE) can be given one: through /proc/self/fd.
bool NomeDaDescrittore() {
  static const bool si = ::access("/proc/self/fd", X_OK) == 0;
  return si;
}

// A complete message file not yet given its final name: under a ".tmp-" name, or (a batch's) without
// any name, its descriptor kept open, so that giving it its name is one link instead of a creation
// and a rename in a large folder. The destructor removes the temporary file (or lets the unnamed
// one go) when it was neither concluded nor discarded; a killed process leaves no unnamed file.
struct MessaggioTemporaneo {
  fs::path Tmp;  // empty for an unnamed file
  fs::path Finale;
  StatoFile Stato;
  int Fd = -1;  // the unnamed file's
  int Cartella = -1;  // the unnamed file's folder (not owned)
  bool Aperto = false;  // the temporary file is still there

  MessaggioTemporaneo() = default;
  MessaggioTemporaneo(MessaggioTemporaneo&& a) noexcept
      : Tmp(std::move(a.Tmp)),
        Finale(std::move(a.Finale)),
        Stato(a.Stato),
        Fd(std::exchange(a.Fd, -1)),
        Cartella(a.Cartella),
        Aperto(std::exchange(a.Aperto, false)) {}
  MessaggioTemporaneo& operator=(MessaggioTemporaneo&&) = delete;
  ~MessaggioTemporaneo() { Scarta(); }

  void Scarta() noexcept {
    if (Aperto && Fd < 0) ::unlink(Tmp.c_str());
    Aperto = false;
    if (Fd >= 0) ::close(std::exchange(Fd, -1));
  }

  // Gives the file its final name without replacing a file there.
  void Concludi() {
    try {
      if (Fd >= 0) {
        PassoArchivio("spostamento");
        // Straight from the descriptor where the process may (it spares resolving a /proc path).
        static std::atomic<bool> diretto{true};
        const fs::path nome = Finale.filename();
        int esito = -1;
        if (diretto.load(std::memory_order_relaxed)) {
          esito = ::linkat(Fd, "", Cartella, nome.c_str(), AT_EMPTY_PATH);
          if (esito != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) diretto = false;
        }
        if (esito != 0 && !diretto.load(std::memory_order_relaxed)) {
          const std::string via = "/proc/self/fd/" + std::to_string(Fd);
          esito = ::linkat(AT_FDCWD, via.c_str(), Cartella, nome.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (esito != 0)
          LanciaErrno(errno, ContestoFile(WPassoFile::Spostamento, Finale.filename().string(), Finale.string()));
        ::close(std::exchange(Fd, -1));
      } else {
        SpostaSenzaSostituire(Tmp, Finale);
      }
    } catch (...) {
      Scarta();
      throw;
    }
    Aperto = false;
  }
};

// Writes the message's bytes under a ".tmp-" name beside `percorso` (or, given the descriptor of its
// folder, into an unnamed file there, kept open), synced to the device when `sincronizza`.
MessaggioTemporaneo ScriviTemporaneo(const fs::path& percorso, std::string_view byte, bool sincronizza,
                                     int cartellaFd = -1) {
  MessaggioTemporaneo t;
  t.Finale = percorso;
  int fd = -1;
  if (cartellaFd >= 0 && NomeDaDescrittore()) {
    // Without the file system's support (or with too many files open) the named way serves.
    fd = ::openat(cartellaFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      t.Fd = fd;
      t.Cartella = cartellaFd;
    }
  }
  if (fd < 0) {
    t.Tmp = percorso.string() + ".tmp-" + EsadecimaleCasuale(8);
    fd = ::open(t.Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Creazione, percorso.filename().string()));
  }
  t.Aperto = true;
  try {
    size_t fatto = 0;
    while (fatto < byte.size()) {
      const size_t passo = std::min(kBufferScrittura, byte.size() - fatto);
      PassoArchivio("scrittura del messaggio");
      const ssize_t n = ::write(fd, byte.data() + fatto, passo);
      if (n < 0) {
        if (errno == EINTR) continue;
        LanciaErrno(errno, ContestoFile(WPassoFile::Scrittura, percorso.filename().string()));
      }
      fatto += static_cast<size_t>(n);
    }
    if (sincronizza) PassoArchivio("sincronizzazione del messaggio");
    if (sincronizza && ::fdatasync(fd) != 0)
      LanciaErrno(errno, ContestoFile(WPassoFile::Sincronizzazione, percorso.filename().string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::LetturaStato, percorso.filename().string()));
    t.Stato = {static_cast<int64_t>(st.st_size), WTempo::DaTimespec(st.st_mtim)};
  } catch (...) {
    if (t.Fd < 0) ::close(fd);
    throw;
  }
  if (t.Fd < 0 && ::close(fd) != 0)
    LanciaErrno(errno, ContestoFile(WPassoFile::Chiusura, percorso.filename().string()));
  return t;
}

// Makes the bytes of the files just written in the folder reach the device with one flush of its
// file system (a flush per file would cost a device cache flush each). Where the file system
// cannot do that, each file is synced.
void SincronizzaTemporanei(const fs::path& cartella, const std::vector<MessaggioTemporaneo>& file) {
  PassoArchivio("sincronizzazione dei messaggi");
  const int d = ::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, cartella.filename().string()));
  const int esito = ::syncfs(d);
  const int e = errno;
  ::close(d);
  if (esito == 0) return;
  if (e != ENOSYS && e != EOPNOTSUPP)
    LanciaErrno(e, ContestoFile(WPassoFile::SincronizzaMessaggi, cartella.filename().string()));
  for (const auto& t : file) {
    if (t.Fd >= 0) {
      if (::fdatasync(t.Fd) != 0)
        LanciaErrno(errno, ContestoFile(WPassoFile::Sincronizzazione, t.Finale.filename().string()));
      continue;
    }
    const int fd = ::open(t.Tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) {
      const int errore = errno;
      if (fd >= 0) ::close(fd);
      LanciaErrno(errore, ContestoFile(WPassoFile::Sincronizzazione, t.Finale.filename().string()));
    }
    ::close(fd);
  }
}

// Writes the message under a ".tmp-" name and gives it its final name only once complete, never
// replacing a file. With `sincronizza` the file reaches the device before the rename; with
// `sincronizzaCartella` its folder entry does after it.
void ScriviMessaggio(const fs::path& percorso, std::string_view byte, bool sincronizza, bool sincronizzaCartella) {
  ScriviTemporaneo(percorso, byte, sincronizza).Concludi();
  if (sincronizzaCartella) SincronizzaCartella(percorso.parent_path());
}

// The record fields of the header block. A full parse that got through read the same header block,
// so it serves; one that broke off did not, and the header block is read on its own.
WMailRecord DaIntestazioni(const WMailMessage& m, std::string_view byte) {
  std::optional<WMailMessage> solo;
  if (m.SoloGrezzo) solo = WMailMessage::AnalizzaIntestazioni(byte);
  const WMailMessage& h = solo ? *solo : m;
  WMailRecord r;
  r.Data = h.Data;
  r.Da = h.Da ? h.Da->ToString() : std::string();
  r.Oggetto = h.Oggetto;
  r.MessageId = h.MessageId.value_or(std::string());
  r.A = TestoDestinatari(h);
  return r;
}

// Names of the entries of a directory, with whether each is a directory (symbolic links are not).
std::vector<std::pair<std::string, bool>> Voci(const fs::path& cartella) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(cartella.c_str());
  if (!d) LanciaErrno(errno, ContestoFile(WPassoFile::Elenco, cartella.string()));
  while (dirent* e = ::readdir(d)) {
    const std::string nome = e->d_name;
    if (nome == "." || nome == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(nome, dir);
  }
  ::closedir(d);
  return out;
}

}  // namespace

namespace detail {
std::vector<std::pair<std::string, bool>> VociCartella(const fs::path& cartella) { return Voci(cartella); }
}  // namespace detail

namespace {

std::u16string_view Rifila(std::u16string_view s) {
  while (!s.empty() && WTokenizer::Spazio(s.front())) s.remove_prefix(1);
  while (!s.empty() && WTokenizer::Spazio(s.back())) s.remove_suffix(1);
  return s;
}

bool SottoCartella(std::string_view cartella, std::string_view radice) {
  return cartella == radice ||
         (cartella.size() > radice.size() && cartella.starts_with(radice) && cartella[radice.size()] == '/');
}

}  // namespace

std::string WRiconciliazione::ToString() const {
  return "aggiunti " + std::to_string(Aggiunti) + ", modificati " + std::to_string(Modificati) + ", spostati " +
         std::to_string(Spostati) + ", rimossi " + std::to_string(Rimossi);
}

WMailStore::WMailStore(const fs::path& radice) : radice_(fs::absolute(radice).lexically_normal()) {
  if (radice_.has_filename() == false && radice_.has_parent_path()) radice_ = radice_.parent_path();
  dati_ = radice_ / CartellaDati;
  {
    timespec ora {};
    ::clock_gettime(CLOCK_REALTIME, &ora);
    aperturaTick_ = WTempo::DaTimespec(ora);
  }
  CreaCartellaPrivata(dati_);
  tabella_ = std::make_unique<WMailTable>(dati_ / "tabella.log");
  contatore_ = std::make_unique<WMailIdCounter>(dati_ / "next.id");
  // The repairs below write; an opening must not need free space (a full disk is what the user
  // opens the archive to clear), so a repair that cannot be written waits for a later pass.
  auto rinviabile = [](const char* cosa, const std::function<void()>& f) {
    try {
      f();
      return true;
    } catch (const WErroreIO& e) {
      VelLog::Info(std::string(cosa) + " rinviato: " + e.what());
      return false;
    }
  };
  // A lost or damaged "next.id" must not hand out ids that records hold or held (NuovoId skips
  // those of records anyway when the counter could not be raised): a deleted message's id may still
  // be named by a pending action, an index entry or a window.
  if (const int32_t massimo = tabella_->IdUsato(); massimo > 0)
    (void)rinviabile("aggiornamento di next.id",
                     [&] { contatore_->AlmenoDa(massimo == INT32_MAX ? INT32_MAX : massimo + 1); });
  indice_ = std::make_unique<WMailIndex>(dati_ / "indice");
  azioni_ = std::make_unique<WMailAzioni>(dati_ / "azioni.log");
  inSospesoDaConcludere_ = !rinviabile("completamento dei salvataggi interrotti", [&] { ConcludiInSospeso(); });
  (void)rinviabile("riallineamento dell'indice", [&] { AllineaSeDiverge(); });
}

void WMailStore::AllineaSeDiverge() {
  // Keys naming terms the dictionary does not hold: the dictionary lost entries, and the ids it hands
  // out next would stand for other words, so searches would find unrelated messages. Nothing in the
  // index can be trusted: it starts empty and every message is indexed again below.
  const size_t termini = indice_->ConteggioTermini();
  if (const auto massimo = indice_->TermineMassimo(); massimo && *massimo >= termini) {
    VelLog::Info("termini.log non corrisponde all'indice (termine " + std::to_string(*massimo) + " oltre i " +
                 std::to_string(termini) + " noti): l'indice si ricostruisce");
    indice_->Svuota();
  } else if (indice_->Termini().Danneggiato()) {
    // Found at opening (the table's hashes of the bytes it covers): the same rebuild.
    VelLog::Info("termini.log danneggiato: l'indice si ricostruisce");
    indice_->Svuota();
  }
  // A process killed between a record and its index entry, or an index cut back at opening, leaves
  // messages that searches never find: bring the index back in line with the table now. The stamps of
  // both id sets tell an index in line without reading every id of either.
  if (const auto impronta = tabella_->ImprontaId();
      impronta && *impronta == indice_->ImprontaId() && tabella_->Conteggio() == indice_->Conteggio())
    return;
  const std::vector<int32_t> record = tabella_->Id();
  if (indice_->StessiId(record)) return;
  VelLog::Info("indice non allineato ai messaggi (" + std::to_string(indice_->Conteggio()) + " nell'indice, " +
               std::to_string(record.size()) + " in archivio): riallineamento");
  (void)AllineaIndice();
}

WMailStore::~WMailStore() { Dispose(); }

int32_t WMailStore::NuovoId(const fs::path& cartella, int cartellaFd) {
  std::lock_guard l(lock_);
  for (;;) {
    const int32_t id = contatore_->Prossimo();
    struct stat st {};
    const std::string nome = std::to_string(id) + ".eml";
    if (tabella_->Trova(id)) continue;
    if (cartellaFd >= 0 ? ::fstatat(cartellaFd, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                        : ::lstat((cartella / nome).c_str(), &st) == 0)
      continue;
    return id;
  }
}

void WMailStore::Dispose() {
  FermaOsservazione();
  std::lock_guard l(lock_);
  if (chiuso_) return;
  chiuso_ = true;
  tabella_->Dispose();
  indice_->Dispose();
}

fs::path WMailStore::PercorsoAssoluto(std::string_view relativo) const {
  ControllaRelativo(relativo);
  return relativo.empty() ? radice_ : radice_ / fs::path(std::string(relativo));
}

std::string WMailStore::Cartella(std::string_view primo, const std::vector<std::string>& livelli) {
  (void)WFolderName::ToFs(primo);
  for (const auto& l : livelli) (void)WFolderName::ToFs(l);
  std::lock_guard l(lock_);
  fs::path corrente = radice_;
  std::string rel;
  auto passo = [&](std::string_view nome) {
    const std::string d = TrovaOCrea(corrente, nome);
    corrente /= d;
    rel += (rel.empty() ? "" : "/") + d;
  };
  passo(primo);
  for (const auto& livello : livelli) passo(livello);
  return rel;
}

std::string WMailStore::TrovaOCrea(const fs::path& padre, std::string_view nome) {
  const std::string chiave = padre.string() + "\n" + std::string(nome);
  if (auto it = cacheCartelle_.find(chiave); it != cacheCartelle_.end()) {
    std::error_code ec;
    if (fs::is_directory(padre / it->second, ec)) return it->second;
    cacheCartelle_.erase(it);
  }
  const std::string fuggito = WFolderName::ToFs(nome);
  CreaCartellaPrivata(padre);
  const auto voci = Voci(padre);
  std::string candidato = fuggito;
  for (int n = 2;; ++n) {
    const std::pair<std::string, bool>* trovata = nullptr;
    bool occupatoDaFile = false;
    for (const auto& v : voci) {
      if (v.second && !trovata && UgualeIgnorandoMaiuscole(v.first, candidato)) trovata = &v;
      if (!v.second && v.first == candidato) occupatoDaFile = true;
    }
    if (!trovata && !occupatoDaFile) {
      const fs::path nuova = padre / candidato;
      if (::mkdir(nuova.c_str(), 0700) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::CreazioneCartella, candidato));
      WFolderName::ScriviOriginale(nuova, nome);
      break;
    }
    if (trovata) {
      const auto originale = WFolderName::LeggiOriginale(padre / trovata->first);
      const bool sua = originale ? *originale == nome : trovata->first == candidato;
      if (sua) {
        candidato = trovata->first;
        break;
      }
    }
    candidato = fuggito + "%!" + std::to_string(n);
  }
  cacheCartelle_[chiave] = candidato;
  return candidato;
}

WMailRecord WMailStore::Registra(int32_t id, std::string_view cartella, const fs::path& file,
                                 std::string_view byte) const {
  const StatoFile st = Stat(file);
  WMailRecord r = DaIntestazioni(WMailMessage::AnalizzaIntestazioni(byte), byte);
  r.Id = id;
  r.Cartella = std::string(cartella);
  r.Dimensione = st.Dimensione;
  r.ModificaTick = st.ModificaTick;
  return r;
}

WMailRecord& WMailStore::ConAllegati(WMailRecord& r, const WMailMessage& m) const {
  if (m.Allegati.empty())
    r.Flag &= ~WMailFlags::Allegati;
  else
    r.Flag |= WMailFlags::Allegati;
  return r;
}

std::pair<std::vector<uint32_t>, std::string> WMailStore::VociIndice(const WMailMessage& m, std::string_view oggetto) {
  const std::string testo = m.TestoPerIndice();
  return indice_->VettoreEParole(WMailIndex::Documento(m, testo), oggetto, testo);
}

void WMailStore::Indicizza(int32_t id, const WMailMessage& m, std::string_view oggetto) {
  const auto [chiavi, parole] = VociIndice(m, oggetto);
  indice_->Aggiungi(id, chiavi, parole);
}

std::optional<std::string> WMailStore::TestoFrase(int32_t id) const {
  const auto r = tabella_->Trova(id);
  if (!r) return std::nullopt;
  std::optional<std::string> byte;
  try {
    byte = LeggiFileSeEsiste(PercorsoAssoluto(r->Cartella) / r->NomeFile());
  } catch (const WErrore&) {
    return std::nullopt;
  }
  if (!byte) return std::nullopt;
  return r->Oggetto + "\n" + AnalizzaSenzaCopia(*byte).TestoPerIndice();
}

WMailRecord WMailStore::Salva(std::string_view primo, const std::vector<std::string>& livelli, std::string_view byte,
                              uint32_t uid, WMailFlags flag, bool atomico, const std::vector<std::string>& etichette) {
  return SalvaUno(primo, livelli, byte, uid, flag, atomico, etichette, false);
}

WMailRecord WMailStore::SalvaCopiaConUid(std::string_view primo, const std::vector<std::string>& livelli,
                                         std::string_view byte, uint32_t uid, WMailFlags flag, bool atomico) {
  return SalvaUno(primo, livelli, byte, uid, flag, atomico, {}, uid != 0);
}

std::optional<WMailRecord> WMailStore::StessaCopiaConUid(const std::string& cartella, uint32_t uid,
                                                         const std::string& messageId) const {
  // The server took the copy in this session, and a pass stored it after that: only the records
  // written since the table was opened with that UID are read (a few), not the folder's.
  if (tabella_->ScrittiConUidTutti()) {
    for (const int32_t id : tabella_->IdScrittiConUid(uid))
      if (auto r = tabella_->Trova(id); r && r->Uid == uid && r->Cartella == cartella && r->MessageId == messageId)
        return r;
    return std::nullopt;
  }
  // More were written than the table remembers (a long pull): the folder's records tell.
  std::optional<WMailRecord> trovata;
  const auto ids = tabella_->IdInCartelle([&](std::string_view c) { return c == cartella; });
  tabella_->PerOgni(ids, [&](const WMailRecord& r) {
    if (!trovata && r.Uid == uid && r.MessageId == messageId) trovata = r;
  });
  return trovata;
}

WMailRecord WMailStore::SalvaUno(std::string_view primo, const std::vector<std::string>& livelli, std::string_view byte,
                                 uint32_t uid, WMailFlags flag, bool atomico, const std::vector<std::string>& etichette,
                                 bool copiaPropria) {
  std::string rel;
  int32_t id = 0;
  {
    std::lock_guard l(lock_);
    rel = Cartella(primo, livelli);
    id = NuovoId(PercorsoAssoluto(rel));
    inScrittura_.insert(id);
  }
  // Until its record is written the file is the store's own, not news for the watcher.
  struct FineScrittura {
    WMailStore& s;
    int32_t id;
    ~FineScrittura() {
      std::lock_guard l(s.lock_);
      s.inScrittura_.erase(id);
    }
  } fineScrittura{*this, id};
  const fs::path file = PercorsoAssoluto(rel) / (std::to_string(id) + ".eml");
  ScriviMessaggio(file, byte, atomico, atomico);
  if (DopoScrittura) DopoScrittura(file);
  const WMailMessage m = AnalizzaSenzaCopia(byte);
  const StatoFile st = Stat(file);
  WMailRecord r = DaIntestazioni(m, byte);
  r.Id = id;
  r.Cartella = rel;
  r.Dimensione = st.Dimensione;
  r.ModificaTick = st.ModificaTick;
  r.Uid = uid;
  r.Flag = flag;
  ConAllegati(r, m);
  r.Etichette = Etichette(etichette);
  const auto [chiavi, parole] = VociIndice(m, r.Oggetto);
  {
    std::lock_guard l(lock_);
    // A pass of the folder that listed it after the server took the copy, and stored that UID
    // before this record was written, holds the same message already: it is kept, not doubled.
    if (copiaPropria)
      if (auto gia = StessaCopiaConUid(rel, uid, r.MessageId)) {
        std::error_code ec;
        fs::remove(file, ec);
        return *gia;
      }
    tabella_->Scrivi(r);
    indice_->Aggiungi(id, chiavi, parole);
    if (uid != 0) salvatiConUid_[{rel, uid}] = id;
  }
  return r;
}

int32_t WMailStore::IdSuccessivo() {
  std::lock_guard l(lock_);
  return contatore_->Successivo();
}

std::optional<int32_t> WMailStore::SalvatoConUid(std::string_view cartella, uint32_t uid) const {
  std::lock_guard l(lock_);
  return SalvatoConUidSottoLock(cartella, uid);
}

std::optional<int32_t> WMailStore::SalvatoConUidSottoLock(std::string_view cartella, uint32_t uid) const {
  // Asked for every message a pass stores: most sessions store nothing this way.
  if (salvatiConUid_.empty() || uid == 0) return std::nullopt;
  const auto it = salvatiConUid_.find({std::string(cartella), uid});
  if (it == salvatiConUid_.end()) return std::nullopt;
  const auto r = tabella_->Trova(it->second);
  if (!r || r->Uid != uid || r->Cartella != cartella) return std::nullopt;
  return it->second;
}

std::vector<WMailRecord> WMailStore::SalvaLotto(std::string_view primo, const std::vector<std::string>& livelli,
                                                std::span<const WMailDaSalvare> messaggi, bool atomico) {
  std::vector<WMailRecord> record;
  if (messaggi.empty()) return record;
  std::string rel;
  {
    std::lock_guard l(lock_);
    rel = Cartella(primo, livelli);
  }
  const fs::path cartella = PercorsoAssoluto(rel);
  // The folder, open for the batch: names are looked up and files made in it without walking its
  // path again for each message.
  struct Descrittore {
    int fd;
    ~Descrittore() {
      if (fd >= 0) ::close(fd);
    }
  } dir{::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Each message is parsed straight from the caller's bytes (attachments are not decoded), outside
  // the store lock. Each gets its record, marked pending (Dimensione -1), before any file is
  // written: a process killed while the files are written leaves no file without its UID, flags and
  // labels. Opening the store completes a pending record whose file exists and drops one whose file
  // never came (its UID is then downloaded again). The parse is let go at once and made again for
  // the index keys below: a batch's parsed messages (their decoded texts) held together would add
  // as much again as its bytes, on every connection storing one.
  std::vector<WMailRecord> inSospeso;
  inSospeso.reserve(messaggi.size());
  for (const auto& d : messaggi) {
    const WMailMessage m = AnalizzaSenzaCopia(d.Byte);
    WMailRecord r = DaIntestazioni(m, d.Byte);
    r.Cartella = rel;
    r.Dimensione = DimensioneInSospeso;
    r.Uid = d.Uid;
    r.Flag = d.Flag;
    ConAllegati(r, m);
    r.Etichette = Etichette(d.Etichette);
    inSospeso.push_back(std::move(r));
  }
  // What a batch leaves out: a copy the program stored itself with its UID after the pass that
  // fetched this batch had listed the folder (a draft saved, a message sent meanwhile).
  std::vector<WMailDaSalvare> tenuti;
  {
    std::lock_guard l(lock_);
    if (!salvatiConUid_.empty()) {
      std::vector<bool> gia(messaggi.size(), false);
      size_t quanti = 0;
      for (size_t i = 0; i < messaggi.size(); ++i)
        if (SalvatoConUidSottoLock(rel, messaggi[i].Uid)) {
          gia[i] = true;
          ++quanti;
        }
      if (quanti > 0) {
        tenuti.reserve(messaggi.size() - quanti);
        std::vector<WMailRecord> restano;
        restano.reserve(messaggi.size() - quanti);
        for (size_t i = 0; i < messaggi.size(); ++i)
          if (!gia[i]) {
            tenuti.push_back(messaggi[i]);
            restano.push_back(std::move(inSospeso[i]));
          }
        inSospeso = std::move(restano);
        messaggi = tenuti;
      }
    }
    if (messaggi.empty()) return record;
    // One write of "next.id" (synced) for the batch's ids, not one per block of 64.
    contatore_->Riserva(static_cast<int32_t>(std::min<size_t>(inSospeso.size(), INT32_MAX)));
    for (auto& r : inSospeso) r.Id = NuovoId(cartella, dir.fd);
    tabella_->ScriviTutti(inSospeso);
    for (const auto& r : inSospeso) inScrittura_.insert(r.Id);
  }
  // Until its record is completed a message's file is the store's own: a move of its record
  // meanwhile leaves the file to the completion below, and the watcher and reconciliation leave it be.
  struct FineLotto {
    WMailStore& s;
    std::vector<int32_t> ids;
    ~FineLotto() {
      std::lock_guard l(s.lock_);
      for (int32_t id : ids) s.inScrittura_.erase(id);
    }
  } fineLotto{*this, {}};
  fineLotto.ids.reserve(inSospeso.size());
  for (const auto& r : inSospeso) fineLotto.ids.push_back(r.Id);
  // The index keys and phrase words are worked out on a thread of their own while the files are
  // written, flushed and named, and each message's record and index entry follow as soon as its
  // keys are there, so that the tokenizing overlaps the device's wait and the index's appends; none
  // of it takes the store lock. It stops at the first message that fails, which then fails like a
  // file that could not be written: the messages before it are stored, the others not.
  std::vector<std::pair<std::vector<uint32_t>, std::string>> chiavi(messaggi.size());
  std::mutex chiaviM;
  std::condition_variable chiaviPronte;
  size_t tokenizzati = 0;  // under chiaviM
  bool finito = false;     // under chiaviM
  std::exception_ptr erroreChiavi;
  auto tokenizza = [&] {
    try {
      for (size_t i = 0; i < messaggi.size(); ++i) {
        chiavi[i] = VociIndice(AnalizzaSenzaCopia(messaggi[i].Byte), inSospeso[i].Oggetto);
        {
          std::lock_guard l(chiaviM);
          tokenizzati = i + 1;
        }
        chiaviPronte.notify_one();
      }
    } catch (...) {
      erroreChiavi = std::current_exception();
    }
    {
      std::lock_guard l(chiaviM);
      finito = true;
    }
    chiaviPronte.notify_one();
  };
  std::jthread accanto;  // joined on every way out
  if (messaggi.size() > 1) {
    try {
      accanto = std::jthread(tokenizza);
    } catch (const std::system_error&) {
      // No thread to be had: the keys are made here, after the files.
    }
  }
  // Every file is written under a temporary name first; with `atomico` one flush of the file system
  // then makes all their bytes durable, instead of a device flush per message. Only then does each
  // file get its final name (no record is completed before its file is durable), and one sync of
  // the folder makes the names durable. A failing message stops the batch: the ones before it still
  // get their records below, the pending records of the others go. A failed flush fails the whole
  // batch, as it cannot tell which files reached the device.
  std::vector<MessaggioTemporaneo> temporanei;
  temporanei.reserve(messaggi.size());
  std::exception_ptr errore;
  try {
    for (size_t i = 0; i < messaggi.size(); ++i)
      temporanei.push_back(ScriviTemporaneo(cartella / (std::to_string(inSospeso[i].Id) + ".eml"), messaggi[i].Byte,
                                            false, i < kSenzaNomeMassimo ? dir.fd : -1));
  } catch (...) {
    errore = std::current_exception();
  }
  if (atomico && !temporanei.empty()) {
    try {
      SincronizzaTemporanei(cartella, temporanei);
    } catch (...) {
      if (!errore) errore = std::current_exception();
      temporanei.clear();
    }
  }
  if (!accanto.joinable()) tokenizza();
  std::vector<fs::path> file;
  file.reserve(temporanei.size());
  for (auto& t : temporanei) {
    try {
      t.Concludi();
      file.push_back(t.Finale);
      if (DopoScrittura) DopoScrittura(t.Finale);
    } catch (...) {
      if (!errore) errore = std::current_exception();
      break;
    }
  }
  // One sync of the folder makes every new name durable; a record must never name a file that a
  // power cut could still take away, so no record is completed before it.
  if (atomico && !file.empty()) SincronizzaCartella(cartella);
  // The records completed, a stretch of ready keys at a time (one append each), each followed by
  // its index entry. A process stopped before all the index entries follow leaves records that the
  // next opening indexes from their files.
  record.reserve(file.size());
  while (record.size() < file.size()) {
    size_t pronti = 0;
    {
      std::unique_lock l(chiaviM);
      chiaviPronte.wait(l, [&] { return tokenizzati > record.size() || finito; });
      pronti = std::min(tokenizzati, file.size());
    }
    if (pronti <= record.size()) break;
    const size_t da = record.size();
    for (size_t i = da; i < pronti; ++i) {
      WMailRecord r = std::move(inSospeso[i]);
      r.Dimensione = temporanei[i].Stato.Dimensione;
      r.ModificaTick = temporanei[i].Stato.ModificaTick;
      record.push_back(std::move(r));
    }
    // A pending record is in the table for everyone from the start: the list shows it, and the
    // user or a rule may change its flags and labels, move it, or remove it, before it is completed.
    // The completion keeps what they did: it takes the table's flags and labels, carries the file of
    // a record moved meanwhile to the record's new folder (with the UID the move left), and leaves a
    // record removed meanwhile out (its file and index entry go too, as if it were removed just after).
    std::vector<WMailRecord> daScrivere;
    std::vector<bool> tolto(pronti - da, false);
    {
      std::lock_guard l(lock_);
      daScrivere.reserve(pronti - da);
      for (size_t i = da; i < pronti; ++i) {
        auto ora = tabella_->Trova(record[i].Id);
        if (!ora) {
          tolto[i - da] = true;
          continue;
        }
        record[i].Flag = ora->Flag;
        record[i].Etichette = ora->Etichette;
        if (ora->Cartella != record[i].Cartella) {
          try {
            const fs::path a = PercorsoAssoluto(ora->Cartella) / record[i].NomeFile();
            SpostaSenzaSostituire(file[i], a);
            file[i] = a;
            record[i].Cartella = ora->Cartella;
            record[i].Uid = ora->Uid;
            record[i].ModificaTick = Stat(a).ModificaTick;
          } catch (const std::exception&) {
            // The file stays where the server's copy still is, with its UID: the queued move takes
            // that copy to the new folder, and the passes that follow bring the mail there.
          }
        }
        daScrivere.push_back(record[i]);
      }
      tabella_->ScriviTutti(daScrivere);
      for (size_t i = da; i < pronti; ++i) inScrittura_.erase(record[i].Id);
    }
    for (size_t i = da; i < pronti; ++i) {
      std::lock_guard l(lock_);
      if (tolto[i - da]) {
        ::unlink(file[i].c_str());
        continue;
      }
      indice_->Aggiungi(record[i].Id, chiavi[i].first, chiavi[i].second);
      // The keys are the index's now.
      std::pair<std::vector<uint32_t>, std::string>().swap(chiavi[i]);
    }
  }
  if (record.size() < file.size()) {
    // The keys failed: the files named after them go with their pending records.
    if (!errore) errore = erroreChiavi;
    for (size_t i = record.size(); i < file.size(); ++i) ::unlink(file[i].c_str());
  }
  if (record.size() < messaggi.size()) {
    std::lock_guard l(lock_);
    for (size_t i = record.size(); i < messaggi.size(); ++i) tabella_->Elimina(inSospeso[i].Id);
  }
  if (errore) std::rethrow_exception(errore);
  return record;
}

void WMailStore::ConcludiInSospeso() {
  // Records of a batch save that a killed process left pending: the file is there (complete, as it
  // got its name only once written) or it never came.
  for (auto r : tabella_->ConDimensione(DimensioneInSospeso)) {
    const fs::path f = PercorsoAssoluto(r.Cartella) / r.NomeFile();
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      r.Dimensione = static_cast<int64_t>(st.st_size);
      r.ModificaTick = WTempo::DaTimespec(st.st_mtim);
      tabella_->Scrivi(r);
    } else {
      tabella_->Elimina(r.Id);
    }
  }
}

WMailRecord WMailStore::DaLeggere(int32_t id) const {
  auto r = tabella_->Trova(id);
  if (!r) throw WNonTrovato("mail " + std::to_string(id) + " non in archivio");
  // A batch's message is listed (its record pending) before its file has its name: the reading
  // waits for the batch to name it, which takes moments, instead of failing on a missing file. A
  // record the batch drops goes from the table; one completed elsewhere (moved meanwhile) is found
  // again where it went.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (r->Dimensione == DimensioneInSospeso && std::chrono::steady_clock::now() < limite) {
    std::error_code ec;
    if (fs::is_regular_file(PercorsoAssoluto(r->Cartella) / r->NomeFile(), ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = tabella_->Trova(id);
    if (!r) throw WNonTrovato("mail " + std::to_string(id) + " non in archivio");
  }
  return *r;
}

std::string WMailStore::Leggi(int32_t id) const {
  const WMailRecord r = DaLeggere(id);
  return LeggiMessaggio(PercorsoAssoluto(r.Cartella) / r.NomeFile());
}

std::string WMailStore::LeggiIntestazioni(int32_t id, int limite) const {
  const WMailRecord r = DaLeggere(id);
  const fs::path p = PercorsoAssoluto(r.Cartella) / r.NomeFile();
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, r.NomeFile()));
  struct Chiudi {
    int fd;
    ~Chiudi() { ::close(fd); }
  } chiudi{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::LetturaStato, r.NomeFile()));
  const int64_t massimo = std::min<int64_t>({static_cast<int64_t>(st.st_size), INT_MAX, std::max(limite, 0)});
  std::string buf(static_cast<size_t>(massimo), '\0');
  size_t letti = 0;
  while (letti < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + letti, std::min<size_t>(4096, buf.size() - letti));
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, r.NomeFile()));
    }
    if (n == 0) break;
    letti += static_cast<size_t>(n);
    size_t inizioCorpo = 0;
    const size_t fine = WMimeParser::FineIntestazioni(buf.data(), letti, inizioCorpo);
    if (fine < letti) return buf.substr(0, fine);
  }
  buf.resize(letti);
  return buf;
}

void WMailStore::RimuoviMail(int32_t id) {
  std::lock_guard l(lock_);
  const auto r = tabella_->Trova(id);
  if (!r) return;
  const fs::path p = PercorsoAssoluto(r->Cartella) / r->NomeFile();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    LanciaErrno(errno, ContestoFile(WPassoFile::Eliminazione, r->NomeFile()));
  tabella_->Elimina(id);
  indice_->Elimina(id);
}

void WMailStore::ImpostaUid(int32_t id, uint32_t uid) {
  std::lock_guard l(lock_);
  auto r = tabella_->Trova(id);
  if (!r || r->Uid == uid) return;
  r->Uid = uid;
  tabella_->Scrivi(*r);
}

void WMailStore::ImpostaFlag(int32_t id, WMailFlags flag) {
  if (PrimaDiImpostare) PrimaDiImpostare(id);
  std::lock_guard l(lock_);
  auto r = tabella_->Trova(id);
  if (!r || r->Flag == flag) return;
  r->Flag = flag;
  tabella_->Scrivi(*r);
}

void WMailStore::ImpostaEtichette(int32_t id, const std::vector<std::string>& etichette) {
  if (PrimaDiImpostare) PrimaDiImpostare(id);
  auto normali = Etichette(etichette);
  std::lock_guard l(lock_);
  auto r = tabella_->Trova(id);
  if (!r || UgualiEtichette(r->Etichette, normali)) return;
  r->Etichette = std::move(normali);
  tabella_->Scrivi(*r);
}

bool WMailStore::ImpostaSeInvariato(int32_t id, WMailFlags flagPrima, const std::vector<std::string>& etichettePrima,
                                    std::optional<WMailFlags> flag,
                                    const std::optional<std::vector<std::string>>& etichette) {
  if (PrimaDiImpostare) PrimaDiImpostare(id);
  std::optional<std::vector<std::string>> normali;
  if (etichette) normali = Etichette(*etichette);
  std::lock_guard l(lock_);
  auto r = tabella_->Trova(id);
  if (!r || r->Flag != flagPrima || !UgualiEtichette(r->Etichette, etichettePrima)) return false;
  bool cambiato = false;
  if (flag && *flag != r->Flag) {
    r->Flag = *flag;
    cambiato = true;
  }
  if (normali && !UgualiEtichette(r->Etichette, *normali)) {
    r->Etichette = std::move(*normali);
    cambiato = true;
  }
  if (cambiato) tabella_->Scrivi(*r);
  return true;
}

std::vector<std::string> WMailStore::Etichette(const std::vector<std::string>& etichette) {
  std::vector<std::string> out;
  std::vector<std::u16string> piegate;
  for (const auto& e : etichette) {
    const std::u16string u = WUtf16::DaUtf8(e);
    const std::u16string_view t = Rifila(u);
    if (t.empty()) continue;
    const std::string s = WUtf16::AUtf8(t);
    const std::u16string p = Piega(s);
    if (std::find(piegate.begin(), piegate.end(), p) != piegate.end()) continue;
    piegate.push_back(p);
    out.push_back(s);
  }
  return out;
}

bool WMailStore::UgualiEtichette(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::u16string> pb;
  for (const auto& e : b) pb.push_back(Piega(e));
  for (const auto& e : a)
    if (std::find(pb.begin(), pb.end(), Piega(e)) == pb.end()) return false;
  return true;
}

WMailRecord WMailStore::Sposta(int32_t id, std::string_view destinazione, uint32_t uid) {
  ControllaRelativo(destinazione);
  std::lock_guard l(lock_);
  auto r = tabella_->Trova(id);
  if (!r) throw WNonTrovato("mail " + std::to_string(id) + " non in archivio");
  if (r->Cartella == destinazione) return *r;
  const fs::path cartella = PercorsoAssoluto(destinazione);
  CreaCartellaPrivata(cartella);
  if (inScrittura_.contains(id)) {
    // A batch save is still writing its file: its completion carries the file here.
    WMailRecord n = *r;
    n.Cartella = std::string(destinazione);
    n.Uid = uid;
    tabella_->Scrivi(n);
    return n;
  }
  const fs::path a = cartella / r->NomeFile();
  const fs::path da = PercorsoAssoluto(r->Cartella) / r->NomeFile();
  SpostaSenzaSostituire(da, a);
  WMailRecord n = *r;
  n.Cartella = std::string(destinazione);
  n.Uid = uid;
  n.ModificaTick = Stat(a).ModificaTick;
  tabella_->Scrivi(n);
  return n;
}

namespace {

// The records of `ids` whose flags `nuovi(record)` changes, written with one append to the table
// (the caller holds the store's lock, so each record is read and written in one step).
template <class Ids, class Nuovi>
std::vector<WMailRecord> ScriviFlag(WMailTable& tabella, const Ids& ids, Nuovi nuovi) {
  std::vector<WMailRecord> scritti;
  for (const auto& voce : ids) {
    auto r = tabella.Trova(voce.first);
    if (!r) continue;
    const WMailFlags f = nuovi(*r, voce.second);
    if (r->Flag == f) continue;
    r->Flag = f;
    scritti.push_back(std::move(*r));
  }
  tabella.ScriviTutti(scritti);
  return scritti;
}

}  // namespace

std::vector<WMailRecord> WMailStore::ImpostaFlagTutti(std::span<const std::pair<int32_t, WMailFlags>> flag) {
  std::lock_guard l(lock_);
  return ScriviFlag(*tabella_, flag, [](const WMailRecord&, WMailFlags f) { return f; });
}

std::vector<WMailRecord> WMailStore::CambiaFlagTutti(std::span<const int32_t> ids, WMailFlags flag, bool metti) {
  std::vector<std::pair<int32_t, WMailFlags>> voci;
  voci.reserve(ids.size());
  for (int32_t id : ids) voci.emplace_back(id, flag);
  std::lock_guard l(lock_);
  return ScriviFlag(*tabella_, voci,
                    [metti](const WMailRecord& r, WMailFlags f) { return metti ? (r.Flag | f) : (r.Flag & ~f); });
}

std::vector<WMailRecord> WMailStore::SpostaTutti(std::span<const int32_t> ids, std::string_view destinazione,
                                                 std::exception_ptr* errore) {
  ControllaRelativo(destinazione);
  std::lock_guard l(lock_);
  const fs::path cartella = PercorsoAssoluto(destinazione);
  std::vector<WMailRecord> spostati;
  std::exception_ptr fallito;
  bool creata = false;
  for (int32_t id : ids) {
    auto r = tabella_->Trova(id);
    if (!r || r->Cartella == destinazione) continue;
    try {
      if (!creata) {
        CreaCartellaPrivata(cartella);
        creata = true;
      }
      if (inScrittura_.contains(id)) {
        // A batch save is still writing its file: its completion carries the file here.
        r->Cartella = std::string(destinazione);
        r->Uid = 0;
        spostati.push_back(std::move(*r));
        continue;
      }
      const fs::path a = cartella / r->NomeFile();
      const fs::path da = PercorsoAssoluto(r->Cartella) / r->NomeFile();
      SpostaSenzaSostituire(da, a);
      r->Cartella = std::string(destinazione);
      r->Uid = 0;
      r->ModificaTick = Stat(a).ModificaTick;
      spostati.push_back(std::move(*r));
    } catch (const WNonTrovato&) {
      // Its file is gone (removed from outside): reconciliation drops the record; the others move.
    } catch (...) {
      fallito = std::current_exception();
      break;
    }
  }
  // The files moved so far keep their records in step, also when a later one failed.
  tabella_->ScriviTutti(spostati);
  if (fallito) {
    if (!errore) std::rethrow_exception(fallito);
    *errore = fallito;
  }
  return spostati;
}

std::string WMailStore::RinominaCartella(std::string_view relativo, std::string_view nuovoNome) {
  ControllaRelativo(relativo);
  if (relativo.empty()) throw WArgomentoNonValido("percorso di cartella non valido: la radice non si rinomina");
  const std::string fuggito = WFolderName::ToFs(nuovoNome);
  std::lock_guard l(lock_);
  const fs::path attuale = PercorsoAssoluto(relativo);
  const fs::path padre = attuale.parent_path();
  const std::string nomeAttuale = attuale.filename().string();
  const auto voci = Voci(padre);
  std::string candidato = fuggito;
  for (int n = 2;; ++n) {
    const bool preso = std::any_of(voci.begin(), voci.end(), [&](const auto& v) {
      return v.second && v.first != nomeAttuale && UgualeIgnorandoMaiuscole(v.first, candidato);
    });
    if (!preso) break;
    candidato = fuggito + "%!" + std::to_string(n);
  }
  const fs::path destinazione = padre / candidato;
  if (candidato != nomeAttuale) {
    if (UgualeIgnorandoMaiuscole(candidato, nomeAttuale)) {
      // On a file system that ignores case the direct move would be a no-op or fail.
      const fs::path passaggio = attuale.string() + ".rinomina-" + EsadecimaleCasuale(6);
      SpostaSenzaSostituire(attuale, passaggio);
      SpostaSenzaSostituire(passaggio, destinazione);
    } else {
      SpostaSenzaSostituire(attuale, destinazione);
    }
  }
  WFolderName::ScriviOriginale(destinazione, nuovoNome);
  const size_t barra = relativo.rfind('/');
  const std::string vecchio(relativo);
  const std::string nuovo = (barra == std::string_view::npos ? std::string() : vecchio.substr(0, barra + 1)) + candidato;
  if (nuovo != vecchio)
    for (auto r : tabella_->Tutti())
      if (SottoCartella(r.Cartella, vecchio)) {
        r.Cartella = nuovo + r.Cartella.substr(vecchio.size());
        tabella_->Scrivi(r);
      }
  cacheCartelle_.clear();
  return nuovo;
}

int WMailStore::EliminaCartella(std::string_view relativo) {
  ControllaRelativo(relativo);
  if (relativo.empty()) throw WArgomentoNonValido("percorso di cartella non valido: l'archivio intero non si elimina");
  std::lock_guard l(lock_);
  std::vector<int32_t> ids;
  for (const auto& r : tabella_->Dove([&](const WMailRecord& x) { return SottoCartella(x.Cartella, relativo); }))
    ids.push_back(r.Id);
  for (int32_t id : ids) {
    tabella_->Elimina(id);
    indice_->Elimina(id);
  }
  const fs::path cartella = PercorsoAssoluto(relativo);
  // A symbolic link anywhere on the way would make the deletion reach outside the archive: the
  // link itself may go (as the last component), never what it points to.
  fs::path passo = radice_;
  bool collegamento = false;
  for (const auto& c : fs::path(std::string(relativo))) {
    passo /= c;
    struct stat st {};
    if (::lstat(passo.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      collegamento = true;
      break;
    }
  }
  if (collegamento) {
    if (passo == cartella && ::unlink(cartella.c_str()) != 0 && errno != ENOENT)
      LanciaErrno(errno, ContestoFile(WPassoFile::Eliminazione, cartella.filename().string()));
  } else {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(cartella, ec))) fs::remove_all(cartella);
  }
  cacheCartelle_.clear();
  return static_cast<int>(ids.size());
}

std::optional<std::string> WMailStore::UltimoErrore() const {
  std::lock_guard l(erroreM_);
  return ultimoErrore_;
}
