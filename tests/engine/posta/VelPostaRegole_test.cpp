// Mail rules: conditions and comparisons, the order of rules and actions, the watermark of the
// rules on new mail, and whole folders.

#include "engine/posta/VelPostaRegole.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/posta/VelCasella.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

namespace velpostaregole_test {

const std::string kIo = "io@esempio.test";

// The order of the fields matters: posta is opened from profilo, so profilo must be built before
// it and destroyed after it.
struct Banco {
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta = profilo.Apri();
  std::string radice;
  int eventi = 0;

  // The second account provides a move target under another root. The subscription comes last, so
  // that eventi counts what the rules do and not the setting up of accounts and folders.
  Banco() {
    EXPECT_EQ(posta->ImportaAccount({velpostaprova::NuovoAccount(kIo), velpostaprova::NuovoAccount("altro@esempio.test")}), 2);
    radice = posta->Archivio().Cartella(WFolderName::ToFs(kIo));
    for (const char* c : {"INBOX", "Fatture", "Cestino", "Archivio"}) (void)posta->Archivio().Cartella(radice, {c});
    (void)posta->Archivio().Cartella(radice, {"INBOX", "Lavoro"});
    (void)posta->Archivio().Cartella(WFolderName::ToFs("altro@esempio.test"), {"INBOX"});
    (void)posta->PostaCambiata.Iscrivi([this] { ++eventi; });
  }

