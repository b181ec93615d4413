// The engine object: construction and the start line, the accounts file as the engine meets it
// (damaged, unreadable, killed mid-save), events raised outside the locks, problem texts, failure
// texts, and the security stores' wiring.

#include "engine/posta/VelPosta.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "foundation/app/VelSettings.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/protocols/imap/WImapException.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Peer.h"

namespace fs = std::filesystem;

namespace velposta_test {

// The number goes into subject, Message-ID and body, so a loop gives messages that differ in all
// three and cannot be taken for copies of one another.
std::string Messaggio(int i) {
  return "From: a@b.test\r\nTo: c@d.test\r\nSubject: prova " + std::to_string(i) +
         "\r\nMessage-ID: <" + std::to_string(i) + "@b.test>\r\n\r\ncorpo " + std::to_string(i) + "\r\n";
}

}  // namespace velposta_test

TEST(VelPosta, RigaDiAvvioSuArchivioVuoto) {
  velpostaprova::Profilo p;
  // The capture starts before the engine is built, because the line looked for is written during
  // construction.
  velprova::RegistroCatturato log;
  {
    auto posta = p.Apri();
    EXPECT_TRUE(posta->Account().empty());
  }
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, VelPosta::RigaAvvio(p.Archivio(), 0, 0, 0)));
  // The check above builds its expected text with the same function, so it would pass with
  // whatever wording that returns. This one pins the wording itself.
  EXPECT_EQ(VelPosta::RigaAvvio("/x/posta", 0, 0, 0), "archivio /x/posta: 0 mail, 0 nell'indice, 0 account");
}

TEST(VelPosta, RigaDiAvvioSuArchivioPieno) {
  velpostaprova::Profilo p;
  {
    WMailStore s(p.Archivio());
    for (int i = 0; i < 3; ++i) (void)s.Salva("a@b.test", {"INBOX"}, velposta_test::Messaggio(i), 0, WMailFlags::Nessuno, false);
    // The store is closed before the engine opens the same folder, so the engine finds a finished
    // archive and not one in use.
    s.Dispose();
  }
  VelAccounts::Salva(p.FileAccount(), {velpostaprova::NuovoAccount("a@b.test"), velpostaprova::NuovoAccount("c@d.test")});
  velprova::RegistroCatturato log;
  {
    auto posta = p.Apri();
    EXPECT_EQ(posta->Account().size(), 2u);
    // The accounts come back in the order of the file, which is the order the user sees and can
    // change.
    EXPECT_EQ(posta->Account()[0]->Indirizzo, "a@b.test");
  }
  // Three messages, all three in the index, and two accounts.
  EXPECT_TRUE(velprova::Contiene(log.Righe(), VelPosta::RigaAvvio(p.Archivio(), 3, 3, 2)));
}

// ---- "accounts.json" as the engine meets it ------------------------------------------------

namespace velposta_test {

struct CasoFile {
  const char* nome;
  // The exact content of the file, kept as raw bytes so that a broken text or a byte order mark
  // reaches the engine unchanged.
  std::string byte;
  size_t account;  // accounts loaded
  bool bak;        // an identical copy is set aside
};

}  // namespace velposta_test

