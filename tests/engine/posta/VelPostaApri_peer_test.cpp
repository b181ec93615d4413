// Opening secured mail made by real tools: PGP/MIME and inline OpenPGP messages written by gpg
// (encrypted, signed, both, cleartext, a block inside other text, Autocrypt), S/MIME messages
// written by `openssl cms` (signed, encrypted, by another address, untrusted chain), each giving
// the verdict and the problem text the reader shows; and the read cache emptied by a key import.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WBase64.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "security/pgpmime/WPgpMime.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace velpostaapri_peer_test {

std::string Crlf(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) r += '\r';
    r += s[i];
  }
  return r;
}

int32_t Salva(VelPosta& posta, const std::string& byte) {
  return posta.Archivio().Salva("io@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
}

std::string Testa(const std::string& da, const std::string& extra = "") {
  return "From: " + da + "\r\nTo: io@esempio.test\r\nSubject: prova\r\nDate: Tue, 04 Mar 2025 09:15:00 +0100\r\n" +
         extra + "MIME-Version: 1.0\r\n";
}

// gpg with two keys of ours (own "Io", correspondent "Anna") and one nobody imported ("Bruno").
struct Gpg {
  velpeer::GnuPg g;
  std::string io, anna, bruno;
  Gpg() {
    io = g.NuovaChiave("Io <io@esempio.test>", "ed25519", "sign", "cv25519");
    anna = g.NuovaChiave("Anna <anna@esempio.test>", "ed25519", "sign", "cv25519");
    bruno = g.NuovaChiave("Bruno <bruno@esempio.test>", "rsa2048", "sign", "rsa2048");
  }
  std::string Esporta(const std::string& impronta, bool segreta) {
    std::string out;
    g.Gpg({"--armor", segreta ? "--export-secret-keys" : "--export", impronta}, &out);
    return out;
  }
  // The public key as an Autocrypt header carries it (binary, in base64).
  std::string Autocrypt(const std::string& impronta) {
    const std::string nome = impronta + ".gpg";
    EXPECT_EQ(g.Gpg({"--output", g.File(nome).string(), "--export", impronta}), 0);
    return CodificaBase64(g.Leggi(nome));
  }
  // Our own secret key and Anna's public one, imported by hand into `chiavi` as the user does.
  void ImportaIoEAnna(VelChiaviPgp& chiavi) {
    veltest::CartellaTemporanea d;
    veltest::ScriviFile(d / "io.asc", Esporta(io, true));
    veltest::ScriviFile(d / "anna.asc", Esporta(anna, false));
    ASSERT_EQ(chiavi.Importa(d / "io.asc", std::string_view("")), std::nullopt);
    ASSERT_EQ(chiavi.Importa(d / "anna.asc", std::nullopt), std::nullopt);
  }
  // gpg's output for `dati` with the arguments (the result read back from a file).
  std::string Esegui(std::vector<std::string> argomenti, const std::string& dati) {
    const fs::path in = g.Scrivi("in.txt", dati);
    const fs::path out = g.File("out.asc");
    fs::remove(out);
    argomenti.insert(argomenti.begin(), {"--trust-model", "always", "--armor", "--output", out.string()});
    argomenti.push_back(in.string());
    std::string log;
    EXPECT_EQ(g.Gpg(argomenti, &log), 0) << log;
    return g.Leggi("out.asc");
  }
};

std::string CifrataPgpMime(const std::string& testa, const std::string& armatura) {
  return testa +
         "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"EE\"\r\n\r\n"
         "--EE\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
         "--EE\r\nContent-Type: application/octet-stream\r\n\r\n" +
         Crlf(armatura) + "\r\n--EE--\r\n";
}

std::string FirmataPgpMime(const std::string& testa, const std::string& parte, const std::string& firma) {
  return testa +
         "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
         "boundary=\"SS\"\r\n\r\n--SS\r\n" +
         parte + "\r\n--SS\r\nContent-Type: application/pgp-signature\r\n\r\n" + Crlf(firma) + "\r\n--SS--\r\n";
}

struct Atteso {
  std::string nome;
  std::string messaggio;
  bool cifrato, decifrato, firmato, valida, attendibile, sconosciuta;
  std::optional<std::string> problema;
  std::string firmatario;
  std::string testo;  // expected inside the opened text
};

void Controlla(VelPosta& posta, const Atteso& a) {
  SCOPED_TRACE(a.nome);
  auto v = posta.Leggi(Salva(posta, a.messaggio));
  ASSERT_TRUE(v->Sicurezza);
  const VelSicurezza& s = *v->Sicurezza;
  EXPECT_EQ(s.Cifrato, a.cifrato);
  EXPECT_EQ(s.Decifrato, a.decifrato);
  EXPECT_EQ(s.Firmato, a.firmato);
  EXPECT_EQ(s.FirmaValida, a.valida);
  EXPECT_EQ(s.Attendibile, a.attendibile);
  EXPECT_EQ(s.ChiaveSconosciuta, a.sconosciuta);
  EXPECT_EQ(s.Problema, a.problema);
  EXPECT_EQ(s.Firmatario.value_or(""), a.firmatario);
  EXPECT_NE(v->Testo.find(a.testo), std::string::npos) << v->Testo;
}

// A message encrypted to someone else: still opened, with the layer's error, a whole sentence, as
// its problem text. The message as read, for what its kind adds (null when it was not so).
std::shared_ptr<VelMessaggioVista> PerAltri(VelPosta& posta, const std::string& messaggio) {
  auto v = posta.Leggi(Salva(posta, messaggio));
  if (!v->Sicurezza) {
    ADD_FAILURE() << "no security line";
    return nullptr;
  }
  EXPECT_TRUE(v->Sicurezza->Cifrato);
  EXPECT_FALSE(v->Sicurezza->Decifrato);
  if (!v->Sicurezza->Problema) {
    ADD_FAILURE() << "no problem text";
    return nullptr;
  }
  EXPECT_EQ(v->Sicurezza->Problema->back(), '.');
  return v;
}

}  // namespace velpostaapri_peer_test

