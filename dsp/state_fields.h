// A state record lists its members once, beside them, in declaration order:
//
//     static constexpr auto state_fields() {
//         return state_list(&Voice::phase_, &Voice::filter_, unlisted(&Voice::synth_));
//     }
//
// naming each member that later renders read as a field, and each one that
// holds no state of its own (a pointer to shared tables or to the song's
// noise, a cache, scratch) as unlisted; base classes come first, as
// state_base<B>. The list is public: readers reach the private members
// through it alone. Every reader of state walks that one list (the state
// digest, the memory a saved state holds), and two checks hold it to the
// members: lists_every_member on sizes, which stops the build wherever a
// list is read, and find_state_list_gap on where the members of an object
// lie, which tests/state_fields_test.cc runs on a device of every kind.
//
// A field is a number, an array (C or std::array) or std::vector of
// fields, or a record with a list of its own; owned_run names the values a
// record holds outside itself (a delay line's samples).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <vector>

namespace zef {

// A base class: laid out before the members. Its state, if any, is read
// through its own list.
template <class B>
struct StateBase {};
template <class B>
inline constexpr StateBase<B> state_base{};

// A member that is no state.
template <class M>
struct Unlisted {
    M member;
};
template <class M>
constexpr Unlisted<M> unlisted(M member) {
    return {member};
}

// `*length` values at `*pointer` (a std::unique_ptr<T[]>), held outside the
// record; the two members in declaration order.
template <class P, class N>
struct OwnedRun {
    P pointer;
    N length;
};
template <class P, class N>
constexpr OwnedRun<P, N> owned_run(P pointer, N length) {
    return {pointer, length};
}

template <class... M>
constexpr std::tuple<M...> state_list(M... members) {
    return {members...};
}

template <class T>
concept StateRecord = requires { T::state_fields(); };

namespace state_detail {

template <class T>
struct StdArray : std::false_type {};
template <class U, size_t N>
struct StdArray<std::array<U, N>> : std::true_type {};

template <class T>
struct Vector : std::false_type {};
template <class U, class A>
struct Vector<std::vector<U, A>> : std::true_type {};

template <class P>
struct Member;
template <class M, class C>
struct Member<M C::*> {
    using type = M;
};
template <class P>
using MemberType = typename Member<P>::type;

template <class T>
struct Run : std::false_type {};
template <class P, class N>
struct Run<OwnedRun<P, N>> : std::true_type {};

template <class T>
struct Marker : std::false_type {};
template <class B>
struct Marker<StateBase<B>> : std::true_type {};
template <class M>
struct Marker<Unlisted<M>> : std::true_type {};

// Bytes of a base that a derived class may not put members in: its size
// less the tail padding that the ABI lets a derived class use, found by
// deriving with tails of every length that could fit there.
template <class B, size_t K>
struct TailProbe : B {
    char tail[K];
};
template <class B, size_t... K>
constexpr size_t base_data_size(std::index_sequence<K...>) {
    size_t size = sizeof(B);
    ((sizeof(TailProbe<B, K + 1>) == sizeof(B) ? size = std::min(size, sizeof(B) - (K + 1)) : 0), ...);
    return size;
}

// Places members in order as the compiler does.
struct Layout {
    size_t end = 0;
    size_t align = 1;
    constexpr void place(size_t size, size_t alignment) {
        end = (end + alignment - 1) / alignment * alignment + size;
        align = std::max(align, alignment);
    }
    template <class M>
    constexpr void place() {
        place(sizeof(M), alignof(M));
    }
    constexpr size_t size() const { return (end + align - 1) / align * align; }
};

template <class B>
constexpr void place(Layout& layout, StateBase<B>) {
    if constexpr (!std::is_empty_v<B>) {
        layout.place(base_data_size<B>(std::make_index_sequence<alignof(B) - 1>()), alignof(B));
    }
}
template <class M>
constexpr void place(Layout& layout, Unlisted<M>) {
    layout.place<MemberType<M>>();
}
template <class P, class N>
constexpr void place(Layout& layout, OwnedRun<P, N>) {
    layout.place<MemberType<P>>();
    layout.place<MemberType<N>>();
}
template <class P>
constexpr void place(Layout& layout, P) {
    layout.place<MemberType<P>>();
}

template <class E>
constexpr bool entry_can_own(E);

template <class T>
constexpr bool can_own() {
    if constexpr (std::is_arithmetic_v<T>) {
        return false;
    } else if constexpr (std::is_array_v<T>) {
        return can_own<std::remove_all_extents_t<T>>();
    } else if constexpr (StdArray<T>::value) {
        return can_own<typename T::value_type>();
    } else if constexpr (Vector<T>::value) {
        return true;
    } else {
        return std::apply([](auto... entries) { return (entry_can_own(entries) || ... || false); }, T::state_fields());
    }
}
template <class E>
constexpr bool entry_can_own(E) {
    if constexpr (Marker<E>::value) {
        return false;
    } else if constexpr (Run<E>::value) {
        return true;
    } else {
        return can_own<MemberType<E>>();
    }
}

}  // namespace state_detail

// Whether T's list accounts for T's size and alignment: the list's
// entries, placed in order as the compiler places members, give them. A
// member left out changes them unless its bytes fit in padding that the
// others leave, or that the rounding of the size to the alignment absorbs;
// find_state_list_gap, at run time, finds most of those.
template <StateRecord T>
constexpr bool lists_every_member() {
    state_detail::Layout layout;
    std::apply([&](auto... entries) { (state_detail::place(layout, entries), ...); }, T::state_fields());
    return layout.size() == sizeof(T) && layout.align == alignof(T);
}

// Calls `read(values, count)` (values a const pointer to a number type) for
// each field of `value` in list order, runs of numbers in one call.
template <class T, class Reader>
void read_state_fields(const T& value, Reader& read);

namespace state_detail {

template <class U, class Reader>
void read_run(const U* values, size_t count, Reader& read) {
    if constexpr (std::is_arithmetic_v<U>) {
        read(values, count);
    } else {
        for (size_t i = 0; i < count; ++i) read_state_fields(values[i], read);
    }
}

template <class T, class Entry, class Reader>
void read_entry(const T& value, Entry entry, Reader& read) {
    if constexpr (Marker<Entry>::value) {
        return;
    } else if constexpr (Run<Entry>::value) {
        read_run((value.*entry.pointer).get(), static_cast<size_t>(value.*entry.length), read);
    } else {
        read_state_fields(value.*entry, read);
    }
}

template <class T>
size_t owned_bytes(const T& value);

template <class U>
size_t owned_run_bytes(const U* values, size_t count) {
    size_t bytes = 0;
    if constexpr (can_own<U>()) {
        for (size_t i = 0; i < count; ++i) bytes += owned_bytes(values[i]);
    }
    return bytes;
}

template <class T, class Entry>
size_t owned_entry_bytes(const T& value, Entry entry) {
    if constexpr (Marker<Entry>::value) {
        return 0;
    } else if constexpr (Run<Entry>::value) {
        const size_t count = static_cast<size_t>(value.*entry.length);
        const auto* values = (value.*entry.pointer).get();
        return count * sizeof *values + owned_run_bytes(values, count);
    } else {
        return owned_bytes(value.*entry);
    }
}

template <class T>
size_t owned_bytes(const T& value) {
    if constexpr (!can_own<T>()) {
        return 0;
    } else if constexpr (std::is_array_v<T>) {
        return owned_run_bytes(value, std::extent_v<T>);
    } else if constexpr (StdArray<T>::value) {
        return owned_run_bytes(value.data(), value.size());
    } else if constexpr (Vector<T>::value) {
        return value.size() * sizeof(typename T::value_type) + owned_run_bytes(value.data(), value.size());
    } else {
        return std::apply([&](auto... entries) { return (owned_entry_bytes(value, entries) + ... + size_t{0}); },
                          T::state_fields());
    }
}

}  // namespace state_detail

template <class T, class Reader>
void read_state_fields(const T& value, Reader& read) {
    if constexpr (std::is_arithmetic_v<T>) {
        read(&value, size_t{1});
    } else if constexpr (std::is_array_v<T>) {
        state_detail::read_run(value, std::extent_v<T>, read);
    } else if constexpr (state_detail::StdArray<T>::value || state_detail::Vector<T>::value) {
        state_detail::read_run(value.data(), value.size(), read);
    } else {
        static_assert(StateRecord<T>, "a state field is a number, an array or vector of them, or a record with "
                                      "state_fields()");
        static_assert(lists_every_member<T>(), "state_fields() leaves a member out: list it, or name it unlisted()");
        std::apply([&](auto... entries) { (state_detail::read_entry(value, entries, read), ...); }, T::state_fields());
    }
}

// Where a list and its record disagree: the record's type name (null when
// they agree) and the entry of its list before which a member is missing
// (the list's length: at its end).
struct StateListGap {
    const char* record = nullptr;
    size_t entry = 0;
};

namespace state_detail {

template <class T>
void find_gap(const T& value, StateListGap& gap);

constexpr size_t align_up(size_t n, size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

inline size_t offset_of(const void* record, const void* member) {
    return static_cast<size_t>(static_cast<const char*>(member) - static_cast<const char*>(record));
}

// Follows a record's list through an object of it, member by member.
template <class T>
struct GapFinder {
    const T& value;
    StateListGap& gap;
    size_t end = 0;  // of the member before
    size_t entry = 0;

    // A member of `size` bytes, aligned to `alignment`, at `address`: it
    // must start where the one before ends, rounded up to its alignment.
    void next(const void* address, size_t size, size_t alignment) {
        const size_t offset = offset_of(&value, address);
        if (gap.record == nullptr && offset != align_up(end, alignment)) gap = {typeid(T).name(), entry};
        end = offset + size;
    }
    template <class B>
    void operator()(StateBase<B>) {
        if constexpr (!std::is_empty_v<B>) {
            next(static_cast<const B*>(&value), base_data_size<B>(std::make_index_sequence<alignof(B) - 1>()),
                 alignof(B));
        }
        ++entry;
    }
    template <class M>
    void operator()(Unlisted<M> unlisted) {
        const auto& member = value.*unlisted.member;
        next(&member, sizeof member, alignof(decltype(member)));
        ++entry;
    }
    template <class P, class N>
    void operator()(OwnedRun<P, N> run) {
        const auto& pointer = value.*run.pointer;
        const auto& length = value.*run.length;
        next(&pointer, sizeof pointer, alignof(decltype(pointer)));
        next(&length, sizeof length, alignof(decltype(length)));
        ++entry;
    }
    template <class P>
    void operator()(P field) {
        const auto& member = value.*field;
        next(&member, sizeof member, alignof(decltype(member)));
        find_gap(member, gap);
        ++entry;
    }
};

template <class T>
void find_gap(const T& value, StateListGap& gap) {
    if constexpr (std::is_arithmetic_v<T>) {
        return;
    } else if constexpr (std::is_array_v<T>) {
        find_gap(value[0], gap);
    } else if constexpr (StdArray<T>::value || Vector<T>::value) {
        if (!value.empty()) find_gap(value[0], gap);
    } else {
        GapFinder<T> finder{value, gap};
        std::apply([&](auto... entries) { (finder(entries), ...); }, T::state_fields());
        if (gap.record == nullptr && align_up(finder.end, alignof(T)) != sizeof(T)) gap = {typeid(T).name(), finder.entry};
    }
}

}  // namespace state_detail

// Checks the lists of `value` and of the records among its fields against
// where the members of `value` lie: each entry must start where the one
// before it ends, rounded up to its alignment, and the record must end
// where its last entry does, rounded up likewise. That finds a member left
// out unless it fits wholly in padding that the others leave (a few bytes
// after a smaller member, or at the end); lists_every_member, the same
// check on sizes alone, finds fewer, but at compile time.
template <class T>
StateListGap find_state_list_gap(const T& value) {
    StateListGap gap;
    state_detail::find_gap(value, gap);
    return gap;
}

// The memory that `value`'s fields hold outside it (vectors' elements,
// owned runs), in bytes.
template <class T>
size_t owned_state_bytes(const T& value) {
    return state_detail::owned_bytes(value);
}

}  // namespace zef
