/*
 * Builds OpenPGP key objects from binary or armoured data, picks the material to encrypt or sign
 * with, and exports or creates keys. Leggi feeds packets to LeggiBinario, which hands each
 * signature to ApplicaFirma together with the user id or subkey it follows; identities, subkeys,
 * usages and expiries enter the key only through signatures that verify. Rilega then sorts a
 * subkey into the bound or the revoked list by comparing dates. The usage, date and expiry maps
 * are keyed by the address of the material, so one subkey must remain one object for as long as
 * the key lives. Crea writes packets and reads them back through Leggi, so a new key takes the
 * same route as an imported one.
 */
#include "security/pgp/WPgpChiave.h"

#include <algorithm>
#include <chrono>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "security/pgp/WPgpCifra.h"
#include "security/pgp/WPgpFirma.h"

namespace {

int64_t AdessoChiave() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A self-signature counts when it verifies and, for SHA-1, was made before the cut-off.
bool ValidaSelf(const WPgpFirma& f, const WPgpChiaveMateriale& firmatario, const WPgpFirma::DatiDaHashare& d) {
  // A SHA-1 signature without a date is refused, since nothing shows that it predates the limit;
  // one dated exactly at the limit is refused too.
  if (f.Hash == 2 && (!f.Creata || static_cast<int64_t>(*f.Creata) >= WPgpChiave::kLimiteSha1)) return false;
  return f.Verifica(firmatario, d);
}

}  // namespace

std::vector<std::shared_ptr<WPgpChiave>> WPgpChiave::Leggi(std::span<const uint8_t> dati) {
  std::vector<std::shared_ptr<WPgpChiave>> out;
  // The first octet decides the form: a binary packet header has its high bit set, so it can't be
  // a dash.
  if (!dati.empty() && dati[0] == '-') {
    const std::string_view testo(reinterpret_cast<const char*>(dati.data()), dati.size());
    size_t pos = 0;
    for (;;) {
      const size_t b = testo.find("-----BEGIN PGP ", pos);
      if (b == std::string_view::npos) break;
      const WPgpBlocco blocco = WPgpArmatura::Decodifica(testo.substr(b));
      // The decoded block is read as binary data only: armour inside armour is not unwrapped.
      if (!blocco.Dati.empty() && blocco.Dati[0] == '-') throw WPgpException("pacchetto OpenPGP non valido");
      LeggiBinario(blocco.Dati, out);
      const size_t f = testo.find("-----END PGP ", b);
      if (f == std::string_view::npos) break;
      // The next search starts inside this END line, so several armoured blocks in one text all
      // add their keys to the same list.
      pos = f + 5;
    }
    return out;
  }
  LeggiBinario(dati, out);
  return out;
}

// Walks the packets with three pieces of context: the current key, the last user id and the last
// subkey. A signature applies to whatever came just before it, so a subkey clears the user id, a
// user id clears the subkey, and a primary key clears both.
void WPgpChiave::LeggiBinario(std::span<const uint8_t> dati, std::vector<std::shared_ptr<WPgpChiave>>& out) {
  const auto pacchetti = WPgpFlusso::Leggi(dati);
  std::shared_ptr<WPgpChiave> corrente;
  std::optional<WPgpByte> id;
  Materiale sotto;
  for (const auto& p : pacchetti) {
    switch (p.Tag) {
      case WPgpTag::ChiaveSegreta:
      case WPgpTag::ChiavePubblica:
        // Cleared before parsing: if the primary can't be read, the packets after it are skipped
        // up to the next primary instead of being attached to the previous key.
        corrente.reset();
        id.reset();
        sotto.reset();
        try {
          auto k = std::make_shared<WPgpChiave>();
          k->Primaria = WPgpChiaveMateriale::Leggi(p.Corpo, p.Tag == WPgpTag::ChiaveSegreta);
          corrente = k;
          out.push_back(k);
        } catch (const WPgpException&) {
        }
        break;
      case WPgpTag::SottochiaveSegreta:
      case WPgpTag::SottochiavePubblica:
        id.reset();
        sotto.reset();
        if (corrente) {
          try {
            sotto = WPgpChiaveMateriale::Leggi(p.Corpo, p.Tag == WPgpTag::SottochiaveSegreta);
            // The same subkey met again is the one already bound.
            for (const auto& s : corrente->Sottochiavi)
              if (s->Impronta == sotto->Impronta && s->HaSegreto == sotto->HaSegreto) sotto = s;
            // The revoked list is searched as well, because a revoked subkey has left Sottochiavi.
            // Reusing its object lets a later binding be weighed against the revocation date
            // stored under the same address. A public and a secret copy of one subkey stay
            // separate objects.
            for (const auto& s : corrente->revocate_)
              if (s->Impronta == sotto->Impronta && s->HaSegreto == sotto->HaSegreto) sotto = s;
          } catch (const WPgpException&) {
            sotto.reset();
          }
        }
        break;
      case WPgpTag::IdUtente:
        id = p.Corpo;
        sotto.reset();
        break;
      case WPgpTag::Firma:
        if (corrente) corrente->ApplicaFirma(p, id, sotto);
        break;
      default:
        break;
    }
    // Packets are kept as read, even when their signature did not count, because the exports are
    // written from this list and not from the evaluated state.
    if (corrente && p.Tag != WPgpTag::Marcatore && p.Tag != WPgpTag::Fiducia) corrente->Pacchetti.push_back(p);
  }
}