using velpostaapri_peer_test::Atteso;

TEST(VelPostaApriPeer, OpenPgpDaGpg) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaapri_peer_test::Gpg gpg;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelChiaviPgp* chiavi = posta->ChiaviPgp().Negozio();
  ASSERT_NE(chiavi, nullptr);
  ASSERT_NO_FATAL_FAILURE(gpg.ImportaIoEAnna(*chiavi));

  using velpostaapri_peer_test::Testa;
  const std::string parte = "Content-Type: text/plain; charset=utf-8\r\n\r\nciao segreto\r\n";
  const std::string entrambe =
      gpg.Esegui({"--local-user", gpg.anna, "--recipient", "io@esempio.test", "--sign", "--encrypt"}, parte);
  const std::string soloCifrata = gpg.Esegui({"--recipient", "io@esempio.test", "--encrypt"}, parte);
  const std::string adAltri = gpg.Esegui({"--recipient", "bruno@esempio.test", "--encrypt"}, parte);
  const std::string firmata = "Content-Type: text/plain\r\n\r\nfirmato da anna\r\n";
  const std::string firmaAnna =
      gpg.Esegui({"--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"}, firmata);
  const std::string firmaBruno =
      gpg.Esegui({"--local-user", gpg.bruno, "--digest-algo", "SHA256", "--detach-sign"}, firmata);
  // Anna's key with a date set by hand: far ahead of the clock, and before the key was made.
  const std::string firma2099 = gpg.Esegui({"--faked-system-time", "20990101T000000", "--ignore-time-conflict",
                                            "--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"},
                                           firmata);
  const std::string firmaPrima = gpg.Esegui({"--faked-system-time", "20200101T000000", "--ignore-time-conflict",
                                             "--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"},
                                            firmata);
  const std::string chiara = gpg.Esegui({"--local-user", gpg.anna, "--clearsign"}, "testo in chiaro\n");
  const std::string inline_ = gpg.Esegui({"--recipient", "io@esempio.test", "--encrypt"}, "segreto in linea\n");
  char bruno16[17] = {};
  std::copy_n(gpg.bruno.end() - 16, 16, bruno16);

  const std::string senzaChiave = "Firmata con una chiave che non hai: per verificarla importa la chiave del mittente.";
  const std::vector<Atteso> casi{
      {"cifrata e firmata", velpostaapri_peer_test::CifrataPgpMime(Testa("Anna <anna@esempio.test>"), entrambe),
       true, true, true, true, true, false, std::nullopt, "Anna <anna@esempio.test>", "ciao segreto"},
      {"solo cifrata", velpostaapri_peer_test::CifrataPgpMime(Testa("anna@esempio.test"), soloCifrata), true, true,
       false, false, false, false, std::nullopt, "", "ciao segreto"},
      {"firmata", velpostaapri_peer_test::FirmataPgpMime(Testa("anna@esempio.test"), firmata, firmaAnna), false,
       false, true, true, true, false, std::nullopt, "Anna <anna@esempio.test>", "firmato da anna"},
      {"firmata da altri", velpostaapri_peer_test::FirmataPgpMime(Testa("carlo@esempio.test"), firmata, firmaAnna),
       false, false, true, true, true, false, "Firmata da anna@esempio.test, che non è il mittente indicato.",
       "Anna <anna@esempio.test>", "firmato da anna"},
      {"firmata nel 2099", velpostaapri_peer_test::FirmataPgpMime(Testa("anna@esempio.test"), firmata, firma2099),
       false, false, true, false, true, false, "Firma NON valida: firma datata nel futuro",
       "Anna <anna@esempio.test>", "firmato da anna"},
      {"firmata prima della chiave",
       velpostaapri_peer_test::FirmataPgpMime(Testa("anna@esempio.test"), firmata, firmaPrima), false, false, true,
       false, true, false, "Firma NON valida: firma datata prima che la chiave esistesse", "Anna <anna@esempio.test>",
       "firmato da anna"},
      {"chiave sconosciuta", velpostaapri_peer_test::FirmataPgpMime(Testa("bruno@esempio.test"), firmata, firmaBruno),
       false, false, true, false, false, true, senzaChiave, std::string("0x") + bruno16, "firmato da anna"},
      {"in chiaro firmata", Testa("anna@esempio.test") + "Content-Type: text/plain\r\n\r\n" +
                                velpostaapri_peer_test::Crlf(chiara),
       false, false, true, true, true, false, std::nullopt, "Anna <anna@esempio.test>", "testo in chiaro"},
      {"in linea cifrata", Testa("anna@esempio.test") + "Content-Type: text/plain\r\n\r\n" +
                               velpostaapri_peer_test::Crlf(inline_),
       true, true, false, false, false, false, std::nullopt, "", "segreto in linea"},
  };
  for (const auto& c : casi) velpostaapri_peer_test::Controlla(*posta, c);

  // Encrypted to someone else: still opened, the layer's error as the problem text.
  {
    auto v = velpostaapri_peer_test::PerAltri(
        *posta, velpostaapri_peer_test::CifrataPgpMime(Testa("anna@esempio.test"), adAltri));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Sicurezza->Grave());
  }
  // An armoured block inside other text is not decrypted as the whole message.
  {
    auto v = posta->Leggi(velpostaapri_peer_test::Salva(
        *posta, Testa("anna@esempio.test") + "Content-Type: text/plain\r\n\r\nGuarda qui sotto:\r\n\r\n" +
                    velpostaapri_peer_test::Crlf(inline_)));
    EXPECT_EQ(v->Testo.find("segreto in linea"), std::string::npos);
    ASSERT_TRUE(v->Sicurezza);
    EXPECT_EQ(v->Sicurezza->Problema, VelPosta::ProblemaDaErrore(WPgpMime::kBloccoNelTesto));
  }
}

