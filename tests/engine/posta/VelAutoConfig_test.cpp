// Server guesses, the provider host tests, and the sign-in client configuration.

#include "engine/posta/VelAutoConfig.h"

#include <gtest/gtest.h>

#include "engine/posta/VelOAuthClienti.h"
#include "tests/support/VelTest.h"

namespace velautoconfig_test {

// One row of the table in Indovina. There is no field for the IMAP security because every row
// expects Tls. An empty fornitore also means that Noto has to answer false for the address and
// that the note has to be the one for guessed parameters.
struct CasoIndovina {
  const char* indirizzo;
  std::string fornitore;
  std::string imap;
  int porta;
  std::string smtp;
  int portaSmtp;
  WImapSicurezza sicurezzaSmtp;
  VelAutenticazione autenticazione;
};

// Puts the built-in client file back and clears the environment at the end.
struct ClientiProva {
  // The environment wins over the client file, so these three variables have to be absent while a
  // test checks values from the file. A client id set in the shell that runs the tests would
  // otherwise change the results.
  veltest::VariabileAmbiente g{"VELASTRO_GOOGLE_CLIENT_ID", std::nullopt};
  veltest::VariabileAmbiente gs{"VELASTRO_GOOGLE_CLIENT_SECRET", std::nullopt};
  veltest::VariabileAmbiente m{"VELASTRO_MICROSOFT_CLIENT_ID", std::nullopt};
  // The source set by ImpostaRisorsa outlives the test that sets it. Resetting it in the
  // destructor also covers an ASSERT that leaves the test early.
  ~ClientiProva() { VelOAuthClienti::ImpostaRisorsa({}); }
  static void Risorsa(std::optional<std::string> testo) {
    // The text is captured by copy because the function is called after Risorsa has returned, and
    // possibly more than once. A nullopt plays the part of a missing file.
    VelOAuthClienti::ImpostaRisorsa([testo] { return testo; });
  }
};

}  // namespace velautoconfig_test

TEST(VelAutoConfig, Indovina) {
  using S = WImapSicurezza;
  using A = VelAutenticazione;
  const std::vector<velautoconfig_test::CasoIndovina> casi = {
      {"mario@gmail.com", "Gmail", "imap.gmail.com", 993, "smtp.gmail.com", 465, S::Tls, A::Google},
      {"x@GoogleMail.com ", "Gmail", "imap.gmail.com", 993, "smtp.gmail.com", 465, S::Tls, A::Google},
      {"x@hotmail.it", "Outlook.com", "outlook.office365.com", 993, "smtp-mail.outlook.com", 587, S::StartTls,
       A::Microsoft},
      {"x@libero.it", "Libero", "imapmail.libero.it", 993, "smtp.libero.it", 465, S::Tls, A::Password},
      {"x@tiscali.it", "Tiscali", "imap.tiscali.it", 993, "smtp.tiscali.it", 465, S::Tls, A::Password},
      {"x@ymail.com", "Yahoo", "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, S::Tls, A::Password},
      {"x@me.com", "iCloud", "imap.mail.me.com", 993, "smtp.mail.me.com", 587, S::StartTls, A::Password},
      {"a@b@Esempio.IT  ", "", "imap.esempio.it", 993, "smtp.esempio.it", 465, S::Tls, A::Password},
      {"senza-chiocciola", "", "", 993, "", 465, S::Tls, A::Password},
      {"vuoto@", "", "", 993, "", 465, S::Tls, A::Password},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.indirizzo);
    auto p = VelAutoConfig::Indovina(c.indirizzo);
    EXPECT_EQ(p.Fornitore, c.fornitore);
    EXPECT_EQ(p.ServerImap, c.imap);
    EXPECT_EQ(p.Porta, c.porta);
    EXPECT_EQ(p.Sicurezza, S::Tls);
    EXPECT_EQ(p.ServerSmtp, c.smtp);
    EXPECT_EQ(p.PortaSmtp, c.portaSmtp);
    EXPECT_EQ(p.SicurezzaSmtp, c.sicurezzaSmtp);
    EXPECT_EQ(p.Autenticazione, c.autenticazione);
    // A guess never proposes a login name in these cases; only parameters found on the network
    // carry one, as DominiDaConfigurazione checks.
    EXPECT_FALSE(p.Utente);
    EXPECT_EQ(VelAutoConfig::Noto(c.indirizzo), !c.fornitore.empty());
    if (c.fornitore.empty()) {
      EXPECT_EQ(p.Nota, "Parametri ipotizzati: se la verifica non riesce, controllali con il tuo fornitore.");
    }
  }
  // A known provider has its own note, which may be empty, as for Libero.
  EXPECT_EQ(VelAutoConfig::Indovina("x@gmail.com").Nota, "Accesso con il tuo account Google.");
  EXPECT_EQ(VelAutoConfig::Indovina("x@libero.it").Nota, "");
  // Only the domain counts: nothing of the part before the @ may end up in the result, or these
  // two would differ.
  EXPECT_EQ(VelAutoConfig::Indovina("x@gmail.com"), VelAutoConfig::Indovina("y@gmail.com"));
}

