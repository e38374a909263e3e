/*
 * Loads modules with dlopen and looks up their symbols. It also finds a file beside the running
 * executable, or else at an installed path, using a test for usability that the caller supplies.
 */
#include "platform/loadable.h"

#include <climits>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void* loadModule(const std::string& path, std::string& error) {
    // With RTLD_NODELETE the module stays mapped even after a dlclose, so symbols taken from it
    // stay valid.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
        const char* reason = ::dlerror();
        error = reason ? reason : path + ": cannot be loaded";
    }
    return module;
}

void* moduleSymbol(void* module, const char* name) {
    return module ? ::dlsym(module, name) : nullptr;
}

namespace {

bool isReadableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

} // namespace

std::string besideProgramOr(const std::string& name, const std::string& installed,
                            bool (*usable)(const std::string& path)) {
    char self[PATH_MAX];
    // readlink does not add a terminator, so the length is used as returned.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string beside(self, static_cast<std::size_t>(length));
        // For example, /opt/z/bin/zeln_msg becomes /opt/z/bin/ followed by name. Without a slash,
        // npos+1 is 0, which leaves name alone.
        beside = beside.substr(0, beside.rfind('/') + 1) + name;
        if (usable(beside))
            return beside;
    }
    return usable(installed) ? installed : std::string();
}

std::string fileBesideProgram(const std::string& name, const std::string& installed) {
    return besideProgramOr(name, installed, isReadableFile);
}

} // namespace platform
