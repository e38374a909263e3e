#include "app/zelnmessageapp.h"

#include "config/appconfig.h"
#include "app/cleanend.h"
#include "app/fetchreaction.h"
#include "app/fetchretry.h"
#include "base/logging.h"
#include "app/outboxdrain.h"
#include "base/textcodec.h"
#include "platform/commandchannel.h"
#include "platform/desktop/desktopsession.h"
#include "platform/desktop/hotkeys.h"
#include "platform/named_mutex.h"
#include "platform/process_signals.h"
#include "platform/sysinfo/system_info.h"
#include "platform/usb_watcher.h"
#include "platform/desktop/wakewatcher.h"
#include "store/databaserecovery.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"
#include "remote/remote_tasks.h"
#include "tasks/taskmanager.h"
#include "ui/allmessagemgrwidget.h"
#include "ui/allmessageviewwidget.h"
#include "ui/baseview.h"
#include "ui/certmessagemgrwidget.h"
#include "ui/certmgrwidget.h"
#include "ui/desktopannouncer.h"
#include "ui/mainwindow.h"
#include "ui/messageviewwidget.h"
#include "ui/notifywidget.h"
#include "ui/unreadnotice.h"
#include "ui/viewmanager.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// USB arrivals: the token service needs a moment before a new key shows in its slot
// list, and sometimes longer.
constexpr int kArrivalSettleMs = 1500;
constexpr int kArrivalRetryMs = 4000;
// Longer than one service call can take (connect, send and receive time-outs).
constexpr int kShutdownWaitMs = 20000;
// A second start waits this long for the running client's command channel.
constexpr int kHandOverWaitMs = 5000;
constexpr int kHandOverRetryMs = 100;

constexpr const char* kNotifyView = "notify_view";
constexpr const char* kMessageView = "msg_view";
constexpr const char* kAllMessageView = "all_msg_view";
constexpr const char* kMessageMgrView = "msg_mgr_view";
constexpr const char* kCertMessageMgrView = "all_msg_mgr_view";
constexpr const char* kCertMgrView = "cert_mgr_view";
enum TrackedView { AllMessageView = 0, MessageMgrView, CertMessageMgrView, CertMgrView };

const char* const kStartWords[] = {"show_main_view", "req_pub_msg", "req_all_msg",
                                   "req_latest_user_msg"};

bool contains(const char* text, const char* word) {
    return text && std::strstr(text, word) != nullptr;
}

QString fromNarrow(const string_t& text) {
    return textcodec::fromNarrow(text);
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
            box->show();
        },
        Qt::QueuedConnection);
}

} // namespace

ZELNMessageApp::ZELNMessageApp(int& argc, char** argv)
    : QApplication(argc, argv), deviceTask_(&currentDevice_),
      quitNotifier_(new QuitSignalNotifier(this)),
      instanceLock_(std::make_unique<NamedMutex>(QString::fromUtf8(kInstanceLockName))) {
    connect(quitNotifier_, &QuitSignalNotifier::sigQuitRequested, this,
            &ZELNMessageApp::slotQuitSignal);
    options_ = parseCommandLine(argc, argv);
}

ZELNMessageApp::~ZELNMessageApp() {
    shutdown();
}

ZELNMessageApp* ZELNMessageApp::instance() {
    return qobject_cast<ZELNMessageApp*>(QCoreApplication::instance());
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
    openCommandChannel();
    startOutbox();
    started_ = true;
    execStartCommand();
    return true;
}

int ZELNMessageApp::commandForStartWord(int startCommand) {
    switch (startCommand) {
    case StartShowMainView:
        return MSG_SHOW_MESSAGES;
    case StartFetchPublic:
        return MSG_FETCH_PUBLIC;
    case StartFetchAll:
        return MSG_FETCH_ALL;
    case StartFetchUser:
        return MSG_FETCH_USER;
    default:
        return 0;
    }
}

