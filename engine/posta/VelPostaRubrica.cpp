// Engine family: contacts (the contract is in the header).

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unicode/unistr.h>

#include "engine/posta/VelPostaRubrica.h"

#include "engine/posta/IVelViciniRubrica.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WTokenizer.h"
#include "mail/model/WMailAddress.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"

namespace velpostarubrica_detail {

// Addresses compared ignoring case: the case-folded text.
std::string Chiave(std::string_view s) {
  // Plain ASCII, the usual case for addresses, needs no ICU: adding 32 turns "A" (65) into "a"
  // (97), the same result that case folding gives for these letters.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
  }
  // Folding may change the length of the text ("ß" becomes "ss"), so the result is a key for
  // comparing and not a text to show.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase();
  std::string r;
  u.toUTF8String(r);
  return r;
}

bool SenzaRisposta(std::string_view indirizzo) {
  std::string k = Chiave(indirizzo);
  return k.find("noreply") != std::string::npos || k.find("no-reply") != std::string::npos;
}

// The addresses kept: trimmed, holding "@", the first spelling of each (ignoring case), in order.
std::vector<std::string> Pulisci(const std::vector<std::string>& email) {
  std::vector<std::string> r;
  std::unordered_set<std::string> visti;
  for (const auto& e : email) {
    std::string t(WRifila(e));
    if (t.find('@') == std::string::npos) continue;
    if (visti.insert(Chiave(t)).second) r.push_back(std::move(t));
  }
  return r;
}

// Used for the pool's texts and for what the user types; the prefix comparison in Suggerimenti
// works only while both sides are folded alike.
std::u16string Piega(std::string_view s) { return WTokenizer::Normalizza(WUtf16::DaUtf8(s)); }

// How much header block the pool reads of one sent message.
constexpr int kIntestazioniMassime = 256 * 1024;

}  // namespace velpostarubrica_detail

// The name comes from mail senders and from linked address books, whose servers may put line breaks
// or bidirectional overrides in it: put into the recipients' line, an override would turn that line
// around and show the user addresses other than the ones the message goes to.
std::string VelContatto::Testo() const {
  return WMailComposer::IndirizzoLeggibile(veltestiposta::InUnaRiga(WMailAddress{Nome, Email}));
}

std::ostream& operator<<(std::ostream& o, const VelContatto& c) {
  return o << "{ Nome = " << c.Nome << ", Email = " << c.Email << ", Volte = " << c.Volte << ", Ultima = " << c.Ultima
           << ", Testo = " << c.Testo() << " }";
}

// Four lists kept in step: position i means the same contact in each. Once published the pool is
// shared between callers as const, so a change means building a new one.
struct VelPostaRubrica::RubricaPiegata {
  std::vector<VelContatto> Voci;
  std::vector<std::u16string> Email;                // folded addresses
  std::vector<std::u16string> Nome;                 // folded names
  std::vector<std::vector<std::u16string>> Parole;  // words of the folded names
};

VelPostaRubrica::VelPostaRubrica(WMailStore& archivio, const WOrologio& orologio, IVelViciniRubrica& vicini)
    : archivio_(archivio), orologio_(orologio), vicini_(vicini) {}

std::filesystem::path VelPostaRubrica::FileContatti() const { return archivio_.Radice() / ".wmail" / "contatti.json"; }

// Reads the file at the first call and keeps the list from then on. The reference leads into the
// shared list, so the caller must hold contattiM_ for as long as it uses it.
std::vector<VelContattoRubrica>& VelPostaRubrica::CaricaContatti() {
  if (!contatti_) contatti_ = VelListeMotore::CaricaContatti(FileContatti());
  return *contatti_;
}

std::vector<VelContattoRubrica> VelPostaRubrica::Contatti() {
  std::lock_guard lk(contattiM_);
  // Returned as a copy, so the caller can walk it after the lock is released.
  return CaricaContatti();
}

void VelPostaRubrica::ScartaRubrica() {
  std::lock_guard lk(rubricaM_);
  rubrica_.reset();
  // Tells a build already under way that what it has read may be out of date; RubricaAttuale
  // compares this number before keeping its pool.
  ++generazioneRubrica_;
}

