/*
 * Implements the host side of the key protocol. serve reads length-prefixed requests from the
 * socket, ModuleHost::handle decodes the op and dispatches it, and each handler turns the request
 * fields into one PKCS#11 call on the loaded module and encodes the result as a reply. Load and
 * the two certificate ops work without a module; every other op answers
 * CKR_CRYPTOKI_NOT_INITIALIZED until a Load succeeds. Each handler requires the body to hold
 * exactly its fields and answers CKR_ARGUMENTS_BAD otherwise. Every reply starts with a status
 * number.
 */
#include "keyhost/keyhost.h"

#include "keyhost/certparse.h"
#include "keyhost/keyprotocol.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace keyhost {
namespace {

using Number = std::uint64_t;

// A reply that holds nothing but a code: the form every failure takes.
std::string statusOnly(CK_RV rv) {
    Writer out;
    out.number(rv);
    return out.message();
}

// Return codes for which C_GetAttributeValue still reports per-attribute lengths, so the reply
// carries those lengths and not just the code.
bool lengthOk(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

// With hasArgs 0 the module gets a null argument and flags are ignored. Otherwise the client's
// flags are passed with CKF_OS_LOCKING_OK added, which lets the module use the system's locks.
std::string initialize(CK_FUNCTION_LIST* p11, Reader& in) {
    Number hasArgs = 0;
    Number flags = 0;
    if (!in.number(hasArgs) || !in.number(flags) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = static_cast<CK_FLAGS>(flags) | CKF_OS_LOCKING_OK;
    return statusOnly(p11->C_Initialize(hasArgs ? &args : nullptr));
}

std::string slotList(CK_FUNCTION_LIST* p11, Reader& in) {
    Number present = 0;
    Number wantList = 0;
    Number capacity = 0;
    if (!in.number(present) || !in.number(wantList) || !in.count(capacity, kMaxItems) ||
        !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    // Never a null list when the client gave one, even without room: that would ask
    // for the count instead.
    std::vector<CK_SLOT_ID> slots(static_cast<size_t>(capacity) + 1);
    // In: the room the client asked for; out: the module's slot count.
    CK_ULONG count = static_cast<CK_ULONG>(capacity);
    const CK_RV rv =
        p11->C_GetSlotList(present ? CK_TRUE : CK_FALSE, wantList ? slots.data() : nullptr, &count);
    Writer out;
    out.number(rv);
    // On CKR_BUFFER_TOO_SMALL the reply still carries the count, but no ids. For example, capacity
    // 2 with 3 slots present gives code, 3.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        return out.message();
    out.number(count);
    if (rv == CKR_OK && wantList) {
        // A module reporting more ids than capacity would make the loop read past what the client
        // asked for.
        if (count > capacity)
            return statusOnly(CKR_GENERAL_ERROR);
        for (CK_ULONG i = 0; i < count; ++i)
            out.number(slots[i]);
    }
    return out.message();
}

std::string tokenInfo(CK_FUNCTION_LIST* p11, Reader& in) {
    Number slot = 0;
    if (!in.number(slot) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    CK_TOKEN_INFO info{};
    const CK_RV rv = p11->C_GetTokenInfo(static_cast<CK_SLOT_ID>(slot), &info);
    if (rv != CKR_OK)
        return statusOnly(rv);
    Writer out;
    // The token info goes out as the struct's raw bytes, so the client must use the same struct
    // layout.
    out.number(rv).bytes(std::string_view(reinterpret_cast<const char*>(&info), sizeof info));
    return out.message();
}

std::string openSession(CK_FUNCTION_LIST* p11, Reader& in) {
    Number slot = 0;
    Number flags = 0;
    if (!in.number(slot) || !in.number(flags) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // No notification callback and no application pointer.
    const CK_RV rv = p11->C_OpenSession(static_cast<CK_SLOT_ID>(slot), static_cast<CK_FLAGS>(flags),
                                        nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return statusOnly(rv);
    Writer out;
    out.number(rv).number(session);
    return out.message();
}

// Calls that take one handle and give back only their result.
std::string onHandle(CK_RV (*call)(CK_SESSION_HANDLE), Reader& in) {
    Number handle = 0;
    if (!in.number(handle) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    return statusOnly(call(static_cast<CK_SESSION_HANDLE>(handle)));
}

std::string findObjectsInit(CK_FUNCTION_LIST* p11, Reader& in) {
    Number session = 0;
    Number count = 0;
    if (!in.number(session) || !in.count(count, kMaxItems))
        return statusOnly(CKR_ARGUMENTS_BAD);
    std::vector<CK_ATTRIBUTE> query(static_cast<size_t>(count));
    for (CK_ATTRIBUTE& attribute : query) {
        Number type = 0;
        std::string_view value;
        if (!in.number(type) || !in.bytes(value))
            return statusOnly(CKR_ARGUMENTS_BAD);
        attribute.type = static_cast<CK_ATTRIBUTE_TYPE>(type);
        // Each value points into the request body, which outlives this call. An empty value is
        // passed as null with length 0.
        attribute.pValue = value.empty() ? nullptr : const_cast<char*>(value.data());
        attribute.ulValueLen = value.size();
    }
    if (!in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    return statusOnly(p11->C_FindObjectsInit(static_cast<CK_SESSION_HANDLE>(session), query.data(),
                                             static_cast<CK_ULONG>(count)));
}

std::string findObjects(CK_FUNCTION_LIST* p11, Reader& in) {
    Number session = 0;
    Number max = 0;
    if (!in.number(session) || !in.count(max, kMaxItems) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    // One extra element keeps data() usable even when max is 0.
    std::vector<CK_OBJECT_HANDLE> found(static_cast<size_t>(max) + 1);
    CK_ULONG count = 0;
    const CK_RV rv = p11->C_FindObjects(static_cast<CK_SESSION_HANDLE>(session), found.data(),
                                        static_cast<CK_ULONG>(max), &count);
    if (rv != CKR_OK)
        return statusOnly(rv);
    // Rejects a module that claims more handles than the buffer was given.
    if (count > max)
        return statusOnly(CKR_GENERAL_ERROR);
    Writer out;
    out.number(rv).number(count);
    for (CK_ULONG i = 0; i < count; ++i)
        out.number(found[i]);
    return out.message();
}

// Each attribute in the request is a type, a wantValue flag and a length. An attribute without
// wantValue gets a null pointer, which asks the module for its length only.
std::string attributeValue(CK_FUNCTION_LIST* p11, Reader& in) {
    Number session = 0;
    Number object = 0;
    Number count = 0;
    if (!in.number(session) || !in.number(object) || !in.count(count, kMaxItems))
        return statusOnly(CKR_ARGUMENTS_BAD);
    std::vector<CK_ATTRIBUTE> attributes(static_cast<size_t>(count));
    std::vector<std::string> buffers(attributes.size());
    std::uint64_t total = 0;
    for (size_t i = 0; i < attributes.size(); ++i) {
        Number type = 0;
        Number wantValue = 0;
        Number length = 0;
        if (!in.number(type) || !in.number(wantValue) || !in.count(length, kMaxBody))
            return statusOnly(CKR_ARGUMENTS_BAD);
        // The wanted lengths together are held to half of kMaxBody, which bounds the buffers
        // allocated here and keeps the reply, with its per-attribute fields, under the message
        // limit.
        total += wantValue ? length : 0;
        if (total > kMaxBody / 2)
            return statusOnly(CKR_HOST_MEMORY);
        buffers[i].resize(wantValue ? static_cast<size_t>(length) : 0);
        attributes[i] = {static_cast<CK_ATTRIBUTE_TYPE>(type),
                         wantValue ? buffers[i].data() : nullptr, static_cast<CK_ULONG>(length)};
    }
    if (!in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    const CK_RV rv = p11->C_GetAttributeValue(static_cast<CK_SESSION_HANDLE>(session),
                                              static_cast<CK_OBJECT_HANDLE>(object),
                                              attributes.data(), static_cast<CK_ULONG>(count));
    if (!lengthOk(rv))
        return statusOnly(rv);
    Writer out;
    out.number(rv).number(count);
    for (size_t i = 0; i < attributes.size(); ++i) {
        const CK_ULONG length = attributes[i].ulValueLen;
        // Bytes are sent only for a filled buffer: not for a length query, not when the module
        // marks the value unavailable (sensitive, invalid or too small), and not for a length
        // beyond the buffer. Each attribute then replies with its length, a has-value flag and,
        // when set, the bytes.
        const bool hasValue = attributes[i].pValue && length != CK_UNAVAILABLE_INFORMATION &&
                              length <= buffers[i].size();
        out.number(length).number(hasValue ? 1 : 0);
        if (hasValue)
            out.bytes(std::string_view(buffers[i].data(), length));
    }
    return out.message();
}

std::string extension(Reader& in) {
    std::string_view der;
    std::string_view oid;
    if (!in.bytes(der) || !in.bytes(oid) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    ExtensionValue value;
    const ParseStatus status = readExtension(der, std::string(oid), value);
    Writer out;
    // Found, text and value follow only for Ok; BadOid and BadCert carry just the status.
    out.number(static_cast<Number>(status));
    if (status == ParseStatus::Ok)
        out.number(value.found).number(value.text).bytes(value.value);
    return out.message();
}

std::string subject(Reader& in) {
    std::string_view der;
    if (!in.bytes(der) || !in.finished())
        return statusOnly(CKR_ARGUMENTS_BAD);
    std::string text;
    std::uint64_t error = 0;
    const bool parsed = readSubject(der, text, error);
    Writer out;
    // Ok is followed by the subject text, BadCert by the parser's error code.
    out.number(static_cast<Number>(parsed ? ParseStatus::Ok : ParseStatus::BadCert));
    if (parsed)
        out.bytes(text);
    else
        out.number(error);
    return out.message();
}

// Retries reads interrupted by a signal. End of file or an error gives false, so a client that
// closes in mid-message ends the request loop.
bool readAll(int fd, char* out, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL: writing to a client that has closed fails with an error instead of raising
        // SIGPIPE, which would end the process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// The header is checked by bodyLength before the body is resized, so the announced length can
// never exceed kMaxBody. body is reused from one request to the next.
bool readRequest(int fd, std::string& body) {
    char header[kHeaderSize];
    std::uint32_t length = 0;
    if (!readAll(fd, header, sizeof header) || !bodyLength(header, length))
        return false;
    body.resize(length);
    return readAll(fd, body.data(), length);
}

// A module call may never return (a stuck key): when the client has gone meanwhile,
// nobody would end this process.
void endWhenClientGoes(int fd) {
    std::thread([fd] {
        // POLLRDHUP reports the peer shutting down, and hang-ups and errors are reported
        // regardless. Any return other than an interrupted one ends the process.
        pollfd watched{fd, POLLRDHUP, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        // _Exit skips destructors and atexit handlers, so nothing runs module cleanup while a
        // module call may still be under way on the serving thread.
        std::_Exit(0);
    }).detach();
}

} // namespace

// Once a module is loaded, a later Load answers CKR_OK without loading anything, whatever the
// path. The reply is a code and a text: empty on success, otherwise dlerror's message or the path.
std::string ModuleHost::load(std::string_view path) {
    Writer out;
    if (module_) {
        out.number(CKR_OK).bytes({});
        return out.message();
    }
    const std::string file(path);
    // RTLD_LOCAL: two modules may export the same PKCS#11 symbols.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        out.number(CKR_GENERAL_ERROR).bytes(why ? why : file);
        return out.message();
    }
    // The module is used only through the function list it hands back.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list) {
        out.number(CKR_GENERAL_ERROR).bytes(file + ": not a PKCS#11 module");
        return out.message();
    }
    module_ = list;
    out.number(CKR_OK).bytes({});
    return out.message();
}

std::string ModuleHost::handle(std::string_view request) {
    Reader in(request);
    Number op = 0;
    if (!in.number(op))
        return statusOnly(CKR_ARGUMENTS_BAD);
    switch (static_cast<Op>(op)) {
    case Op::Load: {
        std::string_view path;
        if (!in.bytes(path) || !in.finished())
            return statusOnly(CKR_ARGUMENTS_BAD);
        return load(path);
    }
    case Op::ExtensionValue:
        return extension(in);
    case Op::Subject:
        return subject(in);
    default:
        break;
    }
    if (!module_)
        return statusOnly(CKR_CRYPTOKI_NOT_INITIALIZED);
    switch (static_cast<Op>(op)) {
    case Op::Initialize:
        return initialize(module_, in);
    case Op::Finalize:
        // Finalize takes no fields; the module stays loaded after C_Finalize.
        return statusOnly(in.finished() ? module_->C_Finalize(nullptr) : CKR_ARGUMENTS_BAD);
    case Op::GetSlotList:
        return slotList(module_, in);
    case Op::GetTokenInfo:
        return tokenInfo(module_, in);
    case Op::OpenSession:
        return openSession(module_, in);
    case Op::CloseSession:
        // The module's own entry point is passed as the one-handle call.
        return onHandle(module_->C_CloseSession, in);
    case Op::FindObjectsInit:
        return findObjectsInit(module_, in);
    case Op::FindObjects:
        return findObjects(module_, in);
    case Op::FindObjectsFinal:
        return onHandle(module_->C_FindObjectsFinal, in);
    case Op::GetAttributeValue:
        return attributeValue(module_, in);
    default:
        return statusOnly(CKR_FUNCTION_NOT_SUPPORTED);
    }
}

int serve(int fd) {
    // The watcher starts before the first request, so a module call that never returns cannot
    // outlive the client.
    endWhenClientGoes(fd);
    ModuleHost host;
    std::string request;
    while (readRequest(fd, request)) {
        std::string reply = host.handle(request);
        // An empty reply means it outgrew kMaxBody; a bare CKR_HOST_MEMORY goes out in its place.
        if (reply.empty())
            reply = statusOnly(CKR_HOST_MEMORY);
        // Exit code 1 when a reply cannot be sent, 0 when reading ends because the client closed
        // or sent a bad header.
        if (!writeAll(fd, reply))
            return 1;
    }
    return 0;
}

} // namespace keyhost
