// Desktop notifications and sounds with stub programs on PATH that record their arguments: the
// clickable notify-send and its click, one that rejects -A, none at all (gdbus), the order of the
// sound players, the texts as cleaned and cut, and no child left unreaped.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "groupware/calservizio/VelNotifiche.h"
#include "tests/groupware/calservizio/ClicProva.h"
#include "tests/support/VelTest.h"

namespace velnotifiche_test {

namespace fs = std::filesystem;

// Long waits while the object lives: a stub slowed down by a loaded machine still counts by its
// exit code, never as a program left running.
class AtteseLunghe {
 public:
  explicit AtteseLunghe(VelNotifiche::Attese a = {std::chrono::seconds(60), std::chrono::seconds(60)})
      : prima_(VelNotifiche::AtteseAttuali()) {
    VelNotifiche::ImpostaAttese(a);
  }
  ~AtteseLunghe() { VelNotifiche::ImpostaAttese(prima_); }

 private:
  VelNotifiche::Attese prima_;
};

// A folder of stub programs used as the whole PATH while the object lives. Each stub records its
// arguments (NUL-separated) in a file of its own under "registro".
class Stub {
 public:
  Stub() : path_("PATH", dir_.Percorso().string()) { fs::create_directories(dir_ / "registro"); }
  // A program that records its arguments, then runs `poi` (shell text of the test's own).
  void Programma(const std::string& nome, const std::string& poi = "exit 0") {
    const fs::path p = dir_ / nome;
    veltest::ScriviFile(p, "#!/bin/sh\n"
                           "f=\"" + (dir_ / "registro").string() + "/$(/bin/date +%s%N)." + nome + ".$$\"\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$f.tmp\"; done\n"
                           ": >> \"$f.tmp\"; /bin/mv \"$f.tmp\" \"$f\"\n" + poi + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // The argument lists each program was called with, by program name.
  std::vector<std::pair<std::string, std::vector<std::string>>> Chiamate() {
    std::vector<std::pair<std::string, std::vector<std::string>>> r;
    std::vector<fs::path> file;
    for (const auto& e : fs::directory_iterator(dir_ / "registro"))
      if (e.path().extension() != ".tmp") file.push_back(e.path());
    // Named by the time each call began, to the nanosecond (a file's modification time is too
    // coarse to order calls made one after the other), then the program's name and the process.
    std::sort(file.begin(), file.end());
    for (const auto& f : file) {
      std::string testo = veltest::LeggiFile(f);
      std::vector<std::string> argomenti;
      size_t i = 0;
      for (size_t z; (z = testo.find('\0', i)) != std::string::npos; i = z + 1) argomenti.push_back(testo.substr(i, z - i));
      const std::string nome = f.filename().string();
      const size_t da = nome.find('.') + 1;
      r.emplace_back(nome.substr(da, nome.rfind('.') - da), std::move(argomenti));
    }
    return r;
  }
  std::vector<std::string> Nomi() {
    std::vector<std::string> n;
    for (const auto& c : Chiamate()) n.push_back(c.first);
    return n;
  }
  const fs::path& Dir() const { return dir_.Percorso(); }

 private:
  AtteseLunghe attese_;
  veltest::CartellaTemporanea dir_;
  veltest::VariabileAmbiente path_;
};

// Children of this process that ended and were not reaped.
int Zombi() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto chiusa = stat.rfind(')');
    if (chiusa == std::string::npos || chiusa + 4 > stat.size()) continue;
    char stato = stat[chiusa + 2];
    long ppid = std::atol(stat.c_str() + chiusa + 4);
    if (ppid == getpid() && stato == 'Z') ++n;
  }
  closedir(d);
  return n;
}

using velcalprova::Clic;

TEST(VelNotifichePulisci, TestiPulitiETagliati) {
  struct Caso {
    std::string testo;
    size_t massimo;
    std::string atteso;
  };
  const std::string cento(100, 'a');
  const std::vector<Caso> casi = {
      {cento, 63, std::string(62, 'a') + "…"},
      {std::string(63, 'b'), 63, std::string(63, 'b')},
      {"a\tb\rc\nd\x7f" "e\xc2\x85" "f", 255, "a b c\nd e f"},
      {" \t\x01\x1f \xc2\x9f ", 63, ""},
      {"  spazi  \n", 63, "spazi"},
      {std::string(61, 'x') + "😀😀", 63, std::string(61, 'x') + "…"},
      // Direction controls a sender writes go (embeddings, overrides, isolates); the marks that
      // only lean neutral characters stay; line and paragraph separators are white space.
      {"fattura\u202Efdp.exe", 63, "fatturafdp.exe"},
      {"\u202A\u202B\u202C\u202Da\u2066\u2067\u2068b\u2069", 63, "ab"},
      {"a\u200Eb\u200F", 63, "a\u200Eb\u200F"},
      {"a\u2028b\u2029c", 63, "a b c"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelNotifiche::Pulisci(c.testo, c.massimo), c.atteso) << c.testo;
  EXPECT_EQ(VelNotifiche::GVariantTesto("'x'"), "'\\'x\\''");
  EXPECT_EQ(VelNotifiche::GVariantTesto("[1] a\\b\nc"), "'[1] a\\\\b\\nc'");
}

TEST(VelNotifiche, ClicSullaNotificaCliccabile) {
  Stub s;
  s.Programma("notify-send", "printf 'default\\n'");
  Clic clic;
  EXPECT_TRUE(VelNotifiche::Mostra(std::string(100, 't'), "alle 10:00\tin sala", std::string("promemoria-1")));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return !clic.Presi().empty(); }));
  EXPECT_EQ(clic.Presi(), std::vector<std::string>{"promemoria-1"});
  auto c = s.Chiamate();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].second, (std::vector<std::string>{"-a", "Velastro", "-i", "appointment-soon", "-u", "normal", "-A",
                                                   "default=Apri", "--wait", "--", std::string(62, 't') + "…",
                                                   "alle 10:00 in sala"}));
}

