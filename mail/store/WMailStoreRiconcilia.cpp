// Bringing the record table and the index back in line with the files on disk, the repairs that
// complete records, and the watcher that reconciles after outside changes.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WBinario.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WFolderName.h"
#include "mail/store/WMailStore.h"
#include "mail/store/WMailStoreInterno.h"
#include "mail/store/WOsservatoreArchivio.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeCharset.h"

namespace fs = std::filesystem;

namespace detail {

// The stamp of a folder's directory: what changes when an entry is added to it, removed from it or
// renamed in it (not when a file in it is rewritten in place).
struct StampaCartella {
  uint64_t Dispositivo = 0;
  uint64_t Inode = 0;
  int64_t Secondi = 0;
  int64_t Nanosecondi = 0;
  uint32_t File = 0;  // the message files it held
  bool Uguale(const StampaCartella& o) const noexcept {
    return Dispositivo == o.Dispositivo && Inode == o.Inode && Secondi == o.Secondi && Nanosecondi == o.Nanosecondi;
  }
};
using Stampe = std::map<std::string, StampaCartella, std::less<>>;  // by relative folder path

// What a walk does with stamps: the folders whose stamp is unchanged (and which the caller still
// trusts for their count of files) are not read; the stamps of every folder visited are collected.
struct StampeElenco {
  const Stampe* Note = nullptr;
  std::function<bool(const std::string& cartella, uint32_t file)> Fidata;
  Stampe Viste;
  std::vector<std::string> Saltate;
  // Gives a folder whose name is not UTF-8 a name that is, and returns it (it has been renamed in
  // `padre`): a record's folder is text, so such a name could never be found again.
  std::function<std::string(const std::string& padre, std::string_view nome)> Rinomina;
};

}  // namespace detail

using namespace detail;

namespace {

constexpr int kPassoAvanzamento = 64;
constexpr size_t kDestinatariMassimo = 65536;

// A temporary file of a message save: "<digits>.eml.tmp-" and eight hexadecimal digits.
bool TemporaneoDiSalvataggio(std::string_view nome) {
  const size_t t = nome.find(".eml.tmp-");
  if (t == 0 || t == std::string_view::npos || nome.size() != t + 9 + 8) return false;
  for (size_t i = 0; i < t; ++i)
    if (nome[i] < '0' || nome[i] > '9') return false;
  for (size_t i = t + 9; i < nome.size(); ++i)
    if (!((nome[i] >= '0' && nome[i] <= '9') || (nome[i] >= 'a' && nome[i] <= 'f'))) return false;
  return true;
}

constexpr const char* kFileStampe = "cartelle.stato";

// Walks the tree with an explicit stack, handing each message file to `visita` (false from it ends
// the walk, and the result is false). Symbolic links are never followed (a link to a folder above
// would loop), and a folder that cannot be opened, one removed while the walk runs included, fails
// the walk: a partial list would make the reconciliation drop the records of what it missed.
template <class Visita>
bool Elenca(const std::string& radice, const std::string& dati, Visita&& visita,
            std::vector<std::pair<std::filesystem::path, int64_t>>* temporanei, StampeElenco* stampe = nullptr) {
  struct DaVisitare {
    std::string cartella;
    std::string rel;
  };
  std::vector<DaVisitare> pila{{radice, ""}};
  while (!pila.empty()) {
    const DaVisitare c = std::move(pila.back());
    pila.pop_back();
    const int fd = ::open(c.cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (c.rel.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Elenco, c.cartella));
    StampaCartella stampa;
    if (stampe) {
      // Taken before the entries are read: a change while they are read gives the folder a newer
      // stamp than the one kept, so the next pass reads it again.
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        LanciaErrno(e, ContestoFile(WPassoFile::LetturaStato, c.cartella));
      }
      stampa = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, 0};
      if (stampe->Note) {
        const auto nota = stampe->Note->find(c.rel);
        if (nota != stampe->Note->end() && nota->second.Uguale(stampa) && stampe->Fidata(c.rel, nota->second.File)) {
          // Its entries are those of the last pass: its files are not read, its folders are those kept.
          ::close(fd);
          stampe->Viste[c.rel] = nota->second;
          stampe->Saltate.push_back(c.rel);
          const std::string prefisso = c.rel.empty() ? std::string() : c.rel + "/";
          for (auto it = stampe->Note->lower_bound(prefisso); it != stampe->Note->end() && it->first.starts_with(prefisso);
               ++it) {
            const std::string_view resto = std::string_view(it->first).substr(prefisso.size());
            if (resto.empty() || resto.find('/') != std::string_view::npos) continue;
            pila.push_back({c.cartella + "/" + std::string(resto), it->first});
          }
          continue;
        }
      }
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int e = errno;
      ::close(fd);
      LanciaErrno(e, ContestoFile(WPassoFile::Elenco, c.cartella));
    }
    struct Chiudi {
      DIR* d;
      ~Chiudi() { ::closedir(d); }
    } chiudi{d};
    std::set<std::string, std::less<>> rinominate;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) LanciaErrno(errno, ContestoFile(WPassoFile::Elenco, c.cartella));
        break;
      }
      const std::string_view nome = e->d_name;
      if (nome == "." || nome == "..") continue;
      const std::string percorso = c.cartella + "/" + std::string(nome);
      if (percorso == dati) continue;
      const bool eml = nome.size() > 4 && nome.ends_with(".eml");
      const bool tmp = temporanei && TemporaneoDiSalvataggio(nome);
      unsigned tipo = e->d_type;
      if (tipo == DT_UNKNOWN || (tipo == DT_REG && (eml || tmp))) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // A file removed while we walk is simply gone; a folder is checked when it is opened.
          if (errno == ENOENT) continue;
          LanciaErrno(errno, ContestoFile(WPassoFile::LetturaStato, std::string(nome)));
        }
        tipo = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        if (tipo == DT_REG && eml) {
          if (!visita(WFileEml{percorso, c.rel, std::string(nome), static_cast<int64_t>(st.st_size), WTempo::DaTimespec(st.st_mtim)}))
            return false;
          ++stampa.File;
        }
        else if (tipo == DT_REG && tmp)
          temporanei->push_back({percorso, WTempo::DaTimespec(st.st_mtim)});
      }
      if (tipo == DT_DIR) {
        std::string cartella(nome);
        if (stampe && stampe->Rinomina && !WMimeCharset::Utf8Valido(nome.data(), nome.size())) {
          cartella = stampe->Rinomina(c.cartella, nome);
          // The walk may meet the new name again in this folder: it is listed once.
          rinominate.insert(cartella);
        } else if (rinominate.contains(cartella)) {
          continue;
        }
        pila.push_back({c.cartella + "/" + cartella, c.rel.empty() ? cartella : c.rel + "/" + cartella});
      }
    }
    if (stampe) stampe->Viste[c.rel] = stampa;
  }
  return true;
}

