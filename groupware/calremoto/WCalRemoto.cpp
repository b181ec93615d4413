/*
 * Gives the calendar clients their credentials and turns their failures into texts for the user.
 * For OAuth accounts the clients get a callback that runs when a header is needed: it looks in the
 * token cache, then reads the refresh token from the secret store and renews it. The cache is
 * shared by all callbacks of one WCalRemoto; m_ guards it and is not held during network or store
 * calls. The callbacks keep pointers to the WCalRemoto and the WHttp, so both must outlive the
 * clients.
 */
#include "groupware/calremoto/WCalRemoto.h"

#include <algorithm>
#include <typeinfo>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WGraphCalendari.h"
#include "net/graph/WGraphHttp.h"
#include "net/http/WUrl.h"

namespace wcal_remoto {

// An empty part counts as not found: find would report it at position 0, and every address would
// then match.
bool ContieneSenzaCaso(std::string_view testo, std::string_view parte) {
  if (parte.empty()) return false;
  std::string t = WAscii::Minuscolo(testo);
  return t.find(WAscii::Minuscolo(parte)) != std::string::npos;
}

std::string HostDi(std::string_view url) {
  auto o = WUrl::OrigineDi(url);
  return o ? o->Host : std::string(url);
}

}  // namespace wcal_remoto

// Compares the exact dynamic type, so a class derived from one of the two exceptions is not
// recognised. Nothing as result tells SpiegaCalDav to use its general text.
std::optional<std::string> WCalRemoto::SpiegaRete(const std::exception& e, std::string_view url) {
  const std::type_info& tipo = typeid(e);
  if (tipo == typeid(WTempoScaduto)) return WTranslate::T("ServerNonRisponde", "Il server non risponde.");
  if (tipo != typeid(WHttpException)) return std::nullopt;
  const auto& http = static_cast<const WHttpException&>(e);
  // Tested before SenzaRisposta, so a refused certificate keeps its own text even if no answer
  // arrived either.
  if (http.CertificatoRifiutato())
    return WTranslate::T("ConnessioneSicuraNonRiuscita",
                         "Connessione sicura non riuscita: certificato del server non valido.");
  if (http.SenzaRisposta())
    return Testi::F(Testi::FeedIrraggiungibile(), wcal_remoto::HostDi(url));
  return std::nullopt;
}

WCalRemoto::WCalRemoto(IVelSegreti* segreti, const std::optional<WOAuth2Fornitore>& google,
                       const std::optional<WOAuth2Fornitore>& microsoft, Opzioni opzioni)
    : BaseGraph(opzioni.BaseGraph),
      GoogleCalendario(google ? std::optional<WOAuth2Fornitore>(ConAmbito(*google, AmbitoGoogle)) : std::nullopt),
      MicrosoftCalendario(microsoft ? std::optional<WOAuth2Fornitore>(ConAmbito(*microsoft, AmbitoMicrosoft))
                                    : std::nullopt),
      segreti_(segreti),
      opzioni_(std::move(opzioni)) {}

WCalRemoto::WCalRemoto(IVelSegreti* segreti, const std::optional<WOAuth2Fornitore>& google,
                       const std::optional<WOAuth2Fornitore>& microsoft)
    : WCalRemoto(segreti, google, microsoft, Opzioni{}) {}

WCalRemoto::~WCalRemoto() = default;

// The calendar scope replaces the provider's own scope in a copy; the caller's object keeps the
// one it had.
WOAuth2Fornitore WCalRemoto::ConAmbito(const WOAuth2Fornitore& f, std::string_view ambito) {
  WOAuth2Fornitore c = f;
  c.Ambito = std::string(ambito);
  return c;
}

// The agent and the request timeout overwrite what opzioni_.Http holds, and a Fabbrica receives
// the options already completed.
std::unique_ptr<WHttp> WCalRemoto::NuovoHttp() const {
  WHttp::Opzioni o = opzioni_.Http;
  o.UserAgent = "Velastro/" + VelInfo::Versione();
  o.TempoRichiesta = opzioni_.TempoRichiesta;
  if (opzioni_.Fabbrica) return opzioni_.Fabbrica(std::move(o));
  return std::make_unique<WHttp>(std::move(o));
}

