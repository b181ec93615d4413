#pragma once
// The program's two OAuth2 sign-in clients. The identifiers come from the environment
// (VELASTRO_GOOGLE_CLIENT_ID with VELASTRO_GOOGLE_CLIENT_SECRET, VELASTRO_MICROSOFT_CLIENT_ID), else
// from the client file "oauth-clienti.json" built into the program. A client that is missing, blank
// or still a placeholder (beginning with "xxxx") leaves its sign-in off: the result is nothing.

#include <functional>
#include <optional>
#include <string>

#include "net/oauth2/WOAuth2.h"

struct VelOAuthClienti {
  [[nodiscard]] static std::optional<WOAuth2Fornitore> Google();
  [[nodiscard]] static std::optional<WOAuth2Fornitore> Microsoft();

  // The client file's text, nothing when the program carries none. Tests replace it (and put the
  // built-in one back with an empty function).
  static std::optional<std::string> Risorsa();
  static void ImpostaRisorsa(std::function<std::optional<std::string>()> fonte);
};
