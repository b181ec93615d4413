// The assistant server's speed.
//   bench_assistant_mcp [messages=100000] [calls=1000]
// Builds an archive of `messages` messages in a temporary folder and serves its channel as the
// application does, then measures:
//   1. `calls` "velastro_search" calls straight on the channel (a local-socket client);
//   2. the same calls through the "--mcp" bridge (the velastro program next to this build,
//      started with pipes for its standard input and output): the difference is the bridge's cost;
//   3. with MCP_SDK_DIR naming a folder where @modelcontextprotocol/sdk is installed and node on
//      the PATH: 1,000 "ping" round trips from the SDK's client to the bridge (answered by the
//      bridge itself, and, once a tool call has connected it, by the application through the
//      bridge), side by side with a minimal server made with the same SDK.
// Each figure is printed as p50 and p99 in microseconds.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/mcp/IVelMcpPosta.h"
#include "assistant/mcp/VelMcpPonte.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WCanaleLocale.h"
#include "foundation/base/WJsonTool.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;

namespace mcpbench_detail {

const char* const kParole[] = {"fattura", "riunione", "progetto", "consegna", "preventivo", "ordine",
                               "verbale", "bilancio", "scadenza", "contratto", "offerta", "ferie"};

// Builds the same text for the same i, so runs are comparable. For i = 100 the sender is mario3
// (100 % 97), the subject "preventivo 100" (word 100 % 12 = 4) and the day 17 (1 + 100 % 28).
std::string Messaggio(int i) {
  std::string m = "From: mario <mario" + std::to_string(i % 97) + "@ditta.it>\r\nTo: io@esempio.it\r\nSubject: " +
                  kParole[i % 12] + " " + std::to_string(i) + "\r\nDate: " + std::to_string(1 + i % 28) +
                  " Mar 2024 10:00:00 +0100\r\nMessage-ID: <m" + std::to_string(i) + "@esempio.it>\r\n\r\n";
  // Six consecutive words out of twelve go into each body, so any one of the words matches about
  // half of the archive. For i = 100 the codes run from 700 to 705.
  for (int r = 0; r < 6; ++r)
    m += std::string("parole varie ") + kParole[(i + r) % 12] + " codice" + std::to_string((i * 7 + r) % 5000) + "\r\n";
  return m;
}

// The query cycles through the twelve words, so call 1 asks for "riunione" and call 13 asks for it
// again. The words are plain letters and go into the JSON without escaping.
std::string Chiamata(int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"velastro_search","arguments":{"query":")" + kParole[i % 12] +
         R"(","limit":30}}})";
}

