// The security section against the engine's real certificate store and key ring over a fixture
// profile: S/MIME files made by the openssl command line, OpenPGP keys made by gpg, the password
// prompt by keyboard and by its close button, and exports read back by gpg.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

#include "engine/posta/VelSicurezzaPosta.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WBase64.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"

namespace SettingsWindowSicurezzaUiTest {

using namespace settingswindowprova;

bool OpensslDisponibile() { return velpeer::Shell("openssl version", fs::temp_directory_path()) == 0; }

// The files of the S/MIME cases, made once per test by the openssl command line.
struct FileSmime {
  veltest::CartellaTemporanea dir;
  bool Fatti = false;
  fs::path File(const std::string& n) const { return dir.Percorso() / n; }
  FileSmime() {
    const std::string comandi =
        "set -e\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=CA di prova' -days 30\n"
        "cp ca.pem autorita.crt\n"
        "openssl req -newkey rsa:2048 -nodes -keyout anna.key -out anna.csr "
        "-subj '/CN=Anna Rossi/emailAddress=anna@esempio.test'\n"
        "openssl x509 -req -in anna.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out anna.pem -days 30\n"
        "openssl pkcs12 -export -inkey anna.key -in anna.pem -out anna.p12 -passout pass:segreta\n"
        "openssl pkcs12 -export -inkey anna.key -in anna.pem -out vuota.pfx -passout pass:\n"
        "openssl pkcs12 -export -nokeys -in anna.pem -out senzachiave.p12 -passout pass:segreta\n"
        "openssl req -newkey rsa:2048 -nodes -keyout nessuno.key -out nessuno.csr -subj '/CN=Senza Posta'\n"
        "openssl x509 -req -in nessuno.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out senzaemail.cer -days 30\n"
        "openssl req -newkey rsa:2048 -nodes -keyout vecchio.key -out vecchio.csr "
        "-subj '/CN=Vecchio/emailAddress=vecchio@esempio.test'\n"
        "touch index.txt && echo 01 > serial\n"
        "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\ndefault_md=sha256\\n"
        "policy=p\\n[p]\\ncommonName=supplied\\nemailAddress=optional\\n' > ca.cnf\n"
        "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in vecchio.csr -out vecchio.pem "
        "-startdate 20200101000000Z -enddate 20210101000000Z -notext\n"
        "echo 'non sono un certificato' > rotto.cer\n";
    std::string uscita;
    Fatti = velpeer::Shell(comandi, dir.Percorso(), &uscita) == 0;
    EXPECT_TRUE(Fatti) << uscita;
  }
};

// The texts of the rows under the block, headings and notes included, in order.
// The lines shown, in order: the labels, and the rows of a list through its model.
void RigheDi(QWidget* w, QWidget* radice, std::vector<std::string>& r) {
  for (QObject* o : w->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    if (!c || !c->isVisibleTo(radice)) continue;
    if (auto* l = dynamic_cast<VelElencoRighe*>(c)) {
      for (int i = 0; i < l->Righe(); ++i) r.push_back(l->model()->index(i, 0).data().toString().toStdString());
      continue;
    }
    if (auto* l = qobject_cast<QLabel*>(c)) r.push_back(l->text().toStdString());
    RigheDi(c, radice, r);
  }
}

std::vector<std::string> Righe(QWidget* elenco) {
  std::vector<std::string> r;
  RigheDi(elenco, elenco, r);
  return r;
}

bool Contiene(const std::vector<std::string>& righe, const std::string& testo) {
  for (const auto& r : righe)
    if (r.find(testo) != std::string::npos) return true;
  return false;
}

// Buttons of the page are pressed through the button itself: rows further down the scrolled page
// lie outside the viewport, where a click at a point would land elsewhere.

// Types into the open password prompt and confirms with Enter (or "OK"). A prompt for a new
// passphrase gets it twice (`ripetuta` the second time when given).
bool Rispondi(QWidget* w, const QString& password, bool invio = true, std::optional<QString> ripetuta = std::nullopt) {
  if (!Finche([&] { return Dialogo(w) && Dialogo(w)->findChild<QLineEdit*>("velPassword"); })) return false;
  auto* box = Dialogo(w)->findChild<QLineEdit*>("velPassword");
  EXPECT_EQ(box->echoMode(), QLineEdit::Password);
  QTest::keyClicks(box, password);
  if (auto* ripeti = Dialogo(w)->findChild<QLineEdit*>("velPasswordRipeti")) {
    EXPECT_EQ(ripeti->echoMode(), QLineEdit::Password);
    QTest::keyClick(box, Qt::Key_Return);  // on to the second box
    EXPECT_EQ(Dialogo(w)->focusWidget(), ripeti);
    QTest::keyClicks(ripeti, ripetuta.value_or(password));
    box = ripeti;
  }
  if (invio) {
    QTest::keyClick(box, Qt::Key_Return);
    Eventi();
    return true;
  }
  return Premi(w, "OK");
}

TEST(SettingsWindowSicurezza, SmimeImportsWithThePartsTexts) {
  VEL_RICHIEDI_PEER(OpensslDisponibile(), "openssl");
  FileSmime f;
  ASSERT_TRUE(f.Fatti);
  Banco b;
  auto w = b.Apri("Sicurezza e riservatezza");
  auto* blocco = w->findChild<QWidget*>("velCertificati");
  auto* elenco = blocco->findChild<QWidget*>("velElencoCertificati");
  auto* esito = blocco->findChild<QLabel*>("velEsito");
  // No certificates: three headings, each followed by "Nessuno.".
  ASSERT_TRUE(Finche([&] { return Righe(elenco).size() == 6u; }));
  EXPECT_EQ(Righe(elenco), (std::vector<std::string>{"I tuoi certificati", "Nessuno.",
                                                     "Certificati dei corrispondenti (presi dalle loro mail firmate)",
                                                     "Nessuno.", "Autorità fidate in più (oltre a quelle del sistema)",
                                                     "Nessuno."}));
  auto premi = [&](const char* nome) { blocco->findChild<QPushButton*>(nome)->click(); };
  auto attendiEsito = [&](const std::string& testo) -> ::testing::AssertionResult {
    if (Finche([&] { return esito->isVisible() && esito->text().toStdString() == testo; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "result line: " << esito->text().toStdString();
  };

  // An empty password is passed on and imports the file exported with none.
  b.scelte = {f.File("vuota.pfx").string()};
  premi("velImportaCertificato");
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  EXPECT_EQ(Dialogo(w.get())->windowTitle(), "Password del certificato");
  ASSERT_TRUE(Rispondi(w.get(), ""));
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "anna@esempio.test · Anna Rossi"); }));
  EXPECT_FALSE(esito->isVisible());
  EXPECT_TRUE(Contiene(Righe(elenco), "anna@esempio.test · Anna Rossi · CA di prova · scade il "));
  bool segreto = false;
  for (const auto& [k, v] : b.profilo.segreti.Tutti()) segreto = segreto || k.rfind("smime-", 0) == 0;
  EXPECT_TRUE(segreto);

