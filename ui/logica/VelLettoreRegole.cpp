/*
 * Decides what a mail reader shows around a message: attachment previews, snooze times, header
 * details, security and sender notices, the remote image note, invitations and unsubscribe
 * questions, and how a long page is measured and sliced. The functions keep no state and return
 * values or finished texts for the caller to draw. Times are handled as local ticks, so UTC dates
 * are converted before they are formatted. Names and addresses in the details, the signature line
 * and the invitation lines are wrapped in direction isolates, so right-to-left text cannot reorder
 * the rest of the line.
 */
#include "ui/logica/VelLettoreRegole.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "engine/posta/VelAllegati.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WIsola.h"

namespace vellettoreregole_detail {

// Either list is enough for an image: a file sent with a generic media type still counts when its
// name ends in ".png". The extensions are compared exactly, with their dot and in lower case.
constexpr std::array<std::string_view, 7> kTipiImmagine = {"image/jpeg", "image/jpg", "image/pjpeg", "image/png",
                                                            "image/gif",  "image/bmp", "image/webp"};
constexpr std::array<std::string_view, 7> kEstensioniImmagine = {".jpg", ".jpeg", ".jfif", ".png",
                                                                 ".gif", ".bmp",  ".webp"};

// Replaces only the first occurrence and leaves the text unchanged when the mark is not there, so
// a translation lacking a placeholder still gives a usable sentence.
std::string Sostituisci(std::string testo, std::string_view segno, std::string_view valore) {
  const size_t a = testo.find(segno);
  if (a != std::string::npos) testo.replace(a, segno.size(), valore);
  return testo;
}

std::string OreMinuti(int64_t locale) {
  const WDataCivile c = WTempo::Civile(locale);
  char b[8];
  // Always 24 hours with two digits each, whatever the culture: five past nine is "09:05".
  std::snprintf(b, sizeof b, "%02d:%02d", c.Ora, c.Minuto);
  return b;
}

// Midnight of the local day of `ticks`.
int64_t Giorno(int64_t ticks) { return ticks - ticks % TicksPerGiorno; }

// 0 Sunday … 6 Saturday (0001-01-01 was a Monday).
int GiornoSettimana(int64_t ticks) { return static_cast<int>((ticks / TicksPerGiorno + 1) % 7); }

std::string Formatta(int64_t locale, icu::DateFormat* f) {
  // The formatter stays the caller's; a null one, from a failed creation, gives an empty text
  // rather than a crash.
  if (!f) return {};
  return velformatodata::Testo(f, WDataOra::Locale(locale));
}

std::string DataLunga(int64_t locale) {
  return velformatodata::Formatta(WDataOra::Locale(locale), velformatodata::Stile::DataLunga);
}
std::string OraCorta(int64_t locale) {
  return velformatodata::Formatta(WDataOra::Locale(locale), velformatodata::Stile::OraCorta);
}

}  // namespace vellettoreregole_detail

bool VelLettoreRegole::Immagine(const VelAllegato& a) {
  using namespace vellettoreregole_detail;
  // The size limit comes before the type, so a larger image is treated as an ordinary attachment.
  // A file of exactly the limit still passes.
  if (a.Dimensione > kMassimoAnteprima) return false;
  for (auto t : kTipiImmagine)
    if (WAscii::Uguali(a.TipoMedia, t)) return true;
  const std::string e = VelAllegati::Estensione(a.Nome);
  return std::find(kEstensioniImmagine.begin(), kEstensioniImmagine.end(), e) != kEstensioniImmagine.end();
}

bool VelLettoreRegole::Pdf(const VelAllegato& a) {
  if (a.Dimensione > kMassimoAnteprima) return false;
  return WAscii::Uguali(a.TipoMedia, "application/pdf") || VelAllegati::Estensione(a.Nome) == ".pdf";
}

std::vector<VelAllegato> VelLettoreRegole::DaAnteprima(const std::vector<VelAllegato>& allegati) {
  std::vector<VelAllegato> r;
  for (const auto& a : allegati) {
    // Stops at the cap, so the previews are the first suitable attachments in message order and
    // the rest are not examined.
    if (r.size() >= kMiniatureMassime) break;
    if (ConAnteprima(a)) r.push_back(a);
  }
  return r;
}

