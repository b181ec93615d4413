// Thunderbird's SQLite address books brought into the contacts, and the start-up proposal.

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/sqlite/WSqliteReader.h"
#include "groupware/rubriche/WVCard.h"
#include "import/thunderbird/VelImportaThunderbird.h"

namespace velrubrichetb_detail {

// One card: its properties by lower-cased name (a later value replaces an earlier one).
using Carta = std::map<std::string, std::string>;

// LeggiRubrica stores names in lower case, hence the conversion before the lookup. A missing
// property gives the same empty string as a blank one, so callers test just for empty.
std::string Prop(const Carta& c, std::string_view nome) {
  const auto it = c.find(WAscii::Minuscolo(nome));
  return it == c.end() ? std::string() : std::string(WRifila(it->second));
}

// Text without an at sign is dropped, which covers the empty string of an absent property.
// Addresses differing only in case count as one, and the spelling added first stays.
void AggiungiEmail(std::vector<std::string>& v, const std::string& a) {
  if (a.find('@') == std::string::npos) return;
  if (std::none_of(v.begin(), v.end(), [&](const std::string& x) { return WAscii::Uguali(x, a); })) v.push_back(a);
}

// Numbers are compared exactly as written, so "02 123" and "02123" both stay.
void AggiungiTelefono(std::vector<std::string>& v, const std::string& t) {
  if (!t.empty() && std::find(v.begin(), v.end(), t) == v.end()) v.push_back(t);
}

// The culture's comparison ignoring case.
class ConfrontoNomi {
 public:
  ConfrontoNomi() {
    UErrorCode ec = U_ZERO_ERROR;
    coll_.reset(icu::Collator::createInstance(WTranslate::Cultura(), ec));
    // Without a collator, Prima compares lower-cased text instead. Secondary strength ignores case
    // but still tells accented letters apart.
    if (U_FAILURE(ec)) coll_.reset();
    else coll_->setStrength(icu::Collator::SECONDARY);
  }
  bool Prima(const std::string& a, const std::string& b) const {
    if (!coll_) return WAscii::Minuscolo(a) < WAscii::Minuscolo(b);
    UErrorCode ec = U_ZERO_ERROR;
    // Equal names must give false in both directions, or the sort relying on this would have no
    // valid ordering.
    return coll_->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), ec) == UCOL_LESS;
  }

 private:
  std::unique_ptr<icu::Collator> coll_;
};

// The failures of a damaged or foreign book file.
bool LibroIlleggibile(const WErrore& e) {
  // Rubriche turns these kinds into a note on the book's row and rethrows the others, so adding a
  // kind here changes what stops the whole listing.
  switch (e.Tipo()) {
    case WTipoErrore::DatiNonValidi:
    case WTipoErrore::IO:
    case WTipoErrore::AccessoNegato:
    case WTipoErrore::NonTrovato:
    case WTipoErrore::FuoriIntervallo:
    case WTipoErrore::Argomento:
      return true;
    default:
      return false;
  }
}

}  // namespace velrubrichetb_detail

