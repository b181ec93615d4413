/*
 * Carries JSON-RPC lines between an assistant and the mail application, from both ends of a local
 * channel. In the application, Avvia opens the channel and each connection runs Servi, which takes
 * the stored factory under a shared lock and binds one handler to the connection. In the bridge
 * process, Esegui runs PontePigro, which answers by itself until an allowed call makes Collega
 * open the channel, then copies lines both ways and ends with that copying. By default both ends
 * derive the channel name from the archive folder, so they must agree on that folder to meet.
 */
#include "assistant/mcp/VelMcpCanale.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"

namespace velmcpcanale_detail {

struct StatoCanale {
  std::mutex m;
  std::unique_ptr<WCanaleLocaleServer> server;
  VelMcpCanale::Fabbrica fabbrica;
};

StatoCanale& Stato() {
  static StatoCanale* s = new StatoCanale;  // never destroyed: connection threads may outlive main
  return *s;
}

constexpr std::string_view kNonApertoIstruzioni =
    "Velastro is not open or still loading its mail: ask the user to open Velastro, then reconnect this server.";

constexpr std::string_view kNonAvviato =
    "Velastro is not open and could not be started: ask the user to open Velastro, then try again.";

// Allocates memory, so the forked children of AvviaProcesso must not call it; they report through
// the pipe instead.
void ScriviErrore(std::string_view testo) {
  std::string r(testo);
  r.push_back('\n');
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, r.data(), r.size());
}

}  // namespace velmcpcanale_detail

namespace vmc = velmcpcanale_detail;

// ---- the channel inside the application ----

void VelMcpCanale::Avvia(const std::filesystem::path& archivio, Fabbrica fabbrica) {
  auto& s = vmc::Stato();
  std::lock_guard lk(s.m);
  if (s.server) return;
  s.fabbrica = std::move(fabbrica);
  try {
    // The server may accept a connection as soon as it exists, so the factory is stored first. If
    // this throws, server stays null and a later Avvia can try again.
    s.server = std::make_unique<WCanaleLocaleServer>(
        WCanaleLocale::NomeCanale("Velastro", archivio),
        WCanaleLocaleServer::GestoreFlussi([](std::istream& i, std::ostream& o) { Servi(i, o); }));
    VelLog::Info("MCP: canale aperto per gli assistenti AI");
  } catch (const WErrore& e) {
    VelLog::Errore("MCP: canale non aperto", e);
  } catch (const std::exception& e) {
    VelLog::Errore("MCP: canale non aperto", WErrore(e.what()));
  }
}

void VelMcpCanale::Ferma() {
  std::unique_ptr<WCanaleLocaleServer> server;
  {
    auto& s = vmc::Stato();
    std::lock_guard lk(s.m);
    // The server is taken out under the lock but disposed of after its release, so a connection
    // thread just entering Servi can still take the lock. With the factory cleared, such a
    // connection is served by NonPronto.
    server = std::move(s.server);
    s.fabbrica = nullptr;
  }
  if (server) server->Dispose();
}

bool VelMcpCanale::Aperto() {
  auto& s = vmc::Stato();
  std::lock_guard lk(s.m);
  return s.server != nullptr;
}

void VelMcpCanale::Servi(std::istream& lettore, std::ostream& scrittore) {
  Fabbrica fabbrica;
  {
    auto& s = vmc::Stato();
    std::lock_guard lk(s.m);
    fabbrica = s.fabbrica;
  }
  // The factory runs outside the lock because it calls into application code. The choice holds for
  // the whole connection: one that starts before the mail is ready keeps getting NonPronto's
  // answers until the client reconnects.
  std::unique_ptr<VelMcp> mcp = fabbrica ? fabbrica() : nullptr;
  if (mcp) {
    WJsonRpc rpc(lettore, scrittore,
                 [m = mcp.get()](WJsonRpc& r, const std::string& metodo, const WJsonTool::Jnode* p, WJsonTool& t) {
                   return m->Gestisci(r, metodo, p, t);
                 },
                 kRigaMassima);
    rpc.Servi();
  } else {
    WJsonRpc rpc(lettore, scrittore, &VelMcpCanale::NonPronto, kRigaMassima);
    rpc.Servi();
  }
}

