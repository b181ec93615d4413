/*
 * Keeps a queue of mail actions in a text file, one action per line with tab-separated fields.
 * AggiungiTutte appends lines, TutteSenzaLock parses them back through DaRiga, and Completate and
 * Rimanda read the whole log and replace it with an edited one. The mutex m_ covers the file and
 * finePulita_. A second mutex, mCorso_, covers the changes under way: Inizia registers one, the
 * Cambio it returns removes it when closed or destroyed, and AttendiCambi waits for those of other
 * threads.
 */
#include "mail/archive/WMailAzioni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFileArchivio.h"

namespace {

// The position is the numeric value of WMailTipoAzione, used as such in both directions, so the
// order must follow the enum. The names are stored in the log: with one changed, lines already
// written under it no longer parse.
constexpr std::array<std::string_view, 6> kNomi = {"AggiungiFlag",      "TogliFlag", "Sposta", "Elimina",
                                                   "AggiungiEtichetta", "TogliEtichetta"};

// Digits only, no sign, no white space, at most `massimo`.
std::optional<uint64_t> Cifre(std::string_view s, uint64_t massimo) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // With the uint32 maximum, 4294967295 passes, while 4294967296 is refused at its last digit.
    if (v > massimo) return std::nullopt;
  }
  return v;
}

std::optional<WMailTipoAzione> LeggiTipo(std::string_view s) {
  for (size_t i = 0; i < kNomi.size(); ++i)
    if (s == kNomi[i]) return static_cast<WMailTipoAzione>(i);
  // A number is accepted even when it names no kind, as an enum parse would.
  std::string_view n = s;
  bool negativo = false;
  if (!n.empty() && (n.front() == '-' || n.front() == '+')) {
    negativo = n.front() == '-';
    n.remove_prefix(1);
  }
  // The negative side reaches one further, to -2147483648. That magnitude does not fit an int32,
  // which is why the sign is applied in 64 bits.
  const auto v = Cifre(n, uint64_t(std::numeric_limits<int32_t>::max()) + (negativo ? 1 : 0));
  if (!v) return std::nullopt;
  return static_cast<WMailTipoAzione>(negativo ? static_cast<int32_t>(-static_cast<int64_t>(*v))
                                               : static_cast<int32_t>(*v));
}

}  // namespace

// A value outside the table becomes its number, which LeggiTipo accepts, so a rewrite of the log
// preserves kinds this code has no name for.
std::string NomeTipoAzione(WMailTipoAzione t) {
  const auto v = static_cast<int32_t>(t);
  if (v >= 0 && v < static_cast<int32_t>(kNomi.size())) return std::string(kNomi[static_cast<size_t>(v)]);
  return std::to_string(v);
}

// Tentativi and NonPrima are left out on purpose: an action stays the same one after a retry, and
// Completate and Rimanda can find its line whatever its retry state.
bool WMailAzione::operator==(const WMailAzione& o) const {
  return std::tie(Tipo, Cartella, Uid, Flag, Destinazione, Id) ==
         std::tie(o.Tipo, o.Cartella, o.Uid, o.Flag, o.Destinazione, o.Id);
}

// The wait in seconds doubles from one minute up to an hour: 60 for the first attempt, 120 for the
// second, 1920 for the sixth. The seventh would give 3840 and is capped at 3600; later ones skip
// the shift, which would grow too large.
int64_t WMailAzione::Attesa(int32_t tentativi) {
  if (tentativi <= 0) return 0;
  constexpr int64_t kOra = 3600;
  return tentativi > 7 ? kOra : std::min<int64_t>(kOra, int64_t{60} << (tentativi - 1));
}

// Returns a changed copy, which Rimanda can then store. With Tentativi 2 and a time of 1000, the
// copy has Tentativi 3 and NonPrima 1240. The count stops at the int32 maximum instead of
// overflowing.
WMailAzione WMailAzione::Rinviata(int64_t adessoUnix) const {
  WMailAzione a = *this;
  a.Tentativi = Tentativi < std::numeric_limits<int32_t>::max() ? Tentativi + 1 : Tentativi;
  a.NonPrima = adessoUnix + Attesa(a.Tentativi);
  return a;
}

