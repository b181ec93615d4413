/*
 * Checks for a newer program version, prepares it on disk and starts its installation. A check
 * reads the update list, compares versions and, if a package fits this platform and the program
 * folder can be replaced, downloads and unpacks it under the cache folder. The prepared update is
 * kept in pronto_, guarded by m_; until a check has filled it, AvviaInstallazione returns false.
 * Expected failures become a result value or false, while other exceptions are rethrown to the
 * caller.
 */
#include "net/aggiornamenti/VelAggiornamenti.h"

#include <unistd.h>

#include <filesystem>

#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "net/aggiornamenti/VelInstallatore.h"
#include "net/aggiornamenti/WAggiornamento.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace fs = std::filesystem;

namespace velaggiornamenti {

// The user's words for a list that could not be read because no server answered, or a server's
// certificate was refused; any other failure keeps its own text.
std::string TestoDelGuasto(const WErrore& e, const std::string& indirizzo) {
  // Tested before the HTTP cases, so a timeout gets this text whatever class carries it.
  if (e.Tipo() == WTipoErrore::TempoScaduto) return WTranslate::T("ServerNonRisponde", "Il server non risponde.");
  const auto* http = dynamic_cast<const WHttpException*>(&e);
  if (http && http->CertificatoRifiutato())
    return WTranslate::T("ConnessioneSicuraNonRiuscita",
                         "Connessione sicura non riuscita: certificato del server non valido.");
  if (http && http->SenzaRisposta()) {
    // Only the host is shown to the user; an address that yields no origin is shown whole.
    const auto origine = WUrl::OrigineDi(indirizzo);
    return Testi::F(Testi::FeedIrraggiungibile(), origine ? origine->Host : indirizzo);
  }
  return e.Messaggio();
}

// The package's file name: the last segment of the address's path. A name that could leave the
// version folder ("", ".", "..") becomes a fixed one.
std::string NomeFile(std::string_view url) {
  // The query and fragment go first, so a slash inside them is not taken for a path separator:
  // "/v/app.tar.gz?x=a/b" gives "app.tar.gz".
  url = url.substr(0, url.find_first_of("?#"));
  std::string nome(url.substr(url.rfind('/') + 1));
  if (nome.empty() || nome == "." || nome == "..") return "pacchetto.tar.gz";
  return nome;
}

// Error types that ControllaAsync reports as an Errore result; a type not listed here is rethrown,
// unless the error is a WAggiornamentoException.
bool ErroreDelControllo(WTipoErrore t) {
  switch (t) {
    case WTipoErrore::Http:
    case WTipoErrore::Rete:
    case WTipoErrore::Annullato:
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::IO:
    case WTipoErrore::NonTrovato:
    case WTipoErrore::AccessoNegato:
    case WTipoErrore::DatiNonValidi:
      return true;
    default:
      return false;
  }
}

}  // namespace velaggiornamenti

std::string VelControlloAggiornamenti::ToString() const {
  // Indexed by the numeric value of Esito, so the order must match the enum and a new outcome
  // needs an entry here.
  static const char* const kNomi[] = {"Aggiornato", "Pronto", "SoloAvviso", "Errore"};
  return "VelControlloAggiornamenti { Esito = " + std::string(kNomi[int(Esito)]) + ", Versione = " + Versione +
         ", Note = " + Note + ", Messaggio = " + Messaggio + " }";
}

std::string VelAggiornamentoPronto::ToString() const {
  return "VelAggiornamentoPronto { Versione = " + Versione + ", Note = " + Note + ", Eseguibile = " + Eseguibile +
         ", NuovaCartella = " + NuovaCartella + " }";
}

std::string VelAggiornamenti::IndirizzoPredefinito() {
  // A variable that is set but empty counts as unset and falls back to the address fixed at build
  // time.
  const char* e = getenv("VELASTRO_AGGIORNAMENTI");
  if (e && *e) return e;
  return VELASTRO_AGGIORNAMENTI_URL;
}

std::string VelAggiornamenti::ChiavePredefinita() { return VELASTRO_AGGIORNAMENTI_CHIAVE; }

// Chosen at compile time, so it names the architecture of the build, not of the machine.
// ControllaAsync uses it to look up the package in the list.
std::string VelAggiornamenti::PiattaformaCorrente() {
#if defined(__x86_64__)
  return "linux-x64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__i386__)
  return "linux-x86";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return "linux-sconosciuta";
#endif
}

