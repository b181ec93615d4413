// A CardDAV address book of 10,000 contacts on a Radicale on loopback (TLS), read whole:
//  - ours: the addressbook-query REPORT through WRubricheRemote (request, XML, vCards, records);
//  - python3-vobject: the same REPORT with Python's HTTPS client and ElementTree, then every vCard
//    through vobject.readComponents;
// and, without the server, the same vCards as one text through WVCard::Analizza and through
// vobject.readComponents. Prints the best of three runs of each and the ratios.
//
//   bench_groupware_rubriche [contacts]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "groupware/rubriche/WVCard.h"
#include "foundation/base/WXml.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"

namespace {

// Times our CardDAV reader and vobject on identical contacts. Carta turns an index into one card,
// and main builds all of them once, writing them to the server's storage and joining them into one
// text, so the network runs and the text runs parse the same data. The collection has to be
// created over HTTP before the cards are written into its folder, and one untimed read comes
// before the timed ones. The Python script does its own timing and hands back a count and a number
// of seconds, which main prints beside ours.
std::string Carta(int i) {
  std::string n = std::to_string(i);
  // The card makes a parser do real work: two EMAIL lines with different TYPE lists, a NOTE with
  // an escaped comma and an escaped line feed, and a folded line. The line that starts with a
  // space continues the one before it, so card 7's note ends in "7ancora" once unfolded.
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:contatto-" + n + "\r\nFN:Persona Numero " + n + " Àccentata\r\n" +
         "N:Numero " + n + ";Persona;;;\r\nNICKNAME:P" + n + "\r\nORG:Orvesi Ingegneria;Reparto " + n + "\r\n" +
         "EMAIL;TYPE=INTERNET:persona" + n + "@lavoro.example\r\nEMAIL;TYPE=INTERNET,PREF:persona" + n +
         "@casa.example\r\nTEL;TYPE=CELL:+39 333 " + n + "\r\nTEL;TYPE=WORK:+39 02 " + n + "\r\n" +
         "NOTE:Una nota abbastanza lunga da essere piegata su più righe\\, con virgole e un a capo\\nper il contatto " +
         n + "\r\n ancora\r\nEND:VCARD\r\n";
}

// The clock runs inside the script, so starting the interpreter, importing the modules and reading
// the text file stay out of the figure; connecting and the TLS handshake are inside it for the
// server mode. The last line prints the count and the best time as "%d %.6f", the format that
// main's sscanf expects.
constexpr const char* kPython = R"(
import sys, time, ssl, base64, http.client
import xml.etree.ElementTree as ET
import vobject

modo, ca, porta, percorso, utente, password, file = sys.argv[1:8]
def leggi_testo(testo):
    return sum(1 for _ in vobject.readComponents(testo))
def leggi_server():
    ctx = ssl.create_default_context(cafile=ca)
    c = http.client.HTTPSConnection("localhost", int(porta), context=ctx, timeout=600)
    a = base64.b64encode((utente + ":" + password).encode()).decode()
    corpo = ('<?xml version="1.0" encoding="utf-8"?><c:addressbook-query xmlns:d="DAV:" '
             'xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><d:getetag/><c:address-data/></d:prop>'
             '</c:addressbook-query>')
    c.request("REPORT", percorso, corpo.encode(), {"Authorization": "Basic " + a, "Depth": "1",
              "Content-Type": "application/xml; charset=utf-8"})
    r = c.getresponse()
    doc = ET.fromstring(r.read())
    n = 0
    for dati in doc.iter("{urn:ietf:params:xml:ns:carddav}address-data"):
        n += sum(1 for _ in vobject.readComponents(dati.text))
    return n
testo = open(file, encoding="utf-8").read()
meglio = 1e30
for _ in range(3):
    t0 = time.monotonic()
    n = leggi_testo(testo) if modo == "testo" else leggi_server()
    meglio = min(meglio, time.monotonic() - t0)
print("%d %.6f" % (n, meglio))
)";

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Without Radicale there is nothing to compare, so the program stops before it sets anything up.
  if (!velpeer::RadicaleProva::Programma()) {
    std::fprintf(stderr, "radicale missing\n");
    return 1;
  }
  velpeer::RadicaleProva server;
  const std::string password = "parola";
  const std::string utente = server.NuovoUtente(password, "banco");
  WHttp::Opzioni opzioni;
  // The server's certificate comes from the test authority, so the client is given that
  // authority's file; the Python script gets the same one as its cafile.
  opzioni.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(opzioni);
  const std::string percorso = "/" + utente + "/rubrica/";
  {
    WHttpRichiesta r;
    r.Metodo = "MKCOL";
    r.Url = server.Base() + percorso;
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, password)}, {"Content-Type", "application/xml"}};
    // An extended MKCOL sets the resource type while creating the collection. It has to be both a
    // collection and an addressbook, or the folder would be a plain one and not an address book to
    // query.
    r.Corpo = R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype><d:displayname>Banco</d:displayname></d:prop></d:set></d:mkcol>)";
    // 201 Created is the one accepted answer; on another status the server's own log is printed,
    // since it holds the reason.
    if (http.Esegui(r).Stato != 201) {
      std::fprintf(stderr, "MKCOL failed: %s\n", server.Registro().c_str());
      return 1;
    }
  }
  // The cards go straight into the collection's folder: 10,000 PUTs would only time the server.
  veltest::CartellaTemporanea dir;
  std::string tutte;
  const auto cartella = server.Archivio() / "collection-root" / utente / "rubrica";
  for (int i = 0; i < n; ++i) {
    // One string feeds both the .vcf file and tutte, which keeps the server test and the text test
    // on the same bytes.
    std::string c = Carta(i);
    veltest::ScriviFile(cartella / ("contatto-" + std::to_string(i) + ".vcf"), c);
    tutte += c;
  }
  veltest::ScriviFile(dir / "carte.vcf", tutte);

  WRubricheRemote rubriche(http);
  // The lambda holds utente and password by reference. Both are declared before rubriche in main,
  // so they outlive it.
  rubriche.Autorizzazione = [&](std::stop_token) {
    return std::optional<std::string>(WRubricheRemote::Basic(utente, password));
  };
  const std::string url = server.Base() + percorso;
  size_t letti = rubriche.ContattiCardDavAsync(url, {}).size();  // the server builds its cache
  // Every run overwrites letti, so the printed count is that of the last run.
  double nostroServer = velbench::Migliore(3, [&] { letti = rubriche.ContattiCardDavAsync(url, {}).size(); });
  // Where the time goes: the server's answer alone, then its XML parse.
  WHttpRichiesta report;
  report.Metodo = "REPORT";
  report.Url = url;
  report.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, password)}, {"Depth", "1"},
                         {"Content-Type", "application/xml; charset=utf-8"}};
  // This is the same query that the Python script sends, asking for the etag and the card data of
  // each contact.
  report.Corpo = R"(<?xml version="1.0" encoding="utf-8"?><c:addressbook-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><d:getetag/><c:address-data/></d:prop></c:addressbook-query>)";
  // The limit is 512 x 1,048,576 = 536,870,912 bytes, because the whole address book comes back as
  // one answer.
  report.MaxCorpo = size_t(512) << 20;
  std::string risposta;
  double soloHttp = velbench::Migliore(3, [&] { risposta = http.Esegui(report).Corpo; });
  // Parses the body left in risposta by the last HTTP run, so this step has to follow the one
  // above.
  double soloXml = velbench::Migliore(3, [&] { (void)WXml::Leggi(risposta); });
  size_t analizzate = 0;
  double nostroTesto = velbench::Migliore(3, [&] { analizzate = WVCard::Analizza(tutte).size(); });

  // Runs the script in one mode, returns its count and stores its best time in secondi. A non-zero
  // exit, or output without both numbers, ends the benchmark with the script's output as the
  // message.
  auto python = [&](const char* modo, double& secondi) {
    std::string uscita;
    // The arguments after the script text must keep the order in which it unpacks sys.argv[1:8],
    // from modo to file; with -c, argv[0] is "-c" itself.
    int rc = velpeer::Esegui({"/usr/bin/python3", "-c", kPython, modo, velpeer::CaProva::Condivisa().Ca.string(),
                              std::to_string(server.Porta()), percorso, utente, password, (dir / "carte.vcf").string()},
                             &uscita);
    long conto = 0;
    if (rc != 0 || std::sscanf(uscita.c_str(), "%ld %lf", &conto, &secondi) != 2) {
      std::fprintf(stderr, "python3-vobject (%s) failed: %s\n", modo, uscita.c_str());
      std::exit(1);
    }
    return conto;
  };
  double pyServer = 0, pyTesto = 0;
  long pyLetti = python("server", pyServer);
  long pyAnalizzate = python("testo", pyTesto);

  std::printf("contatti: %d (vCard text %.1f MB)\n", n, static_cast<double>(tutte.size()) / 1e6);
  // The ratio is Python's time over ours, so 6 s against 2 s prints 3.00 and a value above 1 means
  // ours is faster. The counts in brackets are not compared by the code; they are there for the
  // reader to check that both sides read the same contacts.
  std::printf("REPORT from Radicale  ours %8.3f s (%zu)  python3-vobject %8.3f s (%ld)  ratio %.2f\n", nostroServer,
              letti, pyServer, pyLetti, pyServer / nostroServer);
  std::printf("vCard text only       ours %8.3f s (%zu)  python3-vobject %8.3f s (%ld)  ratio %.1f\n", nostroTesto,
              analizzate, pyTesto, pyAnalizzate, pyTesto / nostroTesto);
  // Both parts are best times of separate runs, so they show roughly where our REPORT time goes
  // and need not add up to it.
  std::printf("of ours: answer over HTTP %.3f s (%.1f MB), XML parse %.3f s\n", soloHttp,
              static_cast<double>(risposta.size()) / 1e6, soloXml);
  std::printf("peak memory (ours) %ld MiB\n", velbench::PiccoMiB());
  return 0;
}
