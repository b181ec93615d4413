// Fuzz target: the files a POP3 account keeps beside the archive, as a damaged disk may leave them
// (the known-uid file, the file of booked deletions, the file of a download under way and the file of
// missing ids). Whatever the input, nothing fails, no id holds a line feed or is empty, the deletions
// carried out are among those booked, and a deletion file, a download file or a file of missing ids
// read back from what it is written as reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/posta/VelPostaPop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view testo(reinterpret_cast<const char*>(dati), n);
  for (const auto& [id, tick] : VelPostaPop::LeggiRigheUidPop(testo))
    if (id.empty() || id.find('\n') != std::string::npos || tick < 0) std::abort();
  const auto dele = VelPostaPop::LeggiRigheDele(testo);
  for (const auto& id : dele.Id)
    if (id.empty() || id.find('\n') != std::string::npos) std::abort();
  for (const auto& id : dele.Fatte)
    if (!dele.Id.count(id)) std::abort();
  if (VelPostaPop::LeggiRigheDele(VelPostaPop::TestoDele(dele)) != dele) std::abort();
  const auto assenti = VelPostaPop::LeggiRigheAssenti(testo);
  for (const auto& [id, a] : assenti)
    if (id.empty() || id.find('\n') != std::string::npos || a.Da < 0 || a.Giri < 0) std::abort();
  if (VelPostaPop::LeggiRigheAssenti(VelPostaPop::TestoAssenti(assenti)) != assenti) std::abort();
  const auto a = VelPostaPop::LeggiArrivo(testo);
  if (!a) return 0;
  if (a->Da < 1) std::abort();
  for (const auto& id : a->Id)
    if (id.empty() || id.find('\n') != std::string::npos) std::abort();
  if (VelPostaPop::LeggiArrivo(VelPostaPop::TestoArrivo(*a)) != a) std::abort();
  return 0;
}