  // The same certificate in a file with a password: a wrong one, then the prompt closed by its
  // close button, then the right one confirmed with "OK".
  b.scelte = {f.File("anna.p12").string()};
  premi("velImportaCertificato");
  ASSERT_TRUE(Rispondi(w.get(), "sbagliata"));
  ASSERT_TRUE(attendiEsito("Password errata, o il file non è un certificato .p12 / .pfx."));
  b.scelte = {f.File("anna.p12").string()};
  premi("velImportaCertificato");
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  Dialogo(w.get())->close();
  Eventi();
  EXPECT_TRUE(esito->isVisible());  // a cancelled prompt changes nothing
  b.scelte = {f.File("anna.p12").string()};
  premi("velImportaCertificato");
  ASSERT_TRUE(Rispondi(w.get(), "segreta", false));
  ASSERT_TRUE(Finche([&] { return !esito->isVisible(); }));

  // The other failures, each with its text.
  b.scelte = {f.File("senzachiave.p12").string()};
  premi("velImportaCertificato");
  ASSERT_TRUE(Rispondi(w.get(), "segreta"));
  ASSERT_TRUE(attendiEsito(
      "Il file non contiene la chiave privata: serve il certificato completo (.p12 / .pfx) esportato con la chiave."));
  b.scelte = {f.File("senzaemail.cer").string()};
  premi("velImportaCorrispondente");
  ASSERT_TRUE(attendiEsito("Il certificato non riporta un indirizzo di posta: non si può usare per le mail."));
  b.scelte = {f.File("rotto.cer").string()};
  premi("velAggiungiAutorita");
  ASSERT_TRUE(attendiEsito("Il file non è un certificato valido (.cer, .crt o .pem)."));
  // A cancelled picker changes nothing, the result line included.
  b.scelte = {};
  premi("velImportaCorrispondente");
  Eventi();
  EXPECT_TRUE(esito->isVisible());