// "cartelle.stato": "WMCS", int32 1, int32 count, per folder its relative path (7-bit length and
// UTF-8), device and inode (uint64 each), last change in seconds and nanoseconds (int64 each) and
// its message files (uint32), then a 64-bit hash of everything before it. Nothing when it is
// missing or does not read whole.
Stampe LeggiStampe(const fs::path& file) {
  Stampe v;
  // Only a shortcut: stamps that cannot be read (something else in the file's place) mean every
  // folder is read, never a reconciliation that fails.
  std::optional<std::string> dati;
  try {
    dati = LeggiFileSeEsiste(file);
  } catch (const WErrore& e) {
    VelLog::Info(std::string("stato delle cartelle non letto: ") + e.what());
    return v;
  }
  if (!dati || dati->size() < 20 || dati->compare(0, 4, "WMCS") != 0) return v;
  const std::string_view d(*dati);
  if (WBinario::LeggiU64(d.data() + d.size() - 8) != WBinario::Hash64(d.substr(0, d.size() - 8))) return v;
  WLettoreBinario l(d.substr(4, d.size() - 12));
  if (l.I32() != 1) return v;
  const int32_t n = l.I32();
  for (int32_t i = 0; i < n && l.Ok(); ++i) {
    const std::string rel(l.Stringa());
    StampaCartella s;
    s.Dispositivo = l.U64();
    s.Inode = l.U64();
    s.Secondi = l.I64();
    s.Nanosecondi = l.I64();
    s.File = l.U32();
    if (l.Ok()) v[rel] = s;
  }
  if (!l.Ok() || l.Restanti() != 0) v.clear();
  return v;
}

