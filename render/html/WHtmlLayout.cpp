#include "render/html/WHtmlLayout.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "foundation/base/WUtf16.h"
#include "render/html/WHtmlTesto.h"

namespace {

bool BloccoDisplay(WDisplay d) { return d == WDisplay::Blocco || d == WDisplay::VoceElenco || d == WDisplay::Tabella; }

// Unicode white space; the no-break space counts only when `nbsp` is set.
bool Bianco(char32_t cp, bool nbsp) {
  if (cp == 0xA0) return nbsp;
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

double Finito(double v) { return std::isfinite(v) ? v : 0; }

// Whether a character makes a line's order differ from its logical order in a left-to-right
// paragraph: right-to-left letters, Arabic digits and the explicit embedding, override and isolate
// controls. Everything below U+0590 keeps a left-to-right paragraph in logical order.
bool OrdinaBidi(char32_t cp) {
  if (cp < 0x590) return false;
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_ARABIC_NUMBER:
    case U_LEFT_TO_RIGHT_EMBEDDING:
    case U_LEFT_TO_RIGHT_OVERRIDE:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_POP_DIRECTIONAL_FORMAT:
    case U_LEFT_TO_RIGHT_ISOLATE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE:
    case U_POP_DIRECTIONAL_ISOLATE:
      return true;
    default:
      return false;
  }
}

bool OrdinaBidi(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    if (static_cast<unsigned char>(t[i]) < 0xD6) {  // lead bytes from 0xD6 start U+0580 and above
      ++i;
      continue;
    }
    if (OrdinaBidi(WUtf16::Prossimo(t, i))) return true;
  }
  return false;
}

// Explicit directional controls (UTF-16 units) that inline elements stand for in a paragraph's text.
constexpr char16_t kLre = 0x202A, kRle = 0x202B, kPdf = 0x202C, kLro = 0x202D, kRlo = 0x202E;
constexpr char16_t kLri = 0x2066, kRli = 0x2067, kFsi = 0x2068, kPdi = 0x2069;

// The code point at i (advancing i), with ASCII read directly.
inline char32_t Cp(std::string_view t, size_t& i) {
  auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  return WUtf16::Prossimo(t, i);
}

// cellspacing and cellpadding: a whole number, held to 0..1000 (a negative spacing would overlap
// the cells and a huge one only widens the table).
long long AttributoIntero(const WHtmlNodo& e, std::string_view nome, long long predefinito) {
  const std::string* v = e.Attributo(nome);
  if (!v) return predefinito;
  auto n = WCss::Intero(*v);
  if (!n) return predefinito;
  return std::clamp<long long>(*n, 0, 1000);
}

bool EsCella(const WHtmlNodo& n) { return !n.EsTesto() && (n.Tag == "td" || n.Tag == "th"); }

// The rows of a table: its tr children, and the tr children of its thead, tbody and tfoot.
std::vector<const WHtmlNodo*> RigheTabella(const WHtmlNodo& t) {
  std::vector<const WHtmlNodo*> r;
  for (const auto& f : t.Figli) {
    if (f->EsTesto()) continue;
    if (f->Tag == "tr") {
      r.push_back(f.get());
    } else if (f->Tag == "thead" || f->Tag == "tbody" || f->Tag == "tfoot") {
      for (const auto& g : f->Figli)
        if (!g->EsTesto() && g->Tag == "tr") r.push_back(g.get());
    }
  }
  return r;
}

}  // namespace

// The bidirectional ordering of one paragraph (the pieces of one Righe call). Inline elements with
// a unicode-bidi other than normal stand in its text for the matching controls, words for their
// characters (with the blank before them), images for U+FFFC and forced breaks for a paragraph
// separator; the levels are resolved over that whole text, lines are broken in logical order as
// ever, and each line's runs are then placed in visual order (ICU's ubidi).
struct WHtmlLayout::Bidi {
  Bidi() : paragrafo(ubidi_open()), riga(ubidi_open()) {}
  ~Bidi() {
    if (riga) ubidi_close(riga);
    if (paragrafo) ubidi_close(paragrafo);
  }
  Bidi(const Bidi&) = delete;
  Bidi& operator=(const Bidi&) = delete;

  UBiDi* paragrafo;
  UBiDi* riga;
  bool attivo = false;  // the paragraph being laid out is ordered
  std::u16string testo;
  // Where each piece lies in `testo`: its blank (-1 when it has none) and its own characters.
  struct Posizione {
    int32_t bianco = -1, inizio = 0, fine = 0;
  };
  std::vector<Posizione> posizioni;
  // Where each bidirectional paragraph of `testo` starts (after each forced break); ubidi is given
  // one paragraph at a time, when its first line is laid out.
  std::vector<int32_t> inizi;
  size_t corrente = 0;  // the paragraph set in `paragrafo` (inizi.size(): none)
  UBiDiLevel livello = 0;
  // Controls that go before piece `pezzo` (pieces.size(): after the last), before or after its blank.
  struct Controllo {
    size_t pezzo;
    bool dopoBianco;
    char16_t cu;
  };
  std::vector<Controllo> controlli;
  // Inline elements open at this point of the collection.
  struct Contesto {
    char16_t apri[2];
    char16_t chiudi[2];
    int n;
    size_t pezzi, controlli;  // counts when it opened
    bool muto = false;        // not opened again after a break: it ends with no control
  };
  std::vector<Contesto> aperti;
  // One line's pieces, or parts of them at one level, or their blanks, in logical order.
  struct Segmento {
    size_t voce;
    size_t da, a;    // bytes of the piece's text; npos for its blank
    int32_t chiave;  // position in the paragraph's text
    UBiDiLevel livello;
    double l;
  };
  std::vector<Segmento> segmenti;
  std::vector<UBiDiLevel> livelliParti;
  std::vector<int32_t> ordine;  // visual index -> logical index of the parts
  // One line's draw items before they are put in logical order.
  struct Uscita {
    int32_t chiave;  // where its text starts in the paragraph
    int32_t ultima;  // where its last part starts
    std::unique_ptr<WDisegno> d;
    std::optional<WLinkArea> area;
  };
  std::vector<Uscita> uscite;
};

void WHtmlLayout::ChiudiBidi::operator()(Bidi* b) const { delete b; }

WHtmlLayout::Bidi& WHtmlLayout::StatoBidi() {
  if (!bidi_) bidi_.reset(new Bidi());
  return *bidi_;
}

void WHtmlLayout::ApriBidi(const WStile& s, std::vector<Pezzo>& pezzi, bool spazio) {
  Bidi& b = StatoBidi();
  const bool d = s.DaDestra();
  Bidi::Contesto k{};
  switch (s.UnicodeBidi) {
    case WUnicodeBidi::Incorpora:
      k = {{d ? kRle : kLre, 0}, {kPdf, 0}, 1, 0, 0, false};
      break;
    case WUnicodeBidi::Forza:
      k = {{d ? kRlo : kLro, 0}, {kPdf, 0}, 1, 0, 0, false};
      break;
    case WUnicodeBidi::IsolaForza:
      k = {{d ? kRli : kLri, d ? kRlo : kLro}, {kPdf, kPdi}, 2, 0, 0, false};
      break;
    case WUnicodeBidi::TestoSemplice:
      k = {{kFsi, 0}, {kPdi, 0}, 1, 0, 0, false};
      break;
    case WUnicodeBidi::Isola:
    case WUnicodeBidi::Normale:
      k = {{d ? kRli : kLri, 0}, {kPdi, 0}, 1, 0, 0, false};
      break;
  }
  k.pezzi = pezzi.size();
  k.controlli = b.controlli.size();
  for (int i = 0; i < k.n; ++i) b.controlli.push_back({pezzi.size(), spazio, k.apri[i]});
  b.aperti.push_back(k);
  serveBidi_ = true;
}

