/*
 * Checks the rules of the mail reader: snooze times, attachment previews, the security and sender
 * notices, remote images, invitations, conversation entries, and the cutting of a rendered page
 * into slices. Each rule is called with plain values, and the expected texts are compared whole
 * where they are fixed. The page rules work on small bitmaps drawn in memory, where RigaBianca
 * looks for a place to cut, LarghezzaDaSonda measures the content, and Fette walks down the
 * document with a cut function that the caller supplies. The last test covers the isolation of
 * names and addresses that several of these texts rely on.
 */
#include "ui/logica/VelLettoreRegole.h"
#include "foundation/base/WIsola.h"

#include <gtest/gtest.h>

#include "engine/posta/VelAllegati.h"
#include "foundation/base/WTempo.h"

namespace VelLettoreRegoleTest {

// Ticks of a civil date and time with seconds at zero; the dates and times in this file are
// written through it.
int64_t Locale(int anno, int mese, int giorno, int ora, int minuto) {
  return WTempo::Ticks(WDataCivile{anno, mese, giorno, ora, minuto, 0, 0});
}

// Turns the menu entries into plain pairs that can be compared with a list in one step, order
// included.
std::vector<std::pair<std::string, std::optional<int64_t>>> Voci(int64_t adesso) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> r;
  for (const auto& v : VelLettoreRegole::VociPosticipa(adesso)) r.emplace_back(v.Testo, v.Quando);
  return r;
}

TEST(VelLettoreRegole, SnoozeMenuFollowsTheMomentItOpens) {
  using V = std::vector<std::pair<std::string, std::optional<int64_t>>>;
  // This entry has no time, because the user has yet to choose one, and it closes the menu in
  // every case.
  const std::string scegli = "Scegli giorno e ora…";
  // 2026-12-17 is a Thursday, 2026-12-20 a Sunday, 2026-12-21 a Monday.
  struct Caso {
    const char* nome;
    int64_t adesso;
    V attese;
  } casi[] = {
      {"giovedì 16:59", Locale(2026, 12, 17, 16, 59),
       {{"Tra 3 ore", Locale(2026, 12, 17, 19, 59)},
        {"Stasera alle 18:00", Locale(2026, 12, 17, 18, 0)},
        {"Domani alle 08:00", Locale(2026, 12, 18, 8, 0)},
        {"Lunedì alle 08:00", Locale(2026, 12, 21, 8, 0)},
        {scegli, std::nullopt}}},
      {"giovedì 17:10", Locale(2026, 12, 17, 17, 10),
       {{"Tra 3 ore", Locale(2026, 12, 17, 20, 10)},
        {"Domani alle 08:00", Locale(2026, 12, 18, 8, 0)},
        {"Lunedì alle 08:00", Locale(2026, 12, 21, 8, 0)},
        {scegli, std::nullopt}}},
      {"domenica: lunedì è domani", Locale(2026, 12, 20, 10, 0),
       {{"Tra 3 ore", Locale(2026, 12, 20, 13, 0)},
        {"Stasera alle 18:00", Locale(2026, 12, 20, 18, 0)},
        {"Domani alle 08:00", Locale(2026, 12, 21, 8, 0)},
        {scegli, std::nullopt}}},
      {"lunedì: il prossimo lunedì", Locale(2026, 12, 21, 9, 0),
       {{"Tra 3 ore", Locale(2026, 12, 21, 12, 0)},
        {"Stasera alle 18:00", Locale(2026, 12, 21, 18, 0)},
        {"Domani alle 08:00", Locale(2026, 12, 22, 8, 0)},
        {"Lunedì alle 08:00", Locale(2026, 12, 28, 8, 0)},
        {scegli, std::nullopt}}},
      {"sabato sera, fine mese", Locale(2026, 12, 26, 23, 30),
       {{"Tra 3 ore", Locale(2026, 12, 27, 2, 30)},
        {"Domani alle 08:00", Locale(2026, 12, 27, 8, 0)},
        {"Lunedì alle 08:00", Locale(2026, 12, 28, 8, 0)},
        {scegli, std::nullopt}}},
  };
  for (const auto& c : casi) EXPECT_EQ(Voci(c.adesso), c.attese) << c.nome;
  // Tomorrow at eight must carry over the end of the month and of the year.
  EXPECT_EQ(VelLettoreRegole::DomaniAlleOtto(Locale(2026, 12, 31, 23, 59)), Locale(2027, 1, 1, 8, 0));
}

