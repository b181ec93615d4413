/*
 * Builds the mail engine object, connects its parts and takes them down again. The constructor
 * opens the account list, the archive and the security stores, builds the families, then fills the
 * hooks through which they reach each other. The nested structs are adapters: each offers one
 * family the few engine calls it needs and forwards them through a reference to VelPosta, which
 * must therefore outlive them. Dispose stops the background work before it closes the stores. The
 * signatures and the calendar share the mutex firmeM_, and account lookups go to elenco_.
 */
#include "engine/posta/VelPosta.h"

#include <malloc.h>

#include <algorithm>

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
#include "engine/posta/VelElencoAccount.h"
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
#include "engine/posta/VelPostaViciniLettura.h"
#include "engine/posta/VelPostaViciniRete.h"
#include "engine/posta/VelPostaViciniGiro.h"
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

// ---------------------------------------------------------------------------------------------
// The narrow interfaces the engine object fills for its families

struct VelPosta::ViciniNews final : IVelViciniNews {
  explicit ViciniNews(VelPosta& posta) : p(posta) {}
  VelBozza Risposta(int32_t id) override { return p.Rispondi(id, false); }
  std::string BloccoFirmaPer(const std::optional<std::string>& cartella) override {
    // The local pointer keeps the account alive while BloccoFirma works on the raw one.
    auto account = p.AccountPer(cartella);
    return p.BloccoFirma(account.get());
  }
  std::string TipoMedia(std::string_view percorso) override { return VelPosta::TipoMedia(percorso); }
  void Pubblicata(VelBozza& bozza) override {
    // The draft goes first, then the answered article is marked. A post that answers nothing has
    // no Risposta and marks nothing.
    p.TogliBozza(bozza);
    if (bozza.Risposta) p.CambiaFlag({*bozza.Risposta}, WMailFlags::Risposto, true, std::nullopt);
  }
  VelPosta& p;
};

// What the linked address books need from the engine: replacing or pruning the contacts they
// brought in, and wording a sign-in error.
struct VelPosta::ViciniRubriche final : IVelViciniRubriche {
  explicit ViciniRubriche(VelPosta& posta) : p(posta) {}
  void SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti) override {
    p.SostituisciContattiDi(rubrica, std::move(contatti));
  }
  int32_t TieniContattiDelleRubriche(const std::set<std::string>& rubriche) override {
    // Goes straight to rubrica_, which CostruisciFamiglie creates before the linked address books
    // that call this.
    return p.rubrica_->TieniContattiDelleRubriche(rubriche);
  }
  std::string SpiegaAccesso(const std::string& messaggio) override { return VelPosta::SpiegaOAuth(messaggio); }
  VelPosta& p;
};

// Lets the invitations family open messages, find their account, reach the calendar and send
// answers, all through the engine's own methods.
struct VelPosta::ViciniInviti final : IVelViciniInviti {
  explicit ViciniInviti(VelPosta& posta) : p(posta) {}
  // Takes only the message out of the temporary result of Apri; what the engine found about its
  // security is dropped. ViciniBozze keeps part of it instead.
  WMailMessage Apri(int32_t id) override { return std::move(p.Apri(id).Messaggio); }
  std::shared_ptr<const VelAccount> AccountPer(const std::string& cartella) override { return p.AccountPer(cartella); }
  std::shared_ptr<const VelAccount> AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) override {
    return p.AccountDelMessaggio(cartella, m);
  }
  std::shared_ptr<IVelCalendario> Calendario() override { return p.Calendario(); }
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) override { return p.InviaAsync(bozza, st); }
  void Notifica(const std::string& testo) override { p.Notifica(testo); }
  VelPosta& p;
};

struct VelPosta::ViciniPosticipa final : IVelViciniPosticipa {
  explicit ViciniPosticipa(VelPosta& posta) : p(posta) {}
  // Clears the flag on the mailbox object itself, not through the engine's CambiaFlag as
  // ViciniChat and ViciniNews do.
  void SegnaNonLetta(int32_t id) override { p.Casella()->CambiaFlag(id, WMailFlags::Letto, false); }
  VelPosta& p;
};

