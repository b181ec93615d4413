// Engine family: composing and replies (the contract is in the header). Building outgoing
// messages: the pre-send check, the choice between OpenPGP and S/MIME, and the message bytes of a
// draft (for sending, or as the stored copy the Drafts folder keeps).

#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "engine/posta/VelPostaComponi.h"

#include "engine/posta/IVelViciniComponi.h"
#include "engine/posta/VelFirma.h"
#include "engine/posta/VelSicurezzaPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/smime/WSmime.h"

namespace velpostacomponi_detail {

// Turns a draft into the bytes to send or to store. Controlla returns a text for the user when the
// draft cannot go out, and Componi builds the message, then signs or encrypts it. Both ask Metodo
// for the protection scheme, where 0 is OpenPGP and 1 is S/MIME, so check and composition follow
// the same rules. Either key store may be absent, which counts as having no keys of that kind. The
// stored copy leaves Componi before any protection is applied.
std::vector<WMailAddress> Tutti(const VelBozza& b) {
  std::vector<WMailAddress> r = WMailAddress::Elenco(b.A);
  for (const auto* t : {&b.Cc, &b.Ccn}) {
    auto v = WMailAddress::Elenco(*t);
    r.insert(r.end(), v.begin(), v.end());
  }
  return r;
}

// Steps by code point, not by byte, so a blank of several bytes is tested as one character.
bool ContieneSpazio(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = WUtf16::Prossimo(s, i);
    if (WSpazioBianco(cp)) return true;
  }
  return false;
}

std::string Unisci(const std::vector<std::string>& v, std::string_view sep) {
  std::string r;
  for (const auto& s : v) {
    if (!r.empty()) r += sep;
    r += s;
  }
  return r;
}

}  // namespace velpostacomponi_detail

namespace vpc = velpostacomponi_detail;

VelPostaComponi::VelPostaComponi(Nucleo nucleo, IVelViciniComponi& vicini) : n_(nucleo), vicini_(vicini) {}

bool VelPostaComponi::IndirizzoValido(std::string_view a) {
  const size_t p = a.find('@');
  if (p == std::string_view::npos || p == 0) return false;
  if (a.rfind('@') != p) return false;
  const size_t n = a.size();
  if (!(p + 3 < n)) return false;
  const size_t punto = a.find('.', p);
  if (punto == std::string_view::npos || punto <= p + 1) return false;
  if (vpc::ContieneSpazio(a)) return false;
  return a.back() != '.';
}

// Asks the composer for the list, so the key checks see the same recipients that Componi later
// sends to.
std::vector<std::string> VelPostaComponi::Destinatari(const VelBozza& bozza) {
  WMailComposer c;
  c.A = WMailAddress::Elenco(bozza.A);
  c.Cc = WMailAddress::Elenco(bozza.Cc);
  c.Ccn = WMailAddress::Elenco(bozza.Ccn);
  return c.TuttiDestinatari();
}

std::optional<std::string> VelPostaComponi::Controlla(const VelBozza& bozza) {
  // A newsgroup draft skips all mail checks below, since it needs neither an account nor
  // recipients here.
  if (!WAscii::Rifila(bozza.Newsgroups).empty()) {
    if (vicini_.NewsDisponibili()) return std::nullopt;  // the newsgroup code checks its own articles
    return WTranslate::T("NewsNonDisponibili", "L'invio ai newsgroup non è disponibile.");
  }
  auto account = vicini_.AccountDaId(bozza.AccountId);
  if (!account) return WTranslate::T("ScegliAccountInvio", "Scegli l'account con cui inviare.");
  const auto tutti = vpc::Tutti(bozza);
  if (tutti.empty()) return WTranslate::T("IndicaDestinatario", "Indica almeno un destinatario.");
  for (const auto& a : tutti)
    if (!IndirizzoValido(a.Indirizzo))
      return Testi::F(WTranslate::T("IndirizzoNonValido", "Indirizzo non valido: {0}"), a.Indirizzo);
  for (const auto& f : bozza.FileAllegati) {
    std::error_code ec;
    // The error code form does not throw, so a missing file, a directory and a path that cannot be
    // examined all give the same message.
    if (!std::filesystem::is_regular_file(f, ec))
      return Testi::F(WTranslate::T("AllegatoNonTrovato", "Allegato non trovato: {0}"), f);
  }
  // A good choice carries no error, so its empty Errore means the draft passes.
  if (bozza.Firma || bozza.Cifra) return Metodo(bozza, *account).Errore;
  return std::nullopt;
}

