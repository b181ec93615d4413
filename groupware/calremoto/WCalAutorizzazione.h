#pragma once
// The credential hook shared by the CalDAV and Graph calendar clients.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http/WHttp.h"

// Supplies the "Authorization" value of one request, or nothing to send none. Called before every
// request, possibly from several threads at once. `rinnova` is true when the server has just
// refused the value given before (401): a cached token is dropped and a fresh one fetched. The
// clients ask again at most once per request, and only resend when the new value differs.
using WCalAutorizzazione = std::function<std::optional<std::string>(std::stop_token, bool rinnova)>;

// Sends a request through `manda` (called with the credential value, or nothing) and, when the
// server answers 401 to a credential, once more with a fresh value from the hook if it differs
// (a token may have expired early). Gives the last answer.
template <class Manda>
WHttpRisposta WCalConCredenziali(const WCalAutorizzazione& autorizzazione, std::stop_token st, Manda&& manda) {
  std::optional<std::string> credenziali;
  if (autorizzazione) credenziali = autorizzazione(st, false);
  WHttpRisposta risposta = manda(credenziali);
  if (risposta.Stato == 401 && autorizzazione && credenziali) {
    auto nuove = autorizzazione(st, true);
    if (nuove && nuove != credenziali) risposta = manda(nuove);
  }
  return risposta;
}
