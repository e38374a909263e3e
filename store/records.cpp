/*
 * Registers the record scalars and pointers by name with Qt's meta-type system; call it before any
 * of them is sent through a queued signal.
 */
#include "store/records.h"

void registerRecordMetaTypes() {
    qRegisterMetaType<Int>("Int");
    qRegisterMetaType<uInt>("uInt");
    qRegisterMetaType<Int32>("Int32");
    qRegisterMetaType<uInt32>("uInt32");
    qRegisterMetaType<uInt8>("uInt8");
    qRegisterMetaType<ctchar>("ctchar");
    qRegisterMetaType<string_t>("string_t");
    qRegisterMetaType<DevicePtr>("DevicePtr");
    qRegisterMetaType<CertPtr>("CertPtr");
    qRegisterMetaType<MessagePtr>("MessagePtr");
}
