/*
 * Prints address books and contacts field by field through PrintTo overloads, which GoogleTest
 * finds by argument type, so a failed comparison shows readable values instead of raw bytes.
 */
#pragma once
// Readable test failures for the address book records.
#include <ostream>

#include "groupware/rubriche/WRubricheRemote.h"

inline void PrintTo(const WCardDavRubrica& r, std::ostream* os) { *os << "{" << r.Href << " | " << r.Nome << "}"; }

inline void PrintTo(const WContattoRemoto& c, std::ostream* os) {
  *os << "{Id=" << c.Id << " Nome=" << c.Nome << " Email=[";
  for (const auto& e : c.Email) *os << e << ";";
  *os << "] Telefoni=[";
  for (const auto& t : c.Telefoni) *os << t << ";";
  *os << "] Org=" << c.Organizzazione << " Sopr=" << c.Soprannome << "}";
}
