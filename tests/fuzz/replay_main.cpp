// Replays a fuzz target's committed corpus: every file under the folders given on the command line
// (or single files) is passed once to LLVMFuzzerTestOneInput. Used where libFuzzer is not built.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t eseguiti = 0;
  for (int i = 1; i < argc; ++i) {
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
