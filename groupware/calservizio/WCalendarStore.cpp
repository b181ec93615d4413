/*
 * Keeps calendars as folders holding a descriptor and one .ics file per series, and serves them
 * parsed. A full read goes through three caches: kept folder listings, parsed series, and file
 * texts that are also saved to disk; stamps and inotify reports decide what is still current.
 * Writes replace whole files and then drop the parsed series and the listing they made stale. A
 * change over several files is first written as a record and then carried out, so an interrupted
 * one can be resumed. `blocco_` guards the caches and the watches; separate mutexes cover
 * descriptors, the record and the saved text cache.
 */
#include "groupware/calservizio/WCalendarStore.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "foundation/app/VelLog.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/schema/VelJson.h"
#include "groupware/calendar/WCalFusi.h"
#include "groupware/calendar/WICal.h"
#include "mail/archive/WBinario.h"
#include "mail/archive/WFolderName.h"

namespace fs = std::filesystem;

namespace wcalendarstore {

constexpr const char* kProdid = "-//Orvesi Ingegneria//Velastro//IT";

// Ordinal comparison ignoring ASCII case.
int ConfrontaNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = WAscii::Maiuscola(a[i]), y = WAscii::Maiuscola(b[i]);
    // Compared as unsigned bytes, so non-ASCII bytes sort after ASCII whether or not char is
    // signed on the platform.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  // With a common beginning the shorter one comes first: "Casa" before "Casa2".
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool FinisceCon(std::string_view s, std::string_view fine) {
  // The length test must come first: with a shorter `s` the subtraction would wrap and substr
  // would throw.
  return s.size() >= fine.size() && s.substr(s.size() - fine.size()) == fine;
}

}  // namespace wcalendarstore

WCalendarStore::WCalendarStore(fs::path cartella, const WOrologio& orologio)
    : cartella_(std::move(cartella)), orologio_(orologio) {
  WCreaCartelle(cartella_, 0700);
  {
    // A change that cannot be finished now (a folder that refuses writes, a full disk) does not
    // keep the calendars closed: its record stays for the next change or the next start.
    std::lock_guard lk(bloccoModifica_);
    try {
      // Runs before the constructor returns, so that a change interrupted in an earlier run is
      // finished before a caller can read the files.
      CompletaModifica();
    } catch (const std::exception& e) {
      VelLog::Info(std::string("calendario: modifica in corso non completata (") + e.what() + ")");
    }
  }
  // Non-blocking, because LeggiCambi reads until nothing is left while its caller holds `blocco_`.
  // Without a descriptor Osserva gives null, no listing is kept, and Serie reads the folders entry
  // by entry at each call.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) VelLog::Info("calendario: nessun avviso dei cambi nelle cartelle (" + std::string(std::strerror(errno)) + ")");
}

WCalendarStore::~WCalendarStore() {
  if (inotify_ >= 0) ::close(inotify_);
}

// Drains the waiting inotify reports, drops the listings of the folders they name and raises those
// folders' change counts. The caller must hold `blocco_`, since this alters elenchi_, osservate_
// and perWd_.
void WCalendarStore::LeggiCambi() {
  if (inotify_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more reported. Any other failure: no listing can be trusted any longer.
      if (n < 0 && errno != EAGAIN) {
        // Raising the counts matters as much as clearing the listings: a scan now reading a folder
        // compares the count at its end and then does not keep what it read.
        for (auto& [id, o] : osservate_) ++o.Cambi;
        elenchi_.clear();
      }
      return;
    }
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
      // Records vary in length, as a name of `len` bytes follows the fixed part. The step is taken
      // before any `continue` below, otherwise the loop would stay on the same record.
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Reports were lost: every folder is listed again.
        for (auto& [id, o] : osservate_) ++o.Cambi;
        elenchi_.clear();
        continue;
      }
      auto it = perWd_.find(ev->wd);
      // A report can still arrive for a watch already given up, such as the IN_IGNORED that
      // follows inotify_rm_watch; it has no entry left and is passed over.
      if (it == perWd_.end()) continue;
      const std::string id = it->second;
      elenchi_.erase(id);
      auto o = osservate_.find(id);
      if (o != osservate_.end()) ++o->second.Cambi;
      // The folder went (removed, moved away): the watch is gone with it, and set again if a folder
      // of that name comes back.
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // With IN_IGNORED the kernel has already dropped the watch. A folder moved away still has
        // it and would go on reporting under its old id, so it is removed here.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, ev->wd);
        perWd_.erase(it);
        // The entry goes only if it still names this watch; one set anew under the same id stays.
        if (o != osservate_.end() && o->second.Wd == ev->wd) osservate_.erase(o);
      }
    }
  }
}