TEST(VelLettoreRegole, WhichAttachmentsGetAPicture) {
  // 25 times 1024 times 1024 bytes. The limit is inclusive and applies to pictures and PDF files
  // alike, so one byte more gives no preview.
  const int64_t limite = 26'214'400;
  // Either the declared type or the extension is enough, and case does not matter: FOTO.JPG passes
  // with a generic type, and a file without extension passes as IMAGE/WEBP. Being an image is not
  // sufficient, as the TIFF case shows.
  struct Caso {
    VelAllegato a;
    bool immagine, pdf;
  } casi[] = {
      {{0, "foto.png", limite, "image/png"}, true, false},
      {{0, "foto.png", limite + 1, "image/png"}, false, false},
      {{0, "FOTO.JPG", 10, "application/octet-stream"}, true, false},
      {{0, "senza", 10, "IMAGE/WEBP"}, true, false},
      {{0, "x.jfif", 10, ""}, true, false},
      {{0, "fattura", 10, "APPLICATION/PDF"}, false, true},
      {{0, "fattura.PDF", limite, "application/octet-stream"}, false, true},
      {{0, "fattura.pdf", limite + 1, "application/pdf"}, false, false},
      {{0, "foto.tiff", 10, "image/tiff"}, false, false},
      {{0, "documento.docx", 10, "application/msword"}, false, false},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(VelLettoreRegole::Immagine(c.a), c.immagine) << c.a.Nome << " " << c.a.Dimensione;
    EXPECT_EQ(VelLettoreRegole::Pdf(c.a), c.pdf) << c.a.Nome << " " << c.a.Dimensione;
  }
  std::vector<VelAllegato> quindici;
  for (int i = 0; i < 15; ++i) quindici.push_back({i, "f" + std::to_string(i) + ".png", 100, "image/png"});
  // A text file among the first pictures must be skipped without using up one of the 12 places. If
  // it took one, the last index below would be 10 instead of 11.
  quindici.insert(quindici.begin() + 3, VelAllegato{99, "nota.txt", 10, "text/plain"});
  const auto scelti = VelLettoreRegole::DaAnteprima(quindici);
  // Stops the test here on a wrong count, since front and back on an empty list would be
  // undefined.
  ASSERT_EQ(scelti.size(), 12u);
  EXPECT_EQ(scelti.front().Indice, 0);
  EXPECT_EQ(scelti.back().Indice, 11);
}

TEST(VelLettoreRegole, PicturesAboveThePixelCapAreNeverDecoded) {
  // The width becomes 720 and the height follows: 3000 * 720 / 4000 = 540. Small pictures are
  // enlarged by the same rule.
  EXPECT_EQ(VelLettoreRegole::Miniatura(4000, 3000), (std::pair<int, int>(720, 540)));
  EXPECT_EQ(VelLettoreRegole::Miniatura(16, 16), (std::pair<int, int>(720, 720)));
  // The scaled height would be less than one hundredth of a pixel; it is kept at 1 so that the
  // picture does not vanish.
  EXPECT_EQ(VelLettoreRegole::Miniatura(100000, 1), (std::pair<int, int>(720, 1)));
  EXPECT_FALSE(VelLettoreRegole::Miniatura(50000, 50000));
  // The product is 2 to the 62nd. In 32 bits it would wrap to 0 and seem to be below the cap.
  EXPECT_FALSE(VelLettoreRegole::Miniatura(int64_t{1} << 31, int64_t{1} << 31));
  EXPECT_FALSE(VelLettoreRegole::Miniatura(0, 100));
  EXPECT_FALSE(VelLettoreRegole::Miniatura(-5, 100));
  // The cap is 50 million pixels, inclusive: 10000 x 5000 is exactly that, and one more row is
  // refused.
  EXPECT_TRUE(VelLettoreRegole::Miniatura(10000, 5000));
  EXPECT_FALSE(VelLettoreRegole::Miniatura(10000, 5001));
}

TEST(VelLettoreRegole, LinuxLaunchersCountAsDangerous) {
  // The extension decides, whatever its case.
  for (const char* nome : {"avvia.desktop", "setup.sh", "x.run", "Programma.AppImage", "app.jar", "script.py",
                           "fattura.exe", "FATTURA.EXE"})
    EXPECT_TRUE(VelAllegati::Pericoloso(nome)) << nome;
  // "desktop" and "sh" without a dot are whole names, not extensions, and must not match.
  for (const char* nome : {"foto.jpg", "nota.txt", "fattura.pdf", "desktop", "sh"})
    EXPECT_FALSE(VelAllegati::Pericoloso(nome)) << nome;
}

