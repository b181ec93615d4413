// Search through the engine (rows, counts, filters, snoozed mail, order), index upkeep (interrupted
// alignment, the compaction threshold), conversations (base subjects, Message-IDs, the roots file,
// cross-folder linking), the attachment catalogue, sender warnings and unsubscribe ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <utility>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WFileAtomico.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/support/VelTest.h"

// Cases name only the fields they change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velpostaricerca_test {

// The defaults already make a complete message, so a case names only what matters to it.
// Designated initialisers must follow the order of declaration, so moving a field here stops cases
// such as the one that sets Cartella, Oggetto, Data, Extra and Flag from compiling.
struct Mail {
  std::string Cartella = "INBOX";
  std::string Oggetto = "prova";
  std::string Data = "Tue, 04 Mar 2025 09:15:00 +0100";  // "" for none
  std::string Corpo = "corpo";
  std::string Extra;  // more header lines, each ended by CR LF
  WMailFlags Flag = WMailFlags::Nessuno;
  std::string Account = "conto@esempio.test";
  std::string Da = "a@esempio.test";
};

// Extra goes in just before the empty line that ends the header. An Extra without its final CR LF
// would use up that line end, and the body would run on as header text. With an empty Data the
// Date header is left out altogether rather than written blank.
std::string Byte(const Mail& m) {
  std::string s = "From: " + m.Da + "\r\nTo: b@esempio.test\r\nSubject: " + m.Oggetto + "\r\n";
  if (!m.Data.empty()) s += "Date: " + m.Data + "\r\n";
  return s + m.Extra + "\r\n" + m.Corpo + "\r\n";
}

// Saves straight through the archive and hands back the new record's id, which the cases then
// compare with what searches and lists return.
int32_t Salva(VelPosta& posta, const Mail& m) {
  return posta.Archivio().Salva(m.Account, {m.Cartella}, Byte(m), 0, m.Flag, false).Id;
}

// Stop words back to the built-in list (another test may have changed the process-wide list).
struct ParoleNormali {
  ParoleNormali() { WTokenizer::ImpostaVuote({}, {}); }
  // Resetting on the way out as well covers a case that leaves early on a failed ASSERT: the
  // destructor still runs, and the next test finds the built-in list.
  ~ParoleNormali() { WTokenizer::ImpostaVuote({}, {}); }
};

}  // namespace velpostaricerca_test

using velpostaricerca_test::Mail;

TEST(VelPostaRicerca, TestoVuotoNonDaRighe) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // One message is present, so the empty answers below come from the blank query and not from an
  // empty archive.
  velpostaricerca_test::Salva(*posta, Mail{});
  for (const char* t : {"", "   "}) {
    const auto e = posta->Cerca(t, 500, {});
    EXPECT_TRUE(e.Righe.empty());
    EXPECT_TRUE(e.Completa);
    EXPECT_EQ(e.Trovati, 0);
    // Exactly zero, not just small: a blank text is answered without any time being reported.
    EXPECT_EQ(e.Millisecondi, 0);
  }
  EXPECT_EQ(posta->ContaRicerca("", {}), (std::pair<int32_t, int32_t>{0, 0}));
}

// Checks that the row limit cuts the rows returned but not the number found, then the order of the
// rows, the unread count and the hiding of snoozed messages, all on one batch of 1200.
TEST(VelPostaRicerca, RigheChiesteCompletezzaEPosticipate) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  std::vector<std::string> byte;
  for (int i = 0; i < 1200; ++i) {
    Mail m;
    m.Corpo = "fattura numero " + std::to_string(i);
    // The minute is i % 60, padded to two digits, so each of the 60 dates is shared by 20 messages
    // (1200 / 60). Those ties are what puts the order by id to the test further down.
    m.Data = "Tue, 04 Mar 2025 09:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00 +0100";
    byte.push_back(velpostaricerca_test::Byte(m));
  }
  std::vector<WMailDaSalvare> lotto;
  // The batch is filled in a second pass, when byte has stopped growing and its strings no longer
  // move. Every third message is marked read: 400 read, 800 unread.
  for (size_t i = 0; i < byte.size(); ++i)
    lotto.push_back(WMailDaSalvare{byte[i], 0, i % 3 == 0 ? WMailFlags::Letto : WMailFlags::Nessuno, {}});
  const auto salvati = posta->Archivio().SalvaLotto("conto@esempio.test", {"INBOX"}, lotto, false);
  auto e = posta->Cerca("fattura", 500, {});
  EXPECT_EQ(e.Righe.size(), 500u);
  EXPECT_EQ(e.Trovati, 1200);
  // 500 rows out of 1200 hits: Trovati still gives the full number, and Completa is false because
  // rows were left out. With a limit of 2000 the same query returns everything and Completa turns
  // true.
  EXPECT_FALSE(e.Completa);
  EXPECT_FALSE(e.Errore);
  e = posta->Cerca("fattura", 2000, {});
  EXPECT_EQ(e.Righe.size(), 1200u);
  EXPECT_TRUE(e.Completa);
  // Newest first; equal dates by the higher id first.
  for (size_t i = 1; i < e.Righe.size(); ++i) {
    const auto& a = e.Righe[i - 1];
    const auto& b = e.Righe[i];
    EXPECT_TRUE(a.Data.Ticks > b.Data.Ticks || (a.Data.Ticks == b.Data.Ticks && a.Id > b.Id)) << i;
  }
  // The pair is all hits, then unread hits: 1200 less the 400 marked read gives 800.
  EXPECT_EQ(posta->ContaRicerca("fattura", {}), (std::pair<int32_t, int32_t>{1200, 800}));
  // A snoozed message is neither returned nor counted.
  const int32_t nascosta = salvati[5].Id;
  // The hook is asked by id whether a message is snoozed. Setting it changes the answer of the
  // very next search, with no change to the index or to the record.
  posta->PosticipataPer = [nascosta](int32_t id) { return id == nascosta; };
  e = posta->Cerca("fattura", 2000, {});
  EXPECT_EQ(e.Trovati, 1199);
  for (const auto& r : e.Righe) EXPECT_NE(r.Id, nascosta);
}

