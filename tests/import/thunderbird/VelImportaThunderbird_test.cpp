/*
 * Runs the Thunderbird mail importer against profile folders made up on the spot and checks what
 * ends up in the archive. Messaggio and Mbox generate the mail, and Ambiente ties a fresh profile,
 * its engine and an importer together. Most tests write folders, import them, compare the counters
 * of the outcome with the stored records, then import again. What a later run does depends on two
 * files the importer keeps: a register of how far each folder was read and a list of fingerprints
 * of stored messages. The remaining tests cover account rows and the summary text.
 */
#include "import/thunderbird/VelImportaThunderbird.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "mail/model/WMbox.h"
#include "mail/store/WMailStore.h"
#include "mail/archive/WMailTable.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/import/ImportUccisa.h"
#include "tests/support/VelTest.h"

namespace velimportathunderbird_test {

namespace fs = std::filesystem;

void Scrivi(const fs::path& p, std::string_view testo) {
  fs::create_directories(p.parent_path());
  veltest::ScriviFile(p, testo);
}

// The number alone decides Message-ID, subject and body, so equal arguments give equal bytes. The
// status is a hexadecimal bit field, with "0001" meaning read. Extra text goes in front of the
// blank line that ends the headers, so it must consist of whole header lines, each with its
// newline. The body carries a quoted "From" line to check that the quoting is undone.
std::string Messaggio(int n, const std::string& stato = "0001", const std::string& extra = "") {
  return "From - Mon Jan  1 00:00:00 2024\n"
         "X-Mozilla-Status: " + stato + "\n"
         "X-Mozilla-Status2: 00000000\n"
         "X-Mozilla-Keys: $label1 lavoro\n"
         "X-Account-Key: account1\n"
         "Message-ID: <m" + std::to_string(n) + "@esempio.test>\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0100\n"
         "Subject: numero " + std::to_string(n) + "\n" + extra +
         "\n"
         "corpo " + std::to_string(n) + "\n"
         ">From citato\n"
         "\n";
}

// The range is half open: Mbox(1, 601) holds the 600 messages 1 to 600. Mbox(1, 5) is a
// byte-for-byte prefix of Mbox(1, 7), which is what lets a test imitate a folder that has grown.
std::string Mbox(int da, int a) {
  std::string s;
  for (int i = da; i < a; ++i) s += Messaggio(i);
  return s;
}

// An engine over a fresh profile, the importer over it, and a Thunderbird profile folder.
struct Ambiente {
  // Members are built in this order and destroyed in reverse. The engine is opened from the
  // profile and the importer refers to the engine, so the three must keep this sequence.
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta = profilo.Apri();
  VelImportaThunderbird imp{*posta};
  fs::path tb = profilo.dir / "tb";
  fs::path inbox = tb / "Mail/Local Folders/Inbox";
  // Starts at the clock's epoch and moves only when the importer asks for the time. The lambda
  // below captures this object, which must therefore stay where it was built.
  std::chrono::steady_clock::time_point ora{};
  Ambiente() {
    // Every reading of the clock is one second later: every message is reported.
    imp.Orologio = [this] { return ora += std::chrono::seconds(1); };
  }
  VelEsitoTb Importa(const std::vector<std::string>& chiavi, std::function<void(const VelAvanzamentoTb&)> p = {},
                     std::stop_token st = {}, std::optional<std::vector<std::string>> rileggi = std::nullopt) {
    // Without a list of folders to read again, the importer goes on from its register; the folders
    // named in the last argument are read from the start.
    return imp.Importa(tb.string(), chiavi, p, st, rileggi);
  }
  std::vector<WMailRecord> Record() { return posta->Archivio().Tabella().Tutti(); }
};

TEST(VelImportaThunderbird, ImportsMboxWithoutMozillaHeadersAndSkipsDeleted) {
  Ambiente a;
  // Status 0009 is 0008 (deleted) plus 0001 (read), so message 2 is skipped. Status 1005 is 1000
  // (forwarded) plus 0004 (flagged) plus 0001 (read), so message 3 arrives with all three flags.
  // Of three messages two are imported and one is counted as skipped.
  Scrivi(a.inbox, Messaggio(1) + Messaggio(2, "0009") + Messaggio(3, "1005"));
  Scrivi(a.tb / "Mail/Local Folders/Inbox.msf", "indice");
  auto righe = a.imp.Cartelle(a.tb.string());
  // The index file beside the mbox gets no row of its own.
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Account, "Cartelle locali");
  EXPECT_EQ(righe[0].Tipo, "Locale");
  EXPECT_TRUE(righe[0].Scelta);
  EXPECT_EQ(righe[0].Nota, "");