struct Quantili {
  double p50 = 0, p99 = 0;
};
// Takes the samples by value because it sorts them. The quantiles are single samples, not
// interpolated: with 1,000 values p50 is v[500] and p99 is v[990]. No samples give zeros.
Quantili Di(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}
double Us(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A child process with pipes on its standard input and output.
struct Figlio {
  pid_t pid = -1;
  std::shared_ptr<WScrittoreRigheLocali> ingresso;
  std::shared_ptr<WLettoreRigheLocali> uscita;
  Figlio(const std::vector<std::string>& argv) {
    // in carries data from parent to child, out from child to parent; index 0 is the reading end
    // of each.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of the writing end of its own input, or it would never see
      // end of file there.
      close(in[1]);
      close(out[0]);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      // Reached only when execvp fails. _exit skips the exit handlers and the flushing of stdio
      // buffers copied from the parent.
      _exit(127);
    }
    close(in[0]);
    // While the parent kept this writing end open, reading from a child that has died would block
    // instead of ending.
    close(out[1]);
    ingresso = std::make_shared<WScrittoreRigheLocali>(std::make_shared<WDescrittore>(in[1], true));
    uscita = std::make_shared<WLettoreRigheLocali>(std::make_shared<WDescrittore>(out[0], true));
  }
  ~Figlio() {
    // The writer has to go before the wait: the child runs until its input ends, and waitpid
    // blocks until the child has exited.
    ingresso.reset();
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

// Runs the command through the shell and returns its standard output; the quotes keep spaces in a
// path together. Standard error is not captured, the exit status is dropped, and a failed popen
// gives an empty string.
std::string Esegui(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

}  // namespace mcpbench_detail

int main(int argc, char** argv) {
  namespace d = mcpbench_detail;
  // Writing to a child or socket whose other end has closed then fails with an error instead of
  // killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  const int messaggi = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int chiamate = argc > 2 ? std::atoi(argv[2]) : 1000;
  const fs::path radice = fs::temp_directory_path() / ("bench-mcp-" + std::to_string(getpid()));
  const fs::path archivio = radice / "posta";
  fs::create_directories(radice / "config");
  // Set before the settings object is made and before any child starts, since children inherit the
  // environment.
  setenv("VELASTRO_PROFILO", radice.c_str(), 1);
  VelSettings impostazioni;
  impostazioni.ImpostaCartellaArchivio(archivio.string());
  impostazioni.ImpostaAssistentiAi(true);
  impostazioni.Salva((radice / "config" / "settings.json").string());

  velbench::SegretiMemoria segreti;
  // Held by pointer so that the engine can be destroyed before its folder is removed at the end.
  auto posta = std::make_unique<VelPosta>(radice / "config" / "accounts.json", archivio, segreti);
  auto t0 = std::chrono::steady_clock::now();
  // Saves in lots of 1,000, the last one shorter: 2,500 messages make lots of 1,000, 1,000 and
  // 500. lotto is filled only after byte has stopped growing, so its strings no longer move while
  // the lot is built and saved.
  for (int inizio = 0; inizio < messaggi; inizio += 1000) {
    std::vector<std::string> byte;
    for (int i = inizio; i < std::min(messaggi, inizio + 1000); ++i) byte.push_back(d::Messaggio(i));
    std::vector<WMailDaSalvare> lotto;
    for (const auto& b : byte) lotto.push_back(WMailDaSalvare{b, 0, WMailFlags::Letto, {}});
    (void)posta->Archivio().SalvaLotto("io@esempio.it", {"INBOX"}, lotto, false);
  }
  std::printf("archivio: %d messaggi in %.1f s\n", messaggi,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  VelWorker worker(2);
  VelMcpPonte::Applicazione app;
  // One adapter built on *posta serves every connection, so the channel must be closed before the
  // engine is destroyed.
  app.Posta = [p = std::make_shared<VelMcpPostaReale>(*posta)] { return std::shared_ptr<IVelMcpPosta>(p); };
  app.Worker = &worker;
  app.AssistentiAi = [] { return true; };
  app.AssistentiAiInvio = [] { return false; };
  VelMcpPonte::Avvia(archivio, app);

  // 1. Straight on the channel.
  std::vector<double> diretti;
  {
    // The channel name is derived from the archive folder, so this must be the folder given to
    // Avvia.
    auto c = WCanaleLocale::Connetti(WCanaleLocale::NomeCanale("Velastro", archivio), 5000);
    if (!c) return std::printf("canale non raggiungibile\n"), 1;
    c->Scrittore().ScriviRiga(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    (void)c->Lettore().LeggiRiga();
    // Only one call is in flight at a time, so each sample is a full round trip. The ids start at
    // 1 because initialize used 0.
    for (int i = 1; i <= chiamate; ++i) {
      const auto a = std::chrono::steady_clock::now();
      c->Scrittore().ScriviRiga(d::Chiamata(i));
      (void)c->Lettore().LeggiRiga();
      diretti.push_back(d::Us(std::chrono::steady_clock::now() - a));
    }
  }
  const auto qd = d::Di(diretti);
  std::printf("velastro_search sul canale:      p50 %8.0f us  p99 %8.0f us\n", qd.p50, qd.p99);

  // 2. Through the bridge.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator and returns -1 on failure, which leaves an empty string here.
  self[n > 0 ? n : 0] = '\0';
  fs::path programma = fs::path(self).parent_path();
  // Climbs from the executable's folder to the nearest ancestor holding app/velastro. The root is
  // its own parent, so without the last test a failed search would never end.
  while (!programma.empty() && !fs::exists(programma / "app" / "velastro") && programma != programma.root_path())
    programma = programma.parent_path();
  programma /= "app/velastro";
  if (fs::exists(programma)) {
    std::vector<double> ponte;
    d::Figlio f({programma.string(), "--mcp"});
    f.ingresso->ScriviRiga(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    (void)f.uscita->LeggiRiga();
    // Sends the same queries as the direct run, so the two medians can be compared. With 1,000
    // calls, 999 samples are kept.
    for (int i = 1; i <= chiamate; ++i) {
      const auto a = std::chrono::steady_clock::now();
      f.ingresso->ScriviRiga(d::Chiamata(i));
      (void)f.uscita->LeggiRiga();
      if (i > 1) ponte.push_back(d::Us(std::chrono::steady_clock::now() - a));  // the first one connects
    }
    const auto qp = d::Di(ponte);
    // The cost is the difference of the two medians, not the median of differences: 300 us against
    // 250 us prints 50 us and x1.20.
    std::printf("velastro_search dal ponte:       p50 %8.0f us  p99 %8.0f us  (costo del ponte p50 %.0f us, x%.2f)\n",
                qp.p50, qp.p99, qp.p50 - qd.p50, qp.p50 / qd.p50);
  } else {
    std::printf("ponte: %s non trovato\n", programma.c_str());
  }

  // 3. SDK ping round trips.
  const char* sdk = std::getenv("MCP_SDK_DIR");
  const fs::path sorgenti = fs::path(__FILE__).parent_path();
  if (sdk && *sdk && fs::exists(programma)) {
    const std::string cliente = (sorgenti.parent_path().parent_path().parent_path() / "tests/assistant/mcp/cliente_sdk.mjs").string();
    // Runs the SDK client once, passing its parameters through the environment, and returns the
    // p50, or 0 when the output holds no figures.
    auto misura = [&](const char* nome, const std::string& exe, const std::string& argomenti, const char* prima) {
      setenv("VELASTRO_EXE", exe.c_str(), 1);
      setenv("MCP_ARGOMENTI", argomenti.c_str(), 1);
      setenv("MCP_PING_VOLTE", "1000", 1);
      if (prima) setenv("MCP_PRIMA", prima, 1);
      else unsetenv("MCP_PRIMA");
      const std::string out = d::Esegui({"node", cliente});
      WJsonTool t;
      std::unique_ptr<WJsonTool::Jnode> r;
      // Takes the last line that starts with a brace, skipping whatever was printed before it. If
      // the output itself starts with the brace there is no newline to find, and the whole of it
      // is parsed.
      const size_t inizio = out.rfind("\n{");
      r = t.Parse(inizio == std::string::npos ? out : out.substr(inizio + 1));
      const auto* p50 = r ? r->Membro("p50us") : nullptr;
      const auto* p99 = r ? r->Membro("p99us") : nullptr;
      if (!p50 || !p99) return std::printf("%s: nessuna misura (%s)\n", nome, out.c_str()), 0.0;
      std::printf("%s p50 %8.0f us  p99 %8.0f us\n", nome, p50->number, p99->number);
      return p50->number;
    };
    const double minimo = misura("ping SDK -> server minimo SDK:   ", "node", (sorgenti / "server_minimo.mjs").string(), nullptr);
    const double locale = misura("ping SDK -> ponte (da solo):     ", programma.string(), "--mcp", nullptr);
    const double collegato = misura("ping SDK -> ponte -> Velastro:  ", programma.string(), "--mcp",
                                    R"({"name":"velastro_folders"})");
    // A failed reference run returns 0 and cannot be divided by.
    if (minimo > 0)
      std::printf("rapporto p50 rispetto al server minimo: ponte da solo x%.2f, collegato x%.2f\n", locale / minimo,
                  collegato / minimo);
  } else {
    std::printf("ping SDK: MCP_SDK_DIR non impostata\n");
  }
  // The order matters: the channel stops serving first, then the engine closes, and only then are
  // its files deleted.
  VelMcpPonte::Ferma();
  posta.reset();
  fs::remove_all(radice);
  return 0;
}
