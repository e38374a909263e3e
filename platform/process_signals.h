#pragma once

#include <QObject>

class QSocketNotifier;

// Process-wide signal handling of the client.
namespace platform {

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) write one line to standard
// error and to logPath, then end the process by the signal's default action (so a
// core dump and the parent's view of the cause stay as they were). logPath is copied:
// the handler may not allocate or format, so the path is kept ready as a C string.
// Calling it again replaces the path.
void installCrashHandler(const char* logPath);

} // namespace platform

// Turns SIGTERM, SIGINT and SIGHUP (logout, service stop, Ctrl+C) into a Qt signal on
// the thread that owns the object, so the client can quit through its normal shutdown
// instead of dying inside whatever the signal interrupted. One object per process.
class QuitSignalNotifier : public QObject {
    Q_OBJECT

public:
    explicit QuitSignalNotifier(QObject* parent = nullptr);
    // Puts the default actions back.
    ~QuitSignalNotifier() override;

    // False when the pipe or the handlers could not be set up (then the signals keep
    // their default action).
    bool isActive() const { return notifier_ != nullptr; }

Q_SIGNALS:
    void sigQuitRequested(int signalNumber);

private Q_SLOTS:
    void slotReadSignal();

private:
    QSocketNotifier* notifier_ = nullptr;
};
