#include "mail/model/WMbox.h"

#include <gtest/gtest.h>

#include "tests/mail/model/MboxProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

using velmboxprova::Crlf;
using velmboxprova::Leggi;
using velmboxprova::Tutti;

// Files written by Python's mailbox module, LF and CR LF.
TEST(WMboxReader, FileScrittiDaPython) {
  const auto py = velpeer::TrovaProgramma("/usr/bin/python3");
  VEL_RICHIEDI_PEER(py.has_value(), "/usr/bin/python3");
  veltest::CartellaTemporanea dir;
  const std::vector<std::string> originali = {
      "From: a@b.it\nSubject: uno\n\nRiga\nFrom questa riga viene citata\n\nFrom anche questa\n",
      "From: c@d.it\nSubject: due\n\n>From gia' citata\nfine senza a capo",
      "Subject: tre\n\n\n\ncorpo con righe vuote\n\n",
  };
  std::string script =
      "import mailbox, sys\n"
      "m = mailbox.mbox(sys.argv[1])\n"
      "for a in sys.argv[2:]:\n"
      "    m.add(open(a, 'rb').read())\n"
      "m.flush()\n"
      "print(' '.join(str(m._toc[k][0]) for k in m.keys()))\n";
  veltest::ScriviFile(dir / "scrivi.py", script);
  std::vector<std::string> argv = {"/usr/bin/python3", (dir / "scrivi.py").string(), (dir / "box").string()};
  for (size_t i = 0; i < originali.size(); ++i) {
    veltest::ScriviFile(dir / std::to_string(i), originali[i]);
    argv.push_back((dir / std::to_string(i)).string());
  }
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui(argv, &uscita), 0) << uscita;
  std::vector<int64_t> posizioni;
  for (size_t p = 0; p < uscita.size();) {
    size_t q = uscita.find_first_of(" \n", p);
    if (q == std::string::npos) q = uscita.size();
    if (q > p) posizioni.push_back(std::stoll(uscita.substr(p, q - p)));
    p = q + 1;
  }
  ASSERT_EQ(posizioni.size(), originali.size());

  // Python quotes "From " at line starts; the reader undoes one level, so a line already quoted
  // in the original loses its ">" (the ambiguity of this mbox form).
  auto atteso = [](std::string s) {
    std::string out = Crlf(s);
    if (out.size() < 2 || out.substr(out.size() - 2) != "\r\n") out += "\r\n";
    for (size_t p = out.find("\r\n>From "); p != std::string::npos; p = out.find("\r\n>From ", p + 2)) out.erase(p + 2, 1);
    return out;
  };
  const std::string file = veltest::LeggiFile(dir / "box");
  WMboxReader r(WMboxFlusso::File(dir / "box"));
  const auto v = Tutti(r);
  ASSERT_EQ(v.size(), originali.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].Posizione, posizioni[i]);
    EXPECT_EQ(v[i].Dati, atteso(originali[i])) << i;
  }
  // The same file with CR LF line ends gives the same messages.
  const auto w = Leggi(Crlf(file));
  ASSERT_EQ(w.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(w[i].Dati, v[i].Dati);
  // Resuming from the file at the second message's offset.
  WMboxReader r2(WMboxFlusso::File(dir / "box"), posizioni[1]);
  const auto z = Tutti(r2);
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0], v[1]);
  EXPECT_EQ(z[1], v[2]);
}

}  // namespace
