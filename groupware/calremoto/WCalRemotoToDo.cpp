/*
 * Adds task access to the shared account object: the sign-in is the calendar registration with
 * another scope, the header comes from the token cache or a refresh, and the client's credential
 * hook calls back for that header.
 */
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WAscii.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calremoto/WGraphAttivita.h"

std::optional<WOAuth2Fornitore> WCalRemoto::MicrosoftToDo() const {
  if (!MicrosoftCalendario) return std::nullopt;
  return ConAmbito(*MicrosoftCalendario, AmbitoToDo);
}

std::optional<std::string> WCalRemoto::IntestazioneToDo(WHttp* http, const std::string& chiave, std::stop_token st,
                                                        bool rinnova) {
  if (rinnova) Dimentica(chiave);
  if (auto t = InCache(chiave)) return "Bearer " + *t;
  auto fornitore = MicrosoftToDo();
  if (!segreti_ || !fornitore) return std::nullopt;
  auto segreto = segreti_->Leggi(chiave);
  // A missing or malformed secret sends no credentials: the server's refusal becomes the list's
  // problem text.
  if (!segreto || segreto->size() < 5 || !WAscii::IniziaCon(*segreto, "todo\n")) return std::nullopt;
  return Rinnova(http, chiave, *fornitore, "todo\n", segreto->substr(5), st);
}

std::unique_ptr<WGraphAttivita> WCalRemoto::ToDo(WHttp& http, const std::string& chiave) {
  auto client = std::make_unique<WGraphAttivita>(http);
  client->Radice = BaseGraph;
  WHttp* h = &http;
  // The hook keeps this object and the HTTP client by pointer, so both must outlive the returned
  // client.
  client->Autorizzazione = [this, h, chiave](std::stop_token st, bool rinnova) {
    return IntestazioneToDo(h, chiave, st, rinnova);
  };
  return client;
}
