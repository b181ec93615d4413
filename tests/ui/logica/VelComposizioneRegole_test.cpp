// The compose window's rules: address pieces, the fingerprint, the title, the Send-later times by
// the clock, templates placed in the body and taken from it, thumbnail kinds.

#include "ui/logica/VelComposizioneRegole.h"

#include <gtest/gtest.h>

#include "foundation/app/Testi.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "foundation/base/WTempo.h"

namespace velcomposizioneregole_test {
int64_t T(int anno, int mese, int giorno, int ora, int minuto) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, 0, 0});
}
}  // namespace velcomposizioneregole_test

TEST(VelComposizioneRegole, PezziDiUnElencoDiIndirizzi) {
  struct Caso {
    const char* testo;
    const char* pezzo;
    const char* prima;
    bool chiede;
  };
  const Caso casi[] = {
      {"", "", "", false},
      {"ma", "ma", "", true},
      {"a@b.it; ma", "ma", "a@b.it; ", true},
      {"a@b.it ,  luca@x.it,   ", "", "a@b.it ,  luca@x.it, ", false},
      {"a@b.it, Mario <ma", "Mario <ma", "a@b.it, ", false},
      {"  anna  ", "anna", "", true},
      {"a@b.it;c@d.it;\tbe ", "be", "a@b.it;c@d.it; ", true},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(VelComposizioneRegole::UltimoPezzo(c.testo), c.pezzo) << c.testo;
    EXPECT_EQ(VelComposizioneRegole::Prima(c.testo), c.prima) << c.testo;
    EXPECT_EQ(VelComposizioneRegole::ChiedeSuggerimenti(c.testo), c.chiede) << c.testo;
  }
  EXPECT_EQ(VelComposizioneRegole::ConSuggerimento("a@b.it; ma", "Mario Rossi <mario@x.it>"),
            "a@b.it; Mario Rossi <mario@x.it>, ");
  EXPECT_EQ(VelComposizioneRegole::ConSuggerimento("ma", "mario@x.it"), "mario@x.it, ");
}

TEST(VelComposizioneRegole, ImprontaTitoloEGruppi) {
  VelComposizioneRegole::Contenuto c{"a@b.it", "", "x@y.it", "Ciao", "testo", 2, 1};
  EXPECT_EQ(VelComposizioneRegole::Impronta(c), std::string("a@b.it\x01\x01x@y.it\x01"
                                                            "Ciao\x01testo\x01"
                                                            "2\x01"
                                                            "1"));
  auto d = c;
  d.Testo += "x";
  EXPECT_NE(VelComposizioneRegole::Impronta(d), VelComposizioneRegole::Impronta(c));
  d.Testo.pop_back();
  EXPECT_EQ(VelComposizioneRegole::Impronta(d), VelComposizioneRegole::Impronta(c));
  // A field's text never runs into the next one.
  VelComposizioneRegole::Contenuto e = c;
  e.A = "a@b.it\x01";
  e.Cc = "";
  EXPECT_NE(VelComposizioneRegole::Impronta(e), VelComposizioneRegole::Impronta(c));

  EXPECT_EQ(VelComposizioneRegole::Titolo("Preventivo", "Nuovo messaggio"), "Preventivo · Velastro");
  EXPECT_EQ(VelComposizioneRegole::Titolo("", "Nuovo messaggio"), "Nuovo messaggio · Velastro");
  EXPECT_EQ(VelComposizioneRegole::Titolo(" \t ", "Nuovo messaggio"), "Nuovo messaggio · Velastro");
  EXPECT_EQ(VelComposizioneRegole::Gruppi("it.test ,  it.comp.os "), "it.test,it.comp.os");
}

