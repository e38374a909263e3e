#pragma once

#include "messagexml/xmlmessagehelper.h"
#include "store/messagestore.h"
#include "store/outbox.h"
#include "store/records.h"
#include "tasks/taskbase.h"

#include <string>

// The tasks that carry the exchanges with the message push service off the GUI
// thread. Each is made by TaskManager, configured and started once, runs one
// MsgService call on its own thread and is deleted after its end. Fields are written
// before the start and read by the receivers only after TaskIdle.

// Fetches messages. Task type 0: public messages; 1: those of every stored
// certificate; 2: those of the certificate given with setCert.
class RemoteGetMsgTask : public TaskBase {
    Q_OBJECT

public:
    static constexpr Int kPublic = 0;
    static constexpr Int kAllCerts = 1;
    static constexpr Int kOneCert = 2;

    void setCert(CertPtr cert) { cert_ = std::move(cert); }
    const CertPtr& cert() const { return cert_; }

    // The messages of the answer, in answer order; empty when the call failed, which
    // getResult() tells with -1.
    MessageList messages;
    // The client id the answer carried.
    std::string clientIdReply;

protected:
    void doTask() override;

private:
    CertPtr cert_;
};

// Reports a status (2 received, 3 read, 4 from the popup) for a list of messages;
// getResult() is 0 once the service has taken the report.
class RemoteMsgFeedbackTask : public TaskBase {
    Q_OBJECT

public:
    void setMessages(MessageList list, int status);

    MessageList messages;
    int feedbackStatus = 0;

protected:
    void doTask() override;
};

// Reports a user action with its name/value parameters.
class RemoteSetUserActionTask : public TaskBase {
    Q_OBJECT

public:
    void setActionType(int type) { actionType_ = type; }
    // Adds the parameter of a narrow text "name:value"; empty pieces between colons
    // are skipped, and anything but exactly one name and one value adds nothing.
    void setActionParams(const char* text);
    // The same for any parameter map.
    static void addActionParam(ActionParams& params, const char* text);
    const ActionParams& actionParams() const { return params_; }

protected:
    void doTask() override;

private:
    int actionType_ = 0;
    ActionParams params_;
};

// Sends the reports the service is owed (store/outbox.h), oldest first, one call per
// run of reports of the same status (one per user action), and takes off the outbox
// what the service has answered. It stops at the first call left unanswered: the
// reports behind it wait, so those about one message arrive in the order they were
// made. It stops too when the file will not let answered reports be taken off (a
// writer holds it): those are handed back in unsettled, and the next run takes them
// off before it lists anything, so that none goes to the service twice. getResult()
// is 0 when every call was answered and every answered report taken off.
class RemoteOutboxTask : public TaskBase {
    Q_OBJECT

public:
    // Reports per run; a full batch is followed by another run at once.
    static constexpr int kBatch = 200;

    void setDatabasePath(std::string path) { databasePath_ = std::move(path); }

    // Row ids of reports the service took that an earlier run could not take off; set
    // by the run to those it could not take off either.
    std::vector<std::int64_t> unsettled;
    // The file they belong to (MessageStore::OpenedFileIdentity): after that file was
    // set aside, the same row ids name other reports in its successor, which must stay.
    std::string unsettledFile;
    // Set by the run: reports the service took, reports dropped as stale, and whether
    // a full batch went (more may wait).
    int sent = 0;
    std::int64_t dropped = 0;
    bool more = false;

protected:
    void doTask() override;

private:
    bool send(const std::vector<outbox::Report>& run);
    bool settleUnsettled(MessageStore& store);

    std::string databasePath_ = MessageStore::kFileName;
};
