#include "app/cleanend.h"
#include "app/fetchretry.h"
#include "app/outboxdrain.h"
#include "app/startupcheck.h"
#include "app/zelnmessageapp.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "device/pkcs11module.h"
#include "platform/commandchannel.h"
#include "platform/desktop/desktopsession.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/wakewatcher.h"
#include "platform/named_mutex.h"
#include "platform/process_signals.h"
#include "platform/sysinfo/system_info.h"
#include "platform/usb_watcher.h"
#include "store/databaserecovery.h"
#include "store/expirysweep.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"
#include "tasks/taskmanager.h"
#include "ui/desktopannouncer.h"
#include "ui/mainwindow.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Longer than one service call can take (connect, send and receive time-outs).
constexpr int kShutdownWaitMs = 20000;
// The latest the background work starts after a start that reads the key.
constexpr int kBackgroundWorkLatestMs = 3000;
// The start's announcement of unread messages comes this long after the tray icon.
constexpr int kAnnounceAfterIconMs = 500;

const char* const kStartWords[] = {"show_main_view", "req_pub_msg", "req_all_msg",
                                   "req_latest_user_msg"};

bool contains(const char* text, const char* word) {
    return text && std::strstr(text, word) != nullptr;
}

void logDatabaseCheck(const std::string& path, const DatabaseCheck& check) {
    switch (check.outcome) {
    case DatabaseCheck::SetAside:
        LOG_ERR_LINE("database %s damaged (%s): set aside as %s, a new one started\n", path.c_str(),
                     check.reason.c_str(), check.setAsideAs.c_str());
        break;
    case DatabaseCheck::NotMoved:
        LOG_ERR_LINE("database %s damaged (%s) and could not be set aside\n", path.c_str(),
                     check.reason.c_str());
        break;
    case DatabaseCheck::Unchecked:
        LOG_ERR_LINE("database %s not checked: %s\n", path.c_str(), check.reason.c_str());
        break;
    default:
        break;
    }
}

// Queued, like every box of the client: start-up goes on to the event loop unblocked.
void queueSetAsideNotice(QObject* context, const QString& newName) {
    QMetaObject::invokeMethod(
        context,
        [newName] {
            auto* box = new QMessageBox(
                QMessageBox::Warning, QStringLiteral("提示"),
                QStringLiteral("消息数据库已损坏或无法打开，原文件已改名保存为：\n%1\n"
                               "客户端已新建数据库，新消息会照常接收。")
                    .arg(newName),
                QMessageBox::Ok);
            box->setObjectName(QStringLiteral("databaseSetAside"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, box, [box] { delete box; });
            box->show();
        },
        Qt::QueuedConnection);
}

// Once, at the start after a crash or a kill: the tray client just vanished then.
void queueUncleanEndNotice(QObject* context, const QString& logPath) {
    QMetaObject::invokeMethod(
        context,
        [logPath] {
            auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("提示"),
                                        QStringLiteral("消息客户端上次没有正常退出，已重新启动。\n"
                                                       "详细情况记录在日志中：%1")
                                            .arg(logPath),
                                        QMessageBox::Ok);
            box->setObjectName(QStringLiteral("uncleanEnd"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setAttribute(Qt::WA_ShowWithoutActivating);
            box->setWindowModality(Qt::NonModal);
            // A notice still open at quit has no window left to close it.
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, box, [box] { delete box; });
            box->show();
        },
        Qt::QueuedConnection);
}

} // namespace

void ZELNMessageApp::openKeyAhead(int argc, const char* const* argv) {
    const int command = parseCommandLine(argc, argv).startCommand;
    if (command != StartNone && command != StartFetchUser)
        return;
    AppConfig::instance().load();
    Pkcs11Module::instance().openAhead();
}

StartOptions ZELNMessageApp::parseCommandLine(int argc, const char* const* argv) {
    StartOptions options;
    if (argc < 2)
        return options;
    options.hasStartCommand = true;
    for (int i = 0; i < 4; ++i) {
        if (contains(argv[1], kStartWords[i])) {
            options.startCommand = i + 1;
            break;
        }
    }
    // Quitting when idle only makes sense after a fetch; a third argument disables it.
    options.exitWhenIdle =
        argc == 3 && contains(argv[2], "runend_exit") && options.startCommand >= StartFetchPublic;
    return options;
}