// Gives the chat view its accounts, messages and sending. Its messages go out through the same
// InviaAsync as other drafts.
struct VelPosta::ViciniChat final : IVelViciniChat {
  explicit ViciniChat(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  AccountPtr AccountDaId(const std::string& id) override { return p.AccountDaId(id); }
  AccountPtr AccountPer(const std::optional<std::string>& cartella) override { return p.AccountPer(cartella); }
  AccountPtr AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) override {
    return p.AccountDelMessaggio(cartella, m);
  }
  std::optional<std::string> CartellaInviata(const VelAccount& account) override {
    // Goes from the account to its root and from there to the map of special uses, keyed by names
    // such as "\Sent". An account without a sent folder gives nothing, so the caller must expect
    // that.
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

// Serves the checks on senders and the unsubscribe requests, which may have to send a mail.
struct VelPosta::ViciniMittenti final : IVelViciniMittenti {
  explicit ViciniMittenti(VelPosta& posta) : p(posta) {}
  std::vector<AccountPtr> Account() override { return p.Account(); }
  std::shared_ptr<const std::vector<VelContatto>> Rubrica() override { return p.Rubrica(); }
  WMailMessage Apri(int32_t id) override { return std::move(p.Apri(id).Messaggio); }
  AccountPtr AccountPer(const std::string& cartella) override { return p.AccountPer(cartella); }
  AccountPtr AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) override {
    return p.AccountDelMessaggio(cartella, m);
  }
  std::optional<std::string> InviaDisiscrizione(const VelBozza& bozza, std::stop_token st) override {
    // The hook is a replaceable member that the constructor fills only after this family exists,
    // so it is tested at each call. An empty hook throws, because returning nothing would mean
    // that the mail was sent.
    if (!p.InviaDisiscrizione) throw WOperazioneNonValida("invio della posta non disponibile");
    return p.InviaDisiscrizione(bozza, st);
  }
  VelPosta& p;
};

// Gives the rules the account and special folders of a message, and the mailbox on which they act.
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
  std::vector<RigaColonne> ColonneCartella(const std::string& cartella) override { return p.ColonneCartella(cartella); }
  void CompletaRighe(std::span<RigaMessaggio> righe) override { p.CompletaRighe(righe); }
  VelPosta& p;
};

// Connects the drafts family to the engine for composing the copy to save, storing it locally and
// placing it on the server.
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
    // Any protocol other than Jmap takes the Graph way, so callers must use this only for those
    // two kinds of account; AggiungiImap is the way for IMAP.
    return account.Protocollo == VelProtocollo::Jmap ? p.BozzaJmapAsync(account, segreto, dati, st)
                                                     : p.BozzaGraphAsync(account, segreto, dati, st);
  }
  WMailRecord SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                              uint32_t uid, WMailFlags flag) override {
    return p.SalvaInCartella(account, cartella, dati, uid, flag);
  }
  Aperta Apri(int32_t id) override {
    Aperto a = p.Apri(id);
    // True only when the message was encrypted and could be decrypted. A message without security
    // data, or one that stayed encrypted, gives false.
    const bool decifrata = a.Sicurezza && a.Sicurezza->Cifrato && a.Sicurezza->Decifrato;
    return {std::move(a.Messaggio), decifrata};
  }
  VelPosta& p;
};

