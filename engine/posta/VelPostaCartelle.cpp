// Engine family: folders (the contract is in the header). This file: the folder information cache,
// the folder tree and the message rows of the main window, and the folder commands (create, rename,
// delete: on the server first, then in the archive).

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/locid.h>

#include <algorithm>
#include <limits>
#include <set>

#include "engine/posta/VelPostaCartelle.h"

#include "engine/posta/IVelViciniCartelle.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WFusoLocale.h"
#include "foundation/base/WIcuI18n.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

namespace velpostacartelle_detail {

using Conteggi = std::map<std::string, std::pair<int32_t, int32_t>>;  // path → (total, unread)

// Folder levels deeper than this are not shown (the archive never makes them; a hand-made tree
// must not exhaust the stack).
constexpr int kProfonditaMassima = 128;

// Sorts siblings: "INBOX" (ignoring case) first, then by display name in the culture's order
// ignoring case; stable.
void Ordina(std::vector<VelCartellaVista>& figli) {
  // The collator is optional: when the ICU functions are missing or the locale cannot be opened,
  // coll stays null and the comparison falls back to names in ASCII lower case.
  const WIcuI18n* i18n = WIcuI18n::Funzioni();
  UErrorCode e = U_ZERO_ERROR;
  std::unique_ptr<UCollator, WIcuChiudiCollatore> coll(i18n ? i18n->ColApri(icu::Locale::getDefault().getName(), &e) : nullptr);
  if (U_FAILURE(e)) coll.reset();
  // Secondary strength ignores case but still tells accents apart: "Posta" and "posta" are equal,
  // "citta" and "città" are not.
  if (coll) i18n->ColForza(coll.get(), UCOL_SECONDARY);
  auto minore = [&](const VelCartellaVista& a, const VelCartellaVista& b) {
    const bool ia = WAscii::Uguali(a.Nome, "INBOX"), ib = WAscii::Uguali(b.Nome, "INBOX");
    // Two names that are both INBOX must compare as equal, hence the false on the next line: a
    // comparator that put each before the other would break the strict ordering the sort requires.
    if (ia != ib) return ia;
    if (ia) return false;
    if (!coll) return WAscii::Minuscolo(a.Nome) < WAscii::Minuscolo(b.Nome);
    UErrorCode ec = U_ZERO_ERROR;
    return i18n->ColConfrontaUtf8(coll.get(), a.Nome.data(), static_cast<int32_t>(a.Nome.size()), b.Nome.data(),
                                 static_cast<int32_t>(b.Nome.size()), &ec) == UCOL_LESS;
  };
  std::stable_sort(figli.begin(), figli.end(), minore);
}

// Fills riga.Figli with the whole subtree, depth first. With voci (account trees) each folder is
// also listed there, a parent before its children, and Uscita is left for Cartelle to set from the
// special folder map; without voci (local trees) the folder's own use decides Uscita at once.
void Figli(VelPostaCartelle& cartelle, VelCartellaVista& riga, const std::filesystem::path& cartella, const std::string& percorso,
           const Conteggi& conteggi, const WMailStore::CartelleNote& note, std::vector<VelVoceCartella>* voci,
           int profondita) {
  // The callers start at 1, so levels 1 to 128 are listed and the call for level 129 returns with
  // no children.
  if (profondita > kProfonditaMassima) return;
  std::vector<std::filesystem::path> sotto;
  if (auto noti = note.Sottocartelle(cartella, percorso)) {
    // Unchanged since the last reconciliation: its subfolders are those it found, and its files
    // are not listed.
    for (const auto& nome : *noti)
      if (!nome.starts_with('.')) sotto.push_back(cartella / nome);
  } else if (DIR* d = ::opendir(cartella.c_str())) {
    // The folder's entries by their type as the directory gives it: a folder of 100,000 messages
    // is read without a path (or a stat) made for each of its files.
    while (const dirent* e = ::readdir(d)) {
      // Skips hidden entries and also "." and "..", which would otherwise send the recursion back
      // into the same folder or its parent.
      if (e->d_name[0] == '.') continue;
      bool dir = e->d_type == DT_DIR;
      // Some file systems do not report the entry type; only then is a stat paid for. Its flag 0
      // follows links, in keeping with the link case below.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      // A link to a folder counts as one, as is_directory() follows it.
      if (e->d_type == DT_LNK) {
        std::error_code e2;
        dir = std::filesystem::is_directory(cartella / e->d_name, e2);
      }
      if (dir) sotto.push_back(cartella / e->d_name);
    }
    ::closedir(d);
  }
  for (const auto& dir : sotto) {
    VelCartellaVista figlio;
    figlio.Percorso = percorso + "/" + dir.filename().string();
    // Only folders that hold records are in the map; for the others the row keeps its initial
    // counts.
    if (auto c = conteggi.find(figlio.Percorso); c != conteggi.end()) {
      figlio.Totale = c->second.first;
      figlio.NonLette = c->second.second;
    }
    auto info = cartelle.InfoNodo(dir);
    figlio.Nome = info.Nome;
    // The account or local root is left out of the full name: below it come "Lavoro", then
    // "Lavoro/2024".
    figlio.NomeCompleto = riga.Radice ? info.Nome : riga.NomeCompleto + "/" + info.Nome;
    if (!voci) figlio.Uscita = VelPostaCartelle::UsoDiUscita(info.Uso);
    if (voci) voci->push_back(VelVoceCartella{figlio.Percorso, info.Uso, info.Nome});
    // The recursion works on figlio while it is still a local; the row is moved into its parent
    // only once its own subtree is complete and sorted.
    Figli(cartelle, figlio, dir, figlio.Percorso, conteggi, note, voci, profondita + 1);
    riga.Figli.push_back(std::move(figlio));
  }
  Ordina(riga.Figli);
}

// Goes down only into children whose path contains the one sought, so one branch is walked instead
// of the whole tree. The result points into the tree and lasts only as long as those rows stay in
// place; null when no row has the path.
VelCartellaVista* TrovaRiga(VelCartellaVista& riga, const std::string& percorso) {
  if (riga.Percorso == percorso) return &riga;
  for (auto& f : riga.Figli)
    if (VelDentro(percorso, f.Percorso))
      if (auto* r = TrovaRiga(f, percorso)) return r;
  return nullptr;
}

// The server names below a local folder (its own and its subfolders'), deepest first.
std::vector<std::string> NomiServerSotto(const std::filesystem::path& cartella) {
  // Folders without a server name in their state add nothing to the list: the server is not asked
  // about them.
  std::vector<std::string> nomi;
  if (auto n = WImapSync::InfoCartella(cartella).Nome; n && !n->empty()) nomi.push_back(*n);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    if (auto n = WImapSync::InfoCartella(it->path()).Nome; n && !n->empty()) nomi.push_back(*n);
  }
  // Length is enough to put children before parents, because a subfolder's server name is its
  // parent's name plus more: "A/B" (3) comes before "A" (1). Equal lengths are ordered by name,
  // which makes the order repeatable.
  std::sort(nomi.begin(), nomi.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  return nomi;
}

// After a server rename: every state file below the renamed folder whose server name begins with
// the old name gets the new one, so that the next pass and the queued actions find the folder.
void RinominaStati(const std::filesystem::path& cartella, const std::string& vecchio, const std::string& nuovo,
                   const std::string& delimitatore) {
  // The folders are collected before any state file is written, so that the directory walk does
  // not run over files being changed under it.
  std::vector<std::filesystem::path> dirs{cartella};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) dirs.push_back(it->path());
  }
  for (const auto& d : dirs) {
    const auto file = d / WImapSync::NomeFileStato;
    auto s = WImapSync::LeggiStato(file);
    if (!s.Nome) continue;
    // The delimiter is part of the prefix test. Renaming "A/B" to "A/C" turns "A/B/D" into
    // "A/C/D", while a sibling "A/Bx" does not match and keeps its name.
    std::string nome;
    if (*s.Nome == vecchio)
      nome = nuovo;
    else if (s.Nome->starts_with(vecchio + delimitatore))
      nome = nuovo + s.Nome->substr(vecchio.size());
    else
      continue;
    // Only the name changes; use, delimiter, validity and last value go back as they were read.
    WImapSync::ScriviStato(file, nome, s.Uso, s.Delimitatore, s.Validita, s.Ultimo);
  }
}

