/*
 * Checks logins against a real Radicale over TLS, using a short Python program as an independent
 * client. The helper returns the HTTP status, or -1 when no answer was obtained, so a failed TLS
 * handshake cannot pass for a refused password.
 */
#include "tests/peers/Radicale.h"

#include <gtest/gtest.h>

#include "tests/peers/CaProva.h"

namespace {

// Asks the server with Python's own HTTPS client (trusting only the test CA) and returns the
// status of a PROPFIND on the user's home, or -1.
int RadicaleStatoPropfind(const velpeer::RadicaleProva& server, const std::string& utente, const std::string& password) {
  auto python = velpeer::TrovaProgramma("python3");
  if (!python) return -1;
  // Port, user and password arrive as arguments, not pasted into the source, so quotes in them
  // need no escaping. The client connects to 'localhost' because the default context checks the
  // host name against the certificate.
  std::string programma =
      "import base64, http.client, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), context=ctx, timeout=60)\n"
      "a = base64.b64encode((sys.argv[3] + ':' + sys.argv[4]).encode()).decode()\n"
      "c.request('PROPFIND', '/' + sys.argv[3] + '/', headers={'Authorization': 'Basic ' + a, 'Depth': '0'})\n"
      "print(c.getresponse().status)\n";
  std::string uscita;
  int rc = velpeer::Esegui({"/usr/bin/python3", "-c", programma, velpeer::CaProva::Condivisa().Ca.string(),
                            std::to_string(server.Porta()), utente, password},
                           &uscita);
  if (rc != 0) return -1;
  return std::atoi(uscita.c_str());
}

TEST(RadicalePeer, AccettaSoloLaPasswordGiustaSuTls) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  auto& server = velpeer::RadicaleProva::Condivisa();
  EXPECT_EQ(server.Base().rfind("https://localhost:", 0), 0u);
  std::string utente = server.NuovoUtente("segreta-1");
  // 207 (Multi-Status) is the successful answer to a PROPFIND; 401 means the login was refused.
  EXPECT_EQ(RadicaleStatoPropfind(server, utente, "segreta-1"), 207) << server.Registro();
  EXPECT_EQ(RadicaleStatoPropfind(server, utente, "sbagliata"), 401);
  // A changed password counts at once.
  server.AggiungiUtente(utente, "segreta-2");
  // The old password must fail as well, which shows the entry was replaced and not added beside
  // the first.
  EXPECT_EQ(RadicaleStatoPropfind(server, utente, "segreta-1"), 401);
  EXPECT_EQ(RadicaleStatoPropfind(server, utente, "segreta-2"), 207);
}

}  // namespace