// The running client may hold its lock a moment before its channel listens: a
// client started with the session and the menu entry clicked at once.
void ZELNMessageApp::handOverStartWord() {
    const int command = commandForStartWord(options_.startCommand);
    if (command == 0)
        return;
    QDeadlineTimer deadline(kHandOverWaitMs);
    while (!CommandChannel::post(command, 0)) {
        if (deadline.hasExpired())
            return;
        QThread::msleep(kHandOverRetryMs);
    }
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
    // Before the tables: a damaged file would otherwise leave the client storing
    // nothing for ever.
    const DatabaseCheck databaseCheck =
        databaserecovery::setAsideIfDamaged(databasePath(), MessageStore::configuredKey());
    MessageStore(databasePath(), MessageStore::configuredKey()).CreateTables();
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
    startHotKeys();
    AppOperations::install(this);
}

// A hot key is handled like command 1232, after the key event has been dealt with.
void ZELNMessageApp::startHotKeys() {
    if (!AppConfig::instance().getHotKeys())
        return;
    hotKeys_ = new GlobalHotKeys(this);
    connect(
        hotKeys_, &GlobalHotKeys::sigHotKey, this,
        [this](int value) { handleCommand(MSG_HOT_KEY, value); }, Qt::QueuedConnection);
    hotKeys_->start();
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
    searchCatchUp_->start();
    // Inserts leave their rows to the catch-up, so that a large fetch does not hold the
    // GUI thread: look again after each change; a caught-up index makes that a pair of
    // lookups.
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, this, [this] {
        if (searchCatchUp_)
            searchCatchUp_->start();
    });
}

std::string ZELNMessageApp::databasePath() const {
    return AppConfig::instance().getAppWorkingDir() + MessageStore::kFileName;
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
    mainWindow_ = new MainWindow(nullptr);
    connect(this, &ZELNMessageApp::sigMainWindowTask, mainWindow_, &MainWindow::slotTimeOutEvent);
    desktopsession::nameProgram(*this);
    setWindowIcon(QIcon(QStringLiteral(":/res/bell")));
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
    startWakeWatcher();
}

void ZELNMessageApp::startWakeWatcher() {
    fetchRetry_ = new FetchRetry(AppConfig::instance().getRetryBaseMs(), this);
    // Through the periodic fetch's own entry, which starts nothing while one runs.
    connect(fetchRetry_, &FetchRetry::sigRetry, this, &ZELNMessageApp::sigMainWindowTask);
    wakeWatcher_ = new WakeWatcher(this);
    connect(wakeWatcher_, &WakeWatcher::sigResumed, this,
            [this] { lookAgainAfterWake("resumed from sleep"); });
    connect(wakeWatcher_, &WakeWatcher::sigNetworkBack, this,
            [this] { lookAgainAfterWake("network back"); });
    wakeWatcher_->start();
}

// The key may have been pulled out or changed while the machine slept, and messages
// have waited; a failed series starts afresh, the service may be back.
void ZELNMessageApp::lookAgainAfterWake(const char* why) {
    LOG_ERR_LINE("%s: reading the key and fetching\n", why);
    fetchRetry_->reset();
    drainOutbox();
    startDeviceTask();
    Q_EMIT sigMainWindowTask();
}

// What an earlier run left owed goes first, before anything of this run.
void ZELNMessageApp::startOutbox() {
    outboxDrain_ = new OutboxDrain(
        databasePath(), AppConfig::instance().getRetryBaseMs(),
        [this] { return mainWindow_ ? mainWindow_->fetchInterval() * 1000 : 0; }, this);
    outboxDrain_->noteLeftOver();
    outboxDrain_->drain();
}

void ZELNMessageApp::drainOutbox() {
    if (outboxDrain_)
        outboxDrain_->drain();
}

