/*
 * Turns label colours into brush pairs, kept in one process-wide map behind a mutex; the label
 * list takes that lock once per label, through the same lookup.
 */
#include "ui/kit/VelColoriEtichette.h"

#include <QColor>

#include <map>
#include <mutex>

#include "ui/logica/VelTemaDati.h"

namespace velcolorietichette_detail {

std::mutex& Blocco() {
  static std::mutex m;
  return m;
}

std::map<std::string, VelPennelliEtichetta>& Cache() {
  static std::map<std::string, VelPennelliEtichetta> c;
  return c;
}

}  // namespace velcolorietichette_detail

VelPennelliEtichetta VelColoriEtichette::Pennelli(const std::string& colore) {
  using namespace velcolorietichette_detail;
  std::lock_guard lk(Blocco());
  if (auto it = Cache().find(colore); it != Cache().end()) return it->second;
  QColor c(QString::fromStdString(colore));
  if (!c.isValid()) c = QColor(QString::fromLatin1(VelTemaDati::Grigio));
  // Drops any alpha given in the text: "#80FF0000" yields solid red, and a chip of that red at 40
  // of 255.
  c.setAlpha(255);
  QColor chip = c;
  chip.setAlpha(40);
  VelPennelliEtichetta p{QBrush(c), QBrush(chip)};
  // An unreadable text is stored too, with the grey, so it is parsed only once.
  Cache().emplace(colore, p);
  return p;
}

std::vector<VelEtichettaConColori> VelColoriEtichette::Della(const std::vector<std::string>& etichette,
                                                             const std::vector<VelEtichetta>& definizioni) {
  std::vector<VelEtichettaConColori> r;
  for (auto& m : VelTemaDati::Etichette(etichette, definizioni)) r.push_back({m.Nome, Pennelli(m.Colore)});
  return r;
}
