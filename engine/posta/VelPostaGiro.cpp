// Engine family: the synchronisation pass and the parallel download (the contract is in the
// header). The pass: the gate, every enabled account at once, the outbox, the index save
// and the offline actions queued meanwhile; the work of one account up to its download; the
// interruption and the suspension of synchronisation.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <thread>

#include "engine/posta/VelPostaGiro.h"
#include "engine/posta/IVelModificheGiro.h"
#include "engine/posta/IVelViciniGiro.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelLettoreRadice.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WErrore.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

namespace velpostagiro_detail {

bool Annullamento(const std::exception_ptr& e) {
  auto errore = WErrore::Da(e);
  return errore && errore->Tipo() == WTipoErrore::Annullato;
}

}  // namespace velpostagiro_detail

VelPostaGiro::VelPostaGiro(Nucleo nucleo, IVelViciniGiro& vicini, IVelModificheGiro& modifiche)
    : n_(nucleo), vicini_(vicini), modifiche_(modifiche) {}

// ---------------------------------------------------------------------------------------------
// Cancellation sources other threads cancel

void VelSorgenteAnnullamento::Pubblica(std::shared_ptr<std::stop_source> sorgente) {
  std::lock_guard lk(m_);
  sorgente_ = std::move(sorgente);
}

void VelSorgenteAnnullamento::Togli() {
  std::lock_guard lk(m_);
  sorgente_.reset();
}

void VelSorgenteAnnullamento::Annulla() {
  std::shared_ptr<std::stop_source> s;
  {
    std::lock_guard lk(m_);
    s = sorgente_;
  }
  if (s) s->request_stop();
}

bool VelSorgenteAnnullamento::Presente() const {
  std::lock_guard lk(m_);
  return sorgente_ != nullptr;
}

bool VelSorgenteAnnullamento::Richiesto() const {
  std::lock_guard lk(m_);
  return sorgente_ && sorgente_->stop_requested();
}

// ---------------------------------------------------------------------------------------------
// Interruption and suspension

void VelPostaGiro::InterrompiSincronizzazione() {
  n_.AnnullamentoGiro.Annulla();
  vicini_.InterrompiIndicizzazione();
}

std::unique_ptr<VelSospensione> VelPostaGiro::SospendiSincronizzazione(std::stop_token st) {
  n_.AnnullamentoGiro.Annulla();
  n_.SemaforoGiro.Attendi(st);
  WLog::Log("sincronizzazione sospesa");
  return std::make_unique<VelSospensione>(n_.SemaforoGiro, [] { WLog::Log("sincronizzazione ripresa"); });
}

// ---------------------------------------------------------------------------------------------
// The pass

