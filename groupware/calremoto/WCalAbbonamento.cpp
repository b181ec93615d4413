/*
 * Downloads a published calendar with a plain GET and returns its text in UTF-8, or the news that
 * nothing changed. ScaricaAsync drives the rest: Normalizza prepares the address, Quotato turns
 * the stored tag into a condition, ComeTesto converts the body and ECalendario judges the result.
 * No state is kept between calls, so the caller stores the returned Etag and passes it to the next
 * download.
 */
#include "groupware/calremoto/WCalAbbonamento.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "net/http/WHttp.h"

namespace wcal_abbonamento {

// The charset parameter of a Content-Type value, without quotes.
std::optional<std::string> Charset(std::string_view tipo) {
  const std::string minuscolo = WAscii::Minuscolo(tipo);
  // The position found in the lower-case copy indexes the original, so both must have the same
  // length.
  size_t p = minuscolo.find("charset=");
  if (p == std::string::npos) return std::nullopt;
  std::string_view v = std::string_view(tipo).substr(p + 8);
  v = v.substr(0, v.find(';'));
  v = WAscii::Rifila(v);
  // The length test keeps a lone quote from being cut twice; an empty pair of quotes counts as no
  // charset.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace wcal_abbonamento

std::string WCalAbbonamento::Normalizza(std::string_view indirizzo) {
  const std::string_view t = WRifila(indirizzo);
  if (t.size() >= 10 && WAscii::IniziaCon(t, "webcals://")) return "https://" + std::string(t.substr(10));
  if (t.size() >= 9 && WAscii::IniziaCon(t, "webcal://")) return "https://" + std::string(t.substr(9));
  return std::string(t);
}

bool WCalAbbonamento::ECalendario(std::string_view testo) {
  size_t i = 0;
  while (i < testo.size()) {
    if (testo.substr(i, 3) == "\xEF\xBB\xBF") {
      i += 3;
    } else if (testo[i] == ' ' || testo[i] == '\r' || testo[i] == '\n') {
      ++i;
    } else {
      break;
    }
  }
  const std::string_view resto = testo.substr(i);
  return resto.size() >= 15 && WAscii::IniziaCon(resto, "BEGIN:VCALENDAR");
}

std::string WCalAbbonamento::ComeTesto(std::string corpo, std::optional<std::string_view> tipo) {
  if (!tipo) return corpo;
  auto cs = wcal_abbonamento::Charset(*tipo);
  if (!cs) return corpo;
  const std::string nome = WAscii::Minuscolo(*cs);
  // us-ascii is a subset of UTF-8, so these bodies need no conversion.
  if (nome == "utf-8" || nome == "utf8" || nome == "us-ascii") return corpo;
  // ICU knows the IANA names; an unknown one leaves the bytes as they are.
  icu::UnicodeString u(corpo.data(), static_cast<int32_t>(std::min<size_t>(corpo.size(), INT32_MAX)), cs->c_str());
  if (u.isBogus()) return corpo;
  std::string r;
  u.toUTF8String(r);
  return r;
}

WCalScaricato WCalAbbonamento::ScaricaAsync(WHttp& http, std::string_view indirizzo,
                                            const std::optional<std::string>& etag, std::stop_token st,
                                            size_t maxCorpo) {
  WHttpRichiesta r;
  r.Metodo = "GET";
  r.Url = Normalizza(indirizzo);
  r.MaxCorpo = maxCorpo;
  r.MaxRedirect = MaxRedirect;
  r.Protocolli = "http,https";
  r.Intestazioni.emplace_back("Accept", "text/calendar, */*;q=0.5");
  // A tag that Quotato refuses adds no condition, and the whole text is fetched again.
  if (etag)
    if (auto q = WCalDavClient::Condizione::Quotato(*etag)) r.Intestazioni.emplace_back("If-None-Match", *q);
  WHttpRisposta a = http.Esegui(r, st);
  if (a.Stato == 304) return {false, std::nullopt, etag};
  if (!a.Successo()) throw WCalDavException("il server ha risposto " + std::to_string(a.Stato), a.Stato);
  std::string testo = ComeTesto(std::move(a.Corpo), a.Intestazione("Content-Type"));
  // Tested after the conversion, because a UTF-16 body does not hold the BEGIN line as plain ASCII
  // bytes.
  if (!ECalendario(testo)) throw WCalDavException("l'indirizzo non e' un calendario .ics", std::nullopt);
  return {true, std::move(testo), a.Intestazione("ETag")};
}
