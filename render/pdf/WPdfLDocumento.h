#pragma once
// One PDF file opened for reading: header check, cross-reference data (classic tables, streams,
// incremental updates, hybrid files), the rebuild by scanning when that data is missing or broken,
// objects loaded on demand and cached (also from object streams), stream data through the filters
// and the security handler, and the first page with its inherited attributes.
//
// The document reads the caller's bytes in place: they must stay alive and unchanged while the
// document lives. A document is used from one thread at a time and shares nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/pdf/WPdfLPagina.h"
#include "render/pdf/WPdfLValori.h"

class WPdfLCifratura;

// Bounds on what one document may cost, each set where the document is made.
struct WPdfLLimiti {
  // Largest output of one Flate, LZW or RunLength filter: the output stops once it passes this
  // size (Flate by less than one 64 KiB piece).
  size_t UscitaFiltro = 209'715'200;
  // Largest output of one fax decoding.
  size_t UscitaCcitt = 209'715'200;
  // Decoded bytes the whole document may produce (every filter output counts once); past it,
  // decoding throws WPdfLException.
  size_t BudgetDecodificati = 536'870'912;
};

class WPdfLDocumento {
 public:
  // Opens the document. Throws WPdfLException ("non e' un PDF", "PDF cifrato", "catalogo non
  // trovato", or the security handler's refusals).
  explicit WPdfLDocumento(std::span<const uint8_t> dati, WPdfLLimiti limiti = {});
  ~WPdfLDocumento();
  WPdfLDocumento(const WPdfLDocumento&) = delete;
  WPdfLDocumento& operator=(const WPdfLDocumento&) = delete;

  // A number truncated toward zero, saturating at the 32-bit limits (NaN gives 0); 0 for any other
  // kind. References are not followed.
  static int32_t Intero(const WPdfLValore& v);
  // A number's value, else the default. References are not followed.
  static double Numero(const WPdfLValore& v, double predefinito);

  // The trailer's "Root" resolved, when it is a dictionary.
  std::shared_ptr<WPdfLDiz> Radice();
  // Follows references at most 32 times; after that the last reference itself is returned.
  WPdfLValore Risolvi(const WPdfLValore& v);
  // The key's value resolved: a dictionary, or a stream's dictionary; else null.
  std::shared_ptr<WPdfLDiz> Diz(const WPdfLDiz& d, std::string_view chiave);
  // The indirect object with that number, or null (failed loads and cycles give null).
  WPdfLValore Oggetto(int32_t numero);
  // The stream's data through its filters. `nonApplicato`, when given, receives the name of the
  // first filter not applied (empty when all were). Throws WPdfLException when the document's
  // budget of decoded bytes runs out.
  WPdfLByte Decodifica(const WPdfLFlusso& flusso, std::string* nonApplicato = nullptr);
  // The first page, or nullopt.
  std::optional<WPdfLPagina> PrimaPagina();

  const WPdfLDiz& Trailer() const { return *trailer_; }
  // The security handler, or null for a file without "Encrypt".
  const WPdfLCifratura* Cifratura() const { return cifratura_.get(); }
  // The object numbers of the object table, in the table's order.
  std::vector<int32_t> NumeriOggetti() const { return ordine_; }
  // Decoded bytes produced so far.
  size_t Decodificati() const { return decodificati_; }

  // The decoders, each from bytes to new bytes. `limite` bounds the output as described for
  // WPdfLLimiti::UscitaFiltro.
  static WPdfLByte Flate(std::span<const uint8_t> dati, size_t limite = 209'715'200);
  static std::optional<WPdfLByte> Inflate(std::span<const uint8_t> dati, bool zlib,
                                          size_t limite = 209'715'200);
  static WPdfLByte Predittore(WPdfLByte dati, const WPdfLDiz* parametri);
  static int Paeth(int sinistra, int sopra, int sopraSinistra);
  static WPdfLByte Lzw(std::span<const uint8_t> dati, const WPdfLDiz* parametri,
                       size_t limite = 209'715'200);
  static WPdfLByte AsciiHex(std::span<const uint8_t> dati);
  static WPdfLByte Ascii85(std::span<const uint8_t> dati);
  static WPdfLByte RunLength(std::span<const uint8_t> dati, size_t limite = 209'715'200);
  WPdfLByte Ccitt(std::span<const uint8_t> dati, const WPdfLDiz* parametri);

 private:
  struct Voce {
    int32_t Offset = 0;
    int32_t Flusso = 0;  // object stream holding the object, 0 when stored directly
    int32_t Indice = 0;
  };
  struct FlussoOggetti;

  bool LeggiXref();
  std::shared_ptr<WPdfLDiz> LeggiSezione(int32_t offset);
  void Ricostruisci();
  void ApriFlussoOggetti(int32_t numero, const WPdfLFlusso& flusso);
  WPdfLValore LeggiA(int32_t offset);
  WPdfLValore DaFlussoOggetti(int32_t flusso, int32_t indice);
  std::shared_ptr<FlussoOggetti> Oggetti(int32_t flusso);
  WPdfLByte DatiFlusso(const WPdfLDiz& diz, int32_t inizio);
  void DecifraStringhe(WPdfLValore& v, int32_t numero, int32_t generazione, int profondita);
  WPdfLPagina Pagina(std::shared_ptr<WPdfLDiz> pagina, std::shared_ptr<WPdfLDiz> risorse,
                     const WPdfLValore& box, const WPdfLValore& rotazione);
  // Enters the object when the table does not have it yet (chain) or always (rebuild).
  void Inserisci(int64_t numero, Voce v, bool sostituisci);
  // Counts decoded bytes against the budget; throws when it runs out.
  void Addebita(size_t n);
  size_t Residuo() const;

  std::span<const uint8_t> dati_;
  WPdfLLimiti limiti_;
  std::unordered_map<int32_t, Voce> tabella_;
  std::vector<int32_t> ordine_;
  std::unordered_map<int32_t, WPdfLValore> cache_;
  std::unordered_set<int32_t> inCaricamento_;
  std::unordered_map<int32_t, std::shared_ptr<FlussoOggetti>> flussiOggetti_;
  std::shared_ptr<WPdfLDiz> trailer_;
  std::unique_ptr<WPdfLCifratura> cifratura_;
  // Where "endstream" occurs in the file, found in one pass on first need, so that many streams
  // with a wrong "Length" cost one scan of the file, not one each.
  std::optional<std::vector<int32_t>> fineFlussi_;
  int32_t numeroCifratura_ = -1;
  size_t decodificati_ = 0;
};
