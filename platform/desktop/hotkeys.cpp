#include "platform/desktop/hotkeys.h"

#include "base/logging.h"

#include <QGuiApplication>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using KeySym = std::uint32_t;
// From X11/keysymdef.h.
constexpr KeySym kControlL = 0xffe3;
constexpr KeySym kControlR = 0xffe4;
constexpr KeySym kAltL = 0xffe9;
constexpr KeySym kAltR = 0xffea;
constexpr KeySym kIsoLevel3Shift = 0xfe03;
constexpr KeySym kNumLock = 0xff7f;

enum ModifierKey { LeftCtrl = 0, LeftAlt, RightCtrl, RightAlt };

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The letters and the two modifier keys each may come with.
struct Binding {
    char letter;
    ModifierKey ctrl;
    ModifierKey alt;
};
// "left Ctrl+right Alt+E", as a log line names a hot key.
std::string nameOf(const Binding& b) {
    const auto side = [](ModifierKey k) {
        return k == LeftCtrl || k == LeftAlt ? std::string("left ") : std::string("right ");
    };
    return side(b.ctrl) + "Ctrl+" + side(b.alt) + "Alt+" + char(b.letter - 'a' + 'A');
}

void addName(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

constexpr Binding kBindings[] = {
    {'q', LeftCtrl, LeftAlt},  {'w', LeftCtrl, LeftAlt},  {'e', LeftCtrl, LeftAlt},
    {'e', LeftCtrl, RightAlt}, {'d', RightCtrl, LeftAlt},
};

class Keymap {
public:
    explicit Keymap(xcb_connection_t* c) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        min_ = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min_, count), nullptr),
            &std::free);
        if (!reply)
            return;
        perCode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    }

    // The first keycode whose unshifted level carries the symbol; 0 when none.
    std::uint8_t keycodeOf(KeySym sym) const {
        for (size_t i = 0; perCode_ > 0 && i < syms_.size(); i += perCode_) {
            if (syms_[i] == sym)
                return std::uint8_t(min_ + i / perCode_);
        }
        return 0;
    }

private:
    std::uint8_t min_ = 0;
    size_t perCode_ = 0;
    std::vector<KeySym> syms_;
};

class ModifierMap {
public:
    explicit ModifierMap(xcb_connection_t* c)
        : reply_(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr),
                 &std::free) {}

    // The modifier bit the key sets; 0 when it sets none.
    std::uint16_t bitOf(std::uint8_t keycode) const {
        if (!reply_ || keycode == 0)
            return 0;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply_.get());
        const int per = reply_->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod) {
            for (int i = 0; i < per; ++i) {
                if (codes[mod * per + i] == keycode)
                    return std::uint16_t(1u << mod);
            }
        }
        return 0;
    }

private:
    Reply<xcb_get_modifier_mapping_reply_t> reply_;
};

bool isPressed(const std::uint8_t* keys, std::uint8_t keycode) {
    return keycode != 0 && (keys[keycode / 8] & (1u << (keycode % 8))) != 0;
}

} // namespace

GlobalHotKeys::GlobalHotKeys(QObject* parent) : QObject(parent) {}

GlobalHotKeys::~GlobalHotKeys() {
    stop();
    if (!connection_)
        return;
    ungrabAll();
    xcb_disconnect(connection_);
}

int GlobalHotKeys::valueFor(char letter, const Held& held) {
    if (held.leftCtrl && held.leftAlt) {
        switch (letter) {
        case 'q':
            return 0;
        case 'w':
            return 3;
        case 'e':
            return 4;
        default:
            break;
        }
    }
    if (held.leftCtrl && held.rightAlt && !held.leftAlt && letter == 'e')
        return 1;
    if (held.rightCtrl && held.leftAlt && !held.leftCtrl && letter == 'd')
        return 2;
    return -1;
}

bool GlobalHotKeys::start() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb"))
        return startX11();
    // The GlobalShortcuts portal names a shortcut by its keys alone and cannot ask for
    // one side of a modifier, so the hot keys are left to X11.
    LOG_ERR_LINE("hot keys not available on platform %s\n", platform.toUtf8().constData());
    return false;
}

bool GlobalHotKeys::startX11() {
    // The display Qt connected to (DISPLAY), on a connection of the hot keys' own: a
    // stalled GUI thread, which reads Qt's, cannot delay the thaw.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        LOG_ERR_LINE("hot keys not available: no X11 connection\n");
        return false;
    }
    connection_ = c;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
        roots_.append(it.data->root);
    if (!grabAll() || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ungrabAll();
        xcb_disconnect(c);
        connection_ = nullptr;
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void GlobalHotKeys::stop() {
    if (thread_.joinable()) {
        const char wake = 0;
        while (::write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int& fd : wakePipe_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void GlobalHotKeys::run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            handleEvent(event);
            std::free(event);
        }
        if (xcb_connection_has_error(connection_))
            return;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
    }
}

bool GlobalHotKeys::grabAll() {
    const Keymap keymap(connection_);
    const ModifierMap modifiers(connection_);
    modifierKeys_[LeftCtrl] = keymap.keycodeOf(kControlL);
    modifierKeys_[LeftAlt] = keymap.keycodeOf(kAltL);
    modifierKeys_[RightCtrl] = keymap.keycodeOf(kControlR);
    // Many layouts put AltGr (ISO_Level3_Shift) on the right Alt key.
    modifierKeys_[RightAlt] = keymap.keycodeOf(kAltR);
    if (modifierKeys_[RightAlt] == 0)
        modifierKeys_[RightAlt] = keymap.keycodeOf(kIsoLevel3Shift);
    for (int k = LeftCtrl; k <= RightAlt; ++k)
        modifierBits_[k] = modifiers.bitOf(modifierKeys_[k]);
    const std::uint16_t numLock = modifiers.bitOf(keymap.keycodeOf(kNumLock));
    // Caps Lock and Num Lock must not switch the hot keys off.
    const std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, numLock,
                                          std::uint16_t(XCB_MOD_MASK_LOCK | numLock)};
    for (const Binding& b : kBindings) {
        const std::uint8_t keycode = keymap.keycodeOf(KeySym(b.letter));
        const std::uint16_t ctrl = modifierBits_[b.ctrl];
        const std::uint16_t alt = modifierBits_[b.alt];
        if (keycode == 0 || ctrl == 0 || alt == 0)
            continue;
        addLetter(b.letter, keycode);
        for (std::uint32_t root : roots_) {
            for (std::uint16_t lock : lockVariants)
                addGrab({root, keycode, std::uint16_t(ctrl | alt | lock)}, nameOf(b));
        }
    }
    return checkGrabs();
}

