#pragma once
// The user's choices for the whole application, stored as "settings.json".
//
// Every getter returns a copy taken under the object's lock, so any thread may read at any time;
// lists are handed out as new vectors and never change under a reader. Every setter of a user choice
// compares the new value (after its clamp or normalisation) with the stored one and, only when it
// differs, stores it and then raises Cambiata with the key's name on the calling thread, outside
// the lock. Setters without an event in the key table store silently.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"
#include "foundation/schema/VelRecordImpostazioni.h"

class VelSettings {
 public:
  VelSettings();
  // Copies the values only: the copy has no subscribers.
  VelSettings(const VelSettings& o);
  VelSettings& operator=(const VelSettings& o);
  ~VelSettings() = default;

  static VelSettings Predefinite() { return VelSettings(); }

  // The settings held by the file at `percorso`; defaults when the file is missing or holds null.
  // A file that cannot be read or parsed is copied aside (see CopiaDanneggiata), logged, and the
  // defaults are returned; the damaged file stays until the next save replaces it.
  static VelSettings Carica(const std::string& percorso);
  // Writes the whole object to `percorso` atomically (unique temporary sibling, flushed to disk,
  // renamed over the old file, folder flushed), creating the folder. Two saves of one object never
  // run at once. Errors reach the caller; the old file is then left as it was.
  void Salva(const std::string& percorso) const;
  // Where Carica puts a copy of a damaged file: "<percorso>.bak", or when that already holds other
  // bytes the first free or identical "<percorso>.bak.1" .. ".bak.9"; none when all ten are taken.
  static std::optional<std::string> CopiaDanneggiata(const std::string& percorso, std::string_view byte);

  // Raised with the key's name after a real change.
  WEvento<const std::string&> Cambiata;

  // ---- properties, in file order ----
  int32_t Versione() const;
  void ImpostaVersione(int32_t v);
  VelTema Tema() const;
  void ImpostaTema(VelTema v);
  VelDisposizione Disposizione() const;
  void ImpostaDisposizione(VelDisposizione v);
  std::optional<std::string> CartellaArchivio() const;
  void ImpostaCartellaArchivio(std::optional<std::string> v);
  bool ConfigurazioneAutomatica() const;
  void ImpostaConfigurazioneAutomatica(bool v);
  std::vector<std::string> MittentiFidati() const;
  // Stores the list as given (reading the file); the application changes it through ImpostaFidato.
  void ImpostaMittentiFidati(std::vector<std::string> v);
  bool SegnaLettoAllApertura() const;
  void ImpostaSegnaLettoAllApertura(bool v);
  bool MostraHtml() const;
  void ImpostaMostraHtml(bool v);
  bool PerConversazione() const;
  void ImpostaPerConversazione(bool v);
  bool AvvisaMittentiSospetti() const;
  void ImpostaAvvisaMittentiSospetti(bool v);
  std::string ParoleEscluse() const;
  void ImpostaParoleEscluse(std::string v);
  std::string ParoleIncluse() const;
  void ImpostaParoleIncluse(std::string v);
  std::string Firma() const;
  void ImpostaFirma(std::optional<std::string> v);  // none becomes ""
  std::string FirmaHtml() const;
  void ImpostaFirmaHtml(std::optional<std::string> v);  // none becomes ""
  bool CitaNelleRisposte() const;
  void ImpostaCitaNelleRisposte(bool v);
  bool ControllaAllegati() const;
  void ImpostaControllaAllegati(bool v);
  int32_t RitardoInvioSecondi() const;
  void ImpostaRitardoInvioSecondi(int32_t v);  // clamped to 0..60
  int32_t IntervalloControlloMinuti() const;
  void ImpostaIntervalloControlloMinuti(int32_t v);  // clamped to 1..120
  bool UsaIdle() const;
  void ImpostaUsaIdle(bool v);
  bool NotificaPostaNuova() const;
  void ImpostaNotificaPostaNuova(bool v);
  std::string VistaCalendario() const;
  void ImpostaVistaCalendario(std::string v);
  std::optional<int32_t> PromemoriaPredefinitoMinuti() const;
  void ImpostaPromemoriaPredefinitoMinuti(std::optional<int32_t> v);
  bool NotificheSistema() const;
  void ImpostaNotificheSistema(bool v);
  std::string SuonoPromemoria() const;
  // A name that is not exactly one of VelSuono::Nomi (none included) becomes "Campanello".
  void ImpostaSuonoPromemoria(std::optional<std::string> v);
  std::string Lingua() const;
  void ImpostaLingua(std::optional<std::string> v);  // none becomes ""
  bool FirmaSempre() const;
  void ImpostaFirmaSempre(bool v);
  bool Autocrypt() const;
  void ImpostaAutocrypt(bool v);
  // The four lists below each have a plain setter (Sostituisci...), which stores the list as given
  // and raises nothing (reading the file and the configuration import use it), and the operation
  // the application changes them through (Imposta...), which raises the key's event.
  std::vector<VelEtichetta> Etichette() const;
  void SostituisciEtichette(std::vector<VelEtichetta> v);
  // Raises "Etichette" only when the list differs item by item (otherwise nothing is stored).
  void ImpostaEtichette(std::vector<VelEtichetta> v);
  std::vector<VelModello> Modelli() const;
  void SostituisciModelli(std::vector<VelModello> v);
  void ImpostaModelli(std::vector<VelModello> v);  // always raises "Modelli"
  std::vector<VelRegola> Regole() const;
  void SostituisciRegole(std::vector<VelRegola> v);
  void ImpostaRegole(std::vector<VelRegola> v);  // always raises "Regole"
  std::vector<VelRicercaSalvata> RicercheSalvate() const;
  void SostituisciRicerche(std::vector<VelRicercaSalvata> v);
  void ImpostaRicerche(std::vector<VelRicercaSalvata> v);  // always raises "RicercheSalvate"
  bool RegistroProtocolli() const;
  void ImpostaRegistroProtocolli(bool v);
  bool AssistentiAi() const;
  void ImpostaAssistentiAi(bool v);
  bool AssistentiAiInvio() const;
  void ImpostaAssistentiAiInvio(bool v);
  bool AvvioAccesso() const;
  void ImpostaAvvioAccesso(bool v);
  bool AggiornamentiAutomatici() const;
  void ImpostaAggiornamentiAutomatici(bool v);
  std::optional<WDataOraOffset> UltimoControlloAggiornamenti() const;
  // The same instant at another offset is no change.
  void ImpostaUltimoControlloAggiornamenti(std::optional<WDataOraOffset> v);

