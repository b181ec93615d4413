// Engine family: mailbox changes (the contract is in the header). This file: the changes (flags,
// moves, deletions, label actions), the offline action log and its replay, the one operation on an
// account's IMAP server that the folder commands use, and the rules' mailbox.

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <span>

#include "engine/posta/VelPostaModifiche.h"

#include "engine/posta/IVelViciniModifiche.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelCasella.h"
#include "engine/posta/VelCodaAzioni.h"
#include "engine/posta/VelElencoAccount.h"
#include "engine/posta/VelLettoreRadice.h"
#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "net/oauth2/WOAuth2.h"

namespace velpostamodifiche_detail {

bool ContieneEtichetta(const std::vector<std::string>& v, std::string_view x) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& e) { return VelUgualiIgnorandoMaiuscole(e, x); });
}

}  // namespace velpostamodifiche_detail

VelPostaModifiche::VelPostaModifiche(Nucleo nucleo, IVelViciniModifiche& vicini) : n_(nucleo), vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// Counts

int32_t VelPostaModifiche::MailInCartella(const std::string& cartella) {
  int32_t n = 0;
  for (const auto& r : n_.Archivio.Tabella().Tutti())
    if (VelDentro(r.Cartella, cartella)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Flags


VelCodaAzioni::~VelCodaAzioni() noexcept {
  try {
    Scarica();
  } catch (const std::exception& e) {
    WLog::Log(std::string("azioni non accodate: ") + e.what());
  }
}

void VelCodaAzioni::Accoda(bool sincronizza) {
  messaggi_ = 0;
  if (azioni_.empty()) {
    if (sincronizza && daSincronizzare_) {
      daSincronizzare_ = false;
      log_.Sincronizza();
    }
    return;
  }
  auto azioni = std::move(azioni_);
  azioni_.clear();
  log_.AggiungiTutte(azioni, sincronizza);
  daSincronizzare_ = !sincronizza;
}

std::optional<std::pair<std::string, uint32_t>> VelCodaAzioni::SulServer(const WMailRecord& r) {
  if (r.Uid != 0) return std::pair{r.Cartella, r.Uid};
  if (!mosse_) {
    mosse_.emplace();
    for (auto& a : log_.Tutte())
      if (a.Tipo == WMailTipoAzione::Sposta && a.Id != 0 && a.Uid != 0) (*mosse_)[a.Id] = std::move(a);
  }
  auto m = mosse_->find(r.Id);
  if (m == mosse_->end() || m->second.Destinazione != r.Cartella) return std::nullopt;
  return std::pair{m->second.Cartella, m->second.Uid};
}

bool VelPostaModifiche::CambiaFlagUno(const WMailRecord& r, WMailFlags flag, bool metti, VelCodaAzioni& coda) {
  // Read and written under the store's lock: another flag changed meanwhile stays.
  const int32_t id = r.Id;
  const auto scritti = n_.Archivio.CambiaFlagTutti(std::span(&id, 1), flag, metti);
  if (scritti.empty()) return false;
  if (auto s = coda.SulServer(scritti.front()))
    coda.Metti(WMailAzione{metti ? WMailTipoAzione::AggiungiFlag : WMailTipoAzione::TogliFlag, s->first, s->second,
                           flag, std::nullopt, r.Id});
  return true;
}

void VelPostaModifiche::CambiaFlag(const std::vector<int32_t>& ids, WMailFlags flag, bool metti,
                          const std::optional<std::string>& testoAnnulla) {
  std::vector<VelPrima> foto;
  if (testoAnnulla) foto = Fotografa(ids);
  bool cambiato = false;
  {
    // A block at a time: one append to the record table for the block, then its actions.
    VelCodaAzioni coda(n_.Archivio.Azioni(), ids);
    // Each record's flags are read and written under the store's lock: another flag changed on the
    // same message meanwhile (a star and the read mark clicked one after the other) stays.
    for (size_t i = 0; i < ids.size(); i += VelCodaAzioni::Blocco) {
      const auto blocco = std::span<const int32_t>(ids).subspan(i, std::min(ids.size() - i, VelCodaAzioni::Blocco));
      for (const auto& r : n_.Archivio.CambiaFlagTutti(blocco, flag, metti)) {
        cambiato = true;
        if (auto s = coda.SulServer(r))
          coda.Metti(WMailAzione{metti ? WMailTipoAzione::AggiungiFlag : WMailTipoAzione::TogliFlag, s->first,
                                 s->second, flag, std::nullopt, r.Id});
      }
      coda.FineBlocco();
    }
    coda.Scarica();
  }
  if (!cambiato) return;
  if (testoAnnulla) Ricorda(*testoAnnulla, foto, false);
  n_.PostaCambiata.Solleva();
}

int32_t VelPostaModifiche::SegnaCartellaLetta(const std::string& cartella) {
  std::vector<int32_t> ids;
  for (const auto& r : n_.Archivio.Tabella().Tutti())
    if (r.Cartella == cartella && !HaFlag(r.Flag, WMailFlags::Letto)) ids.push_back(r.Id);
  if (ids.empty()) return 0;
  CambiaFlag(ids, WMailFlags::Letto, true,
             WTranslate::T("AnnullaLette", "Mail segnata come letta|{0} mail segnate come lette"));
  return static_cast<int32_t>(ids.size());
}

void VelPostaModifiche::SegnaApertaComeLetta(int32_t id) { CambiaFlag({id}, WMailFlags::Letto, true, std::nullopt); }

// ---------------------------------------------------------------------------------------------
// Labels

void VelPostaModifiche::AzioniEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                               const std::vector<std::string>& nuove, VelCodaAzioni& coda) {
  using velpostamodifiche_detail::ContieneEtichetta;
  const auto s = coda.SulServer(record);
  if (!s) return;
  auto accoda = [&](WMailTipoAzione tipo, const std::string& e) {
    if (!VelEtichettario::ChiaveAccettabile(e)) {
      WLog::Log("etichetta non valida non mandata al server: \"" + WMailAzione::Escape(e) + "\"");
      return;
    }
    coda.Metti(WMailAzione{tipo, s->first, s->second, WMailFlags::Nessuno, e, record.Id});
  };
  for (const auto& e : nuove)
    if (!ContieneEtichetta(vecchie, e)) accoda(WMailTipoAzione::AggiungiEtichetta, e);
  for (const auto& e : vecchie)
    if (!ContieneEtichetta(nuove, e)) accoda(WMailTipoAzione::TogliEtichetta, e);
}

// ---------------------------------------------------------------------------------------------
// Moves and deletions

int32_t VelPostaModifiche::SpostaSenzaRicordare(const std::vector<int32_t>& ids, const std::string& cartella) {
  VelCodaAzioni coda(n_.Archivio.Azioni());
  const int32_t n = SpostaSenzaRicordare(ids, cartella, coda);
  coda.Scarica();
  return n;
}

int32_t VelPostaModifiche::SpostaSenzaRicordare(const std::vector<int32_t>& ids, const std::string& cartella,
                                       VelCodaAzioni& coda) {
  const std::string radice = VelRadiceAccount(cartella);
  std::vector<int32_t> daSpostare;
  std::map<int32_t, WMailRecord> prima;
  for (int32_t id : ids) {
    auto r = n_.Archivio.Tabella().Trova(id);
    if (!r || r->Cartella == cartella) continue;
    if (VelRadiceAccount(r->Cartella) != radice) continue;  // never between accounts
    if (!prima.emplace(r->Id, *r).second) continue;         // the same id twice moves once
    daSpostare.push_back(r->Id);
  }
  if (daSpostare.empty()) return 0;
  // The server's moves are in the log before any copy here moves: a change stopped part way (a
  // killed process, a full disk) leaves moves queued for copies that have not moved here yet, which
  // the replay and the next pass bring in line (the server's copy moves, the pass takes the copy
  // here where the server has it), never copies moved here whose move the server is not told of.
  // While the change runs its messages are marked as being changed: passes leave them alone and
  // replays keep their actions for later.
  auto cambio = n_.Archivio.Azioni().Inizia(daSpostare);
  std::map<int32_t, WMailAzione> azioni;
  for (int32_t id : daSpostare) {
    const WMailRecord& r = prima.at(id);
    // Mail whose move still waits is moved on from where the server has it.
    if (auto s = coda.SulServer(r)) {
      WMailAzione a{WMailTipoAzione::Sposta, s->first, s->second, r.Flag, cartella, r.Id};
      coda.Metti(a);
      azioni.emplace(id, std::move(a));
    }
  }
  coda.FineBlocco();
  // A block at a time: the block's files are moved and its records written with one append to the
  // record table. The copies lose their UIDs: the next synchronisation of the target gives them back.
  int32_t spostati = 0;
  std::set<int32_t> mossi;
  std::exception_ptr errore;
  for (size_t i = 0; i < daSpostare.size() && !errore; i += VelCodaAzioni::Blocco) {
    const auto blocco =
        std::span<const int32_t>(daSpostare).subspan(i, std::min(daSpostare.size() - i, VelCodaAzioni::Blocco));
    for (const auto& n : n_.Archivio.SpostaTutti(blocco, cartella, &errore)) {
      mossi.insert(n.Id);
      ++spostati;
    }
  }
  // The actions of the copies that did not move here leave the log: the server keeps them where
  // they are too.
  std::vector<WMailAzione> ritirate;
  for (const auto& [id, a] : azioni)
    if (!mossi.contains(id)) ritirate.push_back(a);
  if (!ritirate.empty()) n_.Archivio.Azioni().Completate(ritirate);
  // The moves made before a failure keep their actions.
  if (errore) std::rethrow_exception(errore);
  return spostati;
}

int32_t VelPostaModifiche::Sposta(const std::vector<int32_t>& ids, const std::string& cartella) {
  auto foto = Fotografa(ids);
  int32_t n = 0;
  try {
    n = SpostaSenzaRicordare(ids, cartella);
  } catch (...) {
    // Part of the mail may have moved before the failure: the lists follow the archive.
    n_.PostaCambiata.Solleva();
    throw;
  }
  if (n > 0) {
    Ricorda(WTranslate::T("AnnullaSpostate", "Mail spostata|{0} mail spostate"), foto, true);
    n_.PostaCambiata.Solleva();
  }
  return n;
}

int32_t VelEliminaPerSempre(WMailStore& archivio, const std::vector<int32_t>& ids, VelCodaAzioni& coda,
                            int32_t* finora) {
  // As for moves: the server's deletions are in the log before any copy here goes, and the
  // messages are marked as being changed until the last has gone. A deletion stopped part way (a
  // killed process, a full disk) leaves deletions queued for copies still here, which the replay
  // and the next pass take away; never copies gone here that the server keeps.
  auto cambio = archivio.Azioni().Inizia(ids);
  std::map<int32_t, WMailAzione> azioni;
  for (int32_t id : ids) {
    auto r = archivio.Tabella().Trova(id);
    if (!r) continue;
    if (const auto sulServer = coda.SulServer(*r)) {
      WMailAzione a{WMailTipoAzione::Elimina, sulServer->first, sulServer->second, WMailFlags::Nessuno, std::nullopt,
                    id};
      coda.Metti(a);
      azioni.emplace(id, std::move(a));
    }
  }
  coda.FineBlocco();
  int32_t tolte = 0;
  size_t fatti = 0;
  try {
    for (; fatti < ids.size(); ++fatti) {
      archivio.RimuoviMail(ids[fatti]);
      ++tolte;
      if (finora) *finora = tolte;
    }
  } catch (...) {
    // The copies still here stay on the server too.
    std::vector<WMailAzione> ritirate;
    for (size_t k = fatti; k < ids.size(); ++k)
      if (auto a = azioni.find(ids[k]); a != azioni.end()) ritirate.push_back(a->second);
    if (!ritirate.empty()) archivio.Azioni().Completate(ritirate);
    throw;
  }
  return tolte;
}

int32_t VelPostaModifiche::Elimina(const std::vector<int32_t>& ids) {
  auto foto = Fotografa(ids);
  int32_t definitivi = 0;
  bool mosso = false;
  std::map<std::string, std::optional<std::string>> cestini;
  auto cestinoDi = [&](const std::string& radice) -> const std::optional<std::string>& {
    auto it = cestini.find(radice);
    if (it != cestini.end()) return it->second;
    return cestini.emplace(radice, vicini_.CartellaSpecialeDi(radice, "\\Trash")).first->second;
  };
  std::map<std::string, std::vector<int32_t>> versoCestino;
  {
    VelCodaAzioni coda(n_.Archivio.Azioni());
    std::vector<int32_t> perSempre;
    std::set<int32_t> visti;
    for (int32_t id : ids) {
      auto r = n_.Archivio.Tabella().Trova(id);
      if (!r || !visti.insert(id).second) continue;
      const auto& cestino = cestinoDi(VelRadiceAccount(r->Cartella));
      if (cestino && *cestino != r->Cartella) {
        versoCestino[*cestino].push_back(id);
        continue;
      }
      perSempre.push_back(id);
    }
    if (!perSempre.empty()) {
      try {
        definitivi = VelEliminaPerSempre(n_.Archivio, perSempre, coda, &definitivi);
      } catch (...) {
        if (definitivi > 0) Dimentica();
        n_.PostaCambiata.Solleva();
        throw;
      }
    }
    for (const auto& [cestino, daSpostare] : versoCestino)
      if (SpostaSenzaRicordare(daSpostare, cestino, coda) > 0) mosso = true;
    coda.Scarica();
  }
  if (definitivi > 0)
    Dimentica();
  else if (mosso)
    Ricorda(WTranslate::T("AnnullaEliminate", "Mail nel Cestino|{0} mail nel Cestino"), foto, true);
  if (mosso || definitivi > 0) n_.PostaCambiata.Solleva();
  return definitivi;
}

int32_t VelPostaModifiche::Definitivi(const std::vector<int32_t>& ids) {
  int32_t n = 0;
  std::map<std::string, std::optional<std::string>> cestini;
  for (int32_t id : ids) {
    auto r = n_.Archivio.Tabella().Trova(id);
    if (!r) continue;
    const std::string radice = VelRadiceAccount(r->Cartella);
    auto it = cestini.find(radice);
    if (it == cestini.end()) {
      it = cestini.emplace(radice, vicini_.CartellaSpecialeDi(radice, "\\Trash")).first;
    }
    if (!it->second || *it->second == r->Cartella) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// The action log

void VelPostaModifiche::SpostaAzioni(const std::string& vecchia, const std::string& nuova) {
  auto& log = n_.Archivio.Azioni();
  std::vector<WMailAzione> scelte;
  for (auto& a : log.Tutte())
    if (VelDentro(a.Cartella, vecchia) ||
        (a.Tipo == WMailTipoAzione::Sposta && a.Destinazione && VelDentro(*a.Destinazione, vecchia)))
      scelte.push_back(a);
  if (scelte.empty()) return;
  auto sposta = [&](const std::string& p) { return VelDentro(p, vecchia) ? nuova + p.substr(vecchia.size()) : p; };
  // Appended first, withdrawn after: a crash in between leaves a duplicate (replayed twice, which
  // flags and moves survive) rather than a lost action.
  for (const auto& a : scelte) {
    WMailAzione n = a;
    n.Cartella = sposta(a.Cartella);
    if (n.Destinazione && n.Tipo == WMailTipoAzione::Sposta) n.Destinazione = sposta(*n.Destinazione);
    log.Aggiungi(n);
  }
  log.Completate(scelte);
}

void VelPostaModifiche::InviaAzioniAsync(std::stop_token st) {
  if (n_.Archivio.Azioni().Tutte().empty()) return;
  if (!n_.SemaforoGiro.Prova()) {
    n_.AzioniInAttesa.store(1);
    return;
  }
  VelSospensione cancello(n_.SemaforoGiro);
  MandaAzioniAsync(st);
}

void VelPostaModifiche::MandaAzioniAsync(std::stop_token st) {
  const auto elenco = vicini_.Account();
  // The changes queued in a tree another mailbox filled never go to the one that reads it now.
  if (!n_.Archivio.Azioni().Tutte().empty() && VelLettoreRadice::Allinea(n_.Archivio, elenco)) n_.PostaCambiata.Solleva();
  std::set<std::string> radici;
  for (const auto& a : n_.Archivio.Azioni().Tutte()) radici.insert(VelRadiceAccount(a.Cartella));
  if (radici.empty()) return;
  for (const auto& account : elenco) {
    if (!account->Attivo || account->Indirizzo.empty()) continue;
    if (!radici.contains(WFolderName::ToFs(account->Indirizzo))) continue;
    // The queued changes of a folder tree carry its reader's UIDs: never another server's.
    if (VelElencoAccount::GemelloAltrove(elenco, *account)) continue;
    auto segreto = n_.Segreti.Leggi(account->ChiaveSegreto());
    if (!segreto) continue;
    if (account->Remoto()) {
      vicini_.MandaAzioniRemote(*account, *segreto, st);
      continue;
    }
    auto client = vicini_.NuovoClient(*account);
    try {
      client->ConnettiAsync(account->ServerImap, account->PortaImap, account->Sicurezza, st);
      vicini_.AutenticaAsync(*client, *account, *segreto, st);
      WImapSync sync(*client, n_.Archivio, account->Indirizzo);
      sync.Orologio = n_.Orologio;
      vicini_.EtichetteGmail(sync);
      sync.AzioneScartata.Iscrivi(
          [this, indirizzo = account->Indirizzo](const std::string& testo) { vicini_.AzioneScartata(indirizzo, testo); });
      const int n = sync.ApplicaAzioniAsync(st);
      vicini_.SegnaScartate(*account, sync.CartelleScartate);
      client->LogoutAsync(st);
      if (n > 0) {
        WLog::Log(account->Indirizzo + ": " + std::to_string(n) + " modifiche portate sul server");
        // The replay writes the archive too (the UIDs moves give back, copies a killed move left
        // behind carried to their folder): the lists and the folder tree follow.
        n_.PostaCambiata.Solleva();
      }
      client->Chiudi();
    } catch (const WErrore& e) {
      client->Chiudi();
      if (!vicini_.ErroreDiRete(e)) throw;
      WLog::Log(account->Indirizzo + ": modifiche in attesa, server non raggiungibile ora (" + e.NomeTipo() + ")");
    } catch (...) {
      client->Chiudi();
      throw;
    }
  }
}

std::optional<std::string> VelPostaModifiche::SulServerAsync(const VelAccount& account,
                                                    const std::function<void(WImapClient&, std::stop_token)>& operazione,
                                                    std::stop_token st) {
  auto segreto = n_.Segreti.Leggi(account.ChiaveSegreto());
  if (!segreto) return Testi::CredenzialiMancanti();
  auto client = vicini_.NuovoClient(account);
  try {
    client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
    vicini_.AutenticaAsync(*client, account, *segreto, st);
    operazione(*client, st);
    client->LogoutAsync(st);
    client->Chiudi();
    return std::nullopt;
  } catch (const WErrore& e) {
    client->Chiudi();
    if (!vicini_.ErroreDiRete(e)) throw;
    return vicini_.Spiega(e, account);
  } catch (...) {
    client->Chiudi();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// The rules' mailbox: the same changes, with the server's offline actions

bool VelCasellaConAzioni::CambiaFlag(int32_t id, WMailFlags flag, bool imposta) {
  const auto cambio = archivio_.Azioni().Inizia({id});
  // Read and written under the store's lock: a flag the window changes on it meanwhile stays.
  const int32_t uno[] = {id};
  const auto scritti = archivio_.CambiaFlagTutti(uno, flag, imposta);
  if (scritti.empty()) return false;
  VelCodaAzioni coda(archivio_.Azioni());
  if (auto s = coda.SulServer(scritti.front()))
    archivio_.Azioni().Aggiungi(WMailAzione{imposta ? WMailTipoAzione::AggiungiFlag : WMailTipoAzione::TogliFlag,
                                            s->first, s->second, flag, std::nullopt, id});
  return true;
}

bool VelCasellaConAzioni::SpostaSenzaRicordare(int32_t id, const std::string& destinazione) {
  return modifiche_.SpostaSenzaRicordare({id}, destinazione) > 0;
}

bool VelCasellaConAzioni::MettiEtichetta(int32_t id, const std::string& chiave) {
  // Marked as being changed until its action is in the log: a pass meanwhile leaves its labels.
  VelCodaAzioni coda(archivio_.Azioni(), {id});
  const auto fatto =
      VelCambiaEtichette(archivio_, id, [&](const std::vector<std::string>& v) { return VelConEtichetta(v, chiave); });
  if (fatto) modifiche_.AzioniEtichette(fatto->Prima, fatto->Prima.Etichette, fatto->Nuove, coda);
  coda.Scarica();
  return fatto.has_value();
}

std::shared_ptr<IVelCasella> VelPostaModifiche::Casella() {
  std::lock_guard lk(casellaM_);
  if (!casella_) casella_ = std::make_shared<VelCasellaConAzioni>(n_.Archivio, *this);
  return casella_;
}

void VelPostaModifiche::ImpostaCasella(std::shared_ptr<IVelCasella> casella) {
  std::lock_guard lk(casellaM_);
  casella_ = std::move(casella);
}
