#pragma once
// A value or an error, returned by the back end's services.
#include <optional>
#include <utility>

#include "platform/foundation/error.h"

namespace backend {

template <class T>
struct Result {
    std::optional<T> value;
    pf::OptError error;

    static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
    static Result fail(pf::Error e) { return Result{std::nullopt, std::move(e)}; }
    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
};

}  // namespace backend
