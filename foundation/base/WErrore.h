#pragma once
// The project's failure types. Every component's exception derives from WErrore, which carries the
// Italian message shown to the user unchanged, the kind of failure, and an optional chain of inner
// errors. Rules that act on the kind of a system failure (retry on I/O, absorb a time-out, ...) catch
// the per-kind classes below or test Tipo().

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class WTipoErrore {
  Generico,
  IO,                   // input/output failure
  AccessoNegato,        // permission refused by the system
  NonTrovato,           // file, folder or item missing
  DatiNonValidi,        // malformed stored or received data
  Formato,              // text that does not have the expected form (numbers, dates, ...)
  OperazioneNonValida,  // call not allowed in the object's state
  Argomento,            // bad argument
  FuoriIntervallo,      // argument outside its range
  GiaChiuso,            // object already disposed
  Annullato,            // cancelled by the caller
  TempoScaduto,         // a time limit ran out (never confused with Annullato)
  Rete,                 // socket failure
  Http,                 // HTTP request failure
  Aggregato,            // several errors at once (see Aggregati())
};

// Printable short name of a kind, as it appears in log lines ("WErroreIO", "WTempoScaduto", ...).
const char* NomeTipoErrore(WTipoErrore tipo) noexcept;

class WErrore : public std::exception {
 public:
  explicit WErrore(std::string messaggio, WTipoErrore tipo = WTipoErrore::Generico,
                   std::shared_ptr<const WErrore> interno = {});
  ~WErrore() override = default;
  WErrore(const WErrore&) = default;
  WErrore& operator=(const WErrore&) = default;

  const char* what() const noexcept override { return messaggio_.c_str(); }
  // The user-facing Italian message.
  const std::string& Messaggio() const noexcept { return messaggio_; }
  WTipoErrore Tipo() const noexcept { return tipo_; }
  // Short name of the error's kind: the class name of a component's exception, else the kind's name.
  virtual const char* NomeTipo() const noexcept { return NomeTipoErrore(tipo_); }
  // The error that caused this one, or null.
  const std::shared_ptr<const WErrore>& Interno() const noexcept { return interno_; }
  // For WTipoErrore::Aggregato: the errors it gathers (may be empty otherwise).
  const std::vector<std::shared_ptr<const WErrore>>& Aggregati() const noexcept { return aggregati_; }
  void AggiungiAggregato(std::shared_ptr<const WErrore> e) { aggregati_.push_back(std::move(e)); }
  // Optional extra items some log lines show; empty when unknown.
  const std::string& Stack() const noexcept { return stack_; }
  const std::string& Sorgente() const noexcept { return sorgente_; }
  void ImpostaStack(std::string s) { stack_ = std::move(s); }
  void ImpostaSorgente(std::string s) { sorgente_ = std::move(s); }

  // A copy that keeps the dynamic type (used to keep an error as the inner error of another).
  virtual std::shared_ptr<const WErrore> Copia() const { return std::make_shared<WErrore>(*this); }

  // Converts any caught exception into a WErrore (a WErrore keeps its type; std::system_error and
  // std::filesystem errors are mapped through their errno; std::bad_alloc and others become
  // Generico with an Italian message). Never throws; a null pointer gives null.
  static std::shared_ptr<const WErrore> Da(std::exception_ptr e) noexcept;

 private:
  std::string messaggio_;
  WTipoErrore tipo_;
  std::shared_ptr<const WErrore> interno_;
  std::vector<std::shared_ptr<const WErrore>> aggregati_;
  std::string stack_;
  std::string sorgente_;
};

// Gives a derived error class its name and a type-keeping Copia(). Use inside the class body:
//   class WImapException : public WErrore { public: VEL_ERRORE("WImapException", WImapException) ... };
#define VEL_ERRORE(NOME, CLASSE)                                                        \
  const char* NomeTipo() const noexcept override { return NOME; }                         \
  std::shared_ptr<const WErrore> Copia() const override {                                 \
    return std::make_shared<CLASSE>(*this);                                               \
  }

#define VEL_ERRORE_DI_TIPO(CLASSE, TIPO)                                                 \
  class CLASSE : public WErrore {                                                          \
   public:                                                                                 \
    explicit CLASSE(std::string messaggio, std::shared_ptr<const WErrore> interno = {})    \
        : WErrore(std::move(messaggio), TIPO, std::move(interno)) {}                       \
    std::shared_ptr<const WErrore> Copia() const override {                                \
      return std::make_shared<CLASSE>(*this);                                              \
    }                                                                                      \
  };

VEL_ERRORE_DI_TIPO(WErroreIO, WTipoErrore::IO)
VEL_ERRORE_DI_TIPO(WAccessoNegato, WTipoErrore::AccessoNegato)
VEL_ERRORE_DI_TIPO(WNonTrovato, WTipoErrore::NonTrovato)
VEL_ERRORE_DI_TIPO(WDatiNonValidi, WTipoErrore::DatiNonValidi)
VEL_ERRORE_DI_TIPO(WFormatoNonValido, WTipoErrore::Formato)
VEL_ERRORE_DI_TIPO(WOperazioneNonValida, WTipoErrore::OperazioneNonValida)
VEL_ERRORE_DI_TIPO(WArgomentoNonValido, WTipoErrore::Argomento)
VEL_ERRORE_DI_TIPO(WFuoriIntervallo, WTipoErrore::FuoriIntervallo)
VEL_ERRORE_DI_TIPO(WGiaChiuso, WTipoErrore::GiaChiuso)
VEL_ERRORE_DI_TIPO(WAnnullato, WTipoErrore::Annullato)
VEL_ERRORE_DI_TIPO(WTempoScaduto, WTipoErrore::TempoScaduto)
VEL_ERRORE_DI_TIPO(WErroreRete, WTipoErrore::Rete)
VEL_ERRORE_DI_TIPO(WErroreHttp, WTipoErrore::Http)

// The kind a system errno value falls into (ENOENT → NonTrovato, EACCES → AccessoNegato,
// ETIMEDOUT → TempoScaduto, ECANCELED → Annullato, network errnos → Rete, others → IO).
WTipoErrore TipoDaErrno(int err) noexcept;
// Text of a system error ("file o cartella inesistente", ...) in the interface's language (see
// ImpostaTraduzioneErrno; Italian until then), never empty.
std::string TestoErrno(int err);
// The translation of the system error texts: `traduci(key, Italian text)` gives the text to show.
// Set by the translation service whenever it sets the language; none (the start): Italian.
using WTraduciErrno = std::string (*)(std::string_view chiave, std::string_view italiano);
void ImpostaTraduzioneErrno(WTraduciErrno traduci) noexcept;
// Builds the error of the errno's kind with the message "<contesto>: <TestoErrno(err)>"
// (just the text when contesto is empty).
std::shared_ptr<const WErrore> ErroreDaErrno(int err, std::string_view contesto);
// Throws the error of the errno's kind, with the same message as ErroreDaErrno.
[[noreturn]] void LanciaErrno(int err, std::string_view contesto);
