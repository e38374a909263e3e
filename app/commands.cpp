#include "app/zelnmessageapp.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "platform/commandchannel.h"
#include "platform/desktop/hotkeys.h"
#include "ui/mainwindow.h"

#include <QDeadlineTimer>
#include <QMessageBox>
#include <QThread>

namespace {

// A second start waits this long for the running client's command channel.
constexpr int kHandOverWaitMs = 5000;
constexpr int kHandOverRetryMs = 100;

} // namespace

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

void ZELNMessageApp::quitWith(int exitCode) {
    if (mainWindow_)
        mainWindow_->hideTrayIcon();
    QCoreApplication::exit(exitCode);
}

void ZELNMessageApp::slotQuitSignal(int signalNumber) {
    LOG_ERR_LINE("signal %d: the client ends\n", signalNumber);
    quitWith(0);
}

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
