#include "engine/posta/VelPosta.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>

#include "engine/posta/IVelViciniBozze.h"
#include "engine/posta/IVelViciniChat.h"
#include "engine/posta/IVelViciniConversazioni.h"
#include "engine/posta/IVelViciniInviti.h"
#include "engine/posta/IVelViciniMittenti.h"
#include "engine/posta/IVelViciniNews.h"
#include "engine/posta/IVelViciniPosticipa.h"
#include "engine/posta/IVelViciniRegole.h"
#include "engine/posta/IVelViciniRubrica.h"
#include "engine/posta/IVelViciniRubriche.h"
#include "engine/posta/VelCasella.h"
#include "engine/posta/VelOAuthClienti.h"
#include "engine/posta/VelPostaBozze.h"
#include "engine/posta/VelPostaChat.h"
#include "engine/posta/VelPostaConversazioni.h"
#include "engine/posta/VelPostaFeed.h"
#include "engine/posta/VelPostaInviti.h"
#include "engine/posta/VelPostaMittenti.h"
#include "engine/posta/VelPostaNews.h"
#include "engine/posta/VelPostaNotifiche.h"
#include "engine/posta/VelPostaPosticipa.h"
#include "engine/posta/VelPostaRegole.h"
#include "engine/posta/VelPostaRubrica.h"
#include "engine/posta/VelPostaRubricheCollegate.h"
#include "engine/posta/VelPostaViciniInvio.h"
#include "engine/posta/VelPostaViciniCartelle.h"
#include "mail/model/WMimePart.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "foundation/schema/VelFileJson.h"
#include "mail/index/WMailIndex.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "net/http/WHttp.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"

namespace velposta_detail {

bool ContieneIgnorandoMaiuscole(std::string_view testo, std::string_view cercato) {
  return WAscii::Minuscolo(testo).find(WAscii::Minuscolo(cercato)) != std::string::npos;
}

std::string NomiErroriCertificato(WErroriCertificato e) {
  if (e == WErroriCertificato::Nessuno) return "None";
  std::string r;
  auto aggiungi = [&r](const char* n) {
    if (!r.empty()) r += ", ";
    r += n;
  };
  if (HaErrore(e, WErroriCertificato::NonDisponibile)) aggiungi("RemoteCertificateNotAvailable");
  if (HaErrore(e, WErroriCertificato::NomeNonCorrispondente)) aggiungi("RemoteCertificateNameMismatch");
  if (HaErrore(e, WErroriCertificato::CatenaNonValida)) aggiungi("RemoteCertificateChainErrors");
  return r;
}

// A date as the interface language writes it in short form, in local time.
std::string DataCorta(int64_t unixSecondi) {
  std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, WTranslate::Cultura()));
  if (!f) return std::to_string(unixSecondi);
  icu::UnicodeString u;
  f->format(static_cast<UDate>(unixSecondi) * 1000.0, u);
  std::string r;
  u.toUTF8String(r);
  return r;
}

std::string Sostituisci(std::string testo, std::string_view segnaposto, std::string_view valore) {
  auto pos = testo.find(segnaposto);
  if (pos != std::string::npos) testo.replace(pos, segnaposto.size(), valore);
  return testo;
}

}  // namespace velposta_detail

// ---------------------------------------------------------------------------------------------
// The narrow interfaces the engine object fills for its families

struct VelPosta::ViciniNews final : IVelViciniNews {
  explicit ViciniNews(VelPosta& posta) : p(posta) {}
  VelBozza Risposta(int32_t id) override { return p.Rispondi(id, false); }
  std::string BloccoFirmaPer(const std::optional<std::string>& cartella) override {
    auto account = p.AccountPer(cartella);
    return p.BloccoFirma(account.get());
  }
  std::string TipoMedia(std::string_view percorso) override { return VelPosta::TipoMedia(percorso); }
  void Pubblicata(VelBozza& bozza) override {
    p.TogliBozza(bozza);
    if (bozza.Risposta) p.CambiaFlag({*bozza.Risposta}, WMailFlags::Risposto, true, std::nullopt);
  }
  VelPosta& p;
};

struct VelPosta::ViciniRubriche final : IVelViciniRubriche {
  explicit ViciniRubriche(VelPosta& posta) : p(posta) {}
  void SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti) override {
    p.SostituisciContattiDi(rubrica, std::move(contatti));
  }
  std::string SpiegaAccesso(const std::string& messaggio) override { return VelPosta::SpiegaOAuth(messaggio); }
  VelPosta& p;
};

