/*
 * Turns settings, backup descriptions, account records and update results into the positions,
 * numbers and sentences a settings window shows, and back from typed text to a stored number. The
 * functions keep no state of their own: each works from its arguments plus the interface language,
 * the system or fixed lists. Texts with several grouped numbers are formatted first and then
 * placed by one helper, which ignores the format part of a placeholder. List lookups share one
 * convention: no match gives position 0, so the first entry of each list is also its fallback.
 */
#include "ui/logica/VelImpostazioniRegole.h"

#include <sys/utsname.h>
#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/posta/VelAllegati.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelAvvioAccesso.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WJsonBuilder.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "foundation/base/WIsola.h"

namespace velimpostazioniregole {

// `formato` with each "{i}" or "{i:…}" replaced by valori[i], in one pass (a value that holds a
// placeholder stays as it is).
std::string Sostituisci(std::string_view formato, const std::vector<std::string>& valori) {
  // Only one-digit placeholders count, and what follows the colon is dropped, so callers pass
  // values already formatted: "{0:N0} mail" with "1.234" gives "1.234 mail". A brace that starts
  // no valid placeholder, such as "{10}" or an index past the end of the list, is copied as
  // written.
  std::string r;
  r.reserve(formato.size() + 64);
  for (size_t i = 0; i < formato.size(); ++i) {
    if (formato[i] == '{' && i + 1 < formato.size() && formato[i + 1] >= '0' && formato[i + 1] <= '9') {
      const size_t fine = formato.find('}', i);
      const size_t n = static_cast<size_t>(formato[i + 1] - '0');
      if (fine != std::string_view::npos && n < valori.size() && i + 2 < formato.size() &&
          (formato[i + 2] == '}' || formato[i + 2] == ':')) {
        r += valori[n];
        // Moves to the closing brace; the loop's own increment then steps past it. The inserted
        // value is never scanned again.
        i = fine;
        continue;
      }
    }
    r.push_back(formato[i]);
  }
  return r;
}

// A date and time in the interface culture: an ICU pattern, or the culture's short form.
std::string DataOra(const WDataOra& quando, const char* schema) {
  // Ticks not marked UTC are taken as local time and converted, because ICU's UDate counts
  // milliseconds from the Unix epoch in UTC. The division drops what is below a millisecond.
  const int64_t utc = quando.Tipo == WTipoData::Utc ? quando.Ticks : WTempo::UtcDaLocale(quando.Ticks);
  const UDate istante = static_cast<UDate>((utc - TicksEpocaUnix) / TicksPerMillisecondo);
  std::unique_ptr<icu::DateFormat> f;
  if (schema) {
    UErrorCode e = U_ZERO_ERROR;
    auto s = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(schema), WTranslate::Cultura(), e);
    // A pattern ICU rejects gives an empty text, as does a missing short formatter below, so
    // callers still build their sentence, just without the date.
    if (U_FAILURE(e)) return {};
    f = std::move(s);
  } else {
    f = velformatodata::Breve(true);
  }
  if (!f) return {};
  icu::UnicodeString u;
  f->format(istante, u);
  std::string r;
  u.toUTF8String(r);
  return r;
}

}  // namespace velimpostazioniregole

int VelImpostazioniRegole::IndiceSezione(const std::optional<std::string>& nome) {
  if (!nome) return 0;
  const auto& s = Testi::Sezioni();
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == *nome) return static_cast<int>(i);
  return 0;
}

bool VelImpostazioniRegole::RipristinoAbilitato(const VelSettings& s, std::string_view sezione) {
  // Defaults are checked first, so a section without them never offers the reset, whatever the
  // comparison would say.
  return VelSettings::HaPredefiniti(sezione) && !s.Predefinita(sezione);
}

