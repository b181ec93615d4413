#pragma once
// The fingerprint file of an import: UTF-8 text, one key per line, only ever appended. A key names
// something the import dealt with; a message is stored at most once per key.
//
// Besides plain key lines the file holds two kinds of lines, so that a process killed at any moment
// neither stores a message twice nor loses one:
// - "?<id>\t<n>\t<folder>" followed by n key lines: written in one write just before a message is
//   saved into the archive folder <folder> (relative path); the save will give it an id >= <id>.
//   Only the last block of the file can be uncertain (the next line is written after the save
//   returned); the next run checks it against the folder (Sospeso).
// - "!<key>": the key is withdrawn (its save failed, or the uncertain block was not stored).
// Files written before these lines existed hold plain keys only, and still load.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class VelPosta;

class VelImpronteImport {
 public:
  // The block written before the last save, when nothing followed it.
  struct Blocco {
    int32_t DaId = 1;
    std::string Cartella;
    std::vector<std::string> Chiavi;
  };

  // Reads the file (a missing one holds nothing); does not open it for writing.
  explicit VelImpronteImport(std::filesystem::path file);
  ~VelImpronteImport();
  VelImpronteImport(const VelImpronteImport&) = delete;
  VelImpronteImport& operator=(const VelImpronteImport&) = delete;

  // The keys read and added, less the withdrawn ones.
  const std::unordered_set<std::string>& Chiavi() const noexcept { return chiavi_; }
  bool Contiene(const std::string& chiave) const { return chiavi_.contains(chiave); }
  const std::optional<Blocco>& Sospeso() const noexcept { return sospeso_; }

  // Opens the file for appending (creating it and its folder). Throws WErrore on failure.
  void Apri();
  // A key dealt with without a save: kept in memory, written with the next block or Scarica.
  void Aggiungi(const std::string& chiave);
  // Writes what is pending and the block of `chiavi` for a save into `cartella` that will give an
  // id >= `daId`, in one write, before the save. The keys count as known from now on.
  void PrimaDelSalvataggio(int32_t daId, std::string_view cartella, const std::vector<std::string>& chiavi);
  // Withdraws keys (a failed save, or an uncertain block found not stored); written with the next
  // block or Scarica.
  void Ritira(const std::vector<std::string>& chiavi);
  // Settles the uncertain block: kept when `salvato`, else withdrawn and written at once.
  void Risolvi(bool salvato);
  // Writes what is pending. Throws WErroreIO when the write fails.
  void Scarica();
  void Chiudi();

  // A key as one line: line breaks and tabs become spaces.
  static std::string UnaRiga(std::string chiave);
  // True when the folder (absolute) holds a message file whose id is `daId` or more, with or
  // without its record.
  static bool CartellaHaDa(const std::filesystem::path& cartella, int32_t daId);

  // What the archive already holds, for an import that stores a message once per folder: the next
  // free record id and the Message-IDs by target folder ("<folder>\n<id>", as `normalizza` gives
  // them). The uncertain block of a killed run is settled first, against its folder.
  struct NelArchivio {
    int32_t ProssimoId = 1;
    std::unordered_set<std::string> MessageId;
  };
  NelArchivio Riprendi(VelPosta& posta, const std::function<std::string(std::string_view)>& normalizza);

 private:
  void Scrivi(const std::string& testo);

  std::filesystem::path file_;
  std::unordered_set<std::string> chiavi_;
  std::optional<Blocco> sospeso_;
  std::string inAttesa_;
  int fd_ = -1;
};
