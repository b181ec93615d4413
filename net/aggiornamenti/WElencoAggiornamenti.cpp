/*
 * Turns the JSON text of an update list into a version, a date, notes and packages, and answers
 * look-ups on the result. Analizza parses the text and reads its members through helpers that tell
 * a missing value from one of the wrong kind. A string member of another kind or an unusable
 * version rejects the whole list, while an incomplete package is only left out. Per and NotePer
 * then search the vectors in document order.
 */
#include "net/aggiornamenti/WElencoAggiornamenti.h"


#include "foundation/base/WAscii.h"
#include "foundation/schema/VelJson.h"
#include "net/http/WUrl.h"

namespace welencoaggiornamenti {

using Tipo = VelJsonLettore::Tipo;

// A value read where a string is expected: nothing when missing or null; false for another kind.
bool Stringa(const VelJsonValore* v, std::optional<std::string>& out) {
  out.reset();
  if (!v || v->Tipo == Tipo::Null) return true;
  if (v->Tipo != Tipo::Stringa) return false;
  out = v->Testo;
  return true;
}

// An integral JSON number that fits 64 bits; 0 for a fractional or out-of-range one.
int64_t Intero(std::string_view t) {
  bool negativo = !t.empty() && t[0] == '-';
  if (negativo) t.remove_prefix(1);
  if (t.empty()) return 0;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    // The limit is tested before multiplying, so v cannot overflow. For 9223372036854775808, v is
    // 922337203685477580 at the last digit and the bound is (9223372036854775807 - 8) / 10 =
    // 922337203685477579, so the answer is 0; with a leading minus the limit is one higher and the
    // same digits pass.
    if (v > (uint64_t(INT64_MAX) + (negativo ? 1 : 0) - uint64_t(c - '0')) / 10) return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  // The negation is done on the unsigned value, so the smallest 64-bit number needs no signed
  // overflow.
  return negativo ? int64_t(0 - v) : int64_t(v);
}

// Pre-release identifiers name a folder of the update cache: letters, digits, '-' and '.' only.
bool PreRilascioSicuro(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace welencoaggiornamenti

std::optional<std::string> WElencoAggiornamenti::Risolvi(std::string_view base, std::string_view riferimento) {
  return WUrl::Risolvi(base, riferimento);
}

std::optional<WElencoAggiornamenti> WElencoAggiornamenti::Analizza(std::string_view byte,
                                                                   std::string_view indirizzoElenco) {
  using namespace welencoaggiornamenti;
  VelJsonValore doc;
  try {
    doc = VelJsonValore::Leggi(byte);
  } catch (const WErrore&) {
    return std::nullopt;
  }
  if (doc.Tipo != Tipo::Oggetto) return std::nullopt;
  std::optional<std::string> testoVersione;
  if (!Stringa(doc.Membro("versione"), testoVersione) || !testoVersione) return std::nullopt;
  auto versione = WVersione::Prova(*testoVersione);
  if (!versione || !PreRilascioSicuro(versione->PreRilascio)) return std::nullopt;
  WElencoAggiornamenti e;
  e.Versione = *versione;

  std::optional<std::string> data;
  if (!Stringa(doc.Membro("data"), data)) return std::nullopt;
  // A date that does not parse leaves Data empty and does not reject the list.
  if (data) {
    WDataOra d;
    if (VelJsonAnalizzaData(*data, d)) {
      // A time with an offset or "Z" becomes UTC; one without keeps its digits unchanged.
      e.Data = d.Tipo == WTipoData::Locale ? d.AUtc() : d;
    }
  }

  if (const VelJsonValore* note = doc.Membro("note"); note && note->Tipo == Tipo::Oggetto) {
    for (const auto& [lingua, valore] : note->Membri) {
      std::optional<std::string> testo;
      if (!Stringa(&valore, testo)) return std::nullopt;
      bool sostituita = false;
      // "en" followed by "EN" replaces the text but keeps the first key and its position; a null
      // note becomes an empty text.
      for (auto& [l, t] : e.Note)
        if (WAscii::Uguali(l, lingua)) {
          t = testo.value_or("");
          sostituita = true;
          break;
        }
      if (!sostituita) e.Note.emplace_back(lingua, testo.value_or(""));
    }
  }

  if (const VelJsonValore* pacchetti = doc.Membro("pacchetti"); pacchetti && pacchetti->Tipo == Tipo::Array) {
    for (const VelJsonValore& p : pacchetti->Elementi) {
      if (p.Tipo != Tipo::Oggetto) return std::nullopt;
      std::optional<std::string> url, piattaforma, sha;
      if (!Stringa(p.Membro("url"), url) || !Stringa(p.Membro("piattaforma"), piattaforma) ||
          !Stringa(p.Membro("sha256"), sha))
        return std::nullopt;
      int64_t dimensione = 0;
      if (const VelJsonValore* b = p.Membro("byte"); b && b->Tipo != Tipo::Null) {
        if (b->Tipo != Tipo::Numero) return std::nullopt;
        dimensione = Intero(b->Testo);
      }
      // Intero's 0 for an unusable size ends here too: the package is dropped and the others stay.
      if (!url || !piattaforma || !sha || sha->size() != 64 || dimensione <= 0) continue;
      auto risolto = Risolvi(indirizzoElenco, *url);
      if (!risolto) continue;
      // The scheme is read after resolution, so a relative url is judged by the scheme of the
      // list's own address.
      std::string schema = WAscii::Minuscolo(risolto->substr(0, risolto->find(':')));
      if (schema != "https" && schema != "http" && schema != "file") continue;
      e.Pacchetti.push_back({*piattaforma, *risolto, WAscii::Minuscolo(*sha), dimensione});
    }
  }
  return e;
}

const WPacchettoAggiornamento* WElencoAggiornamenti::Per(std::string_view nome) const {
  // The pointer leads into Pacchetti and is valid only while that vector is unchanged.
  for (const auto& p : Pacchetti)
    if (WAscii::Uguali(p.Piattaforma, nome)) return &p;
  return nullptr;
}

std::string WElencoAggiornamenti::NotePer(std::string_view lingua) const {
  // An entry with an empty text counts as found and stops the fallback.
  for (std::string_view l : {lingua, std::string_view("en"), std::string_view("it")})
    for (const auto& [k, v] : Note)
      if (WAscii::Uguali(k, l)) return v;
  return "";
}