// After the instance lock: only the one running client may own the socket. Without
// it the client still runs, just without outside commands.
void ZELNMessageApp::openCommandChannel() {
    commandChannel_ = new CommandChannel(this);
    QString error;
    if (!commandChannel_->listen(&error))
        LOG_ERR_LINE("command channel not available: %s\n", textcodec::toNarrow(error).c_str());
    connect(commandChannel_, &CommandChannel::commandReceived, this,
            [this](int number, int lParam) {
                // Hot keys come often and say nothing worth keeping.
                if (number != MSG_HOT_KEY)
                    LOG_ERR_LINE("command %d received\n", number);
                handleCommand(number, lParam);
            });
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
    // Ends after the chunk under way; the next start goes on from there.
    searchCatchUp_.reset();
    AppServices::remove(this);
    delete desktopAnnouncer_;
    desktopAnnouncer_ = nullptr;
    delete mainWindow_;
    mainWindow_ = nullptr;
    if (logOpen_)
        logClose();
    logOpen_ = false;
    // The last step, under the instance lock still: everything is written and closed.
    if (started_ && tasksEnded)
        cleanend::write(cleanEndMarkPath(), QString::fromStdString(databasePath()));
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

// ---- views ----------------------------------------------------------------

void ZELNMessageApp::checkUnreadAndNotify() {
    MessageStore store(databasePath(), MessageStore::configuredKey());
    uInt ofCert = 0;
    if (const DevicePtr device = currentDevice_.insertedDevice(); device && device->pCert) {
        uInt total = 0, needKey = 0;
        store.CountMessagesOfCert(device->pCert, total, ofCert, needKey);
    }
    uInt unread = 0;
    store.CountUnread(unread);
    if (mainWindow_)
        mainWindow_->setUnreadWaiting(int(unread));
    if (ofCert > 0 || unread > 0)
        announceUnread();
}

bool ZELNMessageApp::announcesOnDesktop() const {
    switch (AppConfig::instance().getNotifyStyle()) {
    case AppConfig::NotifyPopup:
        return false;
    case AppConfig::NotifyDesktop:
        return true;
    case AppConfig::NotifyAuto:
        break;
    }
    // Only X11 lets the popup place itself in the corner and stay on top.
    return platformName() != QLatin1String("xcb") || !primaryScreen();
}

void ZELNMessageApp::announceUnread() {
    if (mainWindow_)
        mainWindow_->ringIcon();
    if (desktopAnnouncer_ && announcesOnDesktop())
        desktopAnnouncer_->announce();
    else
        showNotifyView();
}

void ZELNMessageApp::updateUnreadState() {
    if (!mainWindow_)
        return;
    uInt unread = 0;
    MessageStore(databasePath(), MessageStore::configuredKey()).CountUnread(unread);
    mainWindow_->setUnreadWaiting(int(unread));
    if (desktopAnnouncer_)
        desktopAnnouncer_->withdrawIfRead();
}

void ZELNMessageApp::unreadChanged() {
    updateUnreadState();
}

void ZELNMessageApp::showNotifyView() {
    // Under do not disturb the tray icon alone tells; the popup rises once it ends.
    if (BaseView::isViewOpen(QString::fromLatin1(kNotifyView)) ||
        (desktopAnnouncer_ && desktopAnnouncer_->doNotDisturb()))
        return;
    BaseView* view = ViewManager::instance()->createView(new NotifyWidget(nullptr),
                                                         QString::fromLatin1(kNotifyView));
    view->setDialogSize(270, 180);
    view->setTitle(UnreadNotice::title());
    view->setWindowFlags(view->windowFlags() | Qt::WindowStaysOnTopHint | Qt::Tool |
                         Qt::BypassWindowManagerHint);
    // Starts just below the bottom-right corner of the work area and slides up.
    if (const QScreen* screen = primaryScreen()) {
        const QRect area = screen->availableGeometry();
        view->move(area.x() + area.width() - view->width(), area.y() + area.height());
    }
    view->showAnimated();
}

void ZELNMessageApp::showMessageView(MessagePtr message) {
    if (!message || BaseView::isViewOpen(QString::fromLatin1(kMessageView)))
        return;
    QString title;
    if (message->sTrustId == kPublicTrustId) {
        title = QStringLiteral("查看公共消息 [%1]").arg(fromNarrow(message->sTitle));
    } else {
        CertPtr cert;
        MessageStore(databasePath(), MessageStore::configuredKey())
            .GetCertByTrustId(message->sTrustId, cert);
        if (cert)
            title = QStringLiteral("查看消息 [%1]").arg(fromNarrow(cert->sCn));
    }
    auto* content = new MessageViewWidget(message, nullptr);
    connect(&deviceTask_, &TaskBase::sigStatusUpdate, content,
            &MessageViewWidget::slotDeviceTaskStatusUpdate);
    BaseView* view =
        ViewManager::instance()->createView(content, QString::fromLatin1(kMessageView));
    view->setDialogSize(553, 305);
    view->setTitle(title);
    view->showView();
}

void ZELNMessageApp::showMessages() {
    uInt publicTotal = 0, identities = 0;
    MessageStore(databasePath(), MessageStore::configuredKey())
        .CountPublicAndIdentities(publicTotal, identities);
    showAllMessageView(identities <= 1, nullptr);
}

void ZELNMessageApp::showAllMessageView(bool singleMode, CertPtr cert) {
    if (raiseIfOpen(AllMessageView, kAllMessageView))
        return;
    auto* content = new AllMessageViewWidget(std::move(cert), singleMode, nullptr);
    connect(this, &ZELNMessageApp::sigCertTableUpdate, content,
            &AllMessageViewWidget::slotUpdateCertList);
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, content,
            &AllMessageViewWidget::slotUpdateMsgList);
    connect(this, &ZELNMessageApp::sigSearchIndexUpdate, content,
            &AllMessageViewWidget::slotSearchIndexUpdate);
    connect(&deviceTask_, &TaskBase::sigStatusUpdate, content,
            &AllMessageViewWidget::slotDeviceTaskStatusUpdate);
    openTrackedView(AllMessageView, content, kAllMessageView, {singleMode ? 570 : 870, 620},
                    QStringLiteral("ZELN消息查看"));
}

