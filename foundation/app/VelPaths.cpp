/*
 * Builds the program's folder paths from environment variables. A profile, when set, takes the
 * place of both XDG homes, so configuration and data lie side by side under it. Otherwise each
 * folder hangs from its XDG home, which falls back to a folder below Home.
 */
#include "foundation/app/VelPaths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

std::optional<std::string> Variabile(const char* nome) {
  const char* v = getenv(nome);
  // Unset and empty count as the same, so callers may read the first character of a returned
  // value.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string Unisci(std::string base, std::string_view nome) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  base.append(nome);
  return base;
}

}  // namespace

std::optional<std::string> VelPaths::Profilo() {
  auto v = Variabile("VELASTRO_PROFILO");
  if (!v) return std::nullopt;
  std::string p = std::filesystem::absolute(*v).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string VelPaths::Home() {
  if (auto h = Variabile("HOME")) return *h;
  long dim = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size. The strings of `voce`
  // point into this buffer, so it must live until pw_dir has been copied into the result.
  std::vector<char> buffer(dim > 0 ? static_cast<size_t>(dim) : 16384);
  passwd voce{};
  passwd* risultato = nullptr;
  if (getpwuid_r(getuid(), &voce, buffer.data(), buffer.size(), &risultato) == 0 && risultato &&
      risultato->pw_dir)
    return risultato->pw_dir;
  return "/";
}

std::string VelPaths::ConfigHome() {
  if (auto x = Variabile("XDG_CONFIG_HOME"); x && x->front() == '/') return *x;
  return Unisci(Home(), ".config");
}

std::string VelPaths::DatiHome() {
  if (auto x = Variabile("XDG_DATA_HOME"); x && x->front() == '/') return *x;
  return Unisci(Unisci(Home(), ".local"), "share");
}

std::string VelPaths::CartellaConfig() {
  if (auto p = Profilo()) return Unisci(*p, "config");
  return Unisci(ConfigHome(), "Velastro");
}

std::string VelPaths::CartellaDatiPredefinita() {
  if (auto p = Profilo()) return Unisci(*p, "dati");
  return Unisci(DatiHome(), "Velastro");
}