TEST(VelLettoreRegole, SecurityLineWordsTheVerdict) {
  VelSicurezza pgp;
  // The best case: opened, signed, valid and trusted. The cases after it set only some of these
  // flags and leave the others unset.
  pgp.Cifrato = pgp.Decifrato = pgp.Firmato = pgp.FirmaValida = pgp.Attendibile = true;
  pgp.Firmatario = "Anna <anna@esempio.test>";
  pgp.Metodo = "OpenPGP";
  VelSicurezza chiusa;
  chiusa.Cifrato = true;
  chiusa.Metodo = "S/MIME";
  VelSicurezza ignota;
  ignota.Firmato = true;
  ignota.ChiaveSconosciuta = true;
  ignota.Metodo = "OpenPGP";
  VelSicurezza smime;
  smime.Cifrato = smime.Decifrato = true;
  smime.Metodo = "S/MIME";
  smime.Problema = "Certificato scaduto.";
  // A certificate's name that tries to add lines and turn the rest of its line around.
  VelSicurezza righe;
  // The signature is not marked valid. Each line break in the name must become a space and the
  // direction override must go, so that the copied padlock text stays inside the signer's own line
  // and cannot pass for a verdict.
  righe.Firmato = true;
  righe.Metodo = "S/MIME";
  righe.Firmatario = "Banca\n🔒 Mail cifrata: aperta con il tuo certificato.\u2028\u202E <banca@esempio.test>";
  righe.Problema = "Firmata da banca@esempio.test\r\n✔ Firma valida, che non è il mittente indicato.";
  VelSicurezza falsa;
  falsa.Firmato = true;
  falsa.Metodo = "S/MIME";
  // The method is added once, to the signature line if there is one and otherwise to the
  // encryption line. A problem gets a line of its own. The colour follows the worst finding: a
  // mail that cannot be opened or a signature that is not valid outranks a mere problem, as the
  // last case shows with both.
  struct Caso {
    const char* nome;
    VelSicurezza s;
    std::vector<std::string> righe;
    uint32_t colore;
  } casi[] = {
      {"pgp buona", pgp,
       {"🔒 Mail cifrata: aperta con la tua chiave.",
        "✔ Firmata da \u2068Anna\u2069 <\u2068anna@esempio.test\u2069> · OpenPGP"},
       0x2EBD6B},
      {"chiusa", chiusa, {"🔒 Mail cifrata: non si può aprire. · S/MIME"}, 0xE5484D},
      {"chiave ignota", ignota, {"? Firmata da ? · OpenPGP"}, 0xF5A524},
      {"smime con problema", smime, {"🔒 Mail cifrata: aperta con il tuo certificato. · S/MIME", "Certificato scaduto."},
       0xF5A524},
      {"firma non valida", falsa, {"✖ Firmata da ? · S/MIME"}, 0xE5484D},
      {"nomi su più righe", righe,
       {"✖ Firmata da \u2068Banca 🔒 Mail cifrata: aperta con il tuo certificato. \u2069 "
        "<\u2068banca@esempio.test\u2069> · S/MIME",
        "Firmata da banca@esempio.test  ✔ Firma valida, che non è il mittente indicato."},
       0xE5484D},
  };
  for (const auto& c : casi) {
    const auto r = VelLettoreRegole::Sicurezza(c.s);
    // The result is optional, so it must be checked before the lines below dereference it.
    ASSERT_TRUE(r) << c.nome;
    EXPECT_EQ(r->Righe, c.righe) << c.nome;
    EXPECT_EQ(r->Colore, c.colore) << c.nome;
  }
  // With no security data, or no sender warnings, there is no notice at all rather than an empty
  // one.
  EXPECT_FALSE(VelLettoreRegole::Sicurezza(std::nullopt));
  EXPECT_FALSE(VelLettoreRegole::AvvisiMittente({}));
  const auto a = VelLettoreRegole::AvvisiMittente({"Il nome mostrato contiene un indirizzo diverso."});
  ASSERT_TRUE(a);
  // The warnings follow a fixed heading line.
  EXPECT_EQ(a->Righe, (std::vector<std::string>{"⚠ Attenzione al mittente", "Il nome mostrato contiene un indirizzo diverso."}));
}