TEST(VelPosta, FileAccountDanneggiati) {
  // Written by the same serializer the accounts use, so the case with the byte order mark differs
  // from a good file only in its three leading bytes.
  const std::string valido = VelJson::Scrivi(std::vector<VelAccount>{velpostaprova::NuovoAccount("a@b.test")});
  // The line runs between an empty list and a damaged one. "[]" and "null" parse and simply hold
  // no accounts, so no copy is made. Text that does not parse, a wrong type or an unknown enum
  // name makes the whole file damaged. An unknown enum number is still a number and loads.
  const std::vector<velposta_test::CasoFile> casi = {
      {"array vuoto", "[]", 0, false},
      {"null", "null", 0, false},
      {"graffa sola", "{", 0, true},
      {"vuoto", "", 0, true},
      {"tipi sbagliati", R"([{"Id": "x", "PortaImap": "993"}])", 0, true},
      {"oggetto invece di lista", R"({"Id": "x"})", 0, true},
      {"nome di enum sconosciuto", R"([{"Id": "x", "Protocollo": "Pop4"}])", 0, true},
      {"BOM", "\xEF\xBB\xBF" + valido, 1, false},
      {"numero di enum sconosciuto", R"([{"Id": "x", "Indirizzo": "a@b.test", "Protocollo": 7}])", 1, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    velpostaprova::Profilo p;
    // The file has to be there before the engine opens, since it is read during construction.
    p.ScriviAccount(c.byte);
    auto posta = p.Apri();
    EXPECT_EQ(posta->Account().size(), c.account);
    const fs::path bak = p.FileAccount().string() + ".bak";
    EXPECT_EQ(fs::exists(bak), c.bak);
    if (c.bak) {
      EXPECT_EQ(veltest::LeggiFile(bak), c.byte);
    }
    // Nothing is lost: the next save writes the list, the damaged bytes stay in the copy.
    EXPECT_EQ(posta->ImportaAccount({velpostaprova::NuovoAccount("nuovo@b.test")}), 1);
    auto letti = VelAccounts::Carica(p.FileAccount());
    EXPECT_EQ(letti.size(), c.account + 1);
    // Compared again after the save, because a save that touched the copy would destroy the one
    // place where the damaged bytes survive.
    if (c.bak) {
      EXPECT_EQ(veltest::LeggiFile(bak), c.byte);
    }
  }
}

TEST(VelPosta, NumeroDiEnumSconosciutoResta) {
  velpostaprova::Profilo p;
  p.ScriviAccount(R"([{"Id": "x", "Indirizzo": "a@b.test", "Protocollo": 7, "Sicurezza": 9}])");
  auto posta = p.Apri();
  ASSERT_EQ(posta->Account().size(), 1u);
  EXPECT_EQ(static_cast<int>(posta->Account()[0]->Protocollo), 7);
  // Any edit rewrites the whole list. The values 7 and 9, for which the program has no name, must
  // pass through loading and writing unchanged, or an edit of another field would silently alter
  // them.
  posta->ImpostaAttivo("x", false);
  const std::string scritto = veltest::LeggiFile(p.FileAccount());
  EXPECT_NE(scritto.find("\"Protocollo\": 7"), std::string::npos) << scritto;
  EXPECT_NE(scritto.find("\"Sicurezza\": 9"), std::string::npos) << scritto;
}

TEST(VelPosta, FileAccountIlleggibileFermaLaCostruzione) {
  velpostaprova::Profilo p;
  // A folder in the file's place cannot be read, also by root.
  fs::create_directories(p.FileAccount());
  // An unreadable file is not an empty or a damaged one. If the engine started with no accounts
  // here, the next save could replace a list that was only out of reach for the moment.
  try {
    auto posta = p.Apri();
    FAIL() << "costruito su un file illeggibile";
  } catch (const WErrore& e) {
    EXPECT_FALSE(e.Messaggio().empty());
    // The damaged-data type is the one that must not appear, since damage is handled by setting a
    // copy aside. Here nothing is moved: the folder stays and no copy appears.
    EXPECT_NE(e.Tipo(), WTipoErrore::DatiNonValidi);
  }
  EXPECT_TRUE(fs::is_directory(p.FileAccount()));
  EXPECT_FALSE(fs::exists(p.FileAccount().string() + ".bak"));
}

TEST(VelPosta, FileMancanteDaNessunAccountESiCreaAlPrimoSalvataggio) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // Opening the engine does not write the file; the first save does.
  EXPECT_FALSE(fs::exists(p.FileAccount()));
  posta->Salva(velpostaprova::NuovoAccount("a@b.test"), "pw");
  EXPECT_EQ(VelAccounts::Carica(p.FileAccount()).size(), 1u);
}

// The child of `ProcessoUccisoDuranteIlSalvataggio`: rewrites the accounts file of the profile in
// VELPOSTA_PROFILO without end (its account VELPOSTA_ACCOUNT switched and moved), and says so with
// the file "giri" after a few rounds.
TEST(DISABLED_VelPostaFiglio, SalvaSenzaFine) {
  const char* cartella = std::getenv("VELPOSTA_PROFILO");
  const char* id = std::getenv("VELPOSTA_ACCOUNT");
  // Without both variables there is no profile to work on, so the test skips itself when started
  // by hand. The DISABLED_ prefix keeps it out of ordinary runs.
  if (!cartella || !id) GTEST_SKIP() << "run only by ProcessoUccisoDuranteIlSalvataggio";
  const fs::path dir = cartella;
  velpostaprova::SegretiProva segreti;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  // Each round saves twice. The switch alternates between on and off, and the move arguments run
  // 1, 1, -1, -1, so over four rounds the moves cancel out and the account never drifts to the end
  // of the list.
  for (int giro = 0;; ++giro) {
    posta.ImpostaAttivo(id, giro % 2 == 0);
    posta.SpostaAccount(id, giro % 4 < 2 ? 1 : -1);
    // Written once, after the sixth round, so the parent knows that the rewriting is in full swing
    // and not still starting up.
    if (giro == 5) veltest::ScriviFile(dir / "giri", "x");
  }
}

