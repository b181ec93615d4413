// The attachment catalogue of the archive (kept per message in ".wmail/allegati.cache" and read
// again only for messages whose record changed) and the storage analysis: duplicated attachments
// and local archives (the largest messages and the heaviest senders: VelPostaSpazio.cpp).

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "engine/posta/IVelViciniCatalogo.h"
#include "engine/posta/VelCodaAzioni.h"
#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelNomeCartella.h"
#include "engine/posta/VelCartelleSpeciali.h"
#include "engine/posta/VelPostaCatalogo.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WSpazi.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailAddress.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"

namespace velpostacatalogo_detail {

// The first 16 upper-case hexadecimal digits of the SHA-256 of the bytes.
std::string Impronta(const std::vector<uint8_t>& dati) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest returns 1 only on success. Any other result throws, so a row never carries a
  // fingerprint made from an unfilled buffer.
  if (EVP_Digest(dati.data(), dati.size(), h, &n, EVP_sha256(), nullptr) != 1)
    throw WOperazioneNonValida("SHA-256 non disponibile");
  static constexpr char kCifre[] = "0123456789ABCDEF";
  std::string r;
  // Each byte gives two digits, high half first, so 8 bytes make the 16 characters: 0xA3 becomes
  // "A3".
  for (unsigned int i = 0; i < 8 && i < n; ++i) {
    r += kCifre[h[i] >> 4];
    r += kCifre[h[i] & 15];
  }
  return r;
}

// An invariant integer with blanks around it and an optional sign.
template <class T>
bool Numero(std::string_view s, T& valore) {
  s = WRifila(s);
  // std::from_chars refuses a leading plus, so it is dropped here; a minus is left for from_chars
  // to read.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), valore);
  // The whole text must be consumed: "12x" is refused, and so is a number too large for T.
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on tabs and keeps empty fields, so positions stay fixed: "7\t\tx" gives three fields, and
// an empty line gives one empty field. The views point into riga and live no longer than its text.
std::vector<std::string_view> Campi(std::string_view riga) {
  std::vector<std::string_view> c;
  for (size_t i = 0;;) {
    const size_t t = riga.find('\t', i);
    c.push_back(riga.substr(i, t == std::string_view::npos ? std::string_view::npos : t - i));
    if (t == std::string_view::npos) break;
    i = t + 1;
  }
  return c;
}

// Turns the instant into local time by way of its UTC ticks, so the offset written in the message
// no longer counts. A missing date stays missing.
std::optional<WDataOra> Locale(const std::optional<WDataOraOffset>& d) {
  if (!d) return std::nullopt;
  return WDataOra::Locale(WTempo::LocaleDaUtc(d->UtcTicks()));
}

}  // namespace velpostacatalogo_detail

// The three arguments are kept as references and must outlive this object. Nothing is read here:
// the catalogue file is opened at each pass.
VelPostaCatalogo::VelPostaCatalogo(WMailStore& archivio, WEvento<>& postaCambiata, IVelViciniCatalogo& vicini)
    : archivio_(archivio), postaCambiata_(postaCambiata), vicini_(vicini) {}

std::filesystem::path VelPostaCatalogo::FileCatalogo() const {
  return archivio_.Radice() / WMailStore::CartellaDati / "allegati.cache";
}