// Keeps the stamps of the folders last changed before `primaDi` (seconds, nanoseconds): a folder
// changed later could change again within its file system's clock step without a new stamp.
void ScriviStampe(const fs::path& file, const Stampe& stampe, timespec primaDi) {
  std::string f = "WMCS";
  WBinario::I32(f, 1);
  const size_t posConteggio = f.size();
  WBinario::I32(f, 0);
  int32_t n = 0;
  auto giovane = [&](const StampaCartella& s) {
    return s.Secondi > primaDi.tv_sec || (s.Secondi == primaDi.tv_sec && s.Nanosecondi >= primaDi.tv_nsec);
  };
  // A folder passed over takes its subfolders from the stamps kept: one whose stamp is too young to
  // keep takes every folder above it along, so that the next pass lists them and finds it.
  std::set<std::string> senza;
  for (const auto& [rel, s] : stampe) {
    if (!giovane(s)) continue;
    for (std::string su = rel;;) {
      senza.insert(su);
      if (su.empty()) break;
      const size_t barra = su.rfind('/');
      su = barra == std::string::npos ? std::string() : su.substr(0, barra);
    }
  }
  for (const auto& [rel, s] : stampe) {
    if (senza.contains(rel)) continue;
    WBinario::Stringa(f, rel);
    WBinario::U64(f, s.Dispositivo);
    WBinario::U64(f, s.Inode);
    WBinario::I64(f, s.Secondi);
    WBinario::I64(f, s.Nanosecondi);
    WBinario::U32(f, s.File);
    ++n;
  }
  std::string conteggio;
  WBinario::I32(conteggio, n);
  f.replace(posConteggio, 4, conteggio);
  WBinario::U64(f, WBinario::Hash64(f));
  // Stamps as they were are not written again (and none are not written at all): a pass that found
  // nothing changed leaves the data folder as it was.
  std::optional<std::string> prima;
  try {
    prima = LeggiFileSeEsiste(file);
  } catch (const WErrore&) {
    prima = std::string();  // something else in the file's place: replaced by the stamps
  }
  if (prima ? *prima == f : n == 0) return;
  // Not synced: a file that did not reach the disk whole fails its hash, and every folder is read.
  SostituisciFile(file, f, false);
}

// The folder itself or one below it ("a/b" is below "a", "ab" is not).
bool NellaCartellaOSotto(std::string_view cartella, std::string_view sopra) {
  return cartella == sopra ||
         (cartella.size() > sopra.size() && cartella.starts_with(sopra) && cartella[sopra.size()] == '/');
}

}  // namespace