  // An expired correspondent and an authority.
  b.scelte = {f.File("vecchio.pem").string()};
  premi("velImportaCorrispondente");
  ASSERT_TRUE(Finche([&] { return !esito->isVisible() && Contiene(Righe(elenco), "vecchio@esempio.test"); }));
  EXPECT_TRUE(Contiene(Righe(elenco), "vecchio@esempio.test · Vecchio · CA di prova · SCADUTO il 01/01/2021"));
  // The expired one is in the secondary text colour, the others in the text colour.
  for (auto* l : elenco->findChildren<QLabel*>("velTesto"))
    EXPECT_EQ(l->property("velTesto").toString(), l->text().contains("Vecchio") ? "VelTestoTenue" : "VelTesto")
        << l->text().toStdString();
  b.scelte = {f.File("autorita.crt").string()};
  premi("velAggiungiAutorita");
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "CA di prova · CA di prova"); }));
  ASSERT_NE(b.posta->Certificati().Negozio(), nullptr);
  EXPECT_EQ(b.posta->Certificati().Negozio()->Elenco(VelTipoCertificato::Autorita).size(), 1u);

  // Removing a correspondent asks nothing; removing an own certificate asks first.
  auto rimuovi = [&](const QString& parte) {
    for (auto* riga : elenco->findChildren<QWidget*>())
      if (riga->objectName().startsWith("velCertificato") && riga->findChild<QLabel*>()->text().contains(parte)) {
        riga->findChild<QPushButton*>("velRimuovi")->click();
        return true;
      }
    return false;
  };
  ASSERT_TRUE(rimuovi("Vecchio"));
  ASSERT_TRUE(Finche([&] { return !Contiene(Righe(elenco), "Vecchio") && Contiene(Righe(elenco), "Anna Rossi"); }));
  EXPECT_FALSE(Dialogo(w.get()));
  const auto mieiPrima = b.posta->Certificati().Negozio()->Elenco(VelTipoCertificato::Personale).size();
  ASSERT_GE(mieiPrima, 1u);
  ASSERT_TRUE(rimuovi("Anna Rossi")) << ::testing::PrintToString(Righe(elenco));
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  ASSERT_TRUE(Premi(w.get(), "Annulla"));
  EXPECT_EQ(b.posta->Certificati().Negozio()->Elenco(VelTipoCertificato::Personale).size(), mieiPrima);
  ASSERT_TRUE(rimuovi("Anna Rossi"));
  ASSERT_TRUE(Premi(w.get(), "Rimuovi"));
  ASSERT_TRUE(Finche([&] {
    return b.posta->Certificati().Negozio()->Elenco(VelTipoCertificato::Personale).size() == mieiPrima - 1;
  }));
}