// A process killed while it rewrites the file leaves the old or the new list, never a broken one.
TEST(VelPosta, ProcessoUccisoDuranteIlSalvataggio) {
  velpostaprova::Profilo p;
  std::vector<VelAccount> lista;
  for (int i = 0; i < 30; ++i) lista.push_back(velpostaprova::NuovoAccount("utente" + std::to_string(i) + "@b.test"));
  VelAccounts::Salva(p.FileAccount(), lista);
  const std::string id = lista[0].Id;
  // The child writes this file in the same folder, which it gets through its environment.
  const fs::path segnale = p.dir / "giri";
  for (int prova = 0; prova < 3; ++prova) {
    // Runs this same test program again with only the child test selected. A separate process is
    // needed because the kill must not take the parent with it.
    auto figlio = velpeer::QuestoProgramma("DISABLED_VelPostaFiglio.SalvaSenzaFine",
                                           {{"VELPOSTA_PROFILO", p.dir.Percorso().string()}, {"VELPOSTA_ACCOUNT", id}},
                                           p.dir / "figlio.log");
    // Also ends when the child dies, so a child that fails at once does not cost five minutes; the
    // next line then shows its log.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(segnale) || !figlio->Vivo(); }, std::chrono::minutes(5)));
    ASSERT_TRUE(fs::exists(segnale)) << veltest::LeggiFile(p.dir / "figlio.log");
    // The pauses are 0, 5 and 10 ms, so the three kills fall at different points of the rewriting.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * prova));
    // SIGKILL cannot be caught, so no destructor or cleanup gets the chance to finish a
    // half-written file.
    kill(figlio->Pid(), SIGKILL);
    // The child must be gone before the file is read, or it could still be writing it.
    ASSERT_TRUE(figlio->Attendi(std::chrono::minutes(2)));
    // Left in place, it would end the next round's wait at once, before the new child had saved
    // anything.
    fs::remove(segnale);
    auto letti = VelAccounts::Carica(p.FileAccount());
    // The child only switches and moves an account, so both the old and the new list hold all 30.
    EXPECT_EQ(letti.size(), lista.size());
    // A copy set aside would mean that some load found the file damaged. That covers this load and
    // also the start of the second and third child, which open what the previous kill left. The
    // loop below extends the check to names built on the same suffix.
    EXPECT_FALSE(fs::exists(p.FileAccount().string() + ".bak"));
    for (const auto& e : fs::directory_iterator(p.FileAccount().parent_path()))
      EXPECT_EQ(e.path().filename().string().find("accounts.json.bak"), std::string::npos);
  }
}

// ---- Events and problems -------------------------------------------------------------------

TEST(VelPosta, GestoriCheRientranoNelMotoreNonSiBloccano) {
  // The handlers call back into the engine while it is raising an event. If the event were raised
  // with a lock held, these calls would wait for a lock their own thread owns, and the test would
  // hang instead of failing.
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  int chiamate = 0;
  posta->AccountCambiati.Iscrivi([&] {
    ++chiamate;
    auto lista = posta->Account();
    (void)posta->PosizioneAccount(lista.empty() ? "" : lista[0]->Id);
    // This raises the second event from inside the handler of the first, so nested events are
    // covered too.
    if (!lista.empty()) posta->SegnaProblema(*lista[0], "dal gestore");
  });
  int posta_cambiata = 0;
  posta->PostaCambiata.Iscrivi([&] {
    ++posta_cambiata;
    auto lista = posta->Account();
    if (!lista.empty()) (void)posta->Problema(lista[0]->Id);
  });
  // The engine is used from a thread other than the one that built it. The counters can be plain
  // integers because the main thread reads them only after the join.
  std::thread t([&] {
    VelAccount a = velpostaprova::NuovoAccount("a@b.test");
    posta->Salva(a, "pw");
    posta->ImpostaAttivo(a.Id, false);
    posta->SpostaAccount(a.Id, 0);
    (void)posta->ImportaAccount({velpostaprova::NuovoAccount("c@d.test")});
    posta->Elimina(a.Id);
  });
  t.join();
  // One event for each of the five calls. The move by 0 counts as well, although it leaves a
  // single account where it was.
  EXPECT_EQ(chiamate, 5);
  // The first account's problem text: set for a@b.test (once, the same text four times), then for
  // c@d.test once a@b.test is gone.
  EXPECT_EQ(posta_cambiata, 2);
}

