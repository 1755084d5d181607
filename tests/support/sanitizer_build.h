// Which sanitizer, if any, a test binary is built with: GCC says so with
// __SANITIZE_THREAD__ and __SANITIZE_ADDRESS__, clang with __has_feature.
// Tests that measure what a sanitizer changes (resident memory, descriptors,
// forks) ask here, so both compilers are covered in one place.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORN_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_TEST_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ADDRESS_SANITIZER 1
#endif
#endif
