#pragma once
// The calendar store: a folder with one sub-folder per calendar (its descriptor ".wcal" and one
// ".ics" file per event series) and, at the root, ".testi.cache", the texts of every series file
// with their stamps (modification time, inode, size), so that a start-up reads one file instead of
// thousands.
//
// Two caches sit one over the other: parsed series by path and stamp (a broken file
// is remembered as none, so it is parsed once per change), and the texts by relative path. Every
// write or removal of a series file drops its parsed entry.
//
// Over them, each calendar folder's series as its last listing found them: while the kernel reports
// no change inside the folder (inotify: a file added, removed, renamed, written or touched) and the
// folder's stamp (device, inode, last change) stays the same, the folder is neither listed nor its
// files asked for their times. The watch is set before the listing and a change reported while it
// runs drops it, so no change goes unseen; without a watch (none left, or inotify refused) every
// scan lists every folder.
//
// Series and descriptors are handed out as immutable snapshots. Descriptor changes that must not
// lose a concurrent change (pending marks, remote bookkeeping) go through Modifica, which reads,
// changes and writes one descriptor under that calendar's own lock.
//
// Every operation is synchronous and may be called from any thread. Files are read and parsed
// outside the store's lock; series and descriptor files are replaced atomically with a flush.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "groupware/calservizio/WCalCalendario.h"

class WCalendarStore {
 public:
  static constexpr const char* NomeDescrittore = ".wcal";
  static constexpr const char* NomeCache = ".testi.cache";
  static constexpr uint32_t MagiaCache = 0x54434157u;  // "WACT" read as a little-endian integer
  // At the root while a change of several series files is being made (SalvaInsieme).
  static constexpr const char* NomeModifica = ".modifica.in-corso";
  static constexpr uint32_t MagiaModifica = 0x4D434157u;  // "WACM" read as a little-endian integer

  // Takes the full path of the root folder and creates it (0700) when missing, and completes a
  // change of several series files that a killed process left half made. `orologio` gives the
  // DTSTAMP of written events and must outlive the store.
  explicit WCalendarStore(std::filesystem::path cartella, const WOrologio& orologio = WOrologio::Sistema());

  ~WCalendarStore();
  WCalendarStore(const WCalendarStore&) = delete;
  WCalendarStore& operator=(const WCalendarStore&) = delete;

  const std::filesystem::path& Cartella() const noexcept { return cartella_; }

  // One descriptor per calendar folder, folders ordered by path ignoring ASCII case (ties in
  // enumeration order). A missing or unreadable descriptor gives the defaults, named after the
  // folder. Read fresh on every call.
  std::vector<std::shared_ptr<const WCalCalendario>> Calendari() const;
  // The descriptor of one calendar, or none when its folder does not exist.
  std::shared_ptr<const WCalCalendario> Calendario(std::string_view id) const;
  // A new calendar folder named after the display name ("Calendario" when empty; "%!2", "%!3", ...
  // appended on a clash) with its descriptor; `SoloLettura` is set for a subscription.
  std::shared_ptr<const WCalCalendario> CreaCalendario(std::string_view nome, std::string_view colore, WCalTipo tipo,
                                                       std::optional<std::string> url);
  // Writes the whole descriptor (under the calendar's lock). Prefer Modifica for a change that must
  // keep what another thread wrote meanwhile.
  void SalvaCalendario(const WCalCalendario& c);
  // Reads the descriptor, lets `cambia` change it and writes it back, all under the calendar's
  // lock; `cambia` returns false to write nothing. False when the calendar does not exist.
  bool Modifica(std::string_view id, const std::function<bool(WCalCalendario&)>& cambia);
  // Deletes the calendar's folder with everything in it and forgets its series.
  void EliminaCalendario(std::string_view id);

  // The full path of a series file (the UID escaped as a file name, bounded in length). Throws
  // WArgomentoNonValido for an empty UID.
  std::filesystem::path FileEvento(std::string_view idCalendario, std::string_view uid) const;