TEST(VelAutoConfig, TestoDelRecord) {
  auto p = VelAutoConfig::Indovina("x@esempio.it");
  // The text is compared whole, so adding, renaming or moving a field breaks this test. An absent
  // Utente prints as nothing.
  EXPECT_EQ(p.ToString(),
            "VelParametriServer { Fornitore = , ServerImap = imap.esempio.it, Porta = 993, Sicurezza = Tls, "
            "Autenticazione = Password, Nota = Parametri ipotizzati: se la verifica non riesce, controllali con il "
            "tuo fornitore., ServerSmtp = smtp.esempio.it, PortaSmtp = 465, SicurezzaSmtp = Tls, Utente = , "
            "IndiceSicurezza = 0 }");
}

TEST(VelAutoConfig, EMicrosoft) {
  // Case is ignored. The domain outlook.com matches alone or after a dot, so "myoutlook.com" is
  // refused, and an empty host is simply not Microsoft.
  const std::vector<std::pair<const char*, bool>> casi = {
      {"outlook.office365.com", true}, {"OUTLOOK.OFFICE365.COM", true}, {"xoffice365.com", true},
      {"imap-mail.outlook.com", true}, {"outlook.com", true},           {"myoutlook.com", false},
      {"imap.gmail.com", false},       {"", false},
  };
  for (const auto& [host, atteso] : casi) EXPECT_EQ(VelAutoConfig::EMicrosoft(host), atteso) << host;
  EXPECT_TRUE(VelAutoConfig::EGmail("imap.GMAIL.com"));
  // The domain has to close the host name; finding it in the middle is not enough.
  EXPECT_FALSE(VelAutoConfig::EGmail("imap.gmail.com.esempio.it"));
}

TEST(VelAutoConfig, DominiDaConfigurazione) {
  // These tables replace the built-in ones entirely, they are not added to them: further down
  // outlook.com is no longer Microsoft and gmail.com is no longer known.
  VelDominiPosta d;
  d.Microsoft365 = "ufficio.test";
  d.MicrosoftConsumer = "consumer.test";
  d.Gmail = "gposta.test";
  d.DominiGoogle = {"gposta.test"};
  d.Fornitori = {{"Prova", {"prova.test"}, "imap.prova.test", 143, WImapSicurezza::StartTls, VelAutenticazione::Password,
                  WTesto{"NotaYahoo", "Yahoo richiede una password per le app."}, "smtp.prova.test", 587,
                  WImapSicurezza::StartTls}};
  // The tables stay in force for later tests until they are set again. Only EXPECT is used from
  // here on, so a failed check still reaches the reset at the end.
  VelAutoConfig::ImpostaDomini(d);
  EXPECT_TRUE(VelAutoConfig::EMicrosoft("a.consumer.test"));
  EXPECT_FALSE(VelAutoConfig::EMicrosoft("outlook.com"));
  EXPECT_EQ(VelAutoConfig::Indovina("x@prova.test").Porta, 143);
  EXPECT_EQ(VelAutoConfig::Indovina("x@prova.test").Nota, "Yahoo richiede una password per le app.");
  EXPECT_FALSE(VelAutoConfig::Noto("x@gmail.com"));
  WMailParametri r;
  r.ServerImap = "imap.GPOSTA.test";
  r.PortaImap = 993;
  r.ServerSmtp = "smtp.gposta.test";
  r.PortaSmtp = 465;
  r.Utente = "x";
  r.Fonte = "ISPDB";
  // With the flag off the result is still Google, because the IMAP host lies under a Google
  // domain, whatever its case.
  r.OAuth2 = false;
  auto p = VelAutoConfig::DaRete(r);
  EXPECT_EQ(p.Autenticazione, VelAutenticazione::Google);
  EXPECT_EQ(p.Nota, "Parametri trovati in rete (ISPDB).");
  EXPECT_EQ(p.Utente, "x");
  EXPECT_EQ(p.Fornitore, "");
  r.ServerImap = "gposta.test";  // no dot before the domain: not Google
  EXPECT_EQ(VelAutoConfig::DaRete(r).Autenticazione, VelAutenticazione::Password);
  r.ServerImap = "outlook.ufficio.test";
  r.OAuth2 = true;
  EXPECT_EQ(VelAutoConfig::DaRete(r).Autenticazione, VelAutenticazione::Microsoft);
  // A default VelDominiPosta holds the built-in tables, and the next line proves that they are
  // back.
  VelAutoConfig::ImpostaDomini(VelDominiPosta{});
  EXPECT_TRUE(VelAutoConfig::Noto("x@gmail.com"));
}

