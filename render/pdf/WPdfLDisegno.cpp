/*
 * Interprets page content and sends the resulting shapes, glyphs and images to the canvas. Esegui
 * collects operands until an operator word arrives, then Operatore updates the graphics state,
 * path or text matrices, or triggers drawing. Forms re-enter Esegui through XObject and Forma,
 * sharing the same state stack and the operator and glyph counters, so the limits cover the page
 * as a whole. Each push on the state stack is paired with a canvas save and each pop with a
 * restore; breaking that pairing would leave the canvas clip out of step with the state.
 */
#include "render/pdf/WPdfLDisegno.h"

#include <cmath>
#include <functional>
#include <stdexcept>

#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLDocumento.h"

namespace wpdfl_disegno {

// Reads six consecutive operands as a matrix; missing ones become 0 through N.
WPdfLMatrice Da6(const std::vector<WPdfLValore>& o, size_t da = 0) {
  return {WPdfLDisegno::N(o, da), WPdfLDisegno::N(o, da + 1), WPdfLDisegno::N(o, da + 2),
          WPdfLDisegno::N(o, da + 3), WPdfLDisegno::N(o, da + 4), WPdfLDisegno::N(o, da + 5)};
}

WPdfLMatrice Traslazione(double x, double y) { return {1, 0, 0, 1, x, y}; }

// Restores the caller's state however a form's drawing ends.
struct GuardiaForma {
  // Must hold a callable: invoking an empty std::function throws, and a throw from a destructor
  // ends the program.
  std::function<void()> Fine;
  ~GuardiaForma() { Fine(); }
};

}  // namespace wpdfl_disegno

WPdfLDisegno::WPdfLDisegno(WPdfLDocumento& documento, IWPdfLTela& tela)
    : doc_(documento), tela_(tela) {}

// Missing, non-numeric, infinite and NaN operands all read as 0, so operators can index freely
// without checking how many operands they received.
double WPdfLDisegno::N(const std::vector<WPdfLValore>& operandi, size_t i) {
  if (i >= operandi.size()) return 0;
  const double* v = operandi[i].ComeNumero();
  return v && std::isfinite(*v) ? *v : 0;
}

void WPdfLDisegno::Pagina(const WPdfLPagina& pagina) {
  // A page without resources gets an empty dictionary, because the operators dereference the
  // pointer unconditionally.
  auto risorse = pagina.Risorse ? pagina.Risorse : std::make_shared<WPdfLDiz>();
  Esegui(pagina.Contenuto, risorse);
}

// Does nothing when no deadline is set. The exception type must stay outside those Esegui catches
// around an operator, or the page would simply carry on after the timeout.
void WPdfLDisegno::ControllaScadenza() {
  if (scadenza_ && std::chrono::steady_clock::now() > *scadenza_)
    throw WTempoScaduto("il disegno della pagina ha superato il tempo concesso");
}

void WPdfLDisegno::Esegui(std::span<const uint8_t> contenuto, const std::shared_ptr<WPdfLDiz>& risorse) {
  WPdfLAnalizzatore lex(contenuto);
  std::vector<WPdfLValore> operandi;
  // The counter is a member, not a local, so operators inside forms use up the same allowance as
  // those of the page.
  while (operatori_ < kOperatoriMassimi && !lex.Finito()) {
    WPdfLValore v;
    try {
      v = lex.Leggi();
    } catch (const WPdfLException&) {
      // An unreadable token ends this stream only; what has been drawn so far stays.
      return;
    }
    const WPdfLParola* parola = v.ComeParola();
    if (!parola) {
      // Beyond the limit further operands are discarded and the first ones kept, which bounds
      // memory on a long run of values without an operator.
      if (operandi.size() < kOperandiMassimi) operandi.push_back(std::move(v));
      continue;
    }
    ++operatori_;
    // The clock is read once every 1024 operators, to keep its cost low.
    if ((operatori_ & 1023) == 0) ControllaScadenza();
    // Handled here rather than in Operatore because it needs the reader itself to take in the
    // image data.
    if (parola->Testo == "BI") {
      ImmagineInLinea(lex, risorse);
    } else {
      // A failing operator is skipped and the stream continues. State it changed before throwing
      // is not rolled back.
      try {
        Operatore(parola->Testo, operandi, risorse);
      } catch (const WPdfLException&) {
      } catch (const WArgomentoNonValido&) {
      } catch (const WFuoriIntervallo&) {
      } catch (const std::out_of_range&) {
      } catch (const std::invalid_argument&) {
      }
    }
    operandi.clear();
  }
}

