#pragma once
// The outcome of following a new feed.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

struct VelEsitoFeed {
  std::optional<std::string> Nome;      // the folder name given to the new feed; nothing when not added
  std::optional<std::string> Problema;  // the text to show when it was not added
  int32_t Articoli = 0;                 // items stored while adding
  bool operator==(const VelEsitoFeed&) const = default;
  // "VelEsitoFeed { Nome = ..., Problema = ..., Articoli = ... }"
  std::string ToString() const {
    auto t = [](const std::optional<std::string>& s) { return s ? *s : std::string(); };
    return "VelEsitoFeed { Nome = " + t(Nome) + ", Problema = " + t(Problema) +
           ", Articoli = " + std::to_string(Articoli) + " }";
  }
  friend std::ostream& operator<<(std::ostream& o, const VelEsitoFeed& e) { return o << e.ToString(); }
};