// Adds each contact, or merges it into the first one in the list sharing an address with it, and
// returns how many were added and how many merges changed something.
std::pair<int32_t, int32_t> VelPostaRubrica::AggiungiContatti(std::vector<VelContattoRubrica> contatti) {
  using namespace velpostarubrica_detail;
  int32_t aggiunti = 0, uniti = 0;
  {
    std::lock_guard lk(contattiM_);
    auto& lista = CaricaContatti();
    // Index by position: appending may move the contacts.
    std::unordered_map<std::string, size_t> indice;
    // Contacts of a linked address book are left out, so nothing is merged into them. When two
    // contacts share an address, try_emplace keeps the earlier one.
    for (size_t i = 0; i < lista.size(); ++i)
      if (!lista[i].Rubrica)
        for (const auto& e : lista[i].Email) indice.try_emplace(Chiave(WRifila(e)), i);
    for (auto& nuovo : contatti) {
      // A contact left with no usable address is dropped and appears in neither count.
      nuovo.Email = Pulisci(nuovo.Email);
      if (nuovo.Email.empty()) continue;
      std::optional<size_t> trovato;
      // The first known address decides: if the first belongs to contact 0 and the second to
      // contact 3, the merge goes to contact 0.
      for (const auto& e : nuovo.Email)
        if (auto it = indice.find(Chiave(e)); it != indice.end()) {
          trovato = it->second;
          break;
        }
      if (!trovato) {
        lista.push_back(nuovo);
        // Registered at once, so that a later contact of the same call with one of these addresses
        // is merged into this one instead of being added again.
        for (const auto& e : nuovo.Email) indice[Chiave(e)] = lista.size() - 1;
        ++aggiunti;
        continue;
      }
      VelContattoRubrica& c = lista[*trovato];
      bool cambiato = false;
      // A merge fills gaps: a name or an organisation already present is not replaced, except by
      // the rule for Raccolto below.
      if (c.Nome.empty() && !nuovo.Nome.empty()) {
        c.Nome = nuovo.Nome;
        cambiato = true;
      }
      if (c.Organizzazione.empty() && !nuovo.Organizzazione.empty()) {
        c.Organizzazione = nuovo.Organizzazione;
        cambiato = true;
      }
      // A contact marked Raccolto gives way to one that is not: it loses the mark, takes the new
      // origin and, if the new name is not empty, that name as well. The opposite case changes
      // neither the mark nor the name already there.
      if (c.Raccolto && !nuovo.Raccolto) {
        c.Raccolto = false;
        c.Origine = nuovo.Origine;
        if (!nuovo.Nome.empty()) c.Nome = nuovo.Nome;
        cambiato = true;
      }
      for (const auto& e : nuovo.Email) {
        const std::string k = Chiave(e);
        // Stored addresses may carry surrounding spaces, so they are trimmed before the
        // comparison, as they were when the index was built.
        bool ha = std::any_of(c.Email.begin(), c.Email.end(), [&](const std::string& x) { return Chiave(WRifila(x)) == k; });
        if (ha) continue;
        c.Email.push_back(e);
        // From here on the address leads to this contact, even if the index had another one for
        // it.
        indice[k] = *trovato;
        cambiato = true;
      }
      // Numbers are compared as plain text, so "06 123" and "06123" are both kept.
      for (const auto& t : nuovo.Telefoni)
        if (std::find(c.Telefoni.begin(), c.Telefoni.end(), t) == c.Telefoni.end()) {
          c.Telefoni.push_back(t);
          cambiato = true;
        }
      // Counts incoming contacts, not stored ones: two that each change the same stored contact
      // count as two.
      if (cambiato) ++uniti;
    }
    if (aggiunti + uniti > 0) {
      std::error_code ec;
      std::filesystem::create_directories(FileContatti().parent_path(), ec);
      VelListeMotore::Salva(FileContatti(), lista);
    }
  }
  // Called after contattiM_ is released, so the two locks are never held together here.
  ScartaRubrica();
  return {aggiunti, uniti};
}

void VelPostaRubrica::SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti) {
  {
    std::lock_guard lk(contattiM_);
    auto& lista = CaricaContatti();
    // Built aside: the list in memory changes only once the file holds it.
    std::vector<VelContattoRubrica> nuova;
    nuova.reserve(lista.size() + contatti.size());
    // A contact with no Rubrica differs from any name and is kept. An empty list of new contacts
    // therefore just removes those of this address book.
    for (const auto& c : lista)
      if (c.Rubrica != rubrica) nuova.push_back(c);
    for (auto& c : contatti) {
      c.Rubrica = rubrica;
      nuova.push_back(std::move(c));
    }
    std::error_code ec;
    std::filesystem::create_directories(FileContatti().parent_path(), ec);
    VelListeMotore::Salva(FileContatti(), nuova);
    lista = std::move(nuova);
  }
  ScartaRubrica();
}

