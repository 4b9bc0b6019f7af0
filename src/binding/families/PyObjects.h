#pragma once

// The Python objects the families make of a result's values (query()'s conversion), and what
// they cost in memory: the helpers every family file shares.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "binding/ColumnFamilies.h"
#include "common/QuorixException.h"
#include "common/Utf8.h"
#include "storage/columns/Column.h"

namespace pybindings::py {

namespace nb = nanobind;

// Steals a new reference; raises the pending Python error when creation failed.
inline nb::object steal(PyObject* object) {
    if (object == nullptr) {
        throw nb::python_error();
    }
    return nb::steal(object);
}

inline PyObject* newStr(std::string_view text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (str == nullptr) {
        throw nb::python_error();
    }
    return str;
}

// A str of the UTF-8 bytes [text, text + size), made straight from them: an ASCII string of
// two characters or more is allocated at its length and its bytes copied in (no decoding, no
// intermediate buffer); anything else (the shared one-character strings, other text, bytes that
// are not UTF-8, which raise the decoder's UnicodeDecodeError as newStr() does) is decoded. The
// stable ABI has no access to a str's characters: there every string is decoded.
inline PyObject* newStrOfUtf8(const char* text, size_t size) {
#ifndef Py_LIMITED_API
    if (size > 1 && common::utf8::isAscii({text, size})) {
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (str == nullptr) {
            throw nb::python_error();
        }
        std::memcpy(PyUnicode_DATA(str), text, size);
        return str;
    }
#endif
    return newStr({text, size});
}

inline PyObject* newBool(bool value) { return nb::bool_(value).release().ptr(); }
inline PyObject* newNone() { return nb::none().release().ptr(); }

inline PyObject* newInt(long value) { return steal(PyLong_FromLongLong(value)).release().ptr(); }
inline PyObject* newInt(unsigned long value) {
    return steal(PyLong_FromUnsignedLongLong(value)).release().ptr();
}
inline PyObject* newFloat(double value) { return steal(PyFloat_FromDouble(value)).release().ptr(); }

// Whether the conversions of this thread hand the GIL over to a waiting thread (see GilBreaks):
// set (HandingGilOver) by a worker that converts a result for an event loop, which waits for
// the GIL meanwhile.
inline thread_local bool handingGilOver = false;

class HandingGilOver {
public:
    HandingGilOver() : _before(handingGilOver) { handingGilOver = true; }
    ~HandingGilOver() { handingGilOver = _before; }
    HandingGilOver(const HandingGilOver&) = delete;
    HandingGilOver& operator=(const HandingGilOver&) = delete;

private:
    bool _before;
};

// Gives a thread that waits for the GIL its turn during a long conversion, which never reaches
// the interpreter's own switch points. CPython's waiter asks the holder to let go once it has
// waited a whole switch interval (sys.getswitchinterval()) without being woken, and the holder
// that then releases the GIL waits until the waiter has it; a release that comes sooner only
// wakes the waiter, which starts its wait anew. So the GIL is released a little after each
// interval: the waiter then waits at most about two intervals. Handing over (handingGilOver),
// each release also pauses for a moment, in which a waiter that the release woke takes the GIL:
// the waiter then waits at most about one interval, and the conversion takes a few per cent
// longer. Only between whole objects: the list being filled is reachable from this thread
// alone.
class GilBreaks {
public:
    GilBreaks() : _handOver(handingGilOver) {
        double seconds = 0.005;
        if (PyObject* interval = PySys_GetObject("getswitchinterval")) {  // borrowed
            if (PyObject* value = PyObject_CallNoArgs(interval)) {
                seconds = PyFloat_AsDouble(value);
                Py_DECREF(value);
            }
        }
        PyErr_Clear();
        _period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds * (_handOver ? 0.5 : 1.25)));
        _last = std::chrono::steady_clock::now();
    }
    // Called once per object made.
    void tick() {
        if (++_count % CHECK_EVERY != 0) {
            return;
        }
        if (std::chrono::steady_clock::now() - _last >= _period) {
            PyThreadState* state = PyEval_SaveThread();
            if (_handOver) {
                std::this_thread::sleep_for(HAND_OVER_PAUSE);
            }
            PyEval_RestoreThread(state);
            _last = std::chrono::steady_clock::now();
        }
    }

private:
    static constexpr uint64_t CHECK_EVERY = 4096;  // objects between two looks at the clock
    static constexpr std::chrono::microseconds HAND_OVER_PAUSE {50};
    bool _handOver;
    std::chrono::steady_clock::duration _period {};
    std::chrono::steady_clock::time_point _last;
    uint64_t _count {0};
};

// A list of `n` items, item i made by make(i) as a new reference.
template <typename Make>
nb::object makeList(size_t n, Make&& make) {
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
        NB_LIST_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), make(i));
    }
    return list;
}

// A list holding the same object n times.
inline nb::object repeatedList(const nb::object& item, size_t n) {
    return makeList(n, [&](size_t) { return nb::object(item).release().ptr(); });
}

// A 1-D NumPy array that owns `values` (moved to the heap, freed with the array).
template <typename Scalar, typename Vector>
nb::object ownedArray(Vector&& values) {
    auto heap = std::make_unique<std::decay_t<Vector>>(std::forward<Vector>(values));
    auto* data = heap->data();
    const size_t size = heap->size();
    nb::capsule owner(heap.get(), [](void* p) noexcept { delete static_cast<std::decay_t<Vector>*>(p); });
    heap.release();
    return nb::ndarray<nb::numpy, Scalar, nb::ndim<1>>(data, {size}, owner).cast();
}

template <typename Scalar>
nb::object repeatedArray(Scalar value, size_t n) {
    return ownedArray<Scalar>(std::vector<Scalar>(n, value));
}

template <typename T, typename Convert>
PyObject* optionalItem(const std::optional<T>& value, Convert&& convert) {
    return value ? convert(*value) : newNone();
}

[[noreturn]] inline void throwUnhandledKind(const db::Column* column) {
    throw QuorixException(
        fmt::format("dataframeToNumpy: unhandled column kind: {}", column->getTypeName()));
}

// Sizes of CPython 3.13 and NumPy 2 objects on a 64-bit machine, with their allocator's
// rounding, as tracemalloc measures them.
inline constexpr uint64_t PY_SLOT = 8;          // a list's pointer to an item
inline constexpr uint64_t PY_LIST = 56;         // an empty list, with its GC header
inline constexpr uint64_t PY_INT = 40;          // an int beyond the cached small ones (up to 2^64)
inline constexpr uint64_t PY_FLOAT = 24;
inline constexpr uint64_t PY_ENTITY_DICT = 184; // {"type": ..., "id": ...}
// A 1-D array object with its shape, without its data.
inline constexpr uint64_t NUMPY_ARRAY = 128;

// A str of `bytes` UTF-8 bytes: one byte a character when ASCII, else at most four.
inline uint64_t pyStrBytes(std::string_view text) {
    return common::utf8::isAscii(text) ? 41 + text.size() : 60 + 4 * text.size();
}

}  // namespace pybindings::py
