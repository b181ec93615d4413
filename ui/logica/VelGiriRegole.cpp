/*
 * Decides what periodic rounds and their notices do: whether a check is due, how long a send can
 * be undone, which reminders to show, and which feed and group commands a folder offers. The
 * reminder register carries state between calls: the end of the last interval, the keys already
 * shown and the postponed entries. Running jobs sit in one process-wide table guarded by a mutex,
 * where a ticket adds its name on construction and removes it on destruction. The remaining
 * functions build texts and payloads from their arguments.
 */
#include "ui/logica/VelGiriRegole.h"

#include <algorithm>
#include <map>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"

// A forced check wins over the automatic setting, and a missing last check counts as due. The
// comparison is in UTC, so a change of offset does not shift it: after a check at 10:00 UTC the
// next is due from 06:00 UTC the following day.
bool VelControlloDovuto(bool forza, bool automatici, const std::optional<WDataOraOffset>& ultimo,
                        const WDataOraOffset& adesso) {
  if (forza) return true;
  if (!automatici) return false;
  if (!ultimo) return true;
  return adesso.UtcTicks() - ultimo->UtcTicks() >= 20 * TicksPerOra;
}

// The wait is in milliseconds, and none means there is no undo window: nothing queued, no time
// set, or more than 60 seconds left. Exactly 60 seconds still counts and gives 60000.
std::optional<int64_t> VelAttesaAnnullaInvio(const VelRisultatoInvio& r, const WDataOra& adesso) {
  if (!r.Coda || !r.Quando) return std::nullopt;
  const int64_t resta = r.Quando->ALocale().Ticks - adesso.ALocale().Ticks;
  if (resta > 60 * TicksPerSecondo) return std::nullopt;
  // An item already due still gets a short positive wait rather than zero or a negative one.
  if (resta <= 0) return 100;
  // Rounded up, so the window never closes before the item is due.
  return (resta + TicksPerMillisecondo - 1) / TicksPerMillisecondo;
}

bool VelContaDopoInvio(const VelRisultatoInvio& r) { return r.Coda.has_value() && r.Quando.has_value(); }

std::pair<WDataOraOffset, WDataOraOffset> VelRegistroPromemoria::Intervallo(const WDataOraOffset& adesso) {
  // The old end becomes the new start in one step, so successive intervals join without a gap.
  // Each call moves the mark, even if the caller drops the result.
  return {std::exchange(ultimo_, adesso), adesso};
}

std::vector<VelPromemoria> VelRegistroPromemoria::DaMostrare(const std::vector<VelPromemoria>& trovati,
                                                             const WDataOraOffset& adesso) {
  std::vector<VelPromemoria> fuori;
  for (const auto& p : trovati) {
    const std::string chiave = p.Chiave();
    // `mostrati_` must stay sorted for this search; inserting at the position found keeps it so. A
    // key repeated within `trovati` is skipped too.
    auto it = std::lower_bound(mostrati_.begin(), mostrati_.end(), chiave);
    if (it != mostrati_.end() && *it == chiave) continue;
    mostrati_.insert(it, chiave);
    fuori.push_back(p);
  }
  // Postponed reminders bypass the key check, since their keys may already be recorded from the
  // first showing and would hold them back.
  for (auto& p : Dovuti(adesso)) fuori.push_back(std::move(p));
  return fuori;
}

std::vector<VelPromemoria> VelRegistroPromemoria::Dovuti(const WDataOraOffset& adesso) {
  std::vector<VelPromemoria> fuori;
  for (auto it = rimandati_.begin(); it != rimandati_.end();) {
    if (it->second.UtcTicks() <= adesso.UtcTicks()) {
      fuori.push_back(std::move(it->first));
      // The reminder is moved out before its entry is erased, so it comes back once; erase returns
      // the next entry, hence no increment here.
      it = rimandati_.erase(it);
    } else {
      ++it;
    }
  }
  return fuori;
}

void VelRegistroPromemoria::Rimanda(const VelPromemoria& p, const WDataOraOffset& quando) {
  rimandati_.emplace_back(p, quando);
}

bool VelRegistroPromemoria::Suona(const std::vector<VelPromemoria>& v) {
  return std::any_of(v.begin(), v.end(), [](const VelPromemoria& p) { return p.Suono; });
}

std::optional<VelAvvisoDesktop> VelAvvisoRisvegli(const std::vector<VelRisveglio>& tornate) {
  if (tornate.empty()) return std::nullopt;
  VelAvvisoDesktop a;
  a.Titolo = tornate.size() == 1
                 ? Testi::F(WTranslate::T("TornataMail", "È l'ora della mail di {0}"), tornate[0].Da)
                 : WTranslate::P("TornateMail", static_cast<int64_t>(tornate.size()), "{0} mail posticipata è tornata",
                                 "{0} mail posticipate sono tornate", Testi::N0(static_cast<int64_t>(tornate.size())));
  // With several returned mails, the text and the folder still come from the first one; only the
  // title gives the count.
  a.Testo = tornate[0].Oggetto;
  a.Payload = VelPayloadPosta(tornate[0].Cartella);
  return a;
}