struct VelPosta::ViciniInviti final : IVelViciniInviti {
  explicit ViciniInviti(VelPosta& posta) : p(posta) {}
  WMailMessage Apri(int32_t id) override { return std::move(p.Apri(id).Messaggio); }
  std::shared_ptr<const VelAccount> AccountPer(const std::string& cartella) override { return p.AccountPer(cartella); }
  std::shared_ptr<IVelCalendario> Calendario() override { return p.Calendario(); }
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) override { return p.InviaAsync(bozza, st); }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  VelPosta& p;
};

struct VelPosta::ViciniPosticipa final : IVelViciniPosticipa {
  explicit ViciniPosticipa(VelPosta& posta) : p(posta) {}
  void SegnaNonLetta(int32_t id) override { p.Casella()->CambiaFlag(id, WMailFlags::Letto, false); }
  VelPosta& p;
};

struct VelPosta::ViciniChat final : IVelViciniChat {
  explicit ViciniChat(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  AccountPtr AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  AccountPtr AccountPer(const std::optional<std::string>& cartella) override { return p.AccountPer(cartella); }
  std::optional<std::string> CartellaInviata(const VelAccount& account) override {
    const auto speciali = p.CartelleSpecialiDi(p.RadiceDi(account));
    if (auto it = speciali.find("\\Sent"); it != speciali.end()) return it->second;
    return std::nullopt;
  }
  WMailMessage Apri(int32_t id) override { return std::move(p.Apri(id).Messaggio); }
  std::shared_ptr<VelMessaggioVista> Leggi(int32_t id) override { return p.Leggi(id); }
  bool PuoCifrare(const VelBozza& bozza) override { return p.PuoCifrare(bozza); }
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) override { return p.InviaAsync(bozza, st); }
  void SegnaLette(const std::vector<int32_t>& ids) override { p.CambiaFlag(ids, WMailFlags::Letto, true, std::nullopt); }
  VelPosta& p;
};

struct VelPosta::ViciniRubrica final : IVelViciniRubrica {
  explicit ViciniRubrica(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    return p.CartellaSpecialeDi(radice, uso);
  }
  VelPosta& p;
};

struct VelPosta::ViciniMittenti final : IVelViciniMittenti {
  explicit ViciniMittenti(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  std::shared_ptr<const std::vector<VelContatto>> Rubrica() override { return p.Rubrica(); }
  WMailMessage Apri(int32_t id) override { return std::move(p.Apri(id).Messaggio); }
  AccountPtr AccountPer(const std::string& cartella) override { return p.AccountPer(cartella); }
  std::optional<std::string> InviaDisiscrizione(const VelBozza& bozza, std::stop_token st) override {
    if (!p.InviaDisiscrizione) throw WOperazioneNonValida("invio della posta non disponibile");
    return p.InviaDisiscrizione(bozza, st);
  }
  VelPosta& p;
};

struct VelPosta::ViciniRegole final : IVelViciniRegole {
  explicit ViciniRegole(VelPosta& posta) : p(posta) {}
  AccountPtr AccountPer(const std::string& cartella) override { return p.AccountPer(cartella); }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    return p.CartellaSpecialeDi(radice, uso);
  }
  std::shared_ptr<IVelCasella> Casella() override { return p.Casella(); }
  VelPosta& p;
};

struct VelPosta::ViciniConversazioni final : IVelViciniConversazioni {
  explicit ViciniConversazioni(VelPosta& posta) : p(posta) {}
  std::vector<RigaMessaggio> MessaggiDalleColonne(const std::string& cartella) override {
    return p.MessaggiDalleColonne(cartella);
  }
  void CompletaRighe(std::span<RigaMessaggio> righe) override { p.CompletaRighe(righe); }
  VelPosta& p;
};