// Makes sure the folder is watched and gives its entry, or null when it cannot be, in which case
// the listing is not kept. Call it with `blocco_` held and copy what is needed from the entry
// before releasing, as a later report may erase it.
WCalendarStore::Osservata* WCalendarStore::Osserva(const std::string& id, const fs::path& cartella) {
  if (inotify_ < 0) return nullptr;
  // Asked at every listing: a folder already watched gives its watch again, one made anew under the
  // same name (removed and created again, replaced) a new one.
  const int wd = ::inotify_add_watch(inotify_, cartella.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return nullptr;
  auto it = osservate_.find(id);
  if (it != osservate_.end() && it->second.Wd == wd) return &it->second;
  if (it != osservate_.end()) {
    // The old watch is removed only while it still stands for this id; it may since have been
    // taken over by a folder of another name.
    if (auto w = perWd_.find(it->second.Wd); w != perWd_.end() && w->second == id) {
      ::inotify_rm_watch(inotify_, it->second.Wd);
      perWd_.erase(w);
    }
    osservate_.erase(it);
  }
  // The same folder under another name (moved): the watch is the same, and now stands for this one.
  if (auto vecchio = perWd_.find(wd); vecchio != perWd_.end() && vecchio->second != id) {
    osservate_.erase(vecchio->second);
    elenchi_.erase(vecchio->second);
  }
  // The count starts again from 0. That is enough, as Serie takes its starting value from this
  // entry after the call and compares it with the same entry.
  perWd_[wd] = id;
  return &osservate_.insert_or_assign(id, Osservata{wd, 0}).first->second;
}

// Folds time, inode and size into one number, so a file replaced by another with the same time
// still gets, in practice, a different stamp. It is meant for equality only, not for telling older
// from newer. The stamps are also saved in the text cache file, so a change to this formula makes
// the saved texts miss once and be read again.
int64_t WCalendarStore::Timbro(const struct stat& st) {
  uint64_t h = static_cast<uint64_t>(WTempo::DaTimespec(st.st_mtim));
  h ^= (static_cast<uint64_t>(st.st_ino) + 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL;
  h ^= static_cast<uint64_t>(st.st_size) * 0x94D049BB133111EBULL;
  return static_cast<int64_t>(h);
}

// The plain modification time in ticks. It is not interchangeable with TimbroFile, whose value
// also mixes in inode and size and is the one the caches compare.
std::optional<int64_t> WCalendarStore::TempoFile(const fs::path& percorso) {
  struct stat st {};
  if (::stat(percorso.c_str(), &st) != 0) return std::nullopt;
  return WTempo::DaTimespec(st.st_mtim);
}

std::optional<int64_t> WCalendarStore::TimbroFile(const fs::path& percorso) {
  struct stat st {};
  if (::stat(percorso.c_str(), &st) != 0) return std::nullopt;
  return Timbro(st);
}

// A descriptor that is missing, damaged or the literal null does not hide the calendar: it appears
// with the default values and a name taken from the folder.
std::shared_ptr<const WCalCalendario> WCalendarStore::LeggiDescrittore(const fs::path& cartella) const {
  std::optional<WCalCalendario> letto;
  try {
    if (auto testo = WFileAtomico::LeggiTesto(cartella / NomeDescrittore)) letto = WCalJson::Leggi(*testo);
  } catch (const std::exception&) {
    letto.reset();
  }
  auto c = std::make_shared<WCalCalendario>();
  const std::string id = cartella.filename().string();
  if (letto) {
    *c = std::move(*letto);
  } else {
    c->Nome = WFolderName::LeggiOriginale(cartella).value_or(WFolderName::FromFs(id));
  }
  // Set last, because the assignment above overwrites the whole object and a descriptor read from
  // JSON has an empty Id.
  c->Id = id;
  return c;
}

std::vector<std::shared_ptr<const WCalCalendario>> WCalendarStore::Calendari() const {
  std::vector<fs::path> cartelle;
  for (const auto& voce : fs::directory_iterator(cartella_)) {
    std::error_code ec;
    // Asked with an error code, so an entry that vanishes during the walk is skipped instead of
    // ending the listing.
    if (voce.is_directory(ec)) cartelle.push_back(voce.path());
  }
  // The directory gives its entries in no set order. Sorting makes the result repeatable, and
  // Serie relies on that when it compares the list of ids with the one of its last full scan.
  std::stable_sort(cartelle.begin(), cartelle.end(), [](const fs::path& a, const fs::path& b) {
    return wcalendarstore::ConfrontaNoCase(a.native(), b.native()) < 0;
  });
  std::vector<std::shared_ptr<const WCalCalendario>> r;
  r.reserve(cartelle.size());
  for (const auto& c : cartelle) r.push_back(LeggiDescrittore(c));
  return r;
}

std::shared_ptr<const WCalCalendario> WCalendarStore::Calendario(std::string_view id) const {
  // The id becomes one path component below the store. An empty one, dots or a slash would name
  // the store itself or a place outside the calendar folders.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) return nullptr;
  const fs::path cartella = cartella_ / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(cartella, ec)) return nullptr;
  return LeggiDescrittore(cartella);
}

// Gives the mutex for one calendar's descriptor, made at first use. It is shared so that the
// caller can lock it after `blocco_` has been released here; do not call this with `blocco_` held,
// as that mutex is not recursive.
std::shared_ptr<std::mutex> WCalendarStore::BloccoCalendario(std::string_view id) const {
  std::lock_guard lk(blocco_);
  auto it = blocchiCalendario_.find(id);
  if (it == blocchiCalendario_.end())
    it = blocchiCalendario_.emplace(std::string(id), std::make_shared<std::mutex>()).first;
  return it->second;
}

std::shared_ptr<const WCalCalendario> WCalendarStore::CreaCalendario(std::string_view nome, std::string_view colore,
                                                                     WCalTipo tipo, std::optional<std::string> url) {
  auto c = std::make_shared<WCalCalendario>();
  {
    // Held from the choice of the name to the creation of the folder, so that two callers asking
    // for the same name cannot settle on the same id.
    std::lock_guard lk(blocco_);
    const std::string base = WFolderName::ToFs(nome.empty() ? std::string_view("Calendario") : nome);
    std::string id = base;
    std::error_code ec;
    // With the base "Casa" taken, "Casa%!2" is tried, then "Casa%!3", until a name is free.
    for (int n = 2; fs::exists(cartella_ / id, ec) || ec; ++n) id = base + "%!" + std::to_string(n);
    WCreaCartelle(cartella_ / id, 0700);
    c->Id = id;
  }
  c->Nome = std::string(nome);
  c->Colore = std::string(colore);
  c->Tipo = tipo;
  c->Url = std::move(url);
  c->SoloLettura = tipo == WCalTipo::Abbonamento;
  // Called after the block above has released `blocco_`, since it takes that mutex again through
  // BloccoCalendario.
  SalvaCalendario(*c);
  return c;
}

// Writes the descriptor whole, so a caller starting from an old snapshot undoes what others
// changed since. For a change of single fields use Modifica, which reads and writes under one
// lock. The caches need no notice: Serie reads the descriptor again at each scan, and one that
// differs becomes a new object that no kept listing matches.
void WCalendarStore::SalvaCalendario(const WCalCalendario& c) {
  auto b = BloccoCalendario(c.Id);
  std::lock_guard lk(*b);
  WAtomicFile::ScriviTesto(cartella_ / c.Id / NomeDescrittore, WCalJson::Scrivi(c), true);
}

// False means there is no such calendar; true is also the answer when `cambia` declines and
// nothing is written. `cambia` runs with the calendar's mutex held, so it must not call Modifica
// or SalvaCalendario for the same id.
bool WCalendarStore::Modifica(std::string_view id, const std::function<bool(WCalCalendario&)>& cambia) {
  auto b = BloccoCalendario(id);
  std::lock_guard lk(*b);
  auto attuale = Calendario(id);
  if (!attuale) return false;
  WCalCalendario c = *attuale;
  if (!cambia(c)) return true;
  // Put back so that a callback that altered Id cannot send the write to another folder.
  c.Id = attuale->Id;
  WAtomicFile::ScriviTesto(cartella_ / c.Id / NomeDescrittore, WCalJson::Scrivi(c), true);
  return true;
}

void WCalendarStore::EliminaCalendario(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) return;
  const fs::path cartella = cartella_ / std::string(id);
  std::lock_guard lk(blocco_);
  std::error_code ec;
  if (fs::exists(cartella, ec)) fs::remove_all(cartella);
  // The slash at the end keeps neighbours apart: removing "Casa" must not drop the series of
  // "Casa2".
  const std::string prefisso = cartella.string() + "/";
  // The cached texts are left alone here; the next full scan sees that the set of calendars
  // changed and drops them.
  std::erase_if(serieLette_, [&](const auto& voce) { return voce.first.starts_with(prefisso); });
  descrittoriNoti_.erase(std::string(id));
  elenchi_.erase(std::string(id));
}

