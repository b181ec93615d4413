// The test writer's files read by two independent tools, readpst (pst-utils) and pffexport
// (pff-tools), and by the reader: all three must agree on folders, message counts, subjects,
// senders, attachments and embedded messages, so that the writer and the reader cannot share a
// misreading of the format.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "import/pst/WPstReader.h"
#include "mail/model/WMimeHeaders.h"
#include "tests/import/pst/PstFixture.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace wpst_peer_test {

namespace fs = std::filesystem;
using pstscrittore::Byte;

// One line per message: folder path, subject, sender, attachments (name:size) and embedded
// messages' subjects, each list sorted; the whole listing sorted.
using Elenco = std::vector<std::string>;

// The lists are taken by value and sorted here, so the order in which a tool reports attachments
// does not matter. A fixture message gives "/Posta in arrivo | Saluti da Roma | Mario Rossi |
// nota.txt:4 |" and then Inoltrato in angle brackets; with both lists empty the line ends in " |
// |".
std::string Riga(const std::string& cartella, const std::string& oggetto, const std::string& mittente,
                 std::vector<std::string> allegati, std::vector<std::string> incorporati) {
  std::sort(allegati.begin(), allegati.end());
  std::sort(incorporati.begin(), incorporati.end());
  std::string s = cartella + " | " + oggetto + " | " + mittente + " |";
  for (const auto& a : allegati) s += " " + a;
  s += " |";
  for (const auto& i : incorporati) s += " <" + i + ">";
  return s;
}

