// The assistant server against a real MCP client: the official SDK from npm (Node.js) starts
// "velastro --mcp" over standard input and output; the bridge reaches the channel that this test
// serves over a small archive (the application's channel, its engine and a confirmation stand-in),
// and a confirmed send reaches a real SMTP server (aiosmtpd). Also: the bridge alone with
// assistants switched off, a closed standard input, standard output carrying only JSON-RPC, and a
// client of another user refused by the channel. Last, the whole road with the real program: the
// bridge starts the application on an X server, the user answers its confirmation windows with the
// keyboard, and only the mail confirmed with "Invia" reaches the SMTP server.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "assistant/mcp/IVelMcpPosta.h"
#include "assistant/mcp/VelMcpCanale.h"
#include "assistant/mcp/VelMcpPonte.h"
#include "engine/core/VelWorker.h"
#include "foundation/app/VelIstanza.h"
#include "foundation/app/VelSegreti.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WCanaleLocale.h"
#include "foundation/base/WJsonBuilder.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WPuntoLocale.h"
#include "mail/archive/WMailTable.h"
#include "tests/assistant/mcp/VelMcpArchivioProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Peer.h"
#include "tests/peers/SchermoX.h"
#include "tests/support/VelTest.h"

namespace velmcpsdk_peer_test {

namespace fs = std::filesystem;

fs::path Build() {
  const char* b = std::getenv("VELASTRO_BUILD_DIR");
  return b ? fs::path(b) : fs::current_path();
}
fs::path Programma() { return Build() / "app" / "velastro"; }

// The SDK, installed once into the build folder with npm; nothing when it cannot be had. The test
// suites of this program run as parallel processes: the install is done under a file lock, so that
// one process installs and the others find it installed.
std::optional<fs::path> Sdk() {
  const fs::path dir = Build() / "npm-mcp";
  const fs::path pacchetto = dir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json";
  // Written once npm has finished: the package's own files appear while it is still unpacking.
  const fs::path finito = dir / ".installato";
  if (fs::exists(finito)) return dir;
  auto npm = velpeer::TrovaProgramma("npm");
  if (!npm) return std::nullopt;
  fs::create_directories(dir);
  const int blocco = ::open((Build() / "npm-mcp.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (blocco < 0) return std::nullopt;
  struct Chiudi {
    int fd;
    ~Chiudi() { ::close(fd); }
  } chiudi{blocco};
  while (::flock(blocco, LOCK_EX) != 0)
    if (errno != EINTR) return std::nullopt;
  if (fs::exists(finito)) return dir;
  std::string uscita;
  const int rc = velpeer::Esegui({npm->native(), "install", "--prefix", dir.native(), "--no-audit", "--no-fund",
                                  "--loglevel=error", "@modelcontextprotocol/sdk@1.32.2"},
                                 &uscita);
  if (rc != 0 || !fs::exists(pacchetto)) {
    std::cerr << "npm install non riuscito: " << uscita << "\n";
    return std::nullopt;
  }
  veltest::ScriviFile(finito, "");
  return dir;
}

// What the client printed: its last line that is a JSON object.
std::unique_ptr<WJsonTool::Jnode> Esito(const std::string& uscita, WJsonTool& t) {
  std::istringstream ss(uscita);
  std::string riga, ultima;
  while (std::getline(ss, riga))
    if (riga.starts_with("{")) ultima = riga;
  return t.Parse(ultima);
}

std::vector<std::string> Testi(const WJsonTool::Jnode* items) {
  std::vector<std::string> out;
  if (items && items->items)
    for (const auto& x : *items->items) out.push_back(x->value);
  return out;
}

void ScriviImpostazioni(const fs::path& profilo, const fs::path& archivio, bool attivi, bool invio,
                        const std::string& lingua = "") {
  VelSettings s;
  if (!lingua.empty()) s.ImpostaLingua(lingua);
  s.ImpostaCartellaArchivio(archivio.string());
  s.ImpostaAssistentiAi(attivi);
  s.ImpostaAssistentiAiInvio(invio);
  fs::create_directories(profilo / "config");
  s.Salva((profilo / "config" / "settings.json").string());
}

struct Chiamata {
  std::string nome;
  std::string argomenti;  // JSON object text
};
std::string Chiamate(const std::vector<Chiamata>& c) {
  std::string out = "[";
  for (const auto& x : c) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    WJsonBuilder::AppendQuoted(out, x.nome);
    out += ",\"arguments\":" + (x.argomenti.empty() ? std::string("{}") : x.argomenti) + "}";
  }
  return out + "]";
}

class SdkMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = velpeer::TrovaProgramma("node");
    VEL_RICHIEDI_PEER(node_.has_value(), "node (Debian nodejs)");
    VEL_RICHIEDI_PEER(fs::exists(Programma()), "the velastro program in the build folder");
    sdk_ = Sdk();
    VEL_RICHIEDI_PEER(sdk_.has_value(), "@modelcontextprotocol/sdk from npm");
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    smtp_ = std::make_unique<velpeer::Aiosmtpd>(std::vector<std::string>{"--auth", "--mail-auth"});
    ASSERT_TRUE(smtp_->Pronto()) << smtp_->Registro();
    archivio_ = std::make_unique<velmcpprova::ArchivioProva>(smtp_->Porta());
    profilo_ = std::make_unique<veltest::VariabileAmbiente>("VELASTRO_PROFILO", profiloDir_.Percorso().string());
    // The application's log, caught to look for secrets.
    WLogImpostazioni imp;
    imp.Abilitato = true;
    imp.Console = true;
    WLog::Imposta(imp);
    WLog::ImpostaConsole([this](std::string_view r) {
      std::lock_guard lk(m_);
      log_.emplace_back(r);
    });
    WLog::Start();
  }
  void TearDown() override {
    VelMcpPonte::Ferma();
    WLog::Quit();
    WLog::ImpostaConsole(nullptr);
    WLog::Imposta(WLogImpostazioni{});
  }