TEST(VelOAuthClienti, Configurazione) {
  // Declared first so that it is destroyed last, after the variables set in the inner blocks.
  velautoconfig_test::ClientiProva pulizia;
  const std::string file = R"({"google": {"idClient": "g-id", "segretoClient": "g-segreto"},
                               "microsoft": {"idClient": "m-id"}})";
  // The built-in file carries placeholders: both sign-ins off.
  EXPECT_FALSE(VelOAuthClienti::Google());
  EXPECT_FALSE(VelOAuthClienti::Microsoft());

  // The source changes several times in this test, and each answer has to follow the current one,
  // with nothing kept from the source before.
  velautoconfig_test::ClientiProva::Risorsa(file);
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(VelOAuthClienti::Google());
  EXPECT_EQ(VelOAuthClienti::Google()->IdClient, "g-id");
  EXPECT_EQ(VelOAuthClienti::Google()->SegretoClient, "g-segreto");
  ASSERT_TRUE(VelOAuthClienti::Microsoft());
  EXPECT_EQ(VelOAuthClienti::Microsoft()->IdClient, "m-id");

  // Google's own download form wins over "google".
  velautoconfig_test::ClientiProva::Risorsa(
      R"({"installed": {"client_id": "i-id", "client_secret": "i-segreto"}, "google": {"idClient": "g-id"}})");
  EXPECT_EQ(VelOAuthClienti::Google()->IdClient, "i-id");
  EXPECT_EQ(VelOAuthClienti::Google()->SegretoClient, "i-segreto");
  // This file has no "microsoft" entry, so the id from the previous one must be gone.
  EXPECT_FALSE(VelOAuthClienti::Microsoft());

  // Broken or missing file: off.
  velautoconfig_test::ClientiProva::Risorsa("{");
  EXPECT_FALSE(VelOAuthClienti::Google());
  EXPECT_FALSE(VelOAuthClienti::Microsoft());
  velautoconfig_test::ClientiProva::Risorsa(std::nullopt);
  EXPECT_FALSE(VelOAuthClienti::Google());

  // The environment comes first; blank counts as absent; "xxxx" switches the sign-in off.
  velautoconfig_test::ClientiProva::Risorsa(file);
  {
    // Each variable lives in its own block, so its setting ends before the next case begins. The
    // value is trimmed before use.
    veltest::VariabileAmbiente id("VELASTRO_MICROSOFT_CLIENT_ID", "  env-m  ");
    EXPECT_EQ(VelOAuthClienti::Microsoft()->IdClient, "env-m");
  }
  {
    veltest::VariabileAmbiente id("VELASTRO_MICROSOFT_CLIENT_ID", "   ");
    EXPECT_EQ(VelOAuthClienti::Microsoft()->IdClient, "m-id");
  }
  {
    // A placeholder does not fall back to the file, although the file still offers "m-id"; that is
    // how it differs from a blank value.
    veltest::VariabileAmbiente id("VELASTRO_MICROSOFT_CLIENT_ID", "xxxx-segnaposto");
    EXPECT_FALSE(VelOAuthClienti::Microsoft());
  }
  {
    veltest::VariabileAmbiente id("VELASTRO_GOOGLE_CLIENT_ID", "env-g");
    veltest::VariabileAmbiente s("VELASTRO_GOOGLE_CLIENT_SECRET", "env-s");
    EXPECT_EQ(VelOAuthClienti::Google()->IdClient, "env-g");
    EXPECT_EQ(VelOAuthClienti::Google()->SegretoClient, "env-s");
  }
  {
    // Whenever the file is read, its secret replaces the environment's.
    veltest::VariabileAmbiente s("VELASTRO_GOOGLE_CLIENT_SECRET", "env-s");
    // With no id in the environment the file has to be read, which brings its own secret along.
    EXPECT_EQ(VelOAuthClienti::Google()->SegretoClient, "g-segreto");
  }
  // A secret without an id is not enough, and an id that is a number instead of a string counts as
  // missing.
  velautoconfig_test::ClientiProva::Risorsa(R"({"google": {"segretoClient": "s"}, "microsoft": {"idClient": 5}})");
  EXPECT_FALSE(VelOAuthClienti::Google());
  EXPECT_FALSE(VelOAuthClienti::Microsoft());
}