// The last-write ticks of a folder's ".wmailimap", or a fixed value when it is missing.
int64_t TickStato(const std::filesystem::path& cartella) {
  // A missing state file also needs a value that compares equal from call to call, so that such
  // folders are cached too; once the file appears its time differs and the entry is read again.
  std::error_code ec;
  auto t = std::filesystem::last_write_time(cartella / WImapSync::NomeFileStato, ec);
  if (ec) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t.time_since_epoch().count());
}

}  // namespace velpostacartelle_detail

VelPostaCartelle::VelPostaCartelle(Nucleo nucleo, IVelViciniCartelle& vicini) : n_(nucleo), vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// The folder information cache

VelInfoCartellaNodo VelPostaCartelle::InfoNodo(const std::filesystem::path& cartella) {
  // The time is taken before the contents are read. If the state file changes in between, the
  // entry is stored under the older time and the next call finds a mismatch and reads again; taken
  // afterwards, it could mark old contents as current.
  const int64_t tick = velpostacartelle_detail::TickStato(cartella);
  const std::string chiave = cartella.string();
  {
    // The lock covers only the map, never the disk reads. Two threads may therefore read the same
    // folder at once; each stores its result and the later one stays.
    std::lock_guard lk(infoM_);
    auto it = info_.find(chiave);
    if (it != info_.end() && it->second.Tick == tick) return it->second.Info;
  }
  VelInfoCartellaNodo info;
  // The recorded original name comes first; without it the name is decoded from the one on disk.
  auto originale = WFolderName::LeggiOriginale(cartella);
  info.Nome = originale ? *originale : WFolderName::FromFs(cartella.filename().string());
  info.Uso = WImapSync::InfoCartella(cartella).Uso;
  std::lock_guard lk(infoM_);
  info_[chiave] = InfoMemo{info, tick};
  return info;
}

