// Account management without a server: lookups, import, order, enable, remove (with the archive),
// edits that need no check, the export gate, and ids that are never reused.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WAscii.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace velpostaaccount_test {

// Counts AccountCambiati and keeps the file's bytes after each raise.
struct Osservatore {
  int n = 0;
  // The handler keeps a pointer to this object, so it must stay where it is while changes are
  // raised. Raises from before its creation are not counted, which is why most tests build it
  // after their setup.
  explicit Osservatore(VelPosta& p) { p.AccountCambiati.Iscrivi([this] { ++n; }); }
};

// Keeps the order of the list, so a comparison checks positions as well as members.
std::vector<std::string> Indirizzi(const VelPosta& p) {
  std::vector<std::string> r;
  for (const auto& a : p.Account()) r.push_back(a->Indirizzo);
  return r;
}

// The number goes into both the subject and the Message-ID, so mails with different numbers are
// different messages to the archive.
std::string Eml(int i) {
  return "From: a@b.test\r\nSubject: m" + std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@b.test>\r\n\r\nx\r\n";
}

}  // namespace velpostaaccount_test

TEST(VelPostaAccount, RicercheSullaLista) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("Anna@B.test");
  VelAccount b = velpostaprova::NuovoAccount("bruno@b.test");
  b.Attivo = false;
  VelAccount c = velpostaprova::NuovoAccount("carla@b.test");
  a.EtichetteSuGmail = true;
  a.CertificatiAccettati.Imposta("imap.esempio.test", "AB");
  posta->Salva(a, "pa");
  posta->Salva(b, "pb");
  posta->Salva(c, "pc");
  EXPECT_EQ(posta->AccountDaId(b.Id)->Indirizzo, "bruno@b.test");
  EXPECT_FALSE(posta->AccountDaId("nessuno"));
  EXPECT_FALSE(posta->AccountDaId(WAscii::Maiuscolo(a.Id)));  // ids compare exactly
  EXPECT_TRUE(posta->HaAccount(c.Id));
  EXPECT_EQ(posta->AccountDiRadice(WFolderName::ToFs("bruno@b.test"))->Id, b.Id);
  // One letter short of a real root: the whole folder name has to match, a prefix is not enough.
  EXPECT_FALSE(posta->AccountDiRadice("bruno@b.tes"));
  // Takes a folder path and finds the account by its root, the part before the first slash.
  EXPECT_EQ(posta->AccountPer(std::string(WFolderName::ToFs("carla@b.test")) + "/INBOX")->Id, c.Id);
  EXPECT_EQ(posta->AccountPer(WFolderName::ToFs("bruno@b.test") + "/INBOX")->Id, a.Id);  // disabled: first enabled
  EXPECT_EQ(posta->AccountPer(std::nullopt)->Id, a.Id);
  // Zero-based position and size of the list. An unknown id gives -1 with the size still filled
  // in.
  EXPECT_EQ(posta->PosizioneAccount(c.Id), std::make_pair(2, 3));
  EXPECT_EQ(posta->PosizioneAccount("x"), std::make_pair(-1, 3));
  auto copia = posta->CopiaAccount(a.Id);
  ASSERT_TRUE(copia);
  // The copy handed out for editing comes with the label mark cleared, while the accepted
  // certificates are kept. ModificaAsync puts the stored mark back, so an edit does not lose it.
  EXPECT_FALSE(copia->EtichetteSuGmail);
  EXPECT_EQ(copia->CertificatiAccettati, a.CertificatiAccettati);
  EXPECT_FALSE(posta->CopiaAccount("x"));
  posta->ImpostaAttivo(a.Id, false);
  posta->ImpostaAttivo(c.Id, false);
  // Bruno was disabled from the start, so now no account is enabled and the fallback has nothing
  // to return.
  EXPECT_FALSE(posta->AccountPer(std::nullopt));
}