TEST(VelPosta, SegnaProblemaSollevaSoloAlCambio) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  int n = 0;
  posta->PostaCambiata.Iscrivi([&] { ++n; });
  // This account is never saved: the problem text is kept by account id, whether or not the id is
  // in the list.
  VelAccount a = velpostaprova::NuovoAccount("a@b.test");
  // There was no text before and there is none now, so nothing changed and no event is raised.
  posta->SegnaProblema(a, std::nullopt);
  EXPECT_EQ(n, 0);
  posta->SegnaProblema(a, "Il server non risponde.");
  posta->SegnaProblema(a, "Il server non risponde.");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(posta->Problema(a.Id), "Il server non risponde.");
  // An empty text is a value of its own, different from no text, so it counts as a change: 1
  // becomes 2.
  posta->SegnaProblema(a, "");
  EXPECT_EQ(n, 2);
  // The first call removes the text and raises the third event. The second finds nothing to remove
  // and stays silent.
  posta->SegnaProblema(a, std::nullopt);
  posta->SegnaProblema(a, std::nullopt);
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(posta->Problema(a.Id));
}

TEST(VelPosta, NotificaScriveERaccontaLoStato) {
  velpostaprova::Profilo p;
  velprova::RegistroCatturato log;
  // Declared outside the block so that the collected texts survive the engine and can be compared
  // after it is closed.
  std::vector<std::string> stati;
  {
    auto posta = p.Apri();
    posta->Stato.Iscrivi([&](const std::string& s) { stati.push_back(s); });
    posta->Notifica("a@b.test: 3 mail nuove");
  }
  EXPECT_EQ(stati, std::vector<std::string>{"a@b.test: 3 mail nuove"});
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "a@b.test: 3 mail nuove"));
}

// ---- Failure texts -------------------------------------------------------------------------

namespace velposta_test {

struct CasoSpiega {
  const char* nome;
  // A factory, not an object, because the cases hold different exception classes. The shared
  // pointer to the base keeps the real class, which Spiega needs in order to choose the text.
  std::function<std::shared_ptr<const WErrore>()> errore;
  VelAutenticazione autenticazione;
  std::string server;
  std::string atteso;
};

// Test domains in place of the providers' (the rules are the same).
struct DominiProva {
  // Tied to the object's lifetime: the domains are process-wide, and the destructor restores the
  // defaults even when a failed assertion leaves the test early.
  DominiProva() {
    VelDominiPosta d;
    d.Microsoft365 = "ufficio.test";
    d.MicrosoftConsumer = "consumer.test";
    d.Gmail = "gposta.test";
    d.DominiGoogle = {"gposta.test"};
    VelAutoConfig::ImpostaDomini(d);
  }
  ~DominiProva() { VelAutoConfig::ImpostaDomini(VelDominiPosta{}); }
};

}  // namespace velposta_test

