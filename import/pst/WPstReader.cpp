/*
 * Builds the folder tree, message lists and complete messages of a data file from the property
 * maps and tables of its nodes. Cartelle yields the tree, Messaggi the message ids of one of its
 * folders, and Messaggio loads one id with its recipients, attachments and embedded messages.
 * Related nodes are found by swapping the type bits of a node id, or as subnodes of the message.
 * Damage is contained where possible: an unreadable branch, list or attachment is dropped, while a
 * missing root folder or unreadable properties of the requested message throw. The reader owns the
 * file, and the results are separate objects.
 */
#include "import/pst/WPstReader.h"

#include <algorithm>
#include <set>

#include "foundation/app/WTranslate.h"

namespace wpstreader {

// Fixed node ids: the first three are looked up in the file itself, the last two only among the
// subnodes of a message.
constexpr uint32_t kRadice = 0x122;
constexpr uint32_t kArchivio = 0x21;
constexpr uint32_t kNomi = 0x61;
constexpr uint32_t kDestinatari = 0x692;
constexpr uint32_t kAllegati = 0x671;

// The low 5 bits of a node id are its type and the rest is shared by related nodes. Folder 0x122
// thus has its table of subfolders at 0x12D (type 0x0D) and its table of messages at 0x12E (type
// 0x0E).
uint32_t ConTipo(uint32_t nid, uint32_t tipo) { return (nid & ~0x1Fu) | tipo; }

// The pointer refers into the map and dies with the entry, so it must not be used after the map is
// reassigned.
const WPstValore* Cerca(const WPstMappa& m, uint16_t id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second.Valore;
}

// A missing property, one of another type and an empty string all look the same to the caller.
std::string Testo(const WPstMappa& m, uint16_t id) {
  const WPstValore* v = Cerca(m, id);
  const std::string* s = v ? v->Se<std::string>() : nullptr;
  return s ? *s : std::string();
}

// Sums the binary and string values only; LeggiMessaggio charges the result to the running total
// of a message.
size_t Peso(const WPstMappa& m) {
  size_t n = 0;
  for (const auto& [id, v] : m) {
    if (auto b = v.Valore.Se<WPstByte>()) n += b->size();
    else if (auto t = v.Valore.Se<std::string>()) n += t->size();
  }
  return n;
}

}  // namespace wpstreader

std::vector<std::string> WPstCartella::Percorso() const {
  std::vector<std::string> p;
  // The loop stops at the folder without a parent, so the root's name is left out: for root, A, B
  // the path of B is {A, B}, and the root's own path is empty.
  for (const WPstCartella* c = this; c && c->Padre; c = c->Padre) p.insert(p.begin(), c->Nome);
  return p;
}

// Parents come before their children and siblings keep their order, thanks to the reversed push.
// The list starts with this folder, and its pointers are valid only while the tree lives.
std::vector<const WPstCartella*> WPstCartella::Tutte() const {
  std::vector<const WPstCartella*> out;
  std::vector<const WPstCartella*> pila{this};
  while (!pila.empty()) {
    const WPstCartella* c = pila.back();
    pila.pop_back();
    out.push_back(c);
    for (auto it = c->Figli.rbegin(); it != c->Figli.rend(); ++it) pila.push_back(it->get());
  }
  return out;
}

std::string WPstAllegato::Nome() const {
  // The first non-empty name wins, with 0x3001 as the last resort.
  for (uint16_t id : {uint16_t(0x3707), uint16_t(0x3704)}) {
    std::string s = wpstreader::Testo(Proprieta, id);
    if (!s.empty()) return s;
  }
  return wpstreader::Testo(Proprieta, 0x3001);
}

const WPstValore* WPstMessaggio::operator[](uint16_t id) const { return wpstreader::Cerca(Proprieta, id); }

std::string WPstMessaggio::Stringa(uint16_t id) const { return wpstreader::Testo(Proprieta, id); }

