/*
 * Sends requests to Microsoft Graph through the HTTP client it is given and turns the answers into
 * bodies, JSON values or exceptions. The sending methods all end in Scarica, which resolves the
 * address, checks its origin, sends, and loops while Graph throttles. Where JSON is wanted, Json
 * parses the body, and small static readers pick strings and page elements out of it. A failed
 * status becomes a WGraphException whose text Dettaglio completes from the error body. Dormi and
 * the limits are plain members read during the calls, so they must be set before requests start.
 */
#include "net/graph/WGraphHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WTempo.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace {

// Nobody notifies this condition variable and the predicate stays false, so a spurious wake-up
// does not end the wait: only the full time or a stop request does. The token is looked at
// afterwards because wait_for returns normally in both cases.
void DormiDavvero(std::chrono::seconds attesa, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, st, attesa, [] { return false; });
  if (st.stop_requested()) throw WAnnullato("operazione annullata");
}

}  // namespace

// The client is held by reference and must outlive this object. Trailing slashes go so that a path
// with its own leading "/" joins with exactly one: "root//" and "/me" give "root/me".
WGraphHttp::WGraphHttp(WHttp& cliente, std::string_view base, Autorizzatore intestazione)
    : Cliente(cliente),
      Base([base]() mutable {
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        return std::string(base);
      }()),
      Intestazione(std::move(intestazione)),
      Dormi(&DormiDavvero) {}

std::string WGraphHttp::Url(std::string_view percorso) const {
  if (percorso.size() > 3 && WAscii::IniziaCon(percorso, "http")) return std::string(percorso);
  return Base + std::string(percorso);
}

// When either origin cannot be read the two count as different, so Scarica refuses the address.
bool WGraphHttp::StessaOrigine(std::string_view url) const {
  auto a = WUrl::OrigineDi(url);
  auto b = WUrl::OrigineDi(Base);
  return a && b && *a == *b;
}

std::string WGraphHttp::ByteAsync(std::string_view metodo, std::string_view percorso, const std::string* corpo,
                                  std::optional<std::string_view> tipo, std::optional<std::string_view> prefer,
                                  std::stop_token st) {
  return Scarica(metodo, percorso, corpo, tipo, prefer, st, MaxCorpo);
}

std::string WGraphHttp::Scarica(std::string_view metodo, std::string_view percorso, const std::string* corpo,
                                std::optional<std::string_view> tipo, std::optional<std::string_view> prefer,
                                std::stop_token st, size_t massimo) {
  const std::string url = Url(percorso);
  // A link taken from an answer (or stored from one) must not carry the account's token elsewhere.
  const bool assoluto = percorso.size() > 3 && WAscii::IniziaCon(percorso, "http");
  if (assoluto && !StessaOrigine(url))
    throw WGraphException(WTranslate::Formatta(WTranslate::T("GraphAltroServer", "indirizzo di Graph su un altro server: {0}"),
                                               WUrl::OrigineDi(url) ? WUrl::OrigineDi(url)->Host : std::string("?")),
                          std::nullopt);
  // With tentativi at 0, 1 and 2 a throttled answer leads to a wait and a new send; at 3 it is
  // thrown. One call therefore sends at most four times.
  for (int tentativi = 0;; ++tentativi) {
    WHttpRichiesta r;
    r.Metodo = std::string(metodo);
    r.Url = url;
    r.MaxCorpo = massimo;
    r.MaxRedirect = 0;
    r.TempoLimite = TempoLimite;
    // Only nullptr means no body: an empty string is still sent as one, with its Content-Type.
    if (corpo) {
      r.Corpo = *corpo;
      r.Intestazioni.emplace_back("Content-Type", tipo ? std::string(*tipo) : "application/octet-stream");
    }
    if (prefer) r.Intestazioni.emplace_back("Prefer", std::string(*prefer));
    // Asked inside the loop, because a token can expire during the waits between attempts.
    if (Intestazione) r.Intestazioni.emplace_back("Authorization", Intestazione(st));
    WHttpRisposta risposta = Cliente.Esegui(r, st);
    if (risposta.Successo()) return std::move(risposta.Corpo);
    // Only a status leads to a retry. An exception from Esegui, such as a timeout, goes straight
    // to the caller.
    if ((risposta.Stato == 429 || risposta.Stato == 503) && tentativi < 3) {
      Dormi(Attesa(risposta), st);
      continue;
    }
    throw WGraphException(r.Metodo + " " + std::to_string(risposta.Stato) + Dettaglio(risposta.Corpo), risposta.Stato);
  }
}

