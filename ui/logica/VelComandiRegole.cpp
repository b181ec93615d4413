/*
 * Works out what the mail commands act on and what the menus enable, from rows, ids, paths and
 * saved searches passed in by the caller. Nothing is stored between calls, and the list edits hand
 * back a new list that the caller must keep. Some functions form pairs that have to stay in step:
 * DatiTrascinamento writes the text IdsRilasciati reads, CifraDi shows the digits Cifra accepts,
 * and PercorsoRicerca writes the prefix Virtuale recognises. DopoRinomina depends on Dentro for
 * its path arithmetic, and name checks share UgualiSenzaCaso.
 */
#include "ui/logica/VelComandiRegole.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <set>
#include <unordered_set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"

namespace {

// Serves both row types, needing only an `Id` member. With rows 1 2 3 4 5 and ids {2, 4}, the last
// match is row 4 and the result is 5; with ids {4, 5} nothing follows, so the backward search
// gives 3.
template <typename Riga>
std::optional<int32_t> SuccessivaIn(const std::vector<Riga>& righe, const std::vector<int32_t>& ids) {
  const std::unordered_set<int32_t> via(ids.begin(), ids.end());
  std::optional<size_t> ultima;
  for (size_t i = 0; i < righe.size(); ++i)
    if (via.count(righe[i].Id)) ultima = i;
  if (!ultima) return std::nullopt;
  for (size_t i = *ultima + 1; i < righe.size(); ++i)
    if (!via.count(righe[i].Id)) return righe[i].Id;
  // The test runs before the decrement, so the unsigned index starts just before the last match
  // and stops at 0 without wrapping.
  for (size_t i = *ultima; i-- > 0;)
    if (!via.count(righe[i].Id)) return righe[i].Id;
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> VelComandiRegole::Successiva(const std::vector<RigaMessaggio>& righe,
                                                    const std::vector<int32_t>& ids) {
  return SuccessivaIn(righe, ids);
}

std::optional<int32_t> VelComandiRegole::SuccessivaNelleColonne(const std::vector<RigaColonne>& righe,
                                                                const std::vector<int32_t>& ids) {
  return SuccessivaIn(righe, ids);
}

// Uses the same threshold as ConFilo: when this is false, ConFilo would not call `filo` for any
// row.
bool VelComandiRegole::ServeFilo(const std::vector<RigaMessaggio>& righe) {
  for (auto& r : righe)
    if (r.NelFilo > 1) return true;
  return false;
}

std::vector<int32_t> VelComandiRegole::ConFilo(const std::vector<RigaMessaggio>& righe,
                                               const std::function<std::vector<int32_t>(int32_t)>& filo) {
  std::vector<int32_t> r;
  std::unordered_set<int32_t> visti;
  auto aggiungi = [&](int32_t id) {
    if (visti.insert(id).second) r.push_back(id);
  };
  for (auto& riga : righe) {
    // Calling an empty std::function would throw, so without `filo` a conversation row contributes
    // its own id.
    if (riga.NelFilo < 2 || !filo) {
      aggiungi(riga.Id);
      continue;
    }
    // The row's own id is not added here, so `filo` must return it if it is to be kept. Two rows
    // of one conversation yield its ids once, thanks to `visti`.
    for (int32_t id : filo(riga.Id)) aggiungi(id);
  }
  return r;
}

std::vector<int32_t> VelComandiRegole::IdDi(const std::vector<RigaMessaggio>& righe) {
  std::vector<int32_t> r;
  r.reserve(righe.size());
  for (auto& x : righe) r.push_back(x.Id);
  return r;
}

VelComandiRegole::MenuElenco VelComandiRegole::StatoMenuElenco(const std::vector<RigaMessaggio>& selezionate,
                                                               bool annullabile, bool calendario,
                                                               size_t destinazioni) {
  MenuElenco m;
  const bool qualcuna = !selezionate.empty();
  const bool una = selezionate.size() == 1;
  m.Annulla = annullabile;
  // A selection mixing read and unread rows turns on both entries; an empty one turns on neither.
  for (auto& r : selezionate) {
    if (r.Letto) m.SegnaNonLetto = true;
    else m.SegnaLetto = true;
  }
  m.Elimina = m.SalvaEml = m.Etichetta = qualcuna;
  m.Rispondi = una;
  m.Agenda = una && calendario;
  m.SpostaIn = qualcuna && destinazioni > 0;
  return m;
}

bool VelComandiRegole::LettoDaImpostare(const std::vector<RigaMessaggio>& selezionate) {
  // Mixed selections become read as a whole; false comes from a selection that is entirely read,
  // or from an empty one.
  for (auto& r : selezionate)
    if (!r.Letto) return true;
  return false;
}

bool VelComandiRegole::HaEtichetta(const RigaMessaggio& riga, std::string_view chiave) {
  for (auto& e : riga.Etichette)
    if (UgualiSenzaCaso(e, chiave)) return true;
  return false;
}

bool VelComandiRegole::Spuntata(const std::vector<RigaMessaggio>& righe, std::string_view chiave) {
  // Without this check an empty selection would fall through the loop and count as ticked.
  if (righe.empty()) return false;
  for (auto& r : righe)
    if (!HaEtichetta(r, chiave)) return false;
  return true;
}

bool VelComandiRegole::QualcheEtichetta(const std::vector<RigaMessaggio>& righe) {
  for (auto& r : righe)
    if (!r.Etichette.empty()) return true;
  return false;
}

std::optional<int> VelComandiRegole::CifraDi(size_t posizione) {
  if (posizione < 9) return static_cast<int>(posizione) + 1;
  return std::nullopt;
}

VelComandiRegole::AzioneCifra VelComandiRegole::Cifra(int cifra, size_t etichette) {
  // 0 clears labels however many are defined. For the other digits the range check comes before
  // the cast, since a negative value would turn into a huge size_t. With three labels, 3 toggles
  // and 4 does nothing.
  if (cifra == 0) return AzioneCifra::TogliTutte;
  if (cifra >= 1 && cifra <= 9 && static_cast<size_t>(cifra) <= etichette) return AzioneCifra::Inverti;
  return AzioneCifra::Nulla;
}

std::string VelComandiRegole::Radice(std::string_view percorso) {
  // A path without "/" makes find return npos, and substr then yields the whole path.
  return std::string(percorso.substr(0, percorso.find('/')));
}

bool VelComandiRegole::IniziaTrascinamento(double dx, double dy) {
  // Each axis is tested alone: a move of (6, 6) does not start a drag although it covers about 8.5
  // pixels, while (8, 0) does.
  return std::fabs(dx) >= SogliaTrascinamento || std::fabs(dy) >= SogliaTrascinamento;
}

// An empty list gives an empty text, which IdsRilasciati refuses, as it does ids of 0 or below.
std::string VelComandiRegole::DatiTrascinamento(const std::vector<int32_t>& ids) {
  std::string r;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) r += ',';
    r += std::to_string(ids[i]);
  }
  return r;
}