  std::vector<VelAvanzamentoTb> passi;
  auto esito = a.Importa({a.inbox.string()}, [&](const VelAvanzamentoTb& p) { passi.push_back(p); });
  EXPECT_EQ(esito.Importati, 2);
  EXPECT_EQ(esito.EliminatiSaltati, 1);
  EXPECT_EQ(esito.Cartelle, 1);
  EXPECT_FALSE(esito.Interrotto);
  ASSERT_FALSE(passi.empty());
  EXPECT_EQ(passi.front().Cartella, "Inbox");
  // The byte count runs to the end of the file, so the bytes of the deleted message are included
  // although it was not stored.
  EXPECT_EQ(passi.back().ByteFatti, static_cast<int64_t>(fs::file_size(a.inbox)));
  EXPECT_TRUE(passi.back().Restante.has_value());

  auto record = a.Record();
  ASSERT_EQ(record.size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : record) {
    ids.insert(r.MessageId);
    std::string byte = a.posta->Archivio().Leggi(r.Id);
    EXPECT_EQ(byte.find("X-Mozilla"), std::string::npos) << byte;
    EXPECT_EQ(byte.find("X-Account-Key"), std::string::npos) << byte;
    // The stored text has CRLF line ends and has lost the ">" put before "From", whereas the
    // source has bare newlines.
    EXPECT_NE(byte.find("\r\nFrom citato\r\n"), std::string::npos) << byte;
    EXPECT_EQ(r.Etichette, (std::vector<std::string>{"$label1", "lavoro"}));
    EXPECT_TRUE(HaFlag(r.Flag, WMailFlags::Letto));
    // A reverse search limited to position 0 can match only at the start, so this is a prefix
    // test.
    EXPECT_EQ(r.Cartella.rfind("Thunderbird", 0), 0u) << r.Cartella;
  }
  EXPECT_EQ(ids, (std::set<std::string>{"m1@esempio.test", "m3@esempio.test"}));
  for (const auto& r : record)
    if (r.MessageId == "m3@esempio.test") {
      EXPECT_TRUE(HaFlag(r.Flag, WMailFlags::Contrassegnato | WMailFlags::Inoltrato));
    }

  // A second run finds the folder fully read.
  EXPECT_EQ(a.imp.Cartelle(a.tb.string())[0].Nota, "già importata");
  EXPECT_FALSE(a.imp.Cartelle(a.tb.string())[0].Scelta);
  auto di_nuovo = a.Importa({a.inbox.string()});
  // The folder still counts as handled, although nothing new was found in it.
  EXPECT_EQ(di_nuovo.Importati, 0);
  EXPECT_EQ(di_nuovo.Cartelle, 1);
  EXPECT_EQ(a.Record().size(), 2u);
  // Each stored message's key is the digest of its bytes and its folder, in a block written
  // before its save.
  std::string atteso;
  // The fingerprint file is compared as one whole text, so the records are first put in Id order,
  // the order in which its blocks are expected.
  auto perId = record;
  std::sort(perId.begin(), perId.end(), [](const WMailRecord& x, const WMailRecord& y) { return x.Id < y.Id; });
  for (const auto& r : perId)
    atteso += "?" + std::to_string(r.Id) + "\t1\t" + r.Cartella + "\nsha256:" +
              importuccisa::Sha256(a.posta->Archivio().Leggi(r.Id)) + "|" + r.Cartella + "\n";
  EXPECT_EQ(veltest::LeggiFile(a.imp.FileImpronte()), atteso);
}

