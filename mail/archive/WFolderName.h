#pragma once
// Maps one level of a folder name to a directory name that every common file system accepts, and
// back. The mail store keeps the exact name beside it, in ".wmailfolder" inside the directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct WFolderName {
  // The escaped directory name of one folder level: control characters, DEL and < > : " / \ | ? * %
  // become "%XX" (per UTF-16 unit, upper-case hex), trailing spaces and dots are escaped, and a
  // reserved device name (CON, NUL, COM1, LPT9, ...) has its first character escaped, and so has
  // ".wmail" in any case (the name of the store's data folder). A result longer
  // than 200 bytes is cut to at most 180 (between whole escapes and characters) followed by "%#" and
  // 16 hexadecimal digits of a hash of the whole name, so any server folder fits a directory name.
  // Throws WArgomentoNonValido "nome di cartella vuoto" for an empty name.
  static std::string ToFs(std::string_view nome);
  // The readable name of a directory name: a clash suffix "%!<digits>" and the hash suffix of a
  // shortened name are dropped, "%XX" escapes are
  // turned back into bytes and the result is decoded as UTF-8 (invalid sequences become U+FFFD).
  static std::string FromFs(std::string_view nomeFs);
  // A directory name made of UTF-8 from one that is not (a folder renamed by hand on a system of
  // another code page): its UTF-8 sequences stay, every other byte is read as Windows-1252, and the
  // five bytes that code page leaves undefined become "%XX", as ToFs escapes a byte. A valid UTF-8
  // name comes back unchanged.
  static std::string InUtf8(std::string_view nomeFs);
  // The name kept in "<cartella>/.wmailfolder" with trailing CR/LF removed, or nothing when the file
  // is missing or unreadable.
  [[nodiscard]] static std::optional<std::string> LeggiOriginale(const std::filesystem::path& cartella);
  // Replaces "<cartella>/.wmailfolder" with the exact name, UTF-8 without BOM or line end, synced.
  static void ScriviOriginale(const std::filesystem::path& cartella, std::string_view nome);

  static constexpr const char* NomeFileOriginale = ".wmailfolder";
};
