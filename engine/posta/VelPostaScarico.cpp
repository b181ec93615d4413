// Engine family: the synchronisation pass and the parallel download (the contract is in the
// header). The download of one IMAP account's folders over several connections: one shared queue of work
// items (folder checks, batches, conclusions) taken by the pass's connection and the extra ones
// opened while the queue needs them.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/posta/VelPostaGiro.h"
#include "engine/posta/IVelViciniGiro.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/imap/WImapTettoByte.h"
#include "mail/sync/imap/WImapSync.h"

namespace velpostascarico_detail {

// Lotti stands for every batch of a plan from Prossimo on, in the plan's order: a large folder's
// batches wait as one item, their UIDs held once and compactly by the plan, and each becomes a Lotto
// item of its own only when a connection takes it.
enum class TipoCompito { Controllo, Lotto, Lotti, Conclusione };

struct Compito {
  TipoCompito Tipo = TipoCompito::Controllo;
  WImapCartella Cartella;                       // folder check
  std::shared_ptr<WImapPianoCartella> Piano;    // batch, batches and conclusion
  std::vector<uint32_t> Lotto;                  // batch: the UIDs still to download
  size_t Prossimo = 0;                          // batches: the plan's next batch
  int32_t Tentativi = 0;                        // attempts that failed on a broken connection, since a skip
  bool UnoPerUno = false;                       // batch: the server refused it whole once
};

// The work an item stands for: its batches still waiting, or 1.
size_t Voci(const Compito& c) { return c.Tipo == TipoCompito::Lotti ? c.Piano->Lotti.size() - c.Prossimo : 1; }

bool ConLotti(const Compito& c) { return c.Tipo == TipoCompito::Lotto || c.Tipo == TipoCompito::Lotti; }

// Takes the next batch out of a batches item; true when that was its last one.
bool Stacca(Compito& lotti, Compito& lotto) {
  lotto.Tipo = TipoCompito::Lotto;
  lotto.Piano = lotti.Piano;
  lotto.Lotto = lotti.Piano->Lotti[lotti.Prossimo++];
  return lotti.Prossimo >= lotti.Piano->Lotti.size();
}

// A server's refusal of a command on a connection that stays usable (NO or BAD), as opposed to a
// broken connection: the client closes itself on every transport or protocol failure.
bool Rifiuto(const WErrore& e, const WImapClient& client) {
  const auto* imap = dynamic_cast<const WImapException*>(&e);
  return imap && imap->Risposta().has_value() && client.Connesso();
}

// The server ended the session (BYE) in answer to a command.
bool Congedo(const WErrore& e) {
  const auto* imap = dynamic_cast<const WImapException*>(&e);
  if (!imap || !imap->Risposta()) return false;
  const std::string& r = *imap->Risposta();
  return r.starts_with("* BYE") || r.starts_with("BYE");
}

// An answer beyond what the client takes (a message announced larger than any it stores, say): the
// connection is gone, and the message would meet the same on any other one.
bool Oltre(const WErrore& e) { return dynamic_cast<const WImapOltreIlLimite*>(&e) != nullptr; }

constexpr auto kAttesaLavoro = std::chrono::milliseconds(200);

}  // namespace velpostascarico_detail

struct VelPostaGiro::ScaricoAccount::Stato {
  using Compito = velpostascarico_detail::Compito;

  VelPostaGiro& Giro;
  VelAccount Account;
  std::string Segreto;
  int32_t Massimo;
  std::stop_token Token;

  std::mutex Blocco;
  std::condition_variable_any Cambiato;  // the queue or InCorso changed
  uint64_t Versione = 0;                 // grows with every such change
  std::deque<Compito> Coda;
  std::map<const WImapPianoCartella*, int32_t> LottiRestanti;
  // UIDs a server refused, by plan: the folder concludes below the lowest of them.
  std::map<const WImapPianoCartella*, std::set<uint32_t>> Saltati;
  std::deque<std::thread> Attivita;
  std::vector<std::exception_ptr> Fallimenti;  // of workers that ended with a failure
  std::exception_ptr Errore;                    // the last network failure
  int32_t Connessioni = 0;
  int32_t InCorso = 0;
  int32_t Abbandonati = 0;
  int32_t Nuovi = 0;
  bool Basta = false;
  bool Fermo = false;  // a worker failed for good: nobody takes further items