  // ---- trusted senders ----
  // False for an empty address; else whether the trimmed, lower-cased address is in the list.
  bool Fidato(std::string_view indirizzo) const;
  // Adds (trusted) or removes the first occurrence of the normalised address; raises
  // "MittentiFidati" when its membership changes.
  void ImpostaFidato(std::string_view indirizzo, bool fidato);
  // Trimmed (Unicode white space) and lower-cased (invariant) address.
  static std::string NormalizzaIndirizzo(std::string_view indirizzo);

  // ---- section resets (Italian section titles) ----
  static bool HaPredefiniti(std::optional<std::string_view> titolo);
  bool Predefinita(std::optional<std::string_view> titolo) const;
  void Ripristina(std::optional<std::string_view> titolo);

 private:
  struct Dati {
    int32_t Versione = 1;
    VelTema Tema = VelTema::Automatico;
    VelDisposizione Disposizione = VelDisposizione::TrePannelli;
    std::optional<std::string> CartellaArchivio;
    bool ConfigurazioneAutomatica = true;
    std::vector<std::string> MittentiFidati;
    bool SegnaLettoAllApertura = true;
    bool MostraHtml = true;
    bool PerConversazione = false;
    bool AvvisaMittentiSospetti = true;
    std::string ParoleEscluse;
    std::string ParoleIncluse;
    std::string Firma;
    std::string FirmaHtml;
    bool CitaNelleRisposte = true;
    bool ControllaAllegati = true;
    int32_t RitardoInvioSecondi = 10;
    int32_t IntervalloControlloMinuti = 5;
    bool UsaIdle = true;
    bool NotificaPostaNuova = true;
    std::string VistaCalendario = "Settimana";
    std::optional<int32_t> PromemoriaPredefinitoMinuti = 15;
    bool NotificheSistema = true;
    std::string SuonoPromemoria = "Campanello";
    std::string Lingua;
    bool FirmaSempre = false;
    bool Autocrypt = true;
    std::vector<VelEtichetta> Etichette = VelEtichette::Predefinite();
    std::vector<VelModello> Modelli;
    std::vector<VelRegola> Regole;
    std::vector<VelRicercaSalvata> RicercheSalvate;
    bool RegistroProtocolli = false;
    bool AssistentiAi = false;
    bool AssistentiAiInvio = false;
    bool AvvioAccesso = false;
    bool AggiornamentiAutomatici = true;
    std::optional<WDataOraOffset> UltimoControlloAggiornamenti;
  };

  template <class V>
  V Leggi(V Dati::*campo) const {
    std::lock_guard lk(m_);
    return d_.*campo;
  }
  // Stores `v` when it differs from the stored value and raises `evento` (when not null) afterwards.
  template <class V>
  void Cambia(V Dati::*campo, V v, const char* evento);
  template <class V>
  void Sostituisci(V Dati::*campo, V v) {
    std::lock_guard lk(m_);
    d_.*campo = std::move(v);
  }

