// Fuzz target: invitations, events and tasks. An invitation's REPLY always reads back as one
// VCALENDAR with one METHOD, one VEVENT and one ATTENDEE; events write back and read again; the
// expansion of a year stays bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "groupware/calendar/WCalAttivita.h"
#include "groupware/calendar/WCalEspansione.h"
#include "groupware/calendar/WCalInvito.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  // The results are thrown away: this only exercises reading a task, writing it and reading it
  // again.
  for (const auto& a : WCalAttivita::Analizza(testo)) (void)WCalAttivita::Analizza(WCalAttivita::Ics(a, 0));
  auto invito = WCalInvito::Analizza(testo);
  if (!invito) return 0;
  const int64_t stamp = WTempo::Ticks(WDataCivile{2024, 1, 1, 0, 0, 0, 0});
  // The address and the name carry line breaks and quotes on purpose. If either were written raw,
  // "X:1" would begin a line of its own in the reply.
  std::string risposta =
      WCalInvito::Risposta(*invito, "io@x.it\r\nX:1", std::string("Io, \"me\"\n"), "ACCEPTED", stamp);
  auto letta = WICal::Analizza(risposta);
  // The size test comes first, so letta[0] is touched only when a single root exists.
  if (letta.size() != 1 || letta[0]->Tutte("METHOD").size() != 1 || letta[0]->FigliDi("VEVENT").size() != 1 ||
      letta[0]->FigliDi("VEVENT")[0]->Tutte("ATTENDEE").size() != 1)
    abort();
  // The argument error is an accepted outcome for odd dates; another exception type would escape
  // and count as a finding.
  try {
    (void)invito->Descrivi(0, std::string("io@x.it"), std::nullopt);
  } catch (const WArgomentoNonValido&) {
  }
  std::vector<std::shared_ptr<const WCalEvento>> eventi;
  for (auto& e : WCalInvito::ConStato(*invito, "io@x.it", "DECLINED")) {
    WCalEvento copia = e;
    WCalEvento::ScriviComponente(copia, stamp);
    // Reads back the component just written; the UID and the alarms must survive the trip.
    WCalEvento riletto = WCalEvento::DaComponente(copia.Componente);
    if (riletto.Uid != copia.Uid || riletto.Avvisi != copia.Avvisi) abort();
    eventi.push_back(std::make_shared<const WCalEvento>(std::move(riletto)));
  }
  try {
    auto v = WCalEspansione::Occorrenze(eventi, invito->Fusi, {stamp, 0}, {stamp + 366 * TicksPerGiorno, 0}, 2000);
    // The bound is 2512 occurrences per event: 2000 plus 64 times 8.
    if (v.size() > eventi.size() * 2000 + 64 * eventi.size() * 8) abort();
  } catch (const WArgomentoNonValido&) {
  }
  return 0;
}
