/*
 * Holds the application's settings in one Dati record behind a mutex, and loads, saves, compares
 * and resets them. Setters go through Cambia or Sostituisci, which touch the record under the
 * lock, while Cambiata is raised only once the lock is free. Loading fills a fresh object through
 * the same setters that VelDescrizione lists, so values from the file are clamped and checked like
 * those of the user. Saving works on a private copy, so the disk is never waited for under the
 * lock that readers need. Section resets also use the public getters and setters, and therefore
 * notify like ordinary changes.
 */
#include "foundation/app/VelSettings.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "foundation/app/VelLog.h"
#include "foundation/base/WContestoFile.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/schema/VelFileJson.h"
#include "foundation/schema/VelFileMessiDaParte.h"

namespace fs = std::filesystem;

namespace {

// Turns a read that yields no value into an ENOENT error, so a file that vanishes after Carica's
// existence check ends in the same handler as other read failures.
std::string LeggiByte(const std::string& percorso) {
  auto byte = WFileAtomico::LeggiByte(percorso);
  if (!byte) LanciaErrno(ENOENT, ContestoFile(WPassoFile::NonLeggibile, percorso));
  return std::move(*byte);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

VelSettings::VelSettings() = default;

// The source is locked for the whole copy, so the new object never mixes values from before and
// after a concurrent change; Salva relies on this for its snapshot.
VelSettings::VelSettings(const VelSettings& o) {
  std::lock_guard lk(o.m_);
  d_ = o.d_;
}

// Holds one lock at a time by going through a local copy: taking both would let a = b and b = a on
// two threads wait for each other for ever. The values are replaced without raising Cambiata, and
// the target keeps its own subscribers.
VelSettings& VelSettings::operator=(const VelSettings& o) {
  if (this == &o) return *this;
  Dati copia;
  {
    std::lock_guard lk(o.m_);
    copia = o.d_;
  }
  std::lock_guard lk(m_);
  d_ = std::move(copia);
  return *this;
}

// Comparison and store happen under one lock, so of two threads setting the same new value only
// one raises the event. A null `evento` stores silently.
template <class V>
void VelSettings::Cambia(V Dati::*campo, V v, const char* evento) {
  {
    std::lock_guard lk(m_);
    if (d_.*campo == v) return;
    d_.*campo = std::move(v);
  }
  // Raised after the lock is released because m_ is not recursive: a subscriber that calls a
  // getter or setter of this object would otherwise block itself. By then another thread may have
  // changed the value again, so subscribers should read the current one.
  if (evento) Cambiata.Solleva(std::string(evento));
}

// One name selects the Dati member, the getter and the setter, so the three must be spelled alike.
// The event is given separately, and nullptr marks a key that changes without notice.
#define VEL_PROPRIETA(TIPO, NOME, EVENTO)                                           \
  TIPO VelSettings::NOME() const { return Leggi(&Dati::NOME); }                      \
  void VelSettings::Imposta##NOME(TIPO v) { Cambia(&Dati::NOME, std::move(v), EVENTO); }

VEL_PROPRIETA(int32_t, Versione, nullptr)
VEL_PROPRIETA(VelTema, Tema, "Tema")
VEL_PROPRIETA(VelDisposizione, Disposizione, "Disposizione")
VEL_PROPRIETA(std::optional<std::string>, CartellaArchivio, nullptr)
VEL_PROPRIETA(bool, ConfigurazioneAutomatica, nullptr)
VEL_PROPRIETA(std::vector<std::string>, MittentiFidati, nullptr)
VEL_PROPRIETA(bool, SegnaLettoAllApertura, "SegnaLettoAllApertura")
VEL_PROPRIETA(bool, MostraHtml, "MostraHtml")
VEL_PROPRIETA(bool, PerConversazione, "PerConversazione")
VEL_PROPRIETA(bool, AvvisaMittentiSospetti, "AvvisaMittentiSospetti")
VEL_PROPRIETA(std::string, ParoleEscluse, "ParoleEscluse")
VEL_PROPRIETA(std::string, ParoleIncluse, "ParoleIncluse")
VEL_PROPRIETA(bool, CitaNelleRisposte, "CitaNelleRisposte")
VEL_PROPRIETA(bool, ControllaAllegati, "ControllaAllegati")
VEL_PROPRIETA(bool, UsaIdle, "UsaIdle")
VEL_PROPRIETA(bool, NotificaPostaNuova, "NotificaPostaNuova")
VEL_PROPRIETA(std::string, VistaCalendario, "VistaCalendario")
VEL_PROPRIETA(std::optional<int32_t>, PromemoriaPredefinitoMinuti, "PromemoriaPredefinitoMinuti")
VEL_PROPRIETA(bool, NotificheSistema, "NotificheSistema")
VEL_PROPRIETA(bool, FirmaSempre, "FirmaSempre")
VEL_PROPRIETA(bool, Autocrypt, "Autocrypt")
VEL_PROPRIETA(bool, RegistroProtocolli, "RegistroProtocolli")
VEL_PROPRIETA(bool, AssistentiAi, "AssistentiAi")
VEL_PROPRIETA(bool, AssistentiAiInvio, "AssistentiAiInvio")
VEL_PROPRIETA(bool, AvvioAccesso, "AvvioAccesso")
VEL_PROPRIETA(bool, AggiornamentiAutomatici, "AggiornamentiAutomatici")
#undef VEL_PROPRIETA

std::string VelSettings::Firma() const { return Leggi(&Dati::Firma); }
void VelSettings::ImpostaFirma(std::optional<std::string> v) {
  Cambia(&Dati::Firma, v.value_or(""), "Firma");
}
std::string VelSettings::FirmaHtml() const { return Leggi(&Dati::FirmaHtml); }
void VelSettings::ImpostaFirmaHtml(std::optional<std::string> v) {
  Cambia(&Dati::FirmaHtml, v.value_or(""), "FirmaHtml");
}
std::string VelSettings::Lingua() const { return Leggi(&Dati::Lingua); }
void VelSettings::ImpostaLingua(std::optional<std::string> v) {
  Cambia(&Dati::Lingua, v.value_or(""), "Lingua");
}

int32_t VelSettings::RitardoInvioSecondi() const { return Leggi(&Dati::RitardoInvioSecondi); }
// The clamp comes before the comparison: with 60 stored, a request for 75 becomes 60 and raises
// nothing.
void VelSettings::ImpostaRitardoInvioSecondi(int32_t v) {
  Cambia(&Dati::RitardoInvioSecondi, std::clamp(v, 0, 60), "RitardoInvioSecondi");
}
int32_t VelSettings::IntervalloControlloMinuti() const { return Leggi(&Dati::IntervalloControlloMinuti); }
// The lower bound is 1, not 0 as for the send delay, so a request for 0 is stored as 1 minute.
void VelSettings::ImpostaIntervalloControlloMinuti(int32_t v) {
  Cambia(&Dati::IntervalloControlloMinuti, std::clamp(v, 1, 120), "IntervalloControlloMinuti");
}

std::string VelSettings::SuonoPromemoria() const { return Leggi(&Dati::SuonoPromemoria); }
// The fallback is chosen before the comparison, so an unknown name raises no event when
// "Campanello" is already stored.
void VelSettings::ImpostaSuonoPromemoria(std::optional<std::string> v) {
  std::string nome = v && VelSuono::Valido(*v) ? *v : std::string("Campanello");
  Cambia(&Dati::SuonoPromemoria, std::move(nome), "SuonoPromemoria");
}

std::vector<VelEtichetta> VelSettings::Etichette() const { return Leggi(&Dati::Etichette); }
void VelSettings::SostituisciEtichette(std::vector<VelEtichetta> v) { Sostituisci(&Dati::Etichette, std::move(v)); }
void VelSettings::ImpostaEtichette(std::vector<VelEtichetta> v) {
  Cambia(&Dati::Etichette, std::move(v), "Etichette");
}

std::vector<VelModello> VelSettings::Modelli() const { return Leggi(&Dati::Modelli); }
void VelSettings::SostituisciModelli(std::vector<VelModello> v) { Sostituisci(&Dati::Modelli, std::move(v)); }
// Unlike ImpostaEtichette, this does not compare, so an equal list still notifies; a subscriber
// that answers the event by setting the list again would never stop. The rules and saved searches
// below work the same way.
void VelSettings::ImpostaModelli(std::vector<VelModello> v) {
  SostituisciModelli(std::move(v));
  Cambiata.Solleva(std::string("Modelli"));
}
std::vector<VelRegola> VelSettings::Regole() const { return Leggi(&Dati::Regole); }
void VelSettings::SostituisciRegole(std::vector<VelRegola> v) { Sostituisci(&Dati::Regole, std::move(v)); }
void VelSettings::ImpostaRegole(std::vector<VelRegola> v) {
  SostituisciRegole(std::move(v));
  Cambiata.Solleva(std::string("Regole"));
}
std::vector<VelRicercaSalvata> VelSettings::RicercheSalvate() const { return Leggi(&Dati::RicercheSalvate); }
void VelSettings::SostituisciRicerche(std::vector<VelRicercaSalvata> v) {
  Sostituisci(&Dati::RicercheSalvate, std::move(v));
}
void VelSettings::ImpostaRicerche(std::vector<VelRicercaSalvata> v) {
  SostituisciRicerche(std::move(v));
  Cambiata.Solleva(std::string("RicercheSalvate"));
}

std::optional<WDataOraOffset> VelSettings::UltimoControlloAggiornamenti() const {
  return Leggi(&Dati::UltimoControlloAggiornamenti);
}
void VelSettings::ImpostaUltimoControlloAggiornamenti(std::optional<WDataOraOffset> v) {
  // WDataOraOffset compares instants, so another offset for the same instant is no change.
  Cambia(&Dati::UltimoControlloAggiornamenti, std::move(v), "UltimoControlloAggiornamenti");
}

// ---- trusted senders ----

std::string VelSettings::NormalizzaIndirizzo(std::string_view indirizzo) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(indirizzo.data(), static_cast<int32_t>(indirizzo.size())));
  int32_t inizio = 0, fine = u.length();
  while (inizio < fine && u_isUWhiteSpace(u.char32At(inizio))) inizio = u.moveIndex32(inizio, 1);
  while (fine > inizio) {
    int32_t prima = u.moveIndex32(fine, -1);
    if (!u_isUWhiteSpace(u.char32At(prima))) break;
    fine = prima;
  }
  icu::UnicodeString t = u.tempSubStringBetween(inizio, fine);
  // The root locale keeps the result the same on every system; under Turkish rules "I" would
  // become a dotless "ı" and a stored address would no longer match.
  t.toLower(icu::Locale::getRoot());
  std::string out;
  t.toUTF8String(out);
  return out;
}

