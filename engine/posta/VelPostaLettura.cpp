// Reading messages: the opened-message view, the weighted read cache, attachments as bytes, saved
// files and temporary files, ".eml" copies, and the remote images of an opened message.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/IVelViciniLettura.h"
#include "engine/posta/VelPostaLettura.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WHtmlText.h"
#include "mail/store/WMailStore.h"

namespace velpostalettura_detail {

// A real folder of this user that nobody else can enter.
bool CartellaPrivata(const std::filesystem::path& p) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder fails S_ISDIR. The mask 077 covers the
  // group and other bits: mode 0700 passes, 0750 does not.
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The addresses in their text form joined with ", ".
std::string Unite(const std::vector<WMailAddress>& indirizzi) {
  std::string r;
  for (const auto& a : indirizzi) {
    if (!r.empty()) r += ", ";
    r += a.ToString();
  }
  return r;
}

// The index counts from 0 and is checked before use. The result refers into the message, so the
// message must outlive it.
const WMailAllegato& Allegato(const WMailMessage& m, int32_t indice) {
  if (indice < 0 || static_cast<size_t>(indice) >= m.Allegati.size())
    throw WFuoriIntervallo("indice: l'allegato " + std::to_string(indice) + " non esiste (il messaggio ne ha " +
                           std::to_string(m.Allegati.size()) + ")");
  return m.Allegati[static_cast<size_t>(indice)];
}

// A failure that only means "this message cannot be read now".
bool Illeggibile(const WErrore& e) { return e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::NonTrovato; }

// Pads to two digits: 7 gives "07", 12 gives "12".
std::string Due(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The message file of a stored message, or nothing without a record.
std::optional<std::filesystem::path> FileDi(WMailStore& archivio, int32_t id) {
  const auto r = archivio.Tabella().Trova(id);
  if (!r) return std::nullopt;
  return archivio.PercorsoAssoluto(r->Cartella) / r->NomeFile();
}

}  // namespace velpostalettura_detail

VelPostaLettura::VelPostaLettura(WMailStore& archivio, IVelChiaviPgp& chiaviPgp, IVelCertificati& certificati,
                                 const WImmaginiRemote::Opzioni& opzioniImmagini, IVelViciniLettura& vicini)
    : archivio_(archivio),
      chiaviPgp_(chiaviPgp),
      certificati_(certificati),
      opzioniImmagini_(opzioniImmagini),
      vicini_(vicini) {}

// ---------------------------------------------------------------------------------------------
// The opened message

VelMessaggioVista::VelMessaggioVista() : immagini_(std::make_shared<const MappaImmagini>()) {}

// The reference is trimmed and lowercased to match the keys built by LeggiDalDisco: " CID:Logo@X"
// finds "cid:logo@x". The pointer is into the view's own map.
const std::string* VelMessaggioVista::Incorporato(std::string_view riferimento) const {
  auto it = Incorporati.find(vellettura_testo::Minuscolo(WRifila(riferimento)));
  return it == Incorporati.end() ? nullptr : &it->second;
}

// Looks among the embedded parts first, then among the downloaded images. An embedded result has
// no owner behind it and is valid only while the view lives. A downloaded one shares ownership of
// the whole map, so it survives a replacement by ScaricaImmaginiAsync. Remote addresses are
// trimmed but keep their case.
std::shared_ptr<const std::string> VelMessaggioVista::Immagine(std::string_view riferimento) const {
  if (const std::string* p = Incorporato(riferimento)) return std::shared_ptr<const std::string>(std::shared_ptr<void>(), p);
  auto mappa = ImmaginiRemote();
  auto it = mappa->find(std::string(WRifila(riferimento)));
  if (it == mappa->end()) return nullptr;
  return std::shared_ptr<const std::string>(mappa, &it->second);
}

// ---------------------------------------------------------------------------------------------
// The read cache

std::unique_ptr<VelPostaLettura::CacheLetture> VelPostaLettura::NuovaCacheLetture() {
  // The capacity is measured in the weight this function returns, not in the number of messages.
  return std::make_unique<CacheLetture>(CapacitaLetture, [](const std::shared_ptr<VelMessaggioVista>& v) -> int64_t {
    if (!v) return 0;
    int64_t incorporati = 0;
    for (const auto& [chiave, byte] : v->Incorporati) incorporati += static_cast<int64_t>(byte.size());
    return PesoLettura(v->Html, v->Testo, incorporati);
  });
}

// The key changes when the message moves or its file is modified, so an outdated entry is simply
// no longer found. Message 42 in "Lavoro" with tick 1000 gives "42|Lavoro|1000". Without a record
// there is no key.
std::optional<std::string> VelPostaLettura::ChiaveLettura(int32_t id) const {
  auto r = archivio_.Tabella().Trova(id);
  if (!r) return std::nullopt;
  return std::to_string(id) + "|" + r->Cartella + "|" + std::to_string(r->ModificaTick);
}

size_t VelPostaLettura::LettureInCache() const { return letture_->Conteggio(); }

void VelPostaLettura::SvuotaLetture() {
  generazioneLetture_.fetch_add(1);
  letture_->Svuota();
}

// Estimates memory as two bytes for each UTF-16 unit, plus the embedded bytes, plus a fixed 1024
// so that even an empty message costs something. With 1000 units of HTML, 200 of text and 5000
// embedded bytes: 2400 + 5000 + 1024 = 8424.
int64_t VelPostaLettura::PesoLettura(const std::optional<std::string>& html, const std::string& testo,
                                     int64_t byteIncorporati) {
  const int64_t caratteri =
      static_cast<int64_t>(html ? WUtf16::Lunghezza(*html) : 0) + static_cast<int64_t>(WUtf16::Lunghezza(testo));
  return 2 * caratteri + byteIncorporati + 1024;
}
int64_t VelPostaLettura::PesoLetture() const { return letture_->PesoTotale(); }

std::shared_ptr<VelMessaggioVista> VelPostaLettura::Leggi(int32_t id) {
  // The key is taken before the read. If the record changes meanwhile, the entry lands under the
  // old key, where later lookups do not go.
  const auto chiave = ChiaveLettura(id);
  std::shared_ptr<VelMessaggioVista> vista;
  if (chiave && letture_->TryGet(*chiave, vista)) return vista;
  vista = LeggiDalDisco(id);
  // A message with an invitation is read anew each time: the key follows the mail file and would
  // not notice a change in the calendar.
  if (chiave && !vista->Invito) letture_->Aggiungi(*chiave, vista);
  return vista;
}

// Fills the cache ahead of use under the same rules as Leggi. Messages without a record, already
// cached or unreadable now are passed over; other errors end the run. A stop is noticed between
// messages and thrown as WAnnullato.
void VelPostaLettura::Precarica(const std::vector<int32_t>& ids, std::stop_token st) {
  for (int32_t id : ids) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    const auto chiave = ChiaveLettura(id);
    if (!chiave || letture_->Contiene(*chiave)) continue;
    std::shared_ptr<VelMessaggioVista> vista;
    try {
      vista = LeggiDalDisco(id);
    } catch (const WErrore& e) {
      if (velpostalettura_detail::Illeggibile(e)) continue;
      throw;
    }
    if (vista->Invito) continue;
    letture_->Aggiungi(*chiave, std::move(vista));
  }
}

