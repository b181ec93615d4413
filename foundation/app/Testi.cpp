// The shared texts; every Italian text here is also the source of the translation tables.

#include "foundation/app/Testi.h"

#include "foundation/app/WTranslate.h"
#include "foundation/base/WIcuI18n.h"

#include <unicode/unum.h>
#include <unicode/unistr.h>

#include <memory>
#include <string_view>

std::string Testi::F(std::string_view formato, std::string_view argomento) {
  return WTranslate::Formatta(formato, argomento);
}
// The number goes in as plain digits without group separators; for grouped digits, pass the result
// of N0 to the text overload.
std::string Testi::F(std::string_view formato, int64_t argomento) {
  return WTranslate::Formatta(formato, std::to_string(argomento));
}

// Walks the format once and copies the arguments straight to the output, so braces inside an
// argument are never taken for placeholders. With the format "{0}: {1}" and the arguments "a{1}"
// and "b" the result is "a{1}: b"; two successive replacements would also have changed the "{1}"
// that came with the first argument. A placeholder may occur more than once or not at all.
std::string Testi::F(std::string_view formato, std::string_view primo, std::string_view secondo) {
  std::string out;
  out.reserve(formato.size() + primo.size() + secondo.size());
  for (size_t i = 0; i < formato.size();) {
    // Near the end substr just returns fewer than three characters, so an unfinished "{0" matches
    // nothing and is copied as it is.
    if (formato.substr(i, 3) == "{0}") {
      out += primo;
      i += 3;
    } else if (formato.substr(i, 3) == "{1}") {
      out += secondo;
      i += 3;
    } else {
      out += formato[i++];
    }
  }
  return out;
}

namespace {

// How the cultures of the program's own languages write a whole number: their digits, the group
// separator every three digits and the sign before a negative one (the same bytes ICU's decimal
// format gives them). A number then takes no formatter, nor its locale and currency data, which a
// process that only counts messages would otherwise keep mapped.
struct FormatoInteri {
  // Compared whole with the current culture name, so a regional variant needs a row of its own.
  std::string_view cultura;  // icu::Locale::getName()
  // Either one ASCII byte or a two-byte UTF-8 sequence; InteroCon handles no other width.
  std::string_view zero;     // the digit zero; the others follow it in Unicode
  std::string_view gruppi;
  std::string_view meno;
};

// Searched by exact name, which is why "it_IT" and "it" both appear. A name such as "de_AT"
// matches no row and goes to ICU in N0.
constexpr FormatoInteri kFormatiInteri[] = {
    {"it_IT", "0", ".", "-"},
    {"it", "0", ".", "-"},
    {"de", "0", ".", "-"},
    {"es", "0", ".", "-"},
    {"en", "0", ",", "-"},
    {"ja", "0", ",", "-"},
    {"zh_CN", "0", ",", "-"},
    {"", "0", ",", "-"},
    {"fr", "0", "\xE2\x80\xAF", "-"},       // narrow no-break space
    {"ru", "0", "\xC2\xA0", "-"},            // no-break space
    {"ar", "\xD9\xA0", "\xD9\xAC", "\xD8\x9C-"},  // Arabic-Indic digits, Arabic thousands separator, letter mark
};

// Writes the sign, then the digits from left to right, with a separator wherever a multiple of
// three digits remains. With the "it" row, -1234567 becomes "-1.234.567".
std::string InteroCon(const FormatoInteri& f, int64_t numero) {
  // The magnitude is computed in unsigned arithmetic because negating the lowest int64_t value
  // would overflow as a signed number; here it gives 9223372036854775808.
  const uint64_t n = numero < 0 ? uint64_t(0) - static_cast<uint64_t>(numero) : static_cast<uint64_t>(numero);
  const std::string cifre = std::to_string(n);
  std::string out(numero < 0 ? f.meno : std::string_view());
  for (size_t i = 0; i < cifre.size(); ++i) {
    // With the seven digits of 1234567 this holds at i = 1 (six left) and i = 4 (three left). The
    // i > 0 test keeps a separator from opening a number such as 123.
    if (i > 0 && (cifre.size() - i) % 3 == 0) out += f.gruppi;
    if (f.zero.size() == 1) {
      out += cifre[i];
    } else {
      // A two-byte zero (U+0660): the digit d is the same lead byte and the trail byte plus d.
      out += f.zero[0];
      // For the digit 7 the trail byte A0 becomes A7. The highest, A9, is still a valid UTF-8
      // trail byte, so the lead byte never has to change.
      out += static_cast<char>(static_cast<unsigned char>(f.zero[1]) + (cifre[i] - '0'));
    }
  }
  return out;
}

}  // namespace