TEST(VelLettoreRegole, RemoteImageNoteAndTrust) {
  // Inputs first, from html to stato, then the four expected results. n counts the remote images
  // in the mail and scaricate those that arrived, hence "2 di 3".
  struct Caso {
    const char* nome;
    bool html;
    int n;
    bool consentite, fidato, indirizzo;
    int scaricate;
    std::optional<std::string> stato;
    bool mostra, fiducia;
    std::string testoFiducia, nota;
  } casi[] = {
      {"bloccate", true, 2, false, false, true, 0, {}, true, true, "Sempre da questo mittente",
       "Immagini remote bloccate per la tua riservatezza: 2"},
      {"scaricamento", true, 3, false, true, true, 0, "Scaricamento delle immagini…", false, true, "Non fidarti più",
       "Scaricamento delle immagini…"},
      {"mostrate", true, 3, true, true, true, 2, {}, false, true, "Non fidarti più", "Immagini remote mostrate: 2 di 3"},
      {"testo", false, 3, false, false, true, 0, {}, false, false, "Sempre da questo mittente", ""},
      {"nessuna remota", true, 0, false, false, true, 0, {}, false, false, "Sempre da questo mittente", ""},
      {"senza mittente", true, 1, false, false, false, 0, {}, true, false, "Sempre da questo mittente",
       "Immagini remote bloccate per la tua riservatezza: 1"},
  };
  // A status message replaces the note. Plain text, or a mail without remote images, gives an
  // empty note and no buttons. Trust can be offered only when there is a sender address, but
  // showing the images does not need one. The trust button's text follows fidato even when the
  // button is hidden.
  for (const auto& c : casi) {
    const auto r = VelLettoreRegole::Nota(c.html, c.n, c.consentite, c.fidato, c.indirizzo, c.scaricate, c.stato);
    EXPECT_EQ(r.MostraImmagini, c.mostra) << c.nome;
    EXPECT_EQ(r.Fiducia, c.fiducia) << c.nome;
    EXPECT_EQ(r.TestoFiducia, c.testoFiducia) << c.nome;
    EXPECT_EQ(r.Testo, c.nota) << c.nome;
  }
  // The one combination that loads images unasked; each of the four checks after it changes a
  // single argument and must turn the answer to false.
  EXPECT_TRUE(VelLettoreRegole::RemoteDaSole(true, 2, true, false));
  EXPECT_FALSE(VelLettoreRegole::RemoteDaSole(true, 2, true, true));
  EXPECT_FALSE(VelLettoreRegole::RemoteDaSole(true, 2, false, false));
  EXPECT_FALSE(VelLettoreRegole::RemoteDaSole(true, 0, true, false));
  EXPECT_FALSE(VelLettoreRegole::RemoteDaSole(false, 2, true, false));
}