  std::mutex ClientExtraM;
  std::vector<std::unique_ptr<WImapClient>> ClientExtra;

  // The message bytes every connection's batches hold between network and store, and how many
  // batches they hold at once.
  WImapTettoByte Tetto;
  // The batches held at once across the account's connections: one on each, and one more fetched
  // ahead by whichever connection is ready for it first. Any connection may fetch ahead (a server
  // answers several FETCHes at once faster than one after the other), but all of them holding two
  // would double the bytes the download holds.
  static int32_t LottiInVolo(int32_t massimo) { return massimo + 1; }
  // The bytes of one batch: two on each connection fit under the ceiling (at most the sync's own
  // bound; a batch always holds one message at least).
  int64_t ByteLotto() const {
    return std::clamp<int64_t>(Tetto.Massimo() / (2 * Massimo), 1, WImapSync::LottoMassimoByte);
  }
  // The messages of one batch: the batches held at once hold together about what one connection's
  // two do, however many connections share the download (each body in flight is held whole, and
  // parsed and keyed beside it while stored), but never fewer than half the full count: each batch
  // pays a synced save and a FETCH of its own, and batches of 20 made a four-connection pass take
  // about 1.6 times as long.
  size_t MessaggiLotto() const {
    const size_t pari = 2 * WImapSync::LottoMassimoMessaggi / static_cast<size_t>(LottiInVolo(Massimo));
    return std::max<size_t>(pari, WImapSync::LottoMassimoMessaggi / 2);
  }

  Stato(VelPostaGiro& giro, const VelAccount& account, std::string segreto, int32_t massimo, std::stop_token st)
      : Giro(giro), Account(account), Segreto(std::move(segreto)), Massimo(massimo < 2 ? 1 : massimo),
        Token(std::move(st)), Tetto(giro.n_.ByteInScarico.load(), LottiInVolo(Massimo)) {}

  // What a stored batch freed (its bytes, their parse, the keys made beside them) goes back to the
  // system at once: the download's threads share a few malloc arenas, where free() keeps every page
  // but those at the top of a heap, so each arena would stay as large as the largest moment of any
  // batch it served, and the pass's memory would be the sum of those. One connection at a time
  // hands it back; the others go on meanwhile.
  std::atomic<bool> Restituendo{false};
  void RestituisciMemoria() {
    if (Restituendo.exchange(true)) return;
    malloc_trim(0);
    Restituendo = false;
  }

  // Caller holds Blocco.
  void Segnala() {
    ++Versione;
    Cambiato.notify_all();
  }

  // Caller holds Blocco.
  void Avvia(std::function<void()> lavoro) {
    Attivita.emplace_back([this, lavoro = std::move(lavoro)] {
      try {
        lavoro();
      } catch (...) {
        std::lock_guard lk(Blocco);
        Fallimenti.push_back(std::current_exception());
        Fermo = true;
        Segnala();
      }
    });
  }

  void Rinforza() {
    std::lock_guard lk(Blocco);
    if (Basta || Fermo) return;
    const bool conLotti = std::any_of(Coda.begin(), Coda.end(), velpostascarico_detail::ConLotti);
    const int32_t limite = conLotti ? Massimo : std::min(Massimo, 3);
    size_t voci = 0;
    for (const auto& c : Coda) voci += velpostascarico_detail::Voci(c);
    while (Connessioni < limite && static_cast<size_t>(Connessioni) < voci) {
      ++Connessioni;
      Avvia([this] { ConnessioneInPiuAsync(); });
    }
  }

