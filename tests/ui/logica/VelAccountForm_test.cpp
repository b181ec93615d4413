/*
 * Pins down, with tables of inputs and expected results, the rules behind the mail account form
 * and the texts shown while importing mail, without opening a window. The account tests follow the
 * form's data: single fields are read and checked, the sign-in kind decides which controls appear,
 * and Account turns a filled VelCampiAccount into a VelAccount, new or based on an existing one.
 * The import tests cover the strings and the bar position that VelImportaTesti builds. The
 * expected texts are Italian and nothing here selects a language, so they hold only while Italian
 * wording and number grouping are in effect.
 */
#include "ui/logica/VelAccountForm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/base/WIsola.h"

namespace VelAccountFormTest {

using std::chrono::milliseconds;

// An address counts as complete once at least three UTF-16 units follow the at sign; the part
// before it may be empty, as "@abcd" shows. In "ab@c@de" the count runs over "c@de", four units,
// where starting from the last at sign would leave two and fail.
TEST(VelAccountForm, CompletezzaDellIndirizzo) {
  const struct {
    std::string indirizzo;
    bool completo;
  } casi[] = {
      {"", false},
      {"mario", false},
      {"mario@", false},
      {"mario@ab", false},   // two characters after the at sign
      {"mario@abc", true},   // three
      {"@abcd", true},
      {"ab@c@de", true},     // the first at sign counts, not the last
      {"m@àèì", true},       // counted in UTF-16 units, not bytes
      {"m@😀", false},       // one code point, two units
      {"m@😀x", true},
  };
  for (const auto& c : casi) EXPECT_EQ(VelAccountForm::Completo(c.indirizzo), c.completo) << c.indirizzo;
}

// The flag names the protocol being switched to. Only a whole match with a standard port is
// exchanged, 993 with 995 and 143 with 110, so "2993" stays although it ends in 993. Blanks around
// the text go in either case: " abc " comes back as "abc".
TEST(VelAccountForm, ScambioDellaPortaAlCambioDiProtocollo) {
  const struct {
    std::string porta;
    bool pop3;
    std::string risultato;
  } casi[] = {
      {"993", true, "995"},   {"995", false, "993"}, {"143", true, "110"},  {"110", false, "143"},
      {"993", false, "993"},  {"995", true, "995"},  {" 993 ", true, "995"}, {"2993", true, "2993"},
      {"2993", false, "2993"}, {" abc ", true, "abc"}, {"", false, ""},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelAccountForm::ScambiaPorta(c.porta, c.pop3), c.risultato) << c.porta << " pop3=" << c.pop3;
  // Round trip: the user's own port survives both changes, the standard one follows.
  EXPECT_EQ(VelAccountForm::ScambiaPorta(VelAccountForm::ScambiaPorta("993", true), false), "993");
}

// A port is a decimal number from 1 to 65535; blanks around it and a leading plus are accepted,
// but anything left over after the digits refuses the whole text. A number too large for 32 bits
// has to give no value as well, not wrap round into the valid range.
TEST(VelAccountForm, LetturaEControlloDellePorte) {
  const struct {
    std::string testo;
    std::optional<int32_t> porta;
  } casi[] = {
      {"993", 993},       {" 465 ", 465},      {"+587", 587},         {"1", 1},
      {"65535", 65535},   {"0", std::nullopt}, {"65536", std::nullopt}, {"-5", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"99 3", std::nullopt}, {"9999999999999", std::nullopt},
      {"+", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(VelAccountForm::LeggiPorta(c.testo), c.porta) << "«" << c.testo << "»";

  // Nothing is set before the first check, so a default form must already carry two valid ports.
  // The receiving port is then repaired before the sending one is broken, which leaves one bad
  // port at a time and shows that each message names the right server.
  VelCampiAccount f;
  EXPECT_EQ(VelAccountForm::ControllaPorte(f), std::nullopt);
  f.PortaImap = "abc";
  EXPECT_EQ(VelAccountForm::ControllaPorte(f),
            "La porta del server di ricezione deve essere un numero da 1 a 65535.");
  f.PortaImap = "993";
  f.PortaSmtp = "0";
  EXPECT_EQ(VelAccountForm::ControllaPorte(f), "La porta del server di invio deve essere un numero da 1 a 65535.");
}

TEST(VelAccountForm, ModoDiAccessoPerProtocolloETipo) {
  using A = VelAutenticazione;
  // The kind follows the protocol for Graph and JMAP, the parameters otherwise.
  EXPECT_EQ(VelAccountForm::Autenticazione(2, A::Password), A::Microsoft);
  EXPECT_EQ(VelAccountForm::Autenticazione(3, A::Google), A::Password);
  EXPECT_EQ(VelAccountForm::Autenticazione(0, A::Google), A::Google);
  EXPECT_EQ(VelAccountForm::Autenticazione(1, A::Microsoft), A::Microsoft);

  const std::string googleNonAttivo =
      "\"Accedi con Google\" non è ancora attivo in questa versione di Velastro. Puoi usare una password per le "
      "app di Google.";
  const std::string etichettaApp = "Password per le app (16 lettere, non la password di Google)";
  // One row per state of the form. In scelta the user has picked the app-password button,
  // modificato is the kind of the account being edited (no value for a new one), and client tells
  // whether sign-in can be offered. For Google and Microsoft that flag shows either the sign-in
  // button or the note, never both. Saving is possible when the password section shows, or when
  // the edited account already has the same kind, since it needs no new sign-in to be kept.
  struct Caso {
    const char* nome;
    A k;
    bool scelta;
    std::optional<A> modificato;
    bool client;
    // expected: app-password button, sign-in, unavailable note, password section, guide, save
    bool app, accedi, nonAttivo, sezione, guida, salva;
    std::string testoAccedi, etichetta;
  };
  const Caso casi[] = {
      {"password", A::Password, false, std::nullopt, true, false, false, false, true, false, true, "Accedi con Google",
       "Password"},
      {"google con client", A::Google, false, std::nullopt, true, true, true, false, false, false, false,
       "Accedi con Google", etichettaApp},
      {"google senza client", A::Google, false, std::nullopt, false, true, false, true, false, false, false,
       "Accedi con Google", etichettaApp},
      {"google, password per le app", A::Google, true, std::nullopt, true, true, true, false, true, true, true,
       "Accedi con Google", etichettaApp},
      {"microsoft con client", A::Microsoft, true, std::nullopt, true, false, true, false, false, false, false,
       "Accedi con Microsoft", "Password"},
      {"microsoft senza client", A::Microsoft, false, std::nullopt, false, false, false, true, false, false, false,
       "Accedi con Microsoft", "Password"},
      {"modifica di un account google", A::Google, false, A::Google, true, true, true, false, false, false, true,
       "Accedi di nuovo con Google", etichettaApp},
      {"modifica di un account a password diventato google", A::Google, true, A::Password, true, true, true, false,
       true, true, true, "Accedi con Google", etichettaApp},
  };
  for (const auto& c : casi) {
    // The checks below don't print the row themselves, so this trace is what tells which case
    // failed.
    SCOPED_TRACE(c.nome);
    const auto m = VelAccountForm::Modo(c.k, c.scelta, c.modificato, c.client);
    EXPECT_EQ(m.PulsantePassword, c.app);
    EXPECT_EQ(m.Accedi, c.accedi);
    EXPECT_EQ(m.NotaNonAttivo, c.nonAttivo);
    EXPECT_EQ(m.SezionePassword, c.sezione);
    EXPECT_EQ(m.Guida, c.guida);
    EXPECT_EQ(m.Salva, c.salva);
    EXPECT_EQ(m.TestoAccedi, c.testoAccedi);
    EXPECT_EQ(m.EtichettaPassword, c.etichetta);
    // The tick follows the choice alone: the Microsoft row with scelta set expects it too,
    // although the button is hidden there and the choice opens no password section.
    EXPECT_EQ(m.TestoPulsantePassword, c.scelta ? "✓ Usa una password per le app" : "Usa una password per le app");
  }
  EXPECT_EQ(VelAccountForm::Modo(A::Google, false, std::nullopt, false).TestoNonAttivo, googleNonAttivo);
  EXPECT_NE(VelAccountForm::Modo(A::Microsoft, false, std::nullopt, false).TestoNonAttivo.find("«Accedi con Microsoft»"),
            std::string::npos);
}

// Without recognition the note is empty whatever the other arguments hold. With it, a missing name
// leaves the hint alone, and a missing hint leaves the name without a trailing full stop.
TEST(VelAccountForm, NotaDiRiconoscimentoEPassword) {
  EXPECT_EQ(VelAccountForm::NotaRiconoscimento("Gmail", "", true), "Fornitore riconosciuto: Gmail");
  EXPECT_EQ(VelAccountForm::NotaRiconoscimento("Libero", "Attiva IMAP.", true),
            "Fornitore riconosciuto: Libero. Attiva IMAP.");
  EXPECT_EQ(VelAccountForm::NotaRiconoscimento("", "Parametri ipotizzati.", true), "Parametri ipotizzati.");
  EXPECT_EQ(VelAccountForm::NotaRiconoscimento("Gmail", "x", false), "");
  // Google shows app passwords in groups of four letters, so a pasted one loses its inner blanks.
  // For the other kinds a blank may belong to the password, so even the outer ones must survive.
  EXPECT_EQ(VelAccountForm::PasswordDaUsare("abcd efgh ijkl mnop", VelAutenticazione::Google), "abcdefghijklmnop");
  EXPECT_EQ(VelAccountForm::PasswordDaUsare(" con spazi ", VelAutenticazione::Password), " con spazi ");
  EXPECT_EQ(VelAccountForm::PasswordDaUsare(" con spazi ", VelAutenticazione::Microsoft), " con spazi ");
}

// Fills the fields as a careless user might, with stray blanks, an unreadable port and no choice
// of security, and checks what each becomes in the record.
TEST(VelAccountForm, IlRecordDalModulo) {
  VelCampiAccount c;
  c.Indirizzo = "  mario@esempio.it \t";
  c.Nome = " Mario ";
  c.Protocollo = 1;
  c.ServerImap = " pop.esempio.it ";
  c.PortaImap = " +995 ";
  c.Sicurezza = 1;
  c.Utente = "   ";
  c.LasciaSulServer = false;
  c.GiorniSulServer = 14.9;
  c.ServerSmtp = " smtp.esempio.it";
  c.PortaSmtp = "abc";
  // An index of -1 is what a list with nothing selected reports; it is expected to fall back to
  // Tls.
  c.SicurezzaSmtp = -1;
  c.UtenteSmtp = " invio ";
  c.FirmaPropria = true;
  // Mixes both kinds of line end: each "\r\n" becomes "\n", while the lone "\r" before "fine" is
  // not part of a pair and stays.
  c.Firma = "Riga 1\r\nRiga 2\r\n\rfine";
  VelMappa<std::string> cert;
  cert.Imposta("pop.esempio.it", "AB");
  // A null second argument asks for a new account, which gets a fresh Id of 32 characters, starts
  // active and has no special folders.
  const VelAccount a = VelAccountForm::Account(c, nullptr, cert);
  EXPECT_EQ(a.Id.size(), 32u);
  EXPECT_TRUE(a.Attivo);
  EXPECT_EQ(a.Indirizzo, "mario@esempio.it");
  EXPECT_EQ(a.Nome, "Mario");
  EXPECT_EQ(a.Protocollo, VelProtocollo::Pop3);
  EXPECT_EQ(a.ServerImap, "pop.esempio.it");
  EXPECT_EQ(a.PortaImap, 995);
  EXPECT_EQ(a.Sicurezza, WImapSicurezza::StartTls);
  EXPECT_EQ(a.Utente, "mario@esempio.it");  // a blank user name is the address
  EXPECT_FALSE(a.LasciaSulServer);
  // The fraction is cut off, not rounded: 14.9 days become 14.
  EXPECT_EQ(a.GiorniSulServer, 14);
  EXPECT_EQ(a.ServerSmtp, "smtp.esempio.it");
  EXPECT_EQ(a.PortaSmtp, 465);  // an unreadable port falls back (the window checks first)
  EXPECT_EQ(a.SicurezzaSmtp, WImapSicurezza::Tls);
  EXPECT_EQ(a.UtenteSmtp, "invio");
  EXPECT_EQ(a.FirmaPropria, "Riga 1\nRiga 2\n\rfine");
  EXPECT_EQ(a.CertificatiAccettati, cert);
  EXPECT_EQ(a.Autenticazione, VelAutenticazione::Password);
  EXPECT_TRUE(a.CartelleSpeciali.empty());

  // Edit mode keeps Id, Attivo and the special folders; an unticked box stores no signature, a
  // ticked one with an empty field an empty one.
  VelAccount vecchio;
  // These values differ from what a new account gets, so the checks below can tell a kept value
  // from a default.
  vecchio.Attivo = false;
  vecchio.CartelleSpeciali.Imposta("\\Sent", "Inviata");
  vecchio.Autenticazione = VelAutenticazione::Google;
  c.FirmaPropria = false;
  VelAccount b = VelAccountForm::Account(c, &vecchio, {});
  EXPECT_EQ(b.Id, vecchio.Id);
  EXPECT_FALSE(b.Attivo);
  EXPECT_EQ(b.CartelleSpeciali, vecchio.CartelleSpeciali);
  EXPECT_EQ(b.FirmaPropria, std::nullopt);
  // The sign-in kind is not among the kept values: vecchio holds Google, yet the result follows
  // the form and is Password.
  EXPECT_EQ(b.Autenticazione, VelAutenticazione::Password);
  c.FirmaPropria = true;
  c.Firma.clear();
  // An empty signature and no signature are different states, so the comparison is with an
  // optional holding "" and not with an empty optional.
  EXPECT_EQ(VelAccountForm::Account(c, &vecchio, {}).FirmaPropria, std::optional<std::string>(""));
  // Hostile values for the days stay within the field's range.
  for (double g : {-3.0, 1e12, std::nan(""), std::numeric_limits<double>::infinity()}) {
    c.GiorniSulServer = g;
    // Converting NaN, infinity or 1e12 straight to a 32-bit integer is undefined in C++, so the
    // value has to be limited before the conversion. Only the bounds are checked, not which value
    // each input ends on.
    const int32_t giorni = VelAccountForm::Account(c, nullptr, {}).GiorniSulServer;
    EXPECT_GE(giorni, 0);
    EXPECT_LE(giorni, 3650);
  }
}

// Under a minute the time is given in seconds and never less than 1, so 300 ms and even zero read
// "1 s". From 60 s on it is rounded to minutes: 89 s is 1.48 minutes and gives 1, 90 s is 1.5 and
// gives 2.
TEST(VelImportaTesti, TempoRestanteEAvanzamento) {
  const struct {
    milliseconds restante;
    std::string quantita;
  } casi[] = {
      {milliseconds(40'000), "40 s"}, {milliseconds(300), "1 s"},    {milliseconds(60'000), "1 min"},
      {milliseconds(170'000), "3 min"}, {milliseconds(0), "1 s"},    {milliseconds(59'499), "59 s"},
      {milliseconds(89'000), "1 min"},  {milliseconds(90'000), "2 min"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelImportaTesti::Quantita(c.restante), c.quantita) << c.restante.count();
  EXPECT_EQ(VelImportaTesti::Restante(std::nullopt), "");
  EXPECT_EQ(VelImportaTesti::Restante(milliseconds(40'000)), "restano circa 40 s");
  // The folder's name isolated: in a right-to-left language it keeps its own order.
  EXPECT_EQ(VelImportaTesti::Avanzamento("Inbox", 12345, milliseconds(170'000)),
            velisola::Isola("Inbox") + " · 12.345 messaggi · restano circa 3 min");
  // A folder name may look like a format placeholder; it must come out literally and not be filled
  // in a second time. With no estimate the remaining time is empty, which leaves the last
  // separator at the end of the line.
  EXPECT_EQ(VelImportaTesti::Avanzamento("{1:N0} {2}", 3, std::nullopt),
            velisola::Isola("{1:N0} {2}") + " · 3 messaggi · ");
  // The bar runs from 0 to 1000 whatever the total: 1 of 3 lands at 333.3. A total of zero or less
  // gives 0, which avoids dividing by zero.
  EXPECT_DOUBLE_EQ(VelImportaTesti::Posizione(250, 1000), 250);
  EXPECT_DOUBLE_EQ(VelImportaTesti::Posizione(1, 3), 1000.0 / 3);
  EXPECT_DOUBLE_EQ(VelImportaTesti::Posizione(5, 0), 0);
  EXPECT_DOUBLE_EQ(VelImportaTesti::Posizione(5, -1), 0);
}

// A folder can be imported when it has items and its type is one the importer takes: "altro" is
// refused even with 7 items. The note plays no part, so contacts marked as already imported can be
// chosen again. An empty note adds no separator to the row.
TEST(VelImportaTesti, RigheDelleCartelleOutlookENoteThunderbird) {
  const struct {
    std::string tipo;
    int32_t elementi;
    std::string nota;
    bool importabile;
    std::string riga;
  } casi[] = {
      {"posta", 1, "", true, "  ·  1 elemento"},
      {"posta", 0, "", false, "  ·  0 elementi"},
      {"contatti", 1234, "già importata", true, "  ·  1.234 elementi  ·  già importata"},
      {"altro", 7, "calendario", false, "  ·  7 elementi  ·  calendario"},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(VelImportaTesti::Importabile(c.tipo, c.elementi), c.importabile) << c.tipo << c.elementi;
    // The folder's name first, isolated.
    EXPECT_EQ(VelImportaTesti::RigaCartellaPst("Posta in arrivo", c.elementi, c.nota),
              velisola::Isola("Posta in arrivo") + c.riga);
  }
  // The first flag says the account is already present, the second that it uses IMAP. All four
  // combinations are covered, because the advice differs in each.
  EXPECT_EQ(VelImportaTesti::NotaAccountTb(false, true), "IMAP: la posta resta sul server, non si copia");
  EXPECT_EQ(VelImportaTesti::NotaAccountTb(false, false), "POP3, come in Thunderbird");
  EXPECT_EQ(VelImportaTesti::NotaAccountTb(true, true), "già in Velastro: la posta arriva dal server");
  EXPECT_EQ(VelImportaTesti::NotaAccountTb(true, false),
            "già in Velastro: spunta per importare da Thunderbird le mail che mancano");
}

}  // namespace VelAccountFormTest
