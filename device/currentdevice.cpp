/*
 * Keeps the record of the last inserted key and reads its signature certificate, with helpers that
 * map label numbers to names and take the trust id out of a certificate. refreshState compares
 * what the key library reports with the record and sets the state; readCertificate then fills the
 * record's certificate through a session on the key. Every change of device_ swaps in a new shared
 * record under lock_, so records already handed out stay whole. readBroken_ links the two steps:
 * after a failed read, the next refresh meets the same key as new.
 */
#include "device/currentdevice.h"

#include "base/xexception.h"
#include "device/certhelper.h"
#include "device/lastdevice.h"
#include "device/zeln_api.h"

#include <QMutexLocker>
#include <iterator>

namespace {

struct LabelEntry {
    int number;
    const char* name;
    uInt32 type;
};

constexpr LabelEntry kLabels[] = {
    {1, "LAB_USERCERT_ENC", 8}, {2, "LAB_USERCERT_ENC_SN", 3},
    {3, "LAB_USERCERT_SIG", 7}, {4, "LAB_USERCERT_SIG_SN", 3},
    {5, "CA_CERT", 9},          {6, "LAB_DISAID", 3},
    {7, "LAB_OPERATORID", 3},   {10, "LAB_USERCERT_ENC", 5},
};

} // namespace

// A linear search of kLabels; numbers 1 and 10 share one name but carry different types.
void GetLableInfo(int number, std::string& name, uInt32& type) {
    for (const LabelEntry& entry : kLabels) {
        if (entry.number == number) {
            name = entry.name;
            type = entry.type;
            return;
        }
    }
    THROW_XEXCEPTION("GetLableInfo", static_cast<std::uint32_t>(number), "Lable not exist");
}

void readLabel(int number, std::vector<uInt8>& out) {
    std::string name;
    uInt32 type = 0;
    GetLableInfo(number, name, type);
    uInt8 buffer[zelnapi::kLabelBufferSize] = {};
    // The library fills the fixed-size buffer and returns how many bytes are valid; only those are
    // kept.
    const uInt32 length = zelnapi::readLabel(name.c_str(), type, buffer);
    out.assign(buffer, buffer + length);
}

void getTrustId(const std::vector<uInt8>& cert, string_t& out) {
    const auto certLength = static_cast<uInt32>(cert.size());
    uInt8 optional[zelnapi::kOidValueSize] = {};
    uInt32 optionalLength = 0;
    zelnapi::getInfoByOid(cert.data(), certLength, kTrustIdOptionalOid, optional, optionalLength,
                          false);
    uInt8 required[zelnapi::kOidValueSize] = {};
    uInt32 requiredLength = 0;
    zelnapi::getInfoByOid(cert.data(), certLength, kTrustIdRequiredOid, required, requiredLength,
                          true);
    // Example: a required part "ABC" and an optional part "12" give "ABC12". The text then ends at
    // its first NUL byte, so a NUL inside either part cuts off everything after it.
    std::string joined(reinterpret_cast<const char*>(required), requiredLength);
    joined.append(reinterpret_cast<const char*>(optional), optionalLength);
    // Only the required part counts: an optional part alone is no trust id.
    if (requiredLength == 0)
        joined.clear();
    out = joined.substr(0, joined.find('\0'));
}

Int32 CurrentDevice::state() const {
    QMutexLocker guard(&lock_);
    return state_;
}

DevicePtr CurrentDevice::device() const {
    QMutexLocker guard(&lock_);
    return device_;
}

DevicePtr CurrentDevice::insertedDevice() const {
    QMutexLocker guard(&lock_);
    return isKeyPresent(state_) ? device_ : nullptr;
}

void CurrentDevice::clear() {
    QMutexLocker guard(&lock_);
    state_ = StateNone;
    device_.reset();
}

