#pragma once

#include "app/cleanend.h"
#include "app/newmessages.h"
#include "base/appservices.h"
#include "device/currentdevice.h"
#include "device/devicetask.h"
#include "store/outbox.h"
#include "ui/appoperations.h"

#include <QApplication>
#include <QPointer>
#include <QTranslator>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BaseView;
class CommandChannel;
class DesktopAnnouncer;
class FetchRetry;
class GlobalHotKeys;
class WakeWatcher;
class MainWindow;
class NamedMutex;
class OutboxDrain;
class QMessageBox;
class QuitSignalNotifier;
class UsbWatcher;
class MessageStore;
class SearchCatchUp;
class ExpirySweep;
class StartupCheck;
struct DatabaseCheck;
class RemoteGetMsgTask;

// What the command line asks of a starting client.
struct StartOptions {
    bool hasStartCommand = false;
    int startCommand = 0; // one of ZELNMessageApp::StartCommand
    bool exitWhenIdle = false;
};

// The hub of the client: it starts up, owns the device task and the hidden main
// window, opens every view, changes the database on the windows' behalf, starts the
// service tasks and reacts to their ends, to USB events and to outside commands.
// One per process; everything runs on the GUI thread.
// Its body lies in one file per concern, so that a change to one touches one file:
// startup.cpp (start-up and shutdown order), views.cpp (the views and the unread
// announcement), commands.cpp (outside commands, hot keys, the quit question),
// devicereactions.cpp (key runs and USB events), fetchreactions.cpp (fetches, their
// retry, receipts and the outbox); zelnmessageapp.cpp keeps the database changes and
// the step-failure box.
class ZELNMessageApp : public QApplication, public AppOperations, public AppServices {
    Q_OBJECT

public:
    enum StartCommand : int {
        StartNone = 0,
        StartShowMainView = 1,
        StartFetchPublic = 2,
        StartFetchAll = 3,
        StartFetchUser = 4,
    };

    // Numbers of the outside commands (the command channel delivers them).
    enum Command : int {
        MSG_SHOW_MESSAGES = 1225,
        MSG_CERT_CLIENT_STARTED = 1226,
        MSG_CERT_CLIENT_STOPPED = 1227,
        MSG_REFRESH_DEVICE = 1228,
        MSG_FETCH_PUBLIC = 1229,
        MSG_FETCH_ALL = 1230,
        MSG_FETCH_USER = 1231,
        MSG_HOT_KEY = 1232,
    };

    // Exit code of a "runend_exit" run whose fetch failed, so that a caller can
    // tell it from a fetch that brought nothing new (0).
    static constexpr int kExitFetchFailed = 3;
    // Feedback status that reports messages as received.
    static constexpr int kStatusReceived = 2;
    // Exit code when another instance runs already.
    static constexpr int kExitOtherInstance = 1;

    static constexpr const char* kInstanceLockName = "ZELNMessage";
    static constexpr const char* kCertClientLockName = "ZELN数字证书客户端";

    // Throws XException when the single-instance lock cannot be created.
    ZELNMessageApp(int& argc, char** argv);
    ~ZELNMessageApp() override;

    static ZELNMessageApp* instance();
    static StartOptions parseCommandLine(int argc, const char* const* argv);
    // Called before the application is made, whose display takes the longest part of a
    // start: when the start's first work is a key read, the key module is loaded and
    // initialised meanwhile, in its own process (the read takes it over).
    static void openKeyAhead(int argc, const char* const* argv);
    // The command a running client gets for a start word (StartCommand); 0 for none.
    static int commandForStartWord(int startCommand);

    // start(), then the event loop; 1 at once when another instance runs (which has
    // been handed the start word).
    int run();
    // Everything before the event loop; false when another instance runs.
    bool start();

    // An outside command; numbers outside 1225..1232 change nothing.
    void handleCommand(int number, int lParam);

    const StartOptions& startOptions() const { return options_; }
    bool isCertClientRunning() const { return certClientRunning_; }
    MainWindow* mainWindow() const { return mainWindow_; }
    // Views that follow key changes connect to its status signal.
    DeviceTask* deviceTask() { return &deviceTask_; }
    // Absolute path of the database file.
    std::string databasePath() const;

    // AppOperations
    int currentDeviceState() const override;
    DevicePtr currentDevice() const override;
    void showNotifyView() override;
    void showMessageView(MessagePtr message) override;
    void showMessages() override;
    void showAllMessageView(bool singleMode, CertPtr cert) override;
    void showMessageMgr() override;
    void showCertMessageMgr(CertPtr cert) override;
    void showCertMgr() override;
    void closeAllViews() override;
    void activateOpenView() override;
    void deleteCerts(const IdList& ids) override;
    void deleteMessages(const IdList& ids) override;
    void notifyTablesChanged() override;
    void unreadChanged() override;
    void startAllMsgTask() override;
    void startMessageFeedbackTask(MessagePtr message, int status) override;
    void startUserActionTask(int actionType, const QString& params = QString()) override;

    // AppServices
    bool isKeyInserted() const override;
    void reportStepFailure(const char* text) override;

