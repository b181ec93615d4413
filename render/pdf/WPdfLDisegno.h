#pragma once
// The page interpreter: runs the content stream of one page (and the forms it draws) and turns it
// into paths, images and glyphs on a drawing surface. It is tolerant (unknown operators are
// skipped, a failing operator is dropped, a broken stream ends quietly) and bounded (operators per
// page, nested forms, pixels per image and per page, an optional deadline).
//
// Colour spaces and image decoding live in WPdfLColori.cpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "render/pdf/WPdfLCarattere.h"
#include "render/pdf/WPdfLGrafica.h"
#include "render/pdf/WPdfLPagina.h"
#include "render/pdf/WPdfLValori.h"

class WPdfLAnalizzatore;
class WPdfLDocumento;

class WPdfLDisegno {
 public:
  static constexpr int kOperatoriMassimi = 2'000'000;
  static constexpr int kFormeAnnidate = 12;
  static constexpr int64_t kPixelImmagine = 40'000'000;
  // Decoded image pixels one page may produce in all (images drawn again from the cache do not
  // count again); past it further images are skipped.
  static constexpr int64_t kPixelPagina = 120'000'000;
  // Components a colour space may declare (the format's own limit).
  static constexpr int kComponentiMassimi = 32;
  // Saved states ("q" and forms) kept at once; a deeper "q" is counted, not kept, so that its "Q"
  // still pairs with it.
  static constexpr size_t kStatiSalvati = 4096;
  // Operands kept before an operator: no operator takes more, and the rest cost only memory.
  static constexpr size_t kOperandiMassimi = 128;
  // Glyphs one page may draw; later text still moves the text position.
  static constexpr int64_t kGlifiMassimi = 2'000'000;

  struct Stato {
    WPdfLValore SpazioRiempimento;
    WPdfLValore SpazioTratto;
    std::shared_ptr<const WPdfLCarattere> Carattere;
    double Spessore = 1.0;
    double AlfaRiempimento = 1.0;
    double AlfaTratto = 1.0;
    double CorpoCarattere = 12.0;
    double SpazioCaratteri = 0;
    double SpazioParole = 0;
    double ScalaOrizzontale = 1.0;
    double Interlinea = 0;
    double Salita = 0;
    int ModoTesto = 0;
    WPdfLMatrice Ctm;
    WPdfLColore Riempimento = WPdfLColore::Nero();
    WPdfLColore Tratto = WPdfLColore::Nero();
  };

  WPdfLDisegno(WPdfLDocumento& documento, IWPdfLTela& tela);

  // Draws the page's content with its resources.
  void Pagina(const WPdfLPagina& pagina);
  // Runs one content stream with one resources dictionary.
  void Esegui(std::span<const uint8_t> contenuto, const std::shared_ptr<WPdfLDiz>& risorse);
  // Executes one operator.
  void Operatore(const std::string& op, const std::vector<WPdfLValore>& operandi,
                 const std::shared_ptr<WPdfLDiz>& risorse);
  // Operand i as a number; 0 when missing, not a number, or not finite.
  static double N(const std::vector<WPdfLValore>& operandi, size_t i);

  // Past this instant the drawing stops with WTempoScaduto.
  void ImpostaScadenza(std::chrono::steady_clock::time_point t) { scadenza_ = t; }

  // Colour spaces and images.
  static WPdfLColore Grigio(double v);
  static WPdfLColore Cmyk(double c, double m, double y, double k);
  WPdfLValore SpazioColore(const WPdfLValore& operando, const WPdfLDiz& risorse);
  int Componenti(const WPdfLValore& spazio);
  WPdfLColore Colore(const WPdfLValore& spazio, const std::vector<WPdfLValore>& operandi);
  WPdfLColore ColoreIniziale(const WPdfLValore& spazio);
  WPdfLColore DaIndice(const std::shared_ptr<WPdfLArray>& spazio, int64_t indice);
  std::shared_ptr<const WPdfLByte> Tabella(const std::shared_ptr<WPdfLArray>& spazio);
  // Decodes an image XObject (`flusso`) or inline image (`inLinea`, its bytes) with its
  // dictionary; nullopt when there is no image to draw.
  std::optional<WPdfLImmagine> Immagine(const WPdfLDiz& diz, const WPdfLFlusso* flusso,
                                        const WPdfLByte* inLinea);
  static int Campione(std::span<const uint8_t> dati, size_t riga, int64_t indice, int bit);
  void ImmagineInLinea(WPdfLAnalizzatore& lex, const std::shared_ptr<WPdfLDiz>& risorse);

  // For tests: the current state, the operators run so far, the saved states.
  const Stato& StatoCorrente() const { return stato_; }
  int Operatori() const { return operatori_; }
  size_t Pila() const { return pila_.size(); }
  const WPdfLMatrice& MatriceTesto() const { return tm_; }

 private:
  void Aggiungi(char comando, double x, double y);
  void Curva(double x1, double y1, double x2, double y2, double x3, double y3);
  void Usa(bool riempi, bool traccia, bool pariDispari);
  void Gs(const std::vector<WPdfLValore>& operandi, const WPdfLDiz& risorse);
  std::shared_ptr<const WPdfLCarattere> Carattere(const std::string& nome, const WPdfLDiz& risorse);
  void Mostra(std::span<const uint8_t> byte);
  void Avanza(double tx);
  void RigaSuccessiva();
  void XObject(const std::string& nome, const std::shared_ptr<WPdfLDiz>& risorse);
  void Forma(const std::shared_ptr<WPdfLFlusso>& forma, const std::shared_ptr<WPdfLDiz>& risorse);
  void Trasparenza(const WPdfLFlusso& maschera, std::vector<uint8_t>& pixel, int larghezza,
                   int altezza);
  void ControllaScadenza();

  WPdfLDocumento& doc_;
  IWPdfLTela& tela_;
  Stato stato_;
  std::vector<Stato> pila_;
  WPdfLPercorso percorso_;
  std::map<const WPdfLDiz*, std::pair<std::shared_ptr<WPdfLDiz>, std::shared_ptr<const WPdfLCarattere>>>
      caratteri_;
  std::map<const WPdfLArray*, std::pair<std::shared_ptr<WPdfLArray>, std::shared_ptr<const WPdfLByte>>>
      tabelle_;
  // Decoded images by stream, so that a page that draws one image many times decodes it once
  // (image masks are not kept: their pixels carry the fill colour).
  std::map<const WPdfLFlusso*, std::pair<std::shared_ptr<WPdfLFlusso>, std::shared_ptr<const WPdfLImmagine>>>
      immagini_;
  double px_ = 0, py_ = 0;
  int operatori_ = 0;
  int profonditaForme_ = 0;
  bool ritaglioInAttesa_ = false;
  int regolaRitaglio_ = 0;
  WPdfLMatrice tm_, tlm_;
  int64_t pixelPagina_ = 0;
  int64_t glifi_ = 0;
  size_t statiNonSalvati_ = 0;
  std::optional<std::chrono::steady_clock::time_point> scadenza_;
};
