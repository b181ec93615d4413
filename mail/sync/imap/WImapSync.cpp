// Preparing, downloading and concluding one IMAP folder's pass into the local archive.

#include "mail/sync/imap/WImapSync.h"

#include <algorithm>
#include <limits>

#include "foundation/app/VelLog.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/store/WMailStore.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"

namespace {

constexpr uint32_t kFlagServer = 63;  // Letto, Risposto, Contrassegnato, Eliminato, Bozza, Inoltrato

std::vector<WMailRecord> RecordDi(WMailStore& store, const std::string& percorso) {
  std::vector<WMailRecord> r = store.Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == percorso; });
  std::sort(r.begin(), r.end(), [](const WMailRecord& a, const WMailRecord& b) { return a.Id < b.Id; });
  return r;
}

}  // namespace

WImapSync::WImapSync(WImapClient& client, WMailStore& store, std::string account)
    : client_(client), store_(store), account_(std::move(account)) {}

bool WImapSync::ConGmail() const { return client_.Gmail() && EtichettaDaGmail && EtichettaPerGmail; }

std::vector<std::string> WImapSync::EtichetteServer(const std::vector<std::string>& parole,
                                                    const std::vector<std::string>& gmail) const {
  if (!ConGmail() || gmail.empty()) return parole;
  std::vector<std::string> tutte = parole;
  for (const auto& g : gmail) tutte.push_back(EtichettaDaGmail(g));
  return WMailStore::Etichette(tutte);
}

std::string WImapSync::TestoScarto(const WMailAzione& azione, const std::string& motivo) {
  return NomeTipoAzione(azione.Tipo) + " uid " + std::to_string(azione.Uid) + " in " + azione.Cartella + ": " +
         motivo;
}

std::set<uint32_t> WImapSync::UidInSospeso(const std::string& percorso) {
  std::set<uint32_t> uid;
  for (const auto& a : store_.Azioni().Tutte())
    if (a.Cartella == percorso) uid.insert(a.Uid);
  return uid;
}

WImapPianoCartella WImapSync::PreparaCartellaAsync(const WImapCartella& cartella, std::stop_token st) {
  WImapPianoCartella piano;
  piano.Cartella = cartella;
  piano.Percorso = store_.Cartella(account_, cartella.Livelli());
  piano.FileStato = store_.PercorsoAssoluto(piano.Percorso) / NomeFileStato;
  Stato stato = LeggiStato(piano.FileStato);
  piano.Ultimo = stato.Ultimo;

  piano.StatoCartella = client_.SelezionaAsync(cartella.Nome, true, st);
  piano.Esito.Cartella = cartella.Nome;
  piano.Esito.UidValidity = piano.StatoCartella.UidValidity;

  if (stato.Validita != 0 && stato.Validita != piano.StatoCartella.UidValidity) {
    // The server renumbered the folder: every UID known locally now names nothing or another
    // message. Copies with a UID are dropped and downloaded again; copies still without one are
    // kept (they may exist nowhere else) and are matched by Message-ID below. Queued actions of the
    // folder carry old UIDs and would hit unrelated messages: they are given up.
    for (const auto& r : RecordDi(store_, piano.Percorso))
      if (r.Uid != 0) store_.RimuoviMail(r.Id);
    std::vector<WMailAzione> vecchie;
    for (const auto& a : store_.Azioni().Tutte())
      if (a.Cartella == piano.Percorso) vecchie.push_back(a);
    if (!vecchie.empty()) {
      std::vector<WMailAzione> fatte;
      Scarta(vecchie, "UIDVALIDITY cambiato sul server", fatte);
      store_.Azioni().Completate(fatte);
    }
    piano.Ultimo = 0;
    piano.Esito.Riscaricata = true;
  }
  ScriviStato(piano.FileStato, cartella.Nome, cartella.UsoSpeciale(), cartella.Delimitatore,
              piano.StatoCartella.UidValidity, piano.Ultimo);

  std::set<uint32_t> locali;
  for (auto& r : RecordDi(store_, piano.Percorso)) {
    if (r.Uid != 0)
      locali.insert(r.Uid);
    else if (!r.MessageId.empty())
      piano.InAttesa.emplace(r.MessageId, std::move(r));
  }

  std::vector<uint32_t> nuovi;
  uint32_t massimo = 0;
  // At the top of the UID space there is nothing above Ultimo to search (and Ultimo + 1 would wrap).
  if (piano.StatoCartella.Esistenti > 0 && piano.Ultimo != std::numeric_limits<uint32_t>::max()) {
    std::set<uint32_t> visti;
    for (uint32_t u : client_.CercaUidAsync("UID " + std::to_string(piano.Ultimo + 1) + ":*", st))
      if (u > piano.Ultimo) {
        massimo = std::max(massimo, u);
        if (!locali.count(u) && visti.insert(u).second) nuovi.push_back(u);
      }
    std::sort(nuovi.begin(), nuovi.end());
  }
  if (!nuovi.empty()) {
    Avanzamento.Solleva(cartella.Nome, 0, static_cast<int32_t>(nuovi.size()));
    std::map<uint32_t, int64_t> dimensioni;
    for (const auto& m : client_.ScaricaAsync(nuovi, false, st)) dimensioni[m.Uid] = m.Dimensione;
    piano.Lotti = Lotti(nuovi, dimensioni);
  }
  // A pass cut short stores the newest batches first, so UIDs above every new one may already be
  // here: the highest UID answered above Ultimo, new or not, is what the folder holds once the
  // batches are in. Counting only the new ones would leave those copies above Ultimo for ever,
  // outside the flag alignment and the removal of vanished messages.
  piano.UltimoNuovo = massimo;
  for (const auto& l : piano.Lotti) piano.Totale += static_cast<int32_t>(l.size());
  return piano;
}

