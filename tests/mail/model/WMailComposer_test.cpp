/*
 * Composes mail drafts and checks the result in two ways: byte for byte against stored golden
 * files, and by reading the message back with the project's own parser. The drafts come from a
 * shared table with a fixed date, so apart from the random boundaries, which are renumbered before
 * comparing, the output is repeatable. Further tests take the static helpers one at a time:
 * encoded words, header folding, quoted-printable, base64, file names and date replacement. The
 * last ones feed in values that must be refused or encoded, then random text from a fixed seed.
 */
#include "mail/model/WMailComposer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "foundation/base/WErrore.h"
#include "mail/model/WHtmlText.h"
#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeHeaders.h"
#include "mail/model/WMimeTesto.h"
#include "tests/mail/model/BozzeComposer.h"
#include "tests/support/VelTest.h"

namespace {

using namespace bozze;


// Golden files are stored with LF; messages are CR LF throughout.
std::string Golden(const std::string& nome) {
  const std::string t = veltest::LeggiFile(veltest::Fixture("mail/model/data/composer/" + nome));
  std::string out;
  // Each LF gains a CR, so a golden file must hold bare LF; one saved with CR LF would come out as
  // CR CR LF and match nothing.
  for (char c : t) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Looks at the first n characters and ignores what follows, so callers can pass the rest of a
// message. Upper-case digits do not count, and a text shorter than n fails before any character is
// read.
bool Esadecimali(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// The boundaries found in a message, in order of first appearance.
std::vector<std::string> Confini(const std::string& m) {
  std::vector<std::string> visti;
  // A boundary is the 11-character prefix plus 32 hex digits, 43 in all. The prefix alone is not
  // enough: text that merely contains it is skipped by the digit check.
  for (size_t p = m.find("=_Velastro_"); p != std::string::npos; p = m.find("=_Velastro_", p + 1)) {
    if (!Esadecimali(std::string_view(m).substr(p + 11), 32)) continue;
    const std::string c = m.substr(p, 43);
    // The same boundary occurs in the Content-Type header and again before each part, so only its
    // first sighting is recorded. That order gives the numbers used by NormalizzaConfini.
    if (std::find(visti.begin(), visti.end(), c) == visti.end()) visti.push_back(c);
  }
  return visti;
}

// Boundaries are random: number them in order of first appearance.
std::string NormalizzaConfini(std::string m) {
  const auto visti = Confini(m);
  for (size_t i = 0; i < visti.size(); ++i) {
    // The search resumes where the replacement was just made. The short label has lost the 32
    // digits, so it is not found again and the loop moves forward.
    for (size_t p = m.find(visti[i]); p != std::string::npos; p = m.find(visti[i], p))
      m.replace(p, visti[i].size(), "=_Velastro_" + std::to_string(i + 1));
  }
  return m;
}

// The three extra characters are "<", "@" and ">". The length test comes first, so front and both
// substr calls have something to work on: the digits fill positions 1 to 32 and the "@" stands at
// 33.
bool IdGenerato(const std::string& id, const std::string& dominio) {
  return id.size() == 32 + 3 + dominio.size() && id.front() == '<' && Esadecimali(std::string_view(id).substr(1), 32) &&
         id.substr(33) == "@" + dominio + ">";
}

TEST(WMailComposer, MessaggiDiRiferimento) {
  for (const auto& b : Bozze()) {
    WMailComposer c;
    // The date must be fixed before composing, or the Date line would differ from the golden file.
    c.Data = DataProva();
    b.riempi(c);
    const std::string m = c.Componi();
    EXPECT_EQ(NormalizzaConfini(m), Golden(b.nome)) << b.nome;
    // The whole message must be seven-bit. The unsigned type matters: with a signed char, bytes
    // from 128 up would be negative and pass the test.
    for (unsigned char ch : m) ASSERT_LT(ch, 128) << b.nome;
    // Every line end is CR LF, and no line passes the 998-octet limit.
    size_t inizio = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i] == '\n') {
        ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << b.nome << " at " << i;
        // The distance from the line start to the LF includes the CR, hence 999 for a limit of
        // 998: a line of 998 characters starting at 0 has its CR at 998 and its LF at 999.
        EXPECT_LE(i - inizio, 999u);
        inizio = i + 1;
      } else if (m[i] == '\r') {
        // Together with the test on LF, this rules out a lone CR as well as a lone LF.
        ASSERT_TRUE(i + 1 < m.size() && m[i + 1] == '\n') << b.nome << " at " << i;
      }
    }
  }
}

