// A PKCS#11 module for tests that forwards to a real one (ZELN_FAULT_REAL_MODULE)
// and lets a test break the certificate read half-way: when the file named by
// ZELN_FAULT_TRIGGER exists as a value is read, the file is consumed and the read
// fails as if the key had gone. Its one line says how:
//   fail           the module fails this read; the key stays
//   pull FOLDER    the key is pulled during the read (its token folder removed)
//   hang           the read never returns, as a module stuck on a broken key
//   crash          the module's process dies during the read
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <p11-kit/pkcs11.h>
#include <string>
#include <unistd.h>

namespace {

CK_FUNCTION_LIST gFaulty;
CK_FUNCTION_LIST* gReal = nullptr;

// Only the read of the value itself counts: the size query before it passes, so the
// fault falls between the two.
bool takeTrigger(std::string& line) {
    const char* trigger = std::getenv("ZELN_FAULT_TRIGGER");
    if (!trigger)
        return false;
    std::ifstream in(trigger);
    if (!in || !std::getline(in, line))
        return false;
    in.close();
    std::filesystem::remove(trigger);
    return true;
}

CK_RV faultyGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    std::string line;
    if (count == 1 && attributes[0].pValue && takeTrigger(line)) {
        while (line == "hang")
            pause();
        if (line == "crash")
            kill(getpid(), SIGKILL);
        if (line.rfind("pull ", 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(line.substr(5), ignored);
        }
        return CKR_DEVICE_REMOVED;
    }
    return gReal->C_GetAttributeValue(session, object, attributes, count);
}

} // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    if (!gReal) {
        const char* path = std::getenv("ZELN_FAULT_REAL_MODULE");
        void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get = handle
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                       : nullptr;
        if (!get || get(&gReal) != CKR_OK || !gReal)
            return CKR_GENERAL_ERROR;
        gFaulty = *gReal;
        gFaulty.C_GetAttributeValue = faultyGetAttributeValue;
    }
    *list = &gFaulty;
    return CKR_OK;
}