// What a sender or an invitation wrote reaches the body as text, never as the markup the service
// reads the body as; the summary is plain text for the service and only cleaned. Each text is one
// argument of its own after "--", whatever it holds.
TEST(VelNotifiche, UnTestoDaFuoriArrivaComeTesto) {
  struct Caso {
    std::string titolo, testo, titoloAtteso, testoAtteso;
  };
  const std::vector<Caso> casi = {
      {"Nuova mail da <b>Banca</b>", "<a href=\"https://x.test/\">Clicca</a> & paga",
       "Nuova mail da <b>Banca</b>", "&lt;a href=\"https://x.test/\"&gt;Clicca&lt;/a&gt; &amp; paga"},
      {"-u critical", "--help; rm -rf ~ $(id) `id`", "-u critical", "--help; rm -rf ~ $(id) `id`"},
      {"Riunione\u202E1202", "Banca\u2066 <i>x</i>, Anna", "Riunione1202", "Banca &lt;i&gt;x&lt;/i&gt;, Anna"},
      {"a", "&amp; resta scritto", "a", "&amp;amp; resta scritto"},
      // Cut to its length before the entities are written: none is cut in half.
      {"b", std::string(254, 'x') + "<<", "b", std::string(254, 'x') + "…"},
      {"c", std::string(253, 'x') + "&", "c", std::string(253, 'x') + "&amp;"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.testo);
    Stub s;
    s.Programma("notify-send", "for a in \"$@\"; do [ \"$a\" = -A ] && exit 1; done; exit 0");
    EXPECT_TRUE(VelNotifiche::Mostra(caso.titolo, caso.testo, std::string("p")));
    EXPECT_TRUE(VelNotifiche::Mostra(caso.titolo, caso.testo, std::nullopt));
    const auto c = s.Chiamate();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].second.back(), caso.testoAtteso);
    for (const auto& chiamata : {c[1], c[2]})
      EXPECT_EQ(chiamata.second, (std::vector<std::string>{"-a", "Velastro", "-i", "appointment-soon", "-u", "normal",
                                                           "--", caso.titoloAtteso, caso.testoAtteso}));
    // Through the service itself the same: the body as markup, inside the GVariant quoting.
    Stub g;
    g.Programma("gdbus");
    EXPECT_TRUE(VelNotifiche::Mostra(caso.titolo, caso.testo, std::nullopt));
    const auto d = g.Chiamate();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].second.at(11), VelNotifiche::GVariantTesto(caso.titoloAtteso));
    EXPECT_EQ(d[0].second.at(12), VelNotifiche::GVariantTesto(caso.testoAtteso));
  }
}

TEST(VelNotifiche, ChiusaSenzaClic) {
  Stub s;
  s.Programma("notify-send", "printf 'altro\\n'");
  Clic clic;
  EXPECT_TRUE(VelNotifiche::Mostra("Titolo", "testo", std::string("p")));
  // The watcher has run when the child is reaped and its output read; give it the time it needs.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return s.Chiamate().size() == 1 && Zombi() == 0; }));
  VelNotifiche::Clic(std::nullopt);
  EXPECT_TRUE(clic.Presi().empty());
}

TEST(VelNotifiche, SenzaAzioniLaFormaSemplice) {
  Stub s;
  s.Programma("notify-send", "for a in \"$@\"; do [ \"$a\" = -A ] && exit 1; done; exit 0");
  Clic clic;
  EXPECT_TRUE(VelNotifiche::Mostra("Titolo", "testo", std::string("p")));
  auto c = s.Chiamate();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].second, (std::vector<std::string>{"-a", "Velastro", "-i", "appointment-soon", "-u", "normal", "--",
                                                   "Titolo", "testo"}));
  EXPECT_TRUE(clic.Presi().empty());
}

