/*
 * Stands in for the application object in widget tests. The constructor installs it through
 * AppOperations::install and the destructor removes it, so widgets reach it only while it lives;
 * copying is deleted so that each install is undone exactly once. Every override appends its name
 * to calls and keeps its arguments in the matching field, so a test can check both the order of
 * calls and what they carried. The two device queries just return deviceState and device. Nothing
 * reaches a store, so deletions and tasks leave no trace beyond the record.
 */
#pragma once

#include "ui/appoperations.h"

#include <QList>
#include <QString>
#include <QStringList>

// An AppOperations for widget tests: installs itself for its lifetime, writes down
// every call with its arguments, and answers the device queries with what the test
// set.
class RecordingApp : public AppOperations {
public:
    // One startMessageFeedbackTask call, appended in the order the calls came.
    struct Feedback {
        MessagePtr message;
        int status;
    };
    // One startUserActionTask call, holding its type and parameter string as passed.
    struct UserAction {
        int type;
        QString params;
    };

    RecordingApp() { AppOperations::install(this); }
    ~RecordingApp() override { AppOperations::remove(this); }
    RecordingApp(const RecordingApp&) = delete;
    RecordingApp& operator=(const RecordingApp&) = delete;

    // The names of the calls, in order.
    QStringList calls;
    QList<Feedback> feedbacks;
    QList<UserAction> userActions;
    MessagePtr shownMessage;
    // Arguments of the last showAllMessageView call; a later call overwrites them, as shownMessage
    // is overwritten by each showMessageView.
    bool allMessagesSingleMode = false;
    CertPtr allMessagesCert;

    // Returned unchanged by currentDeviceState. A test that sets nothing gets state 0 and a null
    // device.
    int deviceState = 0;
    DevicePtr device;

    int currentDeviceState() const override { return deviceState; }
    DevicePtr currentDevice() const override { return device; }

    void showNotifyView() override { calls << QStringLiteral("showNotifyView"); }
    void showMessageView(MessagePtr message) override {
        calls << QStringLiteral("showMessageView");
        shownMessage = std::move(message);
    }
    void showMessages() override { calls << QStringLiteral("showMessages"); }
    void showAllMessageView(bool singleMode, CertPtr cert) override {
        calls << QStringLiteral("showAllMessageView");
        allMessagesSingleMode = singleMode;
        allMessagesCert = std::move(cert);
    }
    void showMessageMgr() override { calls << QStringLiteral("showMessageMgr"); }
    void showCertMessageMgr(CertPtr) override { calls << QStringLiteral("showCertMessageMgr"); }
    void showCertMgr() override { calls << QStringLiteral("showCertMgr"); }
    void closeAllViews() override { calls << QStringLiteral("closeAllViews"); }
    void activateOpenView() override { calls << QStringLiteral("activateOpenView"); }

    void deleteCerts(const IdList&) override { calls << QStringLiteral("deleteCerts"); }
    void deleteMessages(const IdList&) override { calls << QStringLiteral("deleteMessages"); }

    void startAllMsgTask() override { calls << QStringLiteral("startAllMsgTask"); }
    void startMessageFeedbackTask(MessagePtr message, int status) override {
        calls << QStringLiteral("startMessageFeedbackTask");
        feedbacks.append({std::move(message), status});
    }
    void startUserActionTask(int actionType, const QString& params) override {
        calls << QStringLiteral("startUserActionTask");
        userActions.append({actionType, params});
    }
};
