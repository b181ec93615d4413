#pragma once
// A read-only reader of Thunderbird profiles on the local disk: the profiles of "profiles.ini",
// whether Thunderbird holds a profile, its mail folders (mbox files with their ".sbd" folders, and
// maildir folders), the preferences of "prefs.js", the IMAP and POP3 accounts they describe, the
// SQLite address books, and the message-level helpers the importer needs. It never writes to a
// profile. Every call reads the disk again; all calls are static and may run on any thread.
//
// Walks never follow symbolic links and keep their depth on an explicit stack. "profiles.ini" and
// "prefs.js" are read whole, up to WThunderbird::MassimoFileTesto bytes (larger files are refused
// as invalid data). A missing file or folder gives an empty result; other failures of the file
// system reach the caller as WErrore of their kind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/model/WMailFlags.h"

struct WThunderbirdProfilo {
  std::string Nome;
  std::string Percorso;
  bool Predefinito = false;
  bool operator==(const WThunderbirdProfilo&) const = default;
};

enum class WThunderbirdTipo { Locale = 0, Pop = 1, Imap = 2 };

struct WThunderbirdCartella {
  std::string Account;
  WThunderbirdTipo Tipo = WThunderbirdTipo::Locale;
  std::vector<std::string> Percorso;  // below the account folder, ".sbd" removed
  std::string Origine;                // the mbox file or the maildir folder
  bool Maildir = false;
  int64_t Dimensione = 0;
  // The components of Percorso joined by "/".
  std::string Nome() const;
  bool operator==(const WThunderbirdCartella&) const = default;
};

struct WThunderbirdAccount {
  std::string Chiave;
  std::string Indirizzo;
  std::string Nome;
  std::string Tipo;  // "imap" or "pop3"
  std::string Server;
  int32_t Porta = 0;
  int32_t Sicurezza = 0;  // Thunderbird's socketType, unchanged
  std::string Utente;
  std::optional<std::string> Cartella;
  std::optional<std::string> ServerSmtp;
  int32_t PortaSmtp = 0;
  int32_t SicurezzaSmtp = 0;  // Thunderbird's try_ssl, unchanged
  bool operator==(const WThunderbirdAccount&) const = default;
};

struct WThunderbirdRubrica {
  std::string Nome;
  std::string File;
  bool Raccolti = false;
  bool operator==(const WThunderbirdRubrica&) const = default;
};

// The marks of one message: flags (read, answered, flagged, forwarded only) and "deleted".
struct WThunderbirdStato {
  WMailFlags Flag = WMailFlags::Nessuno;
  bool Eliminato = false;
  bool operator==(const WThunderbirdStato&) const = default;
};

using WThunderbirdPreferenze = std::map<std::string, std::string>;

struct WThunderbird {
  static constexpr int64_t MassimoFileTesto = 64LL * 1024 * 1024;

  // The profiles of "profiles.ini" in `cartella`, or with none in ~/.thunderbird, the Snap and the
  // Flatpak folders, in that order; only profiles whose folder exists; default ones first per file.
  static std::vector<WThunderbirdProfilo> Profili(const std::optional<std::string>& cartella);
  // The profiles a "profiles.ini" text describes (folders not checked); `cartellaIni` is the folder
  // the file lies in.
  static std::vector<WThunderbirdProfilo> AnalizzaProfiliIni(std::string_view testo, const std::string& cartellaIni);

  // True when Thunderbird holds the profile: "parent.lock" cannot be opened, ".parentlock" carries
  // another process's lock, or "lock" is a link — unless that link names a process of this host
  // that no longer exists (a lock left by a crash).
  static bool InUso(const std::string& profilo);

  // The mail folders of "Mail" and "ImapMail", depth first, files before subfolders.
  static std::vector<WThunderbirdCartella> Cartelle(const std::string& profilo);
  // The message files of a maildir folder: "cur" then "new", sorted by name (ordinal, stable).
  static std::vector<std::string> FileMaildir(const std::string& cartella);

  // The marks of "X-Mozilla-Status" and of a maildir file name's ":2," (or "!2,") letters.
  static WThunderbirdStato Stato(std::string_view messaggio, std::optional<std::string_view> nomeFile = std::nullopt);
  // The first header line of that name in the header block (ignoring case), its value without
  // the line end, decoded as Latin-1; continuation lines are not joined.
  static std::optional<std::string> Intestazione(std::string_view messaggio, std::string_view nome);
  // The message without its "X-Mozilla-*" and "X-Account-Key:" header lines (and their
  // continuation lines); everything else byte for byte.
  static std::string SenzaIntestazioniMozilla(std::string_view messaggio);
  // Length of the header block: up to and including the first line feed followed by an empty line;
  // the whole message when there is none.
  static size_t FineIntestazioni(std::string_view messaggio) noexcept;

  // The "user_pref" entries of "prefs.js" (empty when missing).
  static WThunderbirdPreferenze Preferenze(const std::string& profilo);
  static WThunderbirdPreferenze AnalizzaPreferenze(std::string_view testo);

  // The IMAP and POP3 accounts, in the order of "mail.accountmanager.accounts".
  static std::vector<WThunderbirdAccount> Account(const std::string& profilo);
  static std::vector<WThunderbirdAccount> AccountDa(const WThunderbirdPreferenze& preferenze, const std::string& profilo);

  // The SQLite address books of the profile: "abook.sqlite", the others, the collected addresses.
  static std::vector<WThunderbirdRubrica> Rubriche(const std::string& profilo);
};
