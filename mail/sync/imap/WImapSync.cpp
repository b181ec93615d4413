// Preparing, downloading and concluding one IMAP folder's pass into the local archive.

#include "mail/sync/imap/WImapSync.h"

#include <algorithm>
#include <future>
#include <limits>

#include "foundation/app/VelLog.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/store/WMailStore.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"

namespace {

constexpr uint32_t kFlagServer = 63;  // Letto, Risposto, Contrassegnato, Eliminato, Bozza, Inoltrato

std::vector<int32_t> IdDi(WMailStore& store, const std::string& percorso) {
  return store.Tabella().IdInCartelle([&](std::string_view c) { return c == percorso; });
}

std::vector<WMailRecord> RecordDi(WMailStore& store, const std::string& percorso) {
  std::vector<WMailRecord> r = store.Tabella().Dove([&](const WMailRecord& x) { return x.Cartella == percorso; });
  std::sort(r.begin(), r.end(), [](const WMailRecord& a, const WMailRecord& b) { return a.Id < b.Id; });
  return r;
}

}  // namespace

// A batch downloaded on this connection while the one before it is stored.
struct WImapSync::Anticipo {
  const WImapPianoCartella* Piano = nullptr;
  std::string Cartella;    // with the UIDVALIDITY, what the plan was when the download began
  uint32_t UidValidity = 0;
  std::vector<uint32_t> Lotto;
  // Declared before the future: the download that adjusts the share ends before the share goes.
  WImapTettoByte::Quota Quota;
  std::future<std::vector<WImapMessaggio>> Messaggi;
};

namespace {

// The message bytes a download holds.
int64_t ByteMessaggi(const std::vector<WImapMessaggio>& messaggi) {
  int64_t n = 0;
  for (const auto& m : messaggi)
    if (m.Byte) n += static_cast<int64_t>(m.Byte->size());
  return n;
}

}  // namespace

int64_t WImapSync::ByteAttesi(const WImapPianoCartella& piano, const std::vector<uint32_t>& lotto) {
  const auto& lotti = piano.Lotti;
  if (lotto.empty() || lotti.empty()) return 0;
  // The batches are ordered from the newest down: the first whose lowest UID is not above the
  // batch's lowest holds it.
  size_t basso = 0, alto = lotti.size();
  while (basso < alto) {
    const size_t mezzo = basso + (alto - basso) / 2;
    if (lotti.Primo(mezzo) > lotto.front())
      basso = mezzo + 1;
    else
      alto = mezzo;
  }
  if (basso == lotti.size()) return 0;
  const auto& b = lotti.ByteDi(basso);
  if (lotti.Uguale(basso, lotto)) return b.Tutti;
  return std::min(b.Tutti, b.Massimo * static_cast<int64_t>(lotto.size()));
}

WImapSync::WImapSync(WImapClient& client, WMailStore& store, std::string account)
    : client_(client), store_(store), account_(std::move(account)) {}

WImapSync::~WImapSync() { FermaAnticipo(); }

void WImapSync::AttendiAnticipo() noexcept {
  if (anticipo_ && anticipo_->Messaggi.valid()) anticipo_->Messaggi.wait();
}

