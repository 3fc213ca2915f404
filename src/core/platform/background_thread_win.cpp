#include "core/platform/background_thread.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {
namespace {

struct Keeper {
    std::mutex mutex;
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> ended; // their functions have returned; only the thread's end is left
};

// Never destroyed: threads still running when the process ends are not waited for, as detached
// ones would not be (and a joinable std::thread destroyed would end the process).
Keeper& keeper() {
    static Keeper* const k = new Keeper;
    return *k;
}

} // namespace

int reap_background_threads() {
    Keeper& k = keeper();
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> g(k.mutex);
        ended.swap(k.ended);
    }
    // Each has left its function and released what it held: the join waits for no lock of ours.
    for (std::thread& t : ended)
        t.join();
    return static_cast<int>(ended.size());
}

void start_background_thread(std::function<void()> body) {
    reap_background_threads();
    Keeper& k = keeper();
    // Held while the thread is made and filed, so that a thread that ends at once finds itself.
    std::lock_guard<std::mutex> g(k.mutex);
    std::thread t([body = std::move(body)]() mutable {
        {
            std::function<void()> run = std::move(body);
            run();
        }
        Keeper& k = keeper();
        std::lock_guard<std::mutex> g(k.mutex);
        const auto it = k.running.find(std::this_thread::get_id());
        if (it != k.running.end()) {
            k.ended.push_back(std::move(it->second));
            k.running.erase(it);
        }
    });
    const std::thread::id id = t.get_id();
    k.running.emplace(id, std::move(t));
}

} // namespace corvane