std::optional<int32_t> WMailStore::IdDaNome(std::string_view nome) {
  if (!nome.ends_with(".eml")) return std::nullopt;
  nome.remove_suffix(4);
  // Only the canonical form: "0042.eml" is not the file of message 42 (that is "42.eml").
  if (nome.empty() || nome.size() > 10 || nome.front() == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : nome) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::vector<WFileEml> WMailStore::ElencoEml() const { return Elenco(nullptr); }

std::vector<WFileEml> WMailStore::Elenco(std::vector<std::pair<fs::path, int64_t>>* temporanei) const {
  return Elenco(temporanei, nullptr);
}

std::vector<WFileEml> WMailStore::Elenco(std::vector<std::pair<fs::path, int64_t>>* temporanei,
                                         detail::StampeElenco* stampe) const {
  std::vector<WFileEml> out;
  Elenca(radice_.string(), dati_.string(), [&](WFileEml&& f) {
    out.push_back(std::move(f));
    return true;
  }, temporanei, stampe);
  // Ordinal order of the whole path text (not component by component): "a.x/1.eml" before "a/2.eml".
  std::sort(out.begin(), out.end(), [](const WFileEml& a, const WFileEml& b) { return a.Percorso < b.Percorso; });
  return out;
}

void WMailStore::ControllaRadice() const {
  // An archive moved or removed while the program runs must not look like an empty one: the third
  // pass would delete every record, and the open table (which follows the moved file) with them.
  struct stat st {};
  const bool radice = ::stat(radice_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const bool dati = radice && ::stat(dati_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!radice || !dati || !tabella_->AlSuoPosto())
    throw WNonTrovato(WTranslate::Formatta(
        WTranslate::T("ArchivioSparito",
                      "archivio non trovato in {0}: spostato o rimosso mentre il programma era aperto"),
        radice_.string()));
}

WRiconciliazione WMailStore::Riconcilia(bool rapida) {
  std::lock_guard l(lock_);
  WRiconciliazione esito;
  ControllaRadice();
  if (inSospesoDaConcludere_) {
    ConcludiInSospeso();
    inSospesoDaConcludere_ = false;
  }
  timespec inizio{};
  ::clock_gettime(CLOCK_REALTIME, &inizio);
  // The records as the table's columns hold them (ascending ids), with their folders' names: files
  // are compared with these, and only a record that must change is read.
  std::vector<WColonnaRecord> colonne;
  std::vector<std::string> nomi;  // by folder number
  std::vector<uint32_t> perNumero;
  tabella_->PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) {
    if (c.Cartella >= nomi.size()) {
      nomi.resize(c.Cartella + 1);
      perNumero.resize(c.Cartella + 1);
    }
    if (perNumero[c.Cartella]++ == 0) nomi[c.Cartella] = cartella;
    colonne.push_back(c);
  });
  std::unordered_map<std::string_view, uint32_t> numero;  // folder name → number
  for (size_t i = 0; i < nomi.size(); ++i)
    if (perNumero[i] > 0) numero.emplace(nomi[i], static_cast<uint32_t>(i));
  constexpr size_t kNessuna = SIZE_MAX;
  auto posizione = [&](int32_t id) {
    const auto it = std::lower_bound(colonne.begin(), colonne.end(), id,
                                     [](const WColonnaRecord& c, int32_t x) { return c.Id < x; });
    return it != colonne.end() && it->Id == id ? static_cast<size_t>(it - colonne.begin()) : kNessuna;
  };
  std::vector<char> reclamato(colonne.size());
  std::unordered_set<int32_t> altri;  // ids claimed that had no record when the pass began
  auto reclamatoId = [&](int32_t id) {
    const size_t p = posizione(id);
    return p != kNessuna ? reclamato[p] != 0 : altri.contains(id);
  };
  auto reclama = [&](int32_t id) {
    const size_t p = posizione(id);
    if (p != kNessuna)
      reclamato[p] = 1;
    else
      altri.insert(id);
  };

  // With `rapida`, a folder whose stamp is as the last pass kept it, and which still has as many
  // records as it had files then, is not read. A table repaired at this opening may have lost
  // records: then every folder is read.
  StampeElenco stampe;
  Stampe note;
  if (rapida && !tabella_->Danneggiata()) {
    note = LeggiStampe(dati_ / kFileStampe);
    stampe.Note = &note;
    stampe.Fidata = [&](const std::string& cartella, uint32_t file) {
      const auto it = numero.find(cartella);
      return (it == numero.end() ? 0 : perNumero[it->second]) == file;
    };
  }
  stampe.Rinomina = [](const std::string& padre, std::string_view nome) {
    const std::string leggibile = WFolderName::InUtf8(nome);
    const auto voci = VociCartella(padre);
    std::string candidato = leggibile;
    for (int n = 2;; ++n) {
      const bool preso = std::any_of(voci.begin(), voci.end(), [&](const auto& v) {
        return v.first != nome && UgualeIgnorandoMaiuscole(v.first, candidato);
      });
      if (!preso) {
        try {
          SpostaSenzaSostituire(fs::path(padre) / std::string(nome), fs::path(padre) / candidato);
          break;
        } catch (const WErrore& e) {
          // Taken meanwhile: the next name. A folder that cannot be renamed (no right to) is read
          // as it is named.
          std::error_code ec;
          if (n > 1000 || !fs::exists(fs::path(padre) / candidato, ec)) {
            VelLog::Info("cartella dal nome non UTF-8 non rinominata (in " + padre + "): " + e.what());
            return std::string(nome);
          }
        }
      }
      candidato = leggibile + "%!" + std::to_string(n);
    }
    VelLog::Info("cartella dal nome non UTF-8 rinominata in " + candidato + " (in " + padre + ")");
    return candidato;
  };
  std::vector<std::pair<fs::path, int64_t>> temporanei;
  const std::vector<WFileEml> file = Elenco(&temporanei, &stampe);
  // The list is only good while the archive is still where it was when the walk began.
  ControllaRadice();
  ultimeCartelle_ = {static_cast<int>(stampe.Viste.size() - stampe.Saltate.size()), static_cast<int>(stampe.Saltate.size())};
  {
    // The records of the folders not read are where the last pass left them.
    std::vector<char> saltata(nomi.size());
    for (const auto& c : stampe.Saltate)
      if (const auto it = numero.find(c); it != numero.end()) saltata[it->second] = 1;
    for (size_t p = 0; p < colonne.size(); ++p)
      if (saltata[colonne[p].Cartella]) reclamato[p] = 1;
  }
  // Temporary files of saves killed before this store was opened (a save of this process has a
  // younger one, and is left alone).
  for (const auto& [t, tick] : temporanei)
    if (tick < aperturaTick_ - 2 * TicksPerSecondo) ::unlink(t.c_str());
  std::vector<const WFileEml*> avanzi;

  for (const WFileEml& f : file) {
    const auto id = IdDaNome(f.Nome);
    const size_t p = id ? posizione(*id) : kNessuna;
    if (p == kNessuna || reclamato[p] || nomi[colonne[p].Cartella] != f.Cartella) {
      avanzi.push_back(&f);
      continue;
    }
    reclamato[p] = 1;
    const WColonnaRecord& c = colonne[p];
    if (f.Dimensione == c.Dimensione && f.ModificaTick == c.ModificaTick) continue;
    // A batch save of this process is still completing this record.
    if (c.Dimensione == DimensioneInSospeso) continue;
    const std::optional<WMailRecord> r = tabella_->Trova(*id);
    if (!r) continue;
    const std::string byte = LeggiMessaggio(f.Percorso);
    const WMailMessage m = AnalizzaSenzaCopia(byte);
    WMailRecord n = Registra(*id, f.Cartella, f.Percorso, byte);
    n.Uid = r->Uid;
    n.Etichette = r->Etichette;
    n.Flag = r->Flag;
    ConAllegati(n, m);
    tabella_->Scrivi(n);
    Indicizza(*id, m, n.Oggetto);
    ++esito.Modificati;
  }

  for (const WFileEml* f : avanzi) {
    auto id = IdDaNome(f->Nome);
    // A save of this process gives this file its record as soon as it gets the lock.
    if (id && inScrittura_.contains(*id)) {
      reclama(*id);
      continue;
    }
    std::optional<WMailRecord> r;
    if (id && !reclamatoId(*id)) r = tabella_->Trova(*id);
    if (r) {
      reclama(*id);
      const std::string byte = LeggiMessaggio(f->Percorso);
      WMailRecord n = Registra(*id, f->Cartella, f->Percorso, byte);
      // The UID was the old folder's numbering on the server: matched again by Message-ID.
      n.Uid = 0;
      n.Flag = r->Flag;
      n.Etichette = r->Etichette;
      tabella_->Scrivi(n);
      ++esito.Spostati;
      continue;
    }
    fs::path percorso = f->Percorso;
    // A name at the top of the id range would use up every id after it: such a file gets a new id.
    if (id && !reclamatoId(*id) && *id < IdMassimoDaNome) {
      contatore_->AlmenoDa(*id == INT32_MAX ? INT32_MAX : *id + 1);
    } else {
      for (int tentativi = 0;; ++tentativi) {
        int32_t nuovo = contatore_->Prossimo();
        while (reclamatoId(nuovo) || tabella_->Trova(nuovo)) nuovo = contatore_->Prossimo();
        const fs::path destinazione = percorso.parent_path() / (std::to_string(nuovo) + ".eml");
        try {
          SpostaSenzaSostituire(percorso, destinazione);
        } catch (const WErrore&) {
          // A file already holds that name (it is handled on its own turn): try the next id.
          std::error_code ec;
          if (tentativi < 16 && fs::exists(destinazione, ec) && fs::exists(percorso, ec)) continue;
          throw;
        }
        id = nuovo;
        percorso = destinazione;
        break;
      }
    }
    reclama(*id);
    const std::string byte = LeggiMessaggio(percorso);
    const WMailMessage m = AnalizzaSenzaCopia(byte);
    WMailRecord n = Registra(*id, f->Cartella, percorso, byte);
    n.Flag = WMailFlags::Nessuno;
    ConAllegati(n, m);
    tabella_->Scrivi(n);
    Indicizza(*id, m, n.Oggetto);
    ++esito.Aggiunti;
  }

  for (size_t p = 0; p < colonne.size(); ++p) {
    // A pending record whose file is not written yet belongs to a batch save still running.
    if (reclamato[p] || colonne[p].Dimensione == DimensioneInSospeso) continue;
    tabella_->Elimina(colonne[p].Id);
    indice_->Elimina(colonne[p].Id);
    ++esito.Rimossi;
  }
  // The folders as this pass found them, for the next quick pass.
  inizio.tv_sec -= 2;
  try {
    ScriviStampe(dati_ / kFileStampe, stampe.Viste, inizio);
  } catch (const WErrore& e) {
    VelLog::Info(std::string("stato delle cartelle non salvato: ") + e.what());
  }
  return esito;
}

