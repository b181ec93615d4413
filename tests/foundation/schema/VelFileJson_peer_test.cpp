// Another JSON reader (Debian's python3) reads what the stored-file writers produce: key order,
// escapes and the values themselves come through as written.

#include <gtest/gtest.h>

#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordAttivita.h"
#include "foundation/schema/VelRecordChat.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

TEST(VelFileJsonPeer, Python3LeggeIFileScritti) {
  const fs::path python = "/usr/bin/python3";
  VEL_RICHIEDI_PEER(fs::exists(python), "/usr/bin/python3");
  veltest::CartellaTemporanea dir;

  // Python checks the values in a process of its own, so a mistake shared by the program's writer
  // and reader would still show.
  std::vector<VelAccount> account(2);
  account[0].Id = "a";
  account[0].Nome = "Citt\u00E0 & d'Italia <\"x\">";
  account[0].CartelleSpeciali.Imposta("\\Sent", "Posta inviata");
  account[1].Id = "b";
  account[1].Protocollo = VelProtocollo::Jmap;
  VelAccounts::Salva(dir / "accounts.json", account);

  VelDatiAttivita dati;
  // The line feed inside this value must be escaped in the file. Python's repr shows it as a
  // backslash and an "n", hence the doubled backslash in the expected text.
  dati.DaTogliere = {"elenco\nhttps://x/y.ics"};
  VelAttivitaFile::Salva(dir / "attivita.json", dati);

  VelServerIrc irc;
  irc.Id = "c";
  irc.Host = "irc.esempio.it";
  VelFileChat::Scrivi(dir / "irc.json", std::vector<VelServerIrc>{irc});

  // The raw string passes '\\Sent' to Python unchanged, and Python reads it as a single backslash,
  // the key set above.
  const std::string script = R"(
import json, sys
d = sys.argv[1]
a = json.load(open(d + '/accounts.json', encoding='utf-8'))
print(list(a[0].keys())[0], list(a[0].keys())[-1], len(a[0]))
print(a[0]['Nome'])
print(a[0]['CartelleSpeciali']['\\Sent'], a[1]['Protocollo'], a[1]['FirmaPropria'])
t = json.load(open(d + '/attivita.json', encoding='utf-8'))
print(list(t.keys()), repr(t['DaTogliere'][0]))
i = json.load(open(d + '/irc.json', encoding='utf-8'))
print(list(i[0].keys())[-2:], i[0]['ChiaveSegreto'], i[0]['Mostra'])
)";
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({python.string(), "-c", script, dir.Percorso().string()}, &uscita), 0) << uscita;
  // "None" shows that FirmaPropria is written as null, since a missing key would raise KeyError.
  // ChiaveSegreto and Mostra are not set above: the writer gives "irc-c" for Id "c" and the host
  // as the text to show.
  EXPECT_EQ(uscita,
            "Id CredenzialiSenzaTls 21\n"
            "Citt\u00E0 & d'Italia <\"x\">\n"
            "Posta inviata Jmap None\n"
            "['Elenchi', 'Attivita', 'DaTogliere'] 'elenco\\nhttps://x/y.ics'\n"
            "['ChiaveSegreto', 'Mostra'] irc-c irc.esempio.it\n");
}