int ZELNMessageApp::run() {
    if (!start())
        return kExitOtherInstance;
    const int exitCode = exec();
    if (!endTasks())
        leaveTasksBehind(exitCode);
    return exitCode;
}

// One bound for all: a task stuck in a key module or a service call must not keep
// the client from ending.
bool ZELNMessageApp::endTasks() {
    if (!started_)
        return true;
    const QDeadlineTimer deadline(kShutdownWaitMs);
    const int left = TaskManager::instance().waitForLiveTasks(
        static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
    const bool deviceEnded = deviceTask_.wait(deadline);
    if (!deviceEnded)
        LOG_ERR_LINE("device task still running at shutdown\n");
    return left == 0 && deviceEnded;
}

// A running task's thread may not be destroyed, nor may anything it uses: the
// process ends here, the thread with it. No clean-end mark: the next start checks.
void ZELNMessageApp::leaveTasksBehind(int exitCode) {
    LOG_ERR_LINE("quit: tasks still running after %d s, the client ends without them\n",
                 kShutdownWaitMs / 1000);
    if (mainWindow_)
        mainWindow_->hideTrayIcon();
    if (logOpen_)
        logClose();
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

bool ZELNMessageApp::start() {
    // Another instance holds the lock: this one ends quietly, after handing its start
    // word over, so that a menu entry does not meet a running client in vain.
    if (instanceLock_->existedBefore()) {
        handOverStartWord();
        return false;
    }
    initApp();
    initMainWindow();
    startupCheck_->runOwedCheck();
    openCommandChannel();
    started_ = true;
    execStartCommand();
    // A start that reads the key starts the rest once the read has ended (its icon
    // shown); a read that hangs in the module holds it back no longer than this.
    QTimer::singleShot(startReadsKey() ? kBackgroundWorkLatestMs : 0, this,
                       &ZELNMessageApp::startBackgroundWork);
    return true;
}

bool ZELNMessageApp::startReadsKey() const {
    return options_.startCommand == StartNone || options_.startCommand == StartFetchUser;
}

// What can wait until the start has shown what it shows: on a machine with few cores,
// each of these threads and bus connections would take its time from the key read
// and the tray icon. The search catch-up and the outbox wait for the whole-file check
// besides; the outbox still sends what an earlier run left owed before any report of
// this run, which only the user's actions make.
void ZELNMessageApp::startBackgroundWork() {
    if (std::exchange(backgroundWorkStarted_, true))
        return;
    // The tray host embeds the icon in a handshake the GUI thread answers; the popup's
    // window, fonts and slide would hold that answer up.
    if (std::exchange(announcementOwed_, false))
        QTimer::singleShot(kAnnounceAfterIconMs, this, &ZELNMessageApp::announceUnread);
    catchUpSearch();
    startExpirySweep();
    startOutbox();
    startWakeWatcher();
    startHotKeys();
}

// A key read or a fetch leaves what it freed with its thread's heap, where a tray
// client that then idles for hours never uses it again: once no other work runs, it
// goes back to the system. Not while other threads work: the allocator's trim takes
// each thread's heap in turn and would wait on (and hold up) one that is busy, such as
// the whole-file check's.
void ZELNMessageApp::releaseMemoryWhenQuiet() {
    const bool busy = (startupCheck_ && startupCheck_->checking()) ||
                      (searchCatchUp_ && searchCatchUp_->running()) || deviceTask_.isRunning() ||
                      TaskManager::instance().runningTaskCount() > 0;
    if (!busy)
        platform::releaseFreedMemory();
}

void ZELNMessageApp::initApp() {
    // Until the log is open the crash line goes to standard error only.
    platform::installCrashHandler(nullptr);
    // A peer that closes its socket must not kill the client; children the client
    // starts still get the default disposition.
    platform::catchBrokenPipes();
    loadConfiguration();
    appDataFile(logPath_, "zeln_msg.log");
    platform::installCrashHandler(logPath_.c_str());
    AppServices::install(this);
    const bool uncleanEnd = takeCleanEndMark();
    const DatabaseCheck databaseCheck = openDatabase();
    startSearchCatchUp();
    certClientRunning_ = isNamedMutexPresent(QString::fromUtf8(kCertClientLockName));
    if (translator_.load(QStringLiteral(":/res/qt_zh_CN")))
        installTranslator(&translator_);
    applyLookAndFeel();
    openLog();
    if (const std::string& style = AppConfig::instance().getUnknownNotifyStyle(); !style.empty())
        LOG_ERR_LINE("notify_style \"%s\" unknown: auto\n", style.c_str());
    if (AppConfig::instance().getNotifyStyle() == AppConfig::NotifyPopup)
        desktopsession::notePopupPlacement(platformName());
    if (uncleanEnd) {
        LOG_ERR_LINE("the previous run did not end cleanly\n");
        queueUncleanEndNotice(this, QFile::decodeName(QByteArray::fromStdString(logPath_)));
    }
    logDatabaseCheck(databasePath(), databaseCheck);
    if (databaseCheck.outcome == DatabaseCheck::SetAside)
        queueSetAsideNotice(this, textcodec::fromNarrow(databaseCheck.setAsideAs));
    // Registered here, on the GUI thread, before any task exists: queued status
    // signals carry these types.
    registerRecordMetaTypes();
    registerTaskMetaTypes();
    connect(&deviceTask_, &TaskBase::sigStatusUpdate, this,
            &ZELNMessageApp::slotDeviceTaskStatusUpdate);
    setQuitOnLastWindowClosed(false);
    AppOperations::install(this);
}

void ZELNMessageApp::loadConfiguration() {
    AppConfig& config = AppConfig::instance();
    config.load();
    if (config.getClientId().empty()) {
        config.setClientId(makeClientId());
        config.save();
    }
}

void ZELNMessageApp::startSearchCatchUp() {
    // The report comes on the catch-up's thread; the windows hear it on theirs. The
    // catch-up ends before the application does (shutdown), so this outlives it.
    searchCatchUp_ =
        std::make_unique<SearchCatchUp>(databasePath(), MessageStore::configuredKey(), [this] {
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT sigSearchIndexUpdate(); }, Qt::QueuedConnection);
        });
    // Inserts leave their rows to the catch-up, so that a large fetch does not hold the
    // GUI thread: look again after each change; a caught-up index makes that a pair of
    // lookups.
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, this, &ZELNMessageApp::catchUpSearch);
}

