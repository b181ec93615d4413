#pragma once
// One entry of the ranked address pool that the compose window draws its suggestions from.

#include <cstdint>
#include <ostream>
#include <string>

struct VelContatto {
  std::string Nome;
  std::string Email;
  int32_t Volte = 0;    // weight: how often and how closely the address was used
  int64_t Ultima = 0;   // UTC ticks of the latest message that used it; 0 when none
  // The address in header form: name and address in angle brackets, or the bare address; the name
  // kept to one line without control characters or bidirectional overrides (veltestiposta::InUnaRiga).
  std::string Testo() const;
  bool operator==(const VelContatto&) const = default;
};

std::ostream& operator<<(std::ostream& o, const VelContatto& c);
