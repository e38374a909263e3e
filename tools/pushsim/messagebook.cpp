/*
 * Keeps the messages per trust id, read from JSON, and turns them into the response document of a
 * message query, plus the parser for the query request itself. load clears the book and reads one
 * file or every *.json file of a folder. While reading, it rejects any message field holding a
 * number that cannot be written as a 64-bit whole number. responseDocument relies on that check
 * when it prints numbers through valueText. It builds the XML with tinyxml2 and copies each
 * present field, adding a trustid element to every message.
 */
#include "tools/pushsim/messagebook.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <tinyxml2.h>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// QString::toStdString yields UTF-8, which is what tinyxml2 writes.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// Whether a JSON number can be written as a whole number in decimal: JSON allows
// any size and fractions, a message text takes neither.
bool isWholeNumber(double value) {
    // 2^63, exactly: the first value beyond long long.
    constexpr double kLimit = 9223372036854775808.0;
    // E.g. 1.5, infinity and 2^63 are refused, while -2^63 and 42.0 pass, so the cast in valueText
    // stays within range.
    return std::isfinite(value) && value == std::trunc(value) && value >= -kLimit && value < kLimit;
}

// A JSON value as message text: strings as they stand, numbers in decimal (checked
// by isWholeNumber when the file was read).
std::string valueText(const QJsonValue& value) {
    if (value.isDouble())
        return std::to_string(static_cast<long long>(value.toDouble()));
    return utf8(value.toString());
}

XMLElement* appendElement(XMLDocument& doc, tinyxml2::XMLNode* parent, const char* name) {
    XMLElement* element = doc.NewElement(name);
    parent->InsertEndChild(element);
    return element;
}

void appendMessage(XMLDocument& doc, XMLElement* client, const QJsonObject& m,
                   const QString& trustId) {
    // A field left out of the file is left out of the answer as well.
    XMLElement* message = appendElement(doc, client, "message");
    // id and category become attributes of message, the other fields child elements, in this fixed
    // order whatever the order in the file.
    for (const char* name : {"id", "category"})
        if (m.contains(QLatin1String(name)))
            message->SetAttribute(name, valueText(m.value(QLatin1String(name))).c_str());
    const QJsonValue trust = m.value(QStringLiteral("trustid"));
    appendElement(doc, message, "trustid")
        ->SetText(trust.isUndefined() ? utf8(trustId).c_str() : valueText(trust).c_str());
    for (const char* name : {"title", "public", "private", "pubDate", "expDate"})
        if (m.contains(QLatin1String(name)))
            appendElement(doc, message, name)
                ->SetText(valueText(m.value(QLatin1String(name))).c_str());
}

} // namespace

bool MessageBook::load(const QString& path, QString& error) {
    // Cleared first, so a failing load can leave the book empty or holding only what was read
    // before the failure.
    byTrustId_.clear();
    const QFileInfo info(path);
    // A missing path is not a folder either, so it lands in loadFile and fails there with the open
    // error.
    if (!info.isDir())
        return loadFile(path, error);
    const QStringList files =
        QDir(path).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString& name : files)
        if (!loadFile(QDir(path).filePath(name), error))
            return false;
    return true;
}

bool MessageBook::loadFile(const QString& file, QString& error) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        error = file + QStringLiteral(": ") + in.errorString();
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &parseError);
    // False both for text that does not parse and for valid JSON whose top level is not an object,
    // e.g. an array, and each case gets its own message.
    if (!doc.isObject()) {
        error = file + QStringLiteral(": ") +
                (parseError.error != QJsonParseError::NoError
                     ? parseError.errorString() + QStringLiteral(" at offset ") +
                           QString::number(parseError.offset)
                     : QStringLiteral("not an object of trust ids"));
        return false;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (!it.value().isArray()) {
            error = file + QStringLiteral(": the messages of \"") + it.key() +
                    QStringLiteral("\" are not an array");
            return false;
        }
        for (const QJsonValue& m : it.value().toArray()) {
            if (!m.isObject()) {
                error = file + QStringLiteral(": a message of \"") + it.key() +
                        QStringLiteral("\" is not an object");
                return false;
            }
            const QJsonObject fields = m.toObject();
            for (auto field = fields.begin(); field != fields.end(); ++field) {
                // Only the top-level fields of a message are checked, and the first bad number
                // ends the load.
                if (field.value().isDouble() && !isWholeNumber(field.value().toDouble())) {
                    error = file + QStringLiteral(": \"") + field.key() +
                            QStringLiteral("\" of a message of \"") + it.key() +
                            QStringLiteral("\" is not a whole number within 64 bits: ") +
                            QString::number(field.value().toDouble(), 'g', 17);
                    return false;
                }
            }
            // Added one message at a time, so messages before a rejected one in the same file stay
            // in the book.
            byTrustId_[it.key()].append(m);
        }
    }
    return true;
}

std::string MessageBook::responseDocument(const QString& clientId, const QStringList& trustIds,
                                          QStringList* servedIds) const {
    XMLDocument doc;
    XMLElement* client = appendElement(doc, appendElement(doc, &doc, "response"), "client");
    client->SetAttribute("id", utf8(clientId).c_str());
    QStringList done;
    for (const QString& trustId : trustIds) {
        // A trust id asked twice is served once, at its first place, e.g. ["0", "T", "0"] gives
        // the messages of "0" then those of "T".
        if (done.contains(trustId))
            continue;
        done.append(trustId);
        // An unknown trust id yields an empty array and so adds nothing.
        for (const QJsonValue& m : byTrustId_.value(trustId)) {
            appendMessage(doc, client, m.toObject(), trustId);
            if (servedIds && m.toObject().contains(QStringLiteral("id")))
                servedIds->append(QString::fromStdString(valueText(m[QStringLiteral("id")])));
        }
    }
    // The second argument asks tinyxml2 for compact output, without indentation or line breaks.
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    // CStrSize counts the terminating null, which is left out of the string.
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

bool parseQueryRequest(const std::string& document, QString& clientId, QStringList& trustIds) {
    XMLDocument doc;
    if (doc.Parse(document.c_str(), document.size()) != tinyxml2::XML_SUCCESS)
        return false;
    // Both request and its client child must exist, or the text is not a query.
    const XMLElement* client = doc.FirstChildElement("request")
                                   ? doc.FirstChildElement("request")->FirstChildElement("client")
                                   : nullptr;
    if (!client)
        return false;
    // A missing id attribute reads as an empty client id rather than a failure.
    clientId = QString::fromUtf8(client->Attribute("id") ? client->Attribute("id") : "");
    const XMLElement* certs = client->FirstChildElement("certs");
    // Without a certs element the loop does not run and the query asks for no trust ids, which
    // still counts as a valid request. Ids are appended, so the caller passes an empty list.
    for (const XMLElement* cert = certs ? certs->FirstChildElement("cert") : nullptr; cert;
         cert = cert->NextSiblingElement("cert"))
        trustIds.append(QString::fromUtf8(cert->Attribute("id") ? cert->Attribute("id") : ""));
    return true;
}