  void ConnessioneInPiuAsync() {
    WImapClient* client;
    {
      auto c = Giro.vicini_.NuovoClient(Account);
      client = c.get();
      std::lock_guard lk(ClientExtraM);
      ClientExtra.push_back(std::move(c));
    }
    try {
      client->ConnettiAsync(Account.ServerImap, Account.PortaImap, Account.Sicurezza, Token);
      Giro.vicini_.AutenticaAsync(*client, Account, Segreto, Token);
    } catch (const WErrore& e) {
      if (!Rete(e)) throw;
      WLog::Log(Account.Indirizzo + ": connessione in piu' non riuscita (" + e.NomeTipo() + "), si continua con meno");
      std::lock_guard lk(Blocco);
      Basta = true;
      --Connessioni;
      Segnala();
      return;
    }
    auto sync = Giro.NuovaSync(Account, *client);
    LavoraAsync(*client, *sync);
    try {
      client->LogoutAsync(Token);
    } catch (const WErrore& e) {
      if (!Rete(e)) throw;
    }
  }

  // Every connection fetches its next batch of the same folder while it stores one, when the
  // batches the download holds at once leave room for it (LottiInVolo): whichever connection is
  // ready first uses the room, and none holds more than two batches.
  void LavoraAsync(WImapClient& client, WImapSync& sync) {
    // The batch this connection took to download while it stores the one before; whatever way the
    // worker ends, a batch it still holds goes back to the queue.
    std::optional<Compito> seguente;
    sync.Tetto = &Tetto;
    sync.LottoByte = ByteLotto();
    sync.LottoMessaggi = MessaggiLotto();
    struct Restituzione {
      Stato& s;
      WImapSync& sync;
      std::optional<Compito>& seguente;
      ~Restituzione() {
        // The sync may outlive the download (the pass's own connection): it leaves the ceiling.
        sync.FermaAnticipo();
        sync.Tetto = nullptr;
        sync.LottoByte = WImapSync::LottoMassimoByte;
        sync.LottoMessaggi = WImapSync::LottoMassimoMessaggi;
        if (!seguente) return;
        std::lock_guard lk(s.Blocco);
        s.Coda.push_front(std::move(*seguente));
        seguente.reset();
        --s.InCorso;
        s.Segnala();
      }
    } restituzione{*this, sync, seguente};
    for (;;) {
      if (Token.stop_requested()) throw WAnnullato("operazione annullata");
      std::optional<Compito> compito;
      if (seguente)
        compito.swap(seguente);
      else
        compito = ProssimoAsync();
      if (!compito) return;
      try {
        EseguiLavoroAsync(client, sync, *compito, seguente);
      } catch (const WErrore& e) {
        if (!Rete(e)) {
          std::lock_guard lk(Blocco);
          --InCorso;
          Segnala();
          throw;
        }
        WLog::Log(Account.Indirizzo + ": connessione caduta (" + e.NomeTipo() + "), il suo lavoro passa alle altre");
        {
          std::lock_guard lk(Blocco);
          if (++compito->Tentativi < 3)
            Coda.push_front(std::move(*compito));
          else
            ++Abbandonati;
          --InCorso;
          Errore = std::current_exception();
          --Connessioni;
          Segnala();
        }
        // Given up over an answer too large for the client, on a sound connection: another one takes
        // its place (the batch goes on one message at a time, past the one too large).
        if (velpostascarico_detail::Oltre(e)) Rinforza();
        return;
      } catch (...) {
        std::lock_guard lk(Blocco);
        --InCorso;
        Segnala();
        throw;
      }
      {
        std::lock_guard lk(Blocco);
        --InCorso;
        Segnala();
      }
      Rinforza();
    }
  }

