// The engine object and the families of POP3, sign-in, composing, sending and accounts: their
// construction, and the engine object's members that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniInvio.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieInvio() {
  viciniPop_ = std::make_unique<ViciniPop>(*this);
  pop_ = std::make_unique<VelPostaPop>(*archivio_, Orologio(), PostaCambiata, *viciniPop_);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// POP3 accounts.
void VelPosta::SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  pop_->SincronizzaPopAsync(account, segreto, st);
}
std::optional<std::string> VelPosta::VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                                      std::stop_token st) {
  return pop_->VerificaPopAsync(account, segreto, st);
}
std::filesystem::path VelPosta::FileUidPop(const VelAccount& account) const { return pop_->FileUidPop(account); }
std::map<std::string, int64_t> VelPosta::LeggiUidPop(const VelAccount& account) const {
  return pop_->LeggiUidPop(account);
}
void VelPosta::ScriviUidPop(const VelAccount& account, const std::map<std::string, int64_t>& uid) {
  pop_->ScriviUidPop(account, uid);
}
std::map<std::string, int64_t> VelPosta::LeggiRigheUidPop(std::string_view testo) {
  return VelPostaPop::LeggiRigheUidPop(testo);
}
void VelPosta::PreparaCartellePop(const VelAccount& account) { pop_->PreparaCartellePop(account); }
const std::vector<std::pair<std::string, std::string>>& VelPosta::CartellePop3() { return VelPostaPop::CartellePop3(); }