VelMetodoProtezione VelPostaComponi::Metodo(const VelBozza& bozza, const VelAccount& account) {
  VelChiaviPgp* pgp = n_.ChiaviPgp.Negozio();
  VelCertificati* smime = n_.Certificati.Negozio();
  const auto destinatari = Destinatari(bozza);
  const bool miaChiave = pgp && pgp->MiaPer(account.Indirizzo) != nullptr;
  const bool mioCertificato = smime && smime->MioPer(account.Indirizzo).has_value();
  // Shared by two cases: signing alone without any own key, and encrypting where the recipients
  // are covered but the own key for signing is not.
  auto senzaCertificato = [&] {
    return VelMetodoProtezione{
        Testi::F(WTranslate::T("SmimeNessunCertificato",
                               "Per firmare serve un tuo certificato per {0}: importalo in Impostazioni → Sicurezza."),
                 account.Indirizzo),
        false, 0};
  };
  // One scheme must cover every recipient: when one has only an OpenPGP key and another only a
  // certificate, both flags end false. A signature needs the own key in that same scheme.
  if (bozza.Cifra) {
    bool tuttiPgp = true, tuttiSmime = true;
    for (const auto& d : destinatari) {
      if (!pgp || !pgp->HaChiaveDi(d)) tuttiPgp = false;
      if (!smime || !smime->HaCertificatoDi(d)) tuttiSmime = false;
    }
    // OpenPGP is tried first, so it wins when both schemes would do.
    if (tuttiPgp && (miaChiave || !bozza.Firma)) return {std::nullopt, true, 0};
    if (tuttiSmime && (mioCertificato || !bozza.Firma)) return {std::nullopt, true, 1};
    if (tuttiPgp || tuttiSmime) return senzaCertificato();
    return {Testi::F(WTranslate::T("MancaChiaveDestinatari",
                                   "Per cifrare serve la chiave OpenPGP o il certificato S/MIME di ogni destinatario. "
                                   "Manca per: {0}"),
                     vpc::Unisci(SenzaChiave(bozza), ", ")),
            false, 0};
  }
  // Signing alone does not depend on the recipients, only on the own keys.
  if (miaChiave) return {std::nullopt, true, 0};
  if (mioCertificato) return {std::nullopt, true, 1};
  return senzaCertificato();
}

bool VelPostaComponi::PuoCifrare(const VelBozza& bozza) {
  const auto destinatari = Destinatari(bozza);
  // Needed because a test over an empty list would succeed and report a draft without recipients
  // as encryptable.
  if (destinatari.empty()) return false;
  VelChiaviPgp* pgp = n_.ChiaviPgp.Negozio();
  VelCertificati* smime = n_.Certificati.Negozio();
  if (pgp && std::all_of(destinatari.begin(), destinatari.end(), [&](const auto& d) { return pgp->HaChiaveDi(d); }))
    return true;
  return smime &&
         std::all_of(destinatari.begin(), destinatari.end(), [&](const auto& d) { return smime->HaCertificatoDi(d); });
}

std::vector<std::string> VelPostaComponi::SenzaChiave(const VelBozza& bozza) {
  VelChiaviPgp* pgp = n_.ChiaviPgp.Negozio();
  VelCertificati* smime = n_.Certificati.Negozio();
  std::vector<std::string> r;
  // Having a key in either scheme is enough to stay off this list.
  for (const auto& d : Destinatari(bozza))
    if (!(pgp && pgp->Di(d)) && !(smime && smime->Di(d))) r.push_back(d);
  return r;
}

