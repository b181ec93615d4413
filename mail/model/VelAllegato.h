#pragma once
// One attachment of an opened message or of a chat message made of mail.

#include <cstdint>
#include <string>

struct VelAllegato {
  int32_t Indice = 0;      // position among the message's attachments, from 0
  std::string Nome;        // the file name as the message gives it
  int64_t Dimensione = 0;  // decoded size in bytes
  std::string TipoMedia;
  bool operator==(const VelAllegato&) const = default;
};
