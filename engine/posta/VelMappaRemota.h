#pragma once
// The two translation tables of a JMAP or Microsoft Graph account, kept as small text files in the
// archive's hidden folder: the message-id map (remote message id <-> local uid, with the uid
// counter) and the folder-id map (remote folder id -> local relative path and Graph delta link),
// and the two records used while aligning the local folder tree with the server's folder list.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Message-id map of one account. Every operation holds the map's own lock for its whole length, so
// a synchronisation, a send, a draft save and an action replay of the same account may share it.
class VelMappaRemota {
 public:
  // Reads the file: a missing file gives an empty map whose next uid is 1. A file that exists but
  // cannot be read throws (starting empty would hand out uids already in use).
  explicit VelMappaRemota(std::filesystem::path file);

  std::optional<uint32_t> Uid(const std::string& id) const;
  // Nothing for uid 0 and for an unknown uid.
  std::optional<std::string> Id(uint32_t uid) const;
  // The uid of a known id; an unknown id takes the next uid. Throws WDatiNonValidi for an id the file
  // could not hold (empty, or with a tab or a line end) and when the uids are used up.
  uint32_t Nuovo(const std::string& id);
  // Binds `uid` to `id` (the uid's previous id is forgotten); the counter is not touched.
  void Imposta(uint32_t uid, const std::string& id);
  void Togli(uint32_t uid);
  // Writes the whole file (atomically, synced) when something changed since the last save.
  void Salva();

  // The next uid that Nuovo would issue.
  uint64_t Prossimo() const;
  // Raises the counter so that the next uid is at least `minimo` (marks the map changed when it moves).
  void Riserva(uint64_t minimo);
  bool Cambiata() const;
  size_t Dimensione() const;
  // Whether an id can be stored in the file.
  static bool IdValido(std::string_view id);
  // The file's content for the current tables.
  std::string Testo() const;

 private:
  std::string TestoSottoLock() const;

  std::filesystem::path file_;
  mutable std::mutex m_;
  std::map<uint32_t, std::string> avanti_;
  std::unordered_map<std::string, uint32_t> indietro_;
  uint64_t prossimo_ = 1;
  bool cambiata_ = false;
};

// Folder-id map of one account: a private copy for one operation, written whole by Salva. Entries
// keep the order in which they were first set (the order IdDi looks through).
class VelCartelleRemote {
 public:
  struct Voce {
    std::string Percorso;              // relative local path, first component the account's root
    std::optional<std::string> Link;  // Graph delta link
    bool operator==(const Voce&) const = default;
  };

  VelCartelleRemote() = default;
  // Reads the file (a missing one gives an empty map; one that cannot be read throws).
  explicit VelCartelleRemote(std::filesystem::path file);

  std::optional<std::string> Link(const std::string& id) const;
  std::optional<std::string> IdDi(std::string_view percorso) const;
  const Voce* Trova(const std::string& id) const;
  void Rinomina(std::string_view vecchio, std::string_view nuovo);
  void Imposta(const std::string& id, std::string percorso, std::optional<std::string> link);
  void Togli(const std::string& id);
  std::vector<std::string> Ids() const;
  const std::vector<std::pair<std::string, Voce>>& Voci() const { return voci_; }
  void Salva() const;
  std::string Testo() const;
  // Reads the lines of a file's content into an empty map (the reader of the constructor).
  void Leggi(std::string_view testo);

 private:
  std::filesystem::path file_;
  std::vector<std::pair<std::string, Voce>> voci_;
};

// One folder as the server lists it.
struct VelCartellaRemota {
  std::string Id;
  std::string Nome;
  std::optional<std::string> PadreId;
  std::optional<std::string> Uso;  // "\Inbox", "\Sent", "\Drafts", "\Trash", "\Junk", "\Archive"
  bool operator==(const VelCartellaRemota&) const = default;
};

// One aligned folder: its remote id, its relative local path and its names from the account root down.
struct VelCartellaLocale {
  std::string Id;
  std::string Relativo;
  std::vector<std::string> Livelli;
  bool operator==(const VelCartellaLocale&) const = default;
};
