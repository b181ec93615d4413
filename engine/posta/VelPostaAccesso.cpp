// Engine family: sign-in with Google and Microsoft (the contract is in the header).

#include "engine/posta/VelPostaAccesso.h"

#include "engine/posta/IVelViciniAccesso.h"
#include "engine/posta/VelAutoConfig.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "net/http/WHttp.h"
#include "net/oauth2/WOAuth2.h"

namespace velpostaaccesso_detail {

// The Microsoft Graph resource whose permissions the Graph sign-in asks for.
constexpr const char* kRisorsaGraph = "https://graph.microsoft.com";

// An access token is used only while more than this is left of it.
constexpr int64_t kMarginePerRinnovo = 5 * TicksPerMinuto;

// Failures of the browser sign-in that become the user's text (cancellation goes on).
bool ErroreAccesso(const WErrore& e) {
  if (dynamic_cast<const WOAuth2Exception*>(&e)) return true;
  switch (e.Tipo()) {
    case WTipoErrore::Http:
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
    case WTipoErrore::TempoScaduto:
      return true;
    default:
      return false;
  }
}

// The format with every "{0}" and "{1}" replaced in one pass (a value is never read as a format).
std::string Formatta2(std::string_view formato, std::string_view a0, std::string_view a1) {
  std::string r;
  for (size_t i = 0; i < formato.size(); ++i) {
    // The bound leaves room for the whole three-character mark, so a format ending in "{0" is
    // copied as it stands, as is any other brace such as "{2}".
    if (formato[i] == '{' && i + 2 < formato.size() && formato[i + 2] == '}' &&
        (formato[i + 1] == '0' || formato[i + 1] == '1')) {
      r += formato[i + 1] == '0' ? a0 : a1;
      // With the loop's own step this passes all three characters of the mark. With a0 = "{1}" and
      // a1 = "x", "{0} {1}" gives "{1} x", because the result is not scanned again.
      i += 2;
      continue;
    }
    r += formato[i];
  }
  return r;
}

}  // namespace velpostaaccesso_detail

// Nucleo holds references, so the copy in n_ still sees a browser opener that the engine sets
// later.
VelPostaAccesso::VelPostaAccesso(Nucleo nucleo, IVelViciniAccesso& vicini) : n_(nucleo), vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// Providers

std::string VelPostaAccesso::NomeFornitore(VelAutenticazione tipo) {
  return tipo == VelAutenticazione::Microsoft ? "Microsoft" : "Google";
}

// The codes are searched anywhere in the message, the conditional access group first: a message
// carrying both AADSTS53003 and AADSTS65001 gets the conditional access text.
std::string VelPostaAccesso::SpiegaOAuth(const std::string& messaggio) {
  for (const char* codice : {"AADSTS53000", "AADSTS53001", "AADSTS53002", "AADSTS53003"})
    if (messaggio.find(codice) != std::string::npos)
      return Testi::F(WTranslate::T("AccessoBloccatoAzienda",
                                    "L'azienda non permette l'accesso alla posta da questo computer o da questa app "
                                    "(criteri di accesso condizionale di Microsoft 365, {0}). La password era giusta: "
                                    "chiedi all'amministratore IT di approvare l'app Velastro o di registrare questo "
                                    "computer."),
                      codice);
  for (const char* codice : {"AADSTS65001", "AADSTS90094", "AADSTS90095"})
    if (messaggio.find(codice) != std::string::npos)
      return Testi::F(WTranslate::T("ServeConsensoAmministratore",
                                    "L'azienda chiede che un amministratore approvi Velastro prima di usarlo ({0}). "
                                    "Chiedi all'amministratore IT di Microsoft 365 di dare il consenso all'app "
                                    "Velastro per tutta l'organizzazione."),
                      codice);
  return messaggio;
}

