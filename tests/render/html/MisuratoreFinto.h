#pragma once
// A deterministic measurer for layout tests: every code point is 10 pixels wide in any style, the
// ascent is 12 pixels, and images have the sizes given to the constructor.

#include <map>
#include <string>

#include "foundation/base/WUtf16.h"
#include "render/html/WHtmlLayout.h"

namespace velhtmltest {

class MisuratoreFinto : public IWMisuratore {
 public:
  explicit MisuratoreFinto(std::map<std::string, std::pair<double, double>> immagini = {}) : immagini_(std::move(immagini)) {}
  double Larghezza(std::string_view testo, const WStile&) override {
    ++chiamate;
    double n = 0;
    for (size_t i = 0; i < testo.size();) {
      WUtf16::Prossimo(testo, i);
      ++n;
    }
    return 10 * n;
  }
  double Ascendente(const WStile&) override { return 12; }
  WMisuraImmagine Immagine(std::string_view sorgente) override {
    richieste.emplace_back(sorgente);
    auto it = immagini_.find(std::string(sorgente));
    if (it == immagini_.end()) return {};
    return {true, it->second.first, it->second.second};
  }
  long chiamate = 0;
  std::vector<std::string> richieste;

 private:
  std::map<std::string, std::pair<double, double>> immagini_;
};

}  // namespace velhtmltest
