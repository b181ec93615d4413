// Parse throughput of the message model on one core, with GMime on the same corpus in the same run:
// the Python email test messages plus the generated corpus of realistic shapes. Each benchmark
// reports messages/s (items_per_second), MB/s (bytes_per_second) and heap allocations per message
// (every malloc of the process is counted, GMime's included).
//
//   bench_mail_model --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#ifdef VEL_CON_GMIME
#include <gmime/gmime.h>
#endif

#include "mail/model/WMailMessage.h"
#include "tests/mail/model/CorpusMime.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counting malloc itself (glibc's entry points stay reachable as __libc_*) sees every allocation:
// operator new, glib's g_malloc and ICU alike.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
// Constant-initialised, so it is ready for allocations made before main or any constructor runs.
// Relaxed order is enough, since the counter guards no other data.
static std::atomic<uint64_t> gAllocazioni{0};
// Defining malloc in the program replaces the library's one for the whole process. The body must
// not allocate, or it would call itself without end.
extern "C" void* malloc(size_t n) {
  gAllocazioni.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
// The two factors are passed on unmultiplied, which leaves the overflow check to glibc.
extern "C" void* calloc(size_t a, size_t b) {
  gAllocazioni.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// Each call counts as one allocation, even when the block grows in place.
extern "C" void* realloc(void* p, size_t n) {
  gAllocazioni.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Left undefined in address and thread sanitizer builds, which bring their own malloc. Allocazioni
// then returns 0 and "alloc/msg" reads 0.
#define VEL_CONTA_ALLOCAZIONI 1
#endif

namespace {

// The same messages in the same order, held twice: as views for the message and tree parsers, and
// as plain strings for the header parser and GMime. totale is the byte sum of one copy.
struct Corpus {
  std::vector<WVistaByte> messaggi;
  std::vector<std::string> byte;
  size_t totale = 0;
};

// The corpus is built once, on the first call, and shared by the benchmarks. Callers fetch it
// before they read the allocation counter, so building it is not charged to the first one that
// runs.
const Corpus& Dati() {
  static const Corpus c = [] {
    Corpus corpus;
    auto v = corpusmime::Python();
    for (auto& m : corpusmime::Generato()) v.push_back(std::move(m));
    for (auto& m : v) {
      corpus.totale += m.byte.size();
      // The copy into the shared string and the size above must come before the move below, which
      // empties m.byte.
      corpus.messaggi.emplace_back(std::make_shared<const std::string>(m.byte));
      corpus.byte.push_back(std::move(m.byte));
    }
    return corpus;
  }();
  return c;
}

uint64_t Allocazioni() {
#ifdef VEL_CONTA_ALLOCAZIONI
  return gAllocazioni.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

// Call it after the timing loop, when the iteration count is final. For example, 10 iterations
// over 500 messages give n = 5000, and 1,000,000 new allocations then show as 200 per message.
// With n at 0 the quotient is replaced by 0.
void Riporta(benchmark::State& s, uint64_t allocazioniPrima) {
  const auto& c = Dati();
  const auto n = static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(c.messaggi.size());
  s.SetItemsProcessed(n);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(c.totale));
  s.counters["alloc/msg"] = n ? double(Allocazioni() - allocazioniPrima) / double(n) : 0;
  s.counters["msgs"] = double(c.messaggi.size());
}

// The whole parse: tree, header properties, text and HTML bodies, attachments decoded.
void NostroMessaggio(benchmark::State& s) {
  const auto& c = Dati();
  const uint64_t prima = Allocazioni();
  for (auto _ : s)
    for (const auto& v : c.messaggi) {
      auto m = WMailMessage::Analizza(v);
      // Keeps the optimiser from dropping the parse. m also dies inside the loop, so its
      // destruction is part of the time.
      benchmark::DoNotOptimize(m);
    }
  Riporta(s, prima);
}
BENCHMARK(NostroMessaggio)->Unit(benchmark::kMillisecond);

// The tree alone: header blocks, parameters and boundaries; no body decoded.
void NostroAlbero(benchmark::State& s) {
  const auto& c = Dati();
  const uint64_t prima = Allocazioni();
  std::vector<std::string> errori;
  for (auto _ : s)
    for (const auto& v : c.messaggi) {
      // Emptied for each message so that errors don't pile up over the iterations; the vector
      // keeps its capacity.
      errori.clear();
      auto p = WMimeParser::Analizza(v, errori);
      benchmark::DoNotOptimize(p);
    }
  Riporta(s, prima);
}
BENCHMARK(NostroAlbero)->Unit(benchmark::kMillisecond);

void NostreIntestazioni(benchmark::State& s) {
  const auto& c = Dati();
  const uint64_t prima = Allocazioni();
  for (auto _ : s)
    for (const auto& b : c.byte) {
      auto m = WMailMessage::AnalizzaIntestazioni(b);
      benchmark::DoNotOptimize(m);
    }
  Riporta(s, prima);
}
BENCHMARK(NostreIntestazioni)->Unit(benchmark::kMillisecond);

// Hostile shapes, about 1 MB each: every reader must stay linear in the input.
std::vector<WVistaByte> Ostili() {
  std::vector<std::string> v;
  std::string ripeti;
  // 850,000 bytes of encoded-word openers. A reader that scans the rest of the line again from
  // each "=?" would do quadratic work.
  for (int i = 0; i < 170000; ++i) ripeti += "=?a=?";
  v.push_back("Subject: " + ripeti + "\n\nx");
  std::string lunga = "Subject: =?";
  // One opener is followed by 1 MiB without any "?", then by 100,000 more openers.
  lunga += std::string(1 << 20, 'a');
  for (int i = 0; i < 100000; ++i) lunga += "=?";
  v.push_back(lunga + "\n\nx");
  std::string parametri = "Content-Type: text/plain";
  // 60,000 different names in the RFC 2231 continuation form, with sections 0 to 6: i = 8 gives
  // "p8*1*=x". Joining them by a linear search over the names would be quadratic.
  for (int i = 0; i < 60000; ++i) parametri += "; p" + std::to_string(i) + "*" + std::to_string(i % 7) + "*=x";
  v.push_back(parametri + "\n\nx");
  std::string parti = "Content-Type: multipart/mixed; boundary=b\n\n";
  // Each delimiter line starts another empty part, and the closing "--b--" never comes.
  for (int i = 0; i < 200000; ++i) parti += "--b\n";
  v.push_back(parti);
  std::string annidati;
  // 10,000 multiparts, each inside the one before and all with the same boundary. A parser that
  // recursed without a limit would go as deep as the input says.
  for (int i = 0; i < 10000; ++i) annidati += "Content-Type: multipart/mixed; boundary=x\n\n--x\n";
  v.push_back(annidati);
  std::string html = "Content-Type: text/html\n\n";
  // "</scripts>" does not end a script element and no comment is closed, so a search for either
  // end runs to the end of the input.
  for (int i = 0; i < 100000; ++i) html += "<p><script>a</scripts><!-- ";
  v.push_back(html);
  std::string indirizzi = "To: ";
  // Escaped quotes inside quoted names, with comments between the addresses.
  for (int i = 0; i < 100000; ++i) indirizzi += "\"a\\\"b\" <c@d>, (e) ";
  v.push_back(indirizzi + "\n\nx");
  std::vector<WVistaByte> r;
  for (auto& m : v) r.emplace_back(std::make_shared<const std::string>(std::move(m)));
  return r;
}

void NostroOstile(benchmark::State& s) {
  // The library may call this function several times while it settles the iteration count. The
  // static keeps the inputs from being rebuilt, and they are made outside the timed loop.
  static const auto messaggi = Ostili();
  size_t totale = 0;
  for (const auto& m : messaggi) totale += m.Lunghezza();
  for (auto _ : s)
    for (const auto& v : messaggi) {
      auto m = WMailMessage::Analizza(v);
      benchmark::DoNotOptimize(m);
    }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * messaggi.size()));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * totale));
}
BENCHMARK(NostroOstile)->Unit(benchmark::kMillisecond);

