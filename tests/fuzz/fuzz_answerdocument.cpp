// The answer document of a message query, as the service (or anyone on the path to
// it) sends it, and the small answers of feedback and user actions.
#include "messagexml/xmlmessagehelper.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XMLMessageHelper helper;
    MessageList messages;
    std::string clientId;
    helper.ParseQueryResponse(text.c_str(), messages, clientId);
    for (const MessagePtr& message : messages)
        if (!message)
            std::abort();
    int value = 0;
    helper.ParseStatusResponse(text.c_str(), value);
    helper.ParseUserActionResponse(text.c_str(), value);
    return 0;
}