std::string VelPostaComponi::TipoMedia(std::string_view percorso) {
  static const std::pair<const char*, const char*> kTabella[] = {
      {".7z", "application/x-7z-compressed"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eml", "message/rfc822"},
      {".gif", "image/gif"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ics", "text/calendar"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".json", "application/json"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
  };
  // The table is in lower case, so "A.JPG" is found as ".jpg". Only the last extension counts:
  // "a.tar.gz" is looked up as ".gz" and falls to the general type.
  const std::string estensione = WAscii::Minuscolo(std::filesystem::path(std::string(percorso)).extension().string());
  for (const auto& [e, t] : kTabella)
    if (estensione == e) return t;
  return "application/octet-stream";
}

// Names the images of a signature; a type not listed is given ".png".
std::string VelPostaComponi::Estensione(std::string_view tipoMedia) {
  if (tipoMedia == "image/jpeg") return ".jpg";
  if (tipoMedia == "image/gif") return ".gif";
  if (tipoMedia == "image/webp") return ".webp";
  return ".png";
}

VelMessaggioComposto VelPostaComponi::Componi(const VelBozza& bozza, bool perCopia) {
  auto account = vicini_.AccountDaId(bozza.AccountId);
  if (!account) throw WOperazioneNonValida("account sconosciuto: " + bozza.AccountId);
  WMailComposer c;
  c.Da = WMailAddress{account->Nome, account->Indirizzo};
  c.Oggetto = bozza.Oggetto;
  c.Testo = bozza.Testo;
  c.InRispostaA = bozza.InRispostaA;
  // Chat mail gets the chat headers and no HTML signature; other mail gets the signature and none
  // of these headers.
  if (bozza.Chat) {
    c.Intestazioni.emplace_back("Chat-Version", "1.0");
    if (!bozza.ChatGruppo.empty()) {
      c.Intestazioni.emplace_back("Chat-Group-ID", bozza.ChatGruppo);
      c.Intestazioni.emplace_back("Chat-Group-Name", WMailComposer::Parole(bozza.ChatNomeGruppo));
    }
  } else {
    // An account with its own signature does not take the shared HTML one.
    const std::string html = account->FirmaPropria ? std::string() : vicini_.Firme().second;
    VelFirmaComposta f = VelFirma::Componi(bozza.Testo, BloccoFirma(account.get()), html);
    if (f.Fatto) {
      c.Html = std::move(f.Html);
      // The images keep their content id, through which the HTML refers to them.
      for (auto& img : f.Immagini)
        c.Allegati.push_back(WMailAllegatoUscita{"firma" + Estensione(img.TipoMedia), img.TipoMedia,
                                                 std::vector<uint8_t>(img.Byte.begin(), img.Byte.end()),
                                                 img.ContentId});
    }
  }
  c.A = WMailAddress::Elenco(bozza.A);
  c.Cc = WMailAddress::Elenco(bozza.Cc);
  c.Ccn = WMailAddress::Elenco(bozza.Ccn);
  c.Riferimenti = bozza.Riferimenti;
  if (bozza.CalendarioIcs) {
    c.ConCalendario = true;
    c.Calendario = bozza.CalendarioIcs;
    c.MetodoCalendario = bozza.CalendarioMetodo.value_or("REPLY");
  }
  // Only the stored copy names the Bcc recipients in its bytes, so that reopening the draft can
  // restore them; what is sent must not reveal them.
  c.IncludiCcn = perCopia;
  for (const auto& f : bozza.FileAllegati) {
    auto byte = WFileAtomico::LeggiByte(f);
    // The file may have gone since Controlla looked at it.
    if (!byte) throw WNonTrovato(Testi::F(WTranslate::T("AllegatoNonTrovato", "Allegato non trovato: {0}"), f));
    // Only the file name goes into the message, never the folder it came from.
    c.Allegati.push_back(WMailAllegatoUscita{std::filesystem::path(f).filename().string(), TipoMedia(f),
                                             std::vector<uint8_t>(byte->begin(), byte->end()), std::nullopt});
  }
  // Each source message is read and parsed once, however many of its attachments go along.
  std::map<int32_t, WMailMessage> sorgenti;
  for (const auto& a : bozza.AllegatiDaMessaggio) {
    auto it = sorgenti.find(a.Id);
    if (it == sorgenti.end()) it = sorgenti.emplace(a.Id, vicini_.Apri(a.Id).Messaggio).first;
    const auto& allegati = it->second.Allegati;
    // The negative test comes first, because the conversion to an unsigned type would turn -1 into
    // a huge number.
    if (a.Indice < 0 || static_cast<size_t>(a.Indice) >= allegati.size())
      throw WFuoriIntervallo("indice " + std::to_string(a.Indice) + " fuori dagli allegati della mail " +
                             std::to_string(a.Id));
    const std::string nome = a.Nome.value_or("");
    c.Allegati.push_back(
        WMailAllegatoUscita{nome, TipoMedia(nome), allegati[static_cast<size_t>(a.Indice)].Dati, std::nullopt});
  }
  VelMessaggioComposto r;
  r.Byte = c.Componi();
  r.Destinatari = c.TuttiDestinatari();
  r.Mittente = account->Indirizzo;
  if (perCopia) return r;

  VelChiaviPgp* pgp = n_.ChiaviPgp.Negozio();
  std::shared_ptr<WPgpChiave> mia = pgp ? pgp->MiaPer(account->Indirizzo) : nullptr;
  // Added before protection, so the header is part of the bytes that are signed or encrypted. It
  // also goes into messages that are neither.
  if (n_.AutocryptAttivo.load() && mia)
    r.Byte = WPgpMime::IntestazioneAutocrypt(account->Indirizzo, *mia, true) + "\r\n" + r.Byte;
  if (!bozza.Firma && !bozza.Cifra) return r;
  // Chosen again here and not taken over from Controlla, because the keys may have changed in
  // between.
  const VelMetodoProtezione metodo = Metodo(bozza, *account);
  if (!metodo.Ok) throw WOperazioneNonValida(metodo.Errore.value_or(std::string()));
  // Encrypting names every recipient's key in the message: a Bcc recipient would be shown to all
  // the others. The main message goes to To and Cc (or, with neither, to the first Bcc recipient),
  // and each further Bcc recipient gets a copy encrypted to that recipient alone.
  std::vector<std::string> nascosti;
  if (bozza.Cifra) {
    WMailComposer visibili;
    visibili.A = c.A;
    visibili.Cc = c.Cc;
    const std::vector<std::string> principali = visibili.TuttiDestinatari();
    // This relies on the full list starting with To and Cc. To a, Cc b, Bcc c and d: n is 2, and c
    // and d get copies. Bcc c and d alone: n is 1, c gets the main message and d a copy.
    const size_t n = principali.empty() ? std::min<size_t>(1, r.Destinatari.size()) : principali.size();
    nascosti.assign(r.Destinatari.begin() + static_cast<std::ptrdiff_t>(n), r.Destinatari.end());
    r.Destinatari.resize(n);
  }
  // The clear bytes are kept apart because each protected copy is made from them, while r.Byte
  // receives the main result.
  const std::string chiaro = std::move(r.Byte);
  if (metodo.Metodo == 0) {
    const std::vector<std::string> copie{"Chat-"};
    auto proteggi = [&](const std::vector<std::string>& a) {
      WPgpChiavi destinatari;
      for (const auto& d : a)
        if (auto k = pgp->Di(d)) destinatari.push_back(std::move(k));
      // The own key is added so that the sender can still read the sent message.
      if (mia) destinatari.push_back(mia);
      return WPgpMime::Proteggi(chiaro, bozza.Firma ? mia : nullptr, bozza.Cifra ? &destinatari : nullptr,
                                bozza.Chat ? &copie : nullptr);
    };
    r.Byte = proteggi(r.Destinatari);
    // One separate message per hidden recipient, encrypted to that recipient and the sender only.
    for (const auto& d : nascosti) r.CopieCcn.emplace_back(d, proteggi({d}));
    return r;
  }
  // Metodo answers 1 only when a certificate store exists, so the pointer can be used without a
  // test.
  VelCertificati* smime = n_.Certificati.Negozio();
  std::optional<VelCertificati::Coppia> mio = smime->MioPer(account->Indirizzo);
  // Encrypting without a signature is possible without an own certificate; the sender is then not
  // among those who can open it.
  const bool firma = bozza.Firma && mio.has_value();
  auto proteggi = [&](const std::vector<std::string>& a) {
    WCertificatiX509 destinatari;
    for (const auto& d : a)
      if (auto x = smime->Di(d)) destinatari.push_back(std::move(*x));
    if (mio) destinatari.push_back(mio->Certificato);
    return WSmime::Proteggi(chiaro, firma ? &mio->Certificato : nullptr, firma ? &mio->Altri : nullptr,
                            bozza.Cifra ? &destinatari : nullptr);
  };
  // The list was already cut to the visible recipients above, so no hidden one is named in the
  // main message.
  r.Byte = proteggi(r.Destinatari);
  for (const auto& d : nascosti) r.CopieCcn.emplace_back(d, proteggi({d}));
  return r;
}
