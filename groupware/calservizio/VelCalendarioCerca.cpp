// Search, received invitations and the user's own answer.

#include <algorithm>

#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "groupware/calservizio/VelCalendario.h"
#include "mail/index/WTokenizer.h"

namespace velcalendariocerca {

// Matches a query against the words of every stored series in a visible calendar and returns one
// row per matching series, then reads and rewrites stored series for the invitations that arrive.
// An invitation finds its series by UID; cancellations and refusals take occurrences or the whole
// series away, everything else is saved with the user's answer. Occurrences are compared by UTC
// instant, because the invitation and the store may each bring their own time zones. Writes to the
// store go through SegnaEScrivi, and Cambiato is raised after the write.
struct Parola {
  std::u16string Testo;
  // Set when the piece ended in an asterisk: the word then matches any indexed word that begins
  // with it.
  bool Prefisso = false;
};

// The same day one year earlier or later (29 February becomes the 28th).
int64_t Anni(int64_t giorno, int anni) {
  WDataCivile c = WTempo::Civile(giorno);
  // The year stays within 1 to 9999, so a day in 9999 moved one year ahead keeps its year.
  c.Anno = std::clamp(c.Anno + anni, 1, 9999);
  // The day is cut to the length of the target month: 29 February 2024 moved back one year has 28
  // days to fit in and gives 28 February 2023.
  c.Giorno = std::min(c.Giorno, WTempo::GiorniNelMese(c.Anno, c.Mese));
  int64_t t = giorno;
  (void)WTempo::ProvaTicks(c, t);
  return t;
}

WDataOraOffset Istante(int64_t locale) { return WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(locale)); }

