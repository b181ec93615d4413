// Engine family: conversations (the contract is in the header).

#include "engine/posta/VelPostaConversazioni.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/posta/IVelViciniConversazioni.h"
#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPrefissiRisposta.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"

namespace velpostaconversazioni_detail {

// Header bytes read for references and roots: enough for any sane header block.
constexpr int kTestaMassima = 262'144;

// Counts the white space at the front, then removes it in one go; text of white space alone
// becomes empty. It steps by code point, so a surrogate pair moves the index by two units and is
// never cut in half.
void TogliSpaziIniziali(icu::UnicodeString& u) {
  int32_t i = 0;
  while (i < u.length()) {
    const UChar32 c = u.char32At(i);
    if (!u_isUWhiteSpace(c)) break;
    i += U16_LENGTH(c);
  }
  u.remove(0, i);
}

// Roots and ids go into a tab-separated file: no tab or line break may survive in them.
std::string SenzaSeparatori(std::string s) {
  // Each separator becomes one space instead of being dropped. A line break left in a root would
  // end its line early, and LeggiRigheFili would take the rest for another line.
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace velpostaconversazioni_detail

// Both are kept as references, so the archive and the neighbours must outlive this object.
VelPostaConversazioni::VelPostaConversazioni(WMailStore& archivio, IVelViciniConversazioni& vicini)
    : archivio_(archivio), vicini_(vicini) {}

// Peels prefixes and tags from the front until a pass finds nothing more. With "re:" and "fwd:" in
// the list, "Re: [lista] Fwd: Ciao" loses "Re:" and then "[lista]" in the first pass, "Fwd:" in
// the second, and gives "ciao".
std::string VelPostaConversazioni::OggettoBase(std::string_view oggetto) {
  using velpostaconversazioni_detail::TogliSpaziIniziali;
  icu::UnicodeString u = vellettura_testo::AUnicode(WRifila(oggetto));
  // The prefixes are converted once, on the first call, and shared by later ones.
  static const std::vector<icu::UnicodeString> prefissi = [] {
    std::vector<icu::UnicodeString> v;
    for (const auto& p : VelPrefissiRisposta()) v.push_back(vellettura_testo::AUnicode(p));
    return v;
  }();
  // The list must hold no empty prefix: it would match on each pass and the loop would not end.
  while (!u.isEmpty()) {
    bool tolto = false;
    for (const auto& p : prefissi) {
      if (u.length() >= p.length() && u.tempSubString(0, p.length()).caseCompare(p, U_FOLD_CASE_DEFAULT) == 0) {
        u.remove(0, p.length());
        TogliSpaziIniziali(u);
        tolto = true;
      }
    }
    if (u.startsWith(icu::UnicodeString(u'['))) {
      const int32_t chiusa = u.indexOf(u']');
      // A missing bracket gives -1 and fails the test. The limit leaves at most 28 units between
      // the brackets; a longer bracketed text counts as part of the subject. For "[lista]" chiusa
      // is 6 and 7 units go. The pass then starts again even if no prefix was removed, because one
      // may stand behind the tag.
      if (chiusa >= 1 && chiusa <= 29) {
        u.remove(0, chiusa + 1);
        TogliSpaziIniziali(u);
        continue;
      }
    }
    if (!tolto) break;
  }
  // The root locale makes the result the same under any system language; Turkish rules, for one,
  // would lower "I" to another letter.
  u.toLower(icu::Locale::getRoot());
  return vellettura_testo::DaUnicode(u);
}

// Only the first pair of brackets counts: "<a@b> <c@d>" gives "a@b" and "<>" gives an empty id.
// With no closing bracket the text comes back with its "<" still there.
std::string VelPostaConversazioni::NormalizzaMessageId(std::string_view testo) {
  std::string_view t = WRifila(testo);
  if (t.empty()) return {};
  const size_t apre = t.find('<');
  if (apre != std::string_view::npos) {
    const size_t chiude = t.find('>', apre + 1);
    if (chiude != std::string_view::npos) return std::string(WRifila(t.substr(apre + 1, chiude - apre - 1)));
  }
  return std::string(t);
}

std::optional<int32_t> VelPostaConversazioni::IdDaMessageId(std::string_view messageId) const {
  const std::string cercato = NormalizzaMessageId(messageId);
  // Without this exit an empty id would match the records that have no Message-ID.
  if (cercato.empty()) return std::nullopt;
  std::optional<int32_t> trovato;
  for (int32_t id : archivio_.Tabella().IdDove([&cercato](const WMailRecord& r) { return r.MessageId == cercato; }))
    if (!trovato || id > *trovato) trovato = id;
  return trovato;
}

// In-Reply-To is put first and the order of References is kept. An id present in both headers
// appears twice here; AggiungiRiferimenti drops the repeat by using a set.
std::vector<std::string> VelPostaConversazioni::Riferimenti(int32_t id) const {
  std::vector<std::string> r;
  std::string testa;
  try {
    testa = archivio_.LeggiIntestazioni(id, velpostaconversazioni_detail::kTestaMassima);
  } catch (const WErrore& e) {
    // An unreadable or missing file counts as a message without references, so one bad message
    // does not stop a whole conversation. Other errors go up to the caller.
    if (e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::NonTrovato) return r;
    throw;
  }
  const WMailMessage m = WMailMessage::AnalizzaIntestazioni(testa);
  if (m.InRispostaA && !m.InRispostaA->empty()) r.push_back(*m.InRispostaA);
  for (const auto& x : m.Riferimenti)
    if (!x.empty()) r.push_back(x);
  return r;
}

// Adds the message's own Message-ID and those it refers to, leaving what the set already holds.
// Without a record the references are still tried.
void VelPostaConversazioni::AggiungiRiferimenti(int32_t id, std::set<std::string>& insieme) const {
  if (auto record = archivio_.Tabella().Trova(id))
    if (!record->MessageId.empty()) insieme.insert(record->MessageId);
  for (auto& x : Riferimenti(id)) insieme.insert(std::move(x));
}

// A strict order, as the sort needs: undated entries come before dated ones, and two undated or
// equally dated entries are neither before the other.
bool VelPostaConversazioni::PiuVecchiaPrima(const VelVoceConversazione& a, const VelVoceConversazione& b) {
  if (!a.Data) return b.Data.has_value();
  if (!b.Data) return false;
  return a.Data->Ticks < b.Data->Ticks;
}

// Works in two stages. The table is scanned for candidates, by Message-ID or base subject, without
// opening files; then only the candidates' headers are read to see which are really linked. A
// shared subject alone does not make a message a member.
std::vector<VelVoceConversazione> VelPostaConversazioni::Conversazione(int32_t id, std::stop_token st) {
  const auto record = archivio_.Tabella().Trova(id);
  if (!record) return {};
  std::set<std::string> noti;
  AggiungiRiferimenti(id, noti);
  std::map<int32_t, WMailRecord> membri{{id, *record}};
  const std::string base = OggettoBase(record->Oggetto);
  // The records are read where they lie, a slice of ids at a time, and only the candidates copied:
  // a copy of every record would be decoded, then held by the table (tens of MB for a large
  // archive, from the first message the reader shows).
  std::vector<WMailRecord> candidati;
  const std::vector<int32_t> ids = archivio_.Tabella().Id();
  constexpr size_t kFetta = 4096;
  // With 10000 ids the slices are 4096, 4096 and 1808. The limit is tested here to start no
  // further slice, and again in the callback because a slice under way runs to its end.
  for (size_t da = 0; da < ids.size() && candidati.size() < static_cast<size_t>(MassimoCandidati); da += kFetta) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    archivio_.Tabella().PerOgni(std::span(ids).subspan(da, std::min(kFetta, ids.size() - da)), [&](const WMailRecord& r) {
      if (r.Id == id || candidati.size() >= static_cast<size_t>(MassimoCandidati)) return;
      // An empty base subject is left out, or messages without a subject would all be candidates
      // for one another. The set lookup comes first because it is cheaper than working out a
      // subject.
      if ((!r.MessageId.empty() && noti.contains(r.MessageId)) || (!base.empty() && OggettoBase(r.Oggetto) == base))
        candidati.push_back(r);
    });
  }
  std::map<int32_t, std::vector<std::string>> riferimenti;  // read once per candidate
  // Repeated because candidates come in table order, not thread order. If C refers to B and B to
  // the opened message, with C first in the list, the first pass takes B and the second takes C.
  for (int passo = 0; passo < PassiCollegamento; ++passo) {
    bool unito = false;
    for (const auto& c : candidati) {
      if (st.stop_requested()) throw WAnnullato("operazione annullata");
      if (membri.contains(c.Id)) continue;
      auto it = riferimenti.find(c.Id);
      if (it == riferimenti.end()) it = riferimenti.emplace(c.Id, Riferimenti(c.Id)).first;
      // A known Message-ID or one shared reference is enough, so two replies to a message that is
      // not stored still find each other.
      bool entra = !c.MessageId.empty() && noti.contains(c.MessageId);
      for (const auto& x : it->second)
        if (!entra && noti.contains(x)) entra = true;
      if (!entra) continue;
      membri.emplace(c.Id, c);
      // The new member's ids are known at once, so later candidates in this same pass can join
      // through them.
      if (!c.MessageId.empty()) noti.insert(c.MessageId);
      for (const auto& x : it->second) noti.insert(x);
      unito = true;
    }
    // Nobody joined, so the known ids are unchanged and another pass would find the same.
    if (!unito) break;
  }
  std::vector<VelVoceConversazione> voci;
  for (const auto& [mid, r] : membri) {
    VelVoceConversazione v;
    v.Id = mid;
    if (r.Data) v.Data = WDataOra::Locale(WTempo::LocaleDaUtc(r.Data->UtcTicks()));
    v.Da = r.Da;
    v.Oggetto = r.Oggetto;
    v.Cartella = r.Cartella;
    v.Letto = HaFlag(r.Flag, WMailFlags::Letto);
    v.Corrente = mid == id;
    voci.push_back(std::move(v));
  }
  // The map gave the entries in id order, and the stable sort keeps that order among equal dates.
  std::stable_sort(voci.begin(), voci.end(), PiuVecchiaPrima);
  return voci;
}

// ---------------------------------------------------------------------------------------------
// Thread roots

std::filesystem::path VelPostaConversazioni::FileFili() const { return archivio_.Radice() / WMailStore::CartellaDati / "fili.cache"; }

// "12", a tab and "abc" give 12 -> "abc". A line with no tab, no number or a non-digit in the
// number is skipped. The last line needs no line break, and further tabs stay in the root.
std::map<int32_t, std::string> VelPostaConversazioni::LeggiRigheFili(std::string_view testo) {
  std::map<int32_t, std::string> fili;
  size_t i = 0;
  while (i < testo.size()) {
    size_t fine = testo.find('\n', i);
    if (fine == std::string_view::npos) fine = testo.size();
    const std::string_view riga = testo.substr(i, fine - i);
    i = fine + 1;
    const size_t tab = riga.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    const std::string_view numero = riga.substr(0, tab);
    int64_t id = 0;
    // Ten digits at most keep the 64-bit sum far from overflow; the test below then refuses values
    // that do not fit an int32_t.
    bool buono = numero.size() <= 10;
    for (char c : numero) {
      if (c < '0' || c > '9') buono = false;
      if (buono) id = id * 10 + (c - '0');
    }
    if (!buono || id > INT32_MAX) continue;
    fili[static_cast<int32_t>(id)] = std::string(riga.substr(tab + 1));
  }
  return fili;
}

// Looks in the remembered roots first, then in the headers: first of References, In-Reply-To, own
// Message-ID, and last "#" with the id, so message 7 without any of them gets "#7". A thread's
// first message has its own Message-ID as root, the same one its replies normally name first in
// References.
std::string VelPostaConversazioni::RadiceFilo(int32_t id, int& nuove) {
  // Caller holds filiM_.
  if (!fili_) {
    try {
      const auto testo = WFileAtomico::LeggiTesto(FileFili());
      fili_ = testo ? LeggiRigheFili(*testo) : std::map<int32_t, std::string>{};
    } catch (const WErrore&) {
      fili_.emplace();  // unreadable: start empty, the next write replaces it
    }
  }
  if (auto it = fili_->find(id); it != fili_->end()) return it->second;
  std::string radice = "#" + std::to_string(id);
  bool letta = true;
  try {
    const WMailMessage m = WMailMessage::AnalizzaIntestazioni(
        archivio_.LeggiIntestazioni(id, velpostaconversazioni_detail::kTestaMassima));
    if (!m.Riferimenti.empty() && !m.Riferimenti.front().empty())
      radice = m.Riferimenti.front();
    else if (m.InRispostaA && !m.InRispostaA->empty())
      radice = *m.InRispostaA;
    else if (m.MessageId && !m.MessageId->empty())
      radice = *m.MessageId;
  } catch (const WErrore& e) {
    if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::NonTrovato) throw;
    letta = false;
  }
  // Done before the root is returned or kept, so a fresh root equals the same root read back from
  // the file.
  radice = velpostaconversazioni_detail::SenzaSeparatori(std::move(radice));
  // A file not readable yet (a batch save still writing it) must not keep the message out of its
  // thread for good: its root is worked out again next time instead of being remembered.
  if (!letta) return radice;
  (*fili_)[id] = radice;
  // Tells the caller that the file is out of date. Callers write it once after their loop, not
  // once per message.
  ++nuove;
  return radice;
}

