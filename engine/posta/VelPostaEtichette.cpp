// Engine family: special folders and labels (the contract is in the header). This file: the
// labels: the definitions' rules and the operations that put labels on messages and take them off,
// with undo and offline actions; the Gmail label translation.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "engine/posta/VelPostaSpeciali.h"

#include "engine/posta/IVelViciniSpeciali.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelCasella.h"
#include "engine/posta/VelCodaAzioni.h"
#include "engine/posta/VelEtichettario.h"
#include "engine/posta/VelPercorsoPosta.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

namespace velpostaetichette_detail {

// Labels are compared without regard to case, so "Lavoro" and "lavoro" count as one label.
bool Contiene(const std::vector<std::string>& v, std::string_view x) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& e) { return VelUgualiIgnorandoMaiuscole(e, x); });
}

// The search goes on after the inserted text, so a label name that itself contains "{1}" is not
// replaced again. The text looked for must not be empty, as it would be found at every step.
std::string SostituisciTutti(std::string s, std::string_view da, std::string_view a) {
  for (size_t i = s.find(da); i != std::string::npos; i = s.find(da, i + a.size())) s.replace(i, da.size(), a);
  return s;
}

}  // namespace velpostaetichette_detail

// ---------------------------------------------------------------------------------------------
// Definitions

std::optional<std::string> VelEtichettario::NomePredefinito(std::string_view chiave) {
  // Lowered first, so "$Label1" finds the same name as "$label1". The names go through the
  // translation, so they follow the program's language while the keys stay fixed.
  const std::string k = WAscii::Minuscolo(chiave);
  if (k == "$label1") return WTranslate::T("EtichettaImportante", "Importante");
  if (k == "urgente") return WTranslate::T("EtichettaUrgente", "Urgente");
  if (k == "$label2") return WTranslate::T("EtichettaLavoro", "Lavoro");
  if (k == "$label3") return WTranslate::T("EtichettaPersonale", "Personale");
  if (k == "$label4") return WTranslate::T("EtichettaDaFare", "Da fare");
  if (k == "$label5") return WTranslate::T("EtichettaPiuTardi", "Più tardi");
  return std::nullopt;
}

// The user's own name wins, then the predefined one, then the bare key. A name that is set but
// empty counts as not set.
std::string VelEtichettario::Nome(const VelEtichetta& e) {
  if (e.Nome && !e.Nome->empty()) return *e.Nome;
  if (auto n = NomePredefinito(e.Chiave)) return *n;
  return e.Chiave;
}

// The first match wins, and the caller gets a copy that does not depend on the list.
std::optional<VelEtichetta> VelEtichettario::Trova(const std::vector<VelEtichetta>& etichette, std::string_view chiave) {
  for (const auto& e : etichette)
    if (VelUgualiIgnorandoMaiuscole(e.Chiave, chiave)) return e;
  return std::nullopt;
}

// The predefined name is tried as well as the shown one, so a renamed label is still recognised.
// If "$label2" was renamed "Ufficio", both "Ufficio" and the translated "Lavoro" give "$label2". A
// label with no definition comes back unchanged.
std::string VelEtichettario::DaGmail(const std::string& g, const std::vector<VelEtichetta>& etichette) {
  for (const auto& e : etichette) {
    if (VelUgualiIgnorandoMaiuscole(Nome(e), g) || VelUgualiIgnorandoMaiuscole(e.Chiave, g)) return e.Chiave;
    if (auto p = NomePredefinito(e.Chiave); p && VelUgualiIgnorandoMaiuscole(*p, g)) return e.Chiave;
  }
  return g;
}

