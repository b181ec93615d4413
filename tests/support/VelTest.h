#pragma once
// Helpers every test may use: a temporary folder removed at the end, the source tree's fixtures,
// environment overrides restored at the end, and a wait for a condition.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltest {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class CartellaTemporanea {
 public:
  CartellaTemporanea();
  ~CartellaTemporanea();
  CartellaTemporanea(const CartellaTemporanea&) = delete;
  CartellaTemporanea& operator=(const CartellaTemporanea&) = delete;
  const std::filesystem::path& Percorso() const { return percorso_; }
  std::filesystem::path operator/(const std::string& nome) const { return percorso_ / nome; }

 private:
  std::filesystem::path percorso_;
};

// Sets (or with nullopt, unsets) an environment variable until destruction.
class VariabileAmbiente {
 public:
  VariabileAmbiente(std::string nome, std::optional<std::string> valore);
  ~VariabileAmbiente();
  VariabileAmbiente(const VariabileAmbiente&) = delete;
  VariabileAmbiente& operator=(const VariabileAmbiente&) = delete;

 private:
  std::string nome_;
  std::optional<std::string> prima_;
};

// The project's source folder (VELASTRO_SOURCE_DIR, set by CTest).
std::filesystem::path Sorgenti();
// A fixture file under tests/: Fixture("mail/model/data/x.eml").
std::filesystem::path Fixture(const std::string& relativo);

std::string LeggiFile(const std::filesystem::path& p);
void ScriviFile(const std::filesystem::path& p, std::string_view contenuto);
// The text with every bare line feed turned into CR LF (lines already ending in CR LF are kept).
std::string ConCrLf(std::string_view testo);

// The resident part of a file's mappings in this process (the pages of its mappings that are in the
// process's page tables, as /proc/self/smaps counts them), in bytes.
size_t ResidenteMappato(const std::filesystem::path& file);

// Collects the lines a protocol log callback receives, from any thread. Read `righe` once the
// client is done.
struct RegistroProva {
  std::mutex m;
  std::vector<std::string> righe;
  std::function<void(const std::string&)> Funzione() {
    return [this](const std::string& s) {
      std::lock_guard g(m);
      righe.push_back(s);
    };
  }
};

// Polls `condizione` every few milliseconds until it holds or `limite` passes. True when it held.
bool AttendiCondizione(const std::function<bool()>& condizione,
                       std::chrono::milliseconds limite = std::chrono::seconds(10));

}  // namespace veltest