void WImapSync::FermaAnticipo() noexcept {
  AttendiAnticipo();
  anticipo_.reset();
}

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
  FermaAnticipo();
  WImapPianoCartella piano;
  piano.Cartella = cartella;
  piano.Percorso = store_.Cartella(account_, cartella.Livelli());
  piano.FileStato = store_.PercorsoAssoluto(piano.Percorso) / NomeFileStato;
  piano.FileModifiche = piano.FileStato.parent_path() / NomeFileModifiche;
  Stato stato = LeggiStato(piano.FileStato);
  piano.Ultimo = stato.Ultimo;

  // Gmail's labels map to local names through settings that may change between passes: its
  // folders are always compared in full.
  piano.StatoCartella = client_.SelezionaAsync(cartella.Nome, true, st, !ConGmail());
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
  {
    // The file is replaced only when its bytes would change: a pass with nothing new writes nothing.
    const std::string testo = TestoStato(cartella.Nome, cartella.UsoSpeciale(), cartella.Delimitatore,
                                         piano.StatoCartella.UidValidity, piano.Ultimo);
    std::optional<std::string> ora;
    try {
      ora = LeggiFileSeEsiste(piano.FileStato);
    } catch (const WErrore&) {
    }
    if (ora != testo)
      ScriviStato(piano.FileStato, cartella.Nome, cartella.UsoSpeciale(), cartella.Delimitatore,
                  piano.StatoCartella.UidValidity, piano.Ultimo);
  }

  // Messages the server withheld for GiriMancanti passes or more lie at or below the highest UID
  // by now: they are asked for apart from the search of the new ones, with or without the shortcut.
  // One still held back lies above it, and the search finds it.
  {
    std::error_code ec;
    piano.FileMancanti = std::filesystem::exists(piano.FileStato.parent_path() / NomeFileMancanti, ec);
  }
  if (piano.FileMancanti)
    piano.MancantiPrima = LeggiMancanti(piano.FileStato.parent_path() / NomeFileMancanti, piano.StatoCartella.UidValidity);
  std::vector<uint32_t> tardivi;
  bool trattenuti = false;
  for (const auto& [u, giri] : piano.MancantiPrima) {
    if (u <= piano.Ultimo)
      tardivi.push_back(u);
    else
      trattenuti = true;
  }

  const auto& sc = piano.StatoCartella;
  bool scorciatoia = false;
  if (!piano.Esito.Riscaricata && sc.HighestModSeq != 0 && !trattenuti) {
    // Same UIDNEXT: no message arrived; same EXISTS as well: none went either (an expunge lowers
    // it, and only an arrival, which moves UIDNEXT, raises it). Then, with the same mod-sequence,
    // nothing changed at all, and with a higher one only flags did.
    const auto m = LeggiModifiche(piano.FileModifiche);
    if (m && m->Validita == sc.UidValidity && m->UidNext == sc.UidNext && m->Esistenti == sc.Esistenti &&
        m->Ultimo == piano.Ultimo && m->ModSeq <= sc.HighestModSeq && UidInSospeso(piano.Percorso).empty()) {
      piano.Invariata = m->ModSeq == sc.HighestModSeq;
      piano.CambiatiDopo = piano.Invariata ? 0 : m->ModSeq;
      piano.EtichettePrima = m->Etichette;
      scorciatoia = true;
    }
  }
  if (scorciatoia && tardivi.empty()) return piano;

  // Only the copies' UIDs, and the copies still without one, are taken from the table; the UIDs as
  // a sorted array (4 bytes each, where a tree takes ten times as much for a large folder).
  std::vector<uint32_t> locali;
  // A server copy's record still pending (its batch's save failed half-way, on a full disk say,
  // and could not take its records back) whose file never came holds no message: its UID is
  // fetched again and the record goes, or the highest UID would move past a message never stored.
  // No other save of this folder's server copies runs while its pass prepares.
  std::vector<int32_t> orfani;
  store_.Tabella().PerOgni(IdDi(store_, piano.Percorso), [&](const WMailRecord& r) {
    if (r.Uid != 0 && r.Dimensione == WMailStore::DimensioneInSospeso) {
      std::error_code ec;
      if (!std::filesystem::exists(store_.PercorsoAssoluto(r.Cartella) / r.NomeFile(), ec) && !ec) {
        orfani.push_back(r.Id);
        return;
      }
    }
    if (r.Uid != 0)
      locali.push_back(r.Uid);
    else if (!r.MessageId.empty())
      piano.InAttesa.emplace(r.MessageId, r);
  });
  for (int32_t id : orfani) {
    try {
      store_.RimuoviMail(id);
    } catch (const WErrore& e) {
      // Left to the store's next opening, which drops a pending record without its file.
      VelLog::Info(account_ + ": " + cartella.Nome + ": record in sospeso senza file non rimosso (" + e.what() + ")");
    }
  }
  std::sort(locali.begin(), locali.end());
  piano.SopraPrima.assign(std::upper_bound(locali.begin(), locali.end(), piano.Ultimo), locali.end());

  std::vector<uint32_t> nuovi;
  uint32_t massimo = 0;
  // At the top of the UID space there is nothing above Ultimo to search (and Ultimo + 1 would wrap).
  // A folder whose count the server left out is searched as well. A message moved here by a replay
  // (its UID given back to the copy here) and then deleted or moved on here, its action still
  // queued, is no new mail: the replay takes it away from the server's folder too.
  if (!scorciatoia && piano.StatoCartella.Esistenti != 0 && piano.Ultimo != std::numeric_limits<uint32_t>::max()) {
    std::set<uint32_t> andati;
    for (const auto& a : store_.Azioni().Tutte())
      if (a.Cartella == piano.Percorso && (a.Tipo == WMailTipoAzione::Elimina || a.Tipo == WMailTipoAzione::Sposta))
        andati.insert(a.Uid);
    piano.Cercato = true;
    for (uint32_t u : client_.CercaUidAsync("UID " + std::to_string(piano.Ultimo + 1) + ":*", st))
      if (u > piano.Ultimo) {
        massimo = std::max(massimo, u);
        if (!std::binary_search(locali.begin(), locali.end(), u) && !andati.contains(u)) nuovi.push_back(u);
      }
  }
  if (!tardivi.empty() && piano.StatoCartella.Esistenti != 0) {
    // Only what the server still lists is asked for (a UID it answers beyond the set counts for
    // nothing); one already stored here (a pass killed after storing it) is not fetched twice.
    std::set<uint32_t> elencati;
    for (const auto& insieme : WImapClient::InsiemiUid(tardivi, client_.InsiemeUidMassimo))
      for (uint32_t u : client_.CercaUidAsync("UID " + insieme, st)) elencati.insert(u);
    for (uint32_t u : tardivi)
      if (elencati.count(u) && !std::binary_search(locali.begin(), locali.end(), u)) {
        piano.Tardivi.insert(u);
        nuovi.push_back(u);
      }
  }
  std::sort(nuovi.begin(), nuovi.end());
  nuovi.erase(std::unique(nuovi.begin(), nuovi.end()), nuovi.end());
  std::vector<uint32_t>().swap(locali);
  if (!nuovi.empty()) {
    Avanzamento.Solleva(cartella.Nome, 0, static_cast<int32_t>(nuovi.size()));
    // Only the sizes, in an array beside the UIDs: the fetched records of a large folder's every
    // message would take megabytes on each connection checking a folder.
    const std::vector<int64_t> dimensioni = client_.DimensioniAsync(nuovi, st);
    piano.Lotti = WImapLotti(nuovi, dimensioni, std::max<size_t>(LottoMessaggi, 1), LottoByte);
  }
  // A pass cut short stores the newest batches first, so UIDs above every new one may already be
  // here: the highest UID answered above Ultimo, new or not, is what the folder holds once the
  // batches are in. Counting only the new ones would leave those copies above Ultimo for ever,
  // outside the flag alignment and the removal of vanished messages.
  piano.UltimoNuovo = massimo;
  piano.UltimoTrovato = massimo;
  piano.Totale = static_cast<int32_t>(piano.Lotti.Totale());
  return piano;
}