// The file name comes from the UID alone, so saving a series again under the same UID replaces its
// file.
fs::path WCalendarStore::FileEvento(std::string_view idCalendario, std::string_view uid) const {
  return cartella_ / std::string(idCalendario) / (WFolderName::ToFs(uid) + ".ics");
}

// Folder and file name, such as "Casa/abc.ics". It is the key of the text cache and the path in
// the change record, and must match the `rel` built in Serie, or DimenticaTesti would drop texts
// still in use.
std::string WCalendarStore::Relativo(const fs::path& percorso) const {
  return percorso.parent_path().filename().string() + "/" + percorso.filename().string();
}

// Reads one calendar, or all of them without an id. Folders with a valid kept listing are answered
// from memory, the others entry by entry through Leggi. Only the full form clears out old listings
// and texts, as a scan of one calendar cannot tell what became of the rest.
std::vector<std::shared_ptr<const WCalSerie>> WCalendarStore::Serie(const std::optional<std::string>& idCalendario) {
  CaricaTesti();
  std::vector<std::shared_ptr<const WCalSerie>> r;
  const bool tutto = !idCalendario;
  // Whether the text cache may hold files gone since the last full scan: only a folder listed anew
  // or a calendar gone can tell.
  bool elencate = false;
  std::vector<std::string> calendari, visti, dallElenco;
  for (auto c : Calendari()) {
    if (idCalendario && c->Id != *idCalendario) continue;
    if (tutto) calendari.push_back(c->Id);
    {
      // An unchanged descriptor is the same object as at the last scan, so cached series are handed
      // out as they are, without a copy.
      std::lock_guard lk(blocco_);
      auto& noto = descrittoriNoti_[c->Id];
      // The listing check below compares `c` by pointer. Without giving back the earlier object
      // for an equal descriptor, no kept listing would ever match.
      if (noto && *noto == *c)
        c = noto;
      else
        noto = c;
    }
    const fs::path dir = cartella_ / c->Id;
    // Taken before the listing, so a change of the folder after this point leaves a time that
    // differs from the one stored with the listing.
    struct stat sd {};
    if (::stat(dir.c_str(), &sd) != 0) {
      const int e = errno;
      // A calendar removed since the listing simply has nothing left to read.
      if (e == ENOENT) continue;
      throw fs::filesystem_error("enumerazione del calendario", dir, std::error_code(e, std::generic_category()));
    }
    std::optional<uint64_t> cambiPrima;  // the folder's changes reported before the listing
    {
      std::lock_guard lk(blocco_);
      // Needed before the lookup: a file rewritten in place does not alter its folder's time, so
      // only the report can show that the listing is stale.
      LeggiCambi();
      auto it = elenchi_.find(c->Id);
      // Device and inode tell a folder made anew under the same name from the old one, and the
      // time shows entries added or removed. On a match not a single file is opened or asked for
      // its time.
      if (it != elenchi_.end() && it->second.Calendario == c && it->second.Dispositivo == sd.st_dev &&
          it->second.Inode == sd.st_ino && it->second.Secondi == sd.st_mtim.tv_sec &&
          it->second.Nanosecondi == sd.st_mtim.tv_nsec) {
        r.insert(r.end(), it->second.Serie.begin(), it->second.Serie.end());
        if (tutto) dallElenco.push_back(c->Id);
        continue;
      }
      // The watch is set and its count noted before the first entry is read, so that changes
      // during the listing show up in the comparison at the end.
      if (const Osservata* o = Osserva(c->Id, dir)) cambiPrima = o->Cambi;
    }
    elencate = true;
    ElencoCartella elenco;
    elenco.Dispositivo = sd.st_dev;
    elenco.Inode = sd.st_ino;
    elenco.Secondi = sd.st_mtim.tv_sec;
    elenco.Nanosecondi = sd.st_mtim.tv_nsec;
    elenco.Calendario = c;
    bool completo = true;
    // The folder is read entry by entry, each file's time asked relative to the open folder (a
    // check over thousands of series pays no path walk per file).
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) {
      const int e = errno;
      if (e == ENOENT) continue;
      throw fs::filesystem_error("enumerazione del calendario", dir, std::error_code(e, std::generic_category()));
    }
    const int fd = ::dirfd(d.get());
    while (const dirent* voce = ::readdir(d.get())) {
      const std::string_view nome = voce->d_name;
      // The descriptor and anything else without this ending are passed over.
      if (!wcalendarstore::FinisceCon(nome, ".ics")) continue;
      struct stat st {};
      if (::fstatat(fd, voce->d_name, &st, 0) != 0) {
        completo = false;
        continue;
      }
      const int64_t tempo = Timbro(st);
      std::string rel = c->Id + "/" + std::string(nome);
      // Noted before the file is read, so one that cannot be read this time does not lose its
      // cached text.
      if (tutto) visti.push_back(rel);
      elenco.File.push_back(std::move(rel));
      bool letto = true;
      auto s = Leggi(c, dir / nome, tempo, letto);
      // A file that could not be read this time (gone, unreadable) is tried again at the next scan.
      if (!letto) completo = false;
      // Null with `letto` still true is a file without any event with a UID. It counts as read and
      // does not keep the listing from being stored.
      if (s) {
        r.push_back(s);
        elenco.Serie.push_back(std::move(s));
      }
    }
    std::lock_guard lk(blocco_);
    ++elenchiCartelle_;
    // Kept only when the folder was watched through the whole listing and nothing changed meanwhile.
    LeggiCambi();
    const auto o = osservate_.find(c->Id);
    // If the count was 3 at the start and a report came in during the listing, it is now 4 and the
    // listing is thrown away; the series already gathered are still returned. Without a watch
    // `cambiPrima` is empty and nothing is kept.
    if (completo && cambiPrima && o != osservate_.end() && o->second.Cambi == *cambiPrima)
      elenchi_.insert_or_assign(c->Id, std::move(elenco));
    else
      elenchi_.erase(c->Id);
  }
  if (tutto) {
    bool dimentica = false;
    {
      std::lock_guard lk(blocco_);
      std::erase_if(elenchi_, [&](const auto& voce) {
        return std::find(calendari.begin(), calendari.end(), voce.first) == calendari.end();
      });
      // A calendar that is gone leaves no folder to list, so the changed set of ids is what starts
      // the clean-up of its texts.
      if (calendari != calendariVisti_) {
        elencate = true;
        calendariVisti_ = calendari;
      }
      if (elencate) {
        // The files of the folders not listed are those of their kept listing; one dropped meanwhile
        // leaves the text cache as it is this time.
        dimentica = true;
        for (const auto& id : dallElenco) {
          auto it = elenchi_.find(id);
          if (it == elenchi_.end()) {
            dimentica = false;
            break;
          }
          visti.insert(visti.end(), it->second.File.begin(), it->second.File.end());
        }
      }
    }
    // Outside the block above, because DimenticaTesti takes `blocco_` itself. It needs the
    // complete set of files, as each text not named in it is dropped.
    if (dimentica) DimenticaTesti(std::unordered_set<std::string>(visti.begin(), visti.end()));
  }
  SalvaTestiSeCambiati();
  return r;
}