struct VelPosta::ViciniBozze final : IVelViciniBozze {
  explicit ViciniBozze(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  AccountPtr AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  AccountPtr AccountDiRadice(const std::string& radice) override { return p.AccountDiRadice(radice); }
  AccountPtr AccountPer(const std::string& cartella) override { return p.AccountPer(cartella); }
  std::optional<std::string> CartellaSpecialeAccount(const VelAccount& account, const std::string& uso) override {
    return p.CartellaSpecialeAccount(account, uso);
  }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    return p.CartellaSpecialeDi(radice, uso);
  }
  std::string CopiaDaSalvare(const VelBozza& bozza) override { return p.Componi(bozza, true).Byte; }
  uint32_t AggiungiImap(const VelAccount& account, const std::string& segreto, const std::string& cartella,
                        const std::string& dati, WMailFlags flag, std::stop_token st) override {
    return p.AggiungiImap(account, segreto, cartella, dati, flag, st);
  }
  uint32_t BozzaRemotaAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                            std::stop_token st) override {
    return account.Protocollo == VelProtocollo::Jmap ? p.BozzaJmapAsync(account, segreto, dati, st)
                                                     : p.BozzaGraphAsync(account, segreto, dati, st);
  }
  WMailRecord SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                              uint32_t uid, WMailFlags flag) override {
    return p.SalvaInCartella(account, cartella, dati, uid, flag);
  }
  Aperta Apri(int32_t id) override {
    Aperto a = p.Apri(id);
    const bool decifrata = a.Sicurezza && a.Sicurezza->Cifrato && a.Sicurezza->Decifrato;
    return {std::move(a.Messaggio), decifrata};
  }
  VelPosta& p;
};

void VelPosta::CostruisciFamiglie() {
  feed_ = std::make_unique<VelPostaFeed>(*archivio_, Orologio(), PostaCambiata, opzioni_.HttpFeed);
  viciniNews_ = std::make_unique<ViciniNews>(*this);
  news_ = std::make_unique<VelPostaNews>(*archivio_, segreti_, Orologio(), RegistroProtocolli, PostaCambiata,
                                         *viciniNews_);
  viciniRubrica_ = std::make_unique<ViciniRubrica>(*this);
  rubrica_ = std::make_unique<VelPostaRubrica>(*archivio_, Orologio(), *viciniRubrica_);
  viciniRubriche_ = std::make_unique<ViciniRubriche>(*this);
  rubricheCollegate_ = std::make_unique<VelPostaRubricheCollegate>(
      VelPostaRubricheCollegate::Nucleo{archivio_->Radice(), segreti_, Orologio(), google_, microsoft_,
                                        opzioni_.ApriBrowser, PaginaAccesso, opzioni_.HttpRubriche, RadicePeople,
                                        RadiceGraph},
      *viciniRubriche_);
  viciniInviti_ = std::make_unique<ViciniInviti>(*this);
  inviti_ = std::make_unique<VelPostaInviti>(*archivio_, Orologio(), *viciniInviti_);
  viciniPosticipa_ = std::make_unique<ViciniPosticipa>(*this);
  posticipa_ = std::make_unique<VelPostaPosticipa>(*archivio_, Orologio(), PostaCambiata, *viciniPosticipa_);
  viciniChat_ = std::make_unique<ViciniChat>(*this);
  chat_ = std::make_unique<VelPostaChat>(*archivio_, *viciniChat_);
  viciniMittenti_ = std::make_unique<ViciniMittenti>(*this);
  mittenti_ = std::make_unique<VelPostaMittenti>(*archivio_, AvvisiMittenti, ControlloAllegati, HttpDisiscrizione,
                                                 ConsentiDisiscrizione, *viciniMittenti_);
  viciniRegole_ = std::make_unique<ViciniRegole>(*this);
  regole_ = std::make_unique<VelPostaRegole>(*archivio_, PostaCambiata, SogliaRegole, BloccoRegole, *viciniRegole_);
  notifiche_ = std::make_unique<VelPostaNotifiche>(*archivio_, Orologio(), BloccoNotifica, SogliaNotifica);
  viciniConversazioni_ = std::make_unique<ViciniConversazioni>(*this);
  conversazioni_ = std::make_unique<VelPostaConversazioni>(*archivio_, *viciniConversazioni_);
  viciniBozze_ = std::make_unique<ViciniBozze>(*this);
  bozze_ = std::make_unique<VelPostaBozze>(*archivio_, segreti_, *chiaviPgp_, *certificati_, PostaCambiata,
                                           *viciniBozze_);
}

// ---------------------------------------------------------------------------------------------
// Construction and disposal

std::string VelPosta::RigaAvvio(const std::filesystem::path& archivio, int mail, int indice, int account) {
  return "archivio " + archivio.string() + ": " + std::to_string(mail) + " mail, " + std::to_string(indice) +
         " nell'indice, " + std::to_string(account) + " account";
}

