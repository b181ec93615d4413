// The storage counts of the make-space window: the archive's messages and bytes, the largest
// messages and the senders whose mail takes most room, from one pass over the record table that
// reads each record where it lies. A sender's text is parsed once however many messages carry it,
// and only the messages that enter the running largest-first list are copied.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPostaCatalogo.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailAddress.h"
#include "mail/store/WMailStore.h"

namespace velpostaspazio_detail {

// A sender text looked up without making a string of it.
struct HashTesto {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The messages of one sender text, in the order its first message came in the pass.
struct Gruppo {
  std::string Da;
  int32_t Mail = 0;
  int64_t Byte = 0;
};

// A candidate for the largest messages: its place in the pass breaks ties of size (the earlier
// first), as a stable sort of the pass by size would.
struct Candidata {
  size_t Posto = 0;
  VelMailGrande Mail;
};

// The larger first; of the same size, the one met earlier.
bool PiuGrandePrima(const Candidata& a, const Candidata& b) {
  if (a.Mail.Byte != b.Mail.Byte) return a.Mail.Byte > b.Mail.Byte;
  return a.Posto < b.Posto;
}

}  // namespace velpostaspazio_detail

VelContiSpazio VelPostaCatalogo::Spazio(int32_t grandi, int32_t mittenti) const {
  using namespace velpostaspazio_detail;
  VelContiSpazio conti;
  std::vector<Gruppo> gruppi;
  std::unordered_map<std::string, size_t, HashTesto, std::equal_to<>> numero;
  // The largest `grandi` so far as a heap whose front is the one that would leave first.
  std::vector<Candidata> mucchio;
  const size_t quante = grandi > 0 ? static_cast<size_t>(grandi) : 0;
  mucchio.reserve(std::min<size_t>(quante, 4096));
  size_t posto = 0;
  archivio_.Tabella().PerOgni([&](const WMailRecord& r) {
    const int64_t byte = std::max<int64_t>(r.Dimensione, 0);
    conti.Byte += byte;
    ++conti.Mail;
    if (mittenti != 0) {
      auto it = numero.find(std::string_view(r.Da));
      if (it == numero.end()) {
        it = numero.emplace(r.Da, gruppi.size()).first;
        gruppi.push_back({r.Da, 0, 0});
      }
      auto& g = gruppi[it->second];
      g.Mail += 1;
      g.Byte += byte;
    }
    const size_t qui = posto++;
    if (quante == 0) return;
    // Entering needs more room than the smallest kept: of equal sizes the one met first stays.
    if (mucchio.size() == quante && r.Dimensione <= mucchio.front().Mail.Byte) return;
    std::optional<WDataOra> data;
    if (r.Data) data = WDataOra::Locale(WTempo::LocaleDaUtc(r.Data->UtcTicks()));
    Candidata c{qui, VelMailGrande{r.Id, r.Dimensione, data, r.Da, r.Oggetto, r.Cartella}};
    if (mucchio.size() == quante) {
      std::pop_heap(mucchio.begin(), mucchio.end(), PiuGrandePrima);
      mucchio.back() = std::move(c);
    } else {
      mucchio.push_back(std::move(c));
    }
    std::push_heap(mucchio.begin(), mucchio.end(), PiuGrandePrima);
  });
  std::sort_heap(mucchio.begin(), mucchio.end(), PiuGrandePrima);
  conti.Grandi.reserve(mucchio.size());
  for (auto& c : mucchio) conti.Grandi.push_back(std::move(c.Mail));

  // Senders by their folded address, in the order of their first message; the first message that
  // names its sender gives the name.
  std::unordered_map<std::string, size_t> posizione;
  for (const auto& g : gruppi) {
    const auto a = WMailAddress::Uno(g.Da);
    const std::string chiave = a ? a->Indirizzo : g.Da;
    if (chiave.empty()) continue;
    auto [it, nuovo] = posizione.try_emplace(vellettura_testo::Piegato(chiave), conti.Mittenti.size());
    if (nuovo) conti.Mittenti.push_back(VelMittenteSpazio{chiave, "", 0, 0});
    auto& m = conti.Mittenti[it->second];
    m.Mail += g.Mail;
    m.Byte += g.Byte;
    if (m.Nome.empty() && a && !a->Nome.empty()) m.Nome = a->Nome;
  }
  std::stable_sort(conti.Mittenti.begin(), conti.Mittenti.end(),
                   [](const VelMittenteSpazio& a, const VelMittenteSpazio& b) { return a.Byte > b.Byte; });
  if (mittenti >= 0 && conti.Mittenti.size() > static_cast<size_t>(mittenti))
    conti.Mittenti.resize(static_cast<size_t>(mittenti));
  return conti;
}

std::pair<int64_t, int32_t> VelPostaCatalogo::SpazioArchivio() const {
  const auto c = Spazio(0, 0);
  return {c.Byte, c.Mail};
}

std::vector<VelMailGrande> VelPostaCatalogo::MailPiuGrandi(int32_t quante) const { return Spazio(quante, 0).Grandi; }

std::vector<VelMittenteSpazio> VelPostaCatalogo::MittentiPiuPesanti(int32_t quanti) const {
  return Spazio(0, quanti).Mittenti;
}
