/*
 * Splits a stream of mbox bytes into messages. A byte source, either a file descriptor or a string
 * in memory, fills one fixed block; lines are cut from that block with their absolute offsets, and
 * Prossimo gathers them until the next separator line. That separator is already consumed when a
 * message is returned, so its offset is kept for the following call and for resuming. A line view
 * holds only until the next line is read.
 */
#include "mail/model/WMbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"

namespace {

class FlussoFile final : public WMboxFlusso {
 public:
  explicit FlussoFile(const std::filesystem::path& p) : percorso_(p.string()) {
    fd_ = ::open(percorso_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) LanciaErrno(errno, ContestoFile(WPassoFile::NonApribile, percorso_));
  }
  ~FlussoFile() override { Chiudi(); }
  size_t Leggi(char* dove, size_t n) override {
    if (fd_ < 0) throw WGiaChiuso("file mbox già chiuso");
    // A signal may interrupt the read before any byte arrives, so EINTR is tried again; a short
    // count is passed on and just makes a smaller block.
    for (;;) {
      const ssize_t r = ::read(fd_, dove, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) LanciaErrno(errno, ContestoFile(WPassoFile::Lettura, percorso_));
    }
  }
  // Asking for the current position moves nothing, but it fails on a pipe, which then counts as
  // not seekable.
  bool PuoSpostarsi() const override { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) >= 0; }
  void Sposta(int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_SET) < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Posizionamento, percorso_));
  }
  void Chiudi() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string percorso_;
  int fd_ = -1;
};

class FlussoMemoria final : public WMboxFlusso {
 public:
  explicit FlussoMemoria(std::string b) : b_(std::move(b)) {}
  size_t Leggi(char* dove, size_t n) override {
    // With 10 bytes, position 8 and n 5, k is 2; at position 10 it is 0, which the reader takes as
    // the end.
    const size_t k = std::min(n, b_.size() - std::min(p_, b_.size()));
    std::memcpy(dove, b_.data() + p_, k);
    p_ += k;
    return k;
  }
  bool PuoSpostarsi() const override { return true; }
  void Sposta(int64_t offset) override { p_ = static_cast<size_t>(std::max<int64_t>(offset, 0)); }

 private:
  std::string b_;
  size_t p_ = 0;
};

bool RigaFrom(std::string_view r) noexcept { return r.size() > 4 && r.compare(0, 5, "From ") == 0; }

}  // namespace

std::unique_ptr<WMboxFlusso> WMboxFlusso::File(const std::filesystem::path& percorso) {
  return std::make_unique<FlussoFile>(percorso);
}

std::unique_ptr<WMboxFlusso> WMboxFlusso::Memoria(std::string byte) {
  return std::make_unique<FlussoMemoria>(std::move(byte));
}

WMboxReader::WMboxReader(std::unique_ptr<WMboxFlusso> flusso, int64_t inizio)
    : flusso_(std::move(flusso)), buffer_(new char[DimensioneBlocco]) {
  if (inizio > 0 && flusso_->PuoSpostarsi()) {
    flusso_->Sposta(inizio);
    offsetBuffer_ = inizio;
  }
}

WMboxReader::~WMboxReader() { Dispose(); }

void WMboxReader::Dispose() {
  if (flusso_) flusso_->Chiudi();
}

bool WMboxReader::Riempi() {
  if (fineFlusso_) return false;
  // Must run before n_ is cleared, so that offsetBuffer_ + pos_ stays the absolute offset of the
  // next byte. The old block is overwritten: refill only once pos_ has reached n_.
  offsetBuffer_ += static_cast<int64_t>(n_);
  n_ = 0;
  pos_ = 0;
  const size_t r = flusso_->Leggi(buffer_.get(), DimensioneBlocco);
  if (r == 0) {
    fineFlusso_ = true;
    return false;
  }
  n_ = r;
  return true;
}

bool WMboxReader::LeggiRiga(std::string_view& riga, int64_t& posizione) {
  if (pos_ >= n_ && !Riempi()) return false;
  posizione = offsetBuffer_ + static_cast<int64_t>(pos_);
  // Fast path: the whole line lies in the buffer.
  if (const void* lf = std::memchr(buffer_.get() + pos_, '\n', n_ - pos_)) {
    const size_t fine = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.get());
    riga = std::string_view(buffer_.get() + pos_, fine - pos_);
    pos_ = fine + 1;
    if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    return true;
  }
  // The line crosses a block boundary, so its pieces are collected in riga_ before a refill
  // overwrites them.
  riga_.clear();
  for (;;) {
    const char* inizio = buffer_.get() + pos_;
    const void* lf = std::memchr(inizio, '\n', n_ - pos_);
    const size_t k = lf ? static_cast<size_t>(static_cast<const char*>(lf) - inizio) : n_ - pos_;
    // A line longer than the limit keeps only what it had when it reached it.
    if (riga_.size() < Limite) riga_.append(inizio, k);
    pos_ += k;
    if (lf) {
      ++pos_;
      break;
    }
    if (!Riempi()) {
      if (riga_.empty()) return false;
      break;
    }
  }
  riga = riga_;
  if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
  return true;
}

std::optional<WMboxMessaggio> WMboxReader::Prossimo(std::stop_token token) {
  std::string_view riga;
  int64_t posizione = 0;
  if (!iniziato_) {
    iniziato_ = true;
    for (;;) {
      if (!LeggiRiga(riga, posizione)) {
        finito_ = true;
        break;
      }
      if (RigaFrom(riga)) {
        prossimaPosizione_ = posizione;
        break;
      }
    }
  }
  while (!finito_) {
    if (token.stop_requested()) throw WAnnullato("lettura del file mbox annullata");
    WMboxMessaggio m;
    m.Posizione = prossimaPosizione_;
    bool precedenteVuota = false, troppoGrande = false;
    size_t righe = 0;
    for (;;) {
      if (!LeggiRiga(riga, posizione)) {
        finito_ = true;
        break;
      }
      // A "From " line separates only after an empty line or right after another separator; inside
      // a paragraph it stays text.
      if (RigaFrom(riga) && (precedenteVuota || righe == 0)) {
        prossimaPosizione_ = posizione;
        break;
      }
      ++righe;
      precedenteVuota = riga.empty();
      if (troppoGrande) continue;
      size_t q = 0;
      while (q < riga.size() && riga[q] == '>') ++q;
      // ">From " becomes "From " and ">>From " becomes ">From ".
      if (q > 0 && riga.size() >= 6 && riga.substr(q, 5) == "From ") riga.remove_prefix(1);
      m.Dati.append(riga).append("\r\n");
      if (m.Dati.size() > Limite) {
        troppoGrande = true;
        // Swapping gives the memory back, which clear() would normally keep; the loop still reads
        // on to find the next separator.
        std::string().swap(m.Dati);
      }
    }
    if (troppoGrande) {
      ++scartati_;
      continue;
    }
    const size_t n = m.Dati.size();
    // Drops the empty line before the next separator: "a", CR LF, CR LF (5 bytes) is cut to 3.
    if (n > 3 && m.Dati[n - 1] == '\n' && m.Dati[n - 3] == '\n') m.Dati.resize(n - 2);
    // Adjacent separators, or one at the very end, give no message and are not counted in
    // Scartati.
    if (m.Dati.empty()) continue;
    return m;
  }
  return std::nullopt;
}