std::vector<VelAccount> VelPosta::CaricaAccount(const std::filesystem::path& percorso) {
  // A file that exists but cannot be read is not "damaged": it propagates, so nothing is ever
  // started (and later saved) over accounts that are still on disk.
  auto testo = VelFileJson::LeggiTesto(percorso);
  if (!testo) return {};
  std::vector<VelAccount> letti;
  try {
    if (!VelJson::LeggiIn(*testo, letti)) letti.clear();
  } catch (const VelJsonErrore& e) {
    VelFileJson::Illeggibile(percorso, VelSeIlleggibile::CopiaBak, e, true);
    return {};
  }
  VelFileJson::Letto(percorso);
  return letti;
}

VelPosta::VelPosta(std::filesystem::path fileAccount, std::filesystem::path archivio, IVelSegreti& segreti)
    : VelPosta(std::move(fileAccount), std::move(archivio), segreti, Opzioni{}) {}

VelPosta::VelPosta(std::filesystem::path fileAccount, std::filesystem::path archivio, IVelSegreti& segreti,
                   Opzioni opzioni)
    : fileAccount_(std::move(fileAccount)), segreti_(segreti), opzioni_(std::move(opzioni)) {
  // 1. Initial values; the sign-in providers read the environment and the client file.
  google_ = opzioni_.Google ? opzioni_.Google : VelOAuthClienti::Google();
  microsoft_ = opzioni_.Microsoft ? opzioni_.Microsoft : VelOAuthClienti::Microsoft();
  if (opzioni_.Http) {
    http_ = opzioni_.Http;
  } else {
    WHttp::Opzioni h;
    h.TempoRichiesta = std::chrono::seconds(100);
    http_ = std::make_shared<WHttp>(h);
  }
  // 2. The account list.
  for (auto& a : CaricaAccount(fileAccount_)) account_.push_back(std::make_shared<const VelAccount>(std::move(a)));
  // 3. The archive.
  archivio_ = std::make_unique<WMailStore>(archivio);
  try {
    // 4. The security stores beside the accounts file, wired to the read cache.
    const std::filesystem::path base = fileAccount_.parent_path();
    certificati_ = opzioni_.Sicurezza.Certificati(base / "certificati", segreti_);
    chiaviPgp_ = opzioni_.Sicurezza.ChiaviPgp(base / "openpgp", segreti_);
    if (!certificati_ || !chiaviPgp_) throw WOperazioneNonValida("archivi di sicurezza non creati");
    iscrizioneCertificati_ = certificati_->Cambiati().Iscrivi([this] { SvuotaLetture(); });
    iscrizioneChiavi_ = chiaviPgp_->Cambiate().Iscrivi([this] { SvuotaLetture(); });
  } catch (...) {
    if (certificati_) certificati_->Dispose();
    archivio_->Dispose();
    throw;
  }
  // 5. The families, in a fixed order; each takes only the parts of the core it uses.
  CostruisciFamiglie();
  CostruisciFamiglieInvio();
  CostruisciFamiglieCartelle();
  // 6. The engine's own families answer each other's hooks (tests may put their own).
  Passi.DimenticaCartelleSpeciali = [this] { ModifichePerGiro().DimenticaCartelleSpeciali(); };
  Passi.MandaAzioni = [this](std::stop_token st) { ModifichePerGiro().MandaAzioniAsync(st); };
  Passi.PortaEtichetteSuGmail = [this](const VelAccount& account, WImapClient& client) {
    VelAccount copia = account;
    ModifichePerGiro().PortaEtichetteSuGmail(copia, client);
  };
  GiroDopoCartella = [this](std::stop_token) { AvviaSincronizzazione(true); };
  // JMAP and Graph accounts: synchronisation, offline actions and folder commands.
  Passi.SincronizzaGraph = [this](const VelAccount& a, const std::string& s, std::stop_token st) {
    SincronizzaGraphAsync(a, s, st);
  };
  Passi.SincronizzaJmap = [this](const VelAccount& a, const std::string& s, std::stop_token st) {
    SincronizzaJmapAsync(a, s, st);
  };
  MandaAzioniRemote = [this](const VelAccount& a, const std::string& s, std::stop_token st) {
    MandaAzioniRemoteAsync(a, s, st);
  };
  CartellaRemota = [this](const VelAccount& a, const std::optional<std::string>& padre,
                          const std::optional<std::string>& cartella, const std::optional<std::string>& nome,
                          std::stop_token st) { return CartellaRemotaAsync(a, padre, cartella, nome, st); };
  RinominaCartelleRemote = [this](const VelAccount& a, const std::string& vecchia, const std::string& nuova) {
    RinominaInMappa(a, vecchia, nuova);
  };
  PosticipataPer = [this](int32_t id) { return Posticipata(id); };
  InviaDisiscrizione = [this](const VelBozza& bozza, std::stop_token st) -> std::optional<std::string> {
    VelBozza copia = bozza;
    const VelRisultatoInvio r = InviaAsync(copia, st);
    if (r.Esito == VelEsitoInvio::Errore) return r.Messaggio;
    return std::nullopt;
  };
  // Newsgroups: drafts with Newsgroups are posted by the newsgroup family.
  InviaNews = [this](VelBozza& bozza, std::stop_token st) { return ScriviNelGruppoAsync(bozza, st); };
  // 7. The start line.
  size_t n;
  {
    std::lock_guard lk(accountM_);
    n = account_.size();
  }
  // Mailbox changes: the special-folder and undo families answer the reading family's hooks.
  UsoPer = [this](const std::string& cartella) { return UsoEffettivo(cartella); };
  DimenticaAnnullabile = [this] { Dimentica(); };
  // Invitations: the reader's view gets the invitation a message carries.
  InvitoPer = [this](int32_t id, const WMailMessage& m) { return InvitoDi(id, m); };
  // Newsgroups: a reply to an article goes to its Followup-To or Newsgroups, else its folder's group.
  GruppiPer = [this](const WMailMessage& m, const std::string& cartella) {
    return GruppiDi(m.Radice ? m.Radice->Intestazioni : WMimeHeaders{}, cartella);
  };
  WLog::Log(RigaAvvio(archivio, archivio_->Tabella().Conteggio(), archivio_->Indice().Conteggio(),
                      static_cast<int>(n)));
}

