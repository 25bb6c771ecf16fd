#pragma once

// A value that is read and written only under its own lock: the speech package keeps each field
// of its result types in one. Each field is guarded separately, so several PropertyLocks give no
// atomic view across fields.
//
//   quorincore::PropertyLock<std::string> text{std::string("hello")};
//   text.write(text.read() + " world");
//   text.modify([](std::string& value) { value += "!"; });
//
// A copy shares the lock of its source and carries its own copy of the value. JSON: a
// PropertyLock encodes exactly as its value (no key of its own); decoding makes a new lock.

#include "speech/core/UnfairLock.hpp"

#include <concepts>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

namespace quorincore {

template <typename T>
class PropertyLock {
public:
    PropertyLock() requires std::default_initializable<T> : PropertyLock(T{}) {}
    explicit PropertyLock(T initialValue)
        : lock_(std::make_shared<UnfairLock>()), value_(std::move(initialValue)) {}

    // The copy is taken under the source's lock, so copying never races with a writer.
    PropertyLock(const PropertyLock& other)
        : lock_(other.lock_), value_(other.lock_->withLock([&] { return other.value_; })) {}
    PropertyLock& operator=(const PropertyLock& other) {
        if (this == &other) return *this;
        PropertyLock copy(other);
        lock_ = std::move(copy.lock_);
        value_ = std::move(copy.value_);
        return *this;
    }
    // Moving is for building and handing over: it takes no lock, so the source must not be in use
    // on other threads. The source keeps the shared lock and stays usable.
    PropertyLock(PropertyLock&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : lock_(other.lock_), value_(std::move(other.value_)) {}
    PropertyLock& operator=(PropertyLock&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
        lock_ = other.lock_;
        value_ = std::move(other.value_);
        return *this;
    }
    ~PropertyLock() = default;

    // A copy of the value, made under the lock.
    [[nodiscard]] T read() const {
        return lock_->withLock([&] { return value_; });
    }

    void write(T newValue) {
        lock_->withLock([&] { value_ = std::move(newValue); });
    }

    // Changes the value in place in one critical section, so concurrent changes never lose each
    // other's work. `change` receives `T&` and must not touch this PropertyLock (or any copy of
    // it: they share the lock).
    template <typename Change>
    void modify(Change&& change) {
        lock_->withLock([&] { std::forward<Change>(change)(value_); });
    }

    // The lock itself, shared by every copy of this PropertyLock.
    [[nodiscard]] const std::shared_ptr<UnfairLock>& lock() const noexcept { return lock_; }

private:
    std::shared_ptr<UnfairLock> lock_;
    T value_; // guarded by *lock_
};

} // namespace quorincore

namespace nlohmann {

template <typename T>
struct adl_serializer<quorincore::PropertyLock<T>> {
    static void to_json(json& out, const quorincore::PropertyLock<T>& property) {
        // The snapshot is taken under the lock; encoding it needs no lock.
        out = property.read();
    }
    static quorincore::PropertyLock<T> from_json(const json& in) {
        return quorincore::PropertyLock<T>(in.template get<T>());
    }
};

} // namespace nlohmann
