// The Graph calendars client against a fake Graph server on loopback, and its conversions between
// Graph event JSON and WCalEvento written from the documented member tables.

#include "groupware/calremoto/WGraphCalendari.h"

#include <gtest/gtest.h>

#include "foundation/base/WJsonBuilder.h"
#include "net/http/WHttp.h"
#include "tests/peers/ClientHttpsProva.h"

namespace graph_calendari_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

// Checks the calendar client at two levels. Evento, Ricorrenza and Corpo are run directly on JSON
// and rules, with no server, to fix how times, members and recurrences map in each direction. The
// remaining tests drive the client through GraphFinto, where gestore picks an answer by method,
// path or query and the server records what arrived, so a test can prove both what was sent and
// that nothing was sent. The handler must be set before the client call, and Dimentica clears the
// record between steps.
int64_t Muro(int a, int m, int g, int h = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, m, g, h, mi, 0, 0}); }

// Keeps just the event and drops Id, ChangeKey and SerieId; null means that the JSON was not
// accepted as an event.
std::shared_ptr<WCalEvento> Leggi(const std::string& json) {
  auto g = WGraphCalendari::Evento(VelJsonValore::Leggi(json));
  return g ? g->Evento : nullptr;
}

TEST(WGraphCalendariEvento, TempiGiornoInteroEFusi) {
  struct Caso {
    std::string start;
    bool tuttoIlGiorno;
    WCalTempo atteso;
  };
  // Timed starts become UTC with their fraction of a second dropped. Both IANA and Windows zone
  // names work: 09:00 in Rome in March is 08:00 UTC, and 09:00 Pacific in July, under daylight
  // time, is 16:00. An unknown zone is read as UTC. An all-day start keeps its written date
  // whatever the zone, since a shift could move it to another day.
  const std::vector<Caso> casi = {
      {R"({"dateTime":"2024-03-10T09:00:00.0000000","timeZone":"UTC"})", false, {Muro(2024, 3, 10, 9), {}, true, false}},
      {R"({"dateTime":"2024-03-10T09:00:00","timeZone":"Europe/Rome"})", false, {Muro(2024, 3, 10, 8), {}, true, false}},
      {R"({"dateTime":"2024-03-10T09:00:00.1234567","timeZone":"W. Europe Standard Time"})", false, {Muro(2024, 3, 10, 8), {}, true, false}},
      {R"({"dateTime":"2024-07-01T09:00:00","timeZone":"Pacific Standard Time"})", false, {Muro(2024, 7, 1, 16), {}, true, false}},
      {R"({"dateTime":"2024-07-01T09:00:00","timeZone":"tzone://Microsoft/Utc"})", false, {Muro(2024, 7, 1, 9), {}, true, false}},
      {R"({"dateTime":"2024-07-01T09:00:00","timeZone":"Nessuna/Zona"})", false, {Muro(2024, 7, 1, 9), {}, true, false}},
      {R"({"dateTime":"2024-07-01T00:00:00","timeZone":"Pacific Standard Time"})", true, WCalTempo::Data(Muro(2024, 7, 1))},
  };
  for (const auto& c : casi) {
    auto e = Leggi(R"({"id":"x","isAllDay":)" + std::string(c.tuttoIlGiorno ? "true" : "false") + R"(,"start":)" + c.start + "}");
    ASSERT_NE(e, nullptr) << c.start;
    EXPECT_EQ(e->Inizio, c.atteso) << c.start;
  }
  // An event needs a string id and a valid start. Refused here are a missing start, another date
  // format, 30 February, eight fraction digits, a missing id and an array.
  for (std::string cattivo : {R"({"id":"x"})", R"({"id":"x","start":{"dateTime":"10/03/2024"}})",
                              R"({"id":"x","start":{"dateTime":"2024-02-30T00:00:00"}})",
                              R"({"id":"x","start":{"dateTime":"2024-03-10T09:00:00.12345678"}})",
                              R"({"start":{"dateTime":"2024-03-10T09:00:00"}})", R"([1])"})
    EXPECT_EQ(Leggi(cattivo), nullptr) << cattivo;
}

TEST(WGraphCalendariEvento, MembriDellEvento) {
  // The values are chosen to compete: body against bodyPreview, isCancelled against showAs, and a
  // last attendee with no emailAddress.
  auto g = WGraphCalendari::Evento(VelJsonValore::Leggi(R"({
    "id":"AAMk=","changeKey":"ck","seriesMasterId":"S1","subject":"Riunione è",
    "location":{"displayName":"Sala 1"},"body":{"contentType":"text","content":"  testo \r\n"},"bodyPreview":"ignorato",
    "start":{"dateTime":"2024-03-10T09:00:00","timeZone":"UTC"},"end":{"dateTime":"2024-03-10T10:30:00","timeZone":"UTC"},
    "isCancelled":true,"showAs":"tentative",
    "organizer":{"emailAddress":{"name":"Anna","address":"anna@example.test"}},
    "attendees":[{"emailAddress":{"address":"b@example.test"},"status":{"response":"organizer"}},
                 {"emailAddress":{"name":"C","address":"c@example.test"},"status":{"response":"tentativelyAccepted"}},
                 {"emailAddress":{"address":"d@example.test"}},{"type":"required"}],
    "isReminderOn":true,"reminderMinutesBeforeStart":15})"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Id, "AAMk=");
  EXPECT_EQ(g->ChangeKey, "ck");
  EXPECT_EQ(g->SerieId, "S1");
  const WCalEvento& e = *g->Evento;
  EXPECT_EQ(e.Uid, "graph-AAMk=");
  EXPECT_EQ(e.Titolo, "Riunione è");
  EXPECT_EQ(e.Luogo, "Sala 1");
  // The body wins over bodyPreview and is trimmed at both ends.
  EXPECT_EQ(e.Descrizione, "testo");
  EXPECT_EQ(e.Fine, (WCalTempo{Muro(2024, 3, 10, 10, 30), {}, true, false}));
  // Cancellation outranks the "tentative" in showAs.
  EXPECT_EQ(e.Stato, "CANCELLED");
  EXPECT_EQ(e.Organizzatore, (WCalPersona{"Anna", "anna@example.test", std::nullopt, std::nullopt, false}));
  // Four entries give three attendees, as the one without an emailAddress is dropped.
  ASSERT_EQ(e.Partecipanti.size(), 3u);
  // The answer "organizer" counts as accepted, because whoever calls the meeting has no invitation
  // to answer.
  EXPECT_EQ(e.Partecipanti[0].Partecipazione, "ACCEPTED");
  EXPECT_EQ(e.Partecipanti[1].Partecipazione, "TENTATIVE");
  // With no status at all the participation stays unset, which differs from "none", read as
  // NEEDS-ACTION.
  EXPECT_EQ(e.Partecipanti[2].Partecipazione, std::nullopt);
  // Reminders are held as positive ticks before the start, so 15 minutes is 15 * TicksPerMinuto.
  EXPECT_EQ(e.Avvisi, std::vector<int64_t>{15 * TicksPerMinuto});

  struct Caso {
    std::string membri, stato, descrizione;
  };
  // "Tentative" with a capital does not match and leaves the event confirmed, and isCancelled must
  // be a JSON true, not the string "true". With no body the preview is used, and unlike the body
  // it is not trimmed.
  const std::vector<Caso> casi = {
      {R"("showAs":"tentative")", "TENTATIVE", ""},
      {R"("showAs":"Tentative","bodyPreview":" anteprima ")", "CONFIRMED", " anteprima "},
      {R"("isCancelled":"true","body":{})", "CONFIRMED", ""},
  };
  for (const auto& c : casi) {
    auto x = Leggi(R"({"id":"y","start":{"dateTime":"2024-03-10T09:00:00"},)" + c.membri + "}");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->Stato, c.stato) << c.membri;
    EXPECT_EQ(x->Descrizione, c.descrizione) << c.membri;
    EXPECT_TRUE(x->Avvisi.empty());
    EXPECT_EQ(x->Fine, std::nullopt);
  }
  // The match is by exact case: "Accepted" is unknown and gives no value instead of a guess.
  for (auto [risposta, atteso] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"accepted", "ACCEPTED"}, {"declined", "DECLINED"}, {"notResponded", "NEEDS-ACTION"}, {"none", "NEEDS-ACTION"},
           {"Accepted", std::nullopt}})
    EXPECT_EQ(WGraphCalendari::Partecipazione(risposta), atteso) << risposta;
}

