// Block loops that the compiler vectorises are also built for AVX2 and
// chosen at run time: the binary runs on any x86-64 and uses the wider
// vectors where the processor has them. The arithmetic is the same IEEE
// operations in the same order either way (no fused multiply-add: the build
// never contracts), so the results are the same bit for bit. Not under
// ThreadSanitizer: the clones' resolvers run while the program is
// relocated, before the sanitizer's runtime is up, and the instrumentation
// in them crashes the program before main.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define ZEF_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZEF_VECTOR_CLONES
#endif
