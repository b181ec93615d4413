// Parse and build throughput of the JSON reader and builder on one large document.
//
// The document is the file named by VELASTRO_BENCH_JSON (bench_json.py writes one and compares the
// figures with python3's json on the same file); without it a document of about 32 MB is made here.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/base/WJsonBuilder.h"
#include "foundation/base/WJsonTool.h"

namespace {

using Jnode = WJsonTool::Jnode;

// Records depend only on i, so one target size always gives the same bytes. The size is tested
// between records: the text passes the target by at most the rest of one record and the closing
// brackets.
std::string Genera(size_t byte) {
  WJsonBuilder b;
  b.addStartJson();
  b.addStartArray("messaggi");
  for (int i = 0; b.ToString().size() < byte; ++i) {
    b.addStartObject();
    b.addIntObject("id", i);
    b.addStringObject("oggetto", "Re: riunione del " + std::to_string(i % 28 + 1) + " \xE2\x80\x94 verbale \"finale\"");
    b.addStringObject("mittente", "Anna Bianchi <anna" + std::to_string(i % 97) + "@esempio.it>");
    // The product is computed in int before the remainder. With over 200 bytes a record, 32 MB
    // needs fewer than 170,000 records, so 37 * i stays below 7 million.
    b.addIntObject("dimensione", i * 37 % 100000);
    b.addRawObject("punteggio", std::to_string(i % 1000) + ".25");
    b.addBoolObject("letto", i % 3 == 0);
    b.addStartArray("etichette");
    b.addStringItem("lavoro");
    b.addStringItem("urgente");
    b.addEndArray();
    b.addStringObject("testo", "Buongiorno,\nin allegato il verbale. Citt\xC3\xA0, perch\xC3\xA9\ttab \\ barra.\n");
    b.addEndObject();
  }
  b.addEndArray();
  b.addEndJson();
  return b.ToString();
}

const std::string& Documento() {
  // Built on the first call and then shared, so both benchmarks work on the same bytes. Both call
  // it before their timed loop, which keeps the loading or making of the text out of the figures.
  static const std::string doc = [] {
    if (const char* p = std::getenv("VELASTRO_BENCH_JSON")) {
      std::ifstream in(p, std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // An empty file ends the run just as an unreadable one does; there is no fall back to the
      // made document once the variable is set.
      if (!s.empty()) return s;
      std::fprintf(stderr, "bench_json: cannot read %s\n", p);
      std::exit(2);
    }
    return Genera(size_t{32} << 20);
  }();
  return doc;
}

// Members of a chain in text order (the chain runs backwards).
std::vector<const Jnode*> Membri(const Jnode& n) {
  // For {"a":1,"b":2} the chain gives b, a and the reversed copy a, b. The pointers are borrowed
  // from the tree, which must outlive the vector.
  std::vector<const Jnode*> v;
  for (const Jnode* m = n.child.get(); m; m = m->next.get()) v.push_back(m);
  return {v.rbegin(), v.rend()};
}

void Elementi(WJsonBuilder& b, const Jnode& n);

void Oggetto(WJsonBuilder& b, const Jnode& n) {
  for (const Jnode* m : Membri(n)) {
    if (m->child) {
      b.addStartObjectName(m->name);
      Oggetto(b, *m);
      b.addEndObject();
    } else if (m->items) {
      b.addStartArray(m->name);
      Elementi(b, *m);
      b.addEndArray();
    } else if (m->type == 1) {
      // A null string has to go in raw: through addStringObject it could not be told from the text
      // "null".
      if (m->isNull) b.addRawObject(m->name, "null");
      else b.addStringObject(m->name, m->value);
    } else if (m->type != 0) {
      b.addRawObject(m->name, m->value);
    }
  }
}

// Dereferences n.items unchecked, so callers test it first, as Oggetto and the nested case below
// do.
void Elementi(WJsonBuilder& b, const Jnode& n) {
  for (const auto& e : *n.items) {
    if (e->child) {
      b.addStartObject();
      Oggetto(b, *e);
      b.addEndObject();
    } else if (e->items) {
      b.Buffer().push_back('[');
      Elementi(b, *e);
      b.addEndArray();
    } else if (e->type == 1 && !e->isNull) {
      b.addStringItem(e->value);
    } else {
      b.Buffer() += e->isNull ? "null" : e->value;
      b.Buffer().push_back(',');
    }
  }
}

std::string Costruisci(const Jnode& radice) {
  WJsonBuilder b;
  b.addStartJson();
  Oggetto(b, radice);
  b.addEndJson();
  // Moves the text out of the local builder instead of copying some 32 MB inside the timed loop.
  return std::move(b.Buffer());
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& doc = Documento();
  for (auto _ : state) {
    // A new tool each round; the tree is also destroyed within the round, so freeing it counts in
    // the parse time.
    WJsonTool tool;
    auto radice = tool.Parse(doc);
    if (!radice) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(radice.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
}

void BM_JsonBuild(benchmark::State& state) {
  WJsonTool tool;
  auto radice = tool.Parse(Documento());
  size_t byte = 0;
  for (auto _ : state) {
    std::string s = Costruisci(*radice);
    // Throughput uses the size of the rebuilt text, which can differ from the input's, for example
    // when a supplied file has spaces between tokens.
    byte = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * byte));
  state.counters["MB"] = static_cast<double>(byte) / 1e6;
}

BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
