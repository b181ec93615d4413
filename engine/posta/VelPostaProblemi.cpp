// Engine family: server certificates, problem texts and failure texts (the contract is in the header).

#include "engine/posta/VelPostaProblemi.h"

#include <unicode/unistr.h>

#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/posta/IVelViciniProblemi.h"
#include "engine/posta/VelAutoConfig.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WIsola.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WFolderName.h"
#include "mail/protocols/imap/WImapException.h"
#include "net/conn/WConnessione.h"
#include "net/oauth2/WOAuth2.h"

namespace velpostaproblemi_detail {

// Turns connection, sign-in and certificate failures into text for the user, and remembers the
// latest texts and refused certificates in memory. Convalida builds the callback that judges a
// server's certificate; a refusal is stored by host with its reason, and Spiega later looks it up
// to say why the connection failed. AccettaCertificato removes the refusal and records the
// fingerprint that the callback will then let through. Problem texts go through setters that
// compare old and new under the lock and raise the event after releasing it, only on a change.
bool ContieneIgnorandoMaiuscole(std::string_view testo, std::string_view cercato) {
  return WAscii::Minuscolo(testo).find(WAscii::Minuscolo(cercato)) != std::string::npos;
}

// Joins the names of the flags that are set: a wrong name plus a bad chain gives
// "RemoteCertificateNameMismatch, RemoteCertificateChainErrors". These names go to the log and
// stand in when no user wording applies.
std::string NomiErroriCertificato(WErroriCertificato e) {
  if (e == WErroriCertificato::Nessuno) return "None";
  std::string r;
  auto aggiungi = [&r](const char* n) {
    if (!r.empty()) r += ", ";
    r += n;
  };
  if (HaErrore(e, WErroriCertificato::NonDisponibile)) aggiungi("RemoteCertificateNotAvailable");
  if (HaErrore(e, WErroriCertificato::NomeNonCorrispondente)) aggiungi("RemoteCertificateNameMismatch");
  if (HaErrore(e, WErroriCertificato::CatenaNonValida)) aggiungi("RemoteCertificateChainErrors");
  return r;
}

// A date as the interface language writes it in short form, in local time.
std::string DataCorta(int64_t unixSecondi) {
  // Without a formatter the raw seconds are shown rather than failing.
  const auto f = velformatodata::DataBreve(false);
  if (!f) return std::to_string(unixSecondi);
  // ICU dates count milliseconds, hence the factor: 86400 seconds become 86400000.
  return velformatodata::Testo(f.get(), static_cast<UDate>(unixSecondi) * 1000.0);
}

// Replaces the first occurrence only, and returns the text unchanged when the placeholder is
// absent.
std::string Sostituisci(std::string testo, std::string_view segnaposto, std::string_view valore) {
  auto pos = testo.find(segnaposto);
  if (pos != std::string::npos) testo.replace(pos, segnaposto.size(), valore);
  return testo;
}

}  // namespace velpostaproblemi_detail

VelPostaProblemi::VelPostaProblemi(WEvento<>& postaCambiata, IVelViciniProblemi& vicini)
    : postaCambiata_(postaCambiata), vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// Problem texts