WJsonRpc::Risposta VelMcpCanale::NonPronto(WJsonRpc&, const std::string& metodo, const WJsonTool::Jnode*,
                                           WJsonTool&) {
  WJsonRpc::Risposta r;
  if (metodo == "initialize") {
    // The client's protocol version is not echoed: this connection speaks the default one.
    r.Risultato = VelMcp::RispostaInizio(VelMcp::kVersioneProtocollo, vmc::kNonApertoIstruzioni);
  } else if (metodo == "ping" || metodo.starts_with("notifications/")) {
    r.Risultato = "{}";
  } else if (metodo == "tools/list") {
    r.Risultato = R"({"tools":[]})";
  } else {
    return WJsonRpc::Risposta::Errore(-32603, "Velastro is not open: ask the user to open it.");
  }
  return r;
}

// ---- the "--mcp" process ----

int VelMcpCanale::Esegui() {
  // A client that goes away must end the bridge through a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // Standard output belongs to JSON-RPC: whatever the log would print goes to standard error.
  WLog::ImpostaConsole([](std::string_view riga) { vmc::ScriviErrore(riga); });
  auto lettore = std::make_shared<WLettoreRigheLocali>(std::make_shared<WDescrittore>(STDIN_FILENO, false));
  auto scrittore = std::make_shared<WScrittoreRigheLocali>(std::make_shared<WDescrittore>(STDOUT_FILENO, false));
  try {
    PontePigro ponte(lettore, scrittore, &VelMcpCanale::AvviaVelastro);
    return ponte.Servi();
  } catch (const std::exception& e) {
    vmc::ScriviErrore(std::string("Velastro: ponte MCP interrotto: ") + e.what());
    return 0;
  }
}

bool VelMcpCanale::AvviaVelastro() {
  char percorso[4096];
  const ssize_t n = readlink("/proc/self/exe", percorso, sizeof percorso - 1);
  if (n <= 0) {
    vmc::ScriviErrore("Velastro: avvio non riuscito: percorso del programma sconosciuto");
    return false;
  }
  percorso[n] = '\0';
  return AvviaProcesso(percorso);
}

