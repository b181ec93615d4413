// Replays a fuzz target's committed corpus: every file under the folders given on the command line
// (or single files) is passed once to LLVMFuzzerTestOneInput. Used where libFuzzer is not built.
// "-dict=FILE" reads the target's dictionary by libFuzzer's own rules (one "..." entry a line, an
// optional name before it, "#" comment lines, and only the escapes \\, \" and \xNN), so a dictionary
// the fuzz build would refuse fails here, in the normal build.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool spazioDizionario(unsigned char c) { return std::isspace(c) != 0; }

// One dictionary line, as libFuzzer's ParseOneDictionaryEntry reads it.
bool vocePrevistaDaLibFuzzer(const std::string& riga) {
  if (riga.empty()) return false;
  size_t l = 0, r = riga.size() - 1;
  while (l < r && spazioDizionario(static_cast<unsigned char>(riga[l]))) ++l;
  while (r > l && spazioDizionario(static_cast<unsigned char>(riga[r]))) --r;
  if (r - l < 2 || riga[r] != '"') return false;
  --r;
  while (l < r && riga[l] != '"') ++l;
  if (l >= r) return false;
  ++l;
  for (size_t p = l; p <= r; ++p) {
    auto v = static_cast<unsigned char>(riga[p]);
    if (!std::isprint(v) && !spazioDizionario(v)) return false;
    if (v != '\\') continue;
    if (p + 1 <= r && (riga[p + 1] == '\\' || riga[p + 1] == '"')) {
      ++p;
      continue;
    }
    if (p + 3 <= r && riga[p + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(riga[p + 2])) &&
        std::isxdigit(static_cast<unsigned char>(riga[p + 3]))) {
      p += 3;
      continue;
    }
    return false;
  }
  return true;
}

// The whole dictionary file, as libFuzzer's ParseDictionaryFile reads it: false (with the line
// on standard error) where libFuzzer would stop.
bool dizionarioLeggibile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string testo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (testo.empty()) {
    std::fprintf(stderr, "dictionary missing or empty: %s\n", file.c_str());
    return false;
  }
  std::istringstream righe(testo);
  std::string riga;
  int numero = 0;
  while (std::getline(righe, riga, '\n')) {
    ++numero;
    size_t p = 0;
    while (p < riga.size() && spazioDizionario(static_cast<unsigned char>(riga[p]))) ++p;
    if (p == riga.size() || riga[p] == '#') continue;
    if (!vocePrevistaDaLibFuzzer(riga)) {
      std::fprintf(stderr, "%s:%d: libFuzzer cannot parse this entry: %s\n", file.c_str(), numero,
                   riga.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t eseguiti = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-dict=")) {
      if (!dizionarioLeggibile(std::filesystem::path(arg.substr(6)))) return 1;
      continue;
    }
    std::filesystem::path radice = argv[i];
    std::vector<std::filesystem::path> file;
    if (std::filesystem::is_directory(radice)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(radice))
        if (e.is_regular_file()) file.push_back(e.path());
    } else if (std::filesystem::exists(radice)) {
      file.push_back(radice);
    } else {
      std::fprintf(stderr, "corpus not found: %s\n", argv[i]);
      return 1;
    }
    for (const auto& f : file) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> dati((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(dati.data(), dati.size());
      ++eseguiti;
    }
  }
  // The empty input is always worth one run.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %zu inputs\n", eseguiti);
  return eseguiti > 0 ? 0 : 1;
}