// ---------------------------------------------------------------------------------------------
// Rows

std::string VelCartellaVista::ToString() const {
  return NonLette > 0 ? Nome + " (" + std::to_string(NonLette) + ")" : Nome;
}

// Looks at direct children only and returns 0 when none is called INBOX, in any case. Cartelle
// uses it as the account row's unread number, so unread mail in other folders does not show there.
int32_t VelPostaCartelle::NonLetteInArrivo(const VelCartellaVista& riga) {
  for (const auto& f : riga.Figli)
    if (WAscii::Uguali(f.Nome, "INBOX")) return f.NonLette;
  return 0;
}

bool VelPostaCartelle::UsoDiUscita(const std::optional<std::string>& uso) {
  return uso && (WAscii::Uguali(*uso, "\\Sent") || WAscii::Uguali(*uso, "\\Drafts"));
}

// Builds the tree in three steps: message counts per folder, one root per account in the order the
// accounts are given, then the archive's remaining top folders as local roots sorted by name.
std::vector<VelCartellaVista> VelPostaCartelle::Cartelle() {
  using namespace velpostacartelle_detail;
  Conteggi conteggi;
  // One pass over the table's columns, counting by folder number; no record is decoded.
  {
    // Both vectors are indexed by the table's folder number and grow as higher numbers turn up,
    // which spares a map lookup by name for each record.
    std::vector<std::pair<int32_t, int32_t>> perNumero;
    std::vector<std::string> nomi;
    n_.Archivio.Tabella().PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) {
      if (c.Cartella >= perNumero.size()) {
        perNumero.resize(c.Cartella + 1);
        nomi.resize(c.Cartella + 1);
      }
      auto& n = perNumero[c.Cartella];
      // The name is copied only at a folder's first record. Numbers that no record uses keep a
      // count of 0 and an empty name, and the loop below leaves them out.
      if (n.first++ == 0) nomi[c.Cartella] = cartella;
      if (!HaFlag(c.Flag, WMailFlags::Letto)) ++n.second;
    });
    for (size_t i = 0; i < perNumero.size(); ++i)
      if (perNumero[i].first > 0) conteggi[nomi[i]] = perNumero[i];
  }
  const WMailStore::CartelleNote note = n_.Archivio.LeggiCartelleNote();
  std::vector<VelCartellaVista> albero;
  std::set<std::string> radici;  // lower case
  std::error_code ec;
  for (const auto& a : vicini_.Account()) {
    const std::string radice = WFolderName::ToFs(a->Indirizzo);
    // Kept in lower case so that a directory that differs from an account's root only in case is
    // not listed a second time among the local folders.
    radici.insert(WAscii::Minuscolo(radice));
    VelCartellaVista riga;
    riga.Nome = a->Descrizione();
    if (!a->Attivo) riga.Nome += " (" + WTranslate::T("Disattivato", "disattivato") + ")";
    riga.Percorso = radice;
    riga.Radice = true;
    riga.IdAccount = a->Id;
    const auto dir = n_.Archivio.PercorsoAssoluto(radice);
    std::vector<VelVoceCartella> voci;
    // An account with no directory yet still gets its row, just without children.
    if (std::filesystem::is_directory(dir, ec)) Figli(*this, riga, dir, radice, conteggi, note, &voci, 1);
    // Must follow Figli: the map is worked out from the voci collected there, and the rows to mark
    // have to exist.
    for (const auto& [uso, cartella] : vicini_.MappaSpeciali(radice, voci))
      if (UsoDiUscita(uso))
        if (auto* r = TrovaRiga(riga, cartella)) r->Uscita = true;
    riga.NonLette = NonLetteInArrivo(riga);
    riga.Problema = vicini_.Problema(a->Id);
    albero.push_back(std::move(riga));
  }
  std::vector<std::filesystem::path> locali;
  for (std::filesystem::directory_iterator it(n_.Archivio.Radice(), ec), fine; !ec && it != fine; it.increment(ec)) {
    std::error_code e2;
    const std::string nome = it->path().filename().string();
    // Leaves out plain files, hidden directories and the roots already shown as accounts.
    if (!it->is_directory(e2) || nome.starts_with(".") || radici.contains(WAscii::Minuscolo(nome))) continue;
    locali.push_back(it->path());
  }
  std::sort(locali.begin(), locali.end(), [](const auto& a, const auto& b) {
    return WAscii::Minuscolo(a.filename().string()) < WAscii::Minuscolo(b.filename().string());
  });
  for (const auto& dir : locali) {
    VelCartellaVista riga;
    const std::string nome = dir.filename().string();
    auto originale = WFolderName::LeggiOriginale(dir);
    riga.Nome = originale ? *originale : WFolderName::FromFs(nome);
    riga.Percorso = nome;
    riga.Radice = true;
    Figli(*this, riga, dir, nome, conteggi, note, nullptr, 1);
    // A local root without subfolders is not shown at all.
    if (!riga.Figli.empty()) albero.push_back(std::move(riga));
  }
  return albero;
}