std::vector<VelContattoRubrica> VelImportaThunderbird::LeggiRubrica(const std::string& file, const std::string& nome,
                                                                     bool raccolti) {
  using namespace velrubrichetb_detail;
  const WSqliteReader lettore = WSqliteReader::Apri(file);
  const auto& tabelle = lettore.Tabelle();
  if (std::none_of(tabelle.begin(), tabelle.end(), [](const WSqliteTabella& t) { return t.Nome == "properties"; }))
    return {};
  // The map orders cards by id; this list keeps the order in which they were first met, which the
  // stable sort preserves among equal names.
  std::vector<std::string> ordine;
  std::map<std::string, Carta> carte;
  WSqliteScorrimento righe = lettore.Righe("properties");
  for (WSqliteRiga r; righe.Prossima(r);) {
    // Columns are taken by position: card, property, value. Rows that are too short, or whose
    // first two values are not text, are skipped.
    if (r.Valori.size() < 3) continue;
    const auto* carta = std::get_if<std::string>(&r.Valori[0]);
    const auto* proprieta = std::get_if<std::string>(&r.Valori[1]);
    if (!carta || !proprieta) continue;
    std::string valore;
    // A value that is neither text nor integer leaves the property empty, replacing what an
    // earlier row gave.
    if (const auto* t = std::get_if<std::string>(&r.Valori[2])) valore = *t;
    else if (const auto* n = std::get_if<int64_t>(&r.Valori[2])) valore = std::to_string(*n);
    auto [it, nuova] = carte.try_emplace(*carta);
    if (nuova) ordine.push_back(*carta);
    it->second[WAscii::Minuscolo(*proprieta)] = std::move(valore);
  }
  std::vector<VelContattoRubrica> contatti;
  for (const auto& id : ordine) {
    const Carta& c = carte.at(id);
    VelContattoRubrica k;
    k.Origine = "Thunderbird · " + nome;
    k.Raccolto = raccolti;
    // The vCard takes precedence: the single-valued properties below fill just what it left empty.
    // Text that yields no card leaves everything to them.
    if (const std::string v = Prop(c, "_vCard"); !v.empty()) {
      const auto schede = WVCard::Analizza(v);
      if (!schede.empty()) {
        const WVCard& s = schede.front();
        k.Nome = s.NomeDaMostrare();
        for (const auto& a : s.Email) k.Email.push_back(a);
        for (const auto& t : s.Telefoni) k.Telefoni.push_back(t);
        k.Organizzazione = s.Organizzazione;
        k.Soprannome = s.Soprannome;
        k.Note = s.Note;
      }
    }
    if (k.Nome.empty()) k.Nome = Prop(c, "DisplayName");
    // Trimming removes the joining space when one half is missing: "Anna" without a last name
    // gives "Anna".
    if (k.Nome.empty()) k.Nome = std::string(WRifila(Prop(c, "FirstName") + " " + Prop(c, "LastName")));
    // Unlike the single-valued fields, addresses and phones are added to those of the vCard, minus
    // repeats.
    AggiungiEmail(k.Email, Prop(c, "PrimaryEmail"));
    AggiungiEmail(k.Email, Prop(c, "SecondEmail"));
    for (const char* t : {"CellularNumber", "WorkPhone", "HomePhone"}) AggiungiTelefono(k.Telefoni, Prop(c, t));
    if (k.Organizzazione.empty()) k.Organizzazione = Prop(c, "Company");
    if (k.Soprannome.empty()) k.Soprannome = Prop(c, "NickName");
    if (k.Note.empty()) k.Note = Prop(c, "Notes");
    // A card without an address is left out, even when it has a name and phone numbers.
    if (!k.Email.empty()) contatti.push_back(std::move(k));
  }
  const ConfrontoNomi confronto;
  std::stable_sort(contatti.begin(), contatti.end(),
                   [&](const VelContattoRubrica& a, const VelContattoRubrica& b) { return confronto.Prima(a.Nome, b.Nome); });
  return contatti;
}

