/*
 * Holds one list of names behind one mutex: adding scans for an equal name first, and taking swaps
 * the list for an empty one.
 */
#include "foundation/schema/VelFileMessiDaParte.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

std::mutex messiMutex;
std::vector<std::string> messiNomi;

}  // namespace

void VelFileMessiDaParte::Aggiungi(std::string_view nome) {
  std::lock_guard l(messiMutex);
  if (std::find(messiNomi.begin(), messiNomi.end(), nome) == messiNomi.end()) messiNomi.emplace_back(nome);
}

std::vector<std::string> VelFileMessiDaParte::Prendi() {
  std::lock_guard l(messiMutex);
  return std::exchange(messiNomi, {});
}
