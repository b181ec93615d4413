// Reminders: which alarms of which occurrences of the visible calendars fall due between two
// instants. Keeps no state; every call expands the stored series again (the store caches parses).

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "groupware/calservizio/VelCalendario.h"

namespace velcalendario_promemoria {

// A local reading in the round-trip form: seven decimals of seconds and the local offset.
std::string AndataRitorno(int64_t locale) {
  const WDataCivile c = WTempo::Civile(locale);
  const int32_t offset = WTempo::OffsetLocale(WTempo::UtcDaLocale(locale)) / 60;
  const int32_t assoluto = std::abs(offset);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%07d%c%02d:%02d", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto,
                c.Secondo, static_cast<int>(locale % TicksPerSecondo), offset < 0 ? '-' : '+', assoluto / 60,
                assoluto % 60);
  return b;
}

int64_t SecondiUnix(int64_t utcTicks) {
  const int64_t d = utcTicks - TicksEpocaUnix;
  return d >= 0 ? d / TicksPerSecondo : -((-d + TicksPerSecondo - 1) / TicksPerSecondo);
}

}  // namespace velcalendario_promemoria

std::string VelPromemoria::Chiave() const {
  return Occorrenza.Calendario + "|" + Occorrenza.Uid + "|" + velcalendario_promemoria::AndataRitorno(Occorrenza.Inizio) +
         "|" + std::to_string(velcalendario_promemoria::SecondiUnix(Quando.UtcTicks()));
}

int VelCalendario::PrimaIlPiuVecchio(const VelPromemoria& a, const VelPromemoria& b) {
  return a.Quando < b.Quando ? -1 : b.Quando < a.Quando ? 1 : 0;
}

std::vector<VelPromemoria> VelCalendario::Promemoria(const WDataOraOffset& dal, const WDataOraOffset& al,
                                                     bool recupero) {
  const WDataOraOffset alMenoUnGiorno{al.Ticks - TicksPerGiorno, al.OffsetMinuti};
  WDataOraOffset basso = dal;
  if (recupero && alMenoUnGiorno < dal) basso = alMenoUnGiorno;
  const WDataOraOffset da{basso.Ticks - TicksPerGiorno, basso.OffsetMinuti};
  const WDataOraOffset a{al.Ticks + 8 * TicksPerGiorno, al.OffsetMinuti};
  std::vector<VelPromemoria> out;
  std::lock_guard avvisi(bloccoAvvisi_);
  for (const auto& s : store_.Serie()) {
    if (s->Calendario && !s->Calendario->Visibile) continue;
    // The series' known alarm instants say whether anything of it can be due: only then is it
    // expanded for this range.
    {
      auto it = avvisi_.find(s.get());
      const bool valida = it != avvisi_.end() && it->second.Serie.lock() == s && !(da < it->second.Da) &&
                          !(it->second.A < a);
      if (!valida) {
        AvvisiSerie v;
        v.Serie = s;
        v.Da = da;
        v.A = {a.Ticks + 7 * TicksPerGiorno, a.OffsetMinuti};
        auto esp = Espandi(*s, v.Da, v.A, 2000);
        v.Rotta = !esp.Ok;
        // A series with more occurrences than one expansion gives is not summarised.
        const bool completa = !esp.Ok || esp.Occorrenze.size() < 2000;
        for (const auto& o : esp.Occorrenze) {
          if (!o.Evento || o.Evento->Avvisi.empty()) continue;
          const int64_t inizio =
              o.TuttoIlGiorno
                  ? WDataOraOffset{o.GiornoInizio, WTempo::OffsetLocale(WTempo::UtcDaLocale(o.GiornoInizio)) / 60}.UtcTicks()
                  : o.Inizio.UtcTicks();
          for (int64_t scarto : o.Evento->Avvisi) v.Quando.push_back(inizio - scarto);
        }
        std::sort(v.Quando.begin(), v.Quando.end());
        if (completa) {
          it = avvisi_.insert_or_assign(s.get(), std::move(v)).first;
        } else {
          avvisi_.erase(s.get());
          it = avvisi_.end();
        }
      }
      if (it != avvisi_.end()) {
        if (it->second.Rotta) continue;
        const auto& q = it->second.Quando;
        auto primo = std::upper_bound(q.begin(), q.end(), basso.UtcTicks());
        if (primo == q.end() || *primo > al.UtcTicks()) continue;  // nothing in (basso, al]
      }
    }
    // Only the starts whose alarms can fall in (basso, al] are expanded: S − offset in that range
    // gives S in (basso + smallest offset, al + largest offset], within the window above.
    int64_t minimo = INT64_MAX, massimo = INT64_MIN;
    for (const auto& e : s->Eventi)
      if (e)
        for (int64_t scarto : e->Avvisi) {
          minimo = std::min(minimo, scarto);
          massimo = std::max(massimo, scarto);
        }
    if (minimo == INT64_MAX) continue;  // no alarms
    WDataOraOffset daSerie = da, aSerie = a;
    if (minimo > -8 * TicksPerGiorno && minimo < 8 * TicksPerGiorno) {
      const WDataOraOffset x{basso.Ticks + minimo, basso.OffsetMinuti};
      if (da < x) daSerie = x;
    }
    if (massimo > -8 * TicksPerGiorno && massimo < 8 * TicksPerGiorno) {
      const WDataOraOffset x{al.Ticks + massimo + 1, al.OffsetMinuti};
      if (x < aSerie) aSerie = x;
    }
    if (!(daSerie < aSerie)) continue;
    // A series that cannot be expanded is logged once and left out; the others still remind.
    auto esp = Espandi(*s, daSerie, aSerie, 2000);
    if (!esp.Ok) continue;
    for (const auto& o : esp.Occorrenze) {
      if (!o.Evento || o.Evento->Avvisi.empty()) continue;
      const WDataOraOffset inizio =
          o.TuttoIlGiorno
              ? WDataOraOffset{o.GiornoInizio, WTempo::OffsetLocale(WTempo::UtcDaLocale(o.GiornoInizio)) / 60}
              : o.Inizio;
      std::optional<VelOccorrenza> vista;
      for (int64_t scarto : o.Evento->Avvisi) {
        const WDataOraOffset quando{inizio.Ticks - scarto, inizio.OffsetMinuti};
        const bool dovuto = (dal < quando && quando <= al) ||
                            (recupero && alMenoUnGiorno < quando && quando <= al && al < inizio);
        if (!dovuto) continue;
        if (!vista) vista = Vista(*s, o);
        out.push_back({*vista, quando, o.Evento->AvvisiSonori.count(scarto) > 0});
      }
    }
  }
  std::erase_if(avvisi_, [](const auto& voce) { return voce.second.Serie.expired(); });
  std::sort(out.begin(), out.end(),
            [](const VelPromemoria& x, const VelPromemoria& y) { return PrimaIlPiuVecchio(x, y) < 0; });
  return out;
}