// Goes straight to the file named after the UID, without listing the folder. The descriptor is
// read anew, so a series cached with another descriptor object comes back as a copy carrying this
// one.
std::shared_ptr<const WCalSerie> WCalendarStore::Serie(std::string_view idCalendario, std::string_view uid) {
  if (uid.empty()) return nullptr;
  auto c = Calendario(idCalendario);
  if (!c) return nullptr;
  const fs::path p = FileEvento(idCalendario, uid);
  std::error_code ec;
  if (!fs::exists(p, ec)) return nullptr;
  return Leggi(c, p);
}

std::shared_ptr<const WCalSerie> WCalendarStore::Leggi(const std::shared_ptr<const WCalCalendario>& c,
                                                       const fs::path& percorso) {
  // Taken before the text is read: if the file changes in between, the result is cached under the
  // old stamp and the next call reads it again.
  auto tempo = TimbroFile(percorso);
  if (!tempo) return nullptr;
  return Leggi(c, percorso, *tempo);
}

std::shared_ptr<const WCalSerie> WCalendarStore::Leggi(const std::shared_ptr<const WCalCalendario>& c,
                                                       const fs::path& percorso, int64_t tempo) {
  bool letto = true;
  return Leggi(c, percorso, tempo, letto);
}

// Gives the parsed series, from the cache while the stamp is the same. Null has two meanings, told
// apart by `letto`: left true, the file holds no event with a UID, and that is remembered; set to
// false, reading or parsing failed, nothing is cached and the next call tries again. The parse
// runs without `blocco_`, so two threads may parse the same file and the later result stays in the
// cache.
std::shared_ptr<const WCalSerie> WCalendarStore::Leggi(const std::shared_ptr<const WCalCalendario>& c,
                                                       const fs::path& percorso, int64_t tempo, bool& letto) {
  const std::string chiave = percorso.string();
  {
    std::lock_guard lk(blocco_);
    auto it = serieLette_.find(chiave);
    if (it != serieLette_.end() && it->second.second == tempo) {
      if (!it->second.first) return nullptr;
      if (it->second.first->Calendario == c) return it->second.first;
      // Shares the events and zones with the cached series and swaps the descriptor alone. The
      // cached object has already been handed out and must not be altered.
      auto copia = std::make_shared<WCalSerie>(*it->second.first);
      copia->Calendario = c;
      return copia;
    }
  }
  try {
    const std::string testo = Testo(percorso, tempo);
    std::shared_ptr<WCalSerie> serie;
    if (auto cal = Vcalendar(WICal::Analizza(testo))) {
      auto eventi = EventiConUid(*cal);
      if (!eventi.empty()) {
        serie = std::make_shared<WCalSerie>();
        serie->Calendario = c;
        serie->Uid = eventi.front().Uid;
        for (auto& e : eventi) {
          // The test comes before the move on the next line, which takes the event's content away.
          if (e.Uid != serie->Uid) serie->UidMultipli = true;
          serie->Eventi.push_back(std::make_shared<const WCalEvento>(std::move(e)));
        }
        serie->FusiBase = std::make_shared<const WCalFusi>(WCalFusi::Da(*cal));
        for (const auto& z : cal->FigliDi("VTIMEZONE")) serie->FusiDefiniti.push_back(z);
        std::string_view fine(testo);
        // Line ends and blanks after the last line do not count as damage: "END:VCALENDAR\r\n" is
        // complete, while a text ending in "END:VEV" is marked as cut short.
        while (!fine.empty() && (fine.back() == '\r' || fine.back() == '\n' || fine.back() == ' ' || fine.back() == '\t'))
          fine.remove_suffix(1);
        constexpr std::string_view kFine = "END:VCALENDAR";
        serie->Troncata = fine.size() < kFine.size() || wcalendarstore::ConfrontaNoCase(fine.substr(fine.size() - kFine.size()), kFine) != 0;
      }
    }
    std::lock_guard lk(blocco_);
    ++analisi_;
    serieLette_[chiave] = {serie, tempo};
    return serie;
  } catch (const std::exception&) {
    letto = false;
    return nullptr;
  }
}

