#pragma once
// The special uses of folders ("\\Sent", "\\Drafts", "\\Trash", "\\Junk") and what the folder tree
// and the special-folder choice read of a folder directory: one table of uses and of the names that
// reveal them, the map of a root's special folders, and a folder's name and server mark.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Special uses in their order: "\\Sent", "\\Drafts", "\\Trash", "\\Junk".
const std::vector<std::string>& VelUsiSpeciali();
// Folder names (lower case) that reveal a special use on servers that do not mark their folders.
const std::vector<std::pair<std::string, std::vector<std::string>>>& VelNomiCartelleSpeciali();
// The special use a folder name reveals (compared ignoring case), or nothing.
std::optional<std::string> VelUsoDaNome(std::string_view nome);

// Special uses compare ignoring (ASCII) case.
struct VelMinoreUso {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Special use → folder path of an account root.
using VelMappaSpeciali = std::map<std::string, std::string, VelMinoreUso>;

// One folder directory of an account for the special-folder choice: full path, server mark, name.
struct VelVoceCartella {
  std::string Rel;
  std::optional<std::string> Uso;
  std::string Nome;
  bool operator==(const VelVoceCartella&) const = default;
  std::string ToString() const;
};

// What the folder tree shows of a folder directory: its name and its server mark.
struct VelInfoCartellaNodo {
  std::string Nome;
  std::optional<std::string> Uso;
};

// How long a root's special-folder map is reused before the folders are walked again.
inline constexpr int64_t VelDurataSpecialiMs = 10000;
