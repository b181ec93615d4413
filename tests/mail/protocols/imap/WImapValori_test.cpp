// The protocol's values: UID sets, flags, keywords, Gmail labels, COPYUID, modified UTF-7, LIST
// entries and IMAP strings, from the protocol's own examples.

#include <gtest/gtest.h>

#include "mail/protocols/imap/WImapClient.h"

namespace {

// The numbers arrive out of order with 9 twice. The text is sorted, free of duplicates, and joins
// neighbours into runs: 3, 4, 5 become "3:5" and 9, 10 become "9:10".
TEST(ImapValori, UidSetText) {
  EXPECT_EQ(WImapClient::InsiemeUid({9, 3, 5, 4, 10, 9}), "3:5,9:10");
  EXPECT_EQ(WImapClient::InsiemeUid({42}), "42");
  EXPECT_EQ(WImapClient::InsiemeUid({}), "");
  // A run ending at the largest 32-bit number has to close there, without its successor wrapping
  // round to 0.
  EXPECT_EQ(WImapClient::InsiemeUid({4294967295u, 4294967294u, 1}), "1,4294967294:4294967295");
  // Cut into pieces that stay under the length; runs are never split.
  EXPECT_EQ(WImapClient::InsiemiUid({1, 3, 5, 7, 9, 10, 11}, 5), (std::vector<std::string>{"1,3,5", "7", "9:11"}));
  // "1:3" is longer than the limit of 1 and still comes out whole, so the limit gives way to an
  // unsplit run.
  EXPECT_EQ(WImapClient::InsiemiUid({1, 2, 3}, 1), (std::vector<std::string>{"1:3"}));
}

TEST(ImapValori, UidSetExpansion) {
  // The ends of a range may come in either order.
  EXPECT_EQ(WImapClient::EspandiInsieme("7:3"), (std::vector<uint32_t>{3, 4, 5, 6, 7}));
  // "*" adds nothing, and "4:x" keeps its readable start, so 4 is in the result.
  EXPECT_EQ(WImapClient::EspandiInsieme("1,*,4:x,9:10"), (std::vector<uint32_t>{1, 4, 9, 10}));
  // Expansion stops at 100000 numbers, which bounds the memory a short text can claim. The last
  // element shows that the lowest ones are kept.
  EXPECT_EQ(WImapClient::EspandiInsieme("1:150000").size(), 100000u);
  EXPECT_EQ(WImapClient::EspandiInsieme("1:150000").back(), 100000u);
  EXPECT_EQ(WImapClient::EspandiInsieme("4294967295:4294967294"), (std::vector<uint32_t>{4294967294u, 4294967295u}));
}

TEST(ImapValori, CopyUid) {
  WImapEsito e;
  // Source and destination sets are expanded and paired by position, so 319:320 lines up with 3957
  // and 3958. The leading 38505 is not part of the map.
  e.Codice = "COPYUID 38505 304,319:320 3956:3958";
  EXPECT_EQ(WImapClient::CopyUid(e), (std::map<uint32_t, uint32_t>{{304, 3956}, {319, 3957}, {320, 3958}}));
  // More source than destination numbers: pairs only as many as the shorter list.
  e.Codice = "copyuid 1 1:5 10:11";
  EXPECT_EQ(WImapClient::CopyUid(e), (std::map<uint32_t, uint32_t>{{1, 10}, {2, 11}}));
  // From an untagged OK as well (servers that report it before the completion).
  WImapEsito u;
  u.Risposte.emplace_back(std::vector<WImapPezzo>{std::string("* OK [COPYUID 9 7 70] moved")});
  EXPECT_EQ(WImapClient::CopyUid(u), (std::map<uint32_t, uint32_t>{{7, 70}}));
  // With both sets absent the result is an empty map, not a failure.
  e.Codice = "COPYUID 1";
  EXPECT_TRUE(WImapClient::CopyUid(e).empty());
}

TEST(ImapValori, Flags) {
  EXPECT_EQ(WImapClient::Flag({"\\SEEN", "$FORWARDED"}), WMailFlags::Letto | WMailFlags::Inoltrato);
  // "\\Recent" and the unknown "x" set no bit.
  EXPECT_EQ(WImapClient::Flag({"\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent", "x"}),
            WMailFlags::Risposto | WMailFlags::Contrassegnato | WMailFlags::Eliminato | WMailFlags::Bozza);
  // Eliminato produces no IMAP flag in this direction, although Flag reads "\\Deleted" into it.
  EXPECT_EQ(WImapClient::FlagImap(WMailFlags::Inoltrato | WMailFlags::Letto | WMailFlags::Eliminato | WMailFlags::Bozza),
            (std::vector<std::string>{"\\Seen", "\\Draft", "$Forwarded"}));
  EXPECT_TRUE(WImapClient::FlagImap(WMailFlags::Eliminato).empty());
  // System flags, the empty name and the "$Junk", "$MDNSent" and "nonjunk" keywords are not
  // labels. "LAVORO" repeats "Lavoro" in another case, and the first spelling stays.
  EXPECT_EQ(WImapClient::Etichette({"$Junk", "\\Recent", "Lavoro", "", "LAVORO", "$MDNSent", "nonjunk", "Casa"}),
            (std::vector<std::string>{"Lavoro", "Casa"}));
}

TEST(ImapValori, Keywords) {
  EXPECT_TRUE(WImapClient::ParolaChiaveValida("Lavoro"));
  EXPECT_TRUE(WImapClient::ParolaChiaveValida("$Label1"));
  for (const char* no : {"", "due parole", "a(b", "a)b", "a{b", "a%b", "a*b", "a\"b", "a\\b", "a]b", "città", "a\rb"})
    EXPECT_FALSE(WImapClient::ParolaChiaveValida(no)) << no;
}

TEST(ImapValori, GmailLabels) {
  WImapRisposta r({std::string("* 1 FETCH (X-GM-LABELS (\"\\\\Inbox\" NIL \"&AMk-t&AOk-\" \"&AOk-T&AOk-\" \"\" Work))")});
  // Parti holds "1", "FETCH" and the parenthesised list; in that list the labels follow their
  // name. "\\Inbox", NIL and "" are dropped, and "éTé" counts as a repeat of "Été", so case is
  // ignored beyond ASCII.
  auto lista = r.Parti[2].Elementi[1].Elementi;
  EXPECT_EQ(WImapClient::EtichetteGmail(lista), (std::vector<std::string>{"Été", "Work"}));
}

TEST(ImapValori, ModifiedUtf7) {
  struct Caso {
    const char* testo;
    const char* filo;
  } casi[] = {
      {"INBOX", "INBOX"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Città", "Citt&AOA-"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"😀", "&2D3eAA-"},
  };
  for (const auto& c : casi) {
    // Each pair is checked both ways. "&" is written "&-", "," replaces "/" in the base64 part,
    // and the emoji travels as a UTF-16 surrogate pair.
    EXPECT_EQ(WImapUtf7::Codifica(c.testo), c.filo) << c.testo;
    EXPECT_EQ(WImapUtf7::Decodifica(c.filo), c.testo) << c.filo;
  }
  EXPECT_EQ(WImapUtf7::Decodifica("a&-b"), "a&b");
  // A sequence without its closing "-" comes back as it was, as does one with characters outside
  // the alphabet.
  EXPECT_EQ(WImapUtf7::Decodifica("rotto&AOA"), "rotto&AOA");
  EXPECT_EQ(WImapUtf7::Decodifica("x&!!!-y"), "x&!!!-y");
}

TEST(ImapValori, FolderEntries) {
  WImapCartella a{"Lavoro//2024/", "/", {"\\HasChildren", "\\NOSELECT"}};
  EXPECT_EQ(a.Livelli(), (std::vector<std::string>{"Lavoro", "2024"}));
  EXPECT_FALSE(a.Selezionabile());
  // Without a separator the dot is an ordinary character, so the name is one level.
  WImapCartella b{"Posta.Inviata", std::nullopt, {"\\SENT", "\\Sent", "\\Trash"}};
  EXPECT_EQ(b.Livelli(), std::vector<std::string>{"Posta.Inviata"});
  EXPECT_TRUE(b.Selezionabile());
  // "\\SENT" is passed over and the exact "\\Sent" is taken, ahead of "\\Trash"; "\\NOSELECT"
  // above matched in capitals.
  EXPECT_EQ(b.UsoSpeciale(), "\\Sent");
  WImapCartella c{"X", "", {"\\NonExistent", "\\junk"}};
  EXPECT_FALSE(c.Selezionabile());
  EXPECT_FALSE(c.UsoSpeciale().has_value());
}

TEST(ImapValori, Strings) {
  EXPECT_EQ(std::get<std::string>(WImapClient::Quota("a \"b\" \\c")), "\"a \\\"b\\\" \\\\c\"");
  // Text outside ASCII comes back as UTF-8 bytes instead of a quoted string, and so does text with
  // a tab.
  EXPECT_EQ(std::get<std::vector<uint8_t>>(WImapClient::Quota("è")), (std::vector<uint8_t>{0xC3, 0xA8}));
  EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(WImapClient::Quota("a\tb")));
}

}  // namespace