// Rewrites the whole file from the map. fili_ must already be filled, which holds because callers
// go through RadiceFilo first.
void VelPostaConversazioni::ScriviFili() {
  // Caller holds filiM_.
  std::string testo;
  for (const auto& [id, radice] : *fili_) testo += std::to_string(id) + "\t" + radice + "\n";
  WAtomicFile::ScriviTesto(FileFili(), testo, true);
}

// The given message comes first in the result, and an unknown id comes back alone. Roots not yet
// remembered cost a header read each, so the first call on a large folder is the slow one.
std::vector<int32_t> VelPostaConversazioni::MailDelFilo(int32_t id) {
  const auto record = archivio_.Tabella().Trova(id);
  if (!record) return {id};
  std::vector<int32_t> ids{id};
  std::lock_guard lk(filiM_);
  int nuove = 0;
  const std::string radice = RadiceFilo(id, nuove);
  for (const auto& r : archivio_.Tabella().Tutti()) {
    // The folder is compared before the root is asked for, which spares reading headers in other
    // folders.
    if (r.Id == id || r.Cartella != record->Cartella) continue;
    if (RadiceFilo(r.Id, nuove) == radice) ids.push_back(r.Id);
  }
  if (nuove > 0) ScriviFili();
  return ids;
}

std::vector<RigaMessaggio> VelPostaConversazioni::MessaggiPerConversazione(const std::string& cartella, bool dalleColonne) {
  const std::vector<RigaColonne> colonne = ConversazioniDalleColonne(cartella);
  std::vector<RigaMessaggio> esito;
  esito.reserve(colonne.size());
  for (const RigaColonne& c : colonne) esito.push_back(c.Riga());
  // Runs on the rows kept, one per conversation, and after filiM_ has been released.
  if (!dalleColonne) vicini_.CompletaRighe(esito);
  return esito;
}