std::optional<std::string> VelAggiornamenti::CartellaProgrammaCorrente() {
  std::error_code ec;
  // This link points to the running binary, so the result does not depend on the working directory
  // or on how the program was started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  std::string s = exe.parent_path().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

VelAggiornamenti::VelAggiornamenti(std::string cartellaCache, std::string_view versione,
                                   std::optional<std::string> indirizzo, std::optional<std::string> chiave)
    : cache_(std::move(cartellaCache)),
      versione_(WVersione::ProvaOZero(versione)),
      indirizzo_(indirizzo ? std::move(*indirizzo) : IndirizzoPredefinito()),
      chiave_(chiave ? std::move(*chiave) : ChiavePredefinita()),
      piattaforma_(PiattaformaCorrente()),
      cartellaProgramma_(CartellaProgrammaCorrente()) {}

std::optional<VelAggiornamentoPronto> VelAggiornamenti::Pronto() const {
  // The copy is made under the lock, so the caller can go on using it while a check replaces
  // pronto_.
  std::lock_guard g(m_);
  return pronto_;
}

std::string VelAggiornamenti::EseguibileIn(const std::string& cartella) {
  return (fs::path(cartella) / "Velastro").string();
}

bool VelAggiornamenti::Installabile() const {
  return cartellaProgramma_ && !cartellaProgramma_->empty() && WAggiornamento::Sostituibile(*cartellaProgramma_);
}

std::unique_ptr<WHttp> VelAggiornamenti::NuovoHttp() const {
  WHttp::Opzioni o;
  o.UserAgent = "Velastro/" + versione_.ToString();
  return std::make_unique<WHttp>(std::move(o));
}

// Works through the whole check before returning its outcome by value. The cheap answers come
// first, so nothing is downloaded unless it could be installed.
VelControlloAggiornamenti VelAggiornamenti::ControllaAsync(std::string_view lingua, std::stop_token st) {
  using namespace velaggiornamenti;
  try {
    std::unique_ptr<WHttp> http = NuovoHttp();
    WElencoAggiornamenti elenco = WAggiornamento::LeggiElencoAsync(*http, indirizzo_, chiave_, st, TempoLimite);
    std::string versione = elenco.Versione.ToString();
    std::string note = elenco.NotePer(lingua);
    // An equal version also counts as up to date: running 1.4 with 1.4 in the list compares as 0
    // and stops here.
    if (elenco.Versione.CompareTo(versione_) <= 0) return {VelEsitoAggiornamento::Aggiornato, versione, "", ""};
    // A version already prepared by this object is not fetched again, and DiventatoPronto is not
    // raised a second time.
    if (auto p = Pronto(); p && p->Versione == versione) return {VelEsitoAggiornamento::Pronto, versione, note, ""};
    const WPacchettoAggiornamento* pacchetto = elenco.Per(piattaforma_);
    if (!pacchetto || !Installabile()) return {VelEsitoAggiornamento::SoloAvviso, versione, note, ""};

    // The folder bears the version as its name, which is what Pulisci later parses to decide what
    // to delete.
    fs::path cartellaVersione = fs::path(cache_) / versione;
    fs::path file = cartellaVersione / NomeFile(pacchetto->Url);
    std::error_code ec;
    // A package left by an earlier check is reused only if size and hash both match. Size comes
    // first because it is cheap: 600 bytes on disk against 1000 expected means a new download with
    // no hashing.
    bool riusato = fs::is_regular_file(file, ec) && int64_t(fs::file_size(file, ec)) == pacchetto->Byte && !ec &&
                   WAggiornamento::Sha256(file) == pacchetto->Sha256;
    if (!riusato) WAggiornamento::ScaricaAsync(*http, *pacchetto, file, {}, st, TempoLimite);
    fs::path estratto = cartellaVersione / "estratto";
    WAggiornamento::Estrai(file, estratto);
    fs::path nuova = estratto / NomeNelPacchetto();
    std::string eseguibile = EseguibileIn(nuova.string());
    // Checked before pronto_ is set, so a package without the executable is never offered for
    // installation.
    if (!fs::is_regular_file(eseguibile, ec))
      return {VelEsitoAggiornamento::Errore, versione, note, "il pacchetto non contiene " + NomeNelPacchetto()};
    VelAggiornamentoPronto pronto{versione, note, eseguibile, nuova.string()};
    {
      // The lock ends with this block, before the event is raised, so a handler can call Pronto()
      // without finding m_ held.
      std::lock_guard g(m_);
      pronto_ = pronto;
    }
    VelLog::Info("aggiornamento " + versione + " scaricato e verificato: pronto al riavvio");
    DiventatoPronto.Solleva(pronto);
    return {VelEsitoAggiornamento::Pronto, versione, note, ""};
  } catch (...) {
    auto e = WErrore::Da(std::current_exception());
    // Cancellation is among the accepted types, so a stopped check also ends as an Errore result.
    bool nostra = e && (dynamic_cast<const WAggiornamentoException*>(e.get()) || ErroreDelControllo(e->Tipo()));
    if (!nostra) throw;
    VelLog::Info("controllo degli aggiornamenti non riuscito: " + std::string(e->NomeTipo()) + " " + e->Messaggio());
    return {VelEsitoAggiornamento::Errore, "", "", TestoDelGuasto(*e, indirizzo_)};
  }
}

// True means only that the installer was launched, not that it finished; closing the program is
// left to the caller.
bool VelAggiornamenti::AvviaInstallazione() {
  auto p = Pronto();
  if (!p || !cartellaProgramma_) return false;
  try {
    // The new version's own executable does the installing. It receives this process's id, the
    // current program folder and the folder with the new files.
    VelInstallatore::AvviaOLancia(p->Eseguibile, {"--installa", std::to_string(::getpid()), *cartellaProgramma_,
                                                  p->NuovaCartella});
  } catch (...) {
    auto e = WErrore::Da(std::current_exception());
    if (!e || (e->Tipo() != WTipoErrore::IO && e->Tipo() != WTipoErrore::OperazioneNonValida &&
               e->Tipo() != WTipoErrore::NonTrovato && e->Tipo() != WTipoErrore::AccessoNegato))
      throw;
    VelLog::Errore("installazione dell'aggiornamento non avviata", *e);
    return false;
  }
  VelLog::Info("aggiornamento " + p->Versione + ": installazione avviata, Velastro si chiude");
  return true;
}

void VelAggiornamenti::Pulisci() {
  std::error_code ec;
  if (!fs::is_directory(cache_, ec)) return;
  for (const auto& voce : fs::directory_iterator(cache_, ec)) {
    if (!voce.is_directory(ec)) continue;
    auto v = WVersione::Prova(voce.path().filename().string());
    // Folders whose name is not a version are kept, and so are newer ones: when running 1.4, the
    // folders 1.3 and 1.4 go and 1.5 stays.
    if (!v || v->CompareTo(versione_) > 0) continue;
    // A separate error code, never read: a folder that cannot be removed is passed over and the
    // loop goes on.
    std::error_code ec2;
    fs::remove_all(voce.path(), ec2);
  }
}