// Inverse of TestoCatalogo. A line is either "id, stamp" for a message without attachments or "id,
// stamp, index, bytes, fingerprint, name", separated by tabs. Lines of one message share an entry
// and are added in file order.
VelPostaCatalogo::Catalogo VelPostaCatalogo::LeggiRigheCatalogo(std::string_view testo) {
  using velpostacatalogo_detail::Numero;
  Catalogo catalogo;
  size_t i = 0;
  while (i < testo.size()) {
    size_t fine = testo.find('\n', i);
    if (fine == std::string_view::npos) fine = testo.size();
    std::string_view riga = testo.substr(i, fine - i);
    i = fine + 1;
    if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    const auto c = velpostacatalogo_detail::Campi(riga);
    // An empty line has one field and ends here; without an id and a stamp there is nothing to
    // compare with the record.
    if (c.size() < 2) continue;
    int32_t id = 0;
    int64_t stampo = 0;
    if (!Numero(c[0], id) || !Numero(c[1], stampo)) continue;
    auto it = catalogo.find(id);
    // The first line of an id creates the entry and sets its stamp; the following lines only add
    // attachments to it.
    if (it == catalogo.end()) it = catalogo.emplace(id, std::make_pair(std::vector<VelVoceCatalogo>{}, stampo)).first;
    // A line of two fields still leaves its entry with an empty list, which tells the pass that
    // the message was already read and had no attachments.
    if (c.size() < 6) continue;
    VelVoceCatalogo v;
    if (!Numero(c[2], v.Indice) || !Numero(c[3], v.Byte)) continue;
    v.Impronta = std::string(c[4]);
    v.Nome = std::string(c[5]);
    it->second.first.push_back(std::move(v));
  }
  return catalogo;
}

std::string VelPostaCatalogo::TestoCatalogo(const Catalogo& catalogo) {
  std::string t;
  for (const auto& [id, voce] : catalogo) {
    const std::string testa = std::to_string(id) + "\t" + std::to_string(voce.second);
    // A message without attachments gets a line of its own; otherwise it would be missing at the
    // next pass and its file would be read again.
    if (voce.first.empty()) {
      t += testa + "\n";
      continue;
    }
    for (const auto& a : voce.first) {
      std::string nome = a.Nome;
      // Tabs and line ends are the format's separators, so a name holding them would break its
      // line. They become blanks and are not restored on reading: "a\tb" comes back as "a b".
      for (char& ch : nome)
        if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
      t += testa + "\t" + std::to_string(a.Indice) + "\t" + std::to_string(a.Byte) + "\t" + a.Impronta + "\t" + nome +
           "\n";
    }
  }
  return t;
}

// The file is only a cache: when it is missing or reading it throws a WErrore, the empty result
// makes the next pass read every message again. No lock is taken here; CatalogoAllegati calls it
// holding catalogoM_.
VelPostaCatalogo::Catalogo VelPostaCatalogo::LeggiCatalogo() const {
  try {
    const auto testo = WFileAtomico::LeggiTesto(FileCatalogo());
    return testo ? LeggiRigheCatalogo(*testo) : Catalogo{};
  } catch (const WErrore&) {
    return {};
  }
}

void VelPostaCatalogo::ScriviCatalogo(const Catalogo& catalogo) const {
  WAtomicFile::ScriviTesto(FileCatalogo(), TestoCatalogo(catalogo), true);
}

std::vector<VelVoceCatalogo> VelPostaCatalogo::AllegatiDi(int32_t id) const {
  std::vector<VelVoceCatalogo> voci;
  std::string byte;
  try {
    byte = archivio_.Leggi(id);
  } catch (const WErrore& e) {
    // Only a read failure or a missing message counts as having no attachments. Any other error
    // goes up and ends the calling pass before the catalogue is written.
    if (e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::NonTrovato) return voci;
    throw;
  }
  const WMailMessage m = WMailMessage::Analizza(WVistaByte(std::make_shared<const std::string>(std::move(byte))));
  // Indice is the position in the parsed message's attachment list, the number by which a row
  // refers back to its attachment.
  for (size_t i = 0; i < m.Allegati.size(); ++i) {
    const auto& a = m.Allegati[i];
    voci.push_back(VelVoceCatalogo{a.Nome, velpostacatalogo_detail::Impronta(a.Dati),
                                   static_cast<int64_t>(a.Dati.size()), static_cast<int32_t>(i)});
  }
  return voci;
}

// Order for sorting: dated rows before undated ones, then the later date, the higher message id
// and, within one message, the lower attachment index. Two undated rows are therefore ordered by
// id.
bool VelPostaCatalogo::AllegatoPiuRecente(const VelVoceAllegato& a, const VelVoceAllegato& b) {
  if (a.Data.has_value() != b.Data.has_value()) return a.Data.has_value();
  if (a.Data && a.Data->Ticks != b.Data->Ticks) return a.Data->Ticks > b.Data->Ticks;
  if (a.Id != b.Id) return a.Id > b.Id;
  return a.Indice < b.Indice;
}