// Not while the whole-file check reads: a chunk's commit would wait for that read, and
// every other reader of the file, the GUI thread's too, would wait behind the commit.
void ZELNMessageApp::catchUpSearch() {
    afterFileCheck("search catch-up", [this] {
        if (searchCatchUp_)
            searchCatchUp_->start();
    });
}

// Never on the start's path, and not while the whole-file check reads: removing and
// vacuuming write, and a full vacuum (the one conversion of an older file) rewrites it.
void ZELNMessageApp::startExpirySweep() {
    const int days = AppConfig::instance().getExpiredRetentionDays();
    if (days <= 0)
        return;
    afterFileCheck("expiry sweep", [this, days] {
        if (expirySweep_)
            return;
        expirySweep_ =
            std::make_unique<ExpirySweep>(databasePath(), MessageStore::configuredKey(), days);
        expirySweep_->start();
    });
}

void ZELNMessageApp::afterFileCheck(const std::string& key, std::function<void()> action) {
    if (startupCheck_)
        startupCheck_->whenChecked(key, std::move(action));
    else
        action();
}

// A damaged file would otherwise leave the client storing nothing for ever; only a
// file a clean end left untouched is trusted without the whole-file check.
DatabaseCheck ZELNMessageApp::openDatabase() {
    startupCheck_ = new StartupCheck(databasePath(), MessageStore::configuredKey(), this);
    connect(startupCheck_, &StartupCheck::sigChecked, this, [this](const DatabaseCheck& check) {
        logDatabaseCheck(databasePath(), check);
        if (check.outcome == DatabaseCheck::SetAside) {
            queueSetAsideNotice(this, textcodec::fromNarrow(check.setAsideAs));
            Q_EMIT sigMsgTableUpdate(0);
            Q_EMIT sigCertTableUpdate(0);
        }
    });
    const bool trusted =
        cleanend::databaseUnchanged(previousEnd_, QString::fromStdString(databasePath()));
    return startupCheck_->open(trusted);
}

void ZELNMessageApp::applyLookAndFeel() {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Link, QColor(175, 9, 16, 255));
    QApplication::setPalette(palette);
    // The platform's own style stays; a bare Qt without a platform theme gets Fusion.
    if (style()->name().compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0)
        setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