void CurrentDevice::makeRecord(uInt32 devType, const char* deviceId, std::int64_t arrivalMs) {
    auto device = std::make_shared<Device>();
    device->uDevType = devType;
    device->sDeviceId = deviceId;
    device->ArrivalTime.setFromEpochMilliseconds(arrivalMs);
    device->pCert = std::make_shared<Cert>();
    device->pCert->LastUseTime = device->ArrivalTime;
    device_ = std::move(device);
    readBroken_ = false;
}

Int32 CurrentDevice::refreshState() {
    LastDeviceInfo info;
    // The key library is asked before the lock is taken, so readers of state() and device() do not
    // wait on it.
    const int found = GetLastDeviceInfo(&info);
    QMutexLocker guard(&lock_);
    switch (found) {
    case 0:
        // After a broken read of the same key, a fresh record is made and StateNewKey is reported.
        if (!device_ || (readBroken_ && device_->sDeviceId == info.szDeviceId)) {
            makeRecord(info.uDevType, info.szDeviceId, info.arrivalMs);
            state_ = StateNewKey;
        } else if (device_->sDeviceId == info.szDeviceId) {
            // The device type is the slot id, which the module may have renumbered
            // since the record was made: the key is read from where it is now.
            if (device_->uDevType != info.uDevType) {
                auto moved = std::make_shared<Device>(*device_);
                moved->uDevType = info.uDevType;
                device_ = std::move(moved);
            }
            state_ = StateSameKey;
        } else {
            makeRecord(info.uDevType, info.szDeviceId, info.arrivalMs);
            state_ = StateOtherKey;
        }
        break;
    case kNoKeyPresent:
        // Only a key last met as new or as the same counts as gone; from any other state,
        // StateOtherKey included, the result is StateNoKey.
        state_ = (state_ == StateNewKey || state_ == StateSameKey) ? StateKeyGone : StateNoKey;
        break;
    case kNoSlot:
        state_ = StateNoKey;
        break;
    default:
        // Thrown before state_ is assigned, so the state stays as it was; the locker releases the
        // lock as the exception leaves.
        THROW_XEXCEPTION("LastDevType", static_cast<std::uint32_t>(found), "GetLastDeviceInfo");
    }
    return state_;
}

void CurrentDevice::publishCertificate(const DevicePtr& read, const Cert& cert) {
    QMutexLocker guard(&lock_);
    // Unchanged, the record stays the same object: a key that stays is not new.
    if (device_ != read || (cert.sTrustId == read->pCert->sTrustId && cert.sCn == read->pCert->sCn))
        return;
    auto updated = std::make_shared<Device>(*read);
    updated->pCert = std::make_shared<Cert>(cert);
    device_ = std::move(updated);
}

void CurrentDevice::markReadBroken(bool broken) {
    QMutexLocker guard(&lock_);
    readBroken_ = broken;
}

bool CurrentDevice::readCertificate() {
    const DevicePtr device = this->device();
    if (!device || !device->pCert)
        return false;
    // Filled aside and published whole: other threads hold the record meanwhile.
    Cert cert = *device->pCert;
    try {
        // The session is closed inside the try, so a failure raised by close is handled like any
        // other failure.
        ZelnSession session(device->uDevType, device->sDeviceId);
        std::vector<uInt8> der;
        readLabel(kLabelSignatureCert, der);
        getTrustId(der, cert.sTrustId);
        CertContextHelper context;
        context.Create(der.data(), static_cast<uInt32>(der.size()));
        string_t subject;
        XF_GetCertSubject(context, subject);
        getNameField(subject.c_str(), "CN", cert.sCn, ";,");
        session.close();
    } catch (...) {
        // What was read before the failure stays read.
        publishCertificate(device, cert);
        // The next refreshState of the same key then builds a new record instead of reporting
        // StateSameKey.
        markReadBroken(true);
        throw;
    }
    publishCertificate(device, cert);
    markReadBroken(false);
    // A certificate without the required trust-id part gives false; DeviceTask then clears the
    // record.
    return !cert.sTrustId.empty();
}