// Accepts the three integer widths. A 64-bit value keeps its low 32 bits, so 0x100000005 gives 5;
// a missing or non-integer property gives 0, like a stored zero.
int32_t WPstMessaggio::Intero(uint16_t id) const {
  const WPstValore* v = (*this)[id];
  if (!v) return 0;
  if (auto p = v->Se<int32_t>()) return *p;
  if (auto p = v->Se<int16_t>()) return *p;
  if (auto p = v->Se<int64_t>()) return static_cast<int32_t>(static_cast<uint64_t>(*p) & 0xFFFFFFFFu);
  return 0;
}

std::optional<WDataOra> WPstMessaggio::Data(uint16_t id) const {
  const WPstValore* v = (*this)[id];
  if (!v) return std::nullopt;
  if (auto p = v->Se<WDataOra>()) return *p;
  return std::nullopt;
}

WPstReader::WPstReader(std::unique_ptr<WPstFile> file) : WPstReader(std::move(file), Limiti{}) {}

WPstReader::WPstReader(std::unique_ptr<WPstFile> file, Limiti limiti) : file_(std::move(file)), limiti_(limiti) {}

// Closes the file but keeps the object, and does nothing if the reader was built without one.
void WPstReader::Dispose() noexcept {
  if (file_) file_->Dispose();
}

// Null means the node does not exist; damaged properties throw instead, and Cartelle treats both
// cases alike.
std::unique_ptr<WPstCartella> WPstReader::LeggiCartella(uint32_t nid) {
  auto nodo = WPstNodoDati::Di(*file_, nid);
  if (!nodo) return nullptr;
  WPstMappa m = WPstProprieta::Leggi(*nodo);
  auto c = std::make_unique<WPstCartella>();
  c->Nid = nid;
  c->Nome = wpstreader::Testo(m, 0x3001);
  c->Classe = wpstreader::Testo(m, 0x3613);
  if (const WPstValore* v = wpstreader::Cerca(m, 0x3602))
    if (auto p = v->Se<int32_t>()) c->Conteggio = *p;
  return c;
}

// Walks the tree from the root with an explicit stack. The root is indispensable, but any other
// folder that cannot be read is left out together with its subtree.
std::unique_ptr<WPstCartella> WPstReader::Cartelle() {
  std::unique_ptr<WPstCartella> radice;
  try {
    radice = LeggiCartella(wpstreader::kRadice);
  } catch (const WPstException&) {
  }
  if (!radice) throw WPstException(WTranslate::T("PstRadiceMancante", "cartella radice non trovata: file danneggiato"));
  // Ids already met are not attached again, so a table that lists an ancestor cannot make a loop
  // and no folder gets two parents.
  std::set<uint32_t> visti{wpstreader::kRadice};
  struct Passo {
    WPstCartella* Cartella;
    int Profondita;
  };
  std::vector<Passo> pila{{radice.get(), 0}};
  while (!pila.empty()) {
    Passo p = pila.back();
    pila.pop_back();
    // A folder one level past the limit is still in the tree; only its children are not read.
    if (p.Profondita > limiti_.ProfonditaCartelle) continue;
    std::vector<uint32_t> figli;
    try {
      auto nodo = WPstNodoDati::Di(*file_, wpstreader::ConTipo(p.Cartella->Nid, 0x0D));
      if (!nodo) continue;
      WPstTabella t(*nodo);
      // Ids are copied out so that the table is released before the child folders are read.
      for (const auto& r : t.Righe) figli.push_back(r.Id);
    } catch (const WPstException&) {
      continue;
    }
    for (uint32_t id : figli) {
      if ((id & 0x1F) == 0x03 || visti.count(id)) continue;
      // Recorded before the read, so a folder that fails is not tried again from another table.
      visti.insert(id);
      std::unique_ptr<WPstCartella> f;
      try {
        f = LeggiCartella(id);
      } catch (const WPstException&) {
      }
      if (!f) continue;
      // The bare parent pointer stays valid because each folder is allocated on its own: growing
      // Figli moves the owning pointers, not the folders.
      f->Padre = p.Cartella;
      p.Cartella->Figli.push_back(std::move(f));
    }
    // Children are read in order, each subtree before the next sibling's.
    for (auto it = p.Cartella->Figli.rbegin(); it != p.Cartella->Figli.rend(); ++it)
      pila.push_back({it->get(), p.Profondita + 1});
  }
  return radice;
}

