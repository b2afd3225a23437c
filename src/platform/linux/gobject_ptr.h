// RAII for the GLib handles of the Linux platform code: every GObject reference, GError and g_malloc'd
// string lives in one of these, so no early return leaks a reference.
#pragma once

#include <memory>

#include <glib-object.h>

namespace tessaline::platform::glib {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of its own (for "transfer none" values that must be kept).
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object != nullptr) g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GVariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace tessaline::platform::glib

namespace tessaline::platform::gtk {
using glib::adopt;
using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GVariantPtr;
using glib::retain;
}  // namespace tessaline::platform::gtk