bool VelMcpCanale::AvviaProcesso(const std::filesystem::path& programma) {
  // Prepared before forking: the children only make async-signal-safe calls.
  std::string percorso = programma.string();
  int tubo[2];
  if (pipe2(tubo, O_CLOEXEC) != 0) {
    vmc::ScriviErrore(std::string("Velastro: avvio non riuscito: ") + TestoErrno(errno));
    return false;
  }
  // Twice forked, so that the application is nobody's child here and leaves no zombie behind; the
  // grandchild reports a failed exec through the pipe (closed on a successful exec).
  const pid_t figlio = fork();
  if (figlio < 0) {
    const int err = errno;
    close(tubo[0]);
    close(tubo[1]);
    vmc::ScriviErrore(std::string("Velastro: avvio non riuscito: ") + TestoErrno(err));
    return false;
  }
  if (figlio == 0) {
    close(tubo[0]);
    // The new session detaches the application from the client's terminal and process group. A
    // failure here writes nothing to the pipe and is found through exit status 126.
    if (setsid() < 0) _exit(126);
    const pid_t nipote = fork();
    if (nipote < 0) {
      const int err = errno;
      [[maybe_unused]] auto w = write(tubo[1], &err, sizeof err);
      _exit(127);
    }
    // The middle process leaves at once, so the waitpid below does not wait for the application
    // itself.
    if (nipote > 0) _exit(0);
    const int nulla = open("/dev/null", O_RDWR);
    if (nulla >= 0) {
      dup2(nulla, STDIN_FILENO);
      dup2(nulla, STDOUT_FILENO);
      // With standard input or output closed, open may itself return 0 or 1, and closing that
      // number would undo the redirection just made.
      if (nulla > STDERR_FILENO) close(nulla);
    }
    char* const argv[] = {percorso.data(), nullptr};
    execv(percorso.c_str(), argv);
    const int err = errno;
    [[maybe_unused]] auto w = write(tubo[1], &err, sizeof err);
    _exit(127);
  }
  // The parent must drop its own write end first, or the read below would never see end of file.
  close(tubo[1]);
  int stato = 0;
  while (waitpid(figlio, &stato, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t letti;
  while ((letti = read(tubo[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(tubo[0]);
  // A whole int means that the second fork or execv failed, and its value is the errno; a
  // successful execv gives end of file, so letti is 0. This test comes before the exit status
  // because a failed second fork shows in both, and the errno says more.
  if (letti == static_cast<ssize_t>(sizeof err)) {
    vmc::ScriviErrore(std::string("Velastro: avvio non riuscito: ") + TestoErrno(err));
    return false;
  }
  if (!WIFEXITED(stato) || WEXITSTATUS(stato) != 0) {
    vmc::ScriviErrore("Velastro: avvio non riuscito: il processo di avvio non è partito");
    return false;
  }
  return true;
}

// ---- the lazy bridge ----

VelMcpCanale::PontePigro::PontePigro(std::shared_ptr<WLettoreRigheLocali> lettore,
                                     std::shared_ptr<WScrittoreRigheLocali> scrittore, std::function<bool()> avviaApp,
                                     Opzioni opzioni)
    : lettore_(std::move(lettore)),
      scrittore_(std::move(scrittore)),
      avviaApp_(std::move(avviaApp)),
      opzioni_(std::move(opzioni)),
      rpc_(nessunIngresso_, nessunaUscita_,
           [this](WJsonRpc& r, const std::string& metodo, const WJsonTool::Jnode* p, WJsonTool& t) {
             return Locale(r, metodo, p, t);
           }) {
  canale_ = opzioni_.Canale;
  if (canale_.empty()) {
    const VelSettings s = VelSettings::Carica(VelPaths::CartellaConfig() + "/settings.json");
    canale_ = WCanaleLocale::NomeCanale("Velastro", VelPaths::CartellaArchivio(s));
  }
}

VelMcpCanale::PontePigro::Permessi VelMcpCanale::PontePigro::LeggiPermessi() const {
  if (opzioni_.LeggiPermessi) return opzioni_.LeggiPermessi();
  const VelSettings s = VelSettings::Carica(VelPaths::CartellaConfig() + "/settings.json");
  return {s.AssistentiAi(), s.AssistentiAi() && s.AssistentiAiInvio()};
}

// An array or broken JSON gives an empty method instead of an error; Servi then passes the line to
// rpc_, which forms the answer. The first-character test spares the parser lines that cannot be an
// object.
std::string VelMcpCanale::PontePigro::Metodo(std::string_view riga) {
  const std::string_view t = WRifila(riga);
  if (t.empty() || t.front() != '{') return {};
  WJsonTool tool;
  std::unique_ptr<WJsonTool::Jnode> radice;
  try {
    radice = tool.Parse(t);
  } catch (...) {
    return {};
  }
  if (!radice) return {};
  return VelMcp::Testo(radice.get(), "method");
}

WJsonRpc::Risposta VelMcpCanale::PontePigro::Locale(WJsonRpc&, const std::string& metodo,
                                                     const WJsonTool::Jnode* params, WJsonTool&) {
  WJsonRpc::Risposta r;
  if (metodo == "initialize") {
    std::string versione = VelMcp::Testo(params, "protocolVersion");
    if (versione.empty()) versione = std::string(VelMcp::kVersioneProtocollo);
    r.Risultato = VelMcp::RispostaInizio(versione);
  } else if (metodo == "ping" || metodo.starts_with("notifications/")) {
    r.Risultato = "{}";
  } else if (metodo == "tools/list") {
    r.Risultato = "{\"tools\":" + VelMcp::ElencoStrumenti(LeggiPermessi().Invio) + "}";
  } else if (metodo == "tools/call") {
    // Servi sends a tools/call here when assistants are switched off or when Collega gave no
    // channel. The settings are read once more to tell which text fits.
    r.Risultato = VelMcp::Contenuto(LeggiPermessi().Attivi ? vmc::kNonAvviato : VelMcp::kTestoSpenti, true);
  } else {
    return WJsonRpc::Risposta::Errore(-32601, "Method not found: " + metodo);
  }
  return r;
}

std::unique_ptr<WCanaleLocale> VelMcpCanale::PontePigro::Collega() {
  auto canale = WCanaleLocale::Connetti(canale_, static_cast<int>(opzioni_.PrimoTentativo.count()));
  if (!canale && !avvioTentato_) {
    // Set before the start is tried, so a failed start is not repeated either; later calls make
    // just the one short connection attempt.
    avvioTentato_ = true;
    if (avviaApp_ && avviaApp_()) {
      ++avvii_;
      const auto inizio = std::chrono::steady_clock::now();
      // The limit is tested between attempts, so with the defaults an attempt begun at 59 s may
      // run on to 61 s. No client line is read meanwhile.
      while (!canale && std::chrono::steady_clock::now() - inizio < opzioni_.AttesaAvvio)
        canale = WCanaleLocale::Connetti(canale_, static_cast<int>(opzioni_.Tentativo.count()));
    }
  }
  if (!canale) return nullptr;
  try {
    // The application sees a new connection and knows nothing of the handshake the bridge answered
    // by itself. Sending the client's own line keeps the name and protocol version it gave.
    canale->Scrittore().ScriviRiga(ultimoInizio_ ? *ultimoInizio_ : std::string(kInizioPredefinito));
    // The application's answer to the replayed handshake is dropped: the client already has one.
    if (!canale->Lettore().LeggiRiga()) {
      canale->Dispose();
      return nullptr;
    }
    // The client's own notification, if it sent one, was consumed by Locale, so the application
    // gets this one in its place.
    canale->Scrittore().ScriviRiga(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  } catch (const WErrore&) {
    canale->Dispose();
    return nullptr;
  }
  return canale;
}

int VelMcpCanale::PontePigro::Servi() {
  bool prima = true;
  for (;;) {
    std::optional<std::string> riga;
    try {
      riga = lettore_->LeggiRiga();
    } catch (const WErrore& e) {
      // A line past the reader's limit leaves the reader unusable: say so and end.
      if (e.Tipo() == WTipoErrore::IO) {
        try {
          scrittore_->ScriviRiga(WJsonRpc::RispostaErrore("null", -32600, "richiesta troppo lunga"));
        } catch (const WErrore&) {
        }
      }
      return 0;
    }
    if (!riga) return 0;
    if (prima && riga->starts_with("\xEF\xBB\xBF")) riga->erase(0, 3);
    prima = false;
    if (WRifila(*riga).empty()) continue;
    const std::string metodo = Metodo(*riga);
    if (metodo == "initialize") ultimoInizio_ = *riga;
    // When assistants are off or no channel comes up, control falls through to rpc_, whose Locale
    // answers with an error text, and the loop goes on; a later call tries to connect again.
    if (metodo == "tools/call" && LeggiPermessi().Attivi) {
      if (auto canale = Collega()) {
        try {
          // This line has already been taken from standard input, so Ponte would not see it; it
          // has to go out before the copying starts.
          canale->Scrittore().ScriviRiga(*riga);
        } catch (const WErrore&) {
          canale->Dispose();
          return 0;
        }
        // From here on the application answers the client, and its VelMcp checks the permissions
        // instead of LeggiPermessi. Control does not return to the loop: when the copying ends, so
        // does Servi.
        canale->Ponte(lettore_, scrittore_, static_cast<int>(opzioni_.AttesaFine.count()));
        canale->Dispose();
        return 0;
      }
    }
    try {
      if (auto risposta = rpc_.Elabora(*riga)) scrittore_->ScriviRiga(*risposta);
    } catch (const WErrore&) {
      return 0;  // the client went away
    }
  }
}