VelJsonValore WGraphHttp::GetAsync(std::string_view percorso, std::stop_token st,
                                   std::optional<std::string_view> prefer) {
  // Answers to be parsed are held to MaxJson; ByteAsync works with MaxCorpo instead.
  return Json(Scarica("GET", percorso, nullptr, std::nullopt, prefer, st, MaxJson));
}

VelJsonValore WGraphHttp::JsonAsync(std::string_view metodo, std::string_view percorso, const std::string& json,
                                    std::stop_token st, std::optional<std::string_view> prefer) {
  return Json(Scarica(metodo, percorso, &json, "application/json", prefer, st, MaxJson));
}

VelJsonValore WGraphHttp::TestoAsync(std::string_view metodo, std::string_view percorso, const std::string& testo,
                                     std::string_view tipo, std::stop_token st,
                                     std::optional<std::string_view> prefer) {
  return Json(Scarica(metodo, percorso, &testo, tipo, prefer, st, MaxJson));
}

void WGraphHttp::EliminaAsync(std::string_view percorso, std::stop_token st) {
  try {
    ByteAsync("DELETE", percorso, nullptr, std::nullopt, std::nullopt, st);
  } catch (const WGraphException& e) {
    // An item already gone is what the caller wanted. A failure without a status differs from 404
    // too, so it is thrown on.
    if (e.Stato() != 404) throw;
  }
}

std::chrono::seconds WGraphHttp::Attesa(const WHttpRisposta& risposta) {
  return Attesa(risposta, WOrologio::Sistema().UtcTicks());
}

std::chrono::seconds WGraphHttp::Attesa(const WHttpRisposta& risposta, int64_t adessoUtcTicks) {
  int64_t secondi = 5;
  if (auto v = risposta.Intestazione("Retry-After"); v && !v->empty()) {
    const std::string& t = *v;
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // More than six digits are not parsed, which keeps std::stoll from overflowing; such a value
      // would be cut to 60 anyway.
      secondi = t.size() > 6 ? 60 : std::stoll(t);
    } else if (time_t quando = curl_getdate(t.c_str(), nullptr); quando != -1) {
      // A date becomes the seconds left from now, negative when it has passed. Text that is
      // neither digits nor a date leaves the 5 above.
      secondi = static_cast<int64_t>(quando) - WTempo::AUnixSecondi(adessoUtcTicks);
    }
  }
  // So "0" or a past date waits 1 s, and "120" waits 60 s.
  return std::chrono::seconds(std::clamp<int64_t>(secondi, 1, 60));
}

std::string WGraphHttp::Dettaglio(std::string_view corpo) {
  if (corpo.empty()) return {};
  // This runs while an exception's text is being built, so a body that is not JSON, such as an
  // HTML error page, just adds no detail.
  try {
    VelJsonValore v = VelJsonValore::Leggi(corpo);
    const VelJsonValore* e = v.Membro("error");
    if (!e) return {};
    return ": " + Testo(*e, "code").value_or("") + " " + Testo(*e, "message").value_or("");
  } catch (const VelJsonErrore&) {
    return {};
  }
}

VelJsonValore WGraphHttp::Json(std::string_view corpo) {
  try {
    return VelJsonValore::Leggi(corpo.empty() ? std::string_view("{}") : corpo);
  } catch (const VelJsonErrore& e) {
    throw WGraphException(
        WTranslate::Formatta(WTranslate::T("GraphIllegibile", "risposta di Graph non leggibile: {0}"), e.Messaggio()),
        std::nullopt);
  }
}

std::optional<std::string> WGraphHttp::Testo(const VelJsonValore& elemento, std::string_view nome) {
  if (elemento.Tipo != VelJsonLettore::Tipo::Oggetto) return std::nullopt;
  const VelJsonValore* m = elemento.Membro(nome);
  if (!m || m->Tipo != VelJsonLettore::Tipo::Stringa) return std::nullopt;
  return m->Testo;
}

std::string WGraphHttp::Stringa(std::optional<std::string_view> testo) {
  // Nothing gives the bare word null, while an empty text gives a pair of quotes.
  if (!testo) return "null";
  std::string s = "\"";
  VelJsonScrittore::Sfuggi(s, *testo);
  s.push_back('"');
  return s;
}

// The span points into pagina, which must outlive it: do not keep the result of a call on a
// temporary.
std::span<const VelJsonValore> WGraphHttp::Valori(const VelJsonValore& pagina) {
  if (pagina.Tipo != VelJsonLettore::Tipo::Oggetto) return {};
  const VelJsonValore* v = pagina.Membro("value");
  if (!v || v->Tipo != VelJsonLettore::Tipo::Array) return {};
  return v->Elementi;
}