TEST(VelComposizioneRegole, InviaPiuTardiSecondoIlGiorno) {
  using velcomposizioneregole_test::T;
  struct Caso {
    int64_t adesso;
    std::optional<int64_t> lunedi;  // none: no Monday entry
  };
  const Caso casi[] = {
      {T(2026, 12, 17, 13, 5), T(2026, 12, 21, 8, 0)},  // Thursday
      {T(2026, 12, 20, 22, 0), std::nullopt},           // Sunday: Monday is tomorrow
      {T(2026, 12, 21, 7, 0), T(2026, 12, 28, 8, 0)},   // Monday: a week ahead
      {T(2026, 12, 19, 23, 59), T(2026, 12, 21, 8, 0)},  // Saturday
  };
  for (const auto& c : casi) {
    const auto v = VelComposizioneRegole::VociPiuTardi(c.adesso);
    ASSERT_EQ(v.size(), c.lunedi ? 4u : 3u);
    EXPECT_EQ(v[0].Chiave, "TraUnOra");
    EXPECT_EQ(v[0].Quando, c.adesso + TicksPerOra);
    EXPECT_EQ(v[1].Chiave, "DomaniAlle");
    EXPECT_EQ(v[1].Quando, VelComposizioneRegole::DomaniAlleOtto(c.adesso));
    EXPECT_EQ(WTempo::Civile(*v[1].Quando).Ora, 8);
    if (c.lunedi) {
      EXPECT_EQ(v[2].Chiave, "LunediAlle");
      EXPECT_EQ(v[2].Quando, *c.lunedi);
    }
    EXPECT_EQ(v.back().Chiave, "ScegliDataOra");
    EXPECT_FALSE(v.back().Quando);
    EXPECT_TRUE(v.back().Divisore);
  }
  const int64_t adesso = T(2026, 12, 17, 13, 0);
  EXPECT_FALSE(VelComposizioneRegole::OraValida(adesso + 60 * TicksPerSecondo, adesso));
  EXPECT_TRUE(VelComposizioneRegole::OraValida(adesso + 61 * TicksPerSecondo, adesso));
  EXPECT_FALSE(VelComposizioneRegole::OraValida(adesso - TicksPerOra, adesso));
}