  mutable std::mutex m_;
  mutable std::mutex salva_;
  Dati d_;
};

template <>
struct VelDescrizione<VelSettings> {
  using S = VelSettings;
  static constexpr auto Campi = std::make_tuple(
      VelProprieta("Versione", &S::Versione, &S::ImpostaVersione),
      VelProprieta("Tema", &S::Tema, &S::ImpostaTema),
      VelProprieta("Disposizione", &S::Disposizione, &S::ImpostaDisposizione),
      VelProprieta("CartellaArchivio", &S::CartellaArchivio, &S::ImpostaCartellaArchivio),
      VelProprieta("ConfigurazioneAutomatica", &S::ConfigurazioneAutomatica, &S::ImpostaConfigurazioneAutomatica),
      VelProprieta("MittentiFidati", &S::MittentiFidati, &S::ImpostaMittentiFidati),
      VelProprieta("SegnaLettoAllApertura", &S::SegnaLettoAllApertura, &S::ImpostaSegnaLettoAllApertura),
      VelProprieta("MostraHtml", &S::MostraHtml, &S::ImpostaMostraHtml),
      VelProprieta("PerConversazione", &S::PerConversazione, &S::ImpostaPerConversazione),
      VelProprieta("AvvisaMittentiSospetti", &S::AvvisaMittentiSospetti, &S::ImpostaAvvisaMittentiSospetti),
      VelProprieta("ParoleEscluse", &S::ParoleEscluse, &S::ImpostaParoleEscluse),
      VelProprieta("ParoleIncluse", &S::ParoleIncluse, &S::ImpostaParoleIncluse),
      VelProprieta("Firma", &S::Firma, &S::ImpostaFirma),
      VelProprieta("FirmaHtml", &S::FirmaHtml, &S::ImpostaFirmaHtml),
      VelProprieta("CitaNelleRisposte", &S::CitaNelleRisposte, &S::ImpostaCitaNelleRisposte),
      VelProprieta("ControllaAllegati", &S::ControllaAllegati, &S::ImpostaControllaAllegati),
      VelProprieta("RitardoInvioSecondi", &S::RitardoInvioSecondi, &S::ImpostaRitardoInvioSecondi),
      VelProprieta("IntervalloControlloMinuti", &S::IntervalloControlloMinuti, &S::ImpostaIntervalloControlloMinuti),
      VelProprieta("UsaIdle", &S::UsaIdle, &S::ImpostaUsaIdle),
      VelProprieta("NotificaPostaNuova", &S::NotificaPostaNuova, &S::ImpostaNotificaPostaNuova),
      VelProprieta("VistaCalendario", &S::VistaCalendario, &S::ImpostaVistaCalendario),
      VelProprieta("PromemoriaPredefinitoMinuti", &S::PromemoriaPredefinitoMinuti,
                   &S::ImpostaPromemoriaPredefinitoMinuti),
      VelProprieta("NotificheSistema", &S::NotificheSistema, &S::ImpostaNotificheSistema),
      VelProprieta("SuonoPromemoria", &S::SuonoPromemoria, &S::ImpostaSuonoPromemoria),
      VelProprieta("Lingua", &S::Lingua, &S::ImpostaLingua),
      VelProprieta("FirmaSempre", &S::FirmaSempre, &S::ImpostaFirmaSempre),
      VelProprieta("Autocrypt", &S::Autocrypt, &S::ImpostaAutocrypt),
      VelProprieta("Etichette", &S::Etichette, &S::SostituisciEtichette),
      VelProprieta("Modelli", &S::Modelli, &S::SostituisciModelli),
      VelProprieta("Regole", &S::Regole, &S::SostituisciRegole),
      VelProprieta("RicercheSalvate", &S::RicercheSalvate, &S::SostituisciRicerche),
      VelProprieta("RegistroProtocolli", &S::RegistroProtocolli, &S::ImpostaRegistroProtocolli),
      VelProprieta("AssistentiAi", &S::AssistentiAi, &S::ImpostaAssistentiAi),
      VelProprieta("AssistentiAiInvio", &S::AssistentiAiInvio, &S::ImpostaAssistentiAiInvio),
      VelProprieta("AvvioAccesso", &S::AvvioAccesso, &S::ImpostaAvvioAccesso),
      VelProprieta("AggiornamentiAutomatici", &S::AggiornamentiAutomatici, &S::ImpostaAggiornamentiAutomatici),
      VelProprieta("UltimoControlloAggiornamenti", &S::UltimoControlloAggiornamenti,
                   &S::ImpostaUltimoControlloAggiornamenti));
};