std::vector<VelVoceAllegato> VelPostaCatalogo::CatalogoAllegati(
    std::stop_token st, const std::function<void(int32_t, int32_t)>& progresso) {
  // Held to the end, so two passes cannot interleave their reading and writing of the file. The
  // mutex is not recursive: progresso runs under it and must not start another pass.
  std::lock_guard lk(catalogoM_);
  const Catalogo vecchio = LeggiCatalogo();
  const auto records =
      archivio_.Tabella().Dove([](const WMailRecord& r) { return HaFlag(r.Flag, WMailFlags::Allegati); });
  Catalogo nuovo;
  std::vector<VelVoceAllegato> righe;
  bool cambiato = false;
  int32_t fatti = 0;
  const int32_t totale = static_cast<int32_t>(records.size());
  for (const auto& r : records) {
    // Cancelling throws before the file is written, so the catalogue on disk stays as it was and
    // the work of this pass is dropped.
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    std::vector<VelVoceCatalogo> voci;
    // The stored list is good only while the stamp equals the record's ModificaTick; any
    // difference, not just a later value, has the message read again.
    if (auto it = vecchio.find(r.Id); it != vecchio.end() && it->second.second == r.ModificaTick) {
      voci = it->second.first;
    } else {
      voci = AllegatiDi(r.Id);
      cambiato = true;
    }
    // Date, sender, subject and folder come from the record at each pass; only the attachment data
    // comes from the cache.
    for (const auto& v : voci)
      righe.push_back(VelVoceAllegato{r.Id, v.Indice, v.Nome, v.Byte, v.Impronta,
                                      velpostacatalogo_detail::Locale(r.Data), r.Da, r.Oggetto, r.Cartella});
    // The list is moved away here, so the rows above must already have been built from it.
    nuovo[r.Id] = {std::move(voci), r.ModificaTick};
    ++fatti;
    // There is no closing call: with 450 messages the callback gets 200 and 400, never 450.
    if (progresso && fatti % 200 == 0) progresso(fatti, totale);
  }
  // When cambiato is false every id of the new catalogue was already in the old one, so a
  // different size can only mean that messages have gone. With equal sizes the two agree and the
  // file is left alone.
  if (cambiato || nuovo.size() != vecchio.size()) ScriviCatalogo(nuovo);
  std::stable_sort(righe.begin(), righe.end(), AllegatoPiuRecente);
  return righe;
}

// Each word may be found in a different field, but all must be found: "rossi pdf" keeps a row with
// one word in the sender and the other in the file name. Words match as parts of the text, after
// the same folding on both sides.
std::vector<VelVoceAllegato> VelPostaCatalogo::FiltraAllegati(const std::vector<VelVoceAllegato>& righe,
                                                              std::string_view testo) {
  std::vector<std::string> parole;
  for (size_t i = 0; i < testo.size();) {
    const size_t f = testo.find(' ', i);
    const std::string_view p = WRifila(testo.substr(i, f == std::string_view::npos ? std::string_view::npos : f - i));
    if (!p.empty()) parole.push_back(vellettura_testo::PiegatoSenzaAccenti(p));
    if (f == std::string_view::npos) break;
    i = f + 1;
  }
  // Empty or blank text filters nothing and gives back all the rows.
  if (parole.empty()) return righe;
  std::vector<VelVoceAllegato> r;
  for (const auto& riga : righe) {
    const std::string nome = vellettura_testo::PiegatoSenzaAccenti(riga.Nome);
    const std::string da = vellettura_testo::PiegatoSenzaAccenti(riga.Da);
    const std::string oggetto = vellettura_testo::PiegatoSenzaAccenti(riga.Oggetto);
    bool tutte = true;
    for (const auto& p : parole) {
      if (nome.find(p) == std::string::npos && da.find(p) == std::string::npos && oggetto.find(p) == std::string::npos) {
        tutte = false;
        break;
      }
    }
    if (tutte) r.push_back(riga);
  }
  return r;
}

