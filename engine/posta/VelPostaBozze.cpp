// Engine family: drafts (the contract is in the header).

#include "engine/posta/VelPostaBozze.h"

#include <algorithm>

#include "engine/posta/IVelViciniBozze.h"
#include "engine/posta/VelSicurezzaPosta.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/protocols/imap/WImapException.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "net/conn/WConnessione.h"
#include "net/oauth2/WOAuth2.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/smime/WSmime.h"
#include "security/stores/VelCertificati.h"
#include "security/stores/VelChiaviPgp.h"

namespace velpostabozze_detail {

// Tells which failures of an IMAP upload still let a draft be kept locally: protocol, sign-in,
// certificate, timeout, I/O and network errors. SalvaBozzaAsync rethrows the others before it has
// stored or removed anything.
bool ReteImap(const WErrore& e) {
  return dynamic_cast<const WImapException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e) ||
         dynamic_cast<const WErroreCertificato*>(&e) || e.Tipo() == WTipoErrore::TempoScaduto ||
         e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::Rete;
}

}  // namespace velpostabozze_detail

namespace vpb = velpostabozze_detail;

VelPostaBozze::VelPostaBozze(WMailStore& archivio, IVelSegreti& segreti, IVelChiaviPgp& chiaviPgp,
                             IVelCertificati& certificati, WEvento<>& postaCambiata, IVelViciniBozze& vicini)
    : archivio_(archivio),
      segreti_(segreti),
      chiaviPgp_(chiaviPgp),
      certificati_(certificati),
      postaCambiata_(postaCambiata),
      vicini_(vicini) {}

// The step that removes the earlier copy comes last: find the account and its Drafts folder,
// compose, encrypt, upload, store the new copy, then drop the old one. Each error text is returned
// before the store step, so the earlier copy and BozzaId are still as they were.
std::optional<std::string> VelPostaBozze::SalvaBozzaAsync(VelBozza& bozza, std::stop_token st) {
  auto account = vicini_.AccountDaId(bozza.AccountId);
  if (!account) {
    // An article's window has no sender to choose: its draft needs a mail account to be kept in.
    if (!WRifila(bozza.Newsgroups).empty())
      return WTranslate::T("BozzaArticoloSenzaAccount",
                           "La bozza di un articolo si salva nella cartella Bozze di un account di posta: aggiungine "
                           "uno nelle Impostazioni.");
    return WTranslate::T("ScegliAccount", "Scegli l'account.");
  }
  auto bozze = vicini_.CartellaSpecialeAccount(*account, "\\Drafts");
  if (!bozze)
    return WTranslate::T("NessunaCartellaBozze",
                         "L'account non ha una cartella Bozze (o non è ancora stata sincronizzata).");
  std::string byte = vicini_.CopiaDaSalvare(bozza);
  // Encryption replaces the bytes before both the upload and the local store, so the two receive
  // the same protected copy.
  if (bozza.Cifra) {
    VelChiaviPgp* pgp = chiaviPgp_.Negozio();
    VelCertificati* smime = certificati_.Negozio();
    // An own OpenPGP key wins over an own certificate; a null store counts as holding none.
    if (auto mia = pgp ? pgp->MiaPer(account->Indirizzo) : nullptr) {
      const WPgpChiavi a{mia};
      byte = WPgpMime::Proteggi(byte, nullptr, &a, nullptr);
    } else if (auto mio = smime ? smime->MioPer(account->Indirizzo) : std::nullopt) {
      const WCertificatiX509 a{mio->Certificato};
      byte = WSmime::Proteggi(byte, nullptr, nullptr, &a);
    } else {
      return WTranslate::T("BozzaCifrataSenzaChiave",
                           "Una bozza da cifrare si salva solo cifrata: serve una tua chiave OpenPGP o un tuo "
                           "certificato per questo account.");
    }
  }
  const WMailFlags flag = WMailFlags::Letto | WMailFlags::Bozza;
  // Zero stands for no server copy: TogliBozza later finds it in the record and queues no
  // deletion.
  uint32_t uid = 0;
  if (account->Remoto()) {
    // The server keeps the draft and the account's id map its uid; a failed upload keeps it local.
    if (auto segreto = segreti_.Leggi(account->ChiaveSegreto()))
      uid = vicini_.BozzaRemotaAsync(*account, *segreto, byte, st);
  } else if (account->Protocollo != VelProtocollo::Pop3) {
    // A folder whose state gives no server name, or an account without a stored secret, skips the
    // upload and the draft stays local.
    const auto info = WImapSync::InfoCartella(archivio_.PercorsoAssoluto(*bozze));
    auto segreto = segreti_.Leggi(account->ChiaveSegreto());
    if (info.Nome && !info.Nome->empty() && segreto) {
      try {
        uid = vicini_.AggiungiImap(*account, *segreto, *info.Nome, byte, flag, st);
      } catch (const WErrore& e) {
        // A stop asked for by the caller must end the save even when it arrives as one of the
        // tolerated error classes; swallowed here, it would pass for a draft saved locally.
        if (!vpb::ReteImap(e) || (e.Tipo() == WTipoErrore::Annullato && st.stop_requested())) throw;
        WLog::Log(account->Indirizzo + ": bozza salvata solo in locale (" + e.NomeTipo() + ")");
      }
    }
  }
  const WMailRecord nuovo = vicini_.SalvaInCartella(*account, *bozze, byte, uid, flag);
  // Must run before the new id is assigned: TogliBozza removes whatever BozzaId names, which here
  // is still the earlier copy. The new copy is already stored, so a failure before this point
  // loses no draft.
  TogliBozza(bozza);
  bozza.BozzaId = nuovo.Id;
  postaCambiata_.Solleva();
  return std::nullopt;
}