TEST(SettingsWindowSicurezza, SwitchesAndTheWayToTrustedSenders) {
  Banco b;
  auto w = b.Apri("Sicurezza e riservatezza");
  std::vector<std::string> cambi;
  const auto id = b.settings.Cambiata.Iscrivi([&](const std::string& k) { cambi.push_back(k); });
  auto* autocrypt = Trova<QCheckBox>(w.get(), "velAutocrypt");
  ASSERT_TRUE(autocrypt->isChecked());
  Clic(autocrypt);
  EXPECT_FALSE(b.settings.Autocrypt());
  Clic(autocrypt);
  EXPECT_TRUE(b.settings.Autocrypt());
  Clic(Trova<QCheckBox>(w.get(), "velFirmaSempre"));
  EXPECT_TRUE(b.settings.FirmaSempre());
  EXPECT_EQ(cambi, (std::vector<std::string>{"Autocrypt", "Autocrypt", "FirmaSempre"}));
  b.settings.Cambiata.Cancella(id);
  Trova<QPushButton>(w.get(), "velVaiLettura")->click();
  Eventi();
  EXPECT_EQ(w->SezioneMostrata(), "Lettura");
}

TEST(SettingsWindowSicurezza, WithoutTheEngineTheBlocksStayEmpty) {
  Banco b;
  auto c = b.Contesto();
  c.Posta = [] { return static_cast<VelPosta*>(nullptr); };
  b.scelte = {"/non/usato.p12"};
  SettingsWindow w(c, "Sicurezza e riservatezza");
  w.show();
  Eventi();
  EXPECT_TRUE(Righe(w.findChild<QWidget*>("velElencoCertificati")).empty());
  EXPECT_EQ(w.findChild<QComboBox*>("velIndirizzoChiave")->count(), 0);
  for (const char* nome : {"velImportaCertificato", "velImportaCorrispondente", "velCreaChiave", "velImportaChiave"})
    w.findChild<QPushButton*>(nome)->click();
  Eventi();
  EXPECT_FALSE(Dialogo(&w));
  EXPECT_EQ(b.scelte.size(), 1u);  // no picker opened
}

