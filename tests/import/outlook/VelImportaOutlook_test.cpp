/*
 * Exercises the import of mail and contacts from Outlook data files, which the tests build
 * themselves with pstscrittore and save into a temporary profile. Contenuto lists the folders of a
 * file and preselects those with something to import, and Importa takes the chosen folder ids and
 * stores the items. A fingerprint file ties the runs together: it records the items dealt with, so
 * that a repeated, cancelled or killed import goes on without storing anything twice. The tests
 * check results both through the returned counts and by looking at the archive, the contacts and
 * the lines of that file. The last test kills the import again and again and compares the stored
 * messages by content.
 */
#include "import/outlook/VelImportaOutlook.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WErrore.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/import/ImportUccisa.h"
#include "tests/import/pst/PstScrittore.h"
#include "tests/support/VelTest.h"

namespace velimportaoutlook_test {

namespace fs = std::filesystem;
using pstscrittore::Cartella;
using pstscrittore::Messaggio;
using pstscrittore::TestoUnicode;

// An empty messageId leaves the property out altogether, which gives an item without an id instead
// of one whose id is an empty text.
Messaggio Posta(const std::string& oggetto, const std::string& messageId) {
  Messaggio m;
  m.Oggetto = oggetto;
  m.MittenteNome = "Mario Rossi";
  m.MittenteIndirizzo = "mario@example.org";
  m.Corpo = "Testo di " + oggetto + "\r\n";
  if (!messageId.empty()) m.Extra.push_back(TestoUnicode(0x1035, messageId));
  return m;
}

Messaggio Contatto(const std::string& nome, const std::string& indirizzo) {
  Messaggio c;
  c.Classe = "IPM.Contact";
  c.Oggetto = nome;
  c.Extra = {TestoUnicode(0x8000, indirizzo), TestoUnicode(0x3001, nome)};
  return c;
}

// Inbox: three mail (one without Message-ID) and an appointment; below it "Lavoro" with a copy of
// the first mail; "Contatti" with a contact and a distribution list; "Calendario"; an empty "Vuota".
std::vector<Cartella> Archivio() {
  // The inbox has four items but three mails, and that difference shows up in several expected
  // numbers below: the appointment is counted among the items, yet is neither stored nor given a
  // key.
  Cartella in("Posta in arrivo");
  in.Messaggi = {Posta("Uno", " <uno@example.org> "), Posta("Due", "<due@example.org>"), Posta("Tre", "")};
  Messaggio app = Posta("Riunione", "");
  app.Classe = "IPM.Appointment";
  in.Messaggi.push_back(app);
  Cartella lavoro("Lavoro");
  lavoro.Messaggi = {Posta("Uno, copia", "<uno@example.org>")};
  in.Figli.push_back(lavoro);
  Cartella rubrica("Contatti");
  rubrica.Classe = "IPF.Contact";
  Messaggio lista = Contatto("Amici", "amici@example.org");
  lista.Classe = "IPM.DistList";
  rubrica.Messaggi = {Contatto("Anna Bianchi", "anna@example.org"), lista};
  Cartella calendario("Calendario");
  calendario.Classe = "IPF.Appointment";
  calendario.Messaggi = {app};
  Cartella vuota("Vuota");
  return {in, rubrica, calendario, vuota};
}

// The members are initialised in the order written, and each needs the ones before it: posta comes
// from profilo, imp refers to posta, and file lies in the profile's folder. They are destroyed in
// reverse, so imp goes before the post it refers to.
struct AmbienteOutlook {
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta = profilo.Apri();
  VelImportaOutlook imp{*posta};
  fs::path file = profilo.dir / "pst" / "Archivio 2020.pst";
  std::chrono::steady_clock::time_point ora{};
  // The clock set here keeps a pointer to this object, so the object has to stay where it was
  // built. Without the artificial seconds the number of progress reports would depend on the speed
  // of the machine.
  AmbienteOutlook() {
    fs::create_directories(file.parent_path());
    pstscrittore::Salva(file.string(), pstscrittore::Scrivi(Archivio(), {}));
    // Every reading of the clock is one second later: every item is reported.
    imp.Orologio = [this] { return ora += std::chrono::seconds(1); };
  }
  // Keyed by path for easy lookup, which loses the tree order; tests of the order go to Contenuto
  // directly.
  std::map<std::string, VelCartellaPst> Righe() {
    std::map<std::string, VelCartellaPst> r;
    for (const auto& c : imp.Contenuto(file.string()).Cartelle) r[c.Percorso] = c;
    return r;
  }
  // The ids that Contenuto preselects at this moment. The result changes after an import, because
  // folders already dealt with are no longer selected.
  std::vector<uint32_t> Scelte() {
    std::vector<uint32_t> v;
    for (const auto& c : imp.Contenuto(file.string()).Cartelle)
      if (c.Scelta) v.push_back(c.Nid);
    return v;
  }
  // Opened in binary so that a stray carriage return would stay visible in the line.
  std::vector<std::string> Righe(const fs::path& f) {
    std::vector<std::string> v;
    std::ifstream in(f, std::ios::binary);
    for (std::string r; std::getline(in, r);) v.push_back(r);
    return v;
  }
};

TEST(VelImportaOutlook, NamesAndKinds) {
  // A folder without a class counts as mail.
  EXPECT_EQ(VelImportaOutlook::Tipo(""), "posta");
  EXPECT_EQ(VelImportaOutlook::Tipo("ipf.note.OutlookHomepage"), "posta");
  EXPECT_EQ(VelImportaOutlook::Tipo("IPF.Imap"), "posta");
  // The class is matched by its beginning and without regard to case, so subclasses such as this
  // one fall under their parent.
  EXPECT_EQ(VelImportaOutlook::Tipo("IPF.Contact.MOC.QuickContacts"), "contatti");
  EXPECT_EQ(VelImportaOutlook::Tipo("IPF.Appointment"), "altro");
  // Tipo lumps calendars together as "altro"; Descrizione is what gives the user a word for them.
  // A class it has no word for comes back unchanged.
  EXPECT_EQ(VelImportaOutlook::Descrizione("IPF.Appointment.Birthday"), "calendario");
  EXPECT_EQ(VelImportaOutlook::Descrizione("ipf.task"), "attività");
  EXPECT_EQ(VelImportaOutlook::Descrizione("IPF.StickyNote"), "note");
  EXPECT_EQ(VelImportaOutlook::Descrizione("IPF.Journal"), "diario");
  EXPECT_EQ(VelImportaOutlook::Descrizione("IPF.Altro"), "IPF.Altro");
  // Just the file name counts, in lower case, so a moved file keeps its key. The colon becomes an
  // underscore because colons separate the parts of a key line.
  EXPECT_EQ(VelImportaOutlook::ChiaveFile("/a/b/Posta:Vecchia.PST"), "posta_vecchia.pst");
  const std::pair<const char*, const char*> id[] = {
      {" <abc@example.org> ", "abc@example.org"}, {"abc@example.org>", "abc@example.org>"}, {"  ", ""},
      {"x < a@b > y <c@d>", "a@b"},               {"<>", ""},                                {"a<b", "a<b"}};
  for (const auto& [dentro, fuori] : id) EXPECT_EQ(VelImportaOutlook::NormalizzaMessageId(dentro), fuori) << dentro;
}

TEST(VelImportaOutlook, FindsDataFilesDirectlyInTheFolderLargestFirst) {
  veltest::CartellaTemporanea tmp;
  veltest::ScriviFile(tmp / "piccolo.PST", "x");
  veltest::ScriviFile(tmp / "grande.ost", std::string(100, 'x'));
  veltest::ScriviFile(tmp / "medio.pst", std::string(10, 'x'));
  // Must be passed over: .pst has to be the end of the name, not a part of it.
  veltest::ScriviFile(tmp / "copia.pst.bak", "x");
  fs::create_directories(tmp / "sotto");
  veltest::ScriviFile(tmp / "sotto" / "dentro.pst", "x");
  ::unsetenv("VELASTRO_OUTLOOK");
  EXPECT_TRUE(VelImportaOutlook::FileTrovati(std::nullopt).empty());
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(VelImportaOutlook::FileTrovati((tmp / "manca").string()).empty());
  ::setenv("VELASTRO_OUTLOOK", tmp.Percorso().c_str(), 1);
  // With no folder given, the environment variable names it. It is unset right afterwards because
  // it belongs to the whole process and would reach the other tests.
  const auto f = VelImportaOutlook::FileTrovati(std::nullopt);
  ::unsetenv("VELASTRO_OUTLOOK");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].Nome, "grande");
  EXPECT_EQ(f[0].Byte, 100);
  EXPECT_EQ(f[1].Nome, "medio");
  EXPECT_EQ(f[2].Nome, "piccolo");
  EXPECT_FALSE(f[2].Aperto);
  // Naming the folder directly gives the same list as the variable did.
  EXPECT_EQ(VelImportaOutlook::FileTrovati(tmp.Percorso().string()), f);
}

