// Engine family: POP3 accounts (the contract is in the header).
//
// The known-uid file grows by one appended, synced line per message taken (rewriting it whole for
// every message made a long first download quadratic); it is rewritten whole only when ids leave it.
// Deletions are booked in "pop3-<Id>.dele" before each DELE is sent: a server carries them out only
// at QUIT, so a connection lost before that would otherwise leave those messages on the server for
// good (their ids are known, so they are never taken, nor deleted, again); a message taken to be
// deleted has its deletion booked before its id is kept, for the same reason. Each synchronisation
// sends the booked ones still listed by the server again and forgets those the server carried out
// (its QUIT answered +OK after their DELE) and no longer lists. One sent on a connection lost before
// QUIT that a listing leaves out may still be on the server: it stays booked and known, as any
// missing id, so that it is deleted, not taken again, when it is listed again.

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "engine/posta/VelPostaPop.h"

#include "engine/posta/IVelViciniPop.h"
#include "engine/posta/VelAllegati.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "net/oauth2/WOAuth2.h"

namespace velpostapop_detail {

// The largest tick count a date-time can hold (9999-12-31 23:59:59.9999999).
constexpr int64_t kTickMassimo = 3'155'378'975'999'999'999;

std::filesystem::path FileDele(const std::filesystem::path& fileUid) {
  auto p = fileUid;
  p.replace_extension(".dele");
  return p;
}

// The lines of a file written by appending: a last line without its line feed is a torn append.
template <class F>
void PerOgniRiga(std::string_view testo, F&& f) {
  size_t i = 0;
  while (i < testo.size()) {
    const size_t fine = testo.find('\n', i);
    if (fine == std::string_view::npos) return;
    f(testo.substr(i, fine - i));
    i = fine + 1;
  }
}

// A file written by appending whose last line was torn: the next append would glue itself to it.
bool Strappato(const std::optional<std::string>& testo) {
  return testo && !testo->empty() && testo->back() != '\n';
}

void ScriviDele(const std::filesystem::path& file, const VelPostaPop::Dele& dele) {
  SostituisciFile(file, VelPostaPop::TestoDele(dele), true);
}

VelPostaPop::Dele LeggiDele(const std::filesystem::path& file) {
  const auto testo = LeggiFileSeEsiste(file);
  if (!testo) return {};
  VelPostaPop::Dele out = VelPostaPop::LeggiRigheDele(*testo);
  if (Strappato(testo)) ScriviDele(file, out);
  return out;
}

// Digits only, at most `massimo`.
std::optional<int64_t> Cifre(std::string_view numero, int64_t massimo) {
  if (numero.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : numero) {
    if (c < '0' || c > '9') return std::nullopt;
    const int cifra = c - '0';
    if (v > (massimo - cifra) / 10) return std::nullopt;
    v = v * 10 + cifra;
  }
  return v;
}

// New connections one synchronisation opens after messages that met the size limit while they
// streamed.
constexpr int32_t kConnessioniOltre = 10;

// The failures that end one account's synchronisation with a text for the user.
bool FallimentoDelServer(const WErrore& e) {
  if (dynamic_cast<const WPop3Exception*>(&e) || dynamic_cast<const WOAuth2Exception*>(&e)) return true;
  switch (e.Tipo()) {
    case WTipoErrore::TempoScaduto:
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
      return true;
    default:
      return false;
  }
}

}  // namespace velpostapop_detail

VelPostaPop::VelPostaPop(WMailStore& archivio, const WOrologio& orologio, WEvento<>& postaCambiata,
                         IVelViciniPop& vicini)
    : archivio_(archivio), orologio_(orologio), postaCambiata_(postaCambiata), vicini_(vicini) {}

const std::vector<std::pair<std::string, std::string>>& VelPostaPop::CartellePop3() {
  static const std::vector<std::pair<std::string, std::string>> t{
      {"INBOX", "\\Inbox"}, {"Posta inviata", "\\Sent"}, {"Bozze", "\\Drafts"}, {"Cestino", "\\Trash"}};
  return t;
}