void WImapSync::ApriAsync(WImapPianoCartella& piano, std::stop_token st) {
  auto sel = client_.Selezionata();
  if (sel && sel->Nome == piano.Cartella.Nome) return;
  auto s = client_.SelezionaAsync(piano.Cartella.Nome, true, st);
  if (s.UidValidity != piano.StatoCartella.UidValidity)
    throw WImapException("UIDVALIDITY di " + piano.Cartella.Nome + " cambiato durante lo scaricamento");
}

std::vector<WImapMessaggio> WImapSync::ScaricaAsync(WImapPianoCartella& piano, const std::vector<uint32_t>& lotto,
                                                   std::stop_token st, WImapTettoByte::Quota& quota) {
  if (anticipo_ && anticipo_->Piano == &piano && anticipo_->Cartella == piano.Cartella.Nome &&
      anticipo_->UidValidity == piano.StatoCartella.UidValidity && anticipo_->Lotto == lotto) {
    auto a = std::move(anticipo_);
    auto messaggi = a->Messaggi.get();
    quota = std::move(a->Quota);
    return messaggi;
  }
  // The connection is free, and in the folder this call expects, only once the download under way
  // is over; what it brings stays for its own call. Under a ceiling it is dropped instead: this
  // call may wait for room, and whoever waits must hold nothing.
  if (Tetto) {
    FermaAnticipo();
    quota = Tetto->Prendi(ByteAttesi(piano, lotto), st);
  } else {
    AttendiAnticipo();
  }
  ApriAsync(piano, st);
  auto messaggi = client_.ScaricaAsync(lotto, true, st);
  quota.Adegua(ByteMessaggi(messaggi));
  return messaggi;
}