  // Opens the channel of the archive as the application does, with a confirmation stand-in that
  // answers by subject: "Conferma si" yes, "Conferma scade" no after its timer, anything else no.
  void ApriCanale() {
    VelMcpPonte::Applicazione app;
    app.Posta = [p = std::make_shared<VelMcpPostaReale>(*archivio_->posta)] { return std::shared_ptr<IVelMcpPosta>(p); };
    app.Worker = &worker_;
    app.Conferma = [this](const VelBozza& b, const std::string& mittente, const std::string& cliente) {
      {
        std::lock_guard lk(m_);
        chieste_.push_back(b.Oggetto + " | " + mittente + " | " + cliente + " | " + b.A);
      }
      auto p = std::make_shared<std::promise<bool>>();
      auto f = p->get_future();
      if (b.Oggetto == "Conferma scade")
        std::thread([p] { p->set_value(false); }).detach();
      else
        p->set_value(b.Oggetto == "Conferma si");
      return f;
    };
    app.AssistentiAi = [] { return true; };
    app.AssistentiAiInvio = [] { return true; };
    VelMcpPonte::Avvia(archivio_->profilo.Archivio(), std::move(app));
    ASSERT_TRUE(VelMcpCanale::Aperto());
  }

  // Runs the SDK client with the calls; its printed result.
  std::string Cliente(const std::vector<Chiamata>& chiamate) {
    std::string uscita;
    const int rc = velpeer::Esegui({node_->native(), (veltest::Sorgenti() / "tests/assistant/mcp/cliente_sdk.mjs").native()},
                                   &uscita,
                                   {{"VELASTRO_EXE", Programma().native()},
                                    {"MCP_SDK_DIR", sdk_->native()},
                                    {"MCP_CHIAMATE", Chiamate(chiamate)},
                                    {"VELASTRO_PROFILO", profiloDir_.Percorso().native()}});
    EXPECT_EQ(rc, 0) << uscita;
    return uscita;
  }