namespace detail {
struct StampeNote {
  Stampe Note;
};
}  // namespace detail

WMailStore::CartelleNote WMailStore::LeggiCartelleNote() const {
  CartelleNote c;
  auto note = std::make_shared<detail::StampeNote>();
  note->Note = LeggiStampe(dati_ / kFileStampe);
  if (!note->Note.empty()) c.note_ = std::move(note);
  return c;
}

std::optional<std::vector<std::string>> WMailStore::CartelleNote::Sottocartelle(const fs::path& percorso,
                                                                                std::string_view relativo) const {
  if (!note_ || relativo.empty()) return std::nullopt;
  const auto nota = note_->Note.find(relativo);
  if (nota == note_->Note.end()) return std::nullopt;
  struct stat st {};
  if (::stat(percorso.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const StampaCartella ora{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec, 0};
  if (!nota->second.Uguale(ora)) return std::nullopt;
  // A folder's stamps are kept only with those of every folder below it (ScriviStampe drops a
  // young one with all above it): its subfolders are the keys one level below it.
  std::vector<std::string> nomi;
  const std::string prefisso = std::string(relativo) + "/";
  for (auto it = note_->Note.lower_bound(prefisso); it != note_->Note.end() && it->first.starts_with(prefisso); ++it) {
    const std::string_view resto = std::string_view(it->first).substr(prefisso.size());
    if (!resto.empty() && resto.find('/') == std::string_view::npos) nomi.emplace_back(resto);
  }
  return nomi;
}

std::pair<int, int> WMailStore::CartelleUltimaRiconciliazione() const {
  std::lock_guard l(lock_);
  return ultimeCartelle_;
}

int WMailStore::AllineaIndice(const std::function<void(int, int)>& progresso, std::stop_token stop) {
  // The dictionary's blocks are checked against its table (an opening checks only those a lookup
  // reads): changed bytes mean words that no longer name their messages, so the index is built again.
  if (indice_->Termini().Verifica()) {
    VelLog::Info("termini.log danneggiato: l'indice si ricostruisce");
    indice_->Svuota();
  }
  // Both id lists ascend: what one has and the other lacks is found by walking them side by side,
  // and only the records the index lacks are read.
  std::vector<int32_t> indicizzati = indice_->Id();
  std::sort(indicizzati.begin(), indicizzati.end());
  const std::vector<int32_t> nellaTabella = tabella_->Id();
  std::vector<int32_t> senzaRecord, senzaVoce;
  std::set_difference(indicizzati.begin(), indicizzati.end(), nellaTabella.begin(), nellaTabella.end(),
                      std::back_inserter(senzaRecord));
  std::set_difference(nellaTabella.begin(), nellaTabella.end(), indicizzati.begin(), indicizzati.end(),
                      std::back_inserter(senzaVoce));
  for (int32_t id : senzaRecord) indice_->Elimina(id);
  std::vector<WMailRecord> record;
  record.reserve(senzaVoce.size());
  for (int32_t id : senzaVoce)
    if (auto r = tabella_->Trova(id)) record.push_back(std::move(*r));
  std::vector<const WMailRecord*> mancanti;
  for (const auto& r : record) mancanti.push_back(&r);
  const int totale = static_cast<int>(mancanti.size());
  for (int n = 1; n <= totale; ++n) {
    if (stop.stop_requested()) throw WAnnullato("operazione annullata");
    const WMailRecord& r = *mancanti[static_cast<size_t>(n - 1)];
    const fs::path p = PercorsoAssoluto(r.Cartella) / r.NomeFile();
    if (auto byte = LeggiFileSeEsiste(p)) Indicizza(r.Id, AnalizzaSenzaCopia(*byte), r.Oggetto);
    if (progresso && (n % kPassoAvanzamento == 0 || n == totale)) progresso(n, totale);
  }
  if (totale > 0) indice_->Salva();
  return totale;
}

int WMailStore::IndicizzaDiNuovo(std::span<const int32_t> ids, const std::function<void(int, int)>& progresso,
                                 std::stop_token stop) {
  const int totale = static_cast<int>(ids.size());
  int fatti = 0;
  for (int n = 1; n <= totale; ++n) {
    if (stop.stop_requested()) throw WAnnullato("operazione annullata");
    if (const auto r = tabella_->Trova(ids[static_cast<size_t>(n - 1)])) {
      const fs::path p = PercorsoAssoluto(r->Cartella) / r->NomeFile();
      if (auto byte = LeggiFileSeEsiste(p)) {
        Indicizza(r->Id, AnalizzaSenzaCopia(*byte), r->Oggetto);
        ++fatti;
      }
    }
    if (progresso && (n % kPassoAvanzamento == 0 || n == totale)) progresso(n, totale);
  }
  if (fatti > 0) indice_->Salva();
  return fatti;
}

int WMailStore::CompletaAllegati() {
  WIds ids = indice_->Cerca(WMailQuery::Analizza("ha:allegato"), INT_MAX);
  std::lock_guard l(lock_);
  // Only the records whose columns lack the flag are read.
  std::sort(ids.begin(), ids.end());
  std::vector<int32_t> senza;
  tabella_->PerOgniColonna(ids, [&](const WColonnaRecord& c, std::string_view) {
    if (!HaFlag(c.Flag, WMailFlags::Allegati)) senza.push_back(c.Id);
  });
  int cambiati = 0;
  for (int32_t id : senza) {
    auto r = tabella_->Trova(id);
    if (!r || HaFlag(r->Flag, WMailFlags::Allegati)) continue;
    r->Flag |= WMailFlags::Allegati;
    tabella_->Scrivi(*r);
    ++cambiati;
  }
  return cambiati;
}

int WMailStore::CompletaDestinatari(std::stop_token stop) {
  int cambiati = 0;
  // The records whose columns say A is not known yet; only they are read.
  std::vector<int32_t> senzaA;
  tabella_->PerOgniColonna([&](const WColonnaRecord& c, std::string_view) {
    if (!c.ConA) senzaA.push_back(c.Id);
  });
  for (const int32_t id : senzaA) {
    if (stop.stop_requested()) throw WAnnullato("operazione annullata");
    const std::optional<WMailRecord> letto = tabella_->Trova(id);
    if (!letto || letto->A) continue;
    const WMailRecord& r = *letto;
    std::string testa;
    try {
      const fs::path p = PercorsoAssoluto(r.Cartella) / r.NomeFile();
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, r.NomeFile()));
      struct Chiudi {
        int fd;
        ~Chiudi() { ::close(fd); }
      } chiudi{fd};
      struct stat st {};
      if (::fstat(fd, &st) != 0) LanciaErrno(errno, ContestoFile(WPassoFile::LetturaStato, r.NomeFile()));
      testa.resize(std::min<size_t>(static_cast<size_t>(st.st_size), kDestinatariMassimo));
      size_t letti = 0;
      while (letti < testa.size()) {
        const ssize_t n = ::read(fd, testa.data() + letti, std::min<size_t>(4096, testa.size() - letti));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, r.NomeFile()));
        if (n == 0) throw WErroreIO(ContestoFile(WPassoFile::FileCorto, r.NomeFile()));
        letti += static_cast<size_t>(n);
      }
    } catch (const WErrore& e) {
      if (e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::AccessoNegato || e.Tipo() == WTipoErrore::NonTrovato)
        continue;
      throw;
    }
    const std::string a = TestoDestinatari(WMailMessage::AnalizzaIntestazioni(testa));
    std::lock_guard l(lock_);
    auto attuale = tabella_->Trova(r.Id);
    if (!attuale || attuale->A) continue;
    attuale->A = a;
    tabella_->Scrivi(*attuale);
    ++cambiati;
  }
  return cambiati;
}

