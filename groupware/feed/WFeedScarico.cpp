/*
 * Downloads a feed only if it changed, recognises feed XML, finds a free folder name for a new
 * feed and picks out the items not stored yet. No state lives here: the caller keeps ETag and
 * UltimaModifica to hand back to Scarica, and owns the visti list that Nuove changes in place.
 * Scarica does not inspect the body, so SembraXml is a separate step for the caller.
 */
#include "groupware/feed/WFeedScarico.h"

#include <unordered_set>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WMailDate.h"

WFeedRisposta WFeedScarico::Scarica(WHttp& http, const std::string& url, const std::optional<std::string>& etag,
                                    const std::optional<std::string>& ultimaModifica, std::stop_token st) {
  WHttpRichiesta r;
  r.Url = url;
  r.MaxCorpo = kCorpoMassimo;
  r.TempoLimite = kTempoLimite;
  r.Protocolli = "http,https";
  if (etag) r.Intestazioni.emplace_back("If-None-Match", *etag);
  if (ultimaModifica) r.Intestazioni.emplace_back("If-Modified-Since", *ultimaModifica);
  WHttpRisposta risposta = http.Esegui(r, st);
  WFeedRisposta f;
  // Set before the 304 test, so an unchanged feed also reports its final address.
  f.UrlFinale = risposta.UrlFinale.empty() ? url : risposta.UrlFinale;
  if (risposta.Stato == 304) {
    f.NonCambiato = true;
    return f;
  }
  if (!risposta.Successo()) throw WHttpException("risposta HTTP " + std::to_string(risposta.Stato));
  f.Corpo = std::move(risposta.Corpo);
  f.ETag = risposta.Intestazione("ETag");
  // A date that cannot be parsed leaves UltimaModifica unset instead of failing the download.
  if (auto lm = risposta.Intestazione("Last-Modified")) {
    if (auto d = WMailDate::Analizza(*lm)) {
      // RFC 1123: the instant in GMT.
      WDataOraOffset g = d->AUtc();
      std::string s = WMailDate::DataIntestazione(g);
      auto piu = s.rfind(" +0000");
      if (piu != std::string::npos) s = s.substr(0, piu) + " GMT";
      f.UltimaModifica = s;
    }
  }
  return f;
}

bool WFeedScarico::SembraXml(std::string_view dati) {
  std::string_view t = dati.substr(0, std::min<size_t>(dati.size(), 512));
  // Marks and white space are dropped in any order; each pass shortens the view, so the loop ends.
  for (;;) {
    if (t.substr(0, 3) == "\xEF\xBB\xBF") {
      t.remove_prefix(3);
    } else if (!t.empty() && (t[0] == ' ' || t[0] == '\r' || t[0] == '\n' || t[0] == '\t')) {
      t.remove_prefix(1);
    } else {
      break;
    }
  }
  if (t.substr(0, 2) == "<?") return WAscii::IniziaCon(t.substr(2), "xml");
  return WAscii::IniziaCon(t, "<rss") || WAscii::IniziaCon(t, "<feed") || WAscii::IniziaCon(t, "<rdf");
}

std::string WFeedScarico::NomeLibero(std::string_view nome, const std::vector<std::string>& esistenti) {
  std::string base(WRifila(nome));
  for (char& c : base)
    if (c == '/' || c == '\\') c = '-';
  // Control characters never reach a folder name.
  std::string pulito;
  for (char c : base) pulito.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  base = std::string(WRifila(pulito));
  // The cut can fall just after a space, hence the second trim.
  if (WUtf16::Lunghezza(base) > 60) base = std::string(WRifila(WUtf16::Taglia(base, 60)));
  // A name made of points only would name the folder itself or its parent.
  if (base.find_first_not_of('.') == std::string::npos) base = "Feed";
  auto preso = [&](const std::string& n) {
    std::u16string a = WUtf16::DaUtf8(n);
    for (auto& c : a)
      if (c < 128) c = static_cast<char16_t>(WAscii::Minuscola(static_cast<char>(c)));
    for (const auto& e : esistenti) {
      std::u16string b = WUtf16::DaUtf8(e);
      for (auto& c : b)
        if (c < 128) c = static_cast<char16_t>(WAscii::Minuscola(static_cast<char>(c)));
      if (a == b) return true;
    }
    return false;
  };
  std::string n = base;
  // With "News" and "news 2" taken, "NEWS" becomes "NEWS 3".
  for (int k = 2; preso(n); ++k) n = base + " " + std::to_string(k);
  return n;
}

// The returned pointers refer to the items inside feed, which must outlive them unchanged.
std::vector<const WFeedVoce*> WFeedScarico::Nuove(const WFeed& feed, std::vector<std::string>& visti) {
  std::unordered_set<std::string> noti(visti.begin(), visti.end());
  std::vector<const WFeedVoce*> nuove;
  for (const auto& v : feed.Voci) {
    if (v.Id.empty()) continue;
    const std::string impronta = Impronta(v);
    // An item with a fresh Id but a known link and title counts as known: its new Id is neither
    // returned nor recorded.
    const bool nota = noti.contains(v.Id) || (!impronta.empty() && noti.contains(impronta));
    if (!nota) {
      noti.insert(v.Id);
      nuove.push_back(&v);
      visti.push_back(v.Id);
    }
    // Also for an item known by its identity alone (stored before its Impronta was kept).
    if (!impronta.empty() && noti.insert(impronta).second) visti.push_back(impronta);
  }
  // Drops from the front, where the oldest entries are. The cap counts entries, not items: an item
  // with an Impronta takes two.
  if (visti.size() > kVistiMassimi) visti.erase(visti.begin(), visti.end() - static_cast<std::ptrdiff_t>(kVistiMassimi));
  return nuove;
}

std::string WFeedScarico::Impronta(const WFeedVoce& voce) {
  if (voce.Link.empty() || voce.Link == voce.Id) return {};
  return "\x1F" + voce.Link + "\n" + voce.Titolo;
}