  std::optional<fs::path> node_, sdk_;
  std::unique_ptr<velpeer::Aiosmtpd> smtp_;
  std::unique_ptr<velmcpprova::ArchivioProva> archivio_;
  veltest::CartellaTemporanea profiloDir_;
  std::unique_ptr<veltest::VariabileAmbiente> profilo_;
  VelWorker worker_{2};
  std::mutex m_;
  std::vector<std::string> log_;
  std::vector<std::string> chieste_;
};

TEST_F(SdkMcp, ClienteUfficialeAttraversoIlPonte) {
  ScriviImpostazioni(profiloDir_.Percorso(), archivio_->profilo.Archivio(), true, true);
  ApriCanale();
  const std::string inbox = archivio_->inbox;
  const std::string letta = std::to_string(archivio_->ids[49]);
  const std::vector<Chiamata> chiamate = {
      {"velastro_folders", ""},
      {"velastro_list", R"({"folder":")" + inbox + R"(","limit":2})"},
      {"velastro_search", R"({"query":"preventivo","limit":3})"},
      {"velastro_read", R"({"id":)" + letta + "}"},
      {"velastro_draft", R"({"to":"carla@esempio.test","subject":"Bozza dal client","body":"Ciao Carla"})"},
      {"velastro_send", R"({"to":"dario@esempio.test","subject":"Conferma no","body":"uno"})"},
      {"velastro_send", R"({"to":"dario@esempio.test","subject":"Conferma scade","body":"due"})"},
      {"velastro_send", R"({"to":"Dario <dario@esempio.test>","subject":"Conferma si","body":"Testo confermato"})"},
      {"velastro_send", R"({"to":"dario@esempio.test\r\nBcc: spia@altrove.test","subject":"Conferma si","body":"x"})"},
      {"velastro_read", R"({"id":"abc"})"},
      {"velastro_cancella", R"({"id":1})"},
  };
  const std::string uscita = Cliente(chiamate);
  WJsonTool t;
  auto esito = Esito(uscita, t);
  ASSERT_TRUE(esito) << uscita;
  EXPECT_EQ(VelMcp::Testo(VelMcp::Figlio(esito.get(), "server"), "name"), "velastro");
  EXPECT_EQ(Testi(VelMcp::Figlio(esito.get(), "strumenti")),
            (std::vector<std::string>{"velastro_folders", "velastro_list", "velastro_search", "velastro_read",
                                      "velastro_draft", "velastro_send"}));
  EXPECT_TRUE(Testi(VelMcp::Figlio(esito.get(), "errori")).empty()) << uscita;
  const auto* lista = VelMcp::Figlio(esito.get(), "chiamate");
  ASSERT_TRUE(lista && lista->items && lista->items->size() == chiamate.size()) << uscita;
  auto testo = [&](size_t i) { return VelMcp::Testo((*lista->items)[i].get(), "testo"); };
  auto errore = [&](size_t i) { return VelMcp::Testo((*lista->items)[i].get(), "errore") == "true"; };
  EXPECT_NE(testo(0).find("  INBOX  path=" + inbox + " emails=50 unread=3"), std::string::npos) << testo(0);
  EXPECT_TRUE(testo(1).ends_with("\n(2 of 50 shown)")) << testo(1);
  EXPECT_TRUE(testo(2).ends_with("\n(3 of 50 shown)")) << testo(2);
  EXPECT_NE(testo(3).find("Subject: Preventivo 50\nAttachments: fattura.pdf ("), std::string::npos) << testo(3);
  EXPECT_EQ(testo(4), "Draft saved in the Drafts folder of io@esempio.test: the user can review and send it from Velastro.");
  const std::string nonConfermato =
      "The user did not confirm: the email was NOT sent. Do not retry unless the user asks.";
  EXPECT_EQ(testo(5), nonConfermato);
  EXPECT_EQ(testo(6), nonConfermato);
  EXPECT_TRUE(errore(5) && errore(6));
  EXPECT_EQ(testo(7), "Sent from io@esempio.test.");
  EXPECT_FALSE(errore(7));
  EXPECT_EQ(testo(8), "to, cc, subject and account must not contain line breaks or NUL characters.");
  EXPECT_TRUE(errore(8));
  EXPECT_EQ(testo(9), "id is required (a number from velastro_list or velastro_search).");
  EXPECT_EQ(VelMcp::Testo((*lista->items)[10].get(), "codice"), "-32602");

  // The archive and the server: one draft, one mail sent, and only the confirmed one.
  std::vector<std::string> bozze;
  for (const auto& r : archivio_->In(archivio_->bozze)) bozze.push_back(r.Oggetto);
  EXPECT_EQ(bozze, std::vector<std::string>{"Bozza dal client"});
  ASSERT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_NE(smtp_->Messaggio(1).find("Subject: Conferma si"), std::string::npos);
  EXPECT_NE(smtp_->Messaggio(1).find("Testo confermato"), std::string::npos);
  EXPECT_EQ(smtp_->Busta(1).find("spia"), std::string::npos) << smtp_->Busta(1);
  std::vector<std::string> inviate;
  for (const auto& r : archivio_->In(archivio_->inviata)) inviate.push_back(r.Oggetto);
  EXPECT_EQ(inviate, std::vector<std::string>{"Conferma si"});
  {
    std::lock_guard lk(m_);
    EXPECT_EQ(chieste_, (std::vector<std::string>{
                            "Conferma no | io@esempio.test | prova-sdk | dario@esempio.test",
                            "Conferma scade | io@esempio.test | prova-sdk | dario@esempio.test",
                            "Conferma si | io@esempio.test | prova-sdk | \"Dario\" <dario@esempio.test>"}));
  }
  // No secret in what the assistant saw or in the log.
  EXPECT_EQ(uscita.find(velmcpprova::ArchivioProva::kSegreto), std::string::npos);
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    std::lock_guard lk(m_);
    for (const auto& r : log_)
      if (r.find("MCP prova-sdk: velastro_send ok") != std::string::npos) return true;
    return false;
  }));
  std::lock_guard lk(m_);
  for (const auto& r : log_) EXPECT_EQ(r.find(velmcpprova::ArchivioProva::kSegreto), std::string::npos) << r;
}