// A file that cannot be opened gives an empty string, which then shows up as empty fields in the
// comparison.
std::string Leggi(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Elenco DalLettore(const fs::path& file) {
  WPstReader r(std::make_unique<WPstFile>(file));
  auto radice = r.Cartelle();
  const WPstCartella* utente = r.CartellaUtente(*radice);
  Elenco out;
  for (const WPstCartella* c : utente->Tutte()) {
    std::string percorso;
    // Drops the user folder's own path, so that paths start at the same level as in the tools'
    // output: with a one-part user path, Top of Personal Folders/Posta in arrivo becomes /Posta in
    // arrivo.
    for (size_t i = utente->Percorso().size(); i < c->Percorso().size(); ++i) percorso += "/" + c->Percorso()[i];
    for (uint32_t id : r.Messaggi(*c)) {
      auto m = r.Messaggio(id);
      std::vector<std::string> allegati, incorporati;
      for (const auto& a : m->Allegati) {
        if (a.Dati) allegati.push_back(a.Nome() + ":" + std::to_string(a.Dati->size()));
        if (a.Messaggio) incorporati.push_back(a.Messaggio->Stringa(0x0037));
      }
      out.push_back(Riga(percorso, m->Stringa(0x0037), m->Stringa(0x0C1A), allegati, incorporati));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The value of a "Name:<tabs>value" line of pffexport's text files.
std::string Campo(const std::string& testo, const std::string& nome) {
  std::istringstream in(testo);
  std::string riga;
  while (std::getline(in, riga)) {
    // The name must stand at the start of the line and be followed by a colon; the first such line
    // wins.
    if (riga.rfind(nome + ":", 0) != 0) continue;
    std::string v = riga.substr(nome.size() + 1);
    // For a value of tabs and spaces alone find_first_not_of gives npos and the whole text is
    // erased, leaving an empty string.
    v.erase(0, v.find_first_not_of("\t "));
    return v;
  }
  return "";
}

Elenco DaPffexport(const fs::path& esportati) {
  Elenco out;
  const fs::path base = esportati / "Top of Personal Folders";
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    if (!it->is_directory() || p.filename().string().rfind("Message", 0) != 0) continue;
    // Keeps the walk out of the message directory; otherwise messages embedded under Attachments
    // could be listed as messages of their own.
    it.disable_recursion_pending();
    std::string cartella;
    for (const auto& parte : fs::relative(p.parent_path(), base)) {
      // For a message right under base the relative path is a lone dot, which must give an empty
      // folder path.
      if (parte != ".") cartella += "/" + parte.string();
    }
    const std::string intestazioni = Leggi(p / "OutlookHeaders.txt");
    std::vector<std::string> allegati, incorporati;
    if (fs::exists(p / "Attachments")) {
      for (const auto& a : fs::directory_iterator(p / "Attachments")) {
        const std::string nome = a.path().filename().string();
        // A directory among the attachments is an embedded message, exported with headers of its
        // own one level further down.
        if (a.is_directory()) {
          for (const auto& e : fs::directory_iterator(a.path()))
            incorporati.push_back(Campo(Leggi(e.path() / "OutlookHeaders.txt"), "Subject"));
        } else {
          // Drops the prefix up to the first underscore: 1_nota.txt would become nota.txt, and
          // later underscores stay. Without one, npos + 1 wraps to 0 and the whole name is kept.
          allegati.push_back(nome.substr(nome.find('_') + 1) + ":" + std::to_string(fs::file_size(a.path())));
        }
      }
    }
    out.push_back(Riga(cartella, Campo(intestazioni, "Subject"), Campo(intestazioni, "Sender name"), allegati, incorporati));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// readpst -S writes each message as a numbered file and its attachments as "<number>-<name>";
// embedded messages stay inside their message as message/rfc822 parts.
Elenco DaReadpst(const fs::path& cartellaArchivio) {
  Elenco out;
  // Files are grouped by folder first, since a message needs to see the files beside it, in
  // whatever order the walk finds them.
  std::map<fs::path, std::vector<fs::path>> perCartella;
  for (const auto& it : fs::recursive_directory_iterator(cartellaArchivio))
    if (it.is_regular_file()) perCartella[it.path().parent_path()].push_back(it.path());
  for (const auto& it : fs::recursive_directory_iterator(cartellaArchivio)) {
    const std::string nome = it.path().filename().string();
    // A name of digits alone is a message; 12-nota.txt has other characters and is left for the
    // attachment search below.
    if (!it.is_regular_file() || nome.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cartella;
    for (const auto& parte : fs::relative(it.path().parent_path(), cartellaArchivio))
      if (parte != ".") cartella += "/" + parte.string();
    std::istringstream in(Leggi(it.path()));
    std::string riga, oggetto, mittente;
    std::vector<std::string> allegati, incorporati;
    // Set at a message/rfc822 part header, so that the next Subject line is taken as the embedded
    // message's, and then cleared. Without it that subject would be lost, because oggetto is
    // already filled.
    bool incorporato = false;
    while (std::getline(in, riga)) {
      if (!riga.empty() && riga.back() == '\r') riga.pop_back();
      if (riga.rfind("Content-Type: message/rfc822", 0) == 0) incorporato = true;
      if (riga.rfind("Subject: ", 0) == 0) {
        const std::string s = WMimeHeaders::DecodificaParole(riga.substr(9));
        if (oggetto.empty() && !incorporato) oggetto = s;
        else if (incorporato) {
          incorporati.push_back(s);
          incorporato = false;
        }
      }
      if (riga.rfind("From: ", 0) == 0 && mittente.empty()) {
        std::string v = WMimeHeaders::DecodificaParole(riga.substr(6));
        // Cuts the address off from its opening bracket on; the next line takes away quotes around
        // the name. Without a bracket rfind gives npos and v stays whole.
        v = v.substr(0, v.rfind(" <"));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        mittente = v;
      }
    }
    for (const auto& a : perCartella[it.path().parent_path()]) {
      const std::string n = a.filename().string();
      // The hyphen keeps message 1 from claiming 12-nota.txt. For 1-nota.txt of 4 bytes the entry
      // is nota.txt:4.
      if (n.rfind(nome + "-", 0) == 0) allegati.push_back(n.substr(nome.size() + 1) + ":" + std::to_string(fs::file_size(a)));
    }
    out.push_back(Riga(cartella, oggetto, mittente, allegati, incorporati));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One message per line in a single string lets gtest show a line-by-line difference instead of two
// long lists.
std::string Unisci(const Elenco& e) {
  std::string s;
  for (const auto& r : e) s += r + "\n";
  return s;
}

struct Variante {
  std::string Nome;
  bool Unicode;
  int Codifica;
  int CodePage;
  int Blocco;
  int Molti = 0;  // extra messages: B-trees of several levels, rows in a subnode, a deeper row index
};

TEST(WPstPeer, ReadpstEPffexportConcordanoColLettore) {
  const auto readpst = velpeer::TrovaProgramma("readpst");
  const auto pffexport = velpeer::TrovaProgramma("pffexport");
  const auto pffinfo = velpeer::TrovaProgramma("pffinfo");
  // These checks must come first: the optionals are dereferenced below without another test.
  VEL_RICHIEDI_PEER(readpst.has_value(), "readpst (pst-utils)");
  VEL_RICHIEDI_PEER(pffexport.has_value() && pffinfo.has_value(), "pffexport, pffinfo (pff-tools)");
  const Variante varianti[] = {
      {"unicode-nessuna", true, 0, 0, 0},     {"unicode-permuta", true, 1, 0, 0},
      {"unicode-ciclica", true, 2, 0, 0},     {"ansi-nessuna", false, 0, 0, 0},
      {"ansi-permuta", false, 1, 0, 0},       {"ansi-ciclica", false, 2, 0, 0},
      {"ansi-1251", false, 1, 1251, 0},       {"unicode-blocchi-piccoli", true, 2, 0, 512},
      {"ansi-blocchi-piccoli", false, 0, 0, 512},
      {"unicode-molti", true, 1, 0, 0, 500},  {"ansi-molti", false, 2, 0, 0, 650},
  };
  const std::string cirillico = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  for (const auto& v : varianti) {
    SCOPED_TRACE(v.Nome);
    veltest::CartellaTemporanea dir;
    auto cartelle = pstfixture::Archivio(v.CodePage);
    if (v.CodePage == 1251) {
      // pffexport drops the first character of an 8-bit subject that begins with a non-ASCII letter:
      // the subject starts with an ASCII word.
      pstscrittore::Messaggio m = pstfixture::Msg("Re: " + cirillico, cirillico + " " + cirillico);
      m.CodePage = 1251;
      m.Allegati.push_back({cirillico + ".txt", Byte{'z', 'z'}});
      cartelle[0].Messaggi.push_back(m);
    }
    for (int i = 0; i < v.Molti; ++i) {
      pstscrittore::Messaggio m = pstfixture::Msg("Numero " + std::to_string(i), "Mittente " + std::to_string(i % 7));
      m.Destinatari = {{"Anna", "anna@example.org", 1}};
      cartelle[0].Messaggi.push_back(m);
    }
    pstscrittore::Opzioni o;
    o.Unicode = v.Unicode;
    o.Codifica = v.Codifica;
    o.DimensioneBloccoMassima = v.Blocco;
    const fs::path file = dir / (v.Nome + ".pst");
    pstscrittore::Salva(file, pstscrittore::Scrivi(cartelle, o));

    // The format and the encoding as pffinfo names them, and as the reader finds them.
    std::string info;
    ASSERT_EQ(velpeer::Esegui({pffinfo->string(), file.string()}, &info), 0) << info;
    // Indexed by Codifica, so the order must follow its values 0, 1 and 2.
    const char* codifiche[] = {"none", "compressible", "high"};
    EXPECT_NE(info.find(std::string("Encryption type:\t") + codifiche[v.Codifica] + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find(v.Unicode ? "File type:\t\t64-bit" : "File type:\t\t32-bit"), std::string::npos) << info;
    {
      WPstFile f(file.string());
      EXPECT_EQ(f.Codifica(), v.Codifica);
      EXPECT_EQ(f.Unicode(), v.Unicode);
    }

    const Elenco nostro = DalLettore(file);
    // Agreement alone would also hold for three empty listings, so the count is fixed: three
    // fixture messages, one more for code page 1251, plus Molti, for instance 503 for
    // unicode-molti.
    ASSERT_EQ(nostro.size(), (v.CodePage == 1251 ? 4u : 3u) + size_t(v.Molti));

    std::string uscita;
    fs::create_directories(dir / "readpst");
    ASSERT_EQ(velpeer::Esegui({readpst->string(), "-q", "-j", "0", "-S", "-D", "-o", (dir / "readpst").string(), file.string()}, &uscita), 0)
        << uscita;
    // The two tools root their output differently, readpst under Cartelle personali and pffexport
    // under Top of Personal Folders; each is taken as the base so that folder paths compare equal.
    EXPECT_EQ(Unisci(DaReadpst(dir / "readpst" / "Cartelle personali")), Unisci(nostro));

    // pffexport adds .export to the target name, hence the pff.export directory read below.
    std::vector<std::string> argv{pffexport->string(), "-q", "-t", (dir / "pff").string()};
    if (v.CodePage == 1251) {
      // The 8-bit strings of this file need their code page named on the command line.
      argv.push_back("-c");
      argv.push_back("windows-1251");
    }
    argv.push_back(file.string());
    ASSERT_EQ(velpeer::Esegui(argv, &uscita), 0) << uscita;
    EXPECT_EQ(Unisci(DaPffexport(dir / "pff.export")), Unisci(nostro));
    // pffexport also shows the empty folder.
    EXPECT_TRUE(fs::is_directory(dir / "pff.export" / "Top of Personal Folders" / "Posta inviata"));
  }
}

}  // namespace wpst_peer_test
