/*
 * Checks how an HTML signature is cleaned, built from an image or an HTML file, and joined to the
 * plain text of a mail. Pulisci is the common step: the file import and Componi both give back
 * HTML without the remote images it drops. Componi looks for the signature block in the text, puts
 * the HTML in its place and turns data images into separate parts referred to by cid:. Where the
 * signature cannot be applied, Fatto is false. Most expectations compare whole strings, so a
 * change in quoting, spacing or attribute order shows up as a failure.
 */
#include "engine/posta/VelFirma.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/WBase64.h"
#include "tests/support/VelTest.h"

namespace velfirma_test {

namespace fs = std::filesystem;

// Only what lies inside the body is kept, trimmed at both ends but with its inner line breaks. A
// quoted javascript: link becomes "#", while an unquoted or encoded one loses its href (&#106; is
// the letter j). In the nested "<scr<script>" case the tags go and alert(1) remains as plain text.
// Attributes that stay are written again in double quotes.
TEST(VelFirma, PulisciTogliendoIlContenutoAttivo) {
  struct Caso {
    const char* html;
    const char* atteso;
  } casi[] = {
      {"<html><BODY class=\"x\"\nstyle=\"y\">\n<p>Mario</p>\n<b>Rossi</b>\n</BODY></html>", "<p>Mario</p>\n<b>Rossi</b>"},
      {"<script>alert(1)</script><b>ciao</b>", "<b>ciao</b>"},
      {"<meta http-equiv=\"refresh\" content=\"0\">testo", "testo"},
      {"<a href = 'javascript:alert(1)'>x</a>", "<a href=\"#\">x</a>"},
      {"<img src=\"logo.png\" onclick=\"rubare()\">", "<img src=\"logo.png\">"},
      // What the patterns alone let through.
      {"<scr<script></script>ipt>alert(1)</script>fine", "alert(1)fine"},
      {"<a href=javascript:alert(1)>x</a>", "<a>x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<img/onerror=alert(1) src=x.png>", "<img src=\"x.png\">"},
      {"<svg onload=alert(1)><circle/></svg>ok", "ok"},
      {"<p style=\"background:url(javascript:alert(1))\">p</p>", "<p>p</p>"},
      {"<p style=\"color:red\" class=\"c\">p</p>", "<p style=\"color:red\" class=\"c\">p</p>"},
      {"<a href=\"https://esempio.test/?a=1&amp;b=2\" target=\"_blank\">w</a>",
       "<a href=\"https://esempio.test/?a=1&amp;b=2\">w</a>"},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img>"},
      {"  <table><tr><td>1</td></tr></table>  ", "<table><tr><td>1</td></tr></table>"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelFirma::Pulisci(c.html), c.atteso) << c.html;
}

TEST(VelFirma, PulisciTogliendoIRiferimentiRemoti) {
  // Whatever a reader's program would fetch is a mark that follows every mail: only data images,
  // cid: parts and plain links stay.
  struct Caso {
    // The input, and the exact output expected. A remote img goes away entirely, whereas a remote
    // url() costs only its own declaration, and the style attribute disappears when no declaration
    // is left. Backslashes count as slashes, and the CSS escape \72 is the letter r, so "u\72l("
    // is read as "url(". Semicolons inside a comment, a quoted string or a data: address do not
    // end a declaration.
    const char* html;
    const char* atteso;
  } casi[] = {
      {"<p>Anna</p><img src=\"https://traccia.example/p.gif?u=anna\" width=1 height=1>", "<p>Anna</p>"},
      {"<img src=\"HTTP://traccia.example/p.gif\"><img src=\" //traccia.example/p.gif\">x", "x"},
      {"<img src=\"\\\\traccia.example\\p.gif\">x", "x"},
      {"<img src=\"cid:logo@anna\" alt=\"logo\">", "<img src=\"cid:logo@anna\" alt=\"logo\">"},
      {"<img src=\"data:image/png;base64,iVBORw==\">", "<img src=\"data:image/png;base64,iVBORw==\">"},
      {"<div style=\"background:url(https://traccia.example/b.png)\">d</div>", "<div>d</div>"},
      {"<div style=\"color:red; background-image: url('//traccia.example/b.png'); font-size:12px\">d</div>",
       "<div style=\"color:red; font-size:12px\">d</div>"},
      {"<p style=\"background:u\\72l(https://traccia.example/b.png)\">e</p>", "<p>e</p>"},
      {"<p style=\"BACKGROUND:URL(HTTPS://traccia.example/b.png);color:blue\">f</p>", "<p style=\"color:blue\">f</p>"},
      {"<p style=\"background:url(data:image/png;base64,iVBORw==);color:red\">g</p>",
       "<p style=\"background:url(data:image/png;base64,iVBORw==);color:red\">g</p>"},
      {"<p style=\"background:url(cid:sfondo@anna)\">h</p>", "<p style=\"background:url(cid:sfondo@anna)\">h</p>"},
      {"<p style=\"color:red;/*;*/background:url('https://t.example/a;b')\">i</p>", "<p style=\"color:red\">i</p>"},
      {"<table background=\"https://traccia.example/t.png\"><tr><td>1</td></tr></table>",
       "<table><tr><td>1</td></tr></table>"},
      {"<a href=\"https://anna.example/\">anna.example</a>", "<a href=\"https://anna.example/\">anna.example</a>"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelFirma::Pulisci(c.html), c.atteso) << c.html;

  // A signature stored before the cleaning dropped them loses them when a mail is written with it.
  const auto r = VelFirma::Componi("Ciao\n-- \nAnna", "\n\n-- \nAnna",
                                   "<b>Anna</b><img src=\"https://traccia.example/p.gif\">"
                                   "<span style=\"background:url(https://traccia.example/s.png)\">x</span>");
  ASSERT_TRUE(r.Fatto);
  EXPECT_EQ(r.Html.find("traccia.example"), std::string::npos) << r.Html;
  // The span had a single declaration, a remote one, so its style attribute goes too.
  EXPECT_NE(r.Html.find("<b>Anna</b><span>x</span>"), std::string::npos) << r.Html;
}

TEST(VelFirma, FirmaDaImmagine) {
  veltest::CartellaTemporanea dir;
  // The name has an ampersand and spaces to show that alt is the file name without its extension,
  // escaped for HTML.
  const auto png = dir.Percorso() / "Logo & co.png";
  // Exactly the maximum size is accepted, and one byte more, below, is refused. The bytes are not
  // a real PNG: the media type follows from the extension.
  veltest::ScriviFile(png, std::string(VelFirma::MassimoImmagine, 'x'));
  auto r = VelFirma::DaImmagine(png);
  ASSERT_TRUE(r.Html);
  EXPECT_EQ(*r.Html, "<img src=\"data:image/png;base64," + CodificaBase64(std::string(VelFirma::MassimoImmagine, 'x')) +
                         "\" alt=\"Logo &amp; co\">");
  veltest::ScriviFile(png, std::string(VelFirma::MassimoImmagine + 1, 'x'));
  EXPECT_EQ(VelFirma::DaImmagine(png).Errore,
            "Il file è troppo grande per una firma (massimo 512 KB): ogni mail lo porterebbe con sé.");
  // This file does not exist either, yet the error is about the format: the extension is checked
  // before the file is looked for.
  EXPECT_EQ(VelFirma::DaImmagine(dir.Percorso() / "a.bmp").Errore, "Per la firma serve un'immagine png, jpg, gif o webp.");
  // The upper-case extension is accepted, so the error is the missing file.
  EXPECT_EQ(VelFirma::DaImmagine(dir.Percorso() / "manca.JPG").Errore,
            "Allegato non trovato: " + (dir.Percorso() / "manca.JPG").string());
}

TEST(VelFirma, FirmaDaFileHtmlConImmaginiLocaliSoloNellaSuaCartella) {
  veltest::CartellaTemporanea dir;
  const auto cartella = dir.Percorso() / "firma";
  fs::create_directories(cartella / "img");
  const std::string piccola(10 * 1024, 'p');
  veltest::ScriviFile(cartella / "img" / "logo mio.png", piccola);
  // Above the 512 KB allowed for an image, so its reference has to stay as it was written instead
  // of being embedded.
  veltest::ScriviFile(cartella / "grande.gif", std::string(600 * 1024, 'g'));
  veltest::ScriviFile(dir.Percorso() / "privata.jpg", "segreta");  // outside the signature's folder
  // The link lies in the folder but its target does not. Comparing the path as written would let
  // the private picture into the signature, so the place it really leads to has to count.
  fs::create_symlink(dir.Percorso() / "privata.jpg", cartella / "collegata.jpg");
  const auto file = cartella / "firma.html";
  // "%20" has to be decoded to find "logo mio.png", and a path starting with a slash is taken from
  // the signature's folder, not from the root of the disk. The remote image is dropped by the
  // cleaning.
  veltest::ScriviFile(file,
                      "<html><body><p>Anna</p><img src=\"img/logo%20mio.png\"><img src=\"https://esempio.test/a.png\">"
                      "<img src=\"grande.gif\"><img src=\"manca.png\"><img src=\"../privata.jpg\">"
                      "<img src=\"collegata.jpg\"><img src=\"/img/logo%20mio.png\"></body></html>");
  auto r = VelFirma::DaFileHtml(file);
  // The message is evaluated only when the check fails, so Errore is not dereferenced on success.
  ASSERT_TRUE(r.Html) << *r.Errore;
  const std::string dati = "data:image/png;base64," + CodificaBase64(piccola);
  // Local images that are too large, missing or outside the folder keep their original src and do
  // not make the import fail.
  EXPECT_EQ(*r.Html, "<p>Anna</p><img src=\"" + dati +
                         "\"><img src=\"grande.gif\"><img src=\"manca.png\">"
                         "<img src=\"../privata.jpg\"><img src=\"collegata.jpg\"><img src=\"" + dati + "\">");

  // The file is not empty, but nothing except blanks is left after the cleaning, and that counts
  // as no signature.
  veltest::ScriviFile(file, "<script>solo questo</script>  ");
  EXPECT_EQ(VelFirma::DaFileHtml(file).Errore, "Il file HTML non contiene niente da usare come firma.");
  // All blanks and one byte over the limit: the size error has to win over the "nothing to use"
  // error just above.
  veltest::ScriviFile(file, std::string(VelFirma::MassimoFileHtml + 1, ' '));
  EXPECT_EQ(VelFirma::DaFileHtml(file).Errore,
            "Il file è troppo grande per una firma (massimo 1024 KB): ogni mail lo porterebbe con sé.");
}

TEST(VelFirma, ComponiConImmaginiComeParti) {
  // The upper-case type and the line break inside the base64 are deliberate: the part must still
  // come out as image/png with the same bytes as "iVBORw==".
  const std::string firmaHtml = "<b>Anna</b><img src=\"data:image/PNG;base64,iVBO\r\nRw==\"><img src=\"data:image/gif;base64,R0lG\">";
  // The text has CRLF line ends and one more at its end, the block has LF and two blank lines in
  // front. The block has to be found all the same.
  auto r = VelFirma::Componi("Ciao,\r\na presto\r\n\r\n-- \r\nAnna\r\n", "\n\n-- \nAnna", firmaHtml);
  ASSERT_TRUE(r.Fatto);
  // ASSERT, because the lines below index both elements.
  ASSERT_EQ(r.Immagini.size(), 2u);
  EXPECT_EQ(r.Immagini[0].ContentId.rfind("firma1.", 0), 0u);
  EXPECT_EQ(r.Immagini[1].ContentId.rfind("firma2.", 0), 0u);
  for (const auto& i : r.Immagini) {
    // The id is the numbered prefix, 12 characters and the suffix: 7 + 12 + 9 = 28. The numbers
    // follow the order of the images in the signature.
    EXPECT_EQ(i.ContentId.size(), std::string("firma1.").size() + 12 + std::string("@velastro").size());
    EXPECT_TRUE(i.ContentId.ends_with("@velastro"));
  }
  EXPECT_EQ(r.Immagini[0].TipoMedia, "image/png");
  EXPECT_EQ(r.Immagini[0].Byte, *DecodificaBase64("iVBORw=="));
  // The text before the block becomes lines ending in <br>, including the blank line in front of
  // "-- ", which shows that the block's leading line ends are not part of what is replaced. The
  // separator is kept inside the signature's div, and the final line end of the text gives the
  // <br> after it.
  EXPECT_EQ(r.Html,
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><div style=\"font-family: Segoe UI, "
            "Helvetica, Arial, sans-serif; font-size: 14px;\">Ciao,<br>a presto<br><br><div class=\"velastro-firma\">-- "
            "<br><b>Anna</b><img src=\"cid:" + r.Immagini[0].ContentId + "\"><img src=\"cid:" + r.Immagini[1].ContentId +
                "\"></div><br></div></body></html>");
  // The user removed or edited the block: plain text only.
  EXPECT_FALSE(VelFirma::Componi("Ciao\n-- \nAnna R.", "-- \nAnna Rossi", firmaHtml).Fatto);
  // Without any signature HTML, or with a block made only of line ends, there is nothing to put in
  // or to look for, so Fatto stays false.
  EXPECT_FALSE(VelFirma::Componi("Ciao\n-- \nAnna", "-- \nAnna", "  ").Fatto);
  EXPECT_FALSE(VelFirma::Componi("Ciao\n-- \nAnna", "\n\n", firmaHtml).Fatto);
}

TEST(VelFirma, ParagrafiConLivelliDiCitazione) {
  // Each level of quoting opens with exactly this tag. In ">>a\n>b" two are opened, one is closed
  // when the depth falls from 2 to 1, and the last is closed at the end of the text. Runs of
  // spaces alternate plain and non-breaking ones, so that their width survives in HTML: four
  // become " &nbsp; &nbsp;".
  const std::string bq = "<blockquote style=\"margin:0 0 0 .8ex; border-left:2px solid #ccc; padding-left:1ex;\">";
  struct Caso {
    const char* testo;
    std::string atteso;
  } casi[] = {
      {"", ""},
      {"> > parola\nfine", bq + bq + "parola<br></blockquote></blockquote>fine"},
      {">>a\n>b", bq + bq + "a<br></blockquote>b</blockquote>"},
      {"a   b <c> & \"d\"", "a &nbsp; b &lt;c&gt; &amp; &quot;d&quot;"},
      {"x    y", "x &nbsp; &nbsp;y"},
      {"riga\n", "riga<br>"},
  };
  for (const auto& c : casi) {
    // A new string for each case, because Paragrafi hands back its result through it.
    std::string s;
    VelFirma::Paragrafi(s, c.testo);
    EXPECT_EQ(s, c.atteso) << c.testo;
  }
}

TEST(VelFirma, EspressioniFisse) {
  struct Caso {
    const char* testo;
    bool atteso;
  } indirizzi[] = {{"esempio.it", true},     {"www.esempio.it/percorso?x=1", true}, {"HTTPS://Esempio.IT", true},
                   {"http://a.b", true},     {"parola", false},                     {"esempio .it", false},
                   {"ftp://esempio.it", false}};
  // A bare host with a dot or an http/https address is accepted in any case; a single word, a
  // space inside or another scheme is not.
  for (const auto& c : indirizzi) EXPECT_EQ(VelEspressioni::SembraIndirizzo().Trova(c.testo), c.atteso) << c.testo;
  auto lingua = VelEspressioni::Lingua().Gruppi("<!DOCTYPE html>\n<html lang=\"pt-BR\">");
  ASSERT_TRUE(lingua);
  EXPECT_EQ((*lingua)[1], "pt-BR");
  // Only a lang value in double quotes is recognised.
  EXPECT_FALSE(VelEspressioni::Lingua().Trova("<html lang='it'>"));
  // A back-reference ignores case: the closing tag may be written otherwise.
  EXPECT_EQ(*VelEspressioni::Pericolosi().Sostituisci("a<SCRIPT>x</script>b", [](auto&) { return std::string(); }), "ab");
  // Hostile input ends within the time limit instead of hanging.
  std::string lungo = "<script";
  // 200,001 openings and no closing tag, about 1.6 MB, so a search for the closing tag fails from
  // every one of them.
  for (int i = 0; i < 200000; ++i) lungo += " <script";
  // Reaching the time limit must not give the input back as it was: no opening may be left in the
  // result.
  EXPECT_FALSE(VelFirma::Pulisci(lungo).find("<script") != std::string::npos);
}

}  // namespace velfirma_test
