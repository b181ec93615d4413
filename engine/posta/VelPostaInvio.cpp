// Engine family: sending and the outbox (the contract is in the header). This file: the door
// itself, delivery, the Sent copy and the marks.
//
// Once a server has taken a message (the reply after DATA, or a submission the JMAP or Graph server
// accepted) the message counts as delivered whatever happens afterwards: the Sent copy, the marks
// and the QUIT are best effort and only logged, so that nothing after the acceptance can make the
// message go out a second time.

#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPostaInvio.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/VelFormatoData.h"

#include "engine/posta/IVelViciniInvio.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/model/WMailComposer.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/imap/WImapException.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "net/conn/WConnessione.h"
#include "net/oauth2/WOAuth2.h"

namespace velpostainvio_detail {

std::span<const uint8_t> Byte(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace velpostainvio_detail

namespace vpi = velpostainvio_detail;

VelPostaInvio::VelPostaInvio(Nucleo nucleo, IVelViciniInvio& vicini) : n_(nucleo), vicini_(vicini) {}

bool VelPostaInvio::ErroreDiRete(const WErrore& e, std::stop_token st) {
  if (const auto* s = dynamic_cast<const WSmtpException*>(&e)) return !s->Permanente();
  // A JMAP or Graph server that answered has refused: that is not an unreachable server.
  if (dynamic_cast<const WJmapException*>(&e) || dynamic_cast<const WGraphException*>(&e)) return false;
  return dynamic_cast<const WErroreCertificato*>(&e) || vicini_.ErroreRemoto(e, st);
}

// ---------------------------------------------------------------------------------------------
// Folders of an account

std::string VelPostaInvio::RadiceDi(const VelAccount& account) { return n_.Archivio.Cartella(account.Indirizzo); }

std::optional<std::string> VelPostaInvio::CartellaSpecialeAccount(const VelAccount& account, const std::string& uso) {
  const std::string radice = RadiceDi(account);
  // A folder the server marked with that use comes before a guess by name (unless the user chose).
  if (!account.CartelleSpeciali.Trova(uso)) {
    std::error_code ec;
    std::vector<std::string> nomi;
    const auto dir = n_.Archivio.PercorsoAssoluto(radice);
    for (std::filesystem::directory_iterator it(dir, ec), fine; !ec && it != fine; it.increment(ec))
      if (it->is_directory(ec)) nomi.push_back(it->path().filename().string());
    std::sort(nomi.begin(), nomi.end());
    for (const auto& n : nomi) {
      if (n.starts_with(".")) continue;
      const auto info = WImapSync::InfoCartella(dir / n);
      if (info.Uso && WAscii::Uguali(*info.Uso, uso)) return radice + "/" + n;
    }
  }
  return vicini_.CartellaSpecialeDi(radice, uso);
}

WMailRecord VelPostaInvio::SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                                      uint32_t uid, WMailFlags flag) {
  std::vector<std::string> livelli;
  std::filesystem::path dir = n_.Archivio.Radice();
  size_t inizio = 0;
  bool primo = true;
  while (inizio <= cartella.size()) {
    size_t fine = cartella.find('/', inizio);
    if (fine == std::string::npos) fine = cartella.size();
    const std::string pezzo = cartella.substr(inizio, fine - inizio);
    dir /= pezzo;
    if (!primo) {
      auto originale = WFolderName::LeggiOriginale(dir);
      livelli.push_back(originale && !originale->empty() ? *originale : WFolderName::FromFs(pezzo));
    }
    primo = false;
    inizio = fine + 1;
  }
  return n_.Archivio.SalvaCopiaConUid(account.Indirizzo, livelli, dati, uid, flag, true);
}

uint32_t VelPostaInvio::AggiungiImap(const VelAccount& account, const std::string& segreto, const std::string& cartella,
                                const std::string& dati, WMailFlags flag, std::stop_token st) {
  auto client = vicini_.NuovoClient(account);
  struct Chiusura {
    WImapClient& c;
    ~Chiusura() { c.Chiudi(); }
  } chiusura{*client};
  client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
  vicini_.AutenticaAsync(*client, account, segreto, st);
  const uint32_t uid = client->AggiungiMessaggioAsync(cartella, vpi::Byte(dati), flag, st);
  try {
    client->LogoutAsync(st);
  } catch (const WErrore&) {
    // The message is stored; a failed goodbye changes nothing.
  }
  return uid;
}

// ---------------------------------------------------------------------------------------------
// Delivery

void VelPostaInvio::ConsegnaAsync(const VelAccount& account, const std::string& segreto, const VelInUscita& voce,
                             const std::string& dati, std::stop_token st, const std::function<void()>& primaDellInvio) {
  if (account.Protocollo == VelProtocollo::Jmap) {
    vicini_.SpedisciJmapAsync(account, segreto, voce.Mittente, voce.Destinatari, dati, st, primaDellInvio);
    return;
  }
  if (account.Protocollo == VelProtocollo::Graph) {
    vicini_.SpedisciGraphAsync(account, segreto, dati, st, primaDellInvio);
    return;
  }
  std::string host = account.ServerSmtp;
  if (host.empty()) host = VelAutoConfig::Indovina(account.Indirizzo).ServerSmtp;
  const std::string utente = account.UtenteSmtp.empty() ? account.Utente : account.UtenteSmtp;
  auto client = vicini_.NuovoClientSmtp(account, host);
  struct Chiusura {
    WSmtpClient& c;
    ~Chiusura() { c.Chiudi(); }
  } chiusura{*client};
  client->ConnettiAsync(host, account.PortaSmtp, account.SicurezzaSmtp, st);
  if (account.Autenticazione != VelAutenticazione::Password) {
    vicini_.ControllaChiaro(account, account.SicurezzaSmtp, host);
    const std::string accesso = vicini_.TokenAccessoAsync(account, segreto, st);
    try {
      client->AutenticaXOAuth2Async(utente, accesso, st);
    } catch (const WSmtpException&) {
      vicini_.DimenticaAccesso(account);
      throw;
    }
  } else if (client->Estensioni().contains("AUTH")) {
    vicini_.ControllaChiaro(account, account.SicurezzaSmtp, host);
    std::string password = segreto;
    if (!account.UtenteSmtp.empty())
      if (auto s = n_.Segreti.Leggi(account.ChiaveSegretoSmtp())) password = *s;
    client->AutenticaAsync(utente, password, st);
  }
  auto saluta = [&] {
    // Once the transaction has ended, QUIT can change nothing: its failure (a reset line included)
    // is ignored, so that a message the server took is never counted as unsent.
    try {
      client->QuitAsync(st);
    } catch (const WErrore&) {
    }
  };
  // Connected and signed in: from MAIL FROM on the server may end up with the message.
  if (primaDellInvio) primaDellInvio();
  try {
    client->InviaAsync(voce.Mittente, voce.Destinatari, vpi::Byte(dati), st);
  } catch (const WSmtpException&) {
    saluta();
    throw;
  } catch (const WSmtpParziale&) {
    saluta();
    throw;
  } catch (const WErrore& e) {
    // The line broke while the server's verdict was awaited: it may have taken the message.
    const bool incerto = client->EsitoIgnoto();
    saluta();
    if (incerto) throw VelInvioIncerto(std::string("esito dell'invio sconosciuto (") + e.NomeTipo() + ")");
    throw;
  }
  saluta();
}

void VelPostaInvio::DopoConsegna(const VelAccount& account, const std::string& segreto, const VelInUscita& voce,
                            const std::string& dati, std::stop_token st) {
  try {
    CopiaInInviataAsync(account, segreto, dati, st);
  } catch (const std::exception& e) {
    const std::string messaggio =
        dynamic_cast<const WErrore*>(&e) ? static_cast<const WErrore&>(e).Messaggio() : std::string(e.what());
    vicini_.Notifica(Testi::F(WTranslate::T("CopiaInviataNonRiuscita",
                                    "Messaggio inviato, ma la copia nella Posta inviata non è stata salvata: {0}"),
                      messaggio));
  }
  try {
    if (voce.Risposta) vicini_.Segna(*voce.Risposta, WMailFlags::Risposto);
    if (voce.Inoltro) vicini_.Segna(*voce.Inoltro, WMailFlags::Inoltrato);
  } catch (const std::exception& e) {
    WLog::Log(account.Indirizzo + ": segno di risposta o inoltro non salvato (" + e.what() + ")");
  }
  n_.PostaCambiata.Solleva();
}

void VelPostaInvio::SpedisciAsync(const VelInUscita& voce, const std::string& dati, std::stop_token st,
                             const std::function<void()>& primaDellInvio) {
  auto account = vicini_.AccountDaId(voce.AccountId);
  if (!account) throw WOperazioneNonValida("account sconosciuto: " + voce.AccountId);
  auto segreto = n_.Segreti.Leggi(account->ChiaveSegreto());
  if (!segreto) throw WErroreIO("credenziali mancanti");
  std::exception_ptr parziale;
  try {
    ConsegnaAsync(*account, *segreto, voce, dati, st, primaDellInvio);
  } catch (const WSmtpParziale&) {
    // The message went out: it gets its Sent copy and its marks like any other.
    parziale = std::current_exception();
  }
  WLog::Log(account->Indirizzo + ": messaggio inviato a " + std::to_string(voce.Destinatari.size()) + " destinatari");
  // A Bcc recipient's own copy adds nothing to the Sent folder or the marks: its message did that.
  if (!voce.CopiaDi) DopoConsegna(*account, *segreto, voce, dati, st);
  if (parziale) std::rethrow_exception(parziale);
}

std::string VelPostaInvio::AccodaRimasti(const VelInUscita& voce, const std::string& dati, const WSmtpIncompleto& e) {
  auto copia = [&](std::vector<std::string> destinatari) {
    VelInUscita c = voce;
    c.Destinatari = std::move(destinatari);
    c.Risposta.reset();
    c.Inoltro.reset();
    c.NonPrima.reset();
    c.Programmato = false;
    c.Bozza.reset();
    c.Tentativi = 0;
    // Its message has gone: the copy goes on its own, without a second Sent copy.
    c.CopiaDi = std::string();
    return c;
  };
  if (!e.Rimasti().empty()) MettiInUscita(copia(e.Rimasti()), dati);
  // These may have it already: sending it again by itself could deliver it twice.
  if (!e.Incerti().empty()) MettiInUscita(copia(e.Incerti()), dati, true);
  WLog::Log("invio interrotto dopo una parte dei destinatari, gli altri nella Posta in uscita: " + e.Causa());
  std::vector<std::string> altri = e.Rimasti();
  altri.insert(altri.end(), e.Incerti().begin(), e.Incerti().end());
  std::string elenco;
  for (size_t i = 0; i < altri.size(); ++i) elenco += (i ? ", " : "") + altri[i];
  std::string testo =
      Testi::F(WTranslate::T("NonAncoraATutti", "non ancora a tutti: per {0} il messaggio resta nella Posta in uscita"),
               elenco);
  if (!e.Rifiutati().empty()) {
    std::string voci;
    for (size_t i = 0; i < e.Rifiutati().size(); ++i) voci += (i ? "; " : "") + e.Rifiutati()[i];
    testo += "; " + Testi::F(WTranslate::T("DestinatariRifiutati", "alcuni destinatari sono stati rifiutati: {0}"), voci);
  }
  testo = Testi::F(Testi::InviatoMa(), testo);
  return testo;
}

bool VelPostaInvio::SalvaInviataDaSolo(const VelAccount& account) {
  const std::string host = WAscii::Minuscolo(account.ServerImap);
  return host.ends_with("gmail.com") || host.ends_with("googlemail.com");
}

void VelPostaInvio::CopiaInInviataAsync(const VelAccount& account, const std::string& password, const std::string& dati,
                                   std::stop_token st) {
  auto inviata = CartellaSpecialeAccount(account, "\\Sent");
  if (!inviata || SalvaInviataDaSolo(account) || account.Remoto()) return;
  uint32_t uid = 0;
  const auto info = WImapSync::InfoCartella(n_.Archivio.PercorsoAssoluto(*inviata));
  if (info.Nome && !info.Nome->empty() && account.Protocollo != VelProtocollo::Pop3) {
    try {
      uid = AggiungiImap(account, password, *info.Nome, dati, WMailFlags::Letto, st);
    } catch (const WErrore& e) {
      const bool rete = dynamic_cast<const WImapException*>(&e) || e.Tipo() == WTipoErrore::TempoScaduto ||
                        e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::Rete ||
                        dynamic_cast<const WErroreCertificato*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e);
      if (!rete) throw;
      WLog::Log(account.Indirizzo + ": copia nella Posta inviata del server non riuscita (" + e.NomeTipo() +
                "): resta quella locale");
    }
  }
  // The folder tree of an address read by an earlier account on another server keeps that server's
  // UIDs: a UID of this account's server would name another message there (and a change to the
  // copy would reach it). The copy is kept without one, as a copy the server does not know yet.
  if (uid != 0 && VelElencoAccount::GemelloAltrove(vicini_.Account(), account)) uid = 0;
  SalvaInCartella(account, *inviata, dati, uid, WMailFlags::Letto);
}

