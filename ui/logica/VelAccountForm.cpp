/*
 * Turns raw form fields into checked ports, sign-in choices, display texts and a finished account
 * record, and builds the lines of the import windows. The functions are static and keep no state
 * between calls; two helpers do the trimming and number reading for the others. The port check and
 * the record builder parse the same text in the same way, but only the check enforces the port
 * range, so it has to run before the record is built. Sentences for the user go through
 * WTranslate::T with a key and an Italian text.
 */
#include "ui/logica/VelAccountForm.h"

#include <cmath>
#include <limits>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "foundation/schema/VelFileJson.h"

namespace {

std::string VelAccountFormRifilato(std::string_view s) { return std::string(WRifila(s)); }

// A whole number with white space around it and an optional sign; none when it does not read or
// does not fit 32 bits.
std::optional<int64_t> VelAccountFormIntero(std::string_view testo) {
  std::string_view s = WRifila(testo);
  bool negativo = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativo = s.front() == '-';
    s.remove_prefix(1);
  }
  // A blank field or a lone sign ends here; the digit loop would otherwise run zero times and read
  // it as 0.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The limit is one above the 32-bit maximum so that "-2147483648" gets through before its sign
    // is applied; the same value without a minus is refused after the loop. Stopping early also
    // keeps a long run of digits from overflowing v.
    if (v > std::numeric_limits<int32_t>::max() + int64_t{1}) return std::nullopt;
  }
  v = negativo ? -v : v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return std::nullopt;
  return v;
}

}  // namespace

bool VelAccountForm::Completo(std::string_view indirizzo) {
  const size_t at = indirizzo.find('@');
  if (at == std::string_view::npos) return false;
  const size_t prima = WUtf16::Lunghezza(indirizzo.substr(0, at));
  const size_t tutta = WUtf16::Lunghezza(indirizzo);
  return prima + 3 < tutta;
}

std::string VelAccountForm::ScambiaPorta(std::string_view porta, bool pop3) {
  // The comparison is by text, not by number: " 993 " is swapped, while "0993" comes back
  // unchanged although LeggiPorta reads it as 993.
  const std::string p = VelAccountFormRifilato(porta);
  if (pop3) {
    if (p == "993") return "995";
    if (p == "143") return "110";
  } else {
    if (p == "995") return "993";
    if (p == "110") return "143";
  }
  return p;
}