TEST_F(SdkMcp, PonteDaSoloConAssistentiSpenti) {
  // The application is running, but the settings forbid assistants: the bridge answers alone.
  ScriviImpostazioni(profiloDir_.Percorso(), archivio_->profilo.Archivio(), false, true);
  ApriCanale();
  const std::string uscita = Cliente({{"velastro_folders", ""}, {"velastro_send", R"({"to":"a@b.test","body":"x"})"}});
  WJsonTool t;
  auto esito = Esito(uscita, t);
  ASSERT_TRUE(esito) << uscita;
  EXPECT_EQ(Testi(VelMcp::Figlio(esito.get(), "strumenti")).size(), 5u);
  const auto* lista = VelMcp::Figlio(esito.get(), "chiamate");
  ASSERT_TRUE(lista && lista->items && lista->items->size() == 2u) << uscita;
  for (const auto& c : *lista->items) {
    EXPECT_EQ(VelMcp::Testo(c.get(), "testo"), VelMcp::kTestoSpenti);
    EXPECT_EQ(VelMcp::Testo(c.get(), "errore"), "true");
  }
  EXPECT_TRUE(chieste_.empty());
  EXPECT_EQ(smtp_->Ricevuti(), 0);
}

TEST_F(SdkMcp, IngressoChiusoEUscitaSoloJsonRpc) {
  ScriviImpostazioni(profiloDir_.Percorso(), archivio_->profilo.Archivio(), false, false);
  const std::map<std::string, std::string> ambiente = {{"VELASTRO_PROFILO", profiloDir_.Percorso().native()}};
  std::string uscita;
  EXPECT_EQ(velpeer::Esegui({"/bin/sh", "-c", "\"$0\" --mcp </dev/null", Programma().native()}, &uscita, ambiente), 0);
  EXPECT_EQ(uscita, "");
  // Requests, garbage and a batch: every line on standard output is JSON-RPC.
  const std::string righe =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}\n)"
      R"(non json\n[{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}]\n)"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"velastro_folders"}}\n)";
  uscita.clear();
  EXPECT_EQ(velpeer::Esegui({"/bin/sh", "-c", "printf '%b' \"$1\" | \"$0\" --mcp 2>/dev/null", Programma().native(), righe},
                            &uscita, ambiente),
            0);
  std::istringstream ss(uscita);
  std::string riga;
  int n = 0;
  while (std::getline(ss, riga)) {
    ++n;
    WJsonTool t;
    auto r = t.Parse(riga);
    ASSERT_TRUE(r) << riga;
    const WJsonTool::Jnode* primo = r->items && !r->items->empty() ? (*r->items)[0].get() : r.get();
    EXPECT_EQ(VelMcp::Testo(primo, "jsonrpc"), "2.0") << riga;
  }
  EXPECT_EQ(n, 4) << uscita;
  EXPECT_NE(uscita.find(std::string(VelMcp::kTestoSpenti)), std::string::npos) << uscita;
  // A client that goes away while answers are still coming: the bridge ends with 0, not by SIGPIPE.
  uscita.clear();
  EXPECT_EQ(velpeer::Esegui({"/bin/bash", "-c",
                             "for i in $(seq 1 5000); do echo '{\"jsonrpc\":\"2.0\",\"id\":'$i',\"method\":\"ping\"}'; "
                             "done | \"$0\" --mcp 2>/dev/null | head -c 10 >/dev/null; exit ${PIPESTATUS[1]}",
                             Programma().native()},
                            &uscita, ambiente),
            0)
      << uscita;
}

