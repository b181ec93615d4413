/*
 * Parses whole mail messages written as string literals and checks what WMailMessage makes of
 * them: addresses, subject, ids, text, HTML, inline parts, attachments and errors. Analizza does
 * the full parse, AnalizzaSenzaDati is held against it over a set of messages, and
 * AnalizzaIntestazioni is checked for stopping at the blank line. Damaged input must still give a
 * usable result plus entries in Errori, so the error texts are compared as strictly as the
 * contents.
 */
#include "mail/model/WMailMessage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/mail/model/CorpusMime.h"

namespace {

std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Without a Content-Type the body is plain text. Repeated headers do not behave alike: the first
// From stands and the second is dropped, while the addresses of both To lines are joined in order.
TEST(WMailMessage, SemplicePartSenzaTipo) {
  const auto m = WMailMessage::Analizza(
      "From: Anna <anna@example.org>\n"
      "From: altro@example.org\n"
      "To: a@example.org\n"
      "To: \"B, C\" <b@example.org>\n"
      "Cc: c@example.org, d@example.org\n"
      "Bcc: e@example.org\n"
      "Reply-To: r@example.org\n"
      "Subject:  =?utf-8?Q?caff=C3=A8?= \n"
      "Date: Mon, 05 Jan 2026 09:07:03 +0100\n"
      "Message-ID:   <abc@example.org>  \n"
      "In-Reply-To: senza-parentesi@example.org\n"
      "References: <r1@x>\n <r2@x>\t<r3@x> <non valido> <>\n"
      "\n"
      "corpo\n");
  ASSERT_TRUE(m.Da.has_value());
  EXPECT_EQ(m.Da->ToString(), "Anna <anna@example.org>");
  EXPECT_EQ(m.A, (std::vector<WMailAddress>{{"", "a@example.org"}, {"B, C", "b@example.org"}}));
  EXPECT_EQ(m.Cc.size(), 2u);
  EXPECT_EQ(m.Ccn, (std::vector<WMailAddress>{{"", "e@example.org"}}));
  EXPECT_EQ(m.RispondiA, (std::vector<WMailAddress>{{"", "r@example.org"}}));
  EXPECT_EQ(m.Oggetto, "caff\xC3\xA8");
  ASSERT_TRUE(m.Data.has_value());
  EXPECT_EQ(m.Data->OffsetMinuti, 60);
  EXPECT_EQ(m.MessageId, "abc@example.org");
  EXPECT_EQ(m.InRispostaA, "senza-parentesi@example.org");
  // Ids are taken from angle brackets across folded lines, tabs and spaces; a bracket holding a
  // space and an empty one yield nothing, so five brackets give three ids.
  EXPECT_EQ(m.Riferimenti, (std::vector<std::string>{"r1@x", "r2@x", "r3@x"}));
  EXPECT_EQ(m.Testo, "corpo\n");
  EXPECT_FALSE(m.Html.has_value());
  EXPECT_TRUE(m.Allegati.empty());
  EXPECT_TRUE(m.Errori.empty());
  EXPECT_FALSE(m.SoloGrezzo);
  ASSERT_NE(m.Radice, nullptr);
  EXPECT_EQ(m.TestoPerIndice(), "corpo\n");
}

// The mixed root holds an alternative (plain text beside a related pair of HTML and inline image),
// then a nameless text, a named text, an image marked as attachment, a zip, a forwarded message
// and a calendar. Where two parts share a media type, the file name or the disposition decides
// where each one lands.
const char* kComplesso =
    "From: a@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "testo\r\n"
    "--alt\r\n"
    "Content-Type: multipart/related; boundary=rel\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>caff=E8</p>\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-Disposition: inline\r\n"
    "Content-ID: <img@x>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw==\r\n"
    "--rel--\r\n"
    "--alt--\r\n"
    "--m\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "piede\r\n"
    "--m\r\n"
    "Content-Type: text/plain; name=nota.txt\r\n"
    "\r\n"
    "allegato di testo\r\n"
    "--m\r\n"
    "Content-Type: image/png\r\n"
    "Content-Disposition: attachment\r\n"
    "Content-ID: <img2@x>\r\n"
    "\r\n"
    "png\r\n"
    "--m\r\n"
    "Content-Type: application/zip\r\n"
    "\r\n"
    "zip\r\n"
    "--m\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inoltrato\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "interno\r\n"
    "--m\r\n"
    "Content-Type: text/calendar\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "BEGIN:VCALENDAR\r\n"
    "--m--\r\n";

TEST(WMailMessage, AlberoCompleto) {
  const auto m = WMailMessage::Analizza(kComplesso);
  EXPECT_TRUE(m.Errori.empty());
  // Two nameless text/plain parts are joined with one LF. The line break before a delimiter line
  // belongs to the delimiter, so neither part brings its own; nota.txt is text/plain too, but its
  // name makes it an attachment.
  EXPECT_EQ(m.Testo, "testo\npiede");
  EXPECT_EQ(m.Html, "<p>caff\xC3\xA8</p>");
  EXPECT_EQ(m.TestoPerIndice(), "testo\npiede");
  ASSERT_EQ(m.Incorporati.size(), 1u);
  EXPECT_EQ(m.Incorporati[0].Nome, "immagine.png");
  EXPECT_EQ(m.Incorporati[0].ContentId, "img@x");
  EXPECT_EQ(S(m.Incorporati[0].Dati), "\x89PNG");
  std::vector<std::string> allegati;
  for (const auto& a : m.Allegati) allegati.push_back(a.ToString());
  // Sizes are of the decoded bytes, without the line break before the delimiter. The forwarded
  // message stays one attachment and counts its own headers: 20 + 26 + 2 + 7 = 55 bytes.
  EXPECT_EQ(allegati, (std::vector<std::string>{
                          "nota.txt (text/plain, 17 byte)",
                          "immagine.png (image/png, 3 byte)",
                          "allegato.bin (application/zip, 3 byte)",
                          "messaggio.eml (message/rfc822, 55 byte)",
                          "invito.ics (text/calendar, 15 byte)",
                      }));
  // A Content-ID alone does not make an image inline: the attachment disposition sends this one to
  // Allegati, and the id is kept.
  EXPECT_EQ(m.Allegati[1].ContentId, "img2@x");
}

TEST(WMailMessage, SenzaDatiListsThePartsUndecoded) {
  // Everything but the parts' bytes as the full parse has it, broken encodings included.
  std::vector<std::pair<std::string, std::string>> casi{{"complesso", kComplesso}};
  casi.emplace_back("base64 rotto",
                    "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nciao\n--b\n"
                    "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n!!*\n--b--\n");
  for (const auto& m : corpusmime::Generato()) casi.emplace_back(m.nome, m.byte);
  for (const auto& [nome, byte] : casi) {
    SCOPED_TRACE(nome);
    WMailMessage atteso = WMailMessage::Analizza(byte);
    for (auto* parti : {&atteso.Allegati, &atteso.Incorporati})
      for (auto& a : *parti) a.Dati.clear();
    // Parts that are not decoded cannot report a broken encoding, so the full parse's entries for
    // it are taken out before the lists are compared.
    std::erase_if(atteso.Errori, [](const std::string& e) { return e.starts_with("allegato non decodificabile"); });
    const WMailMessage m = WMailMessage::AnalizzaSenzaDati(WVistaByte::Copia(byte));
    EXPECT_EQ(m.Testo, atteso.Testo);
    EXPECT_EQ(m.Html, atteso.Html);
    EXPECT_EQ(m.Allegati, atteso.Allegati);
    EXPECT_EQ(m.Incorporati, atteso.Incorporati);
    EXPECT_EQ(m.Errori, atteso.Errori);
    EXPECT_EQ(m.Oggetto, atteso.Oggetto);
    EXPECT_EQ(m.SoloGrezzo, atteso.SoloGrezzo);
  }
}

TEST(WMailMessage, SoloHtmlESoloAllegato) {
  const auto h = WMailMessage::Analizza("Content-Type: text/html\n\n<p>a</p><p>b &amp; c</p>");
  EXPECT_FALSE(h.Testo.has_value());
  // With no plain text, the index text is derived from the HTML: the paragraph break becomes an
  // empty line and the entity is decoded. Testo itself stays unset.
  EXPECT_EQ(h.TestoPerIndice(), "a\n\nb & c");
  const auto a = WMailMessage::Analizza(
      "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERg==\n");
  EXPECT_EQ(a.TestoPerIndice(), "");
  ASSERT_EQ(a.Allegati.size(), 1u);
  EXPECT_EQ(a.Allegati[0].Nome, "documento.pdf");
  EXPECT_EQ(S(a.Allegati[0].Dati), "%PDF");
}

TEST(WMailMessage, StrutturaRottaDaIlCorpoGrezzo) {
  // No boundary, and no line of the body looks like a delimiter ("-- " is a signature separator).
  const auto m = WMailMessage::Analizza("Content-Type: multipart/mixed\n\ncaff\xE8\n-- \n-----\nfirma\n");
  EXPECT_EQ(m.Errori, std::vector<std::string>{"multipart senza boundary"});
  // The raw body becomes the text. No charset is given and E8 before a line feed is not valid
  // UTF-8, so the byte is read as Windows-1252, giving C3 A8.
  EXPECT_EQ(m.Testo, "caff\xC3\xA8\n-- \n-----\nfirma\n");
  EXPECT_FALSE(m.SoloGrezzo);
}

// A multipart whose boundary is missing or wrong is split at the body's first delimiter-looking
// line; of several Content-Type headers, the one whose delimiter lines the body holds stands.
TEST(WMailMessage, BoundaryDalCorpoEContentTypeDoppi) {
  const std::string corpo =
      "--b\nContent-Type: text/plain\n\nciao\n--b\nContent-Type: application/pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERg==\n--b--\n";
  struct Caso {
    std::string messaggio;
    std::optional<std::string> testo;
    size_t allegati;
    std::vector<std::string> errori;
  } casi[] = {
      {"Content-Type: multipart/mixed\n\n--x\n\ncaff\xE8\n--x--\n", "caff\xC3\xA8", 0,
       {"multipart senza boundary", "boundary ricavato dal corpo: \"x\""}},
      {"Content-Type: multipart/mixed; boundary=y\n\n" + corpo, "ciao", 1,
       {"boundary \"y\" mai trovato nel corpo", "boundary ricavato dal corpo: \"b\""}},
      {"Content-Type: text/plain\nContent-Type: multipart/mixed; boundary=b\n\n" + corpo, "ciao", 1,
       {"più intestazioni Content-Type: vale quella che corrisponde al corpo"}},
      {"Content-Type: multipart/mixed; boundary=b\nContent-Type: text/plain\n\n" + corpo, "ciao", 1, {}},
      {"Content-Type: text/plain\nContent-Type: text/html\n\n<b>x</b>\n", "<b>x</b>\n", 0, {}},
  };
  // In the fourth case the first Content-Type already fits the body, so nothing is reported. In
  // the fifth neither type is multipart and the first, text/plain, stands silently, which leaves
  // the HTML tags in the text.
  for (const auto& c : casi) {
    SCOPED_TRACE(c.messaggio);
    const auto m = WMailMessage::Analizza(c.messaggio);
    EXPECT_EQ(m.Testo, c.testo);
    ASSERT_EQ(m.Allegati.size(), c.allegati);
    if (c.allegati) {
      EXPECT_EQ(S(m.Allegati[0].Dati), "%PDF");
    }
    EXPECT_EQ(m.Errori, c.errori);
  }
}

TEST(WMailMessage, AnalizzaIntestazioni) {
  const auto m = WMailMessage::AnalizzaIntestazioni(
      "From: a@example.org\nriga rotta\nSubject: s\nMessage-ID: id-nudo\n\ncorpo\nSubject: no\n");
  // The line without a colon is reported and skipped, and the headers after it are still read. The
  // second Subject comes after the blank line and has no effect.
  EXPECT_EQ(m.Errori, std::vector<std::string>{"riga di intestazione senza ':' -> riga rotta"});
  EXPECT_EQ(m.Oggetto, "s");
  EXPECT_EQ(m.MessageId, "id-nudo");
  EXPECT_EQ(m.Da->Indirizzo, "a@example.org");
  // No tree is built for headers alone, so code that takes a message from here must not
  // dereference Radice.
  EXPECT_EQ(m.Radice, nullptr);
  EXPECT_FALSE(m.Testo.has_value());
}

// Empty brackets and a value of spaces leave the id unset, so callers need not tell an empty id
// from a missing one.
TEST(WMailMessage, IdentificatoriVuoti) {
  const auto m = WMailMessage::AnalizzaIntestazioni("Message-ID: <>\nIn-Reply-To:   \n\n");
  EXPECT_FALSE(m.MessageId.has_value());
  EXPECT_FALSE(m.InRispostaA.has_value());
}

// Names for parts that carry none are chosen by media type: image/jpg shares the name of
// image/jpeg, and application/zip, with no name of its own, gets the general allegato.bin.
TEST(WMailMessage, NomiPredefiniti) {
  const struct {
    const char* tipo;
    const char* nome;
  } casi[] = {{"text/plain", "testo.txt"},       {"text/html", "pagina.html"},     {"text/calendar", "invito.ics"},
              {"application/pdf", "documento.pdf"}, {"image/jpeg", "immagine.jpg"}, {"image/jpg", "immagine.jpg"},
              {"image/png", "immagine.png"},     {"image/gif", "immagine.gif"},    {"message/rfc822", "messaggio.eml"},
              {"application/zip", "allegato.bin"}};
  for (const auto& c : casi) EXPECT_STREQ(WMailMessage::NomePredefinito(c.tipo), c.nome);
}

}  // namespace