    void checkUnreadAndNotify();
    // True when unread messages are announced through the desktop's notification
    // service rather than the popup (notify_style, and for auto the display).
    bool announcesOnDesktop() const;
    // The tray icon rings while unread messages wait.
    void updateUnreadState();
    // Stores the messages, each with its receipt owed, all or none; returns those the
    // database holds afterwards.
    MessageList storeMessages(const MessageList& messages);
    void recordCertUse(const DevicePtr& device);
    void startPublicMsgTask();
    void startUserMsgTask(CertPtr cert);
    // Owes the service the status of the messages and sends what is owed.
    void startFeedbackTask(const MessageList& messages, int status);
    // Sends what the service is owed, now or after the drain under way.
    void drainOutbox();
    // Starts the device task, or remembers to run it again when it runs already.
    void startDeviceTask();

Q_SIGNALS:
    void sigCertTableUpdate(int);
    void sigMsgTableUpdate(int);
    // Messages stored earlier have become searchable.
    void sigSearchIndexUpdate();
    void sigTimerTaskEvent(int);
    void sigMainWindowTask();

public Q_SLOTS:
    void slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats);
    void slotRemoteGetMsgTaskStatusUpdate(Int iTaskType, TaskStatus newStats);
    void slotWindowClosed();

private Q_SLOTS:
    void slotDeviceArrived();
    void slotDeviceRemoved();
    void slotQuitSignal(int signalNumber);

private:
    void initApp();
    void handOverStartWord();
    void initMainWindow();
    void execStartCommand();
    void loadConfiguration();
    void openLog();
    DatabaseCheck openDatabase();
    void startSearchCatchUp();
    void applyLookAndFeel();
    void startWatchers();
    void startHotKeys();
    void startFetchRetry();
    void startWakeWatcher();
    void releaseMemoryWhenQuiet();
    bool startReadsKey() const;
    // Runs the action now, or once the whole-file check has ended; a later action
    // under the same key replaces a waiting one.
    void afterFileCheck(const std::string& key, std::function<void()> action);
    void catchUpSearch();
    void startExpirySweep();
    // What no start-up step needs (search catch-up, outbox, wake watcher, hot keys):
    // once the start's key read has ended, or at once for a start that reads none.
    void startBackgroundWork();
    void retryFetchLater();
    void endFetchSeries();
    void startOutbox();
    // Writes the report to the outbox and drains it; sent at once, once, when the
    // outbox cannot be written.
    bool oweReport(const outbox::Report& report);
    void lookAgainAfterWake(const char* why, bool siteWide);
    void openCommandChannel();
    void shutdown();
    // Waits, within one bound, for the tasks to end; false when one still runs.
    bool endTasks();
    [[noreturn]] void leaveTasksBehind(int exitCode);
    QString cleanEndMarkPath() const;
    // Takes the previous run's clean-end mark; true when that run ended uncleanly.
    bool takeCleanEndMark();
    void announceUnread();

    bool certClientGone();
    void handleHotKey(int lParam);
    void confirmExit();
    void quitWith(int exitCode);
    void afterDeviceRun(Int32 state);
    // The whole-file check holds a read lock for its whole run: a write from the GUI
    // thread would freeze the windows for the busy time-out and likely fail.
    void recordCertUseWhenChecked(const DevicePtr& device);
    void reactToFetch(RemoteGetMsgTask& task);
    // True when the fetch's result must wait for the database check; it is then
    // remembered, to be fetched again once the check has ended.
    bool holdBackDuringCheck(const RemoteGetMsgTask& task);
    RemoteGetMsgTask* newFetchTask(Int type);
    void showQueuedMessageBox(const QString& text);
    void trackView(int slot, QWidget* view);
    // True when the view is open; it then comes to the front if tracked and visible.
    bool raiseIfOpen(int slot, const char* viewName);
    BaseView* openTrackedView(int slot, QWidget* content, const char* viewName, QSize size,
                              const QString& title);

    QTranslator translator_;
    std::string logPath_;
    bool logOpen_ = false;
    bool certClientRunning_ = false;
    CurrentDevice currentDevice_;
    DeviceTask deviceTask_;
    StartOptions options_;
    // Before the instance lock: from the moment another process can see this client,
    // a SIGTERM ends it through the shutdown order rather than by the default action.
    QuitSignalNotifier* quitNotifier_;
    std::unique_ptr<NamedMutex> instanceLock_;
    MainWindow* mainWindow_ = nullptr;
    DesktopAnnouncer* desktopAnnouncer_ = nullptr;
    // all_msg_view, msg_mgr_view, all_msg_mgr_view, cert_mgr_view.
    std::array<QPointer<QWidget>, 4> trackedViews_;
    UsbWatcher* usbWatcher_ = nullptr;
    // Indexes for search what the file holds unindexed, behind the windows.
    std::unique_ptr<SearchCatchUp> searchCatchUp_;
    // Only while retention is switched on.
    std::unique_ptr<ExpirySweep> expirySweep_;
    // Judges the database file: at once when it fails at start, later off this thread.
    StartupCheck* startupCheck_ = nullptr;
    CommandChannel* commandChannel_ = nullptr;
    GlobalHotKeys* hotKeys_ = nullptr;
    WakeWatcher* wakeWatcher_ = nullptr;
    FetchRetry* fetchRetry_ = nullptr;
    // A device event came while the device task ran: run it once more afterwards.
    bool deviceRerunPending_ = false;
    // After a USB arrival one more run follows if the first saw no change: the token
    // service lists a new key only a while after it was plugged.
    int arrivalRetriesLeft_ = 0;
    bool stepFailureBoxOpen_ = false;
    // The open quit question: asked again, it comes to the front instead of a second.
    QPointer<QMessageBox> exitQuestion_;
    OutboxDrain* outboxDrain_ = nullptr;
    bool started_ = false;
    bool backgroundWorkStarted_ = false;
    // The start found unread messages: announced once the start's work is done.
    bool announcementOwed_ = false;
    // What the previous run's clean end left; absent after a crash or a kill. With it,
    // the start-up database check may trust a file untouched since
    // (cleanend::databaseUnchanged).
    cleanend::Mark previousEnd_;
};
