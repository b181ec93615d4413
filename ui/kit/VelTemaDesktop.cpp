/*
 * The desktop's colour scheme is followed through the settings portal on a D-Bus connection of its
 * own, with the GTK theme name kept beside it. Avvia resets the state, reads the local GTK name,
 * subscribes and asks; answers arrive later through the event loop, update the shared state and
 * raise the callback. Ferma moves the generation on, so late answers are ignored. The state has no
 * lock, so calls belong on one thread, the one running that loop.
 */
#include "ui/kit/VelTemaDesktop.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <memory>

#include "ui/logica/VelTemaDati.h"

namespace {

const char* const kVelTemaDesktopServizio = "org.freedesktop.portal.Desktop";
const char* const kVelTemaDesktopPercorso = "/org/freedesktop/portal/desktop";
const char* const kVelTemaDesktopInterfaccia = "org.freedesktop.portal.Settings";
const char* const kVelTemaDesktopSpazio = "org.freedesktop.appearance";
const char* const kVelTemaDesktopChiave = "color-scheme";

struct VelTemaDesktopStato {
  // Raised with each answer; the generation drops answers to a follower already stopped.
  std::function<void()> cambiato;
  // Each request carries the number current when it was made; an answer with another number is
  // dropped.
  uint64_t generazione = 0;
  QString nomeBus;
  // Parent of the watchers and of gsettings: deleting it ends everything in flight. Its timer's
  // start() slot is what the portal's signal calls (the kit has no meta-object code of its own),
  // and its timeout reads the setting again.
  std::unique_ptr<QTimer> rileggi;
  std::optional<uint32_t> schema;
  std::optional<std::string> gtk;
  bool gsettingsChiesto = false;
};

VelTemaDesktopStato& VelTemaDesktopS() {
  static VelTemaDesktopStato s;
  return s;
}

// The callback is copied first, so it may call Ferma or Avvia, which replace the stored one, while
// it runs.
void VelTemaDesktopAvvisa() {
  if (auto f = VelTemaDesktopS().cambiato) f();
}

std::optional<std::string> VelTemaDesktopDaFile(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // Reads at most 1 MiB, however large the file is.
  const QByteArray testo = f.read(1 << 20);
  return VelTemaDati::TemaGtkDaIni(std::string_view(testo.constData(), static_cast<size_t>(testo.size())));
}

// The GTK name without starting anything: the variable, then the settings files.
std::optional<std::string> VelTemaDesktopGtkLocale() {
  const QByteArray variabile = qgetenv("GTK_THEME");
  if (!variabile.isEmpty()) return variabile.toStdString();
  QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
  for (const char* cartella : {"gtk-4.0", "gtk-3.0"})
    if (auto t = VelTemaDesktopDaFile(config + QLatin1Char('/') + QLatin1String(cartella) + QStringLiteral("/settings.ini")))
      return t;
  return std::nullopt;
}

// Asks gsettings once, when neither the portal nor the local GTK settings gave an answer.
void VelTemaDesktopGsettings(uint64_t generazione) {
  auto& s = VelTemaDesktopS();
  if (s.gtk || s.gsettingsChiesto || !s.rileggi) return;
  // Set before the start, so a failed attempt is not repeated until Ferma clears the flag.
  s.gsettingsChiesto = true;
  auto* p = new QProcess(s.rileggi.get());
  QObject::connect(p, &QProcess::finished, p, [p, generazione](int codice, QProcess::ExitStatus stato) {
    auto& st = VelTemaDesktopS();
    const QByteArray uscita = p->readAllStandardOutput();
    // Freed before the checks, so a stale or failed run does not leave the process object behind.
    p->deleteLater();
    if (generazione != st.generazione || stato != QProcess::NormalExit || codice != 0) return;
    if (auto t = VelTemaDati::TemaGtkDaGsettings(std::string_view(uscita.constData(), static_cast<size_t>(uscita.size())))) {
      st.gtk = std::move(t);
      VelTemaDesktopAvvisa();
    }
  });
  // A program that cannot start never raises finished, so the object is freed here instead.
  QObject::connect(p, &QProcess::errorOccurred, p, [p](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) p->deleteLater();
  });
  p->setProcessChannelMode(QProcess::SeparateChannels);
  p->start(QStringLiteral("gsettings"),
           {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme")},
           QIODevice::ReadOnly);
}

// The number inside a portal answer: ReadOne gives the value as a variant, the older Read a
// variant inside a variant.
std::optional<uint32_t> VelTemaDesktopValore(const QDBusMessage& risposta) {
  if (risposta.type() != QDBusMessage::ReplyMessage || risposta.arguments().isEmpty()) return std::nullopt;
  QVariant v = risposta.arguments().front();
  // Each turn removes one layer: a ReadOne answer takes one turn, a Read answer two. Nesting
  // deeper than four leaves a variant that the checks below refuse.
  for (int giro = 0; giro < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++giro)
    v = qvariant_cast<QDBusVariant>(v).variant();
  bool ok = false;
  const uint valore = v.toUInt(&ok);
  // toUInt would also convert a text such as "1"; only a value that arrived as an integer counts.
  if (!ok || (v.userType() != QMetaType::UInt && v.userType() != QMetaType::Int)) return std::nullopt;
  return static_cast<uint32_t>(valore);
}

// Declared ahead because the answer handler may ask again with the older method.
void VelTemaDesktopLeggi(bool vecchio);

void VelTemaDesktopRisposta(const QDBusMessage& risposta, bool vecchio, uint64_t generazione) {
  auto& s = VelTemaDesktopS();
  if (generazione != s.generazione) return;
  // A portal of the first version has Read only.
  if (!vecchio && risposta.type() == QDBusMessage::ErrorMessage &&
      risposta.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
    VelTemaDesktopLeggi(true);
    return;
  }
  // Any other error, or a failed retry with Read, leaves no scheme.
  s.schema = VelTemaDesktopValore(risposta);
  // Just 1 and 2 settle the matter; 0 or no value goes on to gsettings. The callback is raised
  // right away, and once more if gsettings brings a name.
  if (s.schema != 1u && s.schema != 2u) VelTemaDesktopGsettings(generazione);
  VelTemaDesktopAvvisa();
}

void VelTemaDesktopLeggi(bool vecchio) {
  auto& s = VelTemaDesktopS();
  if (!s.rileggi) return;
  // Finds by name the connection Avvia opened.
  QDBusConnection bus(s.nomeBus);
  QDBusMessage m = QDBusMessage::createMethodCall(
      QLatin1String(kVelTemaDesktopServizio), QLatin1String(kVelTemaDesktopPercorso),
      QLatin1String(kVelTemaDesktopInterfaccia), vecchio ? QStringLiteral("Read") : QStringLiteral("ReadOne"));
  m << QLatin1String(kVelTemaDesktopSpazio) << QLatin1String(kVelTemaDesktopChiave);
  // The call returns at once; as a child of the timer, the watcher goes away when Ferma deletes
  // it.
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(m), s.rileggi.get());
  QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [w, vecchio, g = s.generazione] {
    const QDBusMessage r = w->reply();
    w->deleteLater();
    VelTemaDesktopRisposta(r, vecchio, g);
  });
}

}  // namespace