void VelPostaGiro::SincronizzaTuttoAsync(std::stop_token st, bool ancora) {
  if (st.stop_requested()) throw WAnnullato("operazione annullata");
  if (!n_.SemaforoGiro.Prova()) {
    if (ancora)
      n_.AncoraUnGiro.store(1);
    else
      vicini_.Notifica(WTranslate::T("SincronizzazioneGiaInCorso",
                             "Sto già scaricando la posta: aspetta la fine del giro in corso"));
    return;
  }
  // The pass's own source, stopped by the caller's token and by whoever cancels AnnullamentoGiro.
  auto sorgente = std::make_shared<std::stop_source>();
  std::stop_callback collega(st, [sorgente] { sorgente->request_stop(); });
  n_.AnnullamentoGiro.Pubblica(sorgente);
  const std::stop_token token = sorgente->get_token();

  std::exception_ptr fallimento;
  try {
    do {
      n_.AncoraUnGiro.store(0);
      n_.ProgressoGiro.Azzera();
      n_.Avanzamento.Solleva(VelAvanzamento{Testi::Ricevi(), 0, 0});

      // Every enabled account at once, in the list's order; then wait for all of them. Accounts
      // that share one archive root (two accounts of one address, from a list written before they
      // were refused) take their turns one after the other: two passes at once over one local
      // folder would each store the other's messages again.
      // An account of an address whose folder tree an earlier account on another server fills is
      // kept out, and told why (see VelElencoAccount::GemelloAltrove); a tree another mailbox
      // filled before is set aside first (VelLettoreRadice).
      std::vector<std::shared_ptr<const VelAccount>> attivi;
      const auto elenco = vicini_.Account();
      if (VelLettoreRadice::Allinea(n_.Archivio, elenco)) n_.PostaCambiata.Solleva();
      for (auto& a : elenco) {
        if (!a->Attivo) continue;
        if (const auto gemello = VelElencoAccount::GemelloAltrove(elenco, *a)) {
          const std::string testo = VelElencoAccount::TestoGemello(*a, *gemello);
          vicini_.Notifica(a->Indirizzo + ": " + testo);
          vicini_.SegnaProblema(*a, testo);
          continue;
        }
        attivi.push_back(a);
      }
      std::vector<std::exception_ptr> esiti(attivi.size());
      std::vector<std::vector<size_t>> turni;
      {
        std::vector<std::string> radici;
        for (size_t i = 0; i < attivi.size(); ++i) {
          // An account without an address shares nothing (its pass fails on its own).
          const std::string radice =
              attivi[i]->Indirizzo.empty() ? std::string() : WFolderName::ToFs(attivi[i]->Indirizzo);
          const auto it = radice.empty() ? radici.end() : std::find(radici.begin(), radici.end(), radice);
          if (it == radici.end()) {
            radici.push_back(radice);
            turni.push_back({i});
          } else {
            turni[static_cast<size_t>(it - radici.begin())].push_back(i);
          }
        }
      }
      {
        std::vector<std::jthread> fili;
        fili.reserve(turni.size());
        for (const auto& turno : turni)
          fili.emplace_back([this, &attivi, &esiti, token, &turno] {
            for (const size_t i : turno) {
              try {
                SincronizzaAsync(*attivi[i], token);
              } catch (...) {
                esiti[i] = std::current_exception();
              }
            }
          });
      }
      // The first failure in account order that is not a cancellation, else a cancellation.
      std::exception_ptr primo, annullato;
      for (auto& e : esiti) {
        if (!e) continue;
        if (velpostagiro_detail::Annullamento(e)) {
          if (!annullato) annullato = e;
        } else if (!primo) {
          primo = e;
        }
      }
      if (primo) std::rethrow_exception(primo);
      if (annullato) std::rethrow_exception(annullato);

      if (n_.Passi.DimenticaCartelleSpeciali) n_.Passi.DimenticaCartelleSpeciali();
      if (token.stop_requested()) throw WAnnullato("operazione annullata");
      vicini_.InviaInUscitaAsync(token);
      n_.Archivio.Indice().Salva();
    } while (n_.AncoraUnGiro.exchange(0) == 1 && !token.stop_requested());
    if (token.stop_requested()) throw WAnnullato("operazione annullata");
    if (n_.AzioniInAttesa.exchange(0) == 1 && !n_.Archivio.Azioni().Tutte().empty() && n_.Passi.MandaAzioni)
      n_.Passi.MandaAzioni(token);
  } catch (...) {
    fallimento = std::current_exception();
  }
  n_.AnnullamentoGiro.Togli();
  n_.Avanzamento.Solleva(std::nullopt);
  // The user interrupted, or a suspension began: not a failure, and no pass asked for meanwhile
  // starts when the gate is given back.
  const bool interrotto = fallimento && velpostagiro_detail::Annullamento(fallimento) && !st.stop_requested();
  if (interrotto) n_.AncoraUnGiro.store(0);
  n_.SemaforoGiro.Rilascia(!interrotto);
  if (!fallimento) return;
  if (interrotto) {
    vicini_.Notifica(Testi::SincronizzazioneInterrotta());
    return;
  }
  std::rethrow_exception(fallimento);
}

void VelPostaGiro::AvviaSincronizzazione(bool ancora) {
  std::lock_guard lk(giriM_);
  if (giriChiusi_) return;
  // Passes that have ended are let go here, so the list holds only those still running.
  std::erase_if(giri_, [](const std::unique_ptr<VelAttivitaLunga>& g) { return g->Finita(); });
  giri_.push_back(std::make_unique<VelAttivitaLunga>(
      "giro", [this, ancora](std::stop_token st) { SincronizzaTuttoAsync(st, ancora); }));
}

void VelPostaGiro::AvviaInvioAzioni() {
  std::lock_guard lk(giriM_);
  if (giriChiusi_) return;
  std::erase_if(giri_, [](const std::unique_ptr<VelAttivitaLunga>& g) { return g->Finita(); });
  giri_.push_back(
      std::make_unique<VelAttivitaLunga>("modifiche", [this](std::stop_token st) { modifiche_.InviaAzioniAsync(st); }));
}

void VelPostaGiro::FermaGiri() {
  std::vector<std::unique_ptr<VelAttivitaLunga>> giri;
  {
    std::lock_guard lk(giriM_);
    giriChiusi_ = true;
    giri.swap(giri_);
  }
  for (auto& g : giri) g->RichiediArresto();
  giri.clear();  // joins every thread
}

// ---------------------------------------------------------------------------------------------
// One account

