// Chat over mail in the engine: the lines of "chat.cache" (its byte form, bad and cut lines), the
// recognition of chat mail in the archive (the header, replies to chat mail, groups, mail the user
// sent), the chat rows and messages, previews counted in UTF-16 units, marking read, a damaged or
// truncated cache rebuilt without losing a chat, and new chats.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace velpostachat_test {

// Serves as recipient in the test mail, as the account's address and as its top-level folder in
// the archive.
const char* const kMioChat = "io@esempio.test";

// Finishes a message: the headers passed in must end with a line break, because the MIME lines are
// attached directly, followed by the empty line and the body.
std::string Mail(const std::string& intestazioni, const std::string& corpo = "ciao\r\n") {
  return intestazioni + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + corpo;
}

// Builds headers without the closing empty line, which Mail adds. The last argument replaces the
// default, it does not add to it: a group must repeat Chat-Version, and any other text, even an
// empty one, gives mail without the chat header.
std::string Testa(const std::string& da, const std::string& a, const std::string& data, const std::string& mid,
                  const std::string& extra = "Chat-Version: 1.0\r\n") {
  return "From: " + da + "\r\nTo: " + a + "\r\nSubject: chat\r\nDate: " + data + "\r\nMessage-ID: <" + mid + ">\r\n" +
         extra;
}

// Works on the archive alone: tests save raw messages into folders and then ask the engine for its
// chats, with no server running.
class ChatArchivio : public ::testing::Test {
 protected:
  void SetUp() override {
    posta_ = profilo_.Apri();
    VelAccount a = velpostaprova::NuovoAccount(kMioChat);
    a.Nome = "Io Stesso";
    posta_->Salva(a, "pw");
    // Read back from the stored account, because the Id is the first half of the key of a chat
    // with one person: Id, "|", address.
    account_ = posta_->Account().front()->Id;
    // The account's Sent folder, known by its name.
    posta_->Archivio().Cartella(kMioChat, {"Sent"});
  }
  int32_t Salva(const std::string& cartella, const std::string& byte, WMailFlags flag = WMailFlags::Nessuno) {
    return posta_->Archivio().Salva(kMioChat, {cartella}, byte, 0, flag, false).Id;
  }
  // Finds a row by key, or returns null. The pointer leads into the vector passed in, so with a
  // temporary vector it may be used only within the same expression.
  const VelChat* Riga(const std::vector<VelChat>& righe, const std::string& chiave) {
    for (const auto& r : righe)
      if (r.Chiave == chiave) return &r;
    return nullptr;
  }

  // Must stay ahead of posta_: members are destroyed in reverse order, and the engine has to close
  // before its profile goes.
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  std::string account_;
};

}  // namespace velpostachat_test

using velpostachat_test::ChatArchivio;