// The UTC instant of a recurrence id, resolved with the zones of the calendar it came from. A time
// that cannot be resolved gives nullopt, which callers must treat as "matches nothing" and not as
// equal to another nullopt.
std::optional<int64_t> InstanteRicorrenza(const WCalTempo& t, WCalFusi& fusi) {
  try {
    return t.Assoluto(&fusi).UtcTicks();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The master's organizer comes first; a series stored only as single occurrences falls back to the
// first event that names one. The pointer refers into the series, so the caller must keep the
// series while using it.
const WCalPersona* Organizzatore(const WCalSerie& s) {
  if (auto m = s.Master(); m && m->Organizzatore) return &*m->Organizzatore;
  for (const auto& e : s.Eventi)
    if (e->Organizzatore) return &*e->Organizzatore;
  return nullptr;
}

}  // namespace velcalendariocerca

std::vector<VelOccorrenza> VelCalendario::Cerca(std::string_view testo, size_t limite) {
  namespace vc = velcalendariocerca;
  std::vector<vc::Parola> parole;
  size_t i = 0;
  // The bound includes testo.size() so that the last piece is handled too; i then becomes size + 1
  // and ends the loop.
  while (i <= testo.size()) {
    size_t j = testo.find(' ', i);
    if (j == std::string_view::npos) j = testo.size();
    std::string_view pezzo = WRifila(testo.substr(i, j - i));
    i = j + 1;
    if (pezzo.empty()) continue;
    vc::Parola p;
    // Trailing asterisks are removed before normalizing: "riun*" becomes the prefix "riun", while
    // a lone "*" becomes empty and is dropped below.
    while (!pezzo.empty() && pezzo.back() == '*') {
      pezzo.remove_suffix(1);
      p.Prefisso = true;
    }
    p.Testo = WTokenizer::Normalizza(WUtf16::DaUtf8(pezzo));
    if (std::any_of(p.Testo.begin(), p.Testo.end(), [](char16_t c) { return WTokenizer::Cjk(c); })) {
      // Chinese and Japanese text is split into pairs of units: the piece asks for each of its words.
      std::vector<std::u16string> w;
      WTokenizer::Parole(p.Testo, w, false, 1);
      // Only the last word of a split piece keeps the prefix flag, since the asterisk stood at the
      // end of the piece.
      for (size_t k = 0; k < w.size(); ++k) parole.push_back({std::move(w[k]), p.Prefisso && k + 1 == w.size()});
      continue;
    }
    if (!p.Testo.empty()) parole.push_back(std::move(p));
  }
  // Without this return a blank query would match every series, because all_of over no words is
  // true.
  if (parole.empty()) return {};

  const int64_t oggi = WCalInizioGiorno(WTempo::LocaleDaUtc(orologio_.UtcTicks()));
  const WDataOraOffset da = vc::Istante(vc::Anni(oggi, -1));
  const WDataOraOffset a = vc::Istante(vc::Anni(oggi, 1));
  std::vector<VelOccorrenza> future, passate;
  for (const auto& s : store_.Serie()) {
    if (s->Calendario && !s->Calendario->Visibile) continue;
    // One word set serves the whole series, so the words of a query may be spread over the master
    // and its changed occurrences.
    WInsiemeParole insieme;
    for (const auto& e : s->Eventi) {
      std::string t = e->Titolo + " " + e->Luogo + " " + e->Descrizione;
      if (e->Organizzatore) t += " " + e->Organizzatore->Nome + " " + e->Organizzatore->Email;
      for (const auto& p : e->Partecipanti) t += " " + p.Nome + " " + p.Email;
      WTokenizer::Parole(WUtf16::DaUtf8(t), insieme, false, 2);
    }
    // Every word must be present: a plain one by lookup, a prefix by walking the set.
    const bool tutte = std::all_of(parole.begin(), parole.end(), [&](const vc::Parola& p) {
      if (!p.Prefisso) return insieme.contains(p.Testo);
      return std::any_of(insieme.begin(), insieme.end(), [&](const std::u16string& w) { return w.starts_with(p.Testo); });
    });
    if (!tutte) continue;
    auto esp = Espandi(*s, da, a, 2000);
    if (!esp.Ok) continue;
    std::optional<WCalOccorrenza> scelta;
    for (const auto& o : esp.Occorrenze) {
      // The end as local ticks, to compare with today's local midnight. GiornoFine is the start of
      // a day, so one day is added to cover it: an all-day event ending today ends at tomorrow's
      // midnight.
      const int64_t fine = o.TuttoIlGiorno ? o.GiornoFine + TicksPerGiorno : WTempo::LocaleDaUtc(o.Fine.UtcTicks());
      // The first occurrence not over before today stands for the series, so a meeting held this
      // morning still counts as current. This relies on the expansion being in time order.
      if (fine >= oggi) {
        scelta = o;
        break;
      }
    }
    // With nothing current or ahead in the window, the latest past occurrence is shown.
    if (!scelta && !esp.Occorrenze.empty()) scelta = esp.Occorrenze.back();
    // Nothing within a year of today: the first occurrence at any date is taken, so that an event
    // from ten years ago can still be found.
    if (!scelta) {
      auto prima = Espandi(*s, vc::Istante(WTempo::Ticks({2, 1, 1, 0, 0, 0, 0})),
                           vc::Istante(WTempo::Ticks({9998, 12, 31, 23, 59, 59, 0})), 1);
      if (!prima.Ok || prima.Occorrenze.empty()) continue;
      scelta = prima.Occorrenze.front();
    }
    VelOccorrenza riga = Vista(*s, *scelta);
    (riga.Fine >= oggi ? future : passate).push_back(std::move(riga));
  }
  // Current and coming rows run from the nearest onwards, past ones from the most recent
  // backwards; the stable sort keeps the store's order for equal starts.
  std::stable_sort(future.begin(), future.end(), [](const auto& x, const auto& y) { return x.Inizio < y.Inizio; });
  std::stable_sort(passate.begin(), passate.end(), [](const auto& x, const auto& y) { return x.Inizio > y.Inizio; });
  future.insert(future.end(), std::make_move_iterator(passate.begin()), std::make_move_iterator(passate.end()));
  // Cut after joining, so past rows go first: with a limit of 10, 8 future and 5 past rows leave
  // the 2 most recent past ones.
  if (future.size() > limite) future.resize(limite);
  return future;
}

std::optional<std::string> VelCalendario::CalendarioDi(std::string_view uid) {
  for (const auto& s : store_.Serie())
    if (s->Uid == uid && s->Calendario) return s->Calendario->Id;
  return std::nullopt;
}

std::optional<std::string> VelCalendario::MioStato(std::string_view uid, std::string_view indirizzo) {
  for (const auto& s : store_.Serie()) {
    if (s->Uid != uid) continue;
    for (const auto& e : s->Eventi)
      for (const auto& p : e->Partecipanti)
        if (WAscii::Uguali(p.Email, indirizzo)) return p.Partecipazione;
    // The first series with this UID decides, even when the address is not among its participants.
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes the given occurrences out of a copy of the series and returns what remains; nullopt means
// no event is left, which ScriviOElimina turns into a deletion.
std::optional<std::vector<WCalEvento>> VelCalendario::SenzaIstanze(const WCalSerie& serie,
                                                                    const std::vector<WCalTempo>& istanze,
                                                                    WCalFusi& fusiInvito) {
  namespace vc = velcalendariocerca;
  WCalFusi fusi = serie.Fusi();
  std::vector<WCalEvento> eventi = serie.Copie();
  auto master = std::find_if(eventi.begin(), eventi.end(), [](const WCalEvento& e) { return !e.IdRicorrenza; });
  for (const auto& istanza : istanze) {
    const auto quando = vc::InstanteRicorrenza(istanza, fusiInvito);
    if (!quando) continue;
    if (master != eventi.end() && master->Regola) {
      // The exclusion has the same kind as the master's start: a date for all-day series, an exact
      // UTC instant for timed ones.
      if (master->Inizio.SoloData)
        master->Escluse.push_back(WCalTempo::Data(istanza.Muro));
      else
        master->Escluse.push_back(WCalTempo{*quando, std::nullopt, true, false});
    }
  }
  // Changed occurrences are events of their own, so excluding the date from the rule is not
  // enough: they must be removed too. The master has no recurrence id and stays.
  std::erase_if(eventi, [&](const WCalEvento& e) {
    if (!e.IdRicorrenza) return false;
    const auto mio = vc::InstanteRicorrenza(*e.IdRicorrenza, fusi);
    for (const auto& istanza : istanze) {
      const auto suo = vc::InstanteRicorrenza(istanza, fusiInvito);
      // Equal instants match across zones: 10:00 in Rome in winter and 09:00 UTC are the same
      // occurrence. Two date-only ids match by calendar day.
      if ((mio && suo && *mio == *suo) || (e.IdRicorrenza->SoloData && istanza.SoloData &&
                                           WCalInizioGiorno(e.IdRicorrenza->Muro) == WCalInizioGiorno(istanza.Muro)))
        return true;
    }
    return false;
  });
  if (eventi.empty()) return std::nullopt;
  return eventi;
}

// The series must belong to a calendar, since its id is read without a check. The stored zone
// definitions are written back with the events.
void VelCalendario::ScriviOElimina(const WCalSerie& serie, std::optional<std::vector<WCalEvento>> eventi) {
  const std::string& id = serie.Calendario->Id;
  if (eventi) {
    SegnaEScrivi(id, serie.Uid, false, [&] { store_.SalvaSerie(id, std::move(*eventi), serie.FusiDefiniti); });
  } else {
    SegnaEScrivi(id, serie.Uid, true, [&] { store_.EliminaSerie(id, serie.Uid); });
  }
}

void VelCalendario::ApplicaInvito(WCalInvito invito, std::string_view indirizzo,
                                  std::optional<std::string> partecipazione, std::optional<std::string> mittente) {
  namespace vc = velcalendariocerca;
  if (invito.Eventi.empty()) {
    Cambiato.Solleva();
    return;
  }
  // Copied into its own string, because erase_if below moves the events it is read from.
  const std::string uid = invito.Evento().Uid;
  // Only the events of the main UID belong to the series that is stored.
  std::erase_if(invito.Eventi, [&](const WCalEvento& e) { return e.Uid != uid; });
  const bool soloIstanze = std::all_of(invito.Eventi.begin(), invito.Eventi.end(),
                                       [](const WCalEvento& e) { return e.IdRicorrenza.has_value(); });
  std::shared_ptr<const WCalSerie> salvata;
  for (const auto& s : store_.Serie())
    if (s->Uid == uid && s->Calendario) {
      salvata = s;
      break;
    }
  const bool salvataScrivibile =
      salvata && !salvata->Calendario->SoloLettura && !salvata->UidMultipli;
  std::vector<WCalTempo> istanze;
  for (const auto& e : invito.Eventi)
    if (e.IdRicorrenza) istanze.push_back(*e.IdRicorrenza);

  // A refusal removes the meeting just as a cancellation does, but without the organizer and
  // sequence checks. If the stored series cannot be written nothing is removed and no error is
  // thrown, unlike an update further down.
  if (invito.Metodo == "CANCEL" || partecipazione == std::optional<std::string>("DECLINED")) {
    if (salvata && salvataScrivibile) {
      bool accettato = true;
      if (invito.Metodo == "CANCEL") {
        // A cancellation counts only when it comes from the organizer of the stored meeting and is
        // not older than what is stored.
        const WCalPersona* org = vc::Organizzatore(*salvata);
        const WCalEvento& principale = invito.Evento();
        accettato = org && principale.Organizzatore && WAscii::Uguali(org->Email, principale.Organizzatore->Email) &&
                    (!mittente || WAscii::Uguali(*mittente, org->Email));
        if (accettato) {
          const auto master = salvata->Master();
          for (const auto& e : invito.Eventi) {
            // The master's sequence is the reference unless the same occurrence is stored as a
            // changed event, whose own sequence then counts. With 3 stored, a cancellation
            // numbered 2 is ignored and one numbered 3 is accepted; one outdated event rejects the
            // whole cancellation.
            int32_t salvato = master ? master->Sequenza : 0;
            WCalFusi fusiSalvati = salvata->Fusi();
            for (const auto& x : salvata->Eventi)
              if (e.IdRicorrenza && x->IdRicorrenza) {
                auto a = vc::InstanteRicorrenza(*x->IdRicorrenza, fusiSalvati);
                auto b = vc::InstanteRicorrenza(*e.IdRicorrenza, invito.Fusi);
                if (a && b && *a == *b) salvato = x->Sequenza;
              }
            if (e.Sequenza < salvato) accettato = false;
          }
        }
        if (!accettato)
          VelLog::Info("annullamento ignorato per " + uid + ": non viene dall'organizzatore o è superato");
      }
      if (accettato) {
        // Single occurrences are cut out of the series; a message that includes the master deletes
        // it all.
        if (soloIstanze)
          ScriviOElimina(*salvata, SenzaIstanze(*salvata, istanze, invito.Fusi));
        else
          ScriviOElimina(*salvata, std::nullopt);
      }
    }
    Cambiato.Solleva();
    return;
  }

  // A known meeting stays in its calendar. A new one goes to the first visible, writable local
  // calendar, or else to the first writable one of any type.
  std::shared_ptr<const WCalCalendario> destinazione;
  if (salvata) {
    if (!salvataScrivibile) throw VelCalendarioErrore(TestoNonModificabile());
    destinazione = salvata->Calendario;
  } else {
    const auto calendari = store_.Calendari();
    for (const auto& c : calendari)
      if (!c->SoloLettura && c->Visibile && c->Tipo == WCalTipo::Locale) {
        destinazione = c;
        break;
      }
    if (!destinazione)
      for (const auto& c : calendari)
        if (!c->SoloLettura) {
          destinazione = c;
          break;
        }
    if (!destinazione)
      throw VelCalendarioErrore(
          WTranslate::T("InvitoSenzaCalendario", "Nessun calendario scrivibile: l'invito non si può salvare."));
  }
  std::vector<WCalEvento> eventi = WCalInvito::ConStato(invito, indirizzo, partecipazione.value_or("NEEDS-ACTION"));
  std::vector<std::shared_ptr<const WICalComponente>> fusi;
  for (const auto& z : invito.Calendario->FigliDi("VTIMEZONE")) fusi.push_back(z);
  if (salvata && soloIstanze) {
    // An update of single occurrences joins the stored series instead of replacing it.
    WCalFusi fusiSalvati = salvata->Fusi();
    std::vector<WCalEvento> uniti = salvata->Copie();
    // Stored versions of the occurrences being updated go first, otherwise the same occurrence
    // would be present twice. Here each event of the invitation is expected to have a recurrence
    // id, which soloIstanze has checked.
    std::erase_if(uniti, [&](const WCalEvento& x) {
      if (!x.IdRicorrenza) return false;
      const auto a = vc::InstanteRicorrenza(*x.IdRicorrenza, fusiSalvati);
      for (const auto& e : eventi) {
        const auto b = vc::InstanteRicorrenza(*e.IdRicorrenza, invito.Fusi);
        if (a && b && *a == *b) return true;
      }
      return false;
    });
    for (auto& e : eventi) uniti.push_back(std::move(e));
    eventi = std::move(uniti);
    // The kept events still refer to the zones they were stored with, so those definitions are
    // saved beside the invitation's.
    for (const auto& z : salvata->FusiDefiniti) fusi.push_back(z);
  }
  SegnaEScrivi(destinazione->Id, uid, false, [&] { store_.SalvaSerie(destinazione->Id, std::move(eventi), fusi); });
  Cambiato.Solleva();
}