TEST(VelPosta, SpiegaPerTipoDiErrore) {
  velposta_test::DominiProva domini;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The code is in lower case on purpose: servers differ in how they write it, and the refusal
  // must be recognised all the same.
  const std::string rifiuto = "NO [authenticationfailed] Authentication failed.";
  auto imap = [](std::optional<std::string> r) {
    // The reply is captured by value, since the inner function runs later, when the parameter of
    // the outer one no longer exists.
    return [r] { return std::make_shared<const WImapException>("accesso rifiutato", r); };
  };
  using A = VelAutenticazione;
  // The sign-in method is weighed before the host: a Microsoft sign-in gives the Microsoft text
  // even at imap.esempio.test. With a password the host decides, ignoring case and by its ending,
  // so "imapconsumer.test" matches "consumer.test" without a dot. A reply that is not about
  // credentials is shown as the server sent it. The AADSTS codes are matched in capitals only, so
  // "aadsts53000" comes back unchanged.
  const std::vector<velposta_test::CasoSpiega> casi = {
      {"credenziali, password, server qualsiasi", imap(rifiuto), A::Password, "imap.esempio.test",
       "Utente o password non corretti."},
      {"credenziali, Gmail", imap(rifiuto), A::Password, "imap.GPOSTA.test", "Gmail rifiuta la password: usa \"Accedi con Google\" (o una password per le app)."},
      {"credenziali, il dominio Gmail stesso", imap("NO Invalid Credentials (Failure)"), A::Password, "gposta.test",
       "Gmail rifiuta la password: usa \"Accedi con Google\" (o una password per le app)."},
      {"credenziali, Microsoft 365", imap(rifiuto), A::Password, "outlook.ufficio.test",
       "Microsoft non accetta più la password per IMAP: usa \"Accedi con Microsoft\"."},
      {"credenziali, Microsoft consumer senza punto", imap(rifiuto), A::Password, "imapconsumer.test",
       "Microsoft non accetta più la password per IMAP: usa \"Accedi con Microsoft\"."},
      {"credenziali, Google", imap(rifiuto), A::Google, "imap.gposta.test",
       "Google ha rifiutato l'accesso: ripeti \"Accedi con Google\"."},
      {"credenziali, Microsoft", imap(rifiuto), A::Microsoft, "imap.esempio.test",
       "Microsoft ha rifiutato l'accesso: ripeti \"Accedi con Microsoft\". Per un account di lavoro può darsi che "
       "l'amministratore abbia disattivato IMAP o non abbia ancora approvato Velastro."},
      {"altro rifiuto", imap("NO [INUSE] Mailbox in use"), A::Google, "imap.gposta.test",
       "Il server ha risposto: NO [INUSE] Mailbox in use"},
      {"senza risposta", imap(std::nullopt), A::Password, "x", "Il server ha risposto: accesso rifiutato"},
      {"OAuth, accesso condizionale",
       [] { return std::make_shared<const WOAuth2Exception>("errore AADSTS53003: bloccato"); }, A::Microsoft, "x",
       "L'azienda non permette l'accesso alla posta da questo computer o da questa app (criteri di accesso "
       "condizionale di Microsoft 365, AADSTS53003). La password era giusta: chiedi all'amministratore IT di "
       "approvare l'app Velastro o di registrare questo computer."},
      {"OAuth, consenso", [] { return std::make_shared<const WOAuth2Exception>("AADSTS90094"); }, A::Microsoft, "x",
       "L'azienda chiede che un amministratore approvi Velastro prima di usarlo (AADSTS90094). Chiedi "
       "all'amministratore IT di Microsoft 365 di dare il consenso all'app Velastro per tutta l'organizzazione."},
      {"OAuth, codice in minuscolo", [] { return std::make_shared<const WOAuth2Exception>("aadsts53000"); },
       A::Microsoft, "x", "aadsts53000"},
      {"tempo scaduto", [] { return std::make_shared<const WTempoScaduto>("il server IMAP non risponde da 60 s"); },
       A::Password, "x", "Il server non risponde."},
      {"rete", [] { return std::make_shared<const WErroreRete>("connessione rifiutata"); }, A::Password,
       "imap.esempio.test", "Server imap.esempio.test non raggiungibile."},
      {"TLS senza certificato registrato",
       [] { return std::make_shared<const WErroreCertificato>("certificato rifiutato", WErroriCertificato::CatenaNonValida); },
       A::Password, "imap.esempio.test", "Connessione sicura non riuscita: certificato del server non valido."},
      {"altro", [] { return std::make_shared<const WErroreIO>("disco pieno"); }, A::Password, "x", "disco pieno"},
      {"annullato", [] { return std::make_shared<const WAnnullato>("operazione annullata"); }, A::Password, "x",
       "operazione annullata"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    VelAccount a = velpostaprova::NuovoAccount("a@b.test", c.server);
    a.Autenticazione = c.autenticazione;
    // The temporary pointer lives until the end of the full expression, so the reference passed to
    // Spiega stays valid during the call.
    EXPECT_EQ(posta->Spiega(*c.errore(), a), c.atteso);
  }
  // Through an exception pointer too.
  VelAccount a = velpostaprova::NuovoAccount("a@b.test");
  EXPECT_EQ(posta->Spiega(std::make_exception_ptr(WTempoScaduto("x")), a), "Il server non risponde.");
  // An exception from outside the program's own error classes has no fixed wording here; the user
  // must just not be shown an empty text.
  EXPECT_EQ(posta->Spiega(std::make_exception_ptr(std::runtime_error("boom")), a).empty(), false);
}

TEST(VelPosta, ProblemaDelCertificato) {
  WCertificatoServer c;
  // Non-empty bytes stand for a certificate that was really presented; the last case has none.
  c.Der = {1};
  c.Soggetto = "CN=x";
  c.Emittente = "CN=x";
  c.ValidoDal = 1000;
  c.ValidoFino = 2000;
  c.Errori = WErroriCertificato::CatenaNonValida;
  // The time is a parameter, so the result does not depend on the clock. At 1500 the certificate
  // is within 1000 to 2000, and the chain error becomes "self-signed" because subject and issuer
  // are equal.
  EXPECT_EQ(VelPosta::ProblemaCertificato(c, 1500), "il certificato è autofirmato");
  c.Emittente = "CN=ca";
  EXPECT_EQ(VelPosta::ProblemaCertificato(c, 1500), "il certificato non è emesso da un'autorità riconosciuta");
  // 500 lies before 1000. The chain error is still set, but the date explains the refusal and
  // takes its place.
  EXPECT_EQ(VelPosta::ProblemaCertificato(c, 500), "il certificato non è ancora valido");
  c.Errori = WErroriCertificato::CatenaNonValida | WErroriCertificato::NomeNonCorrispondente;
  // Expired: the date only, no chain part.
  const std::string scaduto = VelPosta::ProblemaCertificato(c, 5000);
  // Two problems are joined with a semicolon, the name first. The end of validity, 2000 seconds
  // after the epoch, is a little past half an hour into 1 January 1970.
  EXPECT_EQ(scaduto, "il certificato è intestato a un altro nome; il certificato è scaduto il 01/01/1970");
  c.Errori = WErroriCertificato::NomeNonCorrispondente;
  EXPECT_EQ(VelPosta::ProblemaCertificato(c, 1500), "il certificato è intestato a un altro nome");
  // Apart from the error every field keeps its default, so the text must not depend on subject,
  // issuer or dates.
  WCertificatoServer nessuno;
  nessuno.Errori = WErroriCertificato::NonDisponibile;
  EXPECT_EQ(VelPosta::ProblemaCertificato(nessuno, 1500), "il server non ha presentato un certificato");
}

// ---- Security stores -----------------------------------------------------------------------

TEST(VelPosta, ArchiviDiSicurezzaAccantoAlFileAccount) {
  velpostaprova::Profilo p;
  {
    // The real stores by default.
    auto reale = p.Apri();
    ASSERT_NE(reale->Certificati().Negozio(), nullptr);
    ASSERT_NE(reale->ChiaviPgp().Negozio(), nullptr);
    EXPECT_EQ(reale->Certificati().Cartella(), p.FileAccount().parent_path() / "certificati");
    // Only the difference matters, so the test does not rely on the number the engine starts from.
    const auto prima = reale->GenerazioneLetture();
    // Raised on the inner stores themselves. Each change moves the counter by one, so one event
    // from each store makes two.
    reale->Certificati().Negozio()->Cambiati.Solleva();
    reale->ChiaviPgp().Negozio()->Cambiate.Solleva();
    EXPECT_EQ(reale->GenerazioneLetture(), prima + 2);
  }
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  auto posta = p.Apri(o);
  // The provisional factory has no inner store behind it, yet it gets the same folders next to the
  // accounts file as the real one.
  EXPECT_EQ(posta->Certificati().Negozio(), nullptr);
  EXPECT_EQ(posta->Certificati().Cartella(), p.FileAccount().parent_path() / "certificati");
  EXPECT_EQ(posta->ChiaviPgp().Cartella(), p.FileAccount().parent_path() / "openpgp");
  const auto prima = posta->GenerazioneLetture();
  // Here the events are raised through the interfaces, since there is no inner store. The engine
  // must be subscribed in this case as well.
  posta->Certificati().Cambiati().Solleva();
  posta->ChiaviPgp().Cambiate().Solleva();
  EXPECT_EQ(posta->GenerazioneLetture(), prima + 2);
  // The interface does not show how often it was disposed of; the concrete class counts it.
  auto* cert = dynamic_cast<VelCertificatiProvvisori*>(&posta->Certificati());
  ASSERT_NE(cert, nullptr);
  posta->Dispose();
  // The second call must do nothing: the store is to be closed exactly once, and the count is read
  // after both calls. The destructor still runs at the end of the test.
  posta->Dispose();
  EXPECT_EQ(cert->Disposizioni(), 1);
}

TEST(VelPosta, FileAccountSenzaCartellaDaCartelleRelative) {
  velpostaprova::Profilo p;
  velpostaprova::SegretiProva segreti;
  // A bare file name has an empty parent path, and joining a name to an empty path gives just that
  // name. The folders are therefore relative to the working directory, not placed at the root.
  VelPosta posta("accounts.json", p.Archivio(), segreti);
  EXPECT_EQ(posta.Certificati().Cartella(), fs::path("certificati"));
  EXPECT_EQ(posta.ChiaviPgp().Cartella(), fs::path("openpgp"));
}

TEST(VelPosta, ArchivioDiSicurezzaNonCreatoFermaLaCostruzione) {
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  // The return type is written out because a body that only throws would otherwise be deduced as
  // void and would not fit the factory's signature.
  o.Sicurezza.ChiaviPgp = [](const fs::path&, IVelSegreti&) -> std::shared_ptr<IVelChiaviPgp> {
    throw WErroreIO("chiavi illeggibili");
  };
  // The factory's own exception reaches the caller with its type unchanged.
  EXPECT_THROW(p.Apri(o), WErroreIO);
  // The archive was closed again: a new engine opens it.
  auto posta = p.Apri();
  EXPECT_EQ(posta->Archivio().Tabella().Conteggio(), 0);
}

TEST(VelPosta, ImprontaLeggibile) {
  VelCertificato c;
  c.Impronta = "ABCDE";
  // Characters are joined in pairs, and a last one without a partner is dropped: "ABCDE" gives AB
  // and CD, and the E disappears.
  EXPECT_EQ(c.ImprontaLeggibile(), "AB:CD");
  c.Impronta = "";
  EXPECT_EQ(c.ImprontaLeggibile(), "");
}

TEST(VelPosta, TabelleFisse) {
  EXPECT_EQ(VelPosta::UsiSpeciali(), (std::vector<std::string>{"\\Sent", "\\Drafts", "\\Trash", "\\Junk"}));
  EXPECT_EQ(VelPosta::UsoDaNome("Posta Inviata"), "\\Sent");
  // The comparison ignores case beyond ASCII too: the accented capitals must fold to the same
  // letters as in the table.
  EXPECT_EQ(VelPosta::UsoDaNome("ÉLÉMENTS SUPPRIMÉS"), "\\Trash");
  EXPECT_EQ(VelPosta::UsoDaNome("Gelöschte Elemente"), "\\Trash");
  EXPECT_EQ(VelPosta::UsoDaNome("Spam"), "\\Junk");
  EXPECT_EQ(VelPosta::UsoDaNome("Bozze"), "\\Drafts");
  // An ordinary folder name gives no use at all, so a user's own folder is not mistaken for a
  // special one.
  EXPECT_FALSE(VelPosta::UsoDaNome("Lavoro"));
  // The size and both ends pin the table: an entry added, dropped or moved to either end shows up
  // here.
  EXPECT_EQ(VelPosta::PrefissiRisposta().size(), 16u);
  EXPECT_EQ(VelPosta::PrefissiRisposta().front(), "re:");
  EXPECT_EQ(VelPosta::PrefissiRisposta().back(), "転送:");
  // Read by position, so the order of the table is checked and not only its content.
  EXPECT_EQ(VelPosta::ParoleJmap()[2], (std::pair<std::string, uint32_t>{"$answered", 2}));
  EXPECT_EQ(VelPosta::CartellePop3()[1], (std::pair<std::string, std::string>{"Posta inviata", "\\Sent"}));
}

TEST(VelPosta, PesoDelleLetture) {
  // Two bytes per character and a fixed 1024 for each reading: 2 * 1000 + 0 + 1024 = 3024. A
  // missing HTML part adds nothing.
  EXPECT_EQ(VelPosta::PesoLettura(std::nullopt, std::string(1000, 'a'), 0), 3024);
  // Characters are UTF-16 units: "è" is one, an emoji two.
  EXPECT_EQ(VelPosta::PesoLettura(std::string("<p>è</p>"), "\xF0\x9F\x98\x80", 100), 2 * (8 + 2) + 100 + 1024);
  EXPECT_EQ(VelPosta::CapacitaLetture, 48 * 1024 * 1024);
}

TEST(VelPosta, ImpostazioniCopiateNelMotore) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The state before any settings are applied. The quoting switch starts on, so finding it off
  // further down proves that the copy took place.
  EXPECT_EQ(posta->Etichette(), VelEtichette::Predefinite());
  EXPECT_TRUE(posta->CitaNelleRisposte);
  EXPECT_FALSE(posta->Calendario());
  VelSettings s;
  s.ImpostaFirma("-- \nMario");
  s.ImpostaFirmaHtml("<p>Mario</p>");
  s.ImpostaFirmaSempre(true);
  s.ImpostaAutocrypt(false);
  s.ImpostaCitaNelleRisposte(false);
  s.ImpostaControllaAllegati(false);
  s.ImpostaAvvisaMittentiSospetti(false);
  s.ImpostaRitardoInvioSecondi(90);
  s.ImpostaRegistroProtocolli(true);
  s.ImpostaParoleEscluse("il lo");
  s.ImpostaParoleIncluse("no");
  // The engine takes over the values at this call. Until then the changes above exist only in the
  // settings object.
  posta->ApplicaImpostazioni(s);
  EXPECT_EQ(posta->Firme(), (std::pair<std::string, std::string>{"-- \nMario", "<p>Mario</p>"}));
  EXPECT_TRUE(posta->FirmaSempre);
  EXPECT_FALSE(posta->AutocryptAttivo);
  EXPECT_FALSE(posta->CitaNelleRisposte);
  EXPECT_FALSE(posta->ControlloAllegati);
  EXPECT_FALSE(posta->AvvisiMittenti);
  // The 90 seconds set above arrive as 60, so the delay is capped on its way to the engine.
  EXPECT_EQ(posta->RitardoInvio, 60);
  EXPECT_TRUE(posta->RegistroProtocolli);
  // The excluded words come first in the pair and the included ones second, although both are
  // plain texts and would be easy to swap.
  EXPECT_EQ(posta->ParoleVuote(), (std::pair<std::string, std::string>{"il lo", "no"}));
  // The protocol log follows the switch for connections made afterwards.
  VelAccount a = velpostaprova::NuovoAccount("a@b.test");
  EXPECT_TRUE(posta->RegistroPer(a, "IMAP"));
  // Changed directly on the engine, without applying settings again. RegistroPer looks at the
  // switch on each call, so the next request already gets no log.
  posta->RegistroProtocolli = false;
  EXPECT_FALSE(posta->RegistroPer(a, "IMAP"));
}

