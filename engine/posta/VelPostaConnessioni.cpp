// Engine family: connections (the contract is in the header).

#include "engine/posta/VelPostaConnessioni.h"

#include <arpa/inet.h>

#include "engine/posta/IVelViciniConnessioni.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/imap/WImapException.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "net/oauth2/WOAuth2.h"

// Prepares mail clients for an account and signs in the IMAP and POP3 ones. The caller first gets
// a client, connects it, and then passes it to the sign-in, which both protocols share through one
// template that differs only in the exception taken as a refusal. That path checks for clear text
// before any secret is used, then sends either the password or an access token obtained through
// the neighbours. The time limit and the log flag are read when a client is made, so later changes
// do not reach existing clients.
VelPostaConnessioni::VelPostaConnessioni(Nucleo nucleo, IVelViciniConnessioni& vicini) : n_(nucleo), vicini_(vicini) {}

WRegistro VelPostaConnessioni::RegistroPer(const VelAccount& account, const std::string& protocollo) const {
  if (!n_.RegistroProtocolli.load()) return {};
  std::string prefisso = account.Indirizzo + " " + protocollo + " ";
  // The prefix is captured by value, so the log function stays valid after `account` is gone.
  return [prefisso](const std::string& riga) { WLog::Log(prefisso + riga); };
}

bool VelPostaConnessioni::ErroreDiRete(const WErrore& e) {
  if (dynamic_cast<const WImapException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e)) return true;
  switch (e.Tipo()) {
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
    case WTipoErrore::Http:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<WImapClient> VelPostaConnessioni::NuovoClient(const VelAccount& account) {
  auto c = std::make_unique<WImapClient>();
  c->TempoLimite = n_.TempoLimiteComandi;
  c->ConvalidaCertificato = vicini_.Convalida(account, account.ServerImap);
  c->Registro = RegistroPer(account, "IMAP");
  return c;
}

bool VelPostaConnessioni::Loopback(const std::string& host) const {
  if (WAscii::Uguali(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void VelPostaConnessioni::ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza,
                                          const std::string& host) const {
  if (sicurezza == WImapSicurezza::Tls || sicurezza == WImapSicurezza::StartTls) return;
  if (account.CredenzialiSenzaTls) return;
  if (n_.ChiaroConsentitoSuLoopback && Loopback(host)) return;
  // An I/O failure, so that the account's checks and passes show the text as it is.
  throw WErroreIO(veltestiposta::CredenzialiSenzaTls());
}

std::unique_ptr<WSmtpClient> VelPostaConnessioni::NuovoClientSmtp(const VelAccount& account, const std::string& host) {
  auto c = std::make_unique<WSmtpClient>();
  c->TempoLimite = n_.TempoLimiteComandi;
  c->ConvalidaCertificato = vicini_.Convalida(account, host);
  c->Registro = RegistroPer(account, "SMTP");
  return c;
}

std::unique_ptr<WPop3Client> VelPostaConnessioni::NuovoClientPop(const VelAccount& account) {
  auto c = std::make_unique<WPop3Client>();
  c->TempoLimite = n_.TempoLimiteComandi;
  if (n_.MessaggioPopMassimo) {
    const int64_t massimo = n_.MessaggioPopMassimo->load();
    // A missing setting, zero or a negative value leaves the client's own limit in place; a
    // negative one would otherwise turn into a huge `size_t`.
    if (massimo > 0) c->Limiti.MaxMessaggio = static_cast<size_t>(massimo);
  }
  c->ConvalidaCertificato = vicini_.Convalida(account, account.ServerImap);
  return c;
}

template <class Rifiuto, class Client>
void VelPostaConnessioni::Accedi(Client& client, const VelAccount& account, const std::string& segreto,
                                 std::stop_token st) {
  // This must stay ahead of both branches, since an access token is as much a secret as a
  // password.
  ControllaChiaro(account, account.Sicurezza, account.ServerImap);
  if (account.Autenticazione != VelAutenticazione::Password) {
    const std::string accesso = vicini_.TokenAccessoAsync(account, segreto, st);
    try {
      client.AutenticaXOAuth2Async(account.Utente, accesso, st);
    } catch (const Rifiuto&) {
      vicini_.DimenticaAccesso(account);
      throw;
    }
    return;
  }
  client.LoginAsync(account.Utente, segreto, st);
}

void VelPostaConnessioni::AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                                            std::stop_token st) {
  Accedi<WPop3Exception>(client, account, segreto, st);
}

void VelPostaConnessioni::AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                                         std::stop_token st) {
  Accedi<WImapException>(client, account, segreto, st);
}