std::filesystem::path VelPostaPop::FileUidPop(const VelAccount& account) const {
  return archivio_.Radice() / ".wmail" / ("pop3-" + account.Id + ".uid");
}

std::filesystem::path VelPostaPop::FileArrivoPop(const VelAccount& account) const {
  auto p = FileUidPop(account);
  p.replace_extension(".arrivo");
  return p;
}

std::optional<VelPostaPop::Arrivo> VelPostaPop::LeggiArrivo(std::string_view testo) {
  constexpr std::string_view kDa = "da=";
  const size_t fine = testo.find('\n');
  if (fine == std::string_view::npos || !testo.starts_with(kDa)) return std::nullopt;
  const std::string_view numero = testo.substr(kDa.size(), fine - kDa.size());
  Arrivo a;
  const auto [resto, errore] = std::from_chars(numero.data(), numero.data() + numero.size(), a.Da);
  if (errore != std::errc() || resto != numero.data() + numero.size() || numero.empty() || a.Da < 1)
    return std::nullopt;
  velpostapop_detail::PerOgniRiga(testo.substr(fine + 1), [&](std::string_view riga) {
    if (!riga.empty()) a.Id.emplace(riga);
  });
  return a;
}

std::string VelPostaPop::TestoArrivo(const Arrivo& arrivo) {
  std::string testo = "da=" + std::to_string(arrivo.Da) + "\n";
  for (const auto& id : arrivo.Id) testo += id + "\n";
  return testo;
}

std::multimap<int64_t, int32_t> VelPostaPop::SalvatiDa(int32_t da) {
  // In any folder: a rule or the user may have moved one since.
  std::vector<int32_t> ids = archivio_.Tabella().Id();
  std::erase_if(ids, [&](int32_t id) { return id < da; });
  std::multimap<int64_t, int32_t> candidati;
  archivio_.Tabella().PerOgni(ids, [&](const WMailRecord& r) { candidati.emplace(r.Dimensione, r.Id); });
  return candidati;
}

std::optional<int32_t> VelPostaPop::GiaSalvato(std::string_view byte, const std::multimap<int64_t, int32_t>& candidati,
                                               std::set<int32_t>& presi) {
  const auto [inizio, fine] = candidati.equal_range(static_cast<int64_t>(byte.size()));
  for (auto it = inizio; it != fine; ++it) {
    if (presi.count(it->second)) continue;
    const auto r = archivio_.Tabella().Trova(it->second);
    if (!r) continue;
    std::optional<std::string> file;
    try {
      file = LeggiFileSeEsiste(archivio_.PercorsoAssoluto(r->Cartella) / r->NomeFile());
    } catch (const WErrore&) {
      continue;  // unreadable: not proof that the message is here
    }
    if (file && *file == byte) {
      presi.insert(r->Id);
      return r->Id;
    }
  }
  return std::nullopt;
}

std::map<std::string, int64_t> VelPostaPop::LeggiRigheUidPop(std::string_view testo) {
  std::map<std::string, int64_t> out;
  velpostapop_detail::PerOgniRiga(testo, [&](std::string_view riga) {
    const size_t tab = riga.rfind('\t');
    if (tab == std::string_view::npos || tab == 0) return;
    // Beyond any date-time is no time at all.
    const auto v = velpostapop_detail::Cifre(riga.substr(tab + 1), velpostapop_detail::kTickMassimo);
    if (v) out[std::string(riga.substr(0, tab))] = *v;
  });
  return out;
}

std::filesystem::path VelPostaPop::FileAssentiPop(const VelAccount& account) const {
  auto p = FileUidPop(account);
  p.replace_extension(".assenti");
  return p;
}

