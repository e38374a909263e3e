#include "app/zelnmessageapp.h"

#include "app/startupcheck.h"
#include "base/logging.h"
#include "config/appconfig.h"
#include "platform/named_mutex.h"
#include "platform/process_signals.h"
#include "store/expirysweep.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"

#include <QMessageBox>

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

std::string ZELNMessageApp::databasePath() const {
    return AppConfig::instance().getAppWorkingDir() + MessageStore::kFileName;
}

MessageList ZELNMessageApp::storeMessages(const MessageList& messages) {
    // The file may yet be set aside: the service sends what is not stored again.
    if (startupCheck_ && startupCheck_->checking())
        return {};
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