// ---------------------------------------------------------------------------------------------
// Sending a draft

VelRisultatoInvio VelPostaInvio::InviaAsync(VelBozza& bozza, std::stop_token st) {
  return InviaAsync(bozza, false, WDataOra{}, st);
}

VelRisultatoInvio VelPostaInvio::InviaAsync(VelBozza& bozza, bool programmato, WDataOra quando, std::stop_token st) {
  if (!WAscii::Rifila(bozza.Newsgroups).empty()) {
    if (auto r = vicini_.PubblicaNews(bozza, st)) return *r;
    return {VelEsitoInvio::Errore, WTranslate::T("NewsNonDisponibili", "L'invio ai newsgroup non è disponibile."),
            std::nullopt, std::nullopt};
  }
  if (auto problema = vicini_.Controlla(bozza)) return {VelEsitoInvio::Errore, *problema, std::nullopt, std::nullopt};
  const VelMessaggioComposto composto = vicini_.Componi(bozza, false);
  VelInUscita voce;
  voce.AccountId = bozza.AccountId;
  voce.Mittente = composto.Mittente;
  voce.Destinatari = composto.Destinatari;
  voce.Risposta = bozza.Risposta;
  voce.Inoltro = bozza.Inoltro;
  voce.Oggetto = bozza.Oggetto;
  auto togli = [&] {
    try {
      vicini_.TogliBozza(bozza);
    } catch (const std::exception& e) {
      WLog::Log(std::string("bozza inviata non rimossa (") + e.what() + ")");
    }
  };
  // The Bcc recipients' own copies of an encrypted message: queued behind the message (`di` is its
  // outbox stem) or, once it has gone, sent at once; a copy that cannot go now waits in the outbox.
  auto copia = [&](const std::string& destinatario, const std::optional<std::string>& di) {
    VelInUscita c = voce;
    c.Destinatari = {destinatario};
    c.Risposta.reset();
    c.Inoltro.reset();
    c.CopiaDi = di.value_or(std::string());
    return c;
  };
  auto accodaCopie = [&](const std::string& di) {
    for (const auto& [destinatario, byte] : composto.CopieCcn) MettiInUscita(copia(destinatario, di), byte);
  };
  auto mandaCopie = [&]() -> std::optional<std::string> {
    std::optional<std::string> rifiuto;
    for (const auto& [destinatario, byte] : composto.CopieCcn) {
      const VelInUscita c = copia(destinatario, std::nullopt);
      try {
        SpedisciAsync(c, byte, st);
      } catch (const VelInvioIncerto&) {
        MettiInUscita(c, byte, true);
      } catch (const WErrore& e) {
        const auto* smtp = dynamic_cast<const WSmtpException*>(&e);
        if (smtp && smtp->Permanente()) {
          rifiuto = e.Messaggio();
          continue;
        }
        // The message itself has gone: whatever stopped its copy, the copy waits in the outbox.
        WLog::Log(std::string("copia per un destinatario in Ccn rimandata nella Posta in uscita: ") + e.NomeTipo());
        MettiInUscita(c, byte);
      }
    }
    return rifiuto;
  };
  const int32_t ritardo = n_.RitardoInvio.load();
  if (!programmato && (ritardo <= 0 || bozza.Chat)) {
    // Parked in the outbox, held, before any server is reached, and taken out once the outcome is
    // known: a process killed meanwhile leaves the message there, held for the user because it may
    // have gone, so it is neither lost nor sent again by itself. No pass takes a held pair.
    const std::string coda = MettiInUscita(voce, composto.Byte, true);
    try {
      SpedisciAsync(voce, composto.Byte, st);
    } catch (const WSmtpIncompleto& e) {
      // The others' item first: a process killed in between leaves the message held, not lost.
      std::string testo = AccodaRimasti(voce, composto.Byte, e);
      TogliDaUscita(coda);
      mandaCopie();
      togli();
      return {VelEsitoInvio::Inviato, std::move(testo), std::nullopt, std::nullopt};
    } catch (const WSmtpParziale& e) {
      TogliDaUscita(coda);
      mandaCopie();
      togli();
      return {VelEsitoInvio::Inviato, veltestiposta::InviatoMaRifiutati(e.Rifiutati()), std::nullopt, std::nullopt};
    } catch (const VelInvioIncerto& e) {
      // Kept in the outbox, held for the user: sending it again by itself could deliver it twice.
      accodaCopie(coda);
      togli();
      WLog::Log(std::string("invio dall'esito incerto, messaggio trattenuto nella Posta in uscita: ") + e.Messaggio());
      return {VelEsitoInvio::InCoda,
              WTranslate::T("InvioIncerto",
                            "La connessione si è interrotta prima che il server confermasse: il messaggio potrebbe "
                            "essere già partito. Resta nella Posta in uscita: invialo di nuovo solo se non è "
                            "arrivato, oppure ritiralo."),
              std::nullopt, std::nullopt};
    } catch (const WErrore& e) {
      const auto* smtp = dynamic_cast<const WSmtpException*>(&e);
      if (smtp && smtp->Permanente()) {
        TogliDaUscita(coda);
        WLog::Log("invio rifiutato dal server (" + std::to_string(smtp->Codice()) + ")");
        return {VelEsitoInvio::Errore, Testi::F(Testi::MessaggioNonAccettato(), e.Messaggio()), std::nullopt,
                std::nullopt};
      }
      if (!ErroreDiRete(e, st)) {
        TogliDaUscita(coda);
        throw;
      }
      // Nothing went: the pair waits for the next pass like any message whose server is away.
      LiberaInUscita(coda);
      accodaCopie(coda);
      togli();
      WLog::Log(std::string("invio rimandato, messaggio nella Posta in uscita: ") + e.NomeTipo());
      // A missing password is said as such: no server will ever take the message without it.
      if (e.Tipo() == WTipoErrore::IO && e.Messaggio() == "credenziali mancanti")
        return {VelEsitoInvio::InCoda,
                WTranslate::T("InvioSenzaCredenziali",
                              "Manca la password dell'account: il messaggio è nella Posta in uscita e partirà "
                              "quando l'account avrà di nuovo le sue credenziali."),
                std::nullopt, std::nullopt};
      // A server that answered but cannot be used as it is (no STARTTLS where it was chosen, a
      // reply that is not SMTP, a password that would go in clear) is not unreachable: waiting
      // changes nothing until the account or the server does, and the user is told why.
      const bool inChiaro = e.Tipo() == WTipoErrore::IO && e.Messaggio() == veltestiposta::CredenzialiSenzaTls();
      if (inChiaro || (smtp && smtp->Codice() == 0))
        return {VelEsitoInvio::InCoda,
                Testi::F(WTranslate::T("InvioInCodaPerche", "Il messaggio è nella Posta in uscita, ma non può partire: {0}"),
                         e.Messaggio()),
                std::nullopt, std::nullopt};
      return {VelEsitoInvio::InCoda, Testi::InvioInCoda(), std::nullopt, std::nullopt};
    } catch (...) {
      TogliDaUscita(coda);
      throw;
    }
    TogliDaUscita(coda);
    const auto rifiuto = mandaCopie();
    togli();
    if (rifiuto) return {VelEsitoInvio::Inviato, Testi::F(Testi::InviatoMa(), *rifiuto), std::nullopt, std::nullopt};
    return {VelEsitoInvio::Inviato, WTranslate::T("MessaggioInviato", "Messaggio inviato."), std::nullopt,
            std::nullopt};
  }
  const int64_t adesso = n_.Orologio.UtcTicks();
  const WDataOra nonPrima =
      programmato ? quando.AUtc() : WDataOra::Utc(adesso + int64_t(std::max(ritardo, 0)) * TicksPerSecondo);
  voce.NonPrima = nonPrima;
  voce.Programmato = true;
  // An encrypted message keeps no readable copy of its draft beside it.
  if (!bozza.Cifra) voce.Bozza = CopiaPerUscita(bozza);
  const std::string coda = MettiInUscita(voce, composto.Byte);
  accodaCopie(coda);
  const auto copiaBozza = bozza.BozzaId ? n_.Archivio.Tabella().Trova(*bozza.BozzaId) : std::nullopt;
  togli();
  // The draft's copy on the server goes now, not at the next fetch: until then another device (or
  // this one, opening the Drafts folder) would show the message as a draft still to send. An
  // unreachable server keeps the removal queued for the next pass.
  if (copiaBozza && copiaBozza->Uid != 0) vicini_.InviaAzioniAsync(st);
  const WDataOra locale = nonPrima.ALocale();
  std::string testo =
      programmato
          ? velformatodata::Sostituisci(
                WTranslate::T("InvioProgrammatoPer", "Il messaggio partirà {0:ddd d MMM, HH:mm}."),
                velformatodata::Formatta(locale, "EEE d MMM, HH:mm"))
          : WTranslate::P("InvioTraSecondi", int64_t(ritardo), "Il messaggio parte tra {0} secondo: puoi ancora annullarlo.",
                          "Il messaggio parte tra {0} secondi: puoi ancora annullarlo.");
  return {VelEsitoInvio::Programmato, std::move(testo), coda, locale};
}

VelBozza VelPostaInvio::CopiaPerUscita(const VelBozza& b) {
  VelBozza c;
  c.AccountId = b.AccountId;
  c.A = b.A;
  c.Cc = b.Cc;
  c.Ccn = b.Ccn;
  c.Oggetto = b.Oggetto;
  c.Testo = b.Testo;
  c.FileAllegati = b.FileAllegati;
  c.AllegatiDaMessaggio = b.AllegatiDaMessaggio;
  c.Riferimenti = b.Riferimenti;
  c.InRispostaA = b.InRispostaA;
  c.Risposta = b.Risposta;
  c.Inoltro = b.Inoltro;
  c.CalendarioIcs = b.CalendarioIcs;
  c.CalendarioMetodo = b.CalendarioMetodo;
  c.Firma = b.Firma;
  c.Cifra = b.Cifra;
  return c;
}