#ifdef VEL_CON_GMIME
// Initialises GMime once, however many benchmarks ask for it. They call it before reading the
// allocation counter, so the setup is not counted.
void InizializzaGmime() {
  static const bool pronto = [] {
    g_mime_init();
    return true;
  }();
  (void)pronto;
}

// The caller owns the returned message and must unref it; it is null when GMime cannot build one.
// The parser and stream can be released here because the message holds its own references to what
// it still needs.
GMimeMessage* GmimeMessaggio(const std::string& b) {
  GMimeStream* st = g_mime_stream_mem_new_with_buffer(b.data(), b.size());
  GMimeParser* p = g_mime_parser_new_with_stream(st);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  g_object_unref(p);
  g_object_unref(st);
  return m;
}

// The same work as NostroMessaggio: addresses, subject, date, and every leaf decoded (text parts
// converted to UTF-8).
void Decodifica(GMimeObject* o, size_t& somma) {
  if (GMIME_IS_MULTIPART(o)) {
    const int n = g_mime_multipart_get_count(GMIME_MULTIPART(o));
    for (int i = 0; i < n; ++i) Decodifica(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), somma);
    return;
  }
  // Leaves that are not plain parts, such as an attached message, are skipped and not descended
  // into.
  if (!GMIME_IS_PART(o)) return;
  // A text part is also a GMimePart, so this test has to come before the general case below.
  if (GMIME_IS_TEXT_PART(o)) {
    // The text is a new string that must be freed. It may be null, which g_free accepts.
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
    somma += t ? strlen(t) : 0;
    g_free(t);
    return;
  }
  if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o))) {
    GMimeStream* mem = g_mime_stream_mem_new();
    // Writing through the wrapper undoes the transfer encoding, so the sum counts decoded bytes.
    // The wrapper is borrowed from the part and is not released; the byte array belongs to mem and
    // is read before the unref.
    g_mime_data_wrapper_write_to_stream(w, mem);
    somma += g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem))->len;
    g_object_unref(mem);
  }
}

