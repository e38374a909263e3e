#include "remote/remote_tasks.h"

#include "base/appservices.h"
#include "base/retryschedule.h"
#include "base/textcodec.h"
#include "service/msgservice.h"
#include "store/messagestore.h"

#include <QByteArray>
#include <QList>
#include <algorithm>

void RemoteGetMsgTask::doTask() {
    // A failure leaves the list empty (or with what was read before a broken
    // message) and result -1, so that the receiver can tell it from an answer that
    // brought nothing; the next trigger fetches again.
    switch (iTaskType) {
    case kPublic: {
        MsgService service;
        result = service.GetPublicMessages(messages, clientIdReply);
        break;
    }
    case kAllCerts: {
        CertList certs;
        MessageStore store;
        store.ListCerts(certs, 0, 0);
        // With no stored certificate the service is still asked, with an empty list.
        MsgService service;
        result = service.GetMessages(certs, messages, clientIdReply);
        break;
    }
    case kOneCert: {
        if (!cert_)
            break;
        MsgService service;
        result = service.GetMessages(CertList{cert_}, messages, clientIdReply);
        break;
    }
    default:
        break;
    }
}

void RemoteMsgFeedbackTask::setMessages(MessageList list, int status) {
    messages = std::move(list);
    feedbackStatus = status;
}

void RemoteMsgFeedbackTask::doTask() {
    // -1 until the service has taken the report: a receipt it never took is owed.
    result = -1;
    MsgService service;
    int unused = 0;
    result = service.MessageReceiveFeedBack(messages, feedbackStatus, unused);
}

void RemoteSetUserActionTask::setActionParams(const char* text) {
    addActionParam(params_, text);
}

void RemoteSetUserActionTask::addActionParam(ActionParams& params, const char* text) {
    if (!text)
        return;
    QList<QByteArray> tokens = QByteArray(text).split(':');
    tokens.removeAll(QByteArray());
    if (tokens.size() != 2)
        return;
    params.insert(textcodec::fromNarrow(tokens[0].toStdString()),
                  textcodec::fromNarrow(tokens[1].toStdString()));
}

void RemoteSetUserActionTask::doTask() {
    MsgService service;
    int unused = 0;
    service.SetUserAction(actionType_, params_, unused);
}

namespace {

// A user action has a call of its own; so has a report the service refused before,
// so that one it will never take cannot hold the others of its call back.
bool goesAlone(const outbox::Report& report) {
    return report.kind == outbox::UserAction || report.refusals > 0;
}

// Where the run of reports that go in one call ends: a status report takes the
// reports of the same status behind it that do not go alone.
std::size_t runEnd(const std::vector<outbox::Report>& reports, std::size_t begin) {
    std::size_t end = begin + 1;
    if (goesAlone(reports[begin]))
        return end;
    while (end < reports.size() && reports[end].kind == reports[begin].kind &&
           !goesAlone(reports[end]))
        ++end;
    return end;
}

} // namespace

void RemoteOutboxTask::doTask() {
    result = -1;
    MessageStore store(databasePath_, MessageStore::configuredKey());
    // Still in the file, they would be listed and sent again.
    if (!settleUnsettled(store))
        return;
    dropped = std::max<std::int64_t>(store.DropStaleReports(outbox::now()), 0);
    std::vector<outbox::Report> reports;
    if (!store.ListOwedReports(reports, kBatch, outbox::nowMs()))
        return;
    for (std::size_t begin = 0; begin < reports.size();) {
        const std::size_t end = runEnd(reports, begin);
        const std::vector<outbox::Report> run(reports.begin() + begin, reports.begin() + end);
        begin = end;
        std::string refusal;
        const int outcome = send(run, refusal);
        if (outcome == MsgService::kRefused) {
            if (!refuse(store, run, refusal))
                return;
            continue;
        }
        if (outcome != 0)
            return;
        sent += static_cast<int>(run.size());
        for (const outbox::Report& report : run)
            unsettled.push_back(report.id);
        if (!settleUnsettled(store))
            return;
    }
    nextRefusedTryMs = std::max<std::int64_t>(store.NextRefusedTry(), 0);
    result = 0;
    more = reports.size() == static_cast<std::size_t>(kBatch);
}

bool RemoteOutboxTask::refuse(MessageStore& store, const std::vector<outbox::Report>& run,
                              const std::string& refusal) {
    RetrySchedule schedule(refusalBaseMs_);
    const std::int64_t nowMs = outbox::nowMs();
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> nextTries;
    for (const outbox::Report& report : run) {
        ids.push_back(report.id);
        nextTries.push_back(nowMs +
                            schedule.delayAfterMs(report.refusals + 1, outbox::kRefusedCapMs));
    }
    std::vector<outbox::Report> aside;
    if (!store.RefuseReports(ids, refusal, nowMs / 1000, nextTries, policy_, aside))
        return false;
    refused += static_cast<int>(run.size());
    setAside.insert(setAside.end(), aside.begin(), aside.end());
    return true;
}

bool RemoteOutboxTask::settleUnsettled(MessageStore& store) {
    if (!store.SettleReports(unsettled))
        return false;
    unsettled.clear();
    return true;
}

int RemoteOutboxTask::send(const std::vector<outbox::Report>& run, std::string& refusal) {
    MsgService service;
    int unused = 0;
    int outcome = 0;
    const outbox::Report& first = run.front();
    if (first.kind == outbox::UserAction) {
        ActionParams params;
        RemoteSetUserActionTask::addActionParam(params, first.params.c_str());
        // As the user acted; a report of a client that kept no key state goes with
        // today's.
        const bool keyIn = first.keyState == outbox::KeyUnknown ? AppServices::keyInserted()
                                                                : first.keyState == outbox::KeyIn;
        outcome = service.SetUserAction(first.actionType, params, first.madeAt, keyIn, unused);
    } else {
        MessageList messages;
        std::vector<std::int64_t> madeAt;
        for (const outbox::Report& report : run) {
            auto message = std::make_shared<Message>();
            message->sMessageId = report.messageId;
            messages.push_back(std::move(message));
            madeAt.push_back(report.madeAt);
        }
        outcome = service.MessageReceiveFeedBack(messages, first.kind, unused, &madeAt);
    }
    refusal = service.refusal();
    return outcome;
}