void WHtmlLayout::ChiudiContestoBidi(std::vector<Pezzo>& pezzi, bool spazio) {
  Bidi& b = *bidi_;
  const Bidi::Contesto k = b.aperti.back();
  b.aperti.pop_back();
  if (pezzi.size() == k.pezzi) {
    b.controlli.resize(k.controlli);  // an element with no pieces stands for nothing
    return;
  }
  if (k.muto) return;
  for (int i = 0; i < k.n; ++i) b.controlli.push_back({pezzi.size(), spazio, k.chiudi[i]});
}

// A forced break ends the bidirectional paragraph, and with it every embedding and isolate open
// around it: those are opened again after it. Past the deepest level the algorithm knows (125)
// nesting changes nothing, so deeper elements are not opened again (nor closed), and a break
// costs at most that many controls however deep the document nests.
void WHtmlLayout::ACapoBidi(std::vector<Pezzo>& pezzi, Pezzo c) {
  pezzi.push_back(std::move(c));
  if (!bidi_ || bidi_->aperti.empty()) return;
  Bidi& b = *bidi_;
  const size_t vivi = std::min<size_t>(b.aperti.size(), UBIDI_MAX_EXPLICIT_LEVEL);
  for (size_t i = 0; i < vivi; ++i)
    for (int j = 0; j < b.aperti[i].n; ++j) b.controlli.push_back({pezzi.size(), false, b.aperti[i].apri[j]});
  // Those muted at an earlier break lie below the ones opened since: each is muted once.
  for (size_t i = b.aperti.size(); i-- > vivi && !b.aperti[i].muto;) b.aperti[i].muto = true;
}