// Turns a name into a key of lower-case ASCII letters, digits, "-", "." and "_". "Più tardi!" is
// split into base letters and accents, the accent is dropped, the space and "!" become "_", and
// the ends are trimmed: "piu_tardi". If that is taken, the next try is "piu_tardi_2".
std::string VelEtichettario::NuovaChiave(std::string_view nome, const std::vector<VelEtichetta>& etichette) {
  UErrorCode e = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(e);
  icu::UnicodeString testo = icu::UnicodeString::fromUTF8(std::string(WRifila(nome)));
  icu::UnicodeString scomposto = U_SUCCESS(e) ? nfd->normalize(testo, e) : testo;
  // If the decomposition fails the name is used as it is; an accented letter then becomes "_"
  // instead of its base letter.
  if (U_FAILURE(e)) scomposto = testo;
  std::string chiave;
  for (int32_t i = 0; i < scomposto.length();) {
    UChar32 c = scomposto.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    c = (c >= 'A' && c <= 'Z') ? c + 32 : u_tolower(c);
    const bool tieni = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    chiave.push_back(tieni ? static_cast<char>(c) : '_');
  }
  // Trimming can leave nothing: "!!!" becomes "___" and then an empty text, which is why a fixed
  // word stands in below.
  const size_t a = chiave.find_first_not_of('_');
  chiave = a == std::string::npos ? std::string() : chiave.substr(a, chiave.find_last_not_of('_') - a + 1);
  if (chiave.empty()) chiave = "etichetta";
  auto presa = [&](const std::string& k) { return Trova(etichette, k).has_value(); };
  if (!presa(chiave)) return chiave;
  // Ends because the list of definitions is finite, so some number is free.
  for (int n = 2;; ++n) {
    std::string k = chiave + "_" + std::to_string(n);
    if (!presa(k)) return k;
  }
}