// What our own parser reads back from every draft.
TEST(WMailComposer, SiRileggeConIlParser) {
  for (const auto& b : Bozze()) {
    WMailComposer c;
    c.Data = DataProva();
    b.riempi(c);
    const WMailMessage m = WMailMessage::Analizza(c.Componi());
    SCOPED_TRACE(b.nome);
    EXPECT_TRUE(m.Errori.empty()) << (m.Errori.empty() ? "" : m.Errori[0]);
    ASSERT_TRUE(m.Da.has_value());
    EXPECT_EQ(m.Da->Indirizzo, c.Da.Indirizzo);
    EXPECT_EQ(m.Da->Nome, c.Da.Nome);
    EXPECT_EQ(m.Oggetto, c.Oggetto);
    ASSERT_EQ(m.A.size(), c.A.size());
    for (size_t i = 0; i < c.A.size(); ++i) {
      EXPECT_EQ(m.A[i].Indirizzo, c.A[i].Indirizzo);
      // Recipient names are compared after trimming, because the composer drops outer spaces. The
      // sender's name is compared as it stands, so a draft in the table cannot have spaces around
      // it.
      EXPECT_EQ(m.A[i].Nome, std::string(detail::Trim(c.A[i].Nome)));
    }
    ASSERT_EQ(m.Cc.size(), c.Cc.size());
    for (size_t i = 0; i < c.Cc.size(); ++i) EXPECT_EQ(m.Cc[i].Nome, c.Cc[i].Nome);
    ASSERT_TRUE(m.Data.has_value());
    EXPECT_EQ(*m.Data, DataProva());
    ASSERT_TRUE(m.Testo.has_value());
    std::string atteso = *c.Testo;
    // The parser hands back the text with the message's CR LF line ends.
    std::string letto = *m.Testo;
    // Dropping every CR is right only for text whose line ends are CR LF; a lone CR would vanish
    // and join two lines. The expected text therefore goes through the loop below first. Final
    // line ends are cut on both sides because the composer closes the last line itself.
    auto senzaCr = [](std::string s) {
      std::erase(s, '\r');
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    std::string lf;
    // Turns CR LF and lone CR alike into LF: "a\r\nb\rc" becomes "a\nb\nc". The CR of a pair is
    // skipped and its LF is copied on the next turn.
    for (size_t i = 0; i < atteso.size(); ++i) {
      if (atteso[i] == '\r' && i + 1 < atteso.size() && atteso[i + 1] == '\n') continue;
      lf += atteso[i] == '\r' ? '\n' : atteso[i];
    }
    atteso = lf;
    EXPECT_EQ(senzaCr(letto), senzaCr(atteso));
    if (c.Html) {
      ASSERT_TRUE(m.Html.has_value());
      EXPECT_EQ(senzaCr(*m.Html), senzaCr(*c.Html));
    }
    size_t allegati = 0;
    for (const auto& a : c.Allegati) {
      // A content id alone does not make an attachment embedded; there must also be an HTML body
      // to refer to it. Otherwise the parser lists it among the ordinary attachments.
      const bool incorporato = c.Html && a.ContentId;
      const auto& lista = incorporato ? m.Incorporati : m.Allegati;
      // An attachment without a name is written as "allegato", so that is the name to look for.
      const std::string nome = a.Nome.empty() ? "allegato" : a.Nome;
      // The search stops at the first entry with this name. Two attachments in one draft may share
      // a name only if their data are equal too, or the second would be compared with the wrong
      // bytes.
      auto t = std::find_if(lista.begin(), lista.end(), [&](const WMailAllegato& x) { return x.Nome == nome; });
      ASSERT_NE(t, lista.end()) << nome;
      auto dati = a.Dati;
      // A 7-bit message/rfc822 part gets the CR LF that ends its last line.
      if (a.TipoMedia == "Message/RFC822") dati.insert(dati.end(), {'\r', '\n'});
      EXPECT_EQ(t->Dati, dati);
      if (!incorporato) ++allegati;
    }
    (void)allegati;
  }
}

// With HTML alone the composer adds a plain-text part made from it, and the message becomes
// multipart/alternative. The expected text comes from WHtmlText::ToPlain, so this checks that the
// conversion is used and survives the transfer encoding, not how well it converts.
TEST(WMailComposer, SoloHtmlDaIlTestoInAlternativa) {
  WMailComposer c;
  c.Da = {"", "a@b.it"};
  c.Html = "<p>Primo</p><p>Secondo &amp; terzo</p>";
  const std::string m = c.Componi();
  EXPECT_NE(m.find("Content-Type: multipart/alternative;\r\n"), std::string::npos);
  const WMailMessage p = WMailMessage::Analizza(m);
  ASSERT_TRUE(p.Testo.has_value());
  std::string t = *p.Testo;
  std::erase(t, '\r');
  std::string atteso = WHtmlText::ToPlain(*c.Html);
  std::erase(atteso, '\r');
  while (!t.empty() && t.back() == '\n') t.pop_back();
  while (!atteso.empty() && atteso.back() == '\n') atteso.pop_back();
  EXPECT_EQ(t, atteso);
}

// Without HTML there is nothing for the image to be related to, so the container is
// multipart/mixed. The part still keeps its Content-ID and its inline disposition, in exactly this
// order and folding.
TEST(WMailComposer, ImmagineSenzaHtmlVaInMixed) {
  WMailComposer c;
  c.Da = {"", "a@b.it"};
  c.Testo = "x";
  c.Allegati = {{"logo.png", "image/png", Byte("png"), "logo@x"}};
  const std::string m = c.Componi();
  EXPECT_EQ(m.find("multipart/related"), std::string::npos);
  EXPECT_NE(m.find("Content-Type: multipart/mixed;\r\n boundary="), std::string::npos);
  EXPECT_NE(m.find("Content-ID: <logo@x>\r\nContent-Disposition: inline;\r\n filename=\"logo.png\"\r\n"),
            std::string::npos);
}

TEST(WMailComposer, MessageIdGenerato) {
  struct Caso {
    std::string da, dominio;
  } casi[] = {{"anna@esempio.it", "esempio.it"},
              {"anna", WMailComposer::HostLocale},
              {"anna@", WMailComposer::HostLocale},
              {"a@b@sub.esempio.it", "sub.esempio.it"}};
  for (const auto& k : casi) {
    WMailComposer c;
    c.Da = {"", k.da};
    const std::string m1 = c.Componi();
    ASSERT_TRUE(c.MessageId.has_value());
    EXPECT_TRUE(IdGenerato(*c.MessageId, k.dominio)) << *c.MessageId;
    // Componi stores the identifier it generates in the composer. A second call must find it there
    // and write the same one, so that composing a draft again does not turn it into a different
    // message.
    const std::string id = *c.MessageId;
    const std::string m2 = c.Componi();
    EXPECT_EQ(*c.MessageId, id);
    EXPECT_NE(m2.find("Message-ID: " + id + "\r\n"), std::string::npos);
  }
}

TEST(WMailComposer, ConfiniNuoviOgniVolta) {
  WMailComposer c;
  c.Da = {"", "a@b.it"};
  c.Testo = "t";
  c.Html = "<b>t</b>";
  // Text plus HTML needs a single multipart level, hence one boundary per message. Both messages
  // come from the same composer, which shows that, unlike the identifier, the boundary is not kept
  // between calls.
  const auto a = Confini(c.Componi()), b = Confini(c.Componi());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0], b[0]);
}

