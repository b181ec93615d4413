/*
 * Checks the IRC line parser and the client's static text helpers on fixed strings, with no
 * connection. On the way in, Testo turns raw bytes into UTF-8, and Analizza splits a line into
 * tags, prefix, command and parameters. On the way out, Righe and Pezzi divide a text into parts
 * that fit in one message, while DestinatarioSicuro and ParametroSicuro turn away what could
 * change the meaning of a line. Malformed lines are expected to give empty fields, not an
 * exception.
 */
#include "groupware/chat/WIrcMessaggio.h"

#include <gtest/gtest.h>

#include "foundation/base/WTempo.h"
#include "groupware/chat/WIrcClient.h"

namespace velircmessaggio_test {

TEST(WIrcMessaggio, TagsPrefixAndTrailing) {
  auto m = WIrcMessaggio::Analizza("@time=2025-03-02T14:05:09.000Z;x :anna!a@h PRIVMSG #canale :ciao a tutti");
  ASSERT_EQ(m.Tag.size(), 2u);
  // A tag without = is present with an empty value.
  EXPECT_EQ(m.Tag.at("x"), "");
  EXPECT_EQ(m.Nick(), "anna");
  EXPECT_EQ(m.Comando, "PRIVMSG");
  EXPECT_EQ(m.Parametri, (std::vector<std::string>{"#canale", "ciao a tutti"}));
  EXPECT_EQ(m.Ora(), WTempo::Ticks({2025, 3, 2, 14, 5, 9, 0}));
}

struct CasoRiga {
  const char* riga;
  const char* prefisso;
  const char* comando;
  std::vector<std::string> parametri;
  int32_t numero;
};

TEST(WIrcMessaggio, LineTable) {
  // Commands are put in upper case, and runs of spaces count as one. Numero needs exactly three
  // digits, so 0001 and +12 give 0. A final lone colon is an empty parameter. A line that stops
  // inside its tags or prefix leaves every field empty.
  const CasoRiga casi[] = {
      {"privmsg #c :x", "", "PRIVMSG", {"#c", "x"}, 0},
      {"PING :token", "", "PING", {"token"}, 0},
      {":server 001 io :Benvenuto", "server", "001", {"io", "Benvenuto"}, 1},
      {":server 0001 io", "server", "0001", {"io"}, 0},
      {":s 433 * nick :in uso", "s", "433", {"*", "nick", "in uso"}, 433},
      {":s CMD a :", "s", "CMD", {"a", ""}, 0},
      {":s CMD   a   b  ", "s", "CMD", {"a", "b"}, 0},
      {"  :s  NOTICE  x", "s", "NOTICE", {"x"}, 0},
      {"@solo-tag", "", "", {}, 0},
      {":prefisso-senza-spazio", "", "", {}, 0},
      {"", "", "", {}, 0},
      {":s +12 x", "s", "+12", {"x"}, 0},
  };
  for (const auto& k : casi) {
    auto m = WIrcMessaggio::Analizza(k.riga);
    EXPECT_EQ(m.Prefisso, k.prefisso) << k.riga;
    EXPECT_EQ(m.Comando, k.comando) << k.riga;
    EXPECT_EQ(m.Parametri, k.parametri) << k.riga;
    EXPECT_EQ(m.Numero(), k.numero) << k.riga;
  }
  // Without a command the tags are discarded as well.
  EXPECT_TRUE(WIrcMessaggio::Analizza("@a=b").Tag.empty());
  EXPECT_EQ(WIrcMessaggio::Analizza(":server PING x").Nick(), "server");
  // With nothing before the ! there is no nick to cut out, so the whole prefix is returned.
  EXPECT_EQ(WIrcMessaggio::Analizza(":!x@y PING x").Nick(), "!x@y");
  EXPECT_EQ(WIrcMessaggio::Analizza("PING").Ultimo(), "");
  EXPECT_FALSE(WIrcMessaggio::Analizza("@time=ieri PING").Ora());
  // When a tag is repeated, the last value wins.
  EXPECT_EQ(WIrcMessaggio::Analizza("@a=1;a=2 PING").Tag.at("a"), "2");
}

TEST(WIrcMessaggio, Svela) {
  EXPECT_EQ(WIrcMessaggio::Svela("a\\sb\\:c\\\\d\\"), "a b;c\\d\\");
  // An unknown escape loses only its backslash: \x gives x.
  EXPECT_EQ(WIrcMessaggio::Svela("\\r\\n\\x"), "\r\nx");
  EXPECT_EQ(WIrcMessaggio::Svela("semplice"), "semplice");
}

TEST(WIrcClient, Pezzi) {
  auto p = WIrcClient::Pezzi(std::string(401, 'a'), 400);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), 400u);
  EXPECT_EQ(p[1], "a");
  // The cut falls on the space at offset 300, and the space itself is dropped.
  p = WIrcClient::Pezzi(std::string(300, 'a') + " " + std::string(300, 'b'), 400);
  EXPECT_EQ(p, (std::vector<std::string>{std::string(300, 'a'), std::string(300, 'b')}));
  std::string t(700, 'x');
  // The only space comes too early: cutting there would leave a piece of 100 bytes, so the text is
  // cut at 400.
  t[100] = ' ';
  p = WIrcClient::Pezzi(t, 400);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), 400u);
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xF0\x9F\x98\x80";
  p = WIrcClient::Pezzi(emoji, 400);
  // 150 characters of 4 bytes make 600: 100 of them fill the first piece and 50 are left.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), 400u);
  EXPECT_EQ(p[1].size(), 200u);
  // Three-byte characters: 133 fit in 400 bytes, no character is cut.
  std::string euro;
  for (int i = 0; i < 200; ++i) euro += "\xE2\x82\xAC";
  p = WIrcClient::Pezzi(euro, 400);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), 399u);
  // The other 67 characters of 3 bytes.
  EXPECT_EQ(p[1].size(), 201u);
  // An empty text still gives one piece, so there is something to send.
  EXPECT_EQ(WIrcClient::Pezzi("", 400), (std::vector<std::string>{""}));
  // Trailing spaces must not become a blank message of their own.
  p = WIrcClient::Pezzi(std::string(400, 'a') + "     ", 400);
  EXPECT_EQ(p, (std::vector<std::string>{std::string(400, 'a')}));
}