void VelPostaBozze::TogliBozza(VelBozza& bozza) {
  if (!bozza.BozzaId) return;
  auto record = archivio_.Tabella().Trova(*bozza.BozzaId);
  // With no record there is nothing to remove: BozzaId keeps its value and no event is raised.
  if (!record) return;
  archivio_.RimuoviMail(record->Id);
  if (record->Uid != 0) {
    WMailAzione a;
    a.Tipo = WMailTipoAzione::Elimina;
    a.Cartella = record->Cartella;
    a.Uid = record->Uid;
    a.Id = record->Id;
    archivio_.Azioni().Aggiungi(a);
  }
  bozza.BozzaId.reset();
  postaCambiata_.Solleva();
}

bool VelPostaBozze::EBozza(int32_t id) {
  auto record = archivio_.Tabella().Trova(id);
  if (!record) return false;
  if ((static_cast<uint32_t>(record->Flag) & static_cast<uint32_t>(WMailFlags::Bozza)) != 0) return true;
  // The root is what stands before the first slash: "conto/Bozze" gives "conto", and a path
  // without a slash is its own root.
  const std::string radice = record->Cartella.substr(0, record->Cartella.find('/'));
  std::optional<std::string> bozze;
  if (auto account = vicini_.AccountDiRadice(radice))
    bozze = vicini_.CartellaSpecialeAccount(*account, "\\Drafts");
  else
    bozze = vicini_.CartellaSpecialeDi(radice, "\\Drafts");
  return bozze && *bozze == record->Cartella;
}

VelBozza VelPostaBozze::ApriBozza(int32_t id) {
  auto record = archivio_.Tabella().Trova(id);
  if (!record) throw WNonTrovato("mail " + std::to_string(id));
  // A stored draft is protected only when it was meant to go out encrypted: the own keys open it.
  const IVelViciniBozze::Aperta aperta = vicini_.Apri(id);
  const WMailMessage& m = aperta.Messaggio;
  const bool cifrata = aperta.Decifrata;
  // The first account of the draft's From address; of two accounts with one address (a list from
  // before an address could have only one), the one whose name the From shows, so that the draft
  // goes on from the account it was written from.
  IVelViciniBozze::AccountPtr account;
  if (m.Da)
    for (const auto& a : vicini_.Account())
      if (WAscii::Uguali(a->Indirizzo, m.Da->Indirizzo)) {
        if (!account) account = a;
        if (a->Nome == m.Da->Nome) {
          account = a;
          break;
        }
      }
  // Reached when the message has no From or no account has its address; if the folder has no
  // account either, AccountId stays empty.
  if (!account) account = vicini_.AccountPer(record->Cartella);
  VelBozza b;
  b.AccountId = account ? account->Id : std::string();
  b.A = veltestiposta::Leggibili(m.A);
  b.Cc = veltestiposta::Leggibili(m.Cc);
  b.Ccn = veltestiposta::Leggibili(m.Ccn);
  b.Oggetto = m.Oggetto;
  // TestoPerIndice serves only when the message has no Testo. One closing newline is dropped, not
  // all of them: "Ciao\n\n" opens as "Ciao\n".
  std::string piano = veltestiposta::SoloLf(m.Testo ? *m.Testo : m.TestoPerIndice());
  if (piano.ends_with('\n')) piano.pop_back();
  b.Testo = std::move(piano);
  // Attachments are referred to by message id and position, with their name and size; the bytes
  // are not put in the draft.
  for (size_t i = 0; i < m.Allegati.size(); ++i)
    b.AllegatiDaMessaggio.push_back(VelAllegatoDaMessaggio{id, static_cast<int32_t>(i), m.Allegati[i].Nome,
                                                           static_cast<int64_t>(m.Allegati[i].Dati.size())});
  b.InRispostaA = m.InRispostaA;
  b.Riferimenti = m.Riferimenti;
  // Makes the next save replace this stored message instead of adding a second one.
  b.BozzaId = id;
  // A draft that was stored encrypted keeps its mark, so saving it again encrypts it again.
  b.Cifra = cifrata;
  return b;
}