// Points are transformed when added, so a later cm does not move those already in the path. M and
// L each own two coordinates, C six and Z none; the command and coordinate lists must keep that
// ratio.
void WPdfLDisegno::Aggiungi(char comando, double x, double y) {
  double px, py;
  stato_.Ctm.Punto(x, y, px, py);
  percorso_.Comandi.push_back(comando);
  percorso_.Coordinate.push_back(px);
  percorso_.Coordinate.push_back(py);
}

void WPdfLDisegno::Curva(double x1, double y1, double x2, double y2, double x3, double y3) {
  // A curve with no path begun starts one at the last current point.
  if (percorso_.Comandi.empty()) Aggiungi('M', px_, py_);
  percorso_.Comandi.push_back('C');
  for (auto [x, y] : {std::pair{x1, y1}, std::pair{x2, y2}, std::pair{x3, y3}}) {
    double px, py;
    stato_.Ctm.Punto(x, y, px, py);
    percorso_.Coordinate.push_back(px);
    percorso_.Coordinate.push_back(py);
  }
  // The current point stays in user space, since the v operator passes it back in as a control
  // point to be transformed again.
  px_ = x3;
  py_ = y3;
}

// Ends the path: paints it as asked, applies a pending clip and clears both. The clip comes last
// so that the path itself is painted under the old one. Every painting operator and n must pass
// here, or the path would leak into the next.
void WPdfLDisegno::Usa(bool riempi, bool traccia, bool pariDispari) {
  if (!percorso_.Comandi.empty()) {
    if (riempi) {
      const WPdfLColore& c = stato_.Riempimento;
      tela_.Riempi(percorso_, pariDispari, WPdfLColore::Lim(c.R), WPdfLColore::Lim(c.G),
                   WPdfLColore::Lim(c.B), WPdfLColore::Lim(c.A * stato_.AlfaRiempimento));
    }
    if (traccia) {
      const WPdfLColore& c = stato_.Tratto;
      double w = stato_.Spessore * stato_.Ctm.Scala();
      // The scaled width has a floor of 0.1, so a zero-width line remains visible. The negated
      // test also catches NaN, which w < 0.1 would let through.
      if (!(w >= 0.1)) w = 0.1;
      tela_.Traccia(percorso_, w, WPdfLColore::Lim(c.R), WPdfLColore::Lim(c.G),
                    WPdfLColore::Lim(c.B), WPdfLColore::Lim(c.A * stato_.AlfaTratto));
    }
    if (ritaglioInAttesa_) tela_.Ritaglia(percorso_, regolaRitaglio_ == 1);
  }
  ritaglioInAttesa_ = false;
  regolaRitaglio_ = 0;
  percorso_ = WPdfLPercorso();
}

// Takes only line width and the two opacities from the named graphics state; other entries are
// ignored, and a missing or non-numeric one leaves the current value.
void WPdfLDisegno::Gs(const std::vector<WPdfLValore>& operandi, const WPdfLDiz& risorse) {
  if (operandi.empty() || !operandi[0].ComeNome()) return;
  auto tutti = doc_.Diz(risorse, "ExtGState");
  if (!tutti) return;
  auto g = doc_.Diz(*tutti, operandi[0].ComeNome()->Testo);
  if (!g) return;
  auto numero = [&](const char* k, double& dove) {
    WPdfLValore v = doc_.Risolvi(g->Valore(k));
    if (const double* d = v.ComeNumero(); d && std::isfinite(*d)) dove = *d;
  };
  numero("LW", stato_.Spessore);
  numero("ca", stato_.AlfaRiempimento);
  numero("CA", stato_.AlfaTratto);
}