  // Stores straight into the archive, unread and without flags, so no rule has seen the message
  // until the test runs them itself. The Cc header is written only when there is one, which lets a
  // test tell a missing Cc from a filled one.
  int32_t Salva(const std::vector<std::string>& livelli, const std::string& da, const std::string& oggetto,
                const std::string& corpo = "corpo", const std::string& cc = "") {
    std::string m = "From: " + da + "\r\nTo: Anna <anna@esempio.test>\r\n";
    if (!cc.empty()) m += "Cc: " + cc + "\r\n";
    m += "Subject: " + oggetto + "\r\nDate: Thu, 17 Dec 2026 11:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         corpo + "\r\n";
    return posta->Archivio().Salva(WFolderName::ToFs(kIo), livelli, m, 0, WMailFlags::Nessuno, false).Id;
  }
  // The id must exist, because the result of the search is dereferenced unchecked. What comes back
  // is a copy of that moment: after a rules pass the record has to be asked for again.
  WMailRecord Record(int32_t id) { return *posta->Archivio().Tabella().Trova(id); }
  std::string Cartella(int32_t id) { return Record(id).Cartella; }
  bool Flag(int32_t id, WMailFlags f) { return HaFlag(Record(id).Flag, f); }
};

// Tutte and Attiva keep the defaults of VelRegola; a test that depends on either sets it on the
// returned rule.
VelRegola Regola(std::vector<VelCondizioneRegola> condizioni, std::vector<VelAzioneDiRegola> azioni,
                 bool ferma = false) {
  VelRegola r;
  r.Nome = "prova";
  r.Condizioni = std::move(condizioni);
  r.Azioni = std::move(azioni);
  r.Ferma = ferma;
  return r;
}

VelCondizioneRegola OggettoContiene(const std::string& v) {
  return {VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, v};
}

TEST(VelPostaRegole, CondizioniEConfrontiConAccentiEMaiuscole) {
  Banco b;
  // The text is built to need every kind of folding: accents in name, subject and body, mixed case
  // in the address, and blanks around the subject.
  int32_t id = b.Salva({"INBOX"}, "\"Élodie Müller\" <Elodie@Societa.example>", "  Fattura N. 12 \xE2\x80\x94 pag\xC3\xA0ta  ",
                       "Il caff\xC3\xA8 \xC3\xA8 pronto");
  using C = VelCampoRegola;
  using K = VelConfrontoRegola;
  struct Caso {
    C campo;
    K confronto;
    const char* valore;
    bool atteso;
  } casi[] = {
      {C::Da, K::Contiene, "elodie", true},
      {C::Da, K::Contiene, "MULLER", true},
      {C::Da, K::Contiene, "m\xC3\xBCller", true},
      {C::Da, K::Uguale, "elodie@societa.EXAMPLE", true},  // one address of the text
      {C::Da, K::Uguale, "elodie", false},
      {C::Da, K::IniziaCon, "elodie m", true},
      {C::Da, K::FinisceCon, "example>", true},
      {C::Oggetto, K::IniziaCon, "fattura", true},          // leading blanks dropped
      {C::Oggetto, K::FinisceCon, "PAGATA", true},          // trailing blanks dropped, accent folded
      {C::Oggetto, K::Uguale, "fattura n. 12 \xE2\x80\x94 pagata", true},
      {C::Oggetto, K::Uguale, "fattura", false},
      {C::Oggetto, K::Contiene, "  n. 12  ", true},         // the value is trimmed
      {C::Oggetto, K::NonContiene, "fattura", false},
      {C::Oggetto, K::NonContiene, "ordine", true},
      {C::Oggetto, K::Contiene, "   ", false},              // a blank value holds only for NonContiene
      {C::Oggetto, K::Uguale, "", false},
      {C::Oggetto, K::IniziaCon, " ", false},
      {C::Oggetto, K::FinisceCon, "", false},
      {C::Oggetto, K::NonContiene, "  ", true},
      {C::Testo, K::Contiene, "CAFFE E PRONTO", true},
      {C::A, K::Contiene, "anna@esempio.test", true},
      {C::A, K::Uguale, "ANNA@esempio.test", true},
      {C::Account, K::Uguale, "io@esempio.test", true},
      {C::Account, K::Contiene, "altro", false},
      // Values this program does not know never hold, whatever the comparison.
      {C::Oggetto, static_cast<K>(9), "pagata", false},
      {static_cast<C>(7), K::NonContiene, "x", false},
  };
  for (const auto& c : casi) {
    // Field and comparison are traced as numbers because two of the cases use values outside the
    // enumerations.
    SCOPED_TRACE(std::string(c.valore) + " campo " + std::to_string(static_cast<int>(c.campo)) + " confronto " +
                 std::to_string(static_cast<int>(c.confronto)));
    // Fresh data for each case, so that none depends on what an earlier one has already read from
    // the message file.
    VelDatiRegola dati(*b.posta, b.Record(id));
    EXPECT_EQ(b.posta->Vale(VelCondizioneRegola{c.campo, c.confronto, c.valore}, dati), c.atteso);
  }
}

TEST(VelPostaRegole, DatiDelMessaggioLettiSoloQuandoServono) {
  Banco b;
  int32_t id = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "ciao", "testo segreto");
  int32_t conCc = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "ciao", "x", "\"Rossi, Carla\" <c@esempio.test>");

  VelDatiRegola dati(*b.posta, b.Record(id));
  // Sender, subject and account are answered without opening the message file. This keeps a pass
  // over many messages cheap, and Tentato would show it if one of them began to read.
  for (auto campo : {VelCampoRegola::Da, VelCampoRegola::Oggetto, VelCampoRegola::Account})
    (void)b.posta->Vale(VelCondizioneRegola{campo, VelConfrontoRegola::Contiene, "x"}, dati);
  EXPECT_FALSE(dati.Tentato());
  EXPECT_EQ(dati.Campo(VelCampoRegola::A), "Anna <anna@esempio.test>, ");  // no Cc: ends in ", "
  // The recipients are the first field here that needs the file, so asking for them is what turns
  // Tentato on.
  EXPECT_TRUE(dati.Tentato());

  // To and Cc are joined by a comma and a blank. The name with a comma inside must keep its
  // quotes, or the joined text would seem to hold one more recipient.
  VelDatiRegola dati2(*b.posta, b.Record(conCc));
  EXPECT_EQ(dati2.Destinatari(), "Anna <anna@esempio.test>, \"Rossi, Carla\" <c@esempio.test>");

  // The file gone from the disk: the recipients stored in the record, and an empty text.
  std::filesystem::remove(b.posta->Archivio().PercorsoAssoluto(b.Record(id).PercorsoRelativo()));
  // A new object is needed: dati has already read the file and could not show what happens once it
  // is gone.
  VelDatiRegola senza(*b.posta, b.Record(id));
  EXPECT_EQ(senza.Campo(VelCampoRegola::A), b.Record(id).A.value_or(""));
  EXPECT_NE(senza.Campo(VelCampoRegola::A).find("anna@esempio.test"), std::string::npos);
  // With the text empty, Contiene fails and NonContiene holds. A rule of the form "does not
  // contain" therefore applies to a message whose file cannot be read.
  EXPECT_FALSE(b.posta->Vale(VelCondizioneRegola{VelCampoRegola::Testo, VelConfrontoRegola::Contiene, "segreto"}, senza));
  EXPECT_TRUE(b.posta->Vale(VelCondizioneRegola{VelCampoRegola::Testo, VelConfrontoRegola::NonContiene, "segreto"}, senza));

  // Without a record the fields are empty texts and nothing throws, so conditions can be judged
  // without a check beforehand.
  VelDatiRegola nessuno(*b.posta, std::nullopt);
  EXPECT_EQ(nessuno.Campo(VelCampoRegola::Da), "");
  EXPECT_EQ(nessuno.Destinatari(), "");
}