std::vector<VelRubricaTb> VelImportaThunderbird::Rubriche(const std::string& profilo) const {
  using namespace velrubrichetb_detail;
  std::unordered_set<std::string> noti;
  for (const auto& c : posta_.Contatti())
    for (const auto& a : c.Email) noti.insert(WAscii::Minuscolo(a));
  std::vector<VelRubricaTb> righe;
  for (const auto& r : WThunderbird::Rubriche(profilo)) {
    VelRubricaTb riga{r.Nome, r.File, 0, r.Raccolti, false, {}};
    try {
      const auto contatti = LeggiRubrica(r.File, r.Nome, r.Raccolti);
      riga.Contatti = static_cast<int32_t>(contatti.size());
      // A book counts as imported when each contact shares at least one address with the existing
      // ones. The empty test is needed because all_of is true for an empty range.
      const bool importata = !contatti.empty() && std::all_of(contatti.begin(), contatti.end(), [&](const VelContattoRubrica& k) {
        return std::any_of(k.Email.begin(), k.Email.end(), [&](const std::string& a) { return noti.contains(WAscii::Minuscolo(a)); });
      });
      if (contatti.empty()) riga.Nota = WTranslate::T("NotaVuota", "vuota");
      else if (importata) riga.Nota = WTranslate::T("NotaGiaImportata", "già importata");
      else if (r.Raccolti) riga.Nota = WTranslate::T("NotaRaccolti", "indirizzi raccolti in automatico da Thunderbird");
      // With three contacts of which two are known, the book is still proposed. Automatically
      // collected books are proposed on the same terms.
      riga.Scelta = !contatti.empty() && !importata;
    } catch (const WErrore& e) {
      if (!LibroIlleggibile(e)) throw;
      VelLog::Info("rubrica di Thunderbird non leggibile: " + std::filesystem::path(r.File).filename().string() + " (" +
                   e.Messaggio() + ")");
      riga.Contatti = 0;
      riga.Scelta = false;
      riga.Nota = Testi::NotaNonLeggibile();
    }
    righe.push_back(std::move(riga));
  }
  return righe;
}

std::pair<int32_t, int32_t> VelImportaThunderbird::ImportaRubriche(const std::string& profilo,
                                                                    const std::vector<std::string>& file) {
  using namespace velrubrichetb_detail;
  // Kept apart so that contacts from ordinary books precede the collected ones in the joined list,
  // whatever order the books come in.
  std::vector<VelContattoRubrica> ordinari, raccolti;
  for (const auto& r : WThunderbird::Rubriche(profilo)) {
    if (std::none_of(file.begin(), file.end(), [&](const std::string& f) { return WAscii::Uguali(f, r.File); })) continue;
    for (auto& k : LeggiRubrica(r.File, r.Nome, r.Raccolti)) (r.Raccolti ? raccolti : ordinari).push_back(std::move(k));
  }
  ordinari.insert(ordinari.end(), std::make_move_iterator(raccolti.begin()), std::make_move_iterator(raccolti.end()));
  // Called once, after all chosen books are read: a read error is not caught here, so it leaves
  // before any contact is handed over.
  const auto [aggiunti, uniti] = posta_.AggiungiContatti(std::move(ordinari));
  WLog::Log("rubriche di Thunderbird importate: " + std::to_string(aggiunti) + " contatti nuovi, " + std::to_string(uniti) +
            " uniti a contatti esistenti");
  return {aggiunti, uniti};
}

std::optional<VelTrovatoTb> VelImportaThunderbird::Cerca(const std::optional<std::string>& cartella) const {
  auto profili = Profili(cartella);
  // Puts default profiles first and keeps the given order otherwise. Only the front profile is
  // examined, even if it turns out to offer nothing.
  std::stable_sort(profili.begin(), profili.end(),
                   [](const VelProfiloTb& a, const VelProfiloTb& b) { return a.Predefinito && !b.Predefinito; });
  if (profili.empty()) return std::nullopt;
  VelTrovatoTb t;
  t.Profilo = profili.front();
  for (const auto& a : Account(t.Profilo.Percorso))
    if (!a.GiaPresente) ++t.Account;
  // Sums whole books, so a person present in two proposed books counts twice.
  for (const auto& r : Rubriche(t.Profilo.Percorso))
    if (r.Scelta) t.Contatti += r.Contatti;
  for (const auto& c : Cartelle(t.Profilo.Percorso))
    if (c.Scelta) {
      ++t.Cartelle;
      t.Byte += c.Byte;
    }
  // Nothing new of any sort means no proposal, which the caller sees as an empty result.
  if (t.Account == 0 && t.Contatti == 0 && t.Cartelle == 0) return std::nullopt;
  return t;
}