// Applies one signature to the key according to its type. One that can't be read, or that doesn't
// verify over the data its type calls for, changes nothing.
void WPgpChiave::ApplicaFirma(const WPgpPacchetto& p, const std::optional<WPgpByte>& id, const Materiale& sotto) {
  WPgpFirma f;
  try {
    f = WPgpFirma::Leggi(p.Corpo);
  } catch (const WPgpException&) {
    return;
  } catch (const WFuoriIntervallo&) {
    return;
  } catch (const WArgomentoNonValido&) {
    return;
  }
  // Drops signatures that name another issuer, such as other people's certifications. Those that
  // name no issuer go on and are settled by verification with the primary.
  if (f.IdEmittente && *f.IdEmittente != Primaria->Id()) return;
  const WPgpChiaveMateriale& pr = *Primaria;
  if (f.Tipo >= 0x10 && f.Tipo <= 0x13) {
    if (!id || !ValidaSelf(f, pr, WPgpFirma::DatiIdentita(pr, *id))) return;
    std::string uid(id->begin(), id->end());
    if (std::find(Identita.begin(), Identita.end(), uid) == Identita.end()) {
      // An identity flagged as primary goes to the front when it is first accepted, which also
      // puts its address first in Email. One already listed is not moved.
      if (f.IdentitaPrimaria)
        Identita.insert(Identita.begin(), uid);
      else
        Identita.push_back(uid);
    }
    if (f.Usi) Usi[&pr] = *f.Usi;
    const uint32_t creata = f.Creata.value_or(0);
    // The newest certification decides the expiry, and on equal dates the one read last. If the
    // newest has no expiry, one set by an older certification is removed.
    if (!creataScadenza_ || creata >= *creataScadenza_) {
      creataScadenza_ = creata;
      // The packet holds seconds from the key's creation, not a date: created at 1000 with 3600
      // gives 4600. The sum is made in 64 bits because two 32-bit values can exceed 32 bits.
      if (f.ScadenzaChiave && *f.ScadenzaChiave != 0)
        Scadenza = int64_t{pr.Creata} + *f.ScadenzaChiave;
      else
        Scadenza.reset();
    }
  } else if (f.Tipo == 0x18) {
    if (!sotto || !ValidaSelf(f, pr, WPgpFirma::DatiSottochiave(pr, *sotto))) return;
    {
      // Keeps the newest binding date whatever the packet order. An undated binding is stored as
      // 0, and the entry alone is enough for Rilega to see the subkey as bound.
      auto& l = legami_[sotto.get()];
      l = std::max(l, f.Creata.value_or(0));
    }
    Rilega(sotto);
    // A binding that states no usage makes an encryption subkey, never a signing one.
    uint8_t usi = f.Usi ? *f.Usi : uint8_t{0x0C};
    if (usi & 0x02) {
      // A signing subkey must show that it agrees to the binding: a valid back-signature made by
      // the subkey itself. Otherwise anyone could claim another person's signing subkey.
      bool retro = false;
      for (const auto& corpo : f.Incorporate) {
        try {
          const WPgpFirma b = WPgpFirma::Leggi(corpo);
          // The back-signature covers the same data as the binding but is checked with the subkey
          // as signer, and the SHA-1 limit applies to it as well.
          if (b.Tipo == 0x19 && ValidaSelf(b, *sotto, WPgpFirma::DatiSottochiave(pr, *sotto))) {
            retro = true;
            break;
          }
        } catch (const WPgpException&) {
        } catch (const WFuoriIntervallo&) {
        }
      }
      // Only the signing bit is lost: 0x0E becomes 0x0C, and the subkey stays bound and can still
      // encrypt.
      if (!retro) usi = static_cast<uint8_t>(usi & ~0x02);
    }
    const uint32_t creata = f.Creata.value_or(0);
    auto decisa = creataScadenzeSottochiavi_.find(sotto.get());
    // An older binding has already counted in Rilega but must not override the usage and expiry of
    // a newer one. With bindings of 200 and then 100, those of 200 stay.
    if (decisa != creataScadenzeSottochiavi_.end() && creata < decisa->second) return;
    creataScadenzeSottochiavi_[sotto.get()] = creata;
    Usi[sotto.get()] = usi;
    if (f.ScadenzaChiave && *f.ScadenzaChiave != 0)
      ScadenzeSottochiavi[sotto.get()] = int64_t{sotto->Creata} + *f.ScadenzaChiave;
    else
      ScadenzeSottochiavi[sotto.get()] = std::nullopt;
  } else if (f.Tipo == 0x20) {
    // Revoking the whole key is final here: no date is compared and no later signature clears the
    // flag, unlike the revocation of a subkey.
    if (ValidaSelf(f, pr, WPgpFirma::DatiChiave(pr))) Revocata = true;
  } else if (f.Tipo == 0x28) {
    if (!sotto || !ValidaSelf(f, pr, WPgpFirma::DatiSottochiave(pr, *sotto))) return;
    // Keeps the latest revocation date, so that an older revocation read afterwards can't weaken a
    // newer one.
    auto [r, nuova] = revoche_.try_emplace(sotto.get(), f.Creata.value_or(0));
    if (!nuova) r->second = std::max(r->second, f.Creata.value_or(0));
    Rilega(sotto);
  } else if (f.Tipo == 0x1F) {
    if (ValidaSelf(f, pr, WPgpFirma::DatiChiave(pr)) && f.Usi) Usi[&pr] = *f.Usi;
  }
}

