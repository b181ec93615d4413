// Engine family: composing and replies (the contract is in the header). Drafts that the compose
// window starts from: a new message, a reply (to the sender or to all), a
// forward; the plain-text signature block every draft carries and its swap when the sender changes;
// the reply templates.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>

#include "engine/posta/VelPostaComponi.h"
#include "foundation/app/VelFormatoData.h"

#include "engine/posta/IVelViciniComponi.h"
#include "engine/posta/VelSicurezzaPosta.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WHtmlText.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "security/stores/VelCertificati.h"
#include "security/stores/VelChiaviPgp.h"

namespace velpostarisposte_detail {

// Case folded as Unicode does, to compare addresses ignoring case.
std::string Piega(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase();
  std::string r;
  u.toUTF8String(r);
  return r;
}

std::string SenzaSpaziFinali(std::string_view s) { return std::string(WRifilaFine(s)); }

// Every occurrence of an ASCII placeholder replaced, its letters compared ignoring case.
std::string Sostituisci(std::string_view testo, std::string_view segnaposto, std::string_view valore) {
  std::string r;
  size_t i = 0;
  while (i < testo.size()) {
    // The length test comes first, so a tail shorter than the placeholder is copied byte by byte.
    // `segnaposto` must not be empty: an empty one would match without moving `i`, and the loop
    // would not end.
    if (testo.size() - i >= segnaposto.size() && WAscii::Uguali(testo.substr(i, segnaposto.size()), segnaposto)) {
      r += valore;
      i += segnaposto.size();
    } else {
      r += testo[i++];
    }
  }
  return r;
}

}  // namespace velpostarisposte_detail

namespace vpr = velpostarisposte_detail;

std::string VelPostaComponi::FirmaTesto(const VelAccount* account) const {
  // An account's own signature wins even when it is blank: the result is then empty text, and the
  // shared signature is not used in its place.
  if (account && account->FirmaPropria) return vpr::SenzaSpaziFinali(*account->FirmaPropria);
  const auto [firma, html] = vicini_.Firme();
  // The text is trimmed at both ends only for this test; the signature returned loses just its
  // trailing spaces, so an indented first line survives.
  if (!WRifila(firma).empty()) return vpr::SenzaSpaziFinali(firma);
  if (WRifila(html).empty()) return {};
  const std::string piano(WRifila(WHtmlText::ToPlain(html)));
  if (!piano.empty()) return piano;
  // Reached when the shared signature has HTML but no readable text in it, as with markup that
  // holds only a picture. The placeholder keeps the plain-text block from vanishing.
  return WTranslate::T("FirmaSegnaposto", "(firma)");
}

std::string VelPostaComponi::BloccoFirma(const VelAccount* account) const {
  const std::string testo = FirmaTesto(account);
  // CambiaFirma later searches a draft for this exact string, so the separator and the text must
  // come out the same at every call. Without a signature text there is no separator either.
  return testo.empty() ? std::string() : "\n\n-- \n" + testo;
}

bool VelPostaComponi::FirmaPredefinita(const VelAccount* account) {
  // Signing by default needs the setting, an account and a key or certificate of the user's own
  // for its address. OpenPGP is asked first, and either store may be absent (null).
  if (!n_.FirmaSempre.load() || !account) return false;
  if (VelChiaviPgp* pgp = n_.ChiaviPgp.Negozio(); pgp && pgp->MiaPer(account->Indirizzo)) return true;
  VelCertificati* smime = n_.Certificati.Negozio();
  return smime && smime->MioPer(account->Indirizzo).has_value();
}

VelBozza VelPostaComponi::NuovaBozza(const std::optional<std::string>& cartella) {
  auto account = vicini_.AccountPer(cartella);
  VelBozza b;
  b.AccountId = account ? account->Id : std::string();
  b.Testo = BloccoFirma(account.get());
  b.Firma = FirmaPredefinita(account.get());
  return b;
}

