#pragma once
// What the linked address-book family asks of the rest of the mail engine: the contacts family's
// replacement of one book's contacts, and the sign-in family's wording of a refused sign-in. The
// engine object fills it; a test may hand in its own.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordListe.h"

class IVelViciniRubriche {
 public:
  virtual ~IVelViciniRubriche() = default;
  // Replaces every contact of one linked address book (none: the book's contacts go).
  virtual void SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti) = 0;
  // Removes the contacts of every linked book not among `rubriche` (the contacts of no book stay);
  // how many went.
  virtual int32_t TieniContattiDelleRubriche(const std::set<std::string>& rubriche) = 0;
  // A refused browser sign-in explained for the user.
  virtual std::string SpiegaAccesso(const std::string& messaggio) = 0;
};