TEST(VelImportaOutlook, ImportsOnceResumesAndMergesContacts) {
  AmbienteOutlook a;
  auto righe = a.Righe();
  ASSERT_EQ(righe.size(), 5u);
  EXPECT_EQ(righe["Posta in arrivo"].Elementi, 4);
  EXPECT_TRUE(righe["Posta in arrivo"].Scelta);
  EXPECT_EQ(righe["Posta in arrivo"].Nota, "");
  EXPECT_EQ(righe["Posta in arrivo/Lavoro"].Tipo, "posta");
  EXPECT_EQ(righe["Contatti"].Tipo, "contatti");
  EXPECT_EQ(righe["Calendario"].Nota, "non importata (calendario)");
  EXPECT_FALSE(righe["Calendario"].Scelta);
  EXPECT_EQ(righe["Vuota"].Nota, "vuota");
  EXPECT_FALSE(righe["Vuota"].Scelta);
  const auto contenuto = a.imp.Contenuto(a.file.string());
  // Four items in the inbox, appointment included, and one in "Lavoro". This is a count of items
  // in mail folders, so it is one higher than the four messages that get stored.
  EXPECT_EQ(contenuto.Mail, 5 + 0);
  // The distribution list is counted here, although the import does not turn it into a contact.
  EXPECT_EQ(contenuto.Contatti, 2);
  EXPECT_EQ(contenuto.Cartelle.front().Percorso, "Posta in arrivo");  // tree order
  EXPECT_EQ(contenuto.Cartelle[1].Percorso, "Posta in arrivo/Lavoro");

  std::vector<VelAvanzamentoTb> passi;
  int cambi = 0;
  // The callback refers to the local cambi, which is destroyed before a. It is cancelled below,
  // before the second import, so that no later change can call it.
  const auto iscrizione = a.posta->PostaCambiata.Iscrivi([&] { ++cambi; });
  auto esito = a.imp.Importa(a.file.string(), a.Scelte(), [&](const VelAvanzamentoTb& p) { passi.push_back(p); }, {});
  EXPECT_EQ(esito.Importati, 4);  // the copy in "Lavoro" too: one Message-ID per folder
  EXPECT_EQ(esito.GiaPresenti, 0);
  EXPECT_EQ(esito.Errori, 0);
  EXPECT_EQ(esito.Cartelle, 3);
  EXPECT_EQ(esito.ContattiNuovi, 1);
  EXPECT_FALSE(esito.Interrotto);
  EXPECT_GE(cambi, 1);
  a.posta->PostaCambiata.Cancella(iscrizione);
  // Five items in the two mail folders and two in the contacts folder. The fields named for bytes
  // count items here, which is why the last report says 7 of 7.
  ASSERT_EQ(passi.size(), 7u);
  EXPECT_EQ(passi.front().Cartella, "Posta in arrivo");
  EXPECT_EQ(passi.back().ByteFatti, 7);
  EXPECT_EQ(passi.back().ByteTotali, 7);
  EXPECT_TRUE(passi.back().Restante.has_value());

  std::set<std::string> oggetti;
  for (const auto& r : a.posta->Archivio().Tabella().Tutti()) {
    oggetti.insert(r.Oggetto);
    EXPECT_TRUE(r.Cartella.starts_with("Outlook")) << r.Cartella;
  }
  // Four subjects, with no trace of the appointment "Riunione".
  EXPECT_EQ(oggetti, (std::set<std::string>{"Uno", "Due", "Tre", "Uno, copia"}));
  const auto contatti = a.posta->Contatti();
  ASSERT_EQ(contatti.size(), 1u);
  EXPECT_EQ(contatti[0].Nome, "Anna Bianchi");
  EXPECT_EQ(contatti[0].Email, std::vector<std::string>{"anna@example.org"});
  EXPECT_EQ(contatti[0].Origine, "Outlook · Archivio 2020");

  // One line per key, a block line before each save; the appointment in the inbox is passed over
  // without one.
  const auto chiavi = a.Righe(a.imp.FileImpronte());
  std::vector<std::string> senzaBlocchi;
  for (const auto& r : chiavi)
    if (!r.starts_with("?")) senzaBlocchi.push_back(r);
  // No key is written twice. "Uno" and its copy share a Message-ID, so their id keys can differ
  // just by the folder, which is what lets the copy be stored.
  EXPECT_EQ(std::set<std::string>(senzaBlocchi.begin(), senzaBlocchi.end()).size(), senzaBlocchi.size());
  // "Tre" has no Message-ID and so adds a nid key alone; the other three stored messages add both
  // kinds.
  EXPECT_EQ(senzaBlocchi.size(), 4u + 2u + 3u);  // nid of 4 mail and 2 contact items, id of 3 stored mail
  EXPECT_EQ(chiavi.size() - senzaBlocchi.size(), 4u);
  // The block lines beginning with "?" stay in the file but are not part of the keys handed out.
  EXPECT_EQ(a.imp.Impronte(), std::unordered_set<std::string>(senzaBlocchi.begin(), senzaBlocchi.end()));
  righe = a.Righe();
  // Three of the four inbox items have a key. The appointment has none, so the folder goes on
  // counting as unfinished, even when nothing more can be stored from it.
  EXPECT_EQ(righe["Posta in arrivo"].Nota, "importata in parte: riprende da dove era rimasta");
  EXPECT_TRUE(righe["Posta in arrivo"].Scelta);
  EXPECT_EQ(righe["Posta in arrivo/Lavoro"].Nota, "già importata");
  EXPECT_FALSE(righe["Posta in arrivo/Lavoro"].Scelta);
  // The distribution list got its key although no contact came of it, so this folder, unlike the
  // inbox, counts as finished.
  EXPECT_EQ(righe["Contatti"].Nota, "già importata");

  // A second run stores nothing: every item dealt with is already present.
  esito = a.imp.Importa(a.file.string(), {righe["Posta in arrivo"].Nid, righe["Posta in arrivo/Lavoro"].Nid}, {}, {});
  EXPECT_EQ(esito.Importati, 0);
  // Four mails are recognised; the appointment is passed over without being counted. "Lavoro" had
  // to be named by id, since it is no longer preselected.
  EXPECT_EQ(esito.GiaPresenti, 4);
  EXPECT_EQ(a.posta->Archivio().Tabella().Conteggio(), 4);
  // Not even a block line is added when there is nothing to save.
  EXPECT_EQ(a.Righe(a.imp.FileImpronte()), chiavi);

  // A new archive can import the same file again.
  a.imp.DimenticaImportazioni();
  EXPECT_FALSE(fs::exists(a.imp.FileImpronte()));
}

