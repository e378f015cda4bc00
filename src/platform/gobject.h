// gobject.h — ownership of GObject references in the type.
//
// `GRef<T>` holds one strong reference to a GObject and drops it when it goes away, like WebKit's own GRefPtr.
// `adopt` takes over a reference the caller already owns (the result of a *_new call); `retain` adds one.
// Copying adds a reference, moving hands it over. Unreferencing happens on whatever thread drops the last GRef, so
// objects that must die on the main thread are dropped there (see ui::post).
#pragma once

#include <glib-object.h>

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

}  // namespace platform
