// Engine family: JMAP and Graph accounts (the contract is in the header). This file: their
// clients, the account checks, and how their failures are told apart and worded.

#include <memory>

#include "engine/posta/IVelViciniRemoto.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "engine/posta/VelPostaRemoto.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"
#include "net/oauth2/WOAuth2.h"

VelPostaRemoto::VelPostaRemoto(Nucleo nucleo, IVelViciniRemoto& vicini) : n_(nucleo), vicini_(vicini) {}

std::unique_ptr<WJmapClient> VelPostaRemoto::NuovoJmapAsync(const VelAccount& account, const std::string& segreto,
                                                      std::stop_token st) {
  // The secret of an account set to a Google or Microsoft sign-in is its refresh token: it goes to
  // that provider only, never to a JMAP server as a password.
  if (account.Autenticazione != VelAutenticazione::Password)
    throw WOAuth2Exception(WTranslate::T("JmapSoloPassword",
                                         "Un account JMAP accede con utente e password: scegli l'accesso con "
                                         "password nelle impostazioni dell'account."));
  auto client = std::make_unique<WJmapClient>(n_.Http);
  // The client is handed over already connected. If connecting throws, the unique_ptr frees it and
  // the error reaches the caller.
  client->ConnettiAsync(account.ServerImap, account.Utente, segreto, st);
  return client;
}

std::unique_ptr<WGraphPosta> VelPostaRemoto::NuovoGraph(const VelAccount& account, const std::string& segreto) {
  auto client = std::make_unique<WGraphPosta>(n_.Http);
  client->Radice = n_.RadiceGraph;
  // An empty DormiGraph leaves the client's own wait function in place.
  if (n_.DormiGraph) client->Dormi = n_.DormiGraph;
  // A token for every request, retries included: the account and the secret travel with the client.
  client->Intestazione = [this, account, segreto](std::stop_token st) {
    // The closure holds copies of the account and the secret, so later changes to the settings do
    // not reach this client. It also holds this object's address, so the client must not outlive
    // it.
    return "Bearer " + vicini_.TokenAccessoAsync(account, segreto, st);
  };
  return client;
}

bool VelPostaRemoto::ErroreRemoto(const WErrore& errore, std::stop_token st) {
  // The three protocol errors count as remote whatever their type code says; only other errors are
  // sorted by it below.
  if (dynamic_cast<const WGraphException*>(&errore) || dynamic_cast<const WJmapException*>(&errore) ||
      dynamic_cast<const WOAuth2Exception*>(&errore))
    return true;
  // The qualified name calls the base class version, even if a derived error declares its own
  // Tipo.
  switch (errore.WErrore::Tipo()) {
    case WTipoErrore::IO:
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::Rete:
    case WTipoErrore::Http:
      return true;
    case WTipoErrore::Annullato:
      // Stopped without the caller asking: a limit inside the transfer ran out.
      return !st.stop_requested();
    // Other errors are not the server's doing; both checks below rethrow them instead of showing
    // them as a failed connection.
    default:
      return false;
  }
}

std::string VelPostaRemoto::SpiegaRemoto(const WErrore& errore, const VelAccount& account) const {
  // The protocol errors are tested before the type code, so that a refused sign-in gets its own
  // advice and not a general network text.
  if (const auto* g = dynamic_cast<const WGraphException*>(&errore)) {
    if (g->Stato() == 401 || g->Stato() == 403)
      return WTranslate::T("MicrosoftRifiutaGraph",
                           "Microsoft ha rifiutato l'accesso alla casella: ripeti \"Accedi con Microsoft\". Per un "
                           "account di lavoro può darsi che l'amministratore non abbia ancora approvato Velastro.");
    return Testi::F(Testi::ServerHaRisposto(), errore.Messaggio());
  }
  if (const auto* j = dynamic_cast<const WJmapException*>(&errore)) {
    if (j->Stato() == 401 || j->Stato() == 403) return Testi::UtentePasswordErrati();
    return Testi::F(Testi::ServerHaRisposto(), errore.Messaggio());
  }
  if (dynamic_cast<const WOAuth2Exception*>(&errore)) return vicini_.SpiegaOAuth(errore.Messaggio());
  const WTipoErrore tipo = errore.WErrore::Tipo();
  // Annullato is worded as an unreachable server because the checks below pass it here only when
  // the caller did not ask to stop.
  if (tipo == WTipoErrore::Http || tipo == WTipoErrore::Rete || tipo == WTipoErrore::Annullato) {
    std::string host = account.ServerImap;
    if (account.Protocollo != VelProtocollo::Jmap) {
      auto origine = WUrl::OrigineDi(n_.RadiceGraph);
      // Only the host is shown, without scheme and path; a root that cannot be parsed is shown
      // whole.
      host = origine ? origine->Host : n_.RadiceGraph;
    }
    return Testi::F(WTranslate::T("ServerNonRaggiungibile", "Server {0} non raggiungibile."), host);
  }
  if (tipo == WTipoErrore::TempoScaduto) return WTranslate::T("ServerNonRisponde", "Il server non risponde.");
  // What is left, such as an IO error, keeps its own message.
  return errore.Messaggio();
}

std::optional<std::string> VelPostaRemoto::VerificaJmapAsync(const VelAccount& account, const std::string& segreto,
                                                       std::stop_token st) {
  try {
    auto client = NuovoJmapAsync(account, segreto, st);
    // Listing the mailboxes goes one step beyond connecting: the check passes only if the
    // account's mail can be reached too. An account that cannot send still passes, and that is
    // only logged.
    const size_t caselle = client->CaselleAsync(st).size();
    WLog::Log("verifica JMAP di " + account.Indirizzo + " riuscita (" + std::to_string(caselle) + " caselle" +
              (client->PuoInviare ? "" : ", senza invio") + ")");
    return std::nullopt;
  } catch (const WErrore& e) {
    // A stop asked for by the caller goes on as an exception; the returned text is for failures to
    // show to the user, and an empty optional means success.
    if (!ErroreRemoto(e, st)) throw;
    std::string testo = SpiegaRemoto(e, account);
    WLog::Log("verifica JMAP di " + account.Indirizzo + " (" + account.ServerImap + ") non riuscita: " + testo);
    return testo;
  }
}

std::optional<std::string> VelPostaRemoto::VerificaGraphAsync(const VelAccount& account, const std::string& segreto,
                                                        std::stop_token st) {
  try {
    auto client = NuovoGraph(account, segreto);
    // NuovoGraph only sets the client up, so a bad token or an unreachable server first shows
    // here, when the mailbox address is requested.
    const std::string casella = client->IndirizzoAsync(st);
    WLog::Log("verifica Graph di " + account.Indirizzo + " riuscita (casella " + casella + ")");
    return std::nullopt;
  } catch (const WErrore& e) {
    // Rethrown before the access is forgotten, so a check stopped by the caller does not discard
    // it.
    if (!ErroreRemoto(e, st)) throw;
    // A token Graph refused is not offered again: the next request renews it.
    vicini_.DimenticaAccesso(account);
    std::string testo = SpiegaRemoto(e, account);
    WLog::Log("verifica Graph di " + account.Indirizzo + " non riuscita: " + testo);
    return testo;
  }
}