TEST(WMailComposer, TuttiDestinatari) {
  WMailComposer c;
  c.A = {{"", " Bruno@Esempio.it "}, {"x", ""}, {"", "carla@esempio.it"}};
  c.Cc = {{"", "bruno@esempio.IT"}, {"", "dario@esempio.it"}};
  c.Ccn = {{"", "segreto@esempio.it"}, {"", "CARLA@esempio.it"}};
  EXPECT_EQ(c.TuttiDestinatari(),
            (std::vector<std::string>{"Bruno@Esempio.it", "carla@esempio.it", "dario@esempio.it", "segreto@esempio.it"}));
  c.Da = {"", "a@b.it"};
  // Hidden recipients belong to the delivery list only and must leave no trace in the message
  // text.
  EXPECT_EQ(c.Componi().find("segreto"), std::string::npos);
}

TEST(WMailComposer, Parole) {
  // Printable ASCII passes unchanged; encoding it would only make the header harder to read.
  EXPECT_EQ(WMailComposer::Parole("Solo ASCII ~ !"), "Solo ASCII ~ !");
  EXPECT_EQ(WMailComposer::Parole("Zoë"), "=?utf-8?B?Wm/Dqw==?=");
  // A tab is not printable: the whole text is encoded.
  EXPECT_EQ(WMailComposer::Parole("a\tb"), "=?utf-8?B?YQli?=");

  // Chunks of at most 39 bytes, never splitting a user-perceived character.
  const std::string famiglia = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one cluster
  const std::string e = "e\u0301\u0301";                                       // 5 bytes, one cluster
  const std::string bandiera = "\U0001F1EE\U0001F1F9";                          // 8 bytes, one cluster
  // In the third text 33 letters plus a flag of 8 bytes make 41, over the limit of 39, so the flag
  // must move whole to the next word. The last text is cut between plain letters: 39, 39, then the
  // remaining two with the accented one.
  const std::vector<std::string> testi = {famiglia + famiglia + famiglia, std::string(37, 'a') + e + e,
                                          std::string(33, 'b') + bandiera + bandiera, std::string(80, 'x') + "é"};
  for (const auto& t : testi) {
    const std::string p = WMailComposer::Parole(t);
    std::string ricomposto;
    size_t pos = 0;
    while (pos < p.size()) {
      size_t sp = p.find(' ', pos);
      if (sp == std::string::npos) sp = p.size();
      const std::string parola = p.substr(pos, sp - pos);
      ASSERT_TRUE(parola.starts_with("=?utf-8?B?") && parola.ends_with("?=")) << parola;
      // Each word is decoded on its own, which shows that none depends on its neighbour. The
      // pieces are joined without the space between them, because white space between adjacent
      // encoded words is not part of the text.
      const std::string pezzo = WMimeHeaders::DecodificaParole(parola);
      // 39 bytes become 52 base64 characters, and with the 12 of the wrapper the word is 64 long,
      // under the 75 that RFC 2047 allows.
      EXPECT_LE(pezzo.size(), 39u);
      EXPECT_FALSE(pezzo.empty());
      ricomposto += pezzo;
      pos = sp + 1;
    }
    EXPECT_EQ(ricomposto, t);
  }
  // The 37 'a' take one chunk; the first combining cluster (5 bytes) would reach 42: it starts the next.
  const std::string p = WMailComposer::Parole(std::string(37, 'a') + e + e);
  EXPECT_EQ(WMimeHeaders::DecodificaParole(p.substr(0, p.find(' '))), std::string(37, 'a'));
  // Three family clusters of 18 bytes: two fit in 36 bytes, the third goes to a new word.
  const std::string f = WMailComposer::Parole(famiglia + famiglia + famiglia);
  // One space means two words: 36 bytes in the first and 18 in the second.
  EXPECT_EQ(std::count(f.begin(), f.end(), ' '), 1);
}