TEST(VelPostaChat, RigheDelFileCache) {
  using namespace velpostachat_test;
  using V = VelPosta::VoceChat;
  struct Caso {
    std::string nome;
    std::string testo;
    VelPosta::CacheChat atteso;
  };
  // The seven values follow the order of the line in the file, where the message Id and the tick
  // come first, nine fields in all.
  const V anna{"a|anna@x", "a", std::nullopt, std::nullopt, "anna@x", "Anna", ""};
  const V gruppo{"g|k", "a", "k", "Amici", "anna@x", "", "anna@x,io@x"};
  // A bad line is dropped and its neighbours are kept. The Id takes no sign while the tick may
  // have one. 4294967301 is 2^32 + 5, so cutting it to 32 bits would wrongly give message 5. An
  // empty key means the message was examined and is not chat. The line cut at "An" has eight
  // fields and is dropped, rather than read with a shortened name.
  const std::vector<Caso> casi = {
      {"nove campi", "5\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {{5, {anna, 17}}}},
      {"non chat", "6\t-3\t\t\t\t\t\t\t\n", {{6, {std::nullopt, -3}}}},
      {"gruppo", "7\t+9\tg|k\ta\tk\tAmici\tanna@x\t\tanna@x,io@x\n", {{7, {gruppo, 9}}}},
      {"otto campi ignorati", "5\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\n", {}},
      {"id con segno ignorato", "+5\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {}},
      {"id non numerico", "5a\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {}},
      {"id oltre 32 bit", "4294967301\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {}},
      {"tick non numerico", "5\t1x\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {}},
      {"tick oltre 64 bit", "5\t99999999999999999999\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {}},
      {"campi in più ignorati", "5\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\t\tin più\n", {{5, {anna, 17}}}},
      {"l'ultima riga vince", "5\t1\t\t\t\t\t\t\t\n5\t17\ta|anna@x\ta\t\t\tanna@x\tAnna\t\n", {{5, {anna, 17}}}},
      {"riga tagliata in fondo", "6\t-3\t\t\t\t\t\t\t\n5\t17\ta|anna@x\ta\t\t\tanna@x\tAn", {{6, {std::nullopt, -3}}}},
      {"byte a caso", std::string("\xff\x00\t\t\n\n\t", 7), {}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // Compares the whole map, so an extra entry fails as well as a missing or wrong one.
    EXPECT_EQ(VelPosta::LeggiRigheChat(c.testo), c.atteso);
  }
}

TEST(VelPostaChat, FormaDelFileCache) {
  using namespace velpostachat_test;
  // Filled as 12, 3, 4 but written as 3, 4, 12: the text comes out in order of Id. The large tick
  // checks that 64 bits survive.
  VelPosta::CacheChat cache;
  cache[12] = {VelPosta::VoceChat{"g|k", "acc", "k", "Amici\tdi\r\nsempre", "anna@x", "Anna\nB", "anna@x,io@x"},
               637'000'000'000'000'000};
  cache[3] = {std::nullopt, -5};
  // An entry with no address is still chat, because its key "acc|" is not empty; that sets it
  // apart from entry 3, whose fields after the tick are all empty.
  cache[4] = {VelPosta::VoceChat{"acc|", "acc", std::nullopt, std::nullopt, "", "", ""}, 0};
  const std::string atteso =
      "3\t-5\t\t\t\t\t\t\t\n"
      "4\t0\tacc|\tacc\t\t\t\t\t\n"
      "12\t637000000000000000\tg|k\tacc\tk\tAmici di  sempre\tanna@x\tAnna B\tanna@x,io@x\n";
  // Tabs and line breaks separate fields and lines, so inside a value each becomes one blank. The
  // "\r\n" in the group name therefore leaves two blanks.
  EXPECT_EQ(VelPosta::TestoCacheChat(cache), atteso);
  // Read back, the blanks stay; an empty group reads as none.
  auto letta = VelPosta::LeggiRigheChat(atteso);
  ASSERT_EQ(letta.size(), 3u);
  EXPECT_EQ(letta[12].first->NomeGruppo, "Amici di  sempre");
  EXPECT_EQ(letta[4].first->Gruppo, std::nullopt);
  EXPECT_EQ(letta[4].first->Chiave, "acc|");
  // A missing value is written as an empty field, which is why reading cannot tell an empty group
  // from no group.
  EXPECT_EQ(VelPosta::Campo(std::nullopt), "");
}

// One archive holds an exchange with Anna, one message sent to Bruno, one group and two messages
// that must stay out; rows, messages and read marks are then checked against it.
TEST_F(ChatArchivio, RiconosceRaggruppaEOrdina) {
  using namespace velpostachat_test;
  const std::string a = account_;
  // Anna writes, then answers without the header: the answer joins through In-Reply-To.
  const int32_t anna1 = Salva("INBOX", Mail(Testa("Anna Rossi <Anna@Esempio.test>", kMioChat, "Tue, 04 Mar 2025 09:00:00 +0000", "a1")));
  // The blanks inside the angle brackets must not stop the match with "a1". The body opens with a
  // quoted line, which has to vanish from both the preview and the text.
  const int32_t anna2 = Salva("INBOX", Mail(Testa("anna@esempio.test", kMioChat, "Tue, 04 Mar 2025 10:00:00 +0000", "a2",
                                                  "In-Reply-To: < a1 >\r\n"),
                                            "> vecchio\r\n\r\nrisposta nuova\r\nseconda riga\r\n"));
  // Mail the user sent from the Sent folder: the other party is the first To address.
  Salva("Sent", Mail(Testa("Io <io@esempio.test>", "Bruno@Esempio.test, carlo@esempio.test",
                           "Tue, 04 Mar 2025 11:00:00 +0000", "b1")),
        WMailFlags::Letto);
  // A group with an encoded name, written by Anna to the user and Bruno.
  Salva("INBOX", Mail(Testa("anna@esempio.test", "io@esempio.test, bruno@esempio.test",
                            "Tue, 04 Mar 2025 12:00:00 +0000", "g1",
                            "Chat-Version: 1.0\r\nChat-Group-ID:  x1 \r\nChat-Group-Name: =?utf-8?q?Amici_=C3=A8?=\r\n"
                            "Cc: Carlo@esempio.test, anna@esempio.test\r\n")));
  // Not chat mail: no header and no chat parent; chat mail outside the chat folders.
  Salva("INBOX", Mail(Testa("dario@esempio.test", kMioChat, "Tue, 04 Mar 2025 13:00:00 +0000", "d1", "In-Reply-To: <zz>\r\n")));
  Salva("Archivio", Mail(Testa("elena@esempio.test", kMioChat, "Tue, 04 Mar 2025 14:00:00 +0000", "e1")));

  const auto righe = posta_->Chat({});
  ASSERT_EQ(righe.size(), 3u);
  // Rows go from newest to oldest by their last message: the group at 12:00, Bruno at 11:00, Anna
  // at 10:00.
  EXPECT_EQ(righe[0].Chiave, "g|x1");
  EXPECT_EQ(righe[1].Chiave, a + "|bruno@esempio.test");
  EXPECT_EQ(righe[2].Chiave, a + "|anna@esempio.test");

  EXPECT_EQ(righe[0].Nome, "Amici è");
  // The header held "  x1 ", so the Id is trimmed before it becomes part of the key.
  EXPECT_EQ(righe[0].Gruppo, "x1");
  // Sender first, then To, then Cc, in lower case. Anna is in both From and Cc but is listed once,
  // and in a group the user is listed too.
  EXPECT_EQ(righe[0].Partecipanti,
            (std::vector<std::string>{"anna@esempio.test", "io@esempio.test", "bruno@esempio.test", "carlo@esempio.test"}));
  EXPECT_EQ(righe[0].DaLeggere, 1);

  EXPECT_EQ(righe[1].Nome, "bruno@esempio.test");
  // Carlo was the second To address of this mail; without a group Id only the first one counts as
  // the other party.
  EXPECT_EQ(righe[1].Partecipanti, std::vector<std::string>{"bruno@esempio.test"});
  EXPECT_EQ(righe[1].DaLeggere, 0);
  EXPECT_EQ(righe[1].Gruppo, std::nullopt);

  const VelChat& anna = righe[2];
  // The newer message has a bare address, so the name has to come from the earlier one.
  EXPECT_EQ(anna.Nome, "Anna Rossi");
  EXPECT_EQ(anna.AccountId, a);
  EXPECT_EQ(anna.DaLeggere, 2);
  // The row previews the newest message, by its first line of new text.
  EXPECT_EQ(anna.Anteprima, "risposta nuova");
  ASSERT_TRUE(anna.Ultima);
  EXPECT_EQ(anna.Ultima->Tipo, WTipoData::Locale);

  const auto messaggi = posta_->MessaggiChat(anna.Chiave, {});
  // Messages run from oldest to newest, the reverse of the rows.
  ASSERT_EQ(messaggi.size(), 2u);
  EXPECT_EQ(messaggi[0].Id, anna1);
  EXPECT_EQ(messaggi[0].Da, "Anna Rossi");
  EXPECT_EQ(messaggi[0].DaIndirizzo, "anna@esempio.test");
  EXPECT_FALSE(messaggi[0].Mio);
  EXPECT_EQ(messaggi[0].MessageId, "a1");
  EXPECT_EQ(messaggi[1].Id, anna2);
  EXPECT_EQ(messaggi[1].Testo, "risposta nuova\nseconda riga");
  EXPECT_FALSE(messaggi[1].Letto);
  const auto miei = posta_->MessaggiChat(a + "|bruno@esempio.test", {});
  ASSERT_EQ(miei.size(), 1u);
  EXPECT_TRUE(miei[0].Mio);
  EXPECT_TRUE(miei[0].Letto);
  // Reading an unknown chat gives an empty list, whereas writing to one throws.
  EXPECT_TRUE(posta_->MessaggiChat("g|nessuno", {}).empty());

  posta_->SegnaChatLetta(anna.Chiave);
  // Read from the archive table, to show that the flag is set on the messages themselves and not
  // just on the row.
  EXPECT_TRUE(HaFlag(posta_->Archivio().Tabella().Trova(anna1)->Flag, WMailFlags::Letto));
  EXPECT_TRUE(HaFlag(posta_->Archivio().Tabella().Trova(anna2)->Flag, WMailFlags::Letto));
  EXPECT_EQ(Riga(posta_->Chat({}), anna.Chiave)->DaLeggere, 0);
  // The group still has its unread message: marking stops at the chat that was named.
  EXPECT_EQ(Riga(posta_->Chat({}), "g|x1")->DaLeggere, 1);
}

TEST_F(ChatArchivio, UnDisabilitatoNonContribuisce) {
  using namespace velpostachat_test;
  Salva("INBOX", Mail(Testa("anna@esempio.test", kMioChat, "Tue, 04 Mar 2025 09:00:00 +0000", "a1")));
  // Shows that the mail does make a chat while the account is active, so the empty list below can
  // be put down to the switch.
  EXPECT_EQ(posta_->Chat({}).size(), 1u);
  posta_->ImpostaAttivo(account_, false);
  EXPECT_TRUE(posta_->Chat({}).empty());
}

TEST_F(ChatArchivio, AnteprimeInUnitaUtf16) {
  using namespace velpostachat_test;
  std::string emoji;
  // Each of these characters takes two UTF-16 units, so the limit of 80 falls after 40 of them.
  // Counting code points would leave all 50 in place, and counting bytes would cut much sooner.
  for (int i = 0; i < 50; ++i) emoji += "😀";  // 100 UTF-16 units, 50 code points
  std::string emojiTagliate;
  for (int i = 0; i < 40; ++i) emojiTagliate += "😀";
  const std::string cento(100, 'x');
  // Brings its own Content-Type, so it is attached to the headers directly instead of passing
  // through Mail. Its text part is empty, which makes the preview fall back to the file name.
  const std::string soloAllegato =
      "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\n\r\n"
      "--BB\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=\"foto.jpg\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n--BB--\r\n";
  struct Caso {
    std::string nome;
    std::string mail;
    std::string atteso;
  };
  const std::string t = "From: anna@esempio.test\r\nTo: io@esempio.test\r\nChat-Version: 1.0\r\nMIME-Version: 1.0\r\n";
  // The ellipsis is added after the 80 units and only when the line was cut: exactly eighty
  // characters get none, even though another line follows. Quoted lines and the signature after
  // "-- " are skipped.
  const std::vector<Caso> casi = {
      {"solo un allegato", t + soloAllegato, "📎 foto.jpg"},
      {"cento caratteri", Mail(t, cento + "\r\n"), std::string(80, 'x') + "…"},
      {"coppie surrogate", Mail(t, emoji + "\r\n"), emojiTagliate + "…"},
      {"ottanta esatti", Mail(t, std::string(80, 'y') + "\r\naltro\r\n"), std::string(80, 'y')},
      {"citazione e firma", Mail(t, "> prima\r\nnuovo testo\r\n-- \r\nfirma\r\n"), "nuovo testo"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(posta_->Anteprima(Salva("INBOX", c.mail)), c.atteso);
  }
  // An Id that is not in the archive gives an empty preview, not an exception.
  EXPECT_EQ(posta_->Anteprima(999'999), "");
}

TEST_F(ChatArchivio, CacheDannegiataSiRicostruisceSenzaPerdere) {
  using namespace velpostachat_test;
  for (int i = 0; i < 6; ++i)
    Salva("INBOX", Mail(Testa("p" + std::to_string(i) + "@esempio.test", kMioChat,
                              "Tue, 04 Mar 2025 0" + std::to_string(i) + ":00:00 +0000", "m" + std::to_string(i))));
  // Has no chat header, so it makes no row, but it does get a line in the cache: six chats, seven
  // lines.
  Salva("INBOX", Mail(Testa("zeta@esempio.test", kMioChat, "Tue, 04 Mar 2025 09:00:00 +0000", "n1", "")));
  const auto prima = posta_->Chat({});
  ASSERT_EQ(prima.size(), 6u);
  const std::string file = veltest::LeggiFile(posta_->FileChat());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 7);
  EXPECT_EQ(VelPosta::LeggiRigheChat(file).size(), 7u);

  // The cache answers for a message already examined, even once its file is gone.
  const int32_t primo = posta_->MessaggiChat(prima.back().Chiave, {}).front().Id;
  // The table holds the path relative to the archive, so it is joined to the archive's root.
  const auto percorso =
      posta_->Archivio().PercorsoAssoluto("") / posta_->Archivio().Tabella().Trova(primo)->PercorsoRelativo();
  const std::string byte = veltest::LeggiFile(percorso);
  // With its file gone the message cannot be read again, so a sixth chat in the next result can
  // only come from what was remembered.
  std::filesystem::remove(percorso);
  EXPECT_EQ(posta_->Chat({}).size(), 6u);
  // Put back because the engines opened below have to examine this message anew.
  veltest::ScriviFile(percorso, byte);
  std::filesystem::remove(posta_->FileChat());
  // Closes this engine before another opens the same profile.
  posta_.reset();

  // Damaged, truncated, or not a cache at all: a new engine examines the mail again.
  const std::string valido = file;
  // Half the file leaves some lines usable and the rest to be examined again. The noise starts
  // with a zero byte, so its length of 16 is given explicitly; its second line has tabs enough for
  // nine fields but no Id.
  const std::vector<std::pair<std::string, std::string>> danni = {
      {"tagliato a metà", valido.substr(0, valido.size() / 2)},
      {"rumore", std::string("\x00\xff\tzz\n\t\t\t\t\t\t\t\t\t\n", 16)},
      {"vuoto", ""},
  };
  for (const auto& [nome, dati] : danni) {
    SCOPED_TRACE(nome);
    // The path is spelled out because no engine is open here to ask for it. On later rounds this
    // also replaces the good cache left by the round before.
    veltest::ScriviFile(profilo_.Archivio() / ".wmail" / "chat.cache", dati);
    // Lives for one round of the loop, so it is closed before the next damaged file is written.
    auto riaperta = profilo_.Apri();
    const auto dopo = riaperta->Chat({});
    ASSERT_EQ(dopo.size(), 6u);
    for (size_t i = 0; i < dopo.size(); ++i) {
      // Compared position by position, which checks the order of the rows as well as their
      // content.
      EXPECT_EQ(dopo[i].Chiave, prima[i].Chiave);
      EXPECT_EQ(dopo[i].Nome, prima[i].Nome);
    }
    // The cache is whole again on disk, including the line for the message that is not chat.
    EXPECT_EQ(VelPosta::LeggiRigheChat(veltest::LeggiFile(riaperta->FileChat())).size(), 7u);
  }
}

TEST_F(ChatArchivio, RispostaEsaminataPrimaDelPadreRestaFuori) {
  using namespace velpostachat_test;
  // The answer arrives first: examined alone, it is not chat mail and stays cached as such while
  // its record is unchanged.
  const int32_t risposta = Salva(
      "INBOX", Mail(Testa("anna@esempio.test", kMioChat, "Tue, 04 Mar 2025 10:00:00 +0000", "r1", "In-Reply-To: <p1>\r\n")));
  // More than a check: this call makes the engine examine the answer and remember the verdict
  // before its parent arrives.
  EXPECT_TRUE(posta_->Chat({}).empty());
  Salva("INBOX", Mail(Testa("anna@esempio.test", kMioChat, "Tue, 04 Mar 2025 09:00:00 +0000", "p1")));
  auto righe = posta_->Chat({});
  ASSERT_EQ(righe.size(), 1u);
  const auto messaggi = posta_->MessaggiChat(righe[0].Chiave, {});
  // The parent carries the chat header and stands alone; its arrival does not cause the answer to
  // be examined again.
  ASSERT_EQ(messaggi.size(), 1u);
  EXPECT_NE(messaggi[0].Id, risposta);
}

TEST_F(ChatArchivio, NuoveChat) {
  using namespace velpostachat_test;
  const std::string a = account_;
  struct Caso {
    std::string nome;
    std::vector<std::string> indirizzi;
    std::optional<std::string> titolo;
    bool gruppo;
    std::string nomeAtteso;
    std::vector<std::string> partecipanti;
  };
  // What decides is the number of different addresses and the title. Two spellings of one address
  // count once and make a chat with one person; a title makes even one person a group; two people
  // are a group in any case. A blank title counts as none, so the name is put together from the
  // addresses, and empty addresses are dropped.
  const std::vector<Caso> casi = {
      {"lo stesso indirizzo due volte", {"anna@esempio.test", "  ANNA@esempio.test "}, std::nullopt, false,
       "anna@esempio.test", {"anna@esempio.test"}},
      {"uno con un nome", {"anna@esempio.test"}, "Gita", true, "Gita", {"anna@esempio.test"}},
      {"due senza nome", {"b@esempio.test", "", "C@esempio.test"}, "  ", true, "b@esempio.test, c@esempio.test",
       {"b@esempio.test", "c@esempio.test"}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const std::string chiave = posta_->NuovaChat(a, c.indirizzi, c.titolo);
    const auto chat = posta_->ChatDi(chiave);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->Nome, c.nomeAtteso);
    EXPECT_EQ(chat->Partecipanti, c.partecipanti);
    EXPECT_EQ(chat->DaLeggere, 0);
    EXPECT_EQ(chat->Anteprima, "");
    EXPECT_EQ(chat->Ultima, std::nullopt);
    if (c.gruppo) {
      ASSERT_TRUE(chat->Gruppo);
      // A new group gets an Id of 16 characters, and the key is built from it, so groups with the
      // same people remain separate chats.
      EXPECT_EQ(chat->Gruppo->size(), 16u);
      EXPECT_EQ(chiave, "g|" + *chat->Gruppo);
    } else {
      EXPECT_EQ(chiave, a + "|anna@esempio.test");
      EXPECT_EQ(chat->Gruppo, std::nullopt);
    }
  }
  // Caught by hand instead of with EXPECT_THROW, so that the message can be compared. Blank
  // addresses are dropped before the check, which leaves none.
  try {
    (void)posta_->NuovaChat(a, {" ", ""}, "nome");
    FAIL() << "nessuna eccezione";
  } catch (const WArgomentoNonValido& e) {
    EXPECT_EQ(e.Messaggio(), "nessun indirizzo");
  }
  // Started chats without mail come before every chat with mail.
  Salva("INBOX", Mail(Testa("zeta@esempio.test", kMioChat, "Tue, 04 Mar 2099 09:00:00 +0000", "z1")));
  const auto righe = posta_->Chat({});
  // Three started chats and one with mail. Zeta's message is dated 2099 and still comes last, so
  // the started rows are not placed by date.
  ASSERT_EQ(righe.size(), 4u);
  EXPECT_EQ(righe.back().Chiave, a + "|zeta@esempio.test");
  // Mail to a started chat replaces the started row.
  Salva("Sent", Mail(Testa(kMioChat, "anna@esempio.test", "Tue, 04 Mar 2025 09:00:00 +0000", "s1")));
  const auto dopo = posta_->Chat({});
  // Still four: the sent copy has the same key as the started chat with Anna and takes its place.
  // The group "Gita", whose one member is also Anna, is untouched.
  EXPECT_EQ(dopo.size(), 4u);
  EXPECT_EQ(Riga(dopo, a + "|anna@esempio.test")->Anteprima, "ciao");
}

// Two ways in which writing can fail: with nobody to write to, the result carries the error; with
// an unknown key, an exception is thrown.
TEST_F(ChatArchivio, ScrivereSenzaDestinatariONellIgnoto) {
  using namespace velpostachat_test;
  // A chat with only the user's own address can be started; the lack of another participant is
  // noticed when writing.
  const std::string chiave = posta_->NuovaChat(account_, {"IO@esempio.test"}, std::nullopt);
  const auto r = posta_->ScriviInChatAsync(chiave, "ciao", {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Errore);
  EXPECT_EQ(r.Messaggio, "La chat non ha nessun altro partecipante.");
  // The failed attempt leaves the chat in place and nothing in the outbox.
  EXPECT_TRUE(posta_->ChatDi(chiave));
  EXPECT_EQ(posta_->InUscita(), 0);
  try {
    (void)posta_->ScriviInChatAsync("g|mai", "ciao", {});
    FAIL() << "nessuna eccezione";
  } catch (const WArgomentoNonValido& e) {
    EXPECT_EQ(e.Messaggio(), "chat sconosciuta: g|mai");
  }
}

TEST_F(ChatArchivio, AnnullataSoloConMailDaEsaminare) {
  using namespace velpostachat_test;
  Salva("INBOX", Mail(Testa("anna@esempio.test", kMioChat, "Tue, 04 Mar 2025 09:00:00 +0000", "a1")));
  std::stop_source fermo;
  // Requested before the call, so the outcome does not depend on timing.
  fermo.request_stop();
  // One message is not in the cache yet, so there is work to interrupt and the call throws instead
  // of returning a partial list.
  EXPECT_THROW((void)posta_->Chat(fermo.get_token()), WAnnullato);
  // The interrupted call did no lasting harm: the next one finds the chat and fills the cache, on
  // which the last check relies.
  EXPECT_EQ(posta_->Chat({}).size(), 1u);
  // Once every message is in the cache there is nothing left to stop.
  EXPECT_EQ(posta_->Chat(fermo.get_token()).size(), 1u);
}