// Creates each adapter just before its family, because the family's constructor is given a
// reference to it. A new family must keep this order, else it would dereference an empty pointer.
// The archive, the security stores and the sign-in providers must be set before this runs.
void VelPosta::CostruisciFamiglie() {
  feed_ = std::make_unique<VelPostaFeed>(*archivio_, Orologio(), PostaCambiata, opzioni_.HttpFeed);
  viciniNews_ = std::make_unique<ViciniNews>(*this);
  news_ = std::make_unique<VelPostaNews>(*archivio_, segreti_, Orologio(), RegistroProtocolli, PostaCambiata,
                                         *viciniNews_);
  viciniRubrica_ = std::make_unique<ViciniRubrica>(*this);
  rubrica_ = std::make_unique<VelPostaRubrica>(*archivio_, Orologio(), *viciniRubrica_);
  viciniRubriche_ = std::make_unique<ViciniRubriche>(*this);
  // This family gets its core parts bundled in a Nucleo, with the archive's root path in place of
  // the archive itself.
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
  // With 120 mails, 118 of them indexed, and 2 accounts the line reads "archivio /p: 120 mail, 118
  // nell'indice, 2 account".
  return "archivio " + archivio.string() + ": " + std::to_string(mail) + " mail, " + std::to_string(indice) +
         " nell'indice, " + std::to_string(account) + " account";
}

std::vector<VelAccount> VelPosta::CaricaAccount(const std::filesystem::path& percorso) {
  return VelElencoAccount::Carica(percorso);
}

VelPosta::VelPosta(std::filesystem::path fileAccount, std::filesystem::path archivio, IVelSegreti& segreti)
    : VelPosta(std::move(fileAccount), std::move(archivio), segreti, Opzioni{}) {}

void VelPosta::LimitaArene() {
  static std::once_flag fatto;
  // M_ARENA_MAX caps the memory arenas that glibc's malloc creates for threads. The setting holds
  // for the whole process, so a second engine does not need to repeat it.
  std::call_once(fatto, [] { mallopt(M_ARENA_MAX, ArenePosta); });
}