std::optional<std::pair<int, int>> VelLettoreRegole::Miniatura(int64_t larghezza, int64_t altezza) {
  if (larghezza <= 0 || altezza <= 0) return std::nullopt;
  // Compares by division because the product of two declared sizes could overflow. With a limit of
  // 100, a 12 by 9 image is refused: 100 / 9 is 11, and 12 is above it.
  if (larghezza > kPixelMassimiMiniatura / altezza) return std::nullopt;
  const double h = std::round(static_cast<double>(altezza) * kLarghezzaMiniatura / static_cast<double>(larghezza));
  // The width is fixed and the height follows the proportions. It is capped before the cast, since
  // a double too large for int has no defined conversion, and raised to 1 so that a very wide,
  // flat image keeps a visible row.
  return std::pair<int, int>(kLarghezzaMiniatura, std::max(1, static_cast<int>(std::min(h, 1e6))));
}

int64_t VelLettoreRegole::DomaniAlleOtto(int64_t adesso) {
  // Counts from midnight of the current day, so both 07:00 and 23:00 on a Tuesday give Wednesday
  // at 08:00.
  return vellettoreregole_detail::Giorno(adesso) + TicksPerGiorno + 8 * TicksPerOra;
}

std::vector<VelVocePosticipa> VelLettoreRegole::VociPosticipa(int64_t adesso) {
  using namespace vellettoreregole_detail;
  std::vector<VelVocePosticipa> r;
  const int64_t oggi = Giorno(adesso);
  // The label's hour is written from the same value that is stored, so the text and the chosen
  // time cannot drift apart when an hour here is changed.
  const auto voce = [&](std::string formato, int64_t quando) {
    r.push_back({velformatodata::Sostituisci(std::move(formato), OreMinuti(quando)), quando});
  };
  r.push_back({WTranslate::T("TraTreOre", "Tra 3 ore"), adesso + 3 * TicksPerOra});
  // Offered up to 16:59, which leaves at least an hour before 18:00.
  if (WTempo::Civile(adesso).Ora <= 16) voce(WTranslate::T("StaseraAlle", "Stasera alle {0:HH:mm}"), oggi + 18 * TicksPerOra);
  const int64_t domani = oggi + TicksPerGiorno + 8 * TicksPerOra;
  voce(WTranslate::T("DomaniAlle", "Domani alle {0:HH:mm}"), domani);
  // Days to the next Monday, with Sunday as 0: Saturday gives (8 - 6) % 7 = 2 and Sunday 1. Monday
  // gives 0, which becomes 7 so that the entry never points to the current day.
  int avanti = (8 - GiornoSettimana(adesso)) % 7;
  if (avanti == 0) avanti = 7;
  const int64_t lunedi = oggi + avanti * TicksPerGiorno + 8 * TicksPerOra;
  // On a Sunday the next Monday is tomorrow, so the second entry for the same time is left out.
  if (lunedi != domani) voce(WTranslate::T("LunediAlle", "Lunedì alle {0:HH:mm}"), lunedi);
  // The missing time marks the entry for which the caller has to ask for a date.
  r.push_back({WTranslate::T("ScegliDataOra", "Scegli giorno e ora…"), std::nullopt});
  return r;
}

std::string VelLettoreRegole::Dettagli(const VelMessaggioVista& m) {
  using namespace vellettoreregole_detail;
  // Each name and address isolated, so they keep their order in a right-to-left reader.
  std::string r = WTranslate::T("ColDa", "Da") + ": " + velisola::IsolaIndirizzi(m.Da);
  if (!m.A.empty()) r += "\n" + WTranslate::T("ColA", "A") + ": " + velisola::IsolaIndirizzi(m.A);
  if (!m.Cc.empty()) r += "\n" + WTranslate::T("ColCc", "Cc") + ": " + velisola::IsolaIndirizzi(m.Cc);
  // The date line is left out when the message has none; the sender line above is written even
  // when it is empty.
  if (m.Data) {
    const int64_t t = m.Data->ALocale().Ticks;
    r += "\n" + WTranslate::T("ColData", "Data") + ": " + DataLunga(t) + ", " + OraCorta(t);
  }
  return r;
}

