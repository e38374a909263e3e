#pragma once

#include "store/records.h"

#include <QString>

// What the windows ask of the running client: opening other windows, changing the
// database, starting service tasks and telling which key is inserted. The application
// object implements it and installs itself at start-up; widget tests install their
// own. All calls are made on the GUI thread.
class AppOperations {
public:
    virtual ~AppOperations() = default;

    // The installed object; null before installation and after removal.
    static AppOperations* instance();
    static void install(AppOperations* operations);
    // Removes operations if it is the installed object.
    static void remove(AppOperations* operations);

    // The device task's last result: state number (0 to 5) and the key's record,
    // null when no key is known. A copy: later runs swap the record, never change it.
    virtual int currentDeviceState() const = 0;
    virtual DevicePtr currentDevice() const = 0;
    // The key's record while the state says it is inserted, else null: what every
    // window goes by when it asks whether a key is in.
    DevicePtr insertedDevice() const;

    // Views.
    virtual void showNotifyView() = 0;
    virtual void showMessageView(MessagePtr message) = 0;
    virtual void showMessages() = 0;
    virtual void showAllMessageView(bool singleMode, CertPtr cert) = 0;
    virtual void showMessageMgr() = 0;
    virtual void showCertMessageMgr(CertPtr cert) = 0;
    virtual void showCertMgr() = 0;
    virtual void closeAllViews() = 0;
    virtual void activateOpenView() = 0;

    // Database changes; each tells the open windows afterwards.
    virtual void deleteCerts(const IdList& ids) = 0;
    virtual void deleteMessages(const IdList& ids) = 0;
    // A window changed both tables itself: the open windows are told of both. Does
    // nothing where no window listens (test doubles that do not care).
    virtual void notifyTablesChanged() {}
    // A window marked a message read or ignored, so fewer may wait unread.
    virtual void unreadChanged() {}

    // Service tasks.
    virtual void startAllMsgTask() = 0;
    virtual void startMessageFeedbackTask(MessagePtr message, int status) = 0;
    // params: "name:value", or empty for none.
    virtual void startUserActionTask(int actionType, const QString& params = QString()) = 0;
};
