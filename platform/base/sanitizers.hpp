#pragma once
// Which sanitizer the build runs under: g++ names each by a macro, clang by
// a feature.

namespace qavo {

#if defined(__has_feature)
#define QAVO_HAS_FEATURE(x) __has_feature(x)
#else
#define QAVO_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_THREAD__) || QAVO_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || QAVO_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#undef QAVO_HAS_FEATURE

}  // namespace qavo
