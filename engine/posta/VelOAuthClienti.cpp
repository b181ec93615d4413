/*
 * Finds the client identifiers for the Google and Microsoft sign-ins and builds a provider from
 * each. Both methods look at the environment first and, when the id there is blank, parse the text
 * that Risorsa returns and pick the id by its JSON keys. Risorsa itself asks the replacement
 * function, if one is set, before the built-in table; fonteM guards that function.
 */
#include "engine/posta/VelOAuthClienti.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "foundation/app/VelRisorsaIncorporata.h"
#include "foundation/base/WSpazi.h"
#include "foundation/schema/VelJson.h"

// Generated at build time from resources/oauth (see engine/posta/CMakeLists.txt).
extern const VelRisorsaIncorporata VelRisorseOAuth[];

namespace veloauthclienti_detail {

std::mutex fonteM;
std::function<std::optional<std::string>()> fonte;

std::optional<std::string> Ambiente(const char* nome) {
  const char* v = std::getenv(nome);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool Vuoto(const std::optional<std::string>& s) { return !s || WRifila(*s).empty(); }

// The position 0 given to rfind makes it a prefix test, so "xxxx" further inside an id does not
// count as a placeholder.
bool Utilizzabile(const std::optional<std::string>& id) { return !Vuoto(id) && id->rfind("xxxx", 0) != 0; }

// The text at obj/chiave when both exist and it is a string.
std::optional<std::string> Testo(const VelJsonValore* obj, std::string_view chiave) {
  if (!obj || obj->Tipo != VelJsonLettore::Tipo::Oggetto) return std::nullopt;
  const VelJsonValore* v = obj->Membro(chiave);
  if (!v || v->Tipo != VelJsonLettore::Tipo::Stringa) return std::nullopt;
  return v->Testo;
}

// A file that does not parse counts as no file, so the sign-in stays off instead of the error
// reaching the caller.
std::optional<VelJsonValore> Documento() {
  auto testo = VelOAuthClienti::Risorsa();
  if (!testo) return std::nullopt;
  try {
    return VelJsonValore::Leggi(*testo);
  } catch (const VelJsonErrore&) {
    return std::nullopt;
  }
}

}  // namespace veloauthclienti_detail

std::optional<std::string> VelOAuthClienti::Risorsa() {
  {
    std::lock_guard lk(veloauthclienti_detail::fonteM);
    // The function runs with fonteM held, so it must not call Risorsa or ImpostaRisorsa, which
    // lock the same mutex.
    if (veloauthclienti_detail::fonte) return veloauthclienti_detail::fonte();
  }
  // The table ends at the entry whose Nome is null.
  for (const VelRisorsaIncorporata* r = VelRisorseOAuth; r->Nome; ++r)
    if (std::string_view(r->Nome) == "oauth-clienti.json") return std::string(r->Dati, r->Lunghezza);
  return std::nullopt;
}

void VelOAuthClienti::ImpostaRisorsa(std::function<std::optional<std::string>()> f) {
  std::lock_guard lk(veloauthclienti_detail::fonteM);
  veloauthclienti_detail::fonte = std::move(f);
}

std::optional<WOAuth2Fornitore> VelOAuthClienti::Microsoft() {
  using namespace veloauthclienti_detail;
  auto id = Ambiente("VELASTRO_MICROSOFT_CLIENT_ID");
  if (Vuoto(id)) {
    auto doc = Documento();
    if (!doc) return std::nullopt;
    id = Testo(doc->Membro("microsoft"), "idClient");
  }
  // A placeholder in the environment is not blank, so it does not fall back to the file; it ends
  // here with nothing.
  if (!Utilizzabile(id)) return std::nullopt;
  return WOAuth2Fornitore::Microsoft(std::string(WRifila(*id)), "common");
}

std::optional<WOAuth2Fornitore> VelOAuthClienti::Google() {
  using namespace veloauthclienti_detail;
  auto id = Ambiente("VELASTRO_GOOGLE_CLIENT_ID");
  auto segreto = Ambiente("VELASTRO_GOOGLE_CLIENT_SECRET");
  // Id and secret are taken from the same source: when the environment has no id, its secret is
  // replaced as well, even by nothing. "installed" is preferred, and "google" is read only when
  // that key is absent.
  if (Vuoto(id)) {
    auto doc = Documento();
    if (!doc) return std::nullopt;
    if (const VelJsonValore* installato = doc->Membro("installed")) {
      id = Testo(installato, "client_id");
      segreto = Testo(installato, "client_secret");
    } else if (const VelJsonValore* google = doc->Membro("google")) {
      id = Testo(google, "idClient");
      segreto = Testo(google, "segretoClient");
    } else {
      return std::nullopt;
    }
  }
  if (!Utilizzabile(id)) return std::nullopt;
  return WOAuth2Fornitore::Google(*id, segreto.value_or(""));
}
