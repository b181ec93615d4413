#include "groupware/news/WNntpScarico.h"

#include <algorithm>

#include "foundation/base/WAscii.h"

namespace velnntpscarico {
namespace {

std::string SenzaSpazi(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != ' ') r.push_back(c);
  return r;
}

}  // namespace
}  // namespace velnntpscarico

WNntpFinestra WNntpScarico::Finestra(int64_t primo, int64_t ultimo, int64_t visto) noexcept {
  // Wide arithmetic: the numbers come from the server and may sit at either end of the range.
  __extension__ typedef __int128 Largo;
  Largo inizio = visto <= 0 ? std::max<Largo>(primo, Largo(ultimo) - (kPrimaVolta - 1))
                            : std::max<Largo>(Largo(visto) + 1, primo);
  if (Largo(ultimo) - inizio + 1 > kMassimo) inizio = Largo(ultimo) - (kMassimo - 1);
  if (inizio <= 0) inizio = 1;
  if (inizio > INT64_MAX) return {INT64_MAX, INT64_MAX - 1};
  return {static_cast<int64_t>(inizio), ultimo};
}

int WNntpScarico::ScaricaGruppo(WNntpClient& client, const std::string& gruppo, int64_t& visto, const Salva& salva,
                                std::stop_token st, const TroppoGrande& troppoGrande) {
  WNntpGruppo g = client.GruppoAsync(gruppo, st);
  // A last number below the mark: the server numbered the group anew (the group made again, or
  // another server under the same name), so the mark says nothing about these numbers. The group
  // is read as on a first download and the mark stays; the caller knows the articles it already
  // has by their Message-ID.
  const bool daCapo = g.Ultimo >= 1 && g.Ultimo >= g.Primo && visto > g.Ultimo;
  WNntpFinestra f = Finestra(g.Primo, g.Ultimo, daCapo ? 0 : visto);
  int contati = 0;
  for (int64_t n = f.Inizio; !f.Vuota() && n <= f.Fine; ++n) {
    if (st.stop_requested()) throw WAnnullato("scaricamento del gruppo annullato");
    std::optional<std::vector<uint8_t>> articolo;
    try {
      articolo = client.ArticoloAsync(n, st);
    } catch (const WNntpArticoloTroppoGrande& e) {
      if (!troppoGrande) throw;
      troppoGrande(n, e);
    }
    if (articolo) {
      salva(n, std::move(*articolo));
      ++contati;
    }
    if (!daCapo) visto = n;
    if (n == INT64_MAX) break;
  }
  if (visto < g.Ultimo) visto = g.Ultimo;
  return contati;
}

std::optional<std::string> WNntpScarico::GruppiRisposta(std::optional<std::string_view> followupTo,
                                                        std::optional<std::string_view> newsgroups) {
  if (followupTo) {
    std::string_view f = WAscii::Rifila(*followupTo);
    if (!f.empty() && !WAscii::Uguali(f, "poster")) return velnntpscarico::SenzaSpazi(f);
  }
  if (newsgroups) {
    std::string n = velnntpscarico::SenzaSpazi(*newsgroups);
    if (!n.empty()) return n;
  }
  return std::nullopt;
}
