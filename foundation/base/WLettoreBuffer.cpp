/*
 * Cuts lines and raw byte counts out of one read-ahead buffer. The unread bytes lie between
 * inizio_ and fine_; LeggiRiga and Disponibili call Riempi when that range is empty, and a line
 * that spans blocks is gathered in the caller's string. saltaLf_ carries a line end split across
 * two blocks over to the next call, whether that reads a line or bytes.
 */
#include "foundation/base/WLettoreBuffer.h"

#include <algorithm>
#include <cstring>

WLettoreBuffer::WLettoreBuffer(Fonte fonte, size_t capacita, WRegoleRighe regole)
    : fonte_(std::move(fonte)), regole_(regole), buffer_(std::max<size_t>(capacita, 1)) {}

bool WLettoreBuffer::Riempi(std::stop_token st) {
  inizio_ = fine_ = 0;
  size_t n = fonte_(std::span(buffer_.data(), buffer_.size()), st);
  if (n == 0) {
    fineFonte_ = true;
    return false;
  }
  fine_ = std::min(n, buffer_.size());
  return true;
}

WLettoreBuffer::Esito WLettoreBuffer::LeggiRiga(std::string& riga, std::stop_token st) {
  riga.clear();
  const bool lf = regole_.Fine == WFineRiga::Lf;
  // The line's length without a CR that may still turn out to be half of a CR LF.
  auto lunghezza = [&] { return riga.size() - (lf && !riga.empty() && riga.back() == '\r' ? 1 : 0); };
  for (;;) {
    if (inizio_ < fine_) {
      const char* base = reinterpret_cast<const char*>(buffer_.data());
      if (saltaLf_) {
        saltaLf_ = false;
        // The skipped LF may be the only byte in the buffer; then there is nothing to scan and a
        // refill is due.
        if (base[inizio_] == '\n' && ++inizio_ == fine_) continue;
      }
      const char* da = base + inizio_;
      const char* a = base + fine_;
      const char* fineRiga = lf ? static_cast<const char*>(std::memchr(da, '\n', static_cast<size_t>(a - da)))
                                : std::find_if(da, a, [](char c) { return c == '\r' || c == '\n'; });
      if (fineRiga && fineRiga != a) {
        riga.append(da, fineRiga);
        size_t p = static_cast<size_t>(fineRiga - base);
        inizio_ = p + 1;
        if (lf) {
          // Tested on the gathered line, not on the block, so a CR that came at the end of the
          // previous block is dropped too.
          if (!riga.empty() && riga.back() == '\r') riga.pop_back();
        } else if (*fineRiga == '\r') {
          if (inizio_ < fine_) {
            if (base[inizio_] == '\n') ++inizio_;
          } else {
            saltaLf_ = true;
          }
        }
        if (!regole_.SoloPrimaDiRiempire && riga.size() > regole_.RigaMassima) return Esito::TroppoLunga;
        return Esito::Riga;
      }
      riga.append(da, a);
      inizio_ = fine_ = 0;
      // Under the Lf rule with a limit of 10, ten bytes and a trailing CR still pass, since the
      // next byte may be LF.
      if (lunghezza() > regole_.RigaMassima) return Esito::TroppoLunga;
    }
    if (!Riempi(st)) return Esito::Fine;
  }
}

size_t WLettoreBuffer::Disponibili(std::stop_token st) {
  for (;;) {
    if (inizio_ == fine_ && !Riempi(st)) return 0;
    if (!saltaLf_) break;
    // A CR ended the last line: the LF that may follow belongs to it, not to these bytes.
    saltaLf_ = false;
    // Passing over the LF may empty the buffer; the next turn then refills it, so that 0 is
    // returned only at the end of the source.
    if (buffer_[inizio_] == '\n') ++inizio_;
  }
  if (inizio_ == fine_ && !Riempi(st)) return 0;
  return fine_ - inizio_;
}

size_t WLettoreBuffer::PrelevaIn(std::vector<uint8_t>& dest, size_t massimo, std::stop_token st) {
  if (massimo == 0) return 0;
  const size_t n = std::min(massimo, Disponibili(st));
  dest.insert(dest.end(), buffer_.data() + inizio_, buffer_.data() + inizio_ + n);
  inizio_ += n;
  return n;
}

size_t WLettoreBuffer::Preleva(std::span<uint8_t> dest, std::stop_token st) {
  if (dest.empty()) return 0;
  const size_t n = std::min(dest.size(), Disponibili(st));
  std::memcpy(dest.data(), buffer_.data() + inizio_, n);
  inizio_ += n;
  return n;
}
