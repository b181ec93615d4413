// Engine family: the id maps of JMAP and Graph accounts (the contract is in the header).

#include "engine/posta/VelPostaMappeRemote.h"

#include <utility>

// Places each account's remote id maps under ".wmail" and hands out one shared message map and one
// writer mutex per account Id, both made on first request. The folder map is instead built anew at
// each call, so an edit stays in that copy until Salva.
VelPostaMappeRemote::VelPostaMappeRemote(std::filesystem::path radiceArchivio) : radice_(std::move(radiceArchivio)) {}

std::string VelPostaMappeRemote::PrefissoRemoto(const VelAccount& account) {
  return account.Protocollo == VelProtocollo::Jmap ? "jmap-" : "graph-";
}

std::shared_ptr<VelMappaRemota> VelPostaMappeRemote::Mappa(const VelAccount& account) {
  std::lock_guard l(mappeM_);
  auto& m = mappe_[account.Id];
  if (!m) m = std::make_shared<VelMappaRemota>(radice_ / ".wmail" / (PrefissoRemoto(account) + account.Id + ".uid"));
  return m;
}

VelCartelleRemote VelPostaMappeRemote::Cartelle(const VelAccount& account) const {
  return VelCartelleRemote(radice_ / ".wmail" / (PrefissoRemoto(account) + account.Id + ".cartelle"));
}

std::mutex& VelPostaMappeRemote::ScrittoreCartelle(const VelAccount& account) {
  std::lock_guard l(mappeM_);
  auto& m = scrittoriCartelle_[account.Id];
  // Entries are not removed by any method here, so the returned reference outlives mappeM_'s
  // release and is valid as long as this object.
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

void VelPostaMappeRemote::RinominaInMappa(const VelAccount& account, const std::string& vecchia,
                                          const std::string& nuova) {
  // Must precede Cartelle: a copy taken before the lock could be stale when saved.
  std::lock_guard scrittore(ScrittoreCartelle(account));
  VelCartelleRemote cartelle = Cartelle(account);
  cartelle.Rinomina(vecchia, nuova);
  cartelle.Salva();
}
