// The instance lock and the local channels against outside programs: util-linux flock, socat, a
// python3 client, and a client of another user (setpriv, as root).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/base/WCanaleLocale.h"
#include "foundation/base/WIstanzaUnica.h"
#include "foundation/base/WJsonRpc.h"
#include "foundation/base/WPuntoLocale.h"
#include "tests/foundation/base/IstanzaUnicaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class IstanzaPeer : public VelIstanzaUnicaProva {};

// A flock belongs to the open file description, so this fresh open conflicts with any other
// holder, even one in the same process. A file that cannot be opened counts as not held, which
// lets callers poll before it exists. If the probe gets the lock itself, close lets it go again.
bool BloccoPreso(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool preso = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return preso;
}

// A JSON-RPC-like echo: answers each line that carries an "id" with a result line.
void EcoJsonRpc(WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
  while (auto r = l.LeggiRiga()) {
    auto p = r->find("\"id\":");
    if (p == std::string::npos) continue;  // a notification: no answer
    auto fine = r->find_first_of(",}", p);
    // The id is copied as raw text, so a string id keeps its quotes. For {"id":1} the match is at
    // 1 and the closing brace at 7: one character is taken from position 6, giving 1.
    std::string id = r->substr(p + 5, fine - p - 5);
    s.ScriviRiga("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":\"ok\"}");
  }
}

// The real JSON-RPC server on each connection, answering "ok" to every method.
void ServerJsonRpc(std::istream& in, std::ostream& out) {
  WJsonRpc rpc(in, out, [](WJsonRpc&, const std::string&, const WJsonTool::Jnode*, WJsonTool&) {
    WJsonRpc::Risposta r;
    // Risultato is JSON text, not a plain string, so the quotes belong to the value.
    r.Risultato = "\"ok\"";
    return r;
  });
  rpc.Servi();
}

// Sends three messages in one write, ended by CR LF, LF and a lone CR; the middle one has no id.
// The raw string leaves the escapes for Python to read. Closing only the sending side marks the
// end of input while the replies can still be read until the server closes.
const char* kPythonCliente = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b'{"jsonrpc":"2.0","id":7,"method":"ping"}\r\n{"jsonrpc":"2.0","method":"nota"}\n{"jsonrpc":"2.0","id":"x","method":"a"}\r')
s.shutdown(socket.SHUT_WR)
data = b''
while True:
    b = s.recv(4096)
    if not b:
        break
    data += b
sys.stdout.write(data.decode('utf-8'))
)";

}  // namespace

TEST_F(IstanzaPeer, LockHeldByUtilLinuxFlockIsRespected) {
  auto flock = velpeer::TrovaProgramma("flock");
  VEL_RICHIEDI_PEER(flock.has_value(), "flock (util-linux)");
  fs::create_directories(archivio);
  fs::path file = archivio / ".velastro.lock";
  {
    velpeer::Processo tiene({flock->native(), file.native(), "sleep", "60"});
    // Without this wait Prendi could run before the outside process holds the lock, and take it.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return BloccoPreso(file); }));
    EXPECT_FALSE(WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi));
  }
  // flock ended: its file stays behind and is taken over.
  ASSERT_TRUE(fs::exists(file));
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  EXPECT_EQ(veltest::LeggiFile(file), std::to_string(getpid()));
  // And flock in turn cannot take it while the guard holds it (-n: fail at once, exit 1).
  int codice = velpeer::Esegui({flock->native(), "-n", file.native(), "true"});
  EXPECT_EQ(codice, 1);
}

TEST_F(IstanzaPeer, SocatDeliversAMessageToTheGuard) {
  auto socat = velpeer::TrovaProgramma("socat");
  VEL_RICHIEDI_PEER(socat.has_value(), "socat");
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  // Locals are destroyed in reverse order, so stato goes before g; the handler therefore owns a
  // share of the mutex and list instead of a reference.
  auto stato = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  g->Richiesta().Iscrivi([stato](const std::string& s) {
    std::lock_guard lk(stato->first);
    stato->second.push_back(s);
  });
  // socat fails at once if the socket is not there yet, so wait for its directory entry.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(fs::symlink_status(WPuntoLocale::Percorso(g->Canale()))); }));
  std::string uscita;
  // With sh -c the first argument after the script becomes $0 and the next $1, so the paths need
  // no quoting inside the script. printf adds no line end: the message ends when socat closes the
  // connection.
  int codice = velpeer::Esegui({"/bin/sh", "-c", "printf 'mostra' | \"$0\" -u - UNIX-CONNECT:\"$1\"",
                                socat->native(), WPuntoLocale::Percorso(g->Canale()).native()},
                               &uscita);
  ASSERT_EQ(codice, 0) << uscita;
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    std::lock_guard lk(stato->first);
    return !stato->second.empty();
  }));
  std::lock_guard lk(stato->first);
  EXPECT_EQ(stato->second.at(0), "mostra");
}