void WImapSync::ScaricaLottoAsync(WImapPianoCartella& piano, const std::vector<uint32_t>& lotto, std::stop_token st,
                                  const std::vector<uint32_t>& prossimo) {
  WImapTettoByte::Quota quota;
  auto messaggi = ScaricaAsync(piano, lotto, st, quota);
  std::set<uint32_t> arrivati;
  {
    // An answer tagged OK may still leave messages out, or give one without its UID or its body:
    // every UID asked for is accounted for. The connection is free here (a download begun earlier
    // is over), so the missing ones are asked for once more at once.
    for (const auto& m : messaggi)
      if (m.Byte) arrivati.insert(m.Uid);
    // A late one was asked for again on many passes already: once in this one is enough.
    std::vector<uint32_t> assenti, tardiviAssenti;
    {
      std::lock_guard l(*piano.Mutex);
      for (uint32_t u : lotto)
        if (!arrivati.count(u)) (piano.Tardivi.count(u) ? tardiviAssenti : assenti).push_back(u);
      piano.Mancanti.insert(tardiviAssenti.begin(), tardiviAssenti.end());
    }
    std::erase_if(messaggi, [](const WImapMessaggio& m) { return !m.Byte; });
    if (!assenti.empty()) {
      ApriAsync(piano, st);
      for (auto& m : client_.ScaricaAsync(assenti, true, st))
        if (m.Byte && arrivati.insert(m.Uid).second) messaggi.push_back(std::move(m));
      std::erase_if(messaggi, [](const WImapMessaggio& m) { return !m.Byte; });
      quota.Adegua(ByteMessaggi(messaggi));
      std::sort(messaggi.begin(), messaggi.end(),
                [](const WImapMessaggio& a, const WImapMessaggio& b) { return a.Uid < b.Uid; });
      std::lock_guard l(*piano.Mutex);
      for (uint32_t u : assenti)
        if (!arrivati.count(u)) piano.Mancanti.insert(u);
    }
  }
  // Under a ceiling the next batch is fetched ahead only when its share fits now.
  std::optional<WImapTettoByte::Quota> quotaProssimo;
  if (!prossimo.empty() && prossimo != lotto && !anticipo_ && Tetto)
    quotaProssimo = Tetto->Prova(ByteAttesi(piano, prossimo));
  if (!prossimo.empty() && prossimo != lotto && !anticipo_ && (!Tetto || quotaProssimo)) {
    auto a = std::make_unique<Anticipo>();
    a->Piano = &piano;
    a->Cartella = piano.Cartella.Nome;
    a->UidValidity = piano.StatoCartella.UidValidity;
    a->Lotto = prossimo;
    if (quotaProssimo) a->Quota = std::move(*quotaProssimo);
    // The share is the download's own until its result is taken (after the future is ready).
    a->Messaggi = std::async(std::launch::async, [this, &piano, prossimo, st, q = &a->Quota] {
      ApriAsync(piano, st);
      auto scaricati = client_.ScaricaAsync(prossimo, true, st);
      q->Adegua(ByteMessaggi(scaricati));
      return scaricati;
    });
    anticipo_ = std::move(a);
  }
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
  // The batch's bytes are let go before its share goes back.
  std::vector<WMailDaSalvare>().swap(daSalvare);
  std::vector<WImapMessaggio>().swap(messaggi);
  quota.Rendi();
  int32_t fatti, totale;
  {
    std::lock_guard l(*piano.Mutex);
    for (uint32_t u : arrivati) piano.Tardivi.erase(u);
    piano.Esito.Nuovi += salvati;
    piano.Scaricati += static_cast<int32_t>(lotto.size());
    fatti = piano.Scaricati;
    totale = piano.Totale;
  }
  Avanzamento.Solleva(piano.Cartella.Nome, fatti, totale);
}