// The sending password lives under its own key beside the account's main secret. An empty value
// removes it, and an unknown id stores nothing.
TEST(VelPostaAccount, PasswordSmtp) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("a@b.test");
  posta->Salva(a, "pw");
  EXPECT_FALSE(posta->HaPasswordSmtp(a.Id));
  posta->ImpostaPasswordSmtp(a.Id, "smtp");
  EXPECT_TRUE(posta->HaPasswordSmtp(a.Id));
  EXPECT_EQ(p.segreti.Leggi("account-" + a.Id + "-smtp"), "smtp");
  posta->ImpostaPasswordSmtp(a.Id, "");
  EXPECT_FALSE(posta->HaPasswordSmtp(a.Id));
  posta->ImpostaPasswordSmtp("sconosciuto", "x");
  // The one secret left is the account's main password: the sending one was removed and the
  // unknown id added none.
  EXPECT_EQ(p.segreti.Tutti().size(), 1u);
  EXPECT_FALSE(posta->HaPasswordSmtp("sconosciuto"));
}

TEST(VelPostaAccount, ImportaSaltaIDoppioniIgnorandoLeMaiuscole) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  velpostaaccount_test::Osservatore oss(*posta);
  VelAccount esistente = velpostaprova::NuovoAccount("mario@esempio.test");
  posta->Salva(esistente, "pw");
  VelAccount doppione = velpostaprova::NuovoAccount("MARIO@Esempio.test");
  VelAccount x1 = velpostaprova::NuovoAccount("Città@esempio.test");
  // Equal to the record before it only if case is ignored beyond ASCII too, since the à has to
  // match the À.
  VelAccount x2 = velpostaprova::NuovoAccount("CITTÀ@ESEMPIO.TEST");
  x2.Id = esistente.Id;  // an imported record never brings its own id
  VelAccount y = velpostaprova::NuovoAccount("y@esempio.test");
  y.Id = esistente.Id;
  // The doppione matches mario, Città is added, CITTÀ matches the record added a moment earlier in
  // the same call, and y is added: two in all. Duplicates are therefore looked for among the new
  // records as well as in the old list.
  EXPECT_EQ(posta->ImportaAccount({doppione, x1, x2, y}), 2);
  // One raise from the Salva above and a single one for the whole import, although it added two
  // accounts.
  EXPECT_EQ(oss.n, 2);
  EXPECT_EQ(velpostaaccount_test::Indirizzi(*posta),
            (std::vector<std::string>{"mario@esempio.test", "Città@esempio.test", "y@esempio.test"}));
  std::set<std::string> id;
  for (const auto& a : posta->Account()) id.insert(a->Id);
  // Two of the records carried the id of the existing account. Three different ids show that the
  // one accepted, y, was given a new one.
  EXPECT_EQ(id.size(), 3u);
  EXPECT_EQ(p.segreti.Tutti().size(), 1u);  // no secret is stored by an import
  EXPECT_EQ(VelAccounts::Carica(p.FileAccount()).size(), 3u);
  EXPECT_EQ(posta->ImportaAccount({doppione}), 0);
  EXPECT_EQ(oss.n, 2);
}

TEST(VelPostaAccount, GliIdNonSiRiusano) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  std::set<std::string> visti;
  for (int i = 0; i < 20; ++i) {
    VelAccount a = velpostaprova::NuovoAccount("a@b.test");
    EXPECT_TRUE(visti.insert(a.Id).second);
    posta->Salva(a, "pw");
    posta->Elimina(a.Id);
    // The same record comes back after its removal and must not get its old id again. Each round
    // adds two ids to the set, one from NuovoAccount and one from the import, so a repeat in any
    // of the 20 rounds fails the insert.
    ASSERT_EQ(posta->ImportaAccount({a}), 1);
    EXPECT_TRUE(visti.insert(posta->Account()[0]->Id).second);
    posta->Elimina(posta->Account()[0]->Id);
  }
}

