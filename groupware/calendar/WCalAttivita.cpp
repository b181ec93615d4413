/*
 * Converts VTODO components into tasks and a task back into a one-task calendar text. Reading
 * passes each VTODO found by Analizza to DaComponente, which starts from a freshly constructed
 * task and overwrites what the component supplies. Writing builds a new component from the fields
 * alone, so properties without a matching field are not carried through. A timed due moment is
 * held as a local reading, converted from UTC on the way in and back on the way out.
 */
#include "groupware/calendar/WCalAttivita.h"

#include "foundation/base/WAscii.h"
#include "foundation/base/WCasuale.h"
#include "groupware/calendar/WCalEvento.h"
#include "groupware/calendar/WCalTempo.h"
#include "groupware/calendar/WICal.h"

namespace {
constexpr const char* kProdid = "-//Orvesi Ingegneria//Velastro//IT";
}

WCalAttivita::WCalAttivita() : Uid(WCalEvento::NuovoUid()), Modificata(WDataOraOffset::AdessoUtc()) {}

WCalAttivita WCalAttivita::DaComponente(const WICalComponente& c) {
  WCalAttivita a;
  auto uid = WCalEvento::Testo(c, "UID");
  a.Uid = uid ? *uid : WCasuale::Id128();
  a.Titolo = WCalEvento::Testo(c, "SUMMARY").value_or("");
  a.Note = WCalEvento::Testo(c, "DESCRIPTION").value_or("");
  if (const WICalProprieta* p = c.Prima("PRIORITY")) {
    const std::string& v = p->Valore;
    int64_t n = 0;
    // Only plain digits count: "10" gives 1, then 10, while "+5", "5a" or ten digits give 0, the
    // same as no priority.
    bool ok = !v.empty() && v.size() <= 9;  // nine digits always fit
    for (size_t i = 0; ok && i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') ok = false;
      n = n * 10 + (v[i] - '0');
    }
    a.Priorita = ok ? static_cast<int32_t>(n) : 0;
  }
  const WICalProprieta* stato = c.Prima("STATUS");
  // A COMPLETED property marks the task done by its presence alone, even if its date cannot be
  // read; FattaIl then stays empty.
  a.Fatta = (stato && WAscii::Uguali(stato->Valore, "COMPLETED")) || c.Prima("COMPLETED");
  a.Mail = WCalEvento::Testo(c, "X-VELASTRO-MESSAGE-ID");
  if (auto due = WCalTempo::DaProprieta(c.Prima("DUE"))) {
    a.SoloData = due->SoloData;
    a.Scadenza = due->SoloData ? due->Muro : WTempo::LocaleDaUtc(due->Assoluto(nullptr).UtcTicks());
  }
  if (auto fatta = WCalTempo::DaProprieta(c.Prima("COMPLETED"))) a.FattaIl = fatta->Assoluto(nullptr);
  if (auto modificata = WCalTempo::DaProprieta(c.Prima("LAST-MODIFIED"))) a.Modificata = modificata->Assoluto(nullptr);
  return a;
}

std::vector<WCalAttivita> WCalAttivita::Analizza(std::string_view testo) {
  std::vector<WCalAttivita> r;
  for (const auto& radice : WICal::Analizza(testo))
    for (const auto& todo : radice->FigliDi("VTODO")) r.push_back(DaComponente(*todo));
  return r;
}

std::string WCalAttivita::Ics(const WCalAttivita& a, std::optional<int64_t> adesso) {
  // One reading serves both DTSTAMP and a missing completion time, so the two agree within the
  // text.
  const int64_t ora = adesso ? *adesso : WOrologio::Sistema().UtcTicks();
  auto todo = std::make_shared<WICalComponente>("VTODO");
  todo->ImpostaTesto("UID", a.Uid);
  todo->Imposta("DTSTAMP", WCalTesto(ora) + "Z");
  todo->Imposta("LAST-MODIFIED", WCalTesto(a.Modificata.UtcTicks()) + "Z");
  todo->ImpostaTesto("SUMMARY", a.Titolo);
  if (!a.Note.empty()) todo->ImpostaTesto("DESCRIPTION", a.Note);
  // A due day is written without UTC conversion, which could move it to a neighbouring day.
  if (a.Scadenza) {
    if (a.SoloData)
      WCalTempo::Data(*a.Scadenza).ScriviIn(*todo, "DUE");
    else
      todo->Imposta("DUE", WCalTesto(WTempo::UtcDaLocale(*a.Scadenza)) + "Z");
  }
  if (a.Priorita > 0) todo->Imposta("PRIORITY", std::to_string(a.Priorita));
  todo->Imposta("STATUS", a.Fatta ? "COMPLETED" : "NEEDS-ACTION");
  if (a.Fatta) todo->Imposta("COMPLETED", WCalTesto(a.FattaIl ? a.FattaIl->UtcTicks() : ora) + "Z");
  if (a.Mail && !a.Mail->empty()) todo->ImpostaTesto("X-VELASTRO-MESSAGE-ID", *a.Mail);
  WICalComponente cal("VCALENDAR");
  cal.Imposta("VERSION", "2.0");
  cal.ImpostaTesto("PRODID", kProdid);
  cal.Figli.push_back(std::move(todo));
  return WICal::Scrivi(cal);
}
