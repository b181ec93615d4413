/*
 * Stores the key ring as files plus secret-store entries and answers look-ups from two cached
 * snapshots. Mie loads the own keys and unlocks them; Note starts from that list and adds the
 * ".asc" files. A writer changes the files under `scrittura_`, releases it, and only then calls
 * Cambiato, which drops both snapshots and raises the event, so the next look-up reads the new
 * state. DaAutocrypt either stores a received key or sets it aside in a file Note does not read,
 * until AccettaCambiata or RifiutaCambiata settles it. The two mutexes are never held together
 * here; keep it so, or threads could deadlock.
 */
#include "security/stores/VelChiaviPgp.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/stores/VelLetturaFile.h"

namespace fs = std::filesystem;

namespace {

// Only a view over the caller's bytes: the string behind it must live until the parse has
// returned.
std::span<const uint8_t> ChiaviByte(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The comparison is exact, so callers pass the address already in lower case.
bool ChiaviHaIndirizzo(const WPgpChiave& k, std::string_view indirizzo) {
  const auto e = k.Email();
  return std::find(e.begin(), e.end(), indirizzo) != e.end();
}

// Unix seconds, used to choose the newest of several keys. A key without a primary packet counts
// as 0, so it loses to any key with a real date.
int64_t ChiaviCreazione(const WPgpChiave& k) { return k.Primaria ? static_cast<int64_t>(k.Primaria->Creata) : 0; }

// Each line of a small state file, without its line feed; a file that cannot be read has none.
void ChiaviPerRiga(const fs::path& p, const std::function<void(std::string_view)>& riga) {
  std::string testo;
  try {
    testo = VelLeggiFileIntero(p);
  } catch (const WErrore&) {
    return;
  }
  // The last line needs no line feed: for "a\nb" the views are "a" (0 to 1) and "b" (2 to 3), then
  // i = 4 ends the loop. Each view points into `testo` and dies with it, so callbacks copy what
  // they keep.
  for (size_t i = 0; i < testo.size();) {
    size_t f = testo.find('\n', i);
    if (f == std::string::npos) f = testo.size();
    riga(std::string_view(testo.data() + i, f - i));
    i = f + 1;
  }
}

// "autocrypt.visti": one line per address, "address<TAB>UTC ticks".
std::map<std::string, int64_t> ChiaviLeggiVisti(const fs::path& p) {
  std::map<std::string, int64_t> r;
  ChiaviPerRiga(p, [&](std::string_view riga) {
    const size_t t = riga.find('\t');
    if (t == std::string_view::npos) return;
    int64_t v = 0;
    const auto n = riga.substr(t + 1);
    // A number too large for 64 bits or a field not starting with one drops the line; the address
    // then counts as never seen.
    if (std::from_chars(n.data(), n.data() + n.size(), v).ec != std::errc()) return;
    // If an address appears twice, the later line wins.
    r[std::string(riga.substr(0, t))] = v;
  });
  return r;
}

// "autocrypt.cambiate": one line per address, "address<TAB>fingerprint in use<TAB>new fingerprint<TAB>
// arrival ticks"; a damaged line is skipped.
std::vector<VelChiaviPgp::Cambiata> ChiaviLeggiCambiate(const fs::path& p) {
  std::vector<VelChiaviPgp::Cambiata> r;
  ChiaviPerRiga(p, [&](std::string_view riga) {
    std::vector<std::string_view> campi;
    // Cuts at each tab and leaves the rest as the last field: three tabs give three fields here
    // and the fourth below. An empty second field is accepted, and AccettaCambiata allows for it.
    for (size_t t; (t = riga.find('\t')) != std::string_view::npos; riga.remove_prefix(t + 1))
      campi.push_back(riga.substr(0, t));
    campi.push_back(riga);
    if (campi.size() != 4 || campi[0].empty() || campi[2].empty()) return;
    // The new fingerprint becomes part of a file name that is read and deleted, so only upper-case
    // hex digits pass: a separator or a dot could lead out of the ring's folder.
    const bool esadecimale = std::all_of(campi[2].begin(), campi[2].end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
    int64_t arrivo = 0;
    if (!esadecimale || std::from_chars(campi[3].data(), campi[3].data() + campi[3].size(), arrivo).ec != std::errc())
      return;
    r.push_back({std::string(campi[0]), std::string(campi[1]), std::string(campi[2]), arrivo});
  });
  return r;
}

}  // namespace

// Rewrites the whole list, so the caller must hold `scrittura_` from the moment it read the list,
// or another thread's entry would be lost. Fields must hold no tab or line feed, since the reader
// splits on them.
void VelChiaviPgp::ScriviCambiate(const std::vector<Cambiata>& c) const {
  std::string testo;
  for (const auto& x : c)
    testo += x.Indirizzo + "\t" + x.Prima + "\t" + x.Nuova + "\t" + std::to_string(x.Arrivo) + "\n";
  CreaCartella();
  WAtomicFile::ScriviTesto(FileCambiate(), testo, true);
}

std::vector<VelChiaviPgp::Cambiata> VelChiaviPgp::DaConfermare() const { return ChiaviLeggiCambiate(FileCambiate()); }

// Works in two stages: under the lock the entry is taken off the list and its key read into
// memory; after it, the ring itself is changed through Elimina and SalvaPubblica, which lock and
// notify on their own. If the file yields no key with the listed fingerprint, the entry is dropped
// all the same, the key in use stays and the result is false.
bool VelChiaviPgp::AccettaCambiata(std::string_view indirizzo) {
  const std::string a = WAscii::Minuscolo(indirizzo);
  std::optional<Cambiata> scelta;
  std::shared_ptr<WPgpChiave> nuova;
  {
    std::lock_guard g(scrittura_);
    auto tutte = DaConfermare();
    const auto it = std::find_if(tutte.begin(), tutte.end(), [&](const Cambiata& c) { return c.Indirizzo == a; });
    if (it == tutte.end()) return false;
    scelta = *it;
    const fs::path file = cartella_ / (it->Nuova + ".cambiata");
    try {
      // The key must match the fingerprint in the list, which is the one shown for confirmation,
      // not merely be present in the file.
      for (auto& k : WPgpChiave::Leggi(ChiaviByte(VelLeggiFileIntero(file))))
        if (k->ImprontaEsadecimale() == it->Nuova) nuova = std::move(k);
    } catch (const WErrore&) {
    } catch (const std::out_of_range&) {
    }
    tutte.erase(it);
    ScriviCambiate(tutte);
    std::error_code ec;
    fs::remove(file, ec);
  }
  if (!nuova) return false;
  // The old key has to go, because Di picks the newest creation date among an address's keys and
  // could go on choosing it. Only a key learnt from Autocrypt is removed; one the user has
  // imported in the meantime stays.
  if (!scelta->Prima.empty() && OrigineDi(scelta->Prima).Tipo == VelOrigineChiave::Autocrypt) Elimina(scelta->Prima);
  SalvaPubblica(*nuova, VelOrigineChiave::Autocrypt);
  WLog::Log("chiave Autocrypt cambiata accettata per " + a + ": " + scelta->Nuova);
  return true;
}

// "autocrypt.visti" is left alone, so opening the same message again does not bring the refused
// key back. A later message carrying it does set it aside again.
void VelChiaviPgp::RifiutaCambiata(std::string_view indirizzo) {
  const std::string a = WAscii::Minuscolo(indirizzo);
  {
    std::lock_guard g(scrittura_);
    auto tutte = DaConfermare();
    const auto it = std::find_if(tutte.begin(), tutte.end(), [&](const Cambiata& c) { return c.Indirizzo == a; });
    if (it == tutte.end()) return;
    std::error_code ec;
    fs::remove(cartella_ / (it->Nuova + ".cambiata"), ec);
    tutte.erase(it);
    ScriviCambiate(tutte);
  }
  Cambiato();
}

VelChiaviPgp::VelChiaviPgp(fs::path cartella, IVelSegreti& segreti) : cartella_(std::move(cartella)), segreti_(segreti) {}

void VelChiaviPgp::CreaCartella() const {
  fs::create_directories(cartella_);
  std::error_code ec;
  // Replaces the whole mode, taking access from group and others. A failure here is ignored, while
  // a folder that cannot be created throws above.
  fs::permissions(cartella_, fs::perms::owner_all, fs::perm_options::replace, ec);
}

std::vector<std::string> VelChiaviPgp::LeggiProprie() const { return VelFileChiavi::LeggiProprie(Proprie()); }

// Takes no lock itself: a caller that adds or removes a fingerprint must hold `scrittura_` from
// LeggiProprie until this returns.
void VelChiaviPgp::ScriviProprie(const std::vector<std::string>& impronte) const {
  CreaCartella();
  VelFileChiavi::ScriviProprie(Proprie(), impronte);
}

// Both lists go together because Note contains the keys of Mie. Lists already handed out live on
// through their shared pointers. The event is raised after `cache_` is released, so a slow
// listener does not hold up other threads' look-ups.
void VelChiaviPgp::Cambiato() {
  {
    std::lock_guard g(cache_);
    mie_.reset();
    note_.reset();
  }
  Cambiate.Solleva();
}

// Parses a new key object at each call, so unlocking the result does not touch the one in the
// cache. An entry with no key or several throws instead of guessing which is meant.
std::optional<std::pair<std::shared_ptr<WPgpChiave>, std::string>> VelChiaviPgp::LeggiSegreto(std::string_view impronta) {
  const auto s = segreti_.Leggi("pgp-" + std::string(impronta));
  if (!s) return std::nullopt;
  const VelValoreSegreto v = VelValoreSegreto::Leggi(*s);
  const auto chiavi = WPgpChiave::Leggi(ChiaviByte(v.Materiale));
  if (chiavi.size() != 1) throw WDatiNonValidi("il deposito non contiene una sola chiave");
  return std::make_pair(chiavi[0], v.Password);
}

VelChiaviPgp::Lista VelChiaviPgp::Mie() {
  // Held during the whole load, so threads arriving together wait for one list instead of each
  // reading the secret store.
  std::lock_guard g(cache_);
  if (mie_) return mie_;
  auto lista = std::make_shared<WPgpChiavi>();
  for (const auto& impronta : LeggiProprie()) {
    try {
      auto letto = LeggiSegreto(impronta);
      // A key that is missing, unreadable or will not unlock is left out and the others still
      // load. That shorter list stays cached until the next Cambiato.
      if (!letto) continue;
      if (!letto->first->Sblocca(letto->second)) {
        WLog::Log("chiave OpenPGP propria non sbloccata: passphrase nel deposito non valida");
        continue;
      }
      lista->push_back(letto->first);
    } catch (const WErrore& e) {
      VelLog::Info(std::string("chiave OpenPGP propria non leggibile dal deposito: ") + e.NomeTipo());
    }
  }
  mie_ = std::move(lista);
  return mie_;
}

VelChiaviPgp::Lista VelChiaviPgp::Note() {
  std::lock_guard g(cache_);
  if (note_) return note_;
  // Copies the list, since appending to the shared one would change a snapshot others hold. Mie
  // locks `cache_` again on this thread, which is why the mutex is recursive. Own keys come first,
  // so they win over an ".asc" file with the same fingerprint.
  auto lista = std::make_shared<WPgpChiavi>(*Mie());
  std::error_code ec;
  if (fs::is_directory(cartella_, ec)) {
    for (const auto& e : fs::directory_iterator(cartella_, ec)) {
      const std::string nome = e.path().filename().string();
      // The length test keeps `size() - 4` from wrapping on short names. The suffix test also
      // keeps ".cambiata" files out, and that is what stops a key set aside from being used.
      if (nome.size() < 4 || nome.compare(nome.size() - 4, 4, ".asc") != 0) continue;
      try {
        const std::string testo = VelLeggiFileIntero(e.path());
        for (auto& k : WPgpChiave::Leggi(ChiaviByte(testo))) {
          const std::string f = k->ImprontaEsadecimale();
          const bool gia = std::any_of(lista->begin(), lista->end(),
                                       [&](const auto& x) { return x->ImprontaEsadecimale() == f; });
          if (!gia) lista->push_back(std::move(k));
        }
      } catch (const WErrore&) {
      } catch (const std::out_of_range&) {
      }
    }
  }
  note_ = std::move(lista);
  return note_;
}

VelChiaveVista VelChiaviPgp::Crea(std::string_view nome, std::string_view indirizzo) {
  // 24 random bytes become 32 Base64 characters, with no padding.
  const std::string passphrase = CodificaBase64(WCasuale::Byte(24));
  auto chiave = WPgpChiave::Crea(nome, indirizzo, passphrase, WTempo::AUnixSecondi(WDataOra::AdessoUtc().Ticks));
  SalvaPropria(chiave, passphrase);
  return Vista(*chiave, true, VelOrigineChiave::Propria);
}

void VelChiaviPgp::SalvaPropria(const std::shared_ptr<WPgpChiave>& chiave, std::string_view passphrase) {
  const std::string impronta = chiave->ImprontaEsadecimale();
  // The secret is stored before its fingerprint is listed: a failure in between leaves an unlisted
  // entry, not a listed key with nothing behind it.
  segreti_.Salva("pgp-" + impronta, VelValoreSegreto::Scrivi(chiave->EsportaSegretaCon(passphrase), passphrase));
  {
    std::lock_guard g(scrittura_);
    auto proprie = LeggiProprie();
    // Saving the same key again replaces its secret but must not list it twice, or Mie would load
    // it twice.
    if (std::find(proprie.begin(), proprie.end(), impronta) == proprie.end()) {
      proprie.push_back(impronta);
      ScriviProprie(proprie);
    }
  }
  Cambiato();
}

// Keys are stored one at a time in file order, each raising the event. If the second key is secret
// and the pass phrase is wrong, the first is already kept; trying again just writes it once more.
std::optional<std::string> VelChiaviPgp::Importa(const fs::path& percorso, std::optional<std::string_view> passphrase) {
  const std::string nonValida = WTranslate::T("ChiaveNonValida", "Il file non contiene chiavi OpenPGP valide.");
  WPgpChiavi chiavi;
  try {
    const std::string testo = VelLeggiFileIntero(percorso);
    chiavi = WPgpChiave::Leggi(ChiaviByte(testo));
  } catch (const WErrore&) {
    return nonValida;
  } catch (const std::out_of_range&) {
    return nonValida;
  }
  if (chiavi.empty()) return nonValida;
  for (const auto& k : chiavi) {
    if (!k->Segreta()) {
      SalvaPubblica(*k, VelOrigineChiave::Importata);
      continue;
    }
    if (!passphrase || !k->Sblocca(*passphrase)) return WTranslate::T("PassphraseErrata", "Passphrase errata.");
    // The typed pass phrase is not kept: a random one protects the stored copy.
    SalvaPropria(k, CodificaBase64(WCasuale::Byte(24)));
  }
  return std::nullopt;
}

// A file that cannot be read or parsed also answers false; Importa is what reports it as invalid.
bool VelChiaviPgp::ContieneSegrete(const fs::path& percorso) const {
  try {
    const std::string testo = VelLeggiFileIntero(percorso);
    for (const auto& k : WPgpChiave::Leggi(ChiaviByte(testo))) {
      if (k->Segreta()) return true;
    }
  } catch (const WErrore&) {
  } catch (const std::out_of_range&) {
  }
  return false;
}

void VelChiaviPgp::SalvaPubblica(const WPgpChiave& chiave, VelOrigineChiave origine) {
  const std::string impronta = chiave.ImprontaEsadecimale();
  {
    std::lock_guard g(scrittura_);
    CreaCartella();
    WAtomicFile::ScriviTesto(cartella_ / (impronta + ".asc"), chiave.EsportaPubblica(), true);
    const fs::path origineFile = cartella_ / (impronta + ".json");
    std::error_code ec;
    // Importing always sets the origin, while Autocrypt sets it only where none exists. A key
    // learnt and then imported becomes Importata, and an imported key later seen in a header
    // remains so, which keeps DaAutocrypt from questioning it and AccettaCambiata from deleting
    // it.
    if (origine == VelOrigineChiave::Importata || !fs::exists(origineFile, ec)) {
      VelFileChiavi::ScriviOrigine(origineFile, VelOrigineChiavePgp{origine, WDataOra::Adesso()});
    }
  }
  Cambiato();
}

bool VelChiaviPgp::SalvaPubblica(std::string_view impronta, const fs::path& percorso) {
  const auto testo = EsportaPubblica(impronta);
  if (!testo) return false;
  WAtomicFile::ScriviTesto(percorso, *testo, true);
  return true;
}

VelOrigineChiavePgp VelChiaviPgp::OrigineDi(std::string_view impronta) const {
  return VelFileChiavi::LeggiOrigine(cartella_ / (std::string(impronta) + ".json"));
}

// Passes the header through a series of gates: its address must be the sender's and the key's only
// one, then the message must be newer than the last seen, then the key is compared with those
// known. A first key is stored at once, a different one is set aside, and own or imported keys are
// never challenged.
VelChiaviPgp::EsitoAutocrypt VelChiaviPgp::DaAutocrypt(std::optional<std::string_view> intestazione,
                                                      std::optional<std::string_view> mittente, int64_t arrivo) {
  if (!mittente) return EsitoAutocrypt::Nulla;
  const auto a = WPgpMime::LeggiAutocrypt(intestazione);
  if (!a) return EsitoAutocrypt::Nulla;
  if (a->Indirizzo != WAscii::Minuscolo(*mittente)) return EsitoAutocrypt::Nulla;
  // A key that names other addresses too would speak for them (signatures "from" them, the key
  // their mail is encrypted to), though only this sender's mail brought it.
  for (const auto& e : a->Chiave->Email())
    if (WAscii::Minuscolo(e) != a->Indirizzo) return EsitoAutocrypt::Nulla;
  const std::string nuova = a->Chiave->ImprontaEsadecimale();
  // The message that brought a key kept aside still says so when it is opened again.
  auto giaDaParte = [&] {
    const auto c = DaConfermare();
    return std::any_of(c.begin(), c.end(), [&](const Cambiata& x) { return x.Indirizzo == a->Indirizzo && x.Nuova == nuova; })
               ? EsitoAutocrypt::Cambiata
               : EsitoAutocrypt::Nulla;
  };
  {
    // Only a message that arrived after the last one seen from this address may change its key.
    // Times ahead of the clock come from files that kept the Date header a sender wrote: they
    // count as now, so that a forged future date blocks nothing.
    std::lock_guard g(scrittura_);
    auto visti = ChiaviLeggiVisti(Visti());
    const int64_t adesso = WDataOra::AdessoUtc().Ticks;
    for (auto& [indirizzo, t] : visti) t = std::min(t, adesso);
    const auto v = visti.find(a->Indirizzo);
    // An equal time counts as seen, so opening the same message twice changes nothing: with 100
    // stored, an arrival of 100 stops here and 101 goes on.
    if (v != visti.end() && arrivo <= v->second) return giaDaParte();
    // Recorded before the key is compared, so the time advances even when the key turns out to be
    // known or is ignored below.
    visti[a->Indirizzo] = arrivo;
    std::string testo;
    for (const auto& [indirizzo, t] : visti) testo += indirizzo + "\t" + std::to_string(t) + "\n";
    CreaCartella();
    WAtomicFile::ScriviTesto(Visti(), testo, true);
  }
  const Lista note = Note();
  std::shared_ptr<WPgpChiave> nota;
  for (const auto& k : *note) {
    if (ChiaviHaIndirizzo(*k, a->Indirizzo)) {
      nota = k;
      break;
    }
  }
  if (nota && nota->ImprontaEsadecimale() == nuova) return giaDaParte();
  // Held for the loop: another thread may empty the cache meanwhile.
  const Lista tenute = Mie();
  for (const auto& k : *tenute) {
    // An address of the user's own never takes a key from mail, whatever the header says.
    if (ChiaviHaIndirizzo(*k, a->Indirizzo)) return EsitoAutocrypt::Nulla;
  }
  if (!nota) {
    SalvaPubblica(*a->Chiave, VelOrigineChiave::Autocrypt);
    return EsitoAutocrypt::Imparata;
  }
  // The user's explicit import outranks a header: the other key is not even set aside.
  if (OrigineDi(nota->ImprontaEsadecimale()).Tipo == VelOrigineChiave::Importata) return EsitoAutocrypt::Nulla;
  // A different key for an address whose key is known: anyone can write a From line and an
  // Autocrypt header, so it waits for the user, and the known key stays in use.
  {
    std::lock_guard g(scrittura_);
    CreaCartella();
    // The key file is written before the list names it, so a listed entry has its file to read.
    WAtomicFile::ScriviTesto(cartella_ / (nuova + ".cambiata"), a->Chiave->EsportaPubblica(), true);
    auto tutte = DaConfermare();
    std::string vecchio;
    // Keeps one entry per address. If B is waiting and C arrives, B's entry goes and its file is
    // deleted once the new list is written. If B arrives again, `vecchio` stays empty, so the file
    // just written survives and only the entry is renewed.
    for (auto it = tutte.begin(); it != tutte.end();)
      if (it->Indirizzo == a->Indirizzo) {
        if (it->Nuova != nuova) vecchio = it->Nuova;
        it = tutte.erase(it);
      } else {
        ++it;
      }
    tutte.push_back({a->Indirizzo, nota->ImprontaEsadecimale(), nuova, arrivo});
    ScriviCambiate(tutte);
    std::error_code ec;
    if (!vecchio.empty()) fs::remove(cartella_ / (vecchio + ".cambiata"), ec);
  }
  WLog::Log("chiave Autocrypt diversa per " + a->Indirizzo + ": tenuta da parte, in uso resta " +
            nota->ImprontaEsadecimale());
  Cambiato();
  return EsitoAutocrypt::Cambiata;
}

VelChiaveVista VelChiaviPgp::Vista(const WPgpChiave& chiave, bool propria, VelOrigineChiave origine) {
  VelChiaveVista v;
  v.Impronta = chiave.ImprontaEsadecimale();
  v.Identita = chiave.Identita.empty() ? std::string() : chiave.Identita[0];
  v.Email = chiave.Email();
  v.Creata = WDataOra::Utc(WTempo::DaUnixSecondi(ChiaviCreazione(chiave))).ALocale();
  if (chiave.Scadenza) v.Scadenza = WDataOra::Utc(WTempo::DaUnixSecondi(*chiave.Scadenza)).ALocale();
  v.Propria = propria;
  v.Origine = origine;
  v.Revocata = chiave.Revocata;
  return v;
}

std::vector<VelChiaveVista> VelChiaviPgp::Elenco() {
  std::vector<VelChiaveVista> r;
  const Lista mie = Mie();
  for (const auto& k : *mie) r.push_back(Vista(*k, true, VelOrigineChiave::Propria));
  std::vector<VelChiaveVista> altre;
  // Held for the loop: another thread may empty the cache meanwhile.
  const Lista tenuteNote = Note();
  for (const auto& k : *tenuteNote) {
    const std::string f = k->ImprontaEsadecimale();
    // Note repeats the own keys, which are already in the result.
    if (std::any_of(mie->begin(), mie->end(), [&](const auto& m) { return m->ImprontaEsadecimale() == f; })) continue;
    altre.push_back(Vista(*k, false, OrigineDi(f).Tipo));
  }
  // Sorted by first address ignoring case, keys without one first; equal addresses keep Note's
  // order. Own keys stay ahead, in the order of their list.
  std::stable_sort(altre.begin(), altre.end(), [](const VelChiaveVista& a, const VelChiaveVista& b) {
    return WAscii::Minuscolo(a.Email.empty() ? "" : a.Email[0]) < WAscii::Minuscolo(b.Email.empty() ? "" : b.Email[0]);
  });
  r.insert(r.end(), altre.begin(), altre.end());
  return r;
}

// Picks the newest own key for the address that can sign, or null. The strict comparison keeps the
// earlier of two equal dates: with 100, 200, 200 the first 200 wins.
std::shared_ptr<WPgpChiave> VelChiaviPgp::MiaPer(std::string_view indirizzo) {
  const std::string a = WAscii::Minuscolo(indirizzo);
  std::shared_ptr<WPgpChiave> scelta;
  // Held for the loop: another thread may empty the cache meanwhile.
  const Lista tenute = Mie();
  for (const auto& k : *tenute) {
    if (!ChiaviHaIndirizzo(*k, a) || !k->PerFirmare()) continue;
    if (!scelta || ChiaviCreazione(*k) > ChiaviCreazione(*scelta)) scelta = k;
  }
  return scelta;
}

std::shared_ptr<WPgpChiave> VelChiaviPgp::Di(std::string_view indirizzo) {
  const std::string a = WAscii::Minuscolo(indirizzo);
  auto cerca = [&](const WPgpChiavi& lista) {
    std::shared_ptr<WPgpChiave> scelta;
    for (const auto& k : lista) {
      if (!ChiaviHaIndirizzo(*k, a) || !k->PerCifrare()) continue;
      if (!scelta || ChiaviCreazione(*k) > ChiaviCreazione(*scelta)) scelta = k;
    }
    return scelta;
  };
  // Own keys are tried first, so mail to oneself uses one of them even if an ".asc" file holds a
  // newer key. The temporary list lives until the call ends, so the search needs no named copy as
  // the range loops do.
  if (auto k = cerca(*Mie())) return k;
  return cerca(*Note());
}

std::optional<std::string> VelChiaviPgp::EsportaPubblica(std::string_view impronta) {
  // Held for the loop: another thread may empty the cache meanwhile.
  const Lista tenuteNote = Note();
  for (const auto& k : *tenuteNote) {
    if (k->ImprontaEsadecimale() == impronta) return k->EsportaPubblica();
  }
  return std::nullopt;
}

// Unlocks a fresh copy with the stored pass phrase and protects it under `nuova`; the stored entry
// keeps its own. An absent key or one that will not unlock gives nothing, but an entry without
// exactly one key throws.
std::optional<std::string> VelChiaviPgp::EsportaSegreta(std::string_view impronta, std::string_view nuova) {
  auto letto = LeggiSegreto(impronta);
  if (!letto) return std::nullopt;
  if (!letto->first->Sblocca(letto->second)) return std::nullopt;
  return letto->first->EsportaSegretaCon(nuova);
}

bool VelChiaviPgp::SalvaCopia(std::string_view impronta, std::string_view nuova, const fs::path& percorso) {
  const auto testo = EsportaSegreta(impronta, nuova);
  if (!testo) return false;
  WAtomicFile::ScriviTesto(percorso, *testo, true);
  std::error_code ec;
  // The copy holds a secret key, so only the owner keeps read and write access.
  fs::permissions(percorso, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return true;
}

// Handles own and public keys alike. An own key may also have an ".asc" file, which must go too,
// or Note would list the deleted key again as somebody else's.
void VelChiaviPgp::Elimina(std::string_view impronta) {
  {
    std::lock_guard g(scrittura_);
    auto proprie = LeggiProprie();
    const auto i = std::find(proprie.begin(), proprie.end(), impronta);
    if (i != proprie.end()) {
      proprie.erase(i);
      // Unlisted before the secret is deleted, the reverse of SalvaPropria: here too a failure in
      // between leaves no listed key without its secret.
      ScriviProprie(proprie);
      segreti_.Elimina("pgp-" + std::string(impronta));
    }
    std::error_code ec;
    fs::remove(cartella_ / (std::string(impronta) + ".asc"), ec);
    fs::remove(cartella_ / (std::string(impronta) + ".json"), ec);
  }
  Cambiato();
}