// The exception type is looked at first, then the address: a CalDAV 401 asks a Google user to
// reconnect and others to check name and password. A case without its own text, such as a CalDAV
// 500, falls through to SpiegaRete and then to the general text.
std::string WCalRemoto::SpiegaCalDav(const std::exception& e, const std::optional<std::string>& url,
                                     std::string_view hostGraph) {
  const std::string u = url.value_or("");
  const bool google = wcal_remoto::ContieneSenzaCaso(u, HostGoogle);
  const bool microsoft = wcal_remoto::ContieneSenzaCaso(u, hostGraph);
  auto permessoGoogle = [] {
    return WTranslate::T("PermessoGoogleScaduto",
                         "Il permesso di Google per il calendario è scaduto o è stato revocato: scollega e ricollega "
                         "il calendario.");
  };
  auto permessoMicrosoft = [] {
    return WTranslate::T("PermessoMicrosoftScaduto",
                         "Il permesso di Microsoft per il calendario è scaduto o è stato revocato: scollega e "
                         "ricollega il calendario.");
  };
  const std::type_info& tipo = typeid(e);
  if (tipo == typeid(WOAuth2Exception)) {
    if (google) return permessoGoogle();
    if (microsoft) return permessoMicrosoft();
  }
  if (tipo == typeid(WGraphException)) {
    int stato = static_cast<const WGraphException&>(e).Stato().value_or(0);
    if (stato == 401) return permessoMicrosoft();
    if (stato == 403)
      return WTranslate::T("MicrosoftCalendarioRifiutato",
                           "Microsoft ha rifiutato l'accesso al calendario (errore 403): per un account di lavoro può "
                           "servire l'approvazione dell'amministratore. Prova a scollegare e ricollegare il "
                           "calendario.");
  }
  if (tipo == typeid(WCalDavException)) {
    // A request refused before it was sent has no status; 0 matches no case below, so it ends in
    // the general text.
    int stato = static_cast<const WCalDavException&>(e).Stato().value_or(0);
    if (google && stato == 403)
      return WTranslate::T("GoogleCalendarioRifiutato",
                           "Google ha rifiutato l'accesso al calendario (errore 403): il servizio CalDAV di Google "
                           "non è disponibile per Velastro oppure il permesso è stato tolto. Prova a scollegare e "
                           "ricollegare il calendario.");
    if (stato == 401) return google ? permessoGoogle() : Testi::UtentePasswordErrati();
  }
  if (auto rete = SpiegaRete(e, u)) return *rete;
  const auto* w = dynamic_cast<const WErrore*>(&e);
  return Testi::F(Testi::CalendarioNonScaricato(), w ? std::string_view(w->Messaggio()) : std::string_view(e.what()));
}

std::string WCalRemoto::Spiega(const std::exception& e, const std::optional<std::string>& url) const {
  return SpiegaCalDav(e, url, wcal_remoto::HostDi(BaseGraph));
}

// ---------------------------------------------------------------------------------------------
// Token cache

void WCalRemoto::Memorizza(const std::string& chiave, const WOAuth2Token& token) {
  const int64_t adesso = opzioni_.Orologio->UtcTicks();
  int64_t scadenza = adesso + std::chrono::duration_cast<WTicks>(opzioni_.DurataMassima).count();
  // Margine is taken off so that a token is renewed before it runs out. With a Margine of 5
  // minutes, say, and a DurataMassima of 50, a token announced for 30 minutes is kept for 25 and
  // one announced for 120 is kept for 50.
  const int64_t annunciata = token.Scadenza.UtcTicks() - std::chrono::duration_cast<WTicks>(opzioni_.Margine).count();
  // A server that announces no lifetime gets the 50 minutes; a short one is believed.
  if (token.Scadenza.UtcTicks() > 0) scadenza = std::min(scadenza, annunciata);
  std::lock_guard lk(m_);
  token_[chiave] = {token.Accesso, scadenza};
}

// An expired entry counts as missing but stays in the map until Memorizza overwrites it or
// Dimentica removes it. The token is copied while the lock is held.
std::optional<std::string> WCalRemoto::InCache(const std::string& chiave) const {
  const int64_t adesso = opzioni_.Orologio->UtcTicks();
  std::lock_guard lk(m_);
  auto it = token_.find(chiave);
  if (it == token_.end() || it->second.Scadenza <= adesso) return std::nullopt;
  return it->second.Token;
}

void WCalRemoto::Dimentica(const std::string& chiave) {
  std::lock_guard lk(m_);
  token_.erase(chiave);
}