TEST(VelComposizioneRegole, ModelliNelTestoEDalTesto) {
  auto r = VelComposizioneRegole::Inserisci(u"Ciao mondo", 5, 10, u"Anna");
  EXPECT_EQ(r.Testo, u"Ciao Anna");
  EXPECT_EQ(r.Cursore, 9u);
  r = VelComposizioneRegole::Inserisci(u"Ciao mondo", 10, 5, u"Anna");  // selected backwards
  EXPECT_EQ(r.Testo, u"Ciao Anna");
  r = VelComposizioneRegole::Inserisci(u"abc", 1, 1, u"XY");
  EXPECT_EQ(r.Testo, u"aXYbc");
  EXPECT_EQ(r.Cursore, 3u);
  r = VelComposizioneRegole::Inserisci(u"abc", -4, 99, u"Z");
  EXPECT_EQ(r.Testo, u"Z");

  struct Caso {
    const char16_t* testo;
    int64_t inizio, fine;
    std::optional<std::u16string> modello;
  };
  const Caso casi[] = {
      {u"\r\nGrazie, a presto.\n\n-- \nMario\n", 0, 0, u"Grazie, a presto."},
      {u"Uno\nDue", 4, 7, u"Due"},
      {u"  rientro  \n", 0, 0, u"  rientro  "},
      {u"\n-- \nMario", 0, 0, std::nullopt},
      {u" \n \t", 0, 0, std::nullopt},
      {u"testo", 2, 2, u"testo"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelComposizioneRegole::TestoModello(c.testo, c.inizio, c.fine), c.modello);
}

TEST(VelComposizioneRegole, MiniatureSoloPerImmaginiEPdf) {
  for (const char* s : {"foto.jpg", "FOTO.JPG", "a.b.png", "x.webp", "y.jfif", "z.JPEG"})
    EXPECT_TRUE(VelComposizioneRegole::Immagine(s)) << s;
  for (const char* s : {"foto", "jpg", "a.tiff", "b.pdf", ".jpgx"}) EXPECT_FALSE(VelComposizioneRegole::Immagine(s)) << s;
  EXPECT_TRUE(VelComposizioneRegole::Pdf("Fattura.PDF"));
  EXPECT_FALSE(VelComposizioneRegole::Pdf("fattura.pdf.zip"));
}

// The lines a reply and a forward write show their values isolated in the editor, in every
// interface language (the date's own commas do not cut the name), and the text that leaves the
// editor is the one that came in, byte for byte.
TEST(VelComposizioneRegole, RigheDiRispostaEInoltroIsolateSoloAllaVista) {
  using R = VelComposizioneRegole;
  using velisola::Isola;
  struct Lingua {
    explicit Lingua(const std::string& codice) {
      WTranslate::Imposta(codice, [](std::string_view c) { return VelLingua::File(c); });
    }
    ~Lingua() {
      WTranslate::Imposta("it", [](std::string_view c) { return VelLingua::File(c); });
    }
  };
  for (const std::string lingua : {"it", "en", "ar"}) {
    SCOPED_TRACE(lingua);
    Lingua l(lingua);
    const WDataOra quando = WDataOra::Utc(WTempo::Ticks({2026, 12, 28, 22, 45, 0, 0}));
    const std::string data = velformatodata::Formatta(quando, velformatodata::Stile::DataLunga) + " " +
                             velformatodata::Formatta(quando, velformatodata::Stile::OraCorta);
    const auto conData = [&](const std::string& d, const std::string& chi) {
      return Testi::F(WTranslate::T("HaScrittoIl", "Il {0}, {1} ha scritto:"), d, chi);
    };
    const auto senza = [](const std::string& chi) {
      return Testi::F(WTranslate::T("HaScritto", "{0} ha scritto:"), chi);
    };
    const std::string da = WTranslate::T("CampoDa", "Da") + ": ", il = WTranslate::T("ColData", "Data") + ": ",
                      oggetto = WTranslate::T("CampoOggetto", "Oggetto") + ": ",
                      a = WTranslate::T("CampoA", "A") + ": ";
    const std::string inoltrato =
        "---------- " + WTranslate::T("MessaggioInoltrato", "Messaggio inoltrato") + " ----------";
    const struct {
      std::string testo, mostrato;
    } casi[] = {
        // A reply: the date and a name holding a comma, each one piece.
        {"\n\n" + conData(data, "Rossi, Mario") + "\n> Ciao?\n> \n",
         "\n\n" + conData(Isola(data), Isola("Rossi, Mario")) + "\n> Ciao?\n> \n"},
        {"Grazie.\n\n" + senza("M. Rossi Jr.") + "\n>> citato\n",
         "Grazie.\n\n" + senza(Isola("M. Rossi Jr.")) + "\n>> citato\n"},
        // A reply to a reply: the quoted attribution above a deeper quote.
        {"> " + conData(data, "محمد") + "\n>> نص\n", "> " + conData(Isola(data), Isola("محمد")) + "\n>> نص\n"},
        // Not above a quote: the user's own words stay as they are.
        {senza("Anna") + "\nniente\n", senza("Anna") + "\nniente\n"},
        // A forward's header, quoted or not, up to its blank line.
        {"\n\n" + inoltrato + "\n" + da + "\"Rossi, Mario\" <m@esempio.test>\n" + il + data + "\n" + oggetto +
             "Come stai?\n" + a + "anna@esempio.test, محمد <x@esempio.test>\n\n" + da + "resta\n",
         "\n\n" + inoltrato + "\n" + da + Isola("\"Rossi, Mario\"") + " <" + Isola("m@esempio.test") + ">\n" + il +
             Isola(data) + "\n" + oggetto + Isola("Come stai?") + "\n" + a + Isola("anna@esempio.test") + ", " +
             Isola("محمد") + " <" + Isola("x@esempio.test") + ">\n\n" + da + "resta\n"},
        {"> " + inoltrato + "\n> " + da + "Anna <a@esempio.test>\n> testo\n",
         "> " + inoltrato + "\n> " + da + Isola("Anna") + " <" + Isola("a@esempio.test") + ">\n> testo\n"},
        // Every byte between the values stays: commas without a blank, a name against its bracket.
        {inoltrato + "\n" + da + "Anna<a@esempio.test>\n" + a + "a@esempio.test,b@esempio.test \n",
         inoltrato + "\n" + da + Isola("Anna") + "<" + Isola("a@esempio.test") + ">\n" + a + Isola("a@esempio.test") +
             "," + Isola("b@esempio.test") + " \n"},
        // A value with a direction control of its own is shown as it came, and so saved.
        {inoltrato + "\n" + oggetto + "fattura\u202Efdp.exe\n" + a + "c@esempio.test\n",
         inoltrato + "\n" + oggetto + "fattura\u202Efdp.exe\n" + a + "c@esempio.test\n"},
        // Header lines without the forward's heading above them stay untouched.
        {da + "Anna <a@esempio.test>\n", da + "Anna <a@esempio.test>\n"},
        {"", ""},
    };
    for (const auto& c : casi) {
      SCOPED_TRACE(c.testo);
      EXPECT_EQ(R::CorpoMostrato(c.testo), c.mostrato);
      EXPECT_EQ(R::CorpoVero(R::CorpoMostrato(c.testo)), c.testo);
    }
  }
}
