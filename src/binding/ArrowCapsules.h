#pragma once

// PyCapsules of the Arrow PyCapsule interface: each owns one exported structure and, when it is
// destroyed unconsumed, releases it.

#include <memory>

#include <nanobind/nanobind.h>

#include "binding/ArrowCAbi.h"

namespace pybindings {

// A capsule named `name` ("arrow_array_stream", "arrow_schema") that owns `exported`.
template <typename Exported>
nanobind::object arrowCapsule(std::unique_ptr<Exported> exported, const char* name) {
    nanobind::capsule capsule(exported.get(), name, [](void* p) noexcept {
        auto* owned = static_cast<Exported*>(p);
        if (owned->release != nullptr) {
            owned->release(owned);
        }
        delete owned;
    });
    exported.release();
    return capsule;
}

}  // namespace pybindings
