#pragma once

#include <QList>
#include <QObject>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

// The client's desktop-wide hot keys. Each reports the value that command 1232
// carries: left Ctrl + left Alt + Q 0, + W 3, + E 4; left Ctrl + right Alt + E 1;
// right Ctrl + left Alt + D 2. A hot key counts when its letter is released while
// its modifiers are held, as the maker's Windows client did.
//
// On X11 the letters are grabbed on the root windows with the modifier bits the
// four modifier keys carry. The bits are shared by both sides, so the side of each
// modifier is read from the server's key vector while the grab holds the keyboard
// frozen at the letter's press. That is done on a connection and thread of the hot
// keys' own, which thaw the keyboard at once: a busy GUI thread never holds the
// user's keyboard. Elsewhere (Wayland, no display) there are none.
class GlobalHotKeys : public QObject {
    Q_OBJECT

public:
    explicit GlobalHotKeys(QObject* parent = nullptr);
    ~GlobalHotKeys() override;

    // Takes the keys; false, with one log line, where this session offers no way or
    // the server refuses every grab. Needs a QGuiApplication.
    bool start();
    bool isActive() const { return thread_.joinable(); }

    // The value for a released letter and the modifier keys held; -1 for none.
    struct Held {
        bool leftCtrl = false;
        bool leftAlt = false;
        bool rightCtrl = false;
        bool rightAlt = false;
    };
    static int valueFor(char letter, const Held& held);

Q_SIGNALS:
    void sigHotKey(int value);

private:
    struct Grab {
        std::uint32_t root;
        std::uint8_t keycode;
        std::uint16_t modifiers;
    };
    struct Letter {
        char letter;
        std::uint8_t keycode;
    };

    bool startX11();
    // The hot keys' thread: key events until stop() writes to the wake pipe.
    void run();
    void stop();
    // An xcb_generic_event_t of the own connection.
    void handleEvent(const void* message);
    bool grabAll();
    void addLetter(char letter, std::uint8_t keycode);
    void addGrab(const Grab& grab, const std::string& hotKey);
    // Logs what the server refused; false when it refused everything.
    bool checkGrabs();
    void ungrabAll();
    void onKeyPress(std::uint8_t keycode);
    void onKeyRelease(std::uint8_t keycode, std::uint16_t state);
    Held heldModifiers() const;

    // The hot keys' own connection; after start() only their thread uses it.
    xcb_connection_t* connection_ = nullptr;
    std::thread thread_;
    int wakePipe_[2] = {-1, -1};
    QList<std::uint32_t> roots_;
    QList<Grab> grabs_;
    // For each grab, the hot keys it serves, named for the log.
    std::vector<std::vector<std::string>> grabHotKeys_;
    QList<Letter> letters_;
    // Sequence numbers of the grab requests not yet checked.
    std::vector<unsigned int> cookies_;
    // Keycodes of left Ctrl, left Alt, right Ctrl, right Alt (0 when unmapped).
    std::uint8_t modifierKeys_[4] = {};
    // The modifier bits they set (0 when none).
    std::uint16_t modifierBits_[4] = {};
    std::uint8_t pressedKeycode_ = 0;
    Held heldAtPress_;
};