// Scrivi adds a "recurrence" member to an object that is already open, so the helper opens and
// closes one around it. An empty string means that there was no recurrence to write.
std::string Ricorrenza(const std::string& rrule, int64_t inizio) {
  auto r = WGraphCalendari::Ricorrenza(WRecurrenceRule::Analizza(rrule), inizio);
  if (!r) return "";
  WJsonBuilder j;
  j.addStartJson();
  r->Scrivi(j);
  j.addEndJson();
  return j.ToString();
}

TEST(WGraphCalendariScrittura, RegoleComeModelliDiGraph) {
  // The start supplies whatever a rule leaves out: its weekday for WEEKLY, day 12 for MONTHLY, and
  // day 12 with month 3 for YEARLY.
  const int64_t martedi = Muro(2024, 3, 12, 9);  // the second Tuesday of March 2024
  struct Caso {
    std::string rrule, atteso;
  };
  // An interval of 0 is raised to 1, and UNTIL=20240630T215959Z is cut to the day 2024-06-30.
  // DAILY with a list of weekdays is sent as weekly, since the daily pattern has no days.
  // BYDAY=2TU and BYSETPOS=-1 both turn into a relative pattern with an index. The range starts on
  // the event's own day even when BYMONTHDAY=20 puts the first repeat later.
  const std::vector<Caso> casi = {
      {"FREQ=WEEKLY;COUNT=5",
       R"({"recurrence":{"pattern":{"type":"weekly","interval":1,"daysOfWeek":["tuesday"],"firstDayOfWeek":"monday"},"range":{"startDate":"2024-03-12","type":"numbered","numberOfOccurrences":5}}})"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;WKST=SU;UNTIL=20240630T215959Z",
       R"({"recurrence":{"pattern":{"type":"weekly","interval":2,"daysOfWeek":["monday","thursday"],"firstDayOfWeek":"sunday"},"range":{"startDate":"2024-03-12","type":"endDate","endDate":"2024-06-30"}}})"},
      {"FREQ=DAILY;INTERVAL=0",
       R"({"recurrence":{"pattern":{"type":"daily","interval":1},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR",
       R"({"recurrence":{"pattern":{"type":"weekly","interval":1,"daysOfWeek":["monday","tuesday","wednesday","thursday","friday"],"firstDayOfWeek":"monday"},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=MONTHLY",
       R"({"recurrence":{"pattern":{"type":"absoluteMonthly","interval":1,"dayOfMonth":12},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=MONTHLY;BYDAY=2TU",
       R"({"recurrence":{"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["tuesday"],"index":"second"},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       R"({"recurrence":{"pattern":{"type":"relativeMonthly","interval":1,"daysOfWeek":["monday","tuesday","wednesday","thursday","friday"],"index":"last"},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=MONTHLY;BYMONTHDAY=20",
       R"({"recurrence":{"pattern":{"type":"absoluteMonthly","interval":1,"dayOfMonth":20},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=YEARLY",
       R"({"recurrence":{"pattern":{"type":"absoluteYearly","interval":1,"dayOfMonth":12,"month":3},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=-1FR",
       R"({"recurrence":{"pattern":{"type":"relativeYearly","interval":1,"daysOfWeek":["friday"],"index":"last","month":11},"range":{"startDate":"2024-03-12","type":"noEnd"}}})"},
  };
  for (const auto& c : casi) EXPECT_EQ(Ricorrenza(c.rrule, martedi), c.atteso) << c.rrule;
  // Rules Graph cannot hold are refused, never sent as another rule.
  for (std::string rifiutata : {"FREQ=YEARLY;BYYEARDAY=100", "FREQ=YEARLY;BYMONTH=1,6", "FREQ=MONTHLY;BYDAY=5MO",
                                "FREQ=MONTHLY;BYDAY=1MO,-1FR", "FREQ=MONTHLY;BYMONTHDAY=1,15", "FREQ=MONTHLY;BYMONTHDAY=-1",
                                "FREQ=HOURLY", "FREQ=WEEKLY;BYDAY=2MO", "FREQ=DAILY;INTERVAL=2;BYDAY=MO",
                                "FREQ=MONTHLY;BYSETPOS=2"}) {
    // Among the refused rules, a fifth Monday has no index in Graph, which goes from first to
    // fourth and then last, and every second day limited to Mondays is no weekly pattern.
    // ADD_FAILURE, unlike FAIL, lets the loop go on to the other rules.
    try {
      (void)Ricorrenza(rifiutata, martedi);
      ADD_FAILURE() << rifiutata << " was not refused";
    } catch (const WGraphException& e) {
      EXPECT_NE(e.Messaggio().find("non rappresentabile"), std::string::npos);
      // No request was made, so there is no HTTP status to report.
      EXPECT_EQ(e.Stato(), std::nullopt);
    }
  }
  // An empty rule is not an error: it gives no recurrence, where an unsupported one throws.
  EXPECT_EQ(Ricorrenza("", martedi), "");
}

