// TAVRIN_CLONES(...): compile a function once per listed instruction set and
// pick the best at load time, e.g. TAVRIN_CLONES("avx2", "default").
//
// The pick is made by an ifunc resolver that the dynamic loader runs while it
// relocates the program, before any constructor. ThreadSanitizer instruments
// that resolver, and its runtime is not up yet then, so an instrumented
// binary dies before main. Under ThreadSanitizer the attribute goes away and
// the portable version is the only one: the races it looks for do not depend
// on the instruction set.
#ifndef TAVRIN_CORE_CLONES_H_
#define TAVRIN_CORE_CLONES_H_

#if defined(__SANITIZE_THREAD__)
#define TAVRIN_NO_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIN_NO_CLONES 1
#endif
#endif

#ifdef TAVRIN_NO_CLONES
#define TAVRIN_CLONES(...)
#else
#define TAVRIN_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

#endif  // TAVRIN_CORE_CLONES_H_
