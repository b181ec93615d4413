#pragma once
// Whole-file replacement for the base library's own files (the log-in start entry, ...): a reader
// sees the old content or the complete new one, never a mixture, also when the process dies half
// way. The temporary sibling is "<target>.<pid>.<thread>.tmp"; it is always synced to the device,
// and so is the folder entry after the rename. A target that is briefly locked is retried every
// 20 ms, up to 100 times. Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct WFileAtomico {
  // Writes the text as UTF-8 without a byte-order mark (invalid sequences become U+FFFD).
  static void ScriviTesto(const std::filesystem::path& percorso, std::string_view testo);
  // Replaces the file's content with the bytes; the missing folders are created. A replaced file
  // keeps its permission bits (set-user-id, set-group-id and sticky included); a new one is 0600.
  // Failures are thrown as WErrore of their kind, and leave the target untouched.
  static void ScriviByte(const std::filesystem::path& percorso, std::string_view byte);
  static void ScriviByte(const std::filesystem::path& percorso, std::span<const uint8_t> byte);
  // The whole text of the file, or nullopt when it does not exist (or vanished meanwhile). A UTF-8
  // byte-order mark is skipped; a UTF-16 or UTF-32 one switches the decoding; invalid sequences
  // become U+FFFD.
  [[nodiscard]] static std::optional<std::string> LeggiTesto(const std::filesystem::path& percorso);
  // The file's bytes as they are, or nullopt when it does not exist (or vanished meanwhile). Other
  // failures are thrown as WErrore of their kind.
  [[nodiscard]] static std::optional<std::string> LeggiByte(const std::filesystem::path& percorso);
  // Renames `da` over `a`, retrying an I/O or access-denied failure every 20 ms up to 100 times.
  static void Rinomina(const std::filesystem::path& da, const std::filesystem::path& a);
};