// Builds the view from the opened message. The neighbours read the message for the invitation,
// sender doubts, warnings and unsubscribing, so its text must stay in place until they have
// finished and is moved out last.
std::shared_ptr<VelMessaggioVista> VelPostaLettura::LeggiDalDisco(int32_t id) {
  VelAperto aperto = Apri(id);
  WMailMessage& m = aperto.Messaggio;
  auto v = std::make_shared<VelMessaggioVista>();
  v->Id = id;
  v->Oggetto = m.Oggetto.empty() ? WTranslate::T("SenzaOggetto", "(senza oggetto)") : m.Oggetto;
  if (m.Da) {
    v->Da = m.Da->ToString();
    v->DaIndirizzo = vellettura_testo::Minuscolo(m.Da->Indirizzo);
  }
  v->A = velpostalettura_detail::Unite(m.A);
  v->Cc = velpostalettura_detail::Unite(m.Cc);
  // A message with HTML alone gets its plain text from the HTML; when a text part exists, that
  // part is used at the end.
  if (m.Html && !m.Testo) v->Testo = WHtmlText::ToPlain(*m.Html);
  v->Html = m.Html;
  for (const auto& parte : m.Incorporati) {
    if (!parte.ContentId) continue;
    // emplace keeps the first part when two share a Content-ID. Parts without one are left out,
    // since no reference could name them.
    v->Incorporati.emplace("cid:" + vellettura_testo::Minuscolo(*parte.ContentId),
                           std::string(parte.Dati.begin(), parte.Dati.end()));
  }
  // The index stored in the view is the attachment's position in the message, the same number
  // DatiAllegato and PreparaAllegato expect.
  for (size_t i = 0; i < m.Allegati.size(); ++i) {
    const auto& a = m.Allegati[i];
    v->Allegati.push_back(
        VelAllegato{static_cast<int32_t>(i), a.Nome, static_cast<int64_t>(a.Dati.size()), a.TipoMedia});
  }
  v->Invito = vicini_.InvitoDi(id, m);
  v->Sicurezza = aperto.Sicurezza;
  const auto sospetti = vicini_.SospettiMittente(m);
  v->MittenteDubbio = !sospetti.empty();
  v->Avvisi = vicini_.TestiAvvisi(m, sospetti);
  v->Disiscrizione = vicini_.Disiscrizione(m);
  if (auto record = archivio_.Tabella().Trova(id)) {
    const std::string& c = record->Cartella;
    // Newsgroups are looked up only for folders below "News/", ignoring case. The length test asks
    // for at least one character after the slash, so "news/x" passes and "News/" does not.
    if (c.size() > 5 && WAscii::Uguali(std::string_view(c).substr(0, 5), "News/")) v->Gruppi = vicini_.GruppiDi(m, c);
  }
  v->MessageId = m.MessageId;
  if (m.Data) v->Data = WDataOra::Locale(WTempo::LocaleDaUtc(m.Data->UtcTicks()));
  // The message is ours alone from here: its body moves into the view instead of being copied.
  if (m.Testo) v->Testo = std::move(*m.Testo);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Attachments and copies

std::string VelPostaLettura::DatiAllegato(int32_t id, int32_t indice, std::stop_token st) {
  // Straight from the file when it can be; a secured message, a file that is gone or cannot be read
  // whole, goes the full way (which reports why).
  if (const auto file = velpostalettura_detail::FileDi(archivio_, id))
    if (auto a = allegatiEml_.Leggi(*file, indice, st)) return std::move(a->Dati);
  // The full way also settles a wrong index: Allegato throws WFuoriIntervallo.
  VelAperto aperto = Apri(id);
  const auto& a = velpostalettura_detail::Allegato(aperto.Messaggio, indice);
  return std::string(a.Dati.begin(), a.Dati.end());
}

std::vector<std::filesystem::path> VelPostaLettura::SalvaAllegati(int32_t id, const std::filesystem::path& cartella) {
  // The folder is the user's choice: it is never made here (the atomic writer would make it).
  std::error_code ec;
  if (!std::filesystem::is_directory(cartella, ec))
    throw WNonTrovato(cartella.string() + ": " + TestoErrno(ENOENT));
  std::vector<std::filesystem::path> scritti;
  // One attachment in memory at a time when the file can be read straight.
  const auto file = velpostalettura_detail::FileDi(archivio_, id);
  // Elenco gives the number of attachments to expect, and they are then read one by one. Without a
  // file or a list, everything goes the full way below.
  if (const auto elenco = file ? allegatiEml_.Elenco(*file) : std::nullopt) {
    for (size_t i = 0; i < elenco->size(); ++i) {
      auto a = allegatiEml_.Leggi(*file, static_cast<int32_t>(i));
      if (!a) break;  // the file changed meanwhile: the rest the full way
      // The free name is sought after the previous attachment was written, so two called "a.pdf"
      // become "a.pdf" and "a (2).pdf".
      const auto percorso = Libero(cartella, VelAllegati::NomeSicuro(a->Nome));
      WAtomicFile::ScriviByte(percorso, a->Dati, true);
      scritti.push_back(percorso);
    }
    // Also ends the call for a message without attachments, where both sizes are 0.
    if (scritti.size() == elenco->size()) return scritti;
  }
  VelAperto aperto = Apri(id);
  // Files are written in attachment order, one for each, so the number written is also the next
  // index. If the direct way stopped at index 2 of 5, two files exist and this loop writes 2, 3
  // and 4.
  for (size_t i = scritti.size(); i < aperto.Messaggio.Allegati.size(); ++i) {
    const auto& a = aperto.Messaggio.Allegati[i];
    const auto percorso = Libero(cartella, VelAllegati::NomeSicuro(a.Nome));
    WAtomicFile::ScriviByte(percorso, std::span<const uint8_t>(a.Dati), true);
    scritti.push_back(percorso);
  }
  return scritti;
}

// Puts the local date and time before the subject so that copies sort by time: "Offerta 3/4" of 7
// March 2024 at 09:05 becomes "2024-03-07 0905 Offerta 3-4.eml", before NomeSicuro has its say.
// Without a date there is no prefix.
std::string VelPostaLettura::NomeEml(const WMailRecord& record) {
  std::string oggetto(WRifila(record.Oggetto));
  if (oggetto.empty()) oggetto = WTranslate::T("SenzaOggetto", "(senza oggetto)");
  std::string prefisso;
  if (record.Data) {
    const auto c = WTempo::Civile(WTempo::LocaleDaUtc(record.Data->UtcTicks()));
    prefisso = std::to_string(c.Anno) + "-" + velpostalettura_detail::Due(c.Mese) + "-" +
               velpostalettura_detail::Due(c.Giorno) + " " + velpostalettura_detail::Due(c.Ora) +
               velpostalettura_detail::Due(c.Minuto) + " ";
  }
  for (char& ch : oggetto)
    if (ch == '/' || ch == '\\') ch = '-';
  return VelAllegati::NomeSicuro(prefisso + oggetto + ".eml");
}

// Unlike SalvaAllegati, this creates the destination folder. Messages without a record or
// unreadable now are skipped, so the result can be shorter than ids and does not match it by
// position; a failure to write ends the copy.
std::vector<std::filesystem::path> VelPostaLettura::CopiaComeEml(const std::vector<int32_t>& ids,
                                                                 const std::filesystem::path& cartella) {
  std::filesystem::create_directories(cartella);
  std::vector<std::filesystem::path> scritti;
  for (int32_t id : ids) {
    auto record = archivio_.Tabella().Trova(id);
    if (!record) continue;
    std::string byte;
    try {
      byte = archivio_.Leggi(id);
    } catch (const WErrore& e) {
      if (velpostalettura_detail::Illeggibile(e)) continue;
      throw;
    }
    const auto percorso = Libero(cartella, NomeEml(*record));
    WAtomicFile::ScriviByte(percorso, byte, true);
    scritti.push_back(percorso);
  }
  return scritti;
}

// Reuses the folder made earlier while it is still private, and otherwise makes a new one, as
// after a temporary-files cleanup. The lock covers both check and creation, so two threads get the
// same folder.
std::filesystem::path VelPostaLettura::CartellaAllegati() {
  std::lock_guard lk(allegatiM_);
  if (!cartellaAllegati_.empty() && velpostalettura_detail::CartellaPrivata(cartellaAllegati_))
    return cartellaAllegati_;
  std::string modello = (std::filesystem::temp_directory_path() / "velastro-allegati-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself and creates the folder with mode
  // 0700, which CartellaPrivata asks for.
  if (!mkdtemp(modello.data())) LanciaErrno(errno, modello);
  cartellaAllegati_ = modello;
  return cartellaAllegati_;
}

// Writes the attachment to a temporary file and returns its path. Each message has a subfolder
// named after its id, so attachments of different messages with the same name do not overwrite
// each other.
std::filesystem::path VelPostaLettura::PreparaAllegato(int32_t id, int32_t indice) {
  std::string nome, dati;
  const auto file = velpostalettura_detail::FileDi(archivio_, id);
  if (auto a = file ? allegatiEml_.Leggi(*file, indice) : std::nullopt) {
    nome = std::move(a->Nome);
    dati = std::move(a->Dati);
  } else {
    VelAperto aperto = Apri(id);
    const auto& b = velpostalettura_detail::Allegato(aperto.Messaggio, indice);
    nome = b.Nome;
    dati.assign(b.Dati.begin(), b.Dati.end());
  }
  const std::filesystem::path sotto = CartellaAllegati() / std::to_string(id);
  // An existing folder is expected when a second attachment of the same message is prepared.
  // EEXIST also comes back for a file or a link, hence the lstat that follows.
  if (mkdir(sotto.c_str(), 0700) != 0 && errno != EEXIST) LanciaErrno(errno, sotto.string());
  // Inside the private folder only this user can have made it; still, never write through a link.
  struct stat st {};
  if (lstat(sotto.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw WErroreIO(sotto.string() + ": non è una cartella");
  const auto percorso = sotto / VelAllegati::NomeSicuro(nome);
  // A replaced file would keep its mode: an older copy made executable meanwhile must not pass
  // that on. The new copy is always 0600.
  std::error_code ec;
  std::filesystem::remove(percorso, ec);
  WAtomicFile::ScriviByte(percorso, dati, true);
  return percorso;
}

// Empties the folder but keeps it for the next attachment. The path is copied under the lock and
// the deletion runs outside it, so a slow removal does not hold up CartellaAllegati.
void VelPostaLettura::PulisciAllegati() {
  std::filesystem::path cartella;
  {
    std::lock_guard lk(allegatiM_);
    cartella = cartellaAllegati_;
  }
  if (cartella.empty()) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
    // Separate from ec, which ends the loop: one entry that cannot be examined or removed does not
    // stop the others.
    std::error_code e2;
    // is_directory follows links, so a link to a folder has to be excluded on its own.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    std::filesystem::remove_all(it->path(), e2);  // a folder that cannot go is left for next time
  }
}

// Both members are taken out under their locks and released outside them. A second call finds them
// empty and does nothing.
void VelPostaLettura::Chiudi() {
  std::shared_ptr<WImmaginiRemote> immagini;
  {
    std::lock_guard lk(immaginiM_);
    immagini = std::move(immagini_);
  }
  if (immagini) immagini->Dispose();
  std::filesystem::path cartella;
  {
    std::lock_guard lk(allegatiM_);
    cartella = std::exchange(cartellaAllegati_, {});
  }
  if (!cartella.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(cartella, ec);
  }
}

// Returns the name itself when free, otherwise the first free one numbered from 2, with the number
// before the last dot: "foto.jpg" gives "foto (2).jpg", "dati.tar.gz" gives "dati.tar (2).gz", and
// "LEGGIMI" gives "LEGGIMI (2)".
std::filesystem::path VelPostaLettura::Libero(const std::filesystem::path& cartella, std::string_view nome) {
  // A name the file system cannot look up (the folder not searchable, the path too long) is no
  // free name either, and neither is the next: that failure is the answer, not a search that
  // never ends.
  auto esiste = [](const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // taken name.
    const auto tipo = std::filesystem::symlink_status(p, ec).type();
    if (ec && tipo != std::filesystem::file_type::not_found) LanciaErrno(ec.value(), p.filename().string());
    return tipo != std::filesystem::file_type::not_found;
  };
  std::filesystem::path p = cartella / std::string(nome);
  if (!esiste(p)) return p;
  const size_t punto = nome.rfind('.');
  const std::string_view radice = punto == std::string_view::npos ? nome : nome.substr(0, punto);
  const std::string_view estensione = punto == std::string_view::npos ? std::string_view() : nome.substr(punto);
  for (int n = 2;; ++n) {
    p = cartella / (std::string(radice) + " (" + std::to_string(n) + ")" + std::string(estensione));
    if (!esiste(p)) return p;
  }
}

// ---------------------------------------------------------------------------------------------
// Remote images

int32_t VelPostaLettura::ScaricaImmaginiAsync(VelMessaggioVista& vista, const std::vector<std::string>& indirizzi,
                                              std::stop_token st) {
  // Images the view already holds are not requested again; when none is missing, the downloader is
  // not even created.
  const auto attuali = vista.ImmaginiRemote();
  std::vector<std::string> mancanti;
  for (const auto& a : indirizzi)
    if (!attuali->contains(a)) mancanti.push_back(a);
  if (mancanti.empty()) return 0;
  std::shared_ptr<WImmaginiRemote> immagini;
  {
    std::lock_guard lk(immaginiM_);
    // Created at the first download and then shared. The local copy keeps it alive if Chiudi takes
    // the member away during the download, which runs without the lock.
    if (!immagini_) immagini_ = std::make_shared<WImmaginiRemote>(opzioniImmagini_);
    immagini = immagini_;
  }
  auto scaricate = immagini->ScaricaAsync(mancanti, st);
  // Starts from the map the view holds now, not from the one read before the download, so images
  // added meanwhile are kept. The map is copied and replaced, not changed in place, because
  // readers may still hold the old one.
  auto nuova = std::make_shared<VelMessaggioVista::MappaImmagini>(*vista.ImmaginiRemote());
  for (auto& [indirizzo, byte] : scaricate) (*nuova)[indirizzo] = std::move(byte);
  vista.SostituisciImmaginiRemote(std::move(nuova));
  WLog::Log("immagini remote: " + std::to_string(scaricate.size()) + "/" + std::to_string(mancanti.size()) +
            " scaricate");
  // Counts the images obtained, which can be fewer than those asked for; the missing ones are
  // requested again at the next call.
  return static_cast<int32_t>(scaricate.size());
}
