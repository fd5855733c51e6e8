// Whether the tests run under AddressSanitizer or ThreadSanitizer, whose
// shadow memory and own threads take more address space than any limit a
// test sets and are not the tool's.
#pragma once

namespace dapt::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

}  // namespace dapt::testing
