#pragma once

#include "base/types.h"

#include <mutex>
#include <p11-kit/pkcs11.h>
#include <string>

// The PKCS#11 module that reaches the crypto keys, loaded at run time from the
// pkcs11_module setting. Users bracket their work with open() and close(): the
// first open initialises the module and the last close finalises it again, so that
// every use sees the slots as they are now (some modules, p11-kit's proxy among them,
// keep the slot list they built when initialised).
class Pkcs11Module {
public:
    static Pkcs11Module& instance();

    // CKR_OK, a CKR_* code of C_Initialize, or kLoadFailed (see lastLoadError()).
    uInt32 open();
    void close();

    // Valid between open() and close().
    CK_FUNCTION_LIST* functions() const { return functions_; }
    // Why the last load failed (dlerror text), for the log.
    std::string lastLoadError() const;
    // How often the module has been initialised in this process.
    int initialisations() const;

    // Not a CKR_* value: those are small or carry the vendor bit 0x80000000.
    static constexpr uInt32 kLoadFailed = 0xE0000001u;

private:
    Pkcs11Module() = default;
    bool load(const std::string& path);
    void unload();

    mutable std::recursive_mutex lock_;
    void* handle_ = nullptr;
    std::string loadedPath_;
    std::string loadError_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    int users_ = 0;
    int initialisations_ = 0;
    bool finalizeOnClose_ = false;
};

// What names a token for as long as it is plugged in: its manufacturer, model and
// serial number, "/"-separated. The label may be rewritten; slot ids may be numbered
// afresh whenever the module is initialised.
inline std::string tokenIdentifier(const CK_TOKEN_INFO& info) {
    auto text = [](const CK_UTF8CHAR* field, size_t size) {
        std::string value(reinterpret_cast<const char*>(field), size);
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    };
    return text(info.manufacturerID, sizeof info.manufacturerID) + "/" +
           text(info.model, sizeof info.model) + "/" +
           text(info.serialNumber, sizeof info.serialNumber);
}

// Holds the module open for one scope.
class Pkcs11Use {
public:
    Pkcs11Use() : rv_(Pkcs11Module::instance().open()) {}
    ~Pkcs11Use() {
        if (rv_ == CKR_OK)
            Pkcs11Module::instance().close();
    }
    Pkcs11Use(const Pkcs11Use&) = delete;
    Pkcs11Use& operator=(const Pkcs11Use&) = delete;

    uInt32 result() const { return rv_; }
    CK_FUNCTION_LIST* functions() const { return Pkcs11Module::instance().functions(); }

private:
    uInt32 rv_;
};
