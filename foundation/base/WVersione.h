#pragma once
// A program version: major.minor.patch with an optional pre-release, ordered by semantic-version
// precedence. The update service and the installer compare versions only through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct WVersione {
  int32_t Maggiore = 0;
  int32_t Minore = 0;
  int32_t Patch = 0;
  std::string PreRilascio;  // without the leading '-', e.g. "beta.15"; empty for a release

  // Parses "1.2.3", "v1.4", "2", "1.0.0-beta.15+build" (the build metadata is dropped). Nothing for a
  // text that is not a version.
  [[nodiscard]] static std::optional<WVersione> Prova(std::string_view testo);
  // As Prova, giving the zero version for a text that does not parse.
  static WVersione ProvaOZero(std::string_view testo);

  // Negative, zero or positive as this version precedes, equals or follows the other.
  int CompareTo(const WVersione& altra) const;
  std::string ToString() const;

  bool operator==(const WVersione& o) const { return CompareTo(o) == 0; }
  bool operator<(const WVersione& o) const { return CompareTo(o) < 0; }
  bool operator>(const WVersione& o) const { return CompareTo(o) > 0; }
  bool operator<=(const WVersione& o) const { return CompareTo(o) <= 0; }
  bool operator>=(const WVersione& o) const { return CompareTo(o) >= 0; }
};
