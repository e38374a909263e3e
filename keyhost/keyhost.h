#pragma once

#include <p11-kit/pkcs11.h>
#include <string>
#include <string_view>

// The key host: a short-lived process that loads the PKCS#11 module for the client
// and answers its calls, one request at a time, so that neither the module nor what
// it leaves behind (its crypto library's state, heap and threads) stays in the
// client, and a module that crashes takes only the host with it.
namespace keyhost {

class ModuleHost {
public:
    ModuleHost() = default;
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // The reply message (header and body) to one request body; empty when it would
    // outgrow the bound of a message.
    std::string handle(std::string_view request);

private:
    std::string load(std::string_view path);

    // Loaded for good: the process ends soon enough.
    CK_FUNCTION_LIST* module_ = nullptr;
};

// Answers requests on the socket fd until the client closes it, and ends the process
// when the client goes while a module call is still running. The exit code.
int serve(int fd);

} // namespace keyhost
