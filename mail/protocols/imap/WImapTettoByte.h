#pragma once
// A ceiling on the message bytes one account's downloads hold between the network and the store,
// shared by every connection of the account, and on the number of batches they hold at once (each
// share is one batch, from its request to the server until it is stored or dropped). A download
// takes a share before it asks the server for a batch (the sizes the server reported), brings the
// share to the bytes it really received once they are here, and gives it back when the batch is
// stored or dropped.
//
// A share that does not fit beside those held (its bytes, or one batch more than the count allows)
// waits for room; one larger than the whole ceiling waits until nothing else is held and is then
// given alone, so a message larger than the ceiling still arrives. Waiting downloads are served in
// their order, and none is given a share (nor may try one) past an earlier one still waiting: a
// large share is never starved by small ones. Growing a share to the bytes received never waits
// (they are already in memory): a server that reported less than it sent pushes the total over the
// ceiling until the batch is stored. Whoever waits for a share must hold none (shares are only given back by their holders,
// and holders never wait), so no set of downloads can block each other for good.
//
// Threads: any thread may take, adjust and give back shares; a share is used by one thread at a
// time. The ceiling must outlive its shares.

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

class WImapTettoByte {
 public:
  // `massimo` below 1 counts as 1, and so does `lotti` (the most shares held at once).
  explicit WImapTettoByte(int64_t massimo, int32_t lotti = INT32_MAX);
  WImapTettoByte(const WImapTettoByte&) = delete;
  WImapTettoByte& operator=(const WImapTettoByte&) = delete;

  // A share of the ceiling; given back by its destructor. Empty when default-made or moved from.
  class Quota {
   public:
    Quota() = default;
    Quota(Quota&& altra) noexcept;
    Quota& operator=(Quota&& altra) noexcept;
    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;
    ~Quota() { Rendi(); }

    int64_t Byte() const noexcept { return byte_; }
    // The share becomes `tenuti` bytes (below 0 counts as 0), at once, up or down.
    void Adegua(int64_t tenuti) noexcept;
    // Gives the share back now.
    void Rendi() noexcept;

   private:
    friend class WImapTettoByte;
    Quota(WImapTettoByte* tetto, int64_t byte) noexcept : tetto_(tetto), byte_(byte) {}
    WImapTettoByte* tetto_ = nullptr;
    int64_t byte_ = 0;
  };

  // A share of `byte` (below 0 counts as 0), waiting while it does not fit beside the shares held
  // (alone, when it is larger than the ceiling). A stop of `st` while waiting: WAnnullato.
  Quota Prendi(int64_t byte, std::stop_token st);
  // The share when it fits now beside those held and nobody waits (never one larger than the
  // ceiling), else nothing.
  std::optional<Quota> Prova(int64_t byte);

  int64_t Massimo() const noexcept { return massimo_; }
  int32_t MassimoLotti() const noexcept { return lotti_; }
  // Bytes held now, and the most held at once so far.
  int64_t Tenuti() const;
  int64_t Picco() const;
  // Downloads waiting for a share now.
  int32_t InAttesa() const;
  // Shares held now, and the most held at once so far.
  int32_t Quote() const;
  int32_t PiccoQuote() const;

 private:
  // Caller holds m_.
  bool Entra(int64_t byte) const noexcept {
    return quote_ == 0 || (quote_ < lotti_ && (tenuti_ == 0 || tenuti_ + byte <= massimo_));
  }
  void Cambia(int64_t prima, int64_t dopo) noexcept;
  void Lascia(int64_t byte) noexcept;
  // Caller holds m_.
  void Dai(int64_t byte) noexcept;

  const int64_t massimo_;
  const int32_t lotti_;
  mutable std::mutex m_;
  std::condition_variable_any cambiato_;
  int64_t tenuti_ = 0;
  int64_t picco_ = 0;
  int32_t quote_ = 0;
  int32_t piccoQuote_ = 0;
  // The waiting downloads by their turn numbers, the first to be served in front.
  std::deque<uint64_t> coda_;
  uint64_t turni_ = 0;
};
