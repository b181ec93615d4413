#pragma once
// Listing a calendar collection with one calendar-query REPORT (RFC 4791, 7.8) instead of a
// Depth-1 PROPFIND: on common servers the query is several times cheaper, because it reads the
// members' ETags without building every WebDAV property. The members are the same: a calendar
// collection holds only calendar objects, and the filter asks for every VCALENDAR.
//
// Both operations give nothing when the server does not answer the query with 207 (or, for the
// whole read, when the answer passes its size cap), so the caller falls back to the PROPFIND
// listing and calendar-multiget of WCalDavClient.

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "groupware/calremoto/WCalDavClient.h"

struct WCalDavElenco {
  // Largest answer of a whole-calendar read with data.
  static constexpr size_t MaxTutto = 64u << 20;

  // The members with their ETags, in answer order.
  static std::optional<std::vector<WCalDavRisorsa>> EtagAsync(WCalDavClient& client, const std::string& url,
                                                              std::stop_token st);
  struct Tutto {
    std::vector<WCalDavRisorsa> Risorse;  // every member with an ETag
    // href → (ETag, iCalendar text) of the members the answer carried with their data.
    std::map<std::string, std::pair<std::string, std::string>> Dati;
  };
  // Every member with its ETag and text.
  static std::optional<Tutto> TuttoAsync(WCalDavClient& client, const std::string& url, std::stop_token st,
                                         size_t maxCorpo = MaxTutto);
};
