// The account list of the mail engine: loading, snapshot lookups, and changes written to the file
// before they become the list.

#include "engine/posta/VelElencoAccount.h"

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/schema/VelFileJson.h"
#include "mail/archive/WFolderName.h"
#include "mail/model/WMailMessage.h"

VelElencoAccount::VelElencoAccount(std::filesystem::path file) : file_(std::move(file)) {
  for (auto& a : Carica(file_)) account_.push_back(std::make_shared<const VelAccount>(std::move(a)));
}

std::vector<VelAccount> VelElencoAccount::Carica(const std::filesystem::path& percorso) {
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

// ---------------------------------------------------------------------------------------------
// Lookups

std::vector<VelElencoAccount::AccountPtr> VelElencoAccount::Account() const {
  std::lock_guard lk(m_);
  return account_;
}

VelElencoAccount::AccountPtr VelElencoAccount::AccountDaId(const std::string& id) const {
  for (auto& a : Account())
    if (a->Id == id) return a;
  return nullptr;
}

VelElencoAccount::AccountPtr VelElencoAccount::AccountDiRadice(const std::string& radice) const {
  AccountPtr primo;
  for (auto& a : Account())
    if (WFolderName::ToFs(a->Indirizzo) == radice) {
      if (a->Attivo) return a;
      if (!primo) primo = a;
    }
  return primo;
}

std::string VelElencoAccount::Casella(const VelAccount& a) {
  // POP3 downloads only add messages without a server UID to folders marked local: two such
  // accounts never replace anything of each other's there, whatever their servers.
  if (a.Protocollo == VelProtocollo::Pop3) return "1\n";
  return std::to_string(static_cast<int32_t>(a.Protocollo)) + "\n" + WAscii::Minuscolo(WRifila(a.ServerImap)) + "\n" +
         std::to_string(a.PortaImap) + "\n" + a.Utente + "\n";
}

VelElencoAccount::AccountPtr VelElencoAccount::GemelloAltrove(const std::vector<AccountPtr>& elenco,
                                                              const VelAccount& account) {
  if (!account.Attivo || account.Indirizzo.empty()) return nullptr;
  const std::string radice = WFolderName::ToFs(account.Indirizzo);
  for (const auto& a : elenco) {
    if (a->Id == account.Id) return nullptr;  // the first enabled one of its address reads
    if (!a->Attivo || a->Indirizzo.empty() || WFolderName::ToFs(a->Indirizzo) != radice) continue;
    // An earlier one of the same mailbox takes its turn first; only another mailbox keeps it out.
    if (!StessaCasella(*a, account)) return a;
  }
  return nullptr;
}

std::string VelElencoAccount::TestoGemello(const VelAccount& account, const VelAccount& gemello) {
  return Testi::F(WTranslate::T("AccountGemelloAltroServer",
                                "«{0}» non viene scaricato: ha lo stesso indirizzo di «{1}», che legge un altro "
                                "server nelle stesse cartelle. Disattiva uno dei due."),
                  NomeMostrato(account), NomeMostrato(gemello));
}

VelElencoAccount::AccountPtr VelElencoAccount::AccountPer(const std::optional<std::string>& percorso) const {
  AccountPtr primo;
  std::string radice;
  if (percorso) radice = percorso->substr(0, percorso->find('/'));
  for (auto& a : Account()) {
    if (!a->Attivo) continue;
    if (!primo) primo = a;
    if (percorso && WFolderName::ToFs(a->Indirizzo) == radice) return a;
  }
  return primo;
}

VelElencoAccount::AccountPtr VelElencoAccount::AccountDelMessaggio(const std::string& percorso,
                                                                   const WMailMessage& m) const {
  AccountPtr scelto = AccountPer(percorso);
  if (!scelto) return scelto;
  std::vector<AccountPtr> gemelli;
  for (auto& a : Account())
    if (a->Attivo && a->Indirizzo == scelto->Indirizzo) gemelli.push_back(a);
  if (gemelli.size() < 2) return scelto;
  auto perNome = [&](const WMailAddress& x) -> AccountPtr {
    if (!WAscii::Uguali(x.Indirizzo, scelto->Indirizzo)) return nullptr;
    const std::string_view nome = WRifila(x.Nome);
    if (nome.empty()) return nullptr;
    for (const auto& a : gemelli)
      if (WRifila(a->Nome) == nome) return a;
    return nullptr;
  };
  if (m.Da)
    if (auto a = perNome(*m.Da)) return a;
  for (const auto* elenco : {&m.A, &m.Cc})
    for (const auto& x : *elenco)
      if (auto a = perNome(x)) return a;
  return scelto;
}

std::pair<int32_t, int32_t> VelElencoAccount::PosizioneAccount(const std::string& id) const {
  std::lock_guard lk(m_);
  int32_t indice = -1;
  for (size_t i = 0; i < account_.size(); ++i)
    if (account_[i]->Id == id) {
      indice = static_cast<int32_t>(i);
      break;
    }
  return {indice, static_cast<int32_t>(account_.size())};
}

std::optional<VelAccount> VelElencoAccount::CopiaAccount(const std::string& id) const {
  auto a = AccountDaId(id);
  if (!a) return std::nullopt;
  VelAccount copia = *a;
  copia.EtichetteSuGmail = false;
  return copia;
}

// ---------------------------------------------------------------------------------------------
// Changes

// Every change builds the new list and hands it here: the file is written from it, and only then
// does it become the list, so a failed write leaves list and file as they were.
bool VelElencoAccount::Cambia(const std::function<bool(std::vector<AccountPtr>&)>& cambia) {
  std::lock_guard lk(m_);
  auto nuova = account_;
  if (!cambia(nuova)) return false;
  std::vector<VelAccount> copia;
  copia.reserve(nuova.size());
  for (const auto& a : nuova) copia.push_back(*a);
  VelAccounts::Salva(file_, copia);
  account_ = std::move(nuova);
  return true;
}
