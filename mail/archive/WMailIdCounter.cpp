/*
 * Gives out ids from memory between two numbers, the next id and a limit already on disk. When
 * they meet, the file is replaced with a higher limit before the one in memory moves, so an id
 * given out is below the number on disk. A restart takes that number as the next id. The public
 * methods that use the counter lock the mutex; the private ones rely on their caller holding it.
 */
#include "mail/archive/WMailIdCounter.h"

#include <algorithm>
#include <limits>
#include <string>

#include "foundation/base/WErrore.h"
#include "mail/archive/WFileArchivio.h"

namespace {
bool Spazio(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<int32_t> WMailIdCounter::Analizza(std::string_view s) {
  while (!s.empty() && Spazio(s.front())) s.remove_prefix(1);
  while (!s.empty() && Spazio(s.back())) s.remove_suffix(1);
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked at each digit, so a long text cannot overflow v. The extra 1 lets 2147483648 through
    // for a minus sign; without one, the range check below refuses it.
    if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negativo) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return std::nullopt;
  return static_cast<int32_t>(v);
}

WMailIdCounter::WMailIdCounter(std::filesystem::path percorso) : percorso_(std::move(percorso)) {
  std::optional<std::string> testo;
  try {
    testo = LeggiFileSeEsiste(percorso_);
  } catch (const WErrore&) {
  }
  if (testo) {
    const auto v = Analizza(*testo);
    if (v && *v > 0) prossimo_ = *v;
  }
  // Nothing is reserved yet: after loading "65" the first Prossimo writes 129, then returns 65.
  limite_ = prossimo_;
}

void WMailIdCounter::ScriviLimite(int32_t limite) {
  SostituisciFile(percorso_, std::to_string(limite), true);
}

void WMailIdCounter::Estendi(int32_t n) {
  // Ids are positive 32-bit numbers; the last block stops at the largest one.
  if (prossimo_ == std::numeric_limits<int32_t>::max()) throw WOperazioneNonValida("identificativi dei messaggi esauriti");
  // Summed in 64 bits, since the sum can pass the 32-bit maximum. The limit is exclusive, so the
  // highest id given out is 2147483646.
  const int64_t nuovo =
      std::min<int64_t>(int64_t(prossimo_) + std::max<int64_t>(Blocco, n), std::numeric_limits<int32_t>::max());
  ScriviLimite(static_cast<int32_t>(nuovo));
  limite_ = static_cast<int32_t>(nuovo);
}

int32_t WMailIdCounter::Prossimo() {
  std::lock_guard lock(m_);
  if (prossimo_ >= limite_) Estendi(Blocco);
  return prossimo_++;
}

int32_t WMailIdCounter::Successivo() {
  std::lock_guard lock(m_);
  return prossimo_;
}

void WMailIdCounter::Riserva(int32_t n) {
  std::lock_guard lock(m_);
  // With next id 1 and limit 65, n = 100 finds only 64 left and moves the limit to 1025. Once the
  // limit is at the maximum this does nothing, and Prossimo throws when the ids run out.
  if (n > 0 && int64_t(limite_) - prossimo_ < n && limite_ < std::numeric_limits<int32_t>::max())
    Estendi(std::max(n, RiservaMinima));
}

void WMailIdCounter::AlmenoDa(int32_t v) {
  std::lock_guard lock(m_);
  // The file first: a failed write leaves the counter as it was.
  if (limite_ < v) {
    ScriviLimite(v);
    limite_ = v;
  }
  // Can leave the next id equal to the limit, so the following Prossimo reserves a block first.
  if (prossimo_ < v) prossimo_ = v;
}