void GlobalHotKeys::addLetter(char letter, std::uint8_t keycode) {
    for (const Letter& l : letters_) {
        if (l.keycode == keycode)
            return;
    }
    letters_.append({letter, keycode});
}

// Hot keys whose modifiers carry the same bits share a grab, and its refusal.
void GlobalHotKeys::addGrab(const Grab& grab, const std::string& hotKey) {
    for (qsizetype i = 0; i < grabs_.size(); ++i) {
        const Grab& g = grabs_[i];
        if (g.root == grab.root && g.keycode == grab.keycode && g.modifiers == grab.modifiers) {
            addName(grabHotKeys_[size_t(i)], hotKey);
            return;
        }
    }
    grabs_.append(grab);
    grabHotKeys_.push_back({hotKey});
    cookies_.push_back(xcb_grab_key_checked(connection_, 1, grab.root, grab.modifiers, grab.keycode,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC)
                           .sequence);
}

// The user learns which hot keys another program took, and can free or avoid them.
bool GlobalHotKeys::checkGrabs() {
    int refused = 0;
    std::vector<std::string> refusedKeys;
    for (size_t i = 0; i < cookies_.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, {cookies_[i]})) {
            ++refused;
            std::free(error);
            for (const std::string& hotKey : grabHotKeys_[i])
                addName(refusedKeys, hotKey);
        }
    }
    const int asked = int(cookies_.size());
    cookies_.clear();
    if (asked == 0)
        LOG_ERR_LINE("hot keys not available: the keyboard map lacks their keys\n");
    else if (refused > 0)
        LOG_ERR_LINE("hot keys: the X server refused %d of %d key grabs (another program holds "
                     "them): %s\n",
                     refused, asked, joined(refusedKeys).c_str());
    return asked > 0 && refused < asked;
}

void GlobalHotKeys::ungrabAll() {
    for (const Grab& g : grabs_)
        xcb_ungrab_key(connection_, g.keycode, g.root, g.modifiers);
    xcb_flush(connection_);
    grabs_.clear();
    grabHotKeys_.clear();
}

void GlobalHotKeys::handleEvent(const void* message) {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const int type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return;
    // Press and release events have the same layout.
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    if (!roots_.contains(key->event))
        return;
    if (type == XCB_KEY_PRESS)
        onKeyPress(key->detail);
    else
        onKeyRelease(key->detail, key->state);
}

// The grab froze the keyboard at the press, so the server's key vector still shows
// the modifier keys as they were then, however fast the keys came; thawed at once.
void GlobalHotKeys::onKeyPress(std::uint8_t keycode) {
    pressedKeycode_ = keycode;
    heldAtPress_ = heldModifiers();
    xcb_allow_events(connection_, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
    xcb_flush(connection_);
}

// Which side each modifier is on was read at the press; the release's own state
// tells whether that modifier is still held.
void GlobalHotKeys::onKeyRelease(std::uint8_t keycode, std::uint16_t state) {
    if (keycode != pressedKeycode_)
        return;
    pressedKeycode_ = 0;
    Held held = heldAtPress_;
    held.leftCtrl = held.leftCtrl && (state & modifierBits_[LeftCtrl]);
    held.leftAlt = held.leftAlt && (state & modifierBits_[LeftAlt]);
    held.rightCtrl = held.rightCtrl && (state & modifierBits_[RightCtrl]);
    held.rightAlt = held.rightAlt && (state & modifierBits_[RightAlt]);
    for (const Letter& l : letters_) {
        if (l.keycode != keycode)
            continue;
        const int value = valueFor(l.letter, held);
        // Reported on the GUI thread; dropped with this object when it goes first.
        if (value >= 0)
            QMetaObject::invokeMethod(
                this, [this, value] { Q_EMIT sigHotKey(value); }, Qt::QueuedConnection);
        return;
    }
}

// The key event's state has only the modifier bits, which both sides share; the
// server's key vector tells left from right.
GlobalHotKeys::Held GlobalHotKeys::heldModifiers() const {
    Held held;
    Reply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr), &std::free);
    if (!reply)
        return held;
    held.leftCtrl = isPressed(reply->keys, modifierKeys_[LeftCtrl]);
    held.leftAlt = isPressed(reply->keys, modifierKeys_[LeftAlt]);
    held.rightCtrl = isPressed(reply->keys, modifierKeys_[RightCtrl]);
    held.rightAlt = isPressed(reply->keys, modifierKeys_[RightAlt]);
    return held;
}
