// Engine family: rules (the contract is in the header).

#include "engine/posta/VelPostaRegole.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "engine/posta/IVelViciniRegole.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelCartellaInArrivo.h"
#include "engine/posta/VelCasella.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailAddress.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"

namespace velpostaregole_detail {

// The text as comparisons see it: canonical decomposition, non-spacing marks (accents) dropped,
// case folded. ASCII takes a shortcut.
std::u16string Piega(std::string_view s) {
  // ASCII holds no accents, so lowering the letters gives the same result without ICU. An empty
  // text also goes this way, since all_of holds for an empty range.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::u16string r(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      r[i] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return r;
  }
  UErrorCode e = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(e);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString d = U_SUCCESS(e) ? nfd->normalize(u, e) : u;
  // When normalization fails, the text is compared undecomposed: precomposed accents stay, but
  // case is still folded below.
  if (U_FAILURE(e)) d = u;
  icu::UnicodeString senza;
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    // Decomposition has split "é" into "e" and a combining accent; dropping the accent lets
    // "perché" match "PERCHE".
    if (u_charType(c) != U_NON_SPACING_MARK) senza.append(c);
    // A character beyond U+FFFF takes two UTF-16 units, so the step is 1 or 2; stepping by 1 would
    // read the second half of a pair as a character of its own.
    i += U16_LENGTH(c);
  }
  senza.foldCase();
  return std::u16string(reinterpret_cast<const char16_t*>(senza.getBuffer()), static_cast<size_t>(senza.length()));
}

// The number is checked because an enum can carry a value outside its enumerators. An enumerator
// added after Account counts as unknown until this bound moves; the two checks below have the same
// limit.
bool Nota(VelCampoRegola c) {
  return static_cast<int32_t>(c) >= 0 && static_cast<int32_t>(c) <= static_cast<int32_t>(VelCampoRegola::Account);
}
bool Noto(VelConfrontoRegola c) {
  return static_cast<int32_t>(c) >= 0 && static_cast<int32_t>(c) <= static_cast<int32_t>(VelConfrontoRegola::FinisceCon);
}
bool Nota(VelAzioneRegola a) {
  return static_cast<int32_t>(a) >= 0 && static_cast<int32_t>(a) <= static_cast<int32_t>(VelAzioneRegola::Cestino);
}

// The first path segment, which tells accounts apart: "conto/INBOX/x" gives "conto", and a path
// without a slash comes back whole. The result points into the argument and must not outlive it.
std::string_view Radice(std::string_view percorso) { return percorso.substr(0, percorso.find('/')); }

// One log line for each rule that holds values this program does not know: a newer or damaged
// settings file must never make a rule act in a way its author did not choose.
void RegistraSconosciuti(const VelRegola& r) {
  std::string dettagli;
  for (const auto& c : r.Condizioni) {
    if (!Nota(c.Campo)) dettagli += " campo " + std::to_string(static_cast<int32_t>(c.Campo)) + ";";
    if (!Noto(c.Confronto)) dettagli += " confronto " + std::to_string(static_cast<int32_t>(c.Confronto)) + ";";
  }
  for (const auto& a : r.Azioni)
    if (!Nota(a.Tipo)) dettagli += " azione " + std::to_string(static_cast<int32_t>(a.Tipo)) + ";";
  if (!dettagli.empty()) {
    // Takes off the last semicolon, as substr(1) takes off the leading space: " campo 9; azione
    // 12;" is logged as "campo 9; azione 12".
    dettagli.pop_back();
    WLog::Log("regola «" + r.Nome + "»: valori sconosciuti ignorati (" + dettagli.substr(1) + ")");
  }
}

}  // namespace velpostaregole_detail

// ---- VelDatiRegola ----

VelDatiRegola::VelDatiRegola(WMailStore& archivio, IVelViciniRegole& vicini, std::optional<WMailRecord> record)
    : archivio_(archivio), vicini_(vicini), record_(std::move(record)) {}

VelDatiRegola::VelDatiRegola(VelPostaRegole& regole, std::optional<WMailRecord> record)
    : VelDatiRegola(regole.archivio_, regole.vicini_, std::move(record)) {}

// Defined here because the unique_ptr needs the full WMailMessage type to delete it, and the
// header only declares that type.
VelDatiRegola::~VelDatiRegola() = default;