void WPgpChiave::Rilega(const Materiale& sotto) {
  // Decided by the signatures' dates, not by where they sit: gpg writes a subkey's revocation
  // before its bindings. A revocation stands unless a binding made after it binds the subkey again.
  const auto l = legami_.find(sotto.get());
  const auto r = revoche_.find(sotto.get());
  // On equal dates the revocation wins. A binding of 100 with a revocation of 200 leaves the
  // subkey revoked; a further binding of 300 makes the test 200 >= 300 fail, and the subkey is
  // bound again. A revocation with no binding at all also counts.
  const bool revocata = r != revoche_.end() && (l == legami_.end() || r->second >= l->second);
  const bool legata = l != legami_.end() && !revocata;
  const bool dentro = std::find(Sottochiavi.begin(), Sottochiavi.end(), sotto) != Sottochiavi.end();
  if (legata && !dentro) Sottochiavi.push_back(sotto);
  if (!legata && dentro) Sottochiavi.erase(std::remove(Sottochiavi.begin(), Sottochiavi.end(), sotto), Sottochiavi.end());
  // Removed before being added again, so that repeated signatures don't list the subkey twice.
  revocate_.erase(std::remove(revocate_.begin(), revocate_.end(), sotto), revocate_.end());
  if (revocata) revocate_.push_back(sotto);
}