WImapEsitoSync WImapSync::ConcludiCartellaAsync(WImapPianoCartella& piano, std::stop_token st) {
  FermaAnticipo();
  uint32_t ultimo = piano.Invariata ? piano.Ultimo : std::max(piano.Ultimo, piano.UltimoNuovo);
  bool trattenuti = false;
  {
    // A message the server did not deliver keeps the highest UID below it: the next pass asks for
    // it again (those stored above it are known locally and not fetched twice). One missing for
    // GiriMancanti passes in a row no longer holds the folder back, so that a server that never
    // delivers it does not keep the messages above it out of the flag alignment and the shortcut;
    // it stays in the file and is asked for on every later pass, so that a late delivery still
    // lands. The counts are durable before the highest UID moves: a kill in between leaves a UID
    // that the next pass's search finds again.
    std::lock_guard l(*piano.Mutex);
    piano.Esito.Mancanti = static_cast<int32_t>(piano.Mancanti.size());
    const auto fileMancanti = piano.FileStato.parent_path() / NomeFileMancanti;
    const auto& prima = piano.MancantiPrima;
    std::map<uint32_t, int> dopo;
    // A late one not stored in this pass (withheld again, or refused) stays as it was; one the
    // server no longer lists, or found stored, was left out of Tardivi and leaves the file.
    for (uint32_t u : piano.Tardivi) {
      const auto it = prima.find(u);
      dopo[u] = std::max(it == prima.end() ? 0 : it->second, GiriMancanti);
    }
    std::optional<uint32_t> primoTrattenuto;
    for (uint32_t u : piano.Mancanti) {
      if (piano.Tardivi.count(u)) {
        ++piano.Esito.NonPiuAttesi;
        continue;
      }
      const auto it = prima.find(u);
      const int giriPrima = it == prima.end() ? 0 : it->second;
      const int giri = giriPrima + 1;
      if (giri >= GiriMancanti) {
        ++piano.Esito.NonPiuAttesi;
        dopo[u] = GiriMancanti;
        if (giriPrima < GiriMancanti)
          VelLog::Info(account_ + ": " + piano.Cartella.Nome + ": messaggio uid " + std::to_string(u) +
                       " non consegnato dal server per " + std::to_string(giri) +
                       " giri: la cartella non lo attende piu', lo si richiede a ogni giro");
      } else {
        dopo[u] = giri;
        if (!primoTrattenuto) primoTrattenuto = u;
      }
    }
    if (dopo != prima || (piano.FileMancanti && dopo.empty())) ScriviMancanti(fileMancanti, piano.StatoCartella.UidValidity, dopo);
    if (primoTrattenuto) {
      trattenuti = true;
      ultimo = std::min(ultimo, std::max(piano.Ultimo, *primoTrattenuto - 1));
    }
  }
  if (piano.Invariata) {
    std::lock_guard l(*piano.Mutex);
    piano.Esito.Ultimo = piano.Ultimo;
    return piano.Esito;
  }
  if (trattenuti) DimenticaModifiche(piano.FileStato.parent_path());
  if (ultimo != piano.Ultimo)
    ScriviStato(piano.FileStato, piano.Cartella.Nome, piano.Cartella.UsoSpeciale(), piano.Cartella.Delimitatore,
                piano.StatoCartella.UidValidity, ultimo);
  {
    std::lock_guard l(*piano.Mutex);
    piano.Esito.Ultimo = ultimo;
  }
  // A folder the server opened empty is compared also without a highest UID here when it has copies
  // with a UID (given back by a replay's move, which the server no longer holds).
  bool copieInVuota = false;
  if (ultimo == 0 && piano.StatoCartella.Esistenti == 0 && !piano.Invariata)
    store_.Tabella().PerOgni(IdDi(store_, piano.Percorso), [&](const WMailRecord& r) {
      if (r.Uid != 0) copieInVuota = true;
    });
  if ((ultimo != 0 || copieInVuota) && !piano.Esito.Riscaricata) {
    ApriAsync(piano, st);
    auto modifiche = AllineaFlagAsync(piano, ultimo, st);
    // Trusted next time only when every message up to the highest the search found is here (a
    // message the server refused stays above `ultimo`, to be asked for again).
    if (modifiche && ultimo >= piano.UltimoTrovato)
      ScriviModifiche(piano.FileModifiche, *modifiche);
  }
  std::lock_guard l(*piano.Mutex);
  return piano.Esito;
}

