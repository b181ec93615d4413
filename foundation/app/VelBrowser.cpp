/*
 * Opens an https address in a private browser window. ApriAnonimo checks the scheme and hands over
 * to Linux, which asks the desktop for its default browser, cleans the answer with Pulito and lets
 * Candidati turn it into an ordered list. Each candidate is started with the option Opzione gives
 * for it, until one starts.
 */
#include "foundation/app/VelBrowser.h"

#include <algorithm>
#include <chrono>

#include "foundation/app/VelLog.h"
#include "foundation/base/WLancio.h"

namespace {

std::string Minuscole(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool Contiene(std::string_view s, std::string_view parte) { return s.find(parte) != std::string_view::npos; }

// Trims first, then cuts every ".desktop" (8 characters): "firefox.desktop\n" becomes "firefox".
std::string Pulito(std::string s) {
  auto spazio = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && spazio(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && spazio(static_cast<unsigned char>(s[i]))) ++i;
  s.erase(0, i);
  for (size_t p; (p = s.find(".desktop")) != std::string::npos;) s.erase(p, 8);
  return s;
}

}  // namespace

std::optional<std::string> VelBrowser::Opzione(std::string_view programma) {
  std::string n = Minuscole(programma);
  if (Contiene(n, "edge")) return "--inprivate";
  if (Contiene(n, "firefox") || Contiene(n, "librewolf") || Contiene(n, "waterfox")) return "--private-window";
  if (Contiene(n, "opera")) return "--private";
  if (Contiene(n, "chrome") || Contiene(n, "chromium") || Contiene(n, "brave")) return "--incognito";
  if (Contiene(n, "vivaldi")) return "--incognito";
  return std::nullopt;
}

// The default's family leads and the fixed fallbacks follow: "google-chrome" gives
// "google-chrome", "firefox", "chromium", "chromium-browser". An empty name matches no family and
// leaves the fallbacks alone.
std::vector<std::string> VelBrowser::Candidati(std::string_view predefinito) {
  static const std::pair<const char*, const char*> famiglie[] = {
      {"firefox", "firefox"}, {"google-chrome", "google-chrome"}, {"chromium", "chromium"},
      {"brave", "brave-browser"}, {"edge", "microsoft-edge"}, {"vivaldi", "vivaldi"}, {"opera", "opera"},
  };
  std::vector<std::string> c;
  for (const auto& [chiave, programma] : famiglie)
    if (Contiene(predefinito, chiave)) c.emplace_back(programma);
  for (const char* p : {"firefox", "google-chrome", "chromium", "chromium-browser"}) c.emplace_back(p);
  std::vector<std::string> unici;
  // Keeps the first occurrence, so the default browser holds its place ahead of the fallbacks and
  // no program is tried twice.
  for (auto& p : c)
    if (std::find(unici.begin(), unici.end(), p) == unici.end()) unici.push_back(std::move(p));
  return unici;
}

bool VelBrowser::Avvia(const std::string& programma, const std::vector<std::string>& argomenti) {
  try {
    WLancio::Avvia(programma, argomenti);
    return true;
  } catch (const WErroreAvvio&) {
    return false;
  }
}

bool VelBrowser::Linux(const std::string& indirizzo) {
  std::string predefinito;
  try {
    auto r = WLancio::Esegui("xdg-settings", {"get", "default-web-browser"}, "", std::chrono::seconds(2),
                             "xdg-settings non risponde");
    predefinito = Pulito(r.uscita);
  } catch (const WErroreAvvio&) {
    // No xdg-settings: the fallbacks alone.
  } catch (const WTempoScaduto&) {
  }
  for (const auto& programma : Candidati(predefinito)) {
    std::vector<std::string> argomenti;
    // Opzione knows every program that Candidati can return. A family added there needs an option
    // here too, or the address would be started without one, in an ordinary window.
    if (auto o = Opzione(programma)) argomenti.push_back(*o);
    argomenti.push_back(indirizzo);
    if (Avvia(programma, argomenti)) return true;
  }
  return false;
}

bool VelBrowser::ApriAnonimo(const std::string& indirizzo) {
  std::string inizio = Minuscole(std::string_view(indirizzo).substr(0, 8));
  if (indirizzo.size() <= 7 || inizio != "https://") return false;
  try {
    return Linux(indirizzo);
  } catch (const WErrore& e) {
    // These kinds are logged and reported as false; any other kind goes on to the caller.
    switch (e.Tipo()) {
      case WTipoErrore::IO:
      case WTipoErrore::AccessoNegato:
      case WTipoErrore::OperazioneNonValida:
        VelLog::Info("finestra anonima del browser non aperta: " + e.Messaggio());
        return false;
      default:
        throw;
    }
  }
}
