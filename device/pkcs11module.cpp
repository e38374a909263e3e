#include "device/pkcs11module.h"

#include "base/textcodec.h"
#include "config/appconfig.h"

#include <dlfcn.h>

Pkcs11Module& Pkcs11Module::instance() {
    static Pkcs11Module module; // only the device task uses it, after start-up
    return module;
}

bool Pkcs11Module::load(const std::string& path) {
    if (handle_ && path == loadedPath_)
        return true;
    unload();
    // RTLD_LOCAL: two modules may export the same PKCS#11 symbols.
    void* handle = ::dlopen(textcodec::narrowToFileName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        loadError_ = why ? why : path;
        return false;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list) {
        loadError_ = path + ": not a PKCS#11 module";
        ::dlclose(handle);
        return false;
    }
    handle_ = handle;
    functions_ = list;
    loadedPath_ = path;
    loadError_.clear();
    return true;
}

void Pkcs11Module::unload() {
    // The replaced module stays mapped: some modules do not survive being unloaded
    // and loaded again in one process (library-wide state of their crypto back-end).
    handle_ = nullptr;
    functions_ = nullptr;
    loadedPath_.clear();
}

uInt32 Pkcs11Module::open() {
    std::lock_guard guard(lock_);
    if (users_ > 0) {
        ++users_;
        return CKR_OK;
    }
    // The setting is read each time so that a corrected module path takes effect
    // without a restart.
    if (!load(AppConfig::instance().getPkcs11Module()))
        return kLoadFailed;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions_->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return static_cast<uInt32>(rv);
    // Initialised by someone else in this process: theirs to finalise.
    finalizeOnClose_ = rv == CKR_OK;
    if (rv == CKR_OK)
        ++initialisations_;
    ++users_;
    return CKR_OK;
}

// Finalised, not unloaded: the module stays mapped between key reads (see unload()).
// Unmapping it would also give back little while idle: a module's crypto back-end
// (OpenSSL, for SoftHSM2) is often the client's own too, and stays mapped with the
// pages it touched.
void Pkcs11Module::close() {
    std::lock_guard guard(lock_);
    if (users_ == 0 || --users_ > 0)
        return;
    if (finalizeOnClose_)
        functions_->C_Finalize(nullptr);
    finalizeOnClose_ = false;
}

std::string Pkcs11Module::lastLoadError() const {
    std::lock_guard guard(lock_);
    return loadError_;
}

int Pkcs11Module::initialisations() const {
    std::lock_guard guard(lock_);
    return initialisations_;
}