// Orders the map keys in Completate and Rimanda, so it must compare the same fields as operator==.
bool WMailAzione::operator<(const WMailAzione& o) const {
  return std::tie(Tipo, Cartella, Uid, Flag, Destinazione, Id) <
         std::tie(o.Tipo, o.Cartella, o.Uid, o.Flag, o.Destinazione, o.Id);
}

// Tabs and line ends would split a field or a record. The backslash is escaped too, or a name
// holding a backslash followed by "t" would come back with a tab.
std::string WMailAzione::Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Consumes each pair in one pass, so an escaped backslash followed by "t" yields those two
// characters and not a tab. A lone backslash at the end is kept, and an unknown pair yields its
// second character.
std::string WMailAzione::Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Writes six fields, or eight once there has been an attempt, without a line end, which the
// callers add. A missing Destinazione still takes an empty field, since DaRiga finds fields by
// position.
std::string WMailAzione::Riga() const {
  std::string r = NomeTipoAzione(Tipo);
  r += '\t';
  r += Escape(Cartella);
  r += '\t';
  r += std::to_string(Uid);
  r += '\t';
  r += std::to_string(static_cast<uint32_t>(Flag));
  r += '\t';
  if (Destinazione) r += Escape(*Destinazione);
  r += '\t';
  r += std::to_string(Id);
  if (Tentativi > 0) {
    r += '\t';
    r += std::to_string(Tentativi);
    r += '\t';
    // A negative time is written as 0 because Cifre accepts no sign, and DaRiga would then drop
    // the attempt count as well.
    r += std::to_string(std::max<int64_t>(0, NonPrima));
  }
  return r;
}

// Splitting on raw tabs comes before unescaping, because a tab inside a name is stored escaped.
// Kind and Uid must parse or the line is rejected; an unreadable Flag or Id becomes 0.
std::optional<WMailAzione> WMailAzione::DaRiga(std::string_view riga) {
  std::vector<std::string_view> campi;
  size_t inizio = 0;
  for (;;) {
    const size_t tab = riga.find('\t', inizio);
    campi.push_back(riga.substr(inizio, tab == std::string_view::npos ? std::string_view::npos : tab - inizio));
    if (tab == std::string_view::npos) break;
    inizio = tab + 1;
  }
  // Id and retry state are optional, so five fields are enough. A line of seven is read without
  // retry state, and fields past the eighth are ignored.
  if (campi.size() < 5) return std::nullopt;
  WMailAzione a;
  const auto tipo = LeggiTipo(campi[0]);
  if (!tipo) return std::nullopt;
  a.Tipo = *tipo;
  const auto uid = Cifre(campi[2], std::numeric_limits<uint32_t>::max());
  if (!uid) return std::nullopt;
  a.Uid = static_cast<uint32_t>(*uid);
  const auto flag = Cifre(campi[3], std::numeric_limits<uint32_t>::max());
  a.Flag = static_cast<WMailFlags>(flag ? static_cast<uint32_t>(*flag) : 0u);
  std::string dest = WUtf16::Ripulisci(Unescape(campi[4]));
  if (!dest.empty()) a.Destinazione = std::move(dest);
  if (campi.size() >= 6) {
    const auto id = Cifre(campi[5], std::numeric_limits<int32_t>::max());
    a.Id = id ? static_cast<int32_t>(*id) : 0;
  }
  if (campi.size() >= 8) {
    // A retry state that does not read is no state: the action is tried as new.
    const auto tentativi = Cifre(campi[6], std::numeric_limits<int32_t>::max());
    const auto nonPrima = Cifre(campi[7], uint64_t(std::numeric_limits<int64_t>::max()));
    if (tentativi && nonPrima && *tentativi > 0) {
      a.Tentativi = static_cast<int32_t>(*tentativi);
      a.NonPrima = static_cast<int64_t>(*nonPrima);
    }
  }
  a.Cartella = WUtf16::Ripulisci(Unescape(campi[1]));
  return a;
}

// The folder is made here because AccodaAlFile does not create it.
WMailAzioni::WMailAzioni(std::filesystem::path percorso) : percorso_(std::move(percorso)) {
  if (percorso_.has_parent_path()) CreaCartellaPrivata(percorso_.parent_path());
}

void WMailAzioni::Aggiungi(const WMailAzione& azione) { AggiungiTutte(std::vector<WMailAzione>{azione}); }