// The text from the cache if its stamp matches, otherwise from the file. Leggi, which calls this,
// turns an exception from here into `letto` = false.
std::string WCalendarStore::Testo(const fs::path& percorso, int64_t tempo) {
  const std::string chiave = Relativo(percorso);
  bool caricata;
  {
    std::lock_guard lk(blocco_);
    caricata = cacheTesti_.has_value();
    if (caricata) {
      auto it = cacheTesti_->find(chiave);
      if (it != cacheTesti_->end() && it->second.second == tempo) return it->second.first;
    }
  }
  auto testo = WFileAtomico::LeggiTesto(percorso);
  if (!testo) throw WNonTrovato("file del calendario sparito: " + percorso.string());
  std::lock_guard lk(blocco_);
  ++lettureFile_;
  // Looked at again because the lock was released during the read. Before CaricaTesti has run
  // there is no map, and the text is returned without being kept.
  if (cacheTesti_) {
    (*cacheTesti_)[chiave] = {*testo, tempo};
    testiCambiati_ = true;
  }
  return std::move(*testo);
}

std::optional<WCalendarStore::MappaTesti> WCalendarStore::LetturaTesti::Leggi(std::string_view byte) {
  WLettoreBinario r(byte);
  if (r.U32() != MagiaCache || !r.Ok()) return std::nullopt;
  const int32_t n = r.I32();
  // Each record needs at least two length bytes and the time: a count beyond what the bytes left
  // can hold is damage, never an allocation.
  if (!r.Ok() || n < 0 || static_cast<uint64_t>(n) > r.Restanti() / 10) return std::nullopt;
  MappaTesti m;
  m.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const std::string_view percorso = r.Stringa();
    const int64_t tempo = r.I64();
    const std::string_view testo = r.Stringa();
    // One record cut short discards the whole cache; the texts are then read from the .ics files
    // again.
    if (!r.Ok()) return std::nullopt;
    m[std::string(percorso)] = {std::string(testo), tempo};
  }
  return m;
}

std::string WCalendarStore::ScritturaTesti::Scrivi(
    const std::vector<std::pair<std::string, std::pair<std::string, int64_t>>>& voci) {
  size_t totale = 8;
  // Eight bytes for the stamp and ten for the two length prefixes. This is just the size to
  // reserve; a wrong sum would cost a reallocation, not the result.
  for (const auto& v : voci) totale += v.first.size() + v.second.first.size() + 18;
  std::string out;
  out.reserve(totale);
  WBinario::U32(out, MagiaCache);
  WBinario::I32(out, static_cast<int32_t>(voci.size()));
  for (const auto& [percorso, valore] : voci) {
    // The order in the file is path, stamp, text, as LetturaTesti::Leggi expects it, although the
    // pair in memory holds the text first.
    WBinario::Stringa(out, percorso);
    WBinario::I64(out, valore.second);
    WBinario::Stringa(out, valore.first);
  }
  return out;
}

// Loads the saved texts once. A missing or damaged file gives an empty map, which still counts as
// loaded.
void WCalendarStore::CaricaTesti() {
  {
    std::lock_guard lk(blocco_);
    if (cacheTesti_) return;
  }
  MappaTesti nuova;
  try {
    if (auto byte = WFileAtomico::LeggiByte(cartella_ / NomeCache))
      if (auto letta = LetturaTesti::Leggi(*byte)) nuova = std::move(*letta);
  } catch (const std::exception&) {
    nuova.clear();
  }
  std::lock_guard lk(blocco_);
  // Checked again because the file was read without the lock: if another thread loaded first, its
  // map may already hold newer texts and must stay.
  if (!cacheTesti_) cacheTesti_ = std::move(nuova);
}