// Each address has a header form and a form for display. A blank name leaves the bare address, and
// a name with special characters is quoted in both. They part ways on quotes and backslashes,
// which the header escapes while the display form shows ' for a quote and leaves the backslash
// single, and on non-ASCII names, which only the header encodes.
TEST(WMailComposer, Indirizzi) {
  struct Caso {
    WMailAddress a;
    std::string intestazione, leggibile;
  } casi[] = {
      {{"", "a@b.it"}, "a@b.it", "a@b.it"},
      {{"  ", "a@b.it"}, "a@b.it", "a@b.it"},
      {{" Anna ", "a@b.it"}, "Anna <a@b.it>", "Anna <a@b.it>"},
      {{"Rossi, Anna", "a@b.it"}, "\"Rossi, Anna\" <a@b.it>", "\"Rossi, Anna\" <a@b.it>"},
      {{"A. \"Nina\" \\ R", "a@b.it"}, "\"A. \\\"Nina\\\" \\\\ R\" <a@b.it>", "\"A. 'Nina' \\ R\" <a@b.it>"},
      {{"Zoë, la", "z@b.it"}, "=?utf-8?B?Wm/DqywgbGE=?= <z@b.it>", "\"Zoë, la\" <z@b.it>"},
      {{"x@y.it", "a@b.it"}, "\"x@y.it\" <a@b.it>", "\"x@y.it\" <a@b.it>"},
  };
  for (const auto& k : casi) {
    EXPECT_EQ(WMailComposer::Indirizzo(k.a), k.intestazione);
    EXPECT_EQ(WMailComposer::IndirizzoLeggibile(k.a), k.leggibile);
  }
}

