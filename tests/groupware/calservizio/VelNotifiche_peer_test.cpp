// Desktop notifications and sounds with the real programs, in a session of the test's own: a
// dbus-daemon session bus, Xvfb and dunst as the notification service (clicks and closes made with
// dunstctl), and PulseAudio with a null sink whose monitor is recorded with parec.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "groupware/calservizio/VelNotifiche.h"
#include "tests/groupware/calservizio/ClicProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velnotifiche_peer_test {

namespace fs = std::filesystem;

using velcalprova::Clic;

// Runs a private desktop for one test: message bus, virtual display and dunst, started in that
// order because each needs the one before. SetUp waits for a sign of life from each before going
// on. Members are destroyed in reverse order of declaration, so dunst goes before the display, the
// bus after both, and the folder with their logs and socket last.
class Scrivania : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"dbus-daemon", "Xvfb", "dunst", "dunstctl", "notify-send", "gdbus"})
      VEL_RICHIEDI_PEER(velpeer::TrovaProgramma(p).has_value(), p);
    // Kept as a full path, because a test may later replace PATH with a folder that has no
    // dunstctl.
    dunstctl_ = velpeer::TrovaProgramma("dunstctl")->string();
    bus_ = "unix:path=" + (dir_ / "bus").string();
    dbus_ = std::make_unique<velpeer::Processo>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_}, std::map<std::string, std::string>{},
        dir_ / "dbus.log");
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(dir_ / "bus"); }));
    // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard output.
    // The wait below reads it from the log, so no fixed number can clash with a running display.
    xvfb_ = std::make_unique<velpeer::Processo>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
        std::map<std::string, std::string>{}, dir_ / "xvfb.log");
    ASSERT_TRUE(veltest::AttendiCondizione([&] {
      auto d = velpeer::DisplayXvfb(veltest::LeggiFile(dir_ / "xvfb.log"));
      if (d) display_ = *d;
      return d.has_value();
    }));
    fs::create_directories(dir_ / "config" / "dunst");
    // The child programs get just these variables from the fixture. HOME and XDG_CONFIG_HOME point
    // into the test folder, which keeps the user's own dunst settings out, and PATH has a fallback
    // because a std::string cannot be built from a null getenv.
    ambiente_ = {{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"DISPLAY", display_}, {"HOME", dir_.Percorso().string()},
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    dunst_ = std::make_unique<velpeer::Processo>(std::vector<std::string>{"dunst"}, ambiente_, dir_ / "dunst.log");
    // An answer containing "false" proves that dunst is on the bus and not paused; until it is up,
    // the output lacks the word and the wait goes on.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return Dunstctl({"is-paused"}).find("false") != std::string::npos; }))
        << veltest::LeggiFile(dir_ / "dunst.log");
    // Set in the test process itself, so that programs started by the notification code reach the
    // private bus and not the user's session.
    bus_var_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_);
  }

  std::string Dunstctl(const std::vector<std::string>& argomenti) {
    std::vector<std::string> argv{dunstctl_};
    argv.insert(argv.end(), argomenti.begin(), argomenti.end());
    std::string uscita;
    velpeer::Esegui(argv, &uscita, ambiente_);
    return uscita;
  }
  // Output without a leading number counts as 0, since atoi reports no error.
  int Mostrate() { return std::atoi(Dunstctl({"count", "displayed"}).c_str()); }

  veltest::CartellaTemporanea dir_;
  std::string bus_, display_, dunstctl_;
  std::map<std::string, std::string> ambiente_;
  std::unique_ptr<velpeer::Processo> dbus_, xvfb_, dunst_;
  std::optional<veltest::VariabileAmbiente> bus_var_;
};

TEST_F(Scrivania, ClicEChiusuraConDunst) {
  Clic clic;
  ASSERT_TRUE(VelNotifiche::Mostra("Riunione", "alle 10:00", std::string("chiave-1")));
  // The action needs a displayed notification to work on, so the test waits for it before sending
  // the click.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Mostrate() == 1; })) << veltest::LeggiFile(dir_ / "dunst.log");
  Dunstctl({"action", "0"});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return !clic.Presi().empty(); }));
  EXPECT_EQ(clic.Presi(), std::vector<std::string>{"chiave-1"});
  // Closed without a click: nothing is raised, and the waiting notify-send ends.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Mostrate() == 0; }));
  ASSERT_TRUE(VelNotifiche::Mostra("Seconda", "da chiudere", std::string("chiave-2")));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Mostrate() == 1; }));
  Dunstctl({"close"});
  // The second one must be gone before the third is shown, or the next action could land on the
  // wrong notification.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Mostrate() == 0; }));
  ASSERT_TRUE(VelNotifiche::Mostra("Terza", "per l'ordine", std::string("chiave-3")));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Mostrate() == 1; }));
  Dunstctl({"action", "0"});
  // Clicks arrive in order: once the third is in, the second would have come before it.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return clic.Presi().size() >= 2; }));
  EXPECT_EQ(clic.Presi(), (std::vector<std::string>{"chiave-1", "chiave-3"}));
}