std::string VelPayloadPosta(std::string_view cartella) { return "posta:" + std::string(cartella); }

std::optional<std::string> VelCartellaDaPayload(std::string_view payload) {
  if (!payload.starts_with("posta:")) return std::nullopt;
  // Skips the 6 characters of "posta:", the prefix VelPayloadPosta writes, so the two must change
  // together. A bare "posta:" gives an empty folder, not none.
  return std::string(payload.substr(6));
}

namespace velgiriregole_detail {

struct Registro {
  std::mutex m;
  uint64_t prossimo = 1;
  // Keyed by a rising number, so jobs list in the order they started and two with the same name
  // stay separate.
  std::map<uint64_t, std::string> attivi;
};

Registro& Lavori() {
  static Registro r;
  return r;
}

std::string Unisci(const std::vector<std::string>& parti) {
  std::string t;
  for (const auto& p : parti) {
    if (!t.empty()) t += ", ";
    t += p;
  }
  return t;
}

// "{0:N0}" read as "{0}": the number comes already formatted.
std::string SenzaN0(std::string formato) {
  // The search can resume at `p` because the replacement "{0}" never contains the pattern again.
  for (size_t p = formato.find("{0:N0}"); p != std::string::npos; p = formato.find("{0:N0}", p))
    formato.replace(p, 6, "{0}");
  return formato;
}

std::string Contatti(int64_t contatti) {
  return contatti == 1 ? WTranslate::T("UnContatto", "1 contatto")
                       : Testi::F(SenzaN0(WTranslate::T("NumeroContatti", "{0:N0} contatti")), Testi::N0(contatti));
}

}  // namespace velgiriregole_detail

VelLavoriInCorso::Biglietto::Biglietto(std::string nome) {
  auto& r = velgiriregole_detail::Lavori();
  std::lock_guard lk(r.m);
  id_ = r.prossimo++;
  r.attivi.emplace(id_, std::move(nome));
}

VelLavoriInCorso::Biglietto::~Biglietto() {
  auto& r = velgiriregole_detail::Lavori();
  std::lock_guard lk(r.m);
  r.attivi.erase(id_);
}

std::vector<std::string> VelLavoriInCorso::Attivi() {
  auto& r = velgiriregole_detail::Lavori();
  std::lock_guard lk(r.m);
  // The names are copied under the lock, so the caller holds a snapshot that tickets ending later
  // do not touch.
  std::vector<std::string> v;
  for (const auto& [id, nome] : r.attivi) v.push_back(nome);
  return v;
}

// Counts of zero are left out, and the result is empty when nothing was found. One account and 2
// folders of "3 MB" read in Italian "1 account di posta, 2 cartelle di posta (3 MB)".
std::string VelTrovatiThunderbird(int64_t account, int64_t contatti, int64_t cartelle, const std::string& dimensione) {
  namespace d = velgiriregole_detail;
  std::vector<std::string> parti;
  if (account == 1) parti.push_back(WTranslate::T("TrovatoUnAccount", "1 account di posta"));
  if (account > 1) parti.push_back(WTranslate::P("TrovatoAccount", account, "{0} account di posta", "{0} account di posta", Testi::N0(account)));
  if (contatti > 0) parti.push_back(d::Contatti(contatti));
  if (cartelle > 0)
    parti.push_back(Testi::F(WTranslate::P("TrovatePosta", cartelle, "{0} cartella di posta ({1})", "{0} cartelle di posta ({1})",
                                           Testi::N0(cartelle)),
                             Testi::N0(cartelle), dimensione));
  return d::Unisci(parti);
}

std::string VelTrovatiOutlook(int64_t mail, int64_t contatti) {
  namespace d = velgiriregole_detail;
  std::vector<std::string> parti;
  if (mail > 0) parti.push_back(Testi::F(d::SenzaN0(WTranslate::T("TrovateMail", "{0:N0} mail")), Testi::N0(mail)));
  if (contatti > 0) parti.push_back(d::Contatti(contatti));
  return d::Unisci(parti);
}

bool VelRadiceFeed(std::string_view percorso) {
  if (percorso.size() != 3) return false;
  auto basso = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return basso(percorso[0]) == 'r' && basso(percorso[1]) == 's' && basso(percorso[2]) == 's';
}

VelVociFeedNews VelVociPerCartella(std::string_view percorso, bool haFeed, bool haGruppo) {
  VelVociFeedNews v;
  // The root is tested first, so it never offers to unfollow, even when `haFeed` is true. The
  // group commands below are added independently of the feed ones.
  if (VelRadiceFeed(percorso)) {
    v.AggiungiFeed = v.AggiornaFeed = true;
  } else if (haFeed) {
    v.AggiornaFeed = v.SmettiDiSeguire = true;
  }
  if (haGruppo) v.ScriviNelGruppo = v.AggiornaGruppi = v.DisiscrivitiGruppo = true;
  return v;
}
