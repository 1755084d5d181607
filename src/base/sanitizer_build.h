// Which sanitizer, if any, this code is built with, each 0 or 1: GCC says so
// with __SANITIZE_THREAD__ and __SANITIZE_ADDRESS__, clang with __has_feature.
// Code that works around what a sanitizer cannot follow, and tests that measure
// what one changes (resident memory, descriptors, forks), ask here, so both
// compilers are covered in one place.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_THREAD_SANITIZER 1
#endif
#endif
#ifndef VORN_THREAD_SANITIZER
#define VORN_THREAD_SANITIZER 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VORN_ADDRESS_SANITIZER
#define VORN_ADDRESS_SANITIZER 0
#endif