const WMailMessage* VelDatiRegola::Messaggio() {
  if (!record_ || tentato_) return messaggio_.get();
  // Set before the read, so that a message that fails to load is not read again for each further
  // condition.
  tentato_ = true;
  try {
    std::string byte = archivio_.Leggi(record_->Id);
    messaggio_ = std::make_unique<WMailMessage>(WMailMessage::Analizza(byte));
  } catch (const WErrore& e) {
    // Only an unreadable or missing file counts as "no message"; other errors leave through
    // ApplicaRegole and end the run.
    if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::NonTrovato) throw;
  }
  return messaggio_.get();
}

std::string VelDatiRegola::Destinatari() {
  if (const WMailMessage* m = Messaggio()) {
    std::string t;
    for (size_t i = 0; i < m->A.size(); ++i) {
      if (i > 0) t += ", ";
      t += WMailComposer::IndirizzoLeggibile(m->A[i]);
    }
    t += ", ";
    for (size_t i = 0; i < m->Cc.size(); ++i) {
      if (i > 0) t += ", ";
      t += WMailComposer::IndirizzoLeggibile(m->Cc[i]);
    }
    return t;
  }
  if (record_ && record_->A) return *record_->A;
  return {};
}

std::string VelDatiRegola::Campo(VelCampoRegola campo) {
  if (!record_) return {};
  switch (campo) {
    case VelCampoRegola::Da:
      return record_->Da;
    case VelCampoRegola::A:
      return Destinatari();
    case VelCampoRegola::Oggetto:
      return record_->Oggetto;
    case VelCampoRegola::Testo: {
      const WMailMessage* m = Messaggio();
      // Without a readable message the text is empty, so "contains" fails and "does not contain"
      // holds.
      return m ? m->TestoPerIndice() : std::string();
    }
    case VelCampoRegola::Account: {
      auto a = vicini_.AccountPer(record_->Cartella);
      return a ? a->Indirizzo : std::string();
    }
  }
  return {};
}

// ---- VelPostaRegole ----

VelPostaRegole::VelPostaRegole(WMailStore& archivio, WEvento<>& postaCambiata, std::atomic<int32_t>& soglia,
                               std::mutex& bloccoSoglia, IVelViciniRegole& vicini)
    : archivio_(archivio), postaCambiata_(postaCambiata), soglia_(soglia), bloccoSoglia_(bloccoSoglia), vicini_(vicini) {}

bool VelPostaRegole::InArrivoDiUnAccount(std::string_view percorso) { return VelCartellaInArrivo(percorso); }