TEST(VelImportaOutlook, CancellingKeepsWhatWasStoredAndTheNextRunGoesOn) {
  AmbienteOutlook a;
  // Taken once, so that both runs are given the same folders, whatever the first one changes in
  // the selection.
  const auto scelte = a.Scelte();
  std::stop_source stop;
  auto esito = a.imp.Importa(a.file.string(), scelte,
                             [&](const VelAvanzamentoTb& p) {
                               // The report comes after the second item is done, and the stop is
                               // noticed before the third is stored: "Uno" and "Due" stay, while
                               // "Tre", the copy in "Lavoro" and the contact are left for the next
                               // run.
                               if (p.ByteFatti == 2) stop.request_stop();  // seen at the third item
                             },
                             stop.get_token());
  EXPECT_TRUE(esito.Interrotto);
  EXPECT_EQ(esito.Importati, 2);
  EXPECT_EQ(a.posta->Archivio().Tabella().Conteggio(), 2);
  esito = a.imp.Importa(a.file.string(), scelte, {}, {});
  EXPECT_FALSE(esito.Interrotto);
  EXPECT_EQ(esito.Importati, 2);
  // "Uno" and "Due" are recognised by their keys, and the remaining two messages bring the archive
  // to four.
  EXPECT_EQ(esito.GiaPresenti, 2);
  EXPECT_EQ(esito.ContattiNuovi, 1);
  EXPECT_EQ(a.posta->Archivio().Tabella().Conteggio(), 4);
}