void WCalendarStore::DimenticaTesti(const std::unordered_set<std::string>& visti) {
  std::lock_guard lk(blocco_);
  if (!cacheTesti_) return;
  const size_t prima = cacheTesti_->size();
  std::erase_if(*cacheTesti_, [&](const auto& voce) { return !visti.contains(voce.first); });
  // Marked only when something was dropped, so that a scan without changes does not rewrite the
  // cache file.
  if (cacheTesti_->size() != prima) testiCambiati_ = true;
}

void WCalendarStore::SalvaTestiSeCambiati() {
  // Held from the snapshot to the end of the write, so that an older snapshot cannot land over a
  // newer one. Lock order is this mutex first, then `blocco_`.
  std::lock_guard scrittura(bloccoScrittura_);
  std::vector<std::pair<std::string, std::pair<std::string, int64_t>>> istantanea;
  {
    std::lock_guard lk(blocco_);
    if (!cacheTesti_ || !testiCambiati_) return;
    // Cleared together with taking the snapshot: a text added during the write sets it again and
    // is saved next time.
    testiCambiati_ = false;
    istantanea.assign(cacheTesti_->begin(), cacheTesti_->end());
  }
  try {
    // Written without asking for a sync, as its content can be rebuilt from the .ics files.
    WAtomicFile::ScriviByte(cartella_ / NomeCache, ScritturaTesti::Scrivi(istantanea), false);
  } catch (const std::exception&) {
    std::lock_guard lk(blocco_);
    // The snapshot was not saved, so the mark returns and the next scan tries again.
    testiCambiati_ = true;
  }
}

// To be called after a file was written or removed, without `blocco_` held. The cached text may
// stay: its stamp no longer fits a new file, and a full scan drops that of a removed one.
void WCalendarStore::Dimentica(const fs::path& percorso) {
  std::lock_guard lk(blocco_);
  serieLette_.erase(percorso.string());
  // The folder's stamp changed with the write; its listing goes too, whatever the clock says.
  elenchi_.erase(percorso.parent_path().filename().string());
}

// The first VCALENDAR at the top level, or null; a second one in the same text is not looked at.
std::shared_ptr<WICalComponente> WCalendarStore::Vcalendar(const std::vector<std::shared_ptr<WICalComponente>>& radici) {
  for (const auto& r : radici)
    if (r && r->Nome == "VCALENDAR") return r;
  return nullptr;
}

std::vector<WCalEvento> WCalendarStore::EventiConUid(const WICalComponente& vcalendar) {
  std::vector<WCalEvento> r;
  for (const auto& ev : vcalendar.FigliDi("VEVENT")) {
    WCalEvento e = WCalEvento::DaComponente(ev);
    // The UID names the file and groups the events, so an event without one has no place in the
    // store.
    if (!e.Uid.empty()) r.push_back(std::move(e));
  }
  return r;
}

void WCalendarStore::SalvaSerie(std::string_view idCalendario, std::vector<WCalEvento> eventi,
                                const std::vector<std::shared_ptr<const WICalComponente>>& fusi) {
  SalvaSerie(idCalendario, std::move(eventi), fusi, true);
}

// Flushes the whole file system that holds the folder, which lets many series written with
// `sincronizza` false be made durable in one call.
void WCalendarStore::Sincronizza(std::string_view idCalendario) {
  const fs::path cartella = cartella_ / std::string(idCalendario);
  const int fd = ::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("sincronizzazione del calendario", cartella, std::error_code(errno, std::generic_category()));
  const int r = ::syncfs(fd);
  // Saved at once, since close may change errno before the error is reported.
  const int err = errno;
  ::close(fd);
  if (r != 0) throw fs::filesystem_error("sincronizzazione del calendario", cartella, std::error_code(err, std::generic_category()));
}

// Builds the path and full text of a series without touching the disk, so SalvaInsieme can prepare
// all its parts before the first write. Gives none for an empty list and throws when an event's
// UID differs from the first one's.
std::optional<std::pair<fs::path, std::string>> WCalendarStore::TestoSerie(
    std::string_view idCalendario, std::vector<WCalEvento> eventi,
    const std::vector<std::shared_ptr<const WICalComponente>>& fusi) const {
  if (eventi.empty()) return std::nullopt;
  for (const auto& e : eventi)
    if (!e.Uid.empty() && !eventi.front().Uid.empty() && e.Uid != eventi.front().Uid)
      throw WArgomentoNonValido("una serie non può contenere eventi con UID diversi");
  const int64_t adesso = orologio_.UtcTicks();
  // Done ahead of the loop below because the next line dereferences the first event's component
  // and reads from it the UID that all the events will carry.
  WCalEvento::ScriviComponente(eventi.front(), adesso);
  const std::string uid = WCalEvento::Testo(*eventi.front().Componente, "UID").value_or(eventi.front().Uid);

  WICalComponente cal("VCALENDAR");
  cal.Imposta("VERSION", "2.0");
  cal.ImpostaTesto("PRODID", wcalendarstore::kProdid);

  std::set<std::string, WCalConfrontoNoCase> usati;
  int64_t primo = INT64_MAX;
  auto usa = [&](const std::optional<WCalTempo>& t) {
    // UTC and date-only values refer to no zone, so they ask for no definition. `primo` ends up as
    // the earliest wall time among the zoned ones and is handed to WCalFusi::Definizione.
    if (t && t->Tzid && !t->Utc && !t->SoloData) {
      usati.insert(*t->Tzid);
      primo = std::min(primo, t->Muro);
    }
  };
  for (const auto& e : eventi) {
    usa(e.Inizio);
    usa(e.Fine);
    usa(e.IdRicorrenza);
  }
  for (const auto& z : fusi) {
    if (!z) continue;
    auto tzid = WCalEvento::Testo(*z, "TZID");
    // erase gives 1 only while the zone is still wanted, so unused definitions are left out and
    // one passed twice is written once. What remains in `usati` has no definition from the caller.
    // The const is cast away just to build the tree that is serialized below; the shared zone must
    // not be changed through it.
    if (tzid && usati.erase(*tzid)) cal.Figli.push_back(std::const_pointer_cast<WICalComponente>(z));
  }
  // Every TZID written has its definition in the object: a zone without one is written from the
  // system's (the zone it is read in without a definition).
  for (const auto& tzid : usati) {
    if (auto z = WCalFusi::Definizione(tzid, primo)) cal.Figli.push_back(std::move(z));
    else VelLog::Info("calendario: fuso " + tzid + " senza definizione");
  }
  for (auto& e : eventi) {
    e.Uid = uid;
    cal.Figli.push_back(WCalEvento::ScriviComponente(e, adesso));
  }
  return std::pair{FileEvento(idCalendario, uid), WICal::Scrivi(cal)};
}