// The address is normalised before the lock is taken, to keep the locked part short. List entries
// are compared as stored, so an entry that is not in normalised form never matches.
bool VelSettings::Fidato(std::string_view indirizzo) const {
  if (indirizzo.empty()) return false;
  std::string n = NormalizzaIndirizzo(indirizzo);
  std::lock_guard lk(m_);
  return std::find(d_.MittentiFidati.begin(), d_.MittentiFidati.end(), n) != d_.MittentiFidati.end();
}

void VelSettings::ImpostaFidato(std::string_view indirizzo, bool fidato) {
  std::string n = NormalizzaIndirizzo(indirizzo);
  if (n.empty()) return;
  {
    // Search and change share one lock, so two threads adding the same address cannot both find it
    // absent and store it twice.
    std::lock_guard lk(m_);
    auto it = std::find(d_.MittentiFidati.begin(), d_.MittentiFidati.end(), n);
    bool presente = it != d_.MittentiFidati.end();
    if (presente == fidato) return;
    // The new list is built aside and moved in at the end. Since `it` points into the old list,
    // its offset is what locates the item to erase in the copy.
    std::vector<std::string> nuova = d_.MittentiFidati;
    if (fidato)
      nuova.push_back(n);
    else
      nuova.erase(nuova.begin() + (it - d_.MittentiFidati.begin()));
    d_.MittentiFidati = std::move(nuova);
  }
  Cambiata.Solleva(std::string("MittentiFidati"));
}

