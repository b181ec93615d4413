/*
 * Passes web addresses, folders and files to a desktop opener through WLancio. Each public method
 * checks its argument first, an http or https prefix or an existing path of the right kind, and
 * returns false before anything is started. Lancia then starts the opener and turns the expected
 * launch errors into false.
 */
#include "foundation/app/VelApri.h"

#include <filesystem>
#include <vector>

#include "foundation/base/WLancio.h"

namespace fs = std::filesystem;

namespace {

bool IniziaSenzaMaiuscole(std::string_view s, std::string_view prefisso) {
  if (s.size() < prefisso.size()) return false;
  for (size_t i = 0; i < prefisso.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefisso[i]) return false;
  }
  return true;
}

bool Lancia(const std::string& programma, const std::vector<std::string>& argomenti,
            std::function<void(int)> uscito = nullptr) {
  try {
    WLancio::Avvia(programma, argomenti, std::move(uscito));
    return true;
  } catch (const WErrore& e) {
    // Errors of these two kinds become a plain false; an error of another kind reaches the caller.
    if (e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::OperazioneNonValida) return false;
    throw;
  }
}

// The path as the opener must see it: absolute, so that a name beginning with "-" is never taken
// for an option.
std::string Assoluto(const std::string& percorso) {
  std::error_code ec;
  fs::path p = fs::absolute(percorso, ec);
  return ec ? percorso : p.lexically_normal().native();
}

}  // namespace

bool VelApri::Url(const std::string& indirizzo) {
  if (!IniziaSenzaMaiuscole(indirizzo, "http://") && !IniziaSenzaMaiuscole(indirizzo, "https://")) return false;
  for (const char* apri : {"xdg-open", "gnome-open", "kfmclient"}) {
    // The first opener found decides: if it fails to start, the later ones are not tried.
    if (!WLancio::Trova(apri)) continue;
    // kfmclient takes a command first; on its own the address would be read as one.
    if (std::string_view(apri) == "kfmclient") return Lancia(apri, {"exec", indirizzo});
    return Lancia(apri, {indirizzo});
  }
  return false;
}

bool VelApri::Cartella(const std::string& percorso) {
  std::error_code ec;
  if (percorso.empty() || !fs::is_directory(percorso, ec)) return false;
  return Lancia("xdg-open", {Assoluto(percorso)});
}

bool VelApri::File(const std::string& percorso) { return File(percorso, nullptr); }

bool VelApri::File(const std::string& percorso, std::function<void(int codice)> uscito) {
  std::error_code ec;
  if (percorso.empty() || !fs::is_regular_file(percorso, ec)) return false;
  return Lancia("xdg-open", {Assoluto(percorso)}, std::move(uscito));
}