// If RinnovaAsync throws, neither the store nor the cache has been changed.
std::optional<std::string> WCalRemoto::Rinnova(WHttp* http, const std::string& chiave,
                                               const WOAuth2Fornitore& fornitore, std::string_view prefisso,
                                               const std::string& rinnovo, std::stop_token st) {
  WOAuth2 oauth(fornitore, http);
  oauth.Orologio = opzioni_.Orologio;
  WOAuth2Token tok = oauth.RinnovaAsync(rinnovo, st);
  // A server may hand out a new refresh token with a renewal. It is saved with prefisso put back
  // in front, because the kind of account is recognised by that prefix at the next read.
  if (segreti_ && tok.Rinnovo && !tok.Rinnovo->empty() && *tok.Rinnovo != rinnovo)
    segreti_->Salva(chiave, std::string(prefisso) + *tok.Rinnovo);
  Memorizza(chiave, tok);
  return "Bearer " + tok.Accesso;
}

std::optional<std::string> WCalRemoto::IntestazioneGoogle(WHttp* http, const std::string& chiave,
                                                           std::stop_token st, bool rinnova) {
  // Dropping the cached token first forces a renewal even when it still had time left.
  if (rinnova) Dimentica(chiave);
  if (auto t = InCache(chiave)) return "Bearer " + *t;
  if (!segreti_ || !GoogleCalendario) return std::nullopt;
  auto segreto = segreti_->Leggi(chiave);
  if (!segreto || !WAscii::IniziaCon(*segreto, "google\n")) return std::nullopt;
  // 7 is the length of the prefix "google\n", so what remains is the bare refresh token; prefix
  // and number must change together.
  return Rinnova(http, chiave, *GoogleCalendario, "google\n", segreto->substr(7), st);
}

std::optional<std::string> WCalRemoto::IntestazioneGraph(WHttp* http, const std::string& chiave, std::stop_token st,
                                                         bool rinnova) {
  if (rinnova) Dimentica(chiave);
  if (auto t = InCache(chiave)) return "Bearer " + *t;
  if (!segreti_ || !MicrosoftCalendario) return std::nullopt;
  auto segreto = segreti_->Leggi(chiave);
  if (!segreto || !WAscii::IniziaCon(*segreto, "graph\n")) return std::nullopt;
  // Here the prefix "graph\n" has 6 characters.
  return Rinnova(http, chiave, *MicrosoftCalendario, "graph\n", segreto->substr(6), st);
}

// ---------------------------------------------------------------------------------------------
// Clients

std::unique_ptr<WCalDavClient> WCalRemoto::Client(WHttp& http, const std::string& chiave) {
  auto client = std::make_unique<WCalDavClient>(http);
  std::optional<std::string> segreto = segreti_ ? segreti_->Leggi(chiave) : std::nullopt;
  // Without a secret the client has no Autorizzazione set.
  if (!segreto) return client;
  if (WAscii::IniziaCon(*segreto, "google\n")) {
    // Without Google sign-in the refresh token must not go out as a Basic password.
    if (!GoogleCalendario) return client;
    WHttp* h = &http;
    // The key is captured by value because the callback runs after this method has returned.
    client->Autorizzazione = [this, h, chiave](std::stop_token st, bool rinnova) {
      return IntestazioneGoogle(h, chiave, st, rinnova);
    };
    return client;
  }
  // Splits at the first line break: "anna\nx\ny" gives the user "anna" and the password "x\ny". A
  // secret without a line break, or with an empty user, leaves the client without credentials.
  auto a_capo = segreto->find('\n');
  if (a_capo != std::string::npos && a_capo > 0) {
    // Built once: every request of the client sends the same value.
    std::string valore = WCalDavClient::Basic(std::string_view(*segreto).substr(0, a_capo),
                                              std::string_view(*segreto).substr(a_capo + 1));
    client->Autorizzazione = [valore](std::stop_token, bool) { return std::optional<std::string>(valore); };
  }
  return client;
}

// Unlike Client, this does not read the store: a missing or different secret shows only when the
// callback runs and IntestazioneGraph gives nothing.
std::unique_ptr<WGraphCalendari> WCalRemoto::Graph(WHttp& http, const std::string& chiave) {
  auto client = std::make_unique<WGraphCalendari>(http);
  client->Radice = BaseGraph;
  WHttp* h = &http;
  client->Autorizzazione = [this, h, chiave](std::stop_token st, bool rinnova) {
    return IntestazioneGraph(h, chiave, st, rinnova);
  };
  return client;
}
