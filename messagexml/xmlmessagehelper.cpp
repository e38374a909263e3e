#include "messagexml/xmlmessagehelper.h"

#include "base/appservices.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <tinyxml2.h>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Appends a new element as the last child of parent.
XMLElement* appendElement(XMLDocument& doc, tinyxml2::XMLNode* parent, const char* name) {
    XMLElement* element = doc.NewElement(name);
    parent->InsertEndChild(element);
    return element;
}

// The request element with debug and client, which every request document starts with.
XMLElement* appendRequestHead(XMLDocument& doc, bool debug) {
    XMLElement* request = appendElement(doc, &doc, "request");
    appendElement(doc, request, "debug")->SetText(debug ? "1" : "0");
    XMLElement* client = appendElement(doc, request, "client");
    client->SetAttribute("id", AppConfig::instance().getClientId().c_str());
    return client;
}

void printCompact(const XMLDocument& doc, std::string& out) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    out.assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

std::string localTimestamp(std::int64_t secondsSinceEpoch) {
    DateTime moment(secondsSinceEpoch);
    return moment.format("%d%02d%02d%02d%02d%02d");
}

// The answer is parsed as the UTF-8 it arrives in, and each value converted on its
// own: the parser expands character references into UTF-8, so narrow text handed to
// it would come out as a mix of two encodings.
string_t narrowValue(const char* utf8) {
    return utf8 ? textcodec::utf8TextToNarrow(utf8) : string_t();
}

// The start of text that fits in maxBytes, cut where a UTF-8 character begins.
size_t utf8Prefix(const char* text, size_t maxBytes) {
    size_t length = maxBytes;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

// The text of a text field, at most XMLMessageHelper::kMaxFieldBytes of it: a message
// of megabytes would be stored, indexed and read again whole at every showing.
string_t boundedValue(const XMLElement* message, const char* name, const char* utf8) {
    if (!utf8)
        return {};
    const size_t length = std::strlen(utf8);
    if (length <= XMLMessageHelper::kMaxFieldBytes)
        return narrowValue(utf8);
    const size_t kept = utf8Prefix(utf8, XMLMessageHelper::kMaxFieldBytes);
    const char* id = message->Attribute("id");
    LOG_ERR_LINE("Message %s: %s of %zu bytes cut to %zu\n", id ? narrowValue(id).c_str() : "",
                 name, length, kept);
    return textcodec::utf8TextToNarrow(std::string_view(utf8, kept)) +
           textcodec::toNarrow(QString::fromUtf8(XMLMessageHelper::kFieldCutNote));
}

// The text of a required child; false (and logged) when the child is missing.
bool readChild(const XMLElement* message, const char* name, string_t& field) {
    const XMLElement* child = message->FirstChildElement(name);
    if (!child) {
        LOG_ERR_LINE("Node %s is not exist!\n", name);
        return false;
    }
    field = boundedValue(message, name, child->GetText());
    return true;
}

bool readDate(const XMLElement* message, const char* name, DateTime& field) {
    string_t text;
    if (!readChild(message, name, text))
        return false;
    field.parse(text.c_str());
    return true;
}

// An expiry the service left empty, or wrote so that no date can be read from it,
// means none: as year 0 it would count as long past.
bool readExpiry(const XMLElement* message, DateTime& field) {
    string_t text;
    if (!readChild(message, "expDate", text))
        return false;
    if (!field.parse(text.c_str()))
        field = DateTime::never();
    return true;
}

void setDerivedFields(Message& m) {
    if (m.sTrustId.empty() || m.sTrustId == XMLMessageHelper::kAllTrustId)
        m.sTrustId = kPublicTrustId;
    m.MsgType = m.sTrustId == kPublicTrustId ? 1 : 2;
    m.Status = kStatusUnread;
    m.bIsNeedKey = !m.sPrivateContent.empty();
}

// One message element into a new record; nullptr (logged) when it is incomplete.
MessagePtr readMessage(const XMLElement* element) {
    auto m = std::make_shared<Message>();
    const char* id = element->Attribute("id");
    if (!id) {
        LOG_ERR_LINE("Attribute id is not exist!\n");
        return nullptr;
    }
    m->sMessageId = narrowValue(id);
    const int rc = element->QueryIntAttribute("category", &m->Category);
    if (rc != tinyxml2::XML_SUCCESS) {
        LOG_ERR_LINE("QueryIntAttribute category failed ErrCode: %d!\n", rc);
        return nullptr;
    }
    if (!readChild(element, "trustid", m->sTrustId) || !readChild(element, "title", m->sTitle) ||
        !readChild(element, "public", m->sPubContent) ||
        !readChild(element, "private", m->sPrivateContent) ||
        !readDate(element, "pubDate", m->PublishTime) || !readExpiry(element, m->ExpireTime))
        return nullptr;
    setDerivedFields(*m);
    return m;
}

} // namespace

int XMLMessageHelper::BuildQueryRequest(const CertList& certs, std::string& out) {
    XMLDocument doc;
    XMLElement* client = appendRequestHead(doc, AppConfig::instance().getDebug());
    XMLElement* certsElement = appendElement(doc, client, "certs");
    for (const CertPtr& cert : certs) {
        if (!cert)
            continue;
        XMLElement* element = appendElement(doc, certsElement, "cert");
        element->SetAttribute("id", cert->sTrustId.c_str());
        element->SetAttribute("type", "1");
    }
    printCompact(doc, out);
    return 0;
}