VelPosta::~VelPosta() { Dispose(); }

void VelPosta::Dispose() {
  std::call_once(disposto_, [this] {
    // The IDLE listeners stop first, with the passes they started; then the passes started in the
    // background; then the certificate store; then the archive.
    ChiudiAscolto();
    FermaGiri();
    if (certificati_) {
      certificati_->Cambiati().Cancella(iscrizioneCertificati_);
      certificati_->Dispose();
    }
    if (chiaviPgp_) chiaviPgp_->Cambiate().Cancella(iscrizioneChiavi_);
    // Reading: the image downloader and the private attachment folder go with the engine.
    ChiudiLettura();
    if (archivio_) archivio_->Dispose();
  });
}

void VelPosta::SvuotaLetture() {
  generazioneLetture_.fetch_add(1);
  if (letture_) letture_->Svuota();
}

void VelPosta::ImpostaFirme(std::string firma, std::string firmaHtml) {
  std::lock_guard lk(firmeM_);
  firma_ = std::move(firma);
  firmaHtml_ = std::move(firmaHtml);
}

std::pair<std::string, std::string> VelPosta::Firme() const {
  std::lock_guard lk(firmeM_);
  return {firma_, firmaHtml_};
}

void VelPosta::ApplicaImpostazioni(const VelSettings& s) {
  ImpostaFirme(s.Firma(), s.FirmaHtml());
  FirmaSempre = s.FirmaSempre();
  AutocryptAttivo = s.Autocrypt();
  CitaNelleRisposte = s.CitaNelleRisposte();
  ControlloAllegati = s.ControllaAllegati();
  AvvisiMittenti = s.AvvisaMittentiSospetti();
  RitardoInvio = s.RitardoInvioSecondi();
  RegistroProtocolli = s.RegistroProtocolli();
  ImpostaParoleVuote(s.ParoleEscluse(), s.ParoleIncluse());
}

void VelPosta::ImpostaParoleVuote(std::string escluse, std::string incluse) {
  std::lock_guard lk(firmeM_);
  paroleEscluse_ = std::move(escluse);
  paroleIncluse_ = std::move(incluse);
  // The index's tokenizer reads the same words.
  ApplicaParoleVuote(paroleEscluse_, paroleIncluse_);
}

std::pair<std::string, std::string> VelPosta::ParoleVuote() const {
  std::lock_guard lk(firmeM_);
  return {paroleEscluse_, paroleIncluse_};
}

void VelPosta::ImpostaCalendario(std::shared_ptr<IVelCalendario> calendario) {
  std::lock_guard lk(firmeM_);
  calendario_ = std::move(calendario);
}

std::shared_ptr<IVelCalendario> VelPosta::Calendario() const {
  std::lock_guard lk(firmeM_);
  return calendario_;
}

