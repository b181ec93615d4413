/*
 * Turns an e-mail address into IMAP and SMTP parameters: from a provider table, from a guess on
 * the domain, or from a network search whose result is converted to the same record. The
 * configuration and the table derived from it sit in one shared state object. Readers copy its
 * shared pointer under a mutex and then work without the lock, so a replacement cannot pull data
 * from under a running lookup. The table is built from the configuration at the first lookup on
 * each state. The host tests read the same configuration and also decide the sign-in kind of
 * network results.
 */
#include "engine/posta/VelAutoConfig.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <mutex>

#include "foundation/app/Testi.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "net/http/WHttp.h"

namespace velautoconfig_detail {

// The configuration and the provider records built from it (notes translated), swapped together.
struct Stato {
  // Set before the state is published and not reassigned afterwards, which is why it can be read
  // without statoM.
  std::shared_ptr<const VelDominiPosta> Domini;
  // A once_flag cannot be reset, so a new configuration needs a new Stato rather than a cleared
  // Tabella.
  std::once_flag Costruita;
  std::vector<std::pair<std::vector<std::string>, VelParametriServer>> Tabella;
};

// Guards the pointer `stato` only; the table inside a state is protected by its own once_flag.
std::mutex statoM;
std::shared_ptr<Stato> stato;

// Creates the default state on first use. The pointer is returned by value, so the caller's copy
// keeps that state alive after ImpostaDomini installs another.
std::shared_ptr<Stato> Attuale() {
  std::lock_guard lk(statoM);
  if (!stato) {
    stato = std::make_shared<Stato>();
    stato->Domini = std::make_shared<const VelDominiPosta>();
  }
  return stato;
}

// Threads arriving during the first build wait in call_once and then see the full table. The
// reference points into `s`, so the caller must keep its shared pointer for as long as it reads
// the rows.
const std::vector<std::pair<std::vector<std::string>, VelParametriServer>>& Tabella(Stato& s) {
  std::call_once(s.Costruita, [&s] {
    for (const auto& f : s.Domini->Fornitori) {
      VelParametriServer p;
      p.Fornitore = f.Fornitore;
      p.ServerImap = f.ServerImap;
      p.Porta = f.Porta;
      p.Sicurezza = f.Sicurezza;
      p.Autenticazione = f.Autenticazione;
      // Rows without a note carry a null key, as Libero and Tiscali do, so the pointer is tested
      // before it is dereferenced.
      p.Nota = (f.Nota.Chiave && *f.Nota.Chiave) ? WTranslate::T(f.Nota.Chiave, f.Nota.Italiano) : std::string();
      p.ServerSmtp = f.ServerSmtp;
      p.PortaSmtp = f.PortaSmtp;
      p.SicurezzaSmtp = f.SicurezzaSmtp;
      s.Tabella.emplace_back(f.Domini, std::move(p));
    }
  });
  return s.Tabella;
}

const char* NomeSicurezza(WImapSicurezza s) {
  switch (s) {
    case WImapSicurezza::Tls: return "Tls";
    case WImapSicurezza::StartTls: return "StartTls";
    case WImapSicurezza::Nessuna: return "Nessuna";
  }
  // Reached by a value outside the enumeration; TestoSicurezza then prints its number.
  return nullptr;
}

std::string TestoSicurezza(WImapSicurezza s) {
  const char* n = NomeSicurezza(s);
  return n ? std::string(n) : std::to_string(static_cast<int>(s));
}

icu::UnicodeString Piegato(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The default option leaves out the Turkic dotless-i mappings, so "IMAP" and "imap" fold alike
  // whatever the system's language.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return u;
}

}  // namespace velautoconfig_detail