TEST(VelPostaAccount, SpostaAgliEstremiNonCambiaNulla) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("a@b.test"), b = velpostaprova::NuovoAccount("b@b.test"),
             c = velpostaprova::NuovoAccount("c@b.test");
  for (auto* x : {&a, &b, &c}) posta->Salva(*x, "pw");
  velpostaaccount_test::Osservatore oss(*posta);
  const auto file = veltest::LeggiFile(p.FileAccount());
  // A rewrite with the same content would leave the bytes equal, so the time of the last write is
  // compared too.
  const auto tempo = fs::last_write_time(p.FileAccount());
  posta->SpostaAccount(a.Id, -1);
  // Already last, so there is nowhere to go: no write and no raise. The same holds for the first
  // account moved up and for an unknown id.
  posta->SpostaAccount(c.Id, 5);
  posta->SpostaAccount("x", 1);
  EXPECT_EQ(oss.n, 0);
  EXPECT_EQ(veltest::LeggiFile(p.FileAccount()), file);
  EXPECT_EQ(fs::last_write_time(p.FileAccount()), tempo);
  // Only the sign of the offset counts. With 7, the first account moves one place, from position 0
  // to 1.
  posta->SpostaAccount(a.Id, 7);
  EXPECT_EQ(velpostaaccount_test::Indirizzi(*posta), (std::vector<std::string>{"b@b.test", "a@b.test", "c@b.test"}));
  // Again a single step: from position 2 to 1, not to the top.
  posta->SpostaAccount(c.Id, -3);
  EXPECT_EQ(velpostaaccount_test::Indirizzi(*posta), (std::vector<std::string>{"b@b.test", "c@b.test", "a@b.test"}));
  posta->SpostaAccount(c.Id, 0);  // writes and tells, changes nothing
  // Two real moves and the one with offset zero; the three refused ones raised nothing.
  EXPECT_EQ(oss.n, 3);
  auto letti = VelAccounts::Carica(p.FileAccount());
  ASSERT_EQ(letti.size(), 3u);
  EXPECT_EQ(letti[0].Indirizzo, "b@b.test");
  EXPECT_EQ(letti[2].Indirizzo, "a@b.test");
}

TEST(VelPostaAccount, AttivaEDisattiva) {
  velpostaprova::Profilo p;
  velprova::RegistroCatturato log;
  {
    auto posta = p.Apri();
    VelAccount a = velpostaprova::NuovoAccount("a@b.test");
    posta->Salva(a, "pw");
    velpostaaccount_test::Osservatore oss(*posta);
    // The account is enabled already, so this must be no change at all: nothing raised.
    posta->ImpostaAttivo(a.Id, true);
    EXPECT_EQ(oss.n, 0);
    posta->ImpostaAttivo(a.Id, false);
    posta->ImpostaAttivo(a.Id, false);
    EXPECT_EQ(oss.n, 1);
    EXPECT_FALSE(VelAccounts::Carica(p.FileAccount())[0].Attivo);
    posta->ImpostaAttivo(a.Id, true);
    EXPECT_EQ(oss.n, 2);
  }
  // Read after the block has closed the engine, so the lines cover its whole life.
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "account disattivato: a@b.test"));
  EXPECT_TRUE(velprova::Contiene(righe, "account riattivato: a@b.test"));
  EXPECT_TRUE(velprova::Contiene(righe, "account salvato: a@b.test (imap.esempio.test:993, Password)"));
}

TEST(VelPostaAccount, EliminaTogliePasswordEAccount) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("a@b.test"), b = velpostaprova::NuovoAccount("b@b.test");
  posta->Salva(a, "pa");
  posta->Salva(b, "pb");
  posta->ImpostaPasswordSmtp(a.Id, "sa");
  posta->SegnaProblema(a, "guasto");
  velpostaaccount_test::Osservatore oss(*posta);
  posta->Elimina(a.Id);
  EXPECT_EQ(oss.n, 1);
  // Comparing the whole map shows that both secrets of the removed account are gone and that the
  // other account's is untouched.
  EXPECT_EQ(p.segreti.Tutti(), (std::map<std::string, std::string>{{"account-" + b.Id, "pb"}}));
  EXPECT_EQ(velpostaaccount_test::Indirizzi(*posta), std::vector<std::string>{"b@b.test"});
  EXPECT_EQ(posta->Problema(a.Id), "guasto");  // left as it is
  // Removing an id that is no longer there is accepted in silence and raises nothing.
  posta->Elimina(a.Id);
  EXPECT_EQ(oss.n, 1);
}