  std::optional<Compito> ProssimoAsync() {
    using velpostascarico_detail::TipoCompito;
    std::unique_lock lk(Blocco);
    for (;;) {
      if (Fermo) return std::nullopt;
      auto scelto = std::find_if(Coda.begin(), Coda.end(), [](const Compito& c) { return c.Tipo == TipoCompito::Controllo; });
      if (scelto == Coda.end())
        scelto = std::find_if(Coda.begin(), Coda.end(), [](const Compito& c) { return c.Tipo == TipoCompito::Conclusione; });
      if (scelto == Coda.end()) scelto = Coda.begin();
      if (scelto != Coda.end()) return Togli(scelto);
      if (InCorso == 0) return std::nullopt;
      // Running items may still add batches: wait for a change (at most the polling period).
      const uint64_t versione = Versione;
      Cambiato.wait_for(lk, Token, velpostascarico_detail::kAttesaLavoro, [&] { return Versione != versione; });
      if (Token.stop_requested()) throw WAnnullato("operazione annullata");
    }
  }

  // The item at `it` taken out of the queue and counted as running: a folder's batches give their
  // next batch, and leave the queue with their last (under Blocco).
  Compito Togli(std::deque<Compito>::iterator it) {
    Compito c;
    if (it->Tipo != velpostascarico_detail::TipoCompito::Lotti) {
      c = std::move(*it);
      Coda.erase(it);
    } else if (velpostascarico_detail::Stacca(*it, c)) {
      Coda.erase(it);
    }
    ++InCorso;
    return c;
  }

  // The next batch of the same plan in the queue, taken out of it (counted as running), when
  // `compito` is a batch downloaded whole.
  std::optional<Compito> PrendiSeguente(const Compito& compito) {
    using velpostascarico_detail::TipoCompito;
    if (compito.UnoPerUno) return std::nullopt;
    std::lock_guard lk(Blocco);
    auto it = std::find_if(Coda.begin(), Coda.end(), [&](const Compito& c) {
      return c.Piano == compito.Piano &&
             ((c.Tipo == TipoCompito::Lotto && !c.UnoPerUno && !c.Lotto.empty()) || c.Tipo == TipoCompito::Lotti);
    });
    if (it == Coda.end()) return std::nullopt;
    return Togli(it);
  }

  void EseguiLavoroAsync(WImapClient& client, WImapSync& sync, Compito& compito, std::optional<Compito>& seguente) {
    using velpostascarico_detail::TipoCompito;
    switch (compito.Tipo) {
      case TipoCompito::Controllo: {
        Giro.vicini_.Notifica(Account.Indirizzo + ": " +
                       WTranslate::Formatta(WTranslate::T("StatoControlloCartella",
                                                          "{0}: controllo dei messaggi sul server..."),
                                            compito.Cartella.Nome));
        auto piano = std::make_shared<WImapPianoCartella>(sync.PreparaCartellaAsync(compito.Cartella, Token));
        if (piano->Lotti.empty()) {
          ConcludiAsync(sync, piano);
          return;
        }
        std::lock_guard lk(Blocco);
        LottiRestanti[piano.get()] = static_cast<int32_t>(piano->Lotti.size());
        // The plan's batches wait as one item: their UIDs are the plan's, and each batch's list is
        // made only when a connection takes it.
        Compito c;
        c.Tipo = TipoCompito::Lotti;
        c.Piano = piano;
        Coda.push_back(std::move(c));
        Segnala();
        return;
      }
      case TipoCompito::Lotto: {
        seguente = PrendiSeguente(compito);
        ScaricaLotto(client, sync, compito, seguente ? seguente->Lotto : std::vector<uint32_t>{});
        bool ultimo;
        {
          std::lock_guard lk(Blocco);
          auto it = LottiRestanti.find(compito.Piano.get());
          ultimo = it == LottiRestanti.end() || it->second <= 1;
          if (it != LottiRestanti.end()) {
            if (ultimo)
              LottiRestanti.erase(it);
            else
              --it->second;
          }
        }
        if (!ultimo) return;
        try {
          ConcludiAsync(sync, compito.Piano);
        } catch (const WErrore& e) {
          // The batch is in: a retry on another connection only concludes the folder.
          if (Rete(e)) {
            compito.Tipo = TipoCompito::Conclusione;
            compito.Lotto.clear();
          }
          throw;
        }
        return;
      }
      case TipoCompito::Conclusione:
        ConcludiAsync(sync, compito.Piano);
        return;
      case TipoCompito::Lotti:
        // Never taken whole: a connection takes one batch of it at a time. Were one taken, its
        // batches would stay owed and the download end as not finished.
        return;
    }
  }