std::optional<WImapSync::Modifiche> WImapSync::AllineaFlagAsync(WImapPianoCartella& piano, uint32_t ultimo,
                                                               std::stop_token st) {
  std::set<uint32_t> sospesi = UidInSospeso(piano.Percorso);
  // By UID, one entry each, straight from the answer: a folder's every message is compared here,
  // and on several connections at once, so the entries are as small as they can be (12 bytes: the
  // labels, which most messages lack, lie apart).
  constexpr uint32_t kSenzaEtichette = UINT32_MAX;
  struct Server {
    uint32_t Uid;
    WMailFlags Flag;
    uint32_t Etichette;  // in `etichette`, or kSenzaEtichette
  };
  std::vector<Server> server;
  std::vector<std::vector<std::string>> etichette;
  const std::vector<std::string> nessuna;
  bool conEtichette = false;
  uint64_t cambiatiDopo = piano.CambiatiDopo;
  // The folder as the server described it on opening: empty, nothing is fetched.
  bool vuota = piano.StatoCartella.Esistenti == 0;
  auto leggi = [&] {
    std::vector<Server>().swap(server);
    std::vector<std::vector<std::string>>().swap(etichette);
    conEtichette = false;
    if (vuota) return;
    // Every message up to `ultimo` answers when all are asked for: room for them at once, rather
    // than a doubling array that holds up to twice as much (not more than a million ahead, whatever
    // count the server claims).
    if (cambiatiDopo == 0 && piano.StatoCartella.Esistenti > 0)
      server.reserve(std::min<size_t>({static_cast<size_t>(piano.StatoCartella.Esistenti), ultimo, size_t{1} << 20}));
    client_.StatoMessaggiAsync("1:" + std::to_string(ultimo), st, cambiatiDopo,
                               [&](uint32_t uid, WImapStatoMessaggio&& s) {
                                 auto et = EtichetteServer(s.Etichette, s.EtichetteGmail);
                                 uint32_t dove = kSenzaEtichette;
                                 if (!et.empty()) {
                                   conEtichette = true;
                                   dove = static_cast<uint32_t>(etichette.size());
                                   etichette.push_back(std::move(et));
                                 }
                                 server.push_back(Server{uid, s.Flag, dove});
                               });
    // A UID the server gave twice counts with its last answer.
    const auto prima = [](const Server& a, const Server& b) { return a.Uid < b.Uid; };
    if (!std::is_sorted(server.begin(), server.end(), prima)) std::stable_sort(server.begin(), server.end(), prima);
    size_t n = 0;
    for (size_t i = 0; i < server.size(); ++i) {
      if (i + 1 < server.size() && server[i + 1].Uid == server[i].Uid) continue;
      if (n != i) server[n] = std::move(server[i]);
      ++n;
    }
    server.resize(n);
  };
  auto trova = [&](uint32_t uid) -> const Server* {
    auto it = std::lower_bound(server.begin(), server.end(), uid, [](const Server& s, uint32_t u) { return s.Uid < u; });
    return it != server.end() && it->Uid == uid ? &*it : nullptr;
  };
  leggi();
  if (cambiatiDopo != 0 && conEtichette != piano.EtichettePrima) {
    // Labels are compared only when some server message has one. When the messages left unchanged
    // last had none and a changed one now has some, or the reverse, whether the others' labels
    // would be compared is not known from the changed ones: every message is compared.
    cambiatiDopo = 0;
    leggi();
  }
  // Without the changes since a mod-sequence, a message missing from the answer is gone; with them,
  // an unchanged EXISTS and UIDNEXT say that none is.
  bool rimuovi = cambiatiDopo == 0 && (vuota || !server.empty());

  // The records are read in place; only the changes to make are kept, with what each record held
  // when compared, then made in id order.
  struct Cambio {
    int32_t Id;
    uint32_t Uid;
    WMailFlags FlagPrima;
    std::vector<std::string> EtichettePrima;
    std::optional<WMailFlags> Flag;
    std::optional<std::vector<std::string>> Etichette;
    bool Rimuovi = false;
  };
  std::vector<Cambio> cambi;
  // A copy here above `ultimo` got its UID from a replay (the server's answer to a move), not from
  // a pass. Where the server holds nothing above it (an empty folder, or above the highest UID the
  // search found) its message has gone since, as after a deletion carried to the server once the
  // local deletion had been cut short: it goes here too.
  auto sopraVia = [&](uint32_t uid) {
    if (!std::binary_search(piano.SopraPrima.begin(), piano.SopraPrima.end(), uid)) return false;
    return vuota || (piano.Cercato && uid > piano.UltimoTrovato && uid > piano.Ultimo);
  };
  auto confronta = [&] {
    cambi.clear();
    store_.Tabella().PerOgni(IdDi(store_, piano.Percorso), [&](const WMailRecord& r) {
      if (r.Uid == 0 || sospesi.count(r.Uid)) return;
      if (r.Uid > ultimo) {
        if (sopraVia(r.Uid)) cambi.push_back(Cambio{r.Id, r.Uid, r.Flag, {}, std::nullopt, std::nullopt, true});
        return;
      }
      if (const Server* it = trova(r.Uid)) {
        Cambio c{r.Id, r.Uid, r.Flag, {}, std::nullopt, std::nullopt};
        auto nuovi = static_cast<WMailFlags>((static_cast<uint32_t>(it->Flag) & kFlagServer) |
                                             (static_cast<uint32_t>(r.Flag) & ~kFlagServer));
        if (nuovi != r.Flag) c.Flag = nuovi;
        if (conEtichette) {
          auto et = WMailStore::Etichette(it->Etichette == kSenzaEtichette ? nessuna : etichette[it->Etichette]);
          if (!WMailStore::UgualiEtichette(et, r.Etichette)) c.Etichette = std::move(et);
        }
        if (c.Flag || c.Etichette) {
          c.EtichettePrima = r.Etichette;
          cambi.push_back(std::move(c));
        }
      } else if (rimuovi) {
        cambi.push_back(Cambio{r.Id, r.Uid, r.Flag, {}, std::nullopt, std::nullopt, true});
      }
    });
  };
  confronta();
  if (vuota && std::any_of(cambi.begin(), cambi.end(), [](const Cambio& c) { return c.Rimuovi; })) {
    // An empty folder with copies here: the server's word is checked before they go, since taken
    // wrongly (an opening answer that left the count out, or gave 0) it would remove them for good,
    // the highest UID staying where it is. When the server does list messages, they are compared.
    // (Copies above the highest UID, which a replay gave back, ask the server about those too.)
    bool elencati = ultimo != 0 && !client_.CercaUidAsync("UID 1:" + std::to_string(ultimo), st).empty();
    if (!elencati && std::any_of(cambi.begin(), cambi.end(), [&](const Cambio& c) { return c.Rimuovi && c.Uid > ultimo; }))
      elencati = !client_.CercaUidAsync("UID " + std::to_string(ultimo + 1) + ":*", st).empty();
    if (elencati) {
      VelLog::Info(account_ + ": " + piano.Cartella.Nome +
                   ": il server la dice vuota ma ne elenca i messaggi: confronto completo");
      vuota = false;
      cambiatiDopo = 0;
      leggi();
      rimuovi = !server.empty();
      confronta();
    }
  }
  // The user's changes write the archive first and queue their actions after, on other threads: a
  // record read above may hold a change whose actions are not queued yet. Such a change is either
  // still under way (InCorso, read first) or over, its actions then in the log (read after). Its
  // messages are left as they are; the replay takes the change to the server, and a later pass
  // compares them again. A change that begins after this point finds its record changed below.
  const std::set<int32_t> inCorso = store_.Azioni().InCorso();
  for (uint32_t u : UidInSospeso(piano.Percorso)) sospesi.insert(u);
  int32_t flag = 0, tolti = 0;
  bool lasciati = false;
  for (auto& c : cambi) {
    if (inCorso.count(c.Id) || sospesi.count(c.Uid)) {
      lasciati = true;
      continue;
    }
    if (c.Rimuovi) {
      store_.RimuoviMail(c.Id);
      ++tolti;
      continue;
    }
    if (store_.ImpostaSeInvariato(c.Id, c.FlagPrima, c.EtichettePrima, c.Flag, c.Etichette))
      flag += (c.Flag ? 1 : 0) + (c.Etichette ? 1 : 0);
    else
      lasciati = true;
  }
  {
    std::lock_guard l(*piano.Mutex);
    piano.Esito.Flag += flag;
    piano.Esito.Tolti += tolti;
  }
  const auto& sc = piano.StatoCartella;
  if (sc.HighestModSeq == 0 || sc.Esistenti < 0 || !sospesi.empty() || lasciati) return std::nullopt;
  return Modifiche{sc.UidValidity, sc.UidNext, sc.Esistenti, sc.HighestModSeq, ultimo, conEtichette};
}
