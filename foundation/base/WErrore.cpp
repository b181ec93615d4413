#include "foundation/base/WErrore.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

WErrore::WErrore(std::string messaggio, WTipoErrore tipo, std::shared_ptr<const WErrore> interno)
    : messaggio_(std::move(messaggio)), tipo_(tipo), interno_(std::move(interno)) {}

const char* NomeTipoErrore(WTipoErrore tipo) noexcept {
  switch (tipo) {
    case WTipoErrore::Generico: return "WErrore";
    case WTipoErrore::IO: return "WErroreIO";
    case WTipoErrore::AccessoNegato: return "WAccessoNegato";
    case WTipoErrore::NonTrovato: return "WNonTrovato";
    case WTipoErrore::DatiNonValidi: return "WDatiNonValidi";
    case WTipoErrore::Formato: return "WFormatoNonValido";
    case WTipoErrore::OperazioneNonValida: return "WOperazioneNonValida";
    case WTipoErrore::Argomento: return "WArgomentoNonValido";
    case WTipoErrore::FuoriIntervallo: return "WFuoriIntervallo";
    case WTipoErrore::GiaChiuso: return "WGiaChiuso";
    case WTipoErrore::Annullato: return "WAnnullato";
    case WTipoErrore::TempoScaduto: return "WTempoScaduto";
    case WTipoErrore::Rete: return "WErroreRete";
    case WTipoErrore::Http: return "WErroreHttp";
    case WTipoErrore::Aggregato: return "WErroreAggregato";
  }
  return "WErrore";
}

WTipoErrore TipoDaErrno(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
      return WTipoErrore::NonTrovato;
    case EACCES:
    case EPERM:
    case EROFS:
      return WTipoErrore::AccessoNegato;
    case ETIMEDOUT:
      return WTipoErrore::TempoScaduto;
    case ECANCELED:
      return WTipoErrore::Annullato;
    case EINVAL:
      return WTipoErrore::Argomento;
    case EBADF:
      return WTipoErrore::GiaChiuso;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EPIPE:
    case ENOTCONN:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return WTipoErrore::Rete;
    default:
      return WTipoErrore::IO;
  }
}

std::string TestoErrno(int err) {
  switch (err) {
    case 0: return "nessun errore";
    case ENOENT: return "file o cartella inesistente";
    case ENOTDIR: return "un elemento del percorso non e' una cartella";
    case EISDIR: return "e' una cartella";
    case EACCES: return "accesso negato";
    case EPERM: return "operazione non permessa";
    case EROFS: return "file system in sola lettura";
    case EEXIST: return "il file esiste gia'";
    case ENOTEMPTY: return "la cartella non e' vuota";
    case ENOSPC: return "spazio esaurito sul dispositivo";
    case EDQUOT: return "quota disco superata";
    case EIO: return "errore di input/output";
    case EMFILE:
    case ENFILE: return "troppi file aperti";
    case ENAMETOOLONG: return "nome di file troppo lungo";
    case EXDEV: return "collegamento tra file system diversi non permesso";
    case EBUSY: return "risorsa occupata";
    case EAGAIN: return "risorsa temporaneamente non disponibile";
    case EINTR: return "chiamata di sistema interrotta";
    case EINVAL: return "argomento non valido";
    case EBADF: return "descrittore di file non valido";
    case ENOMEM: return "memoria esaurita";
    case EFBIG: return "file troppo grande";
    case ELOOP: return "troppi collegamenti simbolici";
    case ETIMEDOUT: return "tempo scaduto";
    case ECANCELED: return "operazione annullata";
    case ECONNREFUSED: return "connessione rifiutata";
    case ECONNRESET: return "connessione chiusa dal server";
    case ECONNABORTED: return "connessione interrotta";
    case EHOSTUNREACH: return "host non raggiungibile";
    case ENETUNREACH: return "rete non raggiungibile";
    case ENETDOWN: return "rete non attiva";
    case EPIPE: return "connessione interrotta (pipe chiusa)";
    case ENOTCONN: return "non connesso";
    case EADDRINUSE: return "indirizzo gia' in uso";
    case EADDRNOTAVAIL: return "indirizzo non disponibile";
    default: return "errore di sistema " + std::to_string(err);
  }
}

std::shared_ptr<const WErrore> ErroreDaErrno(int err, std::string_view contesto) {
  std::string msg = contesto.empty() ? TestoErrno(err) : std::string(contesto) + ": " + TestoErrno(err);
  switch (TipoDaErrno(err)) {
    case WTipoErrore::NonTrovato: return std::make_shared<WNonTrovato>(std::move(msg));
    case WTipoErrore::AccessoNegato: return std::make_shared<WAccessoNegato>(std::move(msg));
    case WTipoErrore::TempoScaduto: return std::make_shared<WTempoScaduto>(std::move(msg));
    case WTipoErrore::Annullato: return std::make_shared<WAnnullato>(std::move(msg));
    case WTipoErrore::Argomento: return std::make_shared<WArgomentoNonValido>(std::move(msg));
    case WTipoErrore::GiaChiuso: return std::make_shared<WGiaChiuso>(std::move(msg));
    case WTipoErrore::Rete: return std::make_shared<WErroreRete>(std::move(msg));
    default: return std::make_shared<WErroreIO>(std::move(msg));
  }
}

namespace {
template <class T>
[[noreturn]] void LanciaCome(std::string msg) {
  throw T(std::move(msg));
}
}  // namespace

void LanciaErrno(int err, std::string_view contesto) {
  std::string msg = contesto.empty() ? TestoErrno(err) : std::string(contesto) + ": " + TestoErrno(err);
  switch (TipoDaErrno(err)) {
    case WTipoErrore::NonTrovato: LanciaCome<WNonTrovato>(std::move(msg));
    case WTipoErrore::AccessoNegato: LanciaCome<WAccessoNegato>(std::move(msg));
    case WTipoErrore::TempoScaduto: LanciaCome<WTempoScaduto>(std::move(msg));
    case WTipoErrore::Annullato: LanciaCome<WAnnullato>(std::move(msg));
    case WTipoErrore::Argomento: LanciaCome<WArgomentoNonValido>(std::move(msg));
    case WTipoErrore::GiaChiuso: LanciaCome<WGiaChiuso>(std::move(msg));
    case WTipoErrore::Rete: LanciaCome<WErroreRete>(std::move(msg));
    default: LanciaCome<WErroreIO>(std::move(msg));
  }
}

std::shared_ptr<const WErrore> WErrore::Da(std::exception_ptr e) noexcept {
  if (!e) return nullptr;
  try {
    try {
      std::rethrow_exception(e);
    } catch (const WErrore& w) {
      return w.Copia();
    } catch (const std::filesystem::filesystem_error& f) {
      std::string ctx = f.path1().empty() ? std::string() : f.path1().string();
      return ErroreDaErrno(f.code().value(), ctx);
    } catch (const std::system_error& s) {
      if (s.code().category() == std::generic_category() || s.code().category() == std::system_category())
        return ErroreDaErrno(s.code().value(), "");
      return std::make_shared<WErrore>(s.what());
    } catch (const std::bad_alloc&) {
      return std::make_shared<WErrore>("memoria esaurita");
    } catch (const std::invalid_argument& a) {
      return std::make_shared<WArgomentoNonValido>(a.what());
    } catch (const std::out_of_range& r) {
      return std::make_shared<WFuoriIntervallo>(r.what());
    } catch (const std::exception& x) {
      return std::make_shared<WErrore>(x.what());
    } catch (...) {
      return std::make_shared<WErrore>("errore sconosciuto");
    }
  } catch (...) {
    return nullptr;
  }
}