bool WHtmlLayout::PreparaBidi(const WStile& c) {
  Bidi& b = StatoBidi();
  b.attivo = false;
  if (!b.paragrafo || !b.riga) return false;
  const std::vector<Pezzo>& pezzi = pezzi_;
  std::u16string& t = b.testo;
  t.clear();
  b.posizioni.resize(pezzi.size());
  b.inizi.assign(1, 0);
  // A block that overrides (bidi-override, isolate-override) holds every paragraph of its text to
  // its direction.
  const bool forzato = c.UnicodeBidi == WUnicodeBidi::Forza || c.UnicodeBidi == WUnicodeBidi::IsolaForza;
  const char16_t forza = c.DaDestra() ? kRlo : kLro;
  if (forzato) t += forza;
  const auto& ctl = b.controlli;
  size_t e = 0;
  for (size_t k = 0; k < pezzi.size(); ++k) {
    const Pezzo& p = pezzi[k];
    Bidi::Posizione& pos = b.posizioni[k];
    while (e < ctl.size() && ctl[e].pezzo == k && !ctl[e].dopoBianco) t += ctl[e++].cu;
    pos.bianco = -1;
    if (p.Tipo == TipoPezzo::Parola && p.SpazioPrima) {
      pos.bianco = static_cast<int32_t>(std::min<size_t>(t.size(), INT32_MAX));
      t += u' ';
    }
    while (e < ctl.size() && ctl[e].pezzo == k) t += ctl[e++].cu;
    pos.inizio = static_cast<int32_t>(std::min<size_t>(t.size(), INT32_MAX));
    if (p.Tipo == TipoPezzo::Parola) {
      for (size_t i = 0; i < p.Testo.size();) {
        char32_t cp = Cp(p.Testo, i);
        // A paragraph separator inside a word (a lone carriage return in preformatted text, an
        // information separator) would split a line in two paragraphs: it orders as a neutral.
        if (cp == 0x0A || cp == 0x0D || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2029) cp = 0xFFFD;
        if (cp > 0xFFFF) {
          t += static_cast<char16_t>(0xD7C0 + (cp >> 10));
          t += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        } else {
          t += static_cast<char16_t>(cp);
        }
      }
    } else if (p.Tipo == TipoPezzo::Immagine) {
      t += u'\uFFFC';
    } else {
      t += u'\u2029';
      b.inizi.push_back(static_cast<int32_t>(std::min<size_t>(t.size(), INT32_MAX)));
    }
    pos.fine = static_cast<int32_t>(std::min<size_t>(t.size(), INT32_MAX));
    if (forzato && p.Tipo == TipoPezzo::ACapo) t += forza;
  }
  while (e < ctl.size()) t += ctl[e++].cu;
  if (t.empty() || t.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
  b.livello = c.UnicodeBidi == WUnicodeBidi::TestoSemplice ? UBIDI_DEFAULT_LTR : c.DaDestra() ? 1 : 0;
  b.corrente = b.inizi.size();
  b.attivo = true;
  return true;
}

std::string WHtmlLayout::Pezzo::ToString() const {
  auto v = [](const std::string* x) { return x ? std::string_view(*x) : std::string_view(); };
  const char* vero = "True";
  const char* falso = "False";
  switch (Tipo) {
    case TipoPezzo::Parola:
      return fmt::format("Parola {{ Stile = WStile, Link = {}, Testo = {}, SpazioPrima = {} }}", v(Link), Testo,
                         SpazioPrima ? vero : falso);
    case TipoPezzo::Immagine:
      return fmt::format("Immagine {{ Stile = WStile, Link = {}, Sorgente = {}, L = {}, A = {}, Disponibile = {}, Alt = {} }}",
                         v(Link), v(Sorgente), L, A, Disponibile ? vero : falso, v(Alt));
    case TipoPezzo::ACapo:
      break;
  }
  return fmt::format("ACapo {{ Stile = WStile, Link = {} }}", v(Link));
}

WHtmlLayout::WHtmlLayout(const WHtmlDocumento& d, const WMappaStili& stili, IWMisuratore& m, WHtmlMisure* memoria)
    : doc_(d), stili_(stili), mis_(m), memoria_(memoria) {
  size_t n = d.NumeroNodi;
  if (memoria_ && memoria_->documento_ == &d && memoria_->stili_ == &stili && memoria_->blocchi_.size() == n) {
    blocchi_.swap(memoria_->blocchi_);
    misure_.swap(memoria_->misure_);
    misureTabelle_.swap(memoria_->tabelle_);
    return;
  }
  misure_.resize(n);
  misureTabelle_.resize(n);
  blocchi_.assign(n, false);
  // Whether an element holds a block-level descendant: children come after their parent in
  // document order, so one backward pass over the nodes decides every element.
  std::vector<const WHtmlNodo*> nodi(n, nullptr);
  std::vector<const WHtmlNodo*> pila{d.Radice.get()};
  while (!pila.empty()) {
    const WHtmlNodo* x = pila.back();
    pila.pop_back();
    if (x->Indice < n) nodi[x->Indice] = x;
    for (const auto& f : x->Figli) pila.push_back(f.get());
  }
  for (size_t i = n; i-- > 0;) {
    const WHtmlNodo* x = nodi[i];
    if (!x || x->EsTesto()) continue;
    for (const auto& f : x->Figli) {
      if (f->EsTesto()) continue;
      if (blocchi_[f->Indice] || BloccoDisplay(StileDi(*f).Display)) {
        blocchi_[i] = true;
        break;
      }
    }
  }
}

void WHtmlLayout::Restituisci() {
  if (!memoria_) return;
  memoria_->documento_ = &doc_;
  memoria_->stili_ = &stili_;
  memoria_->blocchi_.swap(blocchi_);
  memoria_->misure_.swap(misure_);
  memoria_->tabelle_.swap(misureTabelle_);
}

const WStile& WHtmlLayout::StileDi(const WHtmlNodo& n) const {
  for (const WHtmlNodo* x = n.EsTesto() ? n.Padre : &n; x; x = x->Padre) {
    if (const WStile* s = stili_.Trova(*x)) return *s;
  }
  static const WStile kVuoto;
  return kVuoto;
}

WHtmlImpaginato WHtmlLayout::Impagina(const WHtmlDocumento& documento, const WMappaStili& stili, IWMisuratore& misuratore,
                                      double larghezza, double margine, WHtmlMisure* memoria, double fino) {
  WHtmlLayout l(documento, stili, misuratore, memoria);
  l.fino_ = std::isnan(fino) ? std::numeric_limits<double>::infinity() : fino;
  larghezza = Finito(larghezza);
  margine = Finito(margine);
  double contenuto = std::max(larghezza - 2 * margine, 40.0);
  double h = 0;
  if (documento.Radice) h = l.Contenuto(documento.Radice->Figli, l.StileDi(*documento.Radice), nullptr, margine, margine, contenuto);
  l.ris_.Altezza = 2 * margine + h;
  l.ris_.Larghezza = std::max(larghezza, l.destraMax_ + margine);
  // Document background: the first html element's, else the first body's (among the root's
  // children or inside html elements).
  if (documento.Radice) {
    for (const auto& f : documento.Radice->Figli) {
      if (!f->EsTesto() && f->Tag == "html") {
        if (const WStile* s = stili.Trova(*f); s && s->Sfondo) l.ris_.Sfondo = s->Sfondo;
        break;
      }
    }
    if (!l.ris_.Sfondo) {
      std::vector<const WHtmlNodo*> coda{documento.Radice.get()};
      const WHtmlNodo* body = nullptr;
      for (size_t i = 0; i < coda.size() && !body; ++i) {
        for (const auto& f : coda[i]->Figli) {
          if (f->EsTesto()) continue;
          if (f->Tag == "body") {
            body = f.get();
            break;
          }
          if (f->Tag == "html") coda.push_back(f.get());
        }
      }
      if (body) {
        if (const WStile* s = stili.Trova(*body); s && s->Sfondo) l.ris_.Sfondo = s->Sfondo;
      }
    }
  }
  l.ris_.Completo = !l.troncato_;
  l.Restituisci();
  return std::move(l.ris_);
}

double WHtmlLayout::Contenuto(const std::vector<std::unique_ptr<WHtmlNodo>>& nodi, const WStile& padre,
                              const std::string* link, double x, double y, double w) {
  // Pending inline nodes go on one shared list; nested flows use the part above this flow's start.
  const size_t inizio = sospesi_.size();
  double cursore = y;
  double ultimoSotto = 0;
  bool nessunBlocco = true;
  auto scarica = [&]() {
    if (sospesi_.size() == inizio) return;
    double h = Righe(std::span<const WHtmlNodo* const>(sospesi_.data() + inizio, sospesi_.size() - inizio), padre, link, x,
                     cursore + ultimoSotto, w);
    if (h > 0) {
      cursore += ultimoSotto + h;
      ultimoSotto = 0;
      nessunBlocco = false;
    }
    sospesi_.resize(inizio);
  };
  for (const auto& nodo : nodi) {
    if (!nodo->EsTesto()) {
      const WStile& s = StileDi(*nodo);
      if (s.Display == WDisplay::Nascosto) continue;
      if (s.Display != WDisplay::Inline || ContieneBlocchi(*nodo)) {
        scarica();
        if (cursore > fino_) {
          troncato_ = true;
          break;
        }
        double sopra = nessunBlocco ? s.MargineSopra : std::max(s.MargineSopra, ultimoSotto);
        const std::string* mioLink = link;
        if (nodo->Tag == "a") {
          if (const std::string* href = nodo->Attributo("href")) mioLink = href;
        }
        double h = Elemento(*nodo, s, mioLink, x, cursore + sopra, w);
        cursore += sopra + h;
        ultimoSotto = s.MargineSotto;
        nessunBlocco = false;
        continue;
      }
    }
    sospesi_.push_back(nodo.get());
  }
  scarica();
  return cursore - y + ultimoSotto;
}

double WHtmlLayout::Elemento(const WHtmlNodo& e, const WStile& s, const std::string* link, double x, double y, double w) {
  const double spazio = w - s.MargineSinistro - s.MargineDestro;
  const bool tabella = s.Display == WDisplay::Tabella;
  double larghezza = spazio;
  if (s.Larghezza) {
    larghezza = *s.Larghezza;
  } else if (s.LarghezzaPercento) {
    larghezza = *s.LarghezzaPercento * spazio / 100;
  }
  if (!tabella && !s.Larghezza && larghezza > spazio) larghezza = spazio;
  if (s.LarghezzaMassima) larghezza = std::min(larghezza, *s.LarghezzaMassima);
  double sinistra = x + s.MargineSinistro;
  const WStile* contenitore = e.Padre ? &StileDi(*e.Padre) : nullptr;
  if (s.MargineAuto && larghezza < spazio) {
    sinistra += (spazio - larghezza) / 2;
  } else if (tabella && larghezza < spazio && contenitore && contenitore->AllineamentoEffettivo() == WAllineamento::Centro) {
    sinistra = x + (spazio - larghezza) / 2;
  } else if (larghezza < spazio && contenitore && contenitore->DaDestra()) {
    sinistra += spazio - larghezza;  // a narrower box starts at the right edge of a right-to-left block
  }
  if (tabella) return Tabella(e, s, link, sinistra, y, larghezza);

  const size_t segno = ris_.Disegni.size();
  const double b = s.SpessoreBordo;
  const double cx = sinistra + b + s.PaddingSinistro;
  const double cy = y + b + s.PaddingSopra;
  const double cw = std::max(larghezza - 2 * b - s.PaddingSinistro - s.PaddingDestro, 10.0);
  if (s.Display == WDisplay::VoceElenco) Marcatore(e, s, cx, cy, cw);
  double ch = Contenuto(e.Figli, s, link, cx, cy, cw);
  if (s.Altezza) ch = std::max(ch, *s.Altezza - s.PaddingSopra - s.PaddingSotto - 2 * b);
  const double bh = ch + s.PaddingSopra + s.PaddingSotto + 2 * b;
  Sfondo(s, sinistra, y, larghezza, bh, segno);
  destraMax_ = std::max(destraMax_, sinistra + larghezza);
  return bh;
}

void WHtmlLayout::Sfondo(const WStile& s, double x, double y, double l, double a, size_t indice) {
  if (s.Sfondo) {
    auto r = std::make_unique<WRettangoloDisegno>();
    r->X = x;
    r->Y = y;
    r->L = l;
    r->A = a;
    r->Colore = *s.Sfondo;
    r->Lati = 15;
    ris_.Disegni.insert(ris_.Disegni.begin() + static_cast<std::ptrdiff_t>(indice), std::move(r));
  }
  if (s.SpessoreBordo > 0 && s.LatiBordo != 0) {
    auto r = std::make_unique<WRettangoloDisegno>();
    r->X = x;
    r->Y = y;
    r->L = l;
    r->A = a;
    r->Spessore = s.SpessoreBordo;
    r->Colore = s.ColoreBordo;
    r->Lati = s.LatiBordo;
    ris_.Disegni.push_back(std::move(r));
  }
}

void WHtmlLayout::Marcatore(const WHtmlNodo& e, const WStile& s, double x, double y, double w) {
  std::string testo = "\xE2\x80\xA2";  // U+2022
  const WHtmlNodo* padre = e.Padre;
  if (padre && padre->Tag == "ol") {
    // Items are laid out in order: count the li siblings from where the last item of this list
    // left off, so a long list is numbered in linear time.
    auto it = std::find_if(elenchi_.begin(), elenchi_.end(), [&](const auto& p) { return p.first == padre; });
    if (it == elenchi_.end()) {
      elenchi_.emplace_back(padre, Conteggio{});
      it = elenchi_.end() - 1;
      if (elenchi_.size() > 64) {
        elenchi_.erase(elenchi_.begin());
        it = elenchi_.end() - 1;
      }
    }
    Conteggio& c = it->second;
    const auto& figli = padre->Figli;
    auto avanza = [&]() {
      while (c.indice < figli.size() && figli[c.indice].get() != &e) {
        if (!figli[c.indice]->EsTesto() && figli[c.indice]->Tag == "li") ++c.voci;
        ++c.indice;
      }
    };
    avanza();
    if (c.indice >= figli.size()) {
      c = Conteggio{};
      avanza();
    }
    long long numero = c.voci + 1;
    if (const std::string* start = padre->Attributo("start")) {
      if (auto n = WCss::Intero(*start)) numero += *n - 1;
    }
    testo = std::to_string(numero) + ".";
  }
  double l = Finito(mis_.Larghezza(testo, s));
  auto m = std::make_unique<WMarcatoreDisegno>();
  m->X = s.DaDestra() ? x + w + 6 : x - l - 6;  // on the start side of the item
  m->Y = y;
  m->L = l;
  m->A = s.DimensioneFont * s.Interlinea;
  m->Testo = std::move(testo);
  m->Stile = &s;
  ris_.Disegni.push_back(std::move(m));
}

void WHtmlLayout::Raccogli(const WHtmlNodo& radice, const WStile& ereditatoRadice, const std::string* linkRadice,
                           std::vector<Pezzo>& pezzi, bool& spazio, double w) {
  struct Passo {
    const WHtmlNodo* nodo;
    const WStile* stile;
    const std::string* link;
    bool chiudi = false;  // the end of an element that opened a bidirectional context
  };
  std::vector<Passo> pila{{&radice, &ereditatoRadice, linkRadice}};
  while (!pila.empty()) {
    Passo p = pila.back();
    pila.pop_back();
    if (p.chiudi) {
      ChiudiContestoBidi(pezzi, spazio);
      continue;
    }
    const WHtmlNodo& n = *p.nodo;
    if (n.EsTesto()) {
      const std::string& t = *n.Testo;
      if (p.stile->Pre) {
        std::string testo;
        testo.reserve(t.size());
        for (size_t i = 0; i < t.size(); ++i) {
          if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
          testo += t[i];
        }
        size_t a = 0;
        bool prima = true;
        while (a <= testo.size()) {
          size_t f = testo.find('\n', a);
          if (f == std::string::npos) f = testo.size();
          if (!prima) {
            Pezzo c;
            c.Tipo = TipoPezzo::ACapo;
            c.Stile = p.stile;
            ACapoBidi(pezzi, std::move(c));
          }
          prima = false;
          if (f > a) {
            Pezzo parola;
            parola.Stile = p.stile;
            parola.Link = p.link;
            for (size_t i = a; i < f; ++i) {
              if (testo[i] == '\t') {
                parola.Testo += "    ";
              } else {
                parola.Testo += testo[i];
              }
            }
            if (!serveBidi_ && OrdinaBidi(parola.Testo)) serveBidi_ = true;
            pezzi.push_back(std::move(parola));
          }
          a = f + 1;
        }
        continue;
      }
      size_t i = 0;
      while (i < t.size()) {
        size_t q = i;
        char32_t cp = Cp(t, q);
        if (Bianco(cp, false)) {
          spazio = true;
          i = q;
          continue;
        }
        Pezzo parola;
        parola.Stile = p.stile;
        parola.Link = p.link;
        const size_t a = i;
        bool nbsp = false;
        while (i < t.size()) {
          q = i;
          cp = Cp(t, q);
          if (Bianco(cp, false)) break;
          nbsp = nbsp || cp == 0xA0;
          if (cp >= 0x590 && !serveBidi_ && OrdinaBidi(cp)) serveBidi_ = true;
          i = q;
        }
        parola.Testo.assign(t, a, i - a);
        if (nbsp) {
          // No-break spaces join words; they are drawn as ordinary blanks.
          for (size_t k; (k = parola.Testo.find("\xC2\xA0")) != std::string::npos;) parola.Testo.replace(k, 2, " ");
        }
        parola.SpazioPrima = spazio && !pezzi.empty() && pezzi.back().Tipo != TipoPezzo::ACapo;
        spazio = false;
        pezzi.push_back(std::move(parola));
      }
      continue;
    }
    const WStile& s = StileDi(n);
    if (s.Display == WDisplay::Nascosto) continue;
    if (n.Tag == "br") {
      Pezzo c;
      c.Tipo = TipoPezzo::ACapo;
      c.Stile = &s;
      ACapoBidi(pezzi, std::move(c));
      spazio = false;
      continue;
    }
    if (n.Tag == "img") {
      Immagine(n, s, p.link, pezzi, spazio, w);
      continue;
    }
    const std::string* link = p.link;
    if (n.Tag == "a") {
      if (const std::string* href = n.Attributo("href")) link = href;
    }
    if (s.UnicodeBidi != WUnicodeBidi::Normale && !n.Figli.empty()) {
      ApriBidi(s, pezzi, spazio);
      pila.push_back({&n, &s, link, true});
    }
    for (auto it = n.Figli.rbegin(); it != n.Figli.rend(); ++it) pila.push_back({it->get(), &s, link});
  }
}

void WHtmlLayout::Immagine(const WHtmlNodo& img, const WStile& s, const std::string* link, std::vector<Pezzo>& pezzi,
                           bool& spazio, double w) {
  const std::string* src = img.Attributo("src");
  WMisuraImmagine m = mis_.Immagine(src ? std::string_view(*src) : std::string_view());
  const bool trovata = m.Trovata;
  const double iw = Finito(m.L), ih = Finito(m.A);
  std::optional<double> l, a;
  if (s.Larghezza) {
    l = *s.Larghezza;
  } else if (s.LarghezzaPercento) {
    l = *s.LarghezzaPercento * w / 100;
  }
  if (s.Altezza) a = *s.Altezza;
  if (trovata && iw > 0 && ih > 0) {
    if (!l) {
      if (a) {
        l = *a * iw / ih;
      } else {
        l = iw;
        a = ih;
      }
    } else if (!a) {
      a = *l * ih / iw;
    }
  }
  if (!l || !a) {
    const std::string* alt = img.Attributo("alt");
    if (!alt || htmldetail::Rifila(*alt).empty()) return;
    Pezzo parola;
    // Built by appends: GCC 12 warns wrongly (-Wrestrict) on "[" + std::string(...) in release builds.
    parola.Testo = "[";
    parola.Testo.append(htmldetail::Rifila(*alt));
    parola.Testo += ']';
    if (!serveBidi_ && OrdinaBidi(parola.Testo)) serveBidi_ = true;
    parola.SpazioPrima = spazio && !pezzi.empty() && pezzi.back().Tipo != TipoPezzo::ACapo;
    parola.Stile = &s;
    parola.Link = link;
    pezzi.push_back(std::move(parola));
    spazio = false;
    return;
  }
  double L = Finito(*l), A = Finito(*a);
  if (L <= 2 && A <= 2) return;
  if (s.LarghezzaMassima && L > *s.LarghezzaMassima) {
    A = L > 0 ? A * *s.LarghezzaMassima / L : A;
    L = *s.LarghezzaMassima;
  }
  if (L > w) {
    A = L > 0 ? A * w / L : A;
    L = w;
  }
  Pezzo p;
  p.Tipo = TipoPezzo::Immagine;
  p.Sorgente = src;
  p.L = L;
  p.A = A;
  p.Disponibile = trovata;
  p.Alt = img.Attributo("alt");
  p.Stile = &s;
  p.Link = link;
  pezzi.push_back(std::move(p));
  spazio = false;
}

double WHtmlLayout::Righe(std::span<const WHtmlNodo* const> nodi, const WStile& c, const std::string* link, double x,
                          double y, double w) {
  std::vector<Pezzo>& pezzi = pezzi_;
  pezzi.clear();
  serveBidi_ = false;
  if (bidi_) {
    bidi_->attivo = false;
    bidi_->controlli.clear();
    bidi_->aperti.clear();
  }
  bool spazio = false;
  for (const WHtmlNodo* n : nodi) Raccogli(*n, StileDi(*n), link, pezzi, spazio, w);
  if (pezzi.empty()) return 0;
  // A left-to-right paragraph of text that needs no reordering keeps its logical order.
  if (serveBidi_ || c.DaDestra() || (c.UnicodeBidi != WUnicodeBidi::Normale && c.UnicodeBidi != WUnicodeBidi::Isola &&
                                     c.UnicodeBidi != WUnicodeBidi::Incorpora))
    PreparaBidi(c);
  const double inizio = y;
  std::vector<Voce> riga;
  double totale = 0;
  for (const Pezzo& p : pezzi) {
    if (p.Tipo == TipoPezzo::ACapo) {
      FineRiga(riga, totale, true, c, x, y, w);
      totale = 0;
      continue;
    }
    double larghezza = p.Tipo == TipoPezzo::Parola ? Finito(mis_.Larghezza(p.Testo, *p.Stile)) : p.L;
    double bianco = p.Tipo == TipoPezzo::Parola && p.SpazioPrima && !riga.empty() ? LarghezzaBianco(*p.Stile) : 0;
    if (!riga.empty() && totale + bianco + larghezza > w) {
      FineRiga(riga, totale, false, c, x, y, w);
      totale = 0;
      bianco = 0;
    }
    riga.push_back({&p, bianco + larghezza, bianco});
    totale += bianco + larghezza;
  }
  FineRiga(riga, totale, false, c, x, y, w);
  if (bidi_) bidi_->attivo = false;
  return y - inizio;
}

void WHtmlLayout::FineRiga(std::vector<Voce>& riga, double totale, bool forzata, const WStile& c, double x, double& y,
                           double w) {
  if (riga.empty()) {
    if (forzata) y += c.DimensioneFont * c.Interlinea;
    return;
  }
  double base = 0, altezza = 0;
  for (const Voce& v : riga) {
    const Pezzo& p = *v.pezzo;
    double lh, asc;
    if (p.Tipo == TipoPezzo::Immagine) {
      lh = asc = p.A;
    } else {
      lh = p.Stile->DimensioneFont * p.Stile->Interlinea;
      asc = Finito(mis_.Ascendente(*p.Stile)) + (lh - p.Stile->DimensioneFont * 1.2) / 2;
    }
    base = std::max(base, asc);
    altezza = std::max(altezza, lh);
  }
  altezza = std::max(altezza, base);
  double sinistra = x;
  const WAllineamento allineamento = c.AllineamentoEffettivo();
  if (allineamento == WAllineamento::Centro) {
    sinistra = x + (w - totale) / 2;
  } else if (allineamento == WAllineamento::Destra) {
    sinistra = x + (w - totale);
  }
  sinistra = std::max(sinistra, x);
  if (bidi_ && bidi_->attivo) {
    DisegnaBidi(riga, sinistra, totale, c.DaDestra(), y + base);
  } else {
    Disegna(riga, sinistra, totale, c.DaDestra(), y + base);
  }
  destraMax_ = std::max(destraMax_, sinistra + totale);
  y += altezza;
  riga.clear();
}

std::string WHtmlLayout::TestoLink(const WHtmlImpaginato& impaginato, const WLinkArea& area) {
  if (!area.Ancora) return area.Testo;
  std::string r;
  const WLinkArea* prima = nullptr;
  for (const auto& a : impaginato.Aree) {
    if (a.Ancora != area.Ancora || a.Testo.empty()) continue;
    if (prima) {
      const bool stessaRiga = a.Y < prima->Y + prima->A && prima->Y < a.Y + a.A;
      // Next to it on either side: a line's pieces may run leftwards (right-to-left text).
      const bool accanto = stessaRiga && (std::fabs(a.X - (prima->X + prima->L)) < 0.5 ||
                                          std::fabs(prima->X - (a.X + a.L)) < 0.5);
      if (!accanto && !r.empty() && r.back() != ' ' && a.Testo.front() != ' ') r += ' ';
    }
    r += a.Testo;
    prima = &a;
  }
  return r.empty() ? area.Testo : r;
}

// A right-to-left line is emitted from its right edge leftwards: the first piece stands rightmost, and
// a blank before a piece lies on its right.
// The draw item of an image piece with its left edge at x, standing on the baseline.
static std::unique_ptr<WImmagineDisegno> DisegnoImmagine(const WHtmlLayout::Pezzo& p, double x, double base) {
  auto d = std::make_unique<WImmagineDisegno>();
  d->X = x;
  d->Y = base - p.A;
  d->L = p.L;
  d->A = p.A;
  if (p.Sorgente) d->Sorgente = *p.Sorgente;
  if (p.Alt) d->Alt = *p.Alt;
  d->Disponibile = p.Disponibile;
  return d;
}

void WHtmlLayout::Disegna(const std::vector<Voce>& riga, double x, double totale, bool daDestra, double base) {
  if (daDestra) x += totale;
  size_t i = 0;
  while (i < riga.size()) {
    const Pezzo& p = *riga[i].pezzo;
    if (p.Tipo == TipoPezzo::Immagine) {
      auto d = DisegnoImmagine(p, daDestra ? x - riga[i].larghezza : x, base);
      if (p.Link) ris_.Aree.push_back({*p.Link, p.Alt ? *p.Alt : std::string(), d->X, d->Y, d->L, d->A, p.Link});
      ris_.Disegni.push_back(std::move(d));
      x += daDestra ? -riga[i].larghezza : riga[i].larghezza;
      ++i;
      continue;
    }
    // A run of words with the same style object and the same link.
    size_t j = i + 1;
    auto stessoLink = [](const std::string* a, const std::string* b) { return a == b || (a && b && *a == *b); };
    while (j < riga.size() && riga[j].pezzo->Tipo == TipoPezzo::Parola && riga[j].pezzo->Stile == p.Stile &&
           stessoLink(riga[j].pezzo->Link, p.Link))
      ++j;
    auto t = std::make_unique<WTestoDisegno>();
    t->X = x + riga[i].spazio;
    double larghezza = riga[i].larghezza - riga[i].spazio;
    t->Testo = p.Testo;
    for (size_t k = i + 1; k < j; ++k) {
      if (riga[k].spazio > 0 || riga[k].pezzo->SpazioPrima) t->Testo += ' ';
      t->Testo += riga[k].pezzo->Testo;
      larghezza += riga[k].larghezza;
    }
    double corsa = 0;
    for (size_t k = i; k < j; ++k) corsa += riga[k].larghezza;
    if (daDestra) {
      t->X = x - corsa;
      x -= corsa;
    } else {
      x += corsa;
    }
    t->L = larghezza;
    t->Y = base - Finito(mis_.Ascendente(*p.Stile));
    t->A = p.Stile->DimensioneFont * 1.2;
    t->Stile = p.Stile;
    t->DaDestra = daDestra;
    if (p.Link) {
      t->Link = *p.Link;
      ris_.Aree.push_back({*p.Link, t->Testo, t->X, t->Y, t->L, t->A, p.Link});
    }
    ris_.Disegni.push_back(std::move(t));
    i = j;
  }
}

// A line of an ordered paragraph. Its pieces are cut where the resolved level changes (a blank
// is a part of its own), the parts are put in visual order by their levels, and each stretch of
// parts at one level that follow one another in the text, of one style and link, is one item: a
// right-to-left stretch from right to left. Draw items keep the logical order, so selection and
// copying read the text as it was written; only their places are visual.
void WHtmlLayout::DisegnaBidi(const std::vector<Voce>& riga, double x, double totale, bool daDestra, double base) {
  Bidi& b = *bidi_;
  const Pezzo* primo = pezzi_.data();
  auto pos = [&](size_t k) -> const Bidi::Posizione& { return b.posizioni[static_cast<size_t>(riga[k].pezzo - primo)]; };
  const int32_t inizio = pos(0).inizio;
  const int32_t fine = pos(riga.size() - 1).fine;
  UErrorCode err = U_ZERO_ERROR;
  const UBiDiLevel* livelli = nullptr;
  // The paragraph the line lies in (a line never spans a forced break).
  const size_t n = static_cast<size_t>(std::upper_bound(b.inizi.begin(), b.inizi.end(), inizio) - b.inizi.begin()) - 1;
  const int32_t base0 = b.inizi[n];
  if (n != b.corrente && fine > inizio) {
    const int32_t a = n + 1 < b.inizi.size() ? b.inizi[n + 1] - 1 : static_cast<int32_t>(b.testo.size());
    ubidi_setPara(b.paragrafo, b.testo.data() + base0, a - base0, b.livello, nullptr, &err);
    b.corrente = U_SUCCESS(err) ? n : b.inizi.size();
  }
  if (fine > inizio && U_SUCCESS(err)) {
    ubidi_setLine(b.paragrafo, inizio - base0, fine - base0, b.riga, &err);
    if (U_SUCCESS(err)) livelli = ubidi_getLevels(b.riga, &err);  // trailing blanks at the paragraph's level
  }
  if (U_FAILURE(err) || !livelli) {
    Disegna(riga, x, totale, daDestra, base);
    return;
  }
  // A line all of one direction (its levels all even, or all odd) stands in logical order, or in
  // reverse: the plain emission does that.
  if (const UBiDiDirection verso = ubidi_getDirection(b.riga); verso != UBIDI_MIXED) {
    Disegna(riga, x, totale, verso == UBIDI_RTL, base);
    return;
  }
  auto livello = [&](int32_t i) { return livelli[i - inizio]; };
  auto& seg = b.segmenti;
  seg.clear();
  constexpr size_t kBianco = std::string::npos;
  for (size_t k = 0; k < riga.size(); ++k) {
    const Bidi::Posizione& q = pos(k);
    const Pezzo& p = *riga[k].pezzo;
    if (k > 0 && q.bianco >= 0) seg.push_back({k, kBianco, kBianco, q.bianco, livello(q.bianco), riga[k].spazio});
    const double intera = riga[k].larghezza - riga[k].spazio;
    if (p.Tipo != TipoPezzo::Parola) {
      seg.push_back({k, 0, 0, q.inizio, livello(q.inizio), intera});
      continue;
    }
    // The same walk as the paragraph's text: one code point at a time, one or two units each.
    const size_t primaParte = seg.size();
    size_t byte = 0, da = 0;
    int32_t u = q.inizio, uDa = u;
    UBiDiLevel l = livello(u);
    while (byte < p.Testo.size() && u < q.fine) {
      const size_t qui = byte;
      const char32_t cp = Cp(p.Testo, byte);
      if (livello(u) != l) {
        seg.push_back({k, da, qui, uDa, l, 0});
        da = qui;
        uDa = u;
        l = livello(u);
      }
      u += cp > 0xFFFF ? 2 : 1;
    }
    seg.push_back({k, da, p.Testo.size(), uDa, l, 0});
    if (seg.size() == primaParte + 1) {
      seg.back().l = intera;
    } else {
      for (size_t i = primaParte; i < seg.size(); ++i)
        seg[i].l = Finito(mis_.Larghezza(std::string_view(p.Testo).substr(seg[i].da, seg[i].a - seg[i].da), *p.Stile));
    }
  }
  // Visual order of the parts (rule L2 over their levels).
  b.livelliParti.resize(seg.size());
  b.ordine.resize(seg.size());
  for (size_t i = 0; i < seg.size(); ++i) b.livelliParti[i] = seg[i].livello;
  ubidi_reorderVisual(b.livelliParti.data(), static_cast<int32_t>(seg.size()), b.ordine.data());

  auto& uscite = b.uscite;
  uscite.clear();
  using Uscita = Bidi::Uscita;
  auto parte = [&](size_t v) -> const Bidi::Segmento& { return seg[static_cast<size_t>(b.ordine[v])]; };
  auto testo = [&](const Bidi::Segmento& g) -> std::string_view {
    if (g.da == kBianco) return " ";
    return std::string_view(riga[g.voce].pezzo->Testo).substr(g.da, g.a - g.da);
  };
  auto stessoLink = [](const std::string* a, const std::string* c) { return a == c || (a && c && *a == *c); };
  double cx = x;
  size_t i = 0;
  while (i < seg.size()) {
    const Bidi::Segmento& g = parte(i);
    const Pezzo& p = *riga[g.voce].pezzo;
    if (p.Tipo == TipoPezzo::Immagine) {
      auto d = DisegnoImmagine(p, cx, base);
      std::optional<WLinkArea> area;
      if (p.Link) area = WLinkArea{*p.Link, p.Alt ? *p.Alt : std::string(), d->X, d->Y, d->L, d->A, p.Link};
      cx += g.l;
      uscite.push_back({g.chiave, g.chiave, std::move(d), std::move(area)});
      ++i;
      continue;
    }
    // Parts that follow one another in the text at one level, with one style and link; blanks at
    // the ends of the stretch only move x.
    const bool rtl = (g.livello & 1) != 0;
    size_t j = i + 1;
    while (j < seg.size()) {
      const Bidi::Segmento& h = parte(j);
      const Pezzo& hp = *riga[h.voce].pezzo;
      if (h.livello != g.livello || b.ordine[j] != b.ordine[j - 1] + (rtl ? -1 : 1) || hp.Tipo != TipoPezzo::Parola ||
          hp.Stile != p.Stile || !stessoLink(hp.Link, p.Link))
        break;
      ++j;
    }
    size_t a = i, z = j;
    while (a < z && parte(a).da == kBianco) cx += parte(a++).l;
    double coda = 0;
    while (z > a && parte(z - 1).da == kBianco) coda += parte(--z).l;
    if (a < z) {
      auto t = std::make_unique<WTestoDisegno>();
      double l = 0;
      size_t lunghezza = 0;
      for (size_t k = a; k < z; ++k) {
        l += parte(k).l;
        lunghezza += testo(parte(k)).size();
      }
      t->Testo.reserve(lunghezza);
      for (size_t k = 0; k < z - a; ++k) t->Testo += testo(parte(rtl ? z - 1 - k : a + k));
      t->X = cx;
      t->L = l;
      t->Y = base - Finito(mis_.Ascendente(*p.Stile));
      t->A = p.Stile->DimensioneFont * 1.2;
      t->Stile = p.Stile;
      t->DaDestra = rtl;
      std::optional<WLinkArea> area;
      if (p.Link) {
        t->Link = *p.Link;
        area = WLinkArea{*p.Link, t->Testo, t->X, t->Y, t->L, t->A, p.Link};
      }
      cx += l;
      uscite.push_back({parte(rtl ? z - 1 : a).chiave, parte(rtl ? a : z - 1).chiave, std::move(t), std::move(area)});
    }
    cx += coda;
    i = j;
  }
  // No two items start at one place.
  std::sort(uscite.begin(), uscite.end(), [](const Uscita& u, const Uscita& v) { return u.chiave < v.chiave; });
  // Whether a blank lies in the text between two text items that follow one another.
  const Uscita* precedente = nullptr;
  for (auto& u : uscite) {
    if (u.d->Tipo != WTipoDisegno::Testo) continue;
    if (precedente) {
      // The parts are in logical order: only those between the two are looked at.
      auto g = std::upper_bound(seg.begin(), seg.end(), precedente->ultima,
                                [](int32_t c, const Bidi::Segmento& h) { return c < h.chiave; });
      bool bianco = false;
      for (; g != seg.end() && g->chiave < u.chiave && !bianco; ++g) bianco = g->da == kBianco;
      static_cast<WTestoDisegno&>(*u.d).Segue = bianco ? 2 : 1;
    }
    precedente = &u;
  }
  for (auto& u : uscite) {
    if (u.area) ris_.Aree.push_back(std::move(*u.area));
    ris_.Disegni.push_back(std::move(u.d));
  }
}

double WHtmlLayout::LarghezzaBianco(const WStile& s) {
  // Most documents use a handful of styles for their text: the last few are kept in a short list.
  for (const auto& [stile, l] : bianchi_)
    if (stile == &s) return l;
  double l = Finito(mis_.Larghezza(" ", s));
  if (bianchi_.size() >= 16) bianchi_.erase(bianchi_.begin());
  bianchi_.emplace_back(&s, l);
  return l;
}

// ---- Tables ----------------------------------------------------------------------------------

double WHtmlLayout::Tabella(const WHtmlNodo& t, const WStile& ts, const std::string* link, double x, double y, double d) {
  struct Cella {
    const WHtmlNodo* Nodo;
    const WStile* Stile;
    size_t Colonna;
    size_t Span;
    double Minima = 0, Massima = 0;
    std::optional<double> Fissa;
  };
  struct Riga {
    const WHtmlNodo* Nodo;
    std::vector<Cella> Celle;
  };
  const double cs = static_cast<double>(AttributoIntero(t, "cellspacing", 2));
  const double cp = static_cast<double>(AttributoIntero(t, "cellpadding", 1));
  const double B = ts.SpessoreBordo;

  std::vector<Riga> righe;
  size_t n = 0;
  for (const WHtmlNodo* tr : RigheTabella(t)) {
    Riga r{tr, {}};
    size_t col = 0;
    for (const auto& f : tr->Figli) {
      if (!EsCella(*f)) continue;
      const WStile* s = stili_.Trova(*f);
      if (!s) s = &ts;
      if (s->Display == WDisplay::Nascosto) continue;
      size_t span = 1;
      if (const std::string* c = f->Attributo("colspan")) {
        auto v = WCss::Intero(*c);
        span = !v || *v < 2 ? 1 : *v > 50 ? 50 : static_cast<size_t>(*v);
      }
      r.Celle.push_back({f.get(), s, col, span, 0, 0, std::nullopt});
      col += span;
    }
    n = std::max(n, col);
    righe.push_back(std::move(r));
  }
  if (righe.empty() || n == 0) return 0;

  std::vector<double> cmin(n, 0), cmax(n, 0), larg(n, 0);
  std::vector<std::optional<double>> cfissa(n), cperc(n);
  for (Riga& r : righe) {
    for (Cella& c : r.Celle) {
      auto [m, M] = Misura(*c.Nodo, *c.Stile);
      double extra = 2 * std::max(cp, 0.0) + c.Stile->PaddingSinistro + c.Stile->PaddingDestro + (B > 0 ? 2 : 0);
      c.Minima = m + extra;
      c.Massima = std::max(M + extra, c.Minima);
      if (c.Stile->Larghezza) {
        c.Fissa = std::max(*c.Stile->Larghezza, c.Minima);
        c.Massima = std::max(c.Massima, *c.Fissa);
      }
      if (c.Stile->LarghezzaPercento && c.Span == 1)
        cperc[c.Colonna] = std::max(cperc[c.Colonna].value_or(*c.Stile->LarghezzaPercento), *c.Stile->LarghezzaPercento);
      if (c.Span == 1) {
        cmin[c.Colonna] = std::max(cmin[c.Colonna], c.Minima);
        cmax[c.Colonna] = std::max(cmax[c.Colonna], c.Fissa ? *c.Fissa : c.Massima);
        if (c.Fissa) cfissa[c.Colonna] = std::max(cfissa[c.Colonna].value_or(*c.Fissa), *c.Fissa);
      }
    }
  }
  for (const Riga& r : righe) {
    for (const Cella& c : r.Celle) {
      if (c.Span < 2) continue;
      double smin = 0, smax = 0;
      for (size_t k = c.Colonna; k < c.Colonna + c.Span; ++k) {
        smin += cmin[k];
        smax += cmax[k];
      }
      const double span = static_cast<double>(c.Span);
      const double obiettivo = c.Fissa ? *c.Fissa : c.Massima;
      for (size_t k = c.Colonna; k < c.Colonna + c.Span; ++k) {
        if (smin < c.Minima) cmin[k] += (c.Minima - smin) / span;
        if (smax < obiettivo) cmax[k] += (obiettivo - smax) / span;
      }
    }
  }

  const double nd = static_cast<double>(n);
  const double cornice = cs * (nd + 1) + 2 * B;
  double sommaMin = 0, sommaMax = 0;
  for (size_t k = 0; k < n; ++k) {
    sommaMin += cmin[k];
    sommaMax += cmax[k];
  }
  double obiettivo = ts.Larghezza ? *ts.Larghezza : ts.LarghezzaPercento ? d : std::min(d, sommaMax + cornice);
  if (ts.LarghezzaMassima) obiettivo = std::min(obiettivo, *ts.LarghezzaMassima);
  const double larghezzaTabella = std::max(obiettivo, sommaMin + cornice);
  // A table narrower than its space in a right-to-left block stands at the right edge.
  if (!ts.MargineAuto && larghezzaTabella < d && t.Padre && StileDi(*t.Padre).DaDestra()) x += d - larghezzaTabella;
  const double interna = larghezzaTabella - cornice;
  for (size_t k = 0; k < n; ++k) {
    if (cperc[k] && !cfissa[k]) {
      cfissa[k] = std::max(cmin[k], interna * *cperc[k] / 100);
      cmax[k] = *cfissa[k];
    }
  }
  sommaMax = 0;
  for (size_t k = 0; k < n; ++k) sommaMax += cmax[k];
  if (interna >= sommaMax) {
    double libere = 0;
    for (size_t k = 0; k < n; ++k)
      if (!cfissa[k]) libere += cmax[k];
    const double resto = interna - sommaMax;
    for (size_t k = 0; k < n; ++k) {
      if (libere > 0) {
        larg[k] = cmax[k] + (cfissa[k] ? 0 : resto * cmax[k] / libere);
      } else {
        larg[k] = cmax[k] + resto / nd;
      }
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      larg[k] = sommaMax == sommaMin ? cmin[k] : cmin[k] + (cmax[k] - cmin[k]) * (interna - sommaMin) / (sommaMax - sommaMin);
    }
  }
  // Left edge of every column: prefix sums, so a wide table places each cell in constant time.
  std::vector<double> inizio(n + 1, 0);
  for (size_t k = 0; k < n; ++k) inizio[k + 1] = inizio[k] + larg[k] + cs;

  const size_t segnoTabella = ris_.Disegni.size();
  double cimaRiga = y + B + cs;
  struct Posata {
    size_t segno1, segno2, area1, area2;
    double sinistra, larghezza, altezza;
  };
  std::vector<Posata> posate;
  for (const Riga& r : righe) {
    if (cimaRiga > fino_) {
      troncato_ = true;
      break;
    }
    const WStile* rs = stili_.Trova(*r.Nodo);
    if (!rs) rs = &ts;
    const size_t segnoRiga = ris_.Disegni.size();
    double altezzaRiga = 0;
    posate.clear();
    for (const Cella& c : r.Celle) {
      const WStile& s = *c.Stile;
      const size_t ultima = std::min(c.Colonna + c.Span, n);
      // A right-to-left table puts its first column at the right: the columns mirrored in the box.
      const double sinistra = ts.DaDestra() ? x + larghezzaTabella - B - inizio[ultima] : x + B + cs + inizio[c.Colonna];
      const double larghezza = inizio[ultima] - inizio[c.Colonna] - cs;
      const double ps = std::max(cp, s.PaddingSinistro), pd = std::max(cp, s.PaddingDestro);
      const double pa = std::max(cp, s.PaddingSopra), pb = std::max(cp, s.PaddingSotto);
      const double b = B > 0 ? 1 : s.SpessoreBordo;
      Posata p{};
      p.segno1 = ris_.Disegni.size();
      p.area1 = ris_.Aree.size();
      double ch = Contenuto(c.Nodo->Figli, s, link, sinistra + b + ps, cimaRiga + b + pa, std::max(larghezza - ps - pd - 2 * b, 4.0));
      p.segno2 = ris_.Disegni.size();
      p.area2 = ris_.Aree.size();
      double h = ch + pa + pb + 2 * b;
      if (s.Altezza) h = std::max(h, *s.Altezza);
      p.sinistra = sinistra;
      p.larghezza = larghezza;
      p.altezza = h;
      posate.push_back(p);
      altezzaRiga = std::max(altezzaRiga, h);
    }
    for (size_t i = r.Celle.size(); i-- > 0;) {
      const Cella& c = r.Celle[i];
      const WStile& s = *c.Stile;
      const Posata& p = posate[i];
      std::string va;
      if (s.AllineamentoVerticale) {
        va = *s.AllineamentoVerticale;
      } else if (const std::string* v = c.Nodo->Attributo("valign")) {
        va = htmldetail::Minuscolo(*v);
      } else {
        va = "middle";
      }
      double scarto = va == "top" ? 0 : va == "bottom" ? altezzaRiga - p.altezza : (altezzaRiga - p.altezza) / 2;
      if (scarto > 0) {
        for (size_t k = p.segno1; k < p.segno2; ++k) ris_.Disegni[k]->Y += scarto;
        for (size_t k = p.area1; k < p.area2; ++k) {
          WLinkArea& a = ris_.Aree[k];
          if (a.X >= p.sinistra && a.X < p.sinistra + p.larghezza && a.Y >= cimaRiga && a.Y < cimaRiga + p.altezza) a.Y += scarto;
        }
      }
      if (s.Sfondo) {
        auto f = std::make_unique<WRettangoloDisegno>();
        f->X = p.sinistra;
        f->Y = cimaRiga;
        f->L = p.larghezza;
        f->A = altezzaRiga;
        f->Colore = *s.Sfondo;
        ris_.Disegni.insert(ris_.Disegni.begin() + static_cast<std::ptrdiff_t>(p.segno1), std::move(f));
      }
      if (B > 0 || s.SpessoreBordo > 0) {
        auto f = std::make_unique<WRettangoloDisegno>();
        f->X = p.sinistra;
        f->Y = cimaRiga;
        f->L = p.larghezza;
        f->A = altezzaRiga;
        f->Spessore = B > 0 ? 1 : s.SpessoreBordo;
        f->Colore = s.ColoreBordo;
        f->Lati = 15;
        ris_.Disegni.push_back(std::move(f));
      }
    }
    if (rs->Sfondo) {
      auto f = std::make_unique<WRettangoloDisegno>();
      f->X = x + B;
      f->Y = cimaRiga;
      f->L = larghezzaTabella - 2 * B;
      f->A = altezzaRiga;
      f->Colore = *rs->Sfondo;
      ris_.Disegni.insert(ris_.Disegni.begin() + static_cast<std::ptrdiff_t>(segnoRiga), std::move(f));
    }
    cimaRiga += altezzaRiga + cs;
  }
  const double altezza = cimaRiga - y + B;
  Sfondo(ts, x, y, larghezzaTabella, altezza, segnoTabella);
  destraMax_ = std::max(destraMax_, x + larghezzaTabella);
  return altezza;
}

// ---- Content widths ------------------------------------------------------------------------------

std::pair<double, double> WHtmlLayout::Misura(const WHtmlNodo& e, const WStile& s) {
  if (e.Indice < misure_.size() && misure_[e.Indice]) return *misure_[e.Indice];
  double mn = 0, mx = 0, riga = 0;
  Scorri(e, s, mn, mx, riga);
  std::pair<double, double> r{mn, std::max(mx, mn)};
  if (e.Indice < misure_.size()) misure_[e.Indice] = r;
  return r;
}

void WHtmlLayout::Scorri(const WHtmlNodo& radice, const WStile& sr, double& mn, double& mx, double& riga) {
  // Inline content is walked with an explicit stack; blocks are measured (and cached) on their own.
  struct Passo {
    const WHtmlNodo* nodo;
    const WStile* stile;
  };
  std::vector<Passo> pila;
  for (auto it = radice.Figli.rbegin(); it != radice.Figli.rend(); ++it) pila.push_back({it->get(), &sr});
  while (!pila.empty()) {
    Passo p = pila.back();
    pila.pop_back();
    const WHtmlNodo& n = *p.nodo;
    if (n.EsTesto()) {
      const std::string& t = *n.Testo;
      if (p.stile->Pre) {
        size_t a = 0;
        while (a <= t.size()) {
          size_t f = t.find('\n', a);
          if (f == std::string::npos) f = t.size();
          double l = Finito(mis_.Larghezza(std::string_view(t).substr(a, f - a), *p.stile));
          mn = std::max(mn, l);
          mx = std::max(mx, l);
          a = f + 1;
        }
        continue;
      }
      double bianco = -1;
      size_t i = 0;
      while (i < t.size()) {
        size_t q = i;
        if (Bianco(Cp(t, q), true)) {
          i = q;
          continue;
        }
        size_t a = i;
        while (i < t.size()) {
          q = i;
          if (Bianco(Cp(t, q), true)) break;
          i = q;
        }
        double l = Finito(mis_.Larghezza(std::string_view(t).substr(a, i - a), *p.stile));
        if (bianco < 0) bianco = LarghezzaBianco(*p.stile);
        mn = std::max(mn, l);
        riga += l + bianco;
      }
      mx = std::max(mx, riga);
      continue;
    }
    const WStile& s = StileDi(n);
    if (s.Display == WDisplay::Nascosto) continue;
    if (n.Tag == "br") {
      riga = 0;
      continue;
    }
    if (n.Tag == "img") {
      double l = 0;
      if (s.Larghezza) {
        l = *s.Larghezza;
      } else {
        const std::string* src = n.Attributo("src");
        WMisuraImmagine m = mis_.Immagine(src ? std::string_view(*src) : std::string_view());
        if (m.Trovata) {
          l = Finito(m.L);
          if (s.Altezza && Finito(m.A) > 0) l = l * *s.Altezza / m.A;
        }
      }
      mn = std::max(mn, l);
      riga += l;
      mx = std::max(mx, riga);
      continue;
    }
    if (s.Display == WDisplay::Inline || s.Display == WDisplay::RigaTabella || s.Display == WDisplay::CellaTabella) {
      for (auto it = n.Figli.rbegin(); it != n.Figli.rend(); ++it) pila.push_back({it->get(), &s});
      continue;
    }
    riga = 0;
    auto [m, M] = s.Display == WDisplay::Tabella ? MisuraTabella(n, s) : Misura(n, s);
    const double cornice = s.MargineSinistro + s.MargineDestro + s.PaddingSinistro + s.PaddingDestro + 2 * s.SpessoreBordo;
    mn = std::max(mn, (s.Larghezza ? std::max(m, *s.Larghezza) : m) + cornice);
    mx = std::max(mx, (s.Larghezza ? std::max(M, *s.Larghezza) : M) + cornice);
  }
}

std::pair<double, double> WHtmlLayout::MisuraTabella(const WHtmlNodo& t, const WStile& s) {
  if (s.Larghezza) return {*s.Larghezza, *s.Larghezza};
  if (t.Indice < misureTabelle_.size() && misureTabelle_[t.Indice]) return *misureTabelle_[t.Indice];
  double mn = 0, mx = 0;
  for (const WHtmlNodo* tr : RigheTabella(t)) {
    double rmn = 0, rmx = 0;
    for (const auto& f : tr->Figli) {
      if (!EsCella(*f)) continue;
      const WStile* cs = stili_.Trova(*f);
      if (!cs) cs = &s;
      auto [m, M] = Misura(*f, *cs);
      rmn += (cs->Larghezza ? std::max(m, *cs->Larghezza) : m) + 4;
      rmx += (cs->Larghezza ? std::max(M, *cs->Larghezza) : M) + 4;
    }
    mn = std::max(mn, rmn);
    mx = std::max(mx, rmx);
  }
  std::pair<double, double> r{mn, mx};
  if (t.Indice < misureTabelle_.size()) misureTabelle_[t.Indice] = r;
  return r;
}