  // Downloads the batch (and begins downloading `prossimo` while it stores it); once the server has
  // refused it (NO or BAD on a connection that stays up, or BYE), one message at a time, skipping
  // (with a log line) each message it refuses. Stored UIDs leave the item, so a retry after a broken
  // connection never stores a message twice.
  void ScaricaLotto(WImapClient& client, WImapSync& sync, Compito& compito, const std::vector<uint32_t>& prossimo) {
    auto& piano = *compito.Piano;
    // The first message of the item, left out with a log line; asked for again on the next pass.
    auto salta = [&](const WErrore& e, bool oltre) {
      const uint32_t uid = compito.Lotto.front();
      const auto* imap = dynamic_cast<const WImapException*>(&e);
      WLog::Log(Account.Indirizzo + ": " + piano.Cartella.Nome + ": messaggio uid " + std::to_string(uid) +
                (oltre ? " non preso (" : " rifiutato dal server (") +
                (imap ? imap->Risposta().value_or(e.Messaggio()) : e.Messaggio()) +
                "), saltato: si riprova al prossimo giro");
      {
        std::lock_guard lk(Blocco);
        Saltati[&piano].insert(uid);
      }
      {
        std::lock_guard l(*piano.Mutex);
        ++piano.Scaricati;
      }
      compito.Lotto.erase(compito.Lotto.begin());
      // Progress: the failures that count towards giving the item up start again from here, so
      // that several such messages in one batch do not leave the messages after them behind.
      compito.Tentativi = 0;
    };
    if (!compito.UnoPerUno) {
      try {
        sync.ScaricaLottoAsync(piano, compito.Lotto, Token, prossimo);
        compito.Lotto.clear();
        RestituisciMemoria();
        return;
      } catch (const WErrore& e) {
        const bool oltre = velpostascarico_detail::Oltre(e);
        const bool congedo = velpostascarico_detail::Congedo(e) || oltre;
        if (!congedo && !velpostascarico_detail::Rifiuto(e, client)) throw;
        compito.UnoPerUno = true;
        // A batch of one message too large for the client: that message is the one.
        if (oltre && compito.Lotto.size() == 1) salta(e, true);
        if (congedo) throw;  // the connection is gone: another one goes message by message
      }
    }
    while (!compito.Lotto.empty()) {
      try {
        sync.ScaricaLottoAsync(piano, {compito.Lotto.front()}, Token);
      } catch (const WErrore& e) {
        // Some servers close the connection when a message they could not read is asked for
        // again: that message is the one refused, and the rest of the batch goes to the others.
        // A message beyond what the client takes is skipped the same way (on a connection now gone).
        const bool oltre = velpostascarico_detail::Oltre(e);
        const bool congedo = velpostascarico_detail::Congedo(e) || oltre;
        if (!congedo && !velpostascarico_detail::Rifiuto(e, client)) throw;
        salta(e, oltre);
        if (congedo) throw;
        continue;
      }
      compito.Lotto.erase(compito.Lotto.begin());
    }
    RestituisciMemoria();
  }

  void ConcludiAsync(WImapSync& sync, const std::shared_ptr<WImapPianoCartella>& piano) {
    {
      // A refused message stays above the folder's highest stored UID, so the next pass asks for
      // it again (the ones stored above it are known locally and not fetched twice). A late one,
      // already below it, is asked for again anyway and holds nothing back.
      std::lock_guard lk(Blocco);
      auto it = Saltati.find(piano.get());
      if (it != Saltati.end()) {
        std::lock_guard l(*piano->Mutex);
        for (uint32_t u : it->second) {
          if (piano->Tardivi.count(u)) continue;
          const uint32_t sotto = u - 1;
          if (piano->UltimoNuovo > sotto) piano->UltimoNuovo = std::max(sotto, piano->Ultimo);
          break;
        }
      }
    }
    WImapEsitoSync esito = sync.ConcludiCartellaAsync(*piano, Token);
    {
      std::lock_guard lk(Blocco);
      Nuovi += esito.Nuovi;
    }
    if (esito.Cambiamenti()) Giro.n_.PostaCambiata.Solleva();
    if (esito.Flag > 0 || esito.Tolti > 0 || esito.Mancanti > 0) WLog::Log(Account.Indirizzo + ": " + esito.ToString());
  }