// Tries the built-in table first and loads ICU's formatter only for cultures not listed there.
// Whenever ICU is not available or fails, the result is the plain ungrouped number, so the caller
// always gets readable digits.
std::string Testi::N0(int64_t numero) {
  const std::string nome = WTranslate::NomeCultura();
  for (const auto& f : kFormatiInteri)
    if (f.cultura == nome) return InteroCon(f, numero);
  // Another culture: ICU's decimal format for it, whole and grouped.
  const WIcuI18n* i18n = WIcuI18n::Funzioni();
  // A null table of functions means the ICU formatting library cannot be used here.
  if (!i18n) return std::to_string(numero);
  UErrorCode e = U_ZERO_ERROR;
  // The unique_ptr closes the formatter on every return path, the failing ones included.
  std::unique_ptr<UNumberFormat, WIcuChiudiNumero> f(i18n->NumApri(UNUM_DECIMAL, nullptr, 0, nome.c_str(), nullptr, &e));
  if (U_FAILURE(e) || !f) return std::to_string(numero);
  i18n->NumAttributo(f.get(), UNUM_MAX_FRACTION_DIGITS, 0);
  i18n->NumAttributo(f.get(), UNUM_GROUPING_USED, 1);
  char16_t testo[64];
  // ICU returns the full length needed, which can exceed the buffer, hence the n > 64 test beside
  // the error code. Exactly 64 units would fit without a terminator, which does no harm because
  // the length is passed on explicitly.
  const int32_t n = i18n->NumFormatta(f.get(), numero, testo, 64, nullptr, &e);
  if (U_FAILURE(e) || n > 64) return std::to_string(numero);
  std::string out;
  // The false argument says that the text need not be null-terminated. This constructor only
  // aliases the buffer without copying it, so testo has to stay alive until the UTF-8 conversion
  // is done.
  return icu::UnicodeString(false, testo, n).toUTF8String(out);
}