// Joins the two halves of loading a list: the rows from the table's columns, quick to build, then
// the texts that need each record decoded. A caller may use the halves apart and complete just a
// part of the rows.
std::vector<RigaMessaggio> VelPostaCartelle::Messaggi(const std::string& cartella) {
  std::vector<RigaMessaggio> righe = MessaggiDalleColonne(cartella);
  CompletaRighe(righe);
  return righe;
}

std::vector<RigaMessaggio> VelPostaCartelle::MessaggiDalleColonne(const std::string& cartella) {
  // This key cannot clash with a folder created here, since NomeNonValido refuses control
  // characters in names.
  if (cartella == "\x01posticipate") return vicini_.MessaggiPosticipati();
  const std::vector<RigaColonne> colonne = ColonneCartella(cartella);
  std::vector<RigaMessaggio> righe;
  righe.reserve(colonne.size());
  for (const RigaColonne& c : colonne) righe.push_back(c.Riga());
  return righe;
}

std::vector<RigaColonne> VelPostaCartelle::ColonneCartella(const std::string& cartella) {
  if (cartella == "\x01posticipate") {
    std::vector<RigaColonne> r;
    // The postponed messages keep the order they are given in; the sorting below is for real
    // folders only.
    for (const RigaMessaggio& m : vicini_.MessaggiPosticipati()) r.push_back(RigaColonne::Di(m));
    return r;
  }
  // The folder's records are chosen and ordered on the table's columns, without decoding any, in
  // the rows' own vector: the UTC time is the key while sorting (a row without date below every
  // date), then it becomes the local time shown.
  constexpr int64_t kSenzaData = std::numeric_limits<int64_t>::min();
  std::vector<RigaColonne> righe;
  // Declared outside the callback because the callback may run several times, once for each
  // stretch of records; stretti counts those runs.
  WPerCartella<char> suaPer;
  size_t stretti = 0;
  n_.Archivio.Tabella().ConColonne([&](std::span<const WColonnaRecord> colonne, std::span<const std::string> cartelle) {
    // The folder's numbers first (a name is compared once, not once per record).
    const std::vector<char>& sua = suaPer.Per(cartelle, [&](const std::string& c) { return static_cast<char>(c == cartella); });
    // Counting first lets a single stretch reserve exactly what it needs. For later ones the
    // capacity at least doubles: with 990 rows, capacity 1000 and 20 more to add, it reserves 2000
    // and not 1010.
    size_t quante = 0;
    for (const WColonnaRecord& c : colonne) quante += c.Cartella < sua.size() && sua[c.Cartella] ? 1 : 0;
    // Handed in stretches, the rows grow as a vector does (never by one stretch at a time).
    if (++stretti == 1)
      righe.reserve(quante);
    else if (righe.size() + quante > righe.capacity())
      righe.reserve(std::max(righe.size() + quante, righe.capacity() * 2));
    for (const WColonnaRecord& c : colonne) {
      // A number beyond the end of sua counts as another folder; the bounds test must stay ahead
      // of the lookup.
      if (c.Cartella >= sua.size() || !sua[c.Cartella]) continue;
      RigaColonne& r = righe.emplace_back();
      r.Id = c.Id;
      r.Ticks = c.ConData ? c.DataUtc : kSenzaData;
      r.Letto = HaFlag(c.Flag, WMailFlags::Letto) ? 1U : 0U;
      r.Allegati = HaFlag(c.Flag, WMailFlags::Allegati) ? 1U : 0U;
      r.Contrassegnata = HaFlag(c.Flag, WMailFlags::Contrassegnato) ? 1U : 0U;
    }
  });
  // Gives back the surplus left by the doubling; after one stretch the reserve was already exact.
  if (stretti > 1) righe.shrink_to_fit();
  // Newest first; no date last; equal dates in ascending ids (the columns' order).
  std::sort(righe.begin(), righe.end(), [](const RigaColonne& a, const RigaColonne& b) {
    if (a.Ticks != b.Ticks) return a.Ticks > b.Ticks;
    return a.Id < b.Id;
  });
  // Postponed messages live in their own list and are taken out here; erasing keeps the order of
  // the rest.
  std::erase_if(righe, [&](const RigaColonne& r) { return vicini_.Posticipata(r.Id); });
  WFusoLocale fuso;  // newest first: most rows share their day with the one before
  // Conversion has to wait until after the sort. When clocks go back, a message from 02:50 can be
  // older than one from 02:10, and sorting on local times would swap them. The no-date marker
  // becomes 0 and is never converted.
  for (RigaColonne& r : righe) r.Ticks = r.Ticks == kSenzaData ? 0 : WDataOra::Locale(fuso.LocaleDaUtc(r.Ticks)).Ticks;
  return righe;
}