// Deleting with the archive removes only that account's folders and queued actions, also when
// another account's address begins with the same letters.
TEST(VelPostaAccount, EliminaConArchivioSoloIlSuo) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount corto = velpostaprova::NuovoAccount("ann@b.test");
  VelAccount lungo = velpostaprova::NuovoAccount("ann@b.test.it");
  posta->Salva(corto, "p1");
  posta->Salva(lungo, "p2");
  auto& s = posta->Archivio();
  for (int i = 0; i < 3; ++i) (void)s.Salva(corto.Indirizzo, {"INBOX"}, velpostaaccount_test::Eml(i), 10 + i, {}, false);
  // Two mails in no folder at all. They still belong to the account, so its count is 3 + 2 = 5.
  for (int i = 3; i < 5; ++i) (void)s.Salva(corto.Indirizzo, {}, velpostaaccount_test::Eml(i), 0, {}, false);
  // Server numbers 25 to 28, in the other account, whose four mails must survive.
  for (int i = 5; i < 9; ++i) (void)s.Salva(lungo.Indirizzo, {"INBOX"}, velpostaaccount_test::Eml(i), 20 + i, {}, false);
  const std::string rc = s.Cartella(corto.Indirizzo), rl = s.Cartella(lungo.Indirizzo);
  ASSERT_EQ(rl.rfind(rc, 0), 0u) << rc << " / " << rl;  // the prefix case this test is about
  EXPECT_EQ(posta->MailInArchivio(corto.Id), 5);
  EXPECT_EQ(posta->MailInArchivio(lungo.Id), 4);
  EXPECT_EQ(posta->MailInArchivio("x"), 0);
  WMailAzione a1{WMailTipoAzione::AggiungiFlag, rc + "/INBOX", 10, WMailFlags::Letto, std::nullopt, 1};
  // This action sits on the root itself, the one before it in a folder below. Both forms must be
  // removed, while a3 and a4 share only the leading letters. The match therefore has to be the
  // whole root, or the root followed by a slash.
  WMailAzione a2{WMailTipoAzione::AggiungiFlag, rc, 11, WMailFlags::Letto, std::nullopt, 2};
  WMailAzione a3{WMailTipoAzione::AggiungiFlag, rl + "/INBOX", 25, WMailFlags::Letto, std::nullopt, 6};
  WMailAzione a4{WMailTipoAzione::AggiungiFlag, rl, 26, WMailFlags::Letto, std::nullopt, 7};
  for (const auto& a : {a1, a2, a3, a4}) s.Azioni().Aggiungi(a);
  int postaCambiata = 0;
  posta->PostaCambiata.Iscrivi([&] { ++postaCambiata; });
  posta->Elimina(corto.Id, true);
  // However many mails go, the change of the archive is told once.
  EXPECT_EQ(postaCambiata, 1);
  EXPECT_FALSE(posta->HaAccount(corto.Id));
  // Nine mails were stored and the five of the removed account are gone.
  EXPECT_EQ(s.Tabella().Conteggio(), 4);
  EXPECT_EQ(posta->MailInArchivio(lungo.Id), 4);
  EXPECT_EQ(s.Azioni().Tutte(), (std::vector<WMailAzione>{a3, a4}));
  EXPECT_FALSE(fs::exists(s.PercorsoAssoluto(rc) / "INBOX"));
  // The gate must be free again after the removal, or no later pass could start.
  EXPECT_TRUE(posta->SemaforoGiro.Libero());
  // Without the archive: the mail stays.
  posta->Elimina(lungo.Id, false);
  EXPECT_EQ(s.Tabella().Conteggio(), 4);
}

