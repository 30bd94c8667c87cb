/*
 * Backs the thread helpers. start_native_thread creates a pthread with the requested stack size
 * and hands the body to native_entry on the heap. current_exception_text turns the exception being
 * handled into a message.
 */
#include "core/thread.hpp"

#include <cstring>
#include <exception>
#include <pthread.h>

namespace quilm::core {

std::string current_exception_text() {
    try {
        // Rethrows the exception in flight, so this may only be called while an exception is being
        // handled; with none active, throw; calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "unknown exception";
    }
}

namespace {
void* native_entry(void* arg) {
    // Takes ownership of the heap copy of the body passed in by start_native_thread, so it is
    // deleted when the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}
} // namespace

std::expected<std::thread::native_handle_type, std::string>
start_native_thread(const std::string& name, std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) +
                               ")");
    }
    // The body is boxed on the heap because pthread passes a single void pointer; if the create
    // fails, nothing else owns it, hence the delete below.
    auto* boxed = new std::function<void()>(std::move(body));
    pthread_t handle;
    rc = pthread_create(&handle, &attr, native_entry, boxed);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete boxed;
        return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) +
                               ")");
    }
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(handle, name.substr(0, 15).c_str());
    return handle;
}

void join_native_thread(std::thread::native_handle_type handle) {
    pthread_join(handle, nullptr);
}

} // namespace quilm::core
