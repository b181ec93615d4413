/*
 * Keeps the set of import keys in memory and mirrors its changes to an append-only text file. The
 * constructor replays the file line by line, and a block with nothing after it becomes the
 * uncertain one. During a run, additions and withdrawals collect in a pending text that goes out
 * with the next block or an explicit flush. Riprendi has to come before the first new block,
 * because it settles the uncertain one against the archive folder.
 */
#include "import/thunderbird/VelImpronteImport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;

namespace {

// Ten digits at most, so the std::stoll calls in ViTestaBlocco cannot overflow.
bool ViSoloCifre(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "?<id>\t<n>\t<folder>": the id, the count and the folder, or nothing.
std::optional<std::pair<VelImpronteImport::Blocco, int64_t>> ViTestaBlocco(std::string_view riga) {
  // For "?12", "2" and "Posta/Arrivo" separated by tabs, the result is id 12, folder
  // "Posta/Arrivo" and count 2. A line that fails a check is treated by the constructor as an
  // ordinary one.
  if (riga.empty() || riga.front() != '?') return std::nullopt;
  riga.remove_prefix(1);
  const size_t a = riga.find('\t');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = riga.find('\t', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view id = riga.substr(0, a), n = riga.substr(a + 1, b - a - 1);
  if (!ViSoloCifre(id) || !ViSoloCifre(n)) return std::nullopt;
  const int64_t daId = std::stoll(std::string(id));
  if (daId > INT32_MAX) return std::nullopt;
  VelImpronteImport::Blocco blocco;
  blocco.DaId = static_cast<int32_t>(daId);
  blocco.Cartella = std::string(riga.substr(b + 1));
  return std::pair{std::move(blocco), std::stoll(std::string(n))};
}

}  // namespace

VelImpronteImport::VelImpronteImport(fs::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  std::optional<Blocco> blocco;  // the block being read, or the last one read
  int64_t restanti = 0;
  bool ultimo = false;  // nothing followed the last block
  for (std::string riga; std::getline(in, riga);) {
    if (!riga.empty() && riga.back() == '\r') riga.pop_back();
    if (riga.empty()) continue;
    // Inside a block each line is a key, even one starting with "?" or "!". If the file ends
    // early, the block keeps the keys read so far.
    if (restanti > 0) {
      --restanti;
      blocco->Chiavi.push_back(riga);
      chiavi_.insert(std::move(riga));
      continue;
    }
    // Any line after a complete block, a withdrawal included, shows that the run went on, so that
    // block is no longer uncertain.
    ultimo = false;
    if (auto testa = ViTestaBlocco(riga)) {
      blocco = std::move(testa->first);
      restanti = testa->second;
      ultimo = true;
    } else if (riga.front() == '!') {
      chiavi_.erase(riga.substr(1));
    } else {
      chiavi_.insert(std::move(riga));
    }
  }
  if (ultimo && blocco) sospeso_ = std::move(blocco);
}

// Closing does not write pending text; call Scarica first to keep it.
VelImpronteImport::~VelImpronteImport() { Chiudi(); }

void VelImpronteImport::Apri() {
  if (fd_ >= 0) return;
  fs::create_directories(file_.parent_path());
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) LanciaErrno(errno ? errno : EIO, file_.string());
}

std::string VelImpronteImport::UnaRiga(std::string chiave) {
  std::replace(chiave.begin(), chiave.end(), '\n', ' ');
  std::replace(chiave.begin(), chiave.end(), '\r', ' ');
  std::replace(chiave.begin(), chiave.end(), '\t', ' ');
  return chiave;
}

void VelImpronteImport::Aggiungi(const std::string& chiave) {
  // The key must already be a single line, as UnaRiga makes it, because a line break would read
  // back as two keys. A known key is not written again.
  if (chiavi_.insert(chiave).second) inAttesa_ += chiave + '\n';
}

void VelImpronteImport::PrimaDelSalvataggio(int32_t daId, std::string_view cartella,
                                            const std::vector<std::string>& chiavi) {
  // Pending lines go before the block: after it, they would make the next run take the block as
  // settled.
  std::string testo = std::move(inAttesa_);
  inAttesa_.clear();
  testo += "?" + std::to_string(daId) + "\t" + std::to_string(chiavi.size()) + "\t" + UnaRiga(std::string(cartella)) + "\n";
  for (const auto& k : chiavi) {
    testo += k + '\n';
    chiavi_.insert(k);
  }
  sospeso_.reset();
  Scrivi(testo);
}

void VelImpronteImport::Ritira(const std::vector<std::string>& chiavi) {
  for (const auto& k : chiavi) {
    chiavi_.erase(k);
    inAttesa_ += "!" + k + '\n';
  }
}

void VelImpronteImport::Risolvi(bool salvato) {
  // Without an uncertain block this does nothing. Scarica follows Ritira so that the withdrawal
  // reaches the file before anything else is imported.
  if (!sospeso_) return;
  if (!salvato) {
    Ritira(sospeso_->Chiavi);
    Scarica();
  }
  sospeso_.reset();
}

void VelImpronteImport::Scarica() {
  if (inAttesa_.empty()) return;
  std::string testo = std::move(inAttesa_);
  inAttesa_.clear();
  Scrivi(testo);
}

void VelImpronteImport::Scrivi(const std::string& testo) {
  Apri();
  size_t fatti = 0;
  while (fatti < testo.size()) {
    const ssize_t n = ::write(fd_, testo.data() + fatti, testo.size() - fatti);
    // An interrupted write is retried, and a partial one continues from the first unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw WErroreIO(ContestoFile(WPassoFile::NonScrivibile, file_.string()));
    fatti += static_cast<size_t>(n);
  }
}

void VelImpronteImport::Chiudi() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool VelImpronteImport::CartellaHaDa(const fs::path& cartella, int32_t daId) {
  std::error_code ec;
  // A missing folder sets the error code, which ends the loop and gives false.
  for (fs::directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
    const auto id = WMailStore::IdDaNome(it->path().filename().string());
    if (id && *id >= daId) return true;
  }
  return false;
}

VelImpronteImport::NelArchivio VelImpronteImport::Riprendi(
    VelPosta& posta, const std::function<std::string(std::string_view)>& normalizza) {
  auto leggi = [&] {
    NelArchivio n;
    for (const auto& r : posta.Archivio().Tabella().Tutti()) {
      n.ProssimoId = std::max(n.ProssimoId, r.Id + 1);
      // Messages without a usable id are left out; otherwise they would all share one entry per
      // folder.
      if (auto id = normalizza(r.MessageId); !id.empty()) n.MessageId.insert(r.Cartella + "\n" + id);
    }
    return n;
  };
  NelArchivio n = leggi();
  if (sospeso_) {
    // The last save of the run before may have been cut off: stored when its file is there.
    const bool salvato = CartellaHaDa(posta.Archivio().PercorsoAssoluto(sospeso_->Cartella), sospeso_->DaId);
    // With 41 as the highest recorded id, ProssimoId is 42. A block from 42 whose file exists
    // therefore has no record, and Riconcilia is called; with record 42 present it would be 43.
    if (salvato && n.ProssimoId <= sospeso_->DaId) (void)posta.Riconcilia();  // the file has no record yet
    Risolvi(salvato);
    // Read again because Riconcilia may have changed the table.
    n = leggi();
  }
  return n;
}