std::map<std::string, VelPostaPop::Assenza> VelPostaPop::LeggiRigheAssenti(std::string_view testo) {
  std::map<std::string, Assenza> out;
  velpostapop_detail::PerOgniRiga(testo, [&](std::string_view riga) {
    const size_t t2 = riga.rfind('\t');
    if (t2 == std::string_view::npos || t2 == 0) return;
    const auto giri = velpostapop_detail::Cifre(riga.substr(t2 + 1), std::numeric_limits<int32_t>::max());
    if (!giri) return;
    const std::string_view resto = riga.substr(0, t2);
    const size_t t1 = resto.rfind('\t');
    if (t1 == std::string_view::npos || t1 == 0) return;
    const auto da = velpostapop_detail::Cifre(resto.substr(t1 + 1), velpostapop_detail::kTickMassimo);
    if (!da) return;
    out[std::string(resto.substr(0, t1))] = Assenza{*da, static_cast<int32_t>(*giri)};
  });
  return out;
}

std::string VelPostaPop::TestoAssenti(const std::map<std::string, Assenza>& assenti) {
  std::string testo;
  for (const auto& [id, a] : assenti) testo += id + "\t" + std::to_string(a.Da) + "\t" + std::to_string(a.Giri) + "\n";
  return testo;
}

VelPostaPop::Dele VelPostaPop::LeggiRigheDele(std::string_view testo) {
  Dele out;
  velpostapop_detail::PerOgniRiga(testo, [&](std::string_view riga) {
    if (riga.empty()) {
      // The ids before an empty line had their deletion carried out (no id is empty).
      out.Fatte.insert(out.Id.begin(), out.Id.end());
      return;
    }
    out.Id.emplace(riga);
  });
  return out;
}

std::string VelPostaPop::TestoDele(const Dele& dele) {
  std::string fatte, altre;
  for (const auto& id : dele.Id) (dele.Fatte.count(id) ? fatte : altre) += id + "\n";
  return fatte.empty() ? altre : fatte + "\n" + altre;
}

std::map<std::string, int64_t> VelPostaPop::LeggiUidPop(const VelAccount& account) const {
  auto testo = LeggiFileSeEsiste(FileUidPop(account));
  return testo ? LeggiRigheUidPop(*testo) : std::map<std::string, int64_t>{};
}

void VelPostaPop::ScriviUidPop(const VelAccount& account, const std::map<std::string, int64_t>& uid) {
  std::string testo;
  for (const auto& [id, ticks] : uid) testo += id + "\t" + std::to_string(ticks) + "\n";
  SostituisciFile(FileUidPop(account), testo, true);
}

void VelPostaPop::PreparaCartellePop(const VelAccount& account) {
  for (const auto& [nome, uso] : CartellePop3()) {
    const std::string relativa = archivio_.Cartella(account.Indirizzo, {nome});
    WImapSync::SegnaCartellaLocale(archivio_.PercorsoAssoluto(relativa), uso);
  }
}