std::vector<VelAllegatoDoppio> VelPostaCatalogo::AllegatiDoppi(const std::vector<VelVoceAllegato>& righe) {
  // Grouped by content (fingerprint and size): two different files that merely share a name and a
  // size are not copies of each other, and the user deletes on the strength of this list.
  std::vector<std::string> ordine;
  // The pointers refer to elements of righe, which stays unchanged during the call. The map sorts
  // by key, so ordine remembers the order of first appearance.
  std::map<std::string, std::pair<const VelVoceAllegato*, std::vector<int32_t>>> gruppi;
  for (const auto& r : righe) {
    // Empty attachments all have the same content and removing them would free no space.
    if (r.Byte == 0) continue;
    const std::string chiave = r.Impronta + ":" + std::to_string(r.Byte);
    // The first row of a group gives the name shown; with rows ordered by CatalogoAllegati that is
    // the most recent copy.
    auto [it, nuovo] = gruppi.try_emplace(chiave, &r, std::vector<int32_t>{});
    if (nuovo) ordine.push_back(chiave);
    auto& ids = it->second.second;
    // A message holding the same file twice is listed once, so such a group alone does not reach
    // the two messages required below.
    if (std::find(ids.begin(), ids.end(), r.Id) == ids.end()) ids.push_back(r.Id);
  }
  std::vector<VelAllegatoDoppio> doppi;
  for (const auto& chiave : ordine) {
    const auto& [primo, ids] = gruppi[chiave];
    if (ids.size() < 2) continue;
    // One copy is counted as kept: 1000 bytes in three messages give a waste of 2000.
    doppi.push_back(VelAllegatoDoppio{primo->Nome, primo->Byte, ids,
                                      primo->Byte * static_cast<int64_t>(ids.size() - 1)});
  }
  std::stable_sort(doppi.begin(), doppi.end(),
                   [](const VelAllegatoDoppio& a, const VelAllegatoDoppio& b) { return a.Spreco > b.Spreco; });
  return doppi;
}

// Compares the whole path, so messages of subfolders are not counted; MailInArchivioLocale
// includes them.
int32_t VelPostaCatalogo::MailDirette(std::string_view cartella) const {
  return static_cast<int32_t>(
      archivio_.Tabella().IdDove([cartella](const WMailRecord& r) { return r.Cartella == cartella; }).size());
}

bool VelPostaCatalogo::ArchivioLocale(std::string_view nome) const {
  // A name beginning with "." is the archive's own data (".wmail") or a leftover, never an archive.
  if (nome.empty() || nome.find('/') != std::string_view::npos || nome.starts_with(".")) return false;
  std::error_code ec;
  try {
    if (!std::filesystem::is_directory(archivio_.PercorsoAssoluto(nome), ec)) return false;
  } catch (const WErrore&) {
    return false;  // a name that could leave the archive is no archive of it
  }
  // Account folders also lie at the top level. The address is put through ToFs before comparing,
  // because the directory carries the file system form of the name.
  for (const auto& a : vicini_.Account())
    if (vellettura_testo::UgualiSenzaMaiuscole(WFolderName::ToFs(a->Indirizzo), nome)) return false;
  return true;
}

int32_t VelPostaCatalogo::MailInArchivioLocale(std::string_view nome) const {
  // The slash keeps out archives that merely begin alike: for "News" it counts "News" and
  // "News/a", not "News2".
  const std::string prefisso = std::string(nome) + "/";
  return static_cast<int32_t>(
      archivio_.Tabella()
          .IdDove([&](const WMailRecord& r) { return r.Cartella == nome || r.Cartella.starts_with(prefisso); })
          .size());
}

