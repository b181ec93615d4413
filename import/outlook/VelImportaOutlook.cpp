/*
 * Lists Outlook data files, works out how much of each folder earlier runs dealt with, and imports
 * the chosen folders into the local archive. FileTrovati and Cerca pick a file, Contenuto turns
 * its folder tree into rows with a note and a proposal, and Importa holds mail synchronisation
 * suspended while ImportaSospesa does the work. The key file links the steps: Contenuto and the
 * import build the same "nid:" prefix, so an item counted as done by the one is skipped by the
 * other. Messages are saved one at a time with their keys, while contacts are gathered and merged
 * at the end, even after a cancellation or an error.
 */
#include "import/outlook/VelImportaOutlook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "import/pst/WPstEml.h"
#include "import/thunderbird/VelImpronteImport.h"
#include "import/pst/WPstFile.h"
#include "import/pst/WPstReader.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;

namespace velimportaoutlook_detail {

constexpr uint16_t kPropClasse = 0x001A;
constexpr uint16_t kPropMessageId = 0x1035;

bool FinisceSenzaMaiuscole(std::string_view testo, std::string_view fine) {
  return testo.size() >= fine.size() && WAscii::Uguali(testo.substr(testo.size() - fine.size()), fine);
}

// A key is one line of the fingerprint file: line breaks inside a value become spaces.
std::string UnaRiga(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

// The folders below the user's mail folder, in tree order, with their names below it.
struct CartellaSotto {
  // A plain pointer into the tree that WPstReader::Cartelle returned. That tree must outlive these
  // entries, which is why both users of CartelleSotto keep it in the local `radice`.
  const WPstCartella* Cartella;
  std::vector<std::string> Nomi;
};

std::vector<CartellaSotto> CartelleSotto(const WPstCartella& utente) {
  const size_t togli = utente.Percorso().size();
  std::vector<CartellaSotto> v;
  const auto tutte = utente.Tutte();
  // Entry 0 is left out, because the rows stand for the folders below the user's folder and not
  // for that folder.
  for (size_t i = 1; i < tutte.size(); ++i) {
    auto nomi = tutte[i]->Percorso();
    // With the user's folder at [A] and a folder at [A, Posta, 2020], one name is cut and [Posta,
    // 2020] remains. The min keeps the erase within the vector when a path is shorter than the
    // user's.
    nomi.erase(nomi.begin(), nomi.begin() + static_cast<std::ptrdiff_t>(std::min(togli, nomi.size())));
    v.push_back({tutte[i], std::move(nomi)});
  }
  return v;
}

std::string Unisci(const std::vector<std::string>& nomi) {
  std::string s;
  for (const auto& n : nomi) {
    if (!s.empty()) s += '/';
    s += n;
  }
  return s;
}

// The ticks are taken in UTC, so a message's key does not change with the computer's time zone.
std::string DataUtc(const std::optional<WDataOra>& data) {
  return VelImportaThunderbird::DataImpronta(data ? std::optional<int64_t>(data->AUtc().Ticks) : std::nullopt);
}

// The start of a "nid:" key: the file key, and the store's own record key when it has one, so that
// two different stores with the same file name never share keys (a copied file keeps both).
std::string PrefissoNid(const std::string& percorso, WPstReader& reader) {
  // For Casa.pst with the record key bytes 0A 1F, node 42 ends up as "nid:casa.pst@0a1f:42".
  // Callers append only the node id, so changing this form would make items from earlier runs look
  // new.
  std::string p = "nid:" + VelImportaOutlook::ChiaveFile(percorso);
  const WPstByte chiave = reader.ChiaveArchivio();
  if (!chiave.empty()) {
    static constexpr char kCifre[] = "0123456789abcdef";
    p += '@';
    for (const uint8_t b : chiave) {
      p += kCifre[b >> 4];
      p += kCifre[b & 15];
    }
  }
  return p + ":";
}

std::unique_ptr<WPstReader> Apri(const std::string& percorso) {
  return std::make_unique<WPstReader>(std::make_unique<WPstFile>(percorso));
}

}  // namespace velimportaoutlook_detail

std::string VelFilePst::Dimensione() const { return VelAllegati::Dimensione(Byte); }

VelImportaOutlook::VelImportaOutlook(VelPosta& posta) : posta_(posta) {}

fs::path VelImportaOutlook::FileImpronte() const { return posta_.Archivio().Radice() / ".wmail" / "outlook.id"; }

std::string VelImportaOutlook::Tipo(std::string_view classe) {
  using namespace velimportaoutlook_detail;
  // A folder without a class counts as mail. The comparison is by prefix, so a class that extends
  // one of these names gets the same type.
  if (classe.empty() || WAscii::IniziaCon(classe, "IPF.Note") || WAscii::IniziaCon(classe, "IPF.Imap")) return "posta";
  if (WAscii::IniziaCon(classe, "IPF.Contact")) return "contatti";
  return "altro";
}

std::string VelImportaOutlook::Descrizione(std::string_view classe) {
  // Only the comparison uses the upper-cased copy; an unknown class is returned as it was spelled
  // in the file.
  const std::string c = WAscii::Maiuscolo(classe);
  if (c.starts_with("IPF.APPOINTMENT")) return "calendario";
  if (c.starts_with("IPF.TASK")) return "attività";
  if (c.starts_with("IPF.STICKYNOTE")) return "note";
  if (c.starts_with("IPF.JOURNAL")) return "diario";
  return std::string(classe);
}

std::string VelImportaOutlook::ChiaveFile(const std::string& percorso) {
  // The directory is not part of the key, so a file moved elsewhere is still recognised. ":" has
  // to go because it separates the parts of a "nid:" key.
  std::string k = WAscii::Minuscolo(fs::path(percorso).filename().string());
  std::replace(k.begin(), k.end(), ':', '_');
  return k;
}

std::string VelImportaOutlook::NormalizzaMessageId(std::string_view testo) {
  std::string_view t = WRifila(testo);
  // " <a@b> x" gives "a@b", and a bare "a@b" stays as it is. With "<" but no later ">" the whole
  // trimmed text is kept.
  if (const size_t a = t.find('<'); a != std::string_view::npos)
    if (const size_t c = t.find('>', a + 1); c != std::string_view::npos) t = WRifila(t.substr(a + 1, c - a - 1));
  return std::string(t);
}

std::unordered_set<std::string> VelImportaOutlook::Impronte() const {
  return VelImpronteImport(FileImpronte()).Chiavi();
}

void VelImportaOutlook::DimenticaImportazioni() {
  std::error_code ec;
  fs::remove(FileImpronte(), ec);
}

std::vector<VelFilePst> VelImportaOutlook::FileTrovati(const std::optional<std::string>& cartella) {
  std::string dove = cartella.value_or("");
  // The environment variable counts only when no folder was passed. An empty string passed on
  // purpose gives an empty list.
  if (!cartella) {
    const char* v = std::getenv("VELASTRO_OUTLOOK");
    dove = v ? v : "";
  }
  std::vector<VelFilePst> v;
  std::error_code ec;
  if (dove.empty() || !fs::is_directory(dove, ec)) return v;
  // A failure while reading the directory ends the scan without throwing, and the files found up
  // to then are still returned.
  for (fs::directory_iterator it(dove, ec), fine; !ec && it != fine; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string nome = it->path().filename().string();
    if (!velimportaoutlook_detail::FinisceSenzaMaiuscole(nome, ".pst") &&
        !velimportaoutlook_detail::FinisceSenzaMaiuscole(nome, ".ost"))
      continue;
    v.push_back(Descrivi(it->path().string()));
  }
  // Cerca relies on this order to try the largest file first. Files of equal size keep the order
  // in which the directory gave them.
  std::stable_sort(v.begin(), v.end(), [](const VelFilePst& a, const VelFilePst& b) { return a.Byte > b.Byte; });
  return v;
}

VelFilePst VelImportaOutlook::Descrivi(const std::string& percorso) {
  VelFilePst f;
  f.Percorso = percorso;
  f.Nome = fs::path(percorso).stem().string();
  std::error_code ec;
  const auto byte = fs::file_size(percorso, ec);
  f.Byte = ec ? 0 : static_cast<int64_t>(byte);
  // Opening for reading is the actual test, and the descriptor is closed at once. Only the listed
  // errors set Aperto; a file that does not exist leaves it false, with a size of 0.
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  else f.Aperto = errno == EACCES || errno == EPERM || errno == EIO || errno == EBUSY || errno == ETXTBSY;
  return f;
}

VelContenutoPst VelImportaOutlook::Contenuto(const std::string& percorso) const {
  using namespace velimportaoutlook_detail;
  VelContenutoPst contenuto;
  try {
    auto reader = Apri(percorso);
    const auto radice = reader->Cartelle();
    const WPstCartella* utente = reader->CartellaUtente(*radice);
    const auto impronte = Impronte();
    const std::string prefisso = PrefissoNid(percorso, *reader);
    for (const auto& [c, nomi] : CartelleSotto(*utente)) {
      const auto ids = reader->Messaggi(*c);
      int32_t fatti = 0;
      // Progress is counted by node key, not by a stored total, so items added to the folder since
      // the last run show up as not yet imported.
      for (const uint32_t nid : ids)
        if (impronte.contains(prefisso + std::to_string(nid))) ++fatti;
      VelCartellaPst r;
      r.Nid = c->Nid;
      r.Percorso = Unisci(nomi);
      r.Elementi = static_cast<int32_t>(ids.size());
      r.Tipo = Tipo(c->Classe);
      if (r.Tipo == "altro")
        r.Nota = Testi::F(WTranslate::T("NotaNonImportata", "non importata ({0})"), Descrizione(c->Classe));
      else if (r.Elementi == 0)
        r.Nota = WTranslate::T("NotaVuota", "vuota");
      else if (fatti == r.Elementi)
        r.Nota = WTranslate::T("NotaGiaImportata", "già importata");
      else if (fatti > 0)
        r.Nota = WTranslate::T("NotaInParte", "importata in parte: riprende da dove era rimasta");
      // A folder is proposed while something in it is left to do: 10 items with 4 done are
      // proposed, 10 with 10 done are not, and neither is an empty folder.
      r.Scelta = r.Tipo != "altro" && r.Elementi > 0 && fatti < r.Elementi;
      if (r.Tipo == "posta") contenuto.Mail += r.Elementi;
      if (r.Tipo == "contatti") contenuto.Contatti += r.Elementi;
      contenuto.Cartelle.push_back(std::move(r));
    }
  } catch (const WPstException& e) {
    // Reader failures leave here as WDatiNonValidi, so callers need not know WPstException. Cerca
    // depends on this to pass over a damaged file.
    throw WDatiNonValidi(e.Messaggio(), e.Copia());
  }
  return contenuto;
}

std::optional<VelPropostaPst> VelImportaOutlook::Cerca(const std::optional<std::string>& cartella) const {
  for (const auto& f : FileTrovati(cartella)) {
    // Files that cannot be opened and .ost files are never proposed, although FileTrovati lists
    // them.
    if (f.Aperto || !velimportaoutlook_detail::FinisceSenzaMaiuscole(f.Percorso, ".pst")) continue;
    try {
      VelContenutoPst c = Contenuto(f.Percorso);
      if (std::any_of(c.Cartelle.begin(), c.Cartelle.end(), [](const VelCartellaPst& r) { return r.Scelta; }))
        return VelPropostaPst{f, std::move(c)};
    } catch (const WErrore& e) {
      // Errors that concern this one file are logged and the search goes on with the next smaller
      // one. Other kinds end the search.
      if (e.Tipo() != WTipoErrore::DatiNonValidi && e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::AccessoNegato)
        throw;
      WLog::Log("file di Outlook non leggibile: " + f.Nome + " (" + e.Messaggio() + ")");
    }
  }
  return std::nullopt;
}

VelEsitoTb VelImportaOutlook::Importa(const std::string& percorso, const std::vector<uint32_t>& scelte,
                                      const std::function<void(const VelAvanzamentoTb&)>& progresso,
                                      std::stop_token annulla) {
  // The returned object has to stay in a local: the suspension must last until ImportaSospesa has
  // saved the index and closed the key file.
  auto sospensione = posta_.SospendiSincronizzazione(annulla);
  return ImportaSospesa(percorso, scelte, progresso, annulla);
}

VelEsitoTb VelImportaOutlook::ImportaSospesa(const std::string& percorso, const std::vector<uint32_t>& scelte,
                                             const std::function<void(const VelAvanzamentoTb&)>& progresso,
                                             std::stop_token annulla) {
  using namespace velimportaoutlook_detail;
  const auto inizio = Orologio();
  VelEsitoTb esito;
  VelImpronteImport impronte(FileImpronte());
  // Message-IDs by target folder ("<folder>\n<id>"): one copy per folder.
  auto noto = impronte.Riprendi(posta_, NormalizzaMessageId);
  int32_t prossimoId = noto.ProssimoId;
  std::unordered_set<std::string>& messageId = noto.MessageId;
  std::string prefisso;
  const std::string nomeFile = fs::path(percorso).stem().string();
  auto ultimoAvviso = inizio;
  bool primoAvviso = true;
  impronte.Apri();
  // Contacts count as dealt with once they are merged, at the end.
  std::vector<std::string> chiaviContatti;

  std::unique_ptr<WPstReader> reader;
  std::vector<VelContattoRubrica> contatti;
  // The closing step for success, cancellation and error alike. Contact keys are added only after
  // AggiungiContatti has returned: if the merge throws, they are not recorded and the next run
  // reads those contacts again.
  auto fine = [&] {
    if (reader) reader->Dispose();
    if (!contatti.empty()) std::tie(esito.ContattiNuovi, esito.ContattiUniti) = posta_.AggiungiContatti(std::move(contatti));
    for (const auto& k : chiaviContatti) impronte.Aggiungi(k);
    impronte.Scarica();
    posta_.Archivio().Indice().Salva();
    posta_.PostaCambiata.Solleva();
    esito.Durata = std::chrono::duration_cast<std::chrono::milliseconds>(Orologio() - inizio);
    WLog::Log("importazione da Outlook (" + fs::path(percorso).filename().string() + "): " + esito.ToString());
    impronte.Chiudi();
  };
  try {
    reader = Apri(percorso);
    prefisso = PrefissoNid(percorso, *reader);
    const auto radice = reader->Cartelle();
    const WPstCartella* utente = reader->CartellaUtente(*radice);
    struct Scelta {
      CartellaSotto Cartella;
      std::vector<uint32_t> Ids;
    };
    std::vector<Scelta> cartelle;
    int64_t totale = 0, fatti = 0;
    for (auto& c : CartelleSotto(*utente))
      if (std::find(scelte.begin(), scelte.end(), c.Cartella->Nid) != scelte.end()) {
        auto ids = reader->Messaggi(*c.Cartella);
        // The total covers items imported earlier too, since they also pass through the loop and
        // raise `fatti`.
        totale += static_cast<int64_t>(ids.size());
        cartelle.push_back({std::move(c), std::move(ids)});
      }
    for (const auto& [c, ids] : cartelle) {
      if (annulla.stop_requested()) throw WAnnullato("importazione annullata");
      ++esito.Cartelle;
      // The file name without extension is the top level, so folder Posta/2020 of Casa.pst is
      // saved under Outlook, Casa, Posta, 2020.
      std::vector<std::string> livelli{nomeFile};
      livelli.insert(livelli.end(), c.Nomi.begin(), c.Nomi.end());
      const bool rubrica = Tipo(c.Cartella->Classe) == "contatti";
      const std::string cartella = rubrica ? std::string() : posta_.Archivio().Cartella("Outlook", livelli);
      for (const uint32_t nid : ids) {
        if (annulla.stop_requested()) throw WAnnullato("importazione annullata");
        ++fatti;
        const auto adesso = Orologio();
        // The first item is reported at once, later ones at least 200 ms apart, so that a long run
        // of skipped items does not flood the callback.
        if (progresso && (primoAvviso || adesso - ultimoAvviso >= std::chrono::milliseconds(200))) {
          primoAvviso = false;
          ultimoAvviso = adesso;
          std::optional<std::chrono::milliseconds> restante;
          const double trascorso = std::chrono::duration<double>(adesso - inizio).count();
          // The first two seconds give no estimate. After that, 50 of 200 items in 10 s give 150 *
          // 10 / 50 = 30 s left. `fatti` is at least 1 here, so the division is defined.
          if (trascorso > 2.0)
            restante = std::chrono::milliseconds(static_cast<int64_t>(
                static_cast<double>(totale - fatti) * trascorso / static_cast<double>(fatti) * 1000.0));
          progresso(VelAvanzamentoTb{c.Cartella->Nome, fatti, totale, esito.Importati, restante});
        }
        const std::string chiaveNid = prefisso + std::to_string(nid);
        if (impronte.Contiene(chiaveNid)) {
          ++esito.GiaPresenti;
          continue;
        }
        std::unique_ptr<WPstMessaggio> m;
        try {
          // An unreadable item leaves `m` empty and counts as an error. No key is written for it,
          // so the next run tries it again.
          m = reader->Messaggio(nid);
        } catch (const WPstException&) {
        }
        if (!m) {
          ++esito.Errori;
          continue;
        }
        if (rubrica) {
          const std::string classe = m->Stringa(kPropClasse);
          if (classe.size() > 10 && WAscii::IniziaCon(classe, "IPM.Contact")) {
            const WPstContatto p = WPstEml::Contatto(*reader, *m);
            contatti.push_back(VelContattoRubrica{p.Nome, p.Email, p.Telefoni, p.Organizzazione, p.Soprannome, p.Note,
                                                  "Outlook · " + nomeFile, false, std::nullopt});
          }
          // An item of another class in a contacts folder gets its key as well, though it adds no
          // contact; otherwise the folder would never count as fully imported.
          chiaviContatti.push_back(chiaveNid);
          continue;
        }
        if (!WPstEml::EPosta(*m)) continue;
        const std::string mid(WRifila(m->Stringa(kPropMessageId)));
        std::string chiaveId;
        if (mid.size() >= 3) {
          const std::string data = DataUtc(WPstEml::Data(*m));
          // The folder is part of the key, so the same mail in two folders is kept in both. The
          // node key is still added on a match, which lets the next run skip the item without
          // reading it.
          chiaveId = VelImpronteImport::UnaRiga("id:" + mid + "|" + data + "|" + cartella);
          // Keys of earlier versions name no folder.
          if (impronte.Contiene(chiaveId) || impronte.Contiene(UnaRiga("id:" + mid + "|" + data))) {
            ++esito.GiaPresenti;
            impronte.Aggiungi(chiaveNid);
            continue;
          }
        }
        const std::string norm = NormalizzaMessageId(mid);
        // The insert is both the test and the reservation: a second copy in the same folder fails
        // here even when its date differs and the "id:" key did not match.
        if (!norm.empty() && !messageId.insert(cartella + "\n" + norm).second) {
          ++esito.GiaPresenti;
          impronte.Aggiungi(chiaveNid);
          continue;
        }
        std::vector<std::string> chiavi{chiaveNid};
        if (!chiaveId.empty()) chiavi.push_back(chiaveId);
        try {
          const std::string eml = WPstEml::Eml(*m);
          const int stato = WPstEml::Stato(*m);
          // Stato's bit 1 stays flag 1 and its bit 0x100 becomes flag 4, so 0x101 gives 5.
          const auto flag = static_cast<WMailFlags>(((stato & 1) ? 1 : 0) | ((stato & 0x100) ? 4 : 0));
          // The keys go out before the save, together with the id the record is expected to get.
          // Eml and Stato run first, so a message that cannot be converted has written nothing
          // yet.
          impronte.PrimaDelSalvataggio(prossimoId, cartella, chiavi);
          const WMailRecord r = posta_.Archivio().Salva("Outlook", livelli, eml, 0, flag, false);
          prossimoId = std::max(prossimoId, r.Id + 1);
          ++esito.Importati;
        } catch (const WErrore& e) {
          const auto t = e.Tipo();
          // These kinds are taken as trouble with one message: it is counted and the loop goes on.
          // Any other kind ends the import through the closing step.
          if (t != WTipoErrore::IO && t != WTipoErrore::AccessoNegato && t != WTipoErrore::DatiNonValidi &&
              t != WTipoErrore::Formato && t != WTipoErrore::Argomento && t != WTipoErrore::FuoriIntervallo)
            throw;
          // Both reservations are undone, the keys and the Message-ID. Otherwise a later copy in
          // the same folder would be taken for a duplicate of a message that was not saved.
          impronte.Ritira(chiavi);
          if (!norm.empty()) messageId.erase(cartella + "\n" + norm);
          ++esito.Errori;
        }
      }
      impronte.Scarica();
    }
  } catch (const WAnnullato&) {
    // A cancellation is a normal result: the closing step still runs, and the contacts gathered so
    // far are merged.
    esito.Interrotto = true;
  } catch (...) {
    fine();
    throw;
  }
  fine();
  return esito;
}
