#pragma once
// Layout of a parsed and styled HTML document at one page width: block boxes stacked with collapsed
// vertical margins, inline content broken into lines at blanks, list markers, images scaled to fit
// and simplified automatic tables. The result is a flat list of positioned draw items and clickable
// link areas. No fonts here: all text is measured, and all images are sized, through IWMisuratore,
// which the HTML view implements. Nothing is fetched: image sources are only handed to the measurer.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/html/WCss.h"
#include "render/html/WHtmlParser.h"
#include "render/html/WStile.h"

// What the measurer knows of an image source.
struct WMisuraImmagine {
  bool Trovata = false;
  double L = 0;
  double A = 0;
};

// Text measuring and image sizing, implemented by the view (a fixed-advance fake in tests). Called
// on the layout's thread only.
class IWMisuratore {
 public:
  virtual ~IWMisuratore() = default;
  // Advance width of the text on one line in the style's face and size (trailing blanks count).
  virtual double Larghezza(std::string_view testo, const WStile& stile) = 0;
  // Distance from the top of a line of that style to its baseline.
  virtual double Ascendente(const WStile& stile) = 0;
  // The image's intrinsic size; not found gives (false, 0, 0). The source is the img's "src" as
  // written ("" when absent): the measurer decides what it may load.
  virtual WMisuraImmagine Immagine(std::string_view sorgente) = 0;
};

enum class WTipoDisegno { Rettangolo, Testo, Immagine, Marcatore };

// One positioned draw item; the kinds below add their fields.
struct WDisegno {
  explicit WDisegno(WTipoDisegno t) : Tipo(t) {}
  virtual ~WDisegno() = default;
  WTipoDisegno Tipo;
  double X = 0, Y = 0, L = 0, A = 0;
};

// A background (Spessore 0: filled, sides 15) or a border (stroked on the sides of Lati).
struct WRettangoloDisegno : WDisegno {
  WRettangoloDisegno() : WDisegno(WTipoDisegno::Rettangolo) {}
  double Spessore = 0;
  uint32_t Colore = 0;
  int Lati = 15;
};

// One run of words with the same style and link on one line. Stile points into the style map.
struct WTestoDisegno : WDisegno {
  WTestoDisegno() : WDisegno(WTipoDisegno::Testo) {}
  std::string Testo;
  const WStile* Stile = nullptr;
  std::optional<std::string> Link;
  // The direction the run goes on its line, by the bidirectional ordering of its paragraph: its
  // characters are painted in that direction, one after the other (whatever their own), so the
  // first one stands at the right edge of a right-to-left run.
  bool DaDestra = false;
  // How it follows the text item before it in reading order, when the layout knows it (a line
  // whose pieces the bidirectional ordering moved): 0 not known (their places tell), 1 directly, 2
  // after a blank. Two such items may stand far apart, or in the other order, on their line.
  uint8_t Segue = 0;
};

struct WImmagineDisegno : WDisegno {
  WImmagineDisegno() : WDisegno(WTipoDisegno::Immagine) {}
  std::string Sorgente;
  std::optional<std::string> Alt;
  bool Disponibile = false;
};

struct WMarcatoreDisegno : WDisegno {
  WMarcatoreDisegno() : WDisegno(WTipoDisegno::Marcatore) {}
  std::string Testo;
  const WStile* Stile = nullptr;
};

struct WLinkArea {
  std::string Href;
  std::string Testo;
  double X = 0, Y = 0, L = 0, A = 0;
  // The same for every area of one link element (its pieces in other styles, on other lines, its
  // images), and different for two links with the same target; only compared.
  const void* Ancora = nullptr;
};

// One layout. Its text items refer to the styles of the WMappaStili it was made from: keep that
// map alive as long as this result.
struct WHtmlImpaginato {
  std::vector<std::unique_ptr<WDisegno>> Disegni;  // in painting order
  std::vector<WLinkArea> Aree;                     // in the order they were made
  double Larghezza = 0;
  double Altezza = 0;
  std::optional<uint32_t> Sfondo;                  // of the html element, else of the body
  // False when the layout stopped below the height it was asked to fill: what lies above is as a
  // whole layout has it, the rest is missing (and Altezza is where it stopped).
  bool Completo = true;
};

// What a layout finds that does not depend on the width (content widths, which elements hold
// blocks). A caller that lays the same document out again at another width passes the same object
// to every call and so skips that work. It belongs to one document, style map and measurer state:
// call Svuota (or use a new object) when any of them changes, an image becoming available included.
class WHtmlMisure {
 public:
  void Svuota() {
    documento_ = nullptr;
    stili_ = nullptr;
  }

 private:
  friend class WHtmlLayout;
  const WHtmlDocumento* documento_ = nullptr;
  const WMappaStili* stili_ = nullptr;
  std::vector<bool> blocchi_;
  std::vector<std::optional<std::pair<double, double>>> misure_;
  std::vector<std::optional<std::pair<double, double>>> tabelle_;
};

class WHtmlLayout {
 public:
  // The whole text that the link of `area` shows: the texts of all areas of the same link element
  // (Ancora), in layout order, a blank between two that stand apart (on another line, or with a gap
  // between them), the alternative text of an image among them. A link written in pieces of
  // several styles ("<b>banca</b>.example") reads as one text, as the reader sees it. `area` must
  // be one of the layout's areas; an area without Ancora gives its own text.
  static std::string TestoLink(const WHtmlImpaginato& impaginato, const WLinkArea& area);