int32_t VelPostaRubrica::TieniContattiDelleRubriche(const std::set<std::string>& rubriche) {
  int32_t tolti = 0;
  {
    std::lock_guard lk(contattiM_);
    auto& lista = CaricaContatti();
    std::vector<VelContattoRubrica> nuova;
    nuova.reserve(lista.size());
    for (const auto& c : lista) {
      // Only contacts tied to an address book can go; with an empty set all of those are removed
      // and the others stay.
      if (c.Rubrica && !rubriche.contains(*c.Rubrica)) ++tolti;
      else nuova.push_back(c);
    }
    // Nothing removed: the file is not written and the pool stays valid.
    if (tolti == 0) return 0;
    VelListeMotore::Salva(FileContatti(), nuova);
    lista = std::move(nuova);
  }
  ScartaRubrica();
  return tolti;
}

// Returns the kept pool while it is recent, otherwise builds a new one from the archive and the
// contacts. The build runs without rubricaM_, so others can discard the pool, or build one too, in
// the meantime.
std::shared_ptr<const VelPostaRubrica::RubricaPiegata> VelPostaRubrica::RubricaAttuale() {
  using namespace velpostarubrica_detail;
  const int64_t adesso = orologio_.UtcTicks();
  uint64_t generazione;
  {
    std::lock_guard lk(rubricaM_);
    // The last test covers a clock set back: a pool that seems to come from the future would
    // otherwise be kept until the clock caught up with it.
    if (rubrica_ && adesso - rubricaCostruita_ < DurataRubricaSecondi * TicksPerSecondo && adesso >= rubricaCostruita_)
      return rubrica_;
    // Taken before any source is read, so that every later change shows up as a different number.
    generazione = generazioneRubrica_;
  }

  struct Voce {
    std::string Nome;
    std::string Email;
    int32_t Volte = 0;
    int64_t Ultima = 0;
  };
  std::vector<Voce> voci;
  std::unordered_map<std::string, size_t> perIndirizzo;
  std::unordered_set<std::string> propri;
  std::unordered_set<std::string> inviate;
  for (const auto& a : vicini_.Account()) {
    propri.insert(Chiave(a->Indirizzo));
    if (auto s = vicini_.CartellaSpecialeDi(WFolderName::ToFs(a->Indirizzo), "\\Sent")) inviate.insert(*s);
  }
  // The returned reference is good only until the next new address, because push_back may move the
  // entries. An address met again, in whatever case, leads to its first entry and first spelling.
  auto voce = [&](const std::string& email) -> Voce& {
    auto [it, nuova] = perIndirizzo.try_emplace(Chiave(email), voci.size());
    if (nuova) voci.push_back(Voce{"", email, 0, 0});
    return voci[it->second];
  };
  auto conta = [&](const WMailAddress& a, int32_t peso, int64_t data) {
    const std::string& e = a.Indirizzo;
    if (WUtf16::Lunghezza(e) < 3 || e.find('@') == std::string::npos || propri.contains(Chiave(e)) ||
        SenzaRisposta(e))
      return;
    Voce& v = voce(e);
    // The last non-empty name met replaces earlier ones; an address without a name erases nothing.
    if (!a.Nome.empty()) v.Nome = a.Nome;
    // A message received weighs 1 and one sent to the address weighs 2: three received and two
    // sent give 3 + 4 = 7.
    v.Volte += peso;
    v.Ultima = std::max(v.Ultima, data);
  };

  // In id order: equal entries keep the order in which their addresses were first met. The records
  // are read where they lie, a slice of ids at a time (a copy of every record would be decoded and
  // then held by the table: tens of MB for a large archive, from the first message shown on); of
  // each, its sender, or for a sent message its id, to read its recipients outside the table's lock.
  struct Letto {
    int32_t Id = 0;
    int64_t Data = 0;
    bool Inviata = false;
    std::string Da;
  };
  const std::vector<int32_t> ids = archivio_.Tabella().Id();
  constexpr size_t kFetta = 4096;
  std::vector<Letto> fetta;
  for (size_t da = 0; da < ids.size(); da += kFetta) {
    fetta.clear();
    // With 10,000 ids the slices hold 4096, 4096 and 1808.
    archivio_.Tabella().PerOgni(std::span(ids).subspan(da, std::min(kFetta, ids.size() - da)), [&](const WMailRecord& r) {
      // A message without a date counts with time 0, which cannot move Ultima forward.
      Letto l{r.Id, r.Data ? r.Data->UtcTicks() : 0, inviate.contains(r.Cartella), {}};
      if (!l.Inviata) l.Da = r.Da;
      fetta.push_back(std::move(l));
    });
    for (const Letto& r : fetta) {
      if (!r.Inviata) {
        if (auto a = WMailAddress::Uno(r.Da)) conta(*a, 1, r.Data);
        continue;
      }
      try {
        const std::string testa = archivio_.LeggiIntestazioni(r.Id, kIntestazioniMassime);
        const WMailMessage m = WMailMessage::AnalizzaIntestazioni(testa);
        for (const auto* elenco : {&m.A, &m.Cc, &m.Ccn})
          for (const auto& a : *elenco) conta(a, 2, r.Data);
      } catch (const WErrore&) {
        // An unreadable sent message counts for nothing.
      }
    }
  }
  for (const auto& c : Contatti())
    for (const auto& grezzo : c.Email) {
      const std::string e(WRifila(grezzo));
      if (e.find('@') == std::string::npos || propri.contains(Chiave(e)) || SenzaRisposta(e)) continue;
      Voce& v = voce(e);
      // The name of a contact not marked Raccolto wins over the one found in messages; a Raccolto
      // one only fills an empty name.
      if ((!c.Raccolto && !c.Nome.empty()) || v.Nome.empty()) v.Nome = c.Nome;
      // Ultima is left alone, so a contact never met in a message keeps 0 and comes after those
      // with the same weight and a date.
      v.Volte += c.Raccolto ? 1 : 3;
    }

  std::stable_sort(voci.begin(), voci.end(), [](const Voce& a, const Voce& b) {
    if (a.Volte != b.Volte) return a.Volte > b.Volte;
    return a.Ultima > b.Ultima;
  });
  auto pool = std::make_shared<RubricaPiegata>();
  pool->Voci.reserve(voci.size());
  for (auto& v : voci) {
    pool->Email.push_back(Piega(v.Email));
    pool->Nome.push_back(Piega(v.Nome));
    std::vector<std::u16string> parole;
    std::u16string_view n = pool->Nome.back();
    // Empty pieces are skipped, so a double space between "anna" and "rossi" still gives two
    // words. The view reads the text just stored in the pool, which does not change during the
    // loop.
    while (!n.empty()) {
      size_t sp = n.find(u' ');
      if (sp != 0) parole.emplace_back(n.substr(0, sp));
      if (sp == std::u16string_view::npos) break;
      n.remove_prefix(sp + 1);
    }
    pool->Parole.push_back(std::move(parole));
    // Moves the texts out of v, so it must come after the folding above.
    pool->Voci.push_back(VelContatto{std::move(v.Nome), std::move(v.Email), v.Volte, v.Ultima});
  }
  std::lock_guard lk(rubricaM_);
  // A pool built from contacts that changed meanwhile is used once but not kept.
  if (generazione == generazioneRubrica_) {
    rubrica_ = pool;
    // The age runs from the start of the build, when the clock was read, not from its end.
    rubricaCostruita_ = adesso;
  }
  return pool;
}