// A second call replaces the first follower. The callback is raised before this returns, on each
// path, so it must be ready for that; at that point the portal's answer is still to come.
void VelTemaDesktop::Avvia(std::function<void()> cambiato) {
  Ferma();
  auto& s = VelTemaDesktopS();
  s.cambiato = std::move(cambiato);
  s.rileggi = std::make_unique<QTimer>();
  s.rileggi->setSingleShot(true);
  // With no delay and a single shot, several change signals handled in one go restart the timer
  // and lead to one read.
  s.rileggi->setInterval(0);
  QObject::connect(s.rileggi.get(), &QTimer::timeout, s.rileggi.get(), [] { VelTemaDesktopLeggi(false); });
  // Read before anything else is asked, because a name found here makes gsettings unnecessary.
  s.gtk = VelTemaDesktopGtkLocale();
  const QString indirizzo = QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
  if (indirizzo.isEmpty()) {
    VelTemaDesktopGsettings(s.generazione);
    VelTemaDesktopAvvisa();
    return;
  }
  // The generation keeps the name distinct from the connection closed before: the first Avvia
  // gives a name ending in 1, the next in 2.
  s.nomeBus = QStringLiteral("velastro-tema-%1").arg(s.generazione);
  QDBusConnection bus = QDBusConnection::connectToBus(indirizzo, s.nomeBus);
  if (!bus.isConnected()) {
    VelTemaDesktopGsettings(s.generazione);
    VelTemaDesktopAvvisa();
    return;
  }
  // Only this setting's changes reach the program (the bus filters on the first two arguments).
  bus.connect(QLatin1String(kVelTemaDesktopServizio), QLatin1String(kVelTemaDesktopPercorso),
              QLatin1String(kVelTemaDesktopInterfaccia), QStringLiteral("SettingChanged"),
              {QLatin1String(kVelTemaDesktopSpazio), QLatin1String(kVelTemaDesktopChiave)}, QString(),
              s.rileggi.get(), SLOT(start()));
  // Asked after subscribing, so a change between the two steps is not missed.
  VelTemaDesktopLeggi(false);
  VelTemaDesktopAvvisa();
}

void VelTemaDesktop::Ferma() {
  auto& s = VelTemaDesktopS();
  // Raised before the timer and its children are deleted, so whatever a dying child still reports
  // finds an old number.
  ++s.generazione;
  if (!s.nomeBus.isEmpty()) QDBusConnection::disconnectFromBus(s.nomeBus);
  s.nomeBus.clear();
  s.rileggi.reset();
  s.cambiato = nullptr;
  s.schema.reset();
  s.gtk.reset();
  s.gsettingsChiesto = false;
}

// Empty until the portal has given a usable number.
std::optional<uint32_t> VelTemaDesktop::Schema() { return VelTemaDesktopS().schema; }
std::optional<std::string> VelTemaDesktop::TemaGtk() { return VelTemaDesktopS().gtk; }