// ---- section resets ----

namespace {

// One setting of a section, as a pair of functions: compare it between two objects, and copy it
// from the second into the first.
struct VoceSezione {
  std::function<bool(const VelSettings&, const VelSettings&)> Uguale;
  std::function<void(VelSettings&, const VelSettings&)> Ripristina;
};

#define VEL_VOCE(NOME) \
  VoceSezione{[](const VelSettings& a, const VelSettings& b) { return a.NOME() == b.NOME(); }, \
              [](VelSettings& a, const VelSettings& b) { a.Imposta##NOME(b.NOME()); }}

// Maps each section title to the settings it covers. A setting not listed here, such as Lingua, is
// neither checked nor reset with any section. The table is built once on first use and lives until
// the program ends, so the pointers Sezione returns stay valid.
const std::vector<std::pair<std::string_view, std::vector<VoceSezione>>>& Sezioni() {
  static const std::vector<std::pair<std::string_view, std::vector<VoceSezione>>> s = {
      {"Aspetto", {VEL_VOCE(Tema), VEL_VOCE(Disposizione)}},
      {"Lettura", {VEL_VOCE(SegnaLettoAllApertura), VEL_VOCE(MostraHtml), VEL_VOCE(AvvisaMittentiSospetti)}},
      {"Etichette", {VEL_VOCE(Etichette)}},
      {"Scrittura",
       {VEL_VOCE(Firma), VEL_VOCE(FirmaHtml), VEL_VOCE(CitaNelleRisposte), VEL_VOCE(ControllaAllegati),
        VEL_VOCE(RitardoInvioSecondi)}},
      {"Calendario",
       {VEL_VOCE(VistaCalendario), VEL_VOCE(PromemoriaPredefinitoMinuti), VEL_VOCE(SuonoPromemoria),
        VEL_VOCE(NotificheSistema)}},
      {"Ricerca e indice", {VEL_VOCE(ParoleEscluse), VEL_VOCE(ParoleIncluse)}},
      {"Sincronizzazione",
       {VEL_VOCE(IntervalloControlloMinuti), VEL_VOCE(UsaIdle), VEL_VOCE(NotificaPostaNuova)}},
  };
  return s;
}
#undef VEL_VOCE

// The title must match exactly, including case; no title or an unknown one gives null.
const std::vector<VoceSezione>* Sezione(std::optional<std::string_view> titolo) {
  if (!titolo) return nullptr;
  for (const auto& [t, voci] : Sezioni())
    if (t == *titolo) return &voci;
  return nullptr;
}

}  // namespace

bool VelSettings::HaPredefiniti(std::optional<std::string_view> titolo) { return Sezione(titolo) != nullptr; }

// A section without known defaults counts as unchanged and answers true; HaPredefiniti tells the
// two cases apart.
bool VelSettings::Predefinita(std::optional<std::string_view> titolo) const {
  const auto* voci = Sezione(titolo);
  if (!voci) return true;
  // A fresh object supplies the defaults, so they are defined only by Dati's initialisers.
  const VelSettings base;
  for (const auto& v : *voci)
    if (!v.Uguale(*this, base)) return false;
  return true;
}

// Each setting goes through its own setter, so only those that differ raise an event: with just
// VistaCalendario changed, resetting "Calendario" raises that one key. The settings are reset one
// by one, and other threads may see a section half reset.
void VelSettings::Ripristina(std::optional<std::string_view> titolo) {
  const auto* voci = Sezione(titolo);
  if (!voci) return;
  const VelSettings base;
  for (const auto& v : *voci) v.Ripristina(*this, base);
}

// ---- file ----

std::optional<std::string> VelSettings::CopiaDanneggiata(const std::string& percorso, std::string_view byte) {
  return VelFileJson::CopiaDanneggiata(percorso, byte);
}

VelSettings VelSettings::Carica(const std::string& percorso) {
  std::error_code ec;
  if (!fs::exists(percorso, ec)) return VelSettings();
  std::string byte;
  // Tells a failed read from a failed parse: only after a successful read are there bytes to copy
  // aside.
  bool letto = false;
  try {
    byte = LeggiByte(percorso);
    letto = true;
    VelSettings s;
    if (!VelJson::LeggiIn(VelJson::SenzaBom(byte), s)) return VelSettings();
    return s;
  } catch (...) {
    // Whatever `s` had received before the failure is dropped, so the caller gets complete
    // defaults and never a half-read mixture. The file name is recorded and logged even when no
    // copy could be made.
    auto errore = WErrore::Da(std::current_exception());
    auto bak = letto ? CopiaDanneggiata(percorso, byte) : std::nullopt;
    std::string nome = fs::path(percorso).filename().string();
    VelFileMessiDaParte::Aggiungi(nome);
    VelLog::Errore(nome + " illeggibile: si riparte dalle impostazioni predefinite" +
                       (bak ? " (copia in " + *bak + ")" : std::string(" (nessuna copia)")),
                   errore.get());
    return VelSettings();
  }
}

void VelSettings::Salva(const std::string& percorso) const {
  // Taken before the snapshot, so saves write in the order of their snapshots; otherwise a slow
  // save could put older values over newer ones. It is separate from m_, which is held only while
  // the copy is made, so getters and setters go on during the write.
  std::lock_guard lk(salva_);
  const VelSettings istantanea(*this);  // one consistent set of values
  // The shared atomic writer: a unique temporary sibling, synced, renamed, folder synced.
  WFileAtomico::ScriviByte(percorso, VelJson::Scrivi(istantanea));
}
