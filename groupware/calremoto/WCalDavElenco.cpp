/*
 * Lists or reads a whole calendar with a single REPORT sent through WCalDavClient, and hands the
 * parsed answer to the readers of WCalDavMultistatus. Both operations take their request body from
 * Corpo and treat any status other than 207 as nothing. Nothing is kept between calls.
 */
#include "groupware/calremoto/WCalDavElenco.h"

#include "foundation/base/WXml.h"
#include "net/http/WHttp.h"

namespace wcaldav_elenco {

std::string Corpo(bool dati) {
  return std::string("<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>") +
         (dati ? "<c:calendar-data/>" : "") +
         "</d:prop><c:filter><c:comp-filter name=\"VCALENDAR\"/></c:filter></c:calendar-query>";
}

}  // namespace wcaldav_elenco

std::optional<std::vector<WCalDavRisorsa>> WCalDavElenco::EtagAsync(WCalDavClient& client, const std::string& url,
                                                                    std::stop_token st) {
  WHttpRisposta r = client.InviaAsync("REPORT", url, wcaldav_elenco::Corpo(false), "application/xml", 1, {}, st,
                                      client.Limite.Elenco);
  if (r.Stato != 207) return std::nullopt;
  auto doc = WCalDavMultistatus::Leggi(r.Corpo);
  return WCalDavMultistatus::Etag(*doc, url);
}

std::optional<WCalDavElenco::Tutto> WCalDavElenco::TuttoAsync(WCalDavClient& client, const std::string& url,
                                                              std::stop_token st, size_t maxCorpo) {
  WHttpRisposta r;
  try {
    r = client.InviaAsync("REPORT", url, wcaldav_elenco::Corpo(true), "application/xml", 1, {}, st, maxCorpo);
  } catch (const WHttpException& e) {
    // Over the cap: the caller reads the calendar in groups instead.
    if (e.Codice() == "CURLE_WRITE_ERROR" && !st.stop_requested()) return std::nullopt;
    // When a stop was asked for, the exception goes on to the caller, so a cancelled read does not
    // start the slower fallback.
    throw;
  }
  if (r.Stato != 207) return std::nullopt;
  auto doc = WCalDavMultistatus::Leggi(r.Corpo);
  Tutto t;
  // Both readers use one parsed answer. A member with an ETag but no text is in Risorse and
  // missing from Dati.
  t.Dati = WCalDavMultistatus::Multiget(*doc, url);
  t.Risorse = WCalDavMultistatus::Etag(*doc, url);
  return t;
}