VelImpostazioniRegole::Misura VelImpostazioniRegole::DentroLoSchermo(Misura finestra, Misura area, double scala) {
  // Written as a negation so that NaN also becomes 1; a plain "scala <= 0" would let it through to
  // the divisions.
  if (!(scala > 0)) scala = 1;
  // The area is brought to the window's units before the margin comes off: a height of 1080 at
  // scale 1.5 gives 720, then 680. A window 700 high is lowered to 680, one 600 high stays as it
  // is.
  const int altezza = static_cast<int>(area.Altezza / scala) - 40;
  const int larghezza = static_cast<int>(area.Larghezza / scala) - 40;
  return {std::min(finestra.Larghezza, larghezza), std::min(finestra.Altezza, altezza)};
}

int VelImpostazioniRegole::Avanzamento(int64_t fatti, int64_t totali) {
  if (totali <= 0 || fatti <= 0) return 0;
  // Counts past the total also read as full. Below it the fraction is truncated: 1 of 3 gives 333,
  // 2 of 3 gives 666.
  if (fatti >= totali) return 1000;
  // Without overflow for any sizes: the fraction in long double.
  return static_cast<int>(static_cast<long double>(fatti) * 1000 / static_cast<long double>(totali));
}

std::vector<std::string> VelImpostazioniRegole::CodiciLingua() {
  // The empty code must stay first: IndiceLingua returns 0 for a code it does not find, which then
  // means following the system.
  std::vector<std::string> r{""};
  for (const auto& [codice, nome] : VelLingua::Lingue()) r.push_back(codice);
  return r;
}

int VelImpostazioniRegole::IndiceLingua(std::string_view impostazione) {
  const auto c = CodiciLingua();
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i] == impostazione) return static_cast<int>(i);
  return 0;
}

bool VelImpostazioniRegole::RiavvioNecessario(std::string_view impostazione, std::string_view sistema,
                                              std::string_view inUso) {
  // The codes are compared exactly as text. An empty setting with system "it" and "it" in use
  // needs no restart; changing the setting to "en" does.
  const std::string_view effettiva = impostazione.empty() ? sistema : impostazione;
  return effettiva != inUso;
}

std::string VelImpostazioniRegole::NomeBackup(std::string_view data) {
  return "velastro-backup-" + std::string(data) + ".zip";
}

std::string VelImpostazioniRegole::TestoBackupFatto(const VelInfoBackup& info, int64_t byte, std::string_view percorso) {
  return velimpostazioniregole::Sostituisci(
      WTranslate::T("BackupFatto", "Backup completato: {0:N0} mail, {1}.\n{2}"),
      {Testi::N0(info.Mail), VelAllegati::Dimensione(byte), std::string(percorso)});
}

std::string VelImpostazioniRegole::TestoDomandaRipristino(const VelInfoBackup& info) {
  // The date pattern inside the placeholder has no effect; the one passed to DataOra below decides
  // the form. A translation may move the placeholders, but changing its pattern changes nothing. A
  // backup without a computer name or version leaves that place empty.
  return velimpostazioniregole::Sostituisci(
      WTranslate::T("BackupDomanda",
                    "Backup del {0:d MMMM yyyy, HH:mm} dal computer «{1}»: {2:N0} mail, {3} account (Velastro {4}).\n\n"
                    "Posta, rubrica, calendari, impostazioni e account di questo computer verranno sostituiti da quelli "
                    "del backup al prossimo avvio di Velastro. Quelli attuali non si cancellano: restano in una "
                    "cartella «prima-del-ripristino»."),
      {velimpostazioniregole::DataOra(info.Creato, "d MMMM yyyy, HH:mm"), info.Computer.value_or(""),
       Testi::N0(info.Mail), Testi::N0(info.Account), info.Versione.value_or("")});
}

