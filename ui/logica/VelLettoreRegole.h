#pragma once
// The reader pane's rules without the toolkit: which attachments get a picture and how big it may
// be, the snooze menu's times, the texts of the header (details, security line, sender warnings,
// remote-image note, invitation card, conversation entries, unsubscribe question) and the page
// cutting of the mail-to-PDF export over raw pixel rows. Every member is pure and may be called from
// any thread; texts come out in the interface language.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/posta/VelLettura.h"

// One entry of the snooze menu: the text, and the local moment (none: the picker asks).
struct VelVocePosticipa {
  std::string Testo;
  std::optional<int64_t> Quando;
  bool operator==(const VelVocePosticipa&) const = default;
};

// A coloured box of the header: its lines and its colour (0xRRGGBB).
struct VelRiquadroLettore {
  std::vector<std::string> Righe;
  uint32_t Colore = 0;
};

// The remote-image controls for the message shown.
struct VelNotaImmagini {
  bool MostraImmagini = false;  // the "Mostra immagini" button
  bool Fiducia = false;         // the trust button
  std::string TestoFiducia;     // its caption
  std::string Testo;            // the note
};

// Pixels as the toolkit hands them out: rows of 4 bytes per pixel, the three colour bytes first and
// alpha last; `passo` is the length of one row in bytes.
struct VelPixel {
  const uint8_t* Dati = nullptr;
  int Larghezza = 0;
  int Altezza = 0;
  int Passo = 0;
};

struct VelLettoreRegole {
  // Attachments above this size get no picture.
  static constexpr int64_t kMassimoAnteprima = 26'214'400;
  static constexpr size_t kMiniatureMassime = 12;
  // Width pictures are decoded to, and the box a PDF's first page is drawn into.
  static constexpr int kLarghezzaMiniatura = 720;
  static constexpr int kAltezzaPdf = 1022;
  // An image declaring more pixels than this is not decoded at all (a small file can declare a
  // huge picture).
  static constexpr int64_t kPixelMassimiMiniatura = 50'000'000;

  static bool Immagine(const VelAllegato& a);
  static bool Pdf(const VelAllegato& a);
  static bool ConAnteprima(const VelAllegato& a) { return Immagine(a) || Pdf(a); }
  // The first attachments that get a picture, in message order, at most kMiniatureMassime.
  static std::vector<VelAllegato> DaAnteprima(const std::vector<VelAllegato>& allegati);
  // Whether a picture of this declared size may be decoded, and the size it is decoded to (720
  // wide, height in proportion, at least 1); none when refused.
  static std::optional<std::pair<int, int>> Miniatura(int64_t larghezza, int64_t altezza);

  // The snooze menu for the local moment `adesso` (ticks): in three hours, tonight at 18:00 up to
  // 16:59, tomorrow at 08:00, next Monday at 08:00 unless that is tomorrow, then the free choice.
  static std::vector<VelVocePosticipa> VociPosticipa(int64_t adesso);
  // Tomorrow at 08:00 (the picker's proposal).
  static int64_t DomaniAlleOtto(int64_t adesso);

  // "Da: …\nA: …\nCc: …\nData: …" (empty lines left out).
  static std::string Dettagli(const VelMessaggioVista& m);
  static std::optional<VelRiquadroLettore> Sicurezza(const std::optional<VelSicurezza>& s);
  static std::optional<VelRiquadroLettore> AvvisiMittente(const std::vector<std::string>& avvisi);
  // `n` remote sources, `consentite` already shown, `scaricate` images held, `stato` a status text.
  static VelNotaImmagini Nota(bool html, int n, bool consentite, bool fidato, bool conIndirizzo, int scaricate,
                              const std::optional<std::string>& stato);
  // Whether the remote images load by themselves: HTML with remote sources from a trusted sender,
  // and only when the sender checks found nothing (a forged From of a trusted sender must not
  // trigger them, whether or not its warnings are shown).
  static bool RemoteDaSole(bool html, int n, bool fidato, bool mittenteDubbio);

  // The word of an invitation answer; any other text unchanged.
  static std::string Stato(std::string_view stato);
  static std::string QuandoInvito(const VelInvito& i);
  static std::string TitoloInvito(const VelInvito& i);
  static std::vector<std::string> RigheInvito(const VelInvito& i);
  // "Hai risposto: accettato" (+ " · Posta in uscita" when queued).
  static std::string HaiRisposto(std::string_view stato, bool inCoda);

  static std::string VoceConversazione(const VelVoceConversazione& v);
  static std::string DomandaDisiscrizione(const VelDisiscrizione& d);

  // ---- mail to PDF ----
  static constexpr double kLarghezzaColonna = 680.32;
  static constexpr double kScalaPagina = 1.5625;
  static constexpr size_t kPagineMassime = 200;
  static constexpr int kLarghezzaSonda = 2400;
  // Slice height for a page width (270 mm for 180 mm).
  static double AltezzaPagina(double larghezza) { return larghezza * 1594.0 / 1063.0; }
  // The last blank row (every colour byte above 245) in the lowest fifth, scanning upwards; -1
  // when none.
  static int RigaBianca(const VelPixel& p);
  // The page width from a probe rendered at a quarter: the rightmost column with ink (opaque and
  // not near white) right of `larghezza` / 4 widens the page to (column + 2) × 4, at most 2400.
  static double LarghezzaDaSonda(const VelPixel& p, double larghezza);
  // The slices (top, height) of a document `totale` high at page width `larghezza`: at most 200;
  // `taglio`(top, height) may shorten a slice that more content follows. `ognuna`, when set, gets
  // each slice (top, final height) as soon as it is decided, before the next one is cut.
  static std::vector<std::pair<double, double>> Fette(double totale, double larghezza,
                                                      const std::function<double(double, double)>& taglio,
                                                      const std::function<void(double, double)>& ognuna = {});
};
