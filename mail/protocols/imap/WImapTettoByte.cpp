/*
 * Keeps two running totals, bytes and shares, under one mutex, plus a queue of turn numbers for
 * those waiting. Prendi and Prova both book through Dai and hand out a Quota, whose later calls
 * come back as Cambia or Lascia. Whenever room may have appeared the waiters are woken, and the
 * one in front tests again whether it fits.
 */
#include "mail/protocols/imap/WImapTettoByte.h"

#include <algorithm>
#include <utility>

#include "foundation/base/WErrore.h"

WImapTettoByte::WImapTettoByte(int64_t massimo, int32_t lotti)
    : massimo_(std::max<int64_t>(massimo, 1)), lotti_(std::max<int32_t>(lotti, 1)) {}

// The source is left empty, so its destructor gives nothing back and the share is counted once.
WImapTettoByte::Quota::Quota(Quota&& altra) noexcept
    : tetto_(std::exchange(altra.tetto_, nullptr)), byte_(std::exchange(altra.byte_, 0)) {}

WImapTettoByte::Quota& WImapTettoByte::Quota::operator=(Quota&& altra) noexcept {
  if (this != &altra) {
    // The old share goes back first, or its bytes would stay counted with no owner.
    Rendi();
    tetto_ = std::exchange(altra.tetto_, nullptr);
    byte_ = std::exchange(altra.byte_, 0);
  }
  return *this;
}

void WImapTettoByte::Quota::Adegua(int64_t tenuti) noexcept {
  if (!tetto_) return;
  tenuti = std::max<int64_t>(tenuti, 0);
  tetto_->Cambia(byte_, tenuti);
  byte_ = tenuti;
}

void WImapTettoByte::Quota::Rendi() noexcept {
  if (!tetto_) return;
  tetto_->Lascia(byte_);
  tetto_ = nullptr;
  byte_ = 0;
}

void WImapTettoByte::Cambia(int64_t prima, int64_t dopo) noexcept {
  {
    std::lock_guard lk(m_);
    // Only the difference is booked: a share of 100 brought to 60 adds -40.
    tenuti_ += dopo - prima;
    picco_ = std::max(picco_, tenuti_);
  }
  if (dopo < prima) cambiato_.notify_all();
}

void WImapTettoByte::Lascia(int64_t byte) noexcept {
  {
    std::lock_guard lk(m_);
    tenuti_ -= byte;
    --quote_;
  }
  // All are woken because only the front waiter can proceed; waking a single other one would lose
  // the signal.
  cambiato_.notify_all();
}

void WImapTettoByte::Dai(int64_t byte) noexcept {
  tenuti_ += byte;
  picco_ = std::max(picco_, tenuti_);
  piccoQuote_ = std::max(piccoQuote_, ++quote_);
}

WImapTettoByte::Quota WImapTettoByte::Prendi(int64_t byte, std::stop_token st) {
  byte = std::max<int64_t>(byte, 0);
  std::unique_lock lk(m_);
  const uint64_t turno = turni_++;
  coda_.push_back(turno);
  // On a stop the wait returns the condition's last value, so a share that fits at that moment is
  // still given.
  const bool dato = cambiato_.wait(lk, st, [&] { return coda_.front() == turno && Entra(byte); });
  // Searched for, since a cancelled waiter may stand anywhere in the queue.
  coda_.erase(std::find(coda_.begin(), coda_.end(), turno));
  if (!dato) {
    // The next in line may be served now that this one leaves the queue.
    lk.unlock();
    cambiato_.notify_all();
    throw WAnnullato("operazione annullata");
  }
  Dai(byte);
  lk.unlock();
  // The new front may fit too: with 50 free, waiters for 30 and 20 are both served.
  cambiato_.notify_all();
  return Quota(this, byte);
}

std::optional<WImapTettoByte::Quota> WImapTettoByte::Prova(int64_t byte) {
  byte = std::max<int64_t>(byte, 0);
  std::lock_guard lk(m_);
  if (!coda_.empty() || byte > massimo_ || tenuti_ + byte > massimo_ || quote_ >= lotti_) return std::nullopt;
  Dai(byte);
  return Quota(this, byte);
}

int64_t WImapTettoByte::Tenuti() const {
  std::lock_guard lk(m_);
  return tenuti_;
}

int64_t WImapTettoByte::Picco() const {
  std::lock_guard lk(m_);
  return picco_;
}

int32_t WImapTettoByte::InAttesa() const {
  std::lock_guard lk(m_);
  return static_cast<int32_t>(coda_.size());
}

int32_t WImapTettoByte::Quote() const {
  std::lock_guard lk(m_);
  return quote_;
}

int32_t WImapTettoByte::PiccoQuote() const {
  std::lock_guard lk(m_);
  return piccoQuote_;
}