// Hostile values stay inside their line of the fingerprint file.
TEST(VelImportaOutlook, AMessageIdWithLineBreaksStaysOneKey) {
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelImportaOutlook imp(*posta);
  const fs::path file = profilo.dir / "ostile.pst";
  Cartella in("Posta in arrivo");
  // The part after the line break looks like a key line of its own. Written out as it stands, it
  // would mark an item as imported that was not.
  in.Messaggi = {Posta("Uno", "<a@b>\r\nnid:ostile.pst:999"), Posta("Due", "<c@d>")};
  pstscrittore::Salva(file.string(), pstscrittore::Scrivi({in}, {}));
  const auto c = imp.Contenuto(file.string());
  ASSERT_EQ(c.Cartelle.size(), 1u);
  const auto esito = imp.Importa(file.string(), {c.Cartelle[0].Nid}, {}, {});
  EXPECT_EQ(esito.Importati, 2);
  std::ifstream f(imp.FileImpronte(), std::ios::binary);
  int righe = 0;
  for (std::string r; std::getline(f, r); ++righe) EXPECT_FALSE(r.starts_with("nid:ostile.pst:999")) << r;
  EXPECT_EQ(righe, 2 + 4);  // a block line and two keys per message
}

TEST(VelImportaOutlook, ProposesOnlyReadablePstFilesWithSomethingToImport) {
  AmbienteOutlook a;
  const fs::path dir = a.file.parent_path();
  // Larger than the good file: looked at first, and passed over.
  veltest::ScriviFile(dir / "rotto.pst", std::string(1 << 20, 'x'));
  const auto copia = veltest::LeggiFile(a.file);
  // The zeros make this copy larger than the original, so in order of size it too comes before the
  // good file. Its suffix is .ost, and Cerca must not propose it.
  veltest::ScriviFile(dir / "copia.ost", copia + std::string(1 << 20, '\0'));
  try {
    (void)a.imp.Contenuto((dir / "rotto.pst").string());
    // Reached if Contenuto raises no error; without this line the test would pass silently in that
    // case.
    ADD_FAILURE() << "nessun errore";
  } catch (const WErrore& e) {
    EXPECT_EQ(e.Tipo(), WTipoErrore::DatiNonValidi);
    EXPECT_EQ(e.Messaggio(), "non è un file di dati di Outlook (.pst/.ost)");
    // The error keeps its underlying cause beside the text meant for the user.
    ASSERT_TRUE(e.Interno());
  }
  auto p = a.imp.Cerca(dir.string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->File.Nome, "Archivio 2020");
  EXPECT_EQ(p->Contenuto.Mail, 5);
  (void)a.imp.Importa(a.file.string(), a.Scelte(), {}, {});
  // The inbox keeps its appointment without a key: it is still proposed.
  p = a.imp.Cerca(dir.string());
  ASSERT_TRUE(p);
  (void)a.imp.Importa(a.file.string(), {a.Righe()["Posta in arrivo"].Nid}, {}, {});
  EXPECT_TRUE(a.imp.Cerca(dir.string()).has_value());
}

}  // namespace velimportaoutlook_test