// A second account with an address already configured is refused on every way in, whatever the
// case; a list from before the refusal with two such accounts keeps the mail when one of them is
// removed with its archive.
TEST(VelPostaAccount, UnIndirizzoUnSoloAccount) {
  velpostaprova::Profilo p;
  {
    auto posta = p.Apri();
    VelAccount primo = velpostaprova::NuovoAccount("Anna@B.test", "server.inesistente.invalid");
    posta->Salva(primo, "p1");
    const auto file = veltest::LeggiFile(p.FileAccount());
    // The text quotes the address as it is stored, not as it was typed, so the three spellings
    // below expect the same words.
    const std::string testo =
        "Un account con l'indirizzo Anna@B.test è già configurato: modificalo invece di aggiungerne un altro.";
    for (const char* indirizzo : {"Anna@B.test", "anna@b.test", "ANNA@B.TEST"}) {
      SCOPED_TRACE(indirizzo);
      VelAccount secondo = velpostaprova::NuovoAccount(indirizzo, "server.inesistente.invalid");
      // Refused before any connection (the server does not exist) and before any browser sign-in.
      EXPECT_EQ(posta->AggiungiConPasswordAsync(secondo, "p2", {}), testo);
      EXPECT_EQ(posta->AggiungiConOAuthAsync(secondo, VelAutenticazione::Google, {}), testo);
      // Salva has no return value for a text, so it throws the one that the two adds return.
      try {
        posta->Salva(secondo, "p2");
        ADD_FAILURE() << "saved";
      } catch (const WOperazioneNonValida& e) {
        EXPECT_EQ(e.Messaggio(), testo);
      }
      // A secret written before the refusal would stay behind with no account to own it.
      EXPECT_FALSE(p.segreti.Leggi(secondo.ChiaveSegreto()));
    }
    EXPECT_EQ(veltest::LeggiFile(p.FileAccount()), file);
    EXPECT_EQ(posta->Account().size(), 1u);
    // The account itself is saved again under its own id.
    auto copia = *posta->CopiaAccount(primo.Id);
    copia.Nome = "Anna";
    // The search for a duplicate has to leave out the record with the same id, or an account could
    // not be saved a second time.
    EXPECT_NO_THROW(posta->Salva(copia, "p1"));
  }
  // An older list with the same address twice still loads; removing one with its archive leaves
  // the other's mail and its queued actions.
  VelAccount a = velpostaprova::NuovoAccount("mario@b.test");
  VelAccount b = velpostaprova::NuovoAccount("mario@b.test");
  // Written straight to the file, because the engine refuses to create such a pair. It replaces
  // the list of the first part, whose engine is closed by now.
  VelAccounts::Salva(p.FileAccount(), {a, b});
  auto posta = p.Apri();
  ASSERT_EQ(posta->Account().size(), 2u);
  // Either of the two stays editable, under its own id; a third one with the address is refused.
  for (const VelAccount* x : {&b, &a}) {
    SCOPED_TRACE(x->Id);
    // The list was written without any secrets, and an edit with neither a stored nor a new
    // password is answered with a request for one.
    p.segreti.Salva(x->ChiaveSegreto(), "pw");
    auto copia = *posta->CopiaAccount(x->Id);
    copia.Nome = "Mario " + x->Id.substr(0, 6);
    EXPECT_EQ(posta->ModificaAsync(copia, std::nullopt, {}), std::nullopt);
    EXPECT_EQ(posta->AccountDaId(x->Id)->Nome, copia.Nome);
  }
  EXPECT_THROW(posta->Salva(velpostaprova::NuovoAccount("MARIO@b.test"), "p3"), WOperazioneNonValida);
  ASSERT_EQ(posta->Account().size(), 2u);
  auto& s = posta->Archivio();
  for (int i = 0; i < 3; ++i) (void)s.Salva(a.Indirizzo, {"INBOX"}, velpostaaccount_test::Eml(i), 10 + i, {}, false);
  const std::string radice = s.Cartella(a.Indirizzo);
  // One address means one root folder, so the two accounts share their mail. Clearing the folder
  // for the one removed would take away the mail of the one that stays.
  ASSERT_EQ(s.Cartella(b.Indirizzo), radice);
  WMailAzione azione{WMailTipoAzione::AggiungiFlag, radice + "/INBOX", 10, WMailFlags::Letto, std::nullopt, 1};
  s.Azioni().Aggiungi(azione);
  posta->Elimina(b.Id, true);
  EXPECT_FALSE(posta->HaAccount(b.Id));
  // Even though the archive was to go too, the three mails stay, because the other account still
  // reads them under the same root.
  EXPECT_EQ(s.Tabella().Conteggio(), 3);
  EXPECT_EQ(posta->MailInArchivio(a.Id), 3);
  EXPECT_EQ(s.Azioni().Tutte(), std::vector<WMailAzione>{azione});
  EXPECT_TRUE(fs::exists(s.PercorsoAssoluto(radice) / "INBOX"));
  // The last one goes with its archive.
  posta->Elimina(a.Id, true);
  // No account uses the address any more, so this time the same call does empty the archive.
  EXPECT_EQ(s.Tabella().Conteggio(), 0);
}

