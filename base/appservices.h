#pragma once

// What the libraries below the application need to ask of the running client.
//
// The application object derives from this, installs itself once at start-up and
// removes itself before shutdown. Without an installed object the libraries fall back
// to what a bare process can say: no key is known, and a failed database step is only
// logged. Any thread may call the static entry points; a removal waits until no call
// into the installed object is in progress, so the object may be destroyed right after.
class AppServices {
public:
    virtual ~AppServices() = default;

    // Whether a key is known to be inserted (the ukey element of a user action report).
    virtual bool isKeyInserted() const = 0;
    // A database step failed; text names the result, e.g. "SQLiteStatement::NextRow
    // SQLITE_BUSY". Called on the thread of the failed step.
    virtual void reportStepFailure(const char* text) = 0;

    static void install(AppServices* services);
    // Removes services if it is the installed object; otherwise does nothing.
    static void remove(AppServices* services);

    static bool keyInserted();
    static void stepFailed(const char* text);
};
