#pragma once

#include "store/records.h"

#include <QMap>
#include <QString>
#include <string>
#include <vector>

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
    // madeAt, when given, holds for each message when its status came about (seconds
    // since 1970): each item then carries it as its time, written like a user
    // action's timestamp, so that a report sent late still tells when.
    int BuildStatusRequest(const MessageList& messages, int status, std::string& out,
                           const std::vector<std::int64_t>* madeAt = nullptr);
    // The answer to a status or user action report: the root element response with
    // the attribute result, "0" when the service took the report. Any other result is
    // a refusal, whose text (the attribute message, else the element's text, UTF-8)
    // goes to refusal. No document, or one without a result, counts as taken: a
    // service may say no more than that it answered. Returns kReportTaken,
    // kReportRefused, or kReportUnreadable (logged) for a text that is not a
    // response document; result is the number read, 0 when there is none.
    int ParseReportResponse(const char* text, int& result, std::string& refusal);
    static constexpr int kReportTaken = 0;
    static constexpr int kReportRefused = 1;
    static constexpr int kReportUnreadable = -1;
    // The same, for either kind of report.
    int ParseStatusResponse(const char* text, int& value);
    int BuildUserActionRequest(int actionType, const ActionParams& params, std::string& out);
    // The report of an action made earlier: its time (seconds since 1970) and whether
    // a key was inserted at that moment.
    int BuildUserActionRequest(int actionType, const ActionParams& params, std::int64_t madeAt,
                               bool keyInserted, std::string& out);
    int ParseUserActionResponse(const char* text, int& value);

    static constexpr const char* kAllTrustId = "###ALL###";
    // A text field of a message (title, public or private content) keeps at most this
    // much of its UTF-8 text; the rest is left out, the note put after the cut and the
    // whole size logged.
    static constexpr size_t kMaxFieldBytes = 1024 * 1024;
    static constexpr const char* kFieldCutNote = "（消息内容过长，超出部分未保存）";
};