  // Every series of one calendar, or of every calendar (id none), in calendar order, then in
  // directory order. Loads, refreshes and saves the text cache.
  std::vector<std::shared_ptr<const WCalSerie>> Serie(const std::optional<std::string>& idCalendario = std::nullopt);
  // One series, or none.
  std::shared_ptr<const WCalSerie> Serie(std::string_view idCalendario, std::string_view uid);
  // The series of a file, or none (file vanished, unreadable, no event with a UID).
  std::shared_ptr<const WCalSerie> Leggi(const std::shared_ptr<const WCalCalendario>& c,
                                         const std::filesystem::path& percorso);
  std::shared_ptr<const WCalSerie> Leggi(const std::shared_ptr<const WCalCalendario>& c,
                                         const std::filesystem::path& percorso, int64_t tempo);

  // Writes the events as one series file: the first event's UID (a new one when empty) is given to
  // every event, the zones used by the events are written first (a zone used without a definition
  // in `fusi` gets the system's, so every TZID written has its VTIMEZONE). Nothing happens for no events, or
  // when the file already holds exactly this text. Throws WArgomentoNonValido when the events carry
  // different UIDs.
  void SalvaSerie(std::string_view idCalendario, std::vector<WCalEvento> eventi,
                  const std::vector<std::shared_ptr<const WICalComponente>>& fusi);
  // As above; with `sincronizza` false the file is not flushed on its own, and the caller makes a
  // batch of writes durable with Sincronizza before it records them elsewhere.
  void SalvaSerie(std::string_view idCalendario, std::vector<WCalEvento> eventi,
                  const std::vector<std::shared_ptr<const WICalComponente>>& fusi, bool sincronizza);
  // Flushes to disk every file written in the calendar's folder (one filesystem sync).
  void Sincronizza(std::string_view idCalendario);
  void EliminaSerie(std::string_view idCalendario, std::string_view uid);

  // One series file of a change made of several: its new events (none: the file is removed).
  struct ParteModifica {
    std::string Calendario;
    std::string Uid;
    std::vector<WCalEvento> Eventi;
    std::vector<std::shared_ptr<const WICalComponente>> Fusi;
  };
  // Writes or removes several series files as one change (a series cut in two, a series moved to
  // another calendar): the new contents are first recorded, flushed, in NomeModifica, then put in
  // place, then the record goes. A process killed on the way leaves the record, and the next store
  // opened on the folder puts every file of it in place: the files end all old or all new. A
  // write that fails (a full disk) throws and leaves the record, and the next change, or the next
  // start, completes it first.
  void SalvaInsieme(std::vector<ParteModifica> parti);

  // Replaces the whole content of a calendar with the series of an iCalendar text; the number of
  // UIDs written. A text without VCALENDAR changes nothing and gives 0.
  int Sostituisci(std::string_view idCalendario, std::string_view testo);

  // The text of a series file (from the text cache when its time matches).
  std::string Testo(const std::filesystem::path& percorso, int64_t tempo);
  void CaricaTesti();
  void SalvaTestiSeCambiati();

  // A series file's stamp for the caches: its modification time mixed with its inode and size, so
  // that a file replaced whole (a new inode) or changed in size within one step of the file system's
  // clock is not taken for the one read before (two saves of a series in quick succession).
  static int64_t Timbro(const struct stat& st);
  static std::optional<int64_t> TimbroFile(const std::filesystem::path& percorso);
  // The modification time of a file in ticks (UTC), or none when it cannot be read.
  static std::optional<int64_t> TempoFile(const std::filesystem::path& percorso);
  // The first top-level VCALENDAR (exact name), or null.
  static std::shared_ptr<WICalComponente> Vcalendar(const std::vector<std::shared_ptr<WICalComponente>>& radici);
  static std::vector<WCalEvento> EventiConUid(const WICalComponente& vcalendar);

