#pragma once
// The message history of one chat service: one append-only text file per conversation, grouped by
// account, plus unread counters kept in memory only.
//
// File: <folder>/<account>/<escaped name>.log, the name lower-cased and percent-encoded (only
// A-Z a-z 0-9 - _ . ~ stay). One message a line: time "yyyy-MM-ddTHH:mm:ssZ", TAB, sender, TAB, "1"
// for the user's own or "0", TAB, text; LF ends the line. In the text a CR is dropped, a backslash is
// written doubled, an LF as backslash "n" and a TAB as a space; in the sender name every control
// character becomes a space, so that nothing a peer sends can forge a line. A closed conversation's
// file gets ".chiusa" appended and is never read again.
//
// Thread-safe: one lock guards the file accesses and the counters. File-system failures reach the
// caller as WErrore of their kind.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/chat/VelChatRighe.h"

// One saved conversation of an account.
struct VelConversazioneSalvata {
  std::string Destinatario;               // from the file name, percent-decoded (so lower case)
  std::optional<VelMessaggioChat> Ultimo;  // the last line's message; none when unreadable or empty
  int32_t DaLeggere = 0;
  bool operator==(const VelConversazioneSalvata&) const = default;
};

class VelCronologiaChat {
 public:
  // Creates the folder (and its parents) when missing.
  explicit VelCronologiaChat(std::filesystem::path cartella);

  // Appends one message (`utcTicks`: the instant, UTC). `daLeggere` adds one to the unread counter.
  // The line is written, not yet synced to the disk (see Sincronizza).
  void Aggiungi(const std::string& account, const std::string& conversazione, int64_t utcTicks,
                const std::string& mittente, bool mio, const std::string& testo, bool daLeggere);
  // Brings every line appended since the last call to the disk (the files, then the folders that
  // name new files). A service that saves its position on the server (where its next reading
  // starts) calls this first: after a power cut the position must never be ahead of the history.
  // Throws a WErrore of its kind; what is not synced then stays for the next call.
  void Sincronizza();
  // True when one of the last 200 lines holds this second, sender and text (the "mine" field is not
  // compared).
  [[nodiscard]] bool Contiene(const std::string& account, const std::string& conversazione, int64_t utcTicks,
                              const std::string& mittente, const std::string& testo);
  // The messages of the last `massimo` lines, oldest first; unreadable lines are skipped.
  std::vector<VelMessaggioChat> Messaggi(const std::string& account, const std::string& conversazione,
                                         int32_t massimo);
  // The last `massimo` raw lines (LF, CR or CR LF end a line), read from the end of the file.
  std::vector<std::string> Righe(const std::string& account, const std::string& conversazione, int32_t massimo);
  // One entry per ".log" file of the account, in directory order.
  std::vector<VelConversazioneSalvata> Conversazioni(const std::string& account);
  int32_t DaLeggere(const std::string& account, const std::string& conversazione);
  // Removes the counter; true when there was one.
  bool SegnaLetta(const std::string& account, const std::string& conversazione);
  // Removes the counter and renames the file to "<name>.log.chiusa" (replacing an earlier one).
  void Chiudi(const std::string& account, const std::string& conversazione);

  // One-line preview for a chat row: up to the first LF, 80 UTF-16 units and "…", "Da: " before
  // another person's message; "" for none.
  static std::string Anteprima(const std::optional<VelMessaggioChat>& messaggio);
  // Account, "|" and the conversation lower-cased.
  static std::string Chiave(const std::string& account, const std::string& conversazione);
  std::filesystem::path File(const std::string& account, const std::string& conversazione) const;

  // The stored line of a message (without LF), and its reading back (none for a line that does not
  // read). Exposed for the tests and the fuzz target.
  static std::string Riga(int64_t utcTicks, const std::string& mittente, bool mio, const std::string& testo);
  [[nodiscard]] static std::optional<VelMessaggioChat> LeggiRiga(std::string_view riga);
  // The escaped file name of a conversation (without ".log"), and its decoding.
  static std::string NomeFile(const std::string& conversazione);
  static std::string DecodificaNome(std::string_view nome);

 private:
  std::filesystem::path Cartella(const std::string& account) const;
  std::filesystem::path cartella_;
  std::mutex m_;
  std::map<std::string, int32_t> daLeggere_;
  std::set<std::filesystem::path> daSincronizzare_;          // files appended to since the last sync
  std::set<std::filesystem::path> cartelleDaSincronizzare_;  // folders that gained a file or folder
};