// ---------------------------------------------------------------------------------------------
// Status, problems

void VelPosta::Notifica(const std::string& testo) {
  WLog::Log(testo);
  Stato.Solleva(testo);
}

std::optional<std::string> VelPosta::Problema(const std::string& idAccount) const {
  std::lock_guard lk(problemiM_);
  auto it = problemi_.find(idAccount);
  if (it == problemi_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> VelPosta::ProblemaInvio() const {
  std::lock_guard lk(problemiM_);
  return problemaInvio_;
}

void VelPosta::SegnaProblemaInvio(const std::optional<std::string>& testo) {
  bool cambiato;
  {
    std::lock_guard lk(problemiM_);
    cambiato = problemaInvio_ != testo;
    problemaInvio_ = testo;
  }
  if (cambiato) PostaCambiata.Solleva();
}

void VelPosta::SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) {
  bool cambiato;
  {
    std::lock_guard lk(problemiM_);
    auto it = problemi_.find(account.Id);
    std::optional<std::string> prima;
    if (it != problemi_.end()) prima = it->second;
    cambiato = prima != testo;
    if (testo)
      problemi_[account.Id] = *testo;
    else if (it != problemi_.end())
      problemi_.erase(it);
  }
  if (cambiato) PostaCambiata.Solleva();
}

// ---------------------------------------------------------------------------------------------
// Failure texts

std::string VelPosta::Spiega(const std::exception_ptr& errore, const VelAccount& account) const {
  auto e = WErrore::Da(errore);
  if (!e) return {};
  return Spiega(*e, account);
}

std::string VelPosta::Spiega(const WErrore& errore, const VelAccount& account) const {
  using velposta_detail::ContieneIgnorandoMaiuscole;
  if (const auto* imap = dynamic_cast<const WImapException*>(&errore)) {
    const auto& risposta = imap->Risposta();
    if (!risposta || (!ContieneIgnorandoMaiuscole(*risposta, "AUTHENTICATIONFAILED") &&
                      !ContieneIgnorandoMaiuscole(*risposta, "Invalid credentials")))
      return Testi::F(Testi::ServerHaRisposto(), risposta ? *risposta : errore.Messaggio());
    if (account.Autenticazione == VelAutenticazione::Google)
      return WTranslate::T("GoogleRifiuta", "Google ha rifiutato l'accesso: ripeti \"Accedi con Google\".");
    if (account.Autenticazione == VelAutenticazione::Microsoft)
      return WTranslate::T("MicrosoftRifiuta",
                           "Microsoft ha rifiutato l'accesso: ripeti \"Accedi con Microsoft\". Per un account di "
                           "lavoro può darsi che l'amministratore abbia disattivato IMAP o non abbia ancora "
                           "approvato Velastro.");
    auto domini = VelAutoConfig::Domini();
    const bool microsoft =
        (!domini->Microsoft365.empty() && VelFinisceConIgnorandoMaiuscole(account.ServerImap, domini->Microsoft365)) ||
        (!domini->MicrosoftConsumer.empty() &&
         VelFinisceConIgnorandoMaiuscole(account.ServerImap, domini->MicrosoftConsumer));
    if (microsoft)
      return WTranslate::T("MicrosoftNoPassword",
                           "Microsoft non accetta più la password per IMAP: usa \"Accedi con Microsoft\".");
    if (VelAutoConfig::EGmail(account.ServerImap))
      return WTranslate::T("GmailRifiutaPassword",
                           "Gmail rifiuta la password: usa \"Accedi con Google\" (o una password per le app).");
    return Testi::UtentePasswordErrati();
  }
  if (dynamic_cast<const WOAuth2Exception*>(&errore)) return SpiegaOAuth(errore.Messaggio());
  if (errore.Tipo() == WTipoErrore::TempoScaduto) return WTranslate::T("ServerNonRisponde", "Il server non risponde.");
  const bool certificato = dynamic_cast<const WErroreCertificato*>(&errore) != nullptr;
  if (errore.Tipo() == WTipoErrore::Rete && !certificato)
    return Testi::F(WTranslate::T("ServerNonRaggiungibile", "Server {0} non raggiungibile."), account.ServerImap);
  if (certificato) {
    if (auto c = CertificatoRifiutato(account))
      return velposta_detail::Sostituisci(
          Testi::F(WTranslate::T("CertificatoServerNonValido", "Certificato del server {0} non valido: {1}."),
                   c->Host),
          "{1}", c->Problema);
    return WTranslate::T("ConnessioneSicuraNonRiuscita",
                         "Connessione sicura non riuscita: certificato del server non valido.");
  }
  return errore.Messaggio();
}

// ---------------------------------------------------------------------------------------------
// Server certificates

std::optional<VelCertificato> VelPosta::CertificatoRifiutato(const std::string& host) const {
  std::lock_guard lk(certificatiM_);
  auto it = rifiutati_.find(WAscii::Minuscolo(host));
  if (it == rifiutati_.end()) return std::nullopt;
  return it->second;
}

std::optional<VelCertificato> VelPosta::CertificatoRifiutato(const VelAccount& account) const {
  if (auto c = CertificatoRifiutato(account.ServerImap)) return c;
  std::string smtp = account.ServerSmtp;
  if (smtp.empty()) smtp = VelAutoConfig::Indovina(account.Indirizzo).ServerSmtp;
  if (smtp.empty()) return std::nullopt;
  return CertificatoRifiutato(smtp);
}

std::string VelPosta::ProblemaCertificato(const WCertificatoServer& c, int64_t adessoUnix) {
  std::vector<std::string> parti;
  if (HaErrore(c.Errori, WErroriCertificato::NomeNonCorrispondente))
    parti.push_back(WTranslate::T("CertNomeDiverso", "il certificato è intestato a un altro nome"));
  bool inValidita = true;
  if (!c.Der.empty() && c.ValidoFino < adessoUnix) {
    parti.push_back(Testi::F(WTranslate::T("CertScaduto", "il certificato è scaduto il {0}"),
                             velposta_detail::DataCorta(c.ValidoFino)));
    inValidita = false;
  } else if (!c.Der.empty() && adessoUnix < c.ValidoDal) {
    parti.push_back(WTranslate::T("CertNonAncoraValido", "il certificato non è ancora valido"));
    inValidita = false;
  }
  if (HaErrore(c.Errori, WErroriCertificato::CatenaNonValida) && inValidita)
    parti.push_back(c.Soggetto == c.Emittente
                        ? WTranslate::T("CertAutofirmato", "il certificato è autofirmato")
                        : WTranslate::T("CertNonRiconosciuto",
                                        "il certificato non è emesso da un'autorità riconosciuta"));
  if (HaErrore(c.Errori, WErroriCertificato::NonDisponibile))
    parti.push_back(WTranslate::T("CertMancante", "il server non ha presentato un certificato"));
  if (parti.empty()) return velposta_detail::NomiErroriCertificato(c.Errori);
  std::string r;
  for (const auto& p : parti) {
    if (!r.empty()) r += "; ";
    r += p;
  }
  return r;
}

WConvalidaCertificato VelPosta::Convalida(const VelAccount& account, const std::string& host) {
  // The stored account is read again at every handshake, so an acceptance takes effect at once;
  // an account not (yet) stored is judged by the copy given here.
  auto dato = std::make_shared<const VelAccount>(account);
  return [this, dato, host](const WCertificatoServer& c) -> bool {
    const std::string chiave = WAscii::Minuscolo(host);
    if (c.Errori == WErroriCertificato::Nessuno) {
      std::lock_guard lk(certificatiM_);
      rifiutati_.erase(chiave);
      return true;
    }
    if (c.Der.empty()) return false;
    const std::string impronta = WAscii::Maiuscolo(c.ImprontaSha256);
    AccountPtr attuale = AccountDaId(dato->Id);
    const VelAccount& a = attuale ? *attuale : *dato;
    if (const std::string* accettata = a.CertificatiAccettati.Trova(chiave))
      if (WAscii::Uguali(*accettata, impronta)) return true;
    VelCertificato v;
    v.Host = host;
    v.Impronta = impronta;
    v.Soggetto = c.Soggetto;
    v.Emittente = c.Emittente;
    v.Scadenza = WDataOra::Utc(WTempo::DaUnixSecondi(c.ValidoFino));
    v.Problema = ProblemaCertificato(c, static_cast<int64_t>(std::time(nullptr)));
    {
      std::lock_guard lk(certificatiM_);
      rifiutati_[chiave] = v;
    }
    WLog::Log("certificato rifiutato per " + host + ": " + velposta_detail::NomiErroriCertificato(c.Errori) +
              " (impronta " + impronta + ")");
    return false;
  };
}

void VelPosta::AccettaCertificato(VelAccount& account, const VelCertificato& certificato) {
  const std::string host = WAscii::Minuscolo(certificato.Host);
  account.CertificatiAccettati.Imposta(host, certificato.Impronta);
  {
    std::lock_guard lk(certificatiM_);
    rifiutati_.erase(host);
  }
  {
    std::lock_guard lk(accountM_);
    auto it = std::find_if(account_.begin(), account_.end(), [&](const AccountPtr& a) { return a->Id == account.Id; });
    if (it != account_.end()) {
      VelAccount salvato = **it;
      salvato.CertificatiAccettati.Imposta(host, certificato.Impronta);
      auto nuova = account_;
      nuova[static_cast<size_t>(it - account_.begin())] = std::make_shared<const VelAccount>(std::move(salvato));
      SostituisciSottoLock(std::move(nuova));
    }
  }
  WLog::Log("certificato accettato per " + certificato.Host + ": " + certificato.Impronta);
}

// ---------------------------------------------------------------------------------------------
// Connections

WRegistro VelPosta::RegistroPer(const VelAccount& account, const std::string& protocollo) const {
  if (!RegistroProtocolli.load()) return {};
  std::string prefisso = account.Indirizzo + " " + protocollo + " ";
  return [prefisso](const std::string& riga) { WLog::Log(prefisso + riga); };
}

bool VelPosta::ErroreDiRete(const WErrore& e) {
  if (dynamic_cast<const WImapException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e)) return true;
  switch (e.Tipo()) {
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
    case WTipoErrore::Http:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<WImapClient> VelPosta::NuovoClient(const VelAccount& account) {
  auto c = std::make_unique<WImapClient>();
  c->TempoLimite = TempoLimiteComandi;
  c->ConvalidaCertificato = Convalida(account, account.ServerImap);
  c->Registro = RegistroPer(account, "IMAP");
  return c;
}

bool VelPosta::Loopback(const std::string& host) const {
  if (WAscii::Uguali(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void VelPosta::ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) const {
  if (sicurezza == WImapSicurezza::Tls || sicurezza == WImapSicurezza::StartTls) return;
  if (account.CredenzialiSenzaTls) return;
  if (opzioni_.ChiaroConsentitoSuLoopback && Loopback(host)) return;
  // An I/O failure, so that the account's checks and passes show the text as it is.
  throw WErroreIO(WTranslate::T(
      "CredenzialiSenzaTls",
      "La connessione con il server non è protetta: la password non viene inviata in chiaro. Scegli TLS o "
      "STARTTLS, oppure consenti l'accesso senza protezione nelle impostazioni dell'account."));
}

std::unique_ptr<WSmtpClient> VelPosta::NuovoClientSmtp(const VelAccount& account, const std::string& host) {
  auto c = std::make_unique<WSmtpClient>();
  c->TempoLimite = TempoLimiteComandi;
  c->ConvalidaCertificato = Convalida(account, host);
  c->Registro = RegistroPer(account, "SMTP");
  return c;
}

std::unique_ptr<WPop3Client> VelPosta::NuovoClientPop(const VelAccount& account) {
  auto c = std::make_unique<WPop3Client>();
  c->TempoLimite = TempoLimiteComandi;
  c->ConvalidaCertificato = Convalida(account, account.ServerImap);
  return c;
}

void VelPosta::AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                                 std::stop_token st) {
  ControllaChiaro(account, account.Sicurezza, account.ServerImap);
  if (account.Autenticazione != VelAutenticazione::Password) {
    const std::string accesso = TokenAccessoAsync(account, segreto, st);
    try {
      client.AutenticaXOAuth2Async(account.Utente, accesso, st);
    } catch (const WPop3Exception&) {
      // As for IMAP: a refused token is not offered again until it expires.
      DimenticaAccesso(account);
      throw;
    }
    return;
  }
  client.LoginAsync(account.Utente, segreto, st);
}

void VelPosta::AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) {
  ControllaChiaro(account, account.Sicurezza, account.ServerImap);
  if (account.Autenticazione != VelAutenticazione::Password) {
    const std::string accesso = TokenAccessoAsync(account, segreto, st);
    try {
      client.AutenticaXOAuth2Async(account.Utente, accesso, st);
    } catch (const WImapException&) {
      // The server refused the token: the next connection renews it instead of offering it again.
      DimenticaAccesso(account);
      throw;
    }
    return;
  }
  client.LoginAsync(account.Utente, segreto, st);
}
