/*
 * Checks how a point on a laid-out page maps to a position in its text, and how two such positions
 * become highlight boxes, a word or copied text; the last test covers where an image's bytes come
 * from. The selection tests fill a Pagina with placed pieces and hand the pointers from Pezzi to
 * WHtmlSelezione. A WPuntoTesto holds a piece's index and an offset in UTF-16 units. Measurer and
 * pieces share one fixed unit width, so expected values can be worked out by hand.
 */
#include "ui/logica/WHtmlSelezione.h"

#include <gtest/gtest.h>

#include "foundation/base/WUtf16.h"
#include "ui/logica/WHtmlSorgenti.h"

namespace WHtmlSelezioneTest {

// Every UTF-16 unit is 10 pixels wide.
class MisuratoreFisso : public IWMisuratore {
 public:
  double Larghezza(std::string_view t, const WStile&) override { return 10.0 * WUtf16::Lunghezza(t); }
  double Ascendente(const WStile& s) override { return s.DimensioneFont; }
  WMisuraImmagine Immagine(std::string_view) override { return {}; }
};

// Owns the pieces; the pointers from Pezzi last only as long as it does. Each piece also points at
// this object's own stile, so a page must stay where it was built.
struct Pagina {
  WStile stile;
  std::vector<std::unique_ptr<WTestoDisegno>> pezzi;
  WPezziTesto Pezzi() const {
    WPezziTesto r;
    for (const auto& p : pezzi) r.push_back(p.get());
    return r;
  }
  void Aggiungi(std::string testo, double x, double y) {
    auto p = std::make_unique<WTestoDisegno>();
    p->Testo = std::move(testo);
    p->X = x;
    p->Y = y;
    // Measured from p->Testo because testo has already been moved from. The factor must match
    // MisuratoreFisso, or hit tests would disagree with the piece's box: "Ciao" gets 40.
    p->L = 10.0 * WUtf16::Lunghezza(p->Testo);
    p->A = 20;
    p->Stile = &stile;
    pezzi.push_back(std::move(p));
  }
};

TEST(WHtmlSelezione, JoiningTextBetweenPieces) {
  struct Caso {
    const char* primo;
    const char* secondo;
    // x2 is written as the first piece's right edge plus the gap: "Ciao" ends at 40, "Ciao " at
    // 50.
    double x2, y2;
    const char* atteso;
  } casi[] = {
      {"Ciao", "mondo", 40 + 30, 0, "Ciao\tmondo"},  // 30 px apart in a 14 px font
      {"Ciao", "mondo", 40 + 5, 0, "Ciao mondo"},
      {"Ciao", "mondo", 40, 0, "Ciaomondo"},
      {"Ciao", " mondo", 40 + 5, 0, "Ciao mondo"},  // no extra blank before a blank
      {"Ciao ", "mondo", 50 + 5, 0, "Ciao mondo"},
      {"Ciao", "mondo", 0, 20, "Ciao\nmondo"},  // next line
  };
  for (const auto& c : casi) {
    Pagina p;
    p.Aggiungi(c.primo, 0, 0);
    p.Aggiungi(c.secondo, c.x2, c.y2);
    const auto [a, b] = WHtmlSelezione::Tutto(p.Pezzi());
    EXPECT_EQ(WHtmlSelezione::Testo(p.Pezzi(), b, a), c.atteso);  // either order
  }
}

TEST(WHtmlSelezione, HitTestAndPartialText) {
  Pagina p;
  p.Aggiungi("Buongiorno", 12, 12);
  p.Aggiungi("a tutti", 12, 40);
  MisuratoreFisso m;
  const auto pezzi = p.Pezzi();
  EXPECT_EQ(WHtmlSelezione::Punto(pezzi, m, 0, 15), (WPuntoTesto{0, 0}));
  EXPECT_EQ(WHtmlSelezione::Punto(pezzi, m, 500, 15), (WPuntoTesto{0, 10}));
  EXPECT_EQ(WHtmlSelezione::Punto(pezzi, m, 12 + 34, 15), (WPuntoTesto{0, 3}));  // nearer the start of char 4
  EXPECT_EQ(WHtmlSelezione::Punto(pezzi, m, 12 + 36, 15), (WPuntoTesto{0, 4}));
  // x 30 is 18 px into the piece that starts at 12, nearer to 20 than to 10, hence offset 2.
  EXPECT_EQ(WHtmlSelezione::Punto(pezzi, m, 30, 100), (WPuntoTesto{1, 2}));  // below everything: the last line
  EXPECT_FALSE(WHtmlSelezione::Punto({}, m, 0, 0));
  EXPECT_EQ(WHtmlSelezione::Testo(pezzi, {0, 4}, {1, 1}), "giorno\na");
  const auto r = WHtmlSelezione::Riquadri(pezzi, {0, 4}, {1, 1}, m);
  ASSERT_EQ(r.size(), 2u);
  // Four units are skipped, 12 + 40 = 52, and the six of "giorno" make 60.
  EXPECT_EQ(r[0].X, 52);
  EXPECT_EQ(r[0].L, 60);
  EXPECT_EQ(r[1].X, 12);
  EXPECT_EQ(r[1].L, 10);
  EXPECT_TRUE(WHtmlSelezione::Riquadri(pezzi, {0, 3}, {0, 3}, m).empty());
}

// A right-to-left piece's text starts at its right edge, and on a right-to-left line the next piece
// in reading order stands to the left: positions, highlights and copied text follow.
TEST(WHtmlSelezione, RightToLeftPieces) {
  Pagina p;
  p.Aggiungi("\u05E9\u05DC\u05D5\u05DD", 60, 0);  // 60..100, read from the right
  p.pezzi.back()->DaDestra = true;
  p.Aggiungi("abc", 20, 0);  // 20..50, after it in reading order
  MisuratoreFisso m;
  const auto pezzi = p.Pezzi();
  struct Caso {
    double x;
    WPuntoTesto atteso;
  } casi[] = {
      {99, {0, 0}}, {95, {0, 0}}, {74, {0, 3}}, {62, {0, 4}}, {58, {0, 4}}, {102, {0, 0}}, {21, {1, 0}}, {49, {1, 3}},
  };
  // Offsets count from the right edge at 100: x 74 is 26 px in, nearer 30, so 3. The exact middle,
  // 95, goes to the lower offset, and 58, in the gap between the pieces, to the nearer one's end.
  for (const auto& c : casi) EXPECT_EQ(WHtmlSelezione::Punto(pezzi, m, c.x, 10), c.atteso) << c.x;
  const auto r = WHtmlSelezione::Riquadri(pezzi, {0, 1}, {0, 3}, m);
  ASSERT_EQ(r.size(), 1u);
  // Offsets 1 to 3 run leftwards from 90 to 70.
  EXPECT_EQ(r[0].X, 70);
  EXPECT_EQ(r[0].L, 20);
  const auto tutto = WHtmlSelezione::Riquadri(pezzi, {0, 0}, {1, 1}, m);
  ASSERT_EQ(tutto.size(), 2u);
  EXPECT_EQ(tutto[0].X, 60);
  EXPECT_EQ(tutto[0].L, 40);
  EXPECT_EQ(tutto[1].X, 20);
  EXPECT_EQ(tutto[1].L, 10);
  EXPECT_EQ(WHtmlSelezione::Testo(pezzi, {0, 0}, {1, 3}), "\u05E9\u05DC\u05D5\u05DD abc");
  EXPECT_EQ(WHtmlSelezione::Testo(pezzi, {0, 2}, {1, 2}), "\u05D5\u05DD ab");
  // Pieces the layout knows to follow one another (directly or after a blank) join so wherever
  // the line put them.
  Pagina q;
  q.Aggiungi("world", 200, 0);
  q.Aggiungi("Hello", 20, 0);
  // 2 joins with a blank and 1 directly, overriding geometry: "x" starts 230 px after "Hello"
  // ends, yet gets no separator.
  q.pezzi.back()->Segue = 2;
  q.Aggiungi("x", 300, 0);
  q.pezzi.back()->Segue = 1;
  const auto [inizio, fine] = WHtmlSelezione::Tutto(q.Pezzi());
  EXPECT_EQ(WHtmlSelezione::Testo(q.Pezzi(), inizio, fine), "world Hellox");
}

TEST(WHtmlSelezione, WordAtAPosition) {
  Pagina p;
  p.Aggiungi("è l'ora  di città42!", 0, 0);
  const auto pezzi = p.Pezzi();
  // "è" is one unit though two bytes in UTF-8, so 5 falls inside "ora"; the apostrophe ends the
  // word.
  const auto w = WHtmlSelezione::Parola(pezzi, {0, 5});
  EXPECT_EQ(WHtmlSelezione::Testo(pezzi, w.first, w.second), "ora");
  const auto c = WHtmlSelezione::Parola(pezzi, {0, 16});
  EXPECT_EQ(WHtmlSelezione::Testo(pezzi, c.first, c.second), "città42");
  const auto vuota = WHtmlSelezione::Parola(pezzi, {0, 8});  // between two blanks
  EXPECT_EQ(vuota.first, vuota.second);
  const auto emoji = WHtmlSelezione::Parola(pezzi, {0, 99});  // offset limited to the length
  EXPECT_EQ(emoji.first.Offset, 20);
}

TEST(WHtmlSelezione, ImageSources) {
  int chiamate = 0;
  WDatiImmagine dati = [&](std::string_view s) -> std::optional<std::string> {
    ++chiamate;
    return "byte:" + std::string(s);
  };
  EXPECT_EQ(WHtmlSorgenti::Byte("CID:logo@x", false, dati), "byte:CID:logo@x");
  EXPECT_EQ(WHtmlSorgenti::Byte("cid:logo@x", false, nullptr), std::nullopt);
  EXPECT_EQ(WHtmlSorgenti::Byte("http://127.0.0.1:9/a.png", false, dati), std::nullopt);
  EXPECT_EQ(WHtmlSorgenti::Byte("http://127.0.0.1:9/a.png", true, dati), "byte:http://127.0.0.1:9/a.png");
  EXPECT_EQ(WHtmlSorgenti::Byte("//host/a.png", true, dati), "byte://host/a.png");
  // Only the CID source and the two remote ones allowed by the flag reached the callback.
  EXPECT_EQ(chiamate, 3);
  // The line break inside the base64 text is skipped, and no callback is needed.
  EXPECT_EQ(WHtmlSorgenti::Byte("data:image/png;base64,aGVs\r\nbG8=", false, nullptr), "hello");
  EXPECT_EQ(WHtmlSorgenti::Byte("DATA:IMAGE/PNG;BASE64,aGVsbG8=", false, nullptr), "hello");
  EXPECT_EQ(WHtmlSorgenti::Byte("data:image/svg+xml,<svg/>", false, dati), std::nullopt);
  EXPECT_EQ(WHtmlSorgenti::Byte("data:text/html;base64,aGVsbG8=", true, dati), std::nullopt);
  EXPECT_EQ(WHtmlSorgenti::Byte("data:image/png;base64,a!!", false, dati), std::nullopt);
  EXPECT_EQ(WHtmlSorgenti::Byte("file:///etc/passwd", true, dati), std::nullopt);
  EXPECT_EQ(WHtmlSorgenti::Byte("immagini/a.png", true, dati), std::nullopt);
  // Unchanged: inline, file and relative sources never ask the callback, even with the flag true.
  EXPECT_EQ(chiamate, 3);
}

}  // namespace WHtmlSelezioneTest