void WMailAzioni::AggiungiTutte(const std::vector<WMailAzione>& azioni) { AggiungiTutte(azioni, true); }

// Makes durable what AggiungiTutte appended with `sincronizza` false.
void WMailAzioni::Sincronizza() {
  std::lock_guard lock(m_);
  SincronizzaFile(percorso_);
}

// Emptying the source's log_ leaves one owner, so the change is closed once however often the
// object is moved.
WMailAzioni::Cambio::Cambio(Cambio&& o) noexcept
    : log_(std::exchange(o.log_, nullptr)), ids_(std::move(o.ids_)), numero_(o.numero_) {}

WMailAzioni::Cambio& WMailAzioni::Cambio::operator=(Cambio&& o) noexcept {
  if (this != &o) {
    // Ends the change held so far before taking the other; the self-assignment test keeps an
    // object from closing its own.
    Chiudi();
    log_ = std::exchange(o.log_, nullptr);
    ids_ = std::move(o.ids_);
    numero_ = o.numero_;
  }
  return *this;
}

WMailAzioni::Cambio::~Cambio() { Chiudi(); }

// Does nothing on an empty or already closed Cambio. Otherwise it reaches into the WMailAzioni
// that issued it, which must therefore outlive it.
void WMailAzioni::Cambio::Chiudi() noexcept {
  if (!log_) return;
  {
    std::lock_guard lock(log_->mCorso_);
    // Erasing through an iterator takes out one entry for the id and not every equal one.
    for (int32_t id : ids_)
      if (auto it = log_->inCorso_.find(id); it != log_->inCorso_.end()) log_->inCorso_.erase(it);
    log_->cambi_.erase(numero_);
  }
  // Comes after the erasures, so that a woken waiter finds the change gone when it checks again.
  log_->finito_.notify_all();
  log_ = nullptr;
  ids_.clear();
}

// The change belongs to the thread that calls this, even if the Cambio is later moved to another
// thread. Numbers come from a counter that goes up with each change, which lets AttendiCambi tell
// old changes from new.
WMailAzioni::Cambio WMailAzioni::Inizia(std::vector<int32_t> ids) {
  Cambio c;
  {
    std::lock_guard lock(mCorso_);
    for (int32_t id : ids) inCorso_.insert(id);
    c.numero_ = ++prossimo_;
    cambi_.emplace(c.numero_, std::this_thread::get_id());
  }
  c.log_ = this;
  c.ids_ = std::move(ids);
  return c;
}

void WMailAzioni::AttendiCambi() {
  std::unique_lock lock(mCorso_);
  // Only those under way now: a change begun after this call reads the records as they are now.
  // The caller's own thread never waits for itself.
  const auto io = std::this_thread::get_id();
  // With changes 4 and 5 open in other threads, just these two are noted; a change 6 begun during
  // the wait does not prolong it.
  std::vector<uint64_t> attesi;
  for (const auto& [numero, filo] : cambi_)
    if (filo != io) attesi.push_back(numero);
  if (attesi.empty()) return;
  ++inAttesa_;
  // The wait releases mCorso_ while asleep; otherwise Chiudi could not remove the changes being
  // waited for.
  finito_.wait(lock, [&] {
    return std::none_of(attesi.begin(), attesi.end(), [&](uint64_t n) { return cambi_.contains(n); });
  });
  --inAttesa_;
}

size_t WMailAzioni::InAttesaDiCambi() {
  std::lock_guard lock(mCorso_);
  return inAttesa_;
}

// Returns a copy, so the caller can go through it without the lock; an id is listed once even if
// it was registered more than once.
std::set<int32_t> WMailAzioni::InCorso() {
  std::lock_guard lock(mCorso_);
  return std::set<int32_t>(inCorso_.begin(), inCorso_.end());
}