TEST_F(IstanzaPeer, SocatDrivesJsonRpcLinesThroughTheChannel) {
  auto socat = velpeer::TrovaProgramma("socat");
  VEL_RICHIEDI_PEER(socat.has_value(), "socat");
  std::string canale = WCanaleLocale::NomeCanale("Velastro", archivio);
  // The wrapper selects the handler form that works on standard streams, rather than the one with
  // a line reader and writer.
  WCanaleLocaleServer server(canale, WCanaleLocaleServer::GestoreFlussi(ServerJsonRpc));
  std::string uscita;
  // The requests end in CR LF and LF, but both replies must end in a plain LF. After its input
  // ends, socat would wait only briefly for the other direction; -t 5 gives the replies up to five
  // seconds.
  int codice = velpeer::Esegui(
      {"/bin/sh", "-c",
       "printf '%s\\r\\n%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' "
       "'{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}' | \"$0\" -t 5 - UNIX-CONNECT:\"$1\"",
       socat->native(), WPuntoLocale::Percorso(canale).native()},
      &uscita);
  EXPECT_EQ(codice, 0);
  EXPECT_EQ(uscita,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"ok\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"ok\"}\n");
}

TEST_F(IstanzaPeer, PythonClientWithMixedLineEnds) {
  auto py = velpeer::TrovaProgramma("python3");
  VEL_RICHIEDI_PEER(fs::exists("/usr/bin/python3"), "python3");
  (void)py;
  std::string canale = WCanaleLocale::NomeCanale("Velastro", archivio);
  WCanaleLocaleServer server(canale, WCanaleLocaleServer::GestoreFlussi(ServerJsonRpc));
  std::string uscita;
  int codice = velpeer::Esegui(
      {"/usr/bin/python3", "-c", kPythonCliente, WPuntoLocale::Percorso(canale).native()}, &uscita);
  EXPECT_EQ(codice, 0) << uscita;
  // Three messages give two replies, as the one without an id is a notification. The number 7 and
  // the string "x" come back in the form they were sent.
  EXPECT_EQ(uscita,
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"ok\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":\"ok\"}\n");
}

TEST_F(IstanzaPeer, AnotherUserIsRefusedEvenThroughAnOpenFolder) {
  auto setpriv = velpeer::TrovaProgramma("setpriv");
  VEL_RICHIEDI_PEER(setpriv.has_value() && fs::exists("/usr/bin/python3"), "setpriv and python3");
  // Only root can switch the client to uid 65534.
  if (geteuid() != 0) {
    VEL_RICHIEDI_PEER(false, "root, to run a client as another user");
    return;
  }
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  auto stato = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  g->Richiesta().Iscrivi([stato](const std::string& s) {
    std::lock_guard lk(stato->first);
    stato->second.push_back(s);
  });
  std::string canale = WCanaleLocale::NomeCanale("Velastro", archivio);
  auto chiamate = std::make_shared<std::atomic<int>>(0);
  WCanaleLocaleServer server(canale, [chiamate](WLettoreRigheLocali& l, WScrittoreRigheLocali& s) {
    ++*chiamate;
    EcoJsonRpc(l, s);
  });
  fs::path guardia = WPuntoLocale::Percorso(g->Canale());
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(fs::symlink_status(guardia)); }));
  fs::path dr = WPuntoLocale::Percorso(canale);
  // Open every folder on the way and both sockets, as a careless user might: only the peer check
  // is left to stop the other user. (Cartella() would close the folder again: not called below.)
  for (fs::path p = WPuntoLocale::Cartella(); p != p.root_path(); p = p.parent_path()) {
    // The walk opens the test's own temporary folder and stops at its parent, so folders outside
    // the test keep their modes.
    if (p == tmp.Percorso().parent_path()) break;
    chmod(p.c_str(), 0755);
  }
  // Connecting to a Unix socket needs write permission on it, so the folders being open is not
  // enough.
  chmod(guardia.c_str(), 0777);
  chmod(dr.c_str(), 0777);
  // connect stands outside the try, so being blocked by file modes shows as a failed exit code. An
  // error after connecting counts as an empty answer, because the server may drop the connection
  // while the client is still sending.
  const char* cliente = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
