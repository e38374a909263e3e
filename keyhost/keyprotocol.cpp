/*
 * Encodes and decodes the protocol's fields. Writer appends numbers as 8 raw bytes and byte
 * strings as a length plus the bytes, after a reserved header that message fills in. Reader
 * consumes fields from the front of a body, and once any read fails, every later one fails too.
 */
#include "keyhost/keyprotocol.h"

#include <cstring>

namespace keyhost {

Writer& Writer::number(std::uint64_t value) {
    data_.append(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
}

Writer& Writer::bytes(std::string_view value) {
    number(value.size());
    data_.append(value);
    return *this;
}

std::string Writer::message() const {
    // For example, a header plus one number gives a body of 8, and 8 is written into the header.
    const std::size_t body = data_.size() - kHeaderSize;
    if (body > kMaxBody)
        return {};
    std::string out = data_;
    const auto length = static_cast<std::uint32_t>(body);
    std::memcpy(out.data(), &length, sizeof length);
    return out;
}

bool Reader::take(std::size_t size, std::string_view& out) {
    // ok_ stays false after the first failure, so finished is false from then on.
    if (!ok_ || size > rest_.size()) {
        ok_ = false;
        return false;
    }
    out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
}

bool Reader::number(std::uint64_t& value) {
    std::string_view raw;
    if (!take(sizeof value, raw))
        return false;
    std::memcpy(&value, raw.data(), sizeof value);
    return true;
}

bool Reader::count(std::uint64_t& value, std::uint64_t max) {
    if (!number(value))
        return false;
    // A count over max marks the reader failed, just as a short body does.
    if (value > max)
        ok_ = false;
    return ok_;
}

bool Reader::bytes(std::string_view& value) {
    std::uint64_t size = 0;
    return number(size) && take(static_cast<std::size_t>(size), value);
}

bool bodyLength(const char (&header)[kHeaderSize], std::uint32_t& length) {
    std::memcpy(&length, header, sizeof length);
    return length <= kMaxBody;
}

} // namespace keyhost