std::optional<int32_t> VelPostaRegole::SogliaSalvata() const {
  std::optional<std::string> testo;
  try {
    testo = LeggiFileSeEsiste(archivio_.Radice() / NomeFileSoglia);
  } catch (const WErrore&) {
    // A read error counts as no kept watermark, so the first call judges nothing and only sets it.
    return std::nullopt;
  }
  // The newline is written last and so proves the number is whole: a file cut from "1234\n" to
  // "12" is refused rather than taken as watermark 12.
  if (!testo || !testo->ends_with('\n')) return std::nullopt;
  const std::string_view t(testo->data(), testo->size() - 1);
  int32_t n = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the whole text: "12x", "-5", an empty line and a value too large for
  // int32_t are all refused.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

int32_t VelPostaRegole::RegoleSuNuove(const std::vector<VelRegola>& regole) {
  std::vector<int32_t> ids;
  int32_t prima;
  int32_t massimo;
  std::optional<int32_t> letta;  // the kept watermark, read on the first call of a run
  {
    // Reading the watermark, scanning the table and advancing the watermark form one step, so two
    // concurrent calls cannot collect the same messages.
    std::lock_guard lk(bloccoSoglia_);
    prima = soglia_.load();
    // The first call of a run goes on from the watermark kept by the last one. A kept value above
    // every stored id belongs to another record table (rebuilt, replaced): nothing is judged then.
    if (prima < 0) letta = SogliaSalvata();
    if (letta) prima = *letta;
    // After a kept value the maximum comes from the table alone: with 500 kept and 120 the highest
    // id, no message is judged and the watermark drops to 120. Otherwise it starts from the
    // current watermark and cannot go down when the newest records are deleted.
    massimo = letta ? -1 : prima;
    std::vector<int8_t> arrivo;  // by folder number: -1 not decided yet
    archivio_.Tabella().PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) {
      // Taken before the filters, so records in other folders also advance the watermark.
      massimo = std::max(massimo, c.Id);
      if (prima < 0 || c.Id <= prima) return;
      // The folder number indexes a cache, so the inbox test runs once per folder and not once per
      // record.
      if (c.Cartella >= arrivo.size()) arrivo.resize(c.Cartella + 1, -1);
      if (arrivo[c.Cartella] < 0) arrivo[c.Cartella] = InArrivoDiUnAccount(cartella) ? 1 : 0;
      if (arrivo[c.Cartella]) ids.push_back(c.Id);
    });
    // An empty table gives 0 and not -1: the watermark then counts as set, and the first message
    // stored later is judged.
    massimo = std::max(massimo, 0);
    soglia_.store(massimo);
  }
  const int32_t cambiate = prima < 0 || ids.empty() ? 0 : ApplicaRegole(ids, regole);
  // Kept only once the rules are through: a kill before leaves that mail to be judged at the next start.
  std::lock_guard lf(bloccoFile_);
  // A kept value the table agrees with is not written again (every start would replace it, synced).
  if (letta && *letta <= massimo) salvata_ = std::max(salvata_, *letta);
  // A concurrent call may already have written a higher value; with 130 saved, a run that ends
  // with 120 leaves the file alone.
  if (massimo > salvata_) {
    try {
      SostituisciFile(archivio_.Radice() / NomeFileSoglia, std::to_string(massimo) + "\n", true);
      // Advanced only after a successful write, so the next call tries again after a failure.
      salvata_ = massimo;
    } catch (const WErrore& e) {
      WLog::Log("regole: soglia non salvata: " + e.Messaggio());
    }
  }
  return cambiate;
}

int32_t VelPostaRegole::ApplicaRegoleACartella(const std::string& cartella, const std::vector<VelRegola>& regole) {
  // The ids are collected before any action runs, so moving messages out of the folder does not
  // disturb the loop. The watermark is not touched.
  auto ids = archivio_.Tabella().IdInCartelle([&](std::string_view c) { return c == cartella; });
  return ApplicaRegole(ids, regole);
}

int32_t VelPostaRegole::ApplicaRegole(const std::vector<int32_t>& ids, const std::vector<VelRegola>& regole) {
  // Rules without conditions are left out here because Vale would return true for one with Tutte
  // set, and it would act on each message. The pointers refer to the caller's vector.
  std::vector<const VelRegola*> attive;
  for (const auto& r : regole)
    if (r.Attiva && !r.Condizioni.empty() && !r.Azioni.empty()) attive.push_back(&r);
  if (attive.empty()) return 0;
  for (const VelRegola* r : attive) velpostaregole_detail::RegistraSconosciuti(*r);

  int32_t cambiate = 0;
  for (int32_t id : ids) {
    auto record = archivio_.Tabella().Trova(id);
    // The message may have gone since the ids were collected.
    if (!record) continue;
    // One object serves all the rules for this message, so they share a single parse and see the
    // record as it was before the first action.
    VelDatiRegola dati(archivio_, vicini_, std::move(record));
    bool cambiata = false;
    for (const VelRegola* regola : attive) {
      if (!Vale(*regola, dati)) continue;
      WLog::Log("regola «" + regola->Nome + "» sulla mail " + std::to_string(id));
      bool basta = false;
      // A move does not cut this loop short: the rule's remaining actions still run, and only the
      // rules after it are skipped.
      for (const auto& azione : regola->Azioni)
        if (Esegui(azione, id, cambiata)) basta = true;
      if (basta || regola->Ferma) break;
    }
    if (cambiata) ++cambiate;
  }
  if (cambiate > 0) postaCambiata_.Solleva();
  return cambiate;
}

bool VelPostaRegole::Vale(const VelRegola& regola, VelDatiRegola& dati) {
  for (const auto& c : regola.Condizioni) {
    bool vale = Vale(c, dati);
    if (regola.Tutte && !vale) return false;
    if (!regola.Tutte && vale) return true;
  }
  // No condition decided early: with Tutte all of them held, without it none did.
  return regola.Tutte;
}