void WCalendarStore::SalvaSerie(std::string_view idCalendario, std::vector<WCalEvento> eventi,
                                const std::vector<std::shared_ptr<const WICalComponente>>& fusi, bool sincronizza) {
  auto scritto = TestoSerie(idCalendario, std::move(eventi), fusi);
  if (!scritto) return;
  const auto& [percorso, testo] = *scritto;
  std::optional<std::string> sulDisco;
  try {
    sulDisco = WFileAtomico::LeggiTesto(percorso);
  } catch (const std::exception&) {
    sulDisco.reset();
  }
  // The same text is not written again, so the file keeps its stamp and the caches stay valid. A
  // file that cannot be read counts as different and is written over.
  if (sulDisco && *sulDisco == testo) return;
  WAtomicFile::ScriviTesto(percorso, testo, sincronizza);
  Dimentica(percorso);
}

void WCalendarStore::EliminaSerie(std::string_view idCalendario, std::string_view uid) {
  const fs::path percorso = FileEvento(idCalendario, uid);
  std::error_code ec;
  fs::remove(percorso, ec);
  // A file already gone is the wanted result, not a failure.
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("eliminazione dell'evento", percorso, ec);
  Dimentica(percorso);
}

std::string WCalendarStore::RegistroModifica::Scrivi(const std::vector<Voce>& voci) {
  std::string out;
  WBinario::U32(out, MagiaModifica);
  WBinario::I32(out, static_cast<int32_t>(voci.size()));
  for (const auto& [relativo, testo] : voci) {
    WBinario::Stringa(out, relativo);
    // The flag keeps a removal (0) apart from a file to be written with empty text (1), which
    // would otherwise look alike.
    WBinario::U8(out, testo ? 1 : 0);
    WBinario::Stringa(out, testo ? std::string_view(*testo) : std::string_view());
  }
  // The hash covers all the bytes before it; it is computed before U64 appends to the same string.
  WBinario::U64(out, WBinario::Hash64(out));
  return out;
}

std::optional<std::vector<WCalendarStore::RegistroModifica::Voce>> WCalendarStore::RegistroModifica::Leggi(
    std::string_view byte) {
  // Sixteen bytes is a record without entries: four for the mark, four for the count, eight for
  // the hash. The size is tested first so that the hash position cannot fall before the start.
  if (byte.size() < 16 || WBinario::LeggiU64(byte.data() + byte.size() - 8) != WBinario::Hash64(byte.substr(0, byte.size() - 8)))
    return std::nullopt;
  WLettoreBinario r(byte.substr(0, byte.size() - 8));
  if (r.U32() != MagiaModifica) return std::nullopt;
  const int32_t n = r.I32();
  // An entry takes at least three bytes, two lengths and the flag: with 30 bytes left, a count
  // above 10 is refused.
  if (!r.Ok() || n < 0 || static_cast<uint64_t>(n) > r.Restanti() / 3) return std::nullopt;
  std::vector<Voce> voci;
  for (int32_t i = 0; i < n; ++i) {
    const std::string relativo(r.Stringa());
    const bool scritto = r.U8() != 0;
    const std::string_view testo = r.Stringa();
    if (!r.Ok()) return std::nullopt;
    const fs::path p(relativo);
    const auto barra = relativo.find('/');
    // Just "folder/file.ics" with a single slash is accepted: "Casa/a.ics" passes, while "a.ics",
    // "/a.ics", "Casa/b/a.ics" and "../a.ics" do not. These paths get written and removed below
    // the store, so one that does not fit rejects the whole record.
    if (barra == std::string::npos || barra == 0 || relativo.find('/', barra + 1) != std::string::npos ||
        p.filename() == ".." || p.filename() == "." || p.parent_path() == ".." || p.parent_path() == "." ||
        !wcalendarstore::FinisceCon(relativo, ".ics") || relativo.find('\0') != std::string::npos)
      return std::nullopt;
    voci.emplace_back(relativo, scritto ? std::optional<std::string>(std::string(testo)) : std::nullopt);
  }
  if (r.Restanti() != 0) return std::nullopt;
  return voci;
}