TEST(VelPostaAccount, ModificheSenzaVerifica) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("a@b.test", "server.inesistente.invalid");
  a.EtichetteSuGmail = true;
  posta->Salva(a, "pw");
  // The new record's id was never saved. The edit looks the account up by id and answers with a
  // text rather than adding it.
  EXPECT_EQ(posta->ModificaAsync(velpostaprova::NuovoAccount("x@b.test"), std::nullopt, {}), "L'account non esiste più.");
  // Nothing about the receiving server changed: stored without a check (the server does not exist).
  auto copia = *posta->CopiaAccount(a.Id);
  copia.Nome = "Nuovo nome";
  copia.Indirizzo = "altro@b.test";         // not editable
  copia.ServerSmtp = "smtp.altro.invalid";  // sending server alone is never checked
  EXPECT_EQ(posta->ModificaAsync(copia, std::nullopt, {}), std::nullopt);
  auto salvato = posta->AccountDaId(a.Id);
  EXPECT_EQ(salvato->Nome, "Nuovo nome");
  // The address names the archive folder, so the edit keeps the stored one and ignores the change
  // without an error.
  EXPECT_EQ(salvato->Indirizzo, "a@b.test");
  EXPECT_EQ(salvato->ServerSmtp, "smtp.altro.invalid");
  EXPECT_TRUE(salvato->EtichetteSuGmail);
  // A disabled account is stored unchecked, even with wrong settings and a new password.
  copia = *posta->CopiaAccount(a.Id);
  copia.Attivo = false;
  copia.PortaImap = 1;
  EXPECT_EQ(posta->ModificaAsync(copia, "nuova", {}), std::nullopt);
  EXPECT_EQ(posta->AccountDaId(a.Id)->PortaImap, 1);
  // The new password is saved although nothing has tried it: with the account disabled there is no
  // check to wait for.
  EXPECT_EQ(p.segreti.Leggi(a.ChiaveSegreto()), "nuova");
  // No stored secret and none given.
  p.segreti.Elimina(a.ChiaveSegreto());
  // An empty password counts as none given, so the edit falls back on the stored secret. That one
  // has just been removed, and the request for a password comes even for a disabled account.
  EXPECT_EQ(posta->ModificaAsync(copia, "", {}), "Inserisci la password.");
}

TEST(VelPostaAccount, EsportazioneTieneIlCancello) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  posta->Salva(velpostaprova::NuovoAccount("a@b.test"), "pw");
  (void)posta->Archivio().Salva("a@b.test", {"INBOX"}, velpostaaccount_test::Eml(1), 1, {}, false);
  // Starts as true so that the check after the export also fails if the replacement below is never
  // called.
  bool liberoDurante = true;
  // Stands in for the writing of the archive, to look at the gate from inside the export and to
  // see what the engine passes on: the target, the paths, its own counts of mails and accounts,
  // and the progress callback.
  posta->EsportaBackup = [&](const fs::path& dest, const VelPercorsiBackup& percorsi, int32_t mail, int32_t account,
                             const std::function<void(int64_t)>& av, std::stop_token) {
    liberoDurante = posta->SemaforoGiro.Libero();
    // Prova tries to take the gate without waiting. A pass that starts during the export would get
    // the same refusal.
    EXPECT_FALSE(posta->SemaforoGiro.Prova());
    EXPECT_EQ(dest, fs::path("/tmp/x.zip"));
    EXPECT_EQ(percorsi.FileAccount, "acc");
    av(10);
    VelInfoBackup info;
    info.Mail = mail;
    info.Account = account;
    return info;
  };
  int64_t visto = 0;
  VelPercorsiBackup percorsi;
  percorsi.FileAccount = "acc";
  auto info = posta->EsportaTuttoAsync("/tmp/x.zip", percorsi, [&](int64_t b) { visto = b; }, {});
  EXPECT_FALSE(liberoDurante);
  // The one mail and the one account were counted by the engine, then handed to the replacement
  // and returned through it.
  EXPECT_EQ(info.Mail, 1);
  EXPECT_EQ(info.Account, 1);
  EXPECT_EQ(visto, 10);
  EXPECT_TRUE(posta->SemaforoGiro.Libero());
  // A failing export frees the gate too.
  posta->EsportaBackup = [](const fs::path&, const VelPercorsiBackup&, int32_t, int32_t,
                            const std::function<void(int64_t)>&, std::stop_token) -> VelInfoBackup {
    throw WErroreIO("disco pieno");
  };
  EXPECT_THROW(posta->EsportaTuttoAsync("/tmp/x.zip", percorsi, {}, {}), WErroreIO);
  // The gate is released on the way out of an exception too; otherwise one full disk would stop
  // every later pass.
  EXPECT_TRUE(posta->SemaforoGiro.Libero());
  // A running pass goes first; cancelling the wait leaves the gate to the pass.
  ASSERT_TRUE(posta->SemaforoGiro.Prova());
  std::stop_source fermo;
  // Runs on its own thread because the call blocks while the gate is taken.
  auto attesa = std::async(std::launch::async, [&] { return posta->EsportaTuttoAsync("/tmp/x.zip", percorsi, {}, fermo.get_token()); });
  // Still waiting after 50 milliseconds, so the export neither went ahead beside the pass nor gave
  // up.
  EXPECT_EQ(attesa.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  fermo.request_stop();
  EXPECT_THROW(attesa.get(), WAnnullato);
  // The export never got the gate, so its cancellation must not release it: that would let a
  // second pass in beside the running one.
  EXPECT_FALSE(posta->SemaforoGiro.Libero());
  posta->SemaforoGiro.Rilascia();
}

