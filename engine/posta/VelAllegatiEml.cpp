/*
 * Lists and decodes a message file's attachments through recorded byte ranges instead of loading
 * the whole file each time. Leggi and Elenco both enter through Apri, which takes the file's
 * identity from the open descriptor and asks StrutturaDi for a kept or fresh parse. Leggi then
 * reads from that same descriptor, so offsets and bytes belong to one open file even if the path
 * is replaced meanwhile. The lock analisi_ spans a whole parse and is taken before m_, which
 * guards the kept list and the counters for short moments.
 */
#include "engine/posta/VelAllegatiEml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeFlusso.h"
#include "mail/model/WMimePart.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/smime/WSmime.h"

namespace velallegatieml_detail {

VelAllegatiEml::Identita IdentitaDi(const struct stat& st) {
  VelAllegatiEml::Identita i;
  i.Dispositivo = st.st_dev;
  i.Inode = st.st_ino;
  i.Dimensione = st.st_size;
  // Seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2000000005, so two writes
  // within one second can still differ.
  i.ModificaNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return i;
}

// Reads [da, da + n) of the file; fewer bytes only when the file ends first.
size_t LeggiTratto(int fd, char* dove, size_t n, uint64_t da, const std::filesystem::path& file) {
  size_t letti = 0;
  while (letti < n) {
    // The explicit offset leaves the descriptor's position alone, and a short read resumes at da +
    // letti.
    const ssize_t r = ::pread(fd, dove + letti, n - letti, static_cast<off_t>(da + letti));
    if (r < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, file.filename().string()));
    }
    if (r == 0) break;
    letti += static_cast<size_t>(r);
  }
  return letti;
}

// The structure of the message bytes: the same parse and the same walk as WMailMessage::Analizza,
// keeping where each attachment's body lies instead of decoding it.
void Analizza(const WVistaByte& byte, VelAllegatiEml::Struttura& s) {
  if (WPgpMime::Protetta(byte.Byte()) || WSmime::Protetta(byte.Byte())) {
    // The marked structure is kept like any other, so repeated requests skip this check until the
    // file changes.
    s.Intera = true;
    return;
  }
  try {
    std::vector<std::string> errori;
    const WMimePart radice = WMimeParser::Analizza(byte, errori);
    const char* base = byte.Dati();
    for (const WMimePart* foglia : WMailMessage::Foglie(radice)) {
      if (WMailMessage::Uso(*foglia) != WUsoParte::Allegato) continue;
      VelAllegatiEml::Voce v;
      // The subtraction holds only while the part's body is a view into the parsed buffer; a body
      // starting 1200 bytes in gives 1200.
      v.Inizio = foglia->Corpo.Dati() ? static_cast<uint64_t>(foglia->Corpo.Dati() - base) : 0;
      v.Lunghezza = foglia->Corpo.Lunghezza();
      v.Codifica = foglia->Codifica;
      v.Nome = WMailMessage::NomeAllegato(*foglia);
      v.TipoMedia = foglia->TipoMedia;
      s.Peso += sizeof v + v.Codifica.size() + v.Nome.size() + v.TipoMedia.size();
      s.Voci.push_back(std::move(v));
    }
  } catch (const std::exception&) {
    // The full read breaks off the same way and says why.
    s.Voci.clear();
    s.Intera = true;
  }
}

}  // namespace velallegatieml_detail

std::shared_ptr<const VelAllegatiEml::Struttura> VelAllegatiEml::Trova(const std::filesystem::path& file,
                                                                      const Identita& id) const {
  std::lock_guard lk(m_);
  // Path and identity must both match, so an entry for a rewritten file is passed over.
  for (auto it = tenute_.rbegin(); it != tenute_.rend(); ++it)
    if ((*it)->File == file && (*it)->Id == id) return *it;
  return nullptr;
}