std::optional<std::vector<int32_t>> VelComandiRegole::IdsRilasciati(std::string_view testo) {
  // A drop carries at most what a list can hold; a larger payload is not ours.
  constexpr size_t kMassimo = 16u << 20;
  // The size limit, 16 MiB, is applied before any parsing so that a huge payload cannot grow the
  // vector.
  if (testo.empty() || testo.size() > kMassimo) return std::nullopt;
  std::vector<int32_t> ids;
  while (true) {
    const size_t virgola = testo.find(',');
    const std::string_view pezzo = testo.substr(0, virgola);
    // from_chars would accept a minus sign, so the first character must be a digit. The empty test
    // guards front() and refuses "1,,2" as well as a trailing comma, which leaves an empty last
    // piece.
    if (pezzo.empty() || pezzo.front() < '0' || pezzo.front() > '9') return std::nullopt;
    int32_t v = 0;
    auto [fine, ec] = std::from_chars(pezzo.data(), pezzo.data() + pezzo.size(), v);
    // Refuses a number beyond 32 bits, leftover characters as in "12a", and 0. One bad piece
    // rejects the whole drop, so a partial list is never returned.
    if (ec != std::errc() || fine != pezzo.data() + pezzo.size() || v <= 0) return std::nullopt;
    ids.push_back(v);
    if (virgola == std::string_view::npos) break;
    testo.remove_prefix(virgola + 1);
  }
  return ids;
}

std::string VelComandiRegole::PercorsoRicerca(std::string_view nome) {
  // The hex escape ends at "r", which is not a hex digit; a prefix word starting with a to f would
  // be swallowed into the escape.
  return std::string("\x01ricerche/") + std::string(nome);
}