// A tracked view that is open only comes to the front when it is visible; an open
// name with no tracked view (closing, not yet deleted) does nothing.
bool ZELNMessageApp::raiseIfOpen(int slot, const char* viewName) {
    if (!BaseView::isViewOpen(QString::fromLatin1(viewName)))
        return false;
    if (QWidget* open = trackedViews_[slot]; open && open->isVisible())
        open->activateWindow();
    return true;
}

BaseView* ZELNMessageApp::openTrackedView(int slot, QWidget* content, const char* viewName,
                                          QSize size, const QString& title) {
    BaseView* view = ViewManager::instance()->createView(content, QString::fromLatin1(viewName));
    view->setDialogSize(size.width(), size.height());
    view->setTitle(title);
    trackView(slot, view);
    view->showView();
    return view;
}

void ZELNMessageApp::showMessageMgr() {
    if (raiseIfOpen(MessageMgrView, kMessageMgrView))
        return;
    auto* content = new AllMessageMgrWidget(nullptr);
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, content,
            &AllMessageMgrWidget::slotUpdateMsgList);
    openTrackedView(MessageMgrView, content, kMessageMgrView, {640, 436},
                    QStringLiteral("消息总揽"));
}

void ZELNMessageApp::showCertMessageMgr(CertPtr cert) {
    if (raiseIfOpen(CertMessageMgrView, kCertMessageMgrView))
        return;
    const QString title = cert ? QStringLiteral("消息管理 [%1]").arg(fromNarrow(cert->sCn))
                               : QStringLiteral("消息管理 [公共消息]");
    auto* content = new CertMessageMgrWidget(std::move(cert), nullptr);
    connect(this, &ZELNMessageApp::sigMsgTableUpdate, content,
            &CertMessageMgrWidget::slotUpdateMsgList);
    openTrackedView(CertMessageMgrView, content, kCertMessageMgrView, {620, 446}, title);
}

void ZELNMessageApp::showCertMgr() {
    if (raiseIfOpen(CertMgrView, kCertMgrView))
        return;
    auto* content = new CertMgrWidget(nullptr);
    connect(this, &ZELNMessageApp::sigCertTableUpdate, content, &CertMgrWidget::slotUpdateCertList);
    openTrackedView(CertMgrView, content, kCertMgrView, {560, 450}, QStringLiteral("证书管理"));
}

void ZELNMessageApp::notifyTablesChanged() {
    Q_EMIT sigCertTableUpdate(0);
    Q_EMIT sigMsgTableUpdate(0);
}

void ZELNMessageApp::trackView(int slot, QWidget* view) {
    trackedViews_[slot] = view;
    connect(view, SIGNAL(sigClose()), this, SLOT(slotWindowClosed()));
}

void ZELNMessageApp::slotWindowClosed() {
    QObject* closed = sender();
    for (QPointer<QWidget>& view : trackedViews_) {
        if (view && view.data() == closed) {
            disconnect(closed, SIGNAL(sigClose()), nullptr, nullptr);
            view = nullptr;
            return;
        }
    }
}

void ZELNMessageApp::closeAllViews() {
    for (const QPointer<QWidget>& view : trackedViews_) {
        if (view)
            view->close();
    }
}