// Four messages share the word "corpo", so each query below is told apart by its filter alone. Two
// dates sit one second either side of midnight to pin down the day limits.
TEST(VelPostaRicerca, FiltriDataCartellaAccountENonLetti) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t senzaData = velpostaricerca_test::Salva(*posta, Mail{.Data = ""});
  const int32_t mezzanotte = velpostaricerca_test::Salva(*posta, Mail{.Data = "Wed, 05 Mar 2025 00:00:00 +0100"});
  const int32_t prima = velpostaricerca_test::Salva(*posta, Mail{.Data = "Tue, 04 Mar 2025 23:59:59 +0100"});
  const int32_t lavoro = velpostaricerca_test::Salva(
      *posta, Mail{.Cartella = "Progetti Lavoro", .Flag = WMailFlags::Letto, .Account = "altro@lavoro.test"});
  // Sorts the ids so that the expected lists can be written in the order of saving. The order of
  // the rows themselves is checked separately below.
  auto ids = [&](std::string_view q) {
    std::vector<int32_t> r;
    for (const auto& riga : posta->Cerca(q, 100, {}).Righe) r.push_back(riga.Id);
    std::sort(r.begin(), r.end());
    return r;
  };
  // dopo: includes the day it names from its first instant: 00:00:00 on the 5th matches, 23:59:59
  // on the 4th does not. The message without a date does not match either.
  EXPECT_EQ(ids("corpo dopo:05/03/2025"), (std::vector<int32_t>{mezzanotte}));
  // prima: includes the whole of the day it names, up to 23:59:59. The message in "Progetti
  // Lavoro" is here too, since it keeps the default date of 4 March 09:15. Again the undated one
  // stays out.
  EXPECT_EQ(ids("corpo prima:04/03/2025"), (std::vector<int32_t>{prima, lavoro}));
  EXPECT_EQ(ids("corpo cartella:lavoro"), (std::vector<int32_t>{lavoro}));
  EXPECT_EQ(ids("corpo account:LAVORO"), (std::vector<int32_t>{lavoro}));
  EXPECT_EQ(ids("corpo account:INBOX"), (std::vector<int32_t>{}));  // the first component only
  EXPECT_EQ(ids("corpo non:letto"), (std::vector<int32_t>{senzaData, mezzanotte, prima}));
  // A message without date comes after every dated one.
  const auto righe = posta->Cerca("corpo", 100, {}).Righe;
  ASSERT_EQ(righe.size(), 4u);
  EXPECT_EQ(righe.back().Id, senzaData);
  // A filter without value is reported and the rest still runs.
  const auto e = posta->Cerca("corpo dopo:", 100, {});
  // Errore and a full result go together here: the incomplete dopo: is dropped, and "corpo" alone
  // still finds all four messages.
  EXPECT_TRUE(e.Errore);
  EXPECT_EQ(e.Trovati, 4);
}

// With records written beside the archive's snapshot, the table hands its columns out a stretch at
// a time: a folder's rows, the filters and the hits' counts read across the stretches answer what
// they answer once the snapshot holds every record (the columns then in one piece).
TEST(VelPostaRicerca, ColonneAccantoAllaFotoRispondonoComeInUnPezzo) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  // Builds the messages numbered from da up to but not including a. Text, date and flag depend on
  // the number alone, so two calls with adjoining ranges give the same messages as one call over
  // both.
  auto lotto = [](int da, int a) {
    std::vector<std::string> byte;
    std::vector<WMailFlags> flag;
    for (int i = da; i < a; ++i) {
      Mail m;
      m.Corpo = "fattura numero " + std::to_string(i);
      m.Data = "Tue, " + std::to_string(1 + i % 28) + " Mar 2025 09:00:00 +0100";
      byte.push_back(velpostaricerca_test::Byte(m));
      flag.push_back(i % 3 == 0 ? WMailFlags::Letto : WMailFlags::Nessuno);
    }
    return std::pair{byte, flag};
  };
  // Even numbers go to INBOX and odd ones to Lavoro. The test uses da + i, the message's own
  // number, so the split holds across batches. Returns the path of INBOX as the archive recorded
  // it, which ColonneCartella needs later.
  auto salva = [&](VelPosta& posta, int da, int a) {
    const auto [byte, flag] = lotto(da, a);
    std::vector<WMailDaSalvare> inbox, lavoro;
    for (size_t i = 0; i < byte.size(); ++i)
      ((da + static_cast<int>(i)) % 2 ? lavoro : inbox).push_back(WMailDaSalvare{byte[i], 0, flag[i], {}});
    const auto r = posta.Archivio().SalvaLotto("conto@esempio.test", {"INBOX"}, inbox, false);
    posta.Archivio().SalvaLotto("conto@esempio.test", {"Lavoro"}, lavoro, false);
    return r.front().Cartella;
  };
  std::string inbox;
  {
    // The inner block closes the engine, and closing writes the snapshot. The next opening
    // therefore starts with 3000 records in it.
    auto posta = p.Apri();
    inbox = salva(*posta, 0, 3000);
  }
  // The answers kept for comparison between the two states. The defaulted operator== covers every
  // field, and for righe the order of the rows as well, so a stretch read in the wrong place shows
  // up even when the counts agree.
  struct Risposte {
    std::vector<std::tuple<int32_t, int64_t, unsigned>> righe;
    std::pair<int32_t, int32_t> conta, contaFiltrata;
    std::vector<int32_t> nonLette;
    bool operator==(const Risposte&) const = default;
  };
  auto risposte = [&](VelPosta& posta) {
    Risposte r;
    for (const RigaColonne& c : posta.ColonneCartella(inbox)) r.righe.emplace_back(c.Id, c.Ticks, c.Letto);
    r.conta = posta.ContaRicerca("fattura", {});
    // Has no expected number of its own: it only has to be the same before and after the snapshot
    // takes in every record.
    r.contaFiltrata = posta.ContaRicerca("fattura cartella:INBOX dopo:10/03/2025", {});
    // The limit of 10000 is above the 4500 messages saved, so the list is never cut.
    for (const auto& riga : posta.Cerca("fattura cartella:Lavoro non:letto", 10000, {}).Righe) r.nonLette.push_back(riga.Id);
    // Sorted, so only which messages are found is compared here, not the order in which the search
    // returns them.
    std::sort(r.nonLette.begin(), r.nonLette.end());
    return r;
  };
  Risposte accanto;
  {
    auto posta = p.Apri();
    ASSERT_EQ(posta->Archivio().Tabella().InFotografia(), 3000u) << "closing wrote the snapshot";
    salva(*posta, 3000, 4500);
    // A precondition for the rest: the 1500 new records must still lie beside the snapshot. Had
    // saving them rewritten it, the columns would be in one piece and the comparison would prove
    // nothing.
    ASSERT_EQ(posta->Archivio().Tabella().InFotografia(), 3000u);
    accanto = risposte(*posta);
    // Read after the questions have been answered, so their cost counts too: at most one held
    // entry per new record, which rules out copying the 3000 of the snapshot.
    EXPECT_LE(posta->Archivio().Tabella().ColonneTenute(), 1500u);
  }
  // Even numbers below 4500: 1500 from the first batch and 750 from the second.
  EXPECT_EQ(accanto.righe.size(), 2250u);
  // One message in three is read, so 4500 hits leave 3000 unread.
  EXPECT_EQ(accanto.conta, (std::pair<int32_t, int32_t>{4500, 3000}));
  // Odd numbers not divisible by three: two out of every six (remainders 1 and 5), hence 4500 * 2
  // / 6 = 1500.
  EXPECT_EQ(accanto.nonLette.size(), 1500u);
  auto posta = p.Apri();
  // Closing the second engine has brought all 4500 records into the snapshot, so the same
  // questions now run on columns in one piece.
  ASSERT_EQ(posta->Archivio().Tabella().InFotografia(), 4500u);
  EXPECT_TRUE(risposte(*posta) == accanto);
}

TEST(VelPostaRicerca, FrasiLeggonoIlFile) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t si = velpostaricerca_test::Salva(*posta, Mail{.Corpo = "la riunione di lunedi mattina"});
  // Contains "riunione" and "lunedi" too, but not in the quoted sequence, so it must stay out of
  // the answer.
  velpostaricerca_test::Salva(*posta, Mail{.Corpo = "lunedi la riunione"});
  const auto e = posta->Cerca("\"riunione di lunedi\"", 10, {});
  ASSERT_EQ(e.Righe.size(), 1u);
  EXPECT_EQ(e.Righe[0].Id, si);
}