// An empty result means that no usage was stated, which differs from a stated 0: PerCifrare and
// PerFirmare accept a primary without stated usage but not a subkey. The lookup is by address, so
// a freshly parsed copy of the same material finds nothing.
std::optional<uint8_t> WPgpChiave::UsiDi(const WPgpChiaveMateriale& m) const {
  const auto it = Usi.find(&m);
  if (it == Usi.end()) return std::nullopt;
  return it->second;
}

// Revocation and expiry of the key cover its subkeys too. An expiry of 4600 still allows 4599 and
// refuses 4600. A subkey's own revocation isn't tested here, as Rilega has already taken it out of
// Sottochiavi.
bool WPgpChiave::Valida(const WPgpChiaveMateriale& m, int64_t t) const {
  if (Revocata) return false;
  if (Scadenza && t >= *Scadenza) return false;
  const auto it = ScadenzeSottochiavi.find(&m);
  if (it != ScadenzeSottochiavi.end() && it->second) return t < *it->second;
  return true;
}

// Prefers the most recently created usable subkey and falls back to the primary; returns null when
// neither will do. Among subkeys created at the same second, the first in the list is kept.
WPgpChiave::Materiale WPgpChiave::PerCifrare(std::optional<int64_t> tempo) const {
  const int64_t t = tempo.value_or(AdessoChiave());
  Materiale scelta;
  for (const auto& s : Sottochiavi) {
    const auto u = UsiDi(*s);
    // Either of the two bits in 0x0C is enough to qualify for encryption.
    if (!u || (*u & 0x0C) == 0 || !s->PuoCifrare() || !Valida(*s, t)) continue;
    if (!scelta || s->Creata > scelta->Creata) scelta = s;
  }
  if (scelta) return scelta;
  const auto u = UsiDi(*Primaria);
  if (Primaria->PuoCifrare() && (!u || (*u & 0x0C) != 0) && Valida(*Primaria, t)) return Primaria;
  return nullptr;
}

// Unlike PerCifrare, this tries the primary first and the subkeys after it. It asks that the
// secret part be present, not that it be unlocked; null means nothing can sign.
WPgpChiave::Materiale WPgpChiave::PerFirmare(std::optional<int64_t> tempo) const {
  const int64_t t = tempo.value_or(AdessoChiave());
  const auto u = UsiDi(*Primaria);
  if (Primaria->HaSegreto && Primaria->PuoFirmare() && (!u || (*u & 0x02) != 0) && Valida(*Primaria, t))
    return Primaria;
  Materiale scelta;
  for (const auto& s : Sottochiavi) {
    const auto us = UsiDi(*s);
    if (!s->HaSegreto || !s->PuoFirmare() || !us || (*us & 0x02) == 0 || !Valida(*s, t)) continue;
    if (!scelta || s->Creata > scelta->Creata) scelta = s;
  }
  return scelta;
}

// Finds the primary and bound subkeys only; a revoked subkey is reached through
// SottochiaveRevocata. An id of 0 gets no special treatment, so callers must sort it out first.
WPgpChiave::Materiale WPgpChiave::ConId(uint64_t id) const {
  if (Primaria->Id() == id) return Primaria;
  for (const auto& s : Sottochiavi)
    if (s->Id() == id) return s;
  return nullptr;
}

WPgpChiave::Materiale WPgpChiave::ConImpronta(std::span<const uint8_t> fp) const {
  // Giving both ends makes the lengths count, so a shortened or empty fingerprint doesn't match as
  // a prefix.
  const auto uguale = [&fp](const WPgpByte& a) { return std::equal(a.begin(), a.end(), fp.begin(), fp.end()); };
  if (uguale(Primaria->Impronta)) return Primaria;
  for (const auto& s : Sottochiavi)
    if (uguale(s->Impronta)) return s;
  return nullptr;
}

// When a fingerprint is given it alone decides and the id is ignored. An id of 0 stands for an
// unknown issuer and matches nothing.
WPgpChiave::Materiale WPgpChiave::SottochiaveRevocata(std::optional<std::span<const uint8_t>> fp, uint64_t id) const {
  for (const auto& s : revocate_) {
    if (fp ? std::equal(s->Impronta.begin(), s->Impronta.end(), fp->begin(), fp->end()) : (id != 0 && s->Id() == id))
      return s;
  }
  return nullptr;
}

