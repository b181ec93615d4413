// Engine family: new-mail notices (the contract is in the header).

#include "engine/posta/VelPostaNotifiche.h"

#include <algorithm>

#include "engine/posta/VelCartellaInArrivo.h"
#include "engine/posta/VelRighe.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

VelPostaNotifiche::VelPostaNotifiche(WMailStore& archivio, const WOrologio& orologio, std::mutex& blocco,
                                     int32_t& soglia)
    : archivio_(archivio), orologio_(orologio), blocco_(blocco), soglia_(soglia) {}

std::string VelPostaNotifiche::Mittente(std::string_view da) {
  // A quoted name is the name whatever it holds: "\"<b>Banca</b>\" <banca@…>" is "<b>Banca</b>".
  if (const std::string_view t = WRifila(da); t.size() > 1 && t.front() == '"') {
    std::string citato;
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) {
        citato += t[++i];
      } else if (t[i] == '"') {
        const std::string_view resto = WRifila(t.substr(i + 1));
        const std::string_view nome = WRifila(citato);
        if (!nome.empty() && (resto.empty() || resto.starts_with('<'))) return std::string(nome);
        break;
      } else {
        citato += t[i];
      }
    }
  }
  std::string_view nome = da;
  // The address is the last "<…>" of "Name <address>": a name may hold a "<" of its own.
  const bool finale = WRifila(da).ends_with('>');
  if (auto minore = finale ? da.rfind('<') : da.find('<'); minore != std::string_view::npos)
    nome = da.substr(0, minore);
  nome = WRifila(nome);
  if (!nome.empty() && (nome.front() == '"' || nome.back() == '"')) {
    while (!nome.empty() && nome.front() == '"') nome.remove_prefix(1);
    while (!nome.empty() && nome.back() == '"') nome.remove_suffix(1);
  }
  if (!nome.empty()) return std::string(nome);
  auto scarta = [](char c) { return c == '<' || c == '>' || c == ' '; };
  std::string_view indirizzo = da;
  while (!indirizzo.empty() && scarta(indirizzo.front())) indirizzo.remove_prefix(1);
  while (!indirizzo.empty() && scarta(indirizzo.back())) indirizzo.remove_suffix(1);
  return std::string(indirizzo);
}

bool VelPostaNotifiche::PiuRecentePrima(const WMailRecord& a, const WMailRecord& b) { return VelPiuRecentePrima(a, b); }

std::vector<WMailRecord> VelPostaNotifiche::NuoveDaNotificare() { return NuoveDaNotificare(orologio_.UtcTicks()); }

std::vector<WMailRecord> VelPostaNotifiche::NuoveDaNotificare(int64_t adessoUtcTicks) {
  WMailTable& tabella = archivio_.Tabella();
  int32_t massimo = tabella.IdMassimo();
  const int64_t limite = adessoUtcTicks - 24 * TicksPerOra;
  int32_t soglia;
  {
    std::lock_guard lk(blocco_);
    soglia = soglia_;
  }
  // The candidates are read before the lock (a copy of the few records above the watermark, not of
  // the whole table); under the lock only those above the watermark as it stands then count.
  std::vector<WMailRecord> candidati;
  if (soglia >= 0) {
    // Chosen on the table's columns, deciding each folder once; only the chosen are decoded.
    std::vector<int8_t> arrivo;  // by folder number: -1 not decided yet
    std::vector<int32_t> ids;
    tabella.PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) {
      if (c.Id <= soglia || HaFlag(c.Flag, WMailFlags::Letto) || !c.ConData || c.DataUtc < limite) return;
      if (c.Cartella >= arrivo.size()) arrivo.resize(c.Cartella + 1, -1);
      if (arrivo[c.Cartella] < 0) arrivo[c.Cartella] = VelCartellaInArrivo(cartella) ? 1 : 0;
      if (arrivo[c.Cartella]) ids.push_back(c.Id);
    });
    tabella.PerOgni(ids, [&candidati](const WMailRecord& r) { candidati.push_back(r); });
  }
  std::vector<WMailRecord> scelti;
  {
    std::lock_guard lk(blocco_);
    if (soglia_ < 0) {
      soglia_ = massimo;
      return {};
    }
    for (auto& r : candidati) {
      massimo = std::max(massimo, r.Id);  // stored after the highest id was read
      if (r.Id > soglia_) scelti.push_back(std::move(r));
    }
    soglia_ = std::max(soglia_, massimo);
  }
  std::sort(scelti.begin(), scelti.end(), PiuRecentePrima);
  return scelti;
}

std::optional<VelNotificaPosta> VelPostaNotifiche::NotificaPostaNuova() {
  return NotificaPostaNuova(orologio_.UtcTicks());
}

std::optional<VelNotificaPosta> VelPostaNotifiche::NotificaPostaNuova(int64_t adessoUtcTicks) {
  auto nuove = NuoveDaNotificare(adessoUtcTicks);
  if (nuove.empty()) return std::nullopt;
  VelNotificaPosta n;
  n.Cartella = nuove.front().Cartella;
  if (nuove.size() == 1) {
    n.Titolo = Testi::F(WTranslate::T("NotificaUnaMail", "Nuova mail da {0}"), Mittente(nuove.front().Da));
    n.Testo = nuove.front().Oggetto;
    return n;
  }
  std::vector<std::string> mittenti;
  for (const auto& r : nuove) {
    std::string m = Mittente(r.Da);
    if (std::find(mittenti.begin(), mittenti.end(), m) == mittenti.end()) mittenti.push_back(std::move(m));
    if (mittenti.size() == 3) break;
  }
  n.Titolo = WTranslate::P("NotificaPiuMail", static_cast<int64_t>(nuove.size()), "{0} messaggio nuovo", "{0} messaggi nuovi",
                          Testi::N0(static_cast<int64_t>(nuove.size())));
  for (size_t i = 0; i < mittenti.size(); ++i) {
    if (i > 0) n.Testo += ", ";
    n.Testo += mittenti[i];
  }
  if (mittenti.size() < nuove.size()) n.Testo += "\u2026";
  return n;
}