TEST(VelPostaRicerca, AllineamentoInterrottoEAnnullato) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  for (int i = 0; i < 150; ++i) velpostaricerca_test::Salva(*posta, Mail{.Corpo = "x" + std::to_string(i)});
  // Emptying the index leaves the 150 messages in the archive, so the alignment has all of them to
  // do again.
  posta->Archivio().Indice().Svuota();
  velprova::RegistroCatturato log;
  std::vector<std::string> stati;
  posta->Stato.Iscrivi([&stati](const std::string& s) { stati.push_back(s); });
  int chiusure = 0;
  // An empty optional means the progress display is to be closed. Each report with a value asks
  // for the interruption from inside the callback, so the request arrives while the alignment is
  // running.
  posta->Avanzamento.Iscrivi([&](const std::optional<VelAvanzamento>& a) {
    if (!a) {
      ++chiusure;
      return;
    }
    EXPECT_EQ(a->Testo, "Indice di ricerca");
    posta->InterrompiIndicizzazione();
  });
  // An interrupted run returns 0 even though part of the work was done. How much was done is read
  // from the index itself below.
  EXPECT_EQ(posta->AllineaIndice({}), 0);
  EXPECT_EQ(stati.back(), "Indicizzazione interrotta: riprende al prossimo avvio");
  // The first report comes at 64 messages, which is why the case saves 150: there must be work
  // left when the interruption is requested.
  EXPECT_EQ(stati.front(), "Indicizzazione per la ricerca: 64/150");
  EXPECT_EQ(chiusure, 1);
  const int fatti = posta->Archivio().Indice().Conteggio();
  // What was indexed before the stop is kept: at least the 64 already reported, but fewer than all
  // 150.
  EXPECT_GE(fatti, 64);
  EXPECT_LT(fatti, 150);
  // Cancelled through the caller's own token: the cancellation propagates.
  std::stop_source s;
  s.request_stop();
  EXPECT_THROW(posta->AllineaIndice(s.get_token()), WAnnullato);
  // The display is closed once more although the call ended with an exception, so it cannot stay
  // on screen after a cancellation.
  EXPECT_EQ(chiusure, 2);
}

TEST(VelPostaRicerca, AllineamentoCompletoERicostruzione) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  for (int i = 0; i < 5; ++i) velpostaricerca_test::Salva(*posta, Mail{});
  posta->Archivio().Indice().Svuota();
  std::vector<std::string> stati;
  posta->Stato.Iscrivi([&stati](const std::string& s) { stati.push_back(s); });
  EXPECT_EQ(posta->AllineaIndice({}), 5);
  EXPECT_EQ(stati.back(), "Ricerca pronta: 5 messaggi indicizzati");
  // The index is already up to date here, and a rebuild still goes through all five messages,
  // whereas an alignment only has the missing ones to add.
  EXPECT_EQ(posta->RicostruisciIndice({}), 5);
  // The rebuild must leave the semaphore free when it ends, or whatever waits for it next would
  // stay blocked.
  EXPECT_TRUE(posta->SemaforoGiro.Libero());
  EXPECT_EQ(std::get<1>(posta->StatisticheIndice()), 5);
  EXPECT_EQ(std::get<2>(posta->StatisticheIndice()), 5);
  EXPECT_GT(std::get<0>(posta->StatisticheIndice()), 0);
}

// Bytes changed inside the term dictionary: searches still find each message by its words, and the
// start-up alignment (the step the main window runs after reconciling) rebuilds the whole index, so
// that prefixes find them all again.
TEST(VelPostaRicerca, DizionarioDanneggiatoRicostruitoAllAllineamento) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  {
    // The engine is closed at the end of the block, so the dictionary is on disk and not in use
    // when its bytes are changed.
    auto posta = p.Apri();
    for (int i = 0; i < 20; ++i) velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "argomento" + std::to_string(i)});
    // Words enough for several blocks of the dictionary, so that the change lies far from its end.
    std::string corpo;
    // Each word carries its own number: 2000 different terms, none of which starts with
    // "argomento".
    for (int k = 0; k < 2000; ++k) corpo += "riempitivo" + std::to_string(k) + " ";
    velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "lungo", .Corpo = corpo});
  }
  const auto termini = p.Archivio() / ".wmail/indice/termini.log";
  std::string b = veltest::LeggiFile(termini);
  const size_t dove = b.find("argomento13");
  ASSERT_NE(dove, std::string::npos);
  // XOR with a value other than zero changes each of the eight bytes for certain and leaves the
  // file's length as it was. The damage falls on the first eight letters of "argomento13" as
  // stored.
  for (size_t i = dove; i < dove + 8; ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
  veltest::ScriviFile(termini, b);
  // Capture starts before the engine is opened, so the report of the damage is caught whether it
  // is written at opening or at alignment.
  velprova::RegistroCatturato log;
  auto posta = p.Apri();
  auto cerca = [&](const char* q) { return posta->Archivio().Indice().Cerca(WMailQuery::Analizza(q), 100).size(); };
  // Before any repair the whole word still leads to its message.
  EXPECT_EQ(cerca("argomento13"), 1u);
  // No message is missing from the index, so a plain alignment would have nothing to do. The 21
  // returned, 20 short messages and the long one, show that everything was indexed again.
  EXPECT_EQ(posta->AllineaIndice({}), 21);
  EXPECT_EQ(cerca("argomento13"), 1u);
  // The prefix matches the subjects argomento0 to argomento19. The long message has another
  // subject and only filler words, so it is not counted.
  EXPECT_EQ(cerca("argomento*"), 20u);
  EXPECT_FALSE(posta->Archivio().Indice().Termini().Danneggiato());
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "termini.log danneggiato")) << log.Tutto();
}

TEST(VelPostaRicerca, RiconciliazioneEOsservazione) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t id = velpostaricerca_test::Salva(*posta, Mail{});
  // The record holds the folder relative to the archive's root, so joining the two gives the place
  // on disk where the case can drop files by hand.
  const auto cartella = posta->Archivio().Radice() / posta->Archivio().Tabella().Trova(id)->Cartella;
  std::mutex m;
  std::condition_variable cv;
  int cambi = 0;
  // Called in the course of Riconcilia at first, and later because of the watcher, while the test
  // waits. The counter is therefore changed under the mutex and each change wakes the waiting
  // test.
  posta->PostaCambiata.Iscrivi([&] {
    std::lock_guard lk(m);
    ++cambi;
    cv.notify_all();
  });
  {
    velprova::RegistroCatturato log;
    EXPECT_EQ(posta->Riconcilia().Totale(), 0);
    // Reconciling an archive that has not changed must announce nothing, or listeners would reload
    // for no reason.
    EXPECT_EQ(cambi, 0);
    veltest::ScriviFile(cartella / "a-mano.eml", velpostaricerca_test::Byte(Mail{.Oggetto = "a mano"}));
    // The file was written beside the program, with no record in the table. Reconciling finds it,
    // counts it as added and announces the change once.
    EXPECT_EQ(posta->Riconcilia().Aggiunti, 1);
    EXPECT_EQ(cambi, 1);
    const auto righe = log.Righe();
    EXPECT_TRUE(std::any_of(righe.begin(), righe.end(), [](const std::string& r) {
      return r.find("archivio riconciliato: aggiunti 1, modificati 0, spostati 0, rimossi 0") != std::string::npos;
    }));
  }
  // The watcher reconciles what changes outside the program and says so.
  posta->AvviaOsservazione();
  veltest::ScriviFile(cartella / "altra.eml", velpostaricerca_test::Byte(Mail{.Oggetto = "altra"}));
  std::unique_lock lk(m);
  // One change was already counted by the explicit Riconcilia, so the second must come from the
  // watcher. The test is >= because several announcements may arrive for one file. The 60 seconds
  // are only an upper limit: the wait ends as soon as the condition holds.
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return cambi >= 2; }));
  // Released before the engine is used again: the handler takes the same mutex, and a further
  // announcement would otherwise wait on the test.
  lk.unlock();
  EXPECT_EQ(posta->Cerca("altra", 10, {}).Trovati, 1);
  EXPECT_FALSE(posta->CompletaDestinatari({}));
}

