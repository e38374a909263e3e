#include "app/fetchretry.h"
#include "app/newmessages.h"
#include "app/outboxdrain.h"
#include "app/startupcheck.h"
#include "app/zelnmessageapp.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "platform/desktop/wakewatcher.h"
#include "remote/remote_tasks.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"
#include "ui/mainwindow.h"

void ZELNMessageApp::startFetchRetry() {
    fetchRetry_ = new FetchRetry(AppConfig::instance().getRetryBaseMs(), this);
    // Through the periodic fetch's own entry, which starts nothing while one runs.
    connect(fetchRetry_, &FetchRetry::sigRetry, this, &ZELNMessageApp::sigMainWindowTask);
}

void ZELNMessageApp::startWakeWatcher() {
    wakeWatcher_ = new WakeWatcher(this);
    connect(wakeWatcher_, &WakeWatcher::sigResumed, this,
            [this] { lookAgainAfterWake("resumed from sleep", false); });
    connect(wakeWatcher_, &WakeWatcher::sigNetworkBack, this,
            [this] { lookAgainAfterWake("network back", true); });
    wakeWatcher_->start();
}

// The key may have been pulled out or changed while the machine slept, and messages
// have waited; a failed series starts afresh, the service may be back. A network
// comes back to every desktop of a site at the same moment: there the fetch of all
// waits for a random point within the retry base, so that they do not all ask in the
// same second.
void ZELNMessageApp::lookAgainAfterWake(const char* why, bool siteWide) {
    LOG_ERR_LINE("%s: reading the key and fetching\n", why);
    endFetchSeries();
    drainOutbox();
    startDeviceTask();
    if (siteWide && fetchRetry_ && mainWindow_) {
        const int delay = fetchRetry_->failed(mainWindow_->fetchInterval() * 1000);
        if (delay >= 0) {
            mainWindow_->holdPeriodicFetch();
            LOG_ERR_LINE("fetch of all in %d ms\n", delay);
            return;
        }
    }
    Q_EMIT sigMainWindowTask();
}

// What an earlier run left owed goes first, before anything of this run.
void ZELNMessageApp::startOutbox() {
    outbox::AsidePolicy policy;
    if (const int tries = AppConfig::instance().getRefusedAsideTries(); tries > 0)
        policy.refusals = tries;
    if (const int seconds = AppConfig::instance().getRefusedAsideSeconds(); seconds > 0)
        policy.ageSeconds = seconds;
    outboxDrain_ = new OutboxDrain(
        databasePath(), AppConfig::instance().getRetryBaseMs(),
        [this] { return mainWindow_ ? mainWindow_->fetchInterval() * 1000 : 0; }, policy, this);
    outboxDrain_->setGate(
        [this](std::function<void()> drain) { afterFileCheck("outbox", std::move(drain)); });
    outboxDrain_->noteLeftOver();
    outboxDrain_->drain();
}

void ZELNMessageApp::drainOutbox() {
    if (outboxDrain_)
        outboxDrain_->drain();
}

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
    // The moment of the action, kept with it: it may go hours later, or from the next run.
    const int keyState = isKeyInserted() ? outbox::KeyIn : outbox::KeyOut;
    if (oweReport(
            outbox::userAction(actionType, textcodec::toNarrow(params), outbox::now(), keyState)))
        return;
    auto* task = TaskManager::instance().create<RemoteSetUserActionTask>();
    task->setActionType(actionType);
    if (!params.isEmpty())
        task->setActionParams(textcodec::toNarrow(params).c_str());
    task->start(false);
}

void ZELNMessageApp::slotRemoteGetMsgTaskStatusUpdate(Int iTaskType, TaskStatus newStats) {
    if (iTaskType < RemoteGetMsgTask::kPublic || iTaskType > RemoteGetMsgTask::kOneCert ||
        newStats != TaskIdle)
        return;
    if (auto* task = qobject_cast<RemoteGetMsgTask*>(sender()))
        reactToFetch(*task);
    if (iTaskType == RemoteGetMsgTask::kAllCerts)
        Q_EMIT sigTimerTaskEvent(newStats);
    releaseMemoryWhenQuiet();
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
    if (task.taskType() == RemoteGetMsgTask::kAllCerts)
        endFetchSeries();
    if (holdBackDuringCheck(task))
        return;
    // One store, one connection, for the duplicate test and the insert.
    MessageStore store(databasePath(), MessageStore::configuredKey());
    const MessageList fresh = newmessages::selectNew(store, task.messages);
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

// The file may yet be set aside with whatever went into it meanwhile: a receipt sent
// from it would have the service drop messages the client no longer holds. Storing
// here would also wait on the check's reading, on the GUI thread.
bool ZELNMessageApp::holdBackDuringCheck(const RemoteGetMsgTask& task) {
    if (!startupCheck_ || !startupCheck_->checking())
        return false;
    LOG_ERR_LINE("fetch of type %d held back until the database check ends\n",
                 static_cast<int>(task.taskType()));
    // A key's certificate goes again on its own: a file set aside took the remembered
    // certificates with it, so a fetch of all would not ask for it.
    if (task.taskType() == RemoteGetMsgTask::kPublic)
        startupCheck_->whenChecked("fetch public", [this] { startPublicMsgTask(); });
    else if (task.taskType() == RemoteGetMsgTask::kAllCerts)
        startupCheck_->whenChecked("fetch all", [this] { startAllMsgTask(); });
    else if (const CertPtr cert = task.cert())
        startupCheck_->whenChecked("fetch " + cert->sTrustId,
                                   [this, cert] { startUserMsgTask(cert); });
    return true;
}

// A fetch of all remembered certificates covers a failed one of the key's certificate
// too: the certificate was recorded before its fetch started.
void ZELNMessageApp::retryFetchLater() {
    if (!fetchRetry_ || !mainWindow_)
        return;
    const int delay = fetchRetry_->failed(mainWindow_->fetchInterval() * 1000);
    if (delay < 0)
        return;
    mainWindow_->holdPeriodicFetch();
    LOG_ERR_LINE("next fetch try in %d ms\n", delay);
}

// The periodic fetch goes on from a fetch that went through, one interval later.
void ZELNMessageApp::endFetchSeries() {
    if (fetchRetry_)
        fetchRetry_->reset();
    if (mainWindow_)
        mainWindow_->resumePeriodicFetch();
}