TEST(WGraphCalendariScrittura, CorpoDellEvento) {
  WCalEvento e;
  e.Uid = "abc@velastro";
  e.Titolo = "Riunione è \"A\"";
  e.Descrizione = "Ordine\ndel giorno";
  e.Luogo = "Sala 1";
  // Rome is one hour ahead of UTC on this day, so 09:00 is sent as 08:00 with zone UTC.
  e.Inizio = {Muro(2024, 3, 10, 9), std::string("Europe/Rome"), false, false};
  // With no Fine set, the end comes from the duration: 08:00 plus 90 minutes is 09:30 UTC.
  e.Durata = 90 * TicksPerMinuto;
  // 90 seconds become 1.5 minutes: the fraction is kept, not rounded.
  e.Avvisi = {90 * TicksPerSecondo};
  e.Regola = WRecurrenceRule::Analizza("FREQ=WEEKLY;COUNT=5");
  // The second argument decides on the recurrence: 0 leaves it out even when the event has a rule,
  // 1 writes the rule, and 2 writes null once the rule is gone. The third, when given, becomes
  // transactionId. The rule has no BYDAY, so the day is Sunday, the weekday of 10 March 2024.
  EXPECT_EQ(WGraphCalendari::Corpo(e, 1, e.Uid),
            R"({"subject":"Riunione è \"A\"","body":{"contentType":"text","content":"Ordine\ndel giorno"},)"
            R"("location":{"displayName":"Sala 1"},"isAllDay":false,)"
            R"("start":{"dateTime":"2024-03-10T08:00:00","timeZone":"UTC"},"end":{"dateTime":"2024-03-10T09:30:00","timeZone":"UTC"},)"
            R"("isReminderOn":true,"reminderMinutesBeforeStart":1.5,)"
            R"("recurrence":{"pattern":{"type":"weekly","interval":1,"daysOfWeek":["sunday"],"firstDayOfWeek":"monday"},)"
            R"("range":{"startDate":"2024-03-10","type":"numbered","numberOfOccurrences":5}},"transactionId":"abc@velastro"})");
  // Without recurrence, and with null for an update of an event that stopped repeating.
  std::string senza = WGraphCalendari::Corpo(e, 0);
  EXPECT_EQ(senza.find("recurrence"), std::string::npos);
  EXPECT_EQ(senza.find("transactionId"), std::string::npos);
  e.Regola.reset();
  EXPECT_NE(WGraphCalendari::Corpo(e, 2).find(R"("recurrence":null)"), std::string::npos);

  struct Caso {
    WCalTempo inizio;
    std::optional<WCalTempo> fine;
    std::optional<int64_t> durata;
    std::string start, end;
  };
  // The end of an all-day event is exclusive, so an end equal to the start is moved to the next
  // day, while 13 March stays as it is. A timed event with neither end nor duration lasts one
  // hour. Start and end are converted each by its own zone: 09:45 in Rome is sent as 08:45 UTC.
  const std::vector<Caso> casi = {
      {WCalTempo::Data(Muro(2024, 3, 10)), WCalTempo::Data(Muro(2024, 3, 10)), std::nullopt, "2024-03-10T00:00:00", "2024-03-11T00:00:00"},
      {WCalTempo::Data(Muro(2024, 3, 10)), std::nullopt, 3 * TicksPerGiorno, "2024-03-10T00:00:00", "2024-03-11T00:00:00"},
      {WCalTempo::Data(Muro(2024, 3, 10)), WCalTempo::Data(Muro(2024, 3, 13)), std::nullopt, "2024-03-10T00:00:00", "2024-03-13T00:00:00"},
      {{Muro(2024, 3, 10, 9), {}, true, false}, std::nullopt, std::nullopt, "2024-03-10T09:00:00", "2024-03-10T10:00:00"},
      {{Muro(2024, 3, 10, 9), {}, true, false}, WCalTempo{Muro(2024, 3, 10, 9, 45), std::string("Europe/Rome"), false, false},
       std::nullopt, "2024-03-10T09:00:00", "2024-03-10T08:45:00"},
  };
  for (const auto& c : casi) {
    WCalEvento x;
    x.Inizio = c.inizio;
    x.Fine = c.fine;
    x.Durata = c.durata;
    auto v = VelJsonValore::Leggi(WGraphCalendari::Corpo(x, 1));
    EXPECT_EQ(v.Membro("start")->Membro("dateTime")->Testo, c.start);
    EXPECT_EQ(v.Membro("end")->Membro("dateTime")->Testo, c.end) << c.start;
    EXPECT_EQ(v.Membro("isAllDay")->Tipo == VelJsonLettore::Tipo::Vero, c.inizio.SoloData);
    // With no reminders the flag is written as false, not left out, and the minutes are omitted.
    EXPECT_EQ(v.Membro("isReminderOn")->Tipo, VelJsonLettore::Tipo::Falso);
    EXPECT_EQ(v.Membro("reminderMinutesBeforeStart"), nullptr);
  }
}

