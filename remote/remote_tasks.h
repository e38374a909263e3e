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
// run of reports of the same status (one per user action, and one per report the
// service refused before, so that one it will never take cannot hold others in its
// call), and takes off the outbox what the service has taken. It stops at the first
// call left unanswered (the service unreachable, an error page, a broken answer): the
// reports behind it wait, so those about one message arrive in the order they were
// made. A call the service refuses (a SOAP fault, or an answer whose result says no)
// stops nothing: its reports wait for their own jittered, growing delay, and once
// past the bounds of the aside policy are set aside, handed back in setAside for the
// log. It stops too when the file will not let answered reports be taken off (a
// writer holds it): those are handed back in unsettled, and the next run takes them
// off before it lists anything, so that none goes to the service twice. getResult()
// is 0 when every call was answered and every answered report taken off.
class RemoteOutboxTask : public TaskBase {
    Q_OBJECT

public:
    // Reports per run; a full batch is followed by another run at once.
    static constexpr int kBatch = 200;

    void setDatabasePath(std::string path) { databasePath_ = std::move(path); }
    // The first wait after a refusal, in milliseconds; doubled with each further one.
    void setRefusalBaseMs(int ms) { refusalBaseMs_ = ms; }
    void setAsidePolicy(outbox::AsidePolicy policy) { policy_ = policy; }

    // Row ids of reports the service took that an earlier run could not take off; set
    // by the run to those it could not take off either.
    std::vector<std::int64_t> unsettled;
    // Set by the run: reports the service took, reports dropped as stale, and whether
    // a full batch went (more may wait).
    int sent = 0;
    std::int64_t dropped = 0;
    bool more = false;
    // Set by the run: reports the service refused in it, those set aside, and when the
    // earliest refused report is due again (milliseconds since 1970; 0 for none).
    int refused = 0;
    std::vector<outbox::Report> setAside;
    std::int64_t nextRefusedTryMs = 0;

protected:
    void doTask() override;

private:
    // 0 taken, MsgService::kRefused with the refusal's text, -1 unanswered.
    int send(const std::vector<outbox::Report>& run, std::string& refusal);
    bool refuse(MessageStore& store, const std::vector<outbox::Report>& run,
                const std::string& refusal);
    bool settleUnsettled(MessageStore& store);

    std::string databasePath_ = MessageStore::kFileName;
    int refusalBaseMs_ = 30000;
    outbox::AsidePolicy policy_;
};
