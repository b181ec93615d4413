/*
 * Gives tests a temporary folder and an environment override that undo themselves, along with
 * byte-exact file access, a polling wait and a count of a mapped file's resident memory. Both
 * guards change things in the constructor and restore them in the destructor, so their scope
 * decides how long the change lasts. Fixture paths depend on VELASTRO_SOURCE_DIR, which must be
 * set before the first lookup. Failed setup, lookups and file opens throw, while folder cleanup
 * ignores errors.
 */
#include "tests/support/VelTest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltest {

CartellaTemporanea::CartellaTemporanea() {
  const char* base = getenv("TMPDIR");
  std::string modello = std::string(base && *base ? base : "/tmp") + "/velastro-test-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so modello holds the real
  // folder name only after this call.
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp failed");
  percorso_ = modello;
}

CartellaTemporanea::~CartellaTemporanea() {
  // The error_code overloads keep filesystem failures from throwing out of the destructor, which
  // would end the process.
  std::error_code ec;
  // Restore write permission on anything a test locked down, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(percorso_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A directory gets its permissions back before the iterator advances into it, so a locked one
    // can be opened in time.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(percorso_, ec);
}

// An absent valore unsets the variable, which differs from setting it to an empty string. The old
// value is copied first, because setenv may invalidate the pointer from getenv. Guards on the same
// name must end in reverse order.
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
    // Adds a carriage return only where one is missing: "a\nb\r\n" becomes "a\r\nb\r\n", and a
    // second pass changes nothing.
    if (testo[i] == '\n' && (i == 0 || testo[i - 1] != '\r')) r += '\r';
    r += testo[i];
  }
  return r;
}

bool AttendiCondizione(const std::function<bool()>& condizione, std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  while (true) {
    // Tested before the deadline, so even a zero limit checks once. The condition runs on the
    // calling thread.
    if (condizione()) return true;
    if (std::chrono::steady_clock::now() >= fine) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns bytes, not pages. A page mapped at two addresses counts twice.
size_t ResidenteMappato(const std::filesystem::path& file) {
  // The file's mappings come from /proc/self/maps; which of their pages are in this process's page
  // tables (what smaps calls Rss) from bit 63 of each page's entry in /proc/self/pagemap. Reading
  // smaps instead would have the kernel walk every mapping's page tables, the sanitiser's terabytes
  // of shadow among them, on every call.
  std::ifstream maps("/proc/self/maps");
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) throw std::runtime_error("cannot open /proc/self/pagemap");
  const auto pagina = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The path ends its line in maps, and the leading space stops a longer path with the same ending
  // from matching. The caller must pass the path as the kernel prints it, absolute and resolved.
  const std::string fine = " " + file.string();
  std::vector<uint64_t> voci(512);
  size_t pagine = 0;
  std::string riga;
  while (std::getline(maps, riga)) {
    uintptr_t inizio = 0;
    uintptr_t limite = 0;
    if (!riga.ends_with(fine) || std::sscanf(riga.c_str(), "%" SCNxPTR "-%" SCNxPTR, &inizio, &limite) != 2) continue;
    // Addresses become page numbers: with 4096-byte pages, 0x1000-0x5000 covers pages 1 to 4. Each
    // page has one 8-byte entry, found at page number times 8.
    for (uintptr_t p = inizio / pagina; p < limite / pagina;) {
      const size_t n = std::min<size_t>(voci.size(), limite / pagina - p);
      const ssize_t letti = ::pread(pagemap, voci.data(), n * sizeof(uint64_t), static_cast<off_t>(p * sizeof(uint64_t)));
      if (letti <= 0) break;
      const auto k = static_cast<size_t>(letti) / sizeof(uint64_t);
      for (size_t i = 0; i < k; ++i) pagine += (voci[i] >> 63) & 1;
      // Advances by the entries actually read, so a short read resumes where it stopped. A mapping
      // of 1000 pages normally takes reads of 512 and 488.
      p += k;
    }
  }
  ::close(pagemap);
  return pagine * pagina;
}

}  // namespace veltest