TEST(VelPostaRicerca, CompattazioneSoloOltreLaSoglia) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  std::vector<int32_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(velpostaricerca_test::Salva(*posta, Mail{}));
  // Leaves the last message alive, so the first call below sees 199 deletions and one live
  // message. Removing that one as well brings the second call over the threshold.
  for (int i = 0; i < 199; ++i) posta->Archivio().RimuoviMail(ids[static_cast<size_t>(i)]);
  EXPECT_EQ(posta->CompattaIndiceSeServe(), 0);  // 199 deleted, 1 live: not yet
  posta->Archivio().RimuoviMail(ids[199]);
  velprova::RegistroCatturato log;
  // Returns the number of deleted messages dropped from the index, the same figure that the log
  // line carries.
  EXPECT_EQ(posta->CompattaIndiceSeServe(), 200);
  bool riga = false;
  for (const auto& r : log.Righe())
    if (r.find("indice compattato: 200 mail eliminate tolte, ") != std::string::npos && r.find(" MB -> ") != std::string::npos)
      riga = true;
  EXPECT_TRUE(riga);
}

TEST(VelPostaRicerca, NomeCartellaEDimensione) {
  // Keeps what follows the slash. A name without a slash comes back whole.
  EXPECT_EQ(VelPosta::NomeCartella("conto/INBOX"), "INBOX");
  EXPECT_EQ(VelPosta::NomeCartella("solo"), "solo");
  veltest::CartellaTemporanea d;
  // A folder that does not exist counts as 0 bytes instead of raising an error.
  EXPECT_EQ(VelPosta::DimensioneCartella(d.Percorso() / "manca"), 0);
  veltest::ScriviFile(d.Percorso() / "a", "12345");
  std::filesystem::create_directories(d.Percorso() / "s");
  veltest::ScriviFile(d.Percorso() / "s" / "b", "123");
  // 5 bytes in the folder itself and 3 in its subfolder: the sum goes down through the tree.
  EXPECT_EQ(VelPosta::DimensioneCartella(d.Percorso()), 8);
}

// ---------------------------------------------------------------------------------------------
// Conversations

TEST(VelPostaConversazioni, OggettoBase) {
  // Reply and forward marks and short bracketed tags are taken off the front again and again until
  // neither is left, then the rest is lowercased. "RE: [lista-x] Fw: Verbale" loses "RE:", then
  // "[lista-x]", then "Fw:", and gives "verbale". A subject made only of marks ends up empty, and
  // lowercasing reaches beyond ASCII, as the Cyrillic case shows.
  const std::vector<std::pair<std::string, std::string>> casi{
      {"Re: Re: RE: x", "x"},
      {"R: I: x", "x"},
      {"Sv:Aw: Hej", "hej"},
      {"[tag] Re: x", "x"},
      {"RE: [lista-x] Fw: Verbale", "verbale"},
      {"[]x", "x"},
      {"Fwd: Re: x", "x"},
      {"Re: Re:", ""},
      {"  ОТВЕТ: Привет ", "привет"},
      {"回复: 会议", "会议"},
      {"[" + std::string(28, 'a') + "] x", "x"},                          // "]" at 29
      {"[" + std::string(29, 'a') + "] X", "[" + std::string(29, 'a') + "] x"},  // "]" at 30: kept
  };
  for (const auto& [oggetto, atteso] : casi) EXPECT_EQ(VelPosta::OggettoBase(oggetto), atteso) << oggetto;
}

TEST(VelPostaConversazioni, NormalizzaMessageId) {
  // The id is the trimmed content of the first complete pair of angle brackets. Without a complete
  // pair the whole text is trimmed and kept, stray bracket included, so "<a@b" stays as it is.
  const std::vector<std::pair<std::string, std::string>> casi{
      {"  <abc@x.test>  ", "abc@x.test"}, {"abc@x.test>", "abc@x.test>"}, {"   ", ""}, {"", ""},
      {"< a@b >", "a@b"},                 {"<a@b", "<a@b"},              {"x <y@z> <w@v>", "y@z"}};
  for (const auto& [testo, atteso] : casi) EXPECT_EQ(VelPosta::NormalizzaMessageId(testo), atteso) << testo;
}

TEST(VelPostaConversazioni, RigheDiFiliCache) {
  // Each line is an id, a tab and a root. Lines with a negative id, spaces around the id, no id or
  // no tab are skipped. For a repeated id the last line wins (5 gives "due"), an empty root is
  // kept, and only the first tab divides, so 7 keeps "e\tf". The last line needs no line end.
  const auto fili = VelPosta::LeggiRigheFili("1\ta@x\n-2\tb\n 3\tc\n4 \td\nsenza\n\tvuoto\n5\tuno\n5\tdue\n6\t\n7\te\tf");
  EXPECT_EQ(fili, (std::map<int32_t, std::string>{{1, "a@x"}, {5, "due"}, {6, ""}, {7, "e\tf"}}));
}

TEST(VelPostaConversazioni, ConversazioneAttraversoLeCartelle) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The messages form a chain: b answers a, and c names only b. Finding a and c together therefore
  // takes more than one step, and b lies in another folder than the other two.
  const int32_t a = velpostaricerca_test::Salva(
      *posta, Mail{.Oggetto = "Piano", .Data = "Mon, 03 Mar 2025 10:00:00 +0100", .Extra = "Message-ID: <a@x>\r\n"});
  const int32_t b = velpostaricerca_test::Salva(
      *posta, Mail{.Cartella = "Inviata", .Oggetto = "Re: Piano", .Data = "Tue, 04 Mar 2025 10:00:00 +0100",
                   .Extra = "Message-ID: <b@x>\r\nIn-Reply-To: <a@x>\r\n", .Flag = WMailFlags::Letto});
  const int32_t c = velpostaricerca_test::Salva(
      *posta, Mail{.Oggetto = "R: Piano", .Data = "Wed, 05 Mar 2025 10:00:00 +0100",
                   .Extra = "Message-ID: <c@x>\r\nReferences: <b@x>\r\n"});
  // Same subject, no link: a candidate that never joins.
  velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "Piano", .Extra = "Message-ID: <d@x>\r\n"});
  const int32_t senzaData = velpostaricerca_test::Salva(
      *posta, Mail{.Oggetto = "Re: piano", .Data = "", .Extra = "Message-ID: <e@x>\r\nIn-Reply-To: <c@x>\r\n"});
  // Another subject and no known id: never even a candidate.
  velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "altro", .Extra = "Message-ID: <f@x>\r\nIn-Reply-To: <c@x>\r\n"});
  const auto voci = posta->Conversazione(b, {});
  ASSERT_EQ(voci.size(), 4u);
  EXPECT_EQ(voci[0].Id, senzaData);  // without date first
  EXPECT_EQ(voci[1].Id, a);
  EXPECT_EQ(voci[2].Id, b);
  EXPECT_EQ(voci[3].Id, c);
  // Corrente marks the message the conversation was asked for, and no other.
  for (const auto& v : voci) EXPECT_EQ(v.Corrente, v.Id == b);
  EXPECT_TRUE(voci[2].Letto);
  EXPECT_EQ(voci[2].Oggetto, "Re: Piano");
  // An unknown id gives an empty conversation, not an error.
  EXPECT_TRUE(posta->Conversazione(999, {}).empty());
  std::stop_source s;
  s.request_stop();
  EXPECT_THROW(posta->Conversazione(a, s.get_token()), WAnnullato);
  // The ids come back without their angle brackets, in the form used for comparing them. An
  // unknown message has no references.
  EXPECT_EQ(posta->Riferimenti(c), (std::vector<std::string>{"b@x"}));
  EXPECT_EQ(posta->Riferimenti(4242), (std::vector<std::string>{}));
}