  // Lays the document out at the given width with the given margin (the view uses 12). The style
  // map must come from WCss::Calcola over this document. `memoria`, when given, keeps the
  // width-independent results between calls (see WHtmlMisure). Never fails.
  // `fino`: a layout that only has to fill the page down to that height stops at the first block or
  // table row that would start below it (Completo false); column widths still come from every row.
  static WHtmlImpaginato Impagina(const WHtmlDocumento& documento, const WMappaStili& stili,
                                  IWMisuratore& misuratore, double larghezza, double margine,
                                  WHtmlMisure* memoria = nullptr,
                                  double fino = std::numeric_limits<double>::infinity());

  // Inline pieces that line breaking works on.
  enum class TipoPezzo { Parola, Immagine, ACapo };
  struct Pezzo {
    TipoPezzo Tipo = TipoPezzo::Parola;
    const WStile* Stile = nullptr;
    const std::string* Link = nullptr;  // the enclosing link's href, or null
    std::string Testo;                   // Parola
    bool SpazioPrima = false;            // Parola
    const std::string* Sorgente = nullptr;  // Immagine: the src attribute (null when absent)
    double L = 0, A = 0;                    // Immagine
    bool Disponibile = false;               // Immagine
    const std::string* Alt = nullptr;       // Immagine: the alt attribute (null when absent)
    // Diagnostics: "Parola { Stile = WStile, Link = x, Testo = a, SpazioPrima = False }" and the
    // like for Immagine and ACapo (a missing link or alt is written as nothing).
    std::string ToString() const;
  };


 private:
  // (minimum, maximum) content width of an element, cached per element for one layout.
  std::pair<double, double> Misura(const WHtmlNodo& e, const WStile& s);
  std::pair<double, double> MisuraTabella(const WHtmlNodo& t, const WStile& s);
  WHtmlLayout(const WHtmlDocumento& d, const WMappaStili& stili, IWMisuratore& m, WHtmlMisure* memoria);
  void Restituisci();

  struct Voce {
    const Pezzo* pezzo;
    double larghezza;  // blank included
    double spazio;     // width of the blank before it (0 for none)
  };

  const WStile& StileDi(const WHtmlNodo& n) const;
  bool ContieneBlocchi(const WHtmlNodo& e) const { return e.Indice < blocchi_.size() && blocchi_[e.Indice]; }
  double Contenuto(const std::vector<std::unique_ptr<WHtmlNodo>>& nodi, const WStile& padre, const std::string* link,
                   double x, double y, double w);
  double Elemento(const WHtmlNodo& e, const WStile& s, const std::string* link, double x, double y, double w);
  void Marcatore(const WHtmlNodo& e, const WStile& s, double x, double y, double w);
  void Raccogli(const WHtmlNodo& n, const WStile& ereditato, const std::string* link, std::vector<Pezzo>& pezzi,
                bool& spazio, double w);
  void Immagine(const WHtmlNodo& img, const WStile& s, const std::string* link, std::vector<Pezzo>& pezzi, bool& spazio,
                double w);
  double Righe(std::span<const WHtmlNodo* const> nodi, const WStile& c, const std::string* link, double x, double y,
               double w);
  void FineRiga(std::vector<Voce>& riga, double totale, bool forzata, const WStile& c, double x, double& y, double w);
  void Disegna(const std::vector<Voce>& riga, double x, double totale, bool daDestra, double base);
  void Sfondo(const WStile& s, double x, double y, double l, double a, size_t indice);
  double Tabella(const WHtmlNodo& t, const WStile& ts, const std::string* link, double x, double y, double d);
  void Scorri(const WHtmlNodo& e, const WStile& s, double& mn, double& mx, double& riga);

  // Bidirectional ordering of the paragraph being broken into lines (see WHtmlLayout.cpp).
  struct Bidi;
  struct ChiudiBidi {
    void operator()(Bidi* b) const;
  };
  std::unique_ptr<Bidi, ChiudiBidi> bidi_;
  bool serveBidi_ = false;  // the pieces collected so far need it
  Bidi& StatoBidi();
  bool PreparaBidi(const WStile& c);
  void DisegnaBidi(const std::vector<Voce>& riga, double x, double totale, bool daDestra, double base);
  void ApriBidi(const WStile& s, std::vector<Pezzo>& pezzi, bool spazio);
  void ChiudiContestoBidi(std::vector<Pezzo>& pezzi, bool spazio);
  void ACapoBidi(std::vector<Pezzo>& pezzi, Pezzo c);

  const WHtmlDocumento& doc_;
  const WMappaStili& stili_;
  IWMisuratore& mis_;
  WHtmlImpaginato ris_;
  double destraMax_ = 0;
  double fino_ = std::numeric_limits<double>::infinity();
  bool troncato_ = false;
  WHtmlMisure* memoria_;
  std::vector<const WHtmlNodo*> sospesi_;  // pending inline nodes of the open flows
  std::vector<Pezzo> pezzi_;               // the pieces of the lines being broken (reused)
  std::vector<bool> blocchi_;
  std::vector<std::optional<std::pair<double, double>>> misure_;
  std::vector<std::optional<std::pair<double, double>>> misureTabelle_;
  struct Conteggio {
    size_t indice = 0;
    long long voci = 0;
  };
  std::vector<std::pair<const WHtmlNodo*, Conteggio>> elenchi_;
  // Width of one blank per style: asked of the measurer once per style and layout.
  double LarghezzaBianco(const WStile& s);
  std::vector<std::pair<const WStile*, double>> bianchi_;
};
