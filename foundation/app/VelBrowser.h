#pragma once
// Opens an address in a private window of the user's browser: the default browser's family first,
// then "firefox", "google-chrome", "chromium" and "chromium-browser".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VelBrowser {
  // Only "https://" addresses (scheme in any case) are accepted. True when a browser started.
  // Failures that escape the search are logged ("finestra anonima del browser non aperta: ...").
  [[nodiscard]] static bool ApriAnonimo(const std::string& indirizzo);
  // The private-window option for a browser program's name, or nullopt.
  static std::optional<std::string> Opzione(std::string_view programma);
  // Starts the program (looked up on PATH) with the arguments; false when it cannot be started.
  [[nodiscard]] static bool Avvia(const std::string& programma, const std::vector<std::string>& argomenti);
  // Asks "xdg-settings" for the default browser, then starts the first candidate that exists.
  [[nodiscard]] static bool Linux(const std::string& indirizzo);
  // The candidate programs, in order, for the default browser's name (".desktop" already removed).
  static std::vector<std::string> Candidati(std::string_view predefinito);
};