namespace velimportaoutlook_test {

// Keys carry the store's own record key: another store of the same name imports, a copy does not.
TEST(VelImportaOutlook, StoresOfTheSameNameKeepTheirOwnKeys) {
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelImportaOutlook imp(*posta);
  auto scrivi = [&](const fs::path& f, const std::string& negozio, const std::string& oggetto) {
    fs::create_directories(f.parent_path());
    Cartella in("Posta in arrivo");
    // No Message-ID, so no id key can tell the two messages apart or match them; recognition rests
    // on the key of the item within its store.
    in.Messaggi = {Posta(oggetto, "")};
    pstscrittore::Opzioni o;
    o.NomeArchivio = negozio;
    pstscrittore::Salva(f.string(), pstscrittore::Scrivi({in}, o));
  };
  // Two files with the same name in different folders, so the file name cannot tell the stores
  // apart either.
  const fs::path primo = profilo.dir / "a" / "archivio.pst", secondo = profilo.dir / "b" / "archivio.pst";
  scrivi(primo, "Archivio di Anna", "Di Anna");
  scrivi(secondo, "Archivio di Bruno", "Di Bruno");
  auto importa = [&](const fs::path& f) {
    const auto c = imp.Contenuto(f.string());
    return imp.Importa(f.string(), {c.Cartelle.at(0).Nid}, {}, {});
  };
  EXPECT_EQ(importa(primo).Importati, 1);
  // Importing the first store must not mark the folder of the second as done.
  EXPECT_TRUE(imp.Contenuto(secondo.string()).Cartelle.at(0).Scelta);
  EXPECT_EQ(importa(secondo).Importati, 1);
  fs::create_directories(profilo.dir / "c");
  fs::copy_file(primo, profilo.dir / "c" / "archivio.pst");
  // A third path but the same store inside, so the item is recognised and nothing is added.
  const auto copia = importa(profilo.dir / "c" / "archivio.pst");
  EXPECT_EQ(copia.Importati, 0);
  EXPECT_EQ(copia.GiaPresenti, 1);
  EXPECT_EQ(posta->Archivio().Tabella().Conteggio(), 2);
}

}  // namespace velimportaoutlook_test