TEST(VelLettoreRegole, InvitationCardTexts) {
  EXPECT_EQ(VelLettoreRegole::Stato("ACCEPTED"), "accettato");
  EXPECT_EQ(VelLettoreRegole::Stato("TENTATIVE"), "forse");
  EXPECT_EQ(VelLettoreRegole::Stato("DECLINED"), "rifiutato");
  // A state without a translation is passed through as it stands.
  EXPECT_EQ(VelLettoreRegole::Stato("NEEDS-ACTION"), "NEEDS-ACTION");
  // The second argument says whether the answer still waits in the outbox.
  EXPECT_EQ(VelLettoreRegole::HaiRisposto("ACCEPTED", true), "Hai risposto: accettato · Posta in uscita");
  EXPECT_EQ(VelLettoreRegole::HaiRisposto("DECLINED", false), "Hai risposto: rifiutato");
  VelInvito r;
  r.Metodo = "REPLY";
  r.Organizzatore = "capo@esempio.test";
  r.Luogo = "Sala 2";
  r.Risposte = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Anna: accettato"});
  // Names and addresses keep their own direction inside a line of the other script.
  EXPECT_EQ(VelLettoreRegole::RigheInvito(r),
            (std::vector<std::string>{"", "Sala 2", velisola::Isola("Anna") + ": accettato"}));
  EXPECT_EQ(VelLettoreRegole::TitoloInvito(r), "Risposta a un tuo invito");
  VelInvito q;
  q.Metodo = "REQUEST";
  q.Organizzatore = "capo@esempio.test";
  q.Ricorrente = true;
  q.Inizio = Locale(2026, 12, 17, 10, 0);
  q.Fine = Locale(2026, 12, 17, 11, 30);
  const auto righe = VelLettoreRegole::RigheInvito(q);
  // No place was set, so there are only two lines; the size is checked before they are indexed.
  ASSERT_EQ(righe.size(), 2u);
  // Only the part from the start time on is searched for, which leaves the form of the date open.
  EXPECT_NE(righe[0].find("10:00 – 11:30 · si ripete"), std::string::npos) << righe[0];
  EXPECT_EQ(righe[1], "organizzato da " + velisola::Isola("capo@esempio.test"));
  q.Organizzatore = "Anna Rossi <anna@esempio.test>";
  EXPECT_EQ(VelLettoreRegole::RigheInvito(q)[1],
            "organizzato da " + velisola::Isola("Anna Rossi") + " <" + velisola::Isola("anna@esempio.test") + ">");
  q.Organizzatore = "capo@esempio.test";
  q.Fine = Locale(2026, 12, 18, 11, 30);
  const std::string giorni = VelLettoreRegole::QuandoInvito(q);
  // When the event ends on another day, that day must stand between the dash and the end time. The
  // search for "18" therefore starts at the dash, and its position must come before that of 11:30.
  const size_t trattino = giorni.find("10:00 – ");
  ASSERT_NE(trattino, std::string::npos) << giorni;
  const size_t giorno = giorni.find("18", trattino);
  ASSERT_NE(giorno, std::string::npos) << giorni;
  EXPECT_LT(giorno, giorni.rfind("11:30")) << giorni;
  q.TuttoIlGiorno = true;
  // An all-day event shows no times, so no colon may appear.
  EXPECT_EQ(VelLettoreRegole::QuandoInvito(q).find(':'), std::string::npos);
  VelInvito c;
  c.Metodo = "CANCEL";
  EXPECT_EQ(VelLettoreRegole::TitoloInvito(c), "L'organizzatore ha annullato questo evento.");
}

TEST(VelLettoreRegole, ConversationEntryAndUnsubscribeQuestion) {
  VelVoceConversazione v;
  v.Da = "Anna";
  v.Cartella = "conto@esempio.test/Posta inviata";
  // An unread mail starts with a dot, and of the folder path only the part after the account is
  // shown. A folder without an account, as in the next check, is shown whole.
  EXPECT_EQ(VelLettoreRegole::VoceConversazione(v), "●  · Anna · Posta inviata");
  v.Letto = true;
  v.Cartella = "INBOX";
  EXPECT_EQ(VelLettoreRegole::VoceConversazione(v), " · Anna · INBOX");
  // The question names the target in both cases, so the user sees which page would open or which
  // address would get a mail.
  EXPECT_EQ(VelLettoreRegole::DomandaDisiscrizione({VelModoDisiscrizione::Pagina, "https://lista.test/via"}),
            "Il mittente chiede di togliersi dalla sua pagina: https://lista.test/via. Aprirla nel browser?");
  EXPECT_EQ(VelLettoreRegole::DomandaDisiscrizione({VelModoDisiscrizione::Mail, "via@lista.test"}),
            "Togliersi dalla lista? Velastro manda una mail di disiscrizione a via@lista.test.");
}

// A white bitmap with black rows.
struct Bitmap {
  int w, h;
  std::vector<uint8_t> px;
  // Four bytes per pixel, all 255: white and fully opaque. The cast comes first so that the
  // product is computed in size_t.
  Bitmap(int l, int a) : w(l), h(a), px(static_cast<size_t>(l) * a * 4, 255) {}
  // x1 is exclusive, and a negative value means the full width. Only the three colour bytes are
  // cleared; the fourth, the opacity, stays at 255.
  void Nera(int y, int x0 = 0, int x1 = -1) {
    for (int x = x0; x < (x1 < 0 ? w : x1); ++x)
      for (int k = 0; k < 3; ++k) px[(static_cast<size_t>(y) * w + x) * 4 + k] = 0;
  }
  // The last value is the length of a row in bytes; rows follow each other without padding.
  VelPixel Pixel() const { return {px.data(), w, h, w * 4}; }
};