// Finds a font by resource name, building it on first use. The cache goes by dictionary address,
// since one name may mean different fonts in different resources, and holds the dictionary so that
// its address stays taken.
std::shared_ptr<const WPdfLCarattere> WPdfLDisegno::Carattere(const std::string& nome,
                                                             const WPdfLDiz& risorse) {
  auto font = doc_.Diz(risorse, "Font");
  if (!font) return nullptr;
  auto diz = doc_.Risolvi(font->Valore(nome)).ComeDiz();
  if (!diz) return nullptr;
  if (auto it = caratteri_.find(diz.get()); it != caratteri_.end()) return it->second.second;
  auto c = std::make_shared<const WPdfLCarattere>(doc_, *diz);
  caratteri_[diz.get()] = {diz, c};
  return c;
}

// The shift is applied before the text matrix, so it runs along the text's own baseline even when
// the text is rotated or scaled.
void WPdfLDisegno::Avanza(double tx) { tm_ = WPdfLMatrice::Per(wpdfl_disegno::Traslazione(tx, 0), tm_); }

// Starts from the beginning of the current line, not from where the last glyph ended, and moves
// down by the leading.
void WPdfLDisegno::RigaSuccessiva() {
  tlm_ = WPdfLMatrice::Per(wpdfl_disegno::Traslazione(0, -stato_.Interlinea), tlm_);
  tm_ = tlm_;
}

// Draws a string glyph by glyph and moves the text position past each one. Without a font it does
// neither.
void WPdfLDisegno::Mostra(std::span<const uint8_t> byte) {
  const auto font = stato_.Carattere;
  if (!font) return;
  // Type 3 fonts bring their own width scale; for the others widths are thousandths of the font
  // size, so 500 becomes 0.5.
  const double s = font->Tipo3() ? font->Scala() : 0.001;
  const double corpo = stato_.CorpoCarattere, hs = stato_.ScalaOrizzontale;
  // Modes 3 and 7 paint nothing, yet their glyphs still advance, which keeps following text in
  // place.
  const bool invisibile = stato_.ModoTesto == 3 || stato_.ModoTesto == 7;
  const WPdfLColore& c = stato_.Riempimento;
  for (int codice : font->Codici(byte)) {
    const double w = font->Larghezza(codice) * s;
    if (!invisibile) {
      const std::string testo = font->Testo(codice);
      // A code with no known text can be drawn only from an embedded font program; a lone space
      // has nothing to draw.
      const bool disegna = testo.empty() ? font->Programma() != nullptr : testo != " ";
      if (disegna && glifi_ < kGlifiMassimi) {
        ++glifi_;
        // Innermost come font size, horizontal scale and rise, then the text matrix, then the page
        // transform; changing the order would misplace rotated or raised text.
        const WPdfLMatrice m = WPdfLMatrice::Per(
            WPdfLMatrice::Per(WPdfLMatrice{corpo * hs, 0, 0, corpo, 0, stato_.Salita}, tm_), stato_.Ctm);
        tela_.Glifo(testo, codice, m, *font, w, WPdfLColore::Lim(c.R), WPdfLColore::Lim(c.G),
                    WPdfLColore::Lim(c.B), WPdfLColore::Lim(c.A * stato_.AlfaRiempimento));
      }
    }
    // Width 0.5 at size 12 with character spacing 1 advances 7, or 3.5 at half horizontal scale.
    // Word spacing is added for code 32 only.
    Avanza((w * corpo + stato_.SpazioCaratteri + (codice == 32 ? stato_.SpazioParole : 0)) * hs);
  }
}

void WPdfLDisegno::XObject(const std::string& nome, const std::shared_ptr<WPdfLDiz>& risorse) {
  auto xo = doc_.Diz(*risorse, "XObject");
  if (!xo) return;
  auto flusso = doc_.Risolvi(xo->Valore(nome)).ComeFlusso();
  if (!flusso || !flusso->Diz) return;
  const WPdfLValore& sotto = flusso->Diz->Valore("Subtype");
  if (sotto.ENome("Image")) {
    const WPdfLValore im = doc_.Risolvi(flusso->Diz->Contiene("ImageMask") ? flusso->Diz->Valore("ImageMask")
                                                                         : flusso->Diz->Valore("IM"));
    const bool maschera = im.ComeBooleano() && *im.ComeBooleano();
    // Ordinary images are decoded once. An undrawable one is remembered as null, so it is not
    // tried again. Stencil masks bypass the cache because their pixels hold the fill colour of the
    // moment.
    if (auto it = immagini_.find(flusso.get()); it != immagini_.end() && !maschera) {
      if (it->second.second) tela_.Immagine(*it->second.second, stato_.Ctm);
      return;
    }
    auto img = Immagine(*flusso->Diz, flusso.get(), nullptr);
    std::shared_ptr<const WPdfLImmagine> p;
    if (img) p = std::make_shared<const WPdfLImmagine>(std::move(*img));
    if (!maschera) immagini_[flusso.get()] = {flusso, p};
    if (p) tela_.Immagine(*p, stato_.Ctm);
  } else if (sotto.ENome("Form")) {
    Forma(flusso, risorse);
  }
}