// The text is looked up at each call and comes back with {0} still in it; the caller fills it with
// F.
std::string Testi::FilePstNonLeggibile() { return WTranslate::T("FilePstNonLeggibile", "Il file non si può leggere: {0}"); }
std::string Testi::BackupNonRiuscito() { return WTranslate::T("BackupNonRiuscito", "Backup non riuscito:"); }
std::string Testi::Ricevi() { return WTranslate::T("Ricevi", "Ricevi"); }
std::string Testi::SincronizzazioneInterrotta() { return WTranslate::T("SincronizzazioneInterrotta", "Sincronizzazione interrotta: riparte al prossimo controllo."); }
std::string Testi::NonConfigurazione() { return WTranslate::T("NonConfigurazione", "Il file non è una configurazione di Velastro."); }
std::string Testi::MessaggioNonSulDisco() { return WTranslate::T("MessaggioNonSulDisco", "(messaggio non disponibile sul disco)"); }
std::string Testi::CalendarioNonScaricato() { return WTranslate::T("CalendarioNonScaricato", "Calendario non scaricato: {0}"); }
std::string Testi::UtentePasswordErrati() { return WTranslate::T("UtentePasswordErrati", "Utente o password non corretti."); }
std::string Testi::CollegamentoNonRiuscito() { return WTranslate::T("CollegamentoNonRiuscito", "Collegamento non riuscito: {0}"); }
std::string Testi::ServerHaRisposto() { return WTranslate::T("ServerHaRisposto", "Il server ha risposto: {0}"); }
std::string Testi::MessaggioNonAccettato() { return WTranslate::T("MessaggioNonAccettato", "Il server non ha accettato il messaggio: {0}"); }
std::string Testi::InvioInCoda() { return WTranslate::T("InvioInCoda", "Server di invio non raggiungibile: il messaggio è nella Posta in uscita e partirà appena possibile."); }
std::string Testi::UscitaRifiutato() { return WTranslate::T("UscitaRifiutato", "Un messaggio in uscita è stato rifiutato dal server: {0}"); }
// Its {0} takes the rest of the sentence, already formatted: InviatoMaRifiutati first builds the
// text about the refused recipients and then places it here.
std::string Testi::InviatoMa() { return WTranslate::T("InviatoMa", "Inviato, ma {0}"); }
std::string Testi::CredenzialiMancanti() { return WTranslate::T("CredenzialiMancanti", "Credenziali mancanti: riapri l'account nelle Impostazioni."); }
std::string Testi::CertificatoPasswordErrata() { return WTranslate::T("CertificatoPasswordErrata", "Password errata, o il file non è un certificato .p12 / .pfx."); }
std::string Testi::CertificatoNonValido() { return WTranslate::T("CertificatoNonValido", "Il file non è un certificato valido (.cer, .crt o .pem)."); }
std::string Testi::ChiaveNonValida() { return WTranslate::T("ChiaveNonValida", "Il file non contiene chiavi OpenPGP valide."); }
std::string Testi::NotaNonLeggibile() { return WTranslate::T("NotaNonLeggibile", "non leggibile"); }
std::string Testi::OAuthNonAttivo() { return WTranslate::T("OAuthNonAttivo", "\"Accedi con {0}\" non è attivo in questa versione di Velastro"); }
std::string Testi::ArchivioVerificaFallita() { return WTranslate::T("ArchivioVerificaFallita", "Verifica della copia non riuscita:"); }
std::string Testi::ArchivioSpostamentoInterrotto() { return WTranslate::T("ArchivioSpostamentoInterrotto", "Spostamento interrotto: la posta è rimasta nella cartella di prima."); }
std::string Testi::IndicizzazioneInterrotta() { return WTranslate::T("IndicizzazioneInterrotta", "Indicizzazione interrotta: riprende al prossimo avvio"); }
std::string Testi::FeedNonValido() { return WTranslate::T("FeedNonValido", "All'indirizzo non c'è un feed RSS o Atom valido."); }
std::string Testi::FeedIndirizzoNonValido() { return WTranslate::T("FeedIndirizzoNonValido", "L'indirizzo non è valido: scrivi l'indirizzo del feed o del sito, per esempio https://www.esempio.it/feed.xml"); }
std::string Testi::FeedIrraggiungibile() { return WTranslate::T("FeedIrraggiungibile", "Non riesco a raggiungere {0}: controlla la connessione e l'indirizzo."); }
// Needs the F overload with two arguments: {0} is the server and {1} the detail of the failure.
std::string Testi::NewsServerNonRaggiungibile() { return WTranslate::T("NewsServerNonRaggiungibile", "Il server dei newsgroup {0} non risponde o rifiuta l'accesso: {1}"); }
std::string Testi::NewsGruppoInesistente() { return WTranslate::T("NewsGruppoInesistente", "Il gruppo {0} non esiste più sul server."); }
std::string Testi::NewsArticoloRifiutato() { return WTranslate::T("NewsArticoloRifiutato", "Il server non ha accettato l'articolo: {0}"); }
std::string Testi::PermessoRubricaScaduto() { return WTranslate::T("PermessoRubricaScaduto", "Il permesso per la rubrica è scaduto o è stato revocato: scollegala e collegala di nuovo."); }
std::string Testi::IrcNonRaggiungibile() { return WTranslate::T("IrcNonRaggiungibile", "Il server IRC {0} non risponde o rifiuta l'accesso: {1}"); }
std::string Testi::XmppNonRaggiungibile() { return WTranslate::T("XmppNonRaggiungibile", "Il server XMPP di {0} non risponde o rifiuta l'accesso: {1}"); }
std::string Testi::TroppoGrandePerGraph() { return WTranslate::T("TroppoGrandePerGraph", "Il messaggio è troppo grande per l'invio con Microsoft Graph (al massimo circa {0} MB con gli allegati)."); }
std::string Testi::NessunaCartellaInviataJmap() { return WTranslate::T("NessunaCartellaInviataJmap", "Il server JMAP non ha una cartella Posta inviata: il messaggio non può partire."); }
std::string Testi::MatrixNonRaggiungibile() { return WTranslate::T("MatrixNonRaggiungibile", "Il server Matrix di {0} non risponde o rifiuta l'accesso: {1}"); }
std::string Testi::MatrixTokenScaduto() { return WTranslate::T("MatrixTokenScaduto", "La sessione di Velastro su Matrix non vale più: scrivi di nuovo la password e «Salva e prova»."); }