TEST(VelLettoreRegole, PageCutsEndOnABlankRowInTheLowestFifth) {
  Bitmap testo(50, 100);
  for (int y = 0; y < 100; ++y)
    if (y % 10 < 7) testo.Nera(y);  // lines of text 7 rows high, 3 blank rows between
  // Rows 97 to 99 are blank, and the lowest blank row wins.
  EXPECT_EQ(VelLettoreRegole::RigaBianca(testo.Pixel()), 99);
  testo.Nera(99);
  testo.Nera(98);
  testo.Nera(97);
  // With the bottom gap filled, the search moves up past the text in rows 90 to 96 and stops at
  // 89, still within the lowest fifth.
  EXPECT_EQ(VelLettoreRegole::RigaBianca(testo.Pixel()), 89);
  Bitmap immagine(50, 100);
  // A single dark pixel is enough to make a row count as not blank.
  for (int y = 0; y < 100; ++y) immagine.Nera(y, 10, 11);  // one continuous picture: no blank row
  EXPECT_EQ(VelLettoreRegole::RigaBianca(immagine.Pixel()), -1);
  Bitmap alta(10, 100);
  // Rows 81 to 99 are dark and row 80 is white, so the search must end before it reaches 80 and
  // report -1.
  for (int y = 81; y < 100; ++y) alta.Nera(y);
  alta.Nera(70, 0, 1);
  EXPECT_EQ(VelLettoreRegole::RigaBianca(alta.Pixel()), -1) << "row 80 lies outside the lowest fifth";
  // Near-white (246) counts as blank, 245 does not.
  Bitmap grigio(4, 20);
  for (int y = 0; y < 20; ++y)
    for (int k = 0; k < 3; ++k) grigio.px[(static_cast<size_t>(y) * 4 + 1) * 4 + k] = y == 19 ? 245 : 246;
  EXPECT_EQ(VelLettoreRegole::RigaBianca(grigio.Pixel()), 18);
}

TEST(VelLettoreRegole, ProbeWidensThePageForWideContent) {
  // The probe is 600 pixels wide (2400 at a quarter); the column is 680.32 (170 probe pixels).
  Bitmap stretta(600, 20);
  stretta.Nera(5, 0, 150);
  // 150 probe pixels stand for 600 units, less than the column, so the page keeps the column's
  // width.
  EXPECT_DOUBLE_EQ(VelLettoreRegole::LarghezzaDaSonda(stretta.Pixel(), 680.32), 680.32);
  Bitmap mille(600, 20);
  mille.Nera(5, 0, 250);  // content 1000 wide
  // The content ends after 250 probe pixels; one more is added as a margin, and 251 * 4 = 1004.
  EXPECT_DOUBLE_EQ(VelLettoreRegole::LarghezzaDaSonda(mille.Pixel(), 680.32), 1004);
  Bitmap troppo(600, 20);
  troppo.Nera(5, 0, 600);  // wider than the probe: 2400
  // Here the extra pixel would give 2404, but the result is held at the width of the probe.
  EXPECT_DOUBLE_EQ(VelLettoreRegole::LarghezzaDaSonda(troppo.Pixel(), 680.32), 2400);
  Bitmap trasparente(600, 20);
  // Fully transparent pixels whose colour is not white: they must count as background and not
  // widen the page.
  for (int x = 0; x < 600; ++x) trasparente.px[(5 * 600 + x) * 4 + 3] = 0, trasparente.px[(5 * 600 + x) * 4] = 0;
  EXPECT_DOUBLE_EQ(VelLettoreRegole::LarghezzaDaSonda(trasparente.Pixel(), 680.32), 680.32);
}