// A fold puts CR LF before an existing space, which then opens the next line, so removing the line
// break gives the value back. Nothing is inserted where there is no space, even if the line stays
// too long.
TEST(WMailComposer, PiegaturaIntestazioni) {
  const std::string lunga(100, 'z');
  // The only space is the one after the colon: one long line.
  EXPECT_EQ(WMailComposer::Intestazione("X-A", lunga), "X-A: " + lunga + "\r\n");
  // A space inside the name's reach is not a fold point; the next one after 78 is.
  EXPECT_EQ(WMailComposer::Intestazione("X-A", lunga + " c"), "X-A: " + lunga + "\r\n c\r\n");
  EXPECT_EQ(WMailComposer::Intestazione("X-A", "b " + lunga + " c"), "X-A: b\r\n " + lunga + "\r\n c\r\n");
  const std::string v = std::string(70, 'a') + " " + std::string(10, 'b') + " cc";
  // "Subject: " and the 70 letters already take 79 columns, so the fold falls at the first space
  // after them. The rest fits on the second line, and its own space stays as it is.
  EXPECT_EQ(WMailComposer::Intestazione("Subject", v),
            "Subject: " + std::string(70, 'a') + "\r\n " + std::string(10, 'b') + " cc\r\n");
  EXPECT_EQ(WMailComposer::Intestazione("S", std::string(75, 'a')), "S: " + std::string(75, 'a') + "\r\n");
}

// Output lines hold at most 76 characters, counting the "=" of a soft break, and the result always
// ends with CR LF, even for empty input. After 74 letters an escape of three would reach 77, so it
// moves whole to the next line; after 73 it just fits. White space at a line end is escaped, as
// are a lone dot, which ends the data in SMTP, and the F of a leading "From ", a separator in mbox
// files.
TEST(WMailComposer, QuotedPrintable) {
  struct Caso {
    std::string in, out;
  } casi[] = {
      {"", "\r\n"},
      {"a = b", "a =3D b\r\n"},
      {"fine ", "fine=20\r\n"},
      {"tab\t\r\nx", "tab=09\r\nx\r\n"},
      {"From x\r\n.\r\nFrom", "=46rom x\r\n=2E\r\nFrom\r\n"},
      {"\xC3\xA8", "=C3=A8\r\n"},
      {std::string(76, 'a'), std::string(75, 'a') + "=\r\na\r\n"},
      {std::string(74, 'a') + "\xC3\xA8", std::string(74, 'a') + "=\r\n=C3=A8\r\n"},
      {std::string(75, 'a') + " \r\n", std::string(75, 'a') + "=\r\n=20\r\n"},
      // The space itself needs a soft break; taken back at the end it is escaped where it stands.
      {std::string(75, 'a') + " ", std::string(75, 'a') + "=\r\n=20\r\n"},
      {std::string(73, 'a') + " ", std::string(73, 'a') + "=20\r\n"},
      {"x\r\n", "x\r\n"},
  };
  for (const auto& k : casi) EXPECT_EQ(WMailComposer::QuotedPrintable(k.in), k.out) << k.in;
}

