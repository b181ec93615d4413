/*
 * Turns errno values and caught C++ exceptions into typed WErrore objects and builds the text they
 * carry. An errno is read twice: TipoDaErrno chooses the class and TestoErrno the words, and
 * ErroreDaErrno and LanciaErrno join the two behind a context, which ContestoFile can build for
 * file operations. WErrore::Da works the other way, from an exception already in flight, and sends
 * system errors through the same ErroreDaErrno. The translated texts are looked up through one
 * process-wide function pointer, the only state shared between calls.
 */
#include "foundation/base/WErrore.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <new>
#include <system_error>

#include "foundation/base/WContestoFile.h"

// The message and the inner error are taken by value and moved in, so a caller that passes
// temporaries pays for no copy. The gathered errors, stack and source start empty and are filled
// later through their setters.
WErrore::WErrore(std::string messaggio, WTipoErrore tipo, std::shared_ptr<const WErrore> interno)
    : messaggio_(std::move(messaggio)), tipo_(tipo), interno_(std::move(interno)) {}

// The switch has no default, so a compiler that warns on unhandled enumerators can point at a kind
// added without a name. The results are string literals and stay valid for the whole run.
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
  // Reached only for a value that is none of the enumerators, such as an integer cast to the enum.
  return "WErrore";
}

// ErroreDaErrno and LanciaErrno both switch on this result, so a kind newly returned here needs a
// case in each of them; without one the errno would still come out as WErroreIO.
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
    // EBADF is what a call on an already closed descriptor gives, hence the kind for a disposed
    // object.
    case EBADF:
      return WTipoErrore::GiaChiuso;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    // A broken pipe counts as a network failure even when the pipe is a local one, since the errno
    // does not tell them apart.
    case EPIPE:
    case ENOTCONN:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return WTipoErrore::Rete;
    // Takes in whatever has no case above: disk failures such as EIO and ENOSPC, but also EEXIST,
    // EINTR, EAGAIN and even 0.
    default:
      return WTipoErrore::IO;
  }
}

namespace werrore_testi {

// Atomic because one thread may set the language while others are building error texts. Null means
// the built-in Italian.
std::atomic<WTraduciErrno> gTraduci{nullptr};

// The system error text of `chiave` in the interface's language, else its Italian text.
std::string T(std::string_view chiave, std::string_view italiano) {
  // Loaded once into a local, so that the null test and the call see the same pointer even if
  // ImpostaTraduzioneErrno changes it in between. The acquire pairs with the release there: what
  // the setting thread wrote beforehand is visible to the function called here.
  const WTraduciErrno t = gTraduci.load(std::memory_order_acquire);
  return t ? t(chiave, italiano) : std::string(italiano);
}

// Whether `testo` (UTF-8) holds a letter of a right-to-left script (Hebrew, Arabic, Syriac, Thaana,
// N'Ko and their presentation forms).
bool DestraSinistra(std::string_view testo) {
  // Decodes just enough UTF-8 to compare code points with the ranges below, and stops at the first
  // hit.
  for (size_t i = 0; i < testo.size(); ++i) {
    const auto c = static_cast<unsigned char>(testo[i]);
    // ASCII and continuation bytes start no code point of interest.
    if (c < 0xC0) continue;
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0xE0) {
      cp = c & 0x1F;
      n = 1;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 2;
    } else {
      // Four-byte sequences start at U+10000, above the ranges tested. Their continuation bytes
      // are then passed over one by one by the check for bytes under 0xC0.
      continue;
    }
    // A sequence cut off by the end of the text ends the scan, so the loop below never reads past
    // it.
    if (i + n >= testo.size()) break;
    // Each continuation byte adds six bits. For the Hebrew alef, bytes D7 90: the lead leaves
    // 0x17, shifted to 0x5C0, and 0x10 makes 0x5D0, which lies in the first range.
    for (size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(testo[i + k]) & 0x3F);
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF)) return true;
    i += n;
  }
  return false;
}

}  // namespace werrore_testi

