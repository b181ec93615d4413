// The vCard reader: the reading rules as a table, hand-written vCard 2.1 and 4.0 cards, and cards
// written by python3-vobject compared with the values they were built from.
#include "groupware/rubriche/WVCard.h"

#include <gtest/gtest.h>

#include "foundation/base/WUtf16.h"
#include "foundation/schema/VelJson.h"
#include "tests/support/VelTest.h"

namespace wvcard_test {

using Lista = std::vector<std::string>;

// The one card of a text (the test fails when there is not exactly one).
WVCard Una(std::string_view testo) {
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. Execution
  // goes on after a failure, hence the guard against an empty list below.
  auto carte = WVCard::Analizza(testo);
  EXPECT_EQ(carte.size(), 1u) << testo;
  return carte.empty() ? WVCard{} : carte[0];
}

TEST(WVCard, DueCarteCrLfENotaPiegata) {
  auto carte = WVCard::Analizza(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Primo\r\nNOTE:una nota lun\r\n ga e piegata\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nFN:Secondo\r\nEND:VCARD\r\n");
  ASSERT_EQ(carte.size(), 2u);
  EXPECT_EQ(carte[0].NomeCompleto, "Primo");
  // Unfolding removes the line break and exactly one blank: "lun" and " ga" become "lunga" with no
  // gap.
  EXPECT_EQ(carte[0].Note, "una nota lunga e piegata");
  EXPECT_EQ(carte[1].NomeCompleto, "Secondo");
  // The second card starts from nothing; the first card's note must not carry over.
  EXPECT_EQ(carte[1].Note, "");
}

TEST(WVCard, NomeDaMostrare) {
  struct Caso {
    const char* righe;
    const char* atteso;
  };
  // The order of choice is a non-empty FN, then given name and family name from N, then the parts
  // of ORG, then nothing. Empty parts leave no double blanks: ";Alfa;;Beta;" gives "Alfa Beta". An
  // escaped semicolon does not split a field, so "Rossi \; Bianchi" stays one family name, trimmed
  // at its ends.
  const Caso casi[] = {
      {"FN:Mario Rossi\nN:Rossi;Mario;;;", "Mario Rossi"},
      {"FN:\nN:X;Y;;;", "Y X"},
      {"N:X;;;;", "X"},
      {"N:;Y", "Y"},
      {"FN:\nN:;;;;\nORG:Alfa;Beta", "Alfa Beta"},
      {"ORG:;Alfa;;Beta;", "Alfa Beta"},
      {"N:  Rossi \\; Bianchi ; Mario ", "Mario Rossi ; Bianchi"},
      {"VERSION:4.0", ""},
  };
  for (const auto& c : casi) {
    auto carta = Una(std::string("BEGIN:VCARD\n") + c.righe + "\nEND:VCARD\n");
    EXPECT_EQ(carta.NomeDaMostrare(), c.atteso) << c.righe;
  }
}

TEST(WVCard, IndirizziPerPreferenza) {
  struct Caso {
    const char* righe;
    Lista attesi;
  };
  // Lower preferences come first, and TYPE=PREF or a bare PREF ranks ahead of PREF=2. In the first
  // case that gives due, tre, uno. A number too large to hold does not rank behind 100: with
  // 99999999999, 100 and 101 the card order a, b, c is kept. With PREF=1;PREF=50 the 50 counts, so
  // that address ties with c and stays ahead of it only by position.
  const Caso casi[] = {
      {"EMAIL;TYPE=INTERNET:uno@x.example\nEMAIL;TYPE=INTERNET,PREF:due@x.example\nEMAIL;PREF=2:tre@x.example",
       {"due@x.example", "tre@x.example", "uno@x.example"}},
      {"EMAIL:mailto:ANNA@X.EXAMPLE\nEMAIL:anna@x.example", {"ANNA@X.EXAMPLE"}},
      {"EMAIL:MailTo:a@x.example\nEMAIL:mailto:\nEMAIL:   \nEMAIL:", {"a@x.example"}},
      {"item1.EMAIL;type=pref:b@x.example\nitem2.email:a@x.example", {"b@x.example", "a@x.example"}},
      // A bare PREF (vCard 2.1), a PREF= with blanks and a sign, and one that is not a number.
      {"EMAIL;INTERNET:a@x.example\nEMAIL;INTERNET;PREF:b@x.example", {"b@x.example", "a@x.example"}},
      {"EMAIL;PREF= +5 :a@x.example\nEMAIL;PREF=-1:b@x.example\nEMAIL;PREF=x:c@x.example",
       {"b@x.example", "a@x.example", "c@x.example"}},
      {"EMAIL;PREF=99999999999:a@x.example\nEMAIL;PREF=100:b@x.example\nEMAIL;PREF=101:c@x.example",
       {"a@x.example", "b@x.example", "c@x.example"}},
      // Later parameters win; equal preferences keep card order.
      {"EMAIL;PREF=1;PREF=50:a@x.example\nEMAIL;PREF=50;TYPE=home,pref:b@x.example\nEMAIL;PREF=50:c@x.example",
       {"b@x.example", "a@x.example", "c@x.example"}},
      // Repeats are found ignoring case beyond ASCII.
      {"EMAIL:zoë@x.example\nEMAIL:ZOË@X.EXAMPLE\nEMAIL:  spazio@x.example  ", {"zoë@x.example", "spazio@x.example"}},
      {"EMAIL;X-LABEL=\"a:b\";PREF=1:dopo@x.example\nEMAIL:prima@x.example", {"dopo@x.example", "prima@x.example"}},
      {"EMAIL:con\\,virgola@x.example", {"con,virgola@x.example"}},
  };
  for (const auto& c : casi) {
    auto carta = Una(std::string("BEGIN:VCARD\n") + c.righe + "\nEND:VCARD\n");
    // The expected lists also show the cleaning: "mailto:" is removed in any case, blanks around
    // an address are trimmed, empty addresses vanish, and a repeat gives way to the one ranked
    // before it.
    EXPECT_EQ(carta.Email, c.attesi) << c.righe;
  }
}

TEST(WVCard, ProprietaLette) {
  // Names match in any case, lines without a colon are skipped, and the last FN replaces the
  // earlier one. The closing line shows that END ends the card whatever its value.
  auto c = Una(
      "BEGIN:VCARD\n"
      "TEL:tel:+39 02 1234\nTEL:\nTEL: 333 \nTEL:tel:\nTeL;type=cell:555\n"
      "NOTE:riga\\nseconda\\Nterza\\, con virgola \\\\ e barra\\\n"
      "NICKNAME:Bepi,Beppe\n"
      "UID:\n"
      "FN:primo\nFN:ultimo vince\n"
      "X-ALTRO:ignorato\nADR:;;Via Roma 1;Milano;;;IT\nsenza due punti\n"
      "END:qualsiasi\n");
  // The "tel:" prefix goes and empty numbers are dropped, but the blanks around 333 stay, unlike
  // those around an e-mail address.
  EXPECT_EQ(c.Telefoni, (Lista{"+39 02 1234", " 333 ", "555"}));
  // Both \n and \N become a line break. The lone backslash at the end has nothing to escape and is
  // kept as it stands.
  EXPECT_EQ(c.Note, "riga\nseconda\nterza, con virgola \\ e barra\\");
  // The comma does not split nicknames; the value stays one string.
  EXPECT_EQ(c.Soprannome, "Bepi,Beppe");
  // A UID line with no value gives a UID that is set but empty, while a card without the line has
  // none at all.
  EXPECT_EQ(c.Uid, std::optional<std::string>(""));
  EXPECT_EQ(c.NomeCompleto, "ultimo vince");
  EXPECT_EQ(Una("BEGIN:VCARD\nFN:x\nEND:VCARD").Uid, std::nullopt);
}

TEST(WVCard, InizioEFineDelleCarte) {
  struct Caso {
    const char* testo;
    Lista nomi;
  };
  // BEGIN and END match in any case, with blanks around the value and with a group prefix.
  // Properties outside a card are ignored. A card without its END is not returned, so a truncated
  // text loses its last card but keeps those before it.
  const Caso casi[] = {
      {"BEGIN:vcard\nFN:a\nEND:VCARD\n", {"a"}},
      {"BEGIN: VCard \nFN:a\nEND:\n", {"a"}},
      {"FN:prima\nBEGIN:VCARD\nFN:a\nEND:VCARD\nFN:dopo\nEND:VCARD\n", {"a"}},
      {"BEGIN:VCARD\nFN:senza fine\n", {}},
      {"BEGIN:VCARD\nFN:a\nEND:VCARD\nBEGIN:VCARD\nFN:troncata", {"a"}},
      // A BEGIN inside an open card drops it; another BEGIN is ignored.
      {"BEGIN:VCARD\nFN:persa\nBEGIN:VCARD\nFN:b\nEND:VCARD\n", {"b"}},
      {"BEGIN:VCARD\nFN:c\nBEGIN:VCALENDAR\nEND:VCARD\n", {"c"}},
      {"BEGIN:VCALENDAR\nFN:no\nEND:VCALENDAR\n", {}},
      {"grp.BEGIN:VCARD\nFN:g\ngrp.END:VCARD\n", {"g"}},
      {"\n\n\r\nBEGIN:VCARD\r\n\r\nFN:vuote\r\n\r\nEND:VCARD\r\n\r\n", {"vuote"}},
      {"", {}},
  };
  for (const auto& c : casi) {
    Lista nomi;
    for (const auto& carta : WVCard::Analizza(c.testo)) nomi.push_back(carta.NomeCompleto);
    EXPECT_EQ(nomi, c.nomi) << c.testo;
  }
}

TEST(WVCard, RigheEDuePunti) {
  // A carriage return is removed only just before a newline, so the one inside "D:\r2" stays. The
  // empty line breaks the folding: " E:3" after it does not join D but starts a line of its own,
  // without its blank.
  EXPECT_EQ(WVCard::Righe("A:1\r\n B\n\tC\r\nD:\r2\n\n E:3"), (Lista{"A:1BC", "D:\r2", "E:3"}));
  // A continuation with nothing before it becomes a line and is not lost.
  EXPECT_EQ(WVCard::Righe(" solo continuazione\n"), (Lista{"solo continuazione"}));
  // The colon inside the quotes is passed over; the one found is at index 13, after the 13
  // characters of EMAIL;X="a:b". A quote that never closes hides every colon after it, hence -1
  // for the next value.
  EXPECT_EQ(WVCard::IndiceDuePunti("EMAIL;X=\"a:b\":c:d"), 13);
  EXPECT_EQ(WVCard::IndiceDuePunti("X;\"a:b"), -1);
  EXPECT_EQ(WVCard::IndiceDuePunti("senza"), -1);
  // Even an empty value has one field, so a caller may read the first without checking.
  EXPECT_EQ(WVCard::Campi(""), (Lista{""}));
  // Fields are unescaped and trimmed, and the trailing semicolon opens one more, empty, field.
  EXPECT_EQ(WVCard::Campi("a\\;b; c ;"), (Lista{"a;b", "c", ""}));
  EXPECT_EQ(WVCard::Campi("fine\\"), (Lista{"fine\\"}));
  EXPECT_EQ(WVCard::Testo("a\\"), "a\\");
}

// vCard 2.1 as address book programs export it: quoted-printable values in several charsets, soft
// line breaks, bare parameters, an inline photo with indented and with unindented base64 lines.
TEST(WVCard, Versione21) {
  auto carte = WVCard::Analizza(
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Bront=EB;Zo=EB;;;\r\n"
      "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Zo=C3=AB Bront=C3=AB\r\n"
      "ORG;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Societ=C3=A0 Alfa;Uff=\r\n"
      "icio Vendite\r\n"
      "NOTE;QUOTED-PRINTABLE:Prima riga=0D=0ASeconda riga, con un a capo morbido=\r\n"
      " e uno spazio=3D fine\r\n"
      "TEL;WORK;VOICE:+39 02 555 0101\r\n"
      "TEL;CELL:+39 333 000 1111\r\n"
      "EMAIL;INTERNET:zoe@lavoro.example\r\n"
      "EMAIL;PREF;INTERNET:zoe@casa.example\r\n"
      "item1.EMAIL;INTERNET:ZOE@CASA.EXAMPLE\r\n"
      "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n"
      "  /9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////\r\n"
      "  AAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=\r\n"
      "\r\n"
      "NICKNAME;CHARSET=WINDOWS-1252:Zo\xEB\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "FN:Senza rientro\r\n"
      "PHOTO;TYPE=GIF;ENCODING=BASE64:R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==\r\n"
      "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==\r\n"
      "\r\n"
      "NOTE:in latino senza charset: \xE0 \x80\r\n"
      "EMAIL;INTERNET:senza@rientro.example\r\n"
      "END:VCARD\r\n");
  ASSERT_EQ(carte.size(), 2u);
  const WVCard& a = carte[0];
  // The single byte EB is "ë" in ISO-8859-1, whereas FN below needs the two bytes C3 AB for it in
  // UTF-8: each property is decoded by its own CHARSET.
  EXPECT_EQ(a.Cognome, "Brontë");
  EXPECT_EQ(a.Nome, "Zoë");
  EXPECT_EQ(a.NomeCompleto, "Zoë Brontë");
  // The soft break sits inside a word: "Uff=" and "icio" join before the value is split at the
  // semicolons.
  EXPECT_EQ(a.Organizzazione, "Società Alfa Ufficio Vendite");
  // The blank after a soft break belongs to the text and is not taken for folding, so "morbido"
  // and "e" stay apart. =0D=0A is kept as both characters, where an escaped \n gives a lone
  // newline.
  EXPECT_EQ(a.Note, "Prima riga\r\nSeconda riga, con un a capo morbido e uno spazio= fine");
  EXPECT_EQ(a.Telefoni, (Lista{"+39 02 555 0101", "+39 333 000 1111"}));
  // The bare PREF puts the home address first, and the same address in capitals further down is
  // dropped as a repeat.
  EXPECT_EQ(a.Email, (Lista{"zoe@casa.example", "zoe@lavoro.example"}));
  EXPECT_EQ(a.Soprannome, "Zoë");
  const WVCard& b = carte[1];
  EXPECT_EQ(b.NomeCompleto, "Senza rientro");
  // Being read at all shows that the unindented base64 lines ended at the empty line. Without a
  // charset, bytes that are not valid UTF-8 are taken as Windows-1252, where E0 is "à" and 80 is
  // "€".
  EXPECT_EQ(b.Note, "in latino senza charset: à €");
  EXPECT_EQ(b.Email, (Lista{"senza@rientro.example"}));
}

// vCard 4.0: PREF numbers, tel: URIs, a data: photo, grouped properties and quoted parameters.
TEST(WVCard, Versione40) {
  auto c = Una(
      "BEGIN:VCARD\n"
      "VERSION:4.0\n"
      "UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1\n"
      "FN:Dott. Anna Verdi\n"
      "N:Verdi;Anna;;Dott.;\n"
      "NICKNAME:Annie,AV\n"
      "EMAIL;TYPE=work;PREF=2:anna@lavoro.example\n"
      "EMAIL;TYPE=home;PREF=1:anna@casa.example\n"
      "EMAIL:anna@altro.example\n"
      "TEL;VALUE=uri;TYPE=\"voice,cell\";PREF=1:tel:+39-333-123-4567\n"
      "TEL;VALUE=uri;TYPE=work:tel:+39-02-555-0199;ext=12\n"
      "item2.EMAIL;LABEL=\"Ufficio: sede\":sede@lavoro.example\n"
      "item2.X-ABLABEL:_$!<Other>!$_\n"
      "PHOTO:data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk\n"
      " YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\n"
      "ORG:Orvesi;;Ricerca\n"
      "NOTE:Riga uno\\nRiga due\\, con virgola\\; e punto e virgola \\\\ fine\n"
      "END:VCARD\n");
  EXPECT_EQ(c.Uid, std::optional<std::string>("urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1"));
  EXPECT_EQ(c.NomeDaMostrare(), "Dott. Anna Verdi");
  EXPECT_EQ(c.Cognome, "Verdi");
  EXPECT_EQ(c.Nome, "Anna");
  EXPECT_EQ(c.Soprannome, "Annie,AV");
  // The addresses with PREF 1 and 2 lead, and the two without a preference follow in card order.
  // The colon in the quoted LABEL does not end the parameters.
  EXPECT_EQ(c.Email, (Lista{"anna@casa.example", "anna@lavoro.example", "anna@altro.example", "sede@lavoro.example"}));
  // Only the scheme is removed from a tel: URI; the extension after the semicolon stays part of
  // the number.
  EXPECT_EQ(c.Telefoni, (Lista{"+39-333-123-4567", "+39-02-555-0199;ext=12"}));
  EXPECT_EQ(c.Organizzazione, "Orvesi Ricerca");
  EXPECT_EQ(c.Note, "Riga uno\nRiga due, con virgola; e punto e virgola \\ fine");
}

// Cards python3-vobject wrote (vCard 3.0, folded at 75 octets) beside the values they were built from.
void ConfrontaConAttesi(std::string_view vcf, std::string_view json) {
  auto carte = WVCard::Analizza(vcf);
  auto attesi = VelJsonValore::Leggi(json);
  // ASSERT is allowed here because the function returns void. It leaves this helper alone, not the
  // calling test, and keeps the loop from reading past the shorter list.
  ASSERT_EQ(carte.size(), attesi.Elementi.size());
  auto testo = [](const VelJsonValore& v, const char* nome) { return v.Membro(nome)->Testo; };
  auto lista = [](const VelJsonValore& v, const char* nome) {
    Lista l;
    for (const auto& e : v.Membro(nome)->Elementi) l.push_back(e.Testo);
    return l;
  };
  for (size_t i = 0; i < carte.size(); ++i) {
    const auto& a = attesi.Elementi[i];
    const auto& c = carte[i];
    SCOPED_TRACE("carta " + std::to_string(i));
    EXPECT_EQ(c.NomeCompleto, testo(a, "fn"));
    EXPECT_EQ(c.Nome, testo(a, "nome"));
    EXPECT_EQ(c.Cognome, testo(a, "cognome"));
    EXPECT_EQ(c.Soprannome, testo(a, "soprannome"));
    EXPECT_EQ(c.Organizzazione, testo(a, "org"));
    EXPECT_EQ(c.Note, testo(a, "note"));
    EXPECT_EQ(c.Email, lista(a, "email"));
    EXPECT_EQ(c.Telefoni, lista(a, "tel"));
    const VelJsonValore* uid = a.Membro("uid");
    // Null and empty are kept apart: null expects no UID, and any text, even an empty one, expects
    // a UID that is set.
    if (uid->Tipo == VelJsonLettore::Tipo::Null) EXPECT_EQ(c.Uid, std::nullopt);
    else EXPECT_EQ(c.Uid, std::optional<std::string>(uid->Testo));
  }
}

TEST(WVCard, CarteScritteDaVobject) {
  ConfrontaConAttesi(veltest::LeggiFile(veltest::Fixture("groupware/rubriche/data/vobject30.vcf")),
                     veltest::LeggiFile(veltest::Fixture("groupware/rubriche/data/vobject30.json")));
}

// Hostile shapes stay linear and bounded: very many addresses, a very long folded line, and very
// many quoted-printable soft breaks in one value.
TEST(WVCard, IngressiOstili) {
  std::string t = "BEGIN:VCARD\n";
  // 50000 lines but only 1000 different addresses, so both the sorting and the search for repeats
  // work on a long list. Comparing each address with all the others would show here as a very slow
  // test.
  for (int i = 0; i < 50000; ++i) t += "EMAIL;PREF=" + std::to_string(i % 7) + ":a" + std::to_string(i % 1000) + "@x.example\n";
  t += "NOTE:" + std::string(200000, 'x') + "\n";
  // Each of these folded lines adds one character to the note once its leading blank is removed:
  // 200000 and 100000 make 300000.
  for (int i = 0; i < 100000; ++i) t += " y\n";
  // The very long parameter comes before the one that marks the encoding, so the whole list must
  // be searched to find it. The value is "a", 100000 times "b" and "c", that is 100002 characters
  // once the soft breaks are gone.
  t += "FN;" + std::string(100000, 'P') + ";QUOTED-PRINTABLE:a=\n";
  for (int i = 0; i < 100000; ++i) t += "b=\n";
  t += "c\nEND:VCARD\n";
  auto c = Una(t);
  EXPECT_EQ(c.Email.size(), 1000u);
  EXPECT_EQ(c.Note.size(), 300000u);
  EXPECT_EQ(c.NomeCompleto.size(), 100002u);
  // FF is never valid in UTF-8 and C3 lacks its second byte, despite the declared charset.
  // Whatever replaces them, the resulting text must be well formed for the code that uses it.
  EXPECT_TRUE(WUtf16::Valido(Una("BEGIN:VCARD\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=FF=C3\nEND:VCARD").NomeCompleto));
}

}  // namespace wvcard_test
