#pragma once
// File plumbing shared by the archive's and the index's stores: an append-only log file kept open
// (created 0600 in folders made 0700, since it holds mail data), whole-file reads, and the one place
// that replaces a small file atomically.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WAtomicFile.h"

// An open read-write file descriptor for an append-only log. Writes go to the end; reads use
// explicit offsets, so readers never move a shared position. Not thread-safe: the owner locks.
class WFileLog {
 public:
  WFileLog() = default;
  ~WFileLog();
  WFileLog(const WFileLog&) = delete;
  WFileLog& operator=(const WFileLog&) = delete;

  // Opens (creating when missing, with its folder) for reading and writing. Throws the errno's kind.
  void Apri(const std::filesystem::path& percorso);
  bool Aperto() const noexcept { return fd_ >= 0; }
  void Chiudi() noexcept;
  // The open descriptor (-1 when closed), for a reader that dups it.
  int Descrittore() const noexcept { return fd_; }

  int64_t Dimensione() const;
  // The whole file.
  std::string LeggiTutto() const;
  // Exactly n bytes at `offset`; throws WDatiNonValidi when the file ends first.
  std::string Leggi(int64_t offset, size_t n) const;
  // Appends the bytes at the end of the file with as few write calls as the system allows.
  void Accoda(std::string_view dati);
  // Cuts (or extends) the file to `lunghezza` bytes.
  void Tronca(int64_t lunghezza);
  // Forces the written bytes to the storage device.
  void Sincronizza();

  const std::filesystem::path& Percorso() const noexcept { return percorso_; }
  // Whether the path still names the open file (see StessoFile).
  bool AlSuoPosto() const;

 private:
  int fd_ = -1;
  std::filesystem::path percorso_;
};

// A read-only shared mapping of a file, reserved larger than the file: bytes appended later through
// another descriptor become readable without mapping again (the page cache is shared), until they
// pass the reserve. Only bytes below the file's current length may be read. Not thread-safe.
class WFileMappato {
 public:
  WFileMappato() = default;
  ~WFileMappato();
  WFileMappato(const WFileMappato&) = delete;
  WFileMappato& operator=(const WFileMappato&) = delete;

  // Maps the file so that its first `lunghezza` bytes (and some reserve after them) are addressable;
  // with `tutto`, reads them all in at once (for a file about to be read whole). Throws the errno's
  // kind.
  void Apri(const std::filesystem::path& percorso, uint64_t lunghezza, bool tutto = false);
  void Chiudi() noexcept;
  bool Aperto() const noexcept { return dati_ != nullptr; }
  const char* Dati() const noexcept { return dati_; }
  // Makes the first `lunghezza` bytes addressable, mapping the file again when they pass the reserve.
  void Copri(uint64_t lunghezza);
  // Lets the system drop the pages read so far from this process (they are read again when touched).
  void Rilascia() const noexcept;
  // Up to n bytes at `offset` of the mapped file, read through its descriptor instead of the mapping
  // (the file's pages then stay out of this process); fewer only where the file ends. Throws the
  // errno's kind.
  size_t Leggi(uint64_t offset, char* dest, size_t n) const;

 private:
  std::filesystem::path percorso_;
  const char* dati_ = nullptr;
  uint64_t riserva_ = 0;
  int fd_ = -1;  // the descriptor the mapping was made from, kept for Leggi
};

// Reads a mapped file's bytes in ascending stretches through a bounded buffer of its own, for a walk
// that meets each byte once. A touch of a mapping maps the whole of the page cache's block around it
// (up to 1 MiB where the kernel caches files in large folios), so a walk through the mapping keeps
// that much resident however often it lets go behind itself; through the buffer, the buffer only.
// Not thread-safe; the file must stay open while the reader is used.
class WLetturaInAvanti {
 public:
  static constexpr size_t kCapacita = size_t{64} << 10;
  explicit WLetturaInAvanti(const WFileMappato& file) noexcept : file_(file) {}
  // The bytes [offset, offset + n), valid until the next call; fewer than n only where the file ends.
  // A stretch longer than the buffer is read whole into memory of its own, let go at the next call.
  // Throws the errno's kind.
  std::string_view Leggi(uint64_t offset, size_t n);

 private:
  const WFileMappato& file_;
  std::vector<char> buffer_;
  uint64_t inizio_ = 0;   // the file offset of buffer_[0]
  size_t lunghezza_ = 0;  // bytes of buffer_ read from there
};

// Test seam for step-by-step crash tests: when set, called before every write, sync, cut and rename
// of the archive's and the index's files, naming the step (a test ends the process there). Null in
// the program.
using WGancioPassoArchivio = void (*)(const char* passo);
extern WGancioPassoArchivio PassoArchivioGancio;
inline void PassoArchivio(const char* passo) {
  if (PassoArchivioGancio) PassoArchivioGancio(passo);
}

// Creates the folder and its missing parents with mode 0700.
void CreaCartellaPrivata(const std::filesystem::path& cartella);

// The file's bytes, or nothing when it does not exist. Other failures throw the errno's kind.
[[nodiscard]] std::optional<std::string> LeggiFileSeEsiste(const std::filesystem::path& percorso);

// Replaces the file whole through WAtomicFile (temporary sibling, optional sync, rename), creating its
// folder 0700 first. The target keeps its previous content on any failure.
void SostituisciFile(const std::filesystem::path& percorso, std::string_view dati, bool sincronizza);
// The same, with the content written by `scrittore` into the temporary file's stream in pieces.
void SostituisciFile(const std::filesystem::path& percorso, const std::function<void(std::ostream&)>& scrittore,
                     bool sincronizza);
// The same for a writer of bytes only (no stream, nor its locale: see WUscitaFile).
void SostituisciFile(const std::filesystem::path& percorso, const std::function<void(WUscitaFile&)>& scrittore,
                     bool sincronizza);

// Appends the bytes to the file in one write and syncs it to the device; a file that did not exist
// is created 0600 and its folder entry synced too. Throws the errno's kind; a failed append (a full
// disk that took part of the bytes, a failed sync) is cut back to the file's size before it, so
// that it leaves nothing (a crash in the middle may still leave part of the bytes at the end, which
// readers of such files must tolerate).
void AccodaSincronizzato(const std::filesystem::path& percorso, std::string_view dati);
// The same append, synced only when `sincronizza` (a new file's folder entry is synced either way).
void AccodaAlFile(const std::filesystem::path& percorso, std::string_view dati, bool sincronizza);
// Syncs an existing file's bytes to the device; nothing for a missing file.
void SincronizzaFile(const std::filesystem::path& percorso);

// Keeps a copy of a damaged file beside it before anything cuts or rewrites it: the first copy is
// "<name>.danneggiato", later ones "<name>.danneggiato-2", "-3", ...; an older copy is never replaced.
// Logs "<name> danneggiato (<motivo>): copia in <copy name>" and returns the copy's path. Throws the
// errno's kind when the copy cannot be made (the caller then must not cut the file).
std::filesystem::path ConservaCopiaDanneggiata(const std::filesystem::path& file, std::string_view motivo);

// Whether `percorso` still names the very file open on `fd` (same device and inode): false once the
// file or a folder above it was moved, removed or replaced.
bool StessoFile(int fd, const std::filesystem::path& percorso);
