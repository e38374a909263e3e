#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the client and its key host say to each other over their socket: one request,
// one reply. A message is a 4-byte length (in the machine's own byte order: both ends
// run on one machine) and that many bytes of fields; a field is a 64-bit number or a
// byte string with its length in front. Each side reads the other's message as
// untrusted input: every length is checked against what is left.
namespace keyhost {

// The descriptor on which the host finds its end of the socket.
constexpr int kSocketFd = 3;
constexpr std::size_t kHeaderSize = 4;
// Far above a key's largest object, low enough that neither side can be made to
// allocate much.
constexpr std::uint32_t kMaxBody = 1u << 20;
// Slots, objects or attributes in one call.
constexpr std::uint64_t kMaxItems = 4096;

enum class Op : std::uint64_t {
    Load = 1,
    Initialize,
    Finalize,
    GetSlotList,
    GetTokenInfo,
    OpenSession,
    CloseSession,
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    GetAttributeValue,
    ExtensionValue,
    Subject,
};

// The outcome of a certificate request, first field of its reply.
enum class ParseStatus : std::uint64_t { Ok = 0, BadOid = 1, BadCert = 2 };

class Writer {
public:
    Writer() : data_(kHeaderSize, '\0') {}
    explicit Writer(Op op) : Writer() { number(static_cast<std::uint64_t>(op)); }

    Writer& number(std::uint64_t value);
    Writer& bytes(std::string_view value);
    // The message with its length in front; empty when the body outgrew kMaxBody.
    std::string message() const;

private:
    std::string data_;
};

class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}

    bool number(std::uint64_t& value);
    // A number no greater than max.
    bool count(std::uint64_t& value, std::uint64_t max);
    // A view into the body, valid as long as it is.
    bool bytes(std::string_view& value);
    bool ok() const { return ok_; }
    // Everything read and nothing left over: a body with more in it is not the one
    // asked for.
    bool finished() const { return ok_ && rest_.empty(); }

private:
    bool take(std::size_t size, std::string_view& out);

    std::string_view rest_;
    bool ok_ = true;
};

// The body length a message's header announces; false beyond kMaxBody.
bool bodyLength(const char (&header)[kHeaderSize], std::uint32_t& length);

} // namespace keyhost
