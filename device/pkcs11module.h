#pragma once

#include "base/types.h"
#include "platform/helperprocess.h"

#include <chrono>
#include <mutex>
#include <p11-kit/pkcs11.h>
#include <string>

namespace keyhost {
class Writer;
}

// The PKCS#11 module that reaches the crypto keys, named by the pkcs11_module setting
// and loaded in a key host process of its own (zeln_keyhost) rather than in the
// client: the module, its crypto library and whatever their start-up leaves behind
// go away with the host, and a module that crashes or hangs takes only the host with
// it. Users bracket their work with open() and close(): the first open starts the
// host and initialises the module, the last close finalises it and ends the host, so
// that every use sees the slots as they are now (some modules, p11-kit's proxy among
// them, keep the slot list they built when initialised).
class Pkcs11Module {
public:
    static Pkcs11Module& instance();

    // CKR_OK, a CKR_* code of C_Initialize, or kLoadFailed (see lastLoadError()).
    uInt32 open();
    void close();

    // Valid between open() and close(): calls forwarded to the host.
    CK_FUNCTION_LIST* functions() const;
    // Why the last load failed (dlerror text, or why the host did not start), for
    // the log.
    std::string lastLoadError() const;
    // How often the module has been initialised in this process.
    int initialisations() const;

    // Starts the host and has it load and initialise the module while the caller goes
    // on: the next open() takes its answers. For a start whose first work is a key
    // read, which the module's own start-up would otherwise hold up. Nothing when a
    // bracket is open or one is begun already.
    void openAhead();
    // Ends the host that openAhead() started for an open() that never came.
    void dropAhead();

    // Not a CKR_* value: those are small or carry the vendor bit 0x80000000.
    static constexpr uInt32 kLoadFailed = 0xE0000001u;

    // Keeps the host running without loading the module: certificates are parsed
    // there too. False when it does not start (see lastLoadError()).
    bool acquireHost();
    void releaseHost();
    // Sends one request to the host and waits for its reply body. A host that is
    // gone, silent past the reply bound or answers beyond a message's bound is ended;
    // then false.
    bool exchange(const keyhost::Writer& request, std::string& body);
    // How long a reply may take: a module stuck on a broken key must not hold the
    // device task for good.
    void setReplyBound(std::chrono::milliseconds bound);

private:
    Pkcs11Module() = default;
    bool beginOpen();
    bool takeOpen(CK_RV& rv);
    bool loadAnswer(const std::string& body, const std::string& path);
    bool startHost();
    bool post(const keyhost::Writer& request);
    bool collect(std::string& body);
    void endHost();

    mutable std::recursive_mutex lock_;
    platform::HelperProcess host_;
    std::string loadError_;
    std::chrono::milliseconds replyBound_{30000};
    int users_ = 0;
    int hostUsers_ = 0;
    int initialisations_ = 0;
    bool finalizeOnClose_ = false;
    // openAhead()'s load and initialisation are on their way; their answers unread.
    bool ahead_ = false;
    std::string openingPath_;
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

// Holds the key host for one scope, module or not.
class KeyHostUse {
public:
    KeyHostUse() : running_(Pkcs11Module::instance().acquireHost()) {}
    ~KeyHostUse() {
        if (running_)
            Pkcs11Module::instance().releaseHost();
    }
    KeyHostUse(const KeyHostUse&) = delete;
    KeyHostUse& operator=(const KeyHostUse&) = delete;

    bool running() const { return running_; }

private:
    bool running_;
};