// A fake Graph with calendars: the test sets the answer of each path.
struct GraphFinto : velpeer::ServerConClient<WGraphCalendari> {
  // Radice points at the loopback server, so that the paths and next links in the tests share its
  // address. The token is the same whether or not a renewal is asked for; the 401 test replaces
  // this callback.
  GraphFinto() {
    client.Radice = server.Url("/v1.0");
    client.Autorizzazione = [](std::stop_token, bool) { return std::optional<std::string>("Bearer t1"); };
  }
};

TEST(WGraphCalendari, CalendariConPagineFermateDaUnLinkRipetuto) {
  GraphFinto g;
  // Any query but the first gets a page whose next link is its own address. Without a check for
  // repeated links the client would ask for it endlessly.
  g.gestore = [&](const RichiestaHttp& r) {
    if (r.Intestazione("Authorization") != "Bearer t1") return RispostaHttp{401, {}, ""};
    if (r.Query() == "$select=id,name,hexColor,canEdit&$top=100")
      return RispostaHttp{200, {}, R"({"value":[{"id":"a","name":"Lavoro","hexColor":"#112233","canEdit":false},)"
                                   R"({"id":"b","hexColor":""},{"id":"c","name":"Blu","hexColor":"blue","canEdit":null},)"
                                   R"({"name":"senza id"}],"@odata.nextLink":")" + g.U("/v1.0/me/calendars?$skip=3") + R"("})"};
    return RispostaHttp{200, {}, R"({"value":[{"id":"d","name":"Ultimo","hexColor":"#abcdef"}],"@odata.nextLink":")" +
                                     g.U("/v1.0/me/calendars?$skip=3") + R"("})"};
  };
  auto c = g.client.CalendariAsync({});
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (WGraphCalendario{"a", "Lavoro", "#112233", false}));
  // Defaults: a missing name becomes the id, an empty colour is unset, and a calendar counts as
  // editable unless canEdit is false.
  EXPECT_EQ(c[1], (WGraphCalendario{"b", "b", std::nullopt, true}));
  // "blue" is not in the #rrggbb form and is dropped, and a null canEdit counts as missing.
  EXPECT_EQ(c[2], (WGraphCalendario{"c", "Blu", std::nullopt, true}));
  EXPECT_EQ(c[3], (WGraphCalendario{"d", "Ultimo", "#abcdef", true}));
  // One request for each page: the repeated link ends the loop without an error, and the calendars
  // read so far are kept.
  EXPECT_EQ(g.server.Richieste().size(), 2u);
  EXPECT_EQ(g.server.Richieste()[0].Percorso(), "/v1.0/me/calendars");
}