// Takes the folder id from a property of the archive node and finds it in the given tree. Whatever
// goes wrong, the answer is the root, so the result is never null; it points into the caller's
// tree.
const WPstCartella* WPstReader::CartellaUtente(const WPstCartella& radice) {
  try {
    auto nodo = WPstNodoDati::Di(*file_, wpstreader::kArchivio);
    if (!nodo) return &radice;
    WPstMappa m = WPstProprieta::Leggi(*nodo);
    const WPstValore* v = wpstreader::Cerca(m, 0x35E0);
    const WPstByte* b = v ? v->Se<WPstByte>() : nullptr;
    if (!b || b->size() < 24) return &radice;
    // The node id is the last 4 bytes of a 24-byte entry, hence the length test above.
    const uint32_t nid = WPstFile::U32(*b, 20);
    for (const WPstCartella* c : radice.Tutte())
      if (c->Nid == nid) return c;
  } catch (const WPstException&) {
  }
  return &radice;
}

// An empty result covers a missing node, a missing property and damage alike.
WPstByte WPstReader::ChiaveArchivio() {
  try {
    auto nodo = WPstNodoDati::Di(*file_, wpstreader::kArchivio);
    if (!nodo) return {};
    WPstMappa m = WPstProprieta::Leggi(*nodo);
    const WPstValore* v = wpstreader::Cerca(m, 0x0FF9);
    if (const WPstByte* b = v ? v->Se<WPstByte>() : nullptr) return *b;
  } catch (const WPstException&) {
  }
  return {};
}

// The ids come in table order. An unreadable table gives an empty list, the same as a folder
// without messages.
std::vector<uint32_t> WPstReader::Messaggi(const WPstCartella& cartella) {
  std::vector<uint32_t> out;
  try {
    auto nodo = WPstNodoDati::Di(*file_, wpstreader::ConTipo(cartella.Nid, 0x0E));
    if (!nodo) return out;
    WPstTabella t(*nodo);
    out.reserve(t.Righe.size());
    for (const auto& r : t.Righe) out.push_back(r.Id);
  } catch (const WPstException&) {
    out.clear();
  }
  return out;
}

std::unique_ptr<WPstMessaggio> WPstReader::Messaggio(uint32_t nid) {
  auto nodo = WPstNodoDati::Di(*file_, nid);
  if (!nodo) return nullptr;
  auto m = std::make_unique<WPstMessaggio>();
  m->Nid = nid;
  // One counter serves this message and everything embedded in it, so nesting cannot multiply the
  // limits.
  Conto conto;
  LeggiMessaggio(*m, *nodo, 0, conto);
  return m;
}

