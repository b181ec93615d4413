#include "groupware/calendar/WICal.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<WICalComponente> Primo(std::string_view testo, std::vector<std::string>* problemi = nullptr) {
  auto r = WICal::Analizza(testo, problemi);
  return r.empty() ? nullptr : r.front();
}

TEST(WICal, ParametroTraVirgoletteEValoreIntatto) {
  auto c = Primo("BEGIN:VEVENT\r\nDTSTART;TZID=\"Europe/Rome\":20240301T090000\r\nEND:VEVENT\r\n");
  ASSERT_TRUE(c);
  const WICalProprieta* p = c->Prima("dtstart");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Parametro("tzid"));
  EXPECT_EQ(*p->Parametro("TZID"), "Europe/Rome");
  EXPECT_EQ(p->Valore, "20240301T090000");
}

TEST(WICal, AttendeeMinuscoloConVirgolaNelNome) {
  auto c = Primo("BEGIN:VEVENT\nattendee;cn=\"Rossi, Mario\";Partstat=ACCEPTED:mailto:m@x.it\nEND:VEVENT\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Proprieta.size(), 1u);
  const WICalProprieta& p = c->Proprieta[0];
  EXPECT_EQ(p.Nome, "ATTENDEE");
  EXPECT_EQ(*p.Parametro("CN"), "Rossi, Mario");
  EXPECT_EQ(*p.Parametro("partstat"), "ACCEPTED");
  EXPECT_EQ(p.Valore, "mailto:m@x.it");
  EXPECT_EQ(WICal::Scrivi(*c),
            "BEGIN:VEVENT\r\nATTENDEE;CN=\"Rossi, Mario\";PARTSTAT=ACCEPTED:mailto:m@x.it\r\nEND:VEVENT\r\n");
}

TEST(WICal, ParametroATreValori) {
  auto p = WICal::Proprieta("ATTENDEE;MEMBER=\"mailto:a@x\",gruppo,\"mailto:c@x\":mailto:d@x");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->Parametro("MEMBER"), "mailto:a@x,gruppo,mailto:c@x");
  EXPECT_EQ(p->Valore, "mailto:d@x");
  // Written one quoted address each, so the joined text reads back the same.
  WICalComponente c("VEVENT");
  c.Proprieta.push_back(*p);
  auto r = Primo(WICal::Scrivi(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Proprieta[0].Parametro("MEMBER"), "mailto:a@x,gruppo,mailto:c@x");
}

TEST(WICal, RigheIlleggibili) {
  struct Caso {
    const char* riga;
    bool leggibile;
  } casi[] = {
      {"DTSTART;TZID:20240101", false},  // parameter without '='
      {"X;A=\"q\"z:v", false},           // text after the closing quote
      {"X;A=\"aperta:v", false},         // unterminated quote
      {":valore", false},                // no name
      {"SENZADUEPUNTI", false},
      {"X;A=b;C=d:v:w;z", true},
      {"X:", true},
  };
  for (const auto& c : casi) EXPECT_EQ(WICal::Proprieta(c.riga).has_value(), c.leggibile) << c.riga;
  std::vector<std::string> problemi;
  auto r = Primo("BEGIN:VEVENT\nDTSTART;TZID:1\nSUMMARY:ok\nEND:VEVENT\n", &problemi);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Proprieta.size(), 1u);
  ASSERT_EQ(problemi.size(), 1u);
  EXPECT_EQ(problemi[0], "riga non valida: DTSTART;TZID:1");
}

TEST(WICal, Piegatura) {
  auto c = Primo("BEGIN:VEVENT\nDESCRIPTION:abc\n\tdef\n  ghi\nEND:VEVENT\n");
  EXPECT_EQ(c->Prima("DESCRIPTION")->Valore, "abcdef ghi");
  // A continuation right after an empty line forms a logical line of its own.
  auto d = Primo("BEGIN:X\nA:1\n\n B:2\nEND:X");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Proprieta.size(), 2u);
  EXPECT_EQ(d->Proprieta[1].Nome, "B");
  // A byte-order mark does not hide the first BEGIN.
  EXPECT_EQ(WICal::Analizza("\xEF\xBB\xBF"
                            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n")
                .at(0)
                ->Proprieta.size(),
            1u);
  // No line break at all: one logical line.
  EXPECT_TRUE(WICal::Analizza("BEGIN:VCALENDAR").size() == 1);
}

