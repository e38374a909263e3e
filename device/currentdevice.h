#pragma once

#include "store/records.h"

#include <QMutex>
#include <string>
#include <vector>

// The key the client knows about, as the device task last found it.
class CurrentDevice {
public:
    // Results of refreshState.
    enum State : Int32 {
        StateNone = 0,     // nothing known (initial, or cleared)
        StateSameKey = 1,  // the known key is still present
        StateNoKey = 2,    // no key present, and none was known
        StateNewKey = 3,   // a key is present and none was known: a new record
        StateKeyGone = 4,  // the known key has gone
        StateOtherKey = 5, // a key other than the known one: a new record replaced it
    };

    // Asks which key was inserted last and updates the record. Raises XException
    // (module "LastDevType") when that cannot be found out; the state is unchanged
    // then.
    Int32 refreshState();
    // Reads the signature certificate of the recorded key into the record's pCert:
    // trust id, then common name. True when a trust id was found. Raises on any
    // failure; fields already read stay. The record is replaced, not changed.
    bool readCertificate();
    void clear();

    // For readers on other threads. A record handed out never changes: an update
    // replaces it with a new record (and certificate), so a reader keeps a whole
    // copy for as long as it holds the pointer. Readers must not change it either.
    Int32 state() const;
    DevicePtr device() const;
    // The record only while the state says a key is in: a pulled key's record may
    // stay until the device task clears it, and must not count as inserted.
    DevicePtr insertedDevice() const;

    // The one test of "a key is inserted" that every reader uses.
    static bool isKeyPresent(Int32 state) {
        return state == StateSameKey || state == StateNewKey || state == StateOtherKey;
    }

private:
    void makeRecord(uInt32 devType, const char* deviceId, std::int64_t arrivalMs);
    // Replaces the record read from with one carrying cert, unless it was replaced
    // meanwhile or nothing changed.
    void publishCertificate(const DevicePtr& read, const Cert& cert);
    void markReadBroken(bool broken);

    mutable QMutex lock_;
    Int32 state_ = StateNone;
    DevicePtr device_;
    // The recorded key's certificate read broke off: the key is met as new again, or
    // a key that stays would never be fetched for.
    bool readBroken_ = false;
};

// Label number → label name and the label type passed to the key library. Raises
// "Lable not exist" (module "GetLableInfo") for a number not in the table.
void GetLableInfo(int number, std::string& name, uInt32& type);
// The object with that label number on the key of the open session.
void readLabel(int number, std::vector<uInt8>& out);
// The holder's trust id: the required part (1.2.86.21.1.3) followed by the optional
// part (1.2.86.21.1.1). Empty when the certificate has no required part.
void getTrustId(const std::vector<uInt8>& cert, string_t& out);

inline constexpr const char* kTrustIdRequiredOid = "1.2.86.21.1.3";
inline constexpr const char* kTrustIdOptionalOid = "1.2.86.21.1.1";
inline constexpr int kLabelSignatureCert = 3;