TEST(WIrcClient, TestoFallsBackToLatin1) {
  // E8 alone is not valid UTF-8, so it is read as Latin-1 è and written as C3 A8.
  EXPECT_EQ(WIrcClient::Testo("ciao\xE8"), "ciao\xC3\xA8");
  EXPECT_EQ(WIrcClient::Testo("ciao\xC3\xA8"), "ciao\xC3\xA8");
  // The choice is made for the whole line: one invalid byte makes the valid C3 A8 before it count
  // as two Latin-1 characters.
  EXPECT_EQ(WIrcClient::Testo("\xC3\xA8 e \xE8"), "\xC3\x83\xC2\xA8 e \xC3\xA8");
}

TEST(WIrcClient, RigheAndSafeParameters) {
  // CR LF is one line end, while a lone CR or LF is one each.
  EXPECT_EQ(WIrcClient::Righe("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(WIrcClient::Righe("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_TRUE(WIrcClient::DestinatarioSicuro("#canale"));
  // A space or a leading colon would shift the parameters, a comma would name two targets, and CR
  // or LF would end the line.
  for (const char* cattivo : {"", "#a b", "#a,#b", "#a\rQUIT", "x\n", ":x"})
    EXPECT_FALSE(WIrcClient::DestinatarioSicuro(cattivo)) << cattivo;
  // The length is given because the literal would otherwise stop at its NUL.
  EXPECT_FALSE(WIrcClient::DestinatarioSicuro(std::string("a\0b", 3)));
  EXPECT_FALSE(WIrcClient::ParametroSicuro("PRIVMSG #a :x\rQUIT"));
}

}  // namespace velircmessaggio_test