// Only rows still marked SoloColonne are completed, so calling it again on the same rows costs
// nothing. Rows may come in any order and several may share an id.
void VelPostaCartelle::CompletaRighe(std::span<RigaMessaggio> righe) {
  // Decoded in ascending ids (the snapshot's order, walked rather than searched), each record
  // straight into its rows.
  std::vector<std::pair<int32_t, uint32_t>> posto;  // id, place in `righe`
  for (size_t i = 0; i < righe.size(); ++i)
    if (righe[i].SoloColonne) posto.emplace_back(righe[i].Id, static_cast<uint32_t>(i));
  if (posto.empty()) return;
  // The order is required: the callback below moves k forward only and relies on records arriving
  // by ascending id.
  std::sort(posto.begin(), posto.end());
  std::vector<int32_t> ids;
  ids.reserve(posto.size());
  // Each id is asked for once even when several rows want it: places (5,0), (5,3), (9,1) give ids
  // 5 and 9, and record 5 fills rows 0 and 3.
  for (const auto& p : posto)
    if (ids.empty() || ids.back() != p.first) ids.push_back(p.first);
  size_t k = 0;
  n_.Archivio.Tabella().PerOgni(ids, [&](const WMailRecord& r) {
    while (k < posto.size() && posto[k].first < r.Id) ++k;
    // Fills every row that shares this record's id and leaves k at the first place of a higher
    // one.
    for (; k < posto.size() && posto[k].first == r.Id; ++k) vicini_.TestiDi(r, righe[posto[k].second]);
  });
  // A record removed meanwhile leaves its row with empty texts, not asked for again.
  for (const auto& p : posto) righe[p.second].SoloColonne = false;
}

// ---------------------------------------------------------------------------------------------
// Names and protected folders