// Works in two steps: the switch picks a whole sentence with placeholders, so that a translation
// may place the names where its grammar wants them, and the loop then fills {0} with nome and {1}
// with altro. Spostamento with "a.txt" and "b.txt" gives "spostamento di a.txt in b.txt".
std::string ContestoFile(WPassoFile passo, std::string_view nome, std::string_view altro) {
  // Stays empty for a value outside the enumerators, and the result is then an empty string.
  std::string modello;
  switch (passo) {
    case WPassoFile::Apertura:
      modello = werrore_testi::T("FileApertura", "apertura di {0}");
      break;
    case WPassoFile::Lettura:
      modello = werrore_testi::T("FileLettura", "lettura di {0}");
      break;
    case WPassoFile::LetturaStato:
      modello = werrore_testi::T("FileLetturaStato", "lettura dello stato di {0}");
      break;
    case WPassoFile::Scrittura:
      modello = werrore_testi::T("FileScrittura", "scrittura di {0}");
      break;
    case WPassoFile::Creazione:
      modello = werrore_testi::T("FileCreazione", "creazione di {0}");
      break;
    case WPassoFile::CreazioneCartella:
      modello = werrore_testi::T("FileCreazioneCartella", "creazione della cartella {0}");
      break;
    case WPassoFile::Chiusura:
      modello = werrore_testi::T("FileChiusura", "chiusura di {0}");
      break;
    case WPassoFile::Sincronizzazione:
      modello = werrore_testi::T("FileSincronizzazione", "sincronizzazione di {0}");
      break;
    case WPassoFile::SincronizzaMessaggi:
      modello = werrore_testi::T("FileSincronizzaMessaggi", "sincronizzazione dei messaggi in {0}");
      break;
    // The only step whose Italian text uses {1}; for the others altro has no effect unless a
    // translation mentions it.
    case WPassoFile::Spostamento:
      modello = werrore_testi::T("FileSpostamento", "spostamento di {0} in {1}");
      break;
    case WPassoFile::Sostituzione:
      modello = werrore_testi::T("FileSostituzione", "sostituzione di {0}");
      break;
    case WPassoFile::Eliminazione:
      modello = werrore_testi::T("FileEliminazione", "eliminazione di {0}");
      break;
    case WPassoFile::Elenco:
      modello = werrore_testi::T("FileElenco", "elenco di {0}");
      break;
    case WPassoFile::Taglio:
      modello = werrore_testi::T("FileTaglio", "taglio di {0}");
      break;
    case WPassoFile::Copia:
      modello = werrore_testi::T("FileCopia", "copia di {0}");
      break;
    case WPassoFile::Posizionamento:
      modello = werrore_testi::T("FilePosizionamento", "posizionamento in {0}");
      break;
    case WPassoFile::FineInattesa:
      modello = werrore_testi::T("FileFineInattesa", "fine inattesa di {0}");
      break;
    case WPassoFile::FileCorto:
      modello = werrore_testi::T("FileCorto", "file più corto del previsto: {0}");
      break;
    case WPassoFile::NonApribile:
      modello = werrore_testi::T("FileNonApribile", "impossibile aprire {0}");
      break;
    case WPassoFile::NonLeggibile:
      modello = werrore_testi::T("FileNonLeggibile", "impossibile leggere {0}");
      break;
    case WPassoFile::NonRegolare:
      modello = werrore_testi::T("FileNonRegolare", "impossibile leggere {0}: non è un file regolare");
      break;
    case WPassoFile::NonScrivibile:
      modello = werrore_testi::T("FileNonScrivibile", "impossibile scrivere {0}");
      break;
    case WPassoFile::NonCreabile:
      modello = werrore_testi::T("FileNonCreabile", "impossibile creare {0}");
      break;
    case WPassoFile::CartellaNonCreabile:
      modello = werrore_testi::T("FileCartellaNonCreabile", "impossibile creare la cartella {0}");
      break;
    case WPassoFile::NonSincronizzabile:
      modello = werrore_testi::T("FileNonSincronizzabile", "impossibile sincronizzare {0}");
      break;
    case WPassoFile::CartellaNonSincronizzabile:
      modello = werrore_testi::T("FileCartellaNonSincronizzabile", "impossibile sincronizzare la cartella {0}");
      break;
    case WPassoFile::NonSostituibile:
      modello = werrore_testi::T("FileNonSostituibile", "impossibile sostituire {0}");
      break;
    case WPassoFile::PermessiNonImpostati:
      modello = werrore_testi::T("FilePermessiNonImpostati", "impossibile impostare i permessi di {0}");
      break;
    case WPassoFile::NonToglibile:
      modello = werrore_testi::T("FileNonToglibile", "impossibile togliere {0}");
      break;
    case WPassoFile::PercorsoNonValido:
      modello = werrore_testi::T("FilePercorsoNonValido", "percorso non valido {0}");
      break;
  }
  // In a right-to-left text a path keeps its own order (its leading "/" stays in front of it) only
  // between U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE; other texts get no marks.
  const bool isola = werrore_testi::DestraSinistra(modello);
  // One pass over the template, so that a name holding "{1}" is never filled in itself.
  std::string out;
  // The 12 extra bytes are room for two pairs of direction marks of three bytes each. This only
  // saves reallocations; a template that repeats a placeholder still fits, as the string grows.
  out.reserve(modello.size() + nome.size() + altro.size() + 12);
  for (size_t i = 0; i < modello.size(); ++i) {
    // The length test comes first, so a "{" in the last two places is copied as plain text instead
    // of being read past the end. Other forms such as "{2}" are copied unchanged too.
    if (modello[i] == '{' && i + 2 < modello.size() && modello[i + 2] == '}' &&
        (modello[i + 1] == '0' || modello[i + 1] == '1')) {
      if (isola) out += "\xE2\x81\xA8";
      out += modello[i + 1] == '0' ? nome : altro;
      if (isola) out += "\xE2\x81\xA9";
      // Together with the loop's own increment this passes the three characters of the
      // placeholder.
      i += 2;
    } else {
      // Copying byte by byte keeps multi-byte characters whole, because "{" is ASCII and cannot
      // occur inside a UTF-8 sequence.
      out += modello[i];
    }
  }
  return out;
}