bool VelEtichettario::ChiaveAccettabile(std::string_view chiave) {
  if (WRifila(chiave).empty()) return false;
  // The cast matters where char is signed: the bytes of an accented letter in UTF-8 would be
  // negative and be taken for control characters.
  return std::none_of(chiave.begin(), chiave.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ---------------------------------------------------------------------------------------------
// The definitions the program uses

void VelPostaSpeciali::ImpostaEtichette(std::vector<VelEtichetta> etichette) {
  // The lock covers only the exchange. Readers get a whole list, the old or the new one, never a
  // mix.
  std::lock_guard lk(etichetteM_);
  etichette_ = std::move(etichette);
}

std::vector<VelEtichetta> VelPostaSpeciali::Etichette() const {
  std::lock_guard lk(etichetteM_);
  // A copy made under the lock, so the caller can go through it while another thread sets new
  // definitions.
  return etichette_;
}

// ---------------------------------------------------------------------------------------------
// The operations on messages

void VelPostaSpeciali::Etichetta(const std::vector<int32_t>& ids, const std::string& chiave, bool metti,
                         const std::string& nomeMostrato) {
  if (!VelEtichettario::ChiaveAccettabile(chiave)) {
    // A keyword with control characters could not go to the server and would break log lines.
    WLog::Log("etichetta non valida ignorata: \"" + WMailAzione::Escape(chiave) + "\"");
    return;
  }
  std::string testo = metti ? WTranslate::T("AnnullaEtichettaMessa",
                                            "Etichetta «{1}» messa a una mail|Etichetta «{1}» messa a {0} mail")
                            : WTranslate::T("AnnullaEtichettaTolta",
                                            "Etichetta «{1}» tolta da una mail|Etichetta «{1}» tolta da {0} mail");
  // Only the label's name is filled in. The count "{0}" and the choice between the two forms
  // around "|" are left in the text handed on.
  testo = velpostaetichette_detail::SostituisciTutti(std::move(testo), "{1}", nomeMostrato);
  if (metti)
    CambiaEtichette(
        ids, [&](const std::vector<std::string>& v) { return VelConEtichetta(v, chiave); }, testo);
  else
    CambiaEtichette(
        ids,
        [&](const std::vector<std::string>& v) {
          // Drops every spelling of the key that differs only in case, and keeps the other labels
          // in their order.
          std::vector<std::string> n;
          for (const auto& e : v)
            if (!VelUgualiIgnorandoMaiuscole(e, chiave)) n.push_back(e);
          return n;
        },
        testo);
}

// Puts the label on unless all the messages already have it. With two of three labelled, all three
// end up with it; a second call then takes it off all three. A message no longer in the table
// counts as not having it.
void VelPostaSpeciali::InvertiEtichetta(const std::vector<int32_t>& ids, const std::string& chiave,
                                const std::string& nomeMostrato) {
  bool tutte = !ids.empty();
  for (int32_t id : ids) {
    auto r = n_.Archivio.Tabella().Trova(id);
    if (!r || !velpostaetichette_detail::Contiene(r->Etichette, chiave)) {
      tutte = false;
      break;
    }
  }
  Etichetta(ids, chiave, !tutte, nomeMostrato);
}

void VelPostaSpeciali::TogliEtichette(const std::vector<int32_t>& ids) {
  // The labels each message has now go; one another writer puts on while they go stays.
  std::map<int32_t, std::vector<std::string>> viste;
  for (int32_t id : ids)
    if (auto r = n_.Archivio.Tabella().Trova(id)) viste.emplace(id, r->Etichette);
  CambiaEtichetteUnaAUna(
      ids,
      [&](int32_t id, const std::vector<std::string>& v) {
        // v holds the labels at the moment of writing, vista those seen at the start. Seen "a, b"
        // and now "a, b, c" leaves "c". A message that was not seen at the start keeps all its
        // labels.
        const auto vista = viste.find(id);
        std::vector<std::string> n;
        for (const auto& e : v)
          if (vista == viste.end() || !velpostaetichette_detail::Contiene(vista->second, e)) n.push_back(e);
        return n;
      },
      WTranslate::T("AnnullaEtichetteTolte", "Etichette tolte da una mail|Etichette tolte da {0} mail"));
}

// For changes that are the same for each message: the id is dropped and the work is done by
// CambiaEtichetteUnaAUna.
void VelPostaSpeciali::CambiaEtichette(const std::vector<int32_t>& ids,
                               const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma,
                               const std::string& testoAnnulla) {
  CambiaEtichetteUnaAUna(
      ids, [&](int32_t, const std::vector<std::string>& v) { return trasforma(v); }, testoAnnulla);
}

void VelPostaSpeciali::CambiaEtichetteUnaAUna(
    const std::vector<int32_t>& ids,
    const std::function<std::vector<std::string>(int32_t, const std::vector<std::string>&)>& trasforma,
    const std::string& testoAnnulla) {
  // Taken before the first change, since the undo entry recorded at the end needs the state before
  // it.
  auto foto = vicini_.Fotografa(ids);
  bool cambiato = false;
  {
    // The messages are marked as being changed until their actions are in the log: a pass
    // meanwhile leaves their labels alone.
    VelCodaAzioni coda(n_.Archivio.Azioni(), ids);
    for (int32_t id : ids) {
      // Written only over the record as read: a label another writer puts on or takes off
      // meanwhile (a rule, a pass, another window) stays.
      const auto fatto =
          VelCambiaEtichette(n_.Archivio, id, [&](const std::vector<std::string>& v) { return trasforma(id, v); });
      // Nothing was changed for this message, so it gets no action and does not count towards the
      // undo entry.
      if (!fatto) continue;
      // The actions are worked out from the record and labels that the write really replaced, not
      // from an earlier reading, so they match what was done.
      vicini_.AzioniEtichette(fatto->Prima, fatto->Prima.Etichette, fatto->Nuove, coda);
      coda.FineMessaggio();
      cambiato = true;
    }
    // The actions are handed over before the block ends the queue's life, and so before the undo
    // entry and the event.
    coda.Scarica();
  }
  // Without a change there is no undo entry and no event, so nothing useless is offered for
  // undoing.
  if (!cambiato) return;
  vicini_.Ricorda(testoAnnulla, foto, false);
  n_.PostaCambiata.Solleva();
}

void VelPostaSpeciali::AccodaEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                               const std::vector<std::string>& nuove) {
  // For a label change made elsewhere: it only queues the actions between the two lists and leaves
  // the record alone.
  VelCodaAzioni coda(n_.Archivio.Azioni());
  vicini_.AzioniEtichette(record, vecchie, nuove, coda);
  coda.Scarica();
}

// Takes a label off wherever it is found and returns how many messages really changed, which can
// be fewer than those found. Unlike the operations above it records no undo entry.
int32_t VelPostaSpeciali::TogliEtichettaOvunque(const std::string& chiave) {
  int32_t n = 0;
  const auto ids = n_.Archivio.Tabella().IdDove(
      [&](const WMailRecord& r) { return velpostaetichette_detail::Contiene(r.Etichette, chiave); });
  // Built with all the ids found, before the first write, so the messages are marked for the whole
  // run.
  VelCodaAzioni coda(n_.Archivio.Azioni(), ids);
  const auto senza = [&](const std::vector<std::string>& v) {
    std::vector<std::string> nuove;
    for (const auto& e : v)
      if (!VelUgualiIgnorandoMaiuscole(e, chiave)) nuove.push_back(e);
    return nuove;
  };
  for (int32_t id : ids) {
    const auto fatto = VelCambiaEtichette(n_.Archivio, id, senza);
    if (!fatto) continue;
    vicini_.AzioniEtichette(fatto->Prima, fatto->Prima.Etichette, fatto->Nuove, coda);
    coda.FineMessaggio();
    ++n;
  }
  coda.Scarica();
  // One event for the whole run, not one per message.
  if (n > 0) n_.PostaCambiata.Solleva();
  return n;
}

// Collects each undefined label once, in the first spelling met, since the second test also
// ignores case. The sort ignores ASCII case, so "Zeta" does not come before "alfa".
std::vector<std::string> VelPostaSpeciali::EtichetteSenzaDefinizione(const std::vector<VelEtichetta>& etichette) {
  std::vector<std::string> out;
  for (const auto& r : n_.Archivio.Tabella().Tutti())
    for (const auto& e : r.Etichette)
      if (!VelEtichettario::Trova(etichette, e) && !velpostaetichette_detail::Contiene(out, e)) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return WAscii::Minuscolo(a) < WAscii::Minuscolo(b);
  });
  return out;
}