// Goes on after a failure, so every part that the passphrase fits is unlocked even when the result
// is false. A key without secret parts gives true.
bool WPgpChiave::Sblocca(std::string_view passphrase) {
  bool tutte = true;
  for (const auto& m : Segrete())
    if (!m->Sblocca(passphrase)) tutte = false;
  return tutte;
}

std::vector<WPgpChiave::Materiale> WPgpChiave::Segrete() const {
  std::vector<Materiale> r;
  if (Primaria->HaSegreto) r.push_back(Primaria);
  for (const auto& s : Sottochiavi)
    if (s->HaSegreto) r.push_back(s);
  return r;
}

bool WPgpChiave::Segreta() const { return !Segrete().empty(); }

// Takes the text between the last angle brackets, so "X <AB>" gives "ab". Without a usable pair
// the whole id is taken if it contains an at sign, otherwise the result is empty.
std::string WPgpChiave::EmailDi(std::string_view id) {
  const size_t lt = id.rfind('<');
  const size_t gt = id.rfind('>');
  std::string_view a;
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt)
    a = id.substr(lt + 1, gt - lt - 1);
  else if (id.find('@') != std::string_view::npos)
    a = id;
  return WAscii::Minuscolo(WRifila(a));
}

std::vector<std::string> WPgpChiave::Email() const {
  std::vector<std::string> r;
  for (const auto& id : Identita) {
    std::string e = EmailDi(id);
    if (!e.empty() && std::find(r.begin(), r.end(), e) == r.end()) r.push_back(std::move(e));
  }
  return r;
}

std::string WPgpChiave::ImprontaEsadecimale() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : Primaria->Impronta) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string WPgpChiave::EsportaPubblica() const {
  WPgpByte out;
  for (const auto& p : Pacchetti) {
    if (p.Tag == WPgpTag::ChiaveSegreta || p.Tag == WPgpTag::SottochiaveSegreta) {
      // Secret packets are parsed again and only their public body is written, under the matching
      // public tag, so the key need not be unlocked.
      const auto m = WPgpChiaveMateriale::Leggi(p.Corpo, true);
      WPgpFlusso::ScriviIn(out, p.Tag == WPgpTag::ChiaveSegreta ? WPgpTag::ChiavePubblica : WPgpTag::SottochiavePubblica,
                           m->CorpoPubblico);
    } else {
      WPgpFlusso::ScriviIn(out, p.Tag, p.Corpo);
    }
  }
  return WPgpArmatura::Codifica("PUBLIC KEY BLOCK", out);
}

std::string WPgpChiave::EsportaSegreta() const {
  WPgpByte out;
  // The bodies go out just as they were read, so the secret parts keep the protection they came
  // with, whether or not the key has been unlocked since.
  for (const auto& p : Pacchetti) WPgpFlusso::ScriviIn(out, p.Tag, p.Corpo);
  return WPgpArmatura::Codifica("PRIVATE KEY BLOCK", out);
}

std::string WPgpChiave::EsportaSegretaCon(std::string_view passphrase) const {
  // Checked before anything is written: each secret part has to be protected afresh, which needs
  // its values in the clear.
  for (const auto& m : Segrete())
    if (!m->Sbloccata()) throw WPgpException("chiave bloccata: serve la passphrase attuale");
  WPgpByte out;
  for (const auto& p : Pacchetti) {
    if (p.Tag == WPgpTag::ChiaveSegreta || p.Tag == WPgpTag::SottochiaveSegreta) {
      const auto letta = WPgpChiaveMateriale::Leggi(p.Corpo, true);
      Materiale m;
      for (const auto& s : Segrete())
        if (s->CorpoPubblico == letta->CorpoPubblico) m = s;
      if (!m) {
        // A packet without secret material is left out, while one whose secret has no counterpart
        // in Segrete stops the export rather than being lost silently.
        if (!letta->HaSegreto) continue;
        throw WPgpException("chiave bloccata: serve la passphrase attuale");
      }
      WPgpByte corpo = m->CorpoSegreto(passphrase);
      WPgpFlusso::ScriviIn(out, p.Tag, corpo);
      WPgpCifra::Azzera(corpo);
    } else {
      WPgpFlusso::ScriviIn(out, p.Tag, p.Corpo);
    }
  }
  return WPgpArmatura::Codifica("PRIVATE KEY BLOCK", out);
}