// Accounts, then the archive, then the security stores, then the start line.
TEST(VelPosta, OrdineDiCostruzione) {
  velpostaprova::Profilo p;
  p.ScriviAccount("{");  // damaged: set aside before the archive is opened
  velprova::RegistroCatturato log;
  std::vector<std::string> visto;
  VelPosta::Opzioni o;
  auto provvisoria = VelFabbricaSicurezza::Provvisoria();
  // The factory is used as a probe: it notes what already exists on disk at the moment the engine
  // asks for the certificate store, then hands over to the provisional one. Both the damaged copy
  // and the archive's own folder must be there by then.
  o.Sicurezza.Certificati = [&](const fs::path& c, IVelSegreti& s) {
    visto.push_back(std::string("bak:") + (fs::exists(p.FileAccount().string() + ".bak") ? "si" : "no"));
    visto.push_back(std::string("archivio:") + (fs::exists(p.Archivio() / ".wmail") ? "si" : "no"));
    return provvisoria.Certificati(c, s);
  };
  o.Sicurezza.ChiaviPgp = [&](const fs::path& c, IVelSegreti& s) {
    visto.push_back("chiavi");
    return provvisoria.ChiaviPgp(c, s);
  };
  {
    auto posta = p.Apri(o);
  }
  EXPECT_EQ(visto, (std::vector<std::string>{"bak:si", "archivio:si", "chiavi"}));
  auto righe = log.Righe();
  // The size of the list stands for "not found". If the start line is missing, the assertion below
  // stops the test. If the line about the damaged file is missing, its index stays at the size and
  // cannot be less than the start line's, so that fails too.
  size_t bak = righe.size(), avvio = righe.size();
  for (size_t i = 0; i < righe.size(); ++i) {
    if (righe[i].find("accounts.json illeggibile") != std::string::npos) bak = i;
    if (righe[i].find("archivio " + p.Archivio().string() + ": 0 mail") != std::string::npos) avvio = i;
  }
  ASSERT_LT(avvio, righe.size());
  EXPECT_LT(bak, avvio);
}

