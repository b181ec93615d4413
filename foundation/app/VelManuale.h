#pragma once
// Finds the page of the local HTML manual in the interface language, English as the fallback.

#include <optional>
#include <string>
#include <vector>

struct VelManuale {
  // The first "*.html" page (files of each folder, not subfolders, in the order the system lists
  // them; missing folders skipped) whose language equals `lingua` exactly; else the first English
  // page met; else none. `cartelle` none means Cartelle().
  static std::optional<std::string> Percorso(const std::string& lingua,
                                             const std::optional<std::vector<std::string>>& cartelle = std::nullopt);
  // The language of a page: the letters and hyphens of the first `<html lang="...">` within its
  // first 1024 bytes (case-sensitive); none without one or when the file cannot be read.
  static std::optional<std::string> LinguaDi(const std::string& percorso);
  // The program's own folder, then "<that folder>/../Resources/manuale".
  static std::vector<std::string> Cartelle();
};