TEST(VelImportaThunderbird, CancelAt450ResumesAt400) {
  Ambiente a;
  Scrivi(a.inbox, Mbox(1, 601));
  std::stop_source fermo;
  auto esito = a.Importa(
      {a.inbox.string()},
      [&](const VelAvanzamentoTb& p) {
        // The exact value 450 is certain to be seen, because the test clock makes every message
        // report its progress. With the normal pace of reports the condition could be passed over.
        if (p.Importati == 450) fermo.request_stop();
      },
      fermo.get_token());
  EXPECT_TRUE(esito.Interrotto);
  EXPECT_EQ(esito.Importati, 450);
  // The mark is the 400th message's "From " line.
  std::string mbox = veltest::LeggiFile(a.inbox);
  // Position 0 is the first message. Each of the 399 searches starts one byte further on and lands
  // on the next separator, which ends at message 400. The quoted "From" in the bodies doesn't
  // match, as it lacks the dash.
  size_t pos = 0;
  for (int i = 1; i < 400; ++i) pos = mbox.find("From - ", pos + 1);
  std::string registro = veltest::LeggiFile(a.imp.FileRegistro());
  // The line begins with the path, a tab, the offset and another tab. The search starts just past
  // the first tab, so the cut falls at the second one and leaves path and offset.
  EXPECT_EQ(registro.substr(0, registro.find('\t', a.inbox.string().size() + 1)),
            a.inbox.string() + "\t" + std::to_string(pos));
  EXPECT_EQ(a.imp.Cartelle(a.tb.string())[0].Nota, "importata in parte: riprende da dove era rimasta");

  auto seguito = a.Importa({a.inbox.string()});
  // Reading restarts at message 400, so 400 to 450 are met again: 51 already present. Messages 451
  // to 600 are the 150 new ones, which makes 600 in the archive without a duplicate.
  EXPECT_EQ(seguito.GiaPresenti, 51);
  EXPECT_EQ(seguito.Importati, 150);
  EXPECT_EQ(a.Record().size(), 600u);
}

TEST(VelImportaThunderbird, AGrownFolderResumesAndACompactedOneIsReadAgain) {
  Ambiente a;
  Scrivi(a.inbox, Mbox(1, 5));
  ASSERT_EQ(a.Importa({a.inbox.string()}).Importati, 4);
  // Thunderbird appended two messages.
  Scrivi(a.inbox, Mbox(1, 7));
  EXPECT_EQ(a.imp.Cartelle(a.tb.string())[0].Nota, "importata in parte: riprende da dove era rimasta");
  auto cresciuta = a.Importa({a.inbox.string()});
  EXPECT_EQ(cresciuta.Importati, 2);
  EXPECT_EQ(cresciuta.GiaPresenti, 0) << "resumed at the old end";
  // Compacted: message 1 and 2 gone, two long new ones make the file longer than the mark.
  Scrivi(a.inbox, Mbox(3, 7) + Messaggio(7, "0001", "X-Lungo: " + std::string(600, 'x') + "\n") +
                      Messaggio(8, "0001", "X-Lungo: " + std::string(600, 'y') + "\n"));
  // The 600-character headers make the file longer than the recorded end, so its length alone
  // doesn't tell that it was rewritten. Messages 3 to 6 are recognised and 7 and 8 are new. The
  // archive then holds 8, because messages gone from Thunderbird stay in it.
  auto compattata = a.Importa({a.inbox.string()});
  EXPECT_EQ(compattata.Importati, 2);
  EXPECT_EQ(compattata.GiaPresenti, 4) << "read again from the start";
  EXPECT_EQ(a.Record().size(), 8u);
}