std::optional<std::string> VelPostaCartelle::NomeNonValido(std::string_view nome) {
  if (nome.empty()) return WTranslate::T("ScriviNomeCartella", "Scrivi il nome della cartella.");
  // A length of exactly 200 is still accepted.
  if (WUtf16::Lunghezza(nome) > 200) return WTranslate::T("NomeTroppoLungo", "Nome troppo lungo.");
  // The cast matters for accented letters: their UTF-8 bytes are 0x80 and above, and where char is
  // signed they would be negative, fall below 0x20 and be refused.
  for (char c : nome)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\*%\"").find(c) != std::string_view::npos)
      return WTranslate::T("NomeCartellaNonValido", "Il nome non può contenere / \\ * % \" né caratteri di controllo.");
  return std::nullopt;
}

std::optional<std::string> VelPostaCartelle::NomeNonValido(std::string_view nome, const std::optional<std::string>& delimitatore) {
  // Adds to the general rules those that depend on the server. Without a known delimiter the last
  // test is skipped, so callers can check once early and again when the delimiter has been found.
  if (auto t = NomeNonValido(nome)) return t;
  // "." and ".." name no folder of their own; a name with the server's delimiter would be split
  // by the server into nested folders while the archive shows one.
  if (nome == "." || nome == "..")
    return WTranslate::T("NomeCartellaPunti", "Il nome non può essere «.» o «..».");
  // With delimiter "." the name "a.b" is refused. An empty delimiter must be left out, because
  // searching for an empty string always succeeds and every name would be refused.
  if (delimitatore && !delimitatore->empty() && nome.find(*delimitatore) != std::string_view::npos) {
    std::string t = WTranslate::T("NomeCartellaDelimitatore",
                                  "Il nome non può contenere «{0}», il separatore delle cartelle del server.");
    // A translation without the placeholder is shown as it is.
    if (const size_t i = t.find("{0}"); i != std::string::npos) t.replace(i, 3, *delimitatore);
    return t;
  }
  return std::nullopt;
}

bool VelPostaCartelle::CartellaProtetta(const std::string& percorso) {
  // A path without a slash is a root, which the rename and delete commands must not touch.
  if (percorso.find('/') == std::string::npos) return true;
  WImapInfoCartella info;
  try {
    info = WImapSync::InfoCartella(n_.Archivio.PercorsoAssoluto(percorso));
  } catch (const WArgomentoNonValido&) {
    // A path the archive does not accept counts as protected, so the commands stop instead of
    // going on with it.
    return true;
  }
  // Any special use protects a folder, whatever the use is; INBOX is recognised by its server
  // name, not by the name shown.
  return info.Uso.has_value() || (info.Nome && WAscii::Uguali(*info.Nome, "INBOX"));
}

// ---------------------------------------------------------------------------------------------
// Folder commands

std::optional<std::string> VelPostaCartelle::CreaCartellaAsync(const std::string& genitore, const std::string& nomeDato,
                                                       std::stop_token st) {
  const std::string nome(WRifila(nomeDato));
  // First check without a delimiter, which is known only once the account and the parent have been
  // looked up; the IMAP branch checks again with it.
  if (auto t = NomeNonValido(nome, std::nullopt)) return t;
  auto account = vicini_.AccountDi(genitore);
  if (!account) return WTranslate::T("AccountNonTrovato", "Account non trovato.");
  if (account->Protocollo == VelProtocollo::Pop3) {
    std::vector<std::string> livelli;
    // Splits the parent path into levels and drops the root: "conto/A/B" with new name "C" gives
    // "A", "B", "C". A parent that is just the root gives only the new name.
    for (size_t i = genitore.find('/'); i != std::string::npos;) {
      const size_t j = genitore.find('/', i + 1);
      livelli.push_back(WFolderName::FromFs(genitore.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1)));
      i = j;
    }
    livelli.push_back(nome);
    (void)n_.Archivio.Cartella(account->Indirizzo, livelli);
    n_.PostaCambiata.Solleva();
    return std::nullopt;
  }
  if (account->Remoto()) {
    if (!vicini_.CartelleRemoteDisponibili())
      return WTranslate::T("CartellaRemotaNonDisponibile", "Operazione sulle cartelle non ancora disponibile per questo account.");
    // The optional arguments choose the operation: a parent and a name create, a path and a name
    // rename, a path alone deletes. A returned text ends the command before the pass and the
    // event.
    if (auto t = vicini_.CartellaRemotaAsync(*account, genitore, std::nullopt, nome, st)) return t;
    vicini_.GiroDopoCartella(st);
    n_.PostaCambiata.Solleva();
    return std::nullopt;
  }
  std::string nomeServer;
  if (genitore.find('/') == std::string::npos) {
    // Under the root the delimiter is the one the server gave its INBOX.
    std::optional<std::string> delim;
    // If the INBOX path is not accepted, delim stays empty and the name is checked without it.
    try {
      delim = WImapSync::InfoCartella(n_.Archivio.PercorsoAssoluto(genitore + "/INBOX")).Delimitatore;
    } catch (const WArgomentoNonValido&) {
    }
    if (auto t = NomeNonValido(nome, delim)) return t;
    nomeServer = nome;
  } else {
    WImapInfoCartella info;
    try {
      info = WImapSync::InfoCartella(n_.Archivio.PercorsoAssoluto(genitore));
    } catch (const WArgomentoNonValido&) {
    }
    // The new server name is built on the parent's, so a parent that has none yet cannot take a
    // subfolder.
    if (!info.Nome || info.Nome->empty())
      return WTranslate::T("CartellaSuperioreNonSincronizzata", "La cartella superiore non è ancora stata sincronizzata.");
    const std::string delim = info.Delimitatore.value_or("/");
    if (auto t = NomeNonValido(nome, delim)) return t;
    // Parent "Lavoro" with delimiter "." and name "2024" gives "Lavoro.2024".
    nomeServer = *info.Nome + delim + nome;
  }
  // On failure the text goes back to the user and neither the pass nor the event follows. On
  // success the folder is not made here in the archive; the pass that follows deals with it.
  if (auto t = vicini_.SulServerAsync(*account, [&](WImapClient& c, std::stop_token s) { (void)c.CreaCartellaAsync(nomeServer, s); }, st))
    return t;
  WLog::Log(account->Indirizzo + ": cartella creata");
  vicini_.GiroDopoCartella(st);
  n_.PostaCambiata.Solleva();
  return std::nullopt;
}