void VelPostaGiro::SincronizzaAsync(const VelAccount& account, std::stop_token st) {
  const std::optional<std::string> segreto = n_.Segreti.Leggi(account.ChiaveSegreto());
  if (!segreto) {
    vicini_.Notifica(account.Indirizzo + ": " +
             WTranslate::T("StatoCredenzialiMancanti", "credenziali mancanti, riapri l'account nelle Impostazioni"));
    vicini_.SegnaProblema(account, Testi::CredenzialiMancanti());
    return;
  }
  switch (account.Protocollo) {
    case VelProtocollo::Pop3:
      vicini_.SincronizzaPopAsync(account, *segreto, st);
      return;
    case VelProtocollo::Graph:
      if (n_.Passi.SincronizzaGraph) n_.Passi.SincronizzaGraph(account, *segreto, st);
      return;
    case VelProtocollo::Jmap:
      if (n_.Passi.SincronizzaJmap) n_.Passi.SincronizzaJmap(account, *segreto, st);
      return;
    default:
      break;
  }
  auto client = vicini_.NuovoClient(account);
  struct Chiusura {
    WImapClient& c;
    ~Chiusura() { c.Chiudi(); }
  } chiusura{*client};
  try {
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("StatoConnessione", "connessione..."));
    client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
    vicini_.AutenticaAsync(*client, account, *segreto, st);
    auto sync = NuovaSync(account, *client);
    if (n_.Passi.PortaEtichetteSuGmail) n_.Passi.PortaEtichetteSuGmail(account, *client);
    const int portate = sync->ApplicaAzioniAsync(st);
    vicini_.SegnaScartate(account, sync->CartelleScartate);
    if (portate > 0) WLog::Log(account.Indirizzo + ": " + std::to_string(portate) + " modifiche portate sul server");
    vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("StatoElencoCartelle", "elenco delle cartelle..."));
    std::vector<WImapCartella> daScaricare;
    for (const auto& cartella : client->ElencaAsync(st)) {
      if (Virtuale(cartella)) {
        if (TogliCopiaLocale(account, cartella)) n_.PostaCambiata.Solleva();
      } else if (cartella.Selezionabile()) {
        daScaricare.push_back(cartella);
      }
    }
    {
      // Every folder the server lists has its local twin before any is checked, so that the folder
      // tree shows the account's folders whole from the start of a first pass, INBOX among them,
      // whatever order the server lists them in and however long each check takes.
      bool fatte = false;
      for (const auto& c : daScaricare) {
        try {
          fatte = WImapSync::SegnaCartellaServer(
                      n_.Archivio.PercorsoAssoluto(n_.Archivio.Cartella(account.Indirizzo, c.Livelli())), c) ||
                  fatte;
        } catch (const WArgomentoNonValido&) {
          // A name no state file can hold: the folder's own check meets it again.
        }
      }
      if (fatte) n_.PostaCambiata.Solleva();
    }
    const int32_t limite = client->Gmail() ? n_.ConnessioniGmail.load() : n_.ConnessioniAltri.load();
    ScaricoAccount scarico(*this, account, *segreto, limite, st);
    scarico.EseguiAsync(*client, *sync, daScaricare);
    try {
      client->LogoutAsync(st);
    } catch (const WErrore& e) {
      if (!dynamic_cast<const WImapException*>(&e) && e.Tipo() != WTipoErrore::IO &&
          e.Tipo() != WTipoErrore::TempoScaduto)
        throw;
    }
    const int32_t nuovi = scarico.Nuovi();
    if (nuovi > 0) {
      // The number with the interface culture's digit grouping, as the POP3 accounts write it.
      vicini_.Notifica(account.Indirizzo + ": " + WTranslate::P("MessaggiNuovi", nuovi, "{0} messaggio nuovo", "{0} messaggi nuovi", Testi::N0(nuovi)));
    } else {
      vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("NessunMessaggioNuovo", "nessun messaggio nuovo"));
    }
    vicini_.SegnaProblema(account, std::nullopt);
    n_.PostaCambiata.Solleva();
  } catch (const WErrore& e) {
    if (!vicini_.ErroreDiRete(e)) throw;
    const std::string testo = vicini_.Spiega(e, account);
    vicini_.Notifica(account.Indirizzo + ": " + testo);
    vicini_.SegnaProblema(account, testo);
    const auto [fatti, totale] = n_.ProgressoGiro.TogliAccount(account.Id);
    if (n_.Avanzamento.Numero() > 0) {
      if (fatti < totale && totale > 0)
        n_.Avanzamento.Solleva(VelAvanzamento{account.Indirizzo, fatti, totale});
      else
        n_.Avanzamento.Solleva(VelAvanzamento{Testi::Ricevi(), 0, 0});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Virtual folders

bool VelPostaGiro::Virtuale(const WImapCartella& cartella) {
  for (const auto& a : cartella.Attributi)
    if (WAscii::Uguali(a, "\\All") || WAscii::Uguali(a, "\\Important") || WAscii::Uguali(a, "\\Flagged")) return true;
  return false;
}

bool VelPostaGiro::TogliCopiaLocale(const VelAccount& account, const WImapCartella& cartella) {
  const std::string percorso = n_.Archivio.Cartella(account.Indirizzo, cartella.Livelli());
  const auto record = n_.Archivio.Tabella().IdInCartelle([&](std::string_view c) { return c == percorso; });
  for (int32_t id : record) n_.Archivio.RimuoviMail(id);
  const std::filesystem::path dir = n_.Archivio.PercorsoAssoluto(percorso);
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    bool conSotto = false;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_directory(ec)) {
        conSotto = true;
        break;
      }
    if (!conSotto) std::filesystem::remove_all(dir, ec);
  }
  return !record.empty();
}
