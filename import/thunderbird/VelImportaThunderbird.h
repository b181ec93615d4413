#pragma once
// Brings a Thunderbird profile into the program: the rows of the import window (profiles,
// accounts, folders, the size of the local folders), the folders to copy or to read again for the
// user's choices, and the resumable, duplicate-free import of their mail into the local archive
// "Thunderbird".
//
// Two files in the archive's hidden folder ".wmail" keep the state between runs:
// - "thunderbird.log", the resume log: one line per marked folder, "<origin>\t<offset>" followed,
//   for an mbox folder, by "\t<hash>" — the SHA-256 (hex) of the offset and of the up to 1 MiB of
//   the file just before it. A mark whose bytes changed (the folder was compacted) is worthless:
//   the folder is read again from 0, the fingerprints keep the messages already stored out. Lines
//   are rewritten atomically at each mark.
// - "thunderbird.id", the fingerprints (see VelImpronteImport): "sha256:<hex>|<archive folder>" per
//   message, the SHA-256 of the bytes stored (without Thunderbird's own headers) and the folder they
//   went to; the block of a message is written just before it is saved. Lines of earlier versions,
//   "<Message-ID>|<UTC date yyyyMMddHHmmss>|<length>", still count for messages with a Message-ID.
// An mbox folder is marked every 200 messages and at its end; a maildir folder at its end. A
// Message-ID is kept once per archive folder (a mail sent to oneself is in Sent and in Inbox).
//
// Import runs synchronously (call it off the interface thread) while it holds the engine's
// synchronisation gate; progress is reported at most every 200 ms, and at each folder start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/schema/VelRecordListe.h"
#include "import/thunderbird/WThunderbird.h"

class VelPosta;

struct VelProfiloTb {
  std::string Nome;
  std::string Percorso;
  bool Predefinito = false;
  bool InUso = false;
  bool operator==(const VelProfiloTb&) const = default;
};

struct VelCartellaTb {
  std::string Chiave;  // the folder's origin
  std::string Account;
  std::string Nome;
  std::string Tipo;  // "Locale", "Pop" or "Imap"
  int64_t Byte = 0;
  bool Scelta = false;
  std::string Nota;
  bool operator==(const VelCartellaTb&) const = default;
};

struct VelAccountTb {
  std::string Indirizzo;
  std::string Nome;
  std::string Tipo;
  std::string Server;
  int32_t Porta = 0;
  int32_t IndiceSicurezza = 0;  // 0 TLS, 1 STARTTLS, 2 none
  std::optional<std::string> ServerSmtp;
  int32_t PortaSmtp = 0;
  int32_t IndiceSicurezzaSmtp = 0;
  bool GiaPresente = false;
  std::string Nota;
  std::optional<std::string> Cartella;
  bool Imap() const { return Tipo == "imap"; }
  bool operator==(const VelAccountTb&) const = default;
};

struct VelSceltaTb {
  std::vector<VelAccountTb> Account;
  bool ConPosta = false;
  bool CartelleLocali = false;
  bool Rubrica = false;
  std::optional<std::vector<VelAccountTb>> PostaDi;
};

struct VelAvanzamentoTb {
  std::string Cartella;
  int64_t ByteFatti = 0;
  int64_t ByteTotali = 0;
  int32_t Importati = 0;
  std::optional<std::chrono::milliseconds> Restante;
  bool operator==(const VelAvanzamentoTb&) const = default;
};

// An address book of the profile as the import window lists it.
struct VelRubricaTb {
  std::string Nome;
  std::string File;
  int32_t Contatti = 0;  // contacts with an e-mail address
  bool Raccolti = false;
  bool Scelta = false;
  std::string Nota;
  bool operator==(const VelRubricaTb&) const = default;
};

// What the default profile offers at start-up.
struct VelTrovatoTb {
  VelProfiloTb Profilo;
  int32_t Account = 0;   // accounts not yet in the program
  int32_t Contatti = 0;  // contacts of the proposed books
  int32_t Cartelle = 0;  // proposed mail folders
  int64_t Byte = 0;
  bool operator==(const VelTrovatoTb&) const = default;
};

class VelEsitoTb {
 public:
  int32_t Importati = 0;
  int32_t GiaPresenti = 0;
  int32_t EliminatiSaltati = 0;
  int32_t Errori = 0;
  int32_t Cartelle = 0;
  int32_t ContattiNuovi = 0;
  int32_t ContattiUniti = 0;
  bool Interrotto = false;
  std::chrono::milliseconds Durata{0};
  // The summary the import window shows.
  std::string ToString() const;
};

class VelImportaThunderbird {
 public:
  explicit VelImportaThunderbird(VelPosta& posta);

  // Profiles of `cartella`, else of VELASTRO_THUNDERBIRD when set, else of the standard folders.
  static std::vector<VelProfiloTb> Profili(const std::optional<std::string>& cartella);
  std::vector<VelAccountTb> Account(const std::string& profilo) const;
  std::vector<VelCartellaTb> Cartelle(const std::string& profilo) const;
  // (bytes, count) of the "Local Folders" folders with mail.
  static std::pair<int64_t, int32_t> CartelleLocali(const std::string& profilo);
  std::vector<std::string> CartelleDaRileggere(const std::string& profilo, const VelSceltaTb& scelta) const;
  std::vector<std::string> CartelleDaCopiare(const std::string& profilo, const VelSceltaTb& scelta) const;

  // Imports the folders whose origins are in `chiavi`; those in `daRileggere` start again at 0
  // and store messages whose Message-ID the archive lacks even when their fingerprint is known.
  VelEsitoTb Importa(const std::string& profilo, const std::vector<std::string>& chiavi,
                     const std::function<void(const VelAvanzamentoTb&)>& progresso, std::stop_token annulla,
                     const std::optional<std::vector<std::string>>& daRileggere = std::nullopt);
  // Deletes the resume log and the fingerprint file.
  void DimenticaImportazioni();

  // The profile's address books with their importable contacts; an unreadable book is listed with
  // no contacts and the note "non leggibile".
  std::vector<VelRubricaTb> Rubriche(const std::string& profilo) const;
  // The contacts of one SQLite address book (those with an e-mail address), sorted by name.
  static std::vector<VelContattoRubrica> LeggiRubrica(const std::string& file, const std::string& nome, bool raccolti);
  // Merges the chosen books (by file) into the contacts: (added, merged).
  std::pair<int32_t, int32_t> ImportaRubriche(const std::string& profilo, const std::vector<std::string>& file);
  // What the first profile (default ones first) offers, or nothing.
  std::optional<VelTrovatoTb> Cerca(const std::optional<std::string>& cartella) const;

  std::filesystem::path FileRegistro() const;
  std::filesystem::path FileImpronte() const;

  // 0 TLS, 1 STARTTLS, 2 none from Thunderbird's socketType / try_ssl.
  static int32_t SicurezzaTb(int32_t valore) noexcept;
  // The folder's account name in the archive.
  static std::string NomeAccount(const WThunderbirdCartella& cartella);
  // A UTC instant as fingerprints write it, "yyyyMMddHHmmss"; empty without one.
  static std::string DataImpronta(std::optional<int64_t> utcTicks);
  // Steady clock readings for the progress throttle and the estimate (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> Orologio = [] { return std::chrono::steady_clock::now(); };

 private:
  VelEsitoTb ImportaSospesa(const std::string& profilo, const std::vector<std::string>& chiavi,
                            const std::function<void(const VelAvanzamentoTb&)>& progresso, std::stop_token annulla,
                            const std::vector<std::string>& daRileggere);

  VelPosta& posta_;
};