TEST(VelPostaRegole, TutteOAlmenoUna) {
  Banco b;
  int32_t id = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "riunione");
  const auto si = OggettoContiene("riunione");
  const auto no = OggettoContiene("fattura");
  // The failing condition stands both first and second, so that judging only one end of the list
  // would be noticed: {no, si} is false when all must hold and true when one is enough.
  struct Caso {
    bool tutte;
    std::vector<VelCondizioneRegola> condizioni;
    bool atteso;
  } casi[] = {
      {true, {si, si}, true},  {true, {si, no}, false}, {true, {no, si}, false},
      {false, {no, si}, true}, {false, {no, no}, false}, {false, {si}, true},
  };
  for (const auto& c : casi) {
    VelRegola r = Regola(c.condizioni, {{VelAzioneRegola::Stella, ""}});
    r.Tutte = c.tutte;
    VelDatiRegola dati(*b.posta, b.Record(id));
    EXPECT_EQ(b.posta->Vale(r, dati), c.atteso) << c.tutte << " " << c.condizioni.size();
  }
}

TEST(VelPostaRegole, UnoSpostamentoFermaLeRegoleSuccessiveMaNonLeAzioniDellaStessa) {
  Banco b;
  const std::string fatture = b.radice + "/Fatture";
  int32_t spostata = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "Fattura 1");
  int32_t altroAccount = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "Fattura 2 altrove");
  int32_t inesistente = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "Fattura 3 nel nulla");
  int32_t nessuna = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "Saluti");

  // The last rule matches all three invoices, but is reached only by those whose own move did not
  // happen. Being marked as read is thus the sign that the rules went on after a failed move.
  std::vector<VelRegola> regole{
      Regola({OggettoContiene("fattura 1")}, {{VelAzioneRegola::Sposta, fatture}, {VelAzioneRegola::Stella, ""}}),
      Regola({OggettoContiene("altrove")}, {{VelAzioneRegola::Sposta, "altro@esempio.test/INBOX"}}),
      Regola({OggettoContiene("nel nulla")}, {{VelAzioneRegola::Sposta, b.radice + "/NonEsiste"}}),
      Regola({OggettoContiene("fattura")}, {{VelAzioneRegola::SegnaLetta, ""}}),
  };
  // Three messages change: one is moved and starred, two are only marked as read. The greeting
  // matches no rule, and 999, which has no record, is passed over without stopping the others. The
  // whole call raises one event, not one for each message.
  EXPECT_EQ(b.posta->ApplicaRegole({spostata, altroAccount, inesistente, nessuna, 999}, regole), 3);
  EXPECT_EQ(b.eventi, 1);
  EXPECT_EQ(b.Cartella(spostata), fatture);
  EXPECT_TRUE(b.Flag(spostata, WMailFlags::Contrassegnato));  // the rule's own later action ran
  EXPECT_FALSE(b.Flag(spostata, WMailFlags::Letto));          // the later rule did not
  for (int32_t id : {altroAccount, inesistente}) {
    EXPECT_EQ(b.Cartella(id), b.radice + "/INBOX");
    EXPECT_TRUE(b.Flag(id, WMailFlags::Letto));  // a move that could not happen stops nothing
  }
  EXPECT_EQ(b.Record(nessuna).Flag, WMailFlags::Nessuno);
  // The path is taken from the record after the move, so this checks that the file went along with
  // the record.
  EXPECT_TRUE(std::filesystem::exists(b.posta->Archivio().PercorsoAssoluto(b.Record(spostata).PercorsoRelativo())));

  // A path that would leave the archive is no target either.
  int32_t fuori = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "fuga");
  EXPECT_EQ(b.posta->ApplicaRegole({fuori}, {Regola({OggettoContiene("fuga")},
                                                    {{VelAzioneRegola::Sposta, b.radice + "/../altro@esempio.test/INBOX"}})}),
            0);
  EXPECT_EQ(b.Cartella(fuori), b.radice + "/INBOX");
}

