// Whether this build runs under the address or thread sanitizer, whose
// shadow memory and interceptors some tests cannot run with (an address-space
// limit, a thread that must fail to start). GCC defines __SANITIZE_ADDRESS__
// and __SANITIZE_THREAD__; clang answers __has_feature instead.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENGINE_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ENGINE_SANITIZER_BUILD 1
#endif
#endif
#ifndef ENGINE_SANITIZER_BUILD
#define ENGINE_SANITIZER_BUILD 0
#endif