// Tells whether text can travel as it is. It fails for a line over 76 characters, a non-ASCII byte
// or a line starting with "From "; "From" without the space is harmless.
TEST(WMailComposer, TestoSemplice) {
  EXPECT_TRUE(WMailComposer::TestoSemplice(std::string(76, 'a') + "\r\nFrom"));
  EXPECT_FALSE(WMailComposer::TestoSemplice(std::string(77, 'a')));
  EXPECT_FALSE(WMailComposer::TestoSemplice("x\r\nFrom me"));
  EXPECT_FALSE(WMailComposer::TestoSemplice("caffè"));
}

TEST(WMailComposer, Base64) {
  EXPECT_EQ(WMailComposer::Base64(""), "");
  const std::string b = WMailComposer::Base64(std::string(58, '\0'));
  // A line of 76 characters carries 57 bytes, so the 58th opens a second line and is padded there.
  // Each line ends with CR LF, while empty input gives no line at all.
  EXPECT_EQ(b, std::string(76, 'A') + "\r\nAA==\r\n");
}

TEST(WMailComposer, NomiDiFile) {
  // A quote, a backslash and a non-ASCII character each become one underscore, so nothing inside
  // the quotes needs escaping.
  EXPECT_EQ(WMailComposer::NomeSemplice("a\"b\\c è.txt"), "\"a_b_c _.txt\"");
  EXPECT_EQ(WMailComposer::NomeFile("a b.txt"), "filename=\"a b.txt\"");
  // The first parameter holds the exact name as percent-encoded UTF-8; the second is the plain
  // fallback for readers that do not know the first form. A pure ASCII name needs only the plain
  // one.
  EXPECT_EQ(WMailComposer::NomeFile("città 1.txt"), "filename*=utf-8''citt%C3%A0%201.txt;\r\n filename=\"citt_ 1.txt\"");
  // A name with a line break is written as a parameter, never as a header of its own.
  EXPECT_EQ(WMailComposer::NomeFile("a\r\nX: y"), "filename*=utf-8''a%0D%0AX%3A%20y;\r\n filename=\"a__X: y\"");
}

// Only the header block is searched, in any letter case, so a "Date:" in the body stays. The old
// header goes together with its folded lines, and the new one takes its place; if there was none,
// it goes to the top. Other bytes are copied untouched, even when they are not valid UTF-8.
TEST(WMailComposer, CambiaData) {
  const WDataOraOffset d = DataProva();
  const std::string nuova = "Date: Tue, 05 Mar 2024 14:07:09 +0100\r\n";
  struct Caso {
    std::string in, out;
  } casi[] = {
      {"From: a\r\nDate: Mon, 1 Jan 2024\r\n 10:00 +0000\r\nSubject: s\r\n\r\ncorpo\r\nDate: x\r\n",
       "From: a\r\n" + nuova + "Subject: s\r\n\r\ncorpo\r\nDate: x\r\n"},
      {"From: a\r\nSubject: s\r\n\r\nDate: nel corpo\r\n", nuova + "From: a\r\nSubject: s\r\n\r\nDate: nel corpo\r\n"},
      {"date: vecchia\r\nFrom: a\r\n\r\nx", nuova + "From: a\r\n\r\nx"},
      {"From: \xE8\r\nDATE:vecchia\r\n\r\n\xFF", "From: \xE8\r\n" + nuova + "\r\n\xFF"},
      {"From: a\r\nDate: senza fine", "From: a\r\n" + nuova},
      {"", nuova},
  };
  for (const auto& k : casi) EXPECT_EQ(WMailComposer::CambiaData(k.in, d), k.out) << k.in;
}