void ZELNMessageApp::activateOpenView() {
    for (const QPointer<QWidget>& view : trackedViews_) {
        if (view && view->isVisible()) {
            view->activateWindow();
            return;
        }
    }
}

// ---- database -------------------------------------------------------------

MessageList ZELNMessageApp::storeMessages(const MessageList& messages) {
    const bool stored = MessageStore(databasePath(), MessageStore::configuredKey())
                            .StoreFetched(messages, outbox::now());
    Q_EMIT sigMsgTableUpdate(0);
    return stored ? messages : MessageList{};
}

void ZELNMessageApp::deleteMessages(const IdList& ids) {
    MessageStore(databasePath(), MessageStore::configuredKey()).DeleteMessages(ids);
    Q_EMIT sigMsgTableUpdate(0);
}

void ZELNMessageApp::deleteCerts(const IdList& ids) {
    MessageStore(databasePath(), MessageStore::configuredKey()).DeleteCerts(ids);
    Q_EMIT sigCertTableUpdate(0);
}

void ZELNMessageApp::recordCertUse(const DevicePtr& device) {
    if (!device || !device->pCert)
        return;
    MessageStore store(databasePath(), MessageStore::configuredKey());
    std::int64_t cid = 0;
    if (store.CertExists(device->pCert->sTrustId, &cid))
        store.UpdateCertLastUse(cid, device->ArrivalTime);
    else
        store.InsertCert(device->pCert);
    Q_EMIT sigCertTableUpdate(0);
}

// ---- tasks ----------------------------------------------------------------

RemoteGetMsgTask* ZELNMessageApp::newFetchTask(Int type) {
    auto* task = TaskManager::instance().create<RemoteGetMsgTask>();
    task->setTaskType(type);
    connect(task, &TaskBase::sigStatusUpdate, this,
            &ZELNMessageApp::slotRemoteGetMsgTaskStatusUpdate);
    return task;
}

void ZELNMessageApp::startPublicMsgTask() {
    newFetchTask(RemoteGetMsgTask::kPublic)->start(false);
}

void ZELNMessageApp::startAllMsgTask() {
    RemoteGetMsgTask* task = newFetchTask(RemoteGetMsgTask::kAllCerts);
    // Unique: made at every periodic fetch, it must not pile up in a long run.
    if (mainWindow_)
        connect(this, &ZELNMessageApp::sigTimerTaskEvent, mainWindow_,
                &MainWindow::slotTimerTaskEvent, Qt::UniqueConnection);
    task->start(false);
}

void ZELNMessageApp::startUserMsgTask(CertPtr cert) {
    RemoteGetMsgTask* task = newFetchTask(RemoteGetMsgTask::kOneCert);
    task->setCert(std::move(cert));
    task->start(false);
}

void ZELNMessageApp::startFeedbackTask(const MessageList& messages, int status) {
    MessageList unowed;
    for (const MessagePtr& message : messages) {
        if (!message)
            continue;
        outbox::Report report;
        report.messageId = message->sMessageId;
        report.kind = status;
        report.madeAt = outbox::now();
        if (!oweReport(report))
            unowed.push_back(message);
    }
    if (unowed.empty())
        return;
    auto* task = TaskManager::instance().create<RemoteMsgFeedbackTask>();
    task->setMessages(unowed, status);
    task->start(false);
}

bool ZELNMessageApp::oweReport(const outbox::Report& report) {
    if (!MessageStore(databasePath(), MessageStore::configuredKey()).OweReport(report)) {
        LOG_ERR_LINE("a report of kind %d could not be kept for the service; sent once\n",
                     report.kind);
        return false;
    }
    drainOutbox();
    return true;
}

void ZELNMessageApp::startMessageFeedbackTask(MessagePtr message, int status) {
    startFeedbackTask(MessageList{std::move(message)}, status);
}

void ZELNMessageApp::startUserActionTask(int actionType, const QString& params) {
    if (oweReport(outbox::userAction(actionType, textcodec::toNarrow(params), outbox::now())))
        return;
    auto* task = TaskManager::instance().create<RemoteSetUserActionTask>();
    task->setActionType(actionType);
    if (!params.isEmpty())
        task->setActionParams(textcodec::toNarrow(params).c_str());
    task->start(false);
}

