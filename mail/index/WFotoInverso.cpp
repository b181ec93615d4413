// The mapped snapshot: "inverso.dat" read without decoding its posting lists, which stay in the file
// until a search or a change asks for one.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/WErrore.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WMailIndex.h"

namespace {

// Checks and decodes `conteggio` ascending ids from the bytes; false unless they use every byte and
// end at `ultimo`.
bool DecodificaControllata(std::string_view byte, int32_t conteggio, int32_t ultimo, WIds* ids) {
  WLettoreBinario d(byte);
  uint64_t somma = 0;
  if (ids) ids->reserve(static_cast<size_t>(conteggio));
  for (int32_t j = 0; j < conteggio; ++j) {
    const uint32_t delta = d.Varint();
    if (!d.Ok() || delta == 0) return false;
    somma += delta;
    if (somma > INT32_MAX) return false;
    if (ids) ids->push_back(static_cast<int32_t>(somma));
  }
  return d.Restanti() == 0 && static_cast<int64_t>(somma) == ultimo;
}

}  // namespace

const WFotoInverso::Voce* WFotoInverso::Trova(uint32_t chiave) const noexcept {
  const auto it = std::lower_bound(Voci.begin(), Voci.end(), chiave, [](const Voce& v, uint32_t k) { return v.Chiave < k; });
  return it != Voci.end() && it->Chiave == chiave ? &*it : nullptr;
}

bool WFotoInverso::Decodifica(const Voce& v, WIds& ids) const {
  ids.clear();
  return DecodificaControllata(std::string_view(Mappa.Dati() + v.Inizio, static_cast<size_t>(v.Usati)), v.Conteggio,
                               v.Ultimo, &ids);
}

bool WFotoInverso::Copia(const Voce& v, WElencoPosting& e) const {
  const std::string_view byte(Mappa.Dati() + v.Inizio, static_cast<size_t>(v.Usati));
  if (!DecodificaControllata(byte, v.Conteggio, v.Ultimo, nullptr)) return false;
  e.Byte.assign(byte.begin(), byte.end());
  if (e.Byte.size() < 8) e.Byte.resize(8);
  e.Usati = v.Usati;
  e.Conteggio = v.Conteggio;
  e.Ultimo = v.Ultimo;
  return true;
}

WElencoPosting* WStatoIndice::Elenco(uint32_t chiave, bool crea) {
  if (auto it = Inverso.find(chiave); it != Inverso.end()) return &it->second;
  if (Foto)
    if (const auto* v = Foto->Trova(chiave)) {
      WElencoPosting e;
      if (!Foto->Copia(*v, e)) throw WFotoInversoGuasta("elenco della chiave " + std::to_string(chiave) + " illeggibile");
      return &Inverso.emplace(chiave, std::move(e)).first->second;
    }
  return crea ? &Inverso[chiave] : nullptr;
}

WIds WStatoIndice::Ids(uint32_t chiave) const {
  if (auto it = Inverso.find(chiave); it != Inverso.end()) return it->second.Decodifica();
  WIds ids;
  if (Foto)
    if (const auto* v = Foto->Trova(chiave))
      if (!Foto->Decodifica(*v, ids)) throw WFotoInversoGuasta("elenco della chiave " + std::to_string(chiave) + " illeggibile");
  return ids;
}

void WStatoIndice::PerOgniElenco(
    const std::function<void(uint32_t, int32_t, int32_t, std::string_view)>& f) const {
  std::vector<uint32_t> chiavi;
  chiavi.reserve(Inverso.size());
  for (const auto& [k, e] : Inverso) chiavi.push_back(k);
  std::sort(chiavi.begin(), chiavi.end());
  auto memoria = chiavi.begin();
  auto emettiMemoria = [&](uint32_t k) {
    const WElencoPosting& e = Inverso.at(k);
    f(k, e.Conteggio, e.Ultimo, std::string_view(reinterpret_cast<const char*>(e.Byte.data()), static_cast<size_t>(e.Usati)));
  };
  if (Foto)
    for (const auto& v : Foto->Voci) {
      while (memoria != chiavi.end() && *memoria < v.Chiave) emettiMemoria(*memoria++);
      if (memoria != chiavi.end() && *memoria == v.Chiave) {
        emettiMemoria(*memoria++);
        continue;
      }
      f(v.Chiave, v.Conteggio, v.Ultimo, std::string_view(Foto->Mappa.Dati() + v.Inizio, static_cast<size_t>(v.Usati)));
    }
  while (memoria != chiavi.end()) emettiMemoria(*memoria++);
}

std::optional<int64_t> WMailIndex::MappaFotografia(const std::filesystem::path& file, int64_t lunghezzaLog,
                                                   WStatoIndice& stato) {
  stato.Svuota();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto foto = std::make_shared<WFotoInverso>();
  const auto dimensione = static_cast<uint64_t>(st.st_size);
  foto->Mappa.Apri(file, dimensione, true);
  const std::string_view dati(foto->Mappa.Dati(), dimensione);
  WLettoreBinario l(dati);
  const auto coperto = LeggiTestaFotografia(l, lunghezzaLog, stato);
  if (!coperto) return std::nullopt;
  auto fallisci = [&]() -> std::optional<int64_t> {
    stato.Svuota();
    return std::nullopt;
  };
  const int32_t chiavi = l.I32();
  if (!l.Ok() || chiavi < 0 || static_cast<size_t>(chiavi) > l.Restanti() / 16) return fallisci();
  foto->Voci.reserve(static_cast<size_t>(chiavi));
  bool ordinate = true;
  // The key table is most of the file: walked with one bounds check per entry.
  uint64_t p = l.Posizione();
  for (int32_t i = 0; i < chiavi; ++i) {
    if (dimensione - p < 16) return fallisci();
    const char* e = dati.data() + p;
    WFotoInverso::Voce v;
    v.Chiave = WBinario::LeggiU32(e);
    v.Conteggio = WBinario::LeggiI32(e + 4);
    v.Ultimo = WBinario::LeggiI32(e + 8);
    v.Usati = WBinario::LeggiI32(e + 12);
    p += 16;
    if (v.Conteggio < 0 || v.Ultimo < 0 || v.Usati < 0 || static_cast<uint64_t>(v.Usati) > dimensione - p ||
        v.Conteggio > v.Usati)
      return fallisci();
    v.Inizio = p;
    p += static_cast<uint64_t>(v.Usati);
    if (!foto->Voci.empty() && foto->Voci.back().Chiave >= v.Chiave) ordinate = false;
    foto->Voci.push_back(v);
  }
  if (!ordinate) {
    // Written by an older version, in no order.
    std::sort(foto->Voci.begin(), foto->Voci.end(), [](const auto& a, const auto& b) { return a.Chiave < b.Chiave; });
    for (size_t i = 1; i < foto->Voci.size(); ++i)
      if (foto->Voci[i].Chiave == foto->Voci[i - 1].Chiave) return fallisci();
  }
  // The key table was walked through the mapping: its pages need not stay resident.
  foto->Mappa.Rilascia();
  stato.Foto = std::move(foto);
  return *coperto;
}