TEST(VelImportaThunderbird, MaildirLettersAndDuplicatesAcrossFolders) {
  Ambiente a;
  fs::path md = a.tb / "Mail/pop.esempio.test/Archivio";
  auto corpo = [](int n) {
    return "Message-ID: <d" + std::to_string(n) + "@x>\r\nSubject: d\r\n\r\ncorpo\r\n";
  };
  // The letters after "2," carry the state: S is read, R replied, T trashed. The second file is
  // therefore skipped, and the file in "new", which has no letters, must arrive without flags.
  Scrivi(md / "cur/1.host:2,S", corpo(1));
  Scrivi(md / "cur/2.host:2,ST", corpo(2));
  Scrivi(md / "new/3.host", corpo(3));
  Scrivi(md / "cur/4.host:2,RS", corpo(4));
  const std::string separatore = "From - Mon Jan  1 00:00:00 2024\n";
  Scrivi(a.tb / "Mail/pop.esempio.test/Inbox", separatore + corpo(1) + "\n" + separatore + corpo(9) + "\n");
  // The account folder's mbox comes before its maildir subfolder.
  auto chiavi = std::vector<std::string>{md.string(), (a.tb / "Mail/pop.esempio.test/Inbox").string()};
  auto esito = a.Importa(chiavi);
  // The maildir gives d1, d3 and d4, and the mbox d1 and d9: five in all. The copies of d1 land in
  // different target folders, so neither counts as already present.
  EXPECT_EQ(esito.Importati, 5);  // d1 once in each folder
  EXPECT_EQ(esito.EliminatiSaltati, 1);
  EXPECT_EQ(esito.GiaPresenti, 0);
  EXPECT_EQ(esito.Cartelle, 2);
  std::set<std::string> ids;
  for (const auto& r : a.Record()) {
    ids.insert(r.MessageId);
    if (r.MessageId == "d4@x") {
      EXPECT_EQ(r.Flag, WMailFlags::Letto | WMailFlags::Risposto);
    }
    if (r.MessageId == "d3@x") {
      EXPECT_EQ(r.Flag, WMailFlags::Nessuno);
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"d1@x", "d3@x", "d4@x", "d9@x"}));
  // Read again: fingerprints known, Message-IDs present, nothing stored twice.
  auto rilettura = a.Importa(chiavi, {}, {}, chiavi);
  EXPECT_EQ(rilettura.Importati, 0);
  // All five stored messages are recognised, both copies of d1 included; the trashed one is not
  // among them.
  EXPECT_EQ(rilettura.GiaPresenti, 5);
  // Forgetting removes both the register and the fingerprints.
  a.imp.DimenticaImportazioni();
  EXPECT_FALSE(fs::exists(a.imp.FileRegistro()));
  EXPECT_FALSE(fs::exists(a.imp.FileImpronte()));
}

// A maildir file far larger than any message (a disk image dropped into "cur", a broken copy) is
// counted as unreadable without being read into memory, as an mbox folder counts its own; the
// mail beside it is imported, and a second run changes nothing.
TEST(VelImportaThunderbird, AMaildirFileLargerThanAnyMessageIsCountedNotRead) {
  Ambiente a;
  fs::path md = a.tb / "Mail/pop.esempio.test/Grande";
  Scrivi(md / "cur/1.host:2,S", "Message-ID: <piccolo@x>\r\nSubject: piccolo\r\n\r\ncorpo\r\n");
  Scrivi(md / "cur/2.host:2,S", "Message-ID: <enorme@x>\r\nSubject: enorme\r\n\r\n");
  // Sparse: it takes no room on the disk, only its length is large.
  fs::resize_file(md / "cur/2.host:2,S", WMboxReader::LimitePredefinito + 1);
  // The file is one byte over the limit, the smallest length that must be refused.
  const auto chiavi = std::vector<std::string>{md.string()};
  for (int giro = 0; giro < 2; ++giro) {
    SCOPED_TRACE(giro);
    // The second round asks for the folder to be read again, so the small message is now already
    // present, while the large file is counted as unreadable once more.
    const auto esito = a.Importa(chiavi, {}, {}, giro == 0 ? std::nullopt : std::optional(chiavi));
    EXPECT_EQ(esito.Importati, giro == 0 ? 1 : 0);
    EXPECT_EQ(esito.GiaPresenti, giro == 0 ? 0 : 1);
    EXPECT_EQ(esito.Errori, 1);
    EXPECT_NE(esito.ToString().find(", illeggibili: 1"), std::string::npos) << esito.ToString();
    const auto record = a.Record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].MessageId, "piccolo@x");
  }
}