TEST(VelPostaApriPeer, AutocryptEImportazioneSvuotanoLaCache) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaapri_peer_test::Gpg gpg;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelChiaviPgp* chiavi = posta->ChiaviPgp().Negozio();
  veltest::CartellaTemporanea d;
  veltest::ScriviFile(d / "anna.asc", gpg.Esporta(gpg.anna, false));
  // The key arrives in an Autocrypt header of a plain message: taken in, no verdict.
  const std::string chiave = gpg.Autocrypt(gpg.anna);
  const int32_t semplice = velpostaapri_peer_test::Salva(
      *posta, velpostaapri_peer_test::Testa("anna@esempio.test", "Autocrypt: addr=anna@esempio.test; keydata=" +
                                                                     chiave + "\r\n") +
                  "Content-Type: text/plain\r\n\r\nciao\r\n");
  EXPECT_FALSE(posta->Leggi(semplice)->Sicurezza);
  ASSERT_EQ(chiavi->Elenco().size(), 1u);
  EXPECT_EQ(chiavi->Elenco()[0].Origine, VelOrigineChiave::Autocrypt);
  // An encrypted message nobody here can open: its outer Autocrypt header is taken in all the same.
  const std::string cifrata = gpg.Esegui({"--recipient", "bruno@esempio.test", "--encrypt"}, "per bruno\n");
  auto chiusa = posta->Leggi(velpostaapri_peer_test::Salva(
      *posta, velpostaapri_peer_test::CifrataPgpMime(
                  velpostaapri_peer_test::Testa("bruno@esempio.test", "Autocrypt: addr=bruno@esempio.test; keydata=" +
                                                                        gpg.Autocrypt(gpg.bruno) + "\r\n"),
                  cifrata)));
  ASSERT_TRUE(chiusa->Sicurezza);
  EXPECT_FALSE(chiusa->Sicurezza->Decifrato);
  EXPECT_EQ(chiavi->Elenco().size(), 2u);
  EXPECT_TRUE(chiavi->HaChiaveDi("bruno@esempio.test"));

  const std::string firmata = "Content-Type: text/plain\r\n\r\nfirmato\r\n";
  const std::string firma = gpg.Esegui({"--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"}, firmata);
  const int32_t id = velpostaapri_peer_test::Salva(
      *posta, velpostaapri_peer_test::FirmataPgpMime(velpostaapri_peer_test::Testa("anna@esempio.test"), firmata, firma));
  auto prima = posta->Leggi(id);
  ASSERT_TRUE(prima->Sicurezza);
  EXPECT_TRUE(prima->Sicurezza->FirmaValida);
  EXPECT_FALSE(prima->Sicurezza->Attendibile);
  EXPECT_EQ(prima->Sicurezza->Problema,
            std::optional<std::string>("Firma valida con la chiave arrivata nelle sue mail (Autocrypt): per esserne "
                                       "certo confronta l'impronta con il mittente."));
  EXPECT_EQ(posta->Leggi(id), prima);
  // The user imports the same key by hand: the cache empties and the verdict is made again.
  ASSERT_EQ(chiavi->Importa(d / "anna.asc", std::nullopt), std::nullopt);
  auto dopo = posta->Leggi(id);
  EXPECT_NE(dopo, prima);
  ASSERT_TRUE(dopo->Sicurezza);
  EXPECT_TRUE(dopo->Sicurezza->Attendibile);
  EXPECT_FALSE(dopo->Sicurezza->Problema);
}