std::shared_ptr<const std::vector<VelContatto>> VelPostaRubrica::Rubrica() {
  auto pool = RubricaAttuale();
  // Points at the list but shares ownership of the whole pool, so the list stays valid for its
  // holder even after ScartaRubrica.
  return {pool, &pool->Voci};
}

std::vector<VelContatto> VelPostaRubrica::Suggerimenti(std::string_view testo, int32_t quanti) {
  using namespace velpostarubrica_detail;
  const std::u16string t = Piega(WRifila(testo));
  std::vector<VelContatto> r;
  if (t.empty() || quanti <= 0) return r;
  auto pool = RubricaAttuale();
  // The pool is already in order of use, so the first matches are the best ones and the walk can
  // end at the requested number.
  for (size_t i = 0; i < pool->Voci.size() && r.size() < static_cast<size_t>(quanti); ++i) {
    // "ros" finds "Anna Rossi" through its second word and "anna ro" through the start of the
    // whole name, while "ossi" finds nothing there.
    bool vale = pool->Email[i].starts_with(t) || pool->Nome[i].starts_with(t) ||
                std::any_of(pool->Parole[i].begin(), pool->Parole[i].end(),
                            [&](const std::u16string& p) { return p.starts_with(t); });
    if (vale) r.push_back(pool->Voci[i]);
  }
  return r;
}