bool VelPostaRegole::Vale(const VelCondizioneRegola& condizione, VelDatiRegola& dati) {
  using namespace velpostaregole_detail;
  // A field or comparison this program does not know never holds (logged once per run).
  if (!Nota(condizione.Campo) || !Noto(condizione.Confronto)) return false;
  const std::string_view valore = WRifila(condizione.Valore);
  // An empty string is found in any text, so a blank value would make Contiene match every
  // message; it is settled here, before the field is read.
  if (valore.empty()) return condizione.Confronto == VelConfrontoRegola::NonContiene;
  const std::string testo = dati.Campo(condizione.Campo);
  const std::u16string v = Piega(valore);
  switch (condizione.Confronto) {
    case VelConfrontoRegola::Contiene:
      return Piega(testo).find(v) != std::u16string::npos;
    case VelConfrontoRegola::NonContiene:
      return Piega(testo).find(v) == std::u16string::npos;
    case VelConfrontoRegola::Uguale:
      // The second test lets a bare address equal a sender or recipient list that also carries
      // display names.
      return Piega(WRifila(testo)) == v || UnIndirizzoUguale(testo, valore);
    case VelConfrontoRegola::IniziaCon:
      return Piega(WRifilaInizio(testo)).starts_with(v);
    case VelConfrontoRegola::FinisceCon:
      return Piega(WRifilaFine(testo)).ends_with(v);
  }
  return false;
}

bool VelPostaRegole::UnIndirizzoUguale(std::string_view testo, std::string_view valore) {
  for (const auto& a : WMailAddress::Elenco(testo))
    if (VelUgualiIgnorandoMaiuscole(a.Indirizzo, valore)) return true;
  return false;
}

bool VelPostaRegole::Esegui(const VelAzioneDiRegola& azione, int32_t id, bool& cambiata) {
  using namespace velpostaregole_detail;
  // Read again for each action, because an earlier one may have changed the folder or the flags.
  auto record = archivio_.Tabella().Trova(id);
  if (!record) return true;
  std::optional<std::string> meta;
  switch (azione.Tipo) {
    case VelAzioneRegola::Sposta: {
      const std::string& v = azione.Valore;
      // Different first segments mean different accounts, and a rule moves mail only within its
      // own.
      if (v.empty() || Radice(v) != Radice(record->Cartella)) return false;
      try {
        std::error_code ec;
        // The error_code form returns false for a missing folder instead of throwing, so the
        // action is skipped.
        if (!std::filesystem::is_directory(archivio_.PercorsoAssoluto(v), ec)) return false;
      } catch (const WArgomentoNonValido&) {
        return false;  // a path that would leave the archive
      }
      meta = v;
      break;
    }
    case VelAzioneRegola::Etichetta:
      if (!WRifila(azione.Valore).empty() && MettiEtichettaSenzaRicordare(*record, azione.Valore)) cambiata = true;
      return false;
    case VelAzioneRegola::SegnaLetta:
      // A message already read is not touched, so it does not count as changed.
      if (!HaFlag(record->Flag, WMailFlags::Letto) && vicini_.Casella()->CambiaFlag(id, WMailFlags::Letto, true)) cambiata = true;
      return false;
    case VelAzioneRegola::Stella:
      if (!HaFlag(record->Flag, WMailFlags::Contrassegnato) && vicini_.Casella()->CambiaFlag(id, WMailFlags::Contrassegnato, true))
        cambiata = true;
      return false;
    case VelAzioneRegola::Cestino:
      meta = vicini_.CartellaSpecialeDi(std::string(Radice(record->Cartella)), "\\Trash");
      // With no Trash folder, or with the message already in it, nothing moves and later rules
      // still run.
      if (!meta || *meta == record->Cartella) return false;
      break;
    default:
      return false;  // an action this program does not know is ignored (logged once per run)
  }
  // Sposta and Cestino both end here with the target in meta. A move that fails returns false, so
  // later rules may still act on the message.
  if (vicini_.Casella()->SpostaSenzaRicordare(id, *meta)) {
    cambiata = true;
    return true;
  }
  return false;
}

bool VelPostaRegole::MettiEtichettaSenzaRicordare(const WMailRecord& record, const std::string& chiave) {
  return vicini_.Casella()->MettiEtichetta(record.Id, chiave);
}