VelBozza VelPostaComponi::DaMailto(const VelMailto& mailto, std::optional<int32_t> daMessaggio) {
  std::optional<std::string> cartella;
  // A message without a record leaves `cartella` empty, and the draft then starts like any new
  // message with no folder.
  if (daMessaggio)
    if (auto record = n_.Archivio.Tabella().Trova(*daMessaggio)) cartella = record->Cartella;
  VelBozza b = NuovaBozza(cartella);
  // A link of a message writes from the account that answers that message (the folder's, when the
  // message can no longer be read).
  if (cartella) {
    IVelViciniComponi::AccountPtr account;
    try {
      account = vicini_.AccountDelMessaggio(*cartella, vicini_.Apri(*daMessaggio).Messaggio);
    } catch (const WErrore&) {
    }
    if (account && account->Id != b.AccountId) {
      // The three fields change together, since the signature block and the signing default both
      // depend on the account.
      b.AccountId = account->Id;
      b.Testo = BloccoFirma(account.get());
      b.Firma = FirmaPredefinita(account.get());
    }
  }
  b.A = mailto.A;
  b.Cc = mailto.Cc;
  b.Ccn = mailto.Ccn;
  b.Oggetto = mailto.Oggetto;
  // The link's text goes in last, in front of the signature block: the account switch above
  // rewrites `Testo` whole and would drop it if it were added earlier.
  b.Testo = mailto.Testo + b.Testo;
  return b;
}

std::string VelPostaComponi::CambiaFirma(const std::string& testo, const std::string& vecchioAccountId,
                                  const std::string& nuovoAccountId) const {
  auto vecchio = vicini_.AccountDaId(vecchioAccountId);
  auto nuovo = vicini_.AccountDaId(nuovoAccountId);
  const std::string bloccoVecchio = BloccoFirma(vecchio.get());
  const std::string bloccoNuovo = BloccoFirma(nuovo.get());
  // Accounts that share one signature end here, as do two accounts without any, so the text stays
  // untouched.
  if (bloccoVecchio == bloccoNuovo) return testo;
  if (!bloccoVecchio.empty()) {
    const size_t pos = testo.find(bloccoVecchio);
    // The old block is missing when the user has edited or deleted the signature; their text is
    // then left as it is rather than given a second one. Quoted lines of a reply begin with ">",
    // so the block cannot match inside the quotation.
    if (pos == std::string::npos) return testo;
    std::string r = testo;
    r.replace(pos, bloccoVecchio.size(), bloccoNuovo);
    return r;
  }
  // With no old block to replace, the new one is added only where its place is certain: an empty
  // draft, or one that opens with the blank lines Rispondi puts before a quotation, so that the
  // signature lands above it. A draft that opens with typed words comes back unchanged.
  if (testo.empty() || testo.starts_with("\n\n")) return bloccoNuovo + testo;
  return testo;
}

std::string VelPostaComponi::ConPrefisso(std::string_view prefisso, std::string_view oggetto) {
  // "R:" is the Italian reply prefix, "I:" and "Inoltra:" the Italian forward prefixes: a subject
  // that already carries one gets no second prefix.
  static const char* const kRisposta[] = {"re:", "r:"};
  static const char* const kInoltro[] = {"fwd:", "fw:", "i:", "inoltra:"};
  const std::string soggetto = veltestiposta::InUnaRiga(oggetto);
  auto giaPresente = [&](const auto& noti) {
    for (const char* n : noti)
      if (WAscii::IniziaCon(soggetto, n)) return true;
    return false;
  };
  // The first two letters of the prefix choose the table: "Re: " gives "re" and "Fwd: " gives
  // "fw". So "r: ordine" is kept as it is in a reply, while "i: ordine" becomes "Re: i: ordine",
  // because a forward prefix does not count as a reply prefix.
  const std::string_view due = prefisso.substr(0, std::min<size_t>(2, prefisso.size()));
  if (WAscii::Uguali(due, "re") && giaPresente(kRisposta)) return soggetto;
  if (WAscii::Uguali(due, "fw") && giaPresente(kInoltro)) return soggetto;
  return std::string(prefisso) + soggetto;
}