void ZELNMessageApp::startDeviceTask() {
    if (deviceTask_.isRunning()) {
        deviceRerunPending_ = true;
        return;
    }
    deviceTask_.start(false);
}

// ---- reactions --------------------------------------------------------------

int ZELNMessageApp::currentDeviceState() const {
    return currentDevice_.state();
}

DevicePtr ZELNMessageApp::currentDevice() const {
    return currentDevice_.device();
}

// Called from the user action task's thread: one locked read of state and record.
bool ZELNMessageApp::isKeyInserted() const {
    return currentDevice_.insertedDevice() != nullptr;
}

void ZELNMessageApp::slotDeviceTaskStatusUpdate(Int iTaskType, TaskStatus newStats) {
    if (iTaskType != 0 || newStats != TaskIdle)
        return;
    const Int32 state = currentDevice_.state();
    if (state == CurrentDevice::StateNewKey || state == CurrentDevice::StateOtherKey) {
        const DevicePtr device = currentDevice_.device();
        if (deviceTask_.getResult() == 0 && device && device->pCert &&
            !device->pCert->sTrustId.empty()) {
            recordCertUse(device);
            startUserMsgTask(device->pCert);
            if (mainWindow_)
                mainWindow_->showTrayIcon();
        }
    } else if (state != CurrentDevice::StateSameKey && mainWindow_) {
        // The same key still in changes nothing the user sees: the key is read again
        // after resume, network return and command 1228 too.
        mainWindow_->hideTrayIcon();
    }
    deviceTask_.reset();
    afterDeviceRun(state);
}

void ZELNMessageApp::afterDeviceRun(Int32 state) {
    const bool unchanged = state == CurrentDevice::StateSameKey ||
                           state == CurrentDevice::StateNoKey || state == CurrentDevice::StateNone;
    if (unchanged && arrivalRetriesLeft_ > 0) {
        --arrivalRetriesLeft_;
        QTimer::singleShot(kArrivalRetryMs, this, &ZELNMessageApp::startDeviceTask);
    } else if (!unchanged) {
        arrivalRetriesLeft_ = 0;
    }
    // Queued, so that every receiver of this run's end has seen it before the next
    // run reports its start.
    if (deviceRerunPending_) {
        deviceRerunPending_ = false;
        QTimer::singleShot(0, this, &ZELNMessageApp::startDeviceTask);
    }
}

bool ZELNMessageApp::certClientGone() {
    certClientRunning_ = isNamedMutexPresent(QString::fromUtf8(kCertClientLockName));
    return !certClientRunning_;
}

void ZELNMessageApp::slotDeviceArrived() {
    if (!certClientGone())
        return;
    arrivalRetriesLeft_ = 1;
    QTimer::singleShot(kArrivalSettleMs, this, &ZELNMessageApp::startDeviceTask);
}

void ZELNMessageApp::slotDeviceRemoved() {
    if (certClientGone())
        startDeviceTask();
}

void ZELNMessageApp::slotRemoteGetMsgTaskStatusUpdate(Int iTaskType, TaskStatus newStats) {
    if (iTaskType < RemoteGetMsgTask::kPublic || iTaskType > RemoteGetMsgTask::kOneCert ||
        newStats != TaskIdle)
        return;
    if (auto* task = qobject_cast<RemoteGetMsgTask*>(sender()))
        reactToFetch(*task);
    if (iTaskType == RemoteGetMsgTask::kAllCerts)
        Q_EMIT sigTimerTaskEvent(newStats);
}

void ZELNMessageApp::reactToFetch(RemoteGetMsgTask& task) {
    if (task.getResult() != 0) {
        LOG_ERR_LINE("fetch of type %d failed\n", static_cast<int>(task.taskType()));
        if (options_.exitWhenIdle)
            quitWith(kExitFetchFailed);
        else if (task.taskType() != RemoteGetMsgTask::kPublic)
            retryFetchLater();
        return;
    }
    if (task.taskType() == RemoteGetMsgTask::kAllCerts && fetchRetry_)
        fetchRetry_->reset();
    // One store, one connection, for the duplicate test and the insert.
    MessageStore store(databasePath(), MessageStore::configuredKey());
    const MessageList fresh = fetchreaction::selectNew(store, task.messages);
    if (fresh.empty()) {
        // The service answers again, so it can take what it did not take before.
        drainOutbox();
        if (options_.exitWhenIdle)
            quitWith(0);
        return;
    }
    // The receipts are owed in the insert's transaction: a failed insert owes none, and
    // the next fetch brings the messages again.
    const bool stored = store.StoreFetched(fresh, outbox::now());
    drainOutbox();
    if (!stored)
        return;
    Q_EMIT sigMsgTableUpdate(0);
    checkUnreadAndNotify();
}

