// UTILS_THREAD_SANITIZER is 1 in a ThreadSanitizer build (clang or gcc).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define UTILS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UTILS_THREAD_SANITIZER 1
#endif
#endif
#ifndef UTILS_THREAD_SANITIZER
#define UTILS_THREAD_SANITIZER 0
#endif