// ---- the watcher ----

bool WMailStore::ComeLasciato(const std::string& percorso) const {
  // Caller holds the store lock: no save, move or deletion of the store is half done meanwhile
  // (except the files of Salva and SalvaLotto, whose ids are known as in progress or pending).
  const std::string radice = radice_.string();
  if (percorso.size() <= radice.size() + 1 || !percorso.starts_with(radice) || percorso[radice.size()] != '/')
    return true;  // outside the archive: a folder moved away still has its watch
  const std::string relativo = percorso.substr(radice.size() + 1);
  const size_t barra = relativo.rfind('/');
  const std::string cartella = barra == std::string::npos ? std::string() : relativo.substr(0, barra);
  const std::string nome = barra == std::string::npos ? relativo : relativo.substr(barra + 1);
  // A message file as reconciliation would judge it: its record, in this folder, with its size and
  // last write (a pending or unwritten record's file is still being saved by the store).
  auto file = [&](const std::string& dove, const std::string& n, int64_t dimensione, int64_t tick) {
    const auto id = IdDaNome(n);
    if (!id) return false;
    if (inScrittura_.contains(*id)) return true;
    const auto r = tabella_->Trova(*id);
    if (!r || r->Cartella != dove) return false;
    return r->Dimensione == DimensioneInSospeso || (r->Dimensione == dimensione && r->ModificaTick == tick);
  };
  const bool eml = nome.size() > 4 && nome.ends_with(".eml");
  struct stat st {};
  if (::lstat(percorso.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (eml) {
      // Gone: only a complete record of this folder still wants it.
      const auto id = IdDaNome(nome);
      if (!id) return true;
      const auto r = tabella_->Trova(*id);
      return !r || r->Cartella != cartella || r->Dimensione == DimensioneInSospeso;
    }
    // Perhaps a folder: no record may still be in it or below it.
    return tabella_->IdInCartelle([&](std::string_view c) { return NellaCartellaOSotto(c, relativo); }).empty();
  }
  if (S_ISREG(st.st_mode))
    return !eml || file(cartella, nome, static_cast<int64_t>(st.st_size), WTempo::DaTimespec(st.st_mtim));
  if (!S_ISDIR(st.st_mode)) return true;  // links and the like are never followed
  // A folder that appeared (made, renamed or moved in): every message file in it must be the
  // store's, where the store put it. Each file is judged as the walk meets it, none kept: a folder
  // the store is filling may hold the whole account.
  try {
    return Elenca(percorso, dati_.string(), [&](const WFileEml& f) {
      return file(f.Cartella.empty() ? relativo : relativo + "/" + f.Cartella, f.Nome, f.Dimensione, f.ModificaTick);
    }, nullptr);
  } catch (const WErrore&) {
    return false;
  }
}

bool WMailStore::ComeLasciatiPerOra(const std::vector<std::string>& toccati) {
  try {
    std::lock_guard l(lock_);
    ++statoOsservatore_.Anticipati;
    return std::all_of(toccati.begin(), toccati.end(), [&](const std::string& p) { return ComeLasciato(p); });
  } catch (...) {
    return false;
  }
}

void WMailStore::EseguiDaOsservatore(const std::function<void(const WRiconciliazione&)>& richiamo,
                                     const std::vector<std::string>& toccati, bool tutto) {
  try {
    {
      std::lock_guard l(lock_);
      ++statoOsservatore_.Passate;
      if (!tutto && std::all_of(toccati.begin(), toccati.end(),
                                [&](const std::string& p) { return ComeLasciato(p); }))
        return;
      ++statoOsservatore_.Riconciliazioni;
    }
    const WRiconciliazione r = Riconcilia();
    if (r.Totale() > 0 && richiamo) richiamo(r);
  } catch (const std::exception& e) {
    {
      std::lock_guard l(erroreM_);
      ultimoErrore_ = e.what();
    }
    VelLog::Info(std::string("riconciliazione dell'archivio fallita: ") + e.what());
  } catch (...) {
    std::lock_guard l(erroreM_);
    ultimoErrore_ = "errore sconosciuto";
  }
}

WStatoOsservatore WMailStore::StatoOsservatore() const {
  std::lock_guard l(lock_);
  return statoOsservatore_;
}

void WMailStore::AvviaOsservazione(std::function<void(const WRiconciliazione&)> richiamo, int ritardoMs) {
  FermaOsservazione();
  auto nuovo = std::make_unique<WOsservatoreArchivio>(*this, std::move(richiamo), ritardoMs);
  std::lock_guard l(osservazioneM_);
  osservatore_ = std::move(nuovo);
}

void WMailStore::FermaOsservazione() {
  std::unique_ptr<WOsservatoreArchivio> vecchio;
  {
    std::lock_guard l(osservazioneM_);
    vecchio = std::move(osservatore_);
  }
  // Joined outside every lock: the timer thread may be waiting for the store lock.
}