std::set<std::string> VelPostaCatalogo::MessageIdPresenti() const {
  std::set<std::string> ids;
  for (const auto& r : archivio_.Tabella().Tutti())
    if (!r.MessageId.empty()) ids.insert(r.MessageId);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Emptying folders and removing local archives

std::optional<std::string> VelPostaCatalogo::UsoArchivioLocale(std::string_view cartella) const {
  std::filesystem::path dir;
  try {
    dir = archivio_.PercorsoAssoluto(cartella);
  } catch (const WErrore&) {
    return std::nullopt;
  }
  // The server mark wins; the name is consulted only without one.
  if (auto uso = WImapSync::InfoCartella(dir).Uso) return uso;
  // The original name is preferred, since the directory name may be an altered form of it. If it
  // is absent or cannot be read, the last resort is the name taken from the path.
  std::optional<std::string> nome;
  try {
    nome = WFolderName::LeggiOriginale(dir);
  } catch (const WErrore&) {
  }
  if (!nome) nome = VelNomeCartella(cartella);
  return VelUsoDaNome(*nome);
}

VelTipoSvuotabile VelPostaCatalogo::Svuotabile(std::string_view cartella) {
  // A path without a slash is an account root or a whole archive and is never offered for
  // emptying. Otherwise the part before the first slash decides whether the account or the local
  // archive rules give the use.
  const size_t barra = cartella.find('/');
  if (barra == std::string_view::npos) return VelTipoSvuotabile::Nessuna;
  const std::string radice(cartella.substr(0, barra));
  std::optional<std::string> uso;
  if (vicini_.AccountDiRadice(radice)) {
    uso = vicini_.UsoCartellaAccount(std::string(cartella));
  } else {
    uso = UsoArchivioLocale(cartella);
  }
  if (uso && WAscii::Uguali(*uso, "\\Trash")) return VelTipoSvuotabile::Cestino;
  if (uso && WAscii::Uguali(*uso, "\\Junk")) return VelTipoSvuotabile::Indesiderata;
  return VelTipoSvuotabile::Nessuna;
}

int32_t VelPostaCatalogo::SvuotaCartella(std::string_view cartella) {
  // The ids are collected before anything is deleted, so the list does not shift under the
  // deletions. The folder's kind is not checked here: callers must have asked Svuotabile.
  const auto ids = archivio_.Tabella().IdDove([cartella](const WMailRecord& r) { return r.Cartella == cartella; });
  int32_t tolte = 0;
  // Runs on both success and failure, because messages deleted before an error are gone all the
  // same and the undo slot and the listeners must know. With none deleted it does nothing.
  auto fine = [&] {
    if (tolte == 0) return;
    vicini_.DimenticaAnnullabile();
    WLog::Log("cartella svuotata: " + std::to_string(tolte) + " mail");
    postaCambiata_.Solleva();
  };
  try {
    // The deletions a block at a time, queued before the copies go, and mail moved here whose UID
    // the server has not given back yet is deleted where the server has it (as Elimina does).
    VelCodaAzioni coda(archivio_.Azioni());
    // The count is also passed by address: if the call throws, the assignment never happens and
    // only the pointer can tell fine how many went.
    tolte = VelEliminaPerSempre(archivio_, ids, coda, &tolte);
    coda.Scarica();
  } catch (...) {
    fine();
    throw;
  }
  fine();
  return tolte;
}

int32_t VelPostaCatalogo::RimuoviArchivioLocaleAsync(std::string_view nome, std::stop_token st) {
  // -1 means refused, while 0 is a removal that found no messages.
  if (!ArchivioLocale(nome)) return -1;
  int32_t tolte;
  {
    // The gate is held only for this block, so the neighbours' clean-up and the event below run
    // after its release. If the removal throws, neither takes place.
    auto sospensione = vicini_.SospendiSincronizzazione(st);
    tolte = archivio_.EliminaCartella(nome);
  }
  // The feeds and the newsgroup subscriptions go with their archive.
  if (WAscii::Uguali(nome, "RSS")) vicini_.DimenticaFeed();
  if (WAscii::Uguali(nome, "News")) vicini_.DimenticaGruppi();
  // The fixed spelling from the list is passed on, not the caller's. "RSS" and "News" appear here
  // too, so their origin is forgotten besides their feeds or groups.
  for (const char* origine : {"Thunderbird", "Outlook", "RSS", "News"})
    if (WAscii::Uguali(nome, origine)) vicini_.DimenticaOrigine(origine);
  WLog::Log("archivio locale «" + std::string(nome) + "» tolto: " + std::to_string(tolte) + " mail");
  postaCambiata_.Solleva();
  return tolte;
}
