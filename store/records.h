#pragma once

#include "base/types.h"
#include "store/datetime.h"

#include <QMetaType>
#include <memory>
#include <vector>

// The records that travel between the key reader, the service client, the database
// and the windows. Filled once by their producer, then shared by pointer.

struct Cert;
using CertPtr = std::shared_ptr<Cert>;

// One pushed message.
struct Message {
    uInt uMID = 0;       // row id in MESSAGE; 0 until stored
    string_t sMessageId; // the service's id; the key for duplicate detection
    Int Category = 0;    // "category" attribute; not stored
    string_t sTrustId;   // addressee's trust id; "0" for a public message
    string_t sTitle;
    string_t sPubContent;
    string_t sPrivateContent;
    DateTime PublishTime;
    DateTime ExpireTime;
    Int Status = 0; // 0 unread, 1 read, 2 ignored
    bool bIsNeedKey = false;
    Int MsgType = 0; // 1 public, 2 addressed
    // Its expiry date had passed when it was read from the database. A message whose
    // expiry date could not be read never expires.
    bool bExpired = false;
};

// A certificate seen on a key.
struct Cert {
    uInt uCID = 0;
    string_t sCn;
    string_t sTrustId;
    DateTime LastUseTime;
};

// An inserted key.
struct Device {
    uInt uDevType = 0;
    string_t sDeviceId;
    DateTime ArrivalTime;
    CertPtr pCert;
};

using MessagePtr = std::shared_ptr<Message>;
using DevicePtr = std::shared_ptr<Device>;
using MessageList = std::vector<MessagePtr>;
using CertList = std::vector<CertPtr>;

// Message status values.
constexpr Int kStatusUnread = 0;
constexpr Int kStatusRead = 1;
constexpr Int kStatusIgnored = 2;

// The trust id of public messages.
inline constexpr const char* kPublicTrustId = "0";

// Registers the scalar names and the record pointers with Qt's meta-type system so
// they can travel in queued signals.
void registerRecordMetaTypes();

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(MessagePtr)
Q_DECLARE_METATYPE(CertPtr)
Q_DECLARE_METATYPE(DevicePtr)