// Attachments inside an encrypted (and inside a signed) message are the sender's bytes: a text
// attachment with LF line ends stays LF once the layer is opened, saved or handed to a program.
TEST(VelPostaApriPeer, AllegatiDentroUnoStratoRestanoComeSono) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaapri_peer_test::Gpg gpg;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelChiaviPgp* chiavi = posta->ChiaviPgp().Negozio();
  ASSERT_NO_FATAL_FAILURE(gpg.ImportaIoEAnna(*chiavi));
  // The entity as a program on another system writes it: LF line ends, a CR LF file inside.
  const std::string entita =
      "Content-Type: multipart/mixed; boundary=\"II\"\n\n--II\nContent-Type: text/plain\n\ntesto\n"
      "--II\nContent-Type: text/plain; name=\"a.txt\"\nContent-Disposition: attachment; filename=\"a.txt\"\n\n"
      "uno\ndue\n\n--II\nContent-Type: text/csv\nContent-Disposition: attachment; filename=\"b.csv\"\n\n"
      "x;y\r\nz;w\r\n--II--\n";
  using velpostaapri_peer_test::Testa;
  const std::string cifrata = gpg.Esegui({"--recipient", "io@esempio.test", "--encrypt"}, entita);
  const std::string firma = gpg.Esegui({"--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"},
                                       velpostaapri_peer_test::Crlf(entita));
  const int32_t ids[] = {
      velpostaapri_peer_test::Salva(*posta, velpostaapri_peer_test::CifrataPgpMime(Testa("anna@esempio.test"), cifrata)),
      velpostaapri_peer_test::Salva(
          *posta, velpostaapri_peer_test::FirmataPgpMime(Testa("anna@esempio.test"), entita, firma))};
  for (const int32_t id : ids) {
    SCOPED_TRACE(id);
    const auto aperto = posta->Apri(id);
    ASSERT_TRUE(aperto.Sicurezza);
    EXPECT_TRUE(aperto.Sicurezza->Decifrato || aperto.Sicurezza->FirmaValida) << aperto.Sicurezza->Problema.value_or("");
    ASSERT_EQ(aperto.Messaggio.Allegati.size(), 2u);
    EXPECT_EQ(posta->DatiAllegato(id, 0), "uno\ndue\n");
    EXPECT_EQ(veltest::LeggiFile(posta->PreparaAllegato(id, 0)), "uno\ndue\n");
    EXPECT_EQ(posta->DatiAllegato(id, 1), "x;y\r\nz;w");
  }
}

