#include "foundation/schema/VelFileMessiDaParte.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

std::mutex m;
std::vector<std::string> nomi;

}  // namespace

void VelFileMessiDaParte::Aggiungi(std::string_view nome) {
  std::lock_guard l(m);
  if (std::find(nomi.begin(), nomi.end(), nome) == nomi.end()) nomi.emplace_back(nome);
}

std::vector<std::string> VelFileMessiDaParte::Prendi() {
  std::lock_guard l(m);
  return std::exchange(nomi, {});
}
