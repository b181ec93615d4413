#pragma once
// The credential hook shared by the CalDAV and Graph calendar clients.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

// Supplies the "Authorization" value of one request, or nothing to send none. Called before every
// request, possibly from several threads at once. `rinnova` is true when the server has just
// refused the value given before (401): a cached token is dropped and a fresh one fetched. The
// clients ask again at most once per request, and only resend when the new value differs.
using WCalAutorizzazione = std::function<std::optional<std::string>(std::stop_token, bool rinnova)>;