void GmimeMessaggioCompleto(benchmark::State& s) {
  InizializzaGmime();
  const auto& c = Dati();
  const uint64_t prima = Allocazioni();
  size_t somma = 0;
  for (auto _ : s)
    for (const auto& b : c.byte) {
      GMimeMessage* m = GmimeMessaggio(b);
      if (!m) continue;
      somma += internet_address_list_length(g_mime_message_get_from(m));
      somma += internet_address_list_length(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO));
      if (const char* sub = g_mime_message_get_subject(m)) somma += strlen(sub);
      somma += g_mime_message_get_date(m) != nullptr;
      if (GMimeObject* r = g_mime_message_get_mime_part(m)) Decodifica(r, somma);
      // The address lists, subject, date and parts read above belong to the message, so it is
      // released last.
      g_object_unref(m);
    }
  // Using the sum keeps the calls that feed it from being optimised away.
  benchmark::DoNotOptimize(somma);
  Riporta(s, prima);
}
BENCHMARK(GmimeMessaggioCompleto)->Unit(benchmark::kMillisecond);

// The counterpart of NostroAlbero: the message is built and released, but no leaf is decoded.
void GmimeAlbero(benchmark::State& s) {
  InizializzaGmime();
  const auto& c = Dati();
  const uint64_t prima = Allocazioni();
  for (auto _ : s)
    for (const auto& b : c.byte) {
      GMimeMessage* m = GmimeMessaggio(b);
      benchmark::DoNotOptimize(m);
      if (m) g_object_unref(m);
    }
  Riporta(s, prima);
}
BENCHMARK(GmimeAlbero)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