TEST(VelPostaRegole, CestinoFermaAncheLui) {
  Banco b;
  int32_t id = b.Salva({"INBOX"}, "Spam <s@esempio.test>", "offerta");
  std::vector<VelRegola> regole{
      Regola({OggettoContiene("offerta")}, {{VelAzioneRegola::Cestino, ""}, {VelAzioneRegola::Etichetta, "$spam"}}),
      Regola({OggettoContiene("offerta")}, {{VelAzioneRegola::Stella, ""}}),
  };
  // The label comes after the move in the same rule and still reaches the message, since the id
  // stays the same when the folder changes.
  EXPECT_EQ(b.posta->ApplicaRegole({id}, regole), 1);
  EXPECT_EQ(b.Cartella(id), b.radice + "/Cestino");
  EXPECT_EQ(b.Record(id).Etichette, std::vector<std::string>{"$spam"});
  EXPECT_FALSE(b.Flag(id, WMailFlags::Contrassegnato));
  // Already in the Trash: the move does nothing, so the next rule runs; the label is already there.
  EXPECT_EQ(b.posta->ApplicaRegole({id}, regole), 1);
  EXPECT_TRUE(b.Flag(id, WMailFlags::Contrassegnato));
  // The star set by the second call is there already, so this third one changes nothing and raises
  // no event; that is why eventi ends at 2 after three calls.
  EXPECT_EQ(b.posta->ApplicaRegole({id}, regole), 0);  // nothing left to change
  EXPECT_EQ(b.eventi, 2);
}

TEST(VelPostaRegole, FermaSoloQuandoLaRegolaVale) {
  Banco b;
  int32_t riunione = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "riunione");
  int32_t altro = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "altro");
  std::vector<VelRegola> regole{
      Regola({OggettoContiene("riunione")}, {{VelAzioneRegola::Etichetta, "$lavoro"}}, true),
      Regola({OggettoContiene("")}, {{VelAzioneRegola::Stella, ""}}),  // blank Contiene never holds
      Regola({{VelCampoRegola::Oggetto, VelConfrontoRegola::NonContiene, " "}}, {{VelAzioneRegola::SegnaLetta, ""}}),
  };
  // The first rule holds for "riunione" and stops there, leaving it unread. For "altro" it does
  // not hold, so its Ferma has no effect and the third rule marks that message as read: two
  // messages changed.
  EXPECT_EQ(b.posta->ApplicaRegole({riunione, altro}, regole), 2);
  EXPECT_EQ(b.Record(riunione).Etichette, std::vector<std::string>{"$lavoro"});
  EXPECT_FALSE(b.Flag(riunione, WMailFlags::Letto));
  EXPECT_TRUE(b.Flag(altro, WMailFlags::Letto));
  EXPECT_FALSE(b.Flag(altro, WMailFlags::Contrassegnato));
}

TEST(VelPostaRegole, RegoleIncompleteOInattiveIgnorate) {
  Banco b;
  int32_t id = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "riunione");
  VelRegola inattiva = Regola({OggettoContiene("riunione")}, {{VelAzioneRegola::Stella, ""}});
  inattiva.Attiva = false;
  // A rule without conditions must not count as one that matches everything, or a half-written
  // rule would act on the whole mailbox.
  std::vector<VelRegola> regole{inattiva, Regola({}, {{VelAzioneRegola::Stella, ""}}),
                                Regola({OggettoContiene("riunione")}, {})};
  EXPECT_EQ(b.posta->ApplicaRegole({id}, regole), 0);
  EXPECT_EQ(b.Record(id).Flag, WMailFlags::Nessuno);
  EXPECT_EQ(b.eventi, 0);
}