TEST(WGraphCalendari, DeltaConPagineRimossiELink) {
  GraphFinto g;
  const std::string delta = g.U("/v1.0/me/calendars/AAM%3D/calendarView/delta?$deltatoken=T1");
  // The query tells the steps apart: the date window opens a pass, S2 is its second page, T1 is a
  // stored link that has expired, and "vuoto" answers with an empty next link.
  g.gestore = [&](const RichiestaHttp& r) {
    if (r.Query().rfind("startDateTime=", 0) == 0)
      return RispostaHttp{200, {}, R"({"value":[
          {"id":"e1","subject":"Uno","start":{"dateTime":"2024-03-10T09:00:00","timeZone":"UTC"}},
          {"id":"e2","subject":"Senza inizio"},{"subject":"senza id","start":{"dateTime":"2024-03-10T09:00:00"}}],
          "@odata.nextLink":")" + g.U("/v1.0/me/calendars/AAM%3D/calendarView/delta?$skiptoken=S2") + R"("})"};
    if (r.Query() == "$skiptoken=S2")
      return RispostaHttp{200, {}, R"({"value":[{"id":"e3","@removed":{"reason":"deleted"},"subject":"x",)"
                                   R"("start":{"dateTime":"2024-03-10T09:00:00"}},{"id":"e4","isAllDay":true,"start":{"dateTime":"2024-03-11T00:00:00"}}],)"
                                   R"("@odata.deltaLink":")" + delta + R"("})"};
    if (r.Query() == "$deltatoken=T1") return RispostaHttp{410, {}, R"({"error":{"code":"SyncStateNotFound","message":"scaduto"}})"};
    if (r.Query() == "$deltatoken=vuoto") return RispostaHttp{200, {}, R"({"value":[],"@odata.nextLink":""})"};
    return RispostaHttp{404, {}, ""};
  };
  // With no stored link the pass starts from the date window. The first bound has an offset of 60
  // minutes, yet its UTC instant is what gets sent, hence 00:00 with a Z.
  auto d = g.client.DeltaAsync("AAM=", WDataOraOffset::DaUtc(Muro(2024, 1, 1), 60), WDataOraOffset::DaUtc(Muro(2025, 1, 1), 0),
                               std::nullopt, {});
  // Of five entries two are events: e2 has no start, another has no id, and e3 is a removal.
  ASSERT_EQ(d.Eventi.size(), 2u);
  EXPECT_EQ(d.Eventi[0].Evento->Titolo, "Uno");
  EXPECT_EQ(d.Eventi[1].Evento->Inizio, WCalTempo::Data(Muro(2024, 3, 11)));
  // The @removed mark decides, even though e3 also carries a subject and a valid start.
  EXPECT_EQ(d.Rimossi, std::vector<std::string>{"e3"});
  EXPECT_EQ(d.DeltaLink, delta);
  auto r = g.server.Richieste();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Bersaglio, "/v1.0/me/calendars/AAM%3D/calendarView/delta?startDateTime=2024-01-01T00%3A00%3A00Z"
                            "&endDateTime=2025-01-01T00%3A00%3A00Z");
  // The second request is the one checked, so the Prefer header has to go out again with a
  // followed link.
  EXPECT_EQ(r[1].Intestazione("Prefer"), "outlook.body-content-type=\"text\", odata.maxpagesize=200");

  // The stored link goes as it is; a refused one fails with its status for the caller to restart.
  try {
    (void)g.client.DeltaAsync("AAM=", {}, {}, delta, {});
    FAIL();
  } catch (const WGraphException& e) {
    // The status must survive in the exception, as 410 is how a caller can tell an expired link
    // from other failures.
    EXPECT_EQ(e.Stato(), 410);
    // The message joins the method, the status, and the code and message of Graph's error object.
    EXPECT_EQ(e.Messaggio(), "GET 410: SyncStateNotFound scaduto");
  }
  // An empty next link ends the pass without a delta link.
  auto vuoto = g.client.DeltaAsync("AAM=", {}, {}, g.U("/v1.0/x?$deltatoken=vuoto"), {});
  EXPECT_EQ(vuoto.DeltaLink, std::nullopt);
  // A link to another server never gets the token.
  g.server.Dimentica();
  EXPECT_THROW((void)g.client.DeltaAsync("AAM=", {}, {}, std::string("https://altrove.example.test/v1.0/delta"), {}),
               WGraphException);
  EXPECT_TRUE(g.server.Richieste().empty());
}

