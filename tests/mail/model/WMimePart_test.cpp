/*
 * Checks how a whole message becomes a tree of parts that are views into one shared buffer. Most
 * tests pass a literal message through Parse and then inspect the root part, its children and the
 * list of errors. Broken structure is expected to give an error text and a body left raw or split
 * as far as possible, so many tests compare the exact messages and their order. The rest cover the
 * lifetime of the views, the limits on depth and number of parts, and the decoding of a body to
 * text.
 */
#include "mail/model/WMimePart.h"

#include <gtest/gtest.h>

namespace {

// Keeps the buffer beside the tree, so that a test can check that a part's pointers fall inside
// it.
struct Analisi {
  std::shared_ptr<const std::string> byte;
  WMimePart radice;
  std::vector<std::string> errori;
};

// The text is moved into the shared buffer before parsing, because the parts refer to that buffer
// and not to the argument.
Analisi Parse(std::string s, int profondita = 0) {
  Analisi a;
  a.byte = std::make_shared<const std::string>(std::move(s));
  a.radice = WMimeParser::Analizza(WVistaByte(a.byte), a.errori, profondita);
  return a;
}

TEST(WMimeParser, FineIntestazioni) {
  // The header length includes the line break of the last field but not the blank line; the body
  // offset comes after the blank line. For "A: 1\r\n\r\nbody" that gives 6 and 8. Without a blank
  // line both equal the full size, so the body is empty.
  const struct {
    const char* nome;
    std::string testo;
    size_t lunghezza, corpo;
  } casi[] = {
      {"inizia con lf", "\nbody", 0, 1},
      {"inizia con crlf", "\r\nbody", 0, 2},
      {"lf lf", "A: 1\n\nbody", 5, 6},
      {"crlf crlf", "A: 1\r\n\r\nbody", 6, 8},
      {"misto lf poi crlf", "A: 1\n\r\nbody", 5, 7},
      {"misto crlf poi lf", "A: 1\r\n\nbody", 6, 7},
      {"senza riga vuota", "A: 1\nB: 2\n", 10, 10},
      {"vuoto", "", 0, 0},
  };
  for (const auto& c : casi) {
    // No row expects 99, so a call that left the offset unset would fail.
    size_t corpo = 99;
    EXPECT_EQ(WMimeParser::FineIntestazioni(c.testo.data(), c.testo.size(), corpo), c.lunghezza) << c.nome;
    EXPECT_EQ(corpo, c.corpo) << c.nome;
  }
}

TEST(WMimeParser, TipiEParametri) {
  // A type that is missing, empty or lacks a slash falls back to text/plain without an error;
  // otherwise it is lower-cased.
  const struct {
    const char* intestazioni;
    const char* tipo;
  } casi[] = {
      {"", "text/plain"},
      {"Content-Type: text\n", "text/plain"},
      {"Content-Type: \n", "text/plain"},
      {"Content-Type: Text/HTML; charset=utf-8\n", "text/html"},
      {"content-type: IMAGE/PNG\n", "image/png"},
  };
  for (const auto& c : casi) {
    auto a = Parse(std::string(c.intestazioni) + "\nx");
    EXPECT_EQ(a.radice.TipoMedia, c.tipo) << c.intestazioni;
    EXPECT_TRUE(a.errori.empty());
  }
  auto a = Parse(
      "Content-Type: image/png; name=\"tipo.png\"\n"
      "Content-Disposition: INLINE; filename=\"  \"\n"
      "Content-Transfer-Encoding:  BASE64 \n"
      "Content-ID:  <img1@example.org>  \n"
      "\n"
      "aGVsbG8=\n");
  EXPECT_EQ(a.radice.Disposizione, "inline");
  EXPECT_EQ(a.radice.Codifica, "base64");
  // The filename holds only blanks, so the name parameter of Content-Type is used instead. In the
  // next message a usable filename wins over name, after trimming.
  EXPECT_EQ(a.radice.NomeFile(), "tipo.png");
  EXPECT_EQ(a.radice.ContentId(), "img1@example.org");
  const auto d = a.radice.CorpoDecodificato();
  EXPECT_EQ(std::string(d.begin(), d.end()), "hello");
  EXPECT_FALSE(a.radice.Charset().has_value());

  auto b = Parse(
      "Content-Type: text/plain; name=n.txt; charset=\"\"\n"
      "Content-Disposition: attachment; filename=\" f.txt \"\n"
      "Content-Transfer-Encoding: x-uuencode\n"
      "Content-ID: <>\n"
      "\n"
      "begin 644 f.txt\n");
  EXPECT_EQ(b.radice.NomeFile(), "f.txt");
  // An empty "<>" counts as no identifier, just as an empty charset counts as none. The unknown
  // transfer coding is no error either: the body comes back undecoded.
  EXPECT_FALSE(b.radice.ContentId().has_value());
  EXPECT_FALSE(b.radice.Charset().has_value());
  const auto grezzo = b.radice.CorpoDecodificato();
  EXPECT_EQ(std::string(grezzo.begin(), grezzo.end()), "begin 644 f.txt\n");
  EXPECT_FALSE(Parse("A: b\n\n").radice.Disposizione.has_value());
}

TEST(WMimeParser, SenzaRigaVuotaETuttoIntestazione) {
  auto a = Parse("Subject: x\nriga senza due punti\n");
  EXPECT_TRUE(a.radice.Corpo.Vuota());
  EXPECT_EQ(a.errori, std::vector<std::string>{"riga di intestazione senza ':' -> riga senza due punti"});
  // A leading line break means there are no headers at all, so what looks like a Subject field is
  // body text. Intero still includes that first break.
  auto b = Parse("\nSubject: x\n");
  EXPECT_EQ(b.radice.Intestazioni.Numero(), 0u);
  EXPECT_EQ(b.radice.Corpo.Byte(), "Subject: x\n");
  EXPECT_EQ(b.radice.Intero.Byte(), "\nSubject: x\n");
}

TEST(WMimeParser, Multipart) {
  auto a = Parse(
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "preambolo\r\n"
      "--b1\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "uno\r\n"
      "--b1  \t\r\n"
      "\r\n"
      "due\r\n"
      "--b1x\r\n"
      "ancora due\r\n"
      "--b1\n"
      "--b1--  \r\n"
      "epilogo\r\n");
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(a.errori.empty()) << a.errori.front();
  ASSERT_EQ(a.radice.Parti.size(), 3u);
  // The line break before a delimiter belongs to the delimiter, so the part ends at "uno". The
  // preamble and the epilogue end up in no part.
  EXPECT_EQ(a.radice.Parti[0].Corpo.Byte(), "uno");
  EXPECT_EQ(a.radice.Parti[0].Intero.Byte(), "Content-Type: text/plain\r\n\r\nuno");
  // "--b1x" is ordinary text because something other than blanks follows the boundary; the blanks
  // after the earlier "--b1" are accepted.
  EXPECT_EQ(a.radice.Parti[1].Corpo.Byte(), "due\r\n--b1x\r\nancora due");
  // Nothing lies between the last "--b1" and the closing line, yet it still counts as a part, with
  // the default type.
  EXPECT_EQ(a.radice.Parti[2].Intero.Byte(), "");
  EXPECT_EQ(a.radice.Parti[2].TipoMedia, "text/plain");
  // Children are views into the one buffer.
  EXPECT_GE(a.radice.Parti[0].Corpo.Dati(), a.byte->data());
  EXPECT_LE(a.radice.Parti[0].Corpo.Dati() + 3, a.byte->data() + a.byte->size());
}

TEST(WMimeParser, LeVisteTengonoVivoIlBuffer) {
  std::vector<std::string> errori;
  WMimePart radice;
  {
    // The local pointer dies with this block, so from here on only the views in the tree keep the
    // buffer alive.
    auto byte = std::make_shared<const std::string>(
        "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfiglio\n--b--\n");
    radice = WMimeParser::Analizza(WVistaByte(byte), errori);
  }
  ASSERT_EQ(radice.Parti.size(), 1u);
  EXPECT_EQ(radice.Parti[0].Corpo.Byte(), "figlio");
  // Once the tree is replaced, this copy of the view is the last owner of the bytes.
  const WVistaByte v = radice.Parti[0].Intero;
  radice = WMimePart{};
  EXPECT_EQ(v.Byte(), "\nfiglio");
  // Sotto clamps its range: a length that is too long stops at the end, and an offset past the end
  // gives an empty view.
  EXPECT_EQ(v.Sotto(1, 100).Byte(), "figlio");
  EXPECT_EQ(v.Sotto(100, 1).Byte(), "");
}

TEST(WMimeParser, ErroriDiStruttura) {
  // Without a boundary the body's first delimiter-looking line serves, when its closing line is
  // there too; otherwise the body stays raw.
  auto senza = Parse("Content-Type: multipart/mixed\n\n--x\n\nciao\n--x--\n");
  ASSERT_EQ(senza.radice.Parti.size(), 1u);
  EXPECT_EQ(senza.radice.Parti[0].Corpo.Byte(), "ciao");
  EXPECT_EQ(senza.errori, (std::vector<std::string>{"multipart senza boundary", "boundary ricavato dal corpo: \"x\""}));
  auto senzaChiusura = Parse("Content-Type: multipart/mixed\n\n--x\n\nciao\n");
  EXPECT_TRUE(senzaChiusura.radice.Parti.empty());
  EXPECT_EQ(senzaChiusura.errori, std::vector<std::string>{"multipart senza boundary"});

  // "--zzz" begins like the delimiter for "zz" but has an extra character, so it does not match
  // and the body stays whole.
  auto mai = Parse("Content-Type: multipart/mixed; boundary=zz\n\ntesto\n--zzz\n");
  EXPECT_TRUE(mai.radice.Parti.empty());
  EXPECT_EQ(mai.errori, std::vector<std::string>{"boundary \"zz\" mai trovato nel corpo"});

  auto aperto = Parse("Content-Type: multipart/mixed; boundary=zz\n\n--zz\n\nuno\n--zz\n\ndue\n");
  ASSERT_EQ(aperto.radice.Parti.size(), 2u);
  // With no closing line the last part runs to the end of the body, and it keeps its final line
  // break because no delimiter follows to take it.
  EXPECT_EQ(aperto.radice.Parti[1].Corpo.Byte(), "due\n");
  EXPECT_EQ(aperto.errori, std::vector<std::string>{"manca il boundary di chiusura \"zz--\""});

  // Document order: the part's header problems, its boundary problems, then its children's.
  auto ordine = Parse(
      "Content-Type: multipart/mixed; boundary=a\n"
      "rotta1\n"
      "\n"
      "--a\n"
      "rotta2\n"
      "Content-Type: multipart/alternative\n"
      "\n"
      "--a\n"
      "rotta3\n"
      "\n");
  // Both "--a" lines belong to the outer multipart, which therefore has two children. The first is
  // a multipart with an empty body, so there is no delimiter line from which to derive a boundary
  // and only the missing one is reported.
  EXPECT_EQ(ordine.errori, (std::vector<std::string>{
                               "riga di intestazione senza ':' -> rotta1",
                               "manca il boundary di chiusura \"a--\"",
                               "riga di intestazione senza ':' -> rotta2",
                               "multipart senza boundary",
                               "riga di intestazione senza ':' -> rotta3",
                           }));
}

TEST(WMimeParser, MessaggioInoltratoRestaFoglia) {
  // The inner message has a complete multipart structure, but a message/rfc822 body is not opened,
  // so it gives neither children nor errors.
  auto a = Parse(
      "Content-Type: message/rfc822\n\n"
      "Content-Type: multipart/mixed; boundary=q\n\n--q\n\nx\n--q--\n");
  EXPECT_TRUE(a.radice.Parti.empty());
  EXPECT_TRUE(a.errori.empty());
}

TEST(WMimeParser, ProfonditaMassima) {
  // 41 nested multiparts: the one at depth 40 keeps its body unsplit.
  std::string s;
  // Each level has its own boundary, b0 to b40, so an outer level cannot take an inner delimiter
  // for its own and the nesting is real.
  for (int i = 0; i < 41; ++i) s += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  s += "\nfoglia\n";
  auto a = Parse(s);
  EXPECT_EQ(a.errori.back(), "multipart annidati oltre 40 livelli: il resto resta grezzo");
  const WMimePart* p = &a.radice;
  int livelli = 0;
  while (!p->Parti.empty()) p = &p->Parti[0], ++livelli;
  // Forty steps down the first children reach the part at depth 40, which is still a multipart
  // with a body but has no children.
  EXPECT_EQ(livelli, 40);
  EXPECT_TRUE(p->Multipart());
  EXPECT_FALSE(p->Corpo.Vuota());

  // A deep tree is built without recursion: a hostile nesting far beyond the limit only costs the
  // parts up to it.
  std::string profondo;
  for (int i = 0; i < 5000; ++i) profondo += "Content-Type: multipart/mixed; boundary=x\n\n--x\n";
  auto b = Parse(profondo);
  EXPECT_FALSE(b.errori.empty());
}

TEST(WMimeParser, LimiteDiParti) {
  std::string s = "Content-Type: multipart/mixed; boundary=x\n\n";
  for (int i = 0; i < 20; ++i) s += "--x\n";
  s += "--x--\n";
  auto byte = std::make_shared<const std::string>(s);
  std::vector<std::string> errori;
  WMimeLimiti limiti;
  // Twenty delimiters make twenty empty parts, over this limit of 10. The multipart is then not
  // split at all, rather than cut to its first ten parts; with the default limits the same bytes
  // give all twenty.
  limiti.PartiMassime = 10;
  const auto r = WMimeParser::Analizza(WVistaByte(byte), errori, 0, limiti);
  EXPECT_TRUE(r.Parti.empty());
  EXPECT_EQ(errori, std::vector<std::string>{"oltre 10 parti: il resto resta grezzo"});
  errori.clear();
  EXPECT_EQ(WMimeParser::Analizza(WVistaByte(byte), errori).Parti.size(), 20u);
}

TEST(WMimePart, Testo) {
  auto a = Parse("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\ncaff=E8=\n!\n");
  // The transfer coding is undone first: "=E8" becomes one byte and the "=" at the line end joins
  // the lines. Only then is the charset applied, turning E8 into C3 A8.
  EXPECT_EQ(a.radice.Testo(), "caff\xC3\xA8!\n");
  auto b = Parse("Content-Type: text/plain; charset=utf-8\n\ncaff\xE8\n");
  // The declared charset is not enough: E8 is invalid as UTF-8 here, so the text is read as if the
  // charset had to be guessed.
  EXPECT_EQ(b.radice.Testo(), "caff\xC3\xA8\n");
  auto c = Parse("Content-Type: text/plain\n\n");
  EXPECT_EQ(c.radice.Testo(), "");
  EXPECT_TRUE(c.radice.CorpoDecodificato().empty());
}

}  // namespace