// A newer or damaged settings file: an action or comparison this program does not know is skipped
// with a log line, and never bins the message.
TEST(VelPostaRegole, ValoriSconosciutiIgnoratiConUnaRiga) {
  Banco b;
  int32_t id = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "riunione");
  // In the first rule the unknown action stands before a known one, to show that only the unknown
  // one is skipped. The last rule gives the Trash folder as the value of an unknown action, which
  // must not be taken for a move.
  std::vector<VelRegola> regole{
      Regola({OggettoContiene("riunione")}, {{static_cast<VelAzioneRegola>(5), ""}, {VelAzioneRegola::Stella, ""}}),
      Regola({{VelCampoRegola::Oggetto, static_cast<VelConfrontoRegola>(12), "riunione"}},
             {{VelAzioneRegola::Cestino, ""}}),
      Regola({OggettoContiene("riunione")}, {{static_cast<VelAzioneRegola>(-3), b.radice + "/Cestino"}}),
  };
  // The log lines quote the name of the rule, so the two rules checked below need names that tell
  // them apart.
  regole[0].Nome = "futura";
  regole[1].Nome = "confronto nuovo";
  velprova::RegistroCatturato log;
  // The one change is the star of the first rule; the other two rules leave the message in the
  // inbox.
  EXPECT_EQ(b.posta->ApplicaRegole({id}, regole), 1);
  EXPECT_EQ(b.Cartella(id), b.radice + "/INBOX");
  EXPECT_TRUE(b.Flag(id, WMailFlags::Contrassegnato));
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "regola «futura»: valori sconosciuti ignorati (azione 5)"));
  EXPECT_TRUE(velprova::Contiene(righe, "regola «confronto nuovo»: valori sconosciuti ignorati (confronto 12)"));
  EXPECT_TRUE(velprova::Contiene(righe, "regola «futura» sulla mail " + std::to_string(id)));
}

TEST(VelPostaRegole, LaPrimaChiamataFissaSoloLaSoglia) {
  Banco b;
  std::vector<VelRegola> regole{Regola({OggettoContiene("x")}, {{VelAzioneRegola::SegnaLetta, ""}})};
  int32_t vecchia = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "x vecchia");
  // The value -1 means that no watermark has been set yet. The first call then puts it at the
  // highest stored id and judges nothing, so turning rules on never touches old mail.
  EXPECT_EQ(b.posta->SogliaRegole.load(), -1);
  EXPECT_EQ(b.posta->RegoleSuNuove(regole), 0);
  EXPECT_EQ(b.posta->SogliaRegole.load(), vecchia);
  EXPECT_FALSE(b.Flag(vecchia, WMailFlags::Letto));

  int32_t nuova = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "x nuova");
  int32_t sotto = b.Salva({"INBOX", "Lavoro"}, "Bruno <b@esempio.test>", "x sottocartella");
  int32_t archivio = b.Salva({"Archivio"}, "Bruno <b@esempio.test>", "x archivio");
  // Only "x nuova" counts: the message in the subfolder of INBOX and the one in Archivio are above
  // the watermark too, but new mail means exactly the inbox.
  EXPECT_EQ(b.posta->RegoleSuNuove(regole), 1);
  EXPECT_TRUE(b.Flag(nuova, WMailFlags::Letto));
  EXPECT_FALSE(b.Flag(vecchia, WMailFlags::Letto));
  EXPECT_FALSE(b.Flag(sotto, WMailFlags::Letto));
  EXPECT_FALSE(b.Flag(archivio, WMailFlags::Letto));
  // The watermark moves to the highest id seen, even though that message lies outside the inbox
  // and was not judged.
  EXPECT_EQ(b.posta->SogliaRegole.load(), archivio);
  EXPECT_EQ(b.posta->RegoleSuNuove(regole), 0);  // each message once

  // A whole folder: every message whose folder is exactly that one.
  EXPECT_EQ(b.posta->ApplicaRegoleACartella(b.radice + "/Archivio", regole), 1);
  EXPECT_TRUE(b.Flag(archivio, WMailFlags::Letto));
  EXPECT_FALSE(b.Flag(sotto, WMailFlags::Letto));
  // Whole folders are judged without regard to the watermark, so the old message is reached now.
  // It is the only change: "x nuova" is already read and the subfolder is not included.
  EXPECT_EQ(b.posta->ApplicaRegoleACartella(b.radice + "/INBOX", regole), 1);
  EXPECT_TRUE(b.Flag(vecchia, WMailFlags::Letto));
}

