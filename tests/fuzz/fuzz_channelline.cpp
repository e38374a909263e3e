// The command-channel line parser: whatever another program of the user sends, and
// a line it accepts must come back the same through formatChannelLine.
#include "platform/commandchannel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const ChannelLine parsed = parseChannelLine(line);
    if (parsed.status != ChannelLineStatus::Valid)
        return 0;
    if (parsed.number < kFirstChannelCommand || parsed.number > kLastChannelCommand)
        std::abort();
    const ChannelLine again = parseChannelLine(formatChannelLine(parsed.number, parsed.lParam));
    if (again.status != ChannelLineStatus::Valid || again.number != parsed.number ||
        again.lParam != parsed.lParam)
        std::abort();
    return 0;
}