// Makes an EdDSA primary and an ECDH subkey with the same creation time, signs the identity and
// the binding, then reads the result back. The validity is in seconds from creation; without it no
// expiry is written.
std::shared_ptr<WPgpChiave> WPgpChiave::Crea(std::string_view nome, std::string_view indirizzo,
                                             std::string_view passphrase, std::optional<int64_t> tempo,
                                             std::optional<int64_t> validita) {
  const uint32_t t = static_cast<uint32_t>(tempo.value_or(AdessoChiave()));
  const auto primaria = WPgpChiaveMateriale::Nuova(WPgpAlgoritmo::EdDsa, t);
  const auto sotto = WPgpChiaveMateriale::Nuova(WPgpAlgoritmo::Ecdh, t);
  const std::string_view n = WRifila(nome);
  const std::string_view a = WRifila(indirizzo);
  std::string uid;
  uid.reserve(n.size() + a.size() + 3);
  if (!n.empty()) uid.append(n).append(" ");
  uid.append("<").append(a).append(">");
  const WPgpByte uidb = PgpByte(uid);
  WPgpByte scadenza;
  if (validita) WPgpFlusso::ScriviU32(scadenza, static_cast<uint32_t>(*validita));
  // The usage 0x03 has the 0x02 bit that PerFirmare looks for and no bit of 0x0C, so PerCifrare
  // leaves the primary alone and picks the subkey.
  std::vector<std::pair<uint8_t, WPgpByte>> sp = {
      {27, {0x03}}, {11, {9, 7}}, {21, {10, 8}}, {22, {2, 1, 0}}, {30, {0x01}}, {25, {0x01}}};
  if (validita) sp.emplace_back(9, scadenza);
  const WPgpByte cert = WPgpFirma::Crea(0x13, *primaria, WPgpFirma::DatiIdentita(*primaria, uidb), t, sp);
  // With 0x0C the signing bit is absent, so ApplicaFirma asks for no back-signature and none is
  // made.
  std::vector<std::pair<uint8_t, WPgpByte>> spb = {{27, {0x0C}}};
  if (validita) spb.emplace_back(9, scadenza);
  const WPgpByte leg = WPgpFirma::Crea(0x18, *primaria, WPgpFirma::DatiSottochiave(*primaria, *sotto), t, spb);
  WPgpByte out;
  WPgpByte c1 = primaria->CorpoSegreto(passphrase);
  WPgpFlusso::ScriviIn(out, WPgpTag::ChiaveSegreta, c1);
  WPgpFlusso::ScriviIn(out, WPgpTag::IdUtente, uidb);
  WPgpFlusso::ScriviIn(out, WPgpTag::Firma, cert);
  WPgpByte c2 = sotto->CorpoSegreto(passphrase);
  WPgpFlusso::ScriviIn(out, WPgpTag::SottochiaveSegreta, c2);
  WPgpFlusso::ScriviIn(out, WPgpTag::Firma, leg);
  WPgpCifra::Azzera(c1);
  WPgpCifra::Azzera(c2);
  auto chiavi = Leggi(out);
  WPgpCifra::Azzera(out);
  // LeggiBinario skips a primary it can't parse without reporting it, so the count is what reveals
  // a failed round trip.
  if (chiavi.size() != 1) throw WPgpException("chiave OpenPGP non creata");
  auto k = chiavi.front();
  // Unlock from the material just made rather than running the S2K again.
  for (const auto& m : k->Segrete()) {
    if (m->CorpoPubblico == primaria->CorpoPubblico) m->Valori = primaria->Valori;
    if (m->CorpoPubblico == sotto->CorpoPubblico) m->Valori = sotto->Valori;
  }
  return k;
}