// Mail stored after the last rules pass of a run that then ended (closed or killed) is judged by
// the first pass of the next run, once; a profile without the kept watermark (older version, or a
// damaged file) judges nothing old at its first pass.
TEST(VelPostaRegole, MailNonGiudicataPrimaDellUscitaGiudicataAlRiavvio) {
  velprova::RegistroCatturato log;
  velpostaprova::Profilo profilo;
  const std::vector<VelRegola> regole{Regola({OggettoContiene("x")}, {{VelAzioneRegola::SegnaLetta, ""}})};
  // The engine is a parameter because the test closes and reopens it several times on the same
  // profile.
  auto salva = [&](VelPosta& posta, const std::string& oggetto) {
    const std::string m = "From: b@esempio.test\r\nTo: anna@esempio.test\r\nSubject: " + oggetto +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ncorpo\r\n";
    return posta.Archivio().Salva(WFolderName::ToFs(kIo), {"INBOX"}, m, 0, WMailFlags::Nessuno, false).Id;
  };
  auto letta = [](VelPosta& posta, int32_t id) { return HaFlag(posta.Archivio().Tabella().Trova(id)->Flag, WMailFlags::Letto); };
  const auto file = profilo.Archivio() / VelPostaRegole::NomeFileSoglia;
  int32_t vecchia, giudicata, rimasta;
  {
    // The engine lives only inside this block: its end is the exit of the program, and the kept
    // file is read after it.
    auto posta = profilo.Apri();
    EXPECT_EQ(posta->ImportaAccount({velpostaprova::NuovoAccount(kIo)}), 1);
    vecchia = salva(*posta, "x vecchia");
    EXPECT_EQ(posta->RegoleSuNuove(regole), 0);
    giudicata = salva(*posta, "x giudicata");
    EXPECT_EQ(posta->RegoleSuNuove(regole), 1);
    rimasta = salva(*posta, "x arrivata prima dell'uscita");  // no rules pass before the end
  }
  // The file holds the last judged id and not the highest stored one; otherwise the message left
  // over at the exit would be taken as judged in the next run.
  EXPECT_EQ(veltest::LeggiFile(file), std::to_string(giudicata) + "\n");
  // The text of the file would be the same after a needless rewrite, so the inode is compared: it
  // changes when the file is replaced by a new one.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  ino_t primo = 0;
  // The first round judges the message left over and returns 1; the second starts from the
  // watermark saved by the first and returns 0. The message older than the first watermark stays
  // unread in both.
  for (int giro = 0; giro < 2; ++giro) {
    auto posta = profilo.Apri();
    EXPECT_EQ(posta->RegoleSuNuove(regole), giro == 0 ? 1 : 0);
    EXPECT_TRUE(letta(*posta, rimasta));
    EXPECT_FALSE(letta(*posta, vecchia));
    // A start with nothing new leaves the kept file as it was.
    if (giro == 0)
      primo = inode();
    else
      EXPECT_EQ(inode(), primo);
  }
  int32_t dopo;
  for (const char* danno : {"", "12x\n", "-4\n"}) {
    SCOPED_TRACE(danno);
    {
      auto posta = profilo.Apri();
      // Stored in a run that ends without a rules pass. With a valid watermark the next run would
      // judge it; without one it must be left alone.
      dopo = salva(*posta, "x senza soglia salvata");
    }
    // The file is removed or spoiled while no engine is open, so that the next one meets the
    // damage when it starts.
    if (*danno)
      veltest::ScriviFile(file, danno);
    else
      std::filesystem::remove(file);
    auto posta = profilo.Apri();
    EXPECT_EQ(posta->RegoleSuNuove(regole), 0);
    EXPECT_FALSE(letta(*posta, dopo));
    // The first pass has set a new watermark at the highest stored id, as in a new profile.
    EXPECT_EQ(posta->SogliaRegole.load(), dopo);
  }
  // A kept watermark above every stored id (another record table): nothing judged, and mail
  // stored next is.
  veltest::ScriviFile(file, "100000\n");
  auto posta = profilo.Apri();
  EXPECT_EQ(posta->RegoleSuNuove(regole), 0);
  // The watermark is brought down to the highest stored id. If it stayed at 100000, new messages
  // would get ids below it and no rule would see them.
  EXPECT_EQ(posta->SogliaRegole.load(), dopo);
  const int32_t nuova = salva(*posta, "x nuova");
  EXPECT_EQ(posta->RegoleSuNuove(regole), 1);
  EXPECT_TRUE(letta(*posta, nuova));
  // Over all the runs each judged message has exactly one log line. The id is matched at the end
  // of the line, so that 1 is not also found in the line of message 12.
  const auto righe = log.Righe();
  for (int32_t id : {giudicata, rimasta, nuova})
    EXPECT_EQ(std::count_if(righe.begin(), righe.end(),
                            [&](const std::string& r) { return r.ends_with("regola «prova» sulla mail " + std::to_string(id)); }),
              1)
        << id;
}