// Each label is paired with its delay in minutes, so callers can use the number and never need to
// parse the translated text. The last entry reads as one hour but still carries 60.
std::vector<std::pair<std::string, int32_t>> Testi::Rimandi() {
  return {
      {WTranslate::T("Rimando5", "5 minuti"), 5},    {WTranslate::T("Rimando10", "10 minuti"), 10},
      {WTranslate::T("Rimando15", "15 minuti"), 15}, {WTranslate::T("Rimando30", "30 minuti"), 30},
      {WTranslate::T("Rimando60", "1 ora"), 60},
  };
}

// Unlike Rimandi, these labels carry no value. Once translated, only their position tells one
// choice from another, so inserting or reordering entries shifts the meaning of an index.
std::vector<std::string> Testi::Ripetizioni() {
  return {
      WTranslate::T("RipetizioneNessuna", "Nessuna"),
      WTranslate::T("RipetizioneGiorno", "Ogni giorno"),
      WTranslate::T("RipetizioneSettimana", "Ogni settimana"),
      WTranslate::T("RipetizioneMese", "Ogni mese"),
      WTranslate::T("RipetizioneAnno", "Ogni anno"),
      WTranslate::T("RipetizionePersonalizzata", "Personalizzata"),
  };
}

// Pairs each label with the minutes before the start. No reminder is nullopt, which must be kept
// apart from 0, a reminder at the start itself.
std::vector<std::pair<std::string, std::optional<int32_t>>> Testi::Promemorie() {
  std::vector<std::pair<std::string, std::optional<int32_t>>> v;
  v.emplace_back(WTranslate::T("PromemoriaNessuno", "Nessuno"), std::nullopt);
  // Anticipo words these values, so 120 is labelled in hours and 1440 as one day.
  for (int32_t m : {0, 5, 10, 15, 30, 60, 120, 1440}) v.emplace_back(Anticipo(m), m);
  // Added by hand because Anticipo has no weeks: it would describe 10080 minutes as 7 days.
  v.emplace_back(WTranslate::T("SettimanaPrima", "1 settimana prima"), 10080);
  return v;
}

// The untranslated titles, in display order. The array is static, so the returned reference stays
// valid for the whole run. Any change to a title or its place has to be made in TitoliSezioni too,
// which holds the same fourteen in the same order.
const std::array<std::string_view, 14>& Testi::Sezioni() {
  static constexpr std::array<std::string_view, 14> s = {
      "Generale", "Account",          "Rubrica",           "Aspetto",  "Lettura",
      "Scrittura", "Etichette",       "Regole",            "Ricerca e indice",
      "Sincronizzazione", "Calendario", "Sicurezza e riservatezza", "Assistenti AI", "Avanzate"};
  return s;
}