void ZELNMessageApp::openLog() {
    if (!logPath_.empty())
        logOpen_ = logInit(logPath_.c_str(), LOG_TIME | LOG_FILE_BASENAME, false) == 0;
}

void ZELNMessageApp::initMainWindow() {
    trackedViews_.fill(nullptr);
    desktopsession::nameProgram(*this);
    mainWindow_ = new MainWindow(nullptr);
    connect(this, &ZELNMessageApp::sigMainWindowTask, mainWindow_, &MainWindow::slotTimeOutEvent);
    setWindowIcon(mainWindow_->windowIcon());
    // Every change of the message table may change what waits unread.
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, this, &ZELNMessageApp::updateUnreadState);
    desktopAnnouncer_ = new DesktopAnnouncer(this);
    connect(desktopAnnouncer_, &DesktopAnnouncer::sigUnavailable, this,
            &ZELNMessageApp::showNotifyView);
    connect(desktopAnnouncer_, &DesktopAnnouncer::sigDoNotDisturbEnded, this,
            &ZELNMessageApp::checkUnreadAndNotify);
    startWatchers();
}

void ZELNMessageApp::startWatchers() {
    usbWatcher_ = new UsbWatcher(this);
    connect(usbWatcher_, &UsbWatcher::sigDeviceArrived, this, &ZELNMessageApp::slotDeviceArrived);
    connect(usbWatcher_, &UsbWatcher::sigDeviceRemoved, this, &ZELNMessageApp::slotDeviceRemoved);
    usbWatcher_->start();
    startFetchRetry();
}

void ZELNMessageApp::execStartCommand() {
    switch (options_.startCommand) {
    case StartNone:
        checkUnreadAndNotify();
        QCoreApplication::processEvents();
        startDeviceTask();
        break;
    case StartShowMainView:
        showAllMessageView(false, nullptr);
        break;
    case StartFetchPublic:
        startPublicMsgTask();
        break;
    case StartFetchAll:
        startAllMsgTask();
        break;
    case StartFetchUser:
        startDeviceTask();
        break;
    default:
        break;
    }
}

// Shutdown: nothing may be destroyed that a running task body still uses (the
// configuration, the log, the device record, the installed services).
void ZELNMessageApp::shutdown() {
    AppOperations::remove(this);
    delete commandChannel_;
    commandChannel_ = nullptr;
    delete usbWatcher_;
    usbWatcher_ = nullptr;
    delete wakeWatcher_;
    wakeWatcher_ = nullptr;
    delete fetchRetry_;
    fetchRetry_ = nullptr;
    delete outboxDrain_;
    outboxDrain_ = nullptr;
    delete hotKeys_;
    hotKeys_ = nullptr;
    delete quitNotifier_;
    quitNotifier_ = nullptr;
    const bool tasksEnded = endTasks();
    // A start that ended before its key read (another instance runs) began the module.
    Pkcs11Module::instance().dropAhead();
    // Ends after the chunk under way; the next start goes on from there.
    searchCatchUp_.reset();
    expirySweep_.reset();
    AppServices::remove(this);
    delete desktopAnnouncer_;
    desktopAnnouncer_ = nullptr;
    delete mainWindow_;
    mainWindow_ = nullptr;
    if (logOpen_)
        logClose();
    logOpen_ = false;
    // The last step, under the instance lock still: everything is written and closed.
    // A file whose check did not end is described as absent: the next start checks it.
    if (started_ && tasksEnded)
        cleanend::write(cleanEndMarkPath(), startupCheck_->checkOutstanding()
                                                ? QString()
                                                : QString::fromStdString(databasePath()));
    instanceLock_.reset();
}

QString ZELNMessageApp::cleanEndMarkPath() const {
    return QString::fromStdString(AppConfig::instance().getAppWorkingDir() + cleanend::kFileName);
}

// Taken before anything opens the database. A first start has neither mark nor
// database, and is no unclean end.
bool ZELNMessageApp::takeCleanEndMark() {
    const bool ranBefore = QFileInfo::exists(QString::fromStdString(databasePath()));
    previousEnd_ = cleanend::take(cleanEndMarkPath());
    return ranBefore && !previousEnd_.present;
}