try:
    s.sendall(sys.argv[2].encode())
    s.shutdown(socket.SHUT_WR)
    data = s.recv(4096)
except OSError:
    data = b''
sys.stdout.write('risposta:' + data.decode())
)";
  std::string uscita;
  // User, group and extra groups are all changed, so that no permission of root's groups is left
  // to the client.
  int codice = velpeer::Esegui({setpriv->native(), "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/usr/bin/python3", "-c", cliente, guardia.native(), "mostra"},
                               &uscita);
  EXPECT_EQ(codice, 0) << uscita;  // the kernel let it connect: the refusal is ours
  uscita.clear();
  codice = velpeer::Esegui({setpriv->native(), "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/usr/bin/python3", "-c", cliente, dr.native(),
                            "{\"id\":1}\n"},
                           &uscita);
  EXPECT_EQ(codice, 0) << uscita;
  // The bare prefix proves that the client ran to its end and got no byte from the echo handler.
  EXPECT_EQ(uscita, "risposta:");
  // The refusal is recorded on the server's side, possibly after the client has ended. Waiting for
  // it also makes the zero count below meaningful, since the connection has been judged by then.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return server.UltimoErrore().has_value(); }));
  EXPECT_EQ(*server.UltimoErrore(), "connessione rifiutata: utente 65534 diverso da questo");
  EXPECT_EQ(chiamate->load(), 0);
  // A message of the same user after the refused one arrives alone.
  ASSERT_TRUE(WIstanzaUnica::Avvisa(g->Canale(), "dopo"));
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    std::lock_guard lk(stato->first);
    return !stato->second.empty();
  }));
  std::lock_guard lk(stato->first);
  // Comparing the whole list also shows that the "mostra" sent by uid 65534 never reached the
  // handler.
  EXPECT_EQ(stato->second, std::vector<std::string>{"dopo"});
}

TEST_F(IstanzaPeer, ClientRefusesAListenerOfAnotherUser) {
  auto setpriv = velpeer::TrovaProgramma("setpriv");
  VEL_RICHIEDI_PEER(setpriv.has_value() && fs::exists("/usr/bin/python3"), "setpriv and python3");
  if (geteuid() != 0) {
    VEL_RICHIEDI_PEER(false, "root, to run a listener as another user");
    return;
  }
  std::string canale = WCanaleLocale::NomeCanale("Velastro", archivio);
  fs::path cartella = WPuntoLocale::Cartella();
  for (fs::path p = cartella; p != p.root_path(); p = p.parent_path()) {
    if (p == tmp.Percorso().parent_path()) break;
    // Write permission is needed here, not just passage: the other user has to create the socket
    // in this folder and the ready file in tmp.
    chmod(p.c_str(), 0777);
  }
  fs::path sock = cartella / canale;
  // The script creates this file only after listen, so a failed connection below cannot be put
  // down to a listener that was not ready.
  fs::path pronto = tmp / "pronto";
  const char* server = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(4)
open(sys.argv[2], 'w').close()
c, _ = s.accept()
c.sendall(b'{"finto":true}\n')
c.recv(10)
)";
  // The process is a named local so that the foreign listener outlives the wait and the first
  // attempt to connect.
  velpeer::Processo estraneo({setpriv->native(), "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/usr/bin/python3", "-c", server, sock.native(), pronto.native()});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(pronto); }));
  // The listener would accept and send a line, so success here would mean that its owner had not
  // been checked.
  EXPECT_FALSE(WCanaleLocale::Connetti(canale, 500));
  EXPECT_FALSE(WIstanzaUnica::Avvisa(canale, "mostra", 500ms));
}