  // Waits for every worker, those added meanwhile included.
  void AttendiTutti() {
    size_t i = 0;
    for (;;) {
      std::thread* t;
      {
        std::lock_guard lk(Blocco);
        if (i >= Attivita.size()) return;
        t = &Attivita[i++];
      }
      if (t->joinable()) t->join();
    }
  }

  void ChiudiExtra() {
    std::lock_guard lk(ClientExtraM);
    for (auto& c : ClientExtra) c->Chiudi();
  }
};

VelPostaGiro::ScaricoAccount::ScaricoAccount(VelPostaGiro& giro, const VelAccount& account, std::string segreto,
                                         int32_t massimo, std::stop_token st)
    : s_(std::make_unique<Stato>(giro, account, std::move(segreto), massimo, std::move(st))) {}

VelPostaGiro::ScaricoAccount::~ScaricoAccount() {
  // Never leave a worker running over a destroyed state (EseguiAsync normally joined them all).
  s_->ChiudiExtra();
  s_->AttendiTutti();
  s_.reset();
  // The batches, the connections' buffers and the plans were freed in the arenas of the threads
  // that used them, where free() leaves every page but those at the top of a heap resident: a
  // window left open would keep them, unused, until the next pass (2-4 MiB at 20,000 messages).
  // The whole free pages go back to the system.
  malloc_trim(0);
}

bool VelPostaGiro::ScaricoAccount::Rete(const WErrore& errore) {
  if (dynamic_cast<const WImapException*>(&errore) || dynamic_cast<const WOAuth2Exception*>(&errore)) return true;
  switch (errore.Tipo()) {
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::IO:
    case WTipoErrore::Rete:  // sockets and refused certificates
      return true;
    default:
      return false;
  }
}

void VelPostaGiro::ScaricoAccount::EseguiAsync(WImapClient& client, WImapSync& sync,
                                           const std::vector<WImapCartella>& cartelle) {
  Stato& s = *s_;
  {
    std::lock_guard lk(s.Blocco);
    for (const auto& c : cartelle) {
      Stato::Compito compito;
      compito.Cartella = c;
      s.Coda.push_back(std::move(compito));
    }
    s.Connessioni = 1;
    s.Avvia([&s, &client, &sync] { s.LavoraAsync(client, sync); });
  }
  s.Rinforza();
  s.AttendiTutti();
  s.ChiudiExtra();
  if (s.Tetto.Picco() > 0)
    WLog::Log(s.Account.Indirizzo + ": al massimo " + std::to_string(s.Tetto.Picco()) +
              " byte scaricati in attesa di essere salvati (tetto " + std::to_string(s.Tetto.Massimo()) + "); al massimo " +
              std::to_string(s.Tetto.PiccoQuote()) + " lotti insieme (tetto " + std::to_string(s.Tetto.MassimoLotti()) + ")");
  std::lock_guard lk(s.Blocco);
  if (!s.Fallimenti.empty()) std::rethrow_exception(s.Fallimenti.front());
  if (s.Token.stop_requested()) throw WAnnullato("operazione annullata");
  if (!s.Coda.empty() || !s.LottiRestanti.empty() || s.Abbandonati > 0) {
    if (s.Errore) std::rethrow_exception(s.Errore);
    throw WErroreIO("scaricamento non finito");
  }
}

int32_t VelPostaGiro::ScaricoAccount::Nuovi() const {
  std::lock_guard lk(s_->Blocco);
  return s_->Nuovi;
}
