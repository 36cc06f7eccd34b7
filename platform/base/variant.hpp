#pragma once
// AlternativeOf<T, V>: T (without cv-ref) is exactly one of the alternatives
// of the std::variant V. Records that hold their kind in a variant member
// convert implicitly from their kinds and from nothing else.
#include <concepts>
#include <type_traits>
#include <variant>

namespace qavo {

template <class T, class V>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::same_as<T, Ts> || ...);

template <class T, class V>
concept AlternativeOf = kIsAlternative<std::remove_cvref_t<T>, V>;

}  // namespace qavo