bool VelComandiRegole::UgualiSenzaCaso(std::string_view a, std::string_view b) {
  // A match here spares the two UTF-16 conversions; otherwise full case folding decides, under
  // which "ß" equals "ss".
  if (WAscii::Uguali(a, b)) return true;
  const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

std::optional<std::string> VelComandiRegole::ProblemaNome(const std::vector<VelRicercaSalvata>& ricerche,
                                                          std::string_view nome,
                                                          std::optional<std::string_view> proprio) {
  const std::string_view pulito = WAscii::Rifila(nome);
  if (pulito.empty()) return WTranslate::T("NomeEtichettaVuoto", "Scrivi un nome.");
  for (auto& r : ricerche) {
    // The search being renamed is skipped by its exact name, so changing "Lavoro" to "lavoro" is
    // not reported as a clash with itself.
    if (proprio && r.Nome == *proprio) continue;
    if (UgualiSenzaCaso(r.Nome, pulito))
      return WTranslate::T("NomeRicercaUsato", "C'è già una ricerca salvata con questo nome.");
  }
  return std::nullopt;
}

std::optional<std::string> VelComandiRegole::TestoNonVuoto(std::string_view testo) {
  if (WAscii::Rifila(testo).empty()) return WTranslate::T("NomeEtichettaVuoto", "Scrivi un nome.");
  return std::nullopt;
}

bool VelComandiRegole::MostraSalva(const std::vector<VelRicercaSalvata>& ricerche, std::string_view testo,
                                   bool calendarioMostrato) {
  if (testo.empty() || calendarioMostrato) return false;
  // The query is compared exactly, so one differing only in case or spacing can still be saved.
  for (auto& r : ricerche)
    if (r.Testo == testo) return false;
  return true;
}

std::vector<VelRicercaSalvata> VelComandiRegole::Rinomina(std::vector<VelRicercaSalvata> ricerche,
                                                          std::string_view nome, const std::string& nuovo) {
  // `nome` must not view a string inside a list that was moved in: the loop overwrites names while
  // it still compares against it. Clashes with the new name are not checked here; that is
  // ProblemaNome's part.
  for (auto& r : ricerche)
    if (r.Nome == nome) r.Nome = nuovo;
  return ricerche;
}

std::vector<VelRicercaSalvata> VelComandiRegole::CambiaTesto(std::vector<VelRicercaSalvata> ricerche,
                                                             std::string_view nome, const std::string& testo) {
  for (auto& r : ricerche)
    if (r.Nome == nome) r.Testo = testo;
  return ricerche;
}

std::vector<VelRicercaSalvata> VelComandiRegole::Togli(std::vector<VelRicercaSalvata> ricerche,
                                                       std::string_view nome) {
  std::erase_if(ricerche, [&](const VelRicercaSalvata& r) { return r.Nome == nome; });
  return ricerche;
}

VelComandiRegole::MenuCartella VelComandiRegole::StatoMenuCartella(int32_t totale, int32_t nonLette, int svuotabile,
                                                                   bool regoleAttive, bool protetta, bool archivio,
                                                                   bool diAccount) {
  MenuCartella m;
  m.SegnaTutte = nonLette > 0;
  // Values other than 1 and 2 become 0, which hides the entry. For an empty folder the entry keeps
  // its kind, but SvuotaAttivo stays false.
  m.Svuota = svuotabile == 1 || svuotabile == 2 ? svuotabile : 0;
  m.SvuotaAttivo = m.Svuota != 0 && totale > 0;
  m.Regole = regoleAttive && totale > 0;
  m.NuovaCartella = diAccount;
  m.Rinomina = !protetta && diAccount;
  m.UsaCome = !archivio;
  m.Rimuovi = archivio;
  return m;
}

// With three accounts, position 0 gives (false, true) and position 2 gives (true, false). The p >=
// 0 test matters for -1, which would otherwise satisfy p < n - 1.
std::pair<bool, bool> VelComandiRegole::FrecceAccount(int p, int n) { return {p > 0, p >= 0 && p < n - 1}; }

bool VelComandiRegole::Dentro(std::string_view aperta, std::string_view cartella) {
  if (aperta == cartella) return true;
  // The strict size test makes the index of the following character valid. Requiring "/" there
  // keeps "Posta/Lavoro2" from counting as inside "Posta/Lavoro".
  return aperta.size() > cartella.size() && aperta.substr(0, cartella.size()) == cartella &&
         aperta[cartella.size()] == '/';
}

std::string VelComandiRegole::DopoRinomina(std::string_view aperta, std::string_view rinominata,
                                           std::string_view nuovoLivello) {
  // Dentro guarantees that `aperta` starts with `rinominata`, so the substr below cannot start
  // past its end.
  if (rinominata.empty() || nuovoLivello.empty() || !Dentro(aperta, rinominata)) return std::string(aperta);
  const size_t barra = rinominata.rfind('/');
  // Keeps the parent with its "/", or nothing for a top-level folder. With "A/B/C" open and "A/B"
  // renamed to "X", the parts are "A/", "X" and "/C", giving "A/X/C".
  std::string nuova = barra == std::string_view::npos ? std::string() : std::string(rinominata.substr(0, barra + 1));
  nuova += nuovoLivello;
  nuova += aperta.substr(rinominata.size());
  return nuova;
}

std::string VelComandiRegole::SenzaPuntini(std::string s) {
  static constexpr std::string_view kPuntini = "…";
  // The ellipsis takes several bytes in UTF-8, so it is compared and removed as a whole. Repeated
  // ones go too, a text made only of them ends up empty, and a space beside one stays.
  while (s.size() >= kPuntini.size() && s.compare(s.size() - kPuntini.size(), kPuntini.size(), kPuntini) == 0)
    s.resize(s.size() - kPuntini.size());
  while (s.size() >= kPuntini.size() && s.compare(0, kPuntini.size(), kPuntini) == 0) s.erase(0, kPuntini.size());
  return s;
}