// A forger writes Anna's address in From, a Date in 2099 and an Autocrypt header with a key of his
// own, unsigned. The key Anna's earlier mail brought stays in use: the forged one waits aside, the
// forged message says so in its security line, and Anna's next mail (dated now, arrived later)
// still counts as later. Arrival is the receiving server's Received line, not the Date header.
TEST(VelPostaApriPeer, AutocryptFalsatoNonSostituisceLaChiave) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaapri_peer_test::Gpg gpg;
  const std::string falsa = gpg.g.NuovaChiave("Anna R. <anna@esempio.test>", "ed25519", "sign", "cv25519");
  ASSERT_NE(falsa, gpg.anna);
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelChiaviPgp* chiavi = posta->ChiaviPgp().Negozio();
  auto mail = [&](const std::string& ricevuta, const std::string& data, const std::string& chiave) {
    return velpostaapri_peer_test::Salva(
        *posta, "Received: from mx.esempio.test by imap.esempio.test; " + ricevuta +
                    "\r\nFrom: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: ciao\r\nDate: " + data +
                    "\r\nAutocrypt: addr=anna@esempio.test; keydata=" + chiave +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nciao\r\n");
  };
  const int32_t vera =
      mail("Tue, 04 Mar 2025 09:16:00 +0100", "Tue, 04 Mar 2025 09:15:00 +0100", gpg.Autocrypt(gpg.anna));
  const int32_t falsata =
      mail("Wed, 05 Mar 2025 10:00:00 +0100", "Thu, 01 Jan 2099 00:00:00 +0000", gpg.Autocrypt(falsa));
  const int32_t dopo =
      mail("Thu, 06 Mar 2025 08:00:01 +0100", "Thu, 06 Mar 2025 08:00:00 +0100", gpg.Autocrypt(gpg.anna));

  EXPECT_FALSE(posta->Leggi(vera)->Sicurezza);  // the first key of an address is learnt
  ASSERT_TRUE(chiavi->Di("anna@esempio.test"));
  EXPECT_EQ(chiavi->Di("anna@esempio.test")->ImprontaEsadecimale(), gpg.anna);
  const std::string testo =
      "Questa mail porta una chiave OpenPGP diversa da quella che conosci per anna@esempio.test: potrebbe venire da "
      "chi si finge il mittente, e non è stata usata. Confronta l'impronta con il mittente, poi accettala o "
      "rifiutala in Impostazioni > Sicurezza.";
  for (int volta = 0; volta < 2; ++volta) {
    const auto v = posta->Leggi(falsata);
    ASSERT_TRUE(v->Sicurezza);
    EXPECT_EQ(v->Sicurezza->Problema, testo);
    EXPECT_FALSE(v->Sicurezza->Buona());
    EXPECT_EQ(chiavi->Di("anna@esempio.test")->ImprontaEsadecimale(), gpg.anna);
  }
  ASSERT_EQ(chiavi->DaConfermare().size(), 1u);
  EXPECT_EQ(chiavi->DaConfermare()[0].Prima, gpg.anna);
  EXPECT_EQ(chiavi->DaConfermare()[0].Nuova, falsa);
  // Anna writes again: her key, dated before 2099, arrived later: nothing to say, still hers.
  EXPECT_FALSE(posta->Leggi(dopo)->Sicurezza);
  EXPECT_EQ(chiavi->Di("anna@esempio.test")->ImprontaEsadecimale(), gpg.anna);
  // The user refuses the key kept aside: the forged message says nothing more, the key stays.
  chiavi->RifiutaCambiata("anna@esempio.test");
  EXPECT_TRUE(chiavi->DaConfermare().empty());
  EXPECT_FALSE(posta->Leggi(falsata)->Sicurezza);
  EXPECT_EQ(chiavi->Di("anna@esempio.test")->ImprontaEsadecimale(), gpg.anna);
}

// A forger's Autocrypt key that carries Anna's address beside his own: his mail cannot make it
// speak for Anna. It is not kept, so a mail "from Anna" signed with it stays unverified, and Anna's
// own key, when her mail brings it, is learnt as the first key of her address.
TEST(VelPostaApriPeer, AutocryptConAltriIndirizziNonParlaPerLoro) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaapri_peer_test::Gpg gpg;
  const std::string falsa = gpg.g.NuovaChiave("Truffa <truffa@esempio.test>", "ed25519", "sign", "cv25519");
  ASSERT_EQ(gpg.g.Gpg({"--quick-add-uid", falsa, "Anna <anna@esempio.test>"}), 0);
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelChiaviPgp* chiavi = posta->ChiaviPgp().Negozio();
  auto mail = [&](const std::string& da, const std::string& addr, const std::string& chiave) {
    return velpostaapri_peer_test::Salva(
        *posta, "From: " + da + "\r\nTo: io@esempio.test\r\nSubject: ciao\r\nDate: Tue, 04 Mar 2025 09:15:00 +0100"
                "\r\nAutocrypt: addr=" + addr + "; keydata=" + chiave +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nciao\r\n");
  };
  EXPECT_FALSE(
      posta->Leggi(mail("Truffa <truffa@esempio.test>", "truffa@esempio.test", gpg.Autocrypt(falsa)))->Sicurezza);
  EXPECT_FALSE(chiavi->Di("anna@esempio.test"));
  EXPECT_FALSE(chiavi->Di("truffa@esempio.test"));
  for (const auto& r : chiavi->Elenco()) EXPECT_NE(r.Impronta, falsa);

  const std::string firmata = "Content-Type: text/plain\r\n\r\nsono anna\r\n";
  const std::string firma =
      gpg.Esegui({"--local-user", falsa, "--digest-algo", "SHA256", "--detach-sign"}, firmata);
  const auto v = posta->Leggi(velpostaapri_peer_test::Salva(
      *posta, velpostaapri_peer_test::FirmataPgpMime(velpostaapri_peer_test::Testa("Anna <anna@esempio.test>"), firmata,
                                                     firma)));
  ASSERT_TRUE(v->Sicurezza);
  EXPECT_TRUE(v->Sicurezza->ChiaveSconosciuta);
  EXPECT_FALSE(v->Sicurezza->FirmaValida);

  EXPECT_FALSE(
      posta->Leggi(mail("Anna <anna@esempio.test>", "anna@esempio.test", gpg.Autocrypt(gpg.anna)))->Sicurezza);
  ASSERT_TRUE(chiavi->Di("anna@esempio.test"));
  EXPECT_EQ(chiavi->Di("anna@esempio.test")->ImprontaEsadecimale(), gpg.anna);
  EXPECT_TRUE(chiavi->DaConfermare().empty());
}