std::optional<std::string> VelPostaCartelle::RinominaCartellaAsync(const std::string& percorso, const std::string& nomeDato,
                                                           std::stop_token st) {
  const std::string nome(WRifila(nomeDato));
  if (auto t = NomeNonValido(nome, std::nullopt)) return t;
  if (CartellaProtetta(percorso)) return WTranslate::T("CartellaNonRinominabile", "Questa cartella non si può rinominare.");
  auto account = vicini_.AccountDi(percorso);
  if (!account) return WTranslate::T("AccountNonTrovato", "Account non trovato.");
  const auto dir = n_.Archivio.PercorsoAssoluto(percorso);
  const auto info = WImapSync::InfoCartella(dir);
  if (account->Protocollo == VelProtocollo::Pop3) {
    // The inner block bounds the life of cancello: the archive rename and the move of queued
    // actions happen within it, and it is gone before the event reaches its listeners.
    n_.SemaforoGiro.Attendi(st);
    {
      VelSospensione cancello(n_.SemaforoGiro);
      const std::string nuova = n_.Archivio.RinominaCartella(percorso, nome);
      vicini_.SpostaAzioni(percorso, nuova);
    }
    vicini_.DimenticaCartelleSpeciali();
    n_.PostaCambiata.Solleva();
    return std::nullopt;
  }
  if (account->Remoto()) {
    if (!vicini_.CartelleRemoteDisponibili())
      return WTranslate::T("CartellaRemotaNonDisponibile", "Operazione sulle cartelle non ancora disponibile per questo account.");
    // The server goes first: if it refuses, the archive has not been touched and both sides still
    // agree.
    if (auto t = vicini_.CartellaRemotaAsync(*account, std::nullopt, percorso, nome, st)) return t;
    n_.SemaforoGiro.Attendi(st);
    {
      VelSospensione cancello(n_.SemaforoGiro);
      // The archive returns the path it really gave the folder; the queued actions and the remote
      // folder map must follow that path, not one rebuilt from the name.
      const std::string nuova = n_.Archivio.RinominaCartella(percorso, nome);
      vicini_.SpostaAzioni(percorso, nuova);
      vicini_.RinominaCartelleRemote(*account, percorso, nuova);
    }
    vicini_.DimenticaCartelleSpeciali();
    n_.PostaCambiata.Solleva();
    return std::nullopt;
  }
  // Without a server name there is nothing to rename on the server, and renaming only the archive
  // would leave the two out of step.
  if (!info.Nome || info.Nome->empty())
    return WTranslate::T("CartellaNonSincronizzata", "Cartella non ancora sincronizzata.");
  const std::string delim = info.Delimitatore.value_or("/");
  if (auto t = NomeNonValido(nome, delim)) return t;
  const std::string vecchio = *info.Nome;
  const size_t pos = vecchio.rfind(delim);
  // Only the last level changes: "Lavoro.2024" with delimiter "." and name "2025" becomes
  // "Lavoro.2025". A name without the delimiter is replaced whole.
  const std::string nuovoServer = pos == std::string::npos ? nome : vecchio.substr(0, pos + delim.size()) + nome;
  if (auto t = vicini_.SulServerAsync(
          *account, [&](WImapClient& c, std::stop_token s) { (void)c.RinominaCartellaAsync(vecchio, nuovoServer, s); }, st))
    return t;
  // Waited for only after the server has answered, so the semaphore is not held during the network
  // call.
  n_.SemaforoGiro.Attendi(st);
  {
    VelSospensione cancello(n_.SemaforoGiro);
    const std::string nuova = n_.Archivio.RinominaCartella(percorso, nome);
    // Needs the new path, since the state files have moved with the folder. Skipped, they would
    // still carry the old server name.
    velpostacartelle_detail::RinominaStati(n_.Archivio.PercorsoAssoluto(nuova), vecchio, nuovoServer, delim);
    vicini_.SpostaAzioni(percorso, nuova);
  }
  vicini_.DimenticaCartelleSpeciali();
  WLog::Log(account->Indirizzo + ": cartella rinominata");
  n_.PostaCambiata.Solleva();
  vicini_.GiroDopoCartella(st);
  return std::nullopt;
}

