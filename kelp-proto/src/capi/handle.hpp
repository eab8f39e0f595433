// The reference-counted record behind every C handle (agent, stream, component, TLS
// configuration): a strong and a weak count in front of the payload, and the handle given to the
// caller points at the payload. One ref routine serves every handle kind because the counts sit
// at the same offset before any payload.
//
// Counting follows the usual shared/weak scheme: the strong references together hold one weak
// reference, the payload is destroyed when the strong count reaches zero and the memory is
// released when the weak count does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace kelp_capi {

struct alignas(16) HandleCounts {
    std::atomic<std::int64_t> strong{1};
    std::atomic<std::int64_t> weak{1};
};
static_assert(sizeof(HandleCounts) == 16);

template <class T>
struct HandleRecord {
    static_assert(alignof(T) <= alignof(HandleCounts),
                  "handle payloads must not need more than 16-byte alignment");
    HandleCounts counts;
    alignas(T) unsigned char payload[sizeof(T)];
};

inline HandleCounts* handle_counts(const void* payload) {
    return reinterpret_cast<HandleCounts*>(
        const_cast<unsigned char*>(static_cast<const unsigned char*>(payload)) -
        sizeof(HandleCounts));
}

[[noreturn]] inline void handle_count_overflow() {
    std::fputs("kelp_proto: handle reference count overflow\n", stderr);
    std::abort();
}

// The shared ref routine behind kelp_agent_ref, kelp_stream_ref, kelp_component_ref and
// kelp_tls_config_ref: one more strong reference, the same handle back.
inline void* handle_ref(void* payload) {
    if (handle_counts(payload)->strong.fetch_add(1, std::memory_order_relaxed) < 0)
        handle_count_overflow();
    return payload;
}

template <class T>
T* handle_ref(T* payload) {
    return static_cast<T*>(handle_ref(static_cast<void*>(payload)));
}

// A new record holding T built from `args`, with one strong reference, which the caller owns.
template <class T, class... Args>
T* handle_new(Args&&... args) {
    auto* record = new HandleRecord<T>;
    static_assert(offsetof(HandleRecord<T>, payload) == sizeof(HandleCounts));
    return ::new (static_cast<void*>(record->payload)) T(std::forward<Args>(args)...);
}

namespace detail {
template <class T>
void handle_weak_release(HandleCounts* counts) {
    if (counts->weak.fetch_sub(1, std::memory_order_release) == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        delete reinterpret_cast<HandleRecord<T>*>(counts);
    }
}
}  // namespace detail

// Drops one strong reference; the last one destroys the payload.
template <class T>
void handle_unref(T* payload) {
    HandleCounts* counts = handle_counts(payload);
    if (counts->strong.fetch_sub(1, std::memory_order_release) == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        payload->~T();
        detail::handle_weak_release<T>(counts);
    }
}

template <class T>
std::int64_t handle_strong_count(const T* payload) {
    return handle_counts(payload)->strong.load(std::memory_order_acquire);
}

// An owned strong reference, for handles that hold other handles (the agent's stream list).
template <class T>
class StrongHandle {
public:
    StrongHandle() = default;
    // Takes over one strong reference the caller owns.
    static StrongHandle adopt(T* payload) { return StrongHandle(payload); }
    static StrongHandle share(T* payload) { return StrongHandle(handle_ref(payload)); }
    StrongHandle(const StrongHandle& o) : p_(o.p_ ? handle_ref(o.p_) : nullptr) {}
    StrongHandle(StrongHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    StrongHandle& operator=(StrongHandle o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~StrongHandle() {
        if (p_) handle_unref(p_);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the reference to the caller (a handle handed out through the C interface).
    T* release() { return std::exchange(p_, nullptr); }

private:
    explicit StrongHandle(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// A weak reference: keeps the record's memory, not its payload (streams and components to their
// agent handle).
template <class T>
class WeakHandle {
public:
    WeakHandle() = default;
    explicit WeakHandle(T* payload) : p_(payload) {
        if (handle_counts(p_)->weak.fetch_add(1, std::memory_order_relaxed) < 0)
            handle_count_overflow();
    }
    WeakHandle(const WeakHandle& o) : p_(o.p_) {
        if (p_ && handle_counts(p_)->weak.fetch_add(1, std::memory_order_relaxed) < 0)
            handle_count_overflow();
    }
    WeakHandle(WeakHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    WeakHandle& operator=(WeakHandle o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~WeakHandle() {
        if (p_) detail::handle_weak_release<T>(handle_counts(p_));
    }

    // A strong reference while the payload is alive, else empty.
    StrongHandle<T> upgrade() const {
        if (!p_) return {};
        auto& strong = handle_counts(p_)->strong;
        std::int64_t n = strong.load(std::memory_order_relaxed);
        while (n != 0) {
            if (n < 0) handle_count_overflow();
            if (strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return StrongHandle<T>::adopt(p_);
            }
        }
        return {};
    }

private:
    T* p_ = nullptr;
};

}  // namespace kelp_capi