std::optional<std::string> VelPostaProblemi::Problema(const std::string& idAccount) const {
  std::lock_guard lk(problemiM_);
  auto it = problemi_.find(idAccount);
  if (it == problemi_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> VelPostaProblemi::ProblemaInvio() const {
  std::lock_guard lk(problemiM_);
  return problemaInvio_;
}

// Comparing and assigning under one lock keeps the change test exact when two threads set the
// text. The event waits for the release, since a listener reading ProblemaInvio needs the same
// mutex.
void VelPostaProblemi::SegnaProblemaInvio(const std::optional<std::string>& testo) {
  bool cambiato;
  {
    std::lock_guard lk(problemiM_);
    cambiato = problemaInvio_ != testo;
    problemaInvio_ = testo;
  }
  if (cambiato) postaCambiata_.Solleva();
}

std::optional<std::string> VelPostaProblemi::Scartate(const std::string& idAccount) const {
  std::lock_guard lk(problemiM_);
  auto it = scartate_.find(idAccount);
  if (it == scartate_.end()) return std::nullopt;
  return it->second;
}

std::string VelPostaProblemi::TestoScartate(const std::vector<std::string>& cartelle) {
  std::string nomi;
  for (const auto& percorso : cartelle) {
    // The folder as the tree shows it: its levels below the account's root, each by its name.
    std::string nome;
    // Starts at the first '/', which drops the account's root. "conto/INBOX/Lavoro" yields the
    // levels "INBOX" and "Lavoro", each converted by FromFs and joined again with '/'.
    size_t da = percorso.find('/');
    while (da != std::string::npos) {
      const size_t a = percorso.find('/', da + 1);
      if (!nome.empty()) nome += '/';
      nome += WFolderName::FromFs(percorso.substr(da + 1, a == std::string::npos ? std::string::npos : a - da - 1));
      da = a;
    }
    // A path without '/' never enters the loop, so the whole path serves as the name instead of an
    // empty pair of quotes.
    if (nome.empty()) nome = WFolderName::FromFs(percorso);
    if (!nomi.empty()) nomi += ", ";
    nomi += "«" + velisola::Isola(nome) + "»";
  }
  return WTranslate::P("ModificheNonAccettate", static_cast<int64_t>(cartelle.size()),
                       "Il server non ha accettato le tue modifiche nella cartella {0}: la posta è tornata com'è sul "
                       "server.",
                       "Il server non ha accettato le tue modifiche nelle cartelle {0}: la posta è tornata com'è sul "
                       "server.",
                       nomi);
}

// An empty list becomes nothing, which makes Segna remove the account's earlier text.
void VelPostaProblemi::SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) {
  Segna(scartate_, account.Id, cartelle.empty() ? std::nullopt : std::optional<std::string>(TestoScartate(cartelle)));
}

void VelPostaProblemi::SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) {
  Segna(problemi_, account.Id, testo);
}

// `testi` must be one of the maps guarded by problemiM_, because that is the lock taken here.
void VelPostaProblemi::Segna(std::map<std::string, std::string>& testi, const std::string& id,
                             const std::optional<std::string>& testo) {
  bool cambiato;
  {
    std::lock_guard lk(problemiM_);
    auto it = testi.find(id);
    // Kept as an optional so that a missing entry differs from an empty text: going from none to
    // "" counts as a change.
    std::optional<std::string> prima;
    if (it != testi.end()) prima = it->second;
    cambiato = prima != testo;
    if (testo)
      testi[id] = *testo;
    else if (it != testi.end())
      testi.erase(it);
  }
  if (cambiato) postaCambiata_.Solleva();
}

// ---------------------------------------------------------------------------------------------
// Failure texts

std::string VelPostaProblemi::Spiega(const std::exception_ptr& errore, const VelAccount& account) const {
  // An exception that yields no WErrore gives an empty text.
  auto e = WErrore::Da(errore);
  if (!e) return {};
  return Spiega(*e, account);
}

