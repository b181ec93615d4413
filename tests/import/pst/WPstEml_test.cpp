/*
 * Checks how Outlook messages become EML text and how contact items become contact records. Single
 * rules are tried on messages built in memory by ConProprieta, with no file behind them. Whole
 * conversions go through Letto, which writes a store, opens it with the reader and loads its
 * messages; the EML is then parsed back with WMailMessage, so expectations are stated on the
 * parsed result. Several inputs carry line breaks in names, addresses and types, to check that
 * they do not start a header line of their own.
 */
#include "import/pst/WPstEml.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mail/model/WMailMessage.h"
#include "tests/import/pst/PstFixture.h"
#include "tests/support/VelTest.h"

namespace wpsteml_test {

using pstscrittore::Byte;
using pstscrittore::Prop;
using pstscrittore::TestoUnicode;

// The second member of each WPstVoce stays 0 here, so the rules tested this way must work from the
// value alone. A repeated id keeps the last value given.
WPstMessaggio ConProprieta(std::vector<std::pair<uint16_t, WPstValore>> p) {
  WPstMessaggio m;
  for (auto& [id, v] : p) m.Proprieta[id] = WPstVoce{v, 0};
  return m;
}

TEST(WPstEml, PostaOggettoENomi) {
  // An empty class counts as mail and letter case is ignored. "IPM.Notes" is mail while
  // "IPM.StickyNote" is not, so a new excluded class must not be matched too loosely.
  const std::pair<const char*, bool> classi[] = {
      {"", true},          {"IPM", true},          {"ipm.note.smime", true}, {"IPM.Schedule.Meeting.Request", true},
      {"REPORT.IPM.Note.NDR", true}, {"IPM.Post", true}, {"IPM.Appointment", false}, {"IPM.Contact", false},
      {"IPM.Notes", true},  {"IPM.StickyNote", false},
  };
  for (const auto& [classe, posta] : classi) {
    EXPECT_EQ(WPstEml::EPosta(ConProprieta({{0x001A, WPstValore{std::string(classe)}}})), posta) << classe;
  }
  // A leading \x01 and the one character after it are a prefix marker and are removed together.
  // The last case has è there, two bytes in UTF-8, so the cut must be by character; a lone \x01
  // has nothing after it and stays.
  const std::pair<std::string, std::string> oggetti[] = {
      {"\x01\x05Riunione", "Riunione"}, {"\x01", "\x01"}, {"Riunione", "Riunione"}, {"\x01\xC3\xA8x", "x"}};
  for (const auto& [dentro, fuori] : oggetti) EXPECT_EQ(WPstEml::Oggetto(ConProprieta({{0x0037, WPstValore{dentro}}})), fuori);
  // Outer blanks are trimmed, while the slash, the tab and the final \x01 each become an
  // underscore.
  EXPECT_EQ(WPstEml::NomeFile(" a/b\tc\x01 "), "a_b_c_");
  EXPECT_EQ(WPstEml::NomeFile(std::string(100, 'x')), std::string(80, 'x'));
  // Only the last extension counts, in either case: "d.tar.gz" is looked up as gz, which has no
  // entry, and gets the generic type.
  const std::pair<const char*, const char*> tipi[] = {
      {"a.TXT", "text/plain"}, {"b.jpeg", "image/jpeg"}, {"c.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"senza", "application/octet-stream"}, {"d.tar.gz", "application/octet-stream"}, {"e.eml", "message/rfc822"}};
  for (const auto& [n, t] : tipi) EXPECT_EQ(WPstEml::TipoDaNome(n), t) << n;
  // The two properties are mapped into one status value, not simply ORed: 3 | 2 would give 3, not
  // 0x101.
  EXPECT_EQ(WPstEml::Stato(ConProprieta({{0x0E07, WPstValore{int32_t(3)}}, {0x1090, WPstValore{int32_t(2)}}})), 0x101);
}

TEST(WPstEml, IndirizzoNelTestoSenzaEspressioniRegolari) {
  // The domain needs an inner dot, so "a@b" yields nothing, and a final dot is left out. A failed
  // @ does not end the search: "x@ " is passed over and the later address is found, with its
  // non-ASCII domain bytes kept.
  const std::pair<std::string, std::string> casi[] = {
      {"Mario Rossi (mario.rossi@example.org)", "mario.rossi@example.org"},
      {"/o=ExchangeLabs/ou=Exchange/cn=Recipients", ""},
      {"a@b", ""},
      {"x@y.z.w. dopo", "x@y.z.w"},
      {"@@ a.b@c-d.it.", "a.b@c-d.it"},
      {"prima x@ poi y+z@d\xC3\xA8.com", "y+z@d\xC3\xA8.com"},
  };
  for (const auto& [t, atteso] : casi) EXPECT_EQ(WPstEml::IndirizzoIn(t), atteso) << t;
  // A long hostile name is scanned in linear time.
  std::string ostile;
  // Every @ here is followed by "a." and another @, or by the end, so each candidate fails after a
  // short look and the scan has to go on through 600,000 bytes.
  for (int i = 0; i < 200000; ++i) ostile += "a.@";
  EXPECT_EQ(WPstEml::IndirizzoIn(ostile), "");
  // The opposite case: a single match of 1,000,003 bytes, returned whole with no length limit.
  EXPECT_EQ(WPstEml::IndirizzoIn(std::string(500000, 'a') + "@" + std::string(500000, 'b') + ".c"),
            std::string(500000, 'a') + "@" + std::string(500000, 'b') + ".c");
}

// Round trip through a real file: a store with one user folder "Posta" is written, reopened and
// its messages loaded into M in order. Members are destroyed in reverse, so M goes first, then the
// reader, and the directory holding the open file last; keep the declarations in this order.
struct Letto {
  veltest::CartellaTemporanea Dir;
  std::unique_ptr<WPstReader> R;
  std::vector<std::unique_ptr<WPstMessaggio>> M;
  explicit Letto(const std::vector<pstscrittore::Messaggio>& messaggi, pstscrittore::Opzioni o = {}) {
    pstscrittore::Cartella c("Posta");
    c.Messaggi = messaggi;
    pstscrittore::Salva(Dir / "e.pst", pstscrittore::Scrivi({c}, o));
    R = std::make_unique<WPstReader>(std::make_unique<WPstFile>(Dir / "e.pst"));
    auto radice = R->Cartelle();
    // The store has other folders besides the user's, so the one written above is picked by name.
    for (const WPstCartella* f : radice->Tutte())
      if (f->Nome == "Posta")
        for (uint32_t id : R->Messaggi(*f)) M.push_back(R->Messaggio(id));
  }
};

TEST(WPstEml, ConversioneConDestinatariAllegatiEIncorporati) {
  pstscrittore::Messaggio m = pstfixture::Msg("Ciao\r\nBcc: nascosto@example.org", "Mario\r\nX-Iniettato: si");
  m.MittenteIndirizzo = "mario@example.org\r\nX-Iniettato: si";
  // Ezio has type 0, which is none of To, Cc and Bcc; he is expected among the To recipients
  // below.
  m.Destinatari = {{"Anna", "anna@example.org", 1}, {"Carlo", "carlo@example.org", 2}, {"Dora", "dora@example.org", 3},
                   {"Ezio", "ezio@example.org", 0}};
  m.Extra = {TestoUnicode(0x1035, " <abc@example.org> "), TestoUnicode(0x1013, "<p>Vedi <img src=\"CID:Logo1\"></p>")};
  pstscrittore::Allegato logo("logo.png", Byte{0x89, 'P', 'N', 'G'});
  pstscrittore::Allegato altro("altro\r\nX-Iniettato: si.bin", Byte{1, 2});
  m.Allegati = {logo, altro};
  auto e = std::make_shared<pstscrittore::Messaggio>(pstfixture::Msg("Re: a/b\tc", "Luca"));
  m.Allegati.push_back({"x", {}, e});
  pstscrittore::Messaggio conCid = m;
  Letto l({m});
  ASSERT_EQ(l.M.size(), 1u);
  // From here the loaded message is changed in memory, which is how properties the writer does not
  // store get in.
  WPstMessaggio& msg = *l.M[0];
  // Content-IDs of the stored attachments (the writer keeps none): the first is referenced by the HTML.
  msg.Allegati[0].Proprieta[0x3712] = WPstVoce{WPstValore{std::string("<logo1>")}, 0x001F};
  // No cid: link in the HTML names "assente", so this attachment must stay an ordinary one and
  // lose its Content-ID.
  msg.Allegati[1].Proprieta[0x3712] = WPstVoce{WPstValore{std::string("assente")}, 0x001F};
  msg.Allegati[1].Proprieta[0x370E] = WPstVoce{WPstValore{std::string("text/plain\r\nX-Iniettato: si")}, 0x001F};
  const std::string eml = WPstEml::Eml(msg);
  // The + 2 keeps the line end of the last header, so testa is made of complete lines.
  const std::string testa = eml.substr(0, eml.find("\r\n\r\n") + 2);
  // The search includes the preceding CRLF because only text at the start of a line would be a
  // header; the same words inside a value are allowed.
  EXPECT_EQ(testa.find("\r\nX-Iniettato:"), std::string::npos) << testa;
  EXPECT_EQ(testa.find("\r\nBcc: nascosto"), std::string::npos) << testa;
  const WMailMessage p = WMailMessage::Analizza(eml);
  // The subject comes back with its line break intact, so it has to travel encoded, whereas the
  // sender's address simply loses the CR and LF.
  EXPECT_EQ(p.Oggetto, "Ciao\r\nBcc: nascosto@example.org");
  ASSERT_TRUE(p.Da);
  EXPECT_EQ(p.Da->Indirizzo, "mario@example.orgX-Iniettato: si");
  ASSERT_EQ(p.A.size(), 2u);
  EXPECT_EQ(p.A[0].Indirizzo, "anna@example.org");
  EXPECT_EQ(p.A[1].Indirizzo, "ezio@example.org");
  ASSERT_EQ(p.Cc.size(), 1u);
  EXPECT_EQ(p.Cc[0].Indirizzo, "carlo@example.org");
  ASSERT_EQ(p.Ccn.size(), 1u);
  EXPECT_EQ(p.Ccn[0].Indirizzo, "dora@example.org");
  EXPECT_EQ(p.MessageId, "abc@example.org");
  ASSERT_TRUE(p.Data);
  EXPECT_EQ(p.Data->UtcTicks(), WTempo::Ticks({2022, 6, 18, 4, 26, 40, 0}));
  ASSERT_TRUE(p.Html);
  // "<logo1>" matches "CID:Logo1" once the angle brackets and letter case are disregarded, which
  // makes the logo an inline part.
  ASSERT_EQ(p.Incorporati.size(), 1u);
  EXPECT_EQ(p.Incorporati[0].ContentId, "logo1");
  EXPECT_EQ(p.Incorporati[0].TipoMedia, "image/png");
  ASSERT_EQ(p.Allegati.size(), 2u);
  EXPECT_EQ(eml.find("\r\nX-Iniettato:"), std::string::npos) << eml;
  // CR and LF become one underscore each, and the colon is kept.
  EXPECT_EQ(p.Allegati[0].Nome, "altro__X-Iniettato: si.bin");
  EXPECT_FALSE(p.Allegati[0].ContentId);
  EXPECT_EQ(p.Allegati[0].TipoMedia, "application/octet-stream");
  // An embedded message is named after its own subject, made fit for a file name, and not after
  // the attachment name "x".
  EXPECT_EQ(p.Allegati[1].Nome, "Re: a_b_c.eml");
  EXPECT_EQ(p.Allegati[1].TipoMedia, "message/rfc822");
  const WMailMessage interno = WMailMessage::Analizza(std::string(p.Allegati[1].Dati.begin(), p.Allegati[1].Dati.end()));
  // Only the file name was altered; the slash and the tab are still in the inner subject.
  EXPECT_EQ(interno.Oggetto, "Re: a/b\tc");
}

TEST(WPstEml, IntestazioniOriginaliDa21Caratteri) {
  const std::string composto =
      "From: a@b.c\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\ncorpo\r\n";
  // The stored Content-Type and the line without a colon must both go, each with its folded
  // continuation. What remains gets CRLF line ends, and only the MIME headers are taken from the
  // composed message, since they describe the body actually written.
  const std::string stored =
      "Received: from a\n\tby b\nFrom: Vero <vero@example.org>\r\nContent-Type: text/html\n continua\nsenza due punti\n"
      " appesa\nSubject: Originale\n\n";
  EXPECT_EQ(WPstEml::ConIntestazioniOriginali(stored, composto),
            "Received: from a\r\n\tby b\r\nFrom: Vero <vero@example.org>\r\nSubject: Originale\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain;\r\n charset=utf-8\r\n\r\ncorpo\r\n");
  // Without a blank line there is no header block to replace, so the composed text is returned as
  // it is.
  EXPECT_EQ(WPstEml::ConIntestazioniOriginali(stored, "senza riga vuota"), "senza riga vuota");

  // With their line ends the two blocks are 20 and 22 bytes long, on either side of the limit of
  // 21.
  for (const std::string& h : {std::string("From: x@example.or\r\n"), std::string("From: xy@example.org\r\n")}) {
    pstscrittore::Messaggio m = pstfixture::Msg("Oggetto composto", "Mario");
    m.Extra = {TestoUnicode(0x007D, h)};
    Letto l({m});
    const std::string eml = WPstEml::Eml(*l.M[0]);
    const bool innestate = h.size() >= 21;
    EXPECT_EQ(eml.rfind(h, 0) == 0, innestate) << eml;
    // The longer block has no Subject, and the composed one is not added to it: accepted original
    // headers replace the composed ones instead of being merged.
    EXPECT_EQ(eml.find("Subject: Oggetto composto") != std::string::npos, !innestate);
  }
}

TEST(WPstEml, HtmlBinarioSecondoLaCodePage) {
  const Byte html{'<', 'p', '>', 0xC3, 0xA8, '<', '/', 'p', '>', 0, 0};
  // C3 A8 is è in UTF-8 but two characters in code page 1252, which become four UTF-8 bytes. Code
  // page 0 reads these bytes as UTF-8, and the two closing zero bytes are dropped in every case.
  const std::pair<int32_t, std::string> casi[] = {{65001, "<p>\xC3\xA8</p>"}, {1252, "<p>\xC3\x83\xC2\xA8</p>"}, {0, "<p>\xC3\xA8</p>"}};
  for (const auto& [cp, atteso] : casi) {
    WPstMessaggio m = ConProprieta({{0x1013, WPstValore{html}}, {0x3FDE, WPstValore{cp}}});
    EXPECT_EQ(WPstEml::Html(m), atteso) << cp;
  }
  EXPECT_FALSE(WPstEml::Html(ConProprieta({{0x1013, WPstValore{Byte{}}}})));
  // Without HTML and with a plain body the text part stands alone; without any date the composer's
  // own time is used.
  WPstMessaggio solo = ConProprieta({{0x1000, WPstValore{std::string("testo")}}, {0x0037, WPstValore{std::string("s")}}});
  const auto prima = WDataOraOffset::AdessoUtc().UtcTicks();
  const WMailMessage p = WMailMessage::Analizza(WPstEml::Eml(solo));
  ASSERT_TRUE(p.Testo);
  EXPECT_EQ(p.Testo->rfind("testo", 0), 0u);
  EXPECT_FALSE(p.Html);
  ASSERT_TRUE(p.Data);
  // A mail date holds whole seconds, so it may lie up to one second before the time taken above.
  EXPECT_GE(p.Data->UtcTicks() + TicksPerSecondo, prima);
}

TEST(WPstEml, ContattoConIndirizzoNelNome) {
  pstscrittore::Opzioni o;
  const char* guid = "00062004-0000-0000-C000-000000000046";
  // The position in this list gives the property id: the first name becomes 0x8000, the last
  // 0x8005. The values in Extra below rely on that order.
  o.Nomi = {{guid, 0x8083}, {guid, 0x8080}, {guid, 0x8084}, {guid, 0x8093}, {guid, 0x8090}, {guid, 0x80A3}};
  pstscrittore::Messaggio c;
  c.Classe = "IPM.Contact";
  c.Oggetto = "Rossi";
  c.Corpo = "nota";
  c.Extra = {TestoUnicode(0x8000, "/o=ExchangeLabs/ou=Exchange/cn=Recipients/cn=mario"),
             TestoUnicode(0x8001, "Mario Rossi (Mario.Rossi@example.org)"),
             TestoUnicode(0x8002, "Mario"),
             TestoUnicode(0x8003, "/o=ExchangeLabs/cn=senza"),
             TestoUnicode(0x8004, "Nessun indirizzo"),
             TestoUnicode(0x8005, " mario.rossi@EXAMPLE.org "),
             TestoUnicode(0x3A06, "Mario"),
             TestoUnicode(0x3A11, "Rossi"),
             TestoUnicode(0x3A1C, "333 1234567"),
             TestoUnicode(0x3A08, "06 1234"),
             TestoUnicode(0x3A09, "333 1234567"),
             TestoUnicode(0x3A16, "ACME"),
             TestoUnicode(0x3A4F, "Super")};
  Letto l({c}, o);
  ASSERT_EQ(l.M.size(), 1u);
  EXPECT_FALSE(WPstEml::EPosta(*l.M[0]));
  const WPstContatto k = WPstEml::Contatto(*l.R, *l.M[0]);
  // The first e-mail value is a directory path, so the address comes from the display name; the
  // second entry has none, and the third repeats the first in other letter case and is dropped.
  // The repeated phone number is dropped too, and the name joins 0x3A06 and 0x3A11 rather than
  // using the subject.
  EXPECT_EQ(k, (WPstContatto{"Mario Rossi", {"Mario.Rossi@example.org"}, {"333 1234567", "06 1234"}, "ACME", "Super", "nota"}));
}

}  // namespace wpsteml_test