void WMailAzioni::AggiungiTutte(const std::vector<WMailAzione>& azioni, bool sincronizza) {
  if (azioni.empty()) return;
  // Runs before m_ is taken, so the callback can itself use this log.
  if (PrimaDiAggiungere) PrimaDiAggiungere();
  // All lines go into one string and one append, so a failed write takes back the whole group and
  // not just its last action.
  std::string riga;
  for (const auto& a : azioni) {
    riga += a.Riga();
    riga += '\n';
  }
  std::lock_guard lock(m_);
  if (!finePulita_) {
    // A line torn by a crash must not swallow the first action appended after it.
    // Non-blocking, and only a plain file: a pipe in the log's place must not hold the append up
    // (the append itself then refuses it).
    const int fd = ::open(percorso_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      char ultimo = '\n';
      // If the file ends in "Spo", appending "Elimina" directly would make an unreadable
      // "SpoElimina". The line end leaves "Spo" as a bad line of its own. A CR counts as an ending
      // because the reader accepts it.
      if (::pread(fd, &ultimo, 1, st.st_size - 1) == 1 && ultimo != '\n' && ultimo != '\r')
        riga.insert(riga.begin(), '\n');
    }
    if (fd >= 0) ::close(fd);
  }
  AccodaAlFile(percorso_, riga, sincronizza);
  // Reached only when the append succeeded; the end is then known to be whole and later appends
  // skip the check.
  finePulita_ = true;
}

std::vector<WMailAzione> WMailAzioni::Tutte() {
  std::lock_guard lock(m_);
  return TutteSenzaLock();
}

// The caller must hold m_. Actions come back in file order, and a missing file counts as an empty
// log. Lines that do not parse are skipped and, if `nonValide` is given, counted unless blank.
std::vector<WMailAzione> WMailAzioni::TutteSenzaLock(int* nonValide) {
  std::vector<WMailAzione> out;
  const auto testo = LeggiFileSeEsiste(percorso_);
  if (!testo) return out;
  std::string_view s = *testo;
  // Left in place, a byte order mark would become part of the first line's kind and make that
  // action unreadable.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  size_t i = 0;
  while (i < s.size()) {
    size_t fine = s.find_first_of("\r\n", i);
    if (fine == std::string_view::npos) fine = s.size();
    if (auto a = WMailAzione::DaRiga(s.substr(i, fine - i)))
      out.push_back(std::move(*a));
    else if (nonValide && fine > i)
      ++*nonValide;
    // Line ends are LF, CR LF or a lone CR.
    i = fine + ((fine + 1 < s.size() && s[fine] == '\r' && s[fine + 1] == '\n') ? 2 : 1);
  }
  return out;
}

// Reading and replacing happen under one lock, so an action appended by another thread cannot fall
// between them and be lost. If the replacement fails, the old log stays.
void WMailAzioni::Completate(const std::vector<WMailAzione>& azioni) {
  std::lock_guard lock(m_);
  std::map<WMailAzione, int> conteggio;
  // Counts instead of a set, because equal actions may be queued more than once. With A, A, B in
  // the log and one A completed, the first A goes and the second stays.
  for (const auto& a : azioni) ++conteggio[a];
  std::string testo;
  int nonValide = 0;
  for (auto& a : TutteSenzaLock(&nonValide)) {
    auto it = conteggio.find(a);
    if (it != conteggio.end() && it->second > 0) {
      --it->second;
      continue;
    }
    testo += a.Riga();
    testo += '\n';
  }
  SostituisciFile(percorso_, testo, true);
  finePulita_ = true;
  // A line no reader understands (damage, a torn append) leaves the file with this rewrite.
  if (nonValide > 0)
    WLog::Log(percorso_.filename().string() + ": " + std::to_string(nonValide) + " righe non valide scartate");
}

// Updates the retry state of lines already in the log without moving them; an action not found
// there is not added.
void WMailAzioni::Rimanda(const std::vector<WMailAzione>& azioni) {
  if (azioni.empty()) return;
  std::lock_guard lock(m_);
  // The pointers refer into `azioni`, which outlives the map. For two equal actions with Tentativi
  // 1 and 3, the first matching line gets 1 and the second 3.
  std::map<WMailAzione, std::deque<const WMailAzione*>> stati;
  for (const auto& a : azioni) stati[a].push_back(&a);
  std::string testo;
  for (auto& a : TutteSenzaLock()) {
    if (auto it = stati.find(a); it != stati.end() && !it->second.empty()) {
      a.Tentativi = it->second.front()->Tentativi;
      a.NonPrima = it->second.front()->NonPrima;
      it->second.pop_front();
    }
    testo += a.Riga();
    testo += '\n';
  }
  SostituisciFile(percorso_, testo, true);
  finePulita_ = true;
}
