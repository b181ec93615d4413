#include "assistant/mcp/VelMcpFreno.h"

bool VelMcpFreno::Fermo() const {
  std::lock_guard lk(m_);
  return rifiuti_ >= kRifiutiDiFila && ultimo_ && orologio_.Monotono() < *ultimo_ + kPausa;
}

void VelMcpFreno::Risposta(bool confermato) {
  std::lock_guard lk(m_);
  if (confermato) {
    rifiuti_ = 0;
    ultimo_.reset();
    return;
  }
  // A refusal after the pause starts another pause at once: the count is cleared only by consent.
  ++rifiuti_;
  ultimo_ = orologio_.Monotono();
}
