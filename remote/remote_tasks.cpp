#include "remote/remote_tasks.h"

#include "base/logging.h"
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

// Where the run of reports that go in one call ends: a status report takes the
// reports of the same status behind it; a user action goes alone.
std::size_t runEnd(const std::vector<outbox::Report>& reports, std::size_t begin) {
    std::size_t end = begin + 1;
    if (reports[begin].kind == outbox::UserAction)
        return end;
    while (end < reports.size() && reports[end].kind == reports[begin].kind)
        ++end;
    return end;
}

} // namespace

void RemoteOutboxTask::doTask() {
    result = -1;
    MessageStore store(databasePath_, MessageStore::configuredKey());
    const std::string file = store.OpenedFileIdentity();
    if (file.empty())
        return;
    if (!unsettled.empty() && unsettledFile != file) {
        LOG_ERR_LINE("outbox: %zu reports the service took were in a file since set aside; "
                     "this file's reports stay\n",
                     unsettled.size());
        unsettled.clear();
    }
    unsettledFile = file;
    // Still in the file, they would be listed and sent again.
    if (!settleUnsettled(store))
        return;
    dropped = std::max<std::int64_t>(store.DropStaleReports(outbox::now()), 0);
    std::vector<outbox::Report> reports;
    if (!store.ListOwedReports(reports, kBatch))
        return;
    for (std::size_t begin = 0; begin < reports.size();) {
        const std::size_t end = runEnd(reports, begin);
        const std::vector<outbox::Report> run(reports.begin() + begin, reports.begin() + end);
        if (!send(run))
            return;
        sent += static_cast<int>(run.size());
        for (const outbox::Report& report : run)
            unsettled.push_back(report.id);
        if (!settleUnsettled(store))
            return;
        begin = end;
    }
    result = 0;
    more = reports.size() == static_cast<std::size_t>(kBatch);
}

bool RemoteOutboxTask::settleUnsettled(MessageStore& store) {
    if (!store.SettleReports(unsettled))
        return false;
    unsettled.clear();
    return true;
}

bool RemoteOutboxTask::send(const std::vector<outbox::Report>& run) {
    MsgService service;
    int unused = 0;
    if (run.front().kind == outbox::UserAction) {
        ActionParams params;
        RemoteSetUserActionTask::addActionParam(params, run.front().params.c_str());
        return service.SetUserAction(run.front().actionType, params, unused) == 0;
    }
    MessageList messages;
    for (const outbox::Report& report : run) {
        auto message = std::make_shared<Message>();
        message->sMessageId = report.messageId;
        messages.push_back(std::move(message));
    }
    return service.MessageReceiveFeedBack(messages, run.front().kind, unused) == 0;
}
