/*
 * Moves the mail archive to another folder so that an interrupted run can be either finished or
 * undone. Controlla vets the pair of folders, Prenota records it in the data folder, and InAttesa
 * reads it back for Esegui or Riprendi. Those two share a marker file in the new folder: before it
 * says "verificato" the files go back to the old folder, afterwards the move can only be
 * completed. Esegui renames on one device and copies, checks and then deletes between devices.
 * Neither of them removes the reservation; that is left to Annulla.
 */
#include "import/backup/VelSpostaArchivio.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/dcfmtsym.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/schema/VelJson.h"
#include "import/backup/VelFileSistema.h"

namespace fs = std::filesystem;
namespace vbd = velbackup_detail;

namespace {

// lstat looks at the entry itself, so a link leading nowhere still counts as present.
bool VelSpostaEsiste(const fs::path& p) {
  struct stat s {};
  return lstat(p.c_str(), &s) == 0;
}

// True only strictly below `padre`: "/posta/n" is inside "/posta", while "/posta2" is not, since
// the character after the prefix must be "/". Both paths are expected without a trailing slash.
bool VelSpostaDentro(const std::string& figlio, const std::string& padre) {
  return figlio.size() > padre.size() + 1 && figlio.starts_with(padre) && figlio[padre.size()] == '/';
}

// The folder with every link on its way resolved, as far as it exists; the rest as written.
std::string VelSpostaVero(const std::string& cartella) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(cartella), ec);
  // When the links cannot be resolved the comparison falls back to the path as written.
  if (ec) return cartella;
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The failures a run turns into a roll-back: input/output, access, missing files and cancellation.
bool VelSpostaDaAnnullare(const WErrore& e) {
  // Callers rethrow the other kinds without undoing anything.
  switch (e.Tipo()) {
    case WTipoErrore::IO:
    case WTipoErrore::AccessoNegato:
    case WTipoErrore::NonTrovato:
    case WTipoErrore::Annullato: return true;
    default: return false;
  }
}

// Riprendi compares this text exactly: "verificato" means finish, anything else means undo.
void VelSpostaScriviSegno(const fs::path& a, const char* stato) {
  WAtomicFile::ScriviTesto(a / VelSpostaArchivio::NomeSegno, stato, true);
}

// Puts the files `relativi` of `a` back into `da`: a file whose source is gone is moved back, one
// whose source is still there (a copy) is removed. Failures of one file are logged and the rest
// goes on.
void VelSpostaRimettiAPosto(const fs::path& da, const fs::path& a, const std::vector<std::string>& relativi,
                            bool copia) {
  for (const auto& rel : relativi) {
    fs::path sorgente = da / rel, destinazione = a / rel;
    try {
      // Nothing arrived here, so there is nothing to put back; this also lets a roll-back be
      // repeated.
      if (!VelSpostaEsiste(destinazione)) continue;
      if (!VelSpostaEsiste(sorgente)) {
        vbd::CreaCartelle(sorgente.parent_path());
        if (!vbd::RinominaSenzaSostituire(destinazione, sorgente)) {
          // The copy in the new folder is deleted only after the one put back and its folder entry
          // are flushed, so one whole copy exists at every moment.
          vbd::CopiaFile(destinazione, sorgente);
          vbd::SincronizzaCartella(sorgente.parent_path());
          if (unlink(destinazione.c_str()) != 0) LanciaErrno(errno, destinazione.string());
        } else {
          vbd::SincronizzaCartella(sorgente.parent_path());
        }
      } else if (copia) {
        if (unlink(destinazione.c_str()) != 0) LanciaErrno(errno, destinazione.string());
      }
    } catch (const WErrore& e) {
      if (!VelSpostaDaAnnullare(e)) throw;
      WLog::Log("spostamento annullato, file non rimesso a posto: " + sorgente.string(), e);
    }
  }
}