// No value may smuggle a line break into the header block.
TEST(WMailComposer, NessunaIniezione) {
  // A draft that composes without error, so that a throw in the loop below can come only from the
  // one change made to it.
  auto base = [] {
    WMailComposer c;
    c.Da = {"", "a@b.it"};
    c.A = {{"", "b@c.it"}};
    c.Testo = "t";
    return c;
  };
  // Line breaks are not the only thing refused: an address with angle brackets could pass for two
  // recipients, and a header name may not contain a space. A new field that reaches the headers
  // needs a case here.
  const std::vector<std::function<void(WMailComposer&)>> rifiutati = {
      [](WMailComposer& c) { c.Da.Indirizzo = "a@b.it\r\nBcc: x@y.it"; },
      [](WMailComposer& c) { c.A[0].Indirizzo = "b@c.it>\r\nX: y"; },
      [](WMailComposer& c) { c.Cc = {{"", "x@y.it\n"}}; },
      [](WMailComposer& c) { c.A[0].Indirizzo = "b@c.it> , <evil@x.it"; },
      [](WMailComposer& c) { c.RispondiA = WMailAddress{"", "r@x.it\rBcc: z"}; },
      [](WMailComposer& c) { c.MessageId = "<id@x>\r\nBcc: z"; },
      [](WMailComposer& c) { c.InRispostaA = "id@x\nBcc: z"; },
      [](WMailComposer& c) { c.Riferimenti = {"a@x", "b@x\r\n"}; },
      [](WMailComposer& c) { c.Newsgroups = "it.test\r\nBcc: z"; },
      [](WMailComposer& c) { c.Intestazioni = {{"X-A", "v\r\nBcc: z"}}; },
      [](WMailComposer& c) { c.Intestazioni = {{"X-A\r\nBcc", "v"}}; },
      [](WMailComposer& c) { c.Intestazioni = {{"X A", "v"}}; },
      [](WMailComposer& c) { c.Allegati = {{"a", "text/plain\r\nX: y", Byte("x"), std::nullopt}}; },
      [](WMailComposer& c) { c.Html = "h"; c.Allegati = {{"a", "image/png", Byte("x"), "id\r\n"}}; },
      [](WMailComposer& c) {
        // The method is written only with a calendar part, so the part has to be switched on for
        // the value to be checked.
        c.ConCalendario = true;
        c.Calendario = "x";
        c.MetodoCalendario = "REQUEST\r\nBcc: z";
      },
  };
  for (size_t i = 0; i < rifiutati.size(); ++i) {
    WMailComposer c = base();
    rifiutati[i](c);
    EXPECT_THROW(c.Componi(), WArgomentoNonValido) << "case " << i;
  }
  WMailComposer c = base();
  // Ccn never reaches the header block, so its addresses are checked where they are handed out for
  // delivery.
  c.Ccn = {{"", "x@y\r\nRCPT TO:<z@w>"}};
  EXPECT_THROW((void)c.TuttiDestinatari(), WArgomentoNonValido);

  // Encoded, not refused: subject, names, file names; and a folded extra header stays one header.
  c = base();
  c.Oggetto = "ciao\r\nBcc: spia@x.it";
  c.Da.Nome = "Anna\r\nBcc: spia@x.it";
  c.Allegati = {{"f\r\nBcc: spia@x.it", "text/plain", Byte("x"), std::nullopt}};
  c.Intestazioni = {{"X-Piegata", "uno\r\n due"}};
  const std::string m = c.Componi();
  const auto fine = m.find("\r\n\r\n");
  // Adding 2 keeps the CR LF that ends the last header and leaves out the empty line after it.
  const WMimeHeaders h = WMimeHeaders::Analizza(std::string_view(m).substr(0, fine + 2));
  EXPECT_FALSE(h.Valore("Bcc").has_value());
  EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(WMimeHeaders::DecodificaParole(*h.Valore("Subject")), c.Oggetto);
  // The caller's own fold is accepted because a space follows the line break, and unfolding yields
  // a single value.
  EXPECT_EQ(*h.Valore("X-Piegata"), "uno due");
}