namespace wcalendarstore {
namespace {

// Makes removals and renames in a folder durable, which syncing a file alone does not ensure. It
// is a best effort: failures are not reported to the caller.
void SincronizzaCartella(const fs::path& cartella) {
  const int fd = ::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace
}  // namespace wcalendarstore

// Applies changes to several series as one. All the texts are built first, so an exception from
// TestoSerie leaves disk and record untouched. A part without events stands for the removal of its
// Uid.
void WCalendarStore::SalvaInsieme(std::vector<ParteModifica> parti) {
  std::vector<RegistroModifica::Voce> voci;
  for (auto& parte : parti) {
    if (parte.Eventi.empty()) {
      voci.emplace_back(Relativo(FileEvento(parte.Calendario, parte.Uid)), std::nullopt);
      continue;
    }
    if (auto scritto = TestoSerie(parte.Calendario, std::move(parte.Eventi), parte.Fusi))
      voci.emplace_back(Relativo(scritto->first), std::move(scritto->second));
  }
  if (voci.empty()) return;
  std::lock_guard lk(bloccoModifica_);
  // A change an earlier failure (a full disk) left half made is finished before its record is
  // replaced by this one's.
  CompletaModifica();
  // Synced to disk before the first file changes. From here on the change goes forward, not back:
  // if the next call throws, the record stays and the rest is done at the next change or start.
  WAtomicFile::ScriviByte(cartella_ / NomeModifica, RegistroModifica::Scrivi(voci), true);
  CompletaModifica();
}

// Carries out the recorded change from its first entry, however far an earlier run got. This works
// because repeating a step does no harm: the same text is written again, and a missing file counts
// as removed. The caller must hold `bloccoModifica_`.
void WCalendarStore::CompletaModifica() {
  const fs::path registro = cartella_ / NomeModifica;
  // A record that cannot be read now (an I/O error) is never written over: the failure propagates.
  const std::optional<std::string> byte = WFileAtomico::LeggiByte(registro);
  if (!byte) return;
  auto voci = RegistroModifica::Leggi(*byte);
  if (!voci) {
    // Damaged by the disk: kept aside, the files stay as they are.
    const fs::path guasta = cartella_ / (std::string(NomeModifica) + ".guasta");
    VelLog::Info("calendario: modifica in corso danneggiata, messa da parte in " + guasta.filename().string());
    // Moving the damaged record away frees its name. If that fails the exception stops
    // SalvaInsieme before it writes a new record over it.
    if (::rename(registro.c_str(), guasta.c_str()) != 0)
      throw fs::filesystem_error("modifica del calendario", registro, std::error_code(errno, std::generic_category()));
    return;
  }
  std::set<fs::path> cartelle;
  for (const auto& [relativo, testo] : *voci) {
    const fs::path percorso = cartella_ / relativo;
    if (testo) {
      std::error_code ec;
      if (!fs::is_directory(percorso.parent_path(), ec)) continue;  // the calendar went meanwhile
      WAtomicFile::ScriviTesto(percorso, *testo, true);
    } else {
      std::error_code ec;
      fs::remove(percorso, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("eliminazione dell'evento", percorso, ec);
      cartelle.insert(percorso.parent_path());
    }
    Dimentica(percorso);
  }
  // Removals must be durable before the record goes. Otherwise a power loss could bring a removed
  // file back with nothing left to remove it again.
  for (const auto& c : cartelle) wcalendarstore::SincronizzaCartella(c);
  // The record is deleted last: as long as it exists, the change counts as unfinished.
  if (::unlink(registro.c_str()) != 0 && errno != ENOENT)
    throw fs::filesystem_error("modifica del calendario", registro, std::error_code(errno, std::generic_category()));
  wcalendarstore::SincronizzaCartella(cartella_);
}

// Makes the folder hold exactly the series of `testo` and gives their number. A text without a
// VCALENDAR gives 0 and changes nothing, whereas a VCALENDAR without events with a UID leads to
// the removal of the folder's .ics files.
int WCalendarStore::Sostituisci(std::string_view idCalendario, std::string_view testo) {
  auto cal = Vcalendar(WICal::Analizza(testo));
  if (!cal) return 0;
  // Keeps the UIDs in order of first appearance, which the unordered map does not.
  std::vector<std::string> ordine;
  std::unordered_map<std::string, std::vector<WCalEvento>> gruppi;
  for (auto& e : EventiConUid(*cal)) {
    // Events of one UID need not be adjacent: a master, another series and then an override still
    // end up in two groups. The UID is used here and on the next line before the event is moved
    // away.
    auto [it, nuovo] = gruppi.try_emplace(e.Uid);
    if (nuovo) ordine.push_back(e.Uid);
    it->second.push_back(std::move(e));
  }
  std::vector<std::shared_ptr<const WICalComponente>> fusi;
  for (const auto& z : cal->FigliDi("VTIMEZONE")) fusi.push_back(z);
  std::unordered_set<std::string> scritti;
  for (const auto& uid : ordine) {
    // Each series gets the full list of zones; TestoSerie keeps those it uses.
    SalvaSerie(idCalendario, std::move(gruppi[uid]), fusi);
    scritti.insert(FileEvento(idCalendario, uid).filename().string());
  }
  const fs::path cartella = cartella_ / std::string(idCalendario);
  // Collected first and removed afterwards, so the folder does not change under the iterator.
  // Removal comes after all the writes, so a failed write leaves the old files in place.
  std::vector<fs::path> daTogliere;
  for (const auto& voce : fs::directory_iterator(cartella)) {
    const std::string nome = voce.path().filename().string();
    if (wcalendarstore::FinisceCon(nome, ".ics") && !scritti.contains(nome)) daTogliere.push_back(voce.path());
  }
  for (const auto& p : daTogliere) {
    fs::remove(p);
    Dimentica(p);
  }
  return static_cast<int>(ordine.size());
}

// Counts completed parses, including files that gave no series; answers from the caches and failed
// reads are not counted. The lock is needed because scans on other threads raise the number.
uint64_t WCalendarStore::Analisi() const noexcept {
  std::lock_guard lk(blocco_);
  return analisi_;
}

// Counts texts read from the .ics files by Testo, not those found in the text cache.
uint64_t WCalendarStore::LettureFile() const noexcept {
  std::lock_guard lk(blocco_);
  return lettureFile_;
}

// Counts folders read entry by entry in Serie; one answered from its kept listing does not add to
// it.
uint64_t WCalendarStore::ElenchiCartelle() const noexcept {
  std::lock_guard lk(blocco_);
  return elenchiCartelle_;
}