// Properties are read first because they name the code page that the tables need. Their failure
// propagates to the caller, whereas recipients and attachments are each guarded separately.
void WPstReader::LeggiMessaggio(WPstMessaggio& m, const WPstNodoDati& nodo, int profondita, Conto& conto) {
  m.Proprieta = WPstProprieta::Leggi(nodo);
  WPstCodifica codifica;
  if (const WPstValore* v = m[0x3FFD]) {
    if (auto cp = v->Se<int32_t>()) {
      codifica = WPstHeap::CodePage(*cp);
      // In a non-Unicode file the strings were first decoded with the default encoding, so they
      // are read again with the right one. This replaces the map that v and cp point into, so
      // neither may be used afterwards.
      if (!file_->Unicode()) m.Proprieta = WPstProprieta::Leggi(nodo, codifica);
    }
  }
  try {
    if (auto t = nodo.Sotto(wpstreader::kDestinatari)) {
      WPstTabella tab(*t, codifica);
      for (auto& r : tab.Righe) m.Destinatari.push_back(std::move(r.Valori));
    }
  } catch (const WPstException&) {
    // Discards what was collected so far, so the list is either complete or empty.
    m.Destinatari.clear();
  }
  std::vector<uint32_t> righe;
  try {
    if (auto t = nodo.Sotto(wpstreader::kAllegati)) {
      WPstTabella tab(*t, codifica);
      for (const auto& r : tab.Righe) righe.push_back(r.Id);
    }
  } catch (const WPstException&) {
    righe.clear();
  }
  for (uint32_t id : righe) {
    // Counted before reading, so failed attachments use up the limit too. Since the counters are
    // shared, reaching a limit inside an embedded message also stops the outer loop at its next
    // attachment.
    if (++conto.Allegati > limiti_.AllegatiPerMessaggio || conto.Byte > file_->Lunghezza() + (uint64_t(64) << 20)) break;
    try {
      auto sotto = nodo.Sotto(id);
      if (!sotto) continue;
      WPstAllegato a;
      a.Proprieta = WPstProprieta::Leggi(*sotto, codifica);
      conto.Byte += wpstreader::Peso(a.Proprieta);
      auto it = a.Proprieta.find(0x3701);
      if (it != a.Proprieta.end()) {
        // Property 0x3701 is either the content as bytes or an object that names a subnode holding
        // an embedded message. Past the depth or count limit the attachment is kept without its
        // message.
        if (auto b = it->second.Valore.Se<WPstByte>()) {
          a.Dati = *b;
        } else if (auto o = it->second.Valore.Se<WPstOggetto>();
                   o && profondita < limiti_.ProfonditaIncorporati &&
                   conto.Incorporati < limiti_.IncorporatiPerMessaggio) {
          if (auto interno = sotto->Sotto(o->Nid)) {
            ++conto.Incorporati;
            auto e = std::make_unique<WPstMessaggio>();
            e->Nid = o->Nid;
            // If the embedded properties cannot be read, the exception reaches the catch below and
            // the whole attachment is skipped.
            LeggiMessaggio(*e, *interno, profondita + 1, conto);
            a.Messaggio = std::move(e);
          }
        }
      }
      m.Allegati.push_back(std::move(a));
    } catch (const WPstException&) {
      continue;
    }
  }
}

// Finds the property id that this file assigned to a number within a GUID. The table is built on
// the first call and reused by later ones.
std::optional<uint16_t> WPstReader::IdConNome(const WPstGuid& guid, uint32_t lid) {
  if (!nomi_) {
    // Created before the read, so a failure leaves an empty table and the read is not repeated on
    // every call.
    nomi_.emplace();
    try {
      auto nodo = WPstNodoDati::Di(*file_, wpstreader::kNomi);
      if (nodo) {
        WPstMappa m = WPstProprieta::Leggi(*nodo);
        auto flusso = [&](uint16_t id) {
          const WPstValore* v = wpstreader::Cerca(m, id);
          const WPstByte* b = v ? v->Se<WPstByte>() : nullptr;
          return b ? *b : WPstByte();
        };
        const WPstByte guids = flusso(0x0002);
        const WPstByte voci = flusso(0x0003);
        const WPstGuid mapi = *WPstGuid::DaTesto("00020328-0000-0000-C000-000000000046");
        const WPstGuid pubbliche = *WPstGuid::DaTesto("00020329-0000-0000-C000-000000000046");
        for (size_t o = 0; o + 8 <= voci.size(); o += 8) {
          const uint32_t id = WPstFile::U32(voci, o);
          const uint16_t wGuid = WPstFile::U16(voci, o + 4);
          const uint16_t idx = WPstFile::U16(voci, o + 6);
          // Only entries with the low bit clear are indexed by number; the remaining bits select
          // the GUID.
          if (wGuid & 1) continue;
          const size_t g = wGuid >> 1;
          WPstGuid chiave{};
          if (g == 1) chiave = mapi;
          else if (g == 2) chiave = pubbliche;
          else if (g >= 3 && (g - 3) * 16 + 16 <= guids.size())
            std::copy_n(guids.begin() + static_cast<ptrdiff_t>((g - 3) * 16), 16, chiave.Byte.begin());
          (*nomi_)[{id, chiave}] = static_cast<uint16_t>(0x8000 + idx);
        }
      }
    } catch (const WPstException&) {
      nomi_->clear();
    }
  }
  auto it = nomi_->find({lid, guid});
  if (it == nomi_->end()) return std::nullopt;
  return it->second;
}