std::optional<WOAuth2Fornitore> VelPostaAccesso::MicrosoftGraph() const {
  if (!n_.Microsoft) return std::nullopt;
  WOAuth2Fornitore f = *n_.Microsoft;  // endpoints, client, parameters and redirect host copied
  const std::string r = velpostaaccesso_detail::kRisorsaGraph;
  // Only the copy's scopes change, so n_.Microsoft keeps its own. Scopes are separated by spaces,
  // and offline_access is the one that makes Microsoft issue the refresh token
  // AggiungiConOAuthAsync requires.
  f.Ambito = r + "/Mail.ReadWrite " + r + "/Mail.Send " + r + "/User.Read offline_access";
  return f;
}

// AccediAsync and TokenAccessoAsync both turn an empty result into the OAuthNonAttivo exception.
std::optional<WOAuth2Fornitore> VelPostaAccesso::FornitoreOAuth(VelAutenticazione tipo, bool perGraph) const {
  if (tipo == VelAutenticazione::Google) return n_.Google;
  if (tipo == VelAutenticazione::Microsoft) return perGraph ? MicrosoftGraph() : n_.Microsoft;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Browser sign-in and adding an account

WOAuth2Token VelPostaAccesso::AccediAsync(VelAutenticazione tipo, const std::string& indirizzo, std::stop_token st,
                                   bool perGraph) {
  auto fornitore = FornitoreOAuth(tipo, perGraph);
  if (!fornitore) throw WOAuth2Exception(Testi::F(Testi::OAuthNonAttivo(), NomeFornitore(tipo)));
  WOAuth2 oauth(*fornitore, &n_.Http);
  oauth.Orologio = &n_.Orologio;
  oauth.TestoPagina = WTranslate::T("PaginaAccessoCompletato",
                                    "Accesso completato. Puoi chiudere questa finestra e tornare ad Velastro.");
  // Copied before oauth.ApriBrowser is replaced below; a wrapper that read the member when called
  // would call itself.
  auto apri = n_.ApriBrowser ? n_.ApriBrowser : oauth.ApriBrowser;
  oauth.ApriBrowser = [this, apri](const std::string& pagina) {
    n_.PaginaAccesso.Solleva(pagina);
    return apri(pagina);
  };
  return oauth.AutorizzaAsync(indirizzo, st);
}

std::optional<std::string> VelPostaAccesso::AggiungiConOAuthAsync(VelAccount account, VelAutenticazione tipo,
                                                           std::stop_token st) {
  // Checked before the browser opens, so the user does not go through a sign-in for an address
  // that would be refused.
  if (auto doppio = vicini_.IndirizzoGiaConfigurato(account)) return doppio;
  account.Autenticazione = tipo;
  WOAuth2Token token;
  try {
    token = AccediAsync(tipo, account.Indirizzo, st, account.Protocollo == VelProtocollo::Graph);
  } catch (const WErrore& e) {
    if (!velpostaaccesso_detail::ErroreAccesso(e)) throw;
    return SpiegaOAuth(e.Messaggio());
  }
  // Without a refresh token the account would stop working once this access token expired, so
  // nothing is cached or saved.
  if (!token.Rinnovo || token.Rinnovo->empty())
    return Testi::F(WTranslate::T("NonPermanente", "{0} non ha concesso l'accesso permanente: riprova."),
                    NomeFornitore(tipo));
  {
    std::lock_guard lk(accessiM_);
    accessi_[account.Id] = Accesso{token.Accesso, token.Scadenza};
    // A rotated token left under this Id by an earlier attempt is dropped; otherwise it would
    // replace the new sign-in's token when the secret is chosen below.
    rinnoviInAttesa_.erase(account.Id);
  }
  // The IMAP sign-in of the check finds the access token in the cache.
  if (auto errore = vicini_.VerificaAsync(account, *token.Rinnovo, st)) {
    // A different identity does not stop the add by itself: it is looked at only once the check
    // has failed, and then explains the failure, with the check's error kept in brackets. A
    // difference in case does not count.
    if (token.Identita && !token.Identita->empty() && !VelUgualiIgnorandoMaiuscole(*token.Identita, account.Indirizzo))
      return velpostaaccesso_detail::Formatta2(WTranslate::T("AccountDiversoNelBrowser",
                                    "Nel browser sei entrato con l'account {0}, non con {1}: ripeti l'accesso "
                                                             "scegliendo {1} (se serve, esci prima da Microsoft "
                                                             "nel browser)."),
                                               *token.Identita, account.Indirizzo) +
             " (" + *errore + ")";
    // Lowercased first, so "Not Connected" matches too.
    if (tipo == VelAutenticazione::Microsoft && WAscii::Minuscolo(*errore).find("not connected") != std::string::npos)
      return *errore + " " +
             WTranslate::T("ImapDisattivatoOutlook",
                           "Probabilmente l'accesso IMAP è spento per questa casella di Outlook.com: in Outlook sul "
                           "web apri Impostazioni > Posta > Inoltro e IMAP, attiva \"Consenti a dispositivi e app di "
                           "usare IMAP\", salva e riprova.");
    return errore;
  }
  // A refresh token the provider rotated while the check renewed the access beats the first one.
  std::string segreto = *token.Rinnovo;
  {
    // The pending token is taken and erased under one lock. If the check brought no rotated token,
    // the secret stays the one from the browser sign-in.
    std::lock_guard lk(accessiM_);
    auto it = rinnoviInAttesa_.find(account.Id);
    if (it != rinnoviInAttesa_.end()) {
      segreto = std::move(it->second);
      rinnoviInAttesa_.erase(it);
    }
  }
  vicini_.Salva(account, segreto);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Access tokens

std::string VelPostaAccesso::TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) {
  {
    std::lock_guard lk(accessiM_);
    // For a token that expires at 12:00, at 11:54 six minutes are left and it is reused; at 11:55
    // exactly five are left, which is not more than the margin, so it is renewed.
    auto it = accessi_.find(account.Id);
    if (it != accessi_.end() &&
        it->second.Scadenza.UtcTicks() - n_.Orologio.UtcTicks() > velpostaaccesso_detail::kMarginePerRinnovo)
      return it->second.Token;
  }
  // Microsoft Graph only ever signs in with Microsoft, whatever kind the record carries.
  const bool graph = account.Protocollo == VelProtocollo::Graph;
  const VelAutenticazione tipo = graph ? VelAutenticazione::Microsoft : account.Autenticazione;
  auto fornitore = FornitoreOAuth(tipo, graph);
  if (!fornitore) throw WOAuth2Exception(Testi::F(Testi::OAuthNonAttivo(), NomeFornitore(tipo)));
  WOAuth2 oauth(*fornitore, &n_.Http);
  oauth.Orologio = &n_.Orologio;
  // Runs without the lock. If it throws, the cache and the stored refresh token are left as they
  // were.
  WOAuth2Token nuovo = oauth.RinnovaAsync(rinnovo, st);
  {
    std::lock_guard lk(accessiM_);
    accessi_[account.Id] = Accesso{nuovo.Accesso, nuovo.Scadenza};
  }
  // An absent, empty or unchanged refresh token means the caller's one still holds, so nothing is
  // written.
  if (nuovo.Rinnovo && !nuovo.Rinnovo->empty() && *nuovo.Rinnovo != rinnovo) {
    // The provider rotated the refresh token: the old one may stop working at any time.
    if (!vicini_.SalvaRinnovo(account.Id, *nuovo.Rinnovo)) {
      // The account is not in the list yet: AggiungiConOAuthAsync picks this token up after its
      // check and saves it in place of the first.
      std::lock_guard lk(accessiM_);
      rinnoviInAttesa_[account.Id] = *nuovo.Rinnovo;
    }
  }
  return nuovo.Accesso;
}

// Only the access token goes; a pending refresh token stays. The next TokenAccessoAsync finds no
// entry and renews.
void VelPostaAccesso::DimenticaAccesso(const VelAccount& account) {
  std::lock_guard lk(accessiM_);
  accessi_.erase(account.Id);
}