// Draws a form as a nested content stream with its own transform, clip and path, and gives the
// caller's back afterwards.
void WPdfLDisegno::Forma(const std::shared_ptr<WPdfLFlusso>& forma, const std::shared_ptr<WPdfLDiz>& risorse) {
  // Also what stops a form that draws itself, directly or through others.
  if (profonditaForme_ >= kFormeAnnidate) return;
  // Forms that call forms multiply the work: the deadline is looked at on each entry as well.
  ControllaScadenza();
  ++profonditaForme_;
  // Pushed without regard to the limit that q obeys, because the guard counts on this entry being
  // there.
  pila_.push_back(stato_);
  tela_.Salva();
  // States the form's content saves and does not restore are dropped with it.
  const size_t livello = pila_.size();
  // Saves that the form leaves only counted must not swallow the caller's later Q operators.
  const size_t nonSalvati = statiNonSalvati_;
  WPdfLPercorso accantonato = std::move(percorso_);
  percorso_ = WPdfLPercorso();
  // Runs on normal exit and on exceptions alike. Leftover states go first, each with its canvas
  // restore, and then the caller's own entry.
  wpdfl_disegno::GuardiaForma guardia{[&] {
    while (pila_.size() > livello) {
      pila_.pop_back();
      tela_.Ripristina();
    }
    statiNonSalvati_ = nonSalvati;
    if (!pila_.empty()) {
      stato_ = std::move(pila_.back());
      pila_.pop_back();
    }
    tela_.Ripristina();
    --profonditaForme_;
    percorso_ = std::move(accantonato);
  }};
  const WPdfLDiz& diz = *forma->Diz;
  // Must precede the bounding box, whose corners are given in the form's own space and need this
  // matrix as well.
  if (auto m = doc_.Risolvi(diz.Valore("Matrix")).ComeArray(); m && m->size() >= 6) {
    double v[6];
    for (size_t i = 0; i < 6; ++i) {
      v[i] = WPdfLDocumento::Numero(doc_.Risolvi((*m)[i]), 0);
      if (!std::isfinite(v[i])) v[i] = 0;
    }
    stato_.Ctm = WPdfLMatrice::Per(WPdfLMatrice{v[0], v[1], v[2], v[3], v[4], v[5]}, stato_.Ctm);
  }
  if (auto b = doc_.Risolvi(diz.Valore("BBox")).ComeArray(); b && b->size() >= 4) {
    double v[4];
    for (size_t i = 0; i < 4; ++i) {
      v[i] = WPdfLDocumento::Numero(doc_.Risolvi((*b)[i]), 0);
      if (!std::isfinite(v[i])) v[i] = 0;
    }
    WPdfLPercorso r;
    // All four corners are transformed separately, since a rotated box is no longer aligned with
    // the axes.
    const std::pair<double, double> punti[] = {{v[0], v[1]}, {v[2], v[1]}, {v[2], v[3]}, {v[0], v[3]}};
    for (size_t i = 0; i < 4; ++i) {
      double px, py;
      stato_.Ctm.Punto(punti[i].first, punti[i].second, px, py);
      r.Comandi.push_back(i == 0 ? 'M' : 'L');
      r.Coordinate.push_back(px);
      r.Coordinate.push_back(py);
    }
    r.Comandi.push_back('Z');
    tela_.Ritaglia(r, false);
  }
  std::shared_ptr<WPdfLDiz> proprie = doc_.Risolvi(diz.Valore("Resources")).ComeDiz();
  const WPdfLByte contenuto = doc_.Decodifica(*forma);
  // A form without resources of its own uses those of its caller.
  Esegui(contenuto, proprie ? proprie : risorse);
}

