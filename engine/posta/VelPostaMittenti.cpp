// Engine family: sender checks (the contract is in the header).

#include "engine/posta/VelPostaMittenti.h"

#include "engine/posta/IVelViciniMittenti.h"
#include "engine/posta/VelLetturaTesto.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WMailTable.h"
#include "mail/disiscrizione/WMailDisiscrizione.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace velpostamittenti_detail {

// Warns about doubtful senders, notices drafts that mention an attachment they lack, and carries
// out list unsubscription. Sender checks take two steps: SospettiMittente compares the message
// with the known contacts that Noti gathers from the address book, then TestiAvvisi turns the
// suspicions into translated sentences. Disiscrizione only reports the way a message offers, while
// DisiscriviAsync opens the message by id and acts on it, preferring one-click, then mail, then
// the page.
std::string Host(std::string_view url) {
  auto o = WUrl::OrigineDi(url);
  return o ? o->Host : std::string();
}

}  // namespace velpostamittenti_detail

VelPostaMittenti::VelPostaMittenti(WMailStore& archivio, const std::atomic<bool>& avvisi,
                                   const std::atomic<bool>& controlloAllegati, const std::shared_ptr<WHttp>& http,
                                   const Consenti& consenti, IVelViciniMittenti& vicini)
    : archivio_(archivio),
      avvisi_(avvisi),
      controlloAllegati_(controlloAllegati),
      http_(http),
      consenti_(consenti),
      vicini_(vicini) {}

bool VelPostaMittenti::DaUnMioAccount(std::string_view indirizzo) const {
  for (const auto& a : vicini_.Account())
    if (vellettura_testo::UgualiSenzaMaiuscole(a->Indirizzo, indirizzo)) return true;
  return false;
}

// Rebuilds the known contacts only when the address book differs from the one they were built
// from. The book is fetched and the set filled outside notiM_, so two threads may both build one;
// each gets a complete set and the last stored stays cached.
std::shared_ptr<const WMailNoti> VelPostaMittenti::Noti() {
  auto rubrica = vicini_.Rubrica();
  {
    std::lock_guard lk(notiM_);
    // The test on noti_ matters when there is no address book: notiDa_ could already equal it
    // before a set was ever built.
    if (noti_ && notiDa_ == rubrica) return noti_;
  }
  auto noti = std::make_shared<WMailNoti>();
  if (rubrica)
    for (const auto& c : *rubrica)
      if (c.Volte > 1) noti->Aggiungi(c.Nome, c.Email);
  std::lock_guard lk(notiM_);
  noti_ = noti;
  notiDa_ = rubrica;
  return noti;
}

// Gives no suspicions for a message without a sender address or from one of the user's own
// accounts. The avvisi_ switch is not consulted here, only where texts are made.
std::vector<WMailAvvisoMittente> VelPostaMittenti::SospettiMittente(const WMailMessage& messaggio) {
  if (!messaggio.Da || messaggio.Da->Indirizzo.empty() || DaUnMioAccount(messaggio.Da->Indirizzo)) return {};
  return WMailControlli::ControllaMittente(messaggio, *Noti());
}

std::vector<std::string> VelPostaMittenti::AvvisiMittente(const WMailMessage& messaggio) {
  // Tested before the suspicions are computed, to spare that work; TestiAvvisi tests it again
  // because it can be given suspicions directly.
  if (!avvisi_.load()) return {};
  return TestiAvvisi(messaggio, SospettiMittente(messaggio));
}

// Keeps the order of the suspicions, one sentence for each reason handled below. What Dettaglio
// holds depends on the reason: the address shown in the name, a contact's usual address, or the
// familiar domain.
std::vector<std::string> VelPostaMittenti::TestiAvvisi(const WMailMessage& messaggio,
                                               const std::vector<WMailAvvisoMittente>& sospetti) {
  std::vector<std::string> testi;
  if (!avvisi_.load() || !messaggio.Da) return testi;
  const std::string& indirizzo = messaggio.Da->Indirizzo;
  for (const auto& a : sospetti) {
    switch (a.Motivo) {
      case WMailSospetto::AutenticazioneFallita:
        testi.push_back(Testi::F(WTranslate::T("MittenteNonVerificato",
                                               "Il server che ha ricevuto la mail non ha potuto verificare il "
                                               "mittente ({0}): potrebbe non venire davvero da {1}."),
                                 a.Dettaglio, WMailControlli::Dominio(indirizzo)));
        break;
      case WMailSospetto::NomeConAltroIndirizzo:
        testi.push_back(Testi::F(WTranslate::T("MittenteNomeConIndirizzo",
                                               "Il nome del mittente mostra l'indirizzo {0}, ma la mail viene da {1}."),
                                 a.Dettaglio, indirizzo));
        break;
      case WMailSospetto::NomeDiUnContatto:
        testi.push_back(Testi::F(WTranslate::T("MittenteNomeDiUnContatto",
                                               "Il nome è quello di un tuo contatto, che però di solito scrive da {0}."),
                                 a.Dettaglio));
        break;
      // The arguments are swapped compared with the cases above: the sender's domain fills {0} and
      // Dettaglio fills {1}.
      case WMailSospetto::DominioSimile:
        testi.push_back(Testi::F(WTranslate::T("MittenteDominioSimile",
                                               "Il dominio {0} somiglia molto a {1}, che conosci: controlla bene prima "
                                               "di rispondere, aprire link o allegati."),
                                 WMailControlli::Dominio(indirizzo), a.Dettaglio));
        break;
    }
  }
  return testi;
}