TEST(SettingsWindowSicurezza, OpenPgpKeysWithGpg) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpeer::GnuPg gpg;
  const std::string bruno = gpg.NuovaChiave("Bruno <bruno@esempio.test>", "ed25519", "sign", "cv25519");
  ASSERT_FALSE(bruno.empty());
  const std::string carla =
      gpg.NuovaChiave("Carla <carla@esempio.test>", "ed25519", "sign", "cv25519", "giusta");
  ASSERT_FALSE(carla.empty());
  ASSERT_EQ(gpg.Gpg({"--armor", "--output", gpg.File("bruno.asc").string(), "--export", bruno}), 0);
  ASSERT_EQ(gpg.Gpg({"--armor", "--passphrase", "giusta", "--output", gpg.File("carla-segreta.asc").string(),
                     "--export-secret-keys", carla}),
            0);

  Banco b;
  for (const char* indirizzo : {"primo@esempio.test", "secondo@esempio.test"}) {
    auto a = velpostaprova::NuovoAccount(indirizzo);
    a.Nome = std::string("Nome di ") + indirizzo;
    b.posta->Salva(a, "pw");
  }
  auto spento = velpostaprova::NuovoAccount("spento@esempio.test");
  spento.Attivo = false;
  b.posta->Salva(spento, "pw");
  auto w = b.Apri("Sicurezza e riservatezza");
  auto* blocco = w->findChild<QWidget*>("velChiaviPgp");
  auto* elenco = blocco->findChild<QWidget*>("velElencoChiavi");
  auto* esito = blocco->findChild<QLabel*>("velEsito");
  auto* scelta = blocco->findChild<QComboBox*>("velIndirizzoChiave");
  ASSERT_TRUE(Finche([&] { return scelta->count() == 2; }));
  EXPECT_EQ(scelta->currentText(), "primo@esempio.test");
  EXPECT_EQ(Righe(elenco), (std::vector<std::string>{"Le tue chiavi", "Nessuno.", "Chiavi dei corrispondenti", "Nessuno."}));

  // Create: green text, the key under "Le tue chiavi", the next uncovered address preselected.
  blocco->findChild<QPushButton*>("velCreaChiave")->click();
  ASSERT_TRUE(Finche([&] { return esito->isVisible() && scelta->currentText() == "secondo@esempio.test"; }));
  EXPECT_EQ(esito->text(), "Chiave creata per primo@esempio.test.");
  EXPECT_EQ(esito->property("velStato").toString(), "riuscito");
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "Nome di primo@esempio.test <primo@esempio.test>"); }))
      << ::testing::PrintToString(Righe(elenco));

  // A public-only file imports without a prompt.
  b.scelte = {gpg.File("bruno.asc").string()};
  blocco->findChild<QPushButton*>("velImportaChiave")->click();
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "Bruno <bruno@esempio.test> · importata"); }));
  EXPECT_FALSE(Dialogo(w.get()));
  EXPECT_FALSE(esito->isVisible());
  // A revoked key (gpg's own revocation certificate applied) ends its line with "REVOCATA".
  const std::string elena = gpg.NuovaChiave("Elena <elena@esempio.test>", "ed25519", "sign", "cv25519");
  std::string revoca = gpg.Leggi("openpgp-revocs.d/" + elena + ".rev");
  const auto inizio = revoca.find(":-----BEGIN");
  ASSERT_NE(inizio, std::string::npos);
  revoca.erase(inizio, 1);
  ASSERT_EQ(gpg.Gpg({"--import", gpg.Scrivi("revoca.asc", revoca).string()}), 0);
  ASSERT_EQ(gpg.Gpg({"--armor", "--output", gpg.File("elena.asc").string(), "--export", elena}), 0);
  b.scelte = {gpg.File("elena.asc").string()};
  blocco->findChild<QPushButton*>("velImportaChiave")->click();
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "Elena <elena@esempio.test> · importata · REVOCATA"); }))
      << ::testing::PrintToString(Righe(elenco)) << esito->text().toStdString();
  const size_t dopoBruno = b.posta->ChiaviPgp().Negozio()->Elenco().size();

  // A secret key with a wrong passphrase: "Passphrase errata.", the keys stored before stay.
  b.scelte = {gpg.File("carla-segreta.asc").string()};
  blocco->findChild<QPushButton*>("velImportaChiave")->click();
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  EXPECT_EQ(Dialogo(w.get())->windowTitle(), "Passphrase della chiave");
  ASSERT_TRUE(Rispondi(w.get(), "sbagliata"));
  ASSERT_TRUE(Finche([&] { return esito->isVisible() && esito->text() == "Passphrase errata."; }));
  EXPECT_EQ(esito->property("velStato").toString(), "errore");
  EXPECT_EQ(b.posta->ChiaviPgp().Negozio()->Elenco().size(), dopoBruno);
  b.scelte = {gpg.File("carla-segreta.asc").string()};
  blocco->findChild<QPushButton*>("velImportaChiave")->click();
  ASSERT_TRUE(Rispondi(w.get(), "giusta"));
  ASSERT_TRUE(Finche([&] { return !esito->isVisible() && b.posta->ChiaviPgp().Negozio()->Elenco().size() == dopoBruno + 1; }));

  // A key learnt from Autocrypt.
  ASSERT_EQ(gpg.Gpg({"--output", gpg.File("dario.gpg").string(), "--export",
                     gpg.NuovaChiave("Dario <dario@esempio.test>", "ed25519", "sign", "cv25519")}),
            0);
  const std::string dati = gpg.Leggi("dario.gpg");
  b.posta->ChiaviPgp().Negozio()->DaAutocrypt("addr=dario@esempio.test; keydata=" + CodificaBase64(dati),
                                                "dario@esempio.test", WDataOra::AdessoUtc().Ticks);
  w->Mostra("Sicurezza e riservatezza");
  blocco = w->findChild<QWidget*>("velChiaviPgp");
  elenco = blocco->findChild<QWidget*>("velElencoChiavi");
  esito = blocco->findChild<QLabel*>("velEsito");
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "Dario <dario@esempio.test> · arrivata con Autocrypt"); }));

  auto riga = [&](const std::string& impronta) { return RigaElenco(elenco, QString::fromStdString("velChiave" + impronta)); };
  // Export of a public key, read back by gpg; a write that fails says so in red.
  ASSERT_TRUE(riga(bruno));
  const fs::path esportata = gpg.File("esportata.asc");
  b.scelte = {esportata.string()};
  riga(bruno)->findChild<QPushButton*>("velEsporta")->click();
  ASSERT_TRUE(Finche([&] { return esito->isVisible(); }));
  EXPECT_EQ(esito->text().toStdString(), "Chiave pubblica scritta in " + esportata.string() + ".");
  std::string uscita;
  EXPECT_EQ(gpg.Gpg({"--show-keys", "--with-colons", esportata.string()}, &uscita), 0);
  EXPECT_NE(uscita.find(bruno), std::string::npos) << uscita;
  b.scelte = {(gpg.File("bruno.asc") / "x.asc").string()};  // under a file: cannot be written
  riga(bruno)->findChild<QPushButton*>("velEsporta")->click();
  ASSERT_TRUE(Finche([&] { return esito->text().startsWith("Il file non è stato scritto: "); }))
      << esito->text().toStdString();
  EXPECT_EQ(esito->property("velStato").toString(), "errore");
  EXPECT_FALSE(riga(bruno)->findChild<QPushButton*>("velCopia"));  // only own keys have a backup

  // Backup of the own key: an empty passphrase writes nothing; a real one writes a copy gpg opens.
  const std::string mia = [&] {
    for (const auto& k : b.posta->ChiaviPgp().Negozio()->Elenco())
      if (k.Propria && !k.Email.empty() && k.Email[0] == "primo@esempio.test") return k.Impronta;
    return std::string();
  }();
  ASSERT_FALSE(mia.empty());
  const fs::path copia = gpg.File("copia.asc");
  b.scelte = {copia.string()};
  riga(mia)->findChild<QPushButton*>("velCopia")->click();
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  EXPECT_EQ(Dialogo(w.get())->windowTitle(), "Passphrase per la copia");
  ASSERT_TRUE(Rispondi(w.get(), ""));
  Eventi();
  EXPECT_FALSE(fs::exists(copia));
  EXPECT_EQ(b.scelte.size(), 1u);
  // A typo in the second box keeps the prompt open, says so and writes nothing; the place of the
  // message was kept, so the boxes do not move.
  riga(mia)->findChild<QPushButton*>("velCopia")->click();
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) && Dialogo(w.get())->findChild<QLineEdit*>("velPasswordRipeti"); }));
  QDialog* prompt = Dialogo(w.get());
  const QPoint dove = prompt->findChild<QLineEdit*>("velPasswordRipeti")->pos();
  ASSERT_TRUE(Rispondi(w.get(), "una frase lunga di prova", true, QStringLiteral("una frase lunga di priva")));
  ASSERT_EQ(Dialogo(w.get()), prompt);
  EXPECT_EQ(prompt->findChild<QLabel*>("velPassphraseDiverse")->text(),
            "Le due passphrase non sono uguali: scrivile di nuovo.");
  EXPECT_EQ(prompt->findChild<QLineEdit*>("velPasswordRipeti")->pos(), dove);
  EXPECT_TRUE(prompt->findChild<QLineEdit*>("velPasswordRipeti")->text().isEmpty());
  EXPECT_FALSE(fs::exists(copia));
  QTest::keyClicks(prompt->findChild<QLineEdit*>("velPasswordRipeti"), "una frase lunga di prova");
  QTest::keyClick(prompt->findChild<QLineEdit*>("velPasswordRipeti"), Qt::Key_Return);
  ASSERT_TRUE(Finche([&] { return esito->text().startsWith("Copia di sicurezza scritta in "); }));
  velpeer::GnuPg altro;
  uscita.clear();
  EXPECT_EQ(altro.Gpg({"--passphrase", "una frase lunga di prova", "--import", copia.string()}, &uscita), 0) << uscita;
  uscita.clear();
  EXPECT_EQ(altro.Gpg({"--list-secret-keys", "--with-colons"}, &uscita), 0);
  EXPECT_NE(uscita.find(mia), std::string::npos) << uscita;

  // Removing a correspondent's key asks nothing; an own key asks first.
  riga(bruno)->findChild<QPushButton*>("velRimuovi")->click();
  ASSERT_TRUE(Finche([&] { return !riga(bruno) && riga(mia) && !Contiene(Righe(elenco), "Bruno"); }));
  EXPECT_FALSE(Dialogo(w.get()));
  riga(mia)->findChild<QPushButton*>("velRimuovi")->click();
  ASSERT_TRUE(Premi(w.get(), "Annulla"));
  EXPECT_TRUE(b.posta->ChiaviPgp().Negozio()->MiaPer("primo@esempio.test"));
  riga(mia)->findChild<QPushButton*>("velRimuovi")->click();
  ASSERT_TRUE(Premi(w.get(), "Rimuovi"));
  ASSERT_TRUE(Finche([&] { return !b.posta->ChiaviPgp().Negozio()->MiaPer("primo@esempio.test"); }));
}

