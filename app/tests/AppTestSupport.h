#pragma once

#include "RootProcesses.h"
#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "adapters/UserDefaults.h"
#include "base/PlistValue.h"
#include "base/Release.h"

#include <KWSecurity/AuthPanelController.h>

#include <QFile>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace kw::apptest {

inline std::string loggedInUser()
{
    const struct passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : std::string();
}

inline std::string sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A fresh sandbox root made by kw-sandbox (the emulated platform commands), in force while the
// object lives, whose PAM stack knows the logged-in user with kPassword.
class SandboxRoot {
public:
    static constexpr const char* kPassword = "right-password";

    SandboxRoot()
    {
        m_dir.setAutoRemove(true);
        const QString path = m_dir.path();
        QProcess::execute(QStringLiteral(KW_BIN_DIR "/kw-sandbox"), { path });
        ::setenv("KEEPWALL_ROOT", path.toLocal8Bit().constData(), 1);
        const std::string accounts = (path + QStringLiteral("/test-accounts")).toStdString();
        std::ofstream(accounts) << loggedInUser() << ':' << sha256Hex(kPassword) << ":\n";
        QDir().mkpath(path + QStringLiteral("/etc/pam.d"));
        std::ofstream(path.toStdString() + "/etc/pam.d/keepwall")
            << "auth required " KW_TEST_PAM_MODULE " accounts=" << accounts << "\naccount required " KW_TEST_PAM_MODULE
            << " accounts=" << accounts << "\n";
    }
    ~SandboxRoot()
    {
        kw::testing::endProcessesOfRoot(m_dir.path().toStdString());
        ::unsetenv("KEEPWALL_ROOT");
    }

    QString path() const { return m_dir.path(); }
    QString file(const QString& systemPath) const { return m_dir.path() + systemPath; }

    // Runs a program of the sandbox as root of a user namespace (or as root).
    int runAsRoot(const QString& program, const QStringList& args, const QByteArray& input = {},
                  QByteArray* output = nullptr) const
    {
        QProcess process;
        if (getuid() == 0) {
            process.start(program, args);
        } else {
            process.start(QStringLiteral("unshare"),
                          QStringList { QStringLiteral("-r"), QStringLiteral("--"), program } + args);
        }
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        if (output != nullptr) {
            *output = process.readAllStandardOutput();
        }
        return process.exitCode();
    }

    // Runs packet lines through the sandbox's packet filter.
    int inject(const QByteArray& packets) const
    {
        return runAsRoot(file(QStringLiteral("/sbin/ipfw")), { QStringLiteral("inject"), QStringLiteral("-") },
                         packets);
    }

    // The rules loaded in the sandbox's packet filter, as "ipfw list" prints them.
    QString ipfwListing() const
    {
        QByteArray out;
        runAsRoot(file(QStringLiteral("/sbin/ipfw")), { QStringLiteral("list") }, {}, &out);
        return QString::fromUtf8(out);
    }

    // Puts an executable script at a system path of the sandbox (a stand-in for a command);
    // false when it could not be written.
    bool installProgram(const QString& systemPath, const QByteArray& script) const
    {
        const QString path = file(systemPath);
        QDir().mkpath(QFileInfo(path).path());
        QFile program(path);
        if (!program.open(QIODevice::WriteOnly | QIODevice::Truncate) || program.write(script) != script.size()) {
            return false;
        }
        program.close();
        return program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

private:
    QTemporaryDir m_dir;
};

// A panel runner that types the given password and counts how often it was asked.
struct TypingPanel {
    std::string password = SandboxRoot::kPassword;
    bool cancel = false;
    int asked = 0;

    AuthPanelController::PanelRunner runner()
    {
        return [this](AuthPanelController& controller) {
            ++asked;
            if (cancel) {
                return AuthPanelController::kModalAbort;
            }
            controller.setPassword(SecureBuffer(password));
            return controller.okayButtonPressed() ? AuthPanelController::kModalOk : AuthPanelController::kModalAbort;
        };
    }
};

// The user has met the setup assistant before: a configuration window made now does not start
// it by itself (unless the store holds no setting).
inline void assistantAlreadyRan()
{
    kw::app::UserDefaults::setValue(QString::fromLatin1(kw::app::UserDefaults::kAssistantFirstRun), true);
}

// The repository's example settings document.
inline Value exampleDocument()
{
    QFile example(QStringLiteral(KW_SOURCE_DIR "/examples/settings.plist"));
    example.open(QIODevice::ReadOnly);
    const QByteArray xml = example.readAll();
    return valueFromXml(std::string_view(xml.constData(), static_cast<std::size_t>(xml.size()))).value_or(Value());
}

// A sandbox root with a gateway of its own that runs the built wallctl and, when it asks,
// types the right password.
struct SandboxGateway {
    SandboxRoot root;
    AuthPanelController controller;
    IPFWManager gateway { controller };
    TypingPanel panel;