TEST_F(Scrivania, SenzaNotifySendTestiComeScritti) {
  veltest::CartellaTemporanea bin;
  // With gdbus as the sole program on PATH, notify-send cannot be found and the notification has
  // to go out through gdbus. The title and the text imitate GVariant strings and arrays, so they
  // would arrive altered if they were parsed instead of quoted.
  fs::create_symlink(*velpeer::TrovaProgramma("gdbus"), bin / "gdbus");
  veltest::VariabileAmbiente path("PATH", bin.Percorso().string());
  ASSERT_TRUE(VelNotifiche::Mostra("'x'", "[1] e \"virgolette\"", std::nullopt));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Mostrate() == 1; }));
  // Closing moves the notification into dunst's history, where its text can be read back.
  Dunstctl({"close"});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Dunstctl({"history"}).find("'x'") != std::string::npos; }));
  const std::string storia = Dunstctl({"history"});
  // The history is printed as JSON, so the double quotes of the text appear there with a backslash
  // before them.
  EXPECT_NE(storia.find("[1] e \\\"virgolette\\\""), std::string::npos) << storia;
}

TEST(SuonoPulseAudio, CampanelloRegistratoDalMonitor) {
  for (const char* p : {"pulseaudio", "paplay", "parec", "pactl"}) VEL_RICHIEDI_PEER(velpeer::TrovaProgramma(p).has_value(), p);
  VEL_RICHIEDI_PEER(fs::exists("/usr/share/sounds/freedesktop/stereo/bell.oga"), "sound-theme-freedesktop");
  veltest::CartellaTemporanea dir;
  const std::string presa = (dir / "pulse").string();
  std::map<std::string, std::string> amb{{"HOME", dir.Percorso().string()},
                                         {"XDG_RUNTIME_DIR", dir.Percorso().string()},
                                         {"PULSE_RUNTIME_PATH", dir.Percorso().string()},
                                         {"PULSE_SERVER", "unix:" + presa}};
  // The -n option skips the default startup script, leaving the two modules loaded here: a sink
  // that plays to nowhere and the socket for clients. The idle time of -1 keeps the server from
  // ending while nobody is connected.
  velpeer::Processo pa({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
                        "--load=module-null-sink sink_name=prova", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + presa},
                       amb, dir / "pulse.log");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(presa); })) << veltest::LeggiFile(dir / "pulse.log");
  std::string info;
  // The socket file can exist before the server answers, so the command is repeated until it
  // succeeds. Clearing info keeps just the last attempt for the failure message.
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    info.clear();
    return velpeer::Esegui({"pactl", "set-default-sink", "prova"}, &info, amb) == 0;
  })) << info;
  velpeer::Processo rec({"parec", "--device=prova.monitor", "--raw", "--format=s16le", "--channels=1", "--rate=8000",
                         "--latency-msec=50"},
                        amb, dir / "registrato.raw");
  // Playing starts once the recorder is connected to the monitor.
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    std::string uscite;
    velpeer::Esegui({"pactl", "list", "short", "source-outputs"}, &uscite, amb);
    return !uscite.empty();
  }));
  // The player inherits its environment from this process, not from amb, so the server address
  // must be set here as well.
  veltest::VariabileAmbiente server("PULSE_SERVER", "unix:" + presa);
  // Only paplay on PATH: canberra-gtk-play is missing, so the theme's file goes to paplay.
  veltest::CartellaTemporanea bin;
  fs::create_symlink(*velpeer::TrovaProgramma("paplay"), bin / "paplay");
  veltest::VariabileAmbiente path("PATH", bin.Percorso().string());
  ASSERT_TRUE(VelSuono::Suona(std::string("Campanello")));
  auto suonato = [&] {
    std::string s = veltest::LeggiFile(dir / "registrato.raw");
    int massimo = 0;
    // Samples are two bytes, low byte first; the casts to uint8_t stop a negative char from
    // spreading its sign. Bytes 18 FC give 0xFC18, which is -1000 and a peak of 1000, still not
    // enough. A lone last byte is skipped, as the file may be read while it is being written.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8));
      massimo = std::max(massimo, std::abs(static_cast<int>(v)));
    }
    return massimo > 1000;
  };
  // The whole recording is read again at each try and its highest peak counts, so it does not
  // matter when the bell starts within the 20 seconds.
  EXPECT_TRUE(veltest::AttendiCondizione(suonato, std::chrono::seconds(20))) << veltest::LeggiFile(dir / "pulse.log");
}

}  // namespace velnotifiche_peer_test
