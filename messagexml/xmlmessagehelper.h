#pragma once

#include "store/records.h"

#include <QMap>
#include <QString>
#include <string>

// Name/value pairs of a user action report, ordered by name.
using ActionParams = QMap<QString, QString>;

// Builds the small XML documents the client sends inside the SOAP strings and reads
// the service's answer to a message query. Stateless: a caller makes one per call.
// Request documents are narrow text (GB18030), as the system holds its strings; the
// answer is read as the UTF-8 the service sends, and its values stored as narrow text.
class XMLMessageHelper {
public:
    // All operations return 0.
    int BuildQueryRequest(const CertList& certs, std::string& out);
    // The query for public messages: debug always "1", the one trust id "0".
    int BuildPublicQueryRequest(std::string& out);
    // Reads the UTF-8 text; appends one record per message element; stops at the
    // first element that is incomplete, keeping the records before it, and only logs
    // why.
    int ParseQueryResponse(const char* text, MessageList& messages, std::string& clientId);
    int BuildStatusRequest(const MessageList& messages, int status, std::string& out);
    // The feedback and user action answers carry nothing the client uses.
    int ParseStatusResponse(const char* text, int& value);
    int BuildUserActionRequest(int actionType, const ActionParams& params, std::string& out);
    int ParseUserActionResponse(const char* text, int& value);

    static constexpr const char* kAllTrustId = "###ALL###";
    // A text field of a message (title, public or private content) keeps at most this
    // much of its UTF-8 text; the rest is left out, the note put after the cut and the
    // whole size logged.
    static constexpr size_t kMaxFieldBytes = 1024 * 1024;
    static constexpr const char* kFieldCutNote = "（消息内容过长，超出部分未保存）";
};