// The order of the tests matters: specific failures come first, and the error's own message is
// used only when none of them matches.
std::string VelPostaProblemi::Spiega(const WErrore& errore, const VelAccount& account) const {
  using velpostaproblemi_detail::ContieneIgnorandoMaiuscole;
  if (const auto* imap = dynamic_cast<const WImapException*>(&errore)) {
    const auto& risposta = imap->Risposta();
    // Only a reply containing one of these two phrases counts as a refused sign-in. "NO
    // [AUTHENTICATIONFAILED]" goes on to the advice below, while "NO Mailbox busy" is quoted to
    // the user; with no reply at all, the error's message is quoted.
    if (!risposta || (!ContieneIgnorandoMaiuscole(*risposta, "AUTHENTICATIONFAILED") &&
                      !ContieneIgnorandoMaiuscole(*risposta, "Invalid credentials")))
      return Testi::F(Testi::ServerHaRisposto(), risposta ? *risposta : errore.Messaggio());
    // The account's sign-in method is tested before its server, because an account that signs in
    // through Google or Microsoft must repeat that sign-in, not be told to stop using a password.
    if (account.Autenticazione == VelAutenticazione::Google)
      return WTranslate::T("GoogleRifiuta", "Google ha rifiutato l'accesso: ripeti \"Accedi con Google\".");
    if (account.Autenticazione == VelAutenticazione::Microsoft)
      return WTranslate::T("MicrosoftRifiuta",
                           "Microsoft ha rifiutato l'accesso: ripeti \"Accedi con Microsoft\". Per un account di "
                           "lavoro può darsi che l'amministratore abbia disattivato IMAP o non abbia ancora "
                           "approvato Velastro.");
    auto domini = VelAutoConfig::Domini();
    // An empty domain is left out of the test, since any host name ends with the empty string and
    // would pass as Microsoft.
    const bool microsoft =
        (!domini->Microsoft365.empty() && VelFinisceConIgnorandoMaiuscole(account.ServerImap, domini->Microsoft365)) ||
        (!domini->MicrosoftConsumer.empty() &&
         VelFinisceConIgnorandoMaiuscole(account.ServerImap, domini->MicrosoftConsumer));
    if (microsoft)
      return WTranslate::T("MicrosoftNoPassword",
                           "Microsoft non accetta più la password per IMAP: usa \"Accedi con Microsoft\".");
    if (VelAutoConfig::EGmail(account.ServerImap))
      return WTranslate::T("GmailRifiutaPassword",
                           "Gmail rifiuta la password: usa \"Accedi con Google\" (o una password per le app).");
    return Testi::UtentePasswordErrati();
  }
  if (dynamic_cast<const WOAuth2Exception*>(&errore)) return vicini_.SpiegaOAuth(errore.Messaggio());
  if (errore.Tipo() == WTipoErrore::TempoScaduto) return WTranslate::T("ServerNonRisponde", "Il server non risponde.");
  // Worked out before the network test, so that a certificate failure carrying the network type is
  // not reported as an unreachable server.
  const bool certificato = dynamic_cast<const WErroreCertificato*>(&errore) != nullptr;
  if (errore.Tipo() == WTipoErrore::Rete && !certificato)
    return Testi::F(WTranslate::T("ServerNonRaggiungibile", "Server {0} non raggiungibile."), account.ServerImap);
  if (certificato) {
    // Uses the refusal recorded by Convalida. The text names the host of that refusal, which can
    // be the sending server; without a record the general sentence below is used.
    if (auto c = CertificatoRifiutato(account))
      return velpostaproblemi_detail::Sostituisci(
          Testi::F(WTranslate::T("CertificatoServerNonValido", "Certificato del server {0} non valido: {1}."),
                   c->Host),
          "{1}", c->Problema);
    return WTranslate::T("ConnessioneSicuraNonRiuscita",
                         "Connessione sicura non riuscita: certificato del server non valido.");
  }
  if (dynamic_cast<const WErroreTls*>(&errore))
    return Testi::F(WTranslate::T("TlsNonRiuscita", "Connessione sicura con {0} non riuscita: controlla la porta e la "
                                                    "sicurezza (SSL/TLS o STARTTLS)."),
                    account.ServerImap);
  return errore.Messaggio();
}

// ---------------------------------------------------------------------------------------------
// Server certificates

std::optional<VelCertificato> VelPostaProblemi::CertificatoRifiutato(const std::string& host) const {
  std::lock_guard lk(certificatiM_);
  // The key is lowered here just as Convalida lowers it when storing, so "Mail.Example.org" finds
  // "mail.example.org".
  auto it = rifiutati_.find(WAscii::Minuscolo(host));
  if (it == rifiutati_.end()) return std::nullopt;
  return it->second;
}

std::optional<VelCertificato> VelPostaProblemi::CertificatoRifiutato(const VelAccount& account) const {
  // A refusal on the receiving server hides one on the sending server until the first is
  // forgotten.
  if (auto c = CertificatoRifiutato(account.ServerImap)) return c;
  std::string smtp = account.ServerSmtp;
  // An account without a sending server is looked up under the one guessed from its address; if
  // the guess is empty too, there is no host to search for.
  if (smtp.empty()) smtp = VelAutoConfig::Indovina(account.Indirizzo).ServerSmtp;
  if (smtp.empty()) return std::nullopt;
  return CertificatoRifiutato(smtp);
}