namespace velimportaoutlook_test {

// A stored message with what its conversion draws anew each time (boundaries, a Message-ID or a
// date made up for an item without one) left out, for comparing two imports by content.
std::string SenzaParteCasuale(std::string m) {
  std::string out;
  size_t i = 0;
  while (i < m.size()) {
    const size_t fine = m.find("\r\n", i);
    std::string riga = m.substr(i, fine == std::string::npos ? std::string::npos : fine - i);
    i = fine == std::string::npos ? m.size() : fine + 2;
    // These lines go even when the value came from the source item, so two messages that differ
    // just there count as equal. Callers need texts that differ elsewhere.
    if (riga.starts_with("Message-ID:") || riga.starts_with("Date:")) continue;
    // The marker is 11 characters long and is followed by hexadecimal digits, so
    // "--=_Velastro_1f0c--" becomes "--#--". The replacement does not contain the marker, so the
    // search moves on and ends.
    for (size_t p; (p = riga.find("=_Velastro_")) != std::string::npos;) {
      size_t q = p + 11;
      while (q < riga.size() && std::isxdigit(static_cast<unsigned char>(riga[q]))) ++q;
      riga.replace(p, q - p, "#");
    }
    // Line ends become plain newlines, and a last line without one gets it, so that difference
    // does not affect the comparison either.
    out += riga + "\n";
  }
  return out;
}

// The import killed at random moments and resumed each time ends with every message stored once and
// every contact merged once.
TEST(VelImportaOutlook, KilledAtRandomMomentsStoresEveryMessageOnce) {
  // Two generators, so that the contents of the file stay the same whatever seed decides the
  // moments of the kills.
  std::mt19937 caso(importuccisa::Seme());
  std::mt19937 dimensioni(11);
  Cartella in("Posta in arrivo"), inviata("Posta inviata"), rubrica("Contatti");
  for (int n = 0; n < 300; ++n) {
    // Every fourth message has no Message-ID and can be recognised by its nid key alone. The
    // number in the subject makes each text different, so equal contents within a folder mean that
    // one message was stored twice.
    Messaggio m = Posta("Posta " + std::to_string(n), n % 4 == 0 ? "" : "<p" + std::to_string(n) + "@example.org>");
    m.Corpo += std::string(dimensioni() % 30000, 'z') + "\r\n";
    in.Messaggi.push_back(m);
    // Fifteen of the messages also go into a second folder. They are multiples of 20, so all of
    // them lack a Message-ID, and both copies must be stored.
    if (n % 20 == 0) inviata.Messaggi.push_back(m);
  }
  rubrica.Classe = "IPF.Contact";
  for (int n = 0; n < 30; ++n)
    rubrica.Messaggi.push_back(Contatto("Persona " + std::to_string(n), "p" + std::to_string(n) + "@example.org"));
  velpostaprova::Profilo profilo;
  const fs::path file = profilo.dir / "pst" / "grande.pst";
  fs::create_directories(file.parent_path());
  pstscrittore::Salva(file.string(), pstscrittore::Scrivi({in, inviata, rubrica}, {}));
  std::vector<uint32_t> scelte;
  {
    // The profile is closed again at the end of this block, because every round below opens it for
    // itself.
    auto posta = profilo.Apri();
    for (const auto& c : VelImportaOutlook(*posta).Contenuto(file.string()).Cartelle)
      if (c.Scelta) scelte.push_back(c.Nid);
  }
  ASSERT_EQ(scelte.size(), 3u);

  int uccisi = 0;
  // All rounds work on the same profile without resetting it, so each one starts from what the
  // killed ones before it left behind.
  for (int giro = 0; giro < 20; ++giro) {
    // Between 0 and 149999 microseconds, so that kills can fall at very different points of the
    // import.
    const long ritardo = static_cast<long>(caso() % 150000);
    const bool ucciso = importuccisa::UccidiDopo(ritardo, [&](const std::function<void()>& pronto) {
      auto posta = profilo.Apri();
      VelImportaOutlook imp(*posta);
      (void)imp.Importa(file.string(), scelte, [&](const VelAvanzamentoTb&) { pronto(); }, {});
      posta->Dispose();
    });
    if (ucciso) ++uccisi;
    std::printf("giro %d: %s dopo %ld us\n", giro, ucciso ? "ucciso" : "finito", ritardo);
  }
  // If no round was killed, the checks below would say nothing about resuming.
  EXPECT_GT(uccisi, 0);
  auto posta = profilo.Apri();
  VelImportaOutlook imp(*posta);
  // A last run without a kill stores whatever the rounds left undone; items cut off earlier must
  // not turn into errors.
  EXPECT_EQ(imp.Importa(file.string(), scelte, {}, {}).Errori, 0);
  (void)posta->Riconcilia();
  std::map<std::pair<std::string, std::string>, int> copie;
  std::map<std::string, int> perCartella;
  for (const auto& r : posta->Archivio().Tabella().Tutti()) {
    // Counted by folder and content. The folder belongs to the key because the 15 messages in both
    // folders are wanted copies, not duplicates.
    ++copie[{r.Cartella, importuccisa::Sha256(SenzaParteCasuale(posta->Archivio().Leggi(r.Id)))}];
    ++perCartella[r.Cartella];
  }
  for (const auto& [k, n] : copie) EXPECT_EQ(n, 1) << k.first << " " << k.second;
  ASSERT_EQ(perCartella.size(), 2u);
  // A lost message would lower these numbers, which the check for duplicates above cannot see.
  for (const auto& [cartella, n] : perCartella) EXPECT_EQ(n, cartella.ends_with("arrivo") ? 300 : 15) << cartella;
  // 300 and 15 message files, as many as the table has rows: a kill between writing a file and
  // recording it must leave no extra file behind.
  EXPECT_EQ(posta->Archivio().ElencoEml().size(), 315u);
  // One contact per person, however often the contacts folder was started again.
  EXPECT_EQ(posta->Contatti().size(), 30u);
}

}  // namespace velimportaoutlook_test
