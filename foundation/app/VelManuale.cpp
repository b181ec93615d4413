/*
 * Looks for a manual page by reading the language declared at the start of each HTML file, not by
 * file name. Percorso walks the folders, asks LinguaDi about each page and stops at the first
 * exact match.
 */
#include "foundation/app/VelManuale.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

std::optional<std::string> VelManuale::LinguaDi(const std::string& percorso) {
  std::ifstream in(percorso, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[1024];
  in.read(buf, sizeof buf);
  // A file shorter than the buffer sets the end and fail flags but not bad, so it is still used;
  // gcount tells how much was read.
  if (in.bad()) return std::nullopt;
  std::string_view t(buf, static_cast<size_t>(in.gcount()));
  constexpr std::string_view apertura = "<html lang=\"";
  for (size_t p = t.find(apertura); p != std::string_view::npos; p = t.find(apertura, p + 1)) {
    size_t i = p + apertura.size(), inizio = i;
    while (i < t.size() && ((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z') || t[i] == '-')) ++i;
    // The closing quote must lie inside the bytes read, so a code cut off at the buffer's end is
    // not taken for a shorter one. An empty value or one such as "en_US" fails too, and the search
    // moves to the next tag.
    if (i > inizio && i < t.size() && t[i] == '"') return std::string(t.substr(inizio, i - inizio));
  }
  return std::nullopt;
}

std::vector<std::string> VelManuale::Cartelle() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string cartella = ec ? std::string(".") : exe.parent_path().string();
  while (cartella.size() > 1 && cartella.back() == '/') cartella.pop_back();
  return {cartella, cartella + "/../Resources/manuale"};
}

std::optional<std::string> VelManuale::Percorso(const std::string& lingua,
                                                const std::optional<std::vector<std::string>>& cartelle) {
  std::optional<std::string> inglese;
  for (const auto& c : cartelle ? *cartelle : Cartelle()) {
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    for (fs::directory_iterator it(c, ec), fine; !ec && it != fine; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".html" || it->is_directory(ec)) continue;
      auto l = LinguaDi(p.string());
      if (!l) continue;
      if (*l == lingua) return p.string();
      // Remembered, not returned: an exact match in a later folder still beats an English page in
      // an earlier one.
      if (*l == "en" && !inglese) inglese = p.string();
    }
  }
  return inglese;
}