    SandboxGateway()
    {
        gateway.setToolPath(KW_BIN_DIR "/wallctl");
        controller.setPanelRunner(panel.runner());
    }
};

// What a GUI test's sandbox starts with.
struct GuiSandboxStart {
    // The user has met the setup assistant before (it does not start by itself).
    bool assistantRan = true;
    // The store holds the repository's example settings document.
    bool exampleStored = false;
    // The gateway has the password already (the windows may be unlocked).
    bool passwordGiven = false;
};

// The start most GUI tests share: the release flags from the environment, then a fresh sandbox
// gateway (or a sandbox built on one, such as one with its own window set) as `start` asks.
// Null when the example document could not be stored.
template <class Sandbox = SandboxGateway>
std::unique_ptr<Sandbox> startGuiSandbox(const GuiSandboxStart& start = {})
{
    setReleaseFlagsFromEnvironment();
    if (start.assistantRan) {
        assistantAlreadyRan();
    }
    auto sandbox = std::make_unique<Sandbox>();
    if (start.exampleStored && !sandbox->gateway.storeConfiguration(exampleDocument())) {
        return nullptr;
    }
    if (start.passwordGiven) {
        sandbox->gateway.fetchPassword();
    }
    return sandbox;
}

// The notification bridge a test hands to the windows it makes on their own: the application's
// one bridge, the one a window set hands to its windows.
inline app::NotificationBridge& notificationBridge()
{
    return app::NotificationBridge::sharedInstance();
}

// The child of a window or sheet with that object name. A test that names a child the window
// does not have stops there, rather than going on with nothing.
template <typename T> T* child(const QObject& parent, const char* name)
{
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr) {
        qFatal("no child %s", name);
    }
    return found;
}

// Shows a window in front and waits until it is the active one; false when it did not become
// active in time.
inline bool showActive(QWidget& window)
{
    window.show();
    window.raise();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

// What a window manager does when a dialog closes: the window it belongs to becomes active again
// and gets the keys back. The offscreen platform has no window manager, so without this no
// window is active after a dialog closed and the keys a test types go nowhere. Lives as long as
// the object.
class KeysReturnToOwner : public QObject {
public:
    KeysReturnToOwner() { QCoreApplication::instance()->installEventFilter(this); }
    ~KeysReturnToOwner() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Hide && window != nullptr && window->isWindow() &&
            window->parentWidget() != nullptr) {
            QPointer<QWidget> owner = window->parentWidget()->window();
            QTimer::singleShot(0, this, [owner] {
                if (owner && owner->isVisible() && QApplication::activeWindow() == nullptr &&
                    QApplication::activePopupWidget() == nullptr) {
                    owner->activateWindow();
                }
            });
        }
        return false;
    }
};

// The widget that gets the keys a user types now: an open menu's, else the focused widget,
// else the active window.
inline QWidget* keyboardFocus()
{
    if (QWidget* popup = QApplication::activePopupWidget()) {
        return popup->focusWidget() != nullptr ? popup->focusWidget() : popup;
    }
    if (QWidget* focused = QApplication::focusWidget()) {
        return focused;
    }
    return QApplication::activeWindow();
}

// A key pressed and released by the user, on whatever widget has the keyboard.
inline void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    if (QWidget* target = keyboardFocus()) {
        QTest::keyClick(target, key, modifiers);
    }
}

// Text typed by the user, on whatever widget has the keyboard.
inline void typeText(const QString& text)
{
    if (QWidget* target = keyboardFocus()) {
        QTest::keyClicks(target, text);
    }
}

// Calls `answer` once a modal window for which `matches` holds is up and active (a modal window
// runs its own event loop, so the test's next step cannot wait for it); gives up after
// `milliseconds`. The returned timer is gone once it answered or gave up.
inline QPointer<QTimer> whenModalShows(std::function<bool(QWidget*)> matches, std::function<void(QWidget*)> answer,
                                       int milliseconds = 20000)
{
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    auto waited = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, matches, answer, waited, milliseconds] {
        *waited += timer->interval();
        QWidget* modal = QApplication::activeModalWidget();
        const bool ready = modal != nullptr && matches(modal) && modal->isActiveWindow();
        if (ready || *waited > milliseconds) {
            timer->stop();
            timer->deleteLater();
        }
        if (ready) {
            answer(modal);
        }
    });
    timer->start();
    return timer;
}

} // namespace kw::apptest