std::string VelPostaComponi::Citazione(const WMailMessage& m) {
  std::string chi;
  if (m.Da) {
    chi = veltestiposta::InUnaRiga(m.Da->Nome);
    if (chi.empty()) chi = veltestiposta::InUnaRiga(m.Da->Indirizzo);
  }
  std::string r;
  if (m.Data) {
    const WDataOra quando = WDataOra::Utc(m.Data->UtcTicks());
    const std::string data = velformatodata::Formatta(quando, velformatodata::Stile::DataLunga) + " " +
                             velformatodata::Formatta(quando, velformatodata::Stile::OraCorta);
    r = Testi::F(WTranslate::T("HaScrittoIl", "Il {0}, {1} ha scritto:"), data, chi);
  } else {
    r = Testi::F(WTranslate::T("HaScritto", "{0} ha scritto:"), chi);
  }
  r += "\n";
  const std::string corpo(WRifilaFine(veltestiposta::SoloLf(m.TestoPerIndice())));
  size_t inizio = 0;
  // The `<=` lets an empty body still give one quoted line and makes the last line, which has no
  // newline, count. For "a\nb" (size 3) the lines start at 0 and 2, then `inizio` becomes 4 and
  // the loop ends.
  while (inizio <= corpo.size()) {
    size_t fine = corpo.find('\n', inizio);
    if (fine == std::string::npos) fine = corpo.size();
    const std::string_view riga(corpo.data() + inizio, fine - inizio);
    // A line that is already quoted gets no space, so the levels stay together: "> ciao" becomes
    // ">> ciao", while "ciao" becomes "> ciao".
    r += riga.starts_with(">") ? ">" : "> ";
    r += riga;
    r += "\n";
    inizio = fine + 1;
  }
  return r;
}

VelBozza VelPostaComponi::Rispondi(int32_t id, bool tutti) {
  auto record = n_.Archivio.Tabella().Trova(id);
  if (!record) throw WNonTrovato("mail " + std::to_string(id));
  const IVelViciniComponi::Aperto aperto = vicini_.Apri(id);
  const WMailMessage& m = aperto.Messaggio;
  const bool cifrato = aperto.Cifrato;
  auto account = vicini_.AccountDelMessaggio(record->Cartella, m);
  const std::string mio = account ? account->Indirizzo : std::string();
  std::vector<WMailAddress> a;
  if (!m.RispondiA.empty())
    a = m.RispondiA;
  else if (m.Da)
    a = {*m.Da};
  // Replying to a message the user sent goes on writing to its recipients instead of to the user.
  // This also overrides the Reply-To addresses chosen above.
  if (m.Da && vpr::Piega(m.Da->Indirizzo) == vpr::Piega(mio)) a = m.A;
  std::vector<WMailAddress> cc;
  if (tutti) {
    // The set starts with the addresses already in `a` and the user's own, so Cc takes only new
    // ones, each once. With a message from Bruno to the user and Anna, Cc Anna and Luca, the reply
    // goes to Bruno with Cc Anna and Luca.
    std::set<std::string> visti;
    for (const auto& x : a) visti.insert(vpr::Piega(x.Indirizzo));
    visti.insert(vpr::Piega(mio));
    for (const auto* elenco : {&m.A, &m.Cc})
      for (const auto& x : *elenco)
        if (visti.insert(vpr::Piega(x.Indirizzo)).second) cc.push_back(x);
  }
  std::vector<std::string> riferimenti = m.Riferimenti;
  // The thread chain is the original's references followed by its own Message-ID: <1> <2> and a
  // message <3> give <1> <2> <3>. An identifier already in the list is not repeated.
  if (m.MessageId && std::find(riferimenti.begin(), riferimenti.end(), *m.MessageId) == riferimenti.end())
    riferimenti.push_back(*m.MessageId);
  VelBozza b;
  b.AccountId = account ? account->Id : std::string();
  b.A = veltestiposta::Leggibili(a);
  b.Cc = veltestiposta::Leggibili(cc);
  b.Oggetto = ConPrefisso("Re: ", m.Oggetto);
  b.Testo = BloccoFirma(account.get());
  if (n_.CitaNelleRisposte.load()) b.Testo += "\n\n" + Citazione(m);
  b.InRispostaA = m.MessageId;
  b.Riferimenti = std::move(riferimenti);
  b.Risposta = id;
  b.Firma = FirmaPredefinita(account.get());
  // A reply to an encrypted message starts with encryption on, because it may quote the decrypted
  // text.
  b.Cifra = cifrato;
  return b;
}