// Messages told apart by their content, whatever their headers: without a Message-ID, with one date
// and one length, they are all distinct; one Message-ID is kept once per target folder.
TEST(VelImportaThunderbird, MessagesAreMatchedByContentAndOncePerFolder) {
  Ambiente a;
  const std::string separatore = "From - Mon Jan  1 00:00:00 2024\n";
  auto senzaId = [](int n) {
    // Four digits and the closing zero fit in the buffer. The padding gives each body the same
    // length, so that length can't tell the messages apart.
    char corpo[8];
    std::snprintf(corpo, sizeof corpo, "%04d", n);
    return "Date: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: senza\n\ncorpo " + std::string(corpo) + "\n\n";
  };
  std::string inbox;
  for (int n = 0; n < 200; ++n) inbox += separatore + senzaId(n);
  inbox += separatore + senzaId(7);  // the same bytes again: one copy
  const std::string aSeStesso = "Message-ID: <se@esempio.test>\nDate: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: a me\n\nciao\n\n";
  // The two copies differ in their Received line and so in their digest: only the shared
  // Message-ID can reveal the second as a duplicate.
  inbox += separatore + "Received: by mx\n" + aSeStesso;
  inbox += separatore + "Received: by mx2\n" + aSeStesso;  // the same Message-ID in one folder: one copy
  Scrivi(a.inbox, inbox);
  const fs::path inviata = a.tb / "Mail/Local Folders/Sent";
  Scrivi(inviata, separatore + aSeStesso);
  auto esito = a.Importa({a.inbox.string(), inviata.string()});
  // The inbox keeps its 200 numbered messages and one with a Message-ID, and Sent keeps its own
  // copy: 202. The repeated number 7 and the second copy with the same Message-ID are the two
  // already present.
  EXPECT_EQ(esito.Importati, 202);
  EXPECT_EQ(esito.GiaPresenti, 2);
  std::map<std::string, int> perCartella;
  for (const auto& r : a.Record())
    if (r.MessageId == "se@esempio.test") ++perCartella[r.Cartella];
  EXPECT_EQ(perCartella.size(), 2u);
  for (const auto& [cartella, n] : perCartella) EXPECT_EQ(n, 1) << cartella;
  std::set<std::string> digest;
  for (const auto& r : a.Record()) digest.insert(importuccisa::Sha256(a.posta->Archivio().Leggi(r.Id)));
  // The Sent copy has no Received line, so its bytes differ from the inbox copy and the digests
  // number 202 as well.
  EXPECT_EQ(digest.size(), 202u);

  // Read again from the start: everything is known.
  auto di_nuovo = a.Importa({a.inbox.string(), inviata.string()}, {}, {}, std::vector<std::string>{a.inbox.string()});
  EXPECT_EQ(di_nuovo.Importati, 0);
  EXPECT_EQ(a.Record().size(), 202u);
}

// A fingerprint file of an earlier version (Message-ID, date, length) still keeps its messages out.
TEST(VelImportaThunderbird, FingerprintsOfEarlierVersionsStillCount) {
  // The stored length differs from the length in the mbox, since headers are dropped and line ends
  // change. A separate profile imports the message once just to learn it.
  int64_t lunghezza = 0;
  {
    Ambiente prima;
    Scrivi(prima.inbox, Messaggio(2));
    ASSERT_EQ(prima.Importa({prima.inbox.string()}).Importati, 1);
    lunghezza = prima.Record().at(0).Dimensione;
  }
  Ambiente a;
  Scrivi(a.inbox, Mbox(1, 4));
  // The time is in UTC: 10:00 at +0100 becomes 09:00. The file is put in place before the first
  // import, and message 2 is in no archive, so this line alone has to keep it out while 1 and 3
  // are stored.
  Scrivi(a.imp.FileImpronte(), "m2@esempio.test|20240101090000|" + std::to_string(lunghezza) + "\n");
  auto esito = a.Importa({a.inbox.string()});
  EXPECT_EQ(esito.Importati, 2);
  EXPECT_EQ(esito.GiaPresenti, 1);
  for (const auto& r : a.Record()) EXPECT_NE(r.MessageId, "m2@esempio.test");
}