  // The text cache's file format.
  using MappaTesti = std::unordered_map<std::string, std::pair<std::string, int64_t>>;
  struct ScritturaTesti {
    static std::string Scrivi(const std::vector<std::pair<std::string, std::pair<std::string, int64_t>>>& voci);
  };
  struct LetturaTesti {
    // The records of a cache file's bytes; none for a foreign magic or a damaged file (every length
    // and count is checked against the bytes left).
    [[nodiscard]] static std::optional<MappaTesti> Leggi(std::string_view byte);
  };

  // The format of NomeModifica: each file's path under the root ("calendar/file.ics") and its new
  // text, none when it is removed.
  struct RegistroModifica {
    using Voce = std::pair<std::string, std::optional<std::string>>;
    static std::string Scrivi(const std::vector<Voce>& voci);
    // The files of a record, or none when it is damaged (a foreign magic, a length beyond the
    // bytes, a sum that does not match, a path that leaves its calendar folder or names no series).
    [[nodiscard]] static std::optional<std::vector<Voce>> Leggi(std::string_view byte);
  };

  // Counters for tests and measurements: series files parsed, texts read from series files,
  // calendar folders listed.
  uint64_t Analisi() const noexcept;
  uint64_t LettureFile() const noexcept;
  uint64_t ElenchiCartelle() const noexcept;

 private:
  // One calendar folder's listing (see above). `File` names the series files as the text cache
  // does ("calendar/file.ics").
  struct ElencoCartella {
    uint64_t Dispositivo = 0;
    uint64_t Inode = 0;
    int64_t Secondi = 0;
    int64_t Nanosecondi = 0;
    std::shared_ptr<const WCalCalendario> Calendario;
    std::vector<std::shared_ptr<const WCalSerie>> Serie;
    std::vector<std::string> File;
  };

  // A calendar folder under watch: its watch descriptor and the changes reported so far.
  struct Osservata {
    int Wd = -1;
    uint64_t Cambi = 0;
  };

  std::shared_ptr<const WCalCalendario> LeggiDescrittore(const std::filesystem::path& cartella) const;
  // The path and text of the series file the events make (see SalvaSerie); none for no events.
  std::optional<std::pair<std::filesystem::path, std::string>> TestoSerie(
      std::string_view idCalendario, std::vector<WCalEvento> eventi,
      const std::vector<std::shared_ptr<const WICalComponente>>& fusi) const;
  // Puts in place the files of a change recorded in NomeModifica, then removes the record.
  void CompletaModifica();
  // Under blocco_: takes the kernel's reports and drops the listings of the folders they name.
  void LeggiCambi();
  // Under blocco_: the watch of a calendar's folder (set when missing), or none.
  Osservata* Osserva(const std::string& id, const std::filesystem::path& cartella);
  std::shared_ptr<const WCalSerie> Leggi(const std::shared_ptr<const WCalCalendario>& c,
                                         const std::filesystem::path& percorso, int64_t tempo, bool& letto);
  std::shared_ptr<std::mutex> BloccoCalendario(std::string_view id) const;
  std::string Relativo(const std::filesystem::path& percorso) const;
  void Dimentica(const std::filesystem::path& percorso);
  void DimenticaTesti(const std::unordered_set<std::string>& visti);

  std::filesystem::path cartella_;
  const WOrologio& orologio_;
  mutable std::mutex blocco_;
  std::mutex bloccoScrittura_;
  std::mutex bloccoModifica_;  // one change of several files at a time
  std::unordered_map<std::string, std::pair<std::shared_ptr<const WCalSerie>, int64_t>> serieLette_;
  std::map<std::string, std::shared_ptr<const WCalCalendario>> descrittoriNoti_;
  std::map<std::string, ElencoCartella, std::less<>> elenchi_;
  std::vector<std::string> calendariVisti_;  // the calendars of the last full scan
  int inotify_ = -1;
  std::map<std::string, Osservata, std::less<>> osservate_;
  std::unordered_map<int, std::string> perWd_;
  std::optional<MappaTesti> cacheTesti_;
  bool testiCambiati_ = false;
  mutable std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> blocchiCalendario_;
  uint64_t analisi_ = 0;
  uint64_t lettureFile_ = 0;
  uint64_t elenchiCartelle_ = 0;
};
