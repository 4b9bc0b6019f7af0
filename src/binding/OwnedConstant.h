#pragma once

// The value of a constant column as the first dataframe of a result held it, kept for the
// batches of later dataframes, which repeat it (as query() does).

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/ColumnFamilies.h"

namespace pybindings::arrow {

// A constant's value, of any element type (see OwnedConstant).
struct FirstConstant {
    virtual ~FirstConstant() = default;
};

// A constant's value, owned: strings and embeddings are copied out of the client's value
// storage; list views stay views (that storage lives until the next query).
template <typename T>
struct OwnedConstant final : FirstConstant {
    using Base = typename OptionalBase<T>::type;

    explicit OwnedConstant(const T& original) {
        if constexpr (std::is_same_v<Base, std::string_view> || std::is_same_v<Base, Embedding>) {
            if constexpr (OptionalBase<T>::optional) {
                if (original) {
                    value = own(*original);
                }
            } else {
                value = own(original);
            }
        } else {
            value = original;
        }
    }

    T value {};

private:
    std::string_view own(std::string_view text) {
        _text.assign(text);
        return _text;
    }
    Embedding own(Embedding floats) {
        _floats.assign(floats.begin(), floats.end());
        return Embedding(_floats);
    }

    std::string _text;
    std::vector<float> _floats;
};

template <typename T>
const T& constantValue(const FirstConstant& first) {
    return static_cast<const OwnedConstant<T>&>(first).value;
}

}  // namespace pybindings::arrow