// The import killed at random moments and resumed each time ends with every message stored once, in
// the folder a run without kills puts it in.
TEST(VelImportaThunderbird, KilledAtRandomMomentsStoresEveryMessageOnce) {
  // This generator picks the moments of the kills. The one for the message sizes has a fixed seed,
  // so that both profiles get identical source folders and their digests can be compared.
  std::mt19937 caso(importuccisa::Seme());
  auto sorgente = [](const fs::path& tb) {
    std::mt19937 dimensioni(7);
    const std::string separatore = "From - Mon Jan  1 00:00:00 2024\n";
    std::string inbox, inviata;
    for (int n = 0; n < 500; ++n) {
      std::string m = "X-Mozilla-Status: 0001\n";
      // Numbers divisible by 5 get no Message-ID, 100 of the 500, so those can be matched by
      // content alone. The messages repeated in Sent, divisible by 25, are among them.
      if (n % 5 != 0) m += "Message-ID: <k" + std::to_string(n) + "@esempio.test>\n";
      m += "Date: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: numero " + std::to_string(n % 50) + "\n\n";
      m += std::string(dimensioni() % 40000, 'q') + "\n" + std::to_string(n) + "\n\n";
      inbox += separatore + m;
      if (n % 25 == 0) inviata += separatore + m;  // also in Sent, Message-ID and all
    }
    Scrivi(tb / "Mail/Local Folders/Inbox", inbox);
    Scrivi(tb / "Mail/Local Folders/Sent", inviata);
    for (int n = 0; n < 60; ++n)
      Scrivi(tb / "Mail/pop.esempio.test/Archivio/cur" / (std::to_string(n) + ".host:2,S"),
             "Subject: md\r\n\r\n" + std::string(dimensioni() % 30000, 'm') + std::to_string(n) + "\r\n");
    return std::vector<std::string>{(tb / "Mail/Local Folders/Inbox").string(), (tb / "Mail/Local Folders/Sent").string(),
                                    (tb / "Mail/pop.esempio.test/Archivio").string()};
  };
  // Counts the copies of each pair of folder and digest, after the archive has been reconciled.
  // The number of stored files must equal the number of table rows, so a file left without its
  // row, or a row without its file, shows up here.
  auto contenuto = [](VelPosta& posta) {
    (void)posta.Riconcilia();
    std::map<std::pair<std::string, std::string>, int> copie;
    for (const auto& r : posta.Archivio().Tabella().Tutti())
      ++copie[{r.Cartella, importuccisa::Sha256(posta.Archivio().Leggi(r.Id))}];
    EXPECT_EQ(posta.Archivio().ElencoEml().size(), posta.Archivio().Tabella().Tutti().size());
    return copie;
  };

  // What one run without kills stores.
  Ambiente riferimento;
  const auto chiaviRiferimento = sorgente(riferimento.tb);
  ASSERT_EQ(riferimento.Importa(chiaviRiferimento).Errori, 0);
  const auto atteso = contenuto(*riferimento.posta);
  // 500 from the inbox, 20 from Sent (one in 25) and 60 from the maildir. They are all different
  // pairs, so the map has 580 entries.
  ASSERT_EQ(atteso.size(), 500u + 20u + 60u);

  velpostaprova::Profilo profilo;
  const fs::path tb = profilo.dir / "tb";
  const auto chiavi = sorgente(tb);
  int uccisi = 0;
  for (int giro = 0; giro < 20; ++giro) {
    // A delay from 0 to 149999 microseconds spreads the kills over different stages of the import.
    const long ritardo = static_cast<long>(caso() % 150000);
    // Each round opens the same profile again, so it starts from whatever the previous one left on
    // disk. The callback signals on every progress report that the import is under way.
    const bool ucciso = importuccisa::UccidiDopo(ritardo, [&](const std::function<void()>& pronto) {
      auto posta = profilo.Apri();
      VelImportaThunderbird imp(*posta);
      (void)imp.Importa(tb.string(), chiavi, [&](const VelAvanzamentoTb&) { pronto(); }, {});
      posta->Dispose();
    });
    if (ucciso) ++uccisi;
    std::printf("giro %d: %s dopo %ld us\n", giro, ucciso ? "ucciso" : "finito", ritardo);
  }
  // If no round had been cut short, the comparison below would prove nothing about resuming.
  EXPECT_GT(uccisi, 0);
  auto posta = profilo.Apri();
  VelImportaThunderbird imp(*posta);
  // One undisturbed run completes what the killed ones left undone.
  const auto ultimo = imp.Importa(tb.string(), chiavi, {}, {});
  EXPECT_EQ(ultimo.Errori, 0);
  const auto ottenuto = contenuto(*posta);
  for (const auto& [chiave, n] : ottenuto) EXPECT_EQ(n, 1) << chiave.first << " " << chiave.second;
  // Only the keys are compared, as the loop above has already checked that each count is 1. A lost
  // message or one stored in the wrong folder makes the sets differ.
  std::set<std::pair<std::string, std::string>> a, b;
  for (const auto& [k, n] : atteso) a.insert(k);
  for (const auto& [k, n] : ottenuto) b.insert(k);
  EXPECT_EQ(a, b);
}

