// Fuzz target: the sanitising HTML parser. Whatever the input, the tree keeps its shape (parents,
// indices, bounded depth) and nothing active survives: no "on" attribute, no dangerous URL in a URL
// attribute, no dangerous style attribute or sheet.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "render/html/WHtmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view testo(reinterpret_cast<const char*>(data), size);
  WHtmlDocumento d = WHtmlParser::Analizza(testo);
  std::vector<std::pair<const WHtmlNodo*, size_t>> pila{{d.Radice.get(), 0}};
  size_t nodi = 0;
  while (!pila.empty()) {
    auto [n, profondita] = pila.back();
    pila.pop_back();
    ++nodi;
    if (n->Indice >= d.NumeroNodi || profondita > WHtmlParser::ProfonditaMassima + 1) std::abort();
    if (n->EsTesto() != n->Tag.empty()) std::abort();
    for (const auto& [k, v] : n->Attributi) {
      if (k.size() >= 2 && k[0] == 'o' && k[1] == 'n') std::abort();
      if ((k == "href" || k == "src" || k == "action" || k == "background" || k == "formaction") && WHtmlParser::Pericoloso(v))
        std::abort();
      if (k == "style" && WHtmlParser::CssPericoloso(v)) std::abort();
    }
    for (const auto& f : n->Figli) {
      if (f->Padre != n) std::abort();
      pila.emplace_back(f.get(), profondita + 1);
    }
  }
  if (nodi != d.NumeroNodi) std::abort();
  for (const auto& f : d.Fogli)
    if (WHtmlParser::CssPericoloso(f)) std::abort();
  (void)WHtmlParser::ImmaginiRemote(d);
  (void)WHtmlParser::RiferimentiRemoti(d);
  (void)WHtmlParser::DecodificaHtml5(testo);
  return 0;
}