TEST(WICal, EndFuoriPostoEMancante) {
  std::vector<std::string> problemi;
  auto r =
      WICal::Analizza("begin:vcalendar\nBEGIN:VEVENT\nEND:VCALENDAR\nEND:VEVENT\nX:1\nBEGIN:A\nBEGIN:B\n", &problemi);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]->Nome, "VCALENDAR");
  ASSERT_EQ(r[0]->Figli.size(), 1u);
  EXPECT_EQ(r[0]->Figli[0]->Nome, "VEVENT");
  EXPECT_EQ(r[1]->Nome, "A");
  ASSERT_EQ(r[1]->Figli.size(), 1u);
  std::vector<std::string> attesi{"END senza BEGIN: VEVENT", "proprieta' fuori da un componente: X",
                                  "componenti non chiusi: 2"};
  EXPECT_EQ(problemi, attesi);
  EXPECT_TRUE(WICal::Analizza("SUMMARY:x\r\n").empty());
}

// The tree of a small text as "NAME(child,child)".
std::string Forma(const WICalComponente& c) {
  std::string r = c.Nome;
  if (c.Figli.empty()) return r;
  r += "(";
  for (size_t i = 0; i < c.Figli.size(); ++i) r += (i ? "," : "") + Forma(*c.Figli[i]);
  return r + ")";
}
std::string Forma(const std::vector<std::shared_ptr<WICalComponente>>& r) {
  std::string s;
  for (size_t i = 0; i < r.size(); ++i) s += (i ? " " : "") + Forma(*r[i]);
  return s;
}

// An END closes the topmost open component of its name (case ignored) and everything open above
// it; an END of a name not open changes nothing.
TEST(WICal, EndChiudeIlPiuVicinoDelSuoNome) {
  const struct {
    const char* testo;
    const char* forma;
    size_t spaiati;  // "END senza BEGIN" notes
  } casi[] = {
      {"BEGIN:A\nBEGIN:A\nEND:A\nBEGIN:B\nEND:A\nBEGIN:C\n", "A(A,B) C", 0},
      {"BEGIN:A\nBEGIN:B\nBEGIN:A\nEND:b\nBEGIN:C\nEND:C\nEND:A\n", "A(B(A),C)", 0},
      {"BEGIN:A\nEND:Z\nBEGIN:B\nEND:Z\nEND:B\nEND:A\nEND:A\nBEGIN:D\n", "A(B) D", 3},
      {"begin:x\nBEGIN:Y\nEND: X \nBEGIN:X\nEND:x\n", "X(Y) X", 0},
  };
  for (const auto& c : casi) {
    std::vector<std::string> problemi;
    const auto r = WICal::Analizza(c.testo, &problemi);
    EXPECT_EQ(Forma(r), c.forma) << c.testo;
    EXPECT_EQ(static_cast<size_t>(std::count_if(problemi.begin(), problemi.end(),
                                                [](const std::string& p) { return p.starts_with("END senza BEGIN: "); })),
              c.spaiati)
        << c.testo;
  }
}

// A hostile calendar (an invitation, a subscribed feed) that opens hundreds of thousands of
// components and then sends as many END lines of a name never opened is read in one pass: each
// stray END is told apart at once, not by walking every open component.
TEST(WICal, MoltiEndSpaiatiSiLeggonoInUnaPassata) {
  constexpr int kQuanti = 300000;
  std::string t;
  t.reserve(kQuanti * 14 + 100);
  t += "BEGIN:A\n";
  for (int i = 0; i < kQuanti; ++i) t += "BEGIN:X\n";
  for (int i = 0; i < kQuanti; ++i) t += "END:Y\n";
  t += "END:A\nBEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nEND:VEVENT\nEND:VCALENDAR\n";
  std::vector<std::string> problemi;
  const auto r = WICal::Analizza(t, &problemi);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]->Nome, "A");
  EXPECT_EQ(r[1]->Nome, "VCALENDAR");
  ASSERT_EQ(r[1]->Figli.size(), 1u);
  EXPECT_EQ(r[1]->Figli[0]->Prima("UID")->Valore, "u");
  EXPECT_EQ(problemi.size(), static_cast<size_t>(kQuanti));
  EXPECT_EQ(problemi.back(), "END senza BEGIN: Y");
}