// Takes effect for texts built from now on; errors that already exist keep their message. Null
// goes back to Italian. The function must stay callable, from whichever thread builds an error,
// for as long as it is set.
void ImpostaTraduzioneErrno(WTraduciErrno traduci) noexcept {
  werrore_testi::gTraduci.store(traduci, std::memory_order_release);
}

// Pairs each known errno with a translation key and its Italian text. The key is what the
// translation function receives first, so renaming one here cuts it off from its translations.
std::string TestoErrno(int err) {
  switch (err) {
    case 0: return werrore_testi::T("ErrnoNessuno", "nessun errore");
    case ENOENT: return werrore_testi::T("ErrnoENOENT", "file o cartella inesistente");
    case ENOTDIR: return werrore_testi::T("ErrnoENOTDIR", "un elemento del percorso non e' una cartella");
    case EISDIR: return werrore_testi::T("ErrnoEISDIR", "e' una cartella");
    case EACCES: return werrore_testi::T("ErrnoEACCES", "accesso negato");
    case EPERM: return werrore_testi::T("ErrnoEPERM", "operazione non permessa");
    case EROFS: return werrore_testi::T("ErrnoEROFS", "file system in sola lettura");
    case EEXIST: return werrore_testi::T("ErrnoEEXIST", "il file esiste gia'");
    case ENOTEMPTY: return werrore_testi::T("ErrnoENOTEMPTY", "la cartella non e' vuota");
    case ENOSPC: return werrore_testi::T("ErrnoENOSPC", "spazio esaurito sul dispositivo");
    case EDQUOT: return werrore_testi::T("ErrnoEDQUOT", "quota disco superata");
    case EIO: return werrore_testi::T("ErrnoEIO", "errore di input/output");
    // The per-process and the system-wide limit on open files share one text and one key.
    case EMFILE:
    case ENFILE: return werrore_testi::T("ErrnoENFILE", "troppi file aperti");
    case ENAMETOOLONG: return werrore_testi::T("ErrnoENAMETOOLONG", "nome di file troppo lungo");
    case EXDEV: return werrore_testi::T("ErrnoEXDEV", "collegamento tra file system diversi non permesso");
    case EBUSY: return werrore_testi::T("ErrnoEBUSY", "risorsa occupata");
    // On Linux EWOULDBLOCK has the same value, so it is covered here, and a case of its own would
    // not compile.
    case EAGAIN: return werrore_testi::T("ErrnoEAGAIN", "risorsa temporaneamente non disponibile");
    case EINTR: return werrore_testi::T("ErrnoEINTR", "chiamata di sistema interrotta");
    case EINVAL: return werrore_testi::T("ErrnoEINVAL", "argomento non valido");
    case EBADF: return werrore_testi::T("ErrnoEBADF", "descrittore di file non valido");
    case ENOMEM: return werrore_testi::T("ErrnoENOMEM", "memoria esaurita");
    case EFBIG: return werrore_testi::T("ErrnoEFBIG", "file troppo grande");
    case ELOOP: return werrore_testi::T("ErrnoELOOP", "troppi collegamenti simbolici");
    case ETIMEDOUT: return werrore_testi::T("ErrnoETIMEDOUT", "tempo scaduto");
    case ECANCELED: return werrore_testi::T("ErrnoECANCELED", "operazione annullata");
    case ECONNREFUSED: return werrore_testi::T("ErrnoECONNREFUSED", "connessione rifiutata");
    case ECONNRESET: return werrore_testi::T("ErrnoECONNRESET", "connessione chiusa dal server");
    case ECONNABORTED: return werrore_testi::T("ErrnoECONNABORTED", "connessione interrotta");
    case EHOSTUNREACH: return werrore_testi::T("ErrnoEHOSTUNREACH", "host non raggiungibile");
    case ENETUNREACH: return werrore_testi::T("ErrnoENETUNREACH", "rete non raggiungibile");
    case ENETDOWN: return werrore_testi::T("ErrnoENETDOWN", "rete non attiva");
    case EPIPE: return werrore_testi::T("ErrnoEPIPE", "connessione interrotta (pipe chiusa)");
    case ENOTCONN: return werrore_testi::T("ErrnoENOTCONN", "non connesso");
    case EADDRINUSE: return werrore_testi::T("ErrnoEADDRINUSE", "indirizzo gia' in uso");
    case EADDRNOTAVAIL: return werrore_testi::T("ErrnoEADDRNOTAVAIL", "indirizzo non disponibile");
    // Does not pass through T: an errno without a case reads the same in every language, for
    // example "errore di sistema 200".
    default: return "errore di sistema " + std::to_string(err);
  }
}

