#pragma once
// Helpers shared by the store's source files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class WMailMessage;

namespace detail {

struct StatoFile {
  int64_t Dimensione = 0;
  int64_t ModificaTick = 0;
};

// Simple case folding, UTF-8 in.
std::u16string Piega(std::string_view s);
bool UgualeIgnorandoMaiuscole(std::string_view a, std::string_view b);
std::string EsadecimaleCasuale(size_t cifre);
// Moves a file or directory; fails (EEXIST) instead of replacing what is already at `a`.
void SpostaSenzaSostituire(const std::filesystem::path& da, const std::filesystem::path& a);
// The entries of a directory, with whether each is a directory (symbolic links are not).
std::vector<std::pair<std::string, bool>> VociCartella(const std::filesystem::path& cartella);
StatoFile Stat(const std::filesystem::path& p);
std::string LeggiMessaggio(const std::filesystem::path& p);
// The parse of a message straight from the caller's bytes, which must outlive the parsed message.
// What the store keeps of a message (record, index entry, phrase words) needs no attachment's bytes,
// so attachments are listed but not decoded.
WMailMessage AnalizzaSenzaCopia(std::string_view byte);
// The "To" addresses in text form joined by ", ".
std::string TestoDestinatari(const WMailMessage& m);

}  // namespace detail
