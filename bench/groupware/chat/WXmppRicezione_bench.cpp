// 10,000 chat messages sent through a Prosody on loopback to one receiver: first the XMPP client
// reading and storing each one in the history, then python3-slixmpp only receiving them. Prints the
// seconds from the first message to the last for both, and their ratio.
//
//   bench_groupware_chat_xmpp [messages]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/support/Misure.h"
#include "groupware/chat/VelCronologiaChat.h"
#include "groupware/chat/WXmppClient.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Prosody.h"
#include "tests/support/VelTest.h"

namespace {

using velbench::Adesso;

// The host is passed apart from the JID because example.test is a reserved domain that no public
// DNS resolves. The password must match the one main registers.
std::unique_ptr<WXmppClient> Apri(const velpeer::ProsodyProva& s, const std::string& jid, const std::string& risorsa) {
  auto c = std::make_unique<WXmppClient>();
  c->ConnettiAsync(jid, "parola", "127.0.0.1", s.Porta(), false, risorsa, {});
  return c;
}

// Each body ends in <&>, so every message has to be escaped on sending and unescaped on reading.
void Invia(WXmppClient& c, const std::string& a, int n) {
  for (int i = 0; i < n; ++i)
    c.ScriviAsync(a, "messaggio numero " + std::to_string(i) + " per la prova di ricezione <&>", false, {});
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (!velpeer::ProsodyProva::Programma()) {
    std::fprintf(stderr, "prosody missing\n");
    return 1;
  }
  // OpenSSL takes its default CA file from this variable, so it is set before the first client
  // connects.
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  velpeer::ProsodyProva server;
  server.Registra("mittente", "example.test", "parola");
  server.Registra("ricevente", "example.test", "parola");
  veltest::CartellaTemporanea dir;

  // Ours: read and store.
  double nostro = 0;
  {
    auto mittente = Apri(server, "mittente@example.test", "m");
    auto ricevente = Apri(server, "ricevente@example.test", "velastro");
    VelCronologiaChat cronologia(dir.Percorso());
    // Sending runs on its own thread so that it overlaps with the reading below. The receiver is
    // already connected, as the messages go to its full JID.
    std::thread t([&] { Invia(*mittente, "ricevente@example.test/velastro", n); });
    double inizio = 0;
    for (int i = 0; i < n; ++i) {
      WXmppMessaggio m = ricevente->LeggiAsync({});
      // The clock starts once the first message is in hand, which leaves out the connections but
      // still counts the storing of that message.
      if (i == 0) inizio = Adesso();
      // A message without a time of its own is stored under the current UTC time. The bare sender
      // address is the key the check below reads back.
      cronologia.Aggiungi("a1", WXmppClient::Nudo(m.Da), m.Ora.value_or(WDataOra::AdessoUtc().Ticks), "mittente",
                          false, m.Testo, true);
    }
    nostro = Adesso() - inizio;
    t.join();
    // Asking for n + 1 rows exposes a surplus as well as a loss: with 10,000 messages, 10,001 or
    // 9,999 rows both end in exit code 2.
    if (cronologia.Righe("a1", "mittente@example.test", n + 1).size() != static_cast<size_t>(n)) return 2;
  }

  // slixmpp: receive only.
  double loro = -1;
  {
    std::string script = (veltest::Sorgenti() / "tests/groupware/chat/data/slix_ricevi.py").string();
    std::string comando = "/usr/bin/python3 " + script + " ricevente@example.test/slix parola 127.0.0.1 " +
                          std::to_string(server.Porta()) + " " + std::to_string(n);
    FILE* p = ::popen(comando.c_str(), "r");
    if (!p) return 3;
    char riga[256];
    // Blocks until the script reports ready, so nothing is sent before its receiver is there.
    if (!std::fgets(riga, sizeof riga, p)) return 4;  // "pronto"
    auto mittente = Apri(server, "mittente@example.test", "m2");
    Invia(*mittente, "ricevente@example.test/slix", n);
    // The second line holds the script's seconds. If it never comes, loro stays -1 and the ratio
    // prints as 0.0.
    if (std::fgets(riga, sizeof riga, p)) loro = std::atof(riga);
    ::pclose(p);
  }
  std::printf("%d messages received: Velastro (read and stored) %.3f s, slixmpp (received only) %.3f s, ratio %.2f\n",
              n, nostro, loro, loro > 0 ? nostro / loro : 0.0);
  return 0;
}
