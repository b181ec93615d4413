// One pass over a Microsoft 365 calendar: the pending marks as Graph creates, updates and deletes,
// then the changes of the window around today through the calendarView delta query. The delta
// link is kept in `Etag` behind the day of the last full read and used for at most 30 days.

#include <cstdio>
#include <set>

#include "foundation/app/VelLog.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calremoto/WGraphCalendari.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/graph/WGraphHttp.h"
#include "net/http/WHttp.h"

namespace velcalendariograph {

constexpr int64_t GiorniIndietro = 183;
constexpr int64_t GiorniAvanti = 548;
constexpr int64_t GiorniLink = 30;

// "yyyy-MM-dd" read exactly; the ticks of that day at 00:00.
std::optional<int64_t> Giorno(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto cifre = [&](size_t da, size_t n, int& v) {
    v = 0;
    for (size_t i = da; i < da + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  int a, m, g;
  if (!cifre(0, 4, a) || !cifre(5, 2, m) || !cifre(8, 2, g)) return std::nullopt;
  int64_t ticks;
  if (!WTempo::ProvaTicks(WDataCivile{a, m, g, 0, 0, 0, 0}, ticks)) return std::nullopt;
  return ticks;
}

std::string TestoGiorno(int64_t ticksLocali) {
  const WDataCivile c = WTempo::Civile(ticksLocali);
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", c.Anno, c.Mese, c.Giorno);
  return b;
}

}  // namespace velcalendariograph

int VelCalendario::SincronizzaGraphAsync(WHttp& http, const WCalCalendario& c, std::stop_token st) {
  namespace vg = velcalendariograph;
  auto graph = Remoto()->Graph(http, c.Account.value_or(""));
  InviaPendentiGraphAsync(*graph, c, st);

  // The window is computed at every pass (a process that runs for months moves it along).
  const WDataOraOffset adesso = WDataOraOffset::LocaleDaUtc(orologio_.UtcTicks());
  const auto generazioni = Generazioni(c.Id);
  auto d = store_.Calendario(c.Id);
  if (!d || !d->Url) return 0;
  auto generazione = [&](const std::string& uid) {
    auto it = generazioni.find(uid);
    return it == generazioni.end() ? uint64_t{0} : it->second;
  };

  std::optional<std::string> link;
  std::string giornoLink;
  if (d->Etag) {
    const size_t barra = d->Etag->find('|');
    if (barra != std::string::npos && barra > 0) {
      const std::string giorno = d->Etag->substr(0, barra);
      if (auto t = vg::Giorno(giorno)) {
        const int64_t mezzanotte = WTempo::UtcDaLocale(*t);
        if (adesso.UtcTicks() - mezzanotte < vg::GiorniLink * TicksPerGiorno) {
          link = d->Etag->substr(barra + 1);
          giornoLink = giorno;
        }
      }
    }
  }
  const WDataOraOffset inizio{adesso.Ticks - vg::GiorniIndietro * TicksPerGiorno, adesso.OffsetMinuti};
  const WDataOraOffset fine{adesso.Ticks + vg::GiorniAvanti * TicksPerGiorno, adesso.OffsetMinuti};
  WGraphDelta delta;
  try {
    delta = graph->DeltaAsync(*d->Url, inizio, fine, link, st);
  } catch (const WGraphException& e) {
    if (e.Stato() != 410 || !link) throw;
    link.reset();
    delta = graph->DeltaAsync(*d->Url, inizio, fine, std::nullopt, st);
  }

  // A series kept under its own UID for a Graph event (edited while its create was on the way):
  // the event's changes and removal apply to that series, never to a second copy.
  std::map<std::string, std::string> adottati;
  for (const auto& [uid, voce] : d->Remoti)
    if (!voce.empty() && uid != "graph-" + voce[0]) adottati[voce[0]] = uid;
  auto uidDi = [&](const std::string& idGraph) {
    auto it = adottati.find(idGraph);
    return it != adottati.end() ? it->second : "graph-" + idGraph;
  };
  std::set<std::string> visti;
  int cambi = 0;
  std::map<std::string, std::optional<std::vector<std::string>>> remoti;
  for (const auto& voce : delta.Eventi) {
    if (!voce.Evento) continue;
    const std::string uid = uidDi(voce.Id);
    visti.insert(uid);
    if (d->Pendenti.contains(uid)) continue;
    WCalEvento evento = *voce.Evento;
    evento.Uid = uid;
    if (ScriviDalServer(c.Id, uid, generazione(uid), [&] { store_.SalvaSerie(c.Id, {std::move(evento)}, {}, false); })) {
      remoti[uid] = std::vector<std::string>{voce.Id, voce.ChangeKey.value_or("")};
      ++cambi;
    }
  }
  for (const auto& id : delta.Rimossi) {
    const std::string uid = uidDi(id);
    if (d->Pendenti.contains(uid)) continue;
    if (ScriviDalServer(c.Id, uid, generazione(uid), [&] { store_.EliminaSerie(c.Id, uid); })) {
      remoti[uid] = std::nullopt;
      ++cambi;
    }
  }
  if (!link) {
    // A full read names everything there is: what it did not return is gone from the server.
    for (const auto& [uid, voce] : d->Remoti) {
      if (visti.contains(uid) || d->Pendenti.contains(uid) || remoti.contains(uid)) continue;
      if (ScriviDalServer(c.Id, uid, generazione(uid), [&, &serie = uid] { store_.EliminaSerie(c.Id, serie); })) {
        remoti[uid] = std::nullopt;
        ++cambi;
      }
    }
  }
  std::optional<std::string> etag = d->Etag;
  if (delta.DeltaLink) etag = (link ? giornoLink : vg::TestoGiorno(adesso.Ticks)) + "|" + *delta.DeltaLink;
  FinePassaggio(c.Id, remoti, etag, adesso, cambi > 0);
  return cambi;
}

void VelCalendario::InviaPendentiGraphAsync(WGraphCalendari& graph, const WCalCalendario& c, std::stop_token st) {
  const auto segni = SegniPendenti(c.Id);
  if (segni.empty()) return;
  auto d = store_.Calendario(c.Id);
  if (!d || !d->Url) return;
  for (const auto& segno : segni) {
    auto it = d->Remoti.find(segno.Uid);
    std::optional<std::vector<std::string>> remoto;
    if (it != d->Remoti.end() && !it->second.empty()) remoto = it->second;
    auto chiudi = [&](const std::function<void(WCalCalendario&)>& remoti) { ChiudiSegno(c.Id, segno, remoti); };
    try {
      if (segno.Valore == "elimina") {
        if (remoto) graph.EliminaAsync((*remoto)[0], st);
        chiudi([&](WCalCalendario& x) { x.Remoti.erase(segno.Uid); });
        continue;
      }
      auto serie = segno.Uid.empty() ? nullptr : store_.Serie(c.Id, segno.Uid);
      if (!serie || serie->Eventi.empty()) {
        chiudi({});
        continue;
      }
      auto evento = serie->Master();
      if (!evento) evento = serie->Eventi.front();
      if (!remoto) {
        const WGraphEvento creato = graph.CreaAsync(*d->Url, *evento, st);
        const bool ricorrente = evento->Regola.has_value();
        // The local series under its own UID makes room for the server's; a recurring one comes
        // back occurrence by occurrence with the delta read of this pass.
        const bool fatto = ScriviDalServer(c.Id, segno.Uid, segno.Generazione, [&] {
          if (!ricorrente && creato.Evento) store_.SalvaSerie(c.Id, {*creato.Evento}, {});
          store_.EliminaSerie(c.Id, segno.Uid);
        });
        if (fatto) {
          chiudi([&](WCalCalendario& x) {
            x.Remoti.erase(segno.Uid);
            if (!ricorrente && creato.Evento) x.Remoti[creato.Evento->Uid] = {creato.Id, creato.ChangeKey.value_or("")};
          });
        } else {
          // Edited while the create was on its way: the local series stays and is sent as an
          // update of the created event at the next pass.
          store_.Modifica(c.Id, [&](WCalCalendario& x) {
            x.Remoti[segno.Uid] = {creato.Id, creato.ChangeKey.value_or("")};
            return true;
          });
        }
      } else {
        graph.AggiornaAsync((*remoto)[0], *evento, st, evento->Regola.has_value());
        chiudi({});
      }
    } catch (const WGraphException& e) {
      if (e.Stato() != 404) throw;
      chiudi([&](WCalCalendario& x) { x.Remoti.erase(segno.Uid); });
    }
  }
}
