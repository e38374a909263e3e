#pragma once

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Brings the search index up to date on a thread of its own, with its own connection,
// a chunk of messages per short transaction, so that a long history from before the
// index (or from a client without it) never holds the file for long: fetches, inserts
// and the windows go on meanwhile, and find what is indexed so far.
class SearchCatchUp {
public:
    // Called on the catch-up's thread each time the index has caught up after making
    // messages searchable, before wait() returns; a search shown meanwhile may now
    // find more. It must not call back into this object.
    using IndexedCallback = std::function<void()>;

    // fileName: narrow text, as MessageStore takes it.
    SearchCatchUp(std::string fileName, const QByteArray& key, IndexedCallback onIndexed = {});
    // Stops after the chunk under way; every chunk is whole in the file, so the next
    // run goes on where this one stopped.
    ~SearchCatchUp();
    SearchCatchUp(const SearchCatchUp&) = delete;
    SearchCatchUp& operator=(const SearchCatchUp&) = delete;

    // Runs until the index has caught up. While a run is under way this makes it look
    // once more before it ends, so that rows stored meanwhile are not left behind.
    void start();
    // Returns when the run under way, if any, has ended.
    void wait();
    // Whether a run is under way; without taking the lock, for a quick look from the
    // GUI thread.
    bool running() const;

private:
    void run();
    bool keepGoing();
    bool stopRequested();
    // Ends early when the object is being destroyed.
    void pause(std::chrono::milliseconds duration);

    std::string fileName_;
    QByteArray key_;
    const IndexedCallback onIndexed_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Written under the lock; atomic so that running() can look without it.
    std::atomic<bool> running_ = false;
    bool again_ = false;
    bool stopping_ = false;
};
