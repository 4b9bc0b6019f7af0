#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace db {

// One entry of a TypeValueMap: a key type and the type of its value.
template <typename K, typename V>
struct TypeValueMapPair {
    using Key = K;
    using Value = V;
};

// A compile-time map from types to values: one value of type V per pair, in pair order.
template <typename... Pairs>
class TypeValueMap {
public:
    static constexpr size_t SIZE = sizeof...(Pairs);

    // The value of the pair whose key is K.
    template <typename K>
    auto& get() {
        return std::get<indexOf<K>()>(_values);
    }
    template <typename K>
    const auto& get() const {
        return std::get<indexOf<K>()>(_values);
    }

    // For each pair in order: constructs F<Key, Value>(args...) and calls it with the value.
    template <template <typename, typename> class F, typename... Args>
    void transform(Args&&... args) {
        transformEach<F>(std::index_sequence_for<Pairs...> {}, args...);
    }

private:
    template <typename K>
    static constexpr size_t indexOf() {
        constexpr bool matches[] = {std::is_same_v<K, typename Pairs::Key>...};
        constexpr size_t count = (size_t {std::is_same_v<K, typename Pairs::Key>} + ... + 0);
        static_assert(count == 1, "TypeValueMap: the key must occur exactly once");
        size_t i = 0;
        while (!matches[i]) {
            ++i;
        }
        return i;
    }

    template <template <typename, typename> class F, size_t... I, typename... Args>
    void transformEach(std::index_sequence<I...>, Args&... args) {
        (F<typename Pairs::Key, typename Pairs::Value>(args...)(std::get<I>(_values)), ...);
    }

    std::tuple<typename Pairs::Value...> _values;
};

}  // namespace db
