/*
 * Keeps the certificates used for mail: own ones with their private key, and public ones of
 * correspondents and authorities. Public certificates are .cer files named by fingerprint in two
 * folders and are read again on each request. An own certificate is split in two: a row in an
 * index file for listing, and a re-protected PKCS#12 in the secret store, tied together by the
 * fingerprint. Miei joins the halves and caches the result, so a change to own certificates must
 * clear that cache before Cambiati is raised. scrittura_ guards rewriting the index, cache_ guards
 * the cached list.
 */
#include "security/stores/VelCertificati.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>

#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"
#include "security/smime/WDer.h"
#include "security/stores/VelLetturaFile.h"

namespace fs = std::filesystem;

namespace {

// A library context with the legacy and default providers, for PKCS#12 files protected with RC2 or
// Triple DES; made once, kept for the whole program.
OSSL_LIB_CTX* CertContestoLegacy() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // Loading a provider by hand turns off the automatic default one in that context, so both are
    // named. On failure the null is remembered and later calls skip the legacy attempt.
    if (c && (!OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default"))) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// Owns what PKCS12_parse hands out, and copes with members left null; copying it would free
// everything twice.
struct CertPkcs12Letto {
  EVP_PKEY* chiave = nullptr;
  X509* certificato = nullptr;
  STACK_OF(X509)* altri = nullptr;
  ~CertPkcs12Letto() {
    EVP_PKEY_free(chiave);
    X509_free(certificato);
    sk_X509_pop_free(altri, X509_free);
  }
};

// d2i_PKCS12 moves the pointer it gets, hence the copy p. False means unreadable bytes or a wrong
// password alike.
bool CertProvaPkcs12(std::string_view byte, std::string_view password, CertPkcs12Letto& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(byte.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(byte.size()));
  if (!p12) return false;
  const std::string pw(password);
  const bool ok = PKCS12_parse(p12, pw.c_str(), &out.chiave, &out.certificato, &out.altri) == 1;
  PKCS12_free(p12);
  return ok;
}

bool CertUguali(std::string_view a, std::string_view b) { return WAscii::Uguali(a, b); }

int64_t CertAdessoUtc() { return WDataOra::AdessoUtc().Ticks; }

}  // namespace

VelCertificati::VelCertificati(fs::path cartella, IVelSegreti& segreti)
    : cartella_(std::move(cartella)), segreti_(segreti) {}

VelCertificati::~VelCertificati() { Dispose(); }

// Every `tipo` but Autorita, Personale included, lands in the correspondents' folder.
fs::path VelCertificati::Cartella(VelTipoCertificato tipo) const {
  return cartella_ / (tipo == VelTipoCertificato::Autorita ? "autorita" : "corrispondenti");
}

void VelCertificati::CreaCartella(const fs::path& p) const {
  fs::create_directories(p);
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Tries the normal library context first and the legacy one only after a failure. Certificato is
// filled when the file gives both certificate and key; otherwise it stays empty, and callers must
// test Valido().
VelCertificati::Coppia VelCertificati::CaricaPkcs12(std::string_view byte, std::string_view password) {
  CertPkcs12Letto l;
  bool ok = CertProvaPkcs12(byte, password, l);
  if (!ok) {
    ERR_clear_error();
    if (OSSL_LIB_CTX* legacy = CertContestoLegacy()) {
      // The default library context of this thread only, for the time of one parse.
      OSSL_LIB_CTX* prima = OSSL_LIB_CTX_set0_default(legacy);
      CertPkcs12Letto l2;
      ok = CertProvaPkcs12(byte, password, l2);
      OSSL_LIB_CTX_set0_default(prima);
      if (ok) std::swap(l.chiave, l2.chiave), std::swap(l.certificato, l2.certificato), std::swap(l.altri, l2.altri);
    }
  }
  ERR_clear_error();
  if (!ok) throw WDatiNonValidi("PKCS#12 non leggibile");
  Coppia c;
  if (l.certificato && l.chiave) c.Certificato = WCertificatoX509(l.certificato, l.chiave);
  for (int i = 0; l.altri && i < sk_X509_num(l.altri); ++i) {
    c.Altri.emplace_back(sk_X509_value(l.altri, i), nullptr);
  }
  if (l.certificato && !l.chiave) c.Altri.insert(c.Altri.begin(), WCertificatoX509(l.certificato, nullptr));
  return c;
}

// Takes the first rfc822Name in the subject alternative names, context tag 1, octet 0x80 | 1 =
// 0x81, and falls back on the subject's address. Entries of other kinds are skipped whole. The
// result is lower-case.
std::optional<std::string> VelCertificati::Email(const WCertificatoX509& c) {
  for (const auto& san : c.ValoriSan()) {
    WDerLettore r(san);
    WDerLettore nomi = r.Entra(WDerTag::Sequenza);
    while (!nomi.Fine()) {
      if (nomi.ProssimoTag() == WDerTag::Contesto(1)) {
        auto v = nomi.Primitivo(WDerTag::Contesto(1));
        return WAscii::Minuscolo(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      }
      nomi.Salta();
    }
  }
  const std::string s = c.EmailSoggetto();
  if (!s.empty()) return WAscii::Minuscolo(s);
  return std::nullopt;
}

VelCertificatoVista VelCertificati::Vista(const WCertificatoX509& c, VelTipoCertificato tipo) {
  VelCertificatoVista v;
  v.Impronta = c.Impronta();
  v.Tipo = tipo;
  v.Email = Email(c).value_or("");
  v.Nome = c.NomeSemplice();
  v.Emittente = c.NomeSempliceEmittente();
  v.Scadenza = WDataOra::Utc(c.FineValidita()).ALocale();
  return v;
}

std::vector<VelVoceCertificato> VelCertificati::LeggiPersonali() const {
  return VelFileChiavi::LeggiPersonali(Personali());
}

// A missing folder gives an empty list, and a file that cannot be read or parsed is left out so
// that it does not hide the others.
WCertificatiX509 VelCertificati::Pubblici(VelTipoCertificato tipo) const {
  WCertificatiX509 r;
  const fs::path dir = Cartella(tipo);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return r;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string nome = e.path().filename().string();
    // The length test comes first: with a name of two characters, size() - 4 would wrap to a huge
    // position and compare would throw.
    if (nome.size() < 4 || nome.compare(nome.size() - 4, 4, ".cer") != 0) continue;
    try {
      const std::string b = VelLeggiFileIntero(e.path());
      if (auto c = WCertificatoX509::Carica(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()))) {
        r.push_back(std::move(*c));
      }
    } catch (const WErrore&) {
    }
  }
  return r;
}

// Own certificates come from the index alone, in file order and without opening a secret; the
// others are parsed from their files and sorted by address.
std::vector<VelCertificatoVista> VelCertificati::Elenco(VelTipoCertificato tipo) {
  std::vector<VelCertificatoVista> r;
  if (tipo == VelTipoCertificato::Personale) {
    for (const auto& v : LeggiPersonali()) {
      VelCertificatoVista x;
      x.Impronta = v.Impronta.value_or("");
      x.Tipo = tipo;
      x.Email = v.Email.value_or("");
      x.Nome = v.Nome.value_or("");
      x.Emittente = v.Emittente.value_or("");
      x.Scadenza = v.Scadenza;
      r.push_back(std::move(x));
    }
    return r;
  }
  for (const auto& c : Pubblici(tipo)) r.push_back(Vista(c, tipo));
  std::stable_sort(r.begin(), r.end(), [](const VelCertificatoVista& a, const VelCertificatoVista& b) {
    return WAscii::Minuscolo(a.Email) < WAscii::Minuscolo(b.Email);
  });
  return r;
}

// Returns nothing on success and a message for the user when the file is refused. The checks of
// the file come before the first write, so a refusal leaves the store untouched.
std::optional<std::string> VelCertificati::ImportaPersonale(const fs::path& percorso, std::string_view password) {
  std::string byte;
  try {
    byte = VelLeggiFileIntero(percorso);
  } catch (const WErrore& e) {
    return e.Messaggio();
  }
  Coppia coppia;
  try {
    coppia = CaricaPkcs12(byte, password);
  } catch (const WErrore&) {
    return WTranslate::T("CertificatoPasswordErrata", "Password errata, o il file non è un certificato .p12 / .pfx.");
  }
  if (!coppia.Certificato.Valido()) {
    return WTranslate::T("CertificatoSenzaChiave",
                         "Il file non contiene la chiave privata: serve il certificato completo (.p12 / .pfx) "
                         "esportato con la chiave.");
  }
  const auto email = Email(coppia.Certificato);
  if (!email) {
    return WTranslate::T("CertificatoSenzaEmail",
                         "Il certificato non riporta un indirizzo di posta: non si può usare per le mail.");
  }
  // Re-protect under a random password: the one the user typed is not kept anywhere.
  const std::string nuova = CodificaBase64(WCasuale::Byte(24));
  std::string p12;
  {
    STACK_OF(X509)* altri = sk_X509_new_null();
    for (const auto& a : coppia.Altri) sk_X509_push(altri, a.X());
    PKCS12* p = PKCS12_create(nuova.c_str(), nullptr, coppia.Certificato.ChiavePrivata(), coppia.Certificato.X(),
                              altri, 0, 0, 0, 0, 0);
    // Frees the stack but not its certificates, which still belong to `coppia`.
    sk_X509_free(altri);
    unsigned char* der = nullptr;
    const int n = p ? i2d_PKCS12(p, &der) : -1;
    PKCS12_free(p);
    if (n <= 0) throw WDatiNonValidi("PKCS#12 non ricostruibile");
    p12.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    // The encoding holds the private key, so the buffer is wiped before release.
    OPENSSL_clear_free(der, static_cast<size_t>(n));
  }
  const std::string impronta = coppia.Certificato.Impronta();
  // The secret goes in before the index row: if saving throws, no new row points to a missing
  // secret.
  segreti_.Salva("smime-" + impronta, VelValoreSegreto::ScriviPkcs12(p12, nuova));
  {
    // Reading, changing and writing happen under one lock so that two imports cannot lose each
    // other's row. Importing the same certificate again replaces its row.
    std::lock_guard g(scrittura_);
    auto righe = LeggiPersonali();
    std::erase_if(righe, [&](const VelVoceCertificato& v) { return v.Impronta == impronta; });
    VelVoceCertificato v;
    v.Impronta = impronta;
    v.Email = *email;
    v.Nome = coppia.Certificato.NomeSemplice();
    v.Emittente = coppia.Certificato.NomeSempliceEmittente();
    v.Scadenza = WDataOra::Utc(coppia.Certificato.FineValidita()).ALocale();
    righe.push_back(std::move(v));
    CreaCartella(cartella_);
    VelFileChiavi::ScriviPersonali(Personali(), righe);
  }
  Svuota();
  Cambiati.Solleva();
  return std::nullopt;
}

std::optional<std::string> VelCertificati::ImportaPubblico(const fs::path& percorso, VelTipoCertificato tipo) {
  std::string byte;
  try {
    byte = VelLeggiFileIntero(percorso);
  } catch (const WErrore& e) {
    return e.Messaggio();
  }
  const auto c = WCertificatoX509::Carica(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(byte.data()), byte.size()));
  if (!c) return WTranslate::T("CertificatoNonValido", "Il file non è un certificato valido (.cer, .crt o .pem).");
  // Di and Ricorda look up correspondents' certificates by address, so one without it would not be
  // found; authorities need none.
  if (tipo == VelTipoCertificato::Corrispondente && !Email(*c)) {
    return WTranslate::T("CertificatoSenzaEmail",
                         "Il certificato non riporta un indirizzo di posta: non si può usare per le mail.");
  }
  Salva(*c, tipo);
  Cambiati.Solleva();
  return std::nullopt;
}

// The fingerprint as file name makes saving the same certificate twice overwrite one file.
void VelCertificati::Salva(const WCertificatoX509& c, VelTipoCertificato tipo) {
  const fs::path dir = Cartella(tipo);
  CreaCartella(dir);
  WAtomicFile::ScriviByte(dir / (c.Impronta() + ".cer"), std::span<const uint8_t>(c.Der()), true);
}

// Stores a correspondent's certificate only if it is new here, `attendibile` is set and its
// address equals `mittente`. Diverso reports that another unexpired certificate already holds the
// address, and nothing is stored then.
VelRicordo VelCertificati::Ricorda(const WCertificatoX509& c, std::string_view mittente, bool attendibile) {
  const auto email = Email(c);
  if (!email || c.HaChiavePrivata()) return VelRicordo::Nessuno;
  const std::string impronta = c.Impronta();
  for (const auto& v : LeggiPersonali()) {
    if (v.Impronta == impronta) return VelRicordo::Nessuno;
  }
  std::error_code ec;
  if (fs::exists(Cartella(VelTipoCertificato::Corrispondente) / (impronta + ".cer"), ec)) return VelRicordo::Nessuno;
  if (!attendibile || !CertUguali(*email, mittente)) return VelRicordo::Nessuno;
  const int64_t adesso = CertAdessoUtc();
  for (const auto& k : Pubblici(VelTipoCertificato::Corrispondente)) {
    const auto e = Email(k);
    // An expired certificate does not stand in the way, so a renewal after expiry is saved, while
    // one made earlier gives Diverso.
    if (e && CertUguali(*e, *email) && k.FineValidita() > adesso) return VelRicordo::Diverso;
  }
  Salva(c, VelTipoCertificato::Corrispondente);
  return VelRicordo::Salvato;
}

void VelCertificati::Elimina(std::string_view impronta) {
  const std::string nome = std::string(impronta) + ".cer";
  std::error_code ec;
  // The fingerprint does not tell the kind, so each place is tried; a missing file is not an error
  // here.
  fs::remove(Cartella(VelTipoCertificato::Corrispondente) / nome, ec);
  fs::remove(Cartella(VelTipoCertificato::Autorita) / nome, ec);
  bool tolta = false;
  {
    std::lock_guard g(scrittura_);
    auto righe = LeggiPersonali();
    const size_t prima = righe.size();
    std::erase_if(righe, [&](const VelVoceCertificato& v) { return v.Impronta == impronta; });
    if (righe.size() != prima) {
      tolta = true;
      segreti_.Elimina("smime-" + std::string(impronta));
      VelFileChiavi::ScriviPersonali(Personali(), righe);
    }
  }
  if (tolta) Svuota();
  Cambiati.Solleva();
}

VelCertificati::ListaMiei VelCertificati::Miei() {
  // Held through the whole load, so callers arriving together wait and share one list instead of
  // decoding the secrets twice. The shared pointer keeps a list usable after Svuota drops it.
  std::lock_guard g(cache_);
  if (miei_) return miei_;
  auto lista = std::make_shared<std::vector<Coppia>>();
  for (const auto& v : LeggiPersonali()) {
    if (!v.Impronta) continue;
    const auto segreto = segreti_.Leggi("smime-" + *v.Impronta);
    if (!segreto) continue;
    try {
      const VelValoreSegreto s = VelValoreSegreto::Leggi(*segreto);
      Coppia c = CaricaPkcs12(s.BytePkcs12(), s.Password);
      if (!c.Certificato.Valido()) continue;
      lista->push_back(std::move(c));
    } catch (const WErrore& e) {
      VelLog::Info(std::string("certificato personale non leggibile dal deposito: ") + e.NomeTipo());
    }
  }
  miei_ = std::move(lista);
  return miei_;
}

std::optional<VelCertificati::Coppia> VelCertificati::MioPer(std::string_view indirizzo) {
  const ListaMiei miei = Miei();
  const int64_t adesso = CertAdessoUtc();
  const Coppia* scelta = nullptr;
  for (const auto& c : *miei) {
    const auto e = Email(c.Certificato);
    if (!e || !CertUguali(*e, indirizzo) || c.Certificato.FineValidita() <= adesso) continue;
    // The latest expiry wins and a tie keeps the first. With now at 150 and expiries 100, 300 and
    // 200, the first is dropped as expired, 300 is chosen and 200 loses to it.
    if (!scelta || c.Certificato.FineValidita() > scelta->Certificato.FineValidita()) scelta = &c;
  }
  if (!scelta) return std::nullopt;
  return *scelta;
}

std::optional<WCertificatoX509> VelCertificati::Di(std::string_view indirizzo) {
  // An own certificate takes precedence over a correspondent's one for the same address.
  if (auto m = MioPer(indirizzo)) return m->Certificato;
  const int64_t adesso = CertAdessoUtc();
  std::optional<WCertificatoX509> scelta;
  for (auto& c : Pubblici(VelTipoCertificato::Corrispondente)) {
    const auto e = Email(c);
    if (!e || !CertUguali(*e, indirizzo) || c.FineValidita() <= adesso) continue;
    if (!scelta || c.FineValidita() > scelta->FineValidita()) scelta = std::move(c);
  }
  return scelta;
}

// Must follow each change to the index or the secrets, or Miei keeps serving the old list.
void VelCertificati::Svuota() {
  std::lock_guard g(cache_);
  miei_.reset();
}

void VelCertificati::Dispose() { Svuota(); }