TEST(VelPostaConversazioni, IdDaMessageIdEFiliDiUnaCartella) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // All four messages share the subject "prova", so whatever is grouped or kept apart below
  // depends on the ids in the headers and not on the subject.
  const int32_t uno = velpostaricerca_test::Salva(*posta, Mail{.Extra = "Message-ID: <r@x>\r\n"});
  const int32_t copia = velpostaricerca_test::Salva(*posta, Mail{.Cartella = "Altra", .Extra = "Message-ID: <r@x>\r\n"});
  const int32_t risposta =
      velpostaricerca_test::Salva(*posta, Mail{.Extra = "Message-ID: <s@x>\r\nReferences: <r@x> <q@x>\r\n"});
  const int32_t sola = velpostaricerca_test::Salva(*posta, Mail{});
  // Two records carry r@x, and the later one is returned. The spaces and brackets around the id
  // asked for do not matter.
  EXPECT_EQ(posta->IdDaMessageId(" <r@x> "), copia);
  EXPECT_FALSE(posta->IdDaMessageId("<zz@x>"));
  EXPECT_FALSE(posta->IdDaMessageId(""));
  // Only messages of the same folder are listed: the copy in "Altra" has the same root but is left
  // out.
  EXPECT_EQ(posta->MailDelFilo(risposta), (std::vector<int32_t>{risposta, uno}));
  EXPECT_EQ(posta->MailDelFilo(sola), (std::vector<int32_t>{sola}));
  // An id the archive does not know comes back as a thread of its own, so the list is not empty
  // even then.
  EXPECT_EQ(posta->MailDelFilo(9999), (std::vector<int32_t>{9999}));
  // Asking for a thread has also written the roots file, which is read back here with the same
  // parser as above.
  const auto fili = VelPosta::LeggiRigheFili(veltest::LeggiFile(posta->FileFili()));
  EXPECT_EQ(fili.at(uno), "r@x");
  // The root is the first id in References, r@x. The q@x after it does not count.
  EXPECT_EQ(fili.at(risposta), "r@x");
  // Without any Message-ID the root is "#" and the record's own id, so two such messages cannot
  // fall into one thread by sharing an empty root.
  EXPECT_EQ(fili.at(sola), "#" + std::to_string(sola));
  // An unreadable cache file starts empty and is replaced.
  posta.reset();
  // Overwritten while the engine is closed, so the next opening meets the damaged text. The roots
  // can be worked out again from the messages, which is why the answer below is the same as
  // before.
  veltest::ScriviFile(p.Archivio() / ".wmail" / "fili.cache", "\xff\xfe garbage");
  posta = p.Apri();
  EXPECT_EQ(posta->MailDelFilo(risposta), (std::vector<int32_t>{risposta, uno}));
}

// One row per conversation: the newest message, its count, unread when any of it is.
TEST(VelPostaConversazioni, ListaRaggruppataPerConversazione) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const int32_t uno =
      velpostaricerca_test::Salva(*posta, Mail{.Extra = "Message-ID: <r@x>\r\n", .Flag = WMailFlags::Letto});
  const int32_t sola = velpostaricerca_test::Salva(*posta, Mail{.Flag = WMailFlags::Letto});
  // A day later than the others and the only unread message, so it both heads the list and makes
  // its conversation unread.
  const int32_t risposta = velpostaricerca_test::Salva(
      *posta, Mail{.Data = "Wed, 05 Mar 2025 09:15:00 +0100", .Extra = "Message-ID: <s@x>\r\nReferences: <r@x>\r\n"});
  const std::string cartella = posta->Archivio().Tabella().Trova(uno)->Cartella;
  const auto righe = posta->MessaggiPerConversazione(cartella);
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_EQ(righe[0].Id, risposta);
  EXPECT_EQ(righe[0].NelFilo, 2);
  EXPECT_FALSE(righe[0].Letto);
  EXPECT_EQ(righe[1].Id, sola);
  // A message on its own has 0 here, not 1: the count is given only for real conversations.
  EXPECT_EQ(righe[1].NelFilo, 0);
  EXPECT_TRUE(righe[1].Letto);
  // Once all of it is read the conversation row reads as read.
  posta->CambiaFlag({risposta}, WMailFlags::Letto, true, std::nullopt);
  // Read again after the flag has changed, to show that the state of the row follows its messages.
  EXPECT_TRUE(posta->MessaggiPerConversazione(cartella)[0].Letto);
  EXPECT_TRUE(posta->MessaggiPerConversazione("nessuna/cartella").empty());
}

// The folder tree with the saved searches and the snoozed row after the folders.
TEST(VelPostaRicerca, CartelleConRicercheSalvateEPosticipate) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The archive holds no folder yet. A saved search alone does not make the tree appear.
  EXPECT_TRUE(posta->CartelleERicerche({{"Fatture", "fattura"}}, {}).empty());  // no folder, nothing else
  const int32_t letta = velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "fattura uno", .Flag = WMailFlags::Letto});
  velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "fattura due"});
  velpostaricerca_test::Salva(*posta, Mail{.Oggetto = "altro"});
  const auto cartelle = posta->Cartelle();
  ASSERT_FALSE(cartelle.empty());
  EXPECT_EQ(posta->CartelleERicerche({}, {}).size(), cartelle.size());
  EXPECT_FALSE(posta->NodoRicerche({}, {}));
  // "Vuota" has no search text. It is still listed as a child, with a total of 0, so a saved
  // search does not vanish from the tree because its text is blank.
  auto righe = posta->CartelleERicerche({{"Fatture", "fattura"}, {"Vuota", ""}}, {});
  ASSERT_EQ(righe.size(), cartelle.size() + 1);
  const VelCartellaVista& radice = righe.back();
  EXPECT_EQ(radice.Nome, "Ricerche salvate");
  // The leading control character tells these rows apart from folders. In C++ a \x escape takes in
  // every hexadecimal digit that follows, so a name starting with a digit or a letter from a to f
  // could not be written directly after it as here.
  EXPECT_EQ(radice.Percorso, "\x01ricerche");
  EXPECT_TRUE(radice.Radice);
  ASSERT_EQ(radice.Figli.size(), 2u);
  EXPECT_EQ(radice.Figli[0].Percorso, "\x01ricerche/Fatture");
  EXPECT_EQ(radice.Figli[0].Testo, std::optional<std::string>("fattura"));
  // Two subjects contain "fattura", and one of those messages was saved as read, hence two in all
  // and one unread.
  EXPECT_EQ(radice.Figli[0].Totale, 2);
  EXPECT_EQ(radice.Figli[0].NonLette, 1);
  EXPECT_EQ(radice.Figli[1].Totale, 0);
  // One hour from now, in UTC ticks, so the message is still snoozed when the tree is read right
  // after.
  posta->Posticipa({letta}, WDataOra::Utc(WDataOra::AdessoUtc().Ticks + 3600 * TicksPerSecondo));
  righe = posta->CartelleERicerche({}, {});
  ASSERT_EQ(righe.size(), cartelle.size() + 1);
  EXPECT_EQ(righe.back().Nome, "Posticipate");
  EXPECT_EQ(righe.back().Percorso, "\x01posticipate");
  EXPECT_EQ(righe.back().Totale, 1);
  std::stop_source fermo;
  fermo.request_stop();
  // Cancelling raises the exception rather than returning a node with only part of the counts.
  EXPECT_THROW((void)posta->NodoRicerche({{"Fatture", "fattura"}}, fermo.get_token()), WAnnullato);
}