TEST_F(SdkMcp, UnAltroUtenteNonEntraNelCanale) {
  auto setpriv = velpeer::TrovaProgramma("setpriv");
  VEL_RICHIEDI_PEER(setpriv.has_value() && fs::exists("/usr/bin/python3"), "setpriv and python3");
  if (geteuid() != 0) {
    VEL_RICHIEDI_PEER(false, "root, to run a client as another user");
    return;
  }
  // The endpoints live in a folder of this test, so that opening it up touches nothing else.
  veltest::CartellaTemporanea runtime;
  veltest::VariabileAmbiente xdg("XDG_RUNTIME_DIR", runtime.Percorso().string());
  ApriCanale();
  const fs::path presa = WPuntoLocale::Percorso(WCanaleLocale::NomeCanale("Velastro", archivio_->profilo.Archivio()));
  const char* cliente = R"(
import socket, sys
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velastro_folders"}}\n')
    s.shutdown(socket.SHUT_WR)
    data = s.recv(65536)
except OSError as e:
    data = b''
sys.stdout.write('risposta:' + data.decode())
)";
  // Even with the folder and the socket opened up, only the same user is served.
  for (fs::path p = presa.parent_path(); p != runtime.Percorso().parent_path(); p = p.parent_path())
    chmod(p.c_str(), 0755);
  chmod(presa.c_str(), 0777);
  std::string uscita;
  EXPECT_EQ(velpeer::Esegui({setpriv->native(), "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                             "-c", cliente, presa.native()},
                            &uscita),
            0)
      << uscita;
  EXPECT_EQ(uscita, "risposta:");
  // The same client as this user is answered.
  uscita.clear();
  EXPECT_EQ(velpeer::Esegui({"/usr/bin/python3", "-c", cliente, presa.native()}, &uscita), 0);
  EXPECT_NE(uscita.find("Account: "), std::string::npos) << uscita;
  VelMcpPonte::Ferma();
}

// An X server with a window manager for the application the bridge starts; the keyboard of the
// user comes from xdotool.
struct CartellaSchermo {
  veltest::CartellaTemporanea Cartella;
};
// The folder comes first among the bases, so it exists before the servers write into it.
class SchermoConOpenbox : private CartellaSchermo, public velpeer::SchermoX {
 public:
  SchermoConOpenbox() : velpeer::SchermoX(Cartella.Percorso()) {}
};