TEST(VelPostaRegole, ArchivioVuotoAllaPrimaChiamata) {
  Banco b;
  std::vector<VelRegola> regole{Regola({OggettoContiene("x")}, {{VelAzioneRegola::Stella, ""}})};
  EXPECT_EQ(b.posta->RegoleSuNuove(regole), 0);
  // An empty archive gives 0 and not -1: the watermark counts as set, so the first message to
  // arrive is judged. Left at -1, the next call would only set the watermark and skip that
  // message.
  EXPECT_EQ(b.posta->SogliaRegole.load(), 0);
  int32_t id = b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "x");
  EXPECT_EQ(b.posta->RegoleSuNuove(regole), 1);
  EXPECT_TRUE(b.Flag(id, WMailFlags::Contrassegnato));
}

TEST(VelPostaRegole, DueLavoriInsiemeVedonoOgniMailUnaVolta) {
  Banco b;
  std::vector<VelRegola> regole{Regola({OggettoContiene("n")}, {{VelAzioneRegola::SegnaLetta, ""}})};
  // Sets the watermark while the archive is still empty, so that all the messages stored below are
  // new to the two threads.
  EXPECT_EQ(b.posta->RegoleSuNuove(regole), 0);
  std::atomic<int> cambiate{0};
  std::atomic<bool> fine{false};
  std::vector<std::thread> lavori;
  for (int t = 0; t < 2; ++t)
    lavori.emplace_back([&] {
      while (!fine.load()) cambiate += b.posta->RegoleSuNuove(regole);
      // One more pass after the loop: messages stored after a thread's last round, but before fine
      // became true, would otherwise be missed.
      cambiate += b.posta->RegoleSuNuove(regole);
    });
  for (int i = 0; i < 60; ++i) (void)b.Salva({"INBOX"}, "Bruno <b@esempio.test>", "n " + std::to_string(i));
  // Set only after the last message is stored, so the closing pass of each thread can see all of
  // them.
  fine = true;
  for (auto& l : lavori) l.join();
  // The two threads share one watermark, and their counts must add up to the 60 messages: a lower
  // sum would mean that one was passed over.
  EXPECT_EQ(cambiate.load(), 60);
}

TEST(VelPostaRegole, CartellaSpecialeScelta) {
  Banco b;
  // No special folder has been chosen yet, so the Trash is recognised among the folders of the
  // account; none of them fits for sent mail, which gives no value.
  EXPECT_EQ(b.posta->CartellaSpecialeDi(b.radice, "\\Trash"), b.radice + "/Cestino");
  EXPECT_EQ(b.posta->CartellaSpecialeDi(b.radice, "\\Sent"), std::nullopt);
  // The choice is made on a copy and takes effect with Salva. It names the folder relative to the
  // account, while the answer includes the root, and it wins over Cestino, which still exists.
  auto copia = *b.posta->CopiaAccount(b.posta->Account()[0]->Id);
  copia.CartelleSpeciali.Imposta("\\Trash", "Archivio");
  b.posta->Salva(copia, "segreto");
  EXPECT_EQ(b.posta->CartellaSpecialeDi(b.radice, "\\Trash"), b.radice + "/Archivio");
}

}  // namespace velpostaregole_test