// Rebuilds the list of moved files from the new folder itself, as no list is kept on disk. This
// relies on Controlla turning away a folder that holds anything but lock files: whatever else is
// found there is taken for moved mail.
std::vector<std::string> VelSpostaFileDi(const fs::path& a) {
  std::vector<std::string> out;
  for (auto& v : vbd::Elenca(a, vbd::FileDiBlocco))
    if (v.Relativo != VelSpostaArchivio::NomeSegno) out.push_back(std::move(v.Relativo));
  return out;
}

}  // namespace

// Works on the text alone: "/home/x/../posta/" becomes "/home/posta" even if "x" is a link. A
// relative path is completed with the current folder.
std::string VelSpostaArchivio::Normalizza(const std::string& cartella) {
  std::string s = fs::absolute(fs::path(cartella)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Returns none when the move may go ahead, otherwise the message to show. Identity and nesting are
// tested first, then the contents of the new folder, then the space; the expected disk errors
// become messages too.
std::optional<std::string> VelSpostaArchivio::Controlla(const std::string& attuale, const std::string& nuova,
                                                        const SpazioLiberoFn& spazio) {
  try {
    std::string da = Normalizza(attuale), a = Normalizza(nuova);
    // The folders as written and as the links in them lead: a link can put the new folder inside
    // the archive (the move would then rename the mail into itself) or make it the archive itself.
    const std::string daVero = VelSpostaVero(da), aVero = VelSpostaVero(a);
    if (da == a || daVero == aVero) return WTranslate::T("ArchivioStessaCartella", "È già la cartella della posta.");
    if (VelSpostaDentro(a, da) || VelSpostaDentro(aVero, daVero))
      return WTranslate::T("ArchivioDentroVecchia", "La cartella nuova non può stare dentro quella attuale.");
    if (VelSpostaDentro(da, a) || VelSpostaDentro(daVero, aVero))
      return WTranslate::T("ArchivioSopraVecchia", "La cartella nuova non può contenere quella attuale.");
    struct stat st {};
    // A new folder that does not exist yet passes, since Esegui creates it.
    if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      bool altro = false, wmail = false;
      for (const auto& e : fs::directory_iterator(a)) {
        const std::string nome = e.path().filename().string();
        bool file = e.is_regular_file() && !e.is_symlink();
        // Lock files do not make the folder count as occupied, just as Esegui does not move them.
        if (file && vbd::FileDiBlocco(nome)) continue;
        altro = true;
        if (nome == ".wmail" && e.is_directory()) wmail = true;
      }
      if (wmail)
        return WTranslate::T("ArchivioGiaPresente",
                             "Quella cartella contiene già un archivio di Velastro: scegline una vuota.");
      if (altro) return WTranslate::T("ArchivioCartellaNonVuota", "Scegli una cartella vuota (o creane una nuova).");
    }
    int64_t dim = Dimensione(da);
    // On one device files are only renamed, which takes no room for their contents. Between
    // devices the old and new copies exist together until the check is over, so the full size plus
    // the margin must fit; when the free space is unknown the move is allowed.
    if (!StessoDisco(da, a)) {
      auto libero = spazio ? spazio(a) : vbd::SpazioLibero(a);
      if (libero && *libero < static_cast<uint64_t>(dim) + static_cast<uint64_t>(Margine)) {
        std::string t = WTranslate::T("ArchivioSpazio", "Spazio insufficiente: servono {0}, sul disco ne restano {1}.");
        t = WTranslate::Formatta(t, DimensioneTesto(dim));
        auto p = t.find("{1}");
        if (p != std::string::npos) t.replace(p, 3, DimensioneTesto(static_cast<int64_t>(*libero)));
        return t;
      }
    }
    return std::nullopt;
  } catch (const fs::filesystem_error& e) {
    return WErrore::Da(std::current_exception())->Messaggio();
  } catch (const WErrore& e) {
    switch (e.Tipo()) {
      case WTipoErrore::IO:
      case WTipoErrore::AccessoNegato:
      case WTipoErrore::NonTrovato:
      case WTipoErrore::Argomento: return e.Messaggio();
      default: throw;
    }
  }
}

// Only records the request; no mail is touched. Storing absolute paths keeps it valid when a later
// run starts from another current folder.
void VelSpostaArchivio::Prenota(const fs::path& cartellaDati, const std::string& attuale, const std::string& nuova) {
  vbd::CreaCartelle(cartellaDati);
  VelSpostamentoFile::Scrivi(cartellaDati / NomePrenotazione, VelSpostamento{Normalizza(attuale), Normalizza(nuova)});
}

// A missing or malformed reservation, or one with an empty side, counts as no move waiting; other
// read failures reach the caller.
std::optional<VelSpostamento> VelSpostaArchivio::InAttesa(const fs::path& cartellaDati) {
  try {
    auto s = VelSpostamentoFile::Leggi(cartellaDati / NomePrenotazione);
    if (!s || !s->Da || !s->A || s->Da->empty() || s->A->empty()) return std::nullopt;
    return s;
  } catch (const VelJsonErrore&) {
    return std::nullopt;
  }
}

void VelSpostaArchivio::Annulla(const fs::path& cartellaDati) {
  (void)VelSpostamentoFile::Elimina(cartellaDati / NomePrenotazione);
}

// Adds up lock files as well, so it can slightly exceed the total Esegui moves.
int64_t VelSpostaArchivio::Dimensione(const std::string& cartella) {
  int64_t n = 0;
  for (const auto& v : vbd::Elenca(cartella, {})) n += v.Byte;
  return n;
}

// Either folder may still be missing: its nearest existing parent is compared instead.
bool VelSpostaArchivio::StessoDisco(const std::string& a, const std::string& b) {
  return vbd::Dispositivo(a) == vbd::Dispositivo(b);
}

void VelSpostaArchivio::TogliCartelleVuote(const std::string& cartella) {
  try {
    auto sotto = vbd::Sottocartelle(cartella);
    // A subfolder's path is longer than its parent's, so "/p/a/b" is tried before "/p/a", which
    // may become empty by it. rmdir refuses a folder that still holds something, so no mail is
    // lost.
    std::stable_sort(sotto.begin(), sotto.end(),
                     [](const fs::path& x, const fs::path& y) { return x.native().size() > y.native().size(); });
    for (const auto& d : sotto) (void)rmdir(d.c_str());
    struct stat st {};
    if (lstat(cartella.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Lock files are gathered first and deleted only once nothing else was found: a folder that
    // has to stay keeps its locks.
    std::vector<fs::path> blocchi;
    for (const auto& e : fs::directory_iterator(cartella)) {
      if (!(e.is_regular_file() && !e.is_symlink() && vbd::FileDiBlocco(e.path().filename().string()))) return;
      blocchi.push_back(e.path());
    }
    for (const auto& f : blocchi) (void)unlink(f.c_str());
    (void)rmdir(cartella.c_str());
  } catch (...) {
  }
}

// KB are cut, not rounded: 1536 gives "1 KB". MB have one decimal and are the largest unit:
// 1572864 gives "1.5 MB", or "1,5 MB" where the language uses a comma.
std::string VelSpostaArchivio::DimensioneTesto(int64_t byte) {
  if (byte < 1024) return std::to_string(byte) + " B";
  if (byte < 1024 * 1024) return std::to_string(byte / 1024) + " KB";
  char b[64];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(byte) / (1024.0 * 1024.0));
  std::string s = b;
  UErrorCode ec = U_ZERO_ERROR;
  icu::DecimalFormatSymbols simboli(WTranslate::Cultura(), ec);
  if (U_SUCCESS(ec)) {
    std::string virgola;
    simboli.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(virgola);
    auto p = s.find('.');
    if (p != std::string::npos && !virgola.empty()) s.replace(p, 1, virgola);
  }
  return s + " MB";
}

// Returns none when the archive is in its new place, otherwise the message to show. Errors outside
// the kinds of VelSpostaDaAnnullare are thrown, and the marker then stays for Riprendi.
std::optional<std::string> VelSpostaArchivio::Esegui(const VelSpostamento& spostamento,
                                                     const VelProgressoByte& progresso, std::stop_token annulla) {
  const fs::path da = spostamento.Da.value_or(""), a = spostamento.A.value_or("");
  struct stat st {};
  // A link is refused as well, because Elenca would list nothing behind it and the move would seem
  // to succeed with no files.
  if (da.empty() || lstat(da.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return WTranslate::T("ArchivioVecchioMancante", "La cartella della posta attuale non esiste più.");
  auto elenco = vbd::Elenca(da, vbd::FileDiBlocco);
  int64_t totale = 0;
  for (const auto& v : elenco) totale += v.Byte;
  const bool stesso = StessoDisco(da.string(), a.string());
  // The files already placed, which are the ones a roll-back has to deal with; a copy that fails
  // half-way is removed by CopiaFile itself.
  std::vector<std::string> posti;
  try {
    vbd::CreaCartelle(a);
    // Must be on disk before the first file moves: a run killed later is recognised by it and
    // undone.
    VelSpostaScriviSegno(a, "in-corso");
    vbd::SincronizzaCartella(a);
    vbd::Punto("segno");
    std::set<fs::path> cartelle{a};
    int64_t fatti = 0;
    for (const auto& v : elenco) {
      // Cancellation is looked at between files, so one being copied is finished first. After this
      // loop it is no longer honoured.
      if (annulla.stop_requested()) throw WAnnullato(Testi::ArchivioSpostamentoInterrotto());
      fs::path sorgente = da / v.Relativo, destinazione = a / v.Relativo;
      // The folder is created only the first time it is met; the same set later says which folders
      // to flush.
      if (cartelle.insert(destinazione.parent_path()).second) vbd::CreaCartelle(destinazione.parent_path());
      if (stesso) {
        // Two mounts of one file system can share a device number and still refuse the rename.
        // This counts as a failure instead of switching to copies midway.
        if (!vbd::RinominaSenzaSostituire(sorgente, destinazione)) LanciaErrno(EXDEV, destinazione.string());
      } else {
        vbd::CopiaFile(sorgente, destinazione);
      }
      posti.push_back(v.Relativo);
      fatti += v.Byte;
      if (progresso) progresso(fatti, totale);
      vbd::Punto("file");
    }
    // Every copy and every folder entry reaches the device before anything is removed or the
    // move is called done.
    for (const auto& c : cartelle) vbd::SincronizzaCartella(c);
    if (stesso) {
      // A rename also changes the folder it leaves, so the old folders are flushed before the
      // marker declares the move complete.
      std::set<fs::path> origini;
      for (const auto& v : elenco) origini.insert((da / v.Relativo).parent_path());
      for (const auto& c : origini) vbd::SincronizzaCartella(c);
      // Every file is in its new place: a start after a kill from here on completes the move.
      VelSpostaScriviSegno(a, "verificato");
      vbd::Punto("verificato");
    } else {
      for (const auto& v : elenco) {
        fs::path destinazione = a / v.Relativo;
        struct stat s {};
        // Compares with the size taken at listing time: a file listed with 4096 bytes that grew to
        // 4100 before its copy fails here, while every source still exists, and the move is
        // undone.
        if (lstat(destinazione.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_size != v.Byte)
          throw WErroreIO(Testi::ArchivioVerificaFallita() + " " + destinazione.string());
      }
      // The point of no return: sources are deleted only after this is written, so a run stopped
      // during the deletions finds "verificato" and goes on deleting.
      VelSpostaScriviSegno(a, "verificato");
      vbd::Punto("verificato");
      for (const auto& v : elenco) {
        fs::path sorgente = da / v.Relativo;
        if (unlink(sorgente.c_str()) != 0 && errno != ENOENT) LanciaErrno(errno, sorgente.string());
        vbd::Punto("sorgente-tolta");
      }
    }
  } catch (const WErrore& e) {
    if (!VelSpostaDaAnnullare(e)) throw;
    // Once every copy is verified the sources may already be partly gone: finish, never undo.
    bool verificato = false;
    // The marker on disk decides, as it does for Riprendi, since the failure may have come from
    // writing it. If it cannot be read the move is undone, which also brings back files whose
    // source is gone.
    try {
      auto t = WFileAtomico::LeggiTesto(a / NomeSegno);
      verificato = t && *t == "verificato";
    } catch (...) {
    }
    if (!verificato) {
      // After plain renames a file present on both sides is not a copy made here, so the last
      // argument leaves it alone.
      VelSpostaRimettiAPosto(da, a, posti, !stesso);
      (void)unlink((a / NomeSegno).c_str());
      WLog::Log("spostamento dell'archivio non riuscito", e);
      return e.Tipo() == WTipoErrore::Annullato ? Testi::ArchivioSpostamentoInterrotto() : e.Messaggio();
    }
    // The marker is left in place so that Riprendi can finish the removal.
    WLog::Log("spostamento dell'archivio non riuscito", e);
    return e.Messaggio();
  }
  // Done before the marker goes: without a marker, Riprendi takes the move as completed only if
  // the old folder no longer exists.
  TogliCartelleVuote(da.string());
  vbd::Punto("pulito");
  (void)unlink((a / NomeSegno).c_str());
  vbd::SincronizzaCartella(a);
  WLog::Log("archivio spostato: " + da.string() + " -> " + a.string() + " (" + std::to_string(elenco.size()) +
            " file, " + vbd::Migliaia(totale) + " byte, " + (stesso ? "stesso disco" : "copiato e verificato") + ")");
  return std::nullopt;
}

// Decides from the marker alone when there is one. Without it, the move either finished just
// before the reservation was cleared or never began, and the last test tells these apart.
VelRipresaSpostamento VelSpostaArchivio::Riprendi(const VelSpostamento& spostamento) {
  const fs::path da = spostamento.Da.value_or(""), a = spostamento.A.value_or("");
  if (da.empty() || a.empty()) return VelRipresaSpostamento::Nessuna;
  auto segno = WFileAtomico::LeggiTesto(a / NomeSegno);
  if (segno) {
    auto relativi = VelSpostaFileDi(a);
    if (*segno == "verificato") {
      // Every copy is whole and on the device: finish removing the sources.
      for (const auto& rel : relativi) {
        fs::path sorgente = da / rel;
        // A source already gone is expected: after renames none are left, and after copies an
        // earlier run may have deleted some.
        if (unlink(sorgente.c_str()) != 0 && errno != ENOENT) LanciaErrno(errno, sorgente.string());
      }
      TogliCartelleVuote(da.string());
      (void)unlink((a / NomeSegno).c_str());
      vbd::SincronizzaCartella(a);
      WLog::Log("spostamento dell'archivio completato all'avvio: " + da.string() + " -> " + a.string());
      return VelRipresaSpostamento::Completato;
    }
    // The copy flag is true whatever the devices, as the marker does not say which way was used.
    // Where both files exist the one in the new folder may be cut short, so the source is kept.
    VelSpostaRimettiAPosto(da, a, relativi, true);
    (void)unlink((a / NomeSegno).c_str());
    // Comes after the marker is unlinked, since any file that is not a lock would keep the new
    // folder from being removed.
    TogliCartelleVuote(a.string());
    WLog::Log("spostamento dell'archivio interrotto: la posta è rimessa in " + da.string());
    return VelRipresaSpostamento::RimessoAPosto;
  }
  // An old folder that is gone and a ".wmail" in the new one mean everything was done except
  // clearing the reservation.
  if (!VelSpostaEsiste(da) && VelSpostaEsiste(a / ".wmail")) return VelRipresaSpostamento::Completato;
  return VelRipresaSpostamento::Nessuna;
}