TEST(VelImportaThunderbird, AccountRowsAndSecurityIndexes) {
  Ambiente a;
  VelAccount presente = velpostaprova::NuovoAccount("gia@esempio.test");
  a.posta->Salva(presente, "segreto");
  Scrivi(a.tb / "prefs.js",
         "user_pref(\"mail.accountmanager.accounts\", \"a1,a2,a3\");\n"
         "user_pref(\"mail.account.a1.server\", \"s1\");\n"
         "user_pref(\"mail.account.a1.identities\", \"i1\");\n"
         "user_pref(\"mail.server.s1.type\", \"pop3\");\n"
         "user_pref(\"mail.server.s1.socketType\", 2);\n"
         "user_pref(\"mail.identity.i1.useremail\", \"Nuovo@esempio.test\");\n"
         "user_pref(\"mail.account.a2.server\", \"s2\");\n"
         "user_pref(\"mail.account.a2.identities\", \"i2\");\n"
         "user_pref(\"mail.server.s2.type\", \"imap\");\n"
         "user_pref(\"mail.identity.i2.useremail\", \"nuovo@esempio.test\");\n"
         "user_pref(\"mail.account.a3.server\", \"s3\");\n"
         "user_pref(\"mail.account.a3.identities\", \"i3\");\n"
         "user_pref(\"mail.server.s3.type\", \"imap\");\n"
         "user_pref(\"mail.identity.i3.useremail\", \"GIA@esempio.test\");\n");
  auto righe = a.imp.Account(a.tb.string());
  // Three accounts give two rows: the first two have the same address apart from case and become
  // one, keeping the spelling and the POP3 settings of the first.
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_EQ(righe[0].Indirizzo, "Nuovo@esempio.test");
  EXPECT_EQ(righe[0].Nota, "POP3, come in Thunderbird");
  EXPECT_EQ(righe[0].IndiceSicurezza, 1);
  EXPECT_FALSE(righe[0].GiaPresente);
  // The address is compared with the existing accounts ignoring case, so "GIA" is recognised.
  EXPECT_TRUE(righe[1].GiaPresente);
  EXPECT_EQ(righe[1].Nota, "già presente in Velastro");
  // This account sets no socket type, and the index is the one that Thunderbird's value 3 maps to
  // in the table below.
  EXPECT_EQ(righe[1].IndiceSicurezza, 0);
  for (auto [tb, indice] : {std::pair{0, 2}, {1, 2}, {2, 1}, {3, 0}})
    EXPECT_EQ(VelImportaThunderbird::SicurezzaTb(tb), indice) << tb;
}

TEST(VelImportaThunderbird, SummaryText) {
  VelEsitoTb e;
  e.Importati = 1234;
  e.Cartelle = 3;
  e.Durata = std::chrono::milliseconds(2540);
  // Thousands take a point and decimals a comma, and 2540 ms is shown as 2,5 s. Counters at zero
  // leave no trace in the text; below, each one that is set adds its own part.
  EXPECT_EQ(e.ToString(), "Messaggi importati: 1.234 da 3 cartelle in 2,5 s");
  e.GiaPresenti = 2;
  e.EliminatiSaltati = 1;
  e.Errori = 4;
  e.Interrotto = true;
  EXPECT_EQ(e.ToString(),
            "Messaggi importati: 1.234 da 3 cartelle in 2,5 s, già presenti: 2, eliminati in Thunderbird e saltati: 1, "
            "illeggibili: 4 (interrotta: la prossima volta riparte da qui)");
}

}  // namespace velimportathunderbird_test