std::shared_ptr<const VelAllegatiEml::Struttura> VelAllegatiEml::StrutturaDi(const std::filesystem::path& file, int fd,
                                                                            const Identita& id) {
  if (auto s = Trova(file, id)) return s;
  // The first look happens without this lock, so a kept structure is served while another file is
  // being parsed.
  std::lock_guard una(analisi_);
  if (auto s = Trova(file, id)) return s;  // made by the worker that waited before this one
  auto s = std::make_shared<Struttura>();
  s->File = file;
  s->Id = id;
  if (id.Dimensione < 0) return nullptr;
  {
    // The bytes are read over at once: no zero-filling first (a large message is hundreds of MB).
    const auto n = static_cast<size_t>(id.Dimensione);
    std::shared_ptr<char[]> buffer(new char[std::max<size_t>(n, 1)]);
    if (velallegatieml_detail::LeggiTratto(fd, buffer.get(), n, 0, file) != n) return nullptr;
    // Taken before the move below empties the buffer pointer.
    const char* dati = buffer.get();
    velallegatieml_detail::Analizza(WVistaByte(std::shared_ptr<const void>(std::move(buffer)), dati, n), *s);
  }
  std::lock_guard lk(m_);
  ++analisiFatte_;
  // A heavier structure still serves this request, but the next one parses again.
  if (s->Peso <= PesoMassimo) {
    // Older entries of the same path go first, so a rewritten file never fills two slots. Then the
    // earliest inserted goes: with A, B, C, D kept, E drops A even if A was just read.
    std::erase_if(tenute_, [&](const auto& t) { return t->File == file; });
    if (tenute_.size() >= Strutture) tenute_.erase(tenute_.begin());
    tenute_.push_back(s);
  }
  return s;
}

std::shared_ptr<const VelAllegatiEml::Struttura> VelAllegatiEml::Apri(const std::filesystem::path& file, WFd& fd) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before the regular-file check
  // could refuse it.
  fd = WFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  auto s = StrutturaDi(file, fd.get(), velallegatieml_detail::IdentitaDi(info));
  return s && !s->Intera ? s : nullptr;
}

std::optional<VelAllegatiEml::Allegato> VelAllegatiEml::Leggi(const std::filesystem::path& file, int32_t indice,
                                                               std::stop_token st) {
  if (st.stop_requested()) throw WAnnullato("operazione annullata");
  WFd fd;
  const auto s = Apri(file, fd);
  if (!s) return std::nullopt;
  if (indice < 0 || static_cast<size_t>(indice) >= s->Voci.size())
    throw WFuoriIntervallo("indice: l'allegato " + std::to_string(indice) + " non esiste (il messaggio ne ha " +
                           std::to_string(s->Voci.size()) + ")");
  const Voce& v = s->Voci[static_cast<size_t>(indice)];
  Allegato a{v.Nome, v.TipoMedia, {}};
  // Four base64 characters carry three bytes: 1000 reserve 753.
  a.Dati.reserve(v.Codifica == "base64" ? v.Lunghezza / 4 * 3 + 3 : v.Lunghezza);
  // One decoder takes all pieces in order, since an encoded group may straddle two of them; Fine
  // closes the last.
  WMimeFlusso flusso(v.Codifica);
  std::string pezzo(static_cast<size_t>(std::min<uint64_t>(v.Lunghezza, Pezzo)), '\0');
  for (uint64_t fatto = 0; fatto < v.Lunghezza;) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    const size_t quanto = static_cast<size_t>(std::min<uint64_t>(v.Lunghezza - fatto, pezzo.size()));
    const size_t letti = velallegatieml_detail::LeggiTratto(fd.get(), pezzo.data(), quanto, v.Inizio + fatto, file);
    if (letti != quanto) return std::nullopt;  // shorter than when it was parsed: read it whole
    flusso.Aggiungi(std::string_view(pezzo.data(), letti), a.Dati);
    fatto += letti;
  }
  flusso.Fine(a.Dati);
  {
    std::lock_guard lk(m_);
    // Cancelled or shortened reads are not counted.
    ++lette_;
  }
  return a;
}

// An empty list means no attachments, unlike nothing.
std::optional<std::vector<VelAllegatiEml::Allegato>> VelAllegatiEml::Elenco(const std::filesystem::path& file) {
  WFd fd;
  const auto s = Apri(file, fd);
  if (!s) return std::nullopt;
  std::vector<Allegato> r;
  r.reserve(s->Voci.size());
  for (const auto& v : s->Voci) r.push_back(Allegato{v.Nome, v.TipoMedia, {}});
  return r;
}

uint64_t VelAllegatiEml::Analisi() const {
  std::lock_guard lk(m_);
  return analisiFatte_;
}

uint64_t VelAllegatiEml::Letture() const {
  std::lock_guard lk(m_);
  return lette_;
}

void VelAllegatiEml::Svuota() {
  std::lock_guard lk(m_);
  // A running Leggi keeps its structure through its own shared pointer.
  tenute_.clear();
}
