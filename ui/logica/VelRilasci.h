#pragma once
// What a drop of dragged messages carries: the archive ids written as text, joined by ",".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class VelRilasci {
 public:
  // The mail format of the message lists' drags.
  static constexpr const char* Formato = "velastro-mail";
  // The ids, empty pieces dropped; none when a piece is not a 32-bit integer (the data did not
  // come from a message list, and nothing is moved).
  static std::optional<std::vector<int32_t>> Ids(std::string_view testo);
};