std::string VelImpostazioniRegole::DettaglioAccount(const VelAccount& a) {
  // A JMAP account's server can be its whole session address, which the port does not follow.
  const std::string_view server = WAscii::Rifila(a.ServerImap);
  const bool indirizzo = WAscii::IniziaCon(server, "http://") ||
                         WAscii::IniziaCon(server, "https://");
  // The server isolated: a Latin host keeps its place at the line's start in a right-to-left one.
  std::string r = velisola::Isola(std::string(server) + (indirizzo ? "" : ":" + std::to_string(a.PortaImap))) + " · ";
  // Only 0 means a password and only 2 the first provider; any other value is shown as the second
  // one, so a new sign-in kind needs its own case here.
  const int modo = static_cast<int>(a.Autenticazione);
  if (modo == 0)
    r += WTranslate::T("Password", "Password");
  else
    r += Testi::F(WTranslate::T("AccessoCon", "Accesso con {0}"), modo == 2 ? "Microsoft" : "Google");
  if (!a.Attivo) r += " · " + WTranslate::T("Disattivato", "disattivato");
  return r;
}

std::string VelImpostazioniRegole::RigaRubrica(const VelRubricaCollegata& r) {
  // The count goes in twice: as a number to choose singular or plural, and as grouped text to fill
  // the placeholder.
  std::string t = WTranslate::P("ContattiNellaRubrica", r.Contatti, "{0} contatto", "{0} contatti", Testi::N0(r.Contatti));
  if (r.UltimaSincronizzazione) {
    const auto locale = r.UltimaSincronizzazione->ALocale();
    t += " · " + velimpostazioniregole::DataOra(WDataOra::Locale(locale.Ticks), nullptr);
  }
  return t;
}

// Accepts an optional sign, digits, and one separator followed by digits only. "12,7" gives 12,
// "-3.9" gives -3 and ",5" gives 0, while ".", "5 min" and "1.2.3" give none. Only spaces and tabs
// are trimmed.
std::optional<int32_t> VelImpostazioniRegole::ValoreIntervallo(std::string_view testo) {
  while (!testo.empty() && (testo.front() == ' ' || testo.front() == '\t')) testo.remove_prefix(1);
  while (!testo.empty() && (testo.back() == ' ' || testo.back() == '\t')) testo.remove_suffix(1);
  if (testo.empty()) return std::nullopt;
  bool negativo = false;
  size_t i = 0;
  if (testo[0] == '-' || testo[0] == '+') {
    negativo = testo[0] == '-';
    i = 1;
  }
  int64_t intero = 0;
  bool cifre = false;
  for (; i < testo.size() && testo[i] >= '0' && testo[i] <= '9'; ++i) {
    cifre = true;
    // Stops adding digits once the value reaches 2^40, so a very long number cannot overflow. By
    // then it is far beyond int32 and the final clamp gives the same limit; the remaining digits
    // are still read and checked.
    if (intero < int64_t{1} << 40) intero = intero * 10 + (testo[i] - '0');
  }
  if (i < testo.size()) {
    if (testo[i] != ',' && testo[i] != '.') return std::nullopt;
    for (++i; i < testo.size(); ++i) {
      // Fraction digits are checked but not kept, so the number is cut towards zero rather than
      // rounded.
      if (testo[i] < '0' || testo[i] > '9') return std::nullopt;
      cifre = true;
    }
  }
  if (!cifre) return std::nullopt;
  if (negativo) intero = -intero;
  return static_cast<int32_t>(std::clamp<int64_t>(intero, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

const std::vector<std::string>& VelImpostazioniRegole::Viste() {
  // The order of this list is the position IndiceVista returns, so a new view inserted in the
  // middle shifts the later ones.
  static const std::vector<std::string> v{"Giorno", "Settimana", "Mese", "Agenda"};
  return v;
}

int VelImpostazioniRegole::IndiceVista(std::string_view vista) {
  const auto& v = Viste();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == vista) return static_cast<int>(i);
  return 0;
}

int VelImpostazioniRegole::IndicePromemoria(const std::optional<int32_t>& minuti) {
  const auto p = Testi::Promemorie();
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i].second == minuti) return static_cast<int>(i);
  return 0;
}

int VelImpostazioniRegole::IndiceSuono(std::string_view suono) {
  for (size_t i = 0; i < VelSuono::Nomi.size(); ++i)
    if (VelSuono::Nomi[i] == suono) return static_cast<int>(i);
  return 0;
}