// Several reasons can apply together, for example a wrong name and an expired date; they are
// gathered in a fixed order and joined.
std::string VelPostaProblemi::ProblemaCertificato(const WCertificatoServer& c, int64_t adessoUnix) {
  std::vector<std::string> parti;
  if (HaErrore(c.Errori, WErroriCertificato::NomeNonCorrispondente))
    parti.push_back(WTranslate::T("CertNomeDiverso", "il certificato è intestato a un altro nome"));
  bool inValidita = true;
  // Dates are judged only when a certificate is present. The last second still counts as valid:
  // with ValidoFino 1000, time 1000 passes and 1001 is expired.
  if (!c.Der.empty() && c.ValidoFino < adessoUnix) {
    parti.push_back(Testi::F(WTranslate::T("CertScaduto", "il certificato è scaduto il {0}"),
                             velpostaproblemi_detail::DataCorta(c.ValidoFino)));
    inValidita = false;
  } else if (!c.Der.empty() && adessoUnix < c.ValidoDal) {
    parti.push_back(WTranslate::T("CertNonAncoraValido", "il certificato non è ancora valido"));
    inValidita = false;
  }
  // The chain is mentioned only when the dates are in order, so an expired certificate is
  // explained by its date alone. Equal subject and issuer select the self-signed wording.
  if (HaErrore(c.Errori, WErroriCertificato::CatenaNonValida) && inValidita)
    parti.push_back(c.Soggetto == c.Emittente
                        ? WTranslate::T("CertAutofirmato", "il certificato è autofirmato")
                        : WTranslate::T("CertNonRiconosciuto",
                                        "il certificato non è emesso da un'autorità riconosciuta"));
  if (HaErrore(c.Errori, WErroriCertificato::NonDisponibile))
    parti.push_back(WTranslate::T("CertMancante", "il server non ha presentato un certificato"));
  // With no wording found, the flag names are returned instead.
  if (parti.empty()) return velpostaproblemi_detail::NomiErroriCertificato(c.Errori);
  std::string r;
  for (const auto& p : parti) {
    if (!r.empty()) r += "; ";
    r += p;
  }
  return r;
}

WConvalidaCertificato VelPostaProblemi::Convalida(const VelAccount& account, const std::string& host) {
  // The stored account is read again at every handshake, so an acceptance takes effect at once;
  // an account not (yet) stored is judged by the copy given here.
  auto dato = std::make_shared<const VelAccount>(account);
  return [this, dato, host](const WCertificatoServer& c) -> bool {
    const std::string chiave = WAscii::Minuscolo(host);
    // Forgetting the old refusal here keeps Spiega from blaming a later failure on a certificate
    // that has since been replaced.
    if (c.Errori == WErroriCertificato::Nessuno) {
      std::lock_guard lk(certificatiM_);
      rifiutati_.erase(chiave);
      return true;
    }
    // Without a certificate there is no fingerprint the user could accept, so nothing is recorded.
    if (c.Der.empty()) return false;
    const std::string impronta = WAscii::Maiuscolo(c.ImprontaSha256);
    auto attuale = vicini_.AccountDaId(dato->Id);
    const VelAccount& a = attuale ? *attuale : *dato;
    // An acceptance covers one host and one fingerprint, whatever the errors are. If the server
    // changes its certificate, the fingerprint differs and the new one is refused until accepted
    // in turn.
    if (const std::string* accettata = a.CertificatiAccettati.Trova(chiave))
      if (WAscii::Uguali(*accettata, impronta)) return true;
    VelCertificato v;
    v.Host = host;
    v.Impronta = impronta;
    v.Soggetto = c.Soggetto;
    v.Emittente = c.Emittente;
    v.Scadenza = WDataOra::Utc(WTempo::DaUnixSecondi(c.ValidoFino));
    // The reason is worked out before the lock is taken, which is then held just for the map
    // write.
    v.Problema = ProblemaCertificato(c, static_cast<int64_t>(std::time(nullptr)));
    {
      std::lock_guard lk(certificatiM_);
      // Overwrites the host's earlier refusal, so the user is offered the certificate seen last.
      rifiutati_[chiave] = v;
    }
    WLog::Log("certificato rifiutato per " + host + ": " + velpostaproblemi_detail::NomiErroriCertificato(c.Errori) +
              " (impronta " + impronta + ")");
    return false;
  };
}

void VelPostaProblemi::AccettaCertificato(VelAccount& account, const VelCertificato& certificato) {
  // The lower-case key must match the one Convalida searches for, or the acceptance would never be
  // found.
  const std::string host = WAscii::Minuscolo(certificato.Host);
  account.CertificatiAccettati.Imposta(host, certificato.Impronta);
  {
    std::lock_guard lk(certificatiM_);
    // Done in its own block so that certificatiM_ is free before the neighbour saves the
    // acceptance.
    rifiutati_.erase(host);
  }
  vicini_.SalvaCertificatoAccettato(account.Id, host, certificato.Impronta);
  WLog::Log("certificato accettato per " + certificato.Host + ": " + certificato.Impronta);
}
