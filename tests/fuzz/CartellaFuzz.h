#pragma once
// A temporary folder for a fuzz target that works on files: made at the first call, removed with
// everything in it when the process ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velfuzz {

inline std::filesystem::path CartellaFuzz(const char* nome) {
  std::string modello = (std::filesystem::temp_directory_path() / (std::string("vel-fuzz-") + nome + "-XXXXXX")).string();
  if (!::mkdtemp(modello.data())) std::abort();
  static std::vector<std::filesystem::path> cartelle;
  if (cartelle.empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& c : cartelle) std::filesystem::remove_all(c, ec);
    });
  cartelle.emplace_back(modello);
  return modello;
}

}  // namespace velfuzz