TEST(VelPostaAccount, SospensioneRilasciaUnaVolta) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  {
    auto s = posta->SospendiSincronizzazione();
    EXPECT_FALSE(posta->SemaforoGiro.Prova());
    s->Rilascia();
    EXPECT_TRUE(posta->SemaforoGiro.Prova());  // taken by "a pass"
    s->Rilascia();                             // a second release must not free the pass's slot
    EXPECT_FALSE(posta->SemaforoGiro.Libero());
  }
  // The end of the block destroys the suspension. Having released once already, it must leave the
  // slot to the pass that took it since.
  EXPECT_FALSE(posta->SemaforoGiro.Libero());
  posta->SemaforoGiro.Rilascia();
}

TEST(VelPostaAccount, ScritturaFallitaLasciaListaEFile) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("a@b.test");
  posta->Salva(a, "pw");
  const std::string prima = veltest::LeggiFile(p.FileAccount());
  // The file's folder becomes unwritable: a file in its place.
  fs::rename(p.FileAccount().parent_path(), p.dir / "config-via");
  // With a plain file where the folder should be, writing below it fails whatever the rights of
  // the user running the test.
  veltest::ScriviFile(p.FileAccount().parent_path(), "x");
  EXPECT_ANY_THROW(posta->ImpostaAttivo(a.Id, false));
  // The list in memory must not run ahead of the file: when the write fails, the account keeps its
  // old state.
  EXPECT_TRUE(posta->AccountDaId(a.Id)->Attivo);
  EXPECT_ANY_THROW(posta->Salva(velpostaprova::NuovoAccount("b@b.test"), "pb"));
  // A new account whose write fails does not stay in the list either.
  EXPECT_EQ(posta->Account().size(), 1u);
  fs::remove(p.FileAccount().parent_path());
  fs::rename(p.dir / "config-via", p.FileAccount().parent_path());
  // With the folder back in its place, the bytes are those from before the two failed changes.
  EXPECT_EQ(veltest::LeggiFile(p.FileAccount()), prima);
}

// Changes from several threads while others read: every change lands once, the file mirrors the
// list, and readers always see whole records.
TEST(VelPostaAccount, CambiDaPiuThread) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  std::atomic<bool> fine{false};
  std::vector<std::thread> lettori;
  for (int i = 0; i < 2; ++i)
    lettori.emplace_back([&] {
      // Readers go through the list without any lock of their own. An empty address would mean
      // that they saw a record half written.
      while (!fine) {
        for (const auto& a : posta->Account()) EXPECT_FALSE(a->Indirizzo.empty());
        (void)posta->AccountPer(std::nullopt);
      }
    });
  std::vector<std::thread> scrittori;
  for (int t = 0; t < 4; ++t)
    scrittori.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread and round both go into the address, because an address already in the list would
        // be refused.
        VelAccount a = velpostaprova::NuovoAccount("t" + std::to_string(t) + "-" + std::to_string(i) + "@b.test");
        posta->Salva(a, "pw");
        posta->ImpostaAttivo(a.Id, false);
        // The neighbours change all the time, so the place it ends up in is not predictable. Only
        // the agreement between list and file is checked at the end.
        posta->SpostaAccount(a.Id, -1);
        if (i % 2) posta->Elimina(a.Id);
      }
    });
  for (auto& s : scrittori) s.join();
  // Set only after the writers have finished, so the reading overlaps their changes to the end.
  // Joining the readers first would never return.
  fine = true;
  for (auto& l : lettori) l.join();
  // Each of the 4 threads removes its odd rounds and keeps 5 of 10, which leaves 20 accounts.
  EXPECT_EQ(posta->Account().size(), 20u);
  auto letti = VelAccounts::Carica(p.FileAccount());
  ASSERT_EQ(letti.size(), 20u);
  // Record by record and in order: the file written last has to be the final list, not one
  // overtaken by another thread's write.
  for (size_t i = 0; i < letti.size(); ++i) EXPECT_EQ(letti[i], *posta->Account()[i]);
  EXPECT_EQ(p.segreti.Tutti().size(), 20u);
}

