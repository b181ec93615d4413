// Writes 1,000 feed documents of 100 items each (RSS 2.0, RSS 1.0 and Atom in turn, with HTML
// content, dates and enclosures), parses them all with WFeed::Analizza, then has python3-feedparser
// parse the same files in one process (its own start-up and file reading left out of its figure).
// Prints the best of three runs of ours, one run of feedparser (long enough by itself), feeds per
// second and the ratio.
//
//   bench_groupware_feed [folder]

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "groupware/feed/WFeed.h"

namespace {

// The remainder of n by 3 picks the format: 0 gives RSS 2.0, 1 RSS 1.0 and 2 Atom. Numbers 0 to
// 999 therefore make 334, 333 and 333 documents. The text depends on n alone, so every run parses
// the same bytes.
std::string Documento(int n) {
  std::ostringstream s;
  const int tipo = n % 3;
  if (tipo == 0) {
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<channel><title>Feed "
      << n << "</title><link>https://example.org/" << n << "/</link>\n";
    // Each item carries HTML in both usual ways, entity-escaped in the description and raw inside
    // CDATA in content:encoded, so both decoding paths are timed.
    for (int i = 0; i < 100; ++i)
      s << "<item><title>Voce " << i << " del feed " << n << " &amp; altro</title><link>https://example.org/" << n
        << "/" << i << "</link><guid>urn:" << n << ":" << i
        << "</guid><pubDate>Tue, 10 Jun 2025 04:00:00 GMT</pubDate><dc:creator>Autore " << i
        << "</dc:creator><description>&lt;p&gt;Riassunto della voce " << i
        << " con un po' di testo intorno per fare peso.&lt;/p&gt;</description>"
           "<content:encoded><![CDATA[<p>Testo completo della voce, <b>con</b> <a href=\"https://example.org/x\">"
           "collegamenti</a> e qualche paragrafo in piu'.</p><p>Secondo paragrafo.</p>]]></content:encoded>"
           "<enclosure url=\"https://example.org/a"
        << i << ".mp3\" length=\"123456\" type=\"audio/mpeg\"/></item>\n";
    s << "</channel></rss>\n";
  } else if (tipo == 1) {
    // In RSS 1.0 the items are siblings of the channel, not its children, so the channel is closed
    // before the loop starts. These items have plain text and no enclosure.
    s << "<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<channel rdf:about=\"https://example.net/\"><title>RDF "
      << n << "</title><link>https://example.net/</link></channel>\n";
    for (int i = 0; i < 100; ++i)
      s << "<item rdf:about=\"https://example.net/" << n << "/" << i << "\"><title>Voce " << i
        << "</title><link>https://example.net/" << n << "/" << i
        << "</link><dc:date>2024-01-02T03:04:05Z</dc:date><dc:creator>Carla</dc:creator>"
           "<description>Una descrizione breve ma non troppo della voce, con testo semplice.</description></item>\n";
    s << "</rdf:RDF>\n";
  } else {
    s << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom " << n
      << "</title><link href=\"https://example.com/\"/><id>urn:atom:" << n
      << "</id><updated>2025-01-01T00:00:00Z</updated>\n";
    // Here the date has a zone offset, 10:00+01:00 being 09:00 UTC, and the enclosure is a second
    // link told apart from the first only by its rel.
    for (int i = 0; i < 100; ++i)
      s << "<entry><title>Voce " << i << "</title><link rel=\"alternate\" href=\"https://example.com/" << n << "/"
        << i << "\"/><id>urn:atom:" << n << ":" << i
        << "</id><published>2025-01-02T10:00:00+01:00</published><author><name>Dario</name></author>"
           "<content type=\"html\">&lt;p&gt;Contenuto &lt;b&gt;HTML&lt;/b&gt; della voce.&lt;/p&gt;</content>"
           "<link rel=\"enclosure\" href=\"https://example.com/v.mp4\" type=\"video/mp4\" length=\"500\"/></entry>\n";
    s << "</feed>\n";
  }
  return s.str();
}

// The import and all file reads come before the clock, leaving only parsing in the figure. The
// first argument is the number of runs and the rest are files. The output, best seconds and then
// the item count, must keep the order that main's fscanf reads.
const char* kPython = R"(
import sys, time, feedparser
dati = []
for nome in sys.argv[2:]:
    with open(nome, 'rb') as f:
        dati.append(f.read())
meglio = 1e30
voci = 0
for _ in range(int(sys.argv[1])):
    t0 = time.monotonic()
    voci = sum(len(feedparser.parse(d).entries) for d in dati)
    meglio = min(meglio, time.monotonic() - t0)
print("%.6f %d" % (meglio, voci))
)";

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "velbench-feed";
  // The folder is wiped here and removed again at the end, even when it was named on the command
  // line, so it must hold nothing worth keeping.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::vector<std::string> documenti;
  std::vector<std::string> file;
  size_t byte = 0;
  for (int n = 0; n < 1000; ++n) {
    documenti.push_back(Documento(n));
    byte += documenti.back().size();
    file.push_back((base / ("feed" + std::to_string(n) + ".xml")).string());
    // The same text goes to memory for WFeed and to disk for Python. Binary mode keeps the bytes
    // identical.
    std::ofstream(file.back(), std::ios::binary) << documenti.back();
  }
  size_t voci = 0;
  const double noi = velbench::Migliore(3, [&] {
    // Reset on each run, or three runs would report 300,000 items in place of 100,000.
    voci = 0;
    for (const auto& d : documenti) voci += WFeed::Analizza(d).Voci.size();
  });
  std::printf("WFeed::Analizza     1000 feeds, %zu items, %.1f MB: %.3f s (%.0f feeds/s), peak %ld MiB\n", voci,
              static_cast<double>(byte) / 1e6, noi, 1000 / noi, velbench::PiccoMiB());

  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before popen starts it.
  std::ofstream(base / "confronto_feed.py") << kPython;
  std::string comando = "/usr/bin/python3 " + (base / "confronto_feed.py").string() + " 1";
  // The shell receives the whole command as one argument, which Linux caps at 128 KiB. A path such
  // as /tmp/velbench-feed/feed999.xml takes 31 characters with its space, so 1,000 files need
  // about 31 KB; many more files or a long folder name could pass the limit.
  for (const auto& f : file) comando += " " + f;
  FILE* p = popen(comando.c_str(), "r");
  double loro = -1;
  size_t vociLoro = 0;
  if (p) {
    // popen succeeds even when Python or feedparser is missing, because it only starts a shell.
    // The failure shows here, as output without both numbers, and -1 then selects the "not
    // available" message.
    if (std::fscanf(p, "%lf %zu", &loro, &vociLoro) != 2) loro = -1;
    pclose(p);
  }
  if (loro > 0) {
    std::printf("python3-feedparser  1000 feeds, %zu items: %.3f s (%.0f feeds/s)\n", vociLoro, loro, 1000 / loro);
    // Their time over ours, so above 1 means WFeed is faster: 20 s against 2 s prints 10.0.
    std::printf("ratio feedparser / WFeed: %.1f\n", loro / noi);
  } else {
    std::printf("python3-feedparser not available\n");
  }
  std::filesystem::remove_all(base);
  return 0;
}
