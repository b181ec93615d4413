// The engine object and the synchronisation pass family: its construction, and the engine
// object's members that hand the call to it in a line.

#include "engine/posta/VelPostaViciniGiro.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

// ---------------------------------------------------------------------------------------------
// Construction, after the mailbox families (the pass reaches them through ModifichePerGiro)

void VelPosta::CostruisciFamigliaGiro() {
  viciniGiro_ = std::make_unique<ViciniGiro>(*this);
  giro_ = std::make_unique<VelPostaGiro>(
      VelPostaGiro::Nucleo{*archivio_, segreti_, Orologio(), PostaCambiata, Avanzamento, SemaforoGiro, AncoraUnGiro,
                           AzioniInAttesa, ProgressoGiro, AnnullamentoGiro, Passi, ConnessioniGmail, ConnessioniAltri,
                           ByteInScarico},
      *viciniGiro_, ModifichePerGiro());
}

// ---------------------------------------------------------------------------------------------
// Forwarding

bool VelPosta::ProntaRicarica() { return giro_->ProntaRicarica(); }
std::unique_ptr<WImapSync> VelPosta::NuovaSync(const VelAccount& account, WImapClient& client) {
  return giro_->NuovaSync(account, client);
}
std::unique_ptr<VelSospensione> VelPosta::SospendiSincronizzazione(std::stop_token st) {
  return giro_->SospendiSincronizzazione(st);
}
void VelPosta::SincronizzaTuttoAsync(std::stop_token st, bool ancora) { giro_->SincronizzaTuttoAsync(st, ancora); }
void VelPosta::AvviaSincronizzazione(bool ancora) { giro_->AvviaSincronizzazione(ancora); }
void VelPosta::InterrompiSincronizzazione() { giro_->InterrompiSincronizzazione(); }
void VelPosta::SincronizzaAsync(const VelAccount& account, std::stop_token st) { giro_->SincronizzaAsync(account, st); }
bool VelPosta::Virtuale(const WImapCartella& cartella) { return VelPostaGiro::Virtuale(cartella); }
bool VelPosta::TogliCopiaLocale(const VelAccount& account, const WImapCartella& cartella) {
  return giro_->TogliCopiaLocale(account, cartella);
}