std::string VelImpostazioniRegole::TestoStatistiche(int64_t archivio, int64_t indice, int64_t byte) {
  return velimpostazioniregole::Sostituisci(
      WTranslate::T("ImpIndiceNumeri", "{0:N0} messaggi in archivio, {1:N0} nell'indice, {2} su disco."),
      {Testi::N0(archivio), Testi::N0(indice), VelAllegati::Dimensione(byte)});
}

std::string VelImpostazioniRegole::TestoRicostruito(int64_t messaggi) {
  return velimpostazioniregole::Sostituisci(WTranslate::T("ImpRicostruito", "Indice ricostruito: {0:N0} messaggi."),
                                            {Testi::N0(messaggi)});
}

std::string VelImpostazioniRegole::Programma() { return VelAvvioAccesso::Eseguibile().value_or("Velastro"); }

std::string VelImpostazioniRegole::ParolaShell(std::string_view testo) {
  // An empty text is not simple: it becomes '' and so remains a word instead of vanishing from the
  // command line. Bytes outside ASCII also lead to quoting.
  const bool semplice = !testo.empty() && std::all_of(testo.begin(), testo.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (semplice) return std::string(testo);
  std::string r = "'";
  for (char c : testo) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // written and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      r += "'\\''";
    else
      r.push_back(c);
  }
  r.push_back('\'');
  return r;
}

std::string VelImpostazioniRegole::ConfigurazioneDesktop(std::string_view programma) {
  std::string comando;
  // AppendQuoted supplies the surrounding quotes as well as the escapes, so the template below has
  // none around the path.
  WJsonBuilder::AppendQuoted(comando, programma);
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"velastro\": {\n"
         "      \"command\": " +
         comando +
         ",\n"
         "      \"args\": [\"--mcp\"]\n"
         "    }\n"
         "  }\n"
         "}";
}

std::string VelImpostazioniRegole::ComandoCode(std::string_view programma) {
  // The bare "--" ends the options of the add command, so the final "--mcp" is stored as an
  // argument for this program instead of being read as an option there.
  return "claude mcp add --scope user velastro -- " + ParolaShell(programma) + " --mcp";
}

std::string VelImpostazioniRegole::ComandoAltri(std::string_view programma) {
  return ParolaShell(programma) + " --mcp";
}

std::string VelImpostazioniRegole::TestoControllo(const std::optional<VelControlloAggiornamenti>& esito,
                                                  std::string_view versione) {
  // The running version is named only when the program is up to date; the other two successes name
  // the version the check found. An error leaves the switch and shares the failure text with a
  // missing result, whose reason is empty.
  if (esito) {
    switch (esito->Esito) {
      case VelEsitoAggiornamento::Aggiornato:
        return Testi::F(WTranslate::T("GiaUltimaVersione", "Stai già usando l'ultima versione ({0})."),
                        velisola::Isola(VelInfo::Leggibile(versione)));
      case VelEsitoAggiornamento::Pronto:
        return Testi::F(WTranslate::T("AggiornamentoPronto", "Aggiornamento pronto: {0} · Riavvia"),
                        velisola::Isola(VelInfo::Leggibile(esito->Versione)));
      case VelEsitoAggiornamento::SoloAvviso:
        return Testi::F(WTranslate::T("AggiornamentoDalSito", "Disponibile la versione {0}: scaricala dal sito"),
                        velisola::Isola(VelInfo::Leggibile(esito->Versione)));
      case VelEsitoAggiornamento::Errore:
        break;
    }
  }
  return Testi::F(WTranslate::T("ControlloNonRiuscito", "Controllo non riuscito: {0}"),
                  esito ? std::string_view(esito->Messaggio) : std::string_view());
}

std::string VelImpostazioniRegole::TestoVersione(std::string_view piattaforma) {
  std::string sistema = "Linux";
  struct utsname u {};
  // When uname fails the plain "Linux" set above stays, so the line still has its last part.
  if (uname(&u) == 0) sistema = std::string(u.sysname) + " " + u.release;
  return "Velastro " + VelInfo::Leggibile(VelInfo::Versione()) + " · " + std::string(piattaforma) + " · " + sistema;
}