// ENOENT with the context "apertura di a.log" gives a WNonTrovato saying "apertura di a.log: file
// o cartella inesistente". Each case builds the concrete class, so that the result's Copia() and
// dynamic type match its kind.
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
// Throws the concrete class itself, so that handlers for a single kind match. Throwing through a
// reference to the base would slice the object down to a plain WErrore.
template <class T>
[[noreturn]] void LanciaCome(std::string msg) {
  throw T(std::move(msg));
}
}  // namespace

// Keeps the same list of kinds as ErroreDaErrno; the two must change together, or one errno would
// be thrown as one class and returned as another.
void LanciaErrno(int err, std::string_view contesto) {
  std::string msg = contesto.empty() ? TestoErrno(err) : std::string(contesto) + ": " + TestoErrno(err);
  switch (TipoDaErrno(err)) {
    // The cases need no break: LanciaCome never returns, so control cannot run on into the next
    // one with a message already moved from.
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

// Rethrows the pointer to find out its type, then builds the matching WErrore. Callers must be
// ready for null, which comes back for a null pointer and also when the conversion itself fails.
std::shared_ptr<const WErrore> WErrore::Da(std::exception_ptr e) noexcept {
  // std::rethrow_exception requires a non-null pointer.
  if (!e) return nullptr;
  try {
    // Two levels are needed because handlers do not catch what a sibling handler throws: an
    // allocation failing inside one of them reaches the outer catch instead of leaving a noexcept
    // function.
    try {
      std::rethrow_exception(e);
    } catch (const WErrore& w) {
      // The virtual copy keeps the derived class and its extra fields; constructing a WErrore from
      // w would lose them.
      return w.Copia();
    } catch (const std::filesystem::filesystem_error& f) {
      // This handler must precede the one for std::system_error, its base class, or the path would
      // never be used as the context.
      std::string ctx = f.path1().empty() ? std::string() : f.path1().string();
      return ErroreDaErrno(f.code().value(), ctx);
    } catch (const std::system_error& s) {
      // Only these two categories carry errno values. A stream failure, for instance, has a
      // category of its own, and its code 1 would otherwise be taken for EPERM.
      if (s.code().category() == std::generic_category() || s.code().category() == std::system_category())
        return ErroreDaErrno(s.code().value(), "");
      return std::make_shared<WErrore>(s.what());
    } catch (const std::bad_alloc&) {
      return std::make_shared<WErrore>("memoria esaurita");
    } catch (const std::invalid_argument& a) {
      // This handler and the next stand before std::exception, their common base, to keep their
      // kinds. std::stoi lands here for text without digits, and in the next one for a number too
      // large.
      return std::make_shared<WArgomentoNonValido>(a.what());
    } catch (const std::out_of_range& r) {
      return std::make_shared<WFuoriIntervallo>(r.what());
    } catch (const std::exception& x) {
      return std::make_shared<WErrore>(x.what());
    } catch (...) {
      // For thrown values that do not derive from std::exception, such as an int.
      return std::make_shared<WErrore>("errore sconosciuto");
    }
  } catch (...) {
    return nullptr;
  }
}
