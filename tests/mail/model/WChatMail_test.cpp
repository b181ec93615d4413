/*
 * Checks the chat layer over mail: reading a group's id and name from headers, making new group
 * ids, reducing a mail body to the text of a chat bubble, and choosing a subject. Headers are
 * parsed from literal text first, then handed to the readers, which answer nullopt for a missing
 * or blank value. The tests share no state.
 */
#include "mail/model/WChatMail.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(WMailChat, IntestazioniDiGruppo) {
  // The id comes back without the blanks around it, and the name with its encoded word decoded to
  // UTF-8.
  const auto h = WMimeHeaders::Analizza(
      "Chat-Version: 1.0\r\nChat-Group-ID:   abcDEF012345-_xy  \r\n"
      "Chat-Group-Name: =?utf-8?B?R2l0YSBhIENhbm7DqA==?=\r\n");
  EXPECT_EQ(WMailChat::Gruppo(h), std::optional<std::string>("abcDEF012345-_xy"));
  EXPECT_EQ(WMailChat::NomeGruppo(h), std::optional<std::string>("Gita a Cannè"));
  const auto vuote = WMimeHeaders::Analizza("Chat-Group-ID: \r\nChat-Group-Name:  \r\n");
  EXPECT_EQ(WMailChat::Gruppo(vuote), std::nullopt);
  EXPECT_EQ(WMailChat::NomeGruppo(vuote), std::nullopt);
  EXPECT_EQ(WMailChat::Gruppo(WMimeHeaders::Analizza("Subject: x\r\n")), std::nullopt);
  EXPECT_EQ(WMailChat::PrefissiProtetti(), std::vector<std::string>{"Chat-"});
}

TEST(WMailChat, NuovoGruppo) {
  std::set<std::string> visti;
  // One draw could miss a bad character or a repeat; 200 distinct ids of 16 characters also rule
  // out a constant or short-cycled generator.
  for (int i = 0; i < 200; ++i) {
    const std::string g = WMailChat::NuovoGruppo();
    ASSERT_EQ(g.size(), 16u);
    EXPECT_EQ(g.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << g;
    visti.insert(g);
  }
  EXPECT_EQ(visti.size(), 200u);
}

// Quoted lines are dropped only above the reply: "> uno", "> due", a blank line, "La risposta",
// "-- " leaves "La risposta". When nothing but quotation exists it is kept, so the result is not
// empty.
TEST(WMailChat, Pulisci) {
  struct Caso {
    const char* nome;
    std::optional<std::string_view> corpo;
    std::string atteso;
  } casi[] = {
      {"nothing", std::nullopt, ""},
      {"empty", "", ""},
      {"quotation above, reply, signature", "> uno\r\n> due\r\n\r\nLa risposta\r\n-- \r\nAnna\r\n", "La risposta"},
      {"only quotation", "  \n> uno\n> due\n", "> uno\n> due"},
      {"begins with the signature", "-- \nAnna\n", ""},
      {"quoted line further down stays", "Sì\n> citato\nancora", "Sì\n> citato\nancora"},
      {"dashes without space are not a signature", "ok\n--\nx", "ok\n--\nx"},
      {"blank lines with spaces skipped", " \t\n\nciao  ", "ciao"},
  };
  for (const auto& k : casi) EXPECT_EQ(WMailChat::Pulisci(k.corpo), k.atteso) << k.nome;
}

TEST(WMailChat, Oggetto) {
  // An empty previous subject counts the same as none.
  EXPECT_EQ(WMailChat::Oggetto("Anna", ""), "Message from Anna");
  EXPECT_EQ(WMailChat::Oggetto("Anna", std::nullopt), "Message from Anna");
  EXPECT_EQ(WMailChat::Oggetto("Anna", "Ciao"), "Ciao");
}

}  // namespace