// ---------------------------------------------------------------------------------------------
// Attachment catalogue

namespace velpostaricerca_test {

// Builds a catalogue entry from the fields the duplicate and filter cases compare. Indice tells
// apart two attachments of the same message, hence its default of 0.
VelVoceAllegato Riga(int32_t id, const std::string& nome, int64_t byte, const std::string& impronta,
                     const std::string& da = "", int32_t indice = 0) {
  VelVoceAllegato v;
  v.Id = id;
  v.Indice = indice;
  v.Nome = nome;
  v.Byte = byte;
  v.Impronta = impronta;
  v.Da = da;
  return v;
}

// Writes a message with a text part and one attachment. In MIME the line end before a boundary
// belongs to the boundary, so the attachment holds exactly the bytes of dati, and the size can be
// checked to the byte.
std::string ConAllegato(const std::string& nome, const std::string& dati) {
  return "From: Rossi <rossi@esempio.test>\r\nSubject: a\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nt\r\n"
         "--XX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" +
         nome + "\"\r\n\r\n" + dati + "\r\n--XX--\r\n";
}

}  // namespace velpostaricerca_test

TEST(VelPostaCatalogo, DoppiPerContenuto) {
  using velpostaricerca_test::Riga;
  auto d = VelPosta::AllegatiDoppi({Riga(1, "invoice.pdf", 1000, "AA"), Riga(2, "invoice.pdf", 1000, "AA")});
  ASSERT_EQ(d.size(), 1u);
  // The wasted space is what all copies but one take up: two copies of 1000 bytes waste 1000.
  EXPECT_EQ(d[0], (VelAllegatoDoppio{"invoice.pdf", 1000, {1, 2}, 1000}));
  d = VelPosta::AllegatiDoppi(
      {Riga(1, "invoice.pdf", 1000, "AA"), Riga(2, "invoice.pdf", 1000, "AA"), Riga(3, "copia.pdf", 1000, "AA")});
  ASSERT_EQ(d.size(), 1u);
  // The third copy has another name but the same fingerprint and size, so it joins the group: (3 -
  // 1) * 1000. The name does not decide what is a duplicate.
  EXPECT_EQ(d[0].Spreco, 2000);
  EXPECT_EQ(d[0].Mail, (std::vector<int32_t>{1, 2, 3}));
  // Twice in one message; same name and size but other content; empty files: none is a copy.
  EXPECT_TRUE(VelPosta::AllegatiDoppi({Riga(1, "a.pdf", 10, "AA"), Riga(1, "a.pdf", 10, "AA", "", 1)}).empty());
  EXPECT_TRUE(VelPosta::AllegatiDoppi({Riga(1, "a.pdf", 10, "AA"), Riga(2, "a.pdf", 10, "BB")}).empty());
  EXPECT_TRUE(VelPosta::AllegatiDoppi({Riga(1, "v", 0, "E3"), Riga(2, "v", 0, "E3")}).empty());
  // Most wasted space first.
  d = VelPosta::AllegatiDoppi(
      {Riga(1, "p", 10, "P"), Riga(2, "p", 10, "P"), Riga(1, "g", 500, "G"), Riga(3, "g", 500, "G")});
  ASSERT_EQ(d.size(), 2u);
  // "g" wastes 500 bytes and "p" only 10, so "g" leads although "p" came first in the input.
  EXPECT_EQ(d[0].Nome, "g");
}

TEST(VelPostaCatalogo, FiltroSuNomeMittenteEAccenti) {
  using velpostaricerca_test::Riga;
  const std::vector<VelVoceAllegato> righe{Riga(1, "Fattura.pdf", 1, "A", "Mario Rossi"),
                                           Riga(2, "Fattura.pdf", 1, "A", "Bianchi"), Riga(3, "caffè.jpg", 1, "B")};
  // Every word has to be found, but each may be found in a different field: "fattura" in the name
  // and "rossi" in the sender. The second entry has the name but not the sender.
  auto r = VelPosta::FiltraAllegati(righe, "fattura rossi");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Id, 1);
  // Case, accents and outer spaces make no difference: "CAFFE" finds "caffè.jpg".
  r = VelPosta::FiltraAllegati(righe, "  CAFFE ");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Id, 3);
  EXPECT_EQ(VelPosta::FiltraAllegati(righe, "   ").size(), 3u);
}

TEST(VelPostaCatalogo, FileDelCatalogo) {
  // A line is an id and a number, followed, when there is an attachment, by index, size,
  // fingerprint and name. Lines with the same id add up to one entry with several attachments. A
  // line whose id cannot be read, or that has no second field, is skipped.
  const auto c = VelPosta::LeggiRigheCatalogo(
      "1\t100\n2\t200\t0\t5\tABCD\tnome\textra\n2\t999\t1\t+7\tEF\taltro\n x\t1\n3\n4\t40\tnon\t5\tA\tb\n");
  ASSERT_EQ(c.size(), 3u);
  // A message with no readable attachment still has its place in the catalogue, with an empty
  // list.
  EXPECT_TRUE(c.at(1).first.empty());
  // The number comes from the first line for that id: 200 stays, the 999 on the second line is
  // ignored.
  EXPECT_EQ(c.at(2).second, 200);
  ASSERT_EQ(c.at(2).first.size(), 2u);
  // The fields of the type are in another order than the columns of the file. "+7" is accepted as
  // 7.
  EXPECT_EQ(c.at(2).first[1], (VelVoceCatalogo{"altro", "EF", 7, 1}));
  // The index "non" is not a number, so the attachment is dropped while message 4 itself is kept.
  EXPECT_TRUE(c.at(4).first.empty());
  VelPosta::Catalogo scritto{{5, {{VelVoceCatalogo{"a\tb\nc", "FF", 3, 0}}, 9}}, {6, {{}, 1}}};
  // Tabs and line ends inside a name become spaces, since they would otherwise split the line into
  // wrong columns. A message without attachments is written as its id and number alone.
  EXPECT_EQ(VelPosta::TestoCatalogo(scritto), "5\t9\t0\t3\tFF\ta b c\n6\t1\n");
}

