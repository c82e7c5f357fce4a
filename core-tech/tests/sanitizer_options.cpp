// Under the address sanitizer, a non-throwing allocation that cannot be satisfied must return null as it does
// without it, instead of ending the test program.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