void VelPostaSpeciali::EtichetteGmail(WImapSync& sync) {
  // The definitions are asked for at each translation, so a change made during a pass is seen by
  // the next label. The callbacks hold this object, which must live as long as sync may call them.
  sync.EtichettaDaGmail = [this](const std::string& g) { return VelEtichettario::DaGmail(g, Etichette()); };
  sync.EtichettaPerGmail = [this](const std::string& k) {
    auto d = VelEtichettario::Trova(Etichette(), k);
    // A label is sent under its shown name; one without a definition goes out under its key.
    return d ? VelEtichettario::Nome(*d) : k;
  };
}

void VelPostaSpeciali::PortaEtichetteSuGmail(VelAccount& account, WImapClient& client) {
  // Runs once per account: the flag set at the end makes later calls return here.
  if (!client.Gmail() || account.EtichetteSuGmail) return;
  const std::string radice = WFolderName::ToFs(account.Indirizzo);
  {
    VelCodaAzioni coda(n_.Archivio.Azioni());
    for (const auto& r : n_.Archivio.Tabella().Tutti()) {
      // Leaves out messages without a server number, those without labels and those outside this
      // account's folders.
      if (r.Uid == 0 || r.Etichette.empty() || !VelDentro(r.Cartella, radice)) continue;
      // The old list is given as empty, so every label the message has counts as just put on.
      vicini_.AzioniEtichette(r, {}, r.Etichette, coda);
      coda.FineMessaggio();
    }
    coda.Scarica();
  }
  vicini_.CambiaAccount([&](std::vector<std::shared_ptr<const VelAccount>>& nuova) {
    for (auto& a : nuova)
      if (a->Id == account.Id) {
        // The shared accounts are const, so the entry is replaced by a changed copy. Whoever still
        // holds the old pointer goes on seeing the old values. This comes after the actions were
        // handed over: if queueing throws, the flag stays off and the next call tries again.
        VelAccount c = *a;
        c.EtichetteSuGmail = true;
        a = std::make_shared<const VelAccount>(std::move(c));
      }
    return true;
  });
  // The caller's own object is not part of the list just changed, so it needs the flag too.
  account.EtichetteSuGmail = true;
}