int XMLMessageHelper::BuildPublicQueryRequest(std::string& out) {
    // Built like the others rather than printed into a fixed text, so that a client
    // id holding a quote or "<" cannot break the document.
    XMLDocument doc;
    XMLElement* client = appendRequestHead(doc, true);
    XMLElement* cert = appendElement(doc, appendElement(doc, client, "certs"), "cert");
    cert->SetAttribute("id", kPublicTrustId);
    cert->SetAttribute("type", "1");
    printCompact(doc, out);
    return 0;
}

int XMLMessageHelper::ParseQueryResponse(const char* text, MessageList& messages,
                                         std::string& clientId) {
    if (!text)
        text = "";
    XMLDocument doc;
    if (const int rc = doc.Parse(text); rc != tinyxml2::XML_SUCCESS) {
        // The answer may carry private message content: its length only, never the text.
        LOG_ERR_LINE("tinyxml2 Parse failed ErrorID: %d, length = %zu\n", rc, std::strlen(text));
        return 0;
    }
    const XMLElement* response = doc.FirstChildElement("response");
    if (!response) {
        LOG_ERR_LINE("Node response is not exist!\n");
        return 0;
    }
    const XMLElement* client = response->FirstChildElement("client");
    if (!client) {
        LOG_ERR_LINE("Node client is not exist!\n");
        return 0;
    }
    const char* id = client->Attribute("id");
    if (!id) {
        LOG_ERR_LINE("Attribute id is not exist!\n");
        return 0;
    }
    clientId = narrowValue(id);
    // After the first message element every sibling counts as a message, whatever
    // its name: the service has always been read that way.
    for (const XMLElement* e = client->FirstChildElement("message"); e;
         e = e->NextSiblingElement()) {
        MessagePtr m = readMessage(e);
        if (!m)
            break;
        messages.push_back(std::move(m));
    }
    return 0;
}

int XMLMessageHelper::BuildStatusRequest(const MessageList& messages, int status, std::string& out,
                                         const std::vector<std::int64_t>* madeAt) {
    XMLDocument doc;
    XMLElement* client = appendRequestHead(doc, AppConfig::instance().getDebug());
    XMLElement* list = appendElement(doc, client, "messages");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const MessagePtr& m = messages[i];
        if (!m)
            continue;
        XMLElement* item = appendElement(doc, list, "item");
        item->SetAttribute("id", m->sMessageId.c_str());
        item->SetAttribute("status", status);
        if (madeAt && i < madeAt->size())
            item->SetAttribute("time", localTimestamp((*madeAt)[i]).c_str());
    }
    printCompact(doc, out);
    return 0;
}

int XMLMessageHelper::ParseReportResponse(const char* text, int& result, std::string& refusal) {
    result = 0;
    refusal.clear();
    if (!text || !*text)
        return kReportTaken;
    XMLDocument doc;
    const XMLElement* response = nullptr;
    if (doc.Parse(text) == tinyxml2::XML_SUCCESS)
        response = doc.FirstChildElement("response");
    if (!response) {
        LOG_ERR_LINE("the answer to a report is not a response document (length %zu)\n",
                     std::strlen(text));
        return kReportUnreadable;
    }
    const char* value = response->Attribute("result");
    if (!value)
        return kReportTaken;
    if (std::strcmp(value, "0") == 0)
        return kReportTaken;
    if (response->QueryIntAttribute("result", &result) != tinyxml2::XML_SUCCESS || result == 0)
        result = -1;
    const char* message = response->Attribute("message");
    refusal = message ? message : response->GetText() ? response->GetText() : "";
    return kReportRefused;
}

int XMLMessageHelper::ParseStatusResponse(const char* text, int& value) {
    std::string refusal;
    return ParseReportResponse(text, value, refusal);
}

int XMLMessageHelper::BuildUserActionRequest(int actionType, const ActionParams& params,
                                             std::string& out) {
    return BuildUserActionRequest(actionType, params, static_cast<std::int64_t>(std::time(nullptr)),
                                  AppServices::keyInserted(), out);
}

int XMLMessageHelper::BuildUserActionRequest(int actionType, const ActionParams& params,
                                             std::int64_t madeAt, bool keyInserted,
                                             std::string& out) {
    const std::string timestamp = localTimestamp(madeAt);
    XMLDocument doc;
    XMLElement* client = appendRequestHead(doc, AppConfig::instance().getDebug());
    doc.FirstChildElement("request")->SetAttribute("timestamp", timestamp.c_str());
    XMLElement* action = appendElement(doc, client, "action");
    action->SetAttribute("type", actionType);
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        XMLElement* item = appendElement(doc, action, "item");
        item->SetAttribute("name", textcodec::toNarrow(it.key()).c_str());
        item->SetText(textcodec::toNarrow(it.value()).c_str());
    }
    appendElement(doc, client, "ukey")->SetText(keyInserted ? "1" : "0");
    printCompact(doc, out);
    return 0;
}

int XMLMessageHelper::ParseUserActionResponse(const char* text, int& value) {
    return ParseStatusResponse(text, value);
}