std::optional<int32_t> VelAccountForm::LeggiPorta(std::string_view testo) {
  auto v = VelAccountFormIntero(testo);
  // "0" and "-5" read as whole numbers and are refused only here. Past this test the cast cannot
  // lose anything.
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// The incoming port is tested first, so when both are wrong only its message is returned. Both
// fields are checked whatever the protocol.
std::optional<std::string> VelAccountForm::ControllaPorte(const VelCampiAccount& campi) {
  if (!LeggiPorta(campi.PortaImap))
    return WTranslate::T("PortaRicezioneNonValida",
                         "La porta del server di ricezione deve essere un numero da 1 a 65535.");
  if (!LeggiPorta(campi.PortaSmtp))
    return WTranslate::T("PortaInvioNonValida", "La porta del server di invio deve essere un numero da 1 a 65535.");
  return std::nullopt;
}

// The protocol is compared as an int so that -1, nothing selected, falls through to the
// parameters' kind without ever being cast to the enum.
VelAutenticazione VelAccountForm::Autenticazione(int protocollo, VelAutenticazione parametri) {
  if (protocollo == static_cast<int>(VelProtocollo::Graph)) return VelAutenticazione::Microsoft;
  if (protocollo == static_cast<int>(VelProtocollo::Jmap)) return VelAutenticazione::Password;
  return parametri;
}

bool VelAccountForm::ModoGoogle(VelAutenticazione k, bool passwordScelta) {
  // passwordScelta counts only for Google; Microsoft stays with the browser even when it is true,
  // in line with the note in Modo that its mail takes no plain password.
  return OAuth(k) && (k == VelAutenticazione::Microsoft || !passwordScelta);
}

// Nearly everything hangs on `browser`. Adding a Google account with a client and no app password
// chosen shows Accedi and hides the password section, the guide and Salva. Choosing the app
// password turns `browser` off, which shows those three, while Accedi stays because `google` is
// still true.
VelModoAccount VelAccountForm::Modo(VelAutenticazione k, bool passwordScelta,
                                    std::optional<VelAutenticazione> modificato, bool client) {
  VelModoAccount m;
  const bool google = k == VelAutenticazione::Google;
  const bool browser = ModoGoogle(k, passwordScelta);
  const std::string usa = WTranslate::T("UsaPasswordApp", "Usa una password per le app");
  m.PulsantePassword = google;
  m.TestoPulsantePassword = passwordScelta ? "✓ " + usa : usa;
  m.Accedi = (google || browser || (modificato && OAuth(k))) && client;
  const std::string fornitore = k == VelAutenticazione::Microsoft ? "Microsoft" : "Google";
  // "Again" depends on the edited account's own kind, not on k: an account that signed in with a
  // password so far gets the plain wording.
  m.TestoAccedi = Testi::F(modificato && *modificato != VelAutenticazione::Password
                               ? WTranslate::T("AccediDiNuovoCon", "Accedi di nuovo con {0}")
                               : WTranslate::T("AccediCon", "Accedi con {0}"),
                           fornitore);
  // This and Accedi exclude each other, since one needs `client` false and the other needs it
  // true.
  m.NotaNonAttivo = browser && !client;
  m.TestoNonAttivo =
      k == VelAutenticazione::Microsoft
          ? WTranslate::T("MicrosoftNonAttivo",
                          "«Accedi con Microsoft» non è ancora attivo in questa versione di Velastro: l'app non è "
                          "ancora registrata presso Microsoft, e la posta di Microsoft (personale e di lavoro) non "
                          "accetta più la sola password.")
          : WTranslate::T("GoogleNonAttivo",
                          "\"Accedi con Google\" non è ancora attivo in questa versione di Velastro. Puoi usare una "
                          "password per le app di Google.");
  m.SezionePassword = !browser;
  m.Guida = google && !browser;
  m.EtichettaPassword = google ? WTranslate::T("PasswordPerLeApp",
                                               "Password per le app (16 lettere, non la password di Google)")
                               : WTranslate::T("Password", "Password");
  // In browser mode a new account gets no Salva; editing brings it back whatever the account's own
  // kind is.
  m.Salva = !browser || modificato.has_value();
  return m;
}

std::string VelAccountForm::NotaRiconoscimento(std::string_view fornitore, std::string_view nota, bool completo) {
  if (!completo) return {};
  // Without a provider the note stands alone, so a complete address can still give an empty text.
  if (fornitore.empty()) return std::string(nota);
  std::string t = WTranslate::T("Riconosciuto", "Fornitore riconosciuto") + ": " + std::string(fornitore);
  if (!nota.empty()) t += ". " + std::string(nota);
  return t;
}

std::string VelAccountForm::PasswordDaUsare(const std::string& password, VelAutenticazione parametri) {
  if (parametri != VelAutenticazione::Google) return password;
  std::string r;
  for (char c : password)
    if (c != ' ') r += c;
  return r;
}

VelAccount VelAccountForm::Account(const VelCampiAccount& c, const VelAccount* modificato,
                                   const VelMappa<std::string>& certificati) {
  VelAccount a;
  a.Id = modificato ? modificato->Id : VelNuovoId();
  a.Attivo = modificato ? modificato->Attivo : true;
  a.Indirizzo = VelAccountFormRifilato(c.Indirizzo);
  a.Nome = VelAccountFormRifilato(c.Nome);
  a.ServerImap = VelAccountFormRifilato(c.ServerImap);
  auto imap = VelAccountFormIntero(c.PortaImap);
  // The fallback covers only text that does not read. A number such as 70000 fits 32 bits and
  // would be stored as it is, which is why ControllaPorte has to come first.
  a.PortaImap = imap ? static_cast<int32_t>(*imap) : 993;
  // The selected index is cast straight to the enum, so the form's choices must stay in the order
  // of its values. No selection, -1, counts as the first choice.
  a.Sicurezza = static_cast<WImapSicurezza>(c.Sicurezza < 0 ? 0 : c.Sicurezza);
  const std::string utente = VelAccountFormRifilato(c.Utente);
  // An empty user name falls back to the address; UtenteSmtp has no such fallback and stays empty.
  a.Utente = utente.empty() ? a.Indirizzo : utente;
  a.ServerSmtp = VelAccountFormRifilato(c.ServerSmtp);
  auto smtp = VelAccountFormIntero(c.PortaSmtp);
  a.PortaSmtp = smtp ? static_cast<int32_t>(*smtp) : 465;
  a.SicurezzaSmtp = static_cast<WImapSicurezza>(c.SicurezzaSmtp < 0 ? 0 : c.SicurezzaSmtp);
  a.UtenteSmtp = VelAccountFormRifilato(c.UtenteSmtp);
  if (c.FirmaPropria) {
    std::string f;
    f.reserve(c.Firma.size());
    for (size_t i = 0; i < c.Firma.size(); ++i) {
      // Only a carriage return directly before a line feed is dropped: "a\r\nb" becomes "a\nb",
      // and a lone "\r" stays.
      if (c.Firma[i] == '\r' && i + 1 < c.Firma.size() && c.Firma[i + 1] == '\n') continue;
      f += c.Firma[i];
    }
    a.FirmaPropria = std::move(f);
  } else {
    // No value means no signature of its own, which differs from the empty string stored when
    // FirmaPropria is set and the text is empty.
    a.FirmaPropria = std::nullopt;
  }
  a.CertificatiAccettati = certificati;
  // The form has no field for the special folders, so an edit has to carry them over or they would
  // be lost.
  a.CartelleSpeciali = modificato ? modificato->CartelleSpeciali : VelMappa<std::string>{};
  a.Protocollo = static_cast<VelProtocollo>(c.Protocollo < 0 ? 0 : c.Protocollo);
  a.LasciaSulServer = c.LasciaSulServer;
  // Converting NaN, an infinity or an out-of-range double to an integer is undefined, so those
  // cases are settled before the cast: 7.9 becomes 7, NaN becomes 0 and 5000 becomes 3650.
  const double giorni = std::isfinite(c.GiorniSulServer) ? std::trunc(c.GiorniSulServer) : 0;
  a.GiorniSulServer = static_cast<int32_t>(giorni < 0 ? 0 : giorni > 3650 ? 3650 : giorni);
  // The fields carry no sign-in kind, so the record always leaves here as Password; a caller with
  // another kind has to set it afterwards.
  a.Autenticazione = VelAutenticazione::Password;
  return a;
}

std::string VelImportaTesti::Quantita(std::chrono::milliseconds restante) {
  const double minuti = static_cast<double>(restante.count()) / 60000.0;
  // The unit is chosen before rounding: 90000 ms is 1.5 and reads "2 min", while 59999 ms is still
  // below a minute and reads "60 s".
  if (minuti >= 1) return std::to_string(static_cast<int64_t>(std::llround(minuti))) + " min";
  double secondi = static_cast<double>(restante.count()) / 1000.0;
  if (secondi < 1) secondi = 1;
  return std::to_string(static_cast<int64_t>(std::llround(secondi))) + " s";
}

std::string VelImportaTesti::Restante(const std::optional<std::chrono::milliseconds>& restante) {
  if (!restante) return {};
  return Testi::F(WTranslate::T("Restano", "restano circa {0}"), Quantita(*restante));
}

double VelImportaTesti::Posizione(int64_t fatti, int64_t totali) {
  if (totali <= 0) return 0;
  // The result is not capped: more done than the total gives a position above 1000.
  return static_cast<double>(fatti) * 1000.0 / static_cast<double>(totali);
}

std::string VelImportaTesti::Avanzamento(std::string_view cartella, int64_t importati,
                                         const std::optional<std::chrono::milliseconds>& restante) {
  std::string f = WTranslate::T("ImportazioneInCorso", "{0} · {1:N0} messaggi · {2}");
  // Replaces the first occurrence only; a translation that lacks the placeholder simply goes
  // without that value.
  auto metti = [&f](std::string_view segnaposto, const std::string& valore) {
    const size_t p = f.find(segnaposto);
    if (p != std::string::npos) f.replace(p, segnaposto.size(), valore);
  };
  // Values are put in last to first, so that a folder name holding "{1}" stays as it is.
  metti("{2}", Restante(restante));
  metti("{1:N0}", Testi::N0(importati));
  metti("{0}", velisola::Isola(cartella));
  return f;
}

bool VelImportaTesti::Importabile(std::string_view tipo, int32_t elementi) { return tipo != "altro" && elementi > 0; }

std::string VelImportaTesti::RigaCartellaPst(std::string_view percorso, int32_t elementi, std::string_view nota) {
  std::string conto = elementi == 1 ? WTranslate::T("UnElemento", "1 elemento")
                                    : [&] {
                                        std::string f = WTranslate::T("NumeroElementi", "{0:N0} elementi");
                                        const size_t p = f.find("{0:N0}");
                                        // The 6 is the length of "{0:N0}" and has to change
                                        // together with the placeholder.
                                        if (p != std::string::npos) f.replace(p, 6, Testi::N0(elementi));
                                        return f;
                                      }();
  // The folder's name as the file has it, in any script: isolated, so the line reads in the
  // interface's direction with the name whole on its side.
  std::string r = velisola::Isola(percorso) + "  ·  " + conto;
  if (!nota.empty()) r += "  ·  " + std::string(nota);
  return r;
}

std::string VelImportaTesti::NotaAccountTb(bool giaPresente, bool imap) {
  if (!giaPresente)
    return imap ? WTranslate::T("NotaImapServer", "IMAP: la posta resta sul server, non si copia")
                : WTranslate::T("NotaPop3", "POP3, come in Thunderbird");
  return imap ? WTranslate::T("GiaPresenteImap", "già in Velastro: la posta arriva dal server")
              : WTranslate::T("ReimportaMailAccount",
                              "già in Velastro: spunta per importare da Thunderbird le mail che mancano");
}