// Keeps only the ASCII letters of the title, with their case, after the prefix: "Ricerca e indice"
// gives "SezioneRicercaeindice", the key used in TitoliSezioni. Spaces, digits and the bytes of
// accented letters drop out, so titles differing only in those would share a key.
std::string Testi::ChiaveSezione(std::string_view titolo) {
  std::string k = "Sezione";
  for (char c : titolo)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) k.push_back(c);
  return k;
}

namespace {
// The translated section titles, in the order of Testi::Sezioni.
constexpr WTesto TitoliSezioni[] = {
    WTesto{"SezioneGenerale", "Generale"},
    WTesto{"SezioneAccount", "Account"},
    WTesto{"SezioneRubrica", "Rubrica"},
    WTesto{"SezioneAspetto", "Aspetto"},
    WTesto{"SezioneLettura", "Lettura"},
    WTesto{"SezioneScrittura", "Scrittura"},
    WTesto{"SezioneEtichette", "Etichette"},
    WTesto{"SezioneRegole", "Regole"},
    WTesto{"SezioneRicercaeindice", "Ricerca e indice"},
    WTesto{"SezioneSincronizzazione", "Sincronizzazione"},
    WTesto{"SezioneCalendario", "Calendario"},
    WTesto{"SezioneSicurezzaeriservatezza", "Sicurezza e riservatezza"},
    WTesto{"SezioneAssistentiAI", "Assistenti AI"},
    WTesto{"SezioneAvanzate", "Avanzate"},
};
// The Italian text is also the value NomeSuono compares its argument with, so rewording one
// changes which names are recognised.
constexpr WTesto NomiSuoni[] = {
    WTesto{"SuonoCampanello", "Campanello"},
    WTesto{"SuonoTrillo", "Trillo"},
    WTesto{"SuonoAllarme", "Allarme"},
    WTesto{"SuonoNessuno", "Nessuno"},
};
}  // namespace

// Entry i is the translation of Sezioni()[i], as long as the two lists keep the same order.
std::vector<std::string> Testi::SezioniImpostazioni() {
  std::vector<std::string> v;
  for (const auto& t : TitoliSezioni) v.push_back(WTranslate::T(t.Chiave, t.Italiano));
  return v;
}

// Picks the largest unit that divides the minutes exactly and never rounds: 2880 becomes 2 days,
// 1500 becomes 25 hours, and 90 stays 90 minutes.
std::string Testi::Anticipo(int32_t minuti) {
  // Tested first because 0 is also a multiple of 1440 and would otherwise be worded as 0 days.
  if (minuti == 0) return WTranslate::T("AllInizio", "All'inizio");
  // Whole days come before the hour case, since every multiple of 1440 is a multiple of 60 as well
  // and would be given in hours.
  if (minuti % 1440 == 0) return WTranslate::P("GiorniPrima", minuti / 1440, "{0} giorno prima", "{0} giorni prima");
  if (minuti % 60 != 0) return WTranslate::P("MinutiPrima", minuti, "{0} minuto prima", "{0} minuti prima");
  return WTranslate::P("OrePrima", minuti / 60, "{0} ora prima", "{0} ore prima");
}

// Takes the Italian name of a sound, matched exactly and with its case, and returns the text to
// show for it.
std::string Testi::NomeSuono(std::string_view nome) {
  for (const auto& s : NomiSuoni)
    if (nome == s.Italiano) return WTranslate::T(s.Chiave, s.Italiano);
  // A name outside the table still gets a key built in the same pattern, "Suono" plus the name,
  // with the name itself as the Italian text.
  return WTranslate::T("Suono" + std::string(nome), nome);
}