TEST(WMailComposer, OggettoSenzaSpaziOltreIlLimiteDiRiga) {
  WMailComposer c;
  c.Da = {"", "a@b.it"};
  // With no space there is nowhere to fold, so written plainly this subject would be one line of
  // more than 2000 characters. It must be broken up some other way and still read back whole.
  c.Oggetto = std::string(2000, 'k');
  const std::string m = c.Componi();
  size_t inizio = 0;
  for (size_t p = m.find("\r\n"); p != std::string::npos; inizio = p + 2, p = m.find("\r\n", p + 2))
    EXPECT_LE(p - inizio, 998u);
  EXPECT_EQ(WMailMessage::Analizza(m).Oggetto, c.Oggetto);
}

TEST(WMailComposer, NonAsciiNegliIndirizziDiventaPuntoInterrogativo) {
  WMailComposer c;
  c.Da = {"", "anna@città.it"};
  c.Oggetto = "x";
  const std::string m = c.Componi();
  // The accented letter takes two bytes in UTF-8 but becomes a single question mark: replacement
  // goes by character, not by byte.
  EXPECT_NE(m.find("From: anna@citt?.it\r\n"), std::string::npos);
}

}  // namespace

namespace {

// Random subjects and names from a pool of user-perceived characters of every width: whatever the
// chunking, our parser reads back exactly what was composed.
TEST(WMailComposer, TestiCasualiSiRileggonoUguali) {
  const std::vector<std::string> pezzi = {"a",  "Z",  " ",  "\"", ",",  "\\", "(",  "=",  "?",  "_",  "è",
                                          "ß",  "Ж",  "中", "文", "😀", "👨‍👩‍👧", "🇮🇹", "é", "ก", "\t"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated. Adding a piece
  // to the pool or another call to g changes all the texts that follow.
  std::mt19937 g(11);
  for (int giro = 0; giro < 300; ++giro) {
    auto casuale = [&](size_t massimo) {
      std::string s;
      // The limit counts pieces, not bytes. There is always at least one, but it may be a space or
      // a tab, so a name can turn out blank once trimmed.
      const size_t n = 1 + g() % massimo;
      for (size_t i = 0; i < n; ++i) s += pezzi[g() % pezzi.size()];
      return s;
    };
    WMailComposer c;
    c.Da = {casuale(30), "a@b.it"};
    c.A = {{casuale(10), "c@d.it"}, {casuale(60), "e@f.it"}};
    c.Oggetto = casuale(120);
    c.Testo = casuale(400);
    const std::string m = c.Componi();
    // For the random body this is the only check: it must come out seven-bit. Reading back is
    // compared for the subject and the names.
    for (unsigned char ch : m) ASSERT_LT(ch, 128);
    const WMailMessage p = WMailMessage::Analizza(m);
    auto pulito = [](const std::string& s) {
      // The parser trims, and reads a tab in a header as the white space it is.
      std::string t(detail::Trim(s));
      return t;
    };
    EXPECT_EQ(p.Oggetto, pulito(c.Oggetto)) << c.Oggetto;
    ASSERT_TRUE(p.Da.has_value());
    EXPECT_EQ(p.Da->Nome, pulito(c.Da.Nome)) << c.Da.Nome;
    ASSERT_EQ(p.A.size(), 2u);
    EXPECT_EQ(p.A[1].Nome, pulito(c.A[1].Nome)) << c.A[1].Nome;
  }
}

}  // namespace