TEST(WICal, Ripiegatura75Ottetti) {
  auto scrivi = [](const std::string& riga) {
    std::string out;
    WICal::Riga(out, riga);
    return out;
  };
  std::string r75 = "X:" + std::string(73, 'a');
  EXPECT_EQ(scrivi(r75), r75 + "\r\n");
  std::string r76 = "X:" + std::string(74, 'a');
  EXPECT_EQ(scrivi(r76), r76.substr(0, 75) + "\r\n a\r\n");
  // 40 two-octet letters after "SUMMARY:" fold after the 33rd (8 + 66 = 74 octets).
  std::string e;
  for (int i = 0; i < 40; ++i) e += "\xC3\xA8";
  std::string out = scrivi("SUMMARY:" + e);
  std::string primo = "SUMMARY:" + e.substr(0, 66);
  EXPECT_EQ(out, primo + "\r\n " + e.substr(66) + "\r\n");
  // A four-octet character never splits, and no physical line exceeds 75 octets.
  std::string lungo = "X:";
  for (int i = 0; i < 100; ++i) lungo += "\xF0\x9F\x98\x80";
  std::string p = scrivi(lungo);
  size_t inizio = 0;
  while (inizio < p.size()) {
    size_t fine = p.find("\r\n", inizio);
    EXPECT_LE(fine - inizio, 75u);
    inizio = fine + 2;
  }
  EXPECT_EQ(WICal::Analizza("BEGIN:A\r\n" + p + "END:A\r\n")[0]->Proprieta[0].Valore, lungo.substr(2));
}

TEST(WICal, Escape) {
  std::string testo = "a;b,c\\d\ne";
  EXPECT_EQ(WICal::ConEscape(testo), "a\\;b\\,c\\\\d\\ne");
  EXPECT_EQ(WICal::SenzaEscape(WICal::ConEscape(testo)), testo);
  EXPECT_EQ(WICal::ConEscape("x\r\ny\rz:"), "x\\ny\\nz:");
  EXPECT_EQ(WICal::SenzaEscape("\\N\\;\\,\\\\\\"), "\n;,\\\\");
}

TEST(WICal, ParametroConVirgoletteEControlli) {
  WICalComponente c("VEVENT");
  c.Imposta("ATTENDEE", "mailto:a@x", {{"CN", "Il \"capo\""}, {"X-P", "a\r\nATTENDEE:mailto:evil@x"}});
  std::string t = WICal::Scrivi(c);
  EXPECT_EQ(t, "BEGIN:VEVENT\r\nATTENDEE;CN=Il 'capo';X-P=\"a  ATTENDEE:mailto:evil@x\":mailto:a@x\r\nEND:VEVENT\r\n");
  // A raw value holding a line break cannot start a line of its own either.
  c.Imposta("SUMMARY", "a\r\nATTENDEE:mailto:evil@x");
  auto r = WICal::Analizza(WICal::Scrivi(c));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->Tutte("ATTENDEE").size(), 1u);
}

TEST(WICal, ImpostaTestoSpostaInFondo) {
  WICalComponente c("VEVENT");
  c.Proprieta = {{"UID", "1"}, {"SUMMARY", "x"}, {"DTSTART", "20240101"}};
  c.ImpostaTesto("summary", "a,b");
  ASSERT_EQ(c.Proprieta.size(), 3u);
  EXPECT_EQ(c.Proprieta[1].Nome, "DTSTART");
  EXPECT_EQ(c.Proprieta[2].Nome, "SUMMARY");
  EXPECT_EQ(c.Proprieta[2].Valore, "a\\,b");
}

TEST(WICal, ProfonditaEnorme) {
  std::string t;
  for (int i = 0; i < 100000; ++i) t += "BEGIN:X\n";
  auto r = WICal::Analizza(t);
  ASSERT_EQ(r.size(), 1u);
  std::string s = WICal::Scrivi(*r[0]);
  auto r2 = WICal::Analizza(s);
  EXPECT_TRUE(WICalComponente::Uguali(*r[0], *r2[0]));
}

TEST(WICal, RigaDa50MB) {
  std::string t = "BEGIN:VEVENT\r\nDESCRIPTION:";
  t.append(50u << 20, 'x');
  t += "\r\nEND:VEVENT\r\n";
  auto r = WICal::Analizza(t);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->Prima("DESCRIPTION")->Valore.size(), 50u << 20);
}

}  // namespace