// Carries out one operator. Unknown ones match no branch and are ignored.
void WPdfLDisegno::Operatore(const std::string& op, const std::vector<WPdfLValore>& o,
                             const std::shared_ptr<WPdfLDiz>& risorse) {
  using wpdfl_disegno::Da6;
  auto stringa = [&](size_t i) -> const WPdfLStringa* { return i < o.size() ? o[i].ComeStringa() : nullptr; };
  const size_t n = op.size();
  const char c0 = n > 0 ? op[0] : 0, c1 = n > 1 ? op[1] : 0;
  if (n == 1) {
    switch (c0) {
      case 'q':
        // Once the stack is full, q is only counted, and Q uses up that count before popping.
        // After two uncounted saves too many, two Q operators bring the count back to 0 and the
        // third restores a real state.
        if (pila_.size() >= kStatiSalvati) {
          ++statiNonSalvati_;
          return;
        }
        pila_.push_back(stato_);
        tela_.Salva();
        return;
      case 'Q':
        if (statiNonSalvati_ > 0) {
          --statiNonSalvati_;
        } else if (!pila_.empty()) {
          stato_ = std::move(pila_.back());
          pila_.pop_back();
          tela_.Ripristina();
        }
        return;
      case 'w': stato_.Spessore = N(o, 0); return;
      case 'm': px_ = N(o, 0); py_ = N(o, 1); Aggiungi('M', px_, py_); return;
      case 'l': px_ = N(o, 0); py_ = N(o, 1); Aggiungi('L', px_, py_); return;
      case 'c': Curva(N(o, 0), N(o, 1), N(o, 2), N(o, 3), N(o, 4), N(o, 5)); return;
      // The current point doubles as the first control point.
      case 'v': Curva(px_, py_, N(o, 0), N(o, 1), N(o, 2), N(o, 3)); return;
      // The end point doubles as the second control point.
      case 'y': Curva(N(o, 0), N(o, 1), N(o, 2), N(o, 3), N(o, 2), N(o, 3)); return;
      case 'h': percorso_.Comandi.push_back('Z'); return;
      case 'S': Usa(false, true, false); return;
      case 's': percorso_.Comandi.push_back('Z'); Usa(false, true, false); return;
      case 'f': case 'F': Usa(true, false, false); return;
      case 'B': Usa(true, true, false); return;
      case 'b': percorso_.Comandi.push_back('Z'); Usa(true, true, false); return;
      case 'n': Usa(false, false, false); return;
      // Only notes the request; the clip takes effect when Usa ends the path.
      case 'W': ritaglioInAttesa_ = true; regolaRitaglio_ = 0; return;
      case 'g': stato_.SpazioRiempimento = {}; stato_.Riempimento = Grigio(N(o, 0)); return;
      case 'G': stato_.SpazioTratto = {}; stato_.Tratto = Grigio(N(o, 0)); return;
      case 'k': stato_.SpazioRiempimento = {}; stato_.Riempimento = Cmyk(N(o, 0), N(o, 1), N(o, 2), N(o, 3)); return;
      case 'K': stato_.SpazioTratto = {}; stato_.Tratto = Cmyk(N(o, 0), N(o, 1), N(o, 2), N(o, 3)); return;
      case '\'':
        RigaSuccessiva();
        if (auto* s = stringa(0)) Mostra(s->Byte);
        return;
      case '"':
        // Word spacing comes first, then character spacing, then the string; both spacings remain
        // set afterwards.
        stato_.SpazioParole = N(o, 0);
        stato_.SpazioCaratteri = N(o, 1);
        RigaSuccessiva();
        if (o.size() >= 3)
          if (auto* s = stringa(2)) Mostra(s->Byte);
        return;
      default: return;
    }
  }
  if (op == "cm") {
    // Ignored unless complete, as zeros for missing operands would collapse the transform.
    if (o.size() >= 6) stato_.Ctm = WPdfLMatrice::Per(Da6(o), stato_.Ctm);
  } else if (op == "gs") {
    Gs(o, *risorse);
  } else if (op == "re") {
    const double x = N(o, 0), y = N(o, 1), w = N(o, 2), h = N(o, 3);
    Aggiungi('M', x, y);
    Aggiungi('L', x + w, y);
    Aggiungi('L', x + w, y + h);
    Aggiungi('L', x, y + h);
    percorso_.Comandi.push_back('Z');
    // After a rectangle the current point is its starting corner.
    px_ = x;
    py_ = y;
  } else if (op == "f*") {
    Usa(true, false, true);
  } else if (op == "B*") {
    Usa(true, true, true);
  } else if (op == "b*") {
    percorso_.Comandi.push_back('Z');
    Usa(true, true, true);
  } else if (op == "W*") {
    ritaglioInAttesa_ = true;
    regolaRitaglio_ = 1;
  } else if (op == "rg") {
    stato_.SpazioRiempimento = {};
    stato_.Riempimento = {WPdfLColore::Lim(N(o, 0)), WPdfLColore::Lim(N(o, 1)), WPdfLColore::Lim(N(o, 2)), 1};
  } else if (op == "RG") {
    stato_.SpazioTratto = {};
    stato_.Tratto = {WPdfLColore::Lim(N(o, 0)), WPdfLColore::Lim(N(o, 1)), WPdfLColore::Lim(N(o, 2)), 1};
  } else if (op == "cs") {
    stato_.SpazioRiempimento = SpazioColore(o.empty() ? WPdfLValore() : o[0], *risorse);
    // Choosing a space also resets the colour, so the old one does not carry over.
    stato_.Riempimento = ColoreIniziale(stato_.SpazioRiempimento);
  } else if (op == "CS") {
    stato_.SpazioTratto = SpazioColore(o.empty() ? WPdfLValore() : o[0], *risorse);
    stato_.Tratto = ColoreIniziale(stato_.SpazioTratto);
  } else if (op == "sc" || op == "scn") {
    stato_.Riempimento = Colore(stato_.SpazioRiempimento, o);
  } else if (op == "SC" || op == "SCN") {
    stato_.Tratto = Colore(stato_.SpazioTratto, o);
  } else if (op == "BT") {
    tm_ = tlm_ = WPdfLMatrice::Identita();
  } else if (c0 == 'T' && n == 2) {
    switch (c1) {
      case 'c': stato_.SpazioCaratteri = N(o, 0); return;
      case 'w': stato_.SpazioParole = N(o, 0); return;
      case 'z': stato_.ScalaOrizzontale = N(o, 0) / 100; return;
      case 'L': stato_.Interlinea = N(o, 0); return;
      case 's': stato_.Salita = N(o, 0); return;
      case 'r': {
        const double v = N(o, 0);
        // Clamped first, since casting a double outside the int range is undefined.
        stato_.ModoTesto = v >= 1e9 ? 1'000'000'000 : v <= -1e9 ? -1'000'000'000 : static_cast<int>(v);
        return;
      }
      case 'f':
        // The size changes even when the font name is missing; an unknown font name clears the
        // font and silences later text.
        stato_.CorpoCarattere = N(o, 1);
        if (!o.empty() && o[0].ComeNome()) stato_.Carattere = Carattere(o[0].ComeNome()->Testo, *risorse);
        return;
      case 'D':
        // The leading is the negated vertical move: 0 -14 TD sets it to 14, then moves as Td does.
        stato_.Interlinea = -N(o, 1);
        [[fallthrough]];
      case 'd':
        tlm_ = WPdfLMatrice::Per(wpdfl_disegno::Traslazione(N(o, 0), N(o, 1)), tlm_);
        tm_ = tlm_;
        return;
      // Replaces both matrices instead of multiplying into them.
      case 'm': tm_ = tlm_ = Da6(o); return;
      case '*': RigaSuccessiva(); return;
      case 'j':
        if (auto* s = stringa(0)) Mostra(s->Byte);
        return;
      case 'J':
        if (!o.empty())
          if (auto a = o[0].ComeArray()) {
            for (const WPdfLValore& e : *a) {
              if (const auto* s = e.ComeStringa()) {
                Mostra(s->Byte);
              } else if (const double* d = e.ComeNumero(); d && std::isfinite(*d)) {
                // Numbers are thousandths of the font size and positive ones move back: 120 at
                // size 10 and full horizontal scale shifts by -1.2.
                Avanza(-*d / 1000 * stato_.CorpoCarattere * stato_.ScalaOrizzontale);
              }
            }
          }
        return;
      default: return;
    }
  } else if (op == "Do") {
    if (!o.empty() && o[0].ComeNome()) XObject(o[0].ComeNome()->Testo, risorse);
  }
}