TEST(VelLettoreRegole, SlicesCoverTheDocumentAndStopAtTwoHundred) {
  const double l = 680.32, p = VelLettoreRegole::AltezzaPagina(l);
  EXPECT_NEAR(p, 1020.16, 0.001);
  // A document shorter than a page is a single slice with its own height.
  const auto una = VelLettoreRegole::Fette(300, l, [](double, double h) { return h; });
  ASSERT_EQ(una.size(), 1u);
  EXPECT_EQ(una[0], (std::pair<double, double>(0, 300)));
  // Each full slice is cut 20 units short; the last one takes what is left and is never cut.
  // Each slice is handed on as soon as it is cut, before the next one is asked for.
  std::vector<std::pair<double, double>> chiesti, date;
  std::string ordine;
  // With a page height of 1020.16 the first slice is cut to 1000.16, the second runs from there to
  // 2000.32, and the remaining 499.68 fit on one page. The cut function is therefore asked twice,
  // while the second callback receives all three slices.
  const auto tre = VelLettoreRegole::Fette(
      2500, l,
      [&](double cima, double h) {
        chiesti.emplace_back(cima, h);
        ordine += 't';
        return h - 20;
      },
      [&](double cima, double h) {
        date.emplace_back(cima, h);
        ordine += 'o';
      });
  ASSERT_EQ(tre.size(), 3u);
  EXPECT_NEAR(tre[1].first, p - 20, 1e-9);
  EXPECT_NEAR(tre[2].first + tre[2].second, 2500, 1e-9);
  EXPECT_EQ(chiesti.size(), 2u);
  EXPECT_EQ(date, tre);
  // t marks a request for a cut and o a slice handed on; the last o has no t before it because the
  // last slice is not cut.
  EXPECT_EQ(ordine, "totoo");
  // A cut that would not move on, or would lengthen the slice, is ignored.
  const auto ostile = VelLettoreRegole::Fette(3000, l, [](double, double h) { return h * 2; });
  EXPECT_NEAR(ostile[1].first, p, 1e-9);
  // A cut of zero height would keep the loop at the same place for ever. Full pages are used
  // instead, and 3000 units need three of them.
  const auto zero = VelLettoreRegole::Fette(3000, l, [](double, double) { return 0.0; });
  EXPECT_EQ(zero.size(), 3u);
  // The document is 250 pages long; slicing ends at 200 and the rest is left out.
  const auto lunga = VelLettoreRegole::Fette(p * 250, l, [](double, double h) { return h; });
  EXPECT_EQ(lunga.size(), 200u);
}

}  // namespace VelLettoreRegoleTest

// Names and addresses shown inside other text are isolated one by one, so a right-to-left line
// keeps "Name <address>" together; lists split only at the commas between addresses.
TEST(VelIsola, NomiEIndirizziIsolatiUnoAUno) {
  // The UTF-8 bytes of U+2068, which opens an isolate, and of U+2069, which closes it.
  const std::string I = "\xE2\x81\xA8", F = "\xE2\x81\xA9";
  // The angle brackets and the commas between addresses stay outside the isolates. A comma inside
  // a quoted name does not split the list, and an escaped quote does not end that name, so the
  // "<b," after it still belongs to the name. Empty entries between commas are dropped and leave a
  // single separator.
  struct Caso {
    std::string elenco, atteso;
  } casi[] = {
      {"Anna Rossi <anna@esempio.test>", I + "Anna Rossi" + F + " <" + I + "anna@esempio.test" + F + ">"},
      {"anna@esempio.test", I + "anna@esempio.test" + F},
      {"<anna@esempio.test>", "<" + I + "anna@esempio.test" + F + ">"},
      {"\"Rossi, Anna\" <a@x.test>, b@x.test",
       I + "\"Rossi, Anna\"" + F + " <" + I + "a@x.test" + F + ">, " + I + "b@x.test" + F},
      {"\xD8\xB3\xD8\xA7\xD8\xB1\xD8\xA9 <s@x.test> ,  ,c@x.test",
       I + "\xD8\xB3\xD8\xA7\xD8\xB1\xD8\xA9" + F + " <" + I + "s@x.test" + F + ">, " + I + "c@x.test" + F},
      {"\"a\\\"<b,\" <c@x.test>", I + "\"a\\\"<b,\"" + F + " <" + I + "c@x.test" + F + ">"},
      {"", ""},
      {"Anna", I + "Anna" + F},
      // A name written backwards behind an override would read as an address it does not hold; an
      // isolate of its own would end the one put around it. Both controls go, the marks stay.
      {"\u202Emoc.acnab@oizivres <truffa@x.test>", I + "moc.acnab@oizivres" + F + " <" + I + "truffa@x.test" + F + ">"},
      {"Anna\u2069\u202B\u202A\u202C\u202D\u2066\u2067\u2068 <a\u202E@x.test>", I + "Anna" + F + " <" + I + "a@x.test" + F + ">"},
      {"\u200FAnna\u200E", I + "\u200FAnna\u200E" + F},
  };
  for (const auto& c : casi) EXPECT_EQ(velisola::IsolaIndirizzi(c.elenco), c.atteso) << c.elenco;
  // An empty text stays empty instead of becoming a pair of invisible marks.
  EXPECT_EQ(velisola::Isola(""), "");
}
