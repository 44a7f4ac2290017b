// Whether this build runs under AddressSanitizer, whose shadow memory and larger frames change
// what address-space and stack limits a module may set.
#pragma once

namespace vmp {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

}  // namespace vmp
