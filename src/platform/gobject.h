// gobject.h — ownership of GObject references in the type.
//
// `GRef<T>` holds one strong reference to a GObject and drops it when it goes away, like WebKit's own GRefPtr.
// `adopt` takes over a reference the caller already owns (the result of a *_new call); `retain` adds one.
// Copying adds a reference, moving hands it over. Unreferencing happens on whatever thread drops the last GRef, so
// objects that must die on the main thread are dropped there (see ui::post).
//
// `GOwned<T, free>` is the one owner of a GLib value that is no GObject: a string for g_free (`GChars`), a GBytes,
// a boxed type with its own unref. `GErrorOut` holds the GError a call reports through its GError** argument.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace platform {

template <class T>
class GRef {
public:
    GRef() = default;
    static GRef adopt(T* p) {
        GRef r;
        r.p_ = p;
        return r;
    }
    static GRef retain(T* p) {
        GRef r;
        r.p_ = p;
        if (p) g_object_ref(p);
        return r;
    }
    GRef(const GRef& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }

    T* get() const { return p_; }
    T* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <auto Free>
struct GFreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFreeWith<Free>>;
using GChars = GOwned<char, g_free>;
using GBytesRef = GOwned<GBytes, g_bytes_unref>;

// `call(..., error.out())`, then `if (error) ... error->message`.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() {
        if (e_) g_error_free(e_);
    }
    GError** out() { return &e_; }
    const GError* operator->() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }

private:
    GError* e_ = nullptr;
};

}  // namespace platform