namespace vellettoreregole_detail {

// One line of the security notice: the signer's name and the problem carry words from a key or a
// certificate, which may hold line breaks that would add a line of their own making (a fake
// "signature valid" under the real one). Every control and line or paragraph separator becomes a
// blank.
std::string UnaRiga(std::string_view testo) {
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i) {
    // Unsigned on purpose: where char is signed, every byte of an accented letter would be
    // negative, pass the test below 0x20 and turn into a blank.
    const auto c = static_cast<unsigned char>(testo[i]);
    if (c < 0x20 || c == 0x7F) {
      r += ' ';
    } else if (c == 0xC2 && i + 1 < testo.size() && static_cast<unsigned char>(testo[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(testo[i + 1]) <= 0x9F) {
      r += ' ';  // C1 controls, NEL among them
      // Skips the second byte of the pair, which would otherwise be copied alone and leave invalid
      // UTF-8. NEL, bytes C2 85, becomes one blank.
      ++i;
    } else if (c == 0xE2 && i + 2 < testo.size() && static_cast<unsigned char>(testo[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(testo[i + 2]) == 0xA8 || static_cast<unsigned char>(testo[i + 2]) == 0xA9)) {
      r += ' ';  // U+2028, U+2029
      i += 2;
    } else {
      r += testo[i];
    }
  }
  return r;
}

}  // namespace vellettoreregole_detail

std::optional<VelRiquadroLettore> VelLettoreRegole::Sicurezza(const std::optional<VelSicurezza>& s) {
  if (!s) return std::nullopt;
  VelRiquadroLettore r;
  if (s->Cifrato) {
    std::string riga = "🔒 ";
    // Only a decrypted message names what opened it, a key or a certificate; one that stays closed
    // gets the same sentence for both methods.
    if (s->Decifrato && s->Metodo == "OpenPGP")
      riga += WTranslate::T("PgpCifrata", "Mail cifrata: aperta con la tua chiave.");
    else if (s->Decifrato)
      riga += WTranslate::T("SmimeCifrata", "Mail cifrata: aperta con il tuo certificato.");
    else
      riga += WTranslate::T("SmimeCifrataChiusa", "Mail cifrata: non si può aprire.");
    // The method is written once: here for a message that is only encrypted, otherwise at the end
    // of the signature line.
    if (!s->Firmato) riga += " · " + s->Metodo;
    r.Righe.push_back(std::move(riga));
  }
  if (s->Firmato) {
    // A valid signature wins, then an unknown key, which means the signature could not be judged;
    // only what remains is marked as bad.
    std::string riga = s->FirmaValida ? "✔ " : s->ChiaveSconosciuta ? "? " : "✖ ";
    // Isolated as in the header lines: a right-to-left override in a name stays inside it.
    const std::string chi = s->Firmatario && !s->Firmatario->empty()
                                ? velisola::IsolaIndirizzo(vellettoreregole_detail::UnaRiga(*s->Firmatario))
                                : "?";
    riga += WTranslate::Formatta(WTranslate::T("SmimeFirmataDa", "Firmata da {0}"), chi) + " · " + s->Metodo;
    r.Righe.push_back(std::move(riga));
  }
  if (s->Problema) r.Righe.push_back(vellettoreregole_detail::UnaRiga(*s->Problema));
  // Good is tested before serious, and whatever is neither gets the same colour as the sender
  // warning.
  r.Colore = s->Buona() ? 0x2EBD6B : s->Grave() ? 0xE5484D : 0xF5A524;
  return r;
}

std::optional<VelRiquadroLettore> VelLettoreRegole::AvvisiMittente(const std::vector<std::string>& avvisi) {
  if (avvisi.empty()) return std::nullopt;
  VelRiquadroLettore r;
  r.Righe.push_back("⚠ " + WTranslate::T("MittenteSospetto", "Attenzione al mittente"));
  r.Righe.insert(r.Righe.end(), avvisi.begin(), avvisi.end());
  r.Colore = 0xF5A524;
  return r;
}

VelNotaImmagini VelLettoreRegole::Nota(bool html, int n, bool consentite, bool fidato, bool conIndirizzo,
                                       int scaricate, const std::optional<std::string>& stato) {
  using namespace vellettoreregole_detail;
  VelNotaImmagini r;
  // The button goes away once images are allowed or a status text is present; the trust choice
  // below stays in both cases, so trust can still be withdrawn after the images have loaded.
  r.MostraImmagini = html && n > 0 && !consentite && !stato;
  r.Fiducia = html && n > 0 && conIndirizzo;
  r.TestoFiducia = fidato ? WTranslate::T("NonFidarti", "Non fidarti più")
                          : WTranslate::T("SempreDaMittente", "Sempre da questo mittente");
  // Returns with an empty text when there is nothing remote to report. The trust label is already
  // filled by then, but its flag is off.
  if (!html || n == 0) return r;
  // A status text replaces both standard sentences, even when the images are allowed.
  if (stato) {
    r.Testo = *stato;
  } else if (consentite) {
    r.Testo = Sostituisci(Sostituisci(WTranslate::T("ImmaginiMostrate", "Immagini remote mostrate: {0} di {1}"), "{0}",
                                      std::to_string(scaricate)),
                          "{1}", std::to_string(n));
  } else {
    r.Testo = WTranslate::Formatta(
        WTranslate::T("ImmaginiBloccate", "Immagini remote bloccate per la tua riservatezza: {0}"), std::to_string(n));
  }
  return r;
}

bool VelLettoreRegole::RemoteDaSole(bool html, int n, bool fidato, bool mittenteDubbio) {
  // A doubt about the sender overrides trust: an address can be on the trusted list and still be
  // imitated, so images then wait for a click.
  return html && n > 0 && fidato && !mittenteDubbio;
}

std::string VelLettoreRegole::Stato(std::string_view stato) {
  if (stato == "ACCEPTED") return WTranslate::T("StatoAccettato", "accettato");
  if (stato == "TENTATIVE") return WTranslate::T("StatoForse", "forse");
  if (stato == "DECLINED") return WTranslate::T("StatoRifiutato", "rifiutato");
  // Any other status is shown as it came; the comparison is exact, so lower-case values also end
  // up here.
  return std::string(stato);
}

std::string VelLettoreRegole::QuandoInvito(const VelInvito& i) {
  using namespace vellettoreregole_detail;
  if (!i.Inizio) return {};
  if (i.TuttoIlGiorno) return DataLunga(*i.Inizio);
  std::string r = DataLunga(*i.Inizio) + ", " + OraCorta(*i.Inizio);
  if (i.Fine) {
    r += " – ";
    // The end's date is added only when it falls on another day: 22:00 to 23:00 shows just the
    // second hour, 22:00 to 01:00 also the new day. The skeleton lets ICU order day and month for
    // the culture; if that fails, the hour alone remains.
    if (Giorno(*i.Fine) != Giorno(*i.Inizio)) {
      UErrorCode e = U_ZERO_ERROR;
      std::unique_ptr<icu::DateFormat> f(
          icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString("MMMMd"), WTranslate::Cultura(), e));
      if (U_SUCCESS(e)) r += Formatta(*i.Fine, f.get()) + " ";
    }
    r += OraCorta(*i.Fine);
  }
  return r;
}

std::string VelLettoreRegole::TitoloInvito(const VelInvito& i) {
  if (i.Metodo == "CANCEL") return WTranslate::T("InvitoAnnullato", "L'organizzatore ha annullato questo evento.");
  if (i.Metodo == "REPLY") return WTranslate::T("RispostaPartecipante", "Risposta a un tuo invito");
  return WTranslate::T("Invito", "Invito");
}

std::vector<std::string> VelLettoreRegole::RigheInvito(const VelInvito& i) {
  std::vector<std::string> r;
  std::string quando = QuandoInvito(i);
  if (i.Ricorrente) quando += " · " + WTranslate::T("Ricorrente", "si ripete");
  r.push_back(std::move(quando));
  if (!i.Luogo.empty()) r.push_back(i.Luogo);
  // A reply answers the reader's own invitation, so naming the organizer would only name the
  // reader.
  if (!i.Organizzatore.empty() && i.Metodo != "REPLY")
    r.push_back(WTranslate::Formatta(WTranslate::T("Organizzato", "organizzato da {0}"),
                                     velisola::IsolaIndirizzo(i.Organizzatore)));
  // An answer reads "name: status"; the name keeps its own direction inside the line.
  if (i.Risposte)
    for (const std::string& risposta : *i.Risposte) {
      // Splits at the last ": ", since a name may contain one itself: in "Sala: Nord: forse" the
      // name is "Sala: Nord". Without a separator the whole answer is isolated.
      const size_t duepunti = risposta.rfind(": ");
      r.push_back(duepunti == std::string::npos
                      ? velisola::Isola(risposta)
                      : velisola::Isola(std::string_view(risposta).substr(0, duepunti)) + risposta.substr(duepunti));
    }
  return r;
}

std::string VelLettoreRegole::HaiRisposto(std::string_view stato, bool inCoda) {
  std::string r = WTranslate::Formatta(WTranslate::T("HaiRisposto", "Hai risposto: {0}"), Stato(stato));
  if (inCoda) r += " · " + WTranslate::T("InUscitaTitolo", "Posta in uscita");
  return r;
}

std::string VelLettoreRegole::VoceConversazione(const VelVoceConversazione& v) {
  using namespace vellettoreregole_detail;
  std::string r = v.Letto ? "" : "● ";
  if (v.Data) {
    const std::unique_ptr<icu::DateFormat> f = velformatodata::Breve(true);
    r += Formatta(v.Data->ALocale().Ticks, f.get());
  }
  const size_t barra = v.Cartella.find('/');
  // Drops only the part before the first slash: "conto/Posta/Lavoro" is shown as "Posta/Lavoro",
  // and a path without a slash stays whole.
  r += " · " + v.Da + " · " + (barra == std::string::npos ? v.Cartella : v.Cartella.substr(barra + 1));
  return r;
}

std::string VelLettoreRegole::DomandaDisiscrizione(const VelDisiscrizione& d) {
  switch (d.Modo) {
    case VelModoDisiscrizione::UnClic:
      return WTranslate::Formatta(WTranslate::T("DisiscrivitiUnClic", "Togliersi dalla lista di {0}? Velastro lo chiede al mittente con un clic, senza aprire pagine."), d.Dove);
    case VelModoDisiscrizione::Mail:
      return WTranslate::Formatta(WTranslate::T("DisiscrivitiMail", "Togliersi dalla lista? Velastro manda una mail di disiscrizione a {0}."), d.Dove);
    // Shares the return after the switch, so any value without a case of its own also gets the
    // question about opening a page.
    case VelModoDisiscrizione::Pagina:
      break;
  }
  return WTranslate::Formatta(
      WTranslate::T("DisiscrivitiPagina", "Il mittente chiede di togliersi dalla sua pagina: {0}. Aprirla nel browser?"),
      d.Dove);
}

int VelLettoreRegole::RigaBianca(const VelPixel& p) {
  if (!p.Dati || p.Larghezza <= 0 || p.Altezza <= 0) return -1;
  // Searches upwards through about the last fifth only: with 1000 rows, from 999 down to 801. The
  // first match is the lowest white row, so a cut there shortens the page as little as possible;
  // -1 means there is none.
  for (int y = p.Altezza - 1; y > 4 * p.Altezza / 5; --y) {
    // Passo is the distance between rows in bytes and may exceed four times the width, so rows
    // must be reached through it. The casts keep the product out of int range limits.
    const uint8_t* riga = p.Dati + static_cast<size_t>(y) * static_cast<size_t>(p.Passo);
    bool bianca = true;
    for (int x = 0; x < p.Larghezza && bianca; ++x) {
      const uint8_t* px = riga + 4 * x;
      // The three colour bytes share one threshold, so their order does not matter; the fourth
      // byte is not looked at.
      bianca = px[0] > 245 && px[1] > 245 && px[2] > 245;
    }
    if (bianca) return y;
  }
  return -1;
}

double VelLettoreRegole::LarghezzaDaSonda(const VelPixel& p, double larghezza) {
  if (!p.Dati) return larghezza;
  // One probe pixel stands for four units of width, so the scan from the right stops at the
  // current width: for 800 it looks only at columns above 200.
  const int limite = static_cast<int>(larghezza / 4);
  for (int x = p.Larghezza - 1; x > limite; --x) {
    for (int y = 0; y < p.Altezza; ++y) {
      const uint8_t* px = p.Dati + static_cast<size_t>(y) * static_cast<size_t>(p.Passo) + 4 * x;
      // Looks for the rightmost opaque pixel that is not nearly white. Found at column 249, it
      // gives (249 + 2) * 4 = 1004, a little past the content, capped at the probe's own width.
      // Pixels that are not fully opaque are ignored.
      if (px[3] == 255 && !(px[0] > 244 && px[1] > 244 && px[2] > 244))
        return std::min<double>((x + 2) * 4, kLarghezzaSonda);
    }
  }
  return larghezza;
}

std::vector<std::pair<double, double>> VelLettoreRegole::Fette(double totale, double larghezza,
                                                                const std::function<double(double, double)>& taglio,
                                                                const std::function<void(double, double)>& ognuna) {
  std::vector<std::pair<double, double>> r;
  const double pagina = AltezzaPagina(larghezza);
  double cima = 0;
  // A remainder of half a unit or less makes no slice, which keeps rounding from adding an empty
  // last page. The page cap also ends the loop, and what lies beyond it is then not covered.
  while (cima < totale - 0.5 && r.size() < kPagineMassime) {
    double h = std::min(pagina, totale - cima);
    // The cut is asked for only when more content follows. For a total of 2500 and pages of 1000,
    // a first cut at 950 gives slices of 950, 1000 and 550 if the second is left whole. A result
    // below 1 or above the height, such as -1, keeps the full page.
    if (totale - 0.5 > cima + h && taglio) {
      const double t = taglio(cima, h);
      // A cut can only shorten the slice, and never to nothing (the loop must move on).
      if (t >= 1 && t <= h) h = t;
    }
    r.emplace_back(cima, h);
    // Called after the height is final and before moving on, so the caller receives the slices in
    // order from the top, exactly as they are returned.
    if (ognuna) ognuna(cima, h);
    cima += h;
  }
  return r;
}