TEST(VelPostaCatalogo, CatalogoIncrementale) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  auto salva = [&](const std::string& nome, const std::string& dati) {
    return posta->Archivio()
        .Salva("conto@esempio.test", {"INBOX"}, velpostaricerca_test::ConAllegato(nome, dati), 0, WMailFlags::Nessuno, false)
        .Id;
  };
  const int32_t uno = salva("a.pdf", "contenuto uno");
  const int32_t due = salva("b.pdf", "contenuto due");
  // The message was saved with no flags, so the archive has set this one by itself. The catalogue
  // depends on it, as the removal of the flag below shows.
  ASSERT_TRUE(HaFlag(posta->Archivio().Tabella().Trova(uno)->Flag, WMailFlags::Allegati));
  std::atomic<int> avanzamenti{0};
  auto righe = posta->CatalogoAllegati({}, [&](int32_t, int32_t) { ++avanzamenti; });
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_EQ(righe[0].Id, due);  // same date: the higher id first
  EXPECT_EQ(righe[1].Nome, "a.pdf");
  // "contenuto uno" is 13 bytes long: the line end before the boundary is not counted.
  EXPECT_EQ(righe[1].Byte, 13);
  EXPECT_EQ(righe[1].Impronta.size(), 16u);
  EXPECT_EQ(righe[1].Da, "Rossi <rossi@esempio.test>");
  const std::string primo = veltest::LeggiFile(posta->FileCatalogo());
  // Unchanged records are not read again: a file that vanished keeps its cached entries.
  std::filesystem::remove(posta->Archivio().Radice() / posta->Archivio().Tabella().Trova(uno)->PercorsoRelativo());
  righe = posta->CatalogoAllegati({});
  EXPECT_EQ(righe.size(), 2u);
  // The second run leaves the file's content byte for byte as it was.
  EXPECT_EQ(veltest::LeggiFile(posta->FileCatalogo()), primo);
  // A message that lost its attachment flag leaves the file.
  posta->Archivio().ImpostaFlag(due, WMailFlags::Nessuno);
  righe = posta->CatalogoAllegati({});
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(VelPosta::LeggiRigheCatalogo(veltest::LeggiFile(posta->FileCatalogo())).size(), 1u);
  std::stop_source s;
  s.request_stop();
  EXPECT_THROW(posta->CatalogoAllegati(s.get_token()), WAnnullato);
}

TEST(VelPostaCatalogo, SpazioMittentiEArchiviLocali) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  velpostaricerca_test::Salva(*posta, Mail{.Corpo = std::string(1000, 'x'), .Da = "Anna <ANNA@x.test>"});
  // The same address as above, in other letter case and without a name: both must end up under one
  // sender.
  velpostaricerca_test::Salva(*posta, Mail{.Corpo = "y", .Da = "anna@x.test"});
  const int32_t piccola = velpostaricerca_test::Salva(*posta, Mail{.Corpo = "z", .Da = "bruno@y.test"});
  velpostaricerca_test::Salva(*posta, Mail{.Cartella = "RSS", .Account = "Importate"});
  const auto m = posta->MittentiPiuPesanti(10);
  // Anna, Bruno and the default sender of the message under "Importate": all accounts are counted
  // together.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(WAscii::Uguali(m[0].Indirizzo, "anna@x.test")) << m[0].Indirizzo;
  EXPECT_EQ(m[0].Nome, "Anna");
  EXPECT_EQ(m[0].Mail, 2);
  EXPECT_EQ(m[2].Indirizzo, "bruno@y.test");
  EXPECT_EQ(posta->MittentiPiuPesanti(1).size(), 1u);
  const auto grandi = posta->MailPiuGrandi(2);
  ASSERT_EQ(grandi.size(), 2u);
  EXPECT_GE(grandi[0].Byte, grandi[1].Byte);
  EXPECT_EQ(posta->SpazioArchivio().second, 4);
  EXPECT_NE(grandi[1].Id, piccola);
  const std::string inbox = posta->Archivio().Tabella().Trova(piccola)->Cartella;
  // Counts the messages of this folder only. The fourth message lies under another account.
  EXPECT_EQ(posta->MailDirette(inbox), 3);
  posta->ImportaAccount({velpostaprova::NuovoAccount("conto@esempio.test")});
  EXPECT_TRUE(posta->ArchivioLocale("Importate"));
  EXPECT_FALSE(posta->ArchivioLocale(inbox.substr(0, inbox.find('/'))));
  EXPECT_FALSE(posta->ArchivioLocale("Manca"));
  // Only the name of an existing top-level folder qualifies: a path into the archive, ".." and a
  // missing name are all refused.
  EXPECT_FALSE(posta->ArchivioLocale("Importate/RSS"));
  EXPECT_FALSE(posta->ArchivioLocale(".."));
  EXPECT_EQ(posta->MailInArchivioLocale("Importate"), 1);
  // None of the four messages has a Message-ID header, so there is nothing to list.
  EXPECT_TRUE(posta->MessageIdPresenti().empty());
}

TEST(VelPostaCatalogo, SvuotareCartelleERimuovereArchiviLocali) {
  velpostaricerca_test::ParoleNormali parole;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  posta->ImportaAccount({velpostaprova::NuovoAccount("conto@esempio.test")});
  const int32_t cestino = velpostaricerca_test::Salva(*posta, Mail{.Cartella = "Cestino"});
  const std::string percorsoCestino = posta->Archivio().Tabella().Trova(cestino)->Cartella;
  const std::string radice = percorsoCestino.substr(0, percorsoCestino.find('/'));
  // Only this trash message gets a server uid, which decides further down which deletions are
  // queued for the server.
  posta->Archivio().ImpostaUid(cestino, 77);
  // A subfolder of the trash keeps its messages.
  const int32_t sotto = posta->Archivio().Salva("conto@esempio.test", {"Cestino", "Vecchi"}, "From: a@b.test\r\n\r\nx\r\n", 0,
                                                WMailFlags::Nessuno, false).Id;
  velpostaricerca_test::Salva(*posta, Mail{.Cartella = "Cestino"});
  const int32_t spam = velpostaricerca_test::Salva(*posta, Mail{.Cartella = "Spam", .Account = "News"});
  const std::string percorsoSpam = posta->Archivio().Tabella().Trova(spam)->Cartella;
  // Only the trash and spam folders themselves can be emptied. The account's root and a subfolder
  // of the trash cannot.
  EXPECT_EQ(posta->Svuotabile(radice), VelTipoSvuotabile::Nessuna);
  EXPECT_EQ(posta->Svuotabile(percorsoCestino), VelTipoSvuotabile::Cestino);
  EXPECT_EQ(posta->Svuotabile(percorsoSpam), VelTipoSvuotabile::Indesiderata);
  EXPECT_EQ(posta->Svuotabile(posta->Archivio().Tabella().Trova(sotto)->Cartella), VelTipoSvuotabile::Nessuna);
  int cambi = 0;
  posta->PostaCambiata.Iscrivi([&cambi] { ++cambi; });
  bool dimenticato = false;
  posta->DimenticaAnnullabile = [&dimenticato] { dimenticato = true; };
  // The two messages directly in the trash. The one in "Cestino/Vecchi" is still there afterwards.
  EXPECT_EQ(posta->SvuotaCartella(percorsoCestino), 2);
  // Emptying cannot be taken back, so a pending undo must be dropped along with it.
  EXPECT_TRUE(dimenticato);
  EXPECT_EQ(cambi, 1);
  EXPECT_TRUE(posta->Archivio().Tabella().Trova(sotto));
  const auto azioni = posta->Archivio().Azioni().Tutte();
  // Two messages were removed but one action is queued: the second had no uid. The action carries
  // the uid and id itself, as the record is gone by the time it is used.
  ASSERT_EQ(azioni.size(), 1u);
  EXPECT_EQ(azioni[0].Tipo, WMailTipoAzione::Elimina);
  EXPECT_EQ(azioni[0].Uid, 77u);
  EXPECT_EQ(azioni[0].Id, cestino);
  EXPECT_EQ(posta->SvuotaCartella(percorsoCestino), 0);
  // Emptying a folder that is already empty announces nothing.
  EXPECT_EQ(cambi, 1);
  // Local archives: an account's folder, a path or a missing name are refused untouched.
  std::vector<std::string> dimenticate;
  posta->DimenticaOrigine = [&dimenticate](const std::string& o) { dimenticate.push_back(o); };
  // Refused with -1, which cannot be mistaken for a count of removed messages. The successful
  // removal below returns 1.
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync(radice, {}), -1);
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync(percorsoSpam, {}), -1);
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync("", {}), -1);
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync("Manca", {}), -1);
  EXPECT_EQ(posta->RimuoviArchivioLocaleAsync("News", {}), 1);
  // The four refused calls never reached the hook: the origin is forgotten only for the archive
  // that was really removed.
  EXPECT_EQ(dimenticate, (std::vector<std::string>{"News"}));
  EXPECT_FALSE(posta->Archivio().Tabella().Trova(spam));
  EXPECT_TRUE(posta->SemaforoGiro.Libero());
}

