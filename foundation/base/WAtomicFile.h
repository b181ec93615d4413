#pragma once
// Whole-file replacement for the archive and the application's state files: the content goes to a
// temporary sibling "<target>.tmp-<8 hex>" (the infix ".tmp-" is what the archive watcher
// ignores), is flushed, and a rename puts it in the target's place. Until the rename succeeds the
// target keeps its previous content (or stays absent); on any failure the temporary file is removed
// and the failure propagates unchanged. Stateless and callable from any thread; two writers of the
// same target are not coordinated here (callers that need it hold their own lock).
//
// With `sincronizza` the file, and after the rename its folder entry, are synced to the device;
// without it the bytes are only handed to the system. A replaced file keeps its permission bits; a
// new one is created 0600.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string_view>

// Where a writer of WAtomicFile::Scrivi puts the new content's bytes, in order, when it makes them
// piece by piece and needs nothing of a stream (64 KiB buffer; a write error is thrown as the
// WErrore of its kind). No stream is made, nor the locale every stream is made with.
class WUscitaFile {
 public:
  virtual void write(const char* dati, std::streamsize n) = 0;

 protected:
  ~WUscitaFile() = default;
};

struct WAtomicFile {
  // `scrittore` receives the open stream (64 KiB buffer) and writes everything into it; its
  // exception propagates unchanged after the temporary file is removed.
  static void Scrivi(const std::filesystem::path& percorso, const std::function<void(std::ostream&)>& scrittore,
                     bool sincronizza);
  // The same for a writer of bytes only.
  static void Scrivi(const std::filesystem::path& percorso, const std::function<void(WUscitaFile&)>& scrittore,
                     bool sincronizza);
  static void ScriviByte(const std::filesystem::path& percorso, std::string_view byte, bool sincronizza);
  static void ScriviByte(const std::filesystem::path& percorso, std::span<const uint8_t> byte, bool sincronizza);
  // UTF-8 without a byte-order mark (invalid sequences become U+FFFD).
  static void ScriviTesto(const std::filesystem::path& percorso, std::string_view testo, bool sincronizza);
  // Renames `da` over `a`: up to 5 attempts; after failed attempt n (1..4) it waits 10 × 2^n ms and
  // tries again only when the failure is an I/O or access-denied one and `da` still exists.
  static void Rinomina(const std::filesystem::path& da, const std::filesystem::path& a);
};
