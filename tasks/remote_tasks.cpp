#include "tasks/remote_tasks.h"

#include "app/textcodec.h"
#include "service/msgservice.h"
#include "store/messagestore.h"

#include <QByteArray>
#include <QList>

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
    if (!text)
        return;
    QList<QByteArray> tokens = QByteArray(text).split(':');
    tokens.removeAll(QByteArray());
    if (tokens.size() != 2)
        return;
    params_.insert(textcodec::fromNarrow(tokens[0].toStdString()),
                   textcodec::fromNarrow(tokens[1].toStdString()));
}

void RemoteSetUserActionTask::doTask() {
    MsgService service;
    int unused = 0;
    service.SetUserAction(actionType_, params_, unused);
}