VelPosta::VelPosta(std::filesystem::path fileAccount, std::filesystem::path archivio, IVelSegreti& segreti,
                   Opzioni opzioni)
    // The arena limit before any member could start a thread.
    : fileAccount_((LimitaArene(), std::move(fileAccount))), segreti_(segreti), opzioni_(std::move(opzioni)) {
  // 1. Initial values; the sign-in providers read the environment and the client file.
  google_ = opzioni_.Google ? opzioni_.Google : VelOAuthClienti::Google();
  // A provider given in the options wins, so the environment and the client file are consulted
  // only without one.
  microsoft_ = opzioni_.Microsoft ? opzioni_.Microsoft : VelOAuthClienti::Microsoft();
  if (opzioni_.Http) {
    http_ = opzioni_.Http;
  } else {
    WHttp::Opzioni h;
    // The engine's own client waits up to 100 seconds for a request; a client passed in the
    // options keeps its own settings.
    h.TempoRichiesta = std::chrono::seconds(100);
    http_ = std::make_shared<WHttp>(h);
  }
  // 2. The account list.
  elenco_ = std::make_unique<VelElencoAccount>(fileAccount_);
  // 3. The archive.
  archivio_ = std::make_unique<WMailStore>(archivio);
  // The destructor does not run for an object whose constructor throws, so a failure in this block
  // must close by hand what is already open.
  try {
    // 4. The security stores beside the accounts file, wired to the read cache.
    const std::filesystem::path base = fileAccount_.parent_path();
    // Both stores are siblings of the accounts file: with "/d/conti" they are "/d/certificati" and
    // "/d/openpgp".
    certificati_ = opzioni_.Sicurezza.Certificati(base / "certificati", segreti_);
    chiaviPgp_ = opzioni_.Sicurezza.ChiaviPgp(base / "openpgp", segreti_);
    // The factories come from the options and may return null. Throwing inside the block lets the
    // handler below close the archive.
    if (!certificati_ || !chiaviPgp_) throw WOperazioneNonValida("archivi di sicurezza non creati");
    // Messages already read may hold results made with the old certificates or keys, so a change
    // empties the read cache. The subscription is kept because Dispose needs it to cancel.
    iscrizioneCertificati_ = certificati_->Cambiati().Iscrivi([this] { SvuotaLetture(); });
    iscrizioneChiavi_ = chiaviPgp_->Cambiate().Iscrivi([this] { SvuotaLetture(); });
  } catch (...) {
    // The certificate store may still be null here, when its own factory was the one that failed.
    if (certificati_) certificati_->Dispose();
    archivio_->Dispose();
    throw;
  }
  // 5. The families, in a fixed order; each takes only the parts of the core it uses.
  CostruisciFamiglieRete();
  CostruisciFamiglieLettura();
  // This must follow the opening of the archive and the stores, which the families receive by
  // dereferenced pointer.
  CostruisciFamiglie();
  CostruisciFamiglieInvio();
  CostruisciFamiglieCartelle();
  CostruisciFamigliaGiro();
  // 6. The engine's own families answer each other's hooks (tests may put their own).
  Passi.DimenticaCartelleSpeciali = [this] { ModifichePerGiro().DimenticaCartelleSpeciali(); };
  // This lambda and those below capture the engine itself, so they may be called only while it
  // exists. They look up the family at the time of the call, not when they are set.
  Passi.MandaAzioni = [this](std::stop_token st) { ModifichePerGiro().MandaAzioniAsync(st); };
  Passi.PortaEtichetteSuGmail = [this](const VelAccount& account, WImapClient& client) {
    // The hook receives a const account; the copy gives the callee one of its own, and changes to
    // it do not reach the caller.
    VelAccount copia = account;
    ModifichePerGiro().PortaEtichetteSuGmail(copia, client);
  };
  // The stop token is not passed on: the pass started here does not end with the folder command
  // that asked for it.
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
    // InviaAsync takes the draft by non-const reference, so it works on a copy and the caller's
    // draft stays as it was.
    VelBozza copia = bozza;
    const VelRisultatoInvio r = InviaAsync(copia, st);
    // Only the outcome Errore yields a text; every other outcome is reported as nothing, which the
    // caller reads as success.
    if (r.Esito == VelEsitoInvio::Errore) return r.Messaggio;
    return std::nullopt;
  };
  // Newsgroups: drafts with Newsgroups are posted by the newsgroup family.
  InviaNews = [this](VelBozza& bozza, std::stop_token st) { return ScriviNelGruppoAsync(bozza, st); };
  // 7. The start line.
  const size_t n = elenco_->Account().size();
  // Mailbox changes: the special-folder and undo families answer the reading family's hooks.
  UsoPer = [this](const std::string& cartella) { return UsoEffettivo(cartella); };
  // Lets the code that changes mailboxes drop the stored undo step without knowing the family that
  // keeps it.
  DimenticaAnnullabile = [this] { Dimentica(); };
  // A pass asked for while the gate was taken (by a replay, a folder command, a suspension, or a
  // pass already past its last look at the mark) starts once the gate is free, and sends the queued
  // changes at its end; without one, a sending of the queued changes asked for meanwhile starts.
  SemaforoGiro.DopoRilascio = [this] {
    // exchange reads and clears the mark in one step, so two releases cannot both start a pass for
    // one request. When both marks are 1, only the pass starts and AzioniInAttesa stays at 1, as
    // the second test is not reached.
    if (AncoraUnGiro.exchange(0) == 1)
      AvviaSincronizzazione(true);
    else if (AzioniInAttesa.exchange(0) == 1)
      giro_->AvviaInvioAzioni();
  };
  // Invitations: the reader's view gets the invitation a message carries.
  InvitoPer = [this](int32_t id, const WMailMessage& m) { return InvitoDi(id, m); };
  // Newsgroups: a reply to an article goes to its Followup-To or Newsgroups, else its folder's group.
  GruppiPer = [this](const WMailMessage& m, const std::string& cartella) {
    // A message without a root part is treated as having no headers, which leaves the folder to
    // decide the group.
    return GruppiDi(m.Radice ? m.Radice->Intestazioni : WMimeHeaders{}, cartella);
  };
  // The two counts come from the message table and from the search index, so the log shows when
  // they differ.
  WLog::Log(RigaAvvio(archivio, archivio_->Tabella().Conteggio(), archivio_->Indice().Conteggio(),
                      static_cast<int>(n)));
}

// Harmless after an explicit Dispose, since the once flag lets its work run a single time.
VelPosta::~VelPosta() { Dispose(); }

