// A real PKCS#12 file made by the openssl command goes into the two-text secret value and comes back
// byte for byte, and openssl itself still opens the bytes read back with the stored password.

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/schema/VelRecordChiavi.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

TEST(VelRecordChiaviPeer, Pkcs12DiOpensslNelValoreSegreto) {
  const auto openssl = velpeer::TrovaProgramma("openssl");
  VEL_RICHIEDI_PEER(openssl.has_value(), "openssl");
  veltest::CartellaTemporanea dir;
  const std::string chiave = (dir / "chiave.pem").string();
  const std::string cert = (dir / "cert.pem").string();
  const std::string p12 = (dir / "mio.p12").string();
  const std::string password = "p'ass+w\u00F6rd \"x\"";
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({openssl->string(), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", chiave,
                             "-out", cert, "-days", "30", "-subj", "/CN=Mario Rossi/emailAddress=mario@esempio.it",
                             "-addext", "subjectAltName=email:mario@esempio.it"},
                            &uscita),
            0)
      << uscita;
  ASSERT_EQ(velpeer::Esegui({openssl->string(), "pkcs12", "-export", "-inkey", chiave, "-in", cert, "-out", p12,
                             "-passout", "pass:" + password},
                            &uscita),
            0)
      << uscita;
  const std::string byte = veltest::LeggiFile(p12);
  ASSERT_GT(byte.size(), 500u);

  const std::string valore = VelValoreSegreto::ScriviPkcs12(byte, password);
  // One line of base64 inside the indented two-element array.
  EXPECT_EQ(valore.substr(0, 5), "[\n  \"");
  EXPECT_EQ(std::count(valore.begin(), valore.end(), '\n'), 3);
  const VelValoreSegreto letto = VelValoreSegreto::Leggi(valore);
  EXPECT_EQ(letto.Password, password);
  const std::string riletto = letto.BytePkcs12();
  EXPECT_EQ(riletto, byte);

  // The base64 line is what openssl's own decoder accepts, and the file still opens.
  veltest::ScriviFile(dir / "b64.txt", letto.Materiale + "\n");
  ASSERT_EQ(velpeer::Esegui({openssl->string(), "base64", "-d", "-A", "-in", (dir / "b64.txt").string(), "-out",
                             (dir / "da-openssl.p12").string()},
                            &uscita),
            0)
      << uscita;
  EXPECT_EQ(veltest::LeggiFile(dir / "da-openssl.p12"), byte);
  veltest::ScriviFile(dir / "riletto.p12", riletto);
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui({openssl->string(), "pkcs12", "-in", (dir / "riletto.p12").string(), "-nokeys",
                             "-passin", "pass:" + letto.Password},
                            &uscita),
            0)
      << uscita;
  EXPECT_NE(uscita.find("BEGIN CERTIFICATE"), std::string::npos);
}
