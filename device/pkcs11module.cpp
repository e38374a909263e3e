#include "device/pkcs11module.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "device/hostedmodule.h"
#include "keyhost/keyprotocol.h"

namespace {

// Time for a host whose socket closed to end by itself before it is killed.
constexpr std::chrono::milliseconds kHostEndGrace{2000};

} // namespace

Pkcs11Module& Pkcs11Module::instance() {
    static Pkcs11Module module; // only the device task uses it, after start-up
    return module;
}

bool Pkcs11Module::startHost() {
    // Never from the settings or the environment: the host runs the client's key
    // code.
    const std::string program = platform::helperProgram("zeln_keyhost", ZELN_KEYHOST_INSTALLED);
    if (program.empty()) {
        loadError_ = "zeln_keyhost not found beside the program nor at " ZELN_KEYHOST_INSTALLED;
        return false;
    }
    std::string error;
    if (!host_.start(program, keyhost::kSocketFd, error)) {
        loadError_ = error;
        return false;
    }
    return true;
}

bool Pkcs11Module::acquireHost() {
    std::lock_guard guard(lock_);
    if (hostUsers_ == 0 && !startHost())
        return false;
    ++hostUsers_;
    return true;
}

void Pkcs11Module::releaseHost() {
    std::lock_guard guard(lock_);
    if (hostUsers_ == 0 || --hostUsers_ > 0)
        return;
    host_.stop(kHostEndGrace);
}

bool Pkcs11Module::post(const keyhost::Writer& request) {
    const std::string message = request.message();
    return host_.running() && !message.empty() && host_.send(message);
}

bool Pkcs11Module::collect(std::string& body) {
    const auto deadline = platform::HelperProcess::Clock::now() + replyBound_;
    char header[keyhost::kHeaderSize];
    std::uint32_t length = 0;
    if (host_.receive(header, sizeof header, deadline) && keyhost::bodyLength(header, length)) {
        body.resize(length);
        if (host_.receive(body.data(), length, deadline))
            return true;
    }
    endHost();
    return false;
}

void Pkcs11Module::endHost() {
    LOG_ERR_LINE("key host gone, stuck or out of turn: ended\n");
    host_.kill();
}

bool Pkcs11Module::exchange(const keyhost::Writer& request, std::string& body) {
    std::lock_guard guard(lock_);
    if (!host_.running() || request.message().empty())
        return false;
    if (post(request))
        return collect(body);
    endHost();
    return false;
}

void Pkcs11Module::setReplyBound(std::chrono::milliseconds bound) {
    std::lock_guard guard(lock_);
    replyBound_ = bound;
}

bool Pkcs11Module::loadAnswer(const std::string& body, const std::string& path) {
    keyhost::Reader reply(body);
    std::uint64_t rv = 0;
    std::string_view why;
    if (!reply.number(rv) || !reply.bytes(why) || !reply.finished()) {
        loadError_ = path + ": the key host's answer was not understood";
        return false;
    }
    loadError_ = why;
    return rv == CKR_OK;
}

// Starts the host and sends it the module's load and initialisation (what C_Initialize
// with CKF_OS_LOCKING_OK sends) without waiting for the answers; takeOpen() reads them.
bool Pkcs11Module::beginOpen() {
    if (!acquireHost())
        return false;
    // The setting is read each time so that a corrected module path takes effect
    // without a restart.
    openingPath_ = AppConfig::instance().getPkcs11Module();
    keyhost::Writer load(keyhost::Op::Load);
    load.bytes(textcodec::narrowToFileName(openingPath_).toStdString());
    keyhost::Writer initialize(keyhost::Op::Initialize);
    initialize.number(1).number(CKF_OS_LOCKING_OK);
    if (post(load) && post(initialize))
        return true;
    loadError_ = openingPath_ + ": the key host ended while loading it";
    releaseHost();
    return false;
}

void Pkcs11Module::openAhead() {
    std::lock_guard guard(lock_);
    if (users_ == 0 && !ahead_)
        ahead_ = beginOpen();
}

void Pkcs11Module::dropAhead() {
    std::lock_guard guard(lock_);
    if (!ahead_)
        return;
    ahead_ = false;
    releaseHost();
}

// The answers to beginOpen()'s load and initialisation, the host held already: false
// when the module did not load, else the initialisation's result in rv.
bool Pkcs11Module::takeOpen(CK_RV& rv) {
    ahead_ = false;
    std::string body;
    if (!collect(body)) {
        loadError_ = openingPath_ + ": the key host ended while loading it";
        releaseHost();
        return false;
    }
    if (!loadAnswer(body, openingPath_)) {
        releaseHost();
        return false;
    }
    rv = collect(body) ? hostedreply::status(body) : CKR_DEVICE_ERROR;
    return true;
}

uInt32 Pkcs11Module::open() {
    std::lock_guard guard(lock_);
    if (users_ > 0) {
        ++users_;
        return CKR_OK;
    }
    // A start may have begun it already (openAhead()).
    if (!ahead_ && !beginOpen())
        return kLoadFailed;
    CK_RV rv = CKR_OK;
    if (!takeOpen(rv))
        return kLoadFailed;
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        releaseHost();
        return static_cast<uInt32>(rv);
    }
    finalizeOnClose_ = rv == CKR_OK;
    if (rv == CKR_OK)
        ++initialisations_;
    ++users_;
    return CKR_OK;
}

// Nothing of the module stays in the client between key reads: the host ends here.
void Pkcs11Module::close() {
    std::lock_guard guard(lock_);
    if (users_ == 0 || --users_ > 0)
        return;
    if (finalizeOnClose_ && host_.running())
        hostedFunctionList()->C_Finalize(nullptr);
    finalizeOnClose_ = false;
    releaseHost();
}

CK_FUNCTION_LIST* Pkcs11Module::functions() const {
    std::lock_guard guard(lock_);
    return users_ > 0 ? hostedFunctionList() : nullptr;
}

std::string Pkcs11Module::lastLoadError() const {
    std::lock_guard guard(lock_);
    return loadError_;
}

int Pkcs11Module::initialisations() const {
    std::lock_guard guard(lock_);
    return initialisations_;
}
