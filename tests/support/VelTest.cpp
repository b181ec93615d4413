#include "tests/support/VelTest.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veltest {

CartellaTemporanea::CartellaTemporanea() {
  const char* base = getenv("TMPDIR");
  std::string modello = std::string(base && *base ? base : "/tmp") + "/velastro-test-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp failed");
  percorso_ = modello;
}

CartellaTemporanea::~CartellaTemporanea() {
  std::error_code ec;
  // Restore write permission on anything a test locked down, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(percorso_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(percorso_, ec);
}

VariabileAmbiente::VariabileAmbiente(std::string nome, std::optional<std::string> valore)
    : nome_(std::move(nome)) {
  if (const char* v = getenv(nome_.c_str())) prima_ = v;
  if (valore)
    setenv(nome_.c_str(), valore->c_str(), 1);
  else
    unsetenv(nome_.c_str());
}

VariabileAmbiente::~VariabileAmbiente() {
  if (prima_)
    setenv(nome_.c_str(), prima_->c_str(), 1);
  else
    unsetenv(nome_.c_str());
}

std::filesystem::path Sorgenti() {
  const char* s = getenv("VELASTRO_SOURCE_DIR");
  if (!s || !*s) throw std::runtime_error("VELASTRO_SOURCE_DIR not set (the tests' main sets it)");
  return s;
}

std::filesystem::path Fixture(const std::string& relativo) { return Sorgenti() / "tests" / relativo; }

std::string LeggiFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ScriviFile(const std::filesystem::path& p, std::string_view contenuto) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(contenuto.data(), static_cast<std::streamsize>(contenuto.size()));
}

std::string ConCrLf(std::string_view testo) {
  std::string r;
  r.reserve(testo.size() + testo.size() / 32);
  for (size_t i = 0; i < testo.size(); ++i) {
    if (testo[i] == '\n' && (i == 0 || testo[i - 1] != '\r')) r += '\r';
    r += testo[i];
  }
  return r;
}

bool AttendiCondizione(const std::function<bool()>& condizione, std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  while (true) {
    if (condizione()) return true;
    if (std::chrono::steady_clock::now() >= fine) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t ResidenteMappato(const std::filesystem::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string riga;
  bool dentro = false;
  size_t kb = 0;
  while (std::getline(smaps, riga)) {
    // A mapping's first line begins with its address range; the lines after it give its figures.
    const size_t spazio = riga.find(' ');
    if (spazio != std::string::npos && riga.find('-') < spazio && std::isxdigit(static_cast<unsigned char>(riga[0])))
      dentro = riga.ends_with(" " + file.string());
    if (dentro && riga.starts_with("Rss:")) kb += std::stoul(riga.substr(4));
  }
  return kb * 1024;
}

}  // namespace veltest
