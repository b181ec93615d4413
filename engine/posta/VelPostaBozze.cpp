// Drafts: a draft is stored as a message in its account's Drafts folder (on the IMAP server when it
// can be, always locally), exactly one stored copy per draft; the copy goes when the draft is sent.
//
// A draft meant to go out encrypted is never stored in clear: its stored copy is encrypted to the
// user's own OpenPGP key (else own S/MIME certificate) and opened again with it.

#include <algorithm>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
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

bool ReteImap(const WErrore& e) {
  return dynamic_cast<const WImapException*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e) ||
         dynamic_cast<const WErroreCertificato*>(&e) || e.Tipo() == WTipoErrore::TempoScaduto ||
         e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::Rete;
}

}  // namespace velpostabozze_detail

namespace vpb = velpostabozze_detail;

std::optional<std::string> VelPosta::SalvaBozzaAsync(VelBozza& bozza, std::stop_token st) {
  auto account = AccountDaId(bozza.AccountId);
  if (!account) return "Scegli l'account.";
  auto bozze = CartellaSpecialeAccount(*account, "\\Drafts");
  if (!bozze)
    return WTranslate::T("NessunaCartellaBozze",
                         "L'account non ha una cartella Bozze (o non è ancora stata sincronizzata).");
  std::string byte = Componi(bozza, true).Byte;
  if (bozza.Cifra) {
    VelChiaviPgp* pgp = chiaviPgp_->Negozio();
    VelCertificati* smime = certificati_->Negozio();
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
  uint32_t uid = 0;
  if (account->Remoto()) {
    // The server keeps the draft and the account's id map its uid; a failed upload keeps it local.
    if (auto segreto = segreti_.Leggi(account->ChiaveSegreto()))
      uid = account->Protocollo == VelProtocollo::Jmap ? BozzaJmapAsync(*account, *segreto, byte, st)
                                                       : BozzaGraphAsync(*account, *segreto, byte, st);
  } else if (account->Protocollo != VelProtocollo::Pop3) {
    const auto info = WImapSync::InfoCartella(archivio_->PercorsoAssoluto(*bozze));
    auto segreto = segreti_.Leggi(account->ChiaveSegreto());
    if (info.Nome && !info.Nome->empty() && segreto) {
      try {
        uid = AggiungiImap(*account, *segreto, *info.Nome, byte, flag, st);
      } catch (const WErrore& e) {
        if (!vpb::ReteImap(e) || (e.Tipo() == WTipoErrore::Annullato && st.stop_requested())) throw;
        WLog::Log(account->Indirizzo + ": bozza salvata solo in locale (" + e.NomeTipo() + ")");
      }
    }
  }
  const WMailRecord nuovo = SalvaInCartella(*account, *bozze, byte, uid, flag);
  TogliBozza(bozza);
  bozza.BozzaId = nuovo.Id;
  PostaCambiata.Solleva();
  return std::nullopt;
}

void VelPosta::TogliBozza(VelBozza& bozza) {
  if (!bozza.BozzaId) return;
  auto record = archivio_->Tabella().Trova(*bozza.BozzaId);
  if (!record) return;
  archivio_->RimuoviMail(record->Id);
  if (record->Uid != 0) {
    WMailAzione a;
    a.Tipo = WMailTipoAzione::Elimina;
    a.Cartella = record->Cartella;
    a.Uid = record->Uid;
    a.Id = record->Id;
    archivio_->Azioni().Aggiungi(a);
  }
  bozza.BozzaId.reset();
  PostaCambiata.Solleva();
}

bool VelPosta::EBozza(int32_t id) {
  auto record = archivio_->Tabella().Trova(id);
  if (!record) return false;
  if ((static_cast<uint32_t>(record->Flag) & static_cast<uint32_t>(WMailFlags::Bozza)) != 0) return true;
  const std::string radice = record->Cartella.substr(0, record->Cartella.find('/'));
  std::optional<std::string> bozze;
  if (auto account = AccountDiRadice(radice))
    bozze = CartellaSpecialeAccount(*account, "\\Drafts");
  else
    bozze = CartellaSpecialeDi(radice, "\\Drafts");
  return bozze && *bozze == record->Cartella;
}

VelBozza VelPosta::ApriBozza(int32_t id) {
  auto record = archivio_->Tabella().Trova(id);
  if (!record) throw WNonTrovato("mail " + std::to_string(id));
  // A stored draft is protected only when it was meant to go out encrypted: the own keys open it.
  const Aperto aperto = Apri(id);
  const WMailMessage& m = aperto.Messaggio;
  const bool cifrata = aperto.Sicurezza && aperto.Sicurezza->Cifrato && aperto.Sicurezza->Decifrato;
  AccountPtr account;
  if (m.Da)
    for (const auto& a : Account())
      if (WAscii::Uguali(a->Indirizzo, m.Da->Indirizzo)) {
        account = a;
        break;
      }
  if (!account) account = AccountPer(record->Cartella);
  VelBozza b;
  b.AccountId = account ? account->Id : std::string();
  b.A = veltestiposta::Leggibili(m.A);
  b.Cc = veltestiposta::Leggibili(m.Cc);
  b.Ccn = veltestiposta::Leggibili(m.Ccn);
  b.Oggetto = m.Oggetto;
  std::string piano = veltestiposta::SoloLf(m.Testo ? *m.Testo : m.TestoPerIndice());
  if (piano.ends_with('\n')) piano.pop_back();
  b.Testo = std::move(piano);
  for (size_t i = 0; i < m.Allegati.size(); ++i)
    b.AllegatiDaMessaggio.push_back(VelAllegatoDaMessaggio{id, static_cast<int32_t>(i), m.Allegati[i].Nome,
                                                           static_cast<int64_t>(m.Allegati[i].Dati.size())});
  b.InRispostaA = m.InRispostaA;
  b.Riferimenti = m.Riferimenti;
  b.BozzaId = id;
  b.Cifra = cifrata;
  return b;
}
