// Subscriptions to published calendars: the first download creates the calendar, every full pass
// refreshes it with a conditional request and replaces its events when the text changed.

#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "groupware/calremoto/WCalAbbonamento.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace velcalendarioabbonamenti {

// Tells failures of the request (CalDAV, HTTP, cancellation, time-out) from all others. Both
// callers turn these into text or a problem of one calendar and rethrow the rest, so an error in
// the store is not reported as a network one.
bool Sorvegliato(const std::exception& e) {
  return dynamic_cast<const WCalDavException*>(&e) || dynamic_cast<const WHttpException*>(&e) ||
         dynamic_cast<const WAnnullato*>(&e) || dynamic_cast<const WTempoScaduto*>(&e);
}

std::string Messaggio(const std::exception& e) {
  if (const auto* w = dynamic_cast<const WErrore*>(&e)) return w->Messaggio();
  return e.what();
}

}  // namespace velcalendarioabbonamenti

std::optional<std::string> VelCalendario::AbbonatiAsync(std::string_view nome, std::string_view indirizzo,
                                                        std::stop_token st) {
  namespace va = velcalendarioabbonamenti;
  // The check, the download and the stored Url all use the normalized form, so later passes
  // request the same address.
  const std::string u = WCalAbbonamento::Normalizza(indirizzo);
  auto origine = WUrl::OrigineDi(u);
  if (!origine || (origine->Schema != "http" && origine->Schema != "https") || origine->Host.empty())
    return WTranslate::T("IndirizzoCalendarioNonValido", "Indirizzo non valido (serve http, https o webcal).");
  // The download comes before CreaCalendario: when it fails, the user gets a text and no empty
  // calendar is left behind.
  WCalScaricato r;
  {
    auto http = Remoto()->NuovoHttp();
    try {
      r = WCalAbbonamento::ScaricaAsync(*http, u, std::nullopt, st);
    } catch (const std::exception& e) {
      // A WAnnullato is rethrown only if the caller's token asked for the stop; otherwise it
      // becomes text like a time-out.
      if (!va::Sorvegliato(e) || (dynamic_cast<const WAnnullato*>(&e) && st.stop_requested())) throw;
      VelLog::Info("abbonamento a un calendario non scaricato (" + va::Messaggio(e) + ")");
      if (auto rete = WCalRemoto::SpiegaRete(e, u)) return *rete;
      return Testi::F(Testi::CalendarioNonScaricato(), va::Messaggio(e));
    }
  }
  auto c = store_.CreaCalendario(nome.empty() ? std::string_view(origine->Host) : nome, "#F5A524",
                                 WCalTipo::Abbonamento, u);
  const int n = store_.Sostituisci(c->Id, r.Testo.value_or(""));
  const WDataOraOffset adesso = WDataOraOffset::LocaleDaUtc(orologio_.UtcTicks());
  // The Etag is stored after the events, so a failure in Sostituisci cannot leave it vouching for
  // text that was not saved.
  store_.Modifica(c->Id, [&](WCalCalendario& x) {
    x.Etag = r.Etag;
    x.Aggiornato = adesso;
    return true;
  });
  VelLog::Info("abbonamento a un calendario: " + std::to_string(n) + " eventi");
  Cambiato.Solleva();
  return std::nullopt;
}

int VelCalendario::AggiornaAbbonamentiAsync(std::stop_token st) {
  // Held until the pass returns. PassoAbbonamenti does not take the turn itself.
  auto turno = TurnoCalendari();
  return PassoAbbonamenti(st);
}

int VelCalendario::PassoAbbonamenti(std::stop_token st) {
  namespace va = velcalendarioabbonamenti;
  auto http = Remoto()->NuovoHttp();
  int cambiati = 0;
  bool problemi = false;
  for (const auto& c : store_.Calendari()) {
    if (c->Tipo != WCalTipo::Abbonamento || !c->Url) continue;
    if (st.stop_requested()) throw WAnnullato("aggiornamento degli abbonamenti annullato");
    AnnunciaCalendario(c->Nome);
    // The try sits inside the loop, so one failing subscription does not stop those after it.
    try {
      const WCalScaricato r = WCalAbbonamento::ScaricaAsync(*http, *c->Url, c->Etag, st);
      const WDataOraOffset adesso = WDataOraOffset::LocaleDaUtc(orologio_.UtcTicks());
      if (r.Cambiato) {
        store_.Sostituisci(c->Id, r.Testo.value_or(""));
        ++cambiati;
      }
      store_.Modifica(c->Id, [&](WCalCalendario& x) {
        // An unchanged answer keeps the old Etag and moves only Aggiornato.
        if (r.Cambiato) x.Etag = r.Etag;
        x.Aggiornato = adesso;
        return true;
      });
      // The |= runs SegnaProblema even when problemi is already true; a short-circuiting || would
      // skip it.
      problemi |= SegnaProblema(c->Id, std::nullopt);
    } catch (const std::exception& e) {
      // Once a stop is requested, any exception ends the pass instead of being recorded as this
      // calendar's problem.
      if (st.stop_requested() || !va::Sorvegliato(e)) throw;
      auto w = dynamic_cast<const WErrore*>(&e);
      VelLog::Info("abbonamento non aggiornato (" + c->Nome + "): " + (w ? std::string(w->NomeTipo()) : "errore"));
      problemi |= SegnaProblema(c->Id, SpiegaCalDav(e, c->Url));
    }
  }
  if (problemi || cambiati > 0) Cambiato.Solleva();
  return cambiati;
}