std::optional<std::string> VelPostaCartelle::EliminaCartellaAsync(const std::string& percorso, std::stop_token st) {
  if (CartellaProtetta(percorso)) return WTranslate::T("CartellaNonEliminabile", "Questa cartella non si può eliminare.");
  auto account = vicini_.AccountDi(percorso);
  if (!account) return WTranslate::T("AccountNonTrovato", "Account non trovato.");
  const auto dir = n_.Archivio.PercorsoAssoluto(percorso);
  // Read while the folder still exists; the server name decides below whether the server is
  // involved at all.
  const auto info = WImapSync::InfoCartella(dir);
  if (account->Remoto()) {
    if (!vicini_.CartelleRemoteDisponibili())
      return WTranslate::T("CartellaRemotaNonDisponibile", "Operazione sulle cartelle non ancora disponibile per questo account.");
    if (auto t = vicini_.CartellaRemotaAsync(*account, std::nullopt, percorso, std::nullopt, st)) return t;
  } else if (account->Protocollo == VelProtocollo::Imap && info.Nome && !info.Nome->empty()) {
    // Servers refuse to delete a folder that still has subfolders: the deepest go first.
    const auto nomi = velpostacartelle_detail::NomiServerSotto(dir);
    // A failure returns before the archive is changed. POP3 folders, and IMAP folders that have no
    // server name, skip this and are deleted only locally.
    if (auto t = vicini_.SulServerAsync(
            *account,
            [&](WImapClient& c, std::stop_token s) {
              // One at a time and in the order given; an exception ends the loop, so a parent is
              // not tried after one of its subfolders failed.
              for (const auto& n : nomi) (void)c.EliminaCartellaAsync(n, s);
            },
            st))
      return t;
  }
  n_.SemaforoGiro.Attendi(st);
  {
    VelSospensione cancello(n_.SemaforoGiro);
    (void)n_.Archivio.EliminaCartella(percorso);
    // Queued actions that concern the deleted folder could no longer be carried out: those on
    // messages inside it and moves that lead into it. They are gathered first and removed in one
    // call, so the list is not changed while it is walked.
    std::vector<WMailAzione> via;
    for (const auto& a : n_.Archivio.Azioni().Tutte())
      if (VelDentro(a.Cartella, percorso) ||
          (a.Tipo == WMailTipoAzione::Sposta && a.Destinazione && VelDentro(*a.Destinazione, percorso)))
        via.push_back(a);
    if (!via.empty()) n_.Archivio.Azioni().Completate(via);
  }
  // The remembered special folders are dropped before the event, so that listeners which ask for
  // them do not get the deleted folder.
  vicini_.DimenticaCartelleSpeciali();
  WLog::Log(account->Indirizzo + ": cartella eliminata");
  n_.PostaCambiata.Solleva();
  return std::nullopt;
}
