#include "mail/model/WAvvisiMittente.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/base/WUtf16.h"
#include "mail/model/WMimeTesto.h"

namespace {

TEST(WMailControlli, CitaAllegato) {
  struct Caso {
    std::string testo;
    std::optional<std::string> parola;
  } casi[] = {
      // Italian, and where the search stops.
      {"Ciao,\nti mando l'Allegato.\n-- \nAnna", "Allegato"},
      {"Ciao\n-- \nTi mando l'Allegato", std::nullopt},
      {"Ciao\n--\t\nin allegato", std::nullopt},
      {"vedi allegati", "allegati"},
      {"riallegato", std::nullopt},
      {"> ti mando l'allegato\nciao", std::nullopt},
      {"   >> allegato\r\nciao", std::nullopt},
      {"ciao\n----------\nallegato", std::nullopt},
      {"ciao\n---------\nallegato", "allegato"},
      {"ciao\n----------- Messaggio originale\nallegato", std::nullopt},
      {"In allegato il file", "In allegato"},
      {"Ti allego la bozza", "allego"},
      {"ALLEGHIAMO la fattura", "ALLEGHIAMO"},
      {"(allegato)", "allegato"},
      {"2allegato", std::nullopt},  // a letter or a digit before the stem: not the start of a word
      {"allegato2 ok", "allegato"},  // digits do not extend the word
      // English, Spanish, Portuguese, French, German.
      {"Please see the attachment", "attachment"},
      {"I have reattached it", std::nullopt},
      {"Enclosed you will find", "Enclosed"},
      {"Te envío el archivo adjunto.", "adjunto"},
      {"Segue em anexo o relatório", "anexo"},
      {"Voir la pièce jointe", "pièce jointe"},
      {"Ci-joint le document", "Ci-joint"},
      {"Je joins le document", "Je joins"},
      {"siehe Anhang", "Anhang"},
      {"Ich habe die Datei angehängt", "angehängt"},
      // Russian, Bulgarian.
      {"Файл во вложении", "вложении"},
      {"Прилагам документа", "Прилагам"},
      // CJK without word boundaries, Arabic.
      {"資料を添付しました", "添付"},
      {"请查收附件。", "附件"},
      {"الملف مرفق", "مرفق"},
      {"نص بلا كلمة", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : casi) EXPECT_EQ(WMailControlli::CitaAllegato(k.testo), k.parola) << k.testo;
}

TEST(WMailControlli, ConfiniDiParola) {
  const std::u16string riga = u"xallegato allegati 添付";
  EXPECT_FALSE(WMailControlli::InizioParola(riga, 1, u"allegat"));
  EXPECT_TRUE(WMailControlli::InizioParola(riga, 10, u"allegat"));
  EXPECT_TRUE(WMailControlli::InizioParola(riga, 0, u"allegat"));
  EXPECT_TRUE(WMailControlli::InizioParola(u"x添付", 1, u"添付"));
  EXPECT_EQ(WMailControlli::LunghezzaParola(riga, 10, u"allegat"), 8u);
  EXPECT_EQ(WMailControlli::LunghezzaParola(u"添付しました", 0, u"添付"), 2u);
  EXPECT_EQ(WMailControlli::LunghezzaParola(u"allegatoè", 0, u"allegat"), 9u);
}

WMimeHeaders H(const std::string& s) { return WMimeHeaders::Analizza(s); }

TEST(WMailControlli, Autenticazione) {
  struct Caso {
    std::string valore;
    std::optional<std::string> avviso;
  } casi[] = {
      {"mx.esempio.it; dmarc=none; spf=fail", std::nullopt},
      {"mx; spf=fail smtp.mailfrom=x; dkim=pass", std::nullopt},
      {"mx; spf=fail; dkim=fail", "spf=fail · dkim=fail"},
      {"mx; spf=fail; dkim=none", "spf=fail · dkim=none"},
      {"mx; spf=fail", "spf=fail"},
      {"mx; dkim=fail; dkim=pass; spf=fail", std::nullopt},
      {"mx; dkim=pass; dkim=fail; spf=fail", std::nullopt},
      {"mx; dkim=neutral; dkim=fail; spf=fail", std::nullopt},  // only a later "pass" replaces the first
      {"mx; dkim=fail; dkim=neutral; spf=fail", "spf=fail · dkim=fail"},
      {"mx; dmarc=fail; spf=pass", "dmarc=fail"},
      {"mx; DMARC = FAIL (p=reject)", "dmarc=fail"},
      {"mx; dmarc=pass; spf=fail", std::nullopt},
      {"mx; spf=softfail", std::nullopt},
      {"mx; xdmarc=fail", std::nullopt},
      {"mx; spf=pass; spf=fail", std::nullopt},
  };
  for (const auto& k : casi)
    EXPECT_EQ(WMailControlli::Autenticazione(H("Authentication-Results: " + k.valore + "\r\n")), k.avviso) << k.valore;
  EXPECT_EQ(WMailControlli::Autenticazione(H("Authentication-Results: mx; spf=pass\r\n"
                                             "Authentication-Results: mx; dmarc=fail\r\n")),
            std::nullopt);
  EXPECT_EQ(WMailControlli::Autenticazione(H("Subject: x\r\n")), std::nullopt);
  // A long hostile header ends in bounded time with an answer.
  const std::string lungo = "Authentication-Results: " + std::string(200000, '=') + " dmarc=fail\r\n";
  (void)WMailControlli::Autenticazione(H(lungo));
}

TEST(WMailControlli, IndirizzoNelNome) {
  EXPECT_EQ(WMailControlli::IndirizzoNelNome("Banca <servizio@banca.it>", "x@evil.it"),
            std::optional<std::string>("servizio@banca.it"));
  EXPECT_EQ(WMailControlli::IndirizzoNelNome("Mallory MALLORY@evil.it", "mallory@evil.it"), std::nullopt);
  EXPECT_EQ(WMailControlli::IndirizzoNelNome("mallory@evil.it per conto di capo@ditta.com", "mallory@evil.it"),
            std::optional<std::string>("capo@ditta.com"));
  EXPECT_EQ(WMailControlli::IndirizzoNelNome("Anna Rossi", "a@b.it"), std::nullopt);
  EXPECT_EQ(WMailControlli::IndirizzoNelNome("a@b.c", "x@y.it"), std::nullopt);  // one-letter top level
  // A hostile name that makes the pattern backtrack quadratically is cut off by the time limit
  // (without it this takes minutes) and counts as no match.
  EXPECT_EQ(WMailControlli::IndirizzoNelNome(std::string(200000, 'a') + "@" + std::string(200000, 'b'), "x@y.it"),
            std::nullopt);
}

// The two sender checks as ICU's own expressions give them, to hold the hand-written readers to:
// the first "method=result" pairs and the first address-like text other than `indirizzo`.
class TwinIcu {
 public:
  TwinIcu()
      : autenticazione_(Compila(u"\\b(dmarc|spf|dkim)\\s*=\\s*([a-z]+)")),
        indirizzo_(Compila(u"[^\\s<>\"'@]+@[^\\s<>\"'@]+\\.[a-z]{2,}")) {}

  // The warning of an Authentication-Results value, as WMailControlli::Autenticazione decides it.
  std::optional<std::string> Autenticazione(const std::string& valore) const {
    std::optional<std::string> dmarc, spf, dkim;
    const auto u = icu::UnicodeString::fromUTF8(valore);
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(autenticazione_->matcher(u, e));
    while (m->find(e) && U_SUCCESS(e)) {
      std::string metodo, esito;
      m->group(1, e).toUTF8String(metodo);
      m->group(2, e).toUTF8String(esito);
      metodo = detail::Minuscolo(metodo);
      esito = detail::Minuscolo(esito);
      if (metodo == "dmarc" && !dmarc) dmarc = esito;
      if (metodo == "spf" && !spf) spf = esito;
      if (metodo == "dkim" && (!dkim || esito == "pass")) dkim = esito;
    }
    if (!dmarc) {
      if (spf == "fail" && (!dkim || *dkim == "fail" || *dkim == "none"))
        return dkim ? "spf=fail · dkim=" + *dkim : std::string("spf=fail");
      return std::nullopt;
    }
    return *dmarc == "fail" ? std::optional<std::string>("dmarc=fail") : std::nullopt;
  }

  std::optional<std::string> IndirizzoNelNome(const std::string& nome, const std::string& indirizzo) const {
    const auto u = icu::UnicodeString::fromUTF8(nome);
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(indirizzo_->matcher(u, e));
    while (m->find(e) && U_SUCCESS(e)) {
      std::string a;
      m->group(0, e).toUTF8String(a);
      if (!detail::UgualeIgnoraCaso(a, indirizzo)) return a;
    }
    return std::nullopt;
  }

 private:
  static std::unique_ptr<icu::RegexPattern> Compila(const char16_t* schema) {
    UErrorCode e = U_ZERO_ERROR;
    UParseError pe{};
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(schema, UREGEX_CASE_INSENSITIVE, pe, e));
    EXPECT_TRUE(U_SUCCESS(e));
    return p;
  }
  std::unique_ptr<icu::RegexPattern> autenticazione_, indirizzo_;
};

std::string Utf8(UChar32 c) {
  std::string s;
  icu::UnicodeString(c).toUTF8String(s);
  return s;
}

TEST(WMailControlli, ReadersMatchWhatIcuExpressionsMatch) {
  const TwinIcu icu;
  // Word boundaries past combining and format characters, the case of "ſ" and the Kelvin sign,
  // white space of every kind, surrogate pairs, broken UTF-8, dots in every place of a domain.
  const std::string autenticazione[] = {
      "mx; dmarc=fail", "mx;dmarc=fail", "xdmarc=fail", "_dmarc=fail", "1dmarc=fail", "é dmarc=fail",
      "e\xCC\x81" "dmarc=fail", "-\xCC\x81" "dmarc=fail", "x\xE2\x80\x8D" "dmarc=fail", "-\xE2\x80\x8D" "dmarc=fail",
      "x\xC2\xAD" "dmarc=fail", "\xF0\x9D\x90\x80" "dmarc=fail", "\xF0\x9F\x98\x80" "dmarc=fail", "\xFF" "dmarc=fail",
      "DMARC = FAIL", "dmarc\t=\r\n fail", "dmarc\xC2\xA0=\xE3\x80\x80" "fail", "dmarc\x0B=fail",
      "dmarc\xC2\x85=fail", "dmarc=\xE2\x80\xA8" "fail", "mx; \xC5\xBFpf=fail", "mx; spf=fail; d\xE2\x84\xAAim=none",
      "spf=fail dkim=\xC5\xBFoft", "spf=fail dkim=faiL", "spf=fail; dkim=fail\xC5\xBF", "spf==fail", "spf=",
      "spf=fail;dmarc=", "dmarcspf=fail", "spf=fail dkim=pass dkim=fail", "spf = fail dkim = none",
      "dkimdmarc=fail", "dmarc=fa\xC3\xAFl", "dmarc=fail\xC3\xA9", "spf=\xC3\xA9" "fail", "", "=",
  };
  // Both read the value as the header block gives it.
  auto confronta = [&](const std::string& v) {
    const WMimeHeaders h = H("Authentication-Results: " + v + "\r\n");
    return WMailControlli::Autenticazione(h) == icu.Autenticazione(std::string(h.Valore("Authentication-Results").value_or("")));
  };
  for (const auto& v : autenticazione) EXPECT_TRUE(confronta(v)) << v;
  const std::pair<std::string, std::string> indirizzi[] = {
      {"Banca <servizio@banca.it>", "x@evil.it"}, {"a@b.c", "x@y.it"}, {"a@b.cd", "x@y.it"},
      {"a@.cd", "x@y.it"}, {"a@b..cd", "x@y.it"}, {"a@b.cd.e", "x@y.it"}, {"a@b.c.de", "x@y.it"},
      {"a@b.cd.ef1", "x@y.it"}, {"a@b.c1.d", "x@y.it"}, {"a@b@c.de", "x@y.it"}, {"@b.cd x@y.zw", "x@y.it"},
      {"a@b.CD", "x@y.it"}, {"a@b.\xC5\xBF\xE2\x84\xAA", "x@y.it"}, {"a@b.c\xC3\xA9", "x@y.it"},
      {"\"a@b.it\"", "x@y.it"}, {"'a@b.it'", "x@y.it"}, {"a\xC2\xA0" "b@c.it", "x@y.it"},
      {"\xF0\x9F\x98\x80@\xF0\x9F\x98\x80.it", "x@y.it"}, {"\xFF@\xFE.it", "x@y.it"},
      {"x@y.it a@b.it", "x@y.it"}, {"X@Y.IT", "x@y.it"}, {"x@y.it.", "x@y.it"}, {"x@y.itt", "x@y.it"},
      {"a@b.it@c.de", "x@y.it"}, {"a@@b.it", "x@y.it"}, {"a@b.it>c@d.de", "a@b.it"}, {"", "x@y.it"},
      {"a.b@c.d.e.fg.h", "x@y.it"}, {"a@b.c.d", "x@y.it"}, {"a@b.cd..", "x@y.it"},
  };
  for (const auto& [nome, indirizzo] : indirizzi)
    EXPECT_EQ(WMailControlli::IndirizzoNelNome(nome, indirizzo), icu.IndirizzoNelNome(nome, indirizzo)) << nome;

  // Every code point of the first plane in each place where a class decides: before a method (the
  // word boundary), between a method and "=" (white space), in a result (letters), in an
  // address and in its top level. Surrogates stand alone only as the replacement of broken input.
  for (UChar32 c = 1; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string t = Utf8(c);
    for (const std::string& v : {"x" + t + "dmarc=fail", "-" + t + "dmarc=fail", "dmarc" + t + "=fail",
                                 "spf=fail dkim=fai" + t, "spf=fail dkim=" + t + "one"}) {
      if (t == "\r" || t == "\n") continue;  // a header line's end
      ASSERT_TRUE(confronta(v)) << "U+" << std::hex << c;
    }
    for (const std::string& n : {"a" + t + "b@c.de", "ab@c" + t + ".de", "ab@c.d" + t, "ab@c.de" + t + "f"})
      ASSERT_EQ(WMailControlli::IndirizzoNelNome(n, "x@y.it"), icu.IndirizzoNelNome(n, "x@y.it")) << "U+" << std::hex << c;
  }
}

TEST(WMailControlli, NomiEDomini) {
  EXPECT_EQ(WMailControlli::NomeNormale("  \"Rossi,  Anna\"\t'X' "), "rossi, anna x");
  EXPECT_EQ(WMailControlli::NomeNormale("ÀNNA"), "ànna");
  EXPECT_EQ(WMailControlli::Dominio(" Anna@Esempio.IT.. "), "esempio.it");
  EXPECT_EQ(WMailControlli::Dominio("a@b@Sub.Esempio.it"), "sub.esempio.it");
  EXPECT_EQ(WMailControlli::Dominio("esempio.it"), "esempio.it");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(WMailControlli::Parti("esempio.it"), P("esempio", "it"));
  EXPECT_EQ(WMailControlli::Parti("posta.esempio.co.uk"), P("esempio", "co.uk"));
  EXPECT_EQ(WMailControlli::Parti("com.br"), P("com", "br"));  // two parts only: no two-level suffix
  EXPECT_EQ(WMailControlli::Parti("esempio.com.br"), P("esempio", "com.br"));
  EXPECT_EQ(WMailControlli::Parti("x.esempio.com.br"), P("esempio", "com.br"));
  EXPECT_EQ(WMailControlli::Parti("x.esempio.info.it"), P("info", "it"));
  EXPECT_EQ(WMailControlli::Parti("localhost"), P("localhost", ""));
  EXPECT_EQ(WMailControlli::Scheletro("rnicr0-so1t5vv"), "mlcrosoltsw");
  EXPECT_EQ(WMailControlli::Distanza("esempio", "esempioo"), 1u);
  EXPECT_EQ(WMailControlli::Distanza("kitten", "sitting"), 3u);
  EXPECT_EQ(WMailControlli::Distanza("", "abc"), 3u);
  EXPECT_EQ(WMailControlli::Distanza("città", "citta"), 1u);
}

TEST(WMailControlli, DominioImitato) {
  const std::vector<std::string> noti = {"esempio.it", "bill.it", "bank.it", "ditta.co.uk", "fornitoreprincipale.com"};
  struct Caso {
    std::string dominio;
    std::optional<std::string> imitato;
  } casi[] = {
      {"esernpio.it", "esempio.it"},
      {"esernpio.com", std::nullopt},
      {"esempi0.it", "esempio.it"},
      {"esempioo.it", "esempio.it"},
      {"esempiooo.it", std::nullopt},
      {"b1ll.it", "bill.it"},
      {"banc.it", std::nullopt},  // four-letter labels: skeleton only
      {"posta.esempio.it", std::nullopt},
      {"esempio.it", std::nullopt},
      {"dltta.co.uk", "ditta.co.uk"},
      {"ditta.co.it", std::nullopt},
      {"fornitoreprincipa1e.com", "fornitoreprincipale.com"},
      {"fornitorprincipalle.com", "fornitoreprincipale.com"},  // distance 2 on a long label
      {"abc.it", std::nullopt},
  };
  for (const auto& k : casi) EXPECT_EQ(WMailControlli::DominioImitato(k.dominio, noti), k.imitato) << k.dominio;
}

TEST(WMailNoti, Aggiungi) {
  WMailNoti n;
  n.Aggiungi("Anna Rossi", "Anna@Esempio.it");
  n.Aggiungi("anna  ROSSI", "anna.rossi@altro.it");  // the first address stays
  n.Aggiungi("Gino", "gino@quattro.it");            // name too short: address and domain only
  n.Aggiungi("Nome Lungo", "ab");                   // ignored
  n.Aggiungi("Altro Nome", "senza-chiocciola");     // ignored
  n.Aggiungi("x@y.it Z", "z@zeta.it");              // a name holding "@" is not recorded
  EXPECT_EQ(n.IndirizzoDi("anna rossi"), std::optional<std::string>("Anna@Esempio.it"));
  EXPECT_EQ(n.IndirizzoDi("gino"), std::nullopt);
  EXPECT_EQ(n.IndirizzoDi("x@y.it z"), std::nullopt);
  EXPECT_TRUE(n.ConosceIndirizzo("anna@esempio.IT"));
  EXPECT_TRUE(n.ConosceIndirizzo("gino@quattro.it"));
  EXPECT_FALSE(n.ConosceIndirizzo("ab"));
  EXPECT_EQ(n.Domini(), (std::vector<std::string>{"esempio.it", "altro.it", "quattro.it", "zeta.it"}));
}

TEST(WMailControlli, ControllaMittente) {
  WMailNoti noti;
  noti.Aggiungi("Anna Rossi", "anna@esempio.it");
  noti.Aggiungi("Banca", "avvisi@banca.it");
  using S = WMailSospetto;
  struct Caso {
    std::string intestazioni;
    std::vector<WMailAvvisoMittente> avvisi;
  } casi[] = {
      {"From: Anna Rossi <anna@esempio.it>\r\n", {}},
      {"From: \"anna@esempio.it\" <mallory@evil.it>\r\n", {{S::NomeConAltroIndirizzo, "anna@esempio.it"}}},
      {"From: \"Anna Rossi - anna@esempio.it\" <mallory@evil.it>\r\n", {{S::NomeConAltroIndirizzo, "anna@esempio.it"}}},
      {"From: \"Mallory mallory@evil.it\" <mallory@evil.it>\r\n", {}},
      {"From: \"ANNA  rossi\" <anna.rossi@posta.it>\r\n", {{S::NomeDiUnContatto, "anna@esempio.it"}}},
      {"From: Anna Rossi <anna@esernpio.it>\r\n",
       {{S::NomeDiUnContatto, "anna@esempio.it"}, {S::DominioSimile, "esempio.it"}}},
      {"From: avvisi@banca.it\r\nAuthentication-Results: mx; dmarc=fail\r\n", {{S::AutenticazioneFallita, "dmarc=fail"}}},
      {"Authentication-Results: mx; spf=fail\r\nSubject: senza mittente\r\n", {{S::AutenticazioneFallita, "spf=fail"}}},
      {"From: x@posta.banca.it\r\n", {}},
      {"From: x@banka.it\r\n", {{S::DominioSimile, "banca.it"}}},
      // Characters nobody sees (zero width, soft hyphen, word joiner, direction controls) do not
      // hide an address or a contact's name from the checks.
      {"From: \"anna@esempio\u200B.it\" <mallory@evil.it>\r\n", {{S::NomeConAltroIndirizzo, "anna@esempio.it"}}},
      {"From: \"servizio@ban\u00ADca\u2060.it\" <mallory@evil.it>\r\n", {{S::NomeConAltroIndirizzo, "servizio@banca.it"}}},
      {"From: \"Anna\u200C Ro\uFEFFssi\" <anna.rossi@posta.it>\r\n", {{S::NomeDiUnContatto, "anna@esempio.it"}}},
      {"From: \"Ban\u202Eca\" <x@posta.it>\r\n", {{S::NomeDiUnContatto, "avvisi@banca.it"}}},
  };
  for (const auto& k : casi) {
    const WMailMessage m = WMailMessage::Analizza(k.intestazioni + "\r\ncorpo\r\n");
    EXPECT_EQ(WMailControlli::ControllaMittente(m, noti), k.avvisi) << k.intestazioni;
  }
  // Header-only parses have no root part: no authentication check, the rest still runs.
  const WMailMessage h = WMailMessage::AnalizzaIntestazioni("From: x@banka.it\r\nAuthentication-Results: mx; dmarc=fail\r\n\r\n");
  EXPECT_EQ(WMailControlli::ControllaMittente(h, noti), (std::vector<WMailAvvisoMittente>{{S::DominioSimile, "banca.it"}}));
}

}  // namespace

TEST(WMailControlli, RegistrabileDallaListaDeiSuffissi) {
  const std::vector<std::pair<std::string, std::string>> casi{
      {"news.bbc.co.uk", "bbc.co.uk"}, {"co.uk", ""}, {"a.b.esempio.it", "esempio.it"},
      {"x.github.io", "x.github.io"},  {"github.io", ""}, {"com", ""}, {"", ""}};
  for (const auto& [dominio, atteso] : casi) EXPECT_EQ(WMailControlli::Registrabile(dominio), atteso) << dominio;
  // A known address under a public suffix of several labels: a look-alike under that suffix is
  // still caught, and another organisation below the same suffix is not taken for the known one.
  EXPECT_EQ(WMailControlli::DominioImitato("banca-rosssi.co.uk", {"banca-rossi.co.uk"}),
            std::optional<std::string>("banca-rossi.co.uk"));
  EXPECT_EQ(WMailControlli::DominioImitato("posta.banca-rossi.co.uk", {"banca-rossi.co.uk"}), std::nullopt);
}