VelBozza VelPostaComponi::Inoltra(int32_t id) {
  auto record = n_.Archivio.Tabella().Trova(id);
  if (!record) throw WNonTrovato("mail " + std::to_string(id));
  const IVelViciniComponi::Aperto aperto = vicini_.Apri(id);
  const WMailMessage& m = aperto.Messaggio;
  const bool cifrato = aperto.Cifrato;
  auto account = vicini_.AccountDelMessaggio(record->Cartella, m);
  std::string t = BloccoFirma(account.get());
  t += "\n\n---------- " + WTranslate::T("MessaggioInoltrato", "Messaggio inoltrato") + " ----------\n";
  t += WTranslate::T("CampoDa", "Da") + ": " + (m.Da ? WMailComposer::IndirizzoLeggibile(veltestiposta::InUnaRiga(*m.Da)) : std::string()) + "\n";
  if (m.Data)
    t += WTranslate::T("ColData", "Data") + ": " +
         velformatodata::Formatta(WDataOra::Utc(m.Data->UtcTicks()), velformatodata::Stile::DataOraCompleta) + "\n";
  t += WTranslate::T("CampoOggetto", "Oggetto") + ": " + veltestiposta::InUnaRiga(m.Oggetto) + "\n";
  if (!m.A.empty()) t += WTranslate::T("CampoA", "A") + ": " + veltestiposta::Leggibili(m.A) + "\n";
  // The forwarded text follows its header lines as it is, without the ">" marks of a reply.
  t += "\n" + m.TestoPerIndice();
  VelBozza b;
  b.AccountId = account ? account->Id : std::string();
  b.Oggetto = ConPrefisso("Fwd: ", m.Oggetto);
  b.Testo = std::move(t);
  // Attachments are listed by message id and position, with name and size for display; their bytes
  // are not copied into the draft. The position must match the order of `m.Allegati`.
  for (size_t i = 0; i < m.Allegati.size(); ++i)
    b.AllegatiDaMessaggio.push_back(VelAllegatoDaMessaggio{id, static_cast<int32_t>(i), m.Allegati[i].Nome,
                                                           static_cast<int64_t>(m.Allegati[i].Dati.size())});
  b.Inoltro = id;
  b.Firma = FirmaPredefinita(account.get());
  b.Cifra = cifrato;
  return b;
}

std::string VelModelli::Compila(std::string_view testo, std::string_view destinatario, std::string_view mittente,
                                const WDataOra& data) {
  std::string r = vpr::Sostituisci(testo, "{nome}", PrimoNome(destinatario));
  r = vpr::Sostituisci(r, "{data}", velformatodata::Formatta(data, velformatodata::Stile::DataLunga));
  r = vpr::Sostituisci(r, "{ora}", velformatodata::Formatta(data, velformatodata::Stile::OraCorta));
  // The sender is filled in last, so braces within the sender's name stay as written.
  return vpr::Sostituisci(r, "{mittente}", veltestiposta::InUnaRiga(mittente));
}

std::string VelModelli::PrimoNome(std::string_view destinatario) {
  auto a = WMailAddress::Uno(destinatario);
  if (!a) return {};
  std::string nome = veltestiposta::InUnaRiga(a->Nome);
  if (!nome.empty()) {
    // In "Rossi, Mario Luca" the given names follow the comma: the cut leaves "Mario Luca", and
    // the first space then leaves "Mario".
    if (const size_t virgola = nome.find(','); virgola != std::string::npos)
      nome = std::string(WRifila(std::string_view(nome).substr(virgola + 1)));
    return nome.substr(0, nome.find(' '));
  }
  std::string locale = a->Indirizzo.substr(0, a->Indirizzo.find('@'));
  locale = locale.substr(0, locale.find_first_of("._-"));
  if (locale.empty()) return {};
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(locale);
  // Moves by one whole code point, so a first letter stored as two UTF-16 units is not split. The
  // head is upper-cased on its own by the rules of the user's language and may grow longer, hence
  // the joining below.
  const int32_t primo = u.moveIndex32(0, 1);
  icu::UnicodeString testa = u.tempSubString(0, primo);
  testa.toUpper(WTranslate::Cultura());
  std::string r;
  (testa + u.tempSubString(primo)).toUTF8String(r);
  return r;
}
