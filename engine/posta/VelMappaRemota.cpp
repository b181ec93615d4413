// The message-id and folder-id maps of JMAP and Graph accounts and their files.

#include "engine/posta/VelMappaRemota.h"

#include <charconv>
#include <limits>

#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"

namespace velmapparemota {

// The lines of a text ("\n" ends a line; a last line without its end counts).
template <typename F>
void PerRiga(std::string_view testo, F&& f) {
  // An empty text gives no call at all, and a final "\n" adds no empty line: "a\nb\n" gives "a"
  // and "b".
  size_t inizio = 0;
  while (inizio < testo.size()) {
    size_t fine = testo.find('\n', inizio);
    if (fine == std::string_view::npos) fine = testo.size();
    f(testo.substr(inizio, fine - inizio));
    inizio = fine + 1;
  }
}

// An unsigned 32-bit decimal made of digits only.
std::optional<uint32_t> Numero(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number past 32 bits, such as 4294967296, is refused here rather than wrapped to 0.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace velmapparemota

// Replays the lines in order, with no lock because no other thread can have the object yet. A line
// "7\t" followed by "3\tabc" binds 3 to abc and leaves the next uid at 8. Lines without a tab or a
// valid number are skipped, and cambiata_ stays false.
VelMappaRemota::VelMappaRemota(std::filesystem::path file) : file_(std::move(file)) {
  const std::optional<std::string> testo = WFileAtomico::LeggiByte(file_);
  if (!testo) return;
  velmapparemota::PerRiga(*testo, [this](std::string_view riga) {
    const size_t tab = riga.find('\t');
    if (tab == std::string_view::npos || tab == 0) return;
    const auto uid = velmapparemota::Numero(riga.substr(0, tab));
    if (!uid) return;
    // Done before the id is looked at, so that the counter line, whose id is empty, counts too.
    // The sum is made in 64 bits, as 4294967295 + 1 would wrap to 0 in 32.
    if (*uid >= prossimo_) prossimo_ = uint64_t{*uid} + 1;
    const std::string_view id = riga.substr(tab + 1);
    if (id.empty()) return;
    // A later line overrides an earlier one: drop what the earlier line bound.
    if (auto v = avanti_.find(*uid); v != avanti_.end()) {
      auto r = indietro_.find(v->second);
      if (r != indietro_.end() && r->second == *uid) indietro_.erase(r);
    }
    // If an earlier line gave this id to another uid, that uid loses it; otherwise two uids would
    // lead to one id.
    if (auto r = indietro_.find(std::string(id)); r != indietro_.end() && r->second != *uid) avanti_.erase(r->second);
    avanti_[*uid] = std::string(id);
    indietro_[std::string(id)] = *uid;
  });
}

std::optional<uint32_t> VelMappaRemota::Uid(const std::string& id) const {
  std::lock_guard l(m_);
  auto i = indietro_.find(id);
  if (i == indietro_.end()) return std::nullopt;
  return i->second;
}

std::optional<std::string> VelMappaRemota::Id(uint32_t uid) const {
  if (uid == 0) return std::nullopt;
  std::lock_guard l(m_);
  auto i = avanti_.find(uid);
  if (i == avanti_.end()) return std::nullopt;
  return i->second;
}

bool VelMappaRemota::IdValido(std::string_view id) {
  return !id.empty() && id.find_first_of("\t\r\n") == std::string_view::npos;
}

uint32_t VelMappaRemota::Nuovo(const std::string& id) {
  if (!IdValido(id)) throw WDatiNonValidi("id remoto non valido");
  std::lock_guard l(m_);
  // The lookup and the issue happen under one lock, so two threads asking for the same new id get
  // the same uid.
  if (auto i = indietro_.find(id); i != indietro_.end()) return i->second;
  // The counter has 64 bits so that it can pass the last uid: once 4294967295 is issued it holds
  // 4294967296, and the next unknown id throws instead of starting again from 0.
  if (prossimo_ > std::numeric_limits<uint32_t>::max()) throw WDatiNonValidi("uid esauriti");
  const auto uid = static_cast<uint32_t>(prossimo_++);
  avanti_[uid] = id;
  indietro_[id] = uid;
  cambiata_ = true;
  return uid;
}

void VelMappaRemota::Imposta(uint32_t uid, const std::string& id) {
  if (!IdValido(id)) throw WDatiNonValidi("id remoto non valido");
  std::lock_guard l(m_);
  // Without this, Uid would go on answering with this uid for the id it had before.
  if (auto v = avanti_.find(uid); v != avanti_.end()) indietro_.erase(v->second);
  // The id leaves any other uid it was bound to, so that both tables stay each other's inverse.
  if (auto r = indietro_.find(id); r != indietro_.end() && r->second != uid) avanti_.erase(r->second);
  avanti_[uid] = id;
  indietro_[id] = uid;
  cambiata_ = true;
}

void VelMappaRemota::Togli(uint32_t uid) {
  std::lock_guard l(m_);
  auto v = avanti_.find(uid);
  if (v == avanti_.end()) return;
  // The reverse entry goes first, because erasing v destroys the id used to find it. The counter
  // is not lowered, so Nuovo does not issue the removed uid again.
  indietro_.erase(v->second);
  avanti_.erase(v);
  cambiata_ = true;
}

std::string VelMappaRemota::TestoSottoLock() const {
  // The first line carries the last uid issued and no id. With prossimo_ at 8 and only uid 3 left,
  // the file starts with "7\t" and a reload goes on from 8, not from 4. The caller must hold m_:
  // Salva already does, and a std::mutex cannot be locked twice by one thread.
  std::string t = std::to_string(prossimo_ - 1) + "\t\n";
  for (const auto& [uid, id] : avanti_) {
    t += std::to_string(uid);
    t += '\t';
    t += id;
    t += '\n';
  }
  return t;
}

std::string VelMappaRemota::Testo() const {
  std::lock_guard l(m_);
  return TestoSottoLock();
}

void VelMappaRemota::Salva() {
  std::lock_guard l(m_);
  if (!cambiata_) return;
  std::filesystem::create_directories(file_.parent_path());
  WAtomicFile::ScriviTesto(file_, TestoSottoLock(), true);
  // Cleared only after the write, so a write that throws leaves the map marked and the next Salva
  // tries again.
  cambiata_ = false;
}

uint64_t VelMappaRemota::Prossimo() const {
  std::lock_guard l(m_);
  return prossimo_;
}

void VelMappaRemota::Riserva(uint64_t minimo) {
  std::lock_guard l(m_);
  // The counter only rises: with prossimo_ at 8, a minimum of 5 changes nothing and does not mark
  // the map.
  if (minimo <= prossimo_) return;
  prossimo_ = minimo;
  cambiata_ = true;
}

bool VelMappaRemota::Cambiata() const {
  std::lock_guard l(m_);
  return cambiata_;
}

size_t VelMappaRemota::Dimensione() const {
  std::lock_guard l(m_);
  return avanti_.size();
}

// ---------------------------------------------------------------------------------------------

VelCartelleRemote::VelCartelleRemote(std::filesystem::path file) : file_(std::move(file)) {
  if (auto testo = WFileAtomico::LeggiByte(file_)) Leggi(*testo);
}

// Splits each line into id, path and delta link. A line with fewer than two fields or an empty id
// is skipped, and fields after the third are ignored. An id that comes twice keeps its first place
// but takes the later values, as Imposta replaces in place.
void VelCartelleRemote::Leggi(std::string_view testo) {
  velmapparemota::PerRiga(testo, [this](std::string_view riga) {
    std::vector<std::string_view> campi;
    size_t inizio = 0;
    for (;;) {
      const size_t tab = riga.find('\t', inizio);
      campi.push_back(riga.substr(inizio, tab == std::string_view::npos ? std::string_view::npos : tab - inizio));
      if (tab == std::string_view::npos) break;
      inizio = tab + 1;
    }
    if (campi.size() < 2 || campi[0].empty()) return;
    std::optional<std::string> link;
    // Testo writes a folder without a link with an empty third field, so empty is read back as no
    // link.
    if (campi.size() > 2 && !campi[2].empty()) link = std::string(campi[2]);
    Imposta(std::string(campi[0]), std::string(campi[1]), std::move(link));
  });
}

std::optional<std::string> VelCartelleRemote::Link(const std::string& id) const {
  const Voce* v = Trova(id);
  return v ? v->Link : std::nullopt;
}

// The result points into voci_, so it must not be kept across an Imposta that adds an entry or
// across a Togli.
const VelCartelleRemote::Voce* VelCartelleRemote::Trova(const std::string& id) const {
  for (const auto& [k, v] : voci_)
    if (k == id) return &v;
  return nullptr;
}

std::optional<std::string> VelCartelleRemote::IdDi(std::string_view percorso) const {
  for (const auto& [k, v] : voci_)
    if (v.Percorso == percorso) return k;
  return std::nullopt;
}

// Renames the folder and all below it. From "A/x" to "A/y", "A/x/z" becomes "A/y/z", while "A/xz"
// stays, since the character after the prefix is not "/".
void VelCartelleRemote::Rinomina(std::string_view vecchio, std::string_view nuovo) {
  for (auto& [k, v] : voci_) {
    if (v.Percorso == vecchio)
      v.Percorso = std::string(nuovo);
    else if (v.Percorso.size() > vecchio.size() && v.Percorso.starts_with(vecchio) && v.Percorso[vecchio.size()] == '/')
      v.Percorso = std::string(nuovo) + v.Percorso.substr(vecchio.size());
  }
}

// Replaces the whole entry: a call without a link also drops the link stored before.
void VelCartelleRemote::Imposta(const std::string& id, std::string percorso, std::optional<std::string> link) {
  for (auto& [k, v] : voci_)
    if (k == id) {
      v = Voce{std::move(percorso), std::move(link)};
      return;
    }
  voci_.emplace_back(id, Voce{std::move(percorso), std::move(link)});
}

void VelCartelleRemote::Togli(const std::string& id) {
  std::erase_if(voci_, [&](const auto& p) { return p.first == id; });
}

std::vector<std::string> VelCartelleRemote::Ids() const {
  std::vector<std::string> ids;
  ids.reserve(voci_.size());
  for (const auto& p : voci_) ids.push_back(p.first);
  return ids;
}

std::string VelCartelleRemote::Testo() const {
  std::string t;
  for (const auto& [id, v] : voci_) {
    // A field with a tab or a line end would break the file: such an entry is not kept (it is
    // listed again at the next synchronisation).
    if (!VelMappaRemota::IdValido(id) || v.Percorso.find_first_of("\t\r\n") != std::string::npos) continue;
    std::string link = v.Link.value_or("");
    // Only the link is dropped here; the folder keeps its line with id and path.
    if (link.find_first_of("\t\r\n") != std::string::npos) link.clear();
    t += id + "\t" + v.Percorso + "\t" + link + "\n";
  }
  return t;
}

void VelCartelleRemote::Salva() const {
  std::filesystem::create_directories(file_.parent_path());
  WAtomicFile::ScriviTesto(file_, Testo(), true);
}