TEST(SdkMcpProgramma, LaConfermaDellUtenteDecideCosaParte) {
  auto node = velpeer::TrovaProgramma("node");
  VEL_RICHIEDI_PEER(node.has_value(), "node (Debian nodejs)");
  VEL_RICHIEDI_PEER(fs::exists(Programma()), "the velastro program in the build folder");
  for (const char* p : {"Xvfb", "openbox", "xprop", "xdotool"})
    VEL_RICHIEDI_PEER(velpeer::TrovaProgramma(p).has_value(), p);
  auto sdk = Sdk();
  VEL_RICHIEDI_PEER(sdk.has_value(), "@modelcontextprotocol/sdk from npm");
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  velpeer::Aiosmtpd smtp({"--auth", "--mail-auth"});
  ASSERT_TRUE(smtp.Pronto()) << smtp.Registro();
  SchermoConOpenbox schermo;
  ASSERT_TRUE(schermo.Pronto()) << schermo.Registro();

  // The profile the application opens: one POP3 account whose mail leaves through the SMTP server.
  veltest::CartellaTemporanea profilo;
  const fs::path archivio = profilo.Percorso() / "posta";
  // The interface in Italian, whatever the machine's language: the windows are found by their title.
  ScriviImpostazioni(profilo.Percorso(), archivio, true, true, "it");
  {
    // No send delay: the confirmed mail leaves at once.
    const std::string file = (profilo.Percorso() / "config" / "settings.json").string();
    VelSettings s = VelSettings::Carica(file);
    s.ImpostaRitardoInvioSecondi(0);
    s.Salva(file);
  }
  {
    veltest::VariabileAmbiente p("VELASTRO_PROFILO", profilo.Percorso().string());
    auto segreti = VelSegreti::PerSistema(profilo.Percorso() / "config" / "segreti");
    VelPosta posta(profilo.Percorso() / "config" / "accounts.json", archivio, *segreti);
    VelAccount a = velpostaprova::NuovoAccount(velmcpprova::ArchivioProva::kIndirizzo, "127.0.0.1");
    a.Protocollo = VelProtocollo::Pop3;
    a.PortaImap = 1;
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.ServerSmtp = "127.0.0.1";
    a.PortaSmtp = smtp.Porta();
    a.SicurezzaSmtp = WImapSicurezza::Nessuna;
    a.UtenteSmtp = "mario";
    posta.Salva(a, velmcpprova::ArchivioProva::kSegreto);
    posta.ImpostaPasswordSmtp(a.Id, "segreta");
    posta.PreparaCartellePop(a);
  }

  // The assistant asks three times; the user answers each window in turn.
  const std::vector<Chiamata> chiamate = {
      {"velastro_send", R"({"to":"dario@esempio.test","subject":"Primo: Invio non basta","body":"uno"})"},
      {"velastro_send", R"({"to":"dario@esempio.test","subject":"Secondo: Esc","body":"due"})"},
      {"velastro_send",
       R"({"to":"Dario <dario@esempio.test>","cc":"eva@esempio.test","subject":"Terzo: Invia","body":"Testo confermato"})"},
  };
  auto ambiente = schermo.Ambiente();
  ambiente["VELASTRO_EXE"] = Programma().native();
  ambiente["MCP_SDK_DIR"] = sdk->native();
  ambiente["MCP_CHIAMATE"] = Chiamate(chiamate);
  ambiente["VELASTRO_PROFILO"] = profilo.Percorso().native();
  ambiente["XDG_CONFIG_HOME"] = (profilo.Percorso() / "xdg").native();
  ambiente["QT_QPA_PLATFORM"] = "xcb";
  const fs::path registro = profilo.Percorso() / "cliente.log";
  velpeer::Processo cliente({node->native(), (veltest::Sorgenti() / "tests/assistant/mcp/cliente_sdk.mjs").native()},
                            ambiente, registro);

  // The user's answers: Enter and then Space on the first window (the focus starts on "Annulla"),
  // Escape on the second, a click on "Invia" (the right end of the button row) on the third.
  const std::vector<std::vector<std::string>> tasti = {{"Return", "space"}, {"Escape"}, {}};
  auto riga = [&](const std::vector<std::string>& argv) {
    std::string r = schermo.Esegui(argv);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    return r;
  };
  // The confirmation takes the keyboard when it opens: it is the active window with its title.
  auto attiva = [&] {
    const std::string id = riga({"xdotool", "getactivewindow"});
    if (id.empty() || riga({"xdotool", "getwindowname", id}).find("Un assistente AI vuole spedire") == std::string::npos)
      return std::string();
    return id;
  };
  for (size_t i = 0; i < tasti.size(); ++i) {
    SCOPED_TRACE("finestra " + std::to_string(i + 1));
    std::string id;
    // The first window waits for the application's start under the sanitizers.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return !(id = attiva()).empty(); }, std::chrono::minutes(3)))
        << veltest::LeggiFile(registro) << "\nfinestre:\n"
        << schermo.Esegui({"xdotool", "search", "--name", ".", "getwindowname", "%@"}) << "\nlog:\n"
        << veltest::LeggiFile(profilo.Percorso() / "dati" / "log" / "velastro.log");
    if (!tasti[i].empty()) {
      std::vector<std::string> argv = {"xdotool", "key", "--delay", "100"};
      argv.insert(argv.end(), tasti[i].begin(), tasti[i].end());
      schermo.Esegui(argv);
    } else {
      // "Invia" ends the button row, 12 + 18 units in from the window's right and bottom edges.
      const std::string g = schermo.Esegui({"xdotool", "getwindowgeometry", "--shell", id});
      auto valore = [&](const std::string& k) {
        const size_t p = g.find(k + "=");
        return p == std::string::npos ? 0 : std::atoi(g.c_str() + p + k.size() + 1);
      };
      const int x = valore("WIDTH") - 30 - 22, y = valore("HEIGHT") - 30 - 14;
      // "Invia" takes a click only a moment after the window came up: a click that arrives
      // before is dropped, so the user clicks again until the window goes.
      ASSERT_TRUE(veltest::AttendiCondizione(
          [&] {
            schermo.Esegui({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
            return riga({"xdotool", "search", "--name", "Un assistente AI vuole spedire"}).find(id) == std::string::npos;
          },
          std::chrono::minutes(1)));
    }
    // Answered: the window is gone.
    ASSERT_TRUE(veltest::AttendiCondizione(
        [&] { return riga({"xdotool", "search", "--name", "Un assistente AI vuole spedire"}).find(id) == std::string::npos; },
        std::chrono::minutes(1)));
  }
  ASSERT_TRUE(cliente.Attendi(std::chrono::minutes(3)).has_value()) << veltest::LeggiFile(registro);
  const std::string uscita = veltest::LeggiFile(registro);
  WJsonTool t;
  auto esito = Esito(uscita, t);
  ASSERT_TRUE(esito) << uscita;
  const auto* lista = VelMcp::Figlio(esito.get(), "chiamate");
  ASSERT_TRUE(lista && lista->items && lista->items->size() == chiamate.size()) << uscita;
  auto testo = [&](size_t i) { return VelMcp::Testo((*lista->items)[i].get(), "testo"); };
  const std::string nonConfermato =
      "The user did not confirm: the email was NOT sent. Do not retry unless the user asks.";
  EXPECT_EQ(testo(0), nonConfermato);
  EXPECT_EQ(testo(1), nonConfermato);
  EXPECT_EQ(testo(2), "Sent from io@esempio.test.") << uscita;
  // Only the mail confirmed with "Invia" reached the server.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return smtp.Ricevuti() >= 1; }, std::chrono::minutes(1)))
      << veltest::LeggiFile(profilo.Percorso() / "dati" / "log" / "velastro.log");
  EXPECT_EQ(smtp.Ricevuti(), 1);
  EXPECT_NE(smtp.Messaggio(1).find("Subject: Terzo: Invia"), std::string::npos) << smtp.Messaggio(1);
  EXPECT_NE(smtp.Messaggio(1).find("Testo confermato"), std::string::npos);
  EXPECT_NE(smtp.Busta(1).find("eva@esempio.test"), std::string::npos) << smtp.Busta(1);

  // The application started by the bridge ends with its X server; the archive is free again after.
  schermo.Ferma();
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return VelIstanza::Prendi(archivio) != nullptr; }, std::chrono::minutes(1)));
}

}  // namespace velmcpsdk_peer_test