std::vector<RigaColonne> VelPostaConversazioni::ConversazioniDalleColonne(const std::string& cartella) {
  // A thread needs only the rows' ids and flags: the texts are read for the rows kept. The rows
  // kept are moved to the front of the folder's own vector (a thread's first row, the newest,
  // comes before any other of its rows).
  std::vector<RigaColonne> righe = vicini_.ColonneCartella(cartella);
  // Posto is the index among the rows kept, not the row's place in the folder.
  struct Filo {
    size_t Posto = 0;
    int32_t Righe = 0;
    bool NonLetta = false;
  };
  std::map<std::string, Filo> fili;
  size_t tenute = 0;
  {
    std::lock_guard lk(filiM_);
    int nuove = 0;
    for (size_t i = 0; i < righe.size(); ++i) {
      const RigaColonne r = righe[i];
      const std::string radice = RadiceFilo(r.Id, nuove);
      // With roots A, B, A, C the rows kept are the first, second and fourth, at places 0, 1 and
      // 2, and A counts 2 rows. tenute never passes i, so no row is overwritten before it has been
      // looked at.
      auto [it, nuovo] = fili.try_emplace(radice);
      if (nuovo) {
        it->second.Posto = tenute;
        righe[tenute++] = r;
      }
      ++it->second.Righe;
      if (!r.Letto) it->second.NonLetta = true;
    }
    if (nuove > 0) ScriviFili();
  }
  // What lies behind the kept rows is left over from the move. The places in fili stay valid, as
  // they are all below tenute.
  righe.resize(tenute);
  righe.shrink_to_fit();
  for (const auto& [radice, f] : fili)
    if (f.Righe >= 2) {
      // The count is capped at FiloMassimo. The row is marked read only when all rows of its
      // thread are, so a read newest message shows as unread while an older one is not read.
      // Threads of one row keep their own values.
      righe[f.Posto].NelFilo = static_cast<uint32_t>(std::min(f.Righe, RigaColonne::FiloMassimo));
      righe[f.Posto].Letto = f.NonLetta ? 0U : 1U;
    }
  return righe;
}