// ---------------------------------------------------------------------------------------------
// Sender warnings and unsubscribe ways

TEST(VelPostaMittenti, AvvisiDiAutenticazione) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // A dmarc result decides when there is one: a failure warns in spite of spf=pass, and a pass
  // silences spf=fail. Without dmarc, dkim=pass makes up for spf=fail, and spf=fail on its own
  // warns. Each warning names the first result that counted and the sender's domain.
  const std::vector<std::pair<std::string, std::vector<std::string>>> casi{
      {"mx.test; dmarc=fail; spf=pass",
       {"Il server che ha ricevuto la mail non ha potuto verificare il mittente (dmarc=fail): potrebbe non venire "
        "davvero da banca.test."}},
      {"mx.test; dmarc=pass; spf=fail", {}},
      {"mx.test; spf=fail; dkim=pass", {}},
      {"mx.test; spf=fail",
       {"Il server che ha ricevuto la mail non ha potuto verificare il mittente (spf=fail): potrebbe non venire "
        "davvero da banca.test."}},
  };
  for (const auto& [risultati, attesi] : casi) {
    const auto m = WMailMessage::Analizza("From: servizio@banca.test\r\nAuthentication-Results: " + risultati +
                                          "\r\nSubject: x\r\n\r\nx\r\n");
    EXPECT_EQ(posta->AvvisiMittente(m), attesi) << risultati;
  }
  // The display name is itself an address, and not the one the message comes from. No
  // authentication result is needed for this warning.
  const auto nome = WMailMessage::Analizza("From: \"capo@ditta.test\" <truffa@altro.test>\r\n\r\nx\r\n");
  EXPECT_EQ(posta->AvvisiMittente(nome),
            (std::vector<std::string>{
                "Il nome del mittente mostra l'indirizzo capo@ditta.test, ma la mail viene da truffa@altro.test."}));
  // From one of the user's own addresses, or with the setting off: nothing, whatever the headers.
  posta->ImportaAccount({velpostaprova::NuovoAccount("servizio@banca.test")});
  // The sender matches the imported account although the letter case differs, so even a failed
  // dmarc gives no warning.
  EXPECT_TRUE(posta->AvvisiMittente(WMailMessage::Analizza(
                                        "From: SERVIZIO@banca.test\r\nAuthentication-Results: mx; dmarc=fail\r\n\r\nx\r\n"))
                  .empty());
  posta->AvvisiMittenti = false;
  EXPECT_TRUE(posta->AvvisiMittente(nome).empty());
  // The setting hides the warnings only: the checks behind the automatic loads still run.
  const auto falso = WMailMessage::Analizza(
      "From: servizio@banca2.test\r\nAuthentication-Results: mx; dmarc=fail; spf=fail\r\n\r\nx\r\n");
  // dmarc and spf have both failed, yet authentication counts as one suspicion, not two.
  ASSERT_EQ(posta->SospettiMittente(falso).size(), 1u);
  EXPECT_EQ(posta->SospettiMittente(falso)[0].Motivo, WMailSospetto::AutenticazioneFallita);
  EXPECT_EQ(posta->SospettiMittente(nome).size(), 1u);
  // Without a From header there is no sender to judge, and the answer is an empty list.
  EXPECT_TRUE(posta->AvvisiMittente(WMailMessage::Analizza("Subject: senza mittente\r\n\r\nx\r\n")).empty());
}

TEST(VelPostaMittenti, AllegatoDimenticato) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelBozza b;
  b.Testo = "Ciao,\nti mando in allegato il verbale.\n";
  // Returns the words that gave the hint, so that the question to the user can quote them.
  EXPECT_EQ(posta->AllegatoDimenticato(b), std::optional<std::string>("in allegato"));
  b.FileAllegati = {"/tmp/x.pdf"};
  // One attached file is enough to end the check, whatever the text says.
  EXPECT_FALSE(posta->AllegatoDimenticato(b));
  b.FileAllegati.clear();
  // The phrase stands only in a quoted line, the words of someone else, so it says nothing about
  // this draft.
  b.Testo = "Grazie.\n> ti mando in allegato il verbale\n";
  EXPECT_FALSE(posta->AllegatoDimenticato(b));
  // A text that would match on its own, with no file attached, so that the empty answer can only
  // come from the setting.
  b.Testo = "in allegato";
  posta->ControlloAllegati = false;
  EXPECT_FALSE(posta->AllegatoDimenticato(b));
}

TEST(VelPostaMittenti, ModoDiDisiscrizione) {
  // One-click needs both the web address and the List-Unsubscribe-Post header, and its result
  // carries only the host, not the whole address. Without that header the mail way is taken when
  // both are offered, and the page when it is the only one. A mailto without "@" is not usable and
  // counts as no way at all.
  const std::vector<std::pair<std::string, std::optional<VelDisiscrizione>>> casi{
      {"List-Unsubscribe: <https://lista.test/via?u=1>\r\n",
       VelDisiscrizione{VelModoDisiscrizione::Pagina, "https://lista.test/via?u=1"}},
      {"List-Unsubscribe: <mailto:esci@lista.test>, <https://lista.test/via>\r\n",
       VelDisiscrizione{VelModoDisiscrizione::Mail, "esci@lista.test"}},
      {"List-Unsubscribe: <mailto:esci@lista.test>, <https://lista.test/via>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
       VelDisiscrizione{VelModoDisiscrizione::UnClic, "lista.test"}},
      {"List-Unsubscribe: <mailto:senza-chiocciola>\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [testa, atteso] : casi) {
    const auto m = WMailMessage::Analizza("From: a@lista.test\r\n" + testa + "Subject: x\r\n\r\nx\r\n");
    EXPECT_EQ(VelPosta::Disiscrizione(m), atteso) << testa;
  }
}

#pragma GCC diagnostic pop