void VelPosta::Dispose() {
  // call_once also makes a second thread wait until the first has finished, so nobody returns from
  // Dispose while the parts are still closing.
  std::call_once(disposto_, [this] {
    // The IDLE listeners stop first, with the passes they started; then the passes started in the
    // background; then the certificate store; then the archive.
    ascolto_->Chiudi();
    giro_->FermaGiri();
    if (certificati_) {
      // The subscription ends before the store closes, because its callback reaches into this
      // engine's read cache. The tests for null let Dispose cope with a store that was not
      // created.
      certificati_->Cambiati().Cancella(iscrizioneCertificati_);
      certificati_->Dispose();
    }
    if (chiaviPgp_) chiaviPgp_->Cambiate().Cancella(iscrizioneChiavi_);
    // Reading: the image downloader and the private attachment folder go with the engine.
    ChiudiLettura();
    // Closed last, because the families hold references to the archive and may use it until they
    // have stopped.
    if (archivio_) archivio_->Dispose();
  });
}

// Both forms change under one lock, so Firme cannot return the plain text of one signature with
// the HTML of another.
void VelPosta::ImpostaFirme(std::string firma, std::string firmaHtml) {
  std::lock_guard lk(firmeM_);
  firma_ = std::move(firma);
  firmaHtml_ = std::move(firmaHtml);
}

std::pair<std::string, std::string> VelPosta::Firme() const {
  std::lock_guard lk(firmeM_);
  return {firma_, firmaHtml_};
}

// Copies the user's settings into the engine and can be called again after a change. The
// signatures go through ImpostaFirme for its lock; the other values are assigned one by one.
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


// Uses the mutex of the signatures, so it must not be called by code that already holds firmeM_.
void VelPosta::ImpostaCalendario(std::shared_ptr<IVelCalendario> calendario) {
  std::lock_guard lk(firmeM_);
  calendario_ = std::move(calendario);
}

std::shared_ptr<IVelCalendario> VelPosta::Calendario() const {
  std::lock_guard lk(firmeM_);
  // Returns a shared pointer of the caller's own, so a calendar in use stays alive even if
  // ImpostaCalendario replaces it meanwhile. It is null until one is set.
  return calendario_;
}

// ---------------------------------------------------------------------------------------------
// Status

void VelPosta::Notifica(const std::string& testo) {
  // Logged before the event is raised, so the text is in the log whatever the listeners do.
  WLog::Log(testo);
  Stato.Solleva(testo);
}

// ---------------------------------------------------------------------------------------------
// Account lookups (the core account list)

std::vector<VelPosta::AccountPtr> VelPosta::Account() const { return elenco_->Account(); }
VelPosta::AccountPtr VelPosta::AccountDaId(const std::string& id) const { return elenco_->AccountDaId(id); }
// AccountDaId gives a null pointer for an unknown id, so its other callers must test for null
// before using the result.
bool VelPosta::HaAccount(const std::string& id) const { return AccountDaId(id) != nullptr; }
VelPosta::AccountPtr VelPosta::AccountDiRadice(const std::string& radice) const {
  return elenco_->AccountDiRadice(radice);
}
// The path is optional because some callers, such as ViciniNews::BloccoFirmaPer, may have no
// folder to name.
VelPosta::AccountPtr VelPosta::AccountPer(const std::optional<std::string>& percorso) const {
  return elenco_->AccountPer(percorso);
}

VelPosta::AccountPtr VelPosta::AccountDelMessaggio(const std::string& percorso, const WMailMessage& m) const {
  return elenco_->AccountDelMessaggio(percorso, m);
}
std::pair<int32_t, int32_t> VelPosta::PosizioneAccount(const std::string& id) const {
  return elenco_->PosizioneAccount(id);
}
// Returns a whole account by value, for callers that want to alter it: the pointers from the other
// lookups lead to const accounts.
std::optional<VelAccount> VelPosta::CopiaAccount(const std::string& id) const { return elenco_->CopiaAccount(id); }
