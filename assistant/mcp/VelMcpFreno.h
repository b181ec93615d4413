#pragma once
// Keeps an assistant that is refused from asking again and again. After kRifiutiDiFila refusals in
// a row (the user pressed "Annulla", closed the confirmation window or let it time out), the
// sends that follow are refused without asking the user until kPausa has passed since the last
// refusal; a send the user confirms clears the count. One object serves every connection of the
// process (a refused assistant that opens a new connection is the same assistant to the user).
//
// Threads: any; the state is behind its own lock.

#include <chrono>
#include <mutex>
#include <optional>

#include "foundation/base/WTempo.h"

class VelMcpFreno {
 public:
  static constexpr int kRifiutiDiFila = 3;
  static constexpr std::chrono::minutes kPausa{10};

  // `orologio` must outlive this object.
  explicit VelMcpFreno(const WOrologio& orologio = WOrologio::Sistema()) : orologio_(orologio) {}

  // True while sends are refused without asking.
  bool Fermo() const;
  // The user's answer to a confirmation that was shown.
  void Risposta(bool confermato);

 private:
  const WOrologio& orologio_;
  mutable std::mutex m_;
  int rifiuti_ = 0;
  std::optional<std::chrono::steady_clock::time_point> ultimo_;
};
