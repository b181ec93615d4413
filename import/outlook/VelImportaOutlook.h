#pragma once
// Brings the mail and contacts of an Outlook data file (.pst/.ost) into the local archive: the
// candidate files, a file's folders with how much of each was imported already, and the resumable,
// duplicate-free import of the chosen folders while mail synchronisation is suspended.
//
// One file in the archive's hidden folder ".wmail" remembers earlier runs, "outlook.id": UTF-8 text,
// one key per line, appended and never rewritten:
//   "nid:<file key>@<record key>:<node id>"  for every item dealt with (the file key is the file's
//                               name, lower-cased, ":" replaced by "_"; the record key, in hex, is
//                               the store's own, so a copied file keeps its keys and two stores of
//                               the same name never share them; "@..." is left out when the store
//                               has none);
//   "id:<Message-ID>|<UTC date yyyyMMddHHmmss>|<archive folder>"  for mail with a Message-ID of 3
//                               characters or more (earlier versions wrote it without the folder,
//                               and such keys still count).
// The keys of a message are written in one block just before it is saved (see VelImpronteImport),
// those of contacts once they are merged. A Message-ID is kept once per archive folder.
// Mail goes to the archive folder "Outlook" / file name / folder path; contacts are merged into the
// address book. The data file is never changed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "import/thunderbird/VelImportaThunderbird.h"

class VelPosta;

struct VelFilePst {
  std::string Percorso;
  std::string Nome;  // without extension
  int64_t Byte = 0;
  bool Aperto = false;  // cannot be opened for reading (locked, or access denied)
  std::string Dimensione() const;
  bool operator==(const VelFilePst&) const = default;
};

struct VelCartellaPst {
  uint32_t Nid = 0;
  std::string Percorso;  // names below the user's mail folder joined with "/"
  int32_t Elementi = 0;
  std::string Tipo;  // "posta", "contatti" or "altro"
  bool Scelta = false;
  std::string Nota;
  bool operator==(const VelCartellaPst&) const = default;
};

struct VelContenutoPst {
  std::vector<VelCartellaPst> Cartelle;  // tree order
  int32_t Mail = 0;
  int32_t Contatti = 0;
};

struct VelPropostaPst {
  VelFilePst File;
  VelContenutoPst Contenuto;
};

class VelImportaOutlook {
 public:
  explicit VelImportaOutlook(VelPosta& posta);

  // The .pst and .ost files directly in `cartella`, else in the folder VELASTRO_OUTLOOK names;
  // largest first.
  static std::vector<VelFilePst> FileTrovati(const std::optional<std::string>& cartella);
  static VelFilePst Descrivi(const std::string& percorso);
  // The folders below the user's mail folder. A file that is no data file gives WDatiNonValidi
  // with the reader's text.
  VelContenutoPst Contenuto(const std::string& percorso) const;
  // The first readable .pst file (largest first) with a folder proposed for import.
  std::optional<VelPropostaPst> Cerca(const std::optional<std::string>& cartella) const;
  // Imports the folders whose node ids are chosen; a cancellation ends it with Interrotto set.
  VelEsitoTb Importa(const std::string& percorso, const std::vector<uint32_t>& scelte,
                     const std::function<void(const VelAvanzamentoTb&)>& progresso, std::stop_token annulla);
  // Deletes the fingerprint file (when the local archive is removed).
  void DimenticaImportazioni();

  static std::string Tipo(std::string_view classe);
  static std::string Descrizione(std::string_view classe);
  static std::string ChiaveFile(const std::string& percorso);
  // The Message-ID as the archive compares it: trimmed, and the part between the first "<" and the
  // next ">" after it, trimmed again, when there is one.
  static std::string NormalizzaMessageId(std::string_view testo);
  std::unordered_set<std::string> Impronte() const;
  std::filesystem::path FileImpronte() const;

  // Steady clock readings for the progress throttle and the estimate (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> Orologio = [] { return std::chrono::steady_clock::now(); };

 private:
  VelEsitoTb ImportaSospesa(const std::string& percorso, const std::vector<uint32_t>& scelte,
                            const std::function<void(const VelAvanzamentoTb&)>& progresso, std::stop_token annulla);

  VelPosta& posta_;
};