void VelPostaPop::SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  using namespace velpostapop_detail;
  PreparaCartellePop(account);
  const auto fileUid = FileUidPop(account);
  const auto fileDele = FileDele(fileUid);
  const auto fileAssenti = FileAssentiPop(account);
  CreaCartellaPrivata(fileUid.parent_path());
  std::map<std::string, int64_t> noti;
  {
    const auto testo = LeggiFileSeEsiste(fileUid);
    if (testo) noti = LeggiRigheUidPop(*testo);
    if (Strappato(testo)) ScriviUidPop(account, noti);  // the good lines back before appending
  }
  Dele dele = LeggiDele(fileDele);
  std::set<std::string>& prenotate = dele.Id;
  // Deletions the server carried out before this synchronisation: such a message it no longer
  // lists is gone. One sent on a connection lost before QUIT may still be there: missing from a
  // listing, it stays known and booked as any other id missing (and its DELE goes again when it is
  // listed again).
  std::set<std::string> fattePrima = dele.Fatte;
  std::map<std::string, Assenza> assenti;
  if (const auto testo = LeggiFileSeEsiste(fileAssenti)) assenti = LeggiRigheAssenti(*testo);
  const auto assentiLetti = assenti;
  std::erase_if(assenti, [&](const auto& voce) { return !noti.count(voce.first); });

  auto client = vicini_.NuovoClientPop(account);
  struct Chiusura {
    std::unique_ptr<WPop3Client>& c;
    ~Chiusura() {
      if (c) c->Dispose();
    }
  } chiusura{client};

  int64_t nuovi = 0;
  // A message over the size limit costs only itself: it is left on the server (not stored, not
  // deleted, its id not kept) and the others come, over a new connection when the download met the
  // limit (the rest of that message is still on its way on the old one). The limit is asked of the
  // server's LIST first, so that a message known to be too big is not downloaded at all.
  std::set<std::string> lasciati;
  std::optional<std::pair<int64_t, int64_t>> oltre;  // the first one's size as far as known, the limit
  std::optional<std::string> rifiuto;
  std::optional<std::string> lento;  // the text of a message that did not come in time
  const auto fileArrivo = FileArrivoPop(account);
  std::optional<Arrivo> arrivoPrima;  // as read at the start: what a killed download was taking
  std::optional<Arrivo> arrivoSuDisco;
  std::set<std::string> daVerificare;
  int32_t arrivoDa = 0;
  std::multimap<int64_t, int32_t> candidati;
  std::set<int32_t> ritrovati;
  std::vector<std::pair<std::string, int32_t>> lista;
  std::set<std::string> sulServer;
  try {
    for (int32_t connessione = 1;; ++connessione) {
      if (connessione > 1) client = vicini_.NuovoClientPop(account);
      const size_t massimo = client->Limiti.MaxMessaggio;
      auto lascia = [&](const std::string& id, int64_t byte) {
        lasciati.insert(id);
        if (!oltre) oltre = std::pair{byte, static_cast<int64_t>(massimo)};
        WLog::Log(account.Indirizzo + ": il messaggio " + id + " (almeno " + std::to_string(byte) +
                  " byte) supera il limite di " + std::to_string(massimo) + " byte: lasciato sul server");
      };
      vicini_.Notifica(account.Indirizzo + ": " + WTranslate::T("StatoConnessione", "connessione..."));
      client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
      vicini_.AutenticaPopAsync(*client, account, segreto, st);
      lista = client->UidAsync(st);
      // An empty id cannot be kept: its message would be taken again at every synchronisation.
      std::erase_if(lista, [&](const auto& voce) {
        if (!voce.first.empty()) return false;
        WLog::Log(account.Indirizzo + ": il messaggio " + std::to_string(voce.second) +
                  " non ha un identificativo (UIDL): non preso");
        return true;
      });
      sulServer.clear();
      for (const auto& [id, numero] : lista) sulServer.insert(id);

      std::set<std::string> cancellate;
      auto prenota = [&](const std::string& id) {
        if (prenotate.count(id)) return;
        AccodaSincronizzato(fileDele, id + "\n");
        prenotate.insert(id);
      };
      auto cancella = [&](const std::string& id, int32_t numero) {
        if (!cancellate.insert(id).second) return;
        prenota(id);
        client->OkAsync("DELE " + std::to_string(numero), st);
      };

      // Booked deletions: those carried out that the server no longer lists are done; the ones it
      // lists are sent again (also those sent on a connection given up in this synchronisation:
      // without QUIT the server carried out none of them), and one carried out that it lists again
      // was not. One not carried out that it leaves out stays booked while its id is known.
      if (!prenotate.empty()) {
        Dele ancora;  // none of them carried out
        for (const auto& id : prenotate) {
          if (sulServer.count(id)) {
            ancora.Id.insert(id);
            fattePrima.erase(id);
          } else if (!dele.Fatte.count(id) && noti.count(id)) {
            ancora.Id.insert(id);
          }
        }
        if (ancora.Id.empty()) {
          std::filesystem::remove(fileDele);
        } else if (ancora != dele) {
          ScriviDele(fileDele, ancora);
        }
        dele = std::move(ancora);
        for (const auto& [id, numero] : lista)
          if (prenotate.count(id)) cancella(id, numero);
      }

      // A booked deletion is of a message taken before: it is not taken again, even when the
      // known-uid file was lost meanwhile (a RETR of a message marked deleted fails, and the
      // session would then fail the same way every time).
      auto daPrendereForse = [&](const std::string& id) {
        return !noti.count(id) && !cancellate.count(id) && !lasciati.count(id);
      };
      // The sizes, when there is something to take.
      std::map<int32_t, int64_t> dimensioni;
      if (std::any_of(lista.begin(), lista.end(), [&](const auto& voce) { return daPrendereForse(voce.first); })) {
        try {
          for (const auto& [numero, byte] : client->DimensioniAsync(st)) dimensioni.emplace(numero, byte);
        } catch (const WPop3Exception& e) {
          if (!e.Rifiuto) throw;  // a server without LIST: every message is downloaded under the limit
        }
      }
      std::vector<std::pair<std::string, int32_t>> daPrendere;
      for (const auto& voce : lista) {
        if (!daPrendereForse(voce.first)) continue;
        if (const auto it = dimensioni.find(voce.second);
            it != dimensioni.end() && it->second > static_cast<int64_t>(massimo)) {
          lascia(voce.first, it->second);
          continue;
        }
        daPrendere.push_back(voce);
      }
      const size_t n = daPrendere.size();
      // A download killed after storing a message and before its id reached the known-uid file
      // left that id in the file of the download under way: such a message is looked for among
      // those stored since, byte for byte, before it is stored again. The file lists what this
      // download takes before the first is stored.
      if (connessione == 1) {
        if (const auto testo = LeggiFileSeEsiste(fileArrivo)) arrivoPrima = LeggiArrivo(*testo);
        arrivoSuDisco = arrivoPrima;
        if (arrivoPrima)
          for (const auto& [id, numero] : daPrendere)
            if (arrivoPrima->Id.count(id)) daVerificare.insert(id);
        arrivoDa = archivio_.IdSuccessivo();
        if (!daVerificare.empty()) arrivoDa = std::min(arrivoDa, arrivoPrima->Da);
        // The messages stored by the killed download, read before this one stores any.
        if (!daVerificare.empty()) candidati = SalvatiDa(arrivoDa);
      }
      Arrivo arrivo;
      arrivo.Da = arrivoDa;
      for (const auto& [id, numero] : daPrendere) arrivo.Id.insert(id);
      if (!daPrendere.empty()) {
        if (arrivoSuDisco != arrivo) {
          SostituisciFile(fileArrivo, TestoArrivo(arrivo), true);
          arrivoSuDisco = arrivo;
        }
      } else {
        std::error_code ec;
        std::filesystem::remove(fileArrivo, ec);
        arrivoSuDisco.reset();
      }
      // A message the server refuses to hand over (a damaged or locked file on its side) holds
      // back only itself: the others come, the refusal is the account's problem, and it is asked
      // for again at the next synchronisation. Were it to end the synchronisation, it would end
      // every later one the same way, before any newer mail.
      bool altraConnessione = false;
      for (size_t i = 1; i <= n; ++i) {
        if (st.stop_requested()) throw WAnnullato("sincronizzazione annullata");
        const auto& [id, numero] = daPrendere[i - 1];
        std::vector<uint8_t> byte;
        try {
          byte = client->ScaricaAsync(numero, st);
        } catch (const WPop3OltreIlLimite&) {
          // Whatever its LIST said: the limit held while it streamed, and the connection is gone.
          lascia(id, static_cast<int64_t>(massimo) + 1);
          altraConnessione = true;
          break;
        } catch (const WTempoScaduto& e) {
          // A message that does not come within the time limit (a server that streams it without
          // end, slowly) holds back only itself, once in a synchronisation: a second one is the
          // server's silence, which ends the synchronisation as any other failure.
          if (lento) throw;
          lento = vicini_.Spiega(e, account);
          lasciati.insert(id);
          WLog::Log(account.Indirizzo + ": il messaggio " + id + " non arriva nel tempo limite (" + e.Messaggio() +
                    "): lasciato sul server");
          altraConnessione = true;
          break;
        } catch (const WPop3Exception& e) {
          if (!e.Rifiuto) throw;
          WLog::Log(account.Indirizzo + ": il server non consegna il messaggio " + id + " (" + e.Messaggio() + ")");
          if (!rifiuto) rifiuto = e.Messaggio();
          continue;
        }
        const std::string_view testo(reinterpret_cast<const char*>(byte.data()), byte.size());
        const bool giaQui = daVerificare.count(id) && GiaSalvato(testo, candidati, ritrovati).has_value();
        if (giaQui)
          WLog::Log(account.Indirizzo + ": il messaggio " + id +
                    " era gia' in archivio (scaricamento precedente interrotto): non salvato di nuovo");
        else
          archivio_.Salva(account.Indirizzo, {"INBOX"}, testo, 0, WMailFlags::Nessuno, true);
        // Its deletion is booked before its id is kept: a known id is never deleted (it may have
        // been taken while the account left mail on the server), so a download killed between the
        // two would leave the message on the server for good.
        if (!account.LasciaSulServer) prenota(id);
        const int64_t adesso = orologio_.UtcTicks();
        noti[id] = adesso;
        AccodaSincronizzato(fileUid, id + "\t" + std::to_string(adesso) + "\n");
        if (!giaQui) ++nuovi;
        if (!account.LasciaSulServer) cancella(id, numero);
        vicini_.Notifica(account.Indirizzo + ": INBOX " + std::to_string(i) + "/" + std::to_string(n));
        if (i % 20 == 0) postaCambiata_.Solleva();
      }
      if (altraConnessione) {
        client->Dispose();
        // Each new connection leaves one more message out, so this ends; a server that makes up
        // new ones to no end is left after a few, the rest waiting for the next synchronisation.
        if (connessione < kConnessioniOltre) continue;
        WLog::Log(account.Indirizzo + ": troppi messaggi oltre il limite: il resto al prossimo giro");
        break;
      }

      // Every id taken is in the known-uid file now (a refused one was not stored).
      if (!daPrendere.empty()) {
        std::error_code ec;
        std::filesystem::remove(fileArrivo, ec);
      }

      if (account.LasciaSulServer && account.GiorniSulServer > 0) {
        const int64_t limite = orologio_.UtcTicks() - int64_t{account.GiorniSulServer} * TicksPerGiorno;
        for (const auto& [id, numero] : lista) {
          auto it = noti.find(id);
          if (it != noti.end() && it->second < limite) cancella(id, numero);
        }
      }

      // The server carries out the deletions only when it answers QUIT with +OK.
      if (client->QuitAsync(st) && !cancellate.empty()) {
        const auto fatte = dele.Fatte;
        for (const auto& id : cancellate)
          if (prenotate.count(id)) dele.Fatte.insert(id);
        if (dele.Fatte != fatte) ScriviDele(fileDele, dele);
      }
      break;
    }

    // Ids the server no longer lists. One whose deletion was sent before is gone and forgotten. Any
    // other stays known until it has been missing for AssenzaGiri passes and AssenzaGiorni days: a
    // server that leaves some out for a while (a transient fault, a replica behind) and lists them
    // again would otherwise have each taken a second time. A listing with nothing in it while mail
    // is left on the server counts for nothing.
    const int64_t adesso = orologio_.UtcTicks();
    bool dimenticati = false;
    std::erase_if(assenti, [&](const auto& voce) { return sulServer.count(voce.first) > 0; });
    if (!(account.LasciaSulServer && sulServer.empty())) {
      for (auto it = noti.begin(); it != noti.end();) {
        const std::string& id = it->first;
        bool via = false;
        if (!sulServer.count(id)) {
          if (fattePrima.count(id)) {
            via = true;
          } else {
            auto [a, nuova] = assenti.try_emplace(id, Assenza{adesso, 0});
            if (a->second.Giri < std::numeric_limits<int32_t>::max()) ++a->second.Giri;
            via = a->second.Giri >= AssenzaGiri && adesso - a->second.Da >= int64_t{AssenzaGiorni} * TicksPerGiorno;
          }
        }
        if (via) {
          assenti.erase(id);
          it = noti.erase(it);
          dimenticati = true;
        } else {
          ++it;
        }
      }
    }
    // The missing ids first: were the known-uid file written and this one not, an id could be
    // kept longer than it should, never forgotten sooner.
    if (assenti != assentiLetti) {
      if (assenti.empty()) {
        std::error_code ec;
        std::filesystem::remove(fileAssenti, ec);
      } else {
        SostituisciFile(fileAssenti, TestoAssenti(assenti), true);
      }
    }
    if (dimenticati) ScriviUidPop(account, noti);
    // A booked deletion of an id forgotten as long gone goes with it.
    if (std::erase_if(prenotate, [&](const std::string& id) { return !sulServer.count(id) && !noti.count(id); }) > 0) {
      std::erase_if(dele.Fatte, [&](const std::string& id) { return !prenotate.count(id); });
      if (prenotate.empty()) {
        std::error_code ec;
        std::filesystem::remove(fileDele, ec);
      } else {
        ScriviDele(fileDele, dele);
      }
    }

    std::vector<std::string> problemi;
    if (rifiuto) problemi.push_back(Testi::F(Testi::ServerHaRisposto(), *rifiuto));
    if (lento) problemi.push_back(*lento);
    if (oltre)
      problemi.push_back(Testi::F(
          WTranslate::T("Pop3MessaggioTroppoGrande",
                        "Un messaggio di almeno {0} è rimasto sul server: è troppo grande per essere scaricato "
                        "(al massimo {1})."),
          VelAllegati::Dimensione(oltre->first), VelAllegati::Dimensione(oltre->second)));
    if (!problemi.empty()) {
      std::string testo = problemi.front();
      for (size_t i = 1; i < problemi.size(); ++i) testo += " · " + problemi[i];
      vicini_.Notifica(account.Indirizzo + ": " + testo);
      vicini_.SegnaProblema(account, testo);
    } else {
      vicini_.Notifica(account.Indirizzo + ": " +
               (nuovi > 0 ? WTranslate::P("MessaggiNuovi", nuovi, "{0} messaggio nuovo", "{0} messaggi nuovi", Testi::N0(nuovi))
                          : WTranslate::T("NessunMessaggioNuovo", "nessun messaggio nuovo")));
      vicini_.SegnaProblema(account, std::nullopt);
    }
    postaCambiata_.Solleva();
  } catch (const WErrore& e) {
    if (!FallimentoDelServer(e)) throw;
    if (nuovi > 0) postaCambiata_.Solleva();
    const std::string testo = dynamic_cast<const WPop3Exception*>(&e)
                                  ? Testi::F(Testi::ServerHaRisposto(), e.Messaggio())
                                  : vicini_.Spiega(e, account);
    vicini_.Notifica(account.Indirizzo + ": " + testo);
    vicini_.SegnaProblema(account, testo);
  }
}

std::optional<std::string> VelPostaPop::VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                                         std::stop_token st) {
  auto client = vicini_.NuovoClientPop(account);
  std::string testo;
  try {
    client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
    vicini_.AutenticaPopAsync(*client, account, segreto, st);
    (void)client->StatoAsync(st);
    client->QuitAsync(st);
    return std::nullopt;
  } catch (const WPop3Exception& e) {
    client->Dispose();
    testo = e.AccessoRifiutato ? Testi::UtentePasswordErrati() : Testi::F(Testi::ServerHaRisposto(), e.Messaggio());
  } catch (const WErrore& e) {
    client->Dispose();
    if (!vicini_.ErroreDiRete(e)) throw;
    testo = vicini_.Spiega(e, account);
  }
  WLog::Log("verifica POP3 di " + account.Indirizzo + " (" + account.ServerImap + ":" +
            std::to_string(account.PortaImap) + ") non riuscita: " + testo);
  return testo;
}
