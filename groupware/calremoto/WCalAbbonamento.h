#pragma once
// Published calendars ("webcal" subscriptions): the address as the user typed it made into an
// https one, and the download of the whole iCalendar text with a conditional request, so that an
// unchanged calendar costs one 304 answer and no parsing.
//
// The answer body is bounded (a hostile or broken server cannot fill the memory), redirects are
// followed to http and https addresses only, and a body that is not an iCalendar text (an HTML
// error page served with 200) is refused.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

class WHttp;

struct WCalScaricato {
  bool Cambiato = false;              // the text is new
  std::optional<std::string> Testo;   // the downloaded text; none when unchanged
  std::optional<std::string> Etag;    // of the answer, or the one sent when the answer was 304
  bool operator==(const WCalScaricato&) const = default;
};

struct WCalAbbonamento {
  // Largest calendar text accepted.
  static constexpr size_t MaxCorpo = 64u << 20;
  static constexpr int MaxRedirect = 10;

  // Trimmed; "webcals://" and "webcal://" (any case) become "https://"; anything else unchanged.
  static std::string Normalizza(std::string_view indirizzo);
  // GET of the normalised address, with If-None-Match when `etag` is an entity tag. Throws
  // WCalDavException for an error status ("il server ha risposto N") or a body that is not a
  // calendar ("l'indirizzo non e' un calendario .ics"); network failures, time-outs and
  // cancellations as the HTTP client throws them.
  static WCalScaricato ScaricaAsync(WHttp& http, std::string_view indirizzo, const std::optional<std::string>& etag,
                                    std::stop_token st, size_t maxCorpo = MaxCorpo);
  // The body as text in the answer's character set (UTF-8 when none is declared or it is unknown).
  static std::string ComeTesto(std::string corpo, std::optional<std::string_view> tipo);
  // Whether a text, after leading byte-order marks, spaces and line ends, begins with
  // "BEGIN:VCALENDAR" (any case).
  static bool ECalendario(std::string_view testo);
};