TEST(WGraphCalendari, CreaAggiornaElimina) {
  GraphFinto g;
  // Events are created under a calendar but changed and deleted under /me/events, with ids
  // escaped: "c 1" as c%201 and "e/1" as e%2F1. The specific paths must come before the general
  // answer for the same method.
  g.gestore = [&](const RichiestaHttp& r) {
    if (r.Metodo == "POST" && r.Percorso() == "/v1.0/me/calendars/c%201/events")
      return RispostaHttp{201, {}, R"({"id":"nuovo1","changeKey":"k1","subject":"Cena","start":{"dateTime":"2024-03-10T19:00:00","timeZone":"UTC"}})"};
    if (r.Metodo == "POST") return RispostaHttp{201, {}, "{}"};
    if (r.Metodo == "PATCH" && r.Percorso() == "/v1.0/me/events/e%2F1") return RispostaHttp{200, {}, "{}"};
    if (r.Metodo == "PATCH" && r.Percorso() == "/v1.0/me/events/html") return RispostaHttp{404, {}, "<html>no</html>"};
    if (r.Metodo == "PATCH") return RispostaHttp{404, {}, R"({"error":{"code":"ErrorItemNotFound","message":"Non trovato"}})"};
    if (r.Metodo == "DELETE" && r.Percorso() == "/v1.0/me/events/rotto") return RispostaHttp{500, {}, ""};
    if (r.Metodo == "DELETE") return RispostaHttp{404, {}, ""};
    return RispostaHttp{400, {}, ""};
  };
  WCalEvento e;
  e.Uid = "0123@velastro";
  e.Titolo = "Cena";
  e.Inizio = {Muro(2024, 3, 10, 19), {}, true, false};
  e.Regola = WRecurrenceRule::Analizza("FREQ=MONTHLY;BYDAY=2TU");
  auto creato = g.client.CreaAsync("c 1", e, {});
  EXPECT_EQ(creato.Id, "nuovo1");
  EXPECT_EQ(creato.Evento->Uid, "graph-nuovo1");
  auto post = g.server.Richieste().back();
  EXPECT_EQ(post.Intestazione("Content-Type"), "application/json; charset=utf-8");
  auto corpo = VelJsonValore::Leggi(post.Corpo);
  // The Uid goes along as transactionId, by which Graph can recognise a create that is sent twice.
  EXPECT_EQ(corpo.Membro("transactionId")->Testo, "0123@velastro");
  EXPECT_EQ(corpo.Membro("recurrence")->Membro("pattern")->Membro("type")->Testo, "relativeMonthly");
  try {
    (void)g.client.CreaAsync("altro", e, {});
    FAIL();
  } catch (const WGraphException& x) {
    // The "altro" calendar answers 201 with an empty object, and a create without an event in its
    // answer must fail, since the caller would have no id to store.
    EXPECT_EQ(x.Messaggio(), "risposta di Graph senza evento");
  }
  // A rule Graph cannot hold is refused before anything is sent.
  g.server.Dimentica();
  e.Regola = WRecurrenceRule::Analizza("FREQ=YEARLY;BYYEARDAY=1,100");
  EXPECT_THROW((void)g.client.CreaAsync("c 1", e, {}), WGraphException);
  EXPECT_TRUE(g.server.Richieste().empty());

  // The rule must be one Graph accepts again, or the updates below would throw before sending.
  e.Regola = WRecurrenceRule::Analizza("FREQ=DAILY");
  g.client.AggiornaAsync("e/1", e, {});
  // An update leaves the recurrence out by default although the event has a rule, so changing a
  // title does not rewrite the series.
  EXPECT_EQ(g.server.Richieste().back().Corpo.find("recurrence"), std::string::npos);
  // The last argument asks for the recurrence to be written as well.
  g.client.AggiornaAsync("e/1", e, {}, true);
  EXPECT_NE(g.server.Richieste().back().Corpo.find(R"("recurrence":{"pattern":{"type":"daily")"), std::string::npos);
  struct Caso {
    std::string id, messaggio;
  };
  // When the error body is not JSON, the message stops at the method and status and the HTML is
  // not copied into it.
  for (const auto& c : std::vector<Caso>{{"manca", "PATCH 404: ErrorItemNotFound Non trovato"}, {"html", "PATCH 404"}}) {
    try {
      g.client.AggiornaAsync(c.id, e, {});
      ADD_FAILURE() << c.id;
    } catch (const WGraphException& x) {
      EXPECT_EQ(x.Messaggio(), c.messaggio);
      EXPECT_EQ(x.Stato(), 404);
    }
  }
  // A 404 means that the event is already gone, which is the result a delete wants.
  EXPECT_NO_THROW(g.client.EliminaAsync("gia-via", {}));
  try {
    g.client.EliminaAsync("rotto", {});
    FAIL();
  } catch (const WGraphException& x) {
    // An empty body adds nothing after the status.
    EXPECT_EQ(x.Messaggio(), "DELETE 500");
    EXPECT_EQ(x.Stato(), 500);
  }
}