namespace velpostaaccount_test {

// Of two accounts with one address (a list from before an address could have only one), the later
// one stays out of the pass exactly when both are enabled and they read different mailboxes.
TEST(VelPostaAccount, UnIndirizzoSuDueServerTieneFuoriIlSecondo) {
  // Builds two enabled accounts that read the same mailbox, lets the row change them, and returns
  // the id of the account that keeps the second out, or an empty text when it stays in.
  auto conta = [](auto cambia) {
    VelAccount primo;
    primo.Id = "primo";
    primo.Indirizzo = "utente@esempio.test";
    primo.ServerImap = "imap.vecchio.test";
    primo.PortaImap = 993;
    primo.Utente = "utente";
    // Copied from the first, so what a row changes is the only difference besides the id.
    VelAccount secondo = primo;
    secondo.Id = "secondo";
    cambia(primo, secondo);
    const std::vector<VelElencoAccount::AccountPtr> elenco{std::make_shared<const VelAccount>(primo),
                                                          std::make_shared<const VelAccount>(secondo)};
    const auto fuori = VelElencoAccount::GemelloAltrove(elenco, *elenco[1]);
    // Holds in every row: the earlier account is never the one left out, so two accounts cannot
    // exclude each other.
    EXPECT_EQ(VelElencoAccount::GemelloAltrove(elenco, *elenco[0]), nullptr);
    return fuori ? fuori->Id : std::string();
  };
  // Server names are compared without regard to case or surrounding spaces. A different server,
  // port, user or protocol makes it another mailbox.
  const struct {
    const char* caso;
    void (*cambia)(VelAccount&, VelAccount&);
    const char* fuoriPer;  // the account that keeps the second out, or ""
  } casi[] = {
      {"stessa casella", [](VelAccount&, VelAccount&) {}, ""},
      {"server scritto diverso", [](VelAccount&, VelAccount& b) { b.ServerImap = " IMAP.Vecchio.test "; }, ""},
      {"altro server", [](VelAccount&, VelAccount& b) { b.ServerImap = "imap.nuovo.test"; }, "primo"},
      {"altra porta", [](VelAccount&, VelAccount& b) { b.PortaImap = 143; }, "primo"},
      {"altro utente", [](VelAccount&, VelAccount& b) { b.Utente = "altro"; }, "primo"},
      {"altro protocollo", [](VelAccount&, VelAccount& b) { b.Protocollo = VelProtocollo::Jmap; }, "primo"},
      {"primo disattivato",
       [](VelAccount& a, VelAccount& b) {
         // A disabled account keeps nobody out, so the second one reads its different server
         // freely.
         a.Attivo = false;
         b.ServerImap = "imap.nuovo.test";
       },
       ""},
      {"secondo disattivato",
       [](VelAccount&, VelAccount& b) {
         b.Attivo = false;
         b.ServerImap = "imap.nuovo.test";
       },
       ""},
      {"altro indirizzo",
       [](VelAccount&, VelAccount& b) {
         // Without a shared address the two have nothing in common, and a different server does
         // not matter.
         b.Indirizzo = "altro@esempio.test";
         b.ServerImap = "imap.nuovo.test";
       },
       ""},
      {"due POP3 su due server",
       [](VelAccount& a, VelAccount& b) {
         // Two POP3 accounts both stay in the pass even on different servers. The next row shows
         // that a POP3 account after an IMAP one does not.
         a.Protocollo = b.Protocollo = VelProtocollo::Pop3;
         b.ServerImap = "pop.nuovo.test";
       },
       ""},
      {"POP3 dopo IMAP", [](VelAccount&, VelAccount& b) { b.Protocollo = VelProtocollo::Pop3; }, "primo"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.caso);
    EXPECT_EQ(conta(c.cambia), c.fuoriPer);
  }
}

}  // namespace velpostaaccount_test