// A different key that comes for an address whose key was learnt is listed apart with both
// fingerprints; the key in use stays until the user decides. "Usa la nuova" makes the new one the
// address's key; "Tieni quella in uso" drops it.
// In Arabic a key's line, its name and address in Latin letters, starts on the right as the
// fingerprint under it and every other line of the section do (it sat alone on the left); the
// password prompt's button is in Arabic too (it said "OK" in every language); and a note in Latin
// letters starts on the right like the others.
TEST(SettingsWindowSicurezza, InArabicKeyLinesStartOnTheRightAndThePromptIsArabic) {
  VEL_RICHIEDI_PEER(OpensslDisponibile(), "openssl");
  FileSmime f;
  ASSERT_TRUE(f.Fatti);
  struct Arabo {
    Arabo() {
      WTranslate::Imposta("ar", [](std::string_view c) { return VelLingua::File(c); });
      VelUi::ApplicaDirezione();
    }
    ~Arabo() {
      WTranslate::Imposta("it", [](std::string_view) { return std::nullopt; });
      VelUi::ApplicaDirezione();
    }
  } arabo;
  Banco b;
  auto a = velpostaprova::NuovoAccount("primo@esempio.test");
  a.Nome = "Primo";
  b.posta->Salva(a, "pw");
  auto w = b.Apri("Sicurezza e riservatezza");
  auto* blocco = w->findChild<QWidget*>("velChiaviPgp");
  ASSERT_NE(blocco, nullptr);
  auto* scelta = blocco->findChild<QComboBox*>("velIndirizzoChiave");
  ASSERT_TRUE(Finche([&] { return scelta->count() == 1; }));
  blocco->findChild<QPushButton*>("velCreaChiave")->click();
  QWidget* voce = nullptr;
  ASSERT_TRUE(Finche([&] {
    for (auto* l : VelElencoRighe::Sotto(blocco))
      if (l->objectName() == "velChiaviMie" && l->Righe() == 1) voce = l->Apri(0);
    return voce != nullptr;
  }));
  auto* nome = voce->findChild<QLabel*>("velTesto");
  auto* impronta = voce->findChild<QLabel*>("velImpronta");
  ASSERT_TRUE(nome && impronta);
  EXPECT_TRUE(nome->text().contains("primo@esempio.test")) << nome->text().toStdString();
  for (QLabel* l : {nome, impronta}) {
    EXPECT_EQ(l->alignment() & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute), Qt::AlignRight | Qt::AlignAbsolute)
        << l->text().toStdString();
  }

  b.scelte = {f.File("anna.p12").string()};
  w->findChild<QWidget*>("velCertificati")->findChild<QPushButton*>("velImportaCertificato")->click();
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  QStringList testi;
  for (auto* p : Dialogo(w.get())->findChildren<QPushButton*>()) testi << p->text();
  EXPECT_TRUE(testi.contains(QString::fromUtf8("موافق"))) << testi.join('|').toStdString();
  EXPECT_FALSE(testi.contains("OK")) << testi.join('|').toStdString();
  Dialogo(w.get())->close();
  Eventi();

  // So does a note in Latin letters, as the mail folder under "General".
  auto generale = b.Apri("Generale");
  auto* cartella = generale->findChild<QLabel*>("velCartellaArchivio");
  ASSERT_NE(cartella, nullptr);
  EXPECT_EQ(cartella->alignment() & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute), Qt::AlignRight | Qt::AlignAbsolute);
}