TEST(WGraphCalendari, Un401ChiedeUnTokenNuovoUnaVoltaSola) {
  GraphFinto g;
  std::vector<bool> rinnovi;
  // The flag is false for the first attempt and true when the client wants a new token after a
  // 401. Recording it shows both the number and the order of the calls.
  g.client.Autorizzazione = [&](std::stop_token, bool rinnova) {
    rinnovi.push_back(rinnova);
    return std::optional<std::string>(rinnova ? "Bearer fresco" : "Bearer scaduto");
  };
  bool rifiutaTutto = false;
  g.gestore = [&](const RichiestaHttp& r) {
    if (rifiutaTutto || r.Intestazione("Authorization") != "Bearer fresco") return RispostaHttp{401, {}, ""};
    return RispostaHttp{200, {}, R"({"value":[]})"};
  };
  EXPECT_TRUE(g.client.CalendariAsync({}).empty());
  EXPECT_EQ(rinnovi, (std::vector<bool>{false, true}));
  // The handler holds this flag by reference, so the fresh token is now refused as well.
  rifiutaTutto = true;
  g.server.Dimentica();
  try {
    (void)g.client.CalendariAsync({});
    FAIL();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Stato(), 401);
  }
  // The first attempt and a single retry: a second 401 is reported to the caller instead of
  // starting a loop.
  EXPECT_EQ(g.server.Richieste().size(), 2u);
  // No token at all: the request goes without Authorization and is not retried.
  g.client.Autorizzazione = [](std::stop_token, bool) { return std::optional<std::string>(); };
  g.server.Dimentica();
  EXPECT_THROW((void)g.client.CalendariAsync({}), WGraphException);
  ASSERT_EQ(g.server.Richieste().size(), 1u);
  EXPECT_EQ(g.server.Richieste()[0].Intestazione("Authorization"), std::nullopt);
}

TEST(WGraphCalendari, SoloHttpsVersoLaRadice) {
  WHttp http;
  WGraphCalendari c(http);
  // No server stands behind this address. The check on the text of the message tells a refused
  // scheme apart from a failed connection.
  c.Radice = "http://graph.example.test/v1.0";
  try {
    (void)c.CalendariAsync({});
    FAIL();
  } catch (const WGraphException& e) {
    EXPECT_NE(e.Messaggio().find("https"), std::string::npos);
  }
  // A new client points at the public Graph service over HTTPS, so a test that forgets to set
  // Radice would leave the loopback server.
  EXPECT_EQ(WGraphCalendari(http).Radice, "https://graph.microsoft.com/v1.0");
}

}  // namespace graph_calendari_test