TEST(VelNotifiche, SenzaNotifySendPassaPerGdbus) {
  Stub s;
  s.Programma("gdbus");
  EXPECT_TRUE(VelNotifiche::Mostra("'x'", "[1]\nseconda", std::nullopt));
  // A clickable notification that cannot start notify-send still goes out, without the click.
  EXPECT_TRUE(VelNotifiche::Mostra("Con payload", "t", std::string("p")));
  auto c = s.Chiamate();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].second,
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                                      "/org/freedesktop/Notifications", "--method",
                                      "org.freedesktop.Notifications.Notify", "'Velastro'", "uint32 0",
                                      "'appointment-soon'", "'\\'x\\''", "'[1]\\nseconda'", "@as []", "@a{sv} {}",
                                      "int32 -1"}));
  EXPECT_EQ(c[1].second.at(11), "'Con payload'");
  s.Programma("gdbus", "exit 1");
  EXPECT_FALSE(VelNotifiche::Mostra("a", "b", std::nullopt));
}

TEST(VelNotifiche, CentoNotificheNessunoZombi) {
  Stub s;
  s.Programma("notify-send", "printf 'default\\n'");
  Clic clic;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(VelNotifiche::Mostra("t", "x", std::string("p") + std::to_string(i)));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return clic.Presi().size() == 100; }, std::chrono::seconds(60)));
  EXPECT_TRUE(veltest::AttendiCondizione([] { return Zombi() == 0; }, std::chrono::seconds(30)));
}

TEST(VelSuono, OrdineDeiRiproduttori) {
  Stub s;
  veltest::CartellaTemporanea tema;
  for (const char* f : {"bell.oga", "message-new-instant.oga", "alarm-clock-elapsed.oga"}) veltest::ScriviFile(tema / f, "OggS");
  EXPECT_FALSE(VelSuono::Suona(std::string("Nessuno"), tema.Percorso()));
  EXPECT_FALSE(VelSuono::Suona(std::nullopt, tema.Percorso()));
  EXPECT_TRUE(s.Chiamate().empty());
  // No player at all.
  EXPECT_FALSE(VelSuono::Suona(std::string("Trillo"), tema.Percorso()));
  s.Programma("pw-play");
  EXPECT_TRUE(VelSuono::Suona(std::string("Trillo"), tema.Percorso()));
  s.Programma("paplay");
  EXPECT_TRUE(VelSuono::Suona(std::string("Allarme"), tema.Percorso()));
  s.Programma("canberra-gtk-play", "exit 1");
  EXPECT_TRUE(VelSuono::Suona(std::string("sconosciuto"), tema.Percorso()));
  s.Programma("canberra-gtk-play");
  EXPECT_TRUE(VelSuono::Suona(std::string("Campanello"), tema.Percorso()));
  auto c = s.Chiamate();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], (std::pair<std::string, std::vector<std::string>>{"pw-play", {(tema / "message-new-instant.oga").string()}}));
  EXPECT_EQ(c[1], (std::pair<std::string, std::vector<std::string>>{"paplay", {(tema / "alarm-clock-elapsed.oga").string()}}));
  EXPECT_EQ(c[2], (std::pair<std::string, std::vector<std::string>>{"canberra-gtk-play", {"-i", "bell", "-d", "Velastro"}}));
  EXPECT_EQ(c[3], (std::pair<std::string, std::vector<std::string>>{"paplay", {(tema / "bell.oga").string()}}));
  EXPECT_EQ(c[4].first, "canberra-gtk-play");
  // Without the theme's file, after canberra-gtk-play failed: nothing more is tried.
  s.Programma("canberra-gtk-play", "exit 1");
  EXPECT_FALSE(VelSuono::Suona(std::string("Campanello"), tema / "manca"));
  EXPECT_EQ(s.Chiamate().size(), 6u);
}

TEST(VelSuono, UnRiproduttoreCheSuonaAncoraEUnSuccesso) {
  Stub s;
  // The player outlives a short wait by far, however loaded the machine.
  AtteseLunghe breve({std::chrono::milliseconds(700), std::chrono::milliseconds(400)});
  s.Programma("canberra-gtk-play", "exec /bin/sleep 3");
  EXPECT_TRUE(VelSuono::Suona(std::string("Campanello")));
  EXPECT_TRUE(veltest::AttendiCondizione([] { return Zombi() == 0; }, std::chrono::seconds(30)));
}

}  // namespace velnotifiche_test