void WImapSync::ApriAsync(WImapPianoCartella& piano, std::stop_token st) {
  auto sel = client_.Selezionata();
  if (sel && sel->Nome == piano.Cartella.Nome) return;
  auto s = client_.SelezionaAsync(piano.Cartella.Nome, true, st);
  if (s.UidValidity != piano.StatoCartella.UidValidity)
    throw WImapException("UIDVALIDITY di " + piano.Cartella.Nome + " cambiato durante lo scaricamento");
}

void WImapSync::ScaricaLottoAsync(WImapPianoCartella& piano, const std::vector<uint32_t>& lotto, std::stop_token st) {
  ApriAsync(piano, st);
  auto messaggi = client_.ScaricaAsync(lotto, true, st);
  auto livelli = piano.Cartella.Livelli();
  // The new messages of the batch are stored together: one sync of the folder for all of them.
  std::vector<WMailDaSalvare> daSalvare;
  daSalvare.reserve(messaggi.size());
  for (auto& m : messaggi) {
    if (!m.Byte) continue;
    std::string_view byte(reinterpret_cast<const char*>(m.Byte->data()), m.Byte->size());
    bool attesa;
    {
      std::lock_guard l(*piano.Mutex);
      attesa = !piano.InAttesa.empty();
    }
    if (attesa) {
      auto intestazioni = WMailMessage::AnalizzaIntestazioni(byte);
      if (intestazioni.MessageId && !intestazioni.MessageId->empty()) {
        std::optional<WMailRecord> locale;
        {
          std::lock_guard l(*piano.Mutex);
          // The same Message-ID may name different messages (a resent copy, a careless sender):
          // the local copy must also hold exactly as many bytes as the server's.
          auto [da, a] = piano.InAttesa.equal_range(*intestazioni.MessageId);
          for (auto it = da; it != a; ++it)
            if (it->second.Dimensione == static_cast<int64_t>(byte.size())) {
              locale = std::move(it->second);
              piano.InAttesa.erase(it);
              break;
            }
        }
        if (locale) {
          store_.ImpostaUid(locale->Id, m.Uid);
          continue;
        }
      }
    }
    daSalvare.push_back(WMailDaSalvare{byte, m.Uid, m.Flag, EtichetteServer(m.Etichette, m.EtichetteGmail)});
  }
  const auto salvati = static_cast<int32_t>(store_.SalvaLotto(account_, livelli, daSalvare, true).size());
  int32_t fatti, totale;
  {
    std::lock_guard l(*piano.Mutex);
    piano.Esito.Nuovi += salvati;
    piano.Scaricati += static_cast<int32_t>(lotto.size());
    fatti = piano.Scaricati;
    totale = piano.Totale;
  }
  Avanzamento.Solleva(piano.Cartella.Nome, fatti, totale);
}

WImapEsitoSync WImapSync::ConcludiCartellaAsync(WImapPianoCartella& piano, std::stop_token st) {
  uint32_t ultimo = std::max(piano.Ultimo, piano.UltimoNuovo);
  if (ultimo != piano.Ultimo)
    ScriviStato(piano.FileStato, piano.Cartella.Nome, piano.Cartella.UsoSpeciale(), piano.Cartella.Delimitatore,
                piano.StatoCartella.UidValidity, ultimo);
  {
    std::lock_guard l(*piano.Mutex);
    piano.Esito.Ultimo = ultimo;
  }
  if (ultimo != 0 && !piano.Esito.Riscaricata) {
    ApriAsync(piano, st);
    AllineaFlagAsync(piano, ultimo, st);
  }
  std::lock_guard l(*piano.Mutex);
  return piano.Esito;
}

void WImapSync::AllineaFlagAsync(WImapPianoCartella& piano, uint32_t ultimo, std::stop_token st) {
  std::set<uint32_t> sospesi = UidInSospeso(piano.Percorso);
  struct Server {
    WMailFlags Flag;
    std::vector<std::string> Etichette;
  };
  std::map<uint32_t, Server> server;
  bool conEtichette = false;
  if (piano.StatoCartella.Esistenti > 0) {
    for (auto& [uid, s] : client_.StatoMessaggiAsync("1:" + std::to_string(ultimo), st)) {
      auto et = EtichetteServer(s.Etichette, s.EtichetteGmail);
      if (!et.empty()) conEtichette = true;
      server.emplace(uid, Server{s.Flag, std::move(et)});
    }
  }
  bool rimuovi = piano.StatoCartella.Esistenti == 0 || !server.empty();
  for (uint32_t u : UidInSospeso(piano.Percorso)) sospesi.insert(u);

  int32_t flag = 0, tolti = 0;
  for (const auto& r : RecordDi(store_, piano.Percorso)) {
    if (r.Uid == 0 || r.Uid > ultimo || sospesi.count(r.Uid)) continue;
    auto it = server.find(r.Uid);
    if (it != server.end()) {
      auto nuovi = static_cast<WMailFlags>((static_cast<uint32_t>(it->second.Flag) & kFlagServer) |
                                           (static_cast<uint32_t>(r.Flag) & ~kFlagServer));
      if (nuovi != r.Flag) {
        store_.ImpostaFlag(r.Id, nuovi);
        ++flag;
      }
      if (conEtichette) {
        auto et = WMailStore::Etichette(it->second.Etichette);
        if (!WMailStore::UgualiEtichette(et, r.Etichette)) {
          store_.ImpostaEtichette(r.Id, et);
          ++flag;
        }
      }
    } else if (rimuovi) {
      store_.RimuoviMail(r.Id);
      ++tolti;
    }
  }
  std::lock_guard l(*piano.Mutex);
  piano.Esito.Flag += flag;
  piano.Esito.Tolti += tolti;
}