// The rows are positional initialisers, so their order must follow the fields of
// VelFornitorePosta. Domains must be lower case: Indovina compares them exactly with an already
// lowered domain, and "Gmail.com" here would never match.
std::vector<VelFornitorePosta> VelDominiPosta::TabellaPredefinita() {
  using S = WImapSicurezza;
  using A = VelAutenticazione;
  return {
      {"Gmail", {"gmail.com", "googlemail.com"}, "imap.gmail.com", 993, S::Tls, A::Google,
       WTesto{"NotaGmail", "Accesso con il tuo account Google."}, "smtp.gmail.com", 465, S::Tls},
      {"Outlook.com",
       {"outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.it", "hotmail.it", "live.it"},
       "outlook.office365.com", 993, S::Tls, A::Microsoft,
       WTesto{"NotaOutlook", "Accesso con il tuo account Microsoft."}, "smtp-mail.outlook.com", 587, S::StartTls},
      {"Libero", {"libero.it", "inwind.it", "iol.it", "blu.it", "giallo.it"}, "imapmail.libero.it", 993, S::Tls,
       A::Password, WTesto{nullptr, nullptr}, "smtp.libero.it", 465, S::Tls},
      {"Tiscali", {"tiscali.it"}, "imap.tiscali.it", 993, S::Tls, A::Password, WTesto{nullptr, nullptr}, "smtp.tiscali.it", 465,
       S::Tls},
      {"Yahoo", {"yahoo.com", "yahoo.it", "ymail.com"}, "imap.mail.yahoo.com", 993, S::Tls, A::Password,
       WTesto{"NotaYahoo", "Yahoo richiede una password per le app."}, "smtp.mail.yahoo.com", 465, S::Tls},
      {"iCloud", {"icloud.com", "me.com", "mac.com"}, "imap.mail.me.com", 993, S::Tls, A::Password,
       WTesto{"NotaIcloud", "iCloud richiede una password specifica per le app."}, "smtp.mail.me.com", 587,
       S::StartTls},
  };
}

std::string VelParametriServer::ToString() const {
  using velautoconfig_detail::TestoSicurezza;
  return "VelParametriServer { Fornitore = " + Fornitore + ", ServerImap = " + ServerImap +
         ", Porta = " + std::to_string(Porta) + ", Sicurezza = " + TestoSicurezza(Sicurezza) +
         ", Autenticazione = " + VelTestoAutenticazione(Autenticazione) + ", Nota = " + Nota +
         ", ServerSmtp = " + ServerSmtp + ", PortaSmtp = " + std::to_string(PortaSmtp) +
         ", SicurezzaSmtp = " + TestoSicurezza(SicurezzaSmtp) + ", Utente = " + Utente.value_or("") +
         ", IndiceSicurezza = " + std::to_string(IndiceSicurezza()) + " }";
}

std::shared_ptr<const VelDominiPosta> VelAutoConfig::Domini() { return velautoconfig_detail::Attuale()->Domini; }

// The new state is completed before the lock is taken, so other threads wait only for the pointer
// swap and see either the old configuration or the new one.
void VelAutoConfig::ImpostaDomini(VelDominiPosta domini) {
  auto nuovo = std::make_shared<velautoconfig_detail::Stato>();
  nuovo->Domini = std::make_shared<const VelDominiPosta>(std::move(domini));
  std::lock_guard lk(velautoconfig_detail::statoM);
  velautoconfig_detail::stato = std::move(nuovo);
}

std::string VelTestoAutenticazione(VelAutenticazione a) {
  switch (a) {
    case VelAutenticazione::Password: return "Password";
    case VelAutenticazione::Google: return "Google";
    case VelAutenticazione::Microsoft: return "Microsoft";
  }
  return std::to_string(static_cast<int>(a));
}

std::string VelDominioIndirizzo(std::string_view indirizzo) {
  auto chiocciola = indirizzo.rfind('@');
  if (chiocciola == std::string_view::npos) return {};
  std::string_view d = WRifila(indirizzo.substr(chiocciola + 1));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(d.data(), static_cast<int32_t>(d.size())));
  // The root locale keeps the result independent of the system's language; Turkish rules would
  // turn "I" into a dotless i and miss the table.
  u.toLower(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return r;
}

bool VelUgualiIgnorandoMaiuscole(std::string_view a, std::string_view b) {
  return velautoconfig_detail::Piegato(a) == velautoconfig_detail::Piegato(b);
}

// An empty `fine` matches every text, so callers with a configurable suffix must rule out the
// empty one first.
bool VelFinisceConIgnorandoMaiuscole(std::string_view testo, std::string_view fine) {
  return velautoconfig_detail::Piegato(testo).endsWith(velautoconfig_detail::Piegato(fine));
}