std::optional<std::string> VelPostaMittenti::AllegatoDimenticato(const VelBozza& bozza) const {
  if (!controlloAllegati_.load()) return std::nullopt;
  // One attachment of either kind is enough to skip the text check.
  if (!bozza.FileAllegati.empty() || !bozza.AllegatiDaMessaggio.empty()) return std::nullopt;
  return WMailControlli::CitaAllegato(bozza.Testo);
}

// The second value changes with the mode: a host for one-click, an address for mail, the whole
// link for the page. The order of the tests must match DisiscriviAsync, or the user would be
// offered one way and get another.
std::optional<VelDisiscrizione> VelPostaMittenti::Disiscrizione(const WMailMessage& messaggio) {
  if (!messaggio.Radice) return std::nullopt;
  const auto d = WMailDisiscrizione::Da(messaggio.Radice->Intestazioni);
  if (!d) return std::nullopt;
  if (d->PostUnClic && d->Collegamento)
    return VelDisiscrizione{VelModoDisiscrizione::UnClic, velpostamittenti_detail::Host(*d->Collegamento)};
  if (d->Indirizzo) return VelDisiscrizione{VelModoDisiscrizione::Mail, *d->Indirizzo};
  if (d->Collegamento) return VelDisiscrizione{VelModoDisiscrizione::Pagina, *d->Collegamento};
  return std::nullopt;
}

VelEsitoDisiscrizione VelPostaMittenti::DisiscriviAsync(int32_t id, std::stop_token st) {
  // Looked up first so an unknown id throws before the message is opened; the record's folder
  // later helps choose the sending account.
  const auto record = archivio_.Tabella().Trova(id);
  if (!record) throw WNonTrovato("mail " + std::to_string(id));
  const WMailMessage messaggio = vicini_.Apri(id);
  std::optional<WMailDisiscrizione> d;
  if (messaggio.Radice) d = WMailDisiscrizione::Da(messaggio.Radice->Intestazioni);
  const VelEsitoDisiscrizione nonPrevista{
      false, WTranslate::T("DisiscrizioneNonPrevista", "Questa mail non dice come togliersi dalla lista."),
      std::nullopt};
  if (!d) return nonPrevista;
  if (d->PostUnClic && d->Collegamento) {
    const std::string host = velpostamittenti_detail::Host(*d->Collegamento);
    // Three states: accepted, refused, or empty when the request threw. Empty counts as not
    // accepted below.
    std::optional<bool> accettata;
    try {
      std::shared_ptr<WHttp> http = http_;
      // Without a supplied client, one with a 30-second limit is made for this call alone.
      if (!http) {
        WHttp::Opzioni o;
        o.UserAgent = "Velastro/" + VelInfo::Versione();
        o.TempoRichiesta = std::chrono::seconds(30);
        http = std::make_shared<WHttp>(o);
      }
      accettata = d->UnClicAsync(*http, st, consenti_);
      WLog::Log("disiscrizione One-Click da " + host + ": " + (*accettata ? "accettata" : "rifiutata"));
    } catch (const WErrore& e) {
      const auto t = e.Tipo();
      // These kinds end only the one-click attempt, leaving the other ways to be tried; any other
      // error reaches the caller.
      if (t != WTipoErrore::Http && t != WTipoErrore::TempoScaduto && t != WTipoErrore::Annullato &&
          t != WTipoErrore::IO && t != WTipoErrore::Rete)
        throw;
      WLog::Log(std::string("disiscrizione One-Click non riuscita: ") + e.NomeTipo());
    }
    if (accettata.value_or(false))
      return {true,
              Testi::F(WTranslate::T("DisiscrizioneFatta", "Fatto: {0} ha ricevuto la richiesta di disiscrizione."),
                       host),
              std::nullopt};
    // With no address to write to, the link is handed back for the user to open. With one, control
    // falls through to the mail below.
    if (!d->Indirizzo)
      return {false,
              WTranslate::T("DisiscrizioneNonRiuscita",
                            "Il mittente non ha accettato la richiesta automatica: puoi farlo dalla sua pagina."),
              *d->Collegamento};
  }
  if (d->Indirizzo) {
    VelBozza bozza;
    // When no account is found, AccountId keeps its default and the choice is left to
    // InviaDisiscrizione.
    if (auto account = vicini_.AccountDelMessaggio(record->Cartella, messaggio)) bozza.AccountId = account->Id;
    bozza.A = *d->Indirizzo;
    bozza.Oggetto = d->Oggetto.empty() ? "unsubscribe" : d->Oggetto;
    bozza.Testo = d->Corpo.empty() ? "unsubscribe" : d->Corpo;
    // A returned value is the refusal's text, shown as it is; an empty one means the mail was
    // accepted for sending.
    if (auto rifiuto = vicini_.InviaDisiscrizione(bozza, st)) return {false, *rifiuto, std::nullopt};
    return {true,
            Testi::F(WTranslate::T("DisiscrizioneMandata", "Richiesta di disiscrizione mandata a {0}."), *d->Indirizzo),
            std::nullopt};
  }
  // Reached when there is a link but neither one-click nor an address. Nothing is contacted: true
  // comes with the link, and the user still has to finish on that page.
  if (d->Collegamento)
    return {true, WTranslate::T("DisiscrizionePagina", "Il mittente chiede di togliersi dalla sua pagina."),
            *d->Collegamento};
  return nonPrevista;
}