TEST(SettingsWindowSicurezza, ChiaveCambiataDaDecidere) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  velpeer::GnuPg gpg;
  const std::string prima = gpg.NuovaChiave("Dario <dario@esempio.test>", "ed25519", "sign", "cv25519");
  // Names of their own: gpg finds a key by its user id.
  const std::string seconda = gpg.NuovaChiave("Dario B. <dario@esempio.test>", "ed25519", "sign", "cv25519");
  const std::string terza = gpg.NuovaChiave("Dario C. <dario@esempio.test>", "ed25519", "sign", "cv25519");
  ASSERT_NE(prima, seconda);
  ASSERT_NE(seconda, terza);
  auto autocrypt = [&](const std::string& impronta) {
    EXPECT_EQ(gpg.Gpg({"--output", gpg.File(impronta + ".gpg").string(), "--export", impronta}), 0);
    return "addr=dario@esempio.test; keydata=" + CodificaBase64(gpg.Leggi(impronta + ".gpg"));
  };
  Banco b;
  VelChiaviPgp* n = b.posta->ChiaviPgp().Negozio();
  const int64_t t = WDataOra::AdessoUtc().Ticks - int64_t{3600} * TicksPerSecondo;
  ASSERT_EQ(n->DaAutocrypt(autocrypt(prima), "dario@esempio.test", t), VelChiaviPgp::EsitoAutocrypt::Imparata);
  ASSERT_EQ(n->DaAutocrypt(autocrypt(seconda), "dario@esempio.test", t + 1), VelChiaviPgp::EsitoAutocrypt::Cambiata);
  auto w = b.Apri("Sicurezza e riservatezza");
  auto* blocco = w->findChild<QWidget*>("velChiaviPgp");
  auto* elenco = blocco->findChild<QWidget*>("velElencoChiavi");
  auto gruppi = [](const std::string& f) {
    VelChiaveVista k;
    k.Impronta = f;
    return k.ImprontaLeggibile();
  };
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "Chiavi cambiate da controllare"); }));
  auto righe = Righe(elenco);
  EXPECT_TRUE(Contiene(righe, "dario@esempio.test: è arrivata una chiave diversa da quella in uso. Non viene usata "
                              "finché non la accetti: prima confronta l'impronta con il mittente."));
  EXPECT_TRUE(Contiene(righe, "in uso: " + gruppi(prima)));
  EXPECT_TRUE(Contiene(righe, "nuova: " + gruppi(seconda)));
  EXPECT_EQ(n->Di("dario@esempio.test")->ImprontaEsadecimale(), prima);
  auto* voce = elenco->findChild<QWidget*>("velCambiatadario@esempio.test");
  ASSERT_TRUE(voce);
  voce->findChild<QPushButton*>("velAccettaChiave")->click();
  ASSERT_TRUE(Finche([&] { return !Contiene(Righe(elenco), "Chiavi cambiate da controllare"); }));
  EXPECT_EQ(n->Di("dario@esempio.test")->ImprontaEsadecimale(), seconda);
  EXPECT_TRUE(n->DaConfermare().empty());

  ASSERT_EQ(n->DaAutocrypt(autocrypt(terza), "dario@esempio.test", t + 2), VelChiaviPgp::EsitoAutocrypt::Cambiata);
  w->Mostra("Sicurezza e riservatezza");
  blocco = w->findChild<QWidget*>("velChiaviPgp");
  elenco = blocco->findChild<QWidget*>("velElencoChiavi");
  ASSERT_TRUE(Finche([&] { return Contiene(Righe(elenco), "nuova: " + gruppi(terza)); }));
  voce = elenco->findChild<QWidget*>("velCambiatadario@esempio.test");
  ASSERT_TRUE(voce);
  voce->findChild<QPushButton*>("velRifiutaChiave")->click();
  ASSERT_TRUE(Finche([&] { return !Contiene(Righe(elenco), "Chiavi cambiate da controllare"); }));
  EXPECT_EQ(n->Di("dario@esempio.test")->ImprontaEsadecimale(), seconda);
  EXPECT_TRUE(n->DaConfermare().empty());
}

}  // namespace SettingsWindowSicurezzaUiTest