VelParametriServer VelAutoConfig::Indovina(std::string_view indirizzo) {
  const std::string dominio = VelDominioIndirizzo(indirizzo);
  // This local pointer keeps the rows alive through the loop and until the match is copied out.
  auto s = velautoconfig_detail::Attuale();
  for (const auto& [domini, parametri] : velautoconfig_detail::Tabella(*s))
    for (const auto& d : domini)
      if (d == dominio) return parametri;
  VelParametriServer p;
  p.ServerImap = dominio.empty() ? std::string() : "imap." + dominio;
  p.ServerSmtp = dominio.empty() ? std::string() : "smtp." + dominio;
  p.Nota = WTranslate::T("ParametriIpotizzati",
                         "Parametri ipotizzati: se la verifica non riesce, controllali con il tuo fornitore.");
  return p;
}

// Depends on table rows having a provider name: a row installed with an empty Fornitore counts as
// unknown.
bool VelAutoConfig::Noto(std::string_view indirizzo) { return !Indovina(indirizzo).Fornitore.empty(); }

bool VelAutoConfig::EMicrosoft(std::string_view host) {
  auto d = Domini();
  if (!d->Microsoft365.empty() && VelFinisceConIgnorandoMaiuscole(host, d->Microsoft365)) return true;
  // An empty consumer domain switches this test off; otherwise the suffix would be a lone "." and
  // an empty host would compare equal.
  if (d->MicrosoftConsumer.empty()) return false;
  // The added dot accepts "smtp-mail.outlook.com" but not "notoutlook.com"; the bare domain
  // therefore needs its own comparison.
  return VelFinisceConIgnorandoMaiuscole(host, "." + d->MicrosoftConsumer) ||
         VelUgualiIgnorandoMaiuscole(host, d->MicrosoftConsumer);
}

bool VelAutoConfig::EGmail(std::string_view host) {
  auto d = Domini();
  return !d->Gmail.empty() && VelFinisceConIgnorandoMaiuscole(host, d->Gmail);
}

VelParametriServer VelAutoConfig::DaRete(const WMailParametri& trovato) {
  VelParametriServer p;
  p.Fornitore = trovato.Fornitore.value_or("");
  p.ServerImap = trovato.ServerImap;
  p.Porta = trovato.PortaImap;
  p.Sicurezza = trovato.SicurezzaImap;
  p.ServerSmtp = trovato.ServerSmtp;
  p.PortaSmtp = trovato.PortaSmtp;
  p.SicurezzaSmtp = trovato.SicurezzaSmtp;
  p.Utente = trovato.Utente;
  p.Nota = Testi::F(WTranslate::T("ParametriTrovatiInRete", "Parametri trovati in rete ({0})."), trovato.Fonte);
  auto d = Domini();
  bool google = false;
  // "imap.gmail.com" matches ".gmail.com", while a bare "gmail.com" does not; empty entries are
  // skipped.
  for (const auto& g : d->DominiGoogle)
    if (!g.empty() && VelFinisceConIgnorandoMaiuscole(trovato.ServerImap, "." + g)) google = true;
  // Only the IMAP host decides the sign-in kind, with Google taking precedence over Microsoft and
  // password as the fallback.
  p.Autenticazione = google ? VelAutenticazione::Google
                     : EMicrosoft(trovato.ServerImap) ? VelAutenticazione::Microsoft
                                                      : VelAutenticazione::Password;
  return p;
}

// Returns a plain optional, so the calling thread is occupied until the search ends.
std::optional<VelParametriServer> VelAutoConfig::CercaAsync(std::string_view indirizzo, WHttp* http,
                                                            WMailAutoconfig::FonteMx mx, WMailAutoconfig::FonteSrv srv,
                                                            std::stop_token st, WMailAutoconfig::FonteCname cname,
                                                            WMailAutoconfig::FonteTxt txt,
                                                            const WMailAutoconfigEndpoint& endpoint) {
  // Constructed on the first call even when the caller passes its own client.
  static WHttp proprio;  // built once, then only used
  WHttp& client = http ? *http : proprio;
  auto trovato = WMailAutoconfig::CercaAsync(
      client, WRifila(indirizzo), std::move(mx), std::move(srv),
      [](const std::string& testo) { WLog::Log("configurazione automatica: " + testo); }, st, std::move(cname),
      std::move(txt), endpoint);
  if (!trovato) return std::nullopt;
  return DaRete(*trovato);
}
