#pragma once

#include <QJsonArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <string>

// The messages the simulator hands out, per trust id, read from JSON that a person
// can edit: one object whose keys are trust ids ("0" for the public messages) and
// whose values are arrays of messages:
//
//   { "0": [ { "id": "P-1", "category": 1, "title": "...", "public": "...",
//              "private": "", "pubDate": "2014-10-29 15:30:05",
//              "expDate": "20151029153005" } ],
//     "TRUST-1": [ ... ] }
//
// "trustid" in a message overrides the text sent in its trustid element (the key of
// its array by default), so a public message can be sent as "###ALL###" or "".
// A path may name one such file or a folder, whose *.json files are merged in name
// order. Every text is sent as it stands and a field left out of a message is left
// out of the answer, so broken answers can be staged too. A number is sent in
// decimal and must be a whole number within 64 bits. demo-messages.json beside
// this file is an example.
class MessageBook {
public:
    // Reads the path afresh; false with a reason when it cannot be read.
    bool load(const QString& path, QString& error);

    // The response document of a message query: the messages of each trust id in
    // the order asked, each trust id once. servedIds, when given, gets the ids of the
    // messages in it, in order.
    std::string responseDocument(const QString& clientId, const QStringList& trustIds,
                                 QStringList* servedIds = nullptr) const;

private:
    bool loadFile(const QString& file, QString& error);

    QMap<QString, QJsonArray> byTrustId_;
};

// The client id and the asked trust ids of a query document; false when the text
// is not a request document.
bool parseQueryRequest(const std::string& document, QString& clientId, QStringList& trustIds);