// A fetch of all remembered certificates covers a failed one of the key's certificate
// too: the certificate was recorded before its fetch started.
void ZELNMessageApp::retryFetchLater() {
    if (!fetchRetry_ || !mainWindow_)
        return;
    const int delay = fetchRetry_->failed(mainWindow_->fetchInterval() * 1000);
    if (delay >= 0)
        LOG_ERR_LINE("next fetch try in %d ms\n", delay);
}

void ZELNMessageApp::quitWith(int exitCode) {
    if (mainWindow_)
        mainWindow_->hideTrayIcon();
    QCoreApplication::exit(exitCode);
}

void ZELNMessageApp::slotQuitSignal(int signalNumber) {
    LOG_ERR_LINE("signal %d: the client ends\n", signalNumber);
    quitWith(0);
}

// ---- commands -------------------------------------------------------------

void ZELNMessageApp::handleCommand(int number, int lParam) {
    switch (number) {
    case MSG_SHOW_MESSAGES:
        showMessages();
        if (mainWindow_)
            mainWindow_->showTrayIcon();
        break;
    case MSG_CERT_CLIENT_STARTED:
        certClientRunning_ = true;
        break;
    case MSG_CERT_CLIENT_STOPPED:
        certClientRunning_ = false;
        break;
    case MSG_REFRESH_DEVICE:
        startDeviceTask();
        break;
    case MSG_FETCH_PUBLIC:
        startPublicMsgTask();
        break;
    case MSG_FETCH_ALL:
        startAllMsgTask();
        break;
    case MSG_FETCH_USER:
        if (const DevicePtr device = currentDevice_.insertedDevice(); device && device->pCert)
            startUserMsgTask(device->pCert);
        break;
    case MSG_HOT_KEY:
        handleHotKey(lParam);
        break;
    default:
        break;
    }
}

void ZELNMessageApp::handleHotKey(int lParam) {
    switch (lParam) {
    case 0:
        confirmExit();
        break;
    case 1:
        Q_EMIT sigMainWindowTask();
        break;
    case 3:
        showMessages();
        if (mainWindow_)
            mainWindow_->showTrayIcon();
        break;
    case 4:
        closeAllViews();
        if (mainWindow_)
            mainWindow_->hideTrayIcon();
        break;
    default:
        break;
    }
}

// Not exec(): a nested event loop here would let timers and device events start
// tasks under the question.
void ZELNMessageApp::confirmExit() {
    // An answered box stays until its deferred deletion; only a shown one is open.
    if (exitQuestion_ && exitQuestion_->isVisible()) {
        exitQuestion_->raise();
        exitQuestion_->activateWindow();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("提示信息"),
                                QStringLiteral("您真的退出本软件吗？"),
                                QMessageBox::Yes | QMessageBox::No, mainWindow_);
    box->setObjectName(QStringLiteral("exitConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    connect(box, &QMessageBox::finished, this, [this](int answer) {
        if (answer == QMessageBox::Yes)
            quitWith(0);
    });
    exitQuestion_ = box;
    box->show();
}

// Called on the thread of the failed step, possibly inside a store operation of the
// GUI thread: the box is queued to the event loop, never shown from here.
void ZELNMessageApp::reportStepFailure(const char* text) {
    LOG_ERR_LINE("%s\n", text);
    const QString message = QString::fromLocal8Bit(text);
    QMetaObject::invokeMethod(
        this, [this, message] { showQueuedMessageBox(message); }, Qt::QueuedConnection);
}

void ZELNMessageApp::showQueuedMessageBox(const QString& text) {
    // One at a time: a locked database fails every step until it is free again.
    if (stepFailureBoxOpen_)
        return;
    stepFailureBoxOpen_ = true;
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("stepFailure"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QObject::destroyed, this, [this] { stepFailureBoxOpen_ = false; });
    box->show();
}