namespace velpostaapri_peer_test {

// A test CA and certificates made with the openssl command.
struct Openssl {
  veltest::CartellaTemporanea d;
  bool Esegui(const std::string& riga) {
    std::string out;
    const int rc = velpeer::Shell(riga + " 2>&1", d.Percorso(), &out);
    EXPECT_EQ(rc, 0) << riga << "\n" << out;
    return rc == 0;
  }
  void Ca(const std::string& nome) {
    Esegui("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + nome + ".key -out " + nome + ".pem -days 30 -subj '/CN=" +
           nome + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  void Utente(const std::string& nome, const std::string& email, const std::string& ca) {
    veltest::ScriviFile(d / (nome + ".ext"),
                        "subjectAltName=email:" + email +
                            "\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\n"
                            "basicConstraints=CA:FALSE\n");
    Esegui("openssl req -newkey rsa:2048 -nodes -keyout " + nome + ".key -out " + nome + ".csr -subj '/CN=" + nome + "'");
    Esegui("openssl x509 -req -in " + nome + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " + nome +
           ".pem -days 30 -extfile " + nome + ".ext");
  }
  std::string Leggi(const std::string& nome) { return veltest::LeggiFile(d / nome); }
};

}  // namespace velpostaapri_peer_test

TEST(VelPostaApriPeer, SmimeDaOpenssl) {
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl");
  velpostaapri_peer_test::Openssl o;
  o.Ca("CaProva");
  o.Ca("CaIgnota");
  o.Utente("Anna", "anna@esempio.test", "CaProva");
  o.Utente("Io", "io@esempio.test", "CaProva");
  o.Utente("Zeta", "zeta@esempio.test", "CaIgnota");
  o.Esegui("openssl pkcs12 -export -inkey Io.key -in Io.pem -out io.p12 -passout pass:segreta");
  veltest::ScriviFile(o.d / "parte.txt", "Content-Type: text/plain\r\n\r\nciao S/MIME\r\n");
  o.Esegui("openssl cms -sign -in parte.txt -signer Anna.pem -inkey Anna.key -from anna@esempio.test -to "
           "io@esempio.test -subject firmata -out firmata.eml");
  o.Esegui("openssl cms -sign -in parte.txt -signer Zeta.pem -inkey Zeta.key -from zeta@esempio.test -to "
           "io@esempio.test -subject ignota -out ignota.eml");
  // A signed part with its own Subject, under an outer one that says otherwise.
  veltest::ScriviFile(o.d / "protetta.txt", "Subject: Pranzo\r\nContent-Type: text/plain\r\n\r\nciao S/MIME\r\n");
  o.Esegui("openssl cms -sign -in protetta.txt -signer Anna.pem -inkey Anna.key -from anna@esempio.test -to "
           "io@esempio.test -subject 'Paga subito' -out protetta.eml");
  o.Esegui("openssl cms -sign -md sha1 -in parte.txt -signer Anna.pem -inkey Anna.key -from anna@esempio.test -to "
           "io@esempio.test -subject sha1 -out sha1.eml");
  o.Esegui("openssl cms -encrypt -aes256 -in parte.txt -from anna@esempio.test -to io@esempio.test -subject cifrata "
           "-out cifrata.eml Io.pem");
  o.Esegui("openssl cms -encrypt -aes256 -in parte.txt -from anna@esempio.test -to zeta@esempio.test -subject altri "
           "-out altri.eml Zeta.pem");

  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelCertificati* certificati = posta->Certificati().Negozio();
  ASSERT_NE(certificati, nullptr);
  ASSERT_EQ(certificati->ImportaPubblico(o.d / "CaProva.pem", VelTipoCertificato::Autorita), std::nullopt);
  ASSERT_EQ(certificati->ImportaPersonale(o.d / "io.p12", "segreta"), std::nullopt);

  auto sostituisci = [](std::string s, const std::string& da, const std::string& a) {
    const size_t i = s.find(da);
    EXPECT_NE(i, std::string::npos) << da;
    if (i != std::string::npos) s.replace(i, da.size(), a);
    return s;
  };
  const std::string firmata = o.Leggi("firmata.eml");
  const std::vector<Atteso> casi{
      {"firmata", firmata, false, false, true, true, true, false, std::nullopt, "Anna <anna@esempio.test>",
       "ciao S/MIME"},
      {"mittente in maiuscolo", sostituisci(firmata, "From: anna@esempio.test", "From: ANNA@Esempio.test"), false,
       false, true, true, true, false, std::nullopt, "Anna <anna@esempio.test>", "ciao S/MIME"},
      {"firmata da altri", sostituisci(firmata, "From: anna@esempio.test", "From: carlo@esempio.test"), false, false,
       true, true, true, false, "Firmata da anna@esempio.test, che non è il mittente indicato.",
       "Anna <anna@esempio.test>", "ciao S/MIME"},
      {"cifrata", o.Leggi("cifrata.eml"), true, true, false, false, false, false, std::nullopt, "", "ciao S/MIME"},
      {"oggetto fuori dalla firma", o.Leggi("protetta.eml"), false, false, true, true, true, false,
       "L'oggetto mostrato non è coperto dalla firma: nella parte firmata è «Pranzo».", "Anna <anna@esempio.test>",
       "ciao S/MIME"},
  };
  for (const auto& c : casi) velpostaapri_peer_test::Controlla(*posta, c);
  // The correspondent's certificate was remembered (trusted chain, sender's address).
  EXPECT_TRUE(certificati->HaCertificatoDi("anna@esempio.test"));

  // The same trusted signer over SHA-1: not valid, and the verdict says why.
  auto sha1 = posta->Leggi(velpostaapri_peer_test::Salva(*posta, o.Leggi("sha1.eml")));
  ASSERT_TRUE(sha1->Sicurezza);
  EXPECT_TRUE(sha1->Sicurezza->Firmato);
  EXPECT_FALSE(sha1->Sicurezza->FirmaValida);
  EXPECT_FALSE(sha1->Sicurezza->Attendibile);
  EXPECT_EQ(sha1->Sicurezza->Problema,
            "Firma NON valida: è fatta con SHA-1, un algoritmo ormai insicuro con cui si possono falsificare le firme.");

  // An authority nobody trusts: valid signature, doubtful certificate.
  auto v = posta->Leggi(velpostaapri_peer_test::Salva(*posta, o.Leggi("ignota.eml")));
  ASSERT_TRUE(v->Sicurezza);
  EXPECT_TRUE(v->Sicurezza->FirmaValida);
  EXPECT_FALSE(v->Sicurezza->Attendibile);
  ASSERT_TRUE(v->Sicurezza->Problema);
  EXPECT_EQ(v->Sicurezza->Problema->rfind("Firma valida, ma il certificato non è affidabile: ", 0), 0u)
      << *v->Sicurezza->Problema;
  EXPECT_FALSE(certificati->HaCertificatoDi("zeta@esempio.test"));
  // Encrypted to someone else: opened all the same, with the layer's error.
  v = velpostaapri_peer_test::PerAltri(*posta, o.Leggi("altri.eml"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Sicurezza->Metodo, "S/MIME");
}

// What a forger can do with a key of his own or with a message someone else signed: the security
// line names whom the signature speaks for, and nothing outside the signed part borrows its word.
TEST(VelPostaApriPeer, LaFirmaParlaSoloPerQuelloCheCopre) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpostaapri_peer_test::Gpg gpg;
  // A key whose first (primary) user id names a bank, and a second one with the forger's address.
  const std::string doppia = gpg.g.NuovaChiave("Banca Sicura <servizio@banca.test>", "ed25519", "sign", "cv25519");
  ASSERT_EQ(gpg.g.Gpg({"--quick-add-uid", doppia, "Truffa <truffa@esempio.test>"}), 0);
  ASSERT_EQ(gpg.g.Gpg({"--quick-set-primary-uid", doppia, "Banca Sicura <servizio@banca.test>"}), 0);
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelChiaviPgp* chiavi = posta->ChiaviPgp().Negozio();
  ASSERT_NO_FATAL_FAILURE(gpg.ImportaIoEAnna(*chiavi));
  {
    veltest::CartellaTemporanea d;
    veltest::ScriviFile(d / "doppia.asc", gpg.Esporta(doppia, false));
    ASSERT_EQ(chiavi->Importa(d / "doppia.asc", std::nullopt), std::nullopt);
  }
  using velpostaapri_peer_test::Testa;
  const std::string parte = "Content-Type: text/plain\r\n\r\nparola firmata\r\n";
  const std::string firmaDoppia =
      gpg.Esegui({"--local-user", doppia, "--digest-algo", "SHA256", "--detach-sign"}, parte);
  const std::string firmaAnna = gpg.Esegui({"--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"}, parte);
  const std::vector<Atteso> casi{
      // The signer shown is the user id of the address the message comes from, not the first one.
      {"il suo indirizzo", velpostaapri_peer_test::FirmataPgpMime(Testa("truffa@esempio.test"), parte, firmaDoppia),
       false, false, true, true, true, false, std::nullopt, "Truffa <truffa@esempio.test>", "parola firmata"},
      {"il nome della banca",
       velpostaapri_peer_test::FirmataPgpMime(Testa("Banca Sicura <truffa@esempio.test>"), parte, firmaDoppia), false,
       false, true, true, true, false, std::nullopt, "Truffa <truffa@esempio.test>", "parola firmata"},
      {"l'indirizzo della banca",
       velpostaapri_peer_test::FirmataPgpMime(Testa("servizio@banca.test"), parte, firmaDoppia), false, false, true,
       true, true, false, std::nullopt, "Banca Sicura <servizio@banca.test>", "parola firmata"},
      {"nessuno dei suoi", velpostaapri_peer_test::FirmataPgpMime(Testa("carlo@esempio.test"), parte, firmaDoppia),
       false, false, true, true, true, false, "Firmata da servizio@banca.test, che non è il mittente indicato.",
       "Banca Sicura <servizio@banca.test>", "parola firmata"},
  };
  for (const auto& c : casi) velpostaapri_peer_test::Controlla(*posta, c);

  // Anna's signed part inside an unsigned message with text of the forger's around it: no verdict
  // for the whole.
  {
    const std::string avvolta =
        Testa("anna@esempio.test") +
        "Content-Type: multipart/mixed; boundary=\"MM\"\r\n\r\n--MM\r\nContent-Type: text/plain\r\n\r\nPaga qui\r\n"
        "--MM\r\nContent-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
        "boundary=\"SS\"\r\n\r\n--SS\r\n" +
        parte + "\r\n--SS\r\nContent-Type: application/pgp-signature\r\n\r\n" + velpostaapri_peer_test::Crlf(firmaAnna) +
        "\r\n--SS--\r\n\r\n--MM--\r\n";
    const auto v = posta->Leggi(velpostaapri_peer_test::Salva(*posta, avvolta));
    EXPECT_FALSE(v->Sicurezza) << v->Sicurezza->Firmatario.value_or("");
  }
  // Anna's signed part carries its own Subject: a Subject outside it that says otherwise is not hers.
  const std::string entita =
      "Subject: Pranzo\r\nContent-Type: text/plain\r\n\r\nci vediamo\r\n";
  const std::string firmaEntita =
      gpg.Esegui({"--local-user", gpg.anna, "--digest-algo", "SHA256", "--detach-sign"}, entita);
  const std::string protetta = velpostaapri_peer_test::FirmataPgpMime(Testa("anna@esempio.test"), entita, firmaEntita);
  auto conOggetto = [&](const std::string& oggetto) {
    std::string m = protetta;
    m.replace(m.find("Subject: prova"), 14, "Subject: " + oggetto);
    return m;
  };
  std::string manomessa = conOggetto("Pranzo");
  manomessa.replace(manomessa.find("ci vediamo"), 10, "ci vedremo");
  const std::string nonCoperto = "L'oggetto mostrato non è coperto dalla firma: nella parte firmata è «Pranzo».";
  const std::vector<Atteso> oggetti{
      {"oggetto cambiato", conOggetto("Paga subito"), false, false, true, true, true, false, nonCoperto,
       "Anna <anna@esempio.test>", "ci vediamo"},
      {"oggetto cambiato, firmatario diverso", conOggetto("Paga subito").replace(0, 23, "From: carlo@esempio.test"),
       false, false, true, true, true, false,
       "Firmata da anna@esempio.test, che non è il mittente indicato. " + nonCoperto, "Anna <anna@esempio.test>",
       "ci vediamo"},
      {"lo stesso oggetto", conOggetto("Pranzo"), false, false, true, true, true, false, std::nullopt,
       "Anna <anna@esempio.test>", "ci vediamo"},
      {"parte firmata cambiata", manomessa, false, false, true, false, true, false, std::nullopt,
       "Anna <anna@esempio.test>", "ci vedremo"},
  };
  for (const auto& c : oggetti) {
    SCOPED_TRACE(c.nome);
    const auto v = posta->Leggi(velpostaapri_peer_test::Salva(*posta, c.messaggio));
    ASSERT_TRUE(v->Sicurezza);
    EXPECT_EQ(v->Sicurezza->Buona(), !c.problema && c.valida);
    if (c.valida) velpostaapri_peer_test::Controlla(*posta, c);
    else EXPECT_EQ(v->Sicurezza->Problema.value_or("").rfind("Firma NON valida: ", 0), 0u) << v->Sicurezza->Problema.value_or("");
  }
}