// Two flags changed at once on the same messages (the star and the read mark clicked one after the
// other, each change on a worker thread of its own): both stay, every time.
TEST(VelPosta, DueFlagCambiatiInsiemeRestanoEntrambi) {
  // Changing one flag means reading the message's flags, altering them and writing them back. If
  // two threads could both read before either wrote, the later write would undo the earlier one.
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  std::vector<int32_t> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(posta->Archivio()
                      .Salva("a@b.test", {"INBOX"}, velposta_test::Messaggio(i), 0, WMailFlags::Nessuno, false)
                      .Id);
  const WMailFlags entrambi = WMailFlags::Letto | WMailFlags::Contrassegnato;
  for (int giro = 0; giro < 50; ++giro) {
    // Even rounds set both flags and odd rounds clear them, so a lost change shows in either
    // direction and each round starts from a known state.
    const bool metti = giro % 2 == 0;
    // Holds both threads until each has been created. Without this gate the first could be
    // finished before the second began, and they would never meet.
    std::atomic<bool> via{false};
    auto cambia = [&](WMailFlags flag) {
      while (!via.load()) std::this_thread::yield();
      // One message per call and the same order in both threads, so they keep running into each
      // other on the same message: 40 messages in 50 rounds give 2000 chances.
      for (int32_t id : ids) posta->CambiaFlag({id}, flag, metti, std::nullopt);
    };
    std::thread stella(cambia, WMailFlags::Contrassegnato);
    std::thread letto(cambia, WMailFlags::Letto);
    via = true;
    stella.join();
    letto.join();
    for (int32_t id : ids) {
      const auto r = posta->Archivio().Tabella().Trova(id);
      ASSERT_TRUE(r);
      // Only the two flags under test are compared, all others being masked out. The assertion
      // stops at the first loss, because every later round would start from a wrong state.
      ASSERT_EQ(r->Flag & entrambi, metti ? entrambi : WMailFlags::Nessuno) << "round " << giro << ", id " << id;
    }
  }
}
